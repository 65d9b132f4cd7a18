-- wrk script for scripts/bench-batch: POSTs one blob, as plinket does, with Content-type
-- application/msgpack, to the document paths of N devices in turn (MACs 02 followed by
-- ten hex digits of 1..N, as in the benchmark's manifest).
--
--   wrk -t1 -c8 -d5s -s bench/wrk-post.lua http://127.0.0.1:9007 -- BLOB N TYPE
local paths = {}
local next_path = 0

function init(args)
    local f = assert(io.open(args[1], "rb"))
    local body = f:read("*a")
    f:close()
    local devices = tonumber(args[2] or "1")
    local type = args[3] or "lan"
    for n = 1, devices do
        paths[n] = wrk.format("POST", string.format("/api/v1/device/02%010x/document/%s", n, type),
                              {["Content-type"] = "application/msgpack"}, body)
    end
end

function request()
    next_path = next_path % #paths + 1
    return paths[next_path]
end

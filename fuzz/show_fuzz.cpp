// Checks plinket-show's decoder and writer on any bytes, taken two ways:
//  - as JSON: when plinket encodes it, the content shown (in both layouts) encodes again to the
//    same bytes, and the whole blob is shown without a failure;
//  - as MessagePack: the decoder takes exactly what msgpack-cxx takes as one complete value, never
//    crashes, and fails with "offset N: ..." inside the input; the blob views fail the same way.
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>
#include <string_view>

#include <msgpack.hpp>

#include "blob/envelope.h"
#include "common/failure.h"
#include "blob/json_to_msgpack.h"
#include "show/show_blob.h"

namespace {

[[noreturn]] void mismatch(const std::string& what) {
    std::fprintf(stderr, "show_fuzz mismatch: %s\n", what.c_str());
    std::fflush(stderr);
    __builtin_trap();
}

std::string show(std::string_view blob, plinket::show_request request) {
    std::string out;
    plinket::show_blob({reinterpret_cast<const unsigned char*>(blob.data()), blob.size()}, "b", request,
                       [&](std::string_view piece) { out += piece; });
    return out;
}

// Only whether msgpack-cxx's parser reads one complete value.
struct take_visitor : msgpack::null_visitor {
    bool bad = false;
    void parse_error(std::size_t, std::size_t) { bad = true; }
    void insufficient_bytes(std::size_t, std::size_t) { bad = true; }
};

bool msgpack_cxx_takes(std::string_view doc) {
    take_visitor v;
    std::size_t off = 0;
    const bool ok = msgpack::parse(doc.data(), doc.size(), off, v);
    return ok && !v.bad && off == doc.size();
}

// "[prefix]offset N: ..." with N no further than the end of the input.
void check_failure(const std::string& msg, const std::string& prefix, std::size_t size) {
    if (msg.compare(0, prefix.size() + 7, prefix + "offset ") != 0) {
        // The two failures of --content that name no place.
        const std::string shape = prefix + "cannot show the content: ";
        if (msg.compare(0, shape.size(), shape) == 0) return;
        mismatch("a failure without an offset: " + msg);
    }
    std::size_t i = prefix.size() + 7, n = 0;
    while (i < msg.size() && msg[i] >= '0' && msg[i] <= '9') n = n * 10 + std::size_t(msg[i++] - '0');
    if (i == prefix.size() + 7 || msg.compare(i, 2, ": ") != 0) mismatch("badly formed failure: " + msg);
    if (n > size) mismatch("a failure past the end of the input: " + msg);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view input(reinterpret_cast<const char*>(data), size);

    // As JSON.
    std::string encoded;
    bool accepted = true;
    try {
        encoded = plinket::json_to_msgpack(input);
    } catch (const plinket::failure&) {
        accepted = false;
    }
    if (accepted) {
        const std::string inner = "\x81\xa3" "lan" + encoded;
        const std::string blob = plinket::make_blob(inner, "Device.X");
        try {
            show(blob, {plinket::json_layout::indented, false});
            for (auto layout : {plinket::json_layout::indented, plinket::json_layout::one_line}) {
                const std::string content = show(blob, {layout, true});
                const std::string again = plinket::json_to_msgpack(content);
                if (again != encoded) mismatch("the content shown encodes differently:\n" + content);
            }
        } catch (const plinket::failure& f) {
            mismatch(std::string("a blob plinket made fails: ") + f.what());
        }
    }

    // As MessagePack.
    bool decoded = true;
    try {
        plinket::msgpack_to_json_line(input);
    } catch (const plinket::failure& f) {
        decoded = false;
        check_failure(f.what(), "", size);
    }
    if (decoded != msgpack_cxx_takes(input))
        mismatch(decoded ? "decoded what msgpack-cxx refuses" : "refused what msgpack-cxx takes");
    for (bool content : {false, true}) {
        try {
            show(input, {plinket::json_layout::indented, content});
        } catch (const plinket::failure& f) {
            check_failure(f.what(), "b: ", size);
        }
    }
    return 0;
}

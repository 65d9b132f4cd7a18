#!/usr/bin/env bash
# Builds the Debian package from a built tree, unpacks it into a scratch root, checks what it holds
# and what it depends on, and delivers one blob with the packaged plinket to the packaged
# plinket-docserver on 127.0.0.1:9007.
#
#   tests/package_test.sh <build-dir> [cpack]
#
# Exits 0 when all is well, 77 (skipped) when the tree was built for a server host that is not
# this machine (the packaged programs can't meet then), 1 on any problem.
set -euo pipefail

build=${1:?usage: package_test.sh <build-dir> [cpack]}
cpack=${2:-cpack}
build=$(cd "$build" && pwd)

fail() {
    echo "package_test: $*" >&2
    exit 1
}

for tool in "$cpack" dpkg-deb dpkg groff gzip timeout od; do
    command -v "$tool" >/dev/null || fail "$tool is missing (scripts/install-deps installs it)"
done
[ -f "$build/CPackConfig.cmake" ] || fail "$build has no CPackConfig.cmake: is cmake/Packaging.cmake included?"
host=$(sed -n 's/^PLINKET_SERVER_HOST:[A-Z]*=//p' "$build/CMakeCache.txt")

scratch=$(mktemp -d "${TMPDIR:-/tmp}/plinket-package.XXXXXX")
server_pid=
cleanup() {
    if [ -n "$server_pid" ]; then
        kill "$server_pid" 2>/dev/null || true
        wait "$server_pid" 2>/dev/null || true
    fi
    rm -rf "$scratch"
}
trap cleanup EXIT

# --- build the package
if ! "$cpack" --config "$build/CPackConfig.cmake" -B "$scratch/out" >"$scratch/cpack.log" 2>&1; then
    cat "$scratch/cpack.log" >&2
    fail "cpack failed"
fi
debs=("$scratch"/out/*.deb)
[ ${#debs[@]} -eq 1 ] && [ -f "${debs[0]}" ] || fail "expected one .deb from cpack, got: ${debs[*]}"
deb=${debs[0]}
echo "package: $(basename "$deb")"

# --- control fields
field() { dpkg-deb -f "$deb" "$1"; }
dpkg-deb -I "$deb" >/dev/null || fail "dpkg-deb cannot read $deb"
[ "$(field Package)" = plinket ] || fail "Package is '$(field Package)', not plinket"
[ "$(field Section)" = utils ] || fail "Section is '$(field Section)', not utils"
[ "$(field Architecture)" = "$(dpkg --print-architecture)" ] ||
    fail "Architecture is '$(field Architecture)', not $(dpkg --print-architecture)"
[ -n "$(field Maintainer)" ] || fail "no Maintainer"
depends=$(field Depends)
echo "Depends: $depends"
[ -n "$depends" ] || fail "no Depends: was dpkg-shlibdeps run?"
# One entry per line, without version constraints.
names=$(tr ',' '\n' <<<"$depends" | sed 's/(.*)//; s/|.*//; s/[[:space:]]//g' | grep -v '^$')
for needed in libc6 libstdc++6; do
    grep -qx "$needed" <<<"$names" || fail "Depends lacks $needed: $depends"
done
if bad=$(grep -E -- '-dev$|^lib(a|ub|t|l)san|^libboost|^libmsgpack|^libgtest' <<<"$names"); then
    fail "Depends names packages a user of plinket must not need: $(tr '\n' ' ' <<<"$bad")"
fi

# --- contents
root=$scratch/root
dpkg -x "$deb" "$root"
for f in usr/bin/plinket usr/bin/plinket-docserver usr/bin/plinket-show; do
    [ -f "$root/$f" ] && [ -x "$root/$f" ] || fail "$f is missing or not executable"
done
for page in plinket plinket-docserver plinket-show; do
    f=usr/share/man/man1/$page.1.gz
    [ -f "$root/$f" ] || fail "$f is missing"
    text=$(gzip -dc "$root/$f") || fail "$f is not gzip'd"
    if grep -q '@[A-Z_]*@' <<<"$text"; then fail "$f has placeholders left: $(grep -o '@[A-Z_]*@' <<<"$text" | sort -u | tr '\n' ' ')"; fi
    warnings=$(groff -man -Tutf8 -ww -z <<<"$text" 2>&1) || fail "groff cannot format $f"
    [ -z "$warnings" ] || fail "groff warns about $f: $warnings"
done
# Nothing else: build products that were not meant to ship (libraries, headers, tests) show up here.
others=$(cd "$root" && find . ! -type d | sed 's|^\./||' | sort |
    grep -v -x -E 'usr/bin/plinket|usr/bin/plinket-docserver|usr/bin/plinket-show|usr/share/man/man1/plinket(-docserver|-show)?\.1\.gz|usr/share/doc/plinket/.*' || true)
[ -z "$others" ] || fail "unexpected files in the package: $(tr '\n' ' ' <<<"$others")"
echo "contents: usr/bin/plinket usr/bin/plinket-docserver usr/bin/plinket-show and their manual pages"

# --- the packaged programs against each other
case "$host" in
    localhost | 127.0.0.1) ;;
    *)
        echo "package_test: this tree posts to '$host', not to this machine: not running the programs"
        exit 77
        ;;
esac

mkdir "$scratch/run"
"$root/usr/bin/plinket-docserver" --listen 127.0.0.1:9007 --store "$scratch/store" >"$scratch/server.log" 2>&1 &
server_pid=$!
for ((i = 0; i < 100; i++)); do
    grep -q 'listening on' "$scratch/server.log" && break
    if ! kill -0 "$server_pid" 2>/dev/null; then
        wait "$server_pid" 2>/dev/null || true
        server_pid=
        if grep -qi 'address already in use' "$scratch/server.log"; then
            fail "port 9007 on 127.0.0.1 is taken by another program; run this test where the port is free"
        fi
        fail "plinket-docserver did not start: $(cat "$scratch/server.log")"
    fi
    sleep 0.1
done
grep -q 'listening on 127.0.0.1:9007' "$scratch/server.log" ||
    fail "plinket-docserver is not listening on 127.0.0.1:9007 after 10 s: $(cat "$scratch/server.log")"

printf '{"a": 1, "b": [true, null]}\n' >"$scratch/run/lan.json"
set +e
(cd "$scratch/run" && timeout 60 "$root/usr/bin/plinket" lan.json lan Device.X aabbccddeeff) \
    >"$scratch/stdout" 2>"$scratch/stderr"
rc=$?
set -e
[ "$rc" -eq 0 ] || fail "plinket exited with $rc: $(cat "$scratch/stdout" "$scratch/stderr")"
[ "$(cat "$scratch/stdout")" = "Request successful" ] || fail "plinket printed '$(cat "$scratch/stdout")'"
[ ! -s "$scratch/stderr" ] || fail "plinket wrote to standard error: $(cat "$scratch/stderr")"
[ ! -e "$scratch/run/lan.msgpack" ] || fail "the work file lan.msgpack is still there"
left=$(cd "$scratch/run" && ls -A | grep -v -x lan.json || true)
[ -z "$left" ] || fail "plinket left files behind: $left"

# What the server stored must be the blob, byte for byte.
stored=$scratch/store/lan@aabbccddeeff.msgpack
[ -f "$stored" ] || fail "the server stored nothing: $(cat "$scratch/server.log")"
expected='81 aa 70 61 72 61 6d 65 74 65 72 73 91 83 a4 6e 61 6d 65 a8 44 65 76 69 63 65 2e 58
          a5 76 61 6c 75 65 ae 81 a3 6c 61 6e 82 a1 61 01 a1 62 92 c3 c0 a8 64 61 74 61 54 79 70 65 0c'
expected=$(tr -d ' \n' <<<"$expected")
actual=$(od -An -v -tx1 "$stored" | tr -d ' \n')
[ "$actual" = "$expected" ] || fail "the stored blob differs: $actual, expected $expected"
shown=$("$root/usr/bin/plinket-show" --content -c "$stored") || fail "plinket-show cannot show the stored blob"
[ "$shown" = '{"a": 1, "b": [true, null]}' ] || fail "plinket-show shows the stored blob as '$shown'"
echo "run: Request successful, work file removed, blob stored as sent, plinket-show gives the JSON back"

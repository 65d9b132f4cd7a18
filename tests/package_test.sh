#!/usr/bin/env bash
# Builds the Debian packages from a built tree, checks them with lintian, unpacks them into one
# scratch root, checks what each holds and depends on, and delivers one blob with the packaged
# plinket to the packaged plinket-docserver on 127.0.0.1:9007.
#
#   tests/package_test.sh <build-dir> [cpack]
#
# Exits 0 when all is well, 77 (skipped) when the tree was built for a server host that is not
# this machine (the packaged programs can't meet then), 1 on any problem.
set -euo pipefail

build=${1:?usage: package_test.sh <build-dir> [cpack]}
cpack=${2:-cpack}
build=$(cd "$build" && pwd)

# shellcheck source-path=SCRIPTDIR source=../scripts/lib.sh
source "$(dirname "${BASH_SOURCE[0]}")/../scripts/lib.sh"

fail() {
    echo "package_test: $*" >&2
    exit 1
}

for tool in "$cpack" dpkg-deb dpkg groff gzip timeout od lintian hardening-check readelf; do
    command -v "$tool" >/dev/null || fail "$tool is missing (scripts/install-deps test installs it)"
done
[ -f "$build/CPackConfig.cmake" ] || fail "$build has no CPackConfig.cmake: is cmake/Packaging.cmake included?"
cache() { sed -n "s/^$1:[A-Z]*=//p" "$build/CMakeCache.txt"; }
host=$(cache PLINKET_SERVER_HOST)

scratch=$(mktemp -d "${TMPDIR:-/tmp}/plinket-package.XXXXXX")
server_pid=
cleanup() {
    stop_server
    rm -rf "$scratch"
}
trap cleanup EXIT

# --- build the packages
if ! "$cpack" --config "$build/CPackConfig.cmake" -B "$scratch/out" >"$scratch/cpack.log" 2>&1; then
    cat "$scratch/cpack.log" >&2
    fail "cpack failed"
fi
arch=$(dpkg --print-architecture)
version=$(dpkg-deb -f "$(find "$scratch/out" -maxdepth 1 -name 'plinket_*.deb' | head -n 1)" Version 2>/dev/null) ||
    fail "no plinket_*.deb from cpack: $(ls "$scratch/out")"
[[ $version =~ ^[0-9][0-9.]*-[0-9A-Za-z.+~]+$ ]] || fail "version '$version' carries no Debian revision"
packages=(plinket plinket-docserver)
debs=()
for p in "${packages[@]}"; do
    deb=$scratch/out/${p}_${version}_$arch.deb
    [ -f "$deb" ] || fail "cpack made no $(basename "$deb"): $(cd "$scratch/out" && ls -- *.deb | tr '\n' ' ')"
    debs+=("$deb")
done
others=$(cd "$scratch/out" && ls -- *.deb | grep -v -x -F "$(printf '%s\n' "${debs[@]##*/}")" || true)
[ -z "$others" ] || fail "cpack made packages nobody asked for: $others"
echo "packages: ${debs[*]##*/}"

# --- lintian: no errors and no warnings. It exits non-zero on such a tag, or when it cannot run.
# (Its complaint about running as root is no tag.)
status=0
lintian --fail-on error,warning "${debs[@]}" >"$scratch/lintian.log" 2>&1 || status=$?
if [ "$status" -ne 0 ] || grep -q -E '^[EW]: ' "$scratch/lintian.log"; then
    fail "lintian (exit status $status) reports:
$(grep -v 'root privileges' "$scratch/lintian.log")"
fi
echo "lintian: no errors, no warnings"

# --- control fields
root=$scratch/root
for i in "${!packages[@]}"; do
    p=${packages[i]} deb=${debs[i]}
    field() { dpkg-deb -f "$deb" "$1"; }
    [ "$(field Package)" = "$p" ] || fail "$deb: Package is '$(field Package)', not $p"
    [ "$(field Version)" = "$version" ] || fail "$p: Version is '$(field Version)', not $version"
    [ "$(field Architecture)" = "$arch" ] || fail "$p: Architecture is '$(field Architecture)', not $arch"
    [ -n "$(field Maintainer)" ] || fail "$p: no Maintainer"
    depends=$(field Depends)
    echo "$p $version Depends: $depends"
    [ -n "$depends" ] || fail "$p: no Depends: was dpkg-shlibdeps run?"
    # One entry per line, without version constraints.
    names=$(tr ',' '\n' <<<"$depends" | sed 's/(.*)//; s/|.*//; s/[[:space:]]//g' | grep -v '^$')
    for needed in libc6 libstdc++6; do
        grep -qx "$needed" <<<"$names" || fail "$p: Depends lacks $needed: $depends"
    done
    if bad=$(grep -E -- '-dev$|^lib(a|ub|t|l)san|^libboost|^libmsgpack|^libgtest' <<<"$names"); then
        fail "$p: Depends names packages a user must not need: $(tr '\n' ' ' <<<"$bad")"
    fi

    # --- contents: programs, each with its manual page, the package's own documents, nothing else
    # (build products that were not meant to ship, such as libraries, headers or tests, show up here)
    files=$(dpkg-deb --fsys-tarfile "$deb" | tar -t | grep -v '/$' | sed 's|^\./||' | sort)
    bad=$(grep -v -x -E "usr/bin/[a-z0-9-]+|usr/share/man/man1/[a-z0-9-]+\.1\.gz|usr/share/doc/$p/(copyright|changelog\.Debian\.gz)|usr/share/lintian/overrides/$p" <<<"$files" || true)
    [ -z "$bad" ] || fail "$p: unexpected files: $(tr '\n' ' ' <<<"$bad")"
    for f in usr/share/doc/$p/copyright usr/share/doc/$p/changelog.Debian.gz; do
        grep -qx "$f" <<<"$files" || fail "$p: $f is missing"
    done
    grep -qx "usr/bin/$p" <<<"$files" || fail "$p: usr/bin/$p is missing"
    dpkg -x "$deb" "$root"
    for f in $(grep '^usr/bin/' <<<"$files"); do
        prog=${f#usr/bin/}
        [ -x "$root/$f" ] || fail "$p: $f is not executable"
        grep -qx "usr/share/man/man1/$prog.1.gz" <<<"$files" || fail "$p: $f has no manual page in the package"
    done
done
grep -qx usr/bin/plinket-docserver <(dpkg-deb --fsys-tarfile "${debs[0]}" | tar -t | sed 's|^\./||') &&
    fail "plinket holds plinket-docserver, which has a package of its own"

for page in "$root"/usr/share/man/man1/*.1.gz; do
    f=${page#"$root/"}
    text=$(gzip -dc "$page") || fail "$f is not gzip'd"
    if grep -q '@[A-Z_]*@' <<<"$text"; then fail "$f has placeholders left: $(grep -o '@[A-Z_]*@' <<<"$text" | sort -u | tr '\n' ' ')"; fi
    warnings=$(groff -man -Tutf8 -ww -z <<<"$text" 2>&1) || fail "groff cannot format $f"
    [ -z "$warnings" ] || fail "groff warns about $f: $warnings"
done
echo "contents: $(cd "$root" && find . ! -type d | sed 's|^\./||' | sort | tr '\n' ' ')"

# --- hardening: Debian's flags, unless the tree was built without them on purpose. Control-flow
# protection is not asked for: Debian 12's C start-up files lack the IBT/SHSTK notes, so the
# linker drops them from every program.
if [ "$(cache PLINKET_SANITIZE)" = ON ] || [ "$(cache PLINKET_HARDENING)" = OFF ] ||
    [ "$(cache CMAKE_BUILD_TYPE)" = Debug ]; then
    echo "hardening: not checked (this tree is built without the hardening flags)"
else
    report=$(hardening-check --nocfprotection "$root"/usr/bin/*) || fail "hardening-check:
$report"
    echo "hardening: PIE, stack protector, fortify, RELRO and BIND_NOW on $(cd "$root/usr/bin" && echo *)"
fi

# --- linking: plinket carries the C++ runtime itself unless the tree was built otherwise on purpose
# (its start-up is then a few milliseconds shorter), and stays a dynamically linked PIE.
needed=$(readelf -d "$root/usr/bin/plinket" | sed -n 's/.*(NEEDED).*\[\(.*\)\]/\1/p' | tr '\n' ' ')
[[ $needed == *libc.so.6* ]] || fail "plinket does not link glibc dynamically: NEEDED is '$needed'"
if [ "$(cache PLINKET_LEAN_START)" = ON ] && [ "$(cache PLINKET_SANITIZE)" != ON ]; then
    for lib in libstdc++.so libgcc_s.so libm.so; do
        [[ $needed != *$lib* ]] || fail "plinket needs $lib at run time, though built with PLINKET_LEAN_START: NEEDED is '$needed'"
    done
fi
echo "linking: plinket needs $needed"

# --- the packaged programs against each other
case "$host" in
    localhost | 127.0.0.1) ;;
    *)
        echo "package_test: this tree posts to '$host', not to this machine: not running the programs"
        exit 77
        ;;
esac

mkdir "$scratch/run"
started=0
start_docserver "$scratch/server.log" "$root/usr/bin/plinket-docserver" --listen 127.0.0.1:9007 --store "$scratch/store" ||
    started=$?
if [ "$started" -eq 1 ]; then
    if grep -qi 'address already in use' "$scratch/server.log"; then
        fail "port 9007 on 127.0.0.1 is taken by another program; run this test where the port is free"
    fi
    fail "plinket-docserver did not start: $(cat "$scratch/server.log")"
fi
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

# plinket-batch from the package: the same document for a second device, and the same bytes stored.
printf 'subdoc_json,subdoc_type,tr181,mac\nlan.json,lan,Device.X,001122334455\n' >"$scratch/run/rows.csv"
set +e
(cd "$scratch/run" && timeout 60 "$root/usr/bin/plinket-batch" -q rows.csv) >"$scratch/stdout" 2>"$scratch/stderr"
rc=$?
set -e
[ "$rc" -eq 0 ] || fail "plinket-batch exited with $rc: $(cat "$scratch/stdout" "$scratch/stderr")"
grep -q '"result":"delivered"' "$scratch/stdout" || fail "plinket-batch reported '$(cat "$scratch/stdout")'"
cmp -s "$stored" "$scratch/store/lan@001122334455.msgpack" ||
    fail "plinket-batch's blob differs from plinket's: $(od -An -v -tx1 "$scratch/store/lan@001122334455.msgpack" | tr -d ' \n')"
echo "batch: delivered, and the server stored the same bytes as plinket's"

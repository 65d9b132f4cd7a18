# shellcheck shell=bash disable=SC2034,SC2154 # the variables are shared with the scripts that source this
# Helpers shared by the scripts; sourced, never run. Before sourcing, set script_name (the
# script's name, for messages); the build helpers also need root (the project root) and build
# (the build directory), measure and run_failed work (a scratch directory).

say() { printf '%s\n' "$*"; }
die() { local status=$1; shift; printf '%s: %s\n' "$script_name" "$*" >&2; exit "$status"; }

# check_rounds NAME VALUE MIN: dies with status 2 unless VALUE is a whole number >= MIN.
check_rounds() {
    if ! [[ $2 =~ ^[0-9]+$ ]] || (($2 < $3)); then
        die 2 "$1 must be a whole number of at least $3, not '$2'"
    fi
}

# --- network namespace ---------------------------------------------------------------------

# rerun_in_own_netns VAR LOOPBACK SCRIPT [ARG...]: runs SCRIPT ARG... again, in place of this
# shell, in a fresh network namespace with VAR=own in its environment, unless VAR is set already
# or this user can't make one (root and unshare are needed). LOOPBACK says what the script needs
# of loopback there: "needs-lo" (ip must be there, and exit 2 when lo won't come up) or
# "tries-lo" (brought up when it can be; nothing need listen on it).
rerun_in_own_netns() {
    local var=$1 loopback=$2 script=$3
    shift 3
    [[ -z ${!var:-} ]] && ((EUID == 0)) && command -v unshare >/dev/null || return 0
    [[ $loopback == tries-lo ]] || command -v ip >/dev/null || return 0
    unshare -n true 2>/dev/null || return 0
    export "$var=own"
    # shellcheck disable=SC2016 # expanded by the inner shell
    if [[ $loopback == needs-lo ]]; then
        exec unshare -n -- bash -c 'ip link set lo up || { echo "$1: cannot bring up lo in the new network namespace" >&2; exit 2; }
            shift; exec "$0" "$@"' "$script" "$script_name" "$@"
    fi
    # shellcheck disable=SC2016 # expanded by the inner shell
    exec unshare -n -- bash -c 'ip link set lo up 2>/dev/null; exec "$0" "$@"' "$script" "$@"
}

# --- the document server -------------------------------------------------------------------

# start_docserver LOG COMMAND...: starts COMMAND (a plinket-docserver and its options) in the
# background with its output in LOG, sets server_pid, and waits up to 10 s for it to report that
# it listens. Returns 0 when it does, 1 when the server exited first (server_pid is then empty),
# 2 when it said nothing within 10 s (it is still running; stop_server ends it).
start_docserver() {
    local log=$1 i
    shift
    "$@" >"$log" 2>&1 &
    server_pid=$!
    for ((i = 0; i < 200; i++)); do  # 200 x 50 ms: 10 s
        grep -q '^plinket-docserver: listening on ' "$log" && return 0
        if ! kill -0 "$server_pid" 2>/dev/null; then
            wait "$server_pid" 2>/dev/null || true
            server_pid=""
            return 1
        fi
        sleep 0.05
    done
    return 2
}

# stop_process VAR SIGNAL: ends the process whose pid the variable VAR holds, if it still runs:
# asked with SIGNAL, then killed outright after 5 s; VAR is emptied.
stop_process() {
    local pid=${!1:-} i
    [[ -n $pid ]] || return 0
    kill -"$2" "$pid" 2>/dev/null || true
    for ((i = 0; i < 100; i++)); do  # 100 x 50 ms: 5 s, then it is killed outright
        kill -0 "$pid" 2>/dev/null || break
        sleep 0.05
    done
    kill -KILL "$pid" 2>/dev/null || true
    wait "$pid" 2>/dev/null || true
    printf -v "$1" '%s' ""
}

# stop_server: ends the server that start_docserver started.
stop_server() { stop_process server_pid TERM; }

# --- the nginx sink ------------------------------------------------------------------------

# start_nginx_sink PREFIX: starts Debian's nginx with bench/nginx-sink.conf (it reads every body
# and answers 200 on 127.0.0.1:9007) with its pid file, logs and temporary files in PREFIX, made
# anew, and its output in PREFIX/nginx.out; sets nginx_pid and waits up to 10 s for it to answer.
# Dies with status 2 when it exits first or does not answer. Needs root set (the project root).
start_nginx_sink() {
    local prefix=$1 i global=()
    rm -rf "$prefix"
    mkdir -p "$prefix"
    ((EUID != 0)) || global=(-g 'user root root;')  # workers as the invoking user, who owns the prefix
    nginx -p "$prefix" -c "$root/bench/nginx-sink.conf" "${global[@]}" >"$prefix/nginx.out" 2>&1 &
    nginx_pid=$!
    for ((i = 0; i < 200; i++)); do  # 200 x 50 ms: 10 s
        if curl -s -o /dev/null "http://127.0.0.1:9007/sink-status" 2>/dev/null; then return 0; fi
        if ! kill -0 "$nginx_pid" 2>/dev/null; then
            wait "$nginx_pid" 2>/dev/null || true
            nginx_pid=""
            cat "$prefix/nginx.out" "$prefix/error.log" 2>/dev/null | tail -n 5 >&2
            die 2 "nginx did not start on 127.0.0.1:9007"
        fi
        sleep 0.05
    done
    die 2 "nginx did not answer on 127.0.0.1:9007 within 10 s"
}

# stop_nginx_sink: ends the nginx that start_nginx_sink started: gracefully (the workers finish,
# then the master exits).
stop_nginx_sink() { stop_process nginx_pid QUIT; }

# sink_requests: the number of requests the nginx sink has served so far (this one included).
sink_requests() {
    curl -s "http://127.0.0.1:9007/sink-status" | awk 'prev ~ /accepts handled requests/ { print $3 } { prev = $0 }'
}

# --- batch manifests -----------------------------------------------------------------------

# batch_docs DIR ROWS: writes ROWS documents of about 1 KiB to DIR/00001.json and on, each
# bench/lan-1k.json with the row's number in its host name, so that no two files are the same.
batch_docs() {
    mkdir -p "$1"
    awk -v rows="$2" -v dir="$1" '
        { text[NR] = $0 }
        END {
            for (n = 1; n <= rows; n++) {
                file = sprintf("%s/%05d.json", dir, n)
                for (i = 1; i <= NR; i++) {
                    line = text[i]
                    sub(/"gateway-3f2a"/, sprintf("\"gateway-%05d\"", n), line)
                    print line > file
                }
                close(file)
            }
        }' "$root/bench/lan-1k.json"
}

# batch_manifest COUNT ROWS TYPE TR181: a CSV manifest of COUNT rows on standard output, row n
# reading docs/NNNNN.json for document ((n - 1) mod ROWS) + 1, device n with the MAC 02 followed
# by n in ten hex digits.
batch_manifest() {
    awk -v count="$1" -v rows="$2" -v type="$3" -v tr181="$4" 'BEGIN {
        print "subdoc_json,subdoc_type,tr181,mac"
        for (n = 1; n <= count; n++) printf "docs/%05d.json,%s,%s,02%010x\n", (n - 1) % rows + 1, type, tr181, n
    }'
}

# --- build ---------------------------------------------------------------------------------

# configure_build: makes build absolute, configures it as Release when it has no cache yet, turns
# the benchmark helpers on, and warns when it is configured in a way that makes timings
# meaningless. Sets build_log.
configure_build() {
    mkdir -p "$build"
    build=$(cd "$build" && pwd)
    build_log=$build/$script_name-build.log
    local fresh=()
    if [[ ! -f $build/CMakeCache.txt ]]; then
        say "configuring $build (Release)"
        fresh=(-DCMAKE_BUILD_TYPE=Release)
    fi
    cmake -S "$root" -B "$build" "${fresh[@]}" -DPLINKET_BUILD_BENCH=ON >"$build_log" 2>&1 ||
        { tail -n 30 "$build_log" >&2; die 2 "cmake configure failed (log: $build_log)"; }
    local build_type
    build_type=$(sed -n 's/^CMAKE_BUILD_TYPE:[A-Z]*=//p' "$build/CMakeCache.txt")
    [[ $build_type == Release ]] ||
        say "WARNING: $build is configured as '${build_type:-none}', not Release: timings are not representative"
    if grep -q '^PLINKET_SANITIZE:BOOL=ON' "$build/CMakeCache.txt"; then
        say "WARNING: $build has PLINKET_SANITIZE=ON: timings and RSS are not representative"
    fi
    : >"$build_log"
}

# build_helpers TARGET...: builds the helper targets or dies with status 2.
build_helpers() {
    cmake --build "$build" --target "$@" -j2 >>"$build_log" 2>&1 ||
        { tail -n 30 "$build_log" >&2; die 2 "the benchmark helpers failed to build (log: $build_log)"; }
}

# build_plinket: builds plinket and sets plinket to its path, or leaves it empty and sets
# plinket_missing to the reason. Only a plinket that builds now counts, never a stale binary.
build_plinket() {
    plinket="" plinket_missing=""
    if cmake --build "$build" --target plinket -j2 >>"$build_log" 2>&1; then
        local candidate
        for candidate in "$build/plinket" "$build/app/plinket"; do
            if [[ -x $candidate ]]; then plinket=$candidate; return; fi
        done
        plinket_missing="no plinket binary at $build/plinket or $build/app/plinket"
    else
        plinket_missing="the plinket target failed to build (log: $build_log)"
    fi
}

# --- data ----------------------------------------------------------------------------------

# ensure_data FILE MIB: generates FILE with gen-config-json once (it must be built) and sets
# data_bytes and data_size (as text, e.g. "100.0 MiB").
ensure_data() {
    local file=$1 size_mib=$2
    if [[ ! -f $file ]]; then
        say "generating $file ($size_mib MiB)"
        mkdir -p "$(dirname "$file")"
        # Written under another name first so an interrupted run never leaves a truncated document.
        "$build/bench/gen-config-json" "$size_mib" "$file.partial" || die 1 "gen-config-json failed"
        mv "$file.partial" "$file"
    fi
    data_bytes=$(stat -c %s "$file")
    data_size=$(awk -v b="$data_bytes" 'BEGIN { printf "%.1f MiB", b / 1048576 }')
}

# --- measuring -----------------------------------------------------------------------------

# measure NAME DIR COMMAND...: runs COMMAND in DIR under /usr/bin/time; sets status, wall (s)
# and rss (KiB); the command's output goes to $work/NAME.out and $work/NAME.err.
measure() {
    local name=$1 dir=$2
    shift 2
    status=0
    (cd "$dir" && exec /usr/bin/time -o "$work/$name.time" -f '%e %M' "$@") \
        >"$work/$name.out" 2>"$work/$name.err" || status=$?
    # On a non-zero exit, time writes a line about it before the format line.
    read -r wall rss < <(tail -n 1 "$work/$name.time")
}

# run_failed NAME WHY: a measured run went wrong, so the figures would mean nothing: exit 1.
run_failed() {
    local name=$1 why=$2
    say "$name: $why" >&2
    if [[ -s $work/$name.err ]]; then
        say "$name's standard error ends with:" >&2
        tail -n 5 "$work/$name.err" >&2
    fi
    exit 1
}

# --- report --------------------------------------------------------------------------------

# row NAME WALLS RSSES: one line of a report, the median (min .. max) of the arrays named WALLS
# (seconds) and RSSES (KiB, shown in MiB).
row() {
    local name=$1
    local -n walls=$2 rsses=$3
    printf '  %-16s %-24s %s\n' "$name" \
        "$(median "${walls[@]}") ($(lowest "${walls[@]}") .. $(highest "${walls[@]}"))" \
        "$(mib "$(median "${rsses[@]}")") ($(mib "$(lowest "${rsses[@]}")") .. $(mib "$(highest "${rsses[@]}")"))"
}
median() { printf '%s\n' "$@" | sort -g | awk '{ v[NR] = $1 } END { print (NR % 2) ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2 }'; }
lowest() { printf '%s\n' "$@" | sort -g | head -n 1; }
highest() { printf '%s\n' "$@" | sort -g | tail -n 1; }
mib() { awk -v k="$1" 'BEGIN { printf "%.1f", k / 1024 }'; }
verdict() { awk -v v="$1" -v t="$2" 'BEGIN { print (v <= t) ? "PASS" : "FAIL" }'; }
# verdict_at_least V T: PASS when V >= T (for figures where more is better), else FAIL.
verdict_at_least() { awk -v v="$1" -v t="$2" 'BEGIN { print (v >= t) ? "PASS" : "FAIL" }'; }
# ratio A B: A / B with two decimals (0 when B is 0).
ratio() { awk -v a="$1" -v b="$2" 'BEGIN { printf "%.2f", (b > 0) ? a / b : 0 }'; }

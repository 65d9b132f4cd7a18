# shellcheck shell=bash disable=SC2034,SC2154 # the variables are shared with the scripts that source this
# Helpers shared by the benchmark scripts; sourced, never run. Before sourcing, set bench_name
# (the script's name, for messages), root (the project root) and build (the build directory);
# measure and run_failed also need work (a scratch directory).

say() { printf '%s\n' "$*"; }
die() { local status=$1; shift; printf '%s: %s\n' "$bench_name" "$*" >&2; exit "$status"; }

# check_rounds NAME VALUE MIN: dies with status 2 unless VALUE is a whole number >= MIN.
check_rounds() {
    if ! [[ $2 =~ ^[0-9]+$ ]] || (($2 < $3)); then
        die 2 "$1 must be a whole number of at least $3, not '$2'"
    fi
}

# --- build ---------------------------------------------------------------------------------

# configure_build: makes build absolute, configures it as Release when it has no cache yet, turns
# the benchmark helpers on, and warns when it is configured in a way that makes timings
# meaningless. Sets build_log.
configure_build() {
    mkdir -p "$build"
    build=$(cd "$build" && pwd)
    build_log=$build/$bench_name-build.log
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

median() { printf '%s\n' "$@" | sort -g | awk '{ v[NR] = $1 } END { print (NR % 2) ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2 }'; }
lowest() { printf '%s\n' "$@" | sort -g | head -n 1; }
highest() { printf '%s\n' "$@" | sort -g | tail -n 1; }
mib() { awk -v k="$1" 'BEGIN { printf "%.1f", k / 1024 }'; }
verdict() { awk -v v="$1" -v t="$2" 'BEGIN { print (v <= t) ? "PASS" : "FAIL" }'; }
# ratio A B: A / B with two decimals (0 when B is 0).
ratio() { awk -v a="$1" -v b="$2" 'BEGIN { printf "%.2f", (b > 0) ? a / b : 0 }'; }

#!/usr/bin/env bash
# The fuzz build and its two runs.
#
#   scripts/fuzz.sh build  <build-dir>   configures <build-dir> with clang 14 (CV_FUZZ) and builds
#                                        the targets of fuzz/
#   scripts/fuzz.sh run    <build-dir>   fuzzes every target for FUZZ_SECONDS (default 60),
#                                        FUZZ_JOBS targets at a time (default 2), and prints per
#                                        target executions, executions per second, coverage and
#                                        crashes; a crash's input is kept under fuzz/crashes/<target>/
#                                        and the run ends non-zero
#   scripts/fuzz.sh replay <build-dir>   runs every target once over its seed corpus and the
#                                        stored regression inputs (fuzz/regressions/<target>/)
#
# FUZZ_TARGETS (names separated by blanks) limits a run or replay to those targets;
# FUZZ_SKIP_BUILD=1 runs the programs already built. Without
# clang 14, "build" and "run" fail with a notice and "replay" is skipped with one.
set -uo pipefail

mode=${1:-}
build=${2:-build-fuzz}
root=$(cd "$(dirname "$0")/.." && pwd)
case "$build" in /*) ;; *) build="$root/$build" ;; esac
bin="$build/fuzz/bin"
CLANG_CXX=${CLANG_CXX:-clang++-14}
CLANG_C=${CLANG_C:-clang-14}

have_clang() {
    command -v "$CLANG_CXX" >/dev/null 2>&1 && command -v "$CLANG_C" >/dev/null 2>&1 &&
        ls /usr/lib/llvm-14/lib/clang/*/lib/linux/libclang_rt.fuzzer-x86_64.a >/dev/null 2>&1
}

targets() {
    if [ -n "${FUZZ_TARGETS:-}" ]; then
        printf '%s\n' $FUZZ_TARGETS
    else
        for f in "$root"/fuzz/*.cpp; do basename "$f" .cpp; done
    fi
}

# Each target gets data, runtime and temporary folders of its own, and leaks are not reported
# (Qt's allocations that live until exit are not ours).
fuzz_env() {
    local scratch=$1
    mkdir -p "$scratch/data" "$scratch/run" "$scratch/tmp"
    chmod 700 "$scratch/run"
    export LOCALAPPDATA="$scratch/data" XDG_DATA_HOME="$scratch/data" XDG_RUNTIME_DIR="$scratch/run" \
           TMPDIR="$scratch/tmp" HOME="$scratch/data" QT_QPA_PLATFORM=offscreen
    export ASAN_OPTIONS="detect_leaks=0:abort_on_error=1:symbolize=1"
    export UBSAN_OPTIONS="print_stacktrace=1:halt_on_error=1"
}

do_build() {
    [ "${FUZZ_SKIP_BUILD:-0}" = 1 ] && return 0
    if ! have_clang; then
        echo "fuzz: clang 14 with its libFuzzer runtime is not installed (scripts/install-deps.sh installs it)" >&2
        return 2
    fi
    local jobs=${JOBS:-$(nproc 2>/dev/null || echo 2)}
    cmake -S "$root" -B "$build" -DCV_FUZZ=ON -DCMAKE_BUILD_TYPE=RelWithDebInfo \
        "-DCMAKE_C_FLAGS_RELWITHDEBINFO=-O1 -gline-tables-only" \
        "-DCMAKE_CXX_FLAGS_RELWITHDEBINFO=-O1 -gline-tables-only" \
        -DCMAKE_C_COMPILER="$CLANG_C" -DCMAKE_CXX_COMPILER="$CLANG_CXX" ${FUZZ_CMAKE_FLAGS:-} >/dev/null &&
        cmake --build "$build" -j"$jobs" --target fuzzers
}

# One target's files to replay: the seed corpus and the regression inputs.
replay_inputs() {
    local t=$1
    for d in "$root/fuzz/corpus/$t" "$root/fuzz/regressions/$t"; do
        [ -d "$d" ] && find "$d" -type f | sort
    done
}

do_replay() {
    if ! have_clang; then
        echo "fuzz: corpus replay skipped: clang 14 with its libFuzzer runtime is not installed"
        return 0
    fi
    do_build || return 1
    local failed=0 count=0 files t log
    local scratch
    scratch=$(mktemp -d "${TMPDIR:-/tmp}/cv-fuzz-replay.XXXXXX")
    for t in $(targets); do
        mapfile -t files < <(replay_inputs "$t")
        [ ${#files[@]} -gt 0 ] || { echo "fuzz: $t has no inputs to replay"; failed=1; continue; }
        log="$scratch/$t.log"
        if ( fuzz_env "$scratch/$t"; cd "$scratch/$t" && "$bin/$t" -close_fd_mask=1 "${files[@]}" ) >"$log" 2>&1; then
            count=$((count + ${#files[@]}))
        else
            echo "fuzz: $t FAILED on its stored inputs:"
            tail -n 40 "$log"
            failed=1
        fi
    done
    rm -rf "$scratch"
    [ $failed -eq 0 ] && echo "fuzz: replay passed ($count stored inputs)"
    return $failed
}

# Fuzzes one target; prints its summary line.
fuzz_one() {
    local t=$1 seconds=$2
    local work="$build/fuzz/work/$t" crashes="$root/fuzz/crashes/$t" log="$build/fuzz/logs/$t.log" rc
    mkdir -p "$work/corpus" "$crashes" "$(dirname "$log")"
    local before
    before=$(find "$crashes" -type f \( -name "crash-*" -o -name "timeout-*" -o -name "oom-*" -o -name "leak-*" \) 2>/dev/null | wc -l)
    ( fuzz_env "$work/scratch"; cd "$work/scratch" &&
      "$bin/$t" -max_total_time="$seconds" -print_final_stats=1 -timeout=25 -rss_limit_mb=2560 \
          -close_fd_mask=1 -artifact_prefix="$crashes/" "$work/corpus" "$root/fuzz/corpus/$t" ) >"$log" 2>&1
    rc=$?
    local execs rate cov found
    execs=$(sed -n 's/^stat::number_of_executed_units: *//p' "$log" | tail -n 1)
    rate=$(sed -n 's/^stat::average_exec_per_sec: *//p' "$log" | tail -n 1)
    cov=$(grep -ao 'cov: [0-9]*' "$log" | tail -n 1 | sed 's/cov: //')
    found=$(( $(find "$crashes" -type f \( -name "crash-*" -o -name "timeout-*" -o -name "oom-*" -o -name "leak-*" \) 2>/dev/null | wc -l) - before ))
    [ $rc -ne 0 ] && [ $found -eq 0 ] && found=1
    [ "$(find "$crashes" -type f \( -name "crash-*" -o -name "timeout-*" -o -name "oom-*" -o -name "leak-*" \) 2>/dev/null | wc -l)" -eq 0 ] && rmdir "$crashes" 2>/dev/null
    printf '%-26s %12s %10s %8s %8s\n' "$t" "${execs:-?}" "${rate:-?}" "${cov:-?}" "$found"
    [ $rc -eq 0 ]
}

do_run() {
    do_build || return 1
    local seconds=${FUZZ_SECONDS:-60} jobs=${FUZZ_JOBS:-2}
    echo "fuzz: every target for ${seconds}s, $jobs at a time (logs: $build/fuzz/logs/)"
    printf '%-26s %12s %10s %8s %8s\n' target executions exec/s cov crashes
    export -f fuzz_one fuzz_env
    export build root bin
    local rc=0
    targets | xargs -P "$jobs" -I{} bash -c 'fuzz_one "$@"' _ {} "$seconds" || rc=1
    rmdir "$root/fuzz/crashes" 2>/dev/null
    if [ $rc -eq 0 ]; then
        echo "fuzz: no crash"
    else
        echo "fuzz: CRASHES found; their inputs are under fuzz/crashes/<target>/ (logs: $build/fuzz/logs/)"
        return 1
    fi
}

case "$mode" in
    build) do_build ;;
    run) do_run ;;
    replay) do_replay ;;
    *) echo "usage: scripts/fuzz.sh build|run|replay [build-dir]" >&2; exit 2 ;;
esac

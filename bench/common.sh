# Shared by the benchmark scripts: the build directory and a check that the
# programs a script runs were built (scripts/build builds them all).
bench_root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"

# bench_require BUILD_DIR PROGRAM...: every program must exist under BUILD_DIR.
bench_require() {
    local build=$1
    shift
    local p
    for p in "$@"; do
        if [ ! -x "$build/$p" ]; then
            echo "bench: $build/$p is missing: run scripts/build first" >&2
            exit 1
        fi
    done
}

export OMPI_ALLOW_RUN_AS_ROOT=1 OMPI_ALLOW_RUN_AS_ROOT_CONFIRM=1

# Contended mode: a run repeated while as many busy-looping processes as it
# has threads share the machine's cores (users run on shared nodes, and with
# more threads than free cores). The loops end with the run or with the
# script's process group, at the latest after BENCH_BUSY_SECONDS (default
# 600).
# BENCH_CONTENDED=0 leaves the contended runs out.
#   bench_contended COUNT COMMAND...: the command's output and status
bench_contended() {
    local count=$1 pids="" i status=0
    shift
    for ((i = 0; i < count; ++i)); do
        timeout --foreground "${BENCH_BUSY_SECONDS:-600}" sh -c 'while :; do :; done' &
        pids="$pids $!"
    done
    "$@" || status=$?
    # shellcheck disable=SC2086
    kill $pids 2>/dev/null || true
    # shellcheck disable=SC2086
    wait $pids 2>/dev/null || true
    return $status
}

# whether the contended runs are wanted
bench_with_contended() {
    [ "${BENCH_CONTENDED:-1}" != 0 ]
}

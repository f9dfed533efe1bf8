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

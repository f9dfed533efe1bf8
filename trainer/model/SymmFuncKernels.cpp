/*
 * Compiles the same kernel source twice, once per vector width, and picks one of the two builds at
 * every kernel call. The wide build runs only if a process-wide switch allows it and the processor
 * has AVX2; otherwise the 16-byte build does the work.
 */
#include "SymmFuncKernels.h"

#include <immintrin.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <vector>

namespace symmfunc_narrow
{
#define SFV_BYTES 16
#include "SymmFuncVector.h"
#include "SymmFuncKernels.inc"
#undef SFV_BYTES
}

#pragma GCC push_options
#pragma GCC target("avx2")
namespace symmfunc_wide
{
#define SFV_BYTES 32
#include "SymmFuncVector.h"
#include "SymmFuncKernels.inc"
#undef SFV_BYTES
}
#pragma GCC pop_options

namespace
{

std::atomic<bool> wideAllowed(true);

bool wideAvailable()
{
    // Asked once, on the first call; the initialisation of a local static is thread-safe.
    static const bool available = __builtin_cpu_supports("avx2");
    return available;
}

}

void symmfunc_allow_wide_vectors(bool allowed)
{
    wideAllowed.store(allowed);
}

bool symmfunc_uses_wide_vectors()
{
    // Relaxed order is enough because the flag guards no other data.
    return wideAllowed.load(std::memory_order_relaxed) && wideAvailable();
}

void symmfunc_behler_radial(const SymmFuncSetup& setup, const Geometry* geometry, int iatom, int numNeighbors,
                            const real* rows, real* symmData, real* symmDiff)
{
    (symmfunc_uses_wide_vectors() ? symmfunc_wide::behlerRadial : symmfunc_narrow::behlerRadial)(
        setup, geometry, iatom, numNeighbors, rows, symmData, symmDiff);
}

void symmfunc_behler_angular(const SymmFuncSetup& setup, const Geometry* geometry, int iatom, int numNeighbors,
                             const real* rows, real* symmData, real* symmDiff)
{
    (symmfunc_uses_wide_vectors() ? symmfunc_wide::behlerAngular : symmfunc_narrow::behlerAngular)(
        setup, geometry, iatom, numNeighbors, rows, symmData, symmDiff);
}

void symmfunc_chebyshev_radial(const SymmFuncSetup& setup, const Geometry* geometry, int iatom, int numNeighbors,
                               const real* rows, real* symmData, real* symmDiff)
{
    (symmfunc_uses_wide_vectors() ? symmfunc_wide::chebyshevRadial : symmfunc_narrow::chebyshevRadial)(
        setup, geometry, iatom, numNeighbors, rows, symmData, symmDiff);
}

// Each kernel call chooses anew, so a switch between the radial and angular calls of one atom
// changes the width but not the result.
void symmfunc_chebyshev_angular(const SymmFuncSetup& setup, const Geometry* geometry, int iatom, int numNeighbors,
                                const real* rows, real* symmData, real* symmDiff)
{
    (symmfunc_uses_wide_vectors() ? symmfunc_wide::chebyshevAngular : symmfunc_narrow::chebyshevAngular)(
        setup, geometry, iatom, numNeighbors, rows, symmData, symmDiff);
}

// Device code shared by the descriptor kernels of SymmFuncGPUBehler and
// SymmFuncGPUChebyshev (included by their .cu sources only): the thread of a
// (atom, mode, neighbour), the shared staging of an atom's neighbours, the
// cut-off function of a third side and the Chebyshev polynomials.
#ifndef SYMMFUNCGPUDEVICE_H_
#define SYMMFUNCGPUDEVICE_H_

#include "SymmFuncGPU.h"

#include <kernel_launch.h>

#include <cfloat>

#ifdef KIRUN_DOUBLE
#define SYMM_GPU_EPSILON DBL_EPSILON
#else
#define SYMM_GPU_EPSILON FLT_EPSILON
#endif

// The kernel parameters every descriptor kernel begins with.
#define SYMM_GPU_BATCH_PARAMS                                                  \
    const int *numNeighs, const int *idxNeighs, const gpu_int *elementAll,    \
        const real *posNeighborAll, int sizePosNeighbor, real *symmDataAll,   \
        real *symmDiffAll

#define SYMM_GPU_BATCH_ARGS \
    numNeighs, idxNeighs, elementAll, posNeighborAll, sizePosNeighbor, symmDataAll, symmDiffAll

// The thread's atom a of the batch, its mode, its neighbour j (entry of the
// atom's list) and j's place n among the neighbours of the batch.
struct SymmGpuThread
{
    int numNeigh;
    int mode;
    int j;
    long long n;
};

__device__ inline SymmGpuThread symm_gpu_thread(const int* numNeighs, const int* idxNeighs)
{
    SymmGpuThread t;
    const int a = (int) blockIdx.x;
    t.numNeigh = numNeighs[a];
    t.mode = (int) (blockIdx.y * blockDim.x + threadIdx.x);
    t.j = (int) threadIdx.y;
    t.n = (long long) idxNeighs[a] + (long long) t.j;
    return t;
}

// Value slot s of neighbour n and its derivative components.
__device__ inline void symm_gpu_write(real* symmDataAll, real* symmDiffAll, long long n, int numBasis, int s,
                                      real value, real gx, real gy, real gz)
{
    const long long at = n * (long long) numBasis + (long long) s;
    symmDataAll[at] = value;
    if (symmDiffAll != nullptr)
    {
        real* diff = &symmDiffAll[at * 3LL];
        diff[0] = gx;
        diff[1] = gy;
        diff[2] = gz;
    }
}

// The neighbours of the block's atom in shared memory: one integer each,
// then r, dx, dy, dz and the angular cut-off value each. Thread x 0 of every
// row that holds a neighbour copies it; every thread of the block then
// meets at the barrier (surplus rows copy nothing but wait as well).
struct SymmGpuStaged
{
    const gpu_int* elem;
    const real* pos;
};

__device__ inline SymmGpuStaged symm_gpu_stage(gpu_int* shared, const gpu_int* elementAll, const real* posNeighborAll,
                                               int sizePosNeighbor, const SymmGpuThread& t)
{
    gpu_int* elem = shared;
    real* pos = reinterpret_cast<real*>(shared + blockDim.y);

    if (threadIdx.x == 0 && t.j < t.numNeigh)
    {
        const real* row = &posNeighborAll[t.n * (long long) sizePosNeighbor];
        real* to = &pos[SYMM_FUNC_GPU_SHARED_REALS * t.j];
        elem[t.j] = elementAll[t.n];
        to[0] = row[POS_NEIGHBOR_R];
        to[1] = row[POS_NEIGHBOR_DX];
        to[2] = row[POS_NEIGHBOR_DY];
        to[3] = row[POS_NEIGHBOR_DZ];
        to[4] = row[POS_NEIGHBOR_FC2];
    }

    __syncthreads();

    SymmGpuStaged staged;
    staged.elem = elem;
    staged.pos = pos;
    return staged;
}

// Index of the element pair (hi (hi + 1) / 2 + lo).
__device__ inline int symm_gpu_pair(gpu_int e1, gpu_int e2)
{
    const int hi = (int) (e1 > e2 ? e1 : e2);
    const int lo = (int) (e1 > e2 ? e2 : e1);
    return hi * (hi + 1) / 2 + lo;
}

// The cut-off function of the rows (SymmFunc::cutoffFunction) and its
// derivative, for a distance computed in a kernel.
__device__ inline void symm_gpu_cutoff(real* fc, real* dfc, real r, real rc, bool tanhCutFunc)
{
    if (!(r < rc))
    {
        *fc = ZERO;
        *dfc = ZERO;
        return;
    }
    if (tanhCutFunc)
    {
        const real t = tanh(ONE - r / rc);
        const real t2 = t * t;
        *fc = t2 * t;
        *dfc = -((real) 3) * t2 * (ONE - t2) / rc;
    }
    else
    {
        const real fr = SYMM_FUNC_PI / rc;
        const real x = fr * r;
        *fc = ((real) 0.5) * (cos(x) + ONE);
        *dfc = -((real) 0.5) * fr * sin(x);
    }
}

// The angle atan2(s, c) of s >= 0, reduced to the arctangent of a quotient
// in [0, 1] as the CPU kernels reduce it: pi - t for an obtuse angle, with
// pi in the precision of the build. Near 0 and pi, where the high orders of
// the angular polynomials change fastest, it then gives the CPU's rounding
// of the angle, not a neighbouring one.
__device__ inline real symm_gpu_atan2_upper(real s, real c)
{
    const real pi = (real) 3.14159265358979323846;
    const bool negative = c < ZERO;
    const real ac = negative ? -c : c;
    const bool steep = s > ac;
    const real num = steep ? ac : s;
    const real den = steep ? s : ac;
    const real a = den > ZERO ? num / den : ZERO;
    real t = atan(a);
    t = steep ? pi * ((real) 0.5) - t : t;
    return negative ? pi - t : t;
}

// T_k(x) and T_k'(x) = k U_k-1(x) of the CPU class, by the recurrences
// T_i+1 = 2x T_i - T_i-1 and U_i+1 = 2x U_i - U_i-1 up to order k: the same
// function as cos(k arccos x) and k sin(k psi) / sin psi, without a quotient
// of vanishing sines at x = -1 and 1 (U_k-1(1) = k exactly), and rounded as
// the CPU class rounds it (at 30 angular orders in single precision the
// trigonometric form differs from it by 1e-5 of a descriptor's scale).
__device__ inline void symm_gpu_chebyshev(real* t, real* dt, real x, int k)
{
    const real x2 = x + x;
    real t0 = ONE, t1 = x;
    real u0 = ZERO, u1 = ONE;
    for (int i = 0; i < k; ++i)
    {
        const real t2 = x2 * t1 - t0;
        const real u2 = x2 * u1 - u0;
        t0 = t1;
        t1 = t2;
        u0 = u1;
        u1 = u2;
    }
    *t = t0;
    *dt = ((real) k) * u0;
}

#endif

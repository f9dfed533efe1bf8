// Small kernels that exercise the stand-in's execution model; the same
// source builds with nvcc (a device check program) and with the host
// compiler against the stand-in (the stand-in's tests).
#ifndef TESTKERNELS_H_
#define TESTKERNELS_H_

#include <cuda_runtime.h>

// How the staging kernel synchronises its block.
enum class Staging
{
    WithBarrier,     // stage, barrier, read the neighbour's slot
    WithoutBarrier,  // the barrier left out: a race
    ExitBeforeBarrier,  // thread 0 of each block returns before the barrier
    SplitBarriers    // even threads wait at one barrier, odd ones at another
};

// For each block b of blockDim.x threads, thread t: out[b n + t] =
// in[b n + t] + 2 in[b n + (t + 1) mod n] (n = blockDim.x), through the
// block's shared memory of n doubles. Device pointers; returns the launch's
// cudaGetLastError.
cudaError_t launchStaged(Staging staging, int numBlocks, int threadsPerBlock, const double* in, double* out);

// Writes out[((blockIdx.y gridDim.x + blockIdx.x) blockDim.y + threadIdx.y)
// blockDim.x + threadIdx.x] = that index, over a 2-D grid of 2-D blocks.
cudaError_t launchIndices(dim3 grid, dim3 block, int* out);

// Launches a kernel that does nothing, with the given shape.
cudaError_t launchEmpty(dim3 grid, dim3 block, size_t sharedBytes);

#endif

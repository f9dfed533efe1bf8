#include "TestKernels.h"

#include <kernel_launch.h>

__global__ void stagedNeighbourSum(int mode, const double* in, double* out)
{
    KERNEL_SHARED_MEMORY(double, staged);
    const int n = blockDim.x;
    const int t = threadIdx.x;
    const int base = blockIdx.x * n;

    if (mode == (int) Staging::ExitBeforeBarrier && t == 0)
    {
        return;
    }
    staged[t] = in[base + t];
    if (mode == (int) Staging::WithBarrier || mode == (int) Staging::ExitBeforeBarrier)
    {
        __syncthreads();
    }
    else if (mode == (int) Staging::SplitBarriers)
    {
        if (t % 2 == 0)
        {
            __syncthreads();
        }
        else
        {
            __syncthreads();
        }
    }
    out[base + t] = staged[t] + 2.0 * staged[(t + 1) % n];
}

__global__ void writeIndices(int* out)
{
    const int blockLinear = blockIdx.y * gridDim.x + blockIdx.x;
    const int index = (blockLinear * blockDim.y + threadIdx.y) * blockDim.x + threadIdx.x;
    out[index] = index;
}

__global__ void doNothing(int unused)
{
    (void) unused;
}

cudaError_t launchStaged(Staging staging, int numBlocks, int threadsPerBlock, const double* in, double* out)
{
    KERNEL_LAUNCH(stagedNeighbourSum, dim3(numBlocks), dim3(threadsPerBlock), threadsPerBlock * sizeof(double),
                  (int) staging, in, out);
    return cudaGetLastError();
}

cudaError_t launchIndices(dim3 grid, dim3 block, int* out)
{
    KERNEL_LAUNCH(writeIndices, grid, block, 0, out);
    return cudaGetLastError();
}

cudaError_t launchEmpty(dim3 grid, dim3 block, size_t sharedBytes)
{
    KERNEL_LAUNCH(doNothing, grid, block, sharedBytes, 0);
    return cudaGetLastError();
}

/*
 * Turns a failed CUDA runtime or cuBLAS status into a stop with the library's own error text, and
 * allocates and releases page-locked arrays through the same check.
 */
#include "CudaCheck.h"

void cuda_check(cudaError_t error)
{
    if (error != cudaSuccess)
    {
        stop_by_format("cudaError: %s\n", cudaGetErrorString(error));
    }
}

void cuda_check_last()
{
    cuda_check(cudaGetLastError());
}

void cublas_check(cublasStatus_t status)
{
    if (status != CUBLAS_STATUS_SUCCESS)
    {
        stop_by_format("cublasError: %s\n", cublasGetStatusString(status));
    }
}

void cuda_host_new_array(real** array, long size)
{
    if (*array != nullptr)
    {
        // A held array is kept whatever size is asked for, so a caller that needs another size
        // must delete it first.
        return;
    }
    if (size < 1)
    {
        stop_by_error("size of page-locked array is not positive.");
    }
    void* p = nullptr;
    cuda_check(cudaHostAlloc(&p, (size_t) size * sizeof(real), cudaHostAllocDefault));
    if (p == nullptr)
    {
        cuda_check(cudaErrorMemoryAllocation);
    }
    *array = static_cast<real*>(p);
}

void cuda_host_delete_array(real** array)
{
    if (*array != nullptr)
    {
        cuda_check(cudaFreeHost(*array));
        *array = nullptr;
    }
}

// CPU stand-in for the CUDA runtime: the names of the runtime that the
// project uses, served on the host so that the GPU code (the same .cu
// sources that nvcc compiles for a device) builds with the host compiler and
// runs, and is checked harder than a device would check it:
//
//  - Device memory (cudaMalloc) and page-locked memory (cudaHostAlloc) are
//    host blocks of exactly the requested size (address sanitizer sees every
//    overrun), filled with NaN bytes (0xff) when allocated, so that a slot
//    that is read before it was written shows up as NaN (-1 for integers).
//  - Every copy is checked against the registry of live blocks: a device
//    range must lie inside one live device block, host ranges must not be
//    device memory, and the kind must match. Freeing a pointer that is not
//    the start of a live block of the right kind is refused.
//  - A kernel launch runs the grid on the calling thread, block after block;
//    every device thread of a block is a fiber. A barrier (__syncthreads) is
//    passed only when every thread of the block waits at the same barrier; a
//    thread that returns while others wait, or threads waiting at different
//    barriers, fail the launch (sticky, as a device fault is). The threads of
//    a block run between two barriers in forward, reverse or shuffled order,
//    so that a race or a missing barrier changes the results.
//  - Launch limits of a device of compute capability 7.5: at most 1024
//    threads per block (x, y <= 1024, z <= 64), grid y and z <= 65535,
//    48 KiB of dynamic shared memory; beyond them the launch is refused with
//    the runtime's error. Dynamic shared memory is NaN-filled per block.
//  - Runtime calls from inside an OpenMP parallel region are refused with
//    cudaErrorNotPermitted: all GPU work is issued from the main thread.
//
// Controls (environment variables, read at the first call; the functions
// of cuda_standin.h set the same from tests):
//   CUDA_STANDIN_DEVICES=N       device count (default 1; 0 means no device)
//   CUDA_STANDIN_NO_DRIVER=1     every call fails as on a machine without a
//                                driver (error 35, pointers left null)
//   CUDA_STANDIN_FAIL=f:n[:e],.. the n-th call (from 1) of the function or
//                                kernel f fails, with error code e or the
//                                call's natural error (allocations: out of
//                                memory)
//   CUDA_STANDIN_ORDER=forward|reverse|shuffle[:seed]
//                                thread order between barriers
//   CUDA_STANDIN_LOG=path        appends one line per call to path:
//                                "rank R device D: call(args) -> result"
//
// Differences from a device that the project's code must not rely on:
// launches are synchronous, and static __shared__ arrays and atomics are not
// offered (the project's kernels use dynamic shared memory only, through
// KERNEL_SHARED_MEMORY of kernel_launch.h, and no atomics).
#ifndef CUDA_STANDIN_CUDA_RUNTIME_H_
#define CUDA_STANDIN_CUDA_RUNTIME_H_

#include <cstddef>
#include <math.h>  // the float overloads of the math functions in the global namespace, as in device code

#define __global__
#define __device__
#define __host__
#define __forceinline__ inline
#define __align__(n) __attribute__((aligned(n)))
#define __launch_bounds__(...)

enum cudaError
{
    cudaSuccess = 0,
    cudaErrorInvalidValue = 1,
    cudaErrorMemoryAllocation = 2,
    cudaErrorInitializationError = 3,
    cudaErrorInvalidConfiguration = 9,
    cudaErrorInvalidDevicePointer = 17,
    cudaErrorInvalidMemcpyDirection = 21,
    cudaErrorInsufficientDriver = 35,
    cudaErrorNoDevice = 100,
    cudaErrorInvalidDevice = 101,
    cudaErrorIllegalAddress = 700,
    cudaErrorLaunchOutOfResources = 701,
    cudaErrorLaunchFailure = 719,
    cudaErrorNotPermitted = 800,
    cudaErrorNotSupported = 801,
    cudaErrorUnknown = 999
};
typedef enum cudaError cudaError_t;

enum cudaMemcpyKind
{
    cudaMemcpyHostToHost = 0,
    cudaMemcpyHostToDevice = 1,
    cudaMemcpyDeviceToHost = 2,
    cudaMemcpyDeviceToDevice = 3,
    cudaMemcpyDefault = 4
};

enum cudaSharedMemConfig
{
    cudaSharedMemBankSizeDefault = 0,
    cudaSharedMemBankSizeFourByte = 1,
    cudaSharedMemBankSizeEightByte = 2
};

#define cudaHostAllocDefault 0x00
#define cudaHostAllocPortable 0x01
#define cudaHostAllocMapped 0x02
#define cudaHostAllocWriteCombined 0x04

struct uint3
{
    unsigned int x, y, z;
};

struct dim3
{
    unsigned int x, y, z;
    constexpr dim3(unsigned int vx = 1, unsigned int vy = 1, unsigned int vz = 1) : x(vx), y(vy), z(vz) {}
    constexpr dim3(uint3 v) : x(v.x), y(v.y), z(v.z) {}
};

cudaError_t cudaGetDeviceCount(int* count);
cudaError_t cudaSetDevice(int device);
cudaError_t cudaGetDevice(int* device);
cudaError_t cudaDeviceSynchronize();
[[deprecated("cudaDeviceSetSharedMemConfig has no effect on devices with a fixed bank width")]]
cudaError_t cudaDeviceSetSharedMemConfig(enum cudaSharedMemConfig config);

cudaError_t cudaMalloc(void** devPtr, size_t size);
cudaError_t cudaFree(void* devPtr);
cudaError_t cudaHostAlloc(void** pHost, size_t size, unsigned int flags);
cudaError_t cudaMallocHost(void** ptr, size_t size);
cudaError_t cudaFreeHost(void* ptr);
cudaError_t cudaMemcpy(void* dst, const void* src, size_t count, enum cudaMemcpyKind kind);
cudaError_t cudaMemset(void* devPtr, int value, size_t count);

cudaError_t cudaGetLastError();
cudaError_t cudaPeekAtLastError();
const char* cudaGetErrorString(cudaError_t error);
const char* cudaGetErrorName(cudaError_t error);

template <class T>
inline cudaError_t cudaMalloc(T** devPtr, size_t size)
{
    return ::cudaMalloc((void**) (void*) devPtr, size);
}

template <class T>
inline cudaError_t cudaHostAlloc(T** ptr, size_t size, unsigned int flags)
{
    return ::cudaHostAlloc((void**) (void*) ptr, size, flags);
}

template <class T>
inline cudaError_t cudaMallocHost(T** ptr, size_t size)
{
    return ::cudaMallocHost((void**) (void*) ptr, size);
}

// The built-in variables and the barrier of device code. They are valid
// inside a kernel launched through the stand-in only.
namespace cuda_standin
{
extern uint3 currentThreadIdx;
extern uint3 currentBlockIdx;
extern dim3 currentBlockDim;
extern dim3 currentGridDim;
void syncThreads(const char* file, int line);
}

#define threadIdx (static_cast<const uint3&>(::cuda_standin::currentThreadIdx))
#define blockIdx (static_cast<const uint3&>(::cuda_standin::currentBlockIdx))
#define blockDim (static_cast<const dim3&>(::cuda_standin::currentBlockDim))
#define gridDim (static_cast<const dim3&>(::cuda_standin::currentGridDim))
#define __syncthreads() ::cuda_standin::syncThreads(__FILE__, __LINE__)

#include "cuda_standin_launch.h"

#endif

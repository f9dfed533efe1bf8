// The two places where the device build (nvcc) and the stand-in build (host
// compiler, platform/cuda) of a .cu source differ:
//
//   KERNEL_LAUNCH(kernel, grid, block, sharedBytes, args...)
//       launches kernel on the default stream; check the launch afterwards
//       with cudaGetLastError, as after any launch.
//   KERNEL_SHARED_MEMORY(type, name);
//       inside a kernel: declares `type* name`, the start of the block's
//       dynamic shared memory (sharedBytes of the launch), aligned to 16.
//
// Everything else in a .cu source is written once for both builds.
#ifndef KERNEL_LAUNCH_H_
#define KERNEL_LAUNCH_H_

#include <cuda_runtime.h>

#ifdef CUDA_STANDIN

#define KERNEL_LAUNCH(kernel, grid, block, sharedBytes, ...) \
    ::cuda_standin::launch(#kernel, kernel, grid, block, sharedBytes, __VA_ARGS__)

#define KERNEL_SHARED_MEMORY(type, name) \
    type* name = static_cast<type*>(::cuda_standin::dynamicSharedMemory())

#else

#define KERNEL_LAUNCH(kernel, grid, block, sharedBytes, ...) \
    kernel<<<grid, block, sharedBytes>>>(__VA_ARGS__)

#define KERNEL_SHARED_MEMORY(type, name) \
    extern __shared__ __align__(16) unsigned char name##Bytes_[]; \
    type* name = reinterpret_cast<type*>(name##Bytes_)

#endif

#endif

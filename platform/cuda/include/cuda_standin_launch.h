// Kernel launches of the CUDA runtime stand-in (included by cuda_runtime.h).
// The project launches kernels only through KERNEL_LAUNCH of
// kernel_launch.h, which expands to cuda_standin::launch in the stand-in
// build and to the <<<...>>> syntax with nvcc.
#ifndef CUDA_STANDIN_LAUNCH_H_
#define CUDA_STANDIN_LAUNCH_H_

#include <cstddef>
#include <tuple>
#include <utility>

namespace cuda_standin
{

// Body of one device thread: runs the kernel on its copy of the arguments.
typedef void (*KernelBody)(void* call);

// Checks the launch and runs the grid (see cuda_runtime.h); the outcome is
// the runtime's last error, as after a launch on a device.
void launchKernel(const char* name, dim3 grid, dim3 block, size_t sharedBytes, KernelBody body, void* call);

// Start of the block's dynamic shared memory (null when the launch asked for
// none). Valid inside a kernel only.
void* dynamicSharedMemory();

template <typename... Params>
struct KernelCall
{
    void (*kernel)(Params...);
    std::tuple<Params...> params;

    static void run(void* call)
    {
        KernelCall* self = static_cast<KernelCall*>(call);
        std::apply(self->kernel, self->params);  // every thread gets its own copies of the parameters
    }
};

// The arguments are converted to the kernel's parameter types once, as a
// launch does; each device thread receives copies.
template <typename... Params, typename... Args>
void launch(const char* name, void (*kernel)(Params...), dim3 grid, dim3 block, size_t sharedBytes, Args&&... args)
{
    static_assert(sizeof...(Params) == sizeof...(Args), "wrong number of kernel arguments");
    KernelCall<Params...> call{kernel, std::tuple<Params...>(std::forward<Args>(args)...)};
    launchKernel(name, grid, block, sharedBytes, &KernelCall<Params...>::run, &call);
}

}

#endif

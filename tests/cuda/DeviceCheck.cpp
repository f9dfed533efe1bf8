// Runs the stand-in's test kernels on a real device (built by nvcc): they
// agree with the host there, or the runtime's error is printed when this
// machine has no device.
#include "TestKernels.h"

#include <cstdio>
#include <vector>

int main()
{
    const int blocks = 4, threads = 128, n = blocks * threads;
    std::vector<double> in(n), out(n, 0.0);
    for (int i = 0; i < n; ++i)
    {
        in[i] = 0.25 * i - 3.0;
    }
    double* inD = nullptr;
    double* outD = nullptr;
    cudaError_t error = cudaMalloc((void**) &inD, n * sizeof(double));
    if (error == cudaSuccess) error = cudaMalloc((void**) &outD, n * sizeof(double));
    if (error == cudaSuccess) error = cudaMemcpy(inD, in.data(), n * sizeof(double), cudaMemcpyHostToDevice);
    if (error == cudaSuccess) error = launchStaged(Staging::WithBarrier, blocks, threads, inD, outD);
    if (error == cudaSuccess) error = cudaMemcpy(out.data(), outD, n * sizeof(double), cudaMemcpyDeviceToHost);
    cudaFree(inD);
    cudaFree(outD);
    if (error != cudaSuccess)
    {
        printf("device check: no device: %s\n", cudaGetErrorString(error));
        return 1;
    }
    for (int b = 0; b < blocks; ++b)
    {
        for (int t = 0; t < threads; ++t)
        {
            const double want = in[b * threads + t] + 2.0 * in[b * threads + (t + 1) % threads];
            if (out[b * threads + t] != want)
            {
                printf("device check: element %d is %g, not %g\n", b * threads + t, out[b * threads + t], want);
                return 1;
            }
        }
    }
    printf("device check: the kernels agree with the host\n");
    return 0;
}

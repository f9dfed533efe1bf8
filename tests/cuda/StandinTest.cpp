// The CUDA runtime stand-in: its execution model, its launch limits, its
// memory registry and its controls.
#include "TestKernels.h"
#include "StandinUtil.h"

#include <cuda_standin.h>
#include <cublas_v2.h>

#include <gtest/gtest.h>
#include <omp.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>
#include <unistd.h>

namespace
{

class Standin : public testutil::StandinTest
{
protected:
    // A reference, not a copy: it follows the base class member if that is set after construction,
    // where a copy would keep the early value.
    const long& baseline = baselineBlocks;
};

// Device copy of a host vector; freed by the caller.
double* toDevice(const std::vector<double>& host)
{
    double* device = nullptr;
    // A failed step is recorded by EXPECT but does not end the function, so the caller may get a
    // null pointer back.
    EXPECT_EQ(cudaMalloc(&device, host.size() * sizeof(double)), cudaSuccess);
    EXPECT_EQ(cudaMemcpy(device, host.data(), host.size() * sizeof(double), cudaMemcpyHostToDevice), cudaSuccess);
    return device;
}

std::vector<double> toHost(const double* device, size_t n)
{
    std::vector<double> host(n);
    EXPECT_EQ(cudaMemcpy(host.data(), device, n * sizeof(double), cudaMemcpyDeviceToHost), cudaSuccess);
    return host;
}

const char* orderName(cuda_standin::ThreadOrder order)
{
    return testutil::threadOrderName(order);
}

// out stays empty when error is not cudaSuccess, so check error before indexing it. reference is
// filled either way.
struct StagedRun
{
    cudaError_t error;
    std::vector<double> out;
    std::vector<double> reference;
};

StagedRun runStaged(Staging staging, int blocks, int threads)
{
    const size_t n = (size_t) blocks * threads;
    std::vector<double> in(n);
    for (size_t i = 0; i < n; ++i)
    {
        // Multiples of 0.25 are exact in double, and so are the sums below, which lets the tests
        // compare without a tolerance.
        in[i] = 0.25 * (double) i - 3.0;
    }
    StagedRun run;
    run.reference.resize(n);
    for (int b = 0; b < blocks; ++b)
    {
        for (int t = 0; t < threads; ++t)
        {
            // The neighbour index wraps within the block, never into the next one. With 64
            // threads, thread 0 of block 0 expects -3 + 2 * -2.75 = -8.5 and thread 63 expects
            // 12.75 + 2 * -3 = 6.75.
            run.reference[b * threads + t] = in[b * threads + t] + 2.0 * in[b * threads + (t + 1) % threads];
        }
    }
    double* inD = toDevice(in);
    double* outD = nullptr;
    EXPECT_EQ(cudaMalloc(&outD, n * sizeof(double)), cudaSuccess);
    run.error = launchStaged(staging, blocks, threads, inD, outD);
    if (run.error == cudaSuccess)
    {
        run.out = toHost(outD, n);
    }
    // Both blocks are released on a failed launch too, before the caller's ASSERT can leave the
    // test.
    cudaFree(inD);
    cudaFree(outD);
    return run;
}

TEST_F(Standin, SharedStagingWithBarrierEqualsTheHostInEveryOrder)
{
    testutil::inEveryThreadOrder(
        [] {
            StagedRun run = runStaged(Staging::WithBarrier, 3, 96);
            // Inside the lambda this ASSERT ends just the current order; the remaining ones are
            // not skipped by its return.
            ASSERT_EQ(run.error, cudaSuccess);
            EXPECT_EQ(run.out, run.reference);
        },
        7);
}

// The neighbours form a ring, so no running order can place every thread after the one it reads
// from: whichever goes first finds its neighbour's slot unwritten. How many results go wrong
// depends on the order, so the test asks for at least one.
TEST_F(Standin, AMissingBarrierChangesTheResultInEveryOrder)
{
    for (auto order : cuda_standin::allThreadOrders())
    {
        cuda_standin::setThreadOrder(order, 11);
        StagedRun run = runStaged(Staging::WithoutBarrier, 2, 64);
        ASSERT_EQ(run.error, cudaSuccess) << orderName(order);
        int wrong = 0;
        for (size_t i = 0; i < run.out.size(); ++i)
        {
            // NaN equals nothing, so the negated comparison counts it as wrong.
            wrong += !(run.out[i] == run.reference[i]);  // unwritten shared slots read as NaN
        }
        EXPECT_GT(wrong, 0) << orderName(order);
    }
}

TEST_F(Standin, BarrierFaultsFailTheLaunchAndStick)
{
    const Staging faults[] = {Staging::ExitBeforeBarrier, Staging::SplitBarriers};
    for (Staging fault : faults)
    {
        for (auto order : cuda_standin::allThreadOrders())
        {
            // Needed in each round, because the fault of the previous round would make the
            // cudaMalloc calls below fail. The thread order is set after it, so that the reset
            // cannot undo it.
            cuda_standin::reset();
            cuda_standin::setThreadOrder(order);
            const size_t n = 32;
            double* inD = nullptr;
            double* outD = nullptr;
            ASSERT_EQ(cudaMalloc(&inD, n * sizeof(double)), cudaSuccess);
            ASSERT_EQ(cudaMalloc(&outD, n * sizeof(double)), cudaSuccess);
            // The input block is left unfilled, as only the status of the launch matters here.
            EXPECT_EQ(launchStaged(fault, 1, (int) n, inD, outD), cudaErrorLaunchFailure) << orderName(order);

            // a device fault spoils the context: every later call reports it
            std::vector<double> host(n);
            EXPECT_EQ(cudaMemcpy(host.data(), outD, n * sizeof(double), cudaMemcpyDeviceToHost), cudaErrorLaunchFailure);
            EXPECT_EQ(cudaGetLastError(), cudaErrorLaunchFailure);
            // Read twice on purpose: an ordinary error is cleared by the first read, a device
            // fault is not.
            EXPECT_EQ(cudaGetLastError(), cudaErrorLaunchFailure);
            EXPECT_EQ(cudaFree(inD), cudaErrorLaunchFailure);
            EXPECT_EQ(cudaFree(outD), cudaErrorLaunchFailure);
        }
    }
    // Clears the fault so that it does not reach the next test; the line below proves it.
    cuda_standin::reset();
    EXPECT_EQ(cudaGetLastError(), cudaSuccess);
}

TEST_F(Standin, BuiltInIndicesOfTwoDimensionalGridsAndBlocks)
{
    const dim3 grid(3, 2), block(5, 4);
    // 3 * 2 blocks of 5 * 4 threads make 120 slots, one for each thread. Slot i must hold i, so a
    // swapped x and y or a wrong stride shows up as a wrong or missing number.
    const int n = 3 * 2 * 5 * 4;
    int* outD = nullptr;
    ASSERT_EQ(cudaMalloc(&outD, n * sizeof(int)), cudaSuccess);
    ASSERT_EQ(launchIndices(grid, block, outD), cudaSuccess);
    std::vector<int> out(n);
    ASSERT_EQ(cudaMemcpy(out.data(), outD, n * sizeof(int), cudaMemcpyDeviceToHost), cudaSuccess);
    for (int i = 0; i < n; ++i)
    {
        EXPECT_EQ(out[i], i);
    }
    cudaFree(outD);
}

// Pairs sit on both sides of a limit where possible: 1024 threads pass, while 32 * 33 = 1056 fail
// although both sides are small. A block depth of 65 fails on its own limit, far below 1024
// threads. Grid sides y and z end at 65535, and an empty grid or block is refused. Shared memory
// passes at 49152 bytes and fails at 49153, with a different error code than the shape errors.
TEST_F(Standin, LaunchLimitsOfTheDevice)
{
    struct Case
    {
        dim3 grid, block;
        size_t shared;
        cudaError_t expected;
    };
    const Case cases[] = {
        {dim3(1), dim3(2000), 0, cudaErrorInvalidConfiguration},
        {dim3(1), dim3(1024), 0, cudaSuccess},
        {dim3(1), dim3(32, 33), 0, cudaErrorInvalidConfiguration},
        {dim3(1), dim3(1, 1, 65), 0, cudaErrorInvalidConfiguration},
        {dim3(1), dim3(0), 0, cudaErrorInvalidConfiguration},
        {dim3(0), dim3(1), 0, cudaErrorInvalidConfiguration},
        {dim3(1, 65535), dim3(1), 0, cudaSuccess},
        {dim3(1, 65536), dim3(1), 0, cudaErrorInvalidConfiguration},
        {dim3(1, 1, 65536), dim3(1), 0, cudaErrorInvalidConfiguration},
        {dim3(1), dim3(1), 48 * 1024, cudaSuccess},
        {dim3(1), dim3(1), 48 * 1024 + 1, cudaErrorInvalidValue},
    };
    for (const Case& c : cases)
    {
        EXPECT_EQ(launchEmpty(c.grid, c.block, c.shared), c.expected)
            << c.grid.x << "x" << c.grid.y << "x" << c.grid.z << " blocks of " << c.block.x << "x" << c.block.y << "x"
            << c.block.z << ", " << c.shared << " bytes";
        // a refused configuration is no fault of the device
        EXPECT_EQ(cudaGetLastError(), cudaSuccess);
    }
    // The std::string makes this a comparison of the text and not of two pointers.
    EXPECT_EQ(cudaGetErrorString(cudaErrorInvalidConfiguration), std::string("invalid configuration argument"));
}

TEST_F(Standin, NewBlocksHoldNaN)
{
    const size_t n = 100;
    double* device = nullptr;
    float* pinned = nullptr;
    ASSERT_EQ(cudaMalloc(&device, n * sizeof(double)), cudaSuccess);
    ASSERT_EQ(cudaHostAlloc(&pinned, n * sizeof(float), cudaHostAllocDefault), cudaSuccess);
    std::vector<double> host = toHost(device, n);
    for (size_t i = 0; i < n; ++i)
    {
        EXPECT_TRUE(std::isnan(host[i]));
        EXPECT_TRUE(std::isnan(pinned[i]));
    }
    // Only this count is relative to baseline. The pinned count and the byte count are compared
    // with absolute values, so they need to start from zero.
    EXPECT_EQ(cuda_standin::liveDeviceAllocations(), baseline + 1);
    EXPECT_EQ(cuda_standin::livePinnedAllocations(), 1);
    EXPECT_EQ(cuda_standin::liveDeviceBytes(), n * sizeof(double));
    EXPECT_EQ(cudaFree(device), cudaSuccess);
    EXPECT_EQ(cudaFreeHost(pinned), cudaSuccess);
}

TEST_F(Standin, CopiesAreCheckedAgainstLiveBlocks)
{
    const size_t n = 16;
    char* device = nullptr;
    char* pinned = nullptr;
    ASSERT_EQ(cudaMalloc(&device, n), cudaSuccess);
    ASSERT_EQ(cudaHostAlloc(&pinned, n, cudaHostAllocDefault), cudaSuccess);
    std::vector<char> host(2 * n, 'x');

    struct Case
    {
        const char* what;
        void* dst;
        const void* src;
        size_t count;
        cudaMemcpyKind kind;
        cudaError_t expected;
    };
    // Holds arguments only; the copies run in the loop below. With blocks of 16 bytes, device + 4
    // with 12 bytes just fits and device + 1 with 16 bytes ends one byte too far. Page-locked
    // memory counts as host memory, so it is refused as the device side. A count of zero succeeds
    // even with null pointers.
    const Case cases[] = {
        {"host to device", device, host.data(), n, cudaMemcpyHostToDevice, cudaSuccess},
        {"page-locked to device", device + 4, pinned, n - 4, cudaMemcpyHostToDevice, cudaSuccess},
        {"device to host", host.data(), device, n, cudaMemcpyDeviceToHost, cudaSuccess},
        {"default kind", pinned, device, n, cudaMemcpyDefault, cudaSuccess},
        {"past the end of the block", device + 1, host.data(), n, cudaMemcpyHostToDevice, cudaErrorInvalidValue},
        {"host memory as destination", host.data(), host.data() + n, n, cudaMemcpyHostToDevice, cudaErrorInvalidValue},
        {"device memory as host source", device, device, n, cudaMemcpyHostToDevice, cudaErrorInvalidValue},
        {"page-locked memory as device", host.data(), pinned, n, cudaMemcpyDeviceToHost, cudaErrorInvalidValue},
        {"device memory as host destination", device, device, n, cudaMemcpyDeviceToHost, cudaErrorInvalidValue},
        {"null source", device, nullptr, n, cudaMemcpyHostToDevice, cudaErrorInvalidValue},
        {"no direction", device, host.data(), n, (cudaMemcpyKind) 7, cudaErrorInvalidMemcpyDirection},
        {"nothing to copy", nullptr, nullptr, 0, cudaMemcpyHostToDevice, cudaSuccess},
    };
    for (const Case& c : cases)
    {
        EXPECT_EQ(cudaMemcpy(c.dst, c.src, c.count, c.kind), c.expected) << c.what;
        // Drops the recorded error so that one case leaves nothing behind for the next.
        cudaGetLastError();
    }
    EXPECT_EQ(cudaMemset(device, 0, n), cudaSuccess);
    // Starts inside the block but would end at byte 24 of 16.
    EXPECT_EQ(cudaMemset(device + 8, 0, n), cudaErrorInvalidValue);
    EXPECT_EQ(cudaFree(device), cudaSuccess);
    EXPECT_EQ(cudaFreeHost(pinned), cudaSuccess);
}

TEST_F(Standin, FreeingForeignPointersIsRefused)
{
    char* device = nullptr;
    char* pinned = nullptr;
    ASSERT_EQ(cudaMalloc(&device, 64), cudaSuccess);
    ASSERT_EQ(cudaHostAlloc(&pinned, 64, cudaHostAllocDefault), cudaSuccess);
    std::vector<char> host(8);

    EXPECT_EQ(cudaFree(host.data()), cudaErrorInvalidValue);
    // A pointer into the middle of a live block is refused as well; the address must be the one
    // cudaMalloc returned.
    EXPECT_EQ(cudaFree(device + 8), cudaErrorInvalidValue);
    EXPECT_EQ(cudaFree(pinned), cudaErrorInvalidValue);
    EXPECT_EQ(cudaFreeHost(device), cudaErrorInvalidValue);
    EXPECT_EQ(cudaFreeHost(host.data()), cudaErrorInvalidValue);
    EXPECT_EQ(cudaFree(nullptr), cudaSuccess);
    EXPECT_EQ(cudaFreeHost(nullptr), cudaSuccess);
    // Both blocks are still counted, so none of the refused calls above released anything.
    EXPECT_EQ(cuda_standin::liveAllocations(), baseline + 2);

    EXPECT_EQ(cudaFree(device), cudaSuccess);
    EXPECT_EQ(cudaFree(device), cudaErrorInvalidValue);  // twice
    EXPECT_EQ(cudaFreeHost(pinned), cudaSuccess);
    EXPECT_EQ(cudaFreeHost(pinned), cudaErrorInvalidValue);
}

TEST(StandinDeathTest, DeleteOfRuntimeMemoryIsReported)
{
    // The threadsafe style starts the test program anew for the child instead of continuing from a
    // bare fork, which matters in a process that may already run OpenMP threads.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    // The statement runs in the child process, so its allocation does not show in this process's
    // counts. The brackets in the pattern are escaped because it is a regular expression.
    EXPECT_DEATH(
        {
            float* pinned = nullptr;
            cudaHostAlloc(&pinned, 10 * sizeof(float), cudaHostAllocDefault);
            delete[] pinned;
        },
        "delete\\[\\] of page-locked memory .* release it with cudaFreeHost");
    EXPECT_DEATH(
        {
            float* device = nullptr;
            cudaMalloc(&device, 10 * sizeof(float));
            delete device;
        },
        "operator delete of device memory");
}

TEST_F(Standin, NoDriverFailsEveryCallWithTheRuntimesWords)
{
    cuda_standin::setNoDriver(true);
    // Starts at -1 so that the 0 expected below must have been written by the failing call.
    int count = -1;
    EXPECT_EQ(cudaGetDeviceCount(&count), cudaErrorInsufficientDriver);
    EXPECT_EQ(count, 0);
    EXPECT_EQ(cudaSetDevice(0), cudaErrorInsufficientDriver);
    // Starts as a non-null address for the same reason: the failed allocation has to set it to
    // null. The pinned pointer and the handle below are prepared alike.
    float* device = (float*) &count;
    EXPECT_EQ(cudaMalloc(&device, 16), cudaErrorInsufficientDriver);
    EXPECT_EQ(device, nullptr);
    float* pinned = (float*) &count;
    EXPECT_EQ(cudaHostAlloc(&pinned, 16, cudaHostAllocDefault), cudaErrorInsufficientDriver);
    EXPECT_EQ(pinned, nullptr);
    EXPECT_EQ(launchEmpty(dim3(1), dim3(1), 0), cudaErrorInsufficientDriver);
    EXPECT_EQ(cudaGetLastError(), cudaErrorInsufficientDriver);
    EXPECT_STREQ(cudaGetErrorString(cudaErrorInsufficientDriver),
                 "CUDA driver version is insufficient for CUDA runtime version");

    cublasHandle_t handle = (cublasHandle_t) &count;
    EXPECT_EQ(cublasCreate(&handle), CUBLAS_STATUS_NOT_INITIALIZED);
    EXPECT_EQ(handle, nullptr);
    float x[4] = {1, 2, 3, 4};
    // The handle is null by now and x is host memory; the call has to answer with a status before
    // it touches either.
    EXPECT_EQ(cublasScopy(handle, 4, x, 1, x, 1), CUBLAS_STATUS_NOT_INITIALIZED);  // not a crash
    EXPECT_EQ(cuda_standin::liveAllocations(), baseline);
}

TEST_F(Standin, InjectedFailuresHitTheNthCallOnly)
{
    // Without a third argument the call fails with its usual error, here
    // cudaErrorMemoryAllocation; the next line names its own. The number picks a single call, so
    // the calls before and after it succeed.
    cuda_standin::failCall("cudaMalloc", 2);
    cuda_standin::failCall("cudaMemcpy", 1, cudaErrorIllegalAddress);
    void* a = nullptr;
    void* b = nullptr;
    void* c = nullptr;
    EXPECT_EQ(cudaMalloc(&a, 8), cudaSuccess);
    EXPECT_EQ(cudaMalloc(&b, 8), cudaErrorMemoryAllocation);
    EXPECT_EQ(b, nullptr);
    EXPECT_STREQ(cudaGetErrorString(cudaGetLastError()), "out of memory");
    EXPECT_EQ(cudaGetLastError(), cudaSuccess);  // read and cleared
    EXPECT_EQ(cudaMalloc(&c, 8), cudaSuccess);
    char host[8] = {0};
    EXPECT_EQ(cudaMemcpy(a, host, 8, cudaMemcpyHostToDevice), cudaErrorIllegalAddress);
    // An injected error does not stick the way a real device fault does, so the same copy works at
    // once.
    EXPECT_EQ(cudaMemcpy(a, host, 8, cudaMemcpyHostToDevice), cudaSuccess);
    // The failed call is counted too.
    EXPECT_EQ(cuda_standin::callCount("cudaMalloc"), 3);
    cudaFree(a);
    cudaFree(c);

    // from the environment, as a whole program gets them
    setenv("CUDA_STANDIN_FAIL", "cudaHostAlloc:1,doNothing:2", 1);
    // reset is what reads the variable, so it must be set before and removed after, or a later
    // reset would inject the same failures again. The text is a comma-separated list of
    // name:number pairs, and a kernel name such as doNothing works like a runtime call.
    cuda_standin::reset();
    unsetenv("CUDA_STANDIN_FAIL");
    void* p = nullptr;
    EXPECT_EQ(cudaHostAlloc(&p, 8, cudaHostAllocDefault), cudaErrorMemoryAllocation);
    EXPECT_EQ(cudaGetLastError(), cudaErrorMemoryAllocation);
    EXPECT_EQ(launchEmpty(dim3(1), dim3(1), 0), cudaSuccess);
    EXPECT_EQ(launchEmpty(dim3(1), dim3(1), 0), cudaErrorLaunchFailure);
    EXPECT_EQ(cuda_standin::callCount("doNothing"), 2);
}

TEST_F(Standin, DevicesAndTheDeviceLog)
{
    // An array and not a pointer to a literal, because mkstemp writes the unique name over the X
    // characters.
    char path[] = "/tmp/standin-log-XXXXXX";
    const int fd = mkstemp(path);
    ASSERT_GE(fd, 0);
    close(fd);
    cuda_standin::setDeviceCount(4);
    cuda_standin::setLogFile(path);

    int count = 0;
    EXPECT_EQ(cudaGetDeviceCount(&count), cudaSuccess);
    EXPECT_EQ(count, 4);
    EXPECT_EQ(cudaSetDevice(3), cudaSuccess);
    EXPECT_EQ(cuda_standin::currentDevice(), 3);
    EXPECT_EQ(cudaSetDevice(4), cudaErrorInvalidDevice);
    EXPECT_EQ(cudaSetDevice(-1), cudaErrorInvalidDevice);
    // The two refused calls left the selection as it was.
    EXPECT_EQ(cuda_standin::currentDevice(), 3);
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wdeprecated-declarations"
    EXPECT_EQ(cudaDeviceSetSharedMemConfig(cudaSharedMemBankSizeEightByte), cudaSuccess);
#pragma GCC diagnostic pop
    EXPECT_EQ(cuda_standin::sharedMemConfig(3), cudaSharedMemBankSizeEightByte);
    // The setting belongs to the device that was current, so device 0 keeps its default.
    EXPECT_EQ(cuda_standin::sharedMemConfig(0), cudaSharedMemBankSizeDefault);
    // Ends logging before the file is read and removed.
    cuda_standin::setLogFile(nullptr);

    std::ifstream in(path);
    std::stringstream text;
    text << in.rdbuf();
    remove(path);
    EXPECT_NE(text.str().find("rank 0 device 3: cudaSetDevice(3) -> cudaSuccess\n"), std::string::npos) << text.str();
    // The prefix shows the device that is current after the call: 3 in the line of the successful
    // call, and still 3 when device 4 was refused.
    EXPECT_NE(text.str().find("rank 0 device 3: cudaSetDevice(4) -> cudaErrorInvalidDevice\n"), std::string::npos)
        << text.str();

    cuda_standin::setDeviceCount(0);
    EXPECT_EQ(cudaGetDeviceCount(&count), cudaErrorNoDevice);
    // count held 4 from the earlier call, so the failing call must have written the 0.
    EXPECT_EQ(count, 0);
}

TEST_F(Standin, CallsFromOpenMPWorkersAreRefused)
{
    int refused = 0;
    int threads = 0;
#pragma omp parallel num_threads(3) reduction(+ : refused, threads)
    {
        // Non-null at the start, so the check below also proves that the refused call cleared it.
        void* p = &threads;
        refused += cudaMalloc(&p, 8) == cudaErrorNotPermitted && p == nullptr;
        threads += 1;
    }
    // Compared with the number of threads that really ran, as OpenMP may provide fewer than the 3
    // asked for. The reduction gives each thread its own counters and adds them up at the end.
    EXPECT_EQ(refused, threads);
    EXPECT_EQ(cuda_standin::liveAllocations(), baseline);
    EXPECT_EQ(cudaGetErrorString(cudaErrorNotPermitted), std::string("operation not permitted"));
}

}

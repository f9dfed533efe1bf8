// Controls and inspection of the CUDA runtime and cuBLAS stand-in, for tests
// (the environment variables of cuda_runtime.h set the same controls for
// whole programs). Typical use in a test:
//
//   cuda_standin::reset();                       // defaults of the environment, no errors
//   long base = cuda_standin::liveAllocations();
//   cuda_standin::failCall("cudaHostAlloc", 2);  // the 2nd cudaHostAlloc from now fails
//   ... code under test ...
//   EXPECT_EQ(cuda_standin::liveAllocations(), base);
//
//   for (auto order : cuda_standin::allThreadOrders()) {   // a race changes results
//       cuda_standin::setThreadOrder(order);
//       ... launch, compare with a host reference ...
//   }
//
// Launch failures are sticky (as device faults are): every later call
// returns the error until reset(). A refused call (a bad range, a foreign
// pointer, a barrier fault, a call from an OpenMP worker) also writes one
// line beginning "cuda stand-in:" to standard error that says why.
#ifndef CUDA_STANDIN_H_
#define CUDA_STANDIN_H_

#include <cuda_runtime.h>

#include <vector>

namespace cuda_standin
{

enum class ThreadOrder
{
    Forward,   // threads of a block by linear index, x fastest
    Reverse,   // the other way round
    Shuffle    // a new permutation at every barrier, from a seeded generator
};

// The three orders, for loops over them.
std::vector<ThreadOrder> allThreadOrders();

// Back to the controls of the environment variables (or their defaults):
// clears the last and the sticky error, the injected failures and the call
// counts, selects device 0 and restores every device's bank setting. Live
// blocks stay live.
void reset();

void setDeviceCount(int count);
void setNoDriver(bool noDriver);
void setThreadOrder(ThreadOrder order, unsigned int seed = 1);

// The n-th call (n >= 1, counted from now) of function (a runtime or cuBLAS
// function name, or a kernel's name for its launches) fails with error, or
// with the call's natural error when error is 0: out of memory for
// allocations, invalid device for cudaSetDevice, a launch failure for
// kernels, CUBLAS_STATUS_NOT_INITIALIZED for cublasCreate_v2,
// CUBLAS_STATUS_EXECUTION_FAILED or _MAPPING_ERROR for cuBLAS operations,
// unknown error otherwise.
void failCall(const char* function, long n, int error = 0);

// Appends the device log to path (null: no log), one line per call with the
// device selected after it. Lines look like
// "rank 1 device 2: cudaSetDevice(2) -> cudaSuccess".
void setLogFile(const char* path);

// Calls of function since the last reset (kernels count their launches).
long callCount(const char* function);

// Live blocks: device (cudaMalloc) and page-locked (cudaHostAlloc,
// cudaMallocHost) ones, and both.
long liveDeviceAllocations();
long livePinnedAllocations();
long liveAllocations();
size_t liveDeviceBytes();

// True when [p, p + bytes) lies inside one live device block.
bool isDeviceRange(const void* p, size_t bytes);

// The selected device and the last bank setting made on a device.
int currentDevice();
cudaSharedMemConfig sharedMemConfig(int device);

// Live cuBLAS handles.
long liveHandles();

}

#endif

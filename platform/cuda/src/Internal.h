// Shared state of the CUDA runtime and cuBLAS stand-in.
#ifndef CUDA_STANDIN_INTERNAL_H_
#define CUDA_STANDIN_INTERNAL_H_

#include <cuda_standin.h>

#include <cstdint>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <vector>

namespace cuda_standin
{
namespace detail
{

struct Block
{
    size_t size;
    bool pinned;  // page-locked host block, else device block
    int device;
};

struct Failure
{
    std::string function;
    long call;  // absolute call number at which it fails
    int error;
};

struct State
{
    std::mutex mutex;
    std::map<uintptr_t, Block> blocks;  // by start address
    long deviceBlocks = 0;
    long pinnedBlocks = 0;
    size_t deviceBytes = 0;
    std::set<const void*> handles;

    int deviceCount = 1;
    bool noDriver = false;
    ThreadOrder order = ThreadOrder::Forward;
    unsigned int seed = 1;
    std::vector<Failure> failures;
    std::map<std::string, long> calls;

    int device = 0;
    std::vector<cudaSharedMemConfig> bankConfig;
    cudaError_t lastError = cudaSuccess;
    cudaError_t stickyError = cudaSuccess;

    int logFd = -1;
    int rank = 0;
    long launches = 0;
};

State& state();

// Holds the state's mutex; while a thread holds it, the checks of operator
// delete (which the registry's own containers call) stand aside.
class Locked
{
public:
    explicit Locked(State& s);
    ~Locked();
    Locked(const Locked&) = delete;
    Locked& operator=(const Locked&) = delete;

private:
    State& s;
};

// How the common checks at the start of a call came out.
enum class Gate
{
    Open,
    InParallel,  // called from inside an OpenMP parallel region
    NoDriver,
    NoDevice,
    Sticky,      // an earlier launch failed
    Injected     // a failure asked for by failCall
};

// Counts the call and decides whether it must fail; *injected receives the
// error asked for (0: the natural one). Call with the state's mutex held.
Gate enter(State& s, const char* function, int* injected);

// Sets the last error (not for cudaSuccess) and writes the log line.
cudaError_t finish(State& s, cudaError_t error, const char* format, ...) __attribute__((format(printf, 3, 4)));

// One line of the device log (format without the rank prefix).
void logLine(State& s, const char* format, ...) __attribute__((format(printf, 2, 3)));

// One "cuda stand-in: ..." line on standard error.
void complain(const char* format, ...) __attribute__((format(printf, 1, 2)));

// [p, p + bytes) inside one live device block (pinned blocks are host memory).
bool insideDeviceBlock(const State& s, const void* p, size_t bytes);

// [p, p + bytes) overlaps some device block.
bool touchesDeviceBlock(const State& s, const void* p, size_t bytes);

// Sticky errors: faults of a launch.
bool isStickyError(cudaError_t error);

}
}

#endif

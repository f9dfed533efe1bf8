// The runtime half of the stand-in: controls, the registry of live blocks,
// devices, memory, copies and errors (launches are in Execution.cpp).
#include "Internal.h"

#include <omp.h>

#include <atomic>

#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <new>
#include <unistd.h>

namespace cuda_standin
{

// These four are plain globals, one copy for the whole process rather than one per thread, so two
// threads must not set them for different blocks at once.
uint3 currentThreadIdx = {0, 0, 0};
uint3 currentBlockIdx = {0, 0, 0};
dim3 currentBlockDim = dim3(0, 0, 0);
dim3 currentGridDim = dim3(0, 0, 0);

namespace detail
{

namespace
{

// Treats a variable that is set but empty like one that is not set, so callers need only one null
// test.
const char* envValue(const char* name)
{
    const char* value = getenv(name);
    return value != nullptr && value[0] != '\0' ? value : nullptr;
}

// Appends to s.failures and clears nothing. For "cudaMalloc:3,cudaFree:1:17" it stores cudaMalloc
// at call 3 with error 0 and cudaFree at call 1 with error 17. A malformed entry is reported and
// skipped, and the entries after it are still read.
void parseFailures(State& s, const char* text)
{
    // f:n[:e] entries separated by commas
    std::string all(text);
    size_t start = 0;
    // The last entry sets end to all.size(), so start becomes size + 1 and the loop ends. The <=
    // also lets an empty text through once, where the empty entry is skipped.
    while (start <= all.size())
    {
        size_t end = all.find(',', start);
        if (end == std::string::npos)
        {
            end = all.size();
        }
        const std::string entry = all.substr(start, end - start);
        start = end + 1;
        if (entry.empty())
        {
            continue;
        }
        const size_t colon = entry.find(':');
        char* rest = nullptr;
        // Without a colon n stays 0 and rest stays null, and the test below rejects the entry on
        // either count.
        long n = colon == std::string::npos ? 0 : strtol(entry.c_str() + colon + 1, &rest, 10);
        long error = 0;
        // Moves rest past the optional error number, so that the test for trailing characters
        // below covers both forms of an entry.
        if (n >= 1 && rest != nullptr && *rest == ':')
        {
            error = strtol(rest + 1, &rest, 10);
        }
        if (n < 1 || rest == nullptr || *rest != '\0' || colon == 0)
        {
            complain("CUDA_STANDIN_FAIL entry \"%s\" is not function:n[:error]; ignored", entry.c_str());
            continue;
        }
        s.failures.push_back(Failure{entry.substr(0, colon), n, (int) error});
    }
}

// "shuffle:7" sets seed 7, while a bare "shuffle" leaves the seed that configure has just put in
// place. Text after the colon is ignored for the other two words.
void parseOrder(State& s, const char* text)
{
    std::string value(text);
    const size_t colon = value.find(':');
    // With no colon the position is npos, and substr then takes the whole value.
    const std::string word = value.substr(0, colon);
    if (word == "forward")
    {
        s.order = ThreadOrder::Forward;
    }
    else if (word == "reverse")
    {
        s.order = ThreadOrder::Reverse;
    }
    else if (word == "shuffle")
    {
        s.order = ThreadOrder::Shuffle;
        if (colon != std::string::npos)
        {
            s.seed = (unsigned int) strtoul(value.c_str() + colon + 1, nullptr, 10);
        }
    }
    else
    {
        complain("CUDA_STANDIN_ORDER \"%s\" is not forward, reverse or shuffle[:seed]; forward used", text);
        s.order = ThreadOrder::Forward;
    }
}

// A null path just closes the current log. The old descriptor is closed first, so switching files
// leaks none, and if the open fails logFd stays negative, which logLine and finish read as logging
// off.
void openLog(State& s, const char* path)
{
    if (s.logFd >= 0)
    {
        close(s.logFd);
        s.logFd = -1;
    }
    if (path != nullptr)
    {
        // O_APPEND puts each write at the current end of the file, so several ranks can share one
        // log. O_CLOEXEC keeps the descriptor out of programs started by exec.
        s.logFd = open(path, O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
        if (s.logFd < 0)
        {
            complain("cannot open the device log %s: %s", path, strerror(errno));
        }
    }
}

// The controls of the environment, over the defaults.
void configure(State& s)
{
    // Runs once when the state is created and again on each reset. It leaves blocks, handles,
    // their counters and launches alone, so memory allocated before a reset is still tracked and
    // must still be freed.
    s.deviceCount = 1;
    s.noDriver = false;
    s.order = ThreadOrder::Forward;
    s.seed = 1;
    s.failures.clear();
    s.calls.clear();

    if (const char* value = envValue("CUDA_STANDIN_DEVICES"))
    {
        // Text that is not a number, zero and negative counts all end as 0 devices, which enter
        // turns into Gate::NoDevice.
        s.deviceCount = atoi(value) > 0 ? atoi(value) : 0;
    }
    if (const char* value = envValue("CUDA_STANDIN_NO_DRIVER"))
    {
        // A value of "0" means off; any other non-empty text, "no" included, turns the driver off.
        s.noDriver = strcmp(value, "0") != 0;
    }
    if (const char* value = envValue("CUDA_STANDIN_ORDER"))
    {
        parseOrder(s, value);
    }
    if (const char* value = envValue("CUDA_STANDIN_FAIL"))
    {
        parseFailures(s, value);
    }
    // With the variable unset this passes null, so a reset also closes a log that setLogFile had
    // opened.
    openLog(s, envValue("CUDA_STANDIN_LOG"));

    s.rank = 0;
    // The first variable that is set wins, in this order; without any of them the rank stays 0.
    for (const char* name : {"OMPI_COMM_WORLD_RANK", "PMIX_RANK", "PMI_RANK"})
    {
        if (const char* value = envValue(name))
        {
            s.rank = atoi(value);
            break;
        }
    }

    s.device = 0;
    // Must come after the device count is known. At least one entry is kept even with no devices,
    // so that index s.device, which is 0 then, stays valid.
    s.bankConfig.assign(s.deviceCount > 0 ? s.deviceCount : 1, cudaSharedMemBankSizeDefault);
    s.lastError = cudaSuccess;
    // Clearing the sticky error here is what lets calls pass the gate again after a failed launch.
    s.stickyError = cudaSuccess;
}

// The switch has no default, so a value outside the enumerators falls to the last return. That can
// happen, because an injected error is any int cast to cudaError_t.
const char* errorName(cudaError_t error)
{
    switch (error)
    {
    case cudaSuccess: return "cudaSuccess";
    case cudaErrorInvalidValue: return "cudaErrorInvalidValue";
    case cudaErrorMemoryAllocation: return "cudaErrorMemoryAllocation";
    case cudaErrorInitializationError: return "cudaErrorInitializationError";
    case cudaErrorInvalidConfiguration: return "cudaErrorInvalidConfiguration";
    case cudaErrorInvalidDevicePointer: return "cudaErrorInvalidDevicePointer";
    case cudaErrorInvalidMemcpyDirection: return "cudaErrorInvalidMemcpyDirection";
    case cudaErrorInsufficientDriver: return "cudaErrorInsufficientDriver";
    case cudaErrorNoDevice: return "cudaErrorNoDevice";
    case cudaErrorInvalidDevice: return "cudaErrorInvalidDevice";
    case cudaErrorIllegalAddress: return "cudaErrorIllegalAddress";
    case cudaErrorLaunchOutOfResources: return "cudaErrorLaunchOutOfResources";
    case cudaErrorLaunchFailure: return "cudaErrorLaunchFailure";
    case cudaErrorNotPermitted: return "cudaErrorNotPermitted";
    case cudaErrorNotSupported: return "cudaErrorNotSupported";
    case cudaErrorUnknown: return "cudaErrorUnknown";
    }
    return "cudaErrorUnknown";
}

const char* errorString(cudaError_t error)
{
    switch (error)
    {
    case cudaSuccess: return "no error";
    case cudaErrorInvalidValue: return "invalid argument";
    case cudaErrorMemoryAllocation: return "out of memory";
    case cudaErrorInitializationError: return "initialization error";
    case cudaErrorInvalidConfiguration: return "invalid configuration argument";
    case cudaErrorInvalidDevicePointer: return "invalid device pointer";
    case cudaErrorInvalidMemcpyDirection: return "invalid copy direction for memcpy";
    case cudaErrorInsufficientDriver: return "CUDA driver version is insufficient for CUDA runtime version";
    case cudaErrorNoDevice: return "no CUDA-capable device is detected";
    case cudaErrorInvalidDevice: return "invalid device ordinal";
    case cudaErrorIllegalAddress: return "an illegal memory access was encountered";
    case cudaErrorLaunchOutOfResources: return "too many resources requested for launch";
    case cudaErrorLaunchFailure: return "unspecified launch failure";
    case cudaErrorNotPermitted: return "operation not permitted";
    case cudaErrorNotSupported: return "operation not supported";
    case cudaErrorUnknown: return "unknown error";
    }
    return "unrecognized error code";
}

// The error a failing call returns when its gate is closed.
cudaError_t gateError(const State& s, Gate gate, int injected, cudaError_t natural)
{
    switch (gate)
    {
    case Gate::Open: return cudaSuccess;
    case Gate::InParallel: return cudaErrorNotPermitted;
    case Gate::NoDriver: return cudaErrorInsufficientDriver;
    case Gate::NoDevice: return cudaErrorNoDevice;
    case Gate::Sticky: return s.stickyError;
    case Gate::Injected: return injected != 0 ? (cudaError_t) injected : natural;
    }
    return cudaErrorUnknown;
}

const char* kindName(cudaMemcpyKind kind)
{
    switch (kind)
    {
    case cudaMemcpyHostToHost: return "HostToHost";
    case cudaMemcpyHostToDevice: return "HostToDevice";
    case cudaMemcpyDeviceToHost: return "DeviceToHost";
    case cudaMemcpyDeviceToDevice: return "DeviceToDevice";
    case cudaMemcpyDefault: return "Default";
    }
    // Reached for a kind outside the enumerators, which cudaMemcpy can pass when its gate is
    // closed, since it checks the range of the kind only after that.
    return "?";
}

// Call with the mutex held and ptr not null. A size of 0 succeeds with a null pointer and
// registers nothing, which matches release, where null is a successful no-op. The caller owns the
// block until it goes back through release with the same pinned value.
cudaError_t allocate(State& s, void** ptr, size_t size, bool pinned, const char* function)
{
    void* p = nullptr;
    if (size > 0)
    {
        // exactly the size asked for, so that the sanitizers see overruns;
        // aligned as the runtime aligns its blocks
        if (posix_memalign(&p, pinned ? 4096 : 256, size) != 0)
        {
            // The pointer is not to be relied on after posix_memalign fails, so it is cleared
            // before the test below.
            p = nullptr;
        }
        if (p == nullptr)
        {
            *ptr = nullptr;
            return finish(s, cudaErrorMemoryAllocation, "%s(%zu)", function, size);
        }
        memset(p, 0xff, size);  // NaN in every float and double slot, -1 in integers
        // The map is keyed by start address; release and the check in operator delete look up
        // exactly this address, while the range tests search around it.
        s.blocks[(uintptr_t) p] = Block{size, pinned, s.device};
        if (pinned)
        {
            ++s.pinnedBlocks;
        }
        else
        {
            ++s.deviceBlocks;
            s.deviceBytes += size;
        }
    }
    *ptr = p;
    return finish(s, cudaSuccess, "%s(%zu) = %p", function, size, p);
}

// Call with the mutex held. Only the exact start address of a live block of the same kind is
// accepted; an inner pointer, a second release or the wrong kind of free is reported, gives
// cudaErrorInvalidValue and leaves the registry as it was.
cudaError_t release(State& s, void* ptr, bool pinned, const char* function)
{
    if (ptr == nullptr)
    {
        return finish(s, cudaSuccess, "%s(null)", function);
    }
    auto it = s.blocks.find((uintptr_t) ptr);
    if (it == s.blocks.end() || it->second.pinned != pinned)
    {
        if (it != s.blocks.end())
        {
            complain("%s(%p): the block was allocated by %s", function, ptr,
                     it->second.pinned ? "cudaHostAlloc" : "cudaMalloc");
        }
        else
        {
            complain("%s(%p): not the start of a live %s block", function, ptr, pinned ? "page-locked" : "device");
        }
        return finish(s, cudaErrorInvalidValue, "%s(%p)", function, ptr);
    }
    if (pinned)
    {
        --s.pinnedBlocks;
    }
    else
    {
        --s.deviceBlocks;
        // The size has to be read before the erase below, which ends the life of the iterator.
        s.deviceBytes -= it->second.size;
    }
    // The entry goes before the memory does, so an address that the heap hands out again is never
    // found here as a live block.
    s.blocks.erase(it);
    const cudaError_t result = finish(s, cudaSuccess, "%s(%p)", function, ptr);
    free(ptr);
    return result;
}

}

namespace
{
// Stays false while state() is still building the state. A delete during configure then skips the
// check instead of entering state() again in the middle of its static initialization.
std::atomic<bool> stateReady(false);
// Copy of the number of live blocks that operator delete can read without the mutex. Locked
// refreshes it on every unlock, so code that changes the counters need not touch it.
std::atomic<long> trackedBlocks(0);
// Above zero while this thread holds the mutex. The map nodes and strings freed under the lock
// come back through operator delete, which would otherwise try to lock the same non-recursive
// mutex and hang.
thread_local int lockDepth = 0;
}

State& state()
{
    // C++ runs this initializer once even when several threads make the first call together; the
    // others wait until it has finished.
    static State* s = []() {
        State* created = new State();  // never destroyed: blocks may be freed by static destructors
        configure(*created);
        stateReady.store(true);
        return created;
    }();
    return *s;
}

Locked::Locked(State& state) : s(state)
{
    // The mutex is not recursive, so a function that holds a Locked may call the detail helpers
    // but not another public function, which would lock again.
    s.mutex.lock();
    ++lockDepth;
}

Locked::~Locked()
{
    // Done before the unlock, while the counters cannot change, so the published value matches the
    // registry as this holder leaves it.
    trackedBlocks.store(s.deviceBlocks + s.pinnedBlocks, std::memory_order_relaxed);
    --lockDepth;
    s.mutex.unlock();
}

bool isStickyError(cudaError_t error)
{
    return error == cudaErrorLaunchFailure || error == cudaErrorIllegalAddress;
}

Gate enter(State& s, const char* function, int* injected)
{
    // Counted before any check, so calls that fail count too. Failure entries are compared with
    // this number, which makes "the third call" mean the third one made, not the third that
    // succeeded.
    const long call = ++s.calls[function];
    *injected = 0;

    // omp_get_level counts enclosing parallel regions even when they run with a single thread, so
    // the misuse shows up with one OpenMP thread as well.
    if (omp_get_level() > 0)
    {
        complain("%s called from inside an OpenMP parallel region (thread %d): GPU work is issued by the main thread only",
                 function, omp_get_thread_num());
        return Gate::InParallel;
    }
    if (s.noDriver)
    {
        return Gate::NoDriver;
    }
    if (s.deviceCount < 1)
    {
        return Gate::NoDevice;
    }
    // The gates are tested in a fixed order and injected failures come last. If call 2 was to fail
    // but arrives while an error is sticky, its entry is not used, and later calls have higher
    // numbers, so it no longer matches.
    if (s.stickyError != cudaSuccess)
    {
        return Gate::Sticky;
    }
    for (size_t i = 0; i < s.failures.size(); ++i)
    {
        if (s.failures[i].call == call && s.failures[i].function == function)
        {
            *injected = s.failures[i].error;
            // An entry fires once and is removed. The return follows at once because the erase
            // shifts the elements that the index runs over.
            s.failures.erase(s.failures.begin() + i);
            return Gate::Injected;
        }
    }
    return Gate::Open;
}

// Text that does not fit in the buffer is cut. The mutex should be held, since the descriptor,
// rank and device are read from the shared state.
void logLine(State& s, const char* format, ...)
{
    if (s.logFd < 0)
    {
        return;
    }
    char line[1024];
    int n = snprintf(line, sizeof(line), "rank %d device %d: ", s.rank, s.device);
    va_list args;
    va_start(args, format);
    // One byte is held back for the newline. The terminator lands at index 1022 at the latest, the
    // newline overwrites it there, and write gets at most 1023 bytes with no terminator needed.
    vsnprintf(line + n, sizeof(line) - n - 1, format, args);
    va_end(args);
    size_t len = strlen(line);
    line[len++] = '\n';
    // one write per line, so that the lines of several ranks do not mix
    if (write(s.logFd, line, len) < 0)
    {
        // the log is a diagnostic; a full disk must not change the program
    }
}

// Returns the error it was given, so callers can end with return finish(...). A success leaves
// lastError alone, so an earlier failure stays readable until cudaGetLastError takes it.
cudaError_t finish(State& s, cudaError_t error, const char* format, ...)
{
    if (error != cudaSuccess)
    {
        s.lastError = error;
    }
    if (s.logFd >= 0)
    {
        // Smaller than the buffer of logLine on purpose of the result: at most 767 characters here
        // plus the prefix, the arrow and the error name stay below 1024, so a long call text
        // cannot push the result off the line.
        char call[768];
        va_list args;
        va_start(args, format);
        vsnprintf(call, sizeof(call), format, args);
        va_end(args);
        logLine(s, "%s -> %s", call, errorName(error));
    }
    return error;
}

void complain(const char* format, ...)
{
    char line[1024];
    va_list args;
    va_start(args, format);
    vsnprintf(line, sizeof(line), format, args);
    va_end(args);
    fprintf(stderr, "cuda stand-in: %s\n", line);
    fflush(stderr);
}

bool insideDeviceBlock(const State& s, const void* p, size_t bytes)
{
    if (p == nullptr)
    {
        return false;
    }
    const uintptr_t start = (uintptr_t) p;
    // upper_bound gives the first block that starts after p, so the one before it is the only
    // block that can contain p.
    auto it = s.blocks.upper_bound(start);
    if (it == s.blocks.begin())
    {
        return false;
    }
    --it;
    const uintptr_t blockEnd = it->first + it->second.size;
    // Comparing with the bytes left avoids an overflow in start + bytes. For a block at 0x1000 of
    // 256 bytes, p = 0x10f0 leaves 16: a range of 16 is inside, one of 17 is not. A range of 0
    // bytes passes inside the block but not at its end.
    return !it->second.pinned && start >= it->first && start < blockEnd && bytes <= blockEnd - start;
}

bool touchesDeviceBlock(const State& s, const void* p, size_t bytes)
{
    const uintptr_t start = (uintptr_t) p;
    // An empty range is treated as one byte, so that it still asks whether p itself lies in a
    // device block.
    const uintptr_t end = start + (bytes > 0 ? bytes : 1);
    auto it = s.blocks.upper_bound(start);
    if (it != s.blocks.begin())
    {
        // The block that starts at or before p overlaps if it reaches beyond p. Live blocks do not
        // overlap, so blocks further down need no look.
        auto before = std::prev(it);
        if (!before->second.pinned && before->first + before->second.size > start)
        {
            return true;
        }
    }
    // The remaining candidates start inside the range. With p = 900 and 200 bytes, a device block
    // at 1000 counts because 1000 < 1100. Pinned blocks are passed over, since a device block may
    // follow them.
    for (; it != s.blocks.end() && it->first < end; ++it)
    {
        if (!it->second.pinned)
        {
            return true;
        }
    }
    return false;
}

}

using namespace detail;

std::vector<ThreadOrder> allThreadOrders()
{
    return {ThreadOrder::Forward, ThreadOrder::Reverse, ThreadOrder::Shuffle};
}

void reset()
{
    State& s = state();
    Locked lock(s);
    // Calls already counted and failures still waiting are dropped, then the environment is read
    // afresh, so settings made through the functions below are lost.
    configure(s);
}

void setDeviceCount(int count)
{
    State& s = state();
    Locked lock(s);
    s.deviceCount = count > 0 ? count : 0;
    // Resized together with the count, which also puts every device back to the default bank size.
    s.bankConfig.assign(s.deviceCount > 0 ? s.deviceCount : 1, cudaSharedMemBankSizeDefault);
    // Keeps s.device a valid index into bankConfig when the count shrinks: with device 3 selected
    // and a new count of 2, device 0 becomes current.
    if (s.device >= s.deviceCount)
    {
        s.device = 0;
    }
}

void setNoDriver(bool noDriver)
{
    State& s = state();
    Locked lock(s);
    s.noDriver = noDriver;
}

void setThreadOrder(ThreadOrder order, unsigned int seed)
{
    State& s = state();
    Locked lock(s);
    s.order = order;
    s.seed = seed;
}

void failCall(const char* function, long n, int error)
{
    State& s = state();
    Locked lock(s);
    // Here n counts from now, while the entry stores an absolute number: after 4 calls of
    // cudaMalloc, n = 1 is stored as 5 and the next call fails. The environment's entries need no
    // such shift, because configure sets the counts back first.
    s.failures.push_back(Failure{function, s.calls[function] + n, error});
}

void setLogFile(const char* path)
{
    State& s = state();
    Locked lock(s);
    openLog(s, path);
}

long callCount(const char* function)
{
    State& s = state();
    Locked lock(s);
    // Uses find rather than the index operator, so that asking about a function never called adds
    // no entry.
    auto it = s.calls.find(function);
    return it == s.calls.end() ? 0 : it->second;
}

long liveDeviceAllocations()
{
    State& s = state();
    Locked lock(s);
    return s.deviceBlocks;
}

long livePinnedAllocations()
{
    State& s = state();
    Locked lock(s);
    return s.pinnedBlocks;
}

long liveAllocations()
{
    State& s = state();
    Locked lock(s);
    return s.deviceBlocks + s.pinnedBlocks;
}

size_t liveDeviceBytes()
{
    State& s = state();
    Locked lock(s);
    return s.deviceBytes;
}

bool isDeviceRange(const void* p, size_t bytes)
{
    State& s = state();
    Locked lock(s);
    return insideDeviceBlock(s, p, bytes);
}

// Unlike cudaGetDevice, this query does not go through enter: it is not counted, cannot be made to
// fail and leaves the last error alone. The other queries here work the same way.
int currentDevice()
{
    State& s = state();
    Locked lock(s);
    return s.device;
}

cudaSharedMemConfig sharedMemConfig(int device)
{
    State& s = state();
    Locked lock(s);
    return device >= 0 && device < (int) s.bankConfig.size() ? s.bankConfig[device] : cudaSharedMemBankSizeDefault;
}

long liveHandles()
{
    State& s = state();
    Locked lock(s);
    return (long) s.handles.size();
}

}

using namespace cuda_standin::detail;

cudaError_t cudaGetDeviceCount(int* count)
{
    State& s = state();
    Locked lock(s);
    int injected;
    // The gate is taken before the argument is checked, so a call with a null pointer is counted
    // as well and uses up an injected failure meant for it.
    const Gate gate = enter(s, "cudaGetDeviceCount", &injected);
    if (count == nullptr)
    {
        return finish(s, cudaErrorInvalidValue, "cudaGetDeviceCount(null)");
    }
    *count = 0;
    if (gate == Gate::Sticky)
    {
        *count = s.deviceCount;  // the count is still known after a fault
        return finish(s, s.stickyError, "cudaGetDeviceCount() = %d", *count);
    }
    if (gate != Gate::Open)
    {
        return finish(s, gateError(s, gate, injected, cudaErrorUnknown), "cudaGetDeviceCount()");
    }
    *count = s.deviceCount;
    return finish(s, cudaSuccess, "cudaGetDeviceCount() = %d", *count);
}

cudaError_t cudaSetDevice(int device)
{
    State& s = state();
    Locked lock(s);
    int injected;
    const Gate gate = enter(s, "cudaSetDevice", &injected);
    if (gate != Gate::Open)
    {
        return finish(s, gateError(s, gate, injected, cudaErrorInvalidDevice), "cudaSetDevice(%d)", device);
    }
    // This check keeps s.device below the device count, which the index into bankConfig relies on.
    if (device < 0 || device >= s.deviceCount)
    {
        return finish(s, cudaErrorInvalidDevice, "cudaSetDevice(%d)", device);
    }
    s.device = device;
    return finish(s, cudaSuccess, "cudaSetDevice(%d)", device);
}

cudaError_t cudaGetDevice(int* device)
{
    State& s = state();
    Locked lock(s);
    int injected;
    const Gate gate = enter(s, "cudaGetDevice", &injected);
    if (gate != Gate::Open)
    {
        return finish(s, gateError(s, gate, injected, cudaErrorUnknown), "cudaGetDevice()");
    }
    if (device == nullptr)
    {
        return finish(s, cudaErrorInvalidValue, "cudaGetDevice(null)");
    }
    *device = s.device;
    return finish(s, cudaSuccess, "cudaGetDevice() = %d", s.device);
}

cudaError_t cudaDeviceSynchronize()
{
    State& s = state();
    Locked lock(s);
    int injected;
    const Gate gate = enter(s, "cudaDeviceSynchronize", &injected);
    // There is nothing to wait for here; the result is the gate alone, so a sticky error of an
    // earlier launch is reported at this point.
    return finish(s, gateError(s, gate, injected, cudaErrorUnknown), "cudaDeviceSynchronize()");
}

cudaError_t cudaDeviceSetSharedMemConfig(enum cudaSharedMemConfig config)
{
    State& s = state();
    Locked lock(s);
    int injected;
    const Gate gate = enter(s, "cudaDeviceSetSharedMemConfig", &injected);
    if (gate != Gate::Open)
    {
        return finish(s, gateError(s, gate, injected, cudaErrorUnknown), "cudaDeviceSetSharedMemConfig(%d)", (int) config);
    }
    if (config != cudaSharedMemBankSizeDefault && config != cudaSharedMemBankSizeFourByte
        && config != cudaSharedMemBankSizeEightByte)
    {
        return finish(s, cudaErrorInvalidValue, "cudaDeviceSetSharedMemConfig(%d)", (int) config);
    }
    // Applies to the current device only; the setting of the others stays as it was.
    s.bankConfig[s.device] = config;
    return finish(s, cudaSuccess, "cudaDeviceSetSharedMemConfig(%d)", (int) config);
}

cudaError_t cudaMalloc(void** devPtr, size_t size)
{
    State& s = state();
    Locked lock(s);
    int injected;
    const Gate gate = enter(s, "cudaMalloc", &injected);
    if (devPtr == nullptr)
    {
        return finish(s, cudaErrorInvalidValue, "cudaMalloc(null, %zu)", size);
    }
    // On a closed gate the output is set to null, so the caller does not keep an old pointer after
    // a failed allocation.
    if (gate != Gate::Open)
    {
        *devPtr = nullptr;
        return finish(s, gateError(s, gate, injected, cudaErrorMemoryAllocation), "cudaMalloc(%zu)", size);
    }
    return allocate(s, devPtr, size, false, "cudaMalloc");
}

cudaError_t cudaFree(void* devPtr)
{
    State& s = state();
    Locked lock(s);
    int injected;
    const Gate gate = enter(s, "cudaFree", &injected);
    // With the other closed gates nothing is released: after an injected failure the block stays
    // live and counted, and it can be freed by a later call.
    if (gate != Gate::Open && gate != Gate::Sticky)
    {
        return finish(s, gateError(s, gate, injected, cudaErrorUnknown), "cudaFree(%p)", devPtr);
    }
    // after a fault the block is still released (the context goes away with
    // it), but the fault is reported
    const cudaError_t error = release(s, devPtr, false, "cudaFree");
    return gate == Gate::Sticky ? s.stickyError : error;
}

// The function name is passed on to enter, so the two public entry points have separate call
// counts, and a failure set for one does not hit the other.
static cudaError_t hostAlloc(void** pHost, size_t size, unsigned int flags, const char* function)
{
    State& s = state();
    Locked lock(s);
    int injected;
    const Gate gate = enter(s, function, &injected);
    if (pHost == nullptr)
    {
        return finish(s, cudaErrorInvalidValue, "%s(null, %zu)", function, size);
    }
    if (gate != Gate::Open)
    {
        *pHost = nullptr;
        return finish(s, gateError(s, gate, injected, cudaErrorMemoryAllocation), "%s(%zu)", function, size);
    }
    // Rejects a flag word with any bit outside the three known ones. The accepted flags change
    // nothing about the block that allocate makes.
    if ((flags & ~(unsigned int) (cudaHostAllocPortable | cudaHostAllocMapped | cudaHostAllocWriteCombined)) != 0)
    {
        *pHost = nullptr;
        return finish(s, cudaErrorInvalidValue, "%s(%zu, flags %u)", function, size, flags);
    }
    return allocate(s, pHost, size, true, function);
}

cudaError_t cudaHostAlloc(void** pHost, size_t size, unsigned int flags)
{
    return hostAlloc(pHost, size, flags, "cudaHostAlloc");
}

cudaError_t cudaMallocHost(void** ptr, size_t size)
{
    return hostAlloc(ptr, size, cudaHostAllocDefault, "cudaMallocHost");
}

cudaError_t cudaFreeHost(void* ptr)
{
    State& s = state();
    Locked lock(s);
    int injected;
    const Gate gate = enter(s, "cudaFreeHost", &injected);
    if (gate != Gate::Open && gate != Gate::Sticky)
    {
        return finish(s, gateError(s, gate, injected, cudaErrorUnknown), "cudaFreeHost(%p)", ptr);
    }
    const cudaError_t error = release(s, ptr, true, "cudaFreeHost");
    return gate == Gate::Sticky ? s.stickyError : error;
}

cudaError_t cudaMemcpy(void* dst, const void* src, size_t count, enum cudaMemcpyKind kind)
{
    State& s = state();
    Locked lock(s);
    int injected;
    const Gate gate = enter(s, "cudaMemcpy", &injected);
    if (gate != Gate::Open)
    {
        return finish(s, gateError(s, gate, injected, cudaErrorUnknown), "cudaMemcpy(%p, %p, %zu, %s)", dst, src, count,
                      kindName(kind));
    }
    if ((int) kind < 0 || (int) kind > 4)
    {
        return finish(s, cudaErrorInvalidMemcpyDirection, "cudaMemcpy(%p, %p, %zu, %d)", dst, src, count, (int) kind);
    }
    // An empty copy succeeds before the pointers are looked at, so null or foreign pointers are
    // accepted with a count of 0.
    if (count == 0)
    {
        return finish(s, cudaSuccess, "cudaMemcpy(%p, %p, 0, %s)", dst, src, kindName(kind));
    }
    if (dst == nullptr || src == nullptr)
    {
        complain("cudaMemcpy(%p, %p, %zu, %s): null pointer", dst, src, count, kindName(kind));
        return finish(s, cudaErrorInvalidValue, "cudaMemcpy(%p, %p, %zu, %s)", dst, src, count, kindName(kind));
    }

    bool dstDevice = kind == cudaMemcpyHostToDevice || kind == cudaMemcpyDeviceToDevice;
    bool srcDevice = kind == cudaMemcpyDeviceToHost || kind == cudaMemcpyDeviceToDevice;
    if (kind == cudaMemcpyDefault)
    {
        // For the default kind a side counts as device memory as soon as its range touches a
        // device block. A range that starts in a 256-byte block but covers 300 bytes is thus taken
        // as device memory and then refused below, not copied as host memory.
        dstDevice = touchesDeviceBlock(s, dst, count);
        srcDevice = touchesDeviceBlock(s, src, count);
    }
    const char* fault = nullptr;
    // Each side is tested for what it claims to be: a device side must lie within one block, a
    // host side must touch none. Host memory is not registered unless pinned, so a bad host
    // pointer cannot be detected. The source is tested only if the destination passed.
    if (dstDevice ? !insideDeviceBlock(s, dst, count) : touchesDeviceBlock(s, dst, count))
    {
        fault = dstDevice ? "the destination range is not inside one live device block"
                          : "the destination is host memory by the kind but lies in a device block";
    }
    else if (srcDevice ? !insideDeviceBlock(s, src, count) : touchesDeviceBlock(s, src, count))
    {
        fault = srcDevice ? "the source range is not inside one live device block"
                          : "the source is host memory by the kind but lies in a device block";
    }
    if (fault != nullptr)
    {
        complain("cudaMemcpy(%p, %p, %zu, %s): %s", dst, src, count, kindName(kind), fault);
        return finish(s, cudaErrorInvalidValue, "cudaMemcpy(%p, %p, %zu, %s)", dst, src, count, kindName(kind));
    }
    // memmove rather than memcpy, because two ranges in the same block may overlap.
    memmove(dst, src, count);
    return finish(s, cudaSuccess, "cudaMemcpy(%p, %p, %zu, %s)", dst, src, count, kindName(kind));
}

cudaError_t cudaMemset(void* devPtr, int value, size_t count)
{
    State& s = state();
    Locked lock(s);
    int injected;
    const Gate gate = enter(s, "cudaMemset", &injected);
    if (gate != Gate::Open)
    {
        return finish(s, gateError(s, gate, injected, cudaErrorUnknown), "cudaMemset(%p, %d, %zu)", devPtr, value, count);
    }
    // The range test also refuses a null pointer; with a count of 0 it is skipped and any pointer
    // is accepted.
    if (count > 0 && !insideDeviceBlock(s, devPtr, count))
    {
        complain("cudaMemset(%p, %d, %zu): the range is not inside one live device block", devPtr, value, count);
        return finish(s, cudaErrorInvalidValue, "cudaMemset(%p, %d, %zu)", devPtr, value, count);
    }
    if (count > 0)
    {
        memset(devPtr, value, count);
    }
    return finish(s, cudaSuccess, "cudaMemset(%p, %d, %zu)", devPtr, value, count);
}

cudaError_t cudaGetLastError()
{
    State& s = state();
    Locked lock(s);
    // The two error queries do not use enter: they are not counted, cannot be made to fail and may
    // be called with the gate closed. Without a driver they return before the stored error is read
    // or cleared.
    if (s.noDriver)
    {
        return cudaErrorInsufficientDriver;
    }
    const cudaError_t error = s.stickyError != cudaSuccess ? s.stickyError : s.lastError;
    // Only the last error is cleared. A sticky error takes precedence and comes back on each call
    // until the state is reset.
    s.lastError = cudaSuccess;
    logLine(s, "cudaGetLastError() -> %s", errorName(error));
    return error;
}

cudaError_t cudaPeekAtLastError()
{
    State& s = state();
    Locked lock(s);
    if (s.noDriver)
    {
        return cudaErrorInsufficientDriver;
    }
    // Reads without clearing, so a following cudaGetLastError still reports the same error.
    return s.stickyError != cudaSuccess ? s.stickyError : s.lastError;
}

const char* cudaGetErrorString(cudaError_t error)
{
    return errorString(error);
}

const char* cudaGetErrorName(cudaError_t error)
{
    return errorName(error);
}

// The checking allocator of the stand-in's programs: a block of the CUDA
// runtime handed to operator delete (a page-locked array released with
// delete[] instead of cudaFreeHost, say) is reported and ends the program,
// instead of corrupting the heap or being freed behind the registry's back.
namespace
{

void checkNotRuntimeBlock(void* p, const char* how)
{
    // the registry's own nodes, and everything before the first call, pass
    if (p == nullptr || lockDepth > 0 || !stateReady.load(std::memory_order_relaxed)
        || trackedBlocks.load(std::memory_order_relaxed) == 0)
    {
        return;
    }
    State& s = state();
    bool tracked = false;
    bool pinned = false;
    {
        Locked lock(s);
        auto it = s.blocks.find((uintptr_t) p);
        if (it != s.blocks.end())
        {
            tracked = true;
            pinned = it->second.pinned;
        }
    }
    if (tracked)
    {
        complain("%s of %s memory at %p (from %s); release it with %s", how, pinned ? "page-locked" : "device", p,
                 pinned ? "cudaHostAlloc" : "cudaMalloc", pinned ? "cudaFreeHost" : "cudaFree");
        abort();
    }
}

// Memory comes from malloc because every operator delete below hands it to free; the two sides
// must change together.
void* allocateOrHandle(size_t size)
{
    for (;;)
    {
        // malloc(0) may return null, which would look like a failure here, while operator new has
        // to return a real pointer for size 0.
        void* p = malloc(size > 0 ? size : 1);
        if (p != nullptr)
        {
            return p;
        }
        std::new_handler handler = std::get_new_handler();
        if (handler == nullptr)
        {
            throw std::bad_alloc();
        }
        // The handler may free memory, install another handler or throw. The loop tries again
        // after it and gives up only when no handler is set.
        handler();
    }
}

}

void* operator new(size_t size)
{
    return allocateOrHandle(size);
}

void* operator new[](size_t size)
{
    return allocateOrHandle(size);
}

void operator delete(void* p) noexcept
{
    // The check comes before free, so a runtime block ends the program while the heap and the
    // registry are still intact.
    checkNotRuntimeBlock(p, "operator delete");
    free(p);
}

void operator delete[](void* p) noexcept
{
    checkNotRuntimeBlock(p, "delete[]");
    free(p);
}

// The compiler may pick the sized forms when it knows the type; the size is not needed, and they
// take the same check and the same free.
void operator delete(void* p, size_t) noexcept
{
    checkNotRuntimeBlock(p, "operator delete");
    free(p);
}

void operator delete[](void* p, size_t) noexcept
{
    checkNotRuntimeBlock(p, "delete[]");
    free(p);
}

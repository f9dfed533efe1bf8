// Kernel launches of the stand-in: the grid runs on the calling thread,
// block after block, every device thread of a block a fiber (Boost.Context's
// fcontext switches, about as cheap as a function call). Between two
// barriers the scheduler runs the block's threads in the chosen order, each
// until it waits at a barrier or returns; a barrier is released once every
// thread waits at it.
#include "Internal.h"

#include <boost/context/detail/fcontext.hpp>

#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <cstdarg>
#include <cstring>
#include <exception>
#include <random>
#include <string>

#if defined(__SANITIZE_ADDRESS__)
// GCC announces the address sanitizer with this macro, Clang through __has_feature. The latter is
// tested in a nested #if, because a preprocessor without it could not parse the expression.
#define CUDA_STANDIN_ASAN 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define CUDA_STANDIN_ASAN 1
#endif
#endif

#ifdef CUDA_STANDIN_ASAN
#include <sanitizer/asan_interface.h>
#include <sanitizer/common_interface_defs.h>
#endif

namespace fctx = boost::context::detail;

namespace cuda_standin
{

namespace
{

using detail::State;
using detail::Locked;
using detail::complain;
using detail::finish;

// The launch limits that launchKernel enforces. Its refusal messages repeat the numbers as text,
// so a changed limit has to be changed there as well.
const unsigned int maxThreadsPerBlock = 1024;
const unsigned int maxBlockX = 1024, maxBlockY = 1024, maxBlockZ = 64;
const unsigned int maxGridX = 2147483647u, maxGridYZ = 65535;
const size_t maxDynamicShared = 48 * 1024;

// Stack of one device thread, with a guard page below it; reused by later
// blocks and launches.
const size_t stackBytes = 256 * 1024;

// One mapped fiber stack; its usable range is base up to base + stackBytes.
struct Stack
{
    char* base;  // lowest usable address
};

// Allocated once and not destroyed, so the mapped stacks stay usable until the process ends, even
// during static destruction.
std::vector<Stack>& stackPool()
{
    static std::vector<Stack>* pool = new std::vector<Stack>();
    return *pool;
}

// Grows the pool to count stacks and does not shrink it. A full block of 1024 threads maps 256 MiB
// of address space, but pages take up memory only once they are touched.
void ensureStacks(size_t count)
{
    std::vector<Stack>& pool = stackPool();
    const size_t page = (size_t) sysconf(_SC_PAGESIZE);
    while (pool.size() < count)
    {
        // One page more than the stack needs, for the guard page at the low end, towards which the
        // stack grows.
        void* p = mmap(nullptr, stackBytes + page, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE,
                       -1, 0);
        if (p == MAP_FAILED)
        {
            complain("cannot map the stack of a device thread");
            abort();
        }
        mprotect(p, page, PROT_NONE);  // an overflowing device thread faults here
        pool.push_back(Stack{static_cast<char*>(p) + page});
    }
}

// A thread starts a block as Ready. syncThreads moves it to AtBarrier, threadEntry to Exited, and
// runBlock back to Ready when the barrier is released.
enum class ThreadState
{
    Ready,
    AtBarrier,
    Exited
};

struct DeviceThread
{
    // Where the thread continues. A context can be resumed once only, so resume stores the new one
    // after each switch.
    fctx::fcontext_t context;
    uint3 index;
    ThreadState state;
    // Points at the caller's __FILE__ text and is not owned; meaningful only while the thread is
    // AtBarrier.
    const char* barrierFile;
    int barrierLine;
    char* stackBase;
    void* fakeStack;  // the address sanitizer's record of the suspended stack
};

// State of one launch, used again for each block of its grid. The scheduler and the fibers run on
// the same system thread and take turns, so they share it without locking.
struct BlockRun
{
    KernelBody body;
    // The argument record that launch keeps on its own stack; it outlives the run because
    // launchKernel returns only after the grid is done.
    void* call;
    std::vector<DeviceThread> threads;
    // Set by resume while a fiber runs and null otherwise.
    DeviceThread* current;
    fctx::fcontext_t scheduler;  // where a suspending thread returns to
    const void* schedulerStack;  // bounds of the scheduler's stack, for the sanitizer
    size_t schedulerStackSize;
    void* schedulerFakeStack;
    unsigned char* shared;
    std::string failure;  // why a thread failed (an exception)
};

// Non-null means that a kernel is running on this system thread; syncThreads and
// dynamicSharedMemory test it.
thread_local BlockRun* running = nullptr;

// Tells the address sanitizer which stack the next jump goes to, so it must come directly before
// each jump. A null fakeStackSave means that the stack being left will not be resumed.
inline void startSwitch(void** fakeStackSave, const void* bottom, size_t size)
{
#ifdef CUDA_STANDIN_ASAN
    __sanitizer_start_switch_fiber(fakeStackSave, bottom, size);
#else
    (void) fakeStackSave;
    (void) bottom;
    (void) size;
#endif
}

// The counterpart, called first after a jump lands. It restores the saved record and can report
// the bounds of the stack control came from.
inline void finishSwitch(void* fakeStack, const void** bottomOld, size_t* sizeOld)
{
#ifdef CUDA_STANDIN_ASAN
    __sanitizer_finish_switch_fiber(fakeStack, bottomOld, sizeOld);
#else
    (void) fakeStack;
    (void) bottomOld;
    (void) sizeOld;
#endif
}

// First function on a fiber's stack, entered by the first resume of each block. It must not
// return, because there is no caller frame below it; it ends by jumping to the scheduler.
void threadEntry(fctx::transfer_t from)
{
    BlockRun* run = running;
    DeviceThread* self = static_cast<DeviceThread*>(from.data);
    run->scheduler = from.fctx;
    // Nothing was saved for a stack that is just starting, hence null. The scheduler's bounds are
    // noted here because the switches back need them.
    finishSwitch(nullptr, &run->schedulerStack, &run->schedulerStackSize);

    try
    {
        run->body(run->call);
    }
    catch (const std::exception& e)
    {
        // Exceptions cannot unwind from the fiber's stack into the scheduler's, so the text is
        // stored and runBlock reports it after the switch.
        run->failure = std::string("a device thread threw: ") + e.what();
    }
    catch (...)
    {
        run->failure = "a device thread threw an exception";
    }

    // Set before the jump, as runBlock reads the state once control is back.
    self->state = ThreadState::Exited;
    startSwitch(nullptr, run->schedulerStack, run->schedulerStackSize);  // this stack is done with
    fctx::jump_fcontext(run->scheduler, nullptr);
    __builtin_unreachable();
}

// Lets one device thread run until its next barrier or its end.
void resume(BlockRun& run, DeviceThread& thread)
{
    run.current = &thread;
    // The built-in index is one variable shared by the fibers, so it is set again at each resume,
    // also after a barrier.
    currentThreadIdx = thread.index;
    startSwitch(&run.schedulerFakeStack, thread.stackBase, stackBytes);
    // The thread's address reaches threadEntry as from.data. The call returns when the fiber jumps
    // back, with the fiber's new context in the result.
    fctx::transfer_t back = fctx::jump_fcontext(thread.context, &thread);
    finishSwitch(run.schedulerFakeStack, nullptr, nullptr);
    thread.context = back.fctx;
    run.current = nullptr;
}

std::string describe(const uint3& v)
{
    return "(" + std::to_string(v.x) + ", " + std::to_string(v.y) + ", " + std::to_string(v.z) + ")";
}

std::string describe(const dim3& v)
{
    return "(" + std::to_string(v.x) + ", " + std::to_string(v.y) + ", " + std::to_string(v.z) + ")";
}

std::string site(const DeviceThread& t)
{
    return std::string(t.barrierFile) + ":" + std::to_string(t.barrierLine);
}

// Runs one block to its end; returns an empty string or what went wrong.
std::string runBlock(BlockRun& run, ThreadOrder order, std::mt19937& random)
{
    // Each pass of the outer loop runs the threads through one stretch between barriers and then
    // examines where they stopped.
    const size_t count = run.threads.size();
    std::vector<size_t> sequence(count);
    for (;;)
    {
        for (size_t i = 0; i < count; ++i)
        {
            // For 4 threads, Reverse gives 3, 2, 1, 0. A shuffle starts from the forward order in
            // each pass.
            sequence[i] = order == ThreadOrder::Reverse ? count - 1 - i : i;
        }
        if (order == ThreadOrder::Shuffle)
        {
            std::shuffle(sequence.begin(), sequence.end(), random);
        }
        for (size_t i : sequence)
        {
            if (run.threads[i].state == ThreadState::Ready)
            {
                resume(run, run.threads[i]);
                // Stops at the first exception. The fibers still suspended are abandoned without
                // unwinding, so destructors of their locals do not run.
                if (!run.failure.empty())
                {
                    return "thread " + describe(run.threads[i].index) + ": " + run.failure;
                }
            }
        }

        // The first waiting thread is the reference that the others are compared with; the first
        // exited one serves the message below.
        const DeviceThread* waiting = nullptr;
        const DeviceThread* exited = nullptr;
        size_t numWaiting = 0;
        for (const DeviceThread& t : run.threads)
        {
            if (t.state == ThreadState::AtBarrier)
            {
                ++numWaiting;
                if (waiting == nullptr)
                {
                    // A barrier is identified by file and line. The file names are compared by
                    // content, since equal __FILE__ literals can have different addresses.
                    waiting = &t;
                }
                else if (t.barrierLine != waiting->barrierLine || strcmp(t.barrierFile, waiting->barrierFile) != 0)
                {
                    return "thread " + describe(waiting->index) + " waits at the barrier at " + site(*waiting)
                        + ", thread " + describe(t.index) + " at the one at " + site(t);
                }
            }
            else if (exited == nullptr)
            {
                exited = &t;
            }
        }
        // Nobody waits, so each thread has exited and the block is complete.
        if (numWaiting == 0)
        {
            return std::string();
        }
        // Some threads wait and at least one has returned, so the barrier could not be passed by
        // the whole block.
        if (exited != nullptr)
        {
            return "thread " + describe(exited->index) + " returned while " + std::to_string(numWaiting)
                + " threads wait at the barrier at " + site(*waiting);
        }
        // The whole block waits at the same barrier; making the threads Ready releases it.
        for (DeviceThread& t : run.threads)
        {
            t.state = ThreadState::Ready;
        }
    }
}

}

void syncThreads(const char* file, int line)
{
    BlockRun* run = running;
    // Without a running fiber there is no scheduler to switch to, so the program is stopped.
    if (run == nullptr || run->current == nullptr)
    {
        complain("__syncthreads() at %s:%d outside a kernel", file, line);
        abort();
    }
    DeviceThread* self = run->current;
    // State and position are recorded before the jump, because runBlock judges the barrier from
    // them.
    self->state = ThreadState::AtBarrier;
    self->barrierFile = file;
    self->barrierLine = line;
    startSwitch(&self->fakeStack, run->schedulerStack, run->schedulerStackSize);
    // The thread stays suspended in this call until the barrier is released and resume picks it
    // again.
    fctx::transfer_t from = fctx::jump_fcontext(run->scheduler, self);
    finishSwitch(self->fakeStack, &run->schedulerStack, &run->schedulerStackSize);
    // The scheduler was suspended at a new point when it resumed this thread; the older context is
    // used up.
    run->scheduler = from.fctx;
}

void* dynamicSharedMemory()
{
    if (running == nullptr)
    {
        complain("dynamic shared memory asked for outside a kernel");
        abort();
    }
    // The same address for each thread of the block, which is what makes the memory shared.
    return running->shared;
}

// Works in three steps: checks and log entry under the lock, the run without it, and the lock
// again to record a fault. Nothing is returned; callers learn the outcome from cudaGetLastError.
void launchKernel(const char* name, dim3 grid, dim3 block, size_t sharedBytes, KernelBody body, void* call)
{
    State& s = detail::state();
    ThreadOrder order;
    unsigned int seed;
    {
        Locked lock(s);
        int injected;
        const detail::Gate gate = detail::enter(s, name, &injected);
        const char* format = "launch %s grid (%u, %u, %u) block (%u, %u, %u) shared %zu";
        if (gate != detail::Gate::Open)
        {
            cudaError_t error;
            switch (gate)
            {
            case detail::Gate::InParallel: error = cudaErrorNotPermitted; break;
            case detail::Gate::NoDriver: error = cudaErrorInsufficientDriver; break;
            case detail::Gate::NoDevice: error = cudaErrorNoDevice; break;
            // Repeats the error of the original fault.
            case detail::Gate::Sticky: error = s.stickyError; break;
            default: error = injected != 0 ? (cudaError_t) injected : cudaErrorLaunchFailure; break;
            }
            // An injected error of the sticky kind acts like a real fault and blocks later calls
            // as well.
            if (gate == detail::Gate::Injected && detail::isStickyError(error))
            {
                s.stickyError = error;
            }
            finish(s, error, format, name, grid.x, grid.y, grid.z, block.x, block.y, block.z, sharedBytes);
            return;
        }

        std::string refusal;
        // Widened before multiplying: a block of 65536 x 65536 x 1 would wrap to 0 in 32 bits and
        // pass the thread limit.
        const unsigned long long threads = (unsigned long long) block.x * block.y * block.z;
        cudaError_t error = cudaErrorInvalidConfiguration;
        if (grid.x == 0 || grid.y == 0 || grid.z == 0 || block.x == 0 || block.y == 0 || block.z == 0)
        {
            refusal = "a grid or block dimension is 0";
        }
        else if (threads > maxThreadsPerBlock)
        {
            refusal = "the block has " + std::to_string(threads) + " threads, more than 1024";
        }
        else if (block.x > maxBlockX || block.y > maxBlockY || block.z > maxBlockZ)
        {
            refusal = "the block exceeds (1024, 1024, 64)";
        }
        else if (grid.x > maxGridX || grid.y > maxGridYZ || grid.z > maxGridYZ)
        {
            refusal = "the grid exceeds (2147483647, 65535, 65535)";
        }
        else if (sharedBytes > maxDynamicShared)
        {
            refusal = std::to_string(sharedBytes) + " bytes of dynamic shared memory, more than 49152";
            // Too much shared memory is the one refusal here that is not an invalid configuration.
            error = cudaErrorInvalidValue;
        }
        if (!refusal.empty())
        {
            complain("launch of %s with grid %s, block %s refused: %s", name, describe(grid).c_str(),
                     describe(block).c_str(), refusal.c_str());
            finish(s, error, format, name, grid.x, grid.y, grid.z, block.x, block.y, block.z, sharedBytes);
            return;
        }
        // The launch is logged as accepted before it runs; a fault in the kernel adds a second
        // entry at the end.
        finish(s, cudaSuccess, format, name, grid.x, grid.y, grid.z, block.x, block.y, block.z, sharedBytes);
        // Copied while the lock is held, because the run below goes without it.
        order = s.order;
        // Gives successive launches different shuffles that can still be reproduced: seed 5 with a
        // count of 2 gives 7, and the next launch 8.
        seed = s.seed + (unsigned int) (s.launches++);
    }

    // the mutex is not held while the kernel runs
    const size_t count = (size_t) block.x * block.y * block.z;
    ensureStacks(count);
    std::vector<Stack>& pool = stackPool();
    // One buffer serves the grid, since the blocks run one after the other.
    std::vector<unsigned char> sharedStore(sharedBytes);
    std::mt19937 random(seed);

    BlockRun run;
    run.body = body;
    run.call = call;
    run.threads.resize(count);
    run.current = nullptr;
    run.scheduler = nullptr;
    run.schedulerStack = nullptr;
    run.schedulerStackSize = 0;
    run.schedulerFakeStack = nullptr;
    run.shared = sharedBytes > 0 ? sharedStore.data() : nullptr;

    // Kept so that the previous value, usually null, can be put back after the run.
    BlockRun* outer = running;
    running = &run;
    currentGridDim = grid;
    currentBlockDim = block;

    std::string failure;
    uint3 failedBlock = {0, 0, 0};
    // The three loops test failure, so the first failing block ends the whole grid.
    for (unsigned int bz = 0; bz < grid.z && failure.empty(); ++bz)
    {
        for (unsigned int by = 0; by < grid.y && failure.empty(); ++by)
        {
            for (unsigned int bx = 0; bx < grid.x && failure.empty(); ++bx)
            {
                currentBlockIdx = uint3{bx, by, bz};
                if (sharedBytes > 0)
                {
                    memset(run.shared, 0xff, sharedBytes);  // shared memory holds no values of earlier blocks
                }
                // Linear thread index with x fastest: in a block of (4, 2, 1), thread (1, 1, 0)
                // has t = 5. It also selects the stack.
                size_t t = 0;
                for (unsigned int tz = 0; tz < block.z; ++tz)
                {
                    for (unsigned int ty = 0; ty < block.y; ++ty)
                    {
                        for (unsigned int tx = 0; tx < block.x; ++tx, ++t)
                        {
                            DeviceThread& thread = run.threads[t];
                            thread.index = uint3{tx, ty, tz};
                            thread.state = ThreadState::Ready;
                            thread.barrierFile = "";
                            thread.barrierLine = 0;
                            thread.stackBase = pool[t].base;
                            thread.fakeStack = nullptr;
#ifdef CUDA_STANDIN_ASAN
                            // frames of an earlier, abandoned run of this stack
                            __asan_unpoison_memory_region(thread.stackBase, stackBytes);
#endif
                            // The context starts at the high end of the stack because stacks grow
                            // downwards. Making a new one per block sends the thread through
                            // threadEntry from the beginning.
                            thread.context = fctx::make_fcontext(thread.stackBase + stackBytes, stackBytes, &threadEntry);
                        }
                    }
                }
                run.failure.clear();
                failure = runBlock(run, order, random);
                failedBlock = currentBlockIdx;
            }
        }
    }

    running = outer;
    currentThreadIdx = uint3{0, 0, 0};
    if (!failure.empty())
    {
        complain("launch of %s failed in block %s: %s", name, describe(failedBlock).c_str(), failure.c_str());
        Locked lock(s);
        // Makes later calls fail until the state is reset, and does so under the lock, which was
        // released before the run.
        s.stickyError = cudaErrorLaunchFailure;
        finish(s, cudaErrorLaunchFailure, "launch %s failed", name);
    }
}

}

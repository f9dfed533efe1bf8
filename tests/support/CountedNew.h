// Replaces the program's global operator new by one that counts every
// allocation made through it (new, new[] and the standard containers). Include
// it in exactly one source file of a program; counted_allocations() gives the
// count so far, so that a stretch of code allocates nothing when the count is
// the same before and after it. A failed allocation behaves as the
// standard one does.
#ifndef COUNTEDNEW_H_
#define COUNTEDNEW_H_

#include <atomic>
#include <cstdlib>
#include <new>

static std::atomic<long> countedNewCalls(0);

inline long counted_allocations()
{
    return countedNewCalls.load(std::memory_order_relaxed);
}

void* operator new(size_t size)
{
    countedNewCalls.fetch_add(1, std::memory_order_relaxed);
    // as the standard one: a failed request calls the new-handler (the
    // programs install one that stops with a message) until it gives up
    for (;;)
    {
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
        handler();
    }
}

void* operator new[](size_t size)
{
    return operator new(size);
}

void operator delete(void* p) noexcept { free(p); }
void operator delete[](void* p) noexcept { free(p); }
void operator delete(void* p, size_t) noexcept { free(p); }
void operator delete[](void* p, size_t) noexcept { free(p); }

#endif

// Preloaded into the driver (LD_PRELOAD) by the loop tests: srand ignores
// the seed it is given (the driver seeds with the time) and uses the one in
// MOVRA_TEST_SEED, so that every process of a test draws the same sequence
// of numbers. A fresh run then draws the velocities of the uninterrupted
// run it is compared with, and golden files hold the numbers of one draw.
// Without MOVRA_TEST_SEED the given seed is used.
#include <dlfcn.h>

#include <cstdlib>

extern "C" void srand(unsigned int seed)
{
    typedef void (*Srand)(unsigned int);
    static const Srand real = reinterpret_cast<Srand>(dlsym(RTLD_NEXT, "srand"));
    const char* fixed = getenv("MOVRA_TEST_SEED");
    real(fixed != nullptr ? (unsigned int) strtoul(fixed, nullptr, 10) : seed);
}

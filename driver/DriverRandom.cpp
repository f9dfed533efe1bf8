/*
 * Draws uniform and Gaussian numbers from rand(), seeding it through random_init() at the first
 * draw.
 */
#include "DriverRandom.h"

#include <cmath>
#include <cstdlib>
#include <ctime>

bool random_initialized = false;

namespace
{

const double RAND_SCALE = 1.0 / 2147483648.0;  // 2^-31

}

void random_init()
{
    if (random_initialized)
    {
        return;
    }
    random_initialized = true;
    srand((unsigned int) time(nullptr));
}

double random_uniform()
{
    random_init();
    return ((double) rand()) * RAND_SCALE;
}

void random_gaussian(double* z1, double* z2)
{
    random_init();
    // The added 1 keeps x above zero, where log(x) would be infinite; x = 1 gives r = 0.
    const double x = ((double) rand() + 1.0) * RAND_SCALE;
    const double y = ((double) rand() + 1.0) * RAND_SCALE;
    const double r = sqrt(fmax(0.0, -2.0 * log(x)));
    const double phi = 2.0 * M_PI * y;
    *z1 = r * sin(phi);
    *z2 = r * cos(phi);
}

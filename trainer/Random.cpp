/*
 * Turns draws of rand() into uniform numbers, Gaussian pairs and directions from a weighted table.
 * Each drawing function seeds on first use, takes its raw draws, then applies a transformation
 * that is deterministic for given input. All of them advance the same generator, so adding a draw
 * anywhere shifts every later result.
 */
#include "Random.h"
#include "Lebedev.h"
#include "MyMPI.h"

#include <ctime>

static bool random_initialized = false;

static const double RANDOM_SCALE = 1.0 / 2147483648.0;  // 2^-31

void random_init()
{
    if (random_initialized)
    {
        return;
    }
    random_initialized = true;
    // Adding the rank gives processes started in the same second different seeds.
    srand((unsigned int) ((int) time(nullptr) + mympi_get_this_rank()));
}

real random_real()
{
    random_init();
    const int r = rand();
    // In single precision 2147483647 rounds up to 2^31, so the result can be exactly 1; the double
    // version stays below 1.
    return ((real) r) * ((real) RANDOM_SCALE);
}

double random_real_double()
{
    random_init();
    const int r = rand();
    return ((double) r) * RANDOM_SCALE;
}

void random_gauss_from(int a, int b, real* z1, real* z2)
{
    const real scale = (real) RANDOM_SCALE;
#ifdef KIRUN_DOUBLE
    const real pi2 = (real) 6.283185307179586;
#else
    const real pi2 = (real) 6.2831855f;
#endif
    // Adding one keeps the logarithm's argument above 0: a = 0 gives 2^-31, not log(0).
    const real u1 = (((real) a) + ONE) * scale;
    const real u2 = (((real) b) + ONE) * scale;
    real s = ((real) -2) * log(u1);
    // At u1 = 1 the product is -0, which becomes plain 0 here; a NaN would too.
    if (!(s > ZERO))
    {
        s = ZERO;
    }
    const real rho = sqrt(s);
    const real phi = pi2 * u2;
    *z1 = rho * sin(phi);
    *z2 = rho * cos(phi);
}

void random_gauss_double_from(int a, int b, double* z1, double* z2)
{
    const double u1 = (((double) a) + 1.0) * RANDOM_SCALE;
    const double u2 = (((double) b) + 1.0) * RANDOM_SCALE;
    double s = -2.0 * log(u1);
    if (!(s > 0.0))
    {
        s = 0.0;
    }
    const double rho = sqrt(s);
    const double phi = 6.283185307179586 * u2;
    *z1 = rho * sin(phi);
    *z2 = rho * cos(phi);
}

void random_gauss(real* z1, real* z2)
{
    random_init();
    // Separate statements fix the order of the draws; as function arguments their order would be
    // unspecified.
    const int a = rand();
    const int b = rand();
    random_gauss_from(a, b, z1, z2);
}

void random_gauss_double(double* z1, double* z2)
{
    random_init();
    const int a = rand();
    const int b = rand();
    random_gauss_double_from(a, b, z1, z2);
}

// Bisects for the last row whose column 3 is at most u, so that column must ascend. Row 0 is never
// tested and catches every u below row 1's bound.
int random_lebedev_row(double u)
{
    int lo = 0;
    int hi = LEBEDEV_POINTS;
    while (hi - lo > 1)
    {
        const int mid = (lo + hi) / 2;
        if (u >= lebedevGrids[mid][3])
        {
            lo = mid;
        }
        else
        {
            hi = mid;
        }
    }
    return lo;
}

void random_lebedev(real* value)
{
    random_init();
    const double u = ((double) rand()) * RANDOM_SCALE;
    const int row = random_lebedev_row(u);
    value[0] = (real) lebedevGrids[row][0];
    value[1] = (real) lebedevGrids[row][1];
    value[2] = (real) lebedevGrids[row][2];
}

void random_lebedev_double(double* value)
{
    random_init();
    const double u = ((double) rand()) * RANDOM_SCALE;
    const int row = random_lebedev_row(u);
    value[0] = lebedevGrids[row][0];
    value[1] = lebedevGrids[row][1];
    value[2] = lebedevGrids[row][2];
}

#ifndef DRIVERRANDOM_H_
#define DRIVERRANDOM_H_

// The driver's random numbers, on the C library generator, which is seeded
// once per process with the current time at the first draw.
extern bool random_initialized;

void random_init();

// rand() x 2^-31, in [0, 1).
double random_uniform();

// One Box-Muller pair from two draws x, y = (rand() + 1) x 2^-31, taken in
// this order: r = sqrt(max(0, -2 ln x)), z1 = r sin(2 pi y), z2 = r cos(2 pi y).
void random_gaussian(double* z1, double* z2);

#endif

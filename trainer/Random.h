#ifndef RANDOM_H_
#define RANDOM_H_

#include "Common.h"

// Random numbers from the C library generator, seeded once per process from
// the clock and the MPI rank. Called from one thread at a time.

void random_init();

real random_real();
void random_gauss(real* z1, real* z2);
void random_lebedev(real* value);

double random_real_double();
void random_gauss_double(double* z1, double* z2);
void random_lebedev_double(double* value);

// The transformations behind the draws, for given raw draws of rand().
void random_gauss_from(int a, int b, real* z1, real* z2);
void random_gauss_double_from(int a, int b, double* z1, double* z2);
int random_lebedev_row(double u);

#endif

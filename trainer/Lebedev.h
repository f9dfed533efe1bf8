#ifndef LEBEDEV_H_
#define LEBEDEV_H_

#define LEBEDEV_POINTS 350

// Rows of x, y, z (unit vector) and the cumulative quadrature weight before the row.
extern const double lebedevGrids[LEBEDEV_POINTS][4];

#endif

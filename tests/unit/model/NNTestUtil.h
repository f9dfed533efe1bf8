/*
 * Gives the layer tests random inputs, reference values of the activations and error bounds that
 * fit the precision of the build. KIRUN_DOUBLE selects the bounds through IS_DOUBLE, while the
 * references are computed in double either way, so a single-precision result is measured against a
 * more accurate one.
 */
#ifndef NNTESTUTIL_H_
#define NNTESTUTIL_H_

// Small helpers shared by the tests of the network layers.

#include "Common.h"
#include "NNLayer.h"
#include "Property.h"

#include <cmath>
#include <random>
#include <vector>

namespace nntest
{

#ifdef KIRUN_DOUBLE
const bool IS_DOUBLE = true;
#else
const bool IS_DOUBLE = false;
#endif

// Tolerance by precision.
inline double tol(double forDouble, double forFloat)
{
    return IS_DOUBLE ? forDouble : forFloat;
}

// Draws in double and then converts, so a seed gives the same sequence in both precisions, up to
// rounding.
inline void fillUniform(real* a, long n, std::mt19937& gen, double lo, double hi)
{
    std::uniform_real_distribution<double> dist(lo, hi);
    for (long k = 0; k < n; ++k)
    {
        a[k] = (real) dist(gen);
    }
}

// The activation and its derivatives in double precision, from the
// closed forms.
inline void activationRef(int code, double x, double* f, double* f1, double* f2)
{
    const double pi = 3.14159265358979323846;
    switch (code)
    {
    case ACTIVATION_ASIS:
        *f = x; *f1 = 1.0; *f2 = 0.0;
        break;
    case ACTIVATION_SIGMOID:
        // Beyond 50 the slope is below 1e-21 and is taken as 0.
        if (x < -50.0)      { *f = 0.0; *f1 = 0.0; *f2 = 0.0; }
        else if (x > 50.0)  { *f = 1.0; *f1 = 0.0; *f2 = 0.0; }
        else
        {
            const double s = 1.0 / (1.0 + std::exp(-x));
            *f = s; *f1 = s * (1.0 - s); *f2 = s * (1.0 - s) * (1.0 - 2.0 * s);
        }
        break;
    case ACTIVATION_TANH:
    {
        const double t = std::tanh(x);
        *f = t; *f1 = 1.0 - t * t; *f2 = -2.0 * t * (1.0 - t * t);
        break;
    }
    case ACTIVATION_ELU:
        // expm1 keeps the digits that exp(x) - 1 loses near 0; x = 0 itself takes the other
        // branch.
        if (x < 0.0) { *f = std::expm1(x); *f1 = std::exp(x); *f2 = std::exp(x); }
        else         { *f = x; *f1 = 1.0; *f2 = 0.0; }
        break;
    case ACTIVATION_TWTANH:
    {
        const double t = std::tanh(x);
        *f = t + 0.16 * x; *f1 = 1.16 - t * t; *f2 = -2.0 * t * (1.0 - t * t);
        break;
    }
    case ACTIVATION_GELU:
    {
        const double phi = std::exp(-0.5 * x * x) / std::sqrt(2.0 * pi);
        // erfc stays accurate for large negative x, where 1 + erf would cancel.
        const double cdf = 0.5 * std::erfc(-x / std::sqrt(2.0));
        *f = x * cdf; *f1 = cdf + x * phi; *f2 = (2.0 - x * x) * phi;
        break;
    }
    // NAN fails every comparison, so an unknown code cannot pass unnoticed.
    default:
        *f = *f1 = *f2 = NAN;
        break;
    }
}

// |a - b| <= rel * |b| + abs
inline bool near(double a, double b, double rel, double abs)
{
    return std::fabs(a - b) <= rel * std::fabs(b) + abs;
}

}

#endif

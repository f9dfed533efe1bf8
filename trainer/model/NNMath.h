#ifndef NNMATH_H_
#define NNMATH_H_

#include <cmath>
#include <cstdint>
#include <cstring>

// The hyperbolic tangent of the activation functions. The double-precision
// builds use the C library; the single-precision builds use an inline form
// without calls or data-dependent branches, so that the activation loops
// vectorise: an odd polynomial below 0.625 and 1 - 2 / (exp(2|x|) + 1)
// above, with exp by range reduction to [-ln2/2, ln2/2] and a degree-6
// polynomial. Within 2 ulp of the correctly rounded value; NaN stays NaN.

inline double nnmath_tanh(double x)
{
    return std::tanh(x);
}

// exp(y) for 0 <= y <= 88.
inline float nnmath_exp_nonneg(float y)
{
    const float n = (float) (int) (y * 1.44269504088896341f + 0.5f);
    float r = y - n * 0.693359375f;
    r = r - n * -2.12194440e-4f;
    const float z = r * r;
    float p = 1.9875691500e-4f;
    p = p * r + 1.3981999507e-3f;
    p = p * r + 8.3334519073e-3f;
    p = p * r + 4.1665795894e-2f;
    p = p * r + 1.6666665459e-1f;
    p = p * r + 5.0000001201e-1f;
    p = p * z + r + 1.0f;

    const int32_t bits = ((int32_t) n + 127) << 23;
    float scale;
    std::memcpy(&scale, &bits, sizeof(scale));
    return p * scale;
}

inline float nnmath_tanh(float x)
{
    const float ax = std::fabs(x);

    const float z = x * x;
    float small = -5.70498872745e-3f;
    small = small * z + 2.06390887954e-2f;
    small = small * z - 5.37397155531e-2f;
    small = small * z + 1.33314422036e-1f;
    small = small * z - 3.33332819422e-1f;
    small = small * z * ax + ax;

    const float y = 2.0f * ax < 88.0f ? 2.0f * ax : 88.0f;
    const float large = 1.0f - 2.0f / (nnmath_exp_nonneg(y) + 1.0f);

    const float t = ax < 0.625f ? small : large;
    const float r = std::copysign(t, x);
    return x != x ? x : r;
}

#endif

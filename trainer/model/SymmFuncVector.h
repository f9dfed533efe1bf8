// Vectors of reals for the descriptor kernels, which run over many
// neighbours or pairs of neighbours at once, one per lane.
//
// The includer defines SFV_BYTES (16: 4 floats or 2 doubles, what every
// x86-64 processor holds in one register; 32 for processors with AVX2) and
// opens a namespace of its own for each width (SymmFuncKernels.cpp). Every
// operation acts lane by lane and no result is a sum across lanes, so a
// kernel gives the same bits at either width. The elementary functions below
// are plain arithmetic (no library calls), accurate to a few units in the
// last place.
//
// Needs <immintrin.h>, <cmath>, <cstdint> and <cstring>, included by the
// includer outside its namespace.

#define SFV_INLINE inline __attribute__((always_inline))

typedef real sfv_real __attribute__((vector_size(SFV_BYTES)));

#ifdef KIRUN_DOUBLE
typedef int64_t sfv_int __attribute__((vector_size(SFV_BYTES)));
#else
typedef int32_t sfv_int __attribute__((vector_size(SFV_BYTES)));
#endif

#define SFV_LANES ((int) (SFV_BYTES / sizeof(real)))

static_assert(SFV_BYTES == 16 || SFV_BYTES == 32, "vectors of 16 or 32 bytes");

// n rounded up to whole vectors
SFV_INLINE int sfv_round_up(int n)
{
    return (n + SFV_LANES - 1) / SFV_LANES * SFV_LANES;
}

SFV_INLINE sfv_real sfv_load(const real* p)
{
    sfv_real v;
    std::memcpy(&v, p, sizeof(v));
    return v;
}

SFV_INLINE void sfv_store(real* p, sfv_real v)
{
    std::memcpy(p, &v, sizeof(v));
}

SFV_INLINE sfv_real sfv_set(real x)
{
    return sfv_real{} + x;
}

// lane l holds first + l
SFV_INLINE sfv_int sfv_lane_index(int first)
{
    sfv_int lanes;
    for (int l = 0; l < SFV_LANES; ++l)
    {
        lanes[l] = l;
    }
    return lanes + first;
}

// a where the mask is set (all bits of the lane), b elsewhere; by bits, so
// that no instruction set needs a blend of its own
SFV_INLINE sfv_real sfv_select(sfv_int mask, sfv_real a, sfv_real b)
{
    return (sfv_real) (((sfv_int) a & mask) | ((sfv_int) b & ~mask));
}

SFV_INLINE sfv_real sfv_sqrt(sfv_real x)
{
#if SFV_BYTES == 32
#ifdef KIRUN_DOUBLE
    return (sfv_real) _mm256_sqrt_pd((__m256d) x);
#else
    return (sfv_real) _mm256_sqrt_ps((__m256) x);
#endif
#else
#ifdef KIRUN_DOUBLE
    return (sfv_real) _mm_sqrt_pd((__m128d) x);
#else
    return (sfv_real) _mm_sqrt_ps((__m128) x);
#endif
#endif
}

// exp(x) for x <= 0 (and a little above); 0 where the result would not be a
// normal number. x = n ln2 + r with |r| <= ln2 / 2, n rounded by the shifter
// (1.5 x 2^mantissa bits), exp(r) by a polynomial, 2^n from the bits.
SFV_INLINE sfv_real sfv_exp(sfv_real x)
{
#ifdef KIRUN_DOUBLE
    const real lowest = -708.0;
    const real shifter = 6755399441055744.0;
    const real log2e = 1.4426950408889634074;
    const real ln2Hi = 6.93147180369123816490e-01;
    const real ln2Lo = 1.90821492927058770002e-10;
    const int64_t bias = 1023;
    const int mantissa = 52;
#else
    const real lowest = -87.0f;
    const real shifter = 12582912.0f;
    const real log2e = 1.44269504088896341f;
    const real ln2Hi = 0.693359375f;
    const real ln2Lo = -2.12194440e-4f;
    const int32_t bias = 127;
    const int mantissa = 23;
#endif
    const sfv_int under = x < lowest;
    x = sfv_select(under, sfv_set(lowest), x);

    const sfv_real sh = sfv_set(shifter);
    const sfv_real ts = x * log2e + sh;
    const sfv_real n = ts - sh;
    sfv_real r = x - n * ln2Hi;
    r = r - n * ln2Lo;

#ifdef KIRUN_DOUBLE
    // Taylor series to r^13: the remainder is below 1e-17 for |r| <= ln2 / 2
    sfv_real p = sfv_set(1.0 / 6227020800.0);
    p = p * r + 1.0 / 479001600.0;
    p = p * r + 1.0 / 39916800.0;
    p = p * r + 1.0 / 3628800.0;
    p = p * r + 1.0 / 362880.0;
    p = p * r + 1.0 / 40320.0;
    p = p * r + 1.0 / 5040.0;
    p = p * r + 1.0 / 720.0;
    p = p * r + 1.0 / 120.0;
    p = p * r + 1.0 / 24.0;
    p = p * r + 1.0 / 6.0;
    p = p * r + 0.5;
    p = p * r + 1.0;
    p = p * r + 1.0;
#else
    const sfv_real z = r * r;
    sfv_real p = sfv_set(1.9875691500e-4f);
    p = p * r + 1.3981999507e-3f;
    p = p * r + 8.3334519073e-3f;
    p = p * r + 4.1665795894e-2f;
    p = p * r + 1.6666665459e-1f;
    p = p * r + 5.0000001201e-1f;
    p = p * z + r + 1.0f;
#endif

    const sfv_int bits = ((sfv_int) ts - (sfv_int) sh + bias) << mantissa;
    const sfv_real result = p * (sfv_real) bits;
    return sfv_select(under, sfv_set(ZERO), result);
}

// sin and cos of y for |y| <= pi / 2, by their Taylor series
SFV_INLINE void sfv_sincos_half_pi(sfv_real y, sfv_real* s, sfv_real* c)
{
    const sfv_real z = y * y;
#ifdef KIRUN_DOUBLE
    const int terms = 11;  // remainder below 2e-18
#else
    const int terms = 6;   // remainder below 6e-8
#endif
    // sin: y (1 - z/(2 3) (1 - z/(4 5) (1 - ...))), cos: 1 - z/(1 2) (1 - z/(3 4) (...))
    sfv_real ps = sfv_set(ONE);
    sfv_real pc = sfv_set(ONE);
    for (int k = terms; k >= 1; --k)
    {
        const real a = (real) (2 * k);
        ps = ONE - z * (ONE / (a * (a + ONE))) * ps;
        pc = ONE - z * (ONE / ((a - ONE) * a)) * pc;
    }
    *s = y * ps;
    *c = pc;
}

// The cosine cut-off function 0.5 (cos(pi r / rc) + 1) and its derivative
// -0.5 (pi / rc) sin(pi r / rc) for r < rc, 0 beyond.
SFV_INLINE void sfv_cutoff_cos(sfv_real r, real rc, sfv_real* fc, sfv_real* dfc)
{
    const real pi = (real) 3.14159265358979323846;
    const real fr = pi / rc;
    const sfv_int inside = r < rc;

    // cos x = -sin(x - pi / 2), sin x = cos(x - pi / 2)
    const sfv_real y = fr * r - pi * ((real) 0.5);
    sfv_real s, c;
    sfv_sincos_half_pi(y, &s, &c);

    *fc = sfv_select(inside, ((real) 0.5) * (ONE - s), sfv_set(ZERO));
    *dfc = sfv_select(inside, -((real) 0.5) * fr * c, sfv_set(ZERO));
}

// atan(a) for 0 <= a <= 1: arguments above tan(pi/8) (float) or 0.66
// (double) are taken to (a - 1) / (a + 1) about pi/4, then an odd polynomial
// (float) or rational function (double) of the Cephes library's form.
SFV_INLINE sfv_real sfv_atan_unit(sfv_real a)
{
#ifdef KIRUN_DOUBLE
    const sfv_int big = a > 0.66;
    const sfv_real x = sfv_select(big, (a - 1.0) / (a + 1.0), a);
    const sfv_real z = x * x;
    sfv_real p = sfv_set(-8.750608600031904122785e-1);
    p = p * z - 1.615753718733365076637e1;
    p = p * z - 7.500855792314704667340e1;
    p = p * z - 1.228866684490136173410e2;
    p = p * z - 6.485021904942025371773e1;
    sfv_real q = z + 2.485846490142306297962e1;
    q = q * z + 1.650270098316988542046e2;
    q = q * z + 4.328810604912902668951e2;
    q = q * z + 4.853903996359136964868e2;
    q = q * z + 1.945506571482613964425e2;
    const sfv_real y = x * (z * p / q) + x;
    // pi/4 with the half of its next bits
    return sfv_select(big, (0.78539816339744830962 + 0.5 * 6.123233995736765886130e-17) + y, y);
#else
    const sfv_int big = a > 0.4142135623730950f;
    const sfv_real x = sfv_select(big, (a - 1.0f) / (a + 1.0f), a);
    const sfv_real z = x * x;
    sfv_real p = sfv_set(8.05374449538e-2f);
    p = p * z - 1.38776856032e-1f;
    p = p * z + 1.99777106478e-1f;
    p = p * z - 3.33329491539e-1f;
    const sfv_real y = p * z * x + x;
    return sfv_select(big, 0.785398163397448309616f + y, y);
#endif
}

// atan2(s, c) for s >= 0, in [0, pi]; 0 when both are 0
SFV_INLINE sfv_real sfv_atan2_upper(sfv_real s, sfv_real c)
{
    const real pi = (real) 3.14159265358979323846;
    const sfv_int negative = c < ZERO;
    const sfv_real ac = sfv_select(negative, -c, c);
    const sfv_int steep = s > ac;
    const sfv_real num = sfv_select(steep, ac, s);
    const sfv_real den = sfv_select(steep, s, ac);
    const sfv_int some = den > ZERO;
    const sfv_real a = sfv_select(some, num / sfv_select(some, den, sfv_set(ONE)), sfv_set(ZERO));
    sfv_real t = sfv_atan_unit(a);
    t = sfv_select(steep, pi * ((real) 0.5) - t, t);
    return sfv_select(negative, pi - t, t);
}

// The lanes of v[0 .. SFV_LANES - 1] transposed: afterwards v[i][l] holds
// what v[l][i] held.
SFV_INLINE void sfv_transpose(sfv_real* v)
{
#if SFV_BYTES == 16 && defined(KIRUN_DOUBLE)
    const sfv_real a = __builtin_shuffle(v[0], v[1], sfv_int{0, 2});
    const sfv_real b = __builtin_shuffle(v[0], v[1], sfv_int{1, 3});
    v[0] = a;
    v[1] = b;
#elif SFV_BYTES == 16
    const sfv_real t0 = __builtin_shuffle(v[0], v[1], sfv_int{0, 4, 1, 5});
    const sfv_real t1 = __builtin_shuffle(v[2], v[3], sfv_int{0, 4, 1, 5});
    const sfv_real t2 = __builtin_shuffle(v[0], v[1], sfv_int{2, 6, 3, 7});
    const sfv_real t3 = __builtin_shuffle(v[2], v[3], sfv_int{2, 6, 3, 7});
    v[0] = __builtin_shuffle(t0, t1, sfv_int{0, 1, 4, 5});
    v[1] = __builtin_shuffle(t0, t1, sfv_int{2, 3, 6, 7});
    v[2] = __builtin_shuffle(t2, t3, sfv_int{0, 1, 4, 5});
    v[3] = __builtin_shuffle(t2, t3, sfv_int{2, 3, 6, 7});
#elif defined(KIRUN_DOUBLE)
    // 4 x 4: pairs within the halves, then the halves
    const sfv_real t0 = __builtin_shuffle(v[0], v[1], sfv_int{0, 4, 2, 6});
    const sfv_real t1 = __builtin_shuffle(v[0], v[1], sfv_int{1, 5, 3, 7});
    const sfv_real t2 = __builtin_shuffle(v[2], v[3], sfv_int{0, 4, 2, 6});
    const sfv_real t3 = __builtin_shuffle(v[2], v[3], sfv_int{1, 5, 3, 7});
    v[0] = __builtin_shuffle(t0, t2, sfv_int{0, 1, 4, 5});
    v[1] = __builtin_shuffle(t1, t3, sfv_int{0, 1, 4, 5});
    v[2] = __builtin_shuffle(t0, t2, sfv_int{2, 3, 6, 7});
    v[3] = __builtin_shuffle(t1, t3, sfv_int{2, 3, 6, 7});
#else
    // 8 x 8: 4 x 4 within the halves, then the halves
    sfv_real t[8], u[8];
    for (int i = 0; i < 8; i += 2)
    {
        t[i] = __builtin_shuffle(v[i], v[i + 1], sfv_int{0, 8, 1, 9, 4, 12, 5, 13});
        t[i + 1] = __builtin_shuffle(v[i], v[i + 1], sfv_int{2, 10, 3, 11, 6, 14, 7, 15});
    }
    for (int i = 0; i < 8; i += 4)
    {
        u[i] = __builtin_shuffle(t[i], t[i + 2], sfv_int{0, 1, 8, 9, 4, 5, 12, 13});
        u[i + 1] = __builtin_shuffle(t[i], t[i + 2], sfv_int{2, 3, 10, 11, 6, 7, 14, 15});
        u[i + 2] = __builtin_shuffle(t[i + 1], t[i + 3], sfv_int{0, 1, 8, 9, 4, 5, 12, 13});
        u[i + 3] = __builtin_shuffle(t[i + 1], t[i + 3], sfv_int{2, 3, 10, 11, 6, 7, 14, 15});
    }
    for (int i = 0; i < 4; ++i)
    {
        v[i] = __builtin_shuffle(u[i], u[i + 4], sfv_int{0, 1, 2, 3, 8, 9, 10, 11});
        v[i + 4] = __builtin_shuffle(u[i], u[i + 4], sfv_int{4, 5, 6, 7, 12, 13, 14, 15});
    }
#endif
}

// x^n for a whole n >= 1, by squaring
SFV_INLINE sfv_real sfv_pow_int(sfv_real x, int n)
{
    switch (n)
    {
    case 1:
        return x;
    case 2:
        return x * x;
    case 3:
        return x * x * x;
    case 4:
    {
        const sfv_real x2 = x * x;
        return x2 * x2;
    }
    default:
        break;
    }

    sfv_real result = sfv_set(ONE);
    sfv_real base = x;
    bool first = true;
    while (n > 0)
    {
        if (n & 1)
        {
            result = first ? base : result * base;
            first = false;
        }
        n >>= 1;
        if (n > 0)
        {
            base = base * base;
        }
    }
    return result;
}

// Small numerical helpers shared by the terms of the ReaxFF evaluator.
#ifndef REAXPOTMATH_H_
#define REAXPOTMATH_H_

// For x = exp(...) >= 0: f = 1 / (1 + x) and g = x / (1 + x) = 1 - f, both
// accurate also when x overflowed to infinity or is tiny.
inline void reax_logistic(double x, double* f, double* g)
{
    if (x <= 1.0)
    {
        *f = 1.0 / (1.0 + x);
        *g = x * (*f);
    }
    else
    {
        const double y = 1.0 / x;
        *g = 1.0 / (1.0 + y);
        *f = y * (*g);
    }
}

#endif

#include "SymmFuncChebyshev.h"

SymmFuncChebyshev::SymmFuncChebyshev(int numElems, bool tanhCutFunc, bool elemWeight, int sizeRad, int sizeAng,
                                     real rcutRad, real rcutAng)
    : SymmFunc(numElems, tanhCutFunc, elemWeight)
{
    if (sizeRad <= 0)
    {
        stop_by_error("size of radius basis is not positive.");
    }

    if (sizeAng < 0)
    {
        stop_by_error("size of angle basis is negative.");
    }

    if (rcutRad <= ZERO)
    {
        stop_by_error("cutoff for radius is not positive.");
    }

    if (sizeAng > 0 && rcutAng <= ZERO)
    {
        stop_by_error("cutoff for angle is not positive.");
    }

    this->sizeRad = sizeRad;
    this->sizeAng = sizeAng;

    if (elemWeight)
    {
        this->numRadBasis = sizeRad;
        this->numAngBasis = sizeAng;
    }
    else
    {
        this->numRadBasis = sizeRad * numElems;
        this->numAngBasis = sizeAng * (numElems * (numElems + 1) / 2);
    }

    this->numBasis = this->numRadBasis + this->numAngBasis;

    this->rcutRad = rcutRad;
    this->rcutAng = rcutAng;
}

SymmFuncChebyshev::~SymmFuncChebyshev()
{
    // NOP
}

void SymmFuncChebyshev::chebyshevTrigonometric(real* t, real* dt, real r, int n)
{
    const real u = std::acos(r);
    const real rn = (real) n;
    *t = std::cos(rn * u);
    if (u < ((real) 1.0e-5))
    {
        *dt = rn * rn * (ONE - (rn * rn - ONE) * u * u / ((real) 6));
    }
    else
    {
        *dt = rn * std::sin(rn * u) / std::sin(u);
    }
}

void SymmFuncChebyshev::chebyshevTrigonometric(real* t, real r, int n)
{
    *t = std::cos(((real) n) * std::acos(r));
}

void SymmFuncChebyshev::calculate(const Geometry* geometry, int iatom, real* symmData, real* symmDiff)
{
    this->prepareCalculation(geometry, iatom, symmData, symmDiff);
}

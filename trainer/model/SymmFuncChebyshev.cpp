/*
 * Sizes the Chebyshev descriptor vector, evaluates the polynomials by their trigonometric form,
 * and hands each atom to the shared radial-angular course with the Chebyshev kernels.
 */
#include "SymmFuncChebyshev.h"
#include "SymmFuncKernels.h"

SymmFuncChebyshev::SymmFuncChebyshev(int numElems, bool tanhCutFunc, bool elemWeight, int sizeRad, int sizeAng,
                                     real rcutRad, real rcutAng)
    : SymmFunc(numElems, tanhCutFunc, elemWeight)
{
    checkRadialAngular(sizeRad, sizeAng, rcutRad, rcutAng);

    this->sizeRad = sizeRad;
    this->sizeAng = sizeAng;

    // Unordered element pairs, equal ones included. Two elements with sizes 10 and 5 give 20
    // radial and 3 * 5 = 15 angular descriptors, or 10 and 5 with element weights.
    const long long pairs = (long long) numElems * (numElems + 1) / 2;
    const long long numRad = elemWeight ? sizeRad : size_mul(sizeRad, numElems);
    const long long numAng = elemWeight ? sizeAng : size_mul(sizeAng, pairs);

    this->numBasis = checkNumBasis(size_add(numRad, numAng));
    this->numRadBasis = (int) numRad;
    this->numAngBasis = (int) numAng;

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
    // Near r = 1 the quotient tends to 0 / 0, so its series is used: n = 3 at r = 1 gives 9.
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
    // Filled by position, so the order must follow SymmFuncSetup's fields; this kind has no
    // parameter arrays.
    const SymmFuncSetup setup = {this, this->numElems, this->numBasis, this->numRadBasis, this->numAngBasis,
                                 this->sizeRad, this->sizeAng, this->rcutRad, this->rcutAng, this->elemWeight,
                                 this->tanhCutFunc, false, nullptr, nullptr, nullptr, nullptr, nullptr};
    this->calculateRadialAngular(geometry, iatom, symmData, symmDiff, this->rcutRad, this->rcutAng, this->sizeAng > 0,
                                 setup, symmfunc_chebyshev_radial, symmfunc_chebyshev_angular);
}



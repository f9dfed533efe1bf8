/*
 * Computes a descriptor that expands neighbour distances and angles in Chebyshev polynomials. The
 * radial kernel is defined here, while the angular one is shared; calculate passes both to
 * calculateRadialAngular, with null parameter arrays because this expansion takes none. The radial
 * kernel adds to symmData and symmDiff, so its result builds on what the buffers already hold.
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

    const long long pairs = (long long) numElems * (numElems + 1) / 2;
    const long long numRad = elemWeight ? sizeRad : size_mul(sizeRad, numElems);
    // With sizeRad 10, sizeAng 5 and 2 elements there are 20 + 5 * 3 = 35 functions, or 10 + 5 =
    // 15 with element weights.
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
    // At u = 0 the quotient below would be 0 / 0, so its series around that point is used: n = 3
    // and u = 0 give 9, the slope of T_3 at 1.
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

namespace
{

// Radial functions, one neighbour at a time. T_k(x) by the recurrence
// T_k+1 = 2x T_k - T_k-1, and T_k'(x) = k U_k-1(x) with U_k+1 = 2x U_k - U_k-1
// (U_k-1(cos u) = sin(k u) / sin u, exact also where sin u vanishes).
void chebyshevRadial(const SymmFuncSetup& setup, const Geometry* geometry, int iatom, int numNeighbors, const real* rows,
                     real* symmData, real* symmDiff)
{
    const int numBasis = setup.numBasis;
    const int sizeRad = setup.sizeRad;
    const real rcutRad = setup.rcutRad;
    const real scaleRad = ((real) 2) / rcutRad;
    const NeighborEntry* neighbors = geometry->getNeighbors(iatom);

    for (int ineigh = 0; ineigh < numNeighbors; ++ineigh)
    {
        const real* row = &rows[ineigh * POS_NEIGHBOR_MAX];
        const real r = row[POS_NEIGHBOR_R];
        // The negated test also skips a NaN distance.
        if (!(r < rcutRad))
        {
            continue;
        }

        const int jatom = neighbors[ineigh][0];
        const real w = setup.elemWeight ? (real) geometry->getAtomNum(jatom) : ONE;
        // Weighted neighbours share one block, while unweighted ones go to the block of their
        // element: element 2 with sizeRad 10 starts at 20.
        const int offset = setup.elemWeight ? 0 : geometry->getElement(jatom) * sizeRad;

        // Maps a distance from 0 to rcutRad onto -1 to 1, so 3 with a cutoff of 6 gives 0. The
        // clamp keeps rounding from leaving the range of the polynomials.
        real x = (r + r) / rcutRad - ONE;
        x = x > ONE ? ONE : (x < -ONE ? -ONE : x);
        const real x2 = x + x;

        const real wfc = w * row[POS_NEIGHBOR_FC1];
        real* data = &symmData[offset];

        if (symmDiff == nullptr)
        {
            // t0 is T_k at the start of each pass: x = 0.5 and sizeRad = 3 add 1, 0.5 and -0.5
            // times wfc.
            real t0 = ONE, t1 = x;
            for (int k = 0; k < sizeRad; ++k)
            {
                data[k] += wfc * t0;
                const real t2 = x2 * t1 - t0;
                t0 = t1;
                t1 = t2;
            }
            continue;
        }

        // g = w (T fc' + fc (2 / rc) T') d / r
        const real invr = ONE / r;
        const real a = w * row[POS_NEIGHBOR_DFC1];
        const real b = wfc * scaleRad;
        const real ex = row[POS_NEIGHBOR_DX] * invr;
        const real ey = row[POS_NEIGHBOR_DY] * invr;
        const real ez = row[POS_NEIGHBOR_DZ] * invr;
        // Each neighbour has three rows of numBasis values, for x, y and z. The first neighbour
        // starts at row 3; rows 0 to 2 are not written here.
        real* diffx = &symmDiff[(size_t) (3 * (1 + ineigh) + 0) * numBasis + offset];
        real* diffy = diffx + numBasis;
        real* diffz = diffy + numBasis;

        // T_k, T_k+1 and U_k-1, U_k
        real t0 = ONE, t1 = x;
        // Starting from U_-1 = 0 makes the derivative of the constant T_0 vanish, and U_0 = 1 then
        // gives T_1 the slope 1.
        real u0 = ZERO, u1 = ONE;
        for (int k = 0; k < sizeRad; ++k)
        {
            const real dt = ((real) k) * u0;
            data[k] += wfc * t0;
            const real g = a * t0 + b * dt;
            diffx[k] += g * ex;
            diffy[k] += g * ey;
            diffz[k] += g * ez;
            symmfunc_chebyshev_step(x2, t0, t1, u0, u1);
        }
    }
}

}

void SymmFuncChebyshev::calculate(const Geometry* geometry, int iatom, real* symmData, real* symmDiff)
{
    const SymmFuncSetup setup = {this, this->numElems, this->numBasis, this->numRadBasis, this->numAngBasis,
                                 this->sizeRad, this->sizeAng, this->rcutRad, this->rcutAng, this->elemWeight,
                                 this->tanhCutFunc, false, nullptr, nullptr, nullptr, nullptr, nullptr};
    this->calculateRadialAngular(geometry, iatom, symmData, symmDiff, this->rcutRad, this->rcutAng, this->sizeAng > 0,
                                 setup, chebyshevRadial, symmfunc_chebyshev_angular);
}



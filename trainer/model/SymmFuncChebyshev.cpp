#include "SymmFuncChebyshev.h"
#include "SymmFuncPairs.h"
#include "SymmFuncVector.h"

SymmFuncChebyshev::SymmFuncChebyshev(int numElems, bool tanhCutFunc, bool elemWeight, int sizeRad, int sizeAng,
                                     real rcutRad, real rcutAng)
    : SymmFunc(numElems, tanhCutFunc, elemWeight)
{
    checkRadialAngular(sizeRad, sizeAng, rcutRad, rcutAng);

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

namespace
{

// One step of T_k+1 = 2x T_k - T_k-1 and U_k+1 = 2x U_k - U_k-1 (x2 = 2x): the
// pairs (t0, t1) and (u0, u1) move on by one order.
template <class R>
inline void chebyshevStep(R x2, R& t0, R& t1, R& u0, R& u1)
{
    const R t2 = x2 * t1 - t0;
    const R u2 = x2 * u1 - u0;
    t0 = t1;
    t1 = t2;
    u0 = u1;
    u1 = u2;
}

}

void SymmFuncChebyshev::calculate(const Geometry* geometry, int iatom, real* symmData, real* symmDiff)
{
    this->calculateRadialAngular(geometry, iatom, symmData, symmDiff, this->rcutRad, this->rcutAng, this->sizeAng > 0,
                                 &SymmFuncChebyshev::radialFunctions, &SymmFuncChebyshev::angularFunctions);
}

// Radial functions, one neighbour at a time. T_k(x) by the recurrence
// T_k+1 = 2x T_k - T_k-1, and T_k'(x) = k U_k-1(x) with U_k+1 = 2x U_k - U_k-1
// (U_k-1(cos u) = sin(k u) / sin u, exact also where sin u vanishes).
void SymmFuncChebyshev::radialFunctions(const Geometry* geometry, int iatom, int numNeighbors, const real* rows,
                                        real* symmData, real* symmDiff) const
{
    const int numBasis = this->numBasis;
    const int sizeRad = this->sizeRad;
    const real rcutRad = this->rcutRad;
    const real scaleRad = ((real) 2) / rcutRad;
    const NeighborEntry* neighbors = geometry->getNeighbors(iatom);

    for (int ineigh = 0; ineigh < numNeighbors; ++ineigh)
    {
        const real* row = &rows[ineigh * POS_NEIGHBOR_MAX];
        const real r = row[POS_NEIGHBOR_R];
        if (!(r < rcutRad))
        {
            continue;
        }

        const int jatom = neighbors[ineigh][0];
        const real w = this->elemWeight ? (real) geometry->getAtomNum(jatom) : ONE;
        const int offset = this->elemWeight ? 0 : geometry->getElement(jatom) * sizeRad;

        real x = (r + r) / rcutRad - ONE;
        x = x > ONE ? ONE : (x < -ONE ? -ONE : x);
        const real x2 = x + x;

        const real wfc = w * row[POS_NEIGHBOR_FC1];
        real* data = &symmData[offset];

        if (symmDiff == nullptr)
        {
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
        real* diffx = &symmDiff[(size_t) (3 * (1 + ineigh) + 0) * numBasis + offset];
        real* diffy = diffx + numBasis;
        real* diffz = diffy + numBasis;

        // T_k, T_k+1 and U_k-1, U_k
        real t0 = ONE, t1 = x;
        real u0 = ZERO, u1 = ONE;
        for (int k = 0; k < sizeRad; ++k)
        {
            const real dt = ((real) k) * u0;
            data[k] += wfc * t0;
            const real g = a * t0 + b * dt;
            diffx[k] += g * ex;
            diffy[k] += g * ey;
            diffz[k] += g * ez;
            chebyshevStep(x2, t0, t1, u0, u1);
        }
    }
}

// Angular functions over the unordered pairs of neighbour entries
// (SymmFuncPairs), the partners of each entry in the lanes. The bond angle
// comes from both its cosine and its sine: arccos of the cosine alone loses
// half the digits near 0 and pi, where the images of an atom in a small cell
// lie exactly.
void SymmFuncChebyshev::angularFunctions(const Geometry* geometry, int iatom, int numNeighbors, const real* rows,
                                         real* symmData, real* symmDiff) const
{
    const int L = SFV_LANES;
    const int sizeAng = this->sizeAng;
    const bool elemWeight = this->elemWeight;
    const bool withDiff = symmDiff != nullptr;

    SymmFuncPairs pairs;
    const int count = pairs.collect(geometry, iatom, numNeighbors, rows, this->rcutAng, elemWeight, this->numElems, 0);
    if (count < 2)
    {
        return;
    }
    const int stride = pairs.getStride();
    pairs.prepare(sizeAng, this->numAngBasis, withDiff);

    const real piInv2 = ((real) 2) / SYMM_FUNC_PI;
    const real sMin = (real) 0.001;
    const sfv_real zero = sfv_set(ZERO);
    const sfv_real one = sfv_set(ONE);
    real* angularData = &symmData[this->numRadBasis];

    pairs.forEachGroup(false, ZERO, angularData, [&](int jn, int numPairs) {
            const SymmFuncPairs::Entry j = pairs.entryOf(jn);

            for (int t = 0; t < numPairs; t += L)
            {
                const SymmFuncPairs::Partners m = pairs.partnersAt(t, numPairs);

                const sfv_real dot = j.x * m.x + j.y * m.y + j.z * m.z;
                const sfv_real crx = j.y * m.z - j.z * m.y;
                const sfv_real cry = j.z * m.x - j.x * m.z;
                const sfv_real crz = j.x * m.y - j.y * m.x;
                const sfv_real crs = sfv_sqrt(crx * crx + cry * cry + crz * crz);
                const sfv_real inv12 = j.invr * m.invr;
                sfv_real cs = dot * inv12;
                cs = sfv_select(cs > ONE, one, cs);
                cs = sfv_select(cs < -ONE, -one, cs);
                const sfv_real theta = sfv_atan2_upper(crs, dot);
                sfv_real x = piInv2 * theta - ONE;
                x = sfv_select(x > ONE, one, x);
                x = sfv_select(x < -ONE, -one, x);
                const sfv_real x2 = x + x;

                const sfv_real w = elemWeight ? sfv_sqrt(j.atomNum * m.atomNum) : one;
                const sfv_real wfc = sfv_select(m.valid, w * (j.fc * m.fc), zero);

                real* V = &pairs.funcV[t];
                if (!withDiff)
                {
                    sfv_real t0 = one, t1 = x;
                    for (int k = 0; k < sizeAng; ++k)
                    {
                        sfv_store(&V[(size_t) k * stride], wfc * t0);
                        const sfv_real t2 = x2 * t1 - t0;
                        t0 = t1;
                        t1 = t2;
                    }
                    continue;
                }

                // d theta / d cos, held finite at theta = 0 and pi
                sfv_real s = crs * inv12;
                s = sfv_select(s > sMin, s, sfv_set(sMin));
                const sfv_real dtdc = -ONE / s;

                // row j += (a1 T - c1 T') d_j + b T' d_m, row m += (a2 T - c2 T') d_m + b T' d_j
                const sfv_real a1 = sfv_select(m.valid, w * m.fc * j.dfc * j.invr, zero);
                const sfv_real a2 = sfv_select(m.valid, w * j.fc * m.dfc * m.invr, zero);
                const sfv_real bb = wfc * piInv2 * dtdc;
                const sfv_real c1 = bb * (cs * j.invr * j.invr);
                const sfv_real c2 = bb * (cs * m.invr * m.invr);
                const sfv_real b = bb * inv12;

                real* A1 = &pairs.funcA1[t];
                real* A2 = &pairs.funcA2[t];
                real* B = &pairs.funcB[t];
                sfv_real t0 = one, t1 = x;
                sfv_real u0 = zero, u1 = one;
                for (int k = 0; k < sizeAng; ++k)
                {
                    const size_t at = (size_t) k * stride;
                    const sfv_real dt = ((real) k) * u0;
                    sfv_store(&V[at], wfc * t0);
                    sfv_store(&A1[at], a1 * t0 - c1 * dt);
                    sfv_store(&A2[at], a2 * t0 - c2 * dt);
                    sfv_store(&B[at], b * dt);
                    chebyshevStep(x2, t0, t1, u0, u1);
                }
            }
        });

    if (withDiff)
    {
        pairs.finish(symmDiff, this->numBasis, this->numRadBasis);
    }
}

#include "SymmFuncChebyshev.h"

SymmFuncChebyshev::SymmFuncChebyshev(int numElems, bool tanhCutFunc, bool elemWeight, int sizeRad, int sizeAng,
                                     real rcutRad, real rcutAng)
    : SymmFunc(numElems, tanhCutFunc, elemWeight)
{
    checkRadialAngular(sizeRad, sizeAng, rcutRad, rcutAng);

    this->sizeRad = sizeRad;
    this->sizeAng = sizeAng;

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

// T_k(x) = cos(k u) for k = 0 .. n - 1 with u = arccos x, and, when dt is
// not null, T_k'(x) = k sin(k u) / sin u (the series k^2 (1 - (k^2 - 1) u^2 / 6)
// when u < 1e-5). cos(k u) and sin(k u) are carried from order to order by
// the rotation through u, so that sin u is the only sine taken.
inline void chebyshevOrders(real x, real u, int n, real* t, real* dt)
{
    const real c1 = x;
    const real s1 = std::sin(u);
    real ck = ONE;
    real sk = ZERO;

    if (dt == nullptr)
    {
        for (int k = 0; k < n; ++k)
        {
            t[k] = ck;
            const real cn = ck * c1 - sk * s1;
            sk = sk * c1 + ck * s1;
            ck = cn;
        }
        return;
    }

    if (u < ((real) 1.0e-5))
    {
        const real u2 = u * u / ((real) 6);
        for (int k = 0; k < n; ++k)
        {
            const real rk = (real) k;
            t[k] = ck;
            dt[k] = rk * rk * (ONE - (rk * rk - ONE) * u2);
            const real cn = ck * c1 - sk * s1;
            sk = sk * c1 + ck * s1;
            ck = cn;
        }
        return;
    }

    const real sinv = ONE / s1;
    for (int k = 0; k < n; ++k)
    {
        t[k] = ck;
        dt[k] = ((real) k) * sk * sinv;
        const real cn = ck * c1 - sk * s1;
        sk = sk * c1 + ck * s1;
        ck = cn;
    }
}

}

void SymmFuncChebyshev::calculate(const Geometry* geometry, int iatom, real* symmData, real* symmDiff)
{
    const int numNeighbors = this->prepareCalculation(geometry, iatom, symmData, symmDiff);
    if (numNeighbors <= 0)
    {
        return;
    }

    const int numBasis = this->numBasis;
    const int sizeRad = this->sizeRad;
    const int sizeAng = this->sizeAng;
    const int numRadBasis = this->numRadBasis;
    const bool elemWeight = this->elemWeight;
    const bool withDiff = symmDiff != nullptr;

    const real rcutRad = this->rcutRad;
    const real rcutAng = this->rcutAng;

    // per-thread scratch: neighbour rows, then the orders' values and slopes
    const int maxOrder = sizeRad > sizeAng ? sizeRad : sizeAng;
    real* rows = symmfunc_scratch(0, (size_t) numNeighbors * POS_NEIGHBOR_MAX);
    real* tk = symmfunc_scratch(1, (size_t) maxOrder);
    real* dtk = symmfunc_scratch(2, (size_t) maxOrder);

    this->fillPosNeighbor(geometry, iatom, rcutRad, sizeAng > 0 ? rcutAng : -ONE, rows);

    const NeighborEntry* neighbors = geometry->getNeighbors(iatom);

    real* diff0[3] = {nullptr, nullptr, nullptr};
    if (withDiff)
    {
        diff0[0] = &symmDiff[0 * numBasis];
        diff0[1] = &symmDiff[1 * numBasis];
        diff0[2] = &symmDiff[2 * numBasis];
    }

    // radial functions
    const real scaleRad = ((real) 2) / rcutRad;

    for (int ineigh = 0; ineigh < numNeighbors; ++ineigh)
    {
        const real* row = &rows[ineigh * POS_NEIGHBOR_MAX];
        const real r = row[POS_NEIGHBOR_R];
        if (!(r < rcutRad))
        {
            continue;
        }

        const int jatom = neighbors[ineigh][0];
        real w;
        int offset;
        if (elemWeight)
        {
            w = (real) geometry->getAtomNum(jatom);
            offset = 0;
        }
        else
        {
            w = ONE;
            offset = geometry->getElement(jatom) * sizeRad;
        }

        const real fc = row[POS_NEIGHBOR_FC1];
        const real dfc = row[POS_NEIGHBOR_DFC1];

        real x = (r + r) / rcutRad - ONE;
        x = x > ONE ? ONE : (x < -ONE ? -ONE : x);
        const real u = std::acos(x);

        real* data = &symmData[offset];
        const real wfc = w * fc;

        if (!withDiff)
        {
            chebyshevOrders(x, u, sizeRad, tk, nullptr);
            for (int k = 0; k < sizeRad; ++k)
            {
                data[k] += wfc * tk[k];
            }
            continue;
        }

        chebyshevOrders(x, u, sizeRad, tk, dtk);

        // g = w (T fc' + fc (2 / rc) T') d / r
        const real invr = ONE / r;
        const real a = w * dfc;
        const real b = wfc * scaleRad;
        const real ex = row[POS_NEIGHBOR_DX] * invr;
        const real ey = row[POS_NEIGHBOR_DY] * invr;
        const real ez = row[POS_NEIGHBOR_DZ] * invr;

        real* diffx = &symmDiff[(3 * (1 + ineigh) + 0) * numBasis + offset];
        real* diffy = &symmDiff[(3 * (1 + ineigh) + 1) * numBasis + offset];
        real* diffz = &symmDiff[(3 * (1 + ineigh) + 2) * numBasis + offset];
        real* ownx = &diff0[0][offset];
        real* owny = &diff0[1][offset];
        real* ownz = &diff0[2][offset];

        for (int k = 0; k < sizeRad; ++k)
        {
            data[k] += wfc * tk[k];
            const real g = a * tk[k] + b * dtk[k];
            const real gx = g * ex;
            const real gy = g * ey;
            const real gz = g * ez;
            diffx[k] += gx;
            diffy[k] += gy;
            diffz[k] += gz;
            ownx[k] -= gx;
            owny[k] -= gy;
            ownz[k] -= gz;
        }
    }

    if (numNeighbors < 2 || sizeAng < 1)
    {
        return;
    }

    // angular functions, over unordered pairs of entries
    const real piInv2 = ((real) 2) / SYMM_FUNC_PI;
    const real sMin = (real) 0.001;

    for (int ineigh1 = 0; ineigh1 < numNeighbors; ++ineigh1)
    {
        const real* row1 = &rows[ineigh1 * POS_NEIGHBOR_MAX];
        const real r1 = row1[POS_NEIGHBOR_R];
        if (!(r1 < rcutAng))
        {
            continue;
        }

        const int jatom1 = neighbors[ineigh1][0];
        const int elem1 = geometry->getElement(jatom1);
        const real z1 = (real) geometry->getAtomNum(jatom1);

        const real x1 = row1[POS_NEIGHBOR_DX];
        const real y1 = row1[POS_NEIGHBOR_DY];
        const real w1 = row1[POS_NEIGHBOR_DZ];
        const real fc1 = row1[POS_NEIGHBOR_FC2];
        const real dfc1 = row1[POS_NEIGHBOR_DFC2];
        const real invr1 = ONE / r1;

        const int mEnd = elemWeight ? ineigh1 : numNeighbors;

        for (int ineigh2 = 0; ineigh2 < mEnd; ++ineigh2)
        {
            const real* row2 = &rows[ineigh2 * POS_NEIGHBOR_MAX];
            const real r2 = row2[POS_NEIGHBOR_R];
            if (!(r2 < rcutAng))
            {
                continue;
            }

            const int jatom2 = neighbors[ineigh2][0];
            real w;
            int offset;
            if (elemWeight)
            {
                w = std::sqrt(z1 * ((real) geometry->getAtomNum(jatom2)));
                offset = numRadBasis;
            }
            else
            {
                const int elem2 = geometry->getElement(jatom2);
                if (elem2 > elem1 || (elem2 == elem1 && ineigh2 >= ineigh1))
                {
                    continue;
                }
                w = ONE;
                offset = numRadBasis + (elem1 * (elem1 + 1) / 2 + elem2) * sizeAng;
            }

            const real x2 = row2[POS_NEIGHBOR_DX];
            const real y2 = row2[POS_NEIGHBOR_DY];
            const real w2 = row2[POS_NEIGHBOR_DZ];
            const real fc2 = row2[POS_NEIGHBOR_FC2];
            const real dfc2 = row2[POS_NEIGHBOR_DFC2];
            const real invr2 = ONE / r2;

            // The bond angle from both its cosine and its sine: arccos of the
            // cosine alone loses half the digits near 0 and pi, where the
            // images of an atom in a small cell lie exactly.
            const real dot = x1 * x2 + y1 * y2 + w1 * w2;
            const real crx = y1 * w2 - w1 * y2;
            const real cry = w1 * x2 - x1 * w2;
            const real crz = x1 * y2 - y1 * x2;
            const real crs = std::sqrt(crx * crx + cry * cry + crz * crz);
            const real r12 = r1 * r2;
            real cs = dot / r12;
            cs = cs > ONE ? ONE : cs;
            cs = cs < -ONE ? -ONE : cs;
            const real theta = std::atan2(crs, dot);

            real x = piInv2 * theta - ONE;
            x = x > ONE ? ONE : (x < -ONE ? -ONE : x);
            const real u = std::acos(x);

            real* data = &symmData[offset];
            const real wfc = w * fc1 * fc2;

            if (!withDiff)
            {
                chebyshevOrders(x, u, sizeAng, tk, nullptr);
                for (int k = 0; k < sizeAng; ++k)
                {
                    data[k] += wfc * tk[k];
                }
                continue;
            }

            chebyshevOrders(x, u, sizeAng, tk, dtk);

            // d theta / d cos, held finite at theta = 0 and pi
            real s = crs / r12;
            s = s > sMin ? s : sMin;
            const real dtdc = -ONE / s;

            // d cos / d d1 and d cos / d d2
            const real invr12 = invr1 * invr2;
            const real cr1 = cs * invr1 * invr1;
            const real cr2 = cs * invr2 * invr2;
            const real dc1x = x2 * invr12 - cr1 * x1;
            const real dc1y = y2 * invr12 - cr1 * y1;
            const real dc1z = w2 * invr12 - cr1 * w1;
            const real dc2x = x1 * invr12 - cr2 * x2;
            const real dc2y = y1 * invr12 - cr2 * y2;
            const real dc2z = w1 * invr12 - cr2 * w2;

            // g1 = T a1 + T' b1 and g2 = T a2 + T' b2 per coordinate
            const real a1 = w * fc2 * dfc1 * invr1;
            const real a2 = w * fc1 * dfc2 * invr2;
            const real bb = wfc * piInv2 * dtdc;

            const real a1x = a1 * x1, a1y = a1 * y1, a1z = a1 * w1;
            const real a2x = a2 * x2, a2y = a2 * y2, a2z = a2 * w2;
            const real b1x = bb * dc1x, b1y = bb * dc1y, b1z = bb * dc1z;
            const real b2x = bb * dc2x, b2y = bb * dc2y, b2z = bb * dc2z;
            const real a0x = a1x + a2x, a0y = a1y + a2y, a0z = a1z + a2z;
            const real b0x = b1x + b2x, b0y = b1y + b2y, b0z = b1z + b2z;

            real* d1x = &symmDiff[(3 * (1 + ineigh1) + 0) * numBasis + offset];
            real* d1y = &symmDiff[(3 * (1 + ineigh1) + 1) * numBasis + offset];
            real* d1z = &symmDiff[(3 * (1 + ineigh1) + 2) * numBasis + offset];
            real* d2x = &symmDiff[(3 * (1 + ineigh2) + 0) * numBasis + offset];
            real* d2y = &symmDiff[(3 * (1 + ineigh2) + 1) * numBasis + offset];
            real* d2z = &symmDiff[(3 * (1 + ineigh2) + 2) * numBasis + offset];
            real* d0x = &diff0[0][offset];
            real* d0y = &diff0[1][offset];
            real* d0z = &diff0[2][offset];

            for (int k = 0; k < sizeAng; ++k)
            {
                const real t = tk[k];
                const real dt = dtk[k];
                data[k] += wfc * t;
                d1x[k] += t * a1x + dt * b1x;
                d1y[k] += t * a1y + dt * b1y;
                d1z[k] += t * a1z + dt * b1z;
                d2x[k] += t * a2x + dt * b2x;
                d2y[k] += t * a2y + dt * b2y;
                d2z[k] += t * a2z + dt * b2z;
                d0x[k] -= t * a0x + dt * b0x;
                d0y[k] -= t * a0y + dt * b0y;
                d0z[k] -= t * a0z + dt * b0z;
            }
        }
    }
}

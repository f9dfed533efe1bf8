#include "SymmFuncBehler.h"

SymmFuncBehler::SymmFuncBehler(int numElems, bool tanhCutFunc, bool elemWeight, int sizeRad, int sizeAng,
                               real rcutRad, real rcutAng)
    : SymmFunc(numElems, tanhCutFunc, elemWeight)
{
    checkRadialAngular(sizeRad, sizeAng, rcutRad, rcutAng);

    this->sizeRad = sizeRad;
    this->sizeAng = sizeAng;

    const long long pairs = (long long) numElems * (numElems + 1) / 2;
    const long long numRad = elemWeight ? sizeRad : size_mul(sizeRad, numElems);
    const long long numAng = size_mul(2 * (long long) sizeAng, elemWeight ? 1 : pairs);

    this->numBasis = checkNumBasis(size_add(numRad, numAng));
    this->numRadBasis = (int) numRad;
    this->numAngBasis = (int) numAng;

    this->rcutRad = rcutRad;
    this->rcutAng = rcutAng;

    this->radiusEta = nullptr;
    this->radiusShift = nullptr;

    this->angleMod = false;
    this->angleEta = nullptr;
    this->angleZeta = nullptr;
    this->angleShift = nullptr;
}

SymmFuncBehler::~SymmFuncBehler()
{
    // NOP: the parameter arrays belong to the settings
}

void SymmFuncBehler::setRadiusData(const real* radiusEta, const real* radiusShift)
{
    if (this->sizeRad < 1)
    {
        return;
    }

    if (radiusEta == nullptr)
    {
        stop_by_error("radiusEta is null.");
    }

    if (radiusShift == nullptr)
    {
        stop_by_error("radiusShift is null.");
    }

    this->radiusEta = radiusEta;
    this->radiusShift = radiusShift;
}

void SymmFuncBehler::setAngleData(bool angleMod, const real* angleEta, const real* angleZeta, const real* angleShift)
{
    if (this->sizeAng < 1)
    {
        return;
    }

    if (angleEta == nullptr)
    {
        stop_by_error("angleEta is null.");
    }

    if (angleZeta == nullptr)
    {
        stop_by_error("angleZeta is null.");
    }

    if (angleShift == nullptr)
    {
        stop_by_error("angleShift is null.");
    }

    this->angleMod = angleMod;
    this->angleEta = angleEta;
    this->angleZeta = angleZeta;
    this->angleShift = angleShift;
}

void SymmFuncBehler::calculate(const Geometry* geometry, int iatom, real* symmData, real* symmDiff)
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

    // per-thread scratch: neighbour rows and per-function coefficients
    const int maxSize = sizeRad > sizeAng ? sizeRad : sizeAng;
    real* rows = symmfunc_scratch(0, (size_t) numNeighbors * POS_NEIGHBOR_MAX);
    real* coef0 = symmfunc_scratch(1, (size_t) maxSize);
    real* coef1 = symmfunc_scratch(2, (size_t) maxSize);
    real* coef2 = symmfunc_scratch(3, (size_t) maxSize);
    real* coef3 = symmfunc_scratch(4, (size_t) maxSize);
    real* expo = symmfunc_scratch(6, (size_t) maxSize);
    real* fact = symmfunc_scratch(7, (size_t) maxSize);

    this->fillPosNeighbor(geometry, iatom, rcutRad, sizeAng > 0 ? rcutAng : -ONE, rows);

    const NeighborEntry* neighbors = geometry->getNeighbors(iatom);

    // G2
    const real* eta1 = this->radiusEta;
    const real* rs1 = this->radiusShift;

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
        real* data = &symmData[offset];

        for (int k = 0; k < sizeRad; ++k)
        {
            const real dr = r - rs1[k];
            const real e = std::exp(-eta1[k] * dr * dr);
            data[k] += w * fc * e;
            coef0[k] = w * e * (dfc - ((real) 2) * eta1[k] * dr * fc);
        }

        if (!withDiff)
        {
            continue;
        }

        const real invr = ONE / r;
        const real ex = row[POS_NEIGHBOR_DX] * invr;
        const real ey = row[POS_NEIGHBOR_DY] * invr;
        const real ez = row[POS_NEIGHBOR_DZ] * invr;

        real* diffx = &symmDiff[(3 * (1 + ineigh) + 0) * numBasis + offset];
        real* diffy = &symmDiff[(3 * (1 + ineigh) + 1) * numBasis + offset];
        real* diffz = &symmDiff[(3 * (1 + ineigh) + 2) * numBasis + offset];
        real* ownx = &symmDiff[0 * numBasis + offset];
        real* owny = &symmDiff[1 * numBasis + offset];
        real* ownz = &symmDiff[2 * numBasis + offset];

        for (int k = 0; k < sizeRad; ++k)
        {
            const real g = coef0[k];
            diffx[k] += g * ex;
            diffy[k] += g * ey;
            diffz[k] += g * ez;
            ownx[k] -= g * ex;
            owny[k] -= g * ey;
            ownz[k] -= g * ez;
        }
    }

    if (numNeighbors < 2 || sizeAng < 1)
    {
        return;
    }

    // G3 or G4, lambda = +1 then -1
    const real* eta2 = this->angleEta;
    const real* zeta2 = this->angleZeta;
    const real* rs2 = this->angleShift;
    const bool withG3 = !this->angleMod;
    const real chiMin = (real) 1.0e-6;
    const real rcutAng2 = rcutAng * rcutAng;

    for (int k = 0; k < sizeAng; ++k)
    {
        fact[k] = (ONE - zeta2[k]) * std::log((real) 2);
    }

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
                offset = numRadBasis + (elem1 * (elem1 + 1) / 2 + elem2) * 2 * sizeAng;
            }

            const real x2 = row2[POS_NEIGHBOR_DX];
            const real y2 = row2[POS_NEIGHBOR_DY];
            const real w2 = row2[POS_NEIGHBOR_DZ];
            const real fc2 = row2[POS_NEIGHBOR_FC2];
            const real dfc2 = row2[POS_NEIGHBOR_DFC2];

            // neighbour-neighbour distance of G3, from image 1 to image 2
            const real x3 = x2 - x1;
            const real y3 = y2 - y1;
            const real w3 = w2 - w1;
            real r3 = ZERO;
            real fc3 = ONE;
            real dfc3 = ZERO;
            if (withG3)
            {
                const real rr3 = x3 * x3 + y3 * y3 + w3 * w3;
                if (!(rr3 < rcutAng2))
                {
                    continue;
                }
                r3 = std::sqrt(rr3);
                this->cutoffFunction(&fc3, &dfc3, r3, rcutAng);
            }

            const real cs = (x1 * x2 + y1 * y2 + w1 * w2) / (r1 * r2);
            const real ff = fc1 * fc2 * fc3;

            // the exponent of E of every parameter set, common to both lambdas
            for (int k = 0; k < sizeAng; ++k)
            {
                const real d1 = r1 - rs2[k];
                const real d2 = r2 - rs2[k];
                real ss = d1 * d1 + d2 * d2;
                if (withG3)
                {
                    const real d3 = r3 - rs2[k];
                    ss += d3 * d3;
                }
                expo[k] = -eta2[k] * ss;
            }

            const real invr1 = ONE / r1;
            const real invr2 = ONE / r2;
            const real invr3 = withG3 ? ONE / r3 : ZERO;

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

            const real ff1 = dfc1 * fc2 * fc3;
            const real ff2 = fc1 * dfc2 * fc3;
            const real ff3 = fc1 * fc2 * dfc3;

            for (int ilambda = 0; ilambda < 2; ++ilambda)
            {
                const real lambda = ilambda == 0 ? ONE : -ONE;
                const real chi = ONE + lambda * cs;
                if (chi < chiMin)
                {
                    continue;
                }

                const int offsetL = offset + ilambda * sizeAng;
                real* data = &symmData[offsetL];

                // P E = 2^(1 - zeta) chi^zeta exp(-eta S), as one exponential;
                // every derivative is a multiple of it
                const real logChi = std::log(chi);
                const real lambdaChi = lambda / chi;
                for (int k = 0; k < sizeAng; ++k)
                {
                    const real wpe = w * std::exp(zeta2[k] * logChi + fact[k] + expo[k]);
                    data[k] += wpe * ff;

                    // coefficients of d1, dcos/dd1, d2 and d3 (image 1 to image 2)
                    const real eta2k = ((real) 2) * eta2[k];
                    coef0[k] = wpe * (ff1 - ff * eta2k * (r1 - rs2[k])) * invr1;
                    coef1[k] = wpe * zeta2[k] * lambdaChi * ff;
                    coef2[k] = wpe * (ff2 - ff * eta2k * (r2 - rs2[k])) * invr2;
                    coef3[k] = withG3 ? wpe * (ff3 - ff * eta2k * (r3 - rs2[k])) * invr3 : ZERO;
                }

                if (!withDiff)
                {
                    continue;
                }

                real* d1x = &symmDiff[(3 * (1 + ineigh1) + 0) * numBasis + offsetL];
                real* d1y = &symmDiff[(3 * (1 + ineigh1) + 1) * numBasis + offsetL];
                real* d1z = &symmDiff[(3 * (1 + ineigh1) + 2) * numBasis + offsetL];
                real* d2x = &symmDiff[(3 * (1 + ineigh2) + 0) * numBasis + offsetL];
                real* d2y = &symmDiff[(3 * (1 + ineigh2) + 1) * numBasis + offsetL];
                real* d2z = &symmDiff[(3 * (1 + ineigh2) + 2) * numBasis + offsetL];
                real* d0x = &symmDiff[0 * numBasis + offsetL];
                real* d0y = &symmDiff[1 * numBasis + offsetL];
                real* d0z = &symmDiff[2 * numBasis + offsetL];

                for (int k = 0; k < sizeAng; ++k)
                {
                    const real a1 = coef0[k];
                    const real bb = coef1[k];
                    const real a2 = coef2[k];
                    const real hh = coef3[k];
                    const real g1x = a1 * x1 + bb * dc1x - hh * x3;
                    const real g1y = a1 * y1 + bb * dc1y - hh * y3;
                    const real g1z = a1 * w1 + bb * dc1z - hh * w3;
                    const real g2x = a2 * x2 + bb * dc2x + hh * x3;
                    const real g2y = a2 * y2 + bb * dc2y + hh * y3;
                    const real g2z = a2 * w2 + bb * dc2z + hh * w3;
                    d1x[k] += g1x;
                    d1y[k] += g1y;
                    d1z[k] += g1z;
                    d2x[k] += g2x;
                    d2y[k] += g2y;
                    d2z[k] += g2z;
                    d0x[k] -= g1x + g2x;
                    d0y[k] -= g1y + g2y;
                    d0z[k] -= g1z + g2z;
                }
            }
        }
    }

}

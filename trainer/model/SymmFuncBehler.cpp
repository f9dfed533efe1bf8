#include "SymmFuncBehler.h"
#include "SymmFuncVector.h"

#include <algorithm>

SymmFuncBehler::SymmFuncBehler(int numElems, bool tanhCutFunc, bool elemWeight, int sizeRad, int sizeAng,
                               real rcutRad, real rcutAng)
    : SymmFunc(numElems, tanhCutFunc, elemWeight)
{
    checkRadialAngular(sizeRad, sizeAng, rcutRad, rcutAng);

    this->sizeRad = sizeRad;
    this->sizeAng = sizeAng;

    if (elemWeight)
    {
        this->numRadBasis = sizeRad;
        this->numAngBasis = 2 * sizeAng;
    }
    else
    {
        this->numRadBasis = sizeRad * numElems;
        this->numAngBasis = 2 * sizeAng * (numElems * (numElems + 1) / 2);
    }

    this->numBasis = this->numRadBasis + this->numAngBasis;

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

    real* rows = symmfunc_scratch(0, (size_t) numNeighbors * POS_NEIGHBOR_MAX);
    this->fillPosNeighbor(geometry, iatom, this->rcutRad, this->sizeAng > 0 ? this->rcutAng : -ONE, rows);

    this->radialFunctions(geometry, iatom, numNeighbors, rows, symmData, symmDiff);

    if (numNeighbors >= 2 && this->sizeAng > 0)
    {
        this->angularFunctions(geometry, iatom, numNeighbors, rows, symmData, symmDiff);
    }

    if (symmDiff != nullptr)
    {
        ownRowsFromNeighbors(symmDiff, numNeighbors, this->numBasis);
    }
}

// G2, one neighbour at a time, the functions side by side in the lanes.
void SymmFuncBehler::radialFunctions(const Geometry* geometry, int iatom, int numNeighbors, const real* rows,
                                     real* symmData, real* symmDiff) const
{
    const int numBasis = this->numBasis;
    const int sizeRad = this->sizeRad;
    const int sizePad = sfv_round_up(sizeRad);
    const NeighborEntry* neighbors = geometry->getNeighbors(iatom);

    // parameters padded to whole vectors (eta 0 in the padding)
    real* eta = symmfunc_scratch(1, (size_t) 2 * sizePad);
    real* shift = eta + sizePad;
    for (int k = 0; k < sizePad; ++k)
    {
        eta[k] = k < sizeRad ? this->radiusEta[k] : ZERO;
        shift[k] = k < sizeRad ? this->radiusShift[k] : ZERO;
    }

    for (int ineigh = 0; ineigh < numNeighbors; ++ineigh)
    {
        const real* row = &rows[ineigh * POS_NEIGHBOR_MAX];
        const real r = row[POS_NEIGHBOR_R];
        if (!(r < this->rcutRad))
        {
            continue;
        }

        const int jatom = neighbors[ineigh][0];
        const real w = this->elemWeight ? (real) geometry->getAtomNum(jatom) : ONE;
        const int offset = this->elemWeight ? 0 : geometry->getElement(jatom) * sizeRad;

        const real wfc = w * row[POS_NEIGHBOR_FC1];
        const real wdfc = w * row[POS_NEIGHBOR_DFC1];
        const real invr = ONE / r;
        const real ex = row[POS_NEIGHBOR_DX] * invr;
        const real ey = row[POS_NEIGHBOR_DY] * invr;
        const real ez = row[POS_NEIGHBOR_DZ] * invr;

        real* data = &symmData[offset];
        real* diffx = nullptr;
        real* diffy = nullptr;
        real* diffz = nullptr;
        if (symmDiff != nullptr)
        {
            diffx = &symmDiff[(size_t) (3 * (1 + ineigh) + 0) * numBasis + offset];
            diffy = diffx + numBasis;
            diffz = diffy + numBasis;
        }

        for (int k0 = 0; k0 < sizeRad; k0 += SFV_LANES)
        {
            // E = exp(-eta (r - Rs)^2); value w fc E, slope w E (fc' - 2 eta (r - Rs) fc)
            const sfv_real etak = sfv_load(&eta[k0]);
            const sfv_real dr = r - sfv_load(&shift[k0]);
            const sfv_real e = sfv_exp(-(etak * dr * dr));
            const sfv_real value = wfc * e;
            const sfv_real slope = e * (wdfc - ((real) 2) * etak * dr * wfc);

            const int n = std::min(SFV_LANES, sizeRad - k0);
            for (int l = 0; l < n; ++l)
            {
                data[k0 + l] += value[l];
            }
            if (diffx != nullptr)
            {
                for (int l = 0; l < n; ++l)
                {
                    diffx[k0 + l] += slope[l] * ex;
                    diffy[k0 + l] += slope[l] * ey;
                    diffz[k0 + l] += slope[l] * ez;
                }
            }
        }
    }
}

namespace
{

// The angular parameter sets grouped by what their factors share: sets with
// one (eta, Rs) share the Gaussian exp(-eta (r - Rs)^2) of every distance,
// sets with one zeta share the power of chi.
struct AngularGroups
{
    int numGauss;
    int numZeta;
    int* gaussOf;  // [sizeAng]
    int* zetaOf;   // [sizeAng]
    int* zetaInt;  // [numZeta]: zeta as a whole number, or -1
    real* gaussEta;  // [numGauss]
    real* gaussShift;
    real* zetaValue;  // [numZeta]
    real* zetaScale;  // [numZeta]: 2^(1 - zeta)
};

void groupAngularSets(int sizeAng, const real* eta, const real* zeta, const real* shift, AngularGroups& groups)
{
    groups.numGauss = 0;
    groups.numZeta = 0;
    for (int k = 0; k < sizeAng; ++k)
    {
        int g = 0;
        while (g < groups.numGauss && !(groups.gaussEta[g] == eta[k] && groups.gaussShift[g] == shift[k]))
        {
            ++g;
        }
        if (g == groups.numGauss)
        {
            groups.gaussEta[g] = eta[k];
            groups.gaussShift[g] = shift[k];
            groups.numGauss++;
        }
        groups.gaussOf[k] = g;

        int z = 0;
        while (z < groups.numZeta && !(groups.zetaValue[z] == zeta[k]))
        {
            ++z;
        }
        if (z == groups.numZeta)
        {
            groups.zetaValue[z] = zeta[k];
            groups.zetaScale[z] = std::pow((real) 2, ONE - zeta[k]);
            const bool whole = zeta[k] == std::floor(zeta[k]) && zeta[k] >= ONE && zeta[k] <= (real) 64;
            groups.zetaInt[z] = whole ? (int) zeta[k] : -1;
            groups.numZeta++;
        }
        groups.zetaOf[k] = z;
    }
}

// The neighbour entries within the angular cut-off as columns (one array
// per quantity, one lane per entry), padded to whole vectors with entries
// that take part in nothing.
struct AngularNeighbors
{
    int count;
    int stride;     // padded length of every array
    int* entry;     // index in the neighbour list
    int* elemStart; // [numElems + 1]: the entries of element e are elemStart[e] .. elemStart[e + 1] - 1
    real* x;
    real* y;
    real* z;
    real* r;
    real* invr;
    real* fc;
    real* dfc;
    real* atomNum;
    real* gauss;  // [numGauss][stride]: exp(-eta (r - Rs)^2)
    real* slope;  // [numGauss][stride]: -2 eta (r - Rs)
};

}

// G3 / G4 over the unordered pairs of neighbour entries. For each entry j,
// its partners m (the entries before it, grouped by element, and for G3 only
// those within the cut-off of j) go through the lanes. Every function of a
// pair adds its value V and contributes to the derivative rows
//   row j += A1 d_j + B d_m,   row m += A2 d_m + B d_j,
// so per entry and function it suffices to collect the coefficient of its own
// vector (coefD) and the sum of the other vectors' terms (coefX, coefY,
// coefZ); the rows are assembled from these at the end. The per-pair results
// of all functions of one entry are kept side by side and then turned
// around, a few pairs and functions at a time, to be added in rows.
void SymmFuncBehler::angularFunctions(const Geometry* geometry, int iatom, int numNeighbors, const real* rows,
                                      real* symmData, real* symmDiff) const
{
    const int L = SFV_LANES;
    const int numElems = this->numElems;
    const int sizeAng = this->sizeAng;
    const int numRadBasis = this->numRadBasis;
    const int numAngBasis = this->numAngBasis;
    const bool elemWeight = this->elemWeight;
    const bool withG3 = !this->angleMod;
    const bool withDiff = symmDiff != nullptr;
    const real rcutAng = this->rcutAng;
    const real rcutAng2 = rcutAng * rcutAng;
    const NeighborEntry* neighbors = geometry->getNeighbors(iatom);

    // parameter groups
    AngularGroups groups;
    int* ints = symmfunc_scratch_int(1, (size_t) 3 * sizeAng + numElems + 2 + (size_t) 3 * numNeighbors + L);
    groups.gaussOf = ints;
    groups.zetaOf = groups.gaussOf + sizeAng;
    groups.zetaInt = groups.zetaOf + sizeAng;
    real* params = symmfunc_scratch(2, (size_t) 4 * sizeAng);
    groups.gaussEta = params;
    groups.gaussShift = params + sizeAng;
    groups.zetaValue = params + 2 * sizeAng;
    groups.zetaScale = params + 3 * sizeAng;
    groupAngularSets(sizeAng, this->angleEta, this->angleZeta, this->angleShift, groups);
    const int numGauss = groups.numGauss;
    const int numZeta = groups.numZeta;

    // the entries within the cut-off, grouped by element (in list order
    // within an element); element weighting needs no grouping
    AngularNeighbors nb;
    nb.elemStart = groups.zetaInt + sizeAng;
    nb.entry = nb.elemStart + numElems + 2;
    int* elemOf = nb.entry + numNeighbors;
    int* partner = elemOf + numNeighbors;
    for (int e = 0; e <= numElems; ++e)
    {
        nb.elemStart[e] = 0;
    }
    int count = 0;
    for (int ineigh = 0; ineigh < numNeighbors; ++ineigh)
    {
        if (rows[ineigh * POS_NEIGHBOR_MAX + POS_NEIGHBOR_R] < rcutAng)
        {
            elemOf[ineigh] = elemWeight ? 0 : geometry->getElement(neighbors[ineigh][0]);
            nb.elemStart[elemOf[ineigh] + 1]++;
            count++;
        }
        else
        {
            elemOf[ineigh] = -1;
        }
    }
    if (count < 2)
    {
        return;
    }
    for (int e = 0; e < numElems; ++e)
    {
        nb.elemStart[e + 1] += nb.elemStart[e];
    }

    const int stride = sfv_round_up(count) + L;
    nb.count = count;
    nb.stride = stride;

    real* columns = symmfunc_scratch(3, (size_t) (8 + 2 * numGauss) * stride);
    nb.x = columns;
    nb.y = nb.x + stride;
    nb.z = nb.y + stride;
    nb.r = nb.z + stride;
    nb.invr = nb.r + stride;
    nb.fc = nb.invr + stride;
    nb.dfc = nb.fc + stride;
    nb.atomNum = nb.dfc + stride;
    nb.gauss = nb.atomNum + stride;
    nb.slope = nb.gauss + (size_t) numGauss * stride;

    {
        // place of each entry: counting sort by element
        int fill[64];
        int* place = numElems + 1 <= 64 ? fill : symmfunc_scratch_int(2, (size_t) numElems + 1);
        for (int e = 0; e <= numElems; ++e)
        {
            place[e] = e < numElems ? nb.elemStart[e] : 0;
        }
        for (int ineigh = 0; ineigh < numNeighbors; ++ineigh)
        {
            if (elemOf[ineigh] < 0)
            {
                continue;
            }
            const int n = place[elemOf[ineigh]]++;
            const real* row = &rows[ineigh * POS_NEIGHBOR_MAX];
            nb.entry[n] = ineigh;
            nb.x[n] = row[POS_NEIGHBOR_DX];
            nb.y[n] = row[POS_NEIGHBOR_DY];
            nb.z[n] = row[POS_NEIGHBOR_DZ];
            nb.r[n] = row[POS_NEIGHBOR_R];
            nb.invr[n] = ONE / row[POS_NEIGHBOR_R];
            nb.fc[n] = row[POS_NEIGHBOR_FC2];
            nb.dfc[n] = row[POS_NEIGHBOR_DFC2];
            nb.atomNum[n] = (real) geometry->getAtomNum(neighbors[ineigh][0]);
        }
        // padding: an entry that takes part in nothing
        for (int n = count; n < stride; ++n)
        {
            nb.x[n] = nb.y[n] = nb.z[n] = ZERO;
            nb.r[n] = nb.invr[n] = ONE;
            nb.fc[n] = nb.dfc[n] = ZERO;
            nb.atomNum[n] = ONE;
        }
        for (int g = 0; g < numGauss; ++g)
        {
            const real eta = groups.gaussEta[g];
            const real shift = groups.gaussShift[g];
            real* gauss = &nb.gauss[(size_t) g * stride];
            real* slope = &nb.slope[(size_t) g * stride];
            for (int n = 0; n < stride; n += L)
            {
                const sfv_real dr = sfv_load(&nb.r[n]) - shift;
                sfv_store(&gauss[n], sfv_exp(-(eta * dr * dr)));
                sfv_store(&slope[n], ((real) -2) * eta * dr);
            }
        }
    }

    // per-entry coefficients of the derivative rows, [entry][column]; row
    // count is the target of the padding lanes
    const int colStride = sfv_round_up(numAngBasis) + L;
    real* coefD = nullptr;
    real* coefX = nullptr;
    real* coefY = nullptr;
    real* coefZ = nullptr;
    if (withDiff)
    {
        const size_t size = (size_t) (count + 1) * colStride;
        coefD = symmfunc_scratch(4, 4 * size);
        coefX = coefD + size;
        coefY = coefX + size;
        coefZ = coefY + size;
        std::memset(coefD, 0, 4 * size * sizeof(real));
    }

    // the partners of one entry: their columns, then the per-pair quantities
    const int numLZ = 2 * numZeta;
    real* pairs = symmfunc_scratch(5, (size_t) (11 + 6 * numGauss + 2 * numLZ) * stride);
    real* qX = pairs;
    real* qY = qX + stride;
    real* qZ = qY + stride;
    real* qInv = qZ + stride;
    real* qFc = qInv + stride;
    real* qDfc = qFc + stride;
    real* qAtomNum = qDfc + stride;
    real* qGauss = qAtomNum + stride;                 // [numGauss][stride]
    real* qSlope = qGauss + (size_t) numGauss * stride;
    real* pF = qSlope + (size_t) numGauss * stride;
    real* pCr1 = pF + stride;
    real* pCr2 = pCr1 + stride;
    real* pInv12 = pCr2 + stride;
    real* pE = pInv12 + stride;                       // [numGauss][stride]
    real* pH1 = pE + (size_t) numGauss * stride;
    real* pH2 = pH1 + (size_t) numGauss * stride;
    real* pG3 = pH2 + (size_t) numGauss * stride;
    real* pPW = pG3 + (size_t) numGauss * stride;     // [2 numZeta][stride]: q chi^zeta, lambda-major
    real* pZL = pPW + (size_t) numLZ * stride;        // zeta lambda / chi

    // per-pair results by function, [function][pair]
    const int numFunc = 2 * sizeAng;
    const int funcPad = sfv_round_up(numFunc);
    real* results = withDiff ? symmfunc_scratch(6, (size_t) 4 * funcPad * stride) : nullptr;
    real* tV = results;
    real* tA1 = withDiff ? tV + (size_t) funcPad * stride : nullptr;
    real* tA2 = withDiff ? tA1 + (size_t) funcPad * stride : nullptr;
    real* tB = withDiff ? tA2 + (size_t) funcPad * stride : nullptr;
    if (withDiff)
    {
        // the rows of the padding functions stay zero
        std::memset(tV + (size_t) numFunc * stride, 0, (size_t) (funcPad - numFunc) * stride * sizeof(real));
        std::memset(tA1 + (size_t) numFunc * stride, 0, (size_t) (funcPad - numFunc) * stride * sizeof(real));
        std::memset(tA2 + (size_t) numFunc * stride, 0, (size_t) (funcPad - numFunc) * stride * sizeof(real));
        std::memset(tB + (size_t) numFunc * stride, 0, (size_t) (funcPad - numFunc) * stride * sizeof(real));
    }

    // where each function finds its Gaussian and its power of chi
    int* funcGauss = symmfunc_scratch_int(3, (size_t) 2 * numFunc);
    int* funcZeta = funcGauss + numFunc;
    for (int f = 0; f < numFunc; ++f)
    {
        const int il = f / sizeAng;
        const int k = f % sizeAng;
        funcGauss[f] = groups.gaussOf[k] * stride;
        funcZeta[f] = (il * numZeta + groups.zetaOf[k]) * stride;
    }

    const real chiMin = (real) 1.0e-6;
    const sfv_real zero = sfv_set(ZERO);

    for (int jn = 0; jn < count; ++jn)
    {
        const real xj = nb.x[jn], yj = nb.y[jn], zj = nb.z[jn];
        const real invj = nb.invr[jn];
        const real fcj = nb.fc[jn], dfcj = nb.dfc[jn];
        const real zatj = nb.atomNum[jn];
        int elemj = 0;
        while (nb.elemStart[elemj + 1] <= jn)
        {
            ++elemj;
        }

        // partners: every entry of a smaller element, and the earlier entries
        // of this element
        for (int elemm = 0; elemm <= elemj; ++elemm)
        {
            const int m0 = nb.elemStart[elemm];
            const int m1 = elemm == elemj ? jn : nb.elemStart[elemm + 1];
            if (m1 <= m0)
            {
                continue;
            }
            const int block = elemWeight ? 0 : elemj * (elemj + 1) / 2 + elemm;

            // the partners that count: for G3, the third side within the
            // cut-off; padded with the entry that takes part in nothing
            int numPairs = 0;
            for (int m = m0; m < m1; ++m)
            {
                partner[numPairs] = m;
                if (withG3)
                {
                    const real dx = nb.x[m] - xj, dy = nb.y[m] - yj, dz = nb.z[m] - zj;
                    numPairs += dx * dx + dy * dy + dz * dz < rcutAng2 ? 1 : 0;
                }
                else
                {
                    numPairs++;
                }
            }
            if (numPairs == 0)
            {
                continue;
            }
            const int pairPad = sfv_round_up(numPairs);
            for (int t = numPairs; t < pairPad; ++t)
            {
                partner[t] = count;
            }
            for (int t = 0; t < pairPad; ++t)
            {
                const int m = partner[t];
                qX[t] = nb.x[m];
                qY[t] = nb.y[m];
                qZ[t] = nb.z[m];
                qInv[t] = nb.invr[m];
                qFc[t] = nb.fc[m];
                qDfc[t] = nb.dfc[m];
                qAtomNum[t] = nb.atomNum[m];
                for (int g = 0; g < numGauss; ++g)
                {
                    qGauss[(size_t) g * stride + t] = nb.gauss[(size_t) g * stride + m];
                    qSlope[(size_t) g * stride + t] = nb.slope[(size_t) g * stride + m];
                }
            }

            // the pair itself: angle, third side, cut-off products
            for (int t = 0; t < pairPad; t += L)
            {
                const sfv_real xm = sfv_load(&qX[t]);
                const sfv_real ym = sfv_load(&qY[t]);
                const sfv_real zm = sfv_load(&qZ[t]);
                const sfv_real invm = sfv_load(&qInv[t]);
                const sfv_real fcm = sfv_load(&qFc[t]);
                const sfv_real dfcm = sfv_load(&qDfc[t]);

                const sfv_int valid = sfv_lane_index(t) < numPairs;
                const sfv_real inv12 = invj * invm;
                const sfv_real cs = (xj * xm + yj * ym + zj * zm) * inv12;

                sfv_real fc3 = sfv_set(ONE);
                sfv_real dfc3 = zero;
                sfv_real r3 = sfv_set(ONE);
                if (withG3)
                {
                    const sfv_real dx = xm - xj, dy = ym - yj, dz = zm - zj;
                    r3 = sfv_select(valid, sfv_sqrt(dx * dx + dy * dy + dz * dz), sfv_set(ONE));
                    if (this->tanhCutFunc)
                    {
                        for (int l = 0; l < L; ++l)
                        {
                            real f, df;
                            this->cutoffFunction(&f, &df, r3[l], rcutAng);
                            fc3[l] = f;
                            dfc3[l] = df;
                        }
                    }
                    else
                    {
                        sfv_cutoff_cos(r3, rcutAng, &fc3, &dfc3);
                    }
                }

                const sfv_real w = elemWeight ? sfv_sqrt(zatj * sfv_load(&qAtomNum[t])) : sfv_set(ONE);
                const sfv_real F = sfv_select(valid, w * (fcj * fcm * fc3), zero);
                const sfv_real F1 = sfv_select(valid, w * (dfcj * fcm * fc3), zero);
                const sfv_real F2 = sfv_select(valid, w * (fcj * dfcm * fc3), zero);
                const sfv_real F3 = sfv_select(valid, w * (fcj * fcm * dfc3), zero);
                const sfv_real inv3 = ONE / r3;

                sfv_store(&pF[t], F);
                sfv_store(&pCr1[t], cs * invj * invj);
                sfv_store(&pCr2[t], cs * invm * invm);
                sfv_store(&pInv12[t], inv12);

                // Gaussians of the three sides and the radial parts of the slopes
                for (int g = 0; g < numGauss; ++g)
                {
                    const size_t at = (size_t) g * stride + t;
                    const real* gaussj = &nb.gauss[(size_t) g * stride];
                    const real* slopej = &nb.slope[(size_t) g * stride];
                    sfv_real e = gaussj[jn] * sfv_load(&qGauss[at]);
                    sfv_real g3 = zero;
                    if (withG3)
                    {
                        const real eta = groups.gaussEta[g];
                        const sfv_real d3 = r3 - groups.gaussShift[g];
                        e = e * sfv_exp(-(eta * d3 * d3));
                        g3 = (F3 + F * (((real) -2) * eta * d3)) * inv3;
                    }
                    sfv_store(&pE[at], e);
                    sfv_store(&pH1[at], (F1 + F * slopej[jn]) * invj + g3);
                    sfv_store(&pH2[at], (F2 + F * sfv_load(&qSlope[at])) * invm + g3);
                    sfv_store(&pG3[at], g3);
                }

                // powers of chi = 1 + lambda cos, with 2^(1 - zeta); nothing
                // for chi below chiMin
                for (int il = 0; il < 2; ++il)
                {
                    const real lambda = il == 0 ? ONE : -ONE;
                    const sfv_real chi = ONE + lambda * cs;
                    const sfv_int low = chi < chiMin;
                    const sfv_real chis = sfv_select(low, sfv_set(ONE), chi);
                    for (int z = 0; z < numZeta; ++z)
                    {
                        sfv_real pw;
                        if (groups.zetaInt[z] > 0)
                        {
                            pw = sfv_pow_int(chis, groups.zetaInt[z]);
                        }
                        else
                        {
                            for (int l = 0; l < L; ++l)
                            {
                                pw[l] = std::pow(chis[l], groups.zetaValue[z]);
                            }
                        }
                        const size_t at = (size_t) (il * numZeta + z) * stride + t;
                        sfv_store(&pPW[at], sfv_select(low, zero, groups.zetaScale[z] * pw));
                        sfv_store(&pZL[at], (lambda * groups.zetaValue[z]) / chis);
                    }
                }
            }

            const int colFirst = block * numFunc;
            if (!withDiff)
            {
                for (int f = 0; f < numFunc; ++f)
                {
                    const real* E = &pE[funcGauss[f]];
                    const real* PW = &pPW[funcZeta[f]];
                    sfv_real sumV = zero;
                    for (int t = 0; t < pairPad; t += L)
                    {
                        sumV += sfv_load(&PW[t]) * (sfv_load(&E[t]) * sfv_load(&pF[t]));
                    }
                    symmData[numRadBasis + colFirst + f] += sfv_sum(sumV);
                }
                continue;
            }

            // every function over the pairs: V, A1, A2 and B
            for (int f = 0; f < numFunc; ++f)
            {
                const size_t atG = funcGauss[f];
                const size_t atZ = funcZeta[f];
                const real* E = &pE[atG];
                const real* H1 = &pH1[atG];
                const real* H2 = &pH2[atG];
                const real* G3 = &pG3[atG];
                const real* PW = &pPW[atZ];
                const real* ZL = &pZL[atZ];
                real* V = &tV[(size_t) f * stride];
                real* A1 = &tA1[(size_t) f * stride];
                real* A2 = &tA2[(size_t) f * stride];
                real* B = &tB[(size_t) f * stride];

                for (int t = 0; t < pairPad; t += L)
                {
                    const sfv_real wpe = sfv_load(&PW[t]) * sfv_load(&E[t]);
                    const sfv_real v = wpe * sfv_load(&pF[t]);
                    const sfv_real c1 = v * sfv_load(&ZL[t]);
                    sfv_store(&V[t], v);
                    sfv_store(&A1[t], wpe * sfv_load(&H1[t]) - c1 * sfv_load(&pCr1[t]));
                    sfv_store(&A2[t], wpe * sfv_load(&H2[t]) - c1 * sfv_load(&pCr2[t]));
                    sfv_store(&B[t], c1 * sfv_load(&pInv12[t]) - wpe * sfv_load(&G3[t]));
                }
            }

            // turned around: for a few functions at a time, pair by pair
            for (int f0 = 0; f0 < numFunc; f0 += L)
            {
                const int col = colFirst + f0;
                sfv_real sumV = zero, sumA = zero, sumX = zero, sumY = zero, sumZ = zero;

                for (int t0 = 0; t0 < pairPad; t0 += L)
                {
                    sfv_real v[L], a1[L], a2[L], b[L];
                    for (int i = 0; i < L; ++i)
                    {
                        const size_t at = (size_t) (f0 + i) * stride + t0;
                        v[i] = sfv_load(&tV[at]);
                        a1[i] = sfv_load(&tA1[at]);
                        a2[i] = sfv_load(&tA2[at]);
                        b[i] = sfv_load(&tB[at]);
                    }
                    sfv_transpose(v);
                    sfv_transpose(a1);
                    sfv_transpose(a2);
                    sfv_transpose(b);

                    for (int i = 0; i < L; ++i)
                    {
                        const int t = t0 + i;
                        sumV += v[i];
                        sumA += a1[i];
                        sumX += b[i] * qX[t];
                        sumY += b[i] * qY[t];
                        sumZ += b[i] * qZ[t];

                        const size_t at = (size_t) partner[t] * colStride + col;
                        sfv_store(&coefD[at], sfv_load(&coefD[at]) + a2[i]);
                        sfv_store(&coefX[at], sfv_load(&coefX[at]) + b[i] * xj);
                        sfv_store(&coefY[at], sfv_load(&coefY[at]) + b[i] * yj);
                        sfv_store(&coefZ[at], sfv_load(&coefZ[at]) + b[i] * zj);
                    }
                }

                const int n = std::min(L, numFunc - f0);
                for (int l = 0; l < n; ++l)
                {
                    symmData[numRadBasis + col + l] += sumV[l];
                }
                const size_t at = (size_t) jn * colStride + col;
                sfv_store(&coefD[at], sfv_load(&coefD[at]) + sumA);
                sfv_store(&coefX[at], sfv_load(&coefX[at]) + sumX);
                sfv_store(&coefY[at], sfv_load(&coefY[at]) + sumY);
                sfv_store(&coefZ[at], sfv_load(&coefZ[at]) + sumZ);
            }
        }
    }

    if (!withDiff)
    {
        return;
    }

    // rows of the entries: coefD d + (coefX, coefY, coefZ)
    const int numBasis = this->numBasis;
    for (int n = 0; n < count; ++n)
    {
        const real d[3] = {nb.x[n], nb.y[n], nb.z[n]};
        const real* other[3] = {coefX, coefY, coefZ};
        const real* cD = &coefD[(size_t) n * colStride];
        for (int c = 0; c < 3; ++c)
        {
            real* row = &symmDiff[(size_t) (3 * (1 + nb.entry[n]) + c) * numBasis + numRadBasis];
            const real* cO = &other[c][(size_t) n * colStride];
            for (int col = 0; col < numAngBasis; ++col)
            {
                row[col] += cD[col] * d[c] + cO[col];
            }
        }
    }
}

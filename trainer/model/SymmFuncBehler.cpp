#include "SymmFuncBehler.h"
#include "SymmFuncPairs.h"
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
    this->calculateRadialAngular(geometry, iatom, symmData, symmDiff, this->rcutRad, this->rcutAng, this->sizeAng > 0,
                                 &SymmFuncBehler::radialFunctions, &SymmFuncBehler::angularFunctions);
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

}

// G3 / G4 over the unordered pairs of neighbour entries (SymmFuncPairs): for
// each entry j, its partners m of one element at a time (for G3 only those
// within the cut-off of j) go through the lanes.
void SymmFuncBehler::angularFunctions(const Geometry* geometry, int iatom, int numNeighbors, const real* rows,
                                      real* symmData, real* symmDiff) const
{
    const int L = SFV_LANES;
    const int sizeAng = this->sizeAng;
    const bool elemWeight = this->elemWeight;
    const bool withG3 = !this->angleMod;
    const bool withDiff = symmDiff != nullptr;
    const real rcutAng = this->rcutAng;

    // parameter groups
    AngularGroups groups;
    int* ints = symmfunc_scratch_int(3, (size_t) 7 * sizeAng);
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

    // the entries, with the Gaussian exp(-eta (r - Rs)^2) of each group and
    // its slope factor -2 eta (r - Rs) as extra columns
    SymmFuncPairs pairs;
    const int count = pairs.collect(geometry, iatom, numNeighbors, rows, rcutAng, elemWeight, this->numElems,
                                    2 * numGauss);
    if (count < 2)
    {
        return;
    }
    const int stride = pairs.getStride();
    for (int g = 0; g < numGauss; ++g)
    {
        const real eta = groups.gaussEta[g];
        const real shift = groups.gaussShift[g];
        real* gauss = pairs.extra(2 * g);
        real* slope = pairs.extra(2 * g + 1);
        for (int n = 0; n < count; n += L)
        {
            const sfv_real dr = sfv_load(&pairs.r[n]) - shift;
            sfv_store(&gauss[n], sfv_exp(-(eta * dr * dr)));
            sfv_store(&slope[n], ((real) -2) * eta * dr);
        }
    }

    const int numFunc = 2 * sizeAng;
    pairs.prepare(numFunc, this->numAngBasis, withDiff);

    // per-pair quantities of one group of partners
    const int numLZ = 2 * numZeta;
    real* perPair = symmfunc_scratch(7, (size_t) (4 + 4 * numGauss + 2 * numLZ) * stride);
    real* pF = perPair;
    real* pCr1 = pF + stride;
    real* pCr2 = pCr1 + stride;
    real* pInv12 = pCr2 + stride;
    real* pE = pInv12 + stride;                       // [numGauss][stride]
    real* pH1 = pE + (size_t) numGauss * stride;
    real* pH2 = pH1 + (size_t) numGauss * stride;
    real* pG3 = pH2 + (size_t) numGauss * stride;
    real* pPW = pG3 + (size_t) numGauss * stride;     // [2 numZeta][stride]: q chi^zeta, lambda-major
    real* pZL = pPW + (size_t) numLZ * stride;        // zeta lambda / chi

    // where each function finds its Gaussian and its power of chi
    int* funcGauss = groups.zetaInt + sizeAng;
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
    real* angularData = &symmData[this->numRadBasis];

    pairs.forEachGroup(withG3, rcutAng, angularData, [&](int jn, int numPairs) {
            const SymmFuncPairs::Entry j = pairs.entryOf(jn);

            // the pair itself: angle, third side, cut-off products
            for (int t = 0; t < numPairs; t += L)
            {
                const SymmFuncPairs::Partners m = pairs.partnersAt(t, numPairs);
                const sfv_real inv12 = j.invr * m.invr;
                const sfv_real cs = (j.x * m.x + j.y * m.y + j.z * m.z) * inv12;

                sfv_real fc3 = sfv_set(ONE);
                sfv_real dfc3 = zero;
                sfv_real r3 = sfv_set(ONE);
                if (withG3)
                {
                    const sfv_real dx = m.x - j.x, dy = m.y - j.y, dz = m.z - j.z;
                    r3 = sfv_select(m.valid, sfv_sqrt(dx * dx + dy * dy + dz * dz), sfv_set(ONE));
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

                const sfv_real w = elemWeight ? sfv_sqrt(j.atomNum * m.atomNum) : sfv_set(ONE);
                const sfv_real F = sfv_select(m.valid, w * (j.fc * m.fc * fc3), zero);
                const sfv_real F1 = sfv_select(m.valid, w * (j.dfc * m.fc * fc3), zero);
                const sfv_real F2 = sfv_select(m.valid, w * (j.fc * m.dfc * fc3), zero);
                const sfv_real F3 = sfv_select(m.valid, w * (j.fc * m.fc * dfc3), zero);
                const sfv_real inv3 = ONE / r3;

                sfv_store(&pF[t], F);
                sfv_store(&pCr1[t], cs * j.invr * j.invr);
                sfv_store(&pCr2[t], cs * m.invr * m.invr);
                sfv_store(&pInv12[t], inv12);

                // Gaussians of the three sides and the radial parts of the slopes
                for (int g = 0; g < numGauss; ++g)
                {
                    const size_t at = (size_t) g * stride + t;
                    sfv_real e = pairs.extra(2 * g)[jn] * sfv_load(&pairs.qExtra(2 * g)[t]);
                    sfv_real g3 = zero;
                    if (withG3)
                    {
                        const real eta = groups.gaussEta[g];
                        const sfv_real d3 = r3 - groups.gaussShift[g];
                        e = e * sfv_exp(-(eta * d3 * d3));
                        g3 = (F3 + F * (((real) -2) * eta * d3)) * inv3;
                    }
                    sfv_store(&pE[at], e);
                    sfv_store(&pH1[at], (F1 + F * pairs.extra(2 * g + 1)[jn]) * j.invr + g3);
                    sfv_store(&pH2[at], (F2 + F * sfv_load(&pairs.qExtra(2 * g + 1)[t])) * m.invr + g3);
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

            // every function over the pairs: V and, with derivatives, A1, A2, B
            for (int f = 0; f < numFunc; ++f)
            {
                const real* E = &pE[funcGauss[f]];
                const real* PW = &pPW[funcZeta[f]];
                real* V = &pairs.funcV[(size_t) f * stride];

                if (!withDiff)
                {
                    for (int t = 0; t < numPairs; t += L)
                    {
                        sfv_store(&V[t], sfv_load(&PW[t]) * sfv_load(&E[t]) * sfv_load(&pF[t]));
                    }
                    continue;
                }

                const real* H1 = &pH1[funcGauss[f]];
                const real* H2 = &pH2[funcGauss[f]];
                const real* G3 = &pG3[funcGauss[f]];
                const real* ZL = &pZL[funcZeta[f]];
                real* A1 = &pairs.funcA1[(size_t) f * stride];
                real* A2 = &pairs.funcA2[(size_t) f * stride];
                real* B = &pairs.funcB[(size_t) f * stride];

                for (int t = 0; t < numPairs; t += L)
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
        });

    if (withDiff)
    {
        pairs.finish(symmDiff, this->numBasis, this->numRadBasis);
    }
}

// Over- and under-coordination energies of every atom, from its corrected
// deviation less the lone pairs it lacks or has in excess.
#include "ReaxPot.h"
#include "ReaxPotMath.h"

#include <cmath>

namespace
{

// Keeps the over-coordination factor finite at a deviation of -Val.
const double REAX_OVER_EPS = 1.0e-8;

}

void ReaxPot::calculateOverCoordEnergy()
{
    const ReaxParam& p = *this->param;
    const int n = this->numAtoms;
    const bool withOver = (this->terms & REAX_TERM_OVER_COORD) != 0;
    const bool withUnder = (this->terms & REAX_TERM_UNDER_COORD) != 0;

    this->dEdSlps.assign((size_t) n, 0.0);
    if (!withOver && !withUnder)
    {
        return;
    }

    this->overFactors.resize((size_t) n);
    this->overSums.assign((size_t) n, 0.0);
    // per atom, until the bond loop is done: dA/dDc, dE_un/dDc, dE_un/dS,
    // dDc/dDelta and dDc/dS
    this->overDerivs.resize(5 * (size_t) n);

    for (int i = 0; i < n; ++i)
    {
        const int I = this->elements[i];
        const double S = this->Slps[i];
        const double lack = p.n_lp_opt[I] - this->nlps[i];

        // c = 1 + p_over3 exp(p_over4 S): 1 / c and p_over3 exp(p_over4 S) / c
        double invC = 0.0, yC = 0.0;
        reax_logistic(p.p_over3 * std::exp(p.p_over4 * S), &invC, &yC);
        const double dc = this->Deltas_corr[i] - lack * invC;
        const double dDcdDelta = 1.0 + this->dnlpdDeltas[i] * invC;
        const double dDcdS = p.p_over4 * yC * invC * lack;

        // so = 1 / (1 + exp(p_over2 dc)), su = 1 - so
        double so = 0.0, su = 0.0;
        reax_logistic(std::exp(p.p_over2[I] * dc), &so, &su);

        double* d = &this->overDerivs[5 * i];
        d[3] = dDcdDelta;
        d[4] = dDcdS;

        if (withOver)
        {
            const double val = p.Val[I] + REAX_OVER_EPS;
            const double v = dc + val;
            const double A = dc / v * so;
            this->overFactors[i] = A;
            d[0] = val / (v * v) * so - p.p_over2[I] * su * A;
        }
        else
        {
            this->overFactors[i] = 0.0;
            d[0] = 0.0;
        }

        if (withUnder)
        {
            const double e6 = std::exp(p.p_over6 * dc);
            // z = p_over7 exp(p_over8 S): 1 / (1 + z) and z / (1 + z)
            double invZ = 0.0, zZ = 0.0;
            reax_logistic(p.p_over7 * std::exp(p.p_over8 * S), &invZ, &zZ);
            const double p5 = p.p_over5[I];
            this->energies[i] += -p5 * (1.0 - e6) * su * invZ;
            d[1] = -p5 * su * ((1.0 - e6) * p.p_over2[I] * so - p.p_over6 * e6) * invZ;
            d[2] = p.p_over8 * p5 * zZ * invZ * (1.0 - e6) * su;
        }
        else
        {
            d[1] = 0.0;
            d[2] = 0.0;
        }
    }

    for (int b = 0; b < this->numBonds; ++b)
    {
        const Pair& pair = this->pairs[this->bondPair[b]];
        const double overDe = this->bondTypes[this->bondType[b]].overDe;
        const double w = overDe * this->BOs_corr[3 * b];
        this->overSums[pair.i] += w;
        this->overSums[pair.j] += w;
        this->dEdBOs_corr[3 * b] += overDe * (this->overFactors[pair.i] + this->overFactors[pair.j]);
    }

    for (int i = 0; i < n; ++i)
    {
        const double* d = &this->overDerivs[5 * i];
        const double G = d[0] * this->overSums[i] + d[1];
        this->dEdSlps[i] = d[4] * G + d[2];
        this->dEdDeltas_corr[i] += d[3] * G;
        this->energies[i] += this->overFactors[i] * this->overSums[i];
    }
}

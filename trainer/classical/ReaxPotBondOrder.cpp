// Bond orders: uncorrected sigma, pi and double-pi bond orders of the pairs
// within the bond cut-off, their corrections for over-coordination and for
// 1-3 bonds, and the atoms' deviations from their valencies, with the
// derivatives that the forces need.
#include "ReaxPot.h"
#include "ReaxPotMath.h"

#include <cmath>

namespace
{

// Corrected bond orders below this are neglected.
const double REAX_BO_NEGLECT = 1.0e-10;

}

// The correction stage reads the bond list, BOs_raw and Deltas_raw that the raw stage fills, so
// the order of the two calls matters. Resizing leaves old values in the arrays; each stage sets
// its deviations anew before summing into them.
void ReaxPot::calculateBondOrder()
{
    const size_t n = (size_t) this->numAtoms;
    this->Deltas_raw.resize(n);
    this->Deltas_corr.resize(n);
    this->Deltas_e.resize(n);

    this->calculateBondOrderRaw();
    this->calculateBondOrderCorr();
}

void ReaxPot::calculateBondOrderRaw()
{
    const ReaxParam& p = *this->param;
    const int n = this->numAtoms;
    const double cut = p.BO_cut;
    // The cut is subtracted from sigma later, and this factor makes up for it: where the
    // exponential is 1, a cut of 0.001 gives 1.001 - 0.001 = 1.
    const double sigmaScale = 1.0 + cut;

    for (int i = 0; i < n; ++i)
    {
        // Starting from minus the valence leaves the deviation once the bonds are added: valence 4
        // and four bonds of 0.9 end at -0.4.
        this->Deltas_raw[i] = -p.Val[this->elements[i]];
    }

    // the uncorrected bond orders of every candidate pair: r, then sigma,
    // pi and double pi (sigma before the cut), then their slopes by r
    const int numCandidates = (int) this->numBondPairs;
    this->bondValues.resize(7 * (size_t) numCandidates);
    double* values = this->bondValues.data();

#pragma omp parallel for schedule(static) if (this->threaded)
    for (int k = 0; k < numCandidates; ++k)
    {
        const Pair& pair = this->pairs[this->bondPairs[k]];
        const BondType& t = this->bondTypes[this->elements[pair.i] * this->numElems + this->elements[pair.j]];
        double* v = &values[7 * (size_t) k];
        if (!t.listed)
        {
            // A negative distance marks a pair without bond parameters. The other six slots keep
            // stale numbers, so the collecting loop must test r before it reads them.
            v[0] = -1.0;
            continue;
        }

        const double r = std::sqrt(pair.rr);
        // One logarithm serves all three components, since exp(p (log r - log r0)) is the power (r
        // / r0)^p.
        const double logr = std::log(r);
        double bs = 0.0, ds = 0.0;
        double bp = 0.0, dp = 0.0;
        double bpp = 0.0, dpp = 0.0;

        if (t.withSigma)
        {
            const double c = t.p_bo1 * std::exp(t.p_bo2 * (logr - t.logR_sigma));
            bs = sigmaScale * std::exp(c);
            // Chain rule: the exponent c is a power of r, so dc/dr = p_bo2 c / r. The pi and
            // double-pi slopes have the same form.
            ds = t.p_bo2 * c * bs / r;
        }
        if (t.withPi)
        {
            const double c = t.p_bo3 * std::exp(t.p_bo4 * (logr - t.logR_pi));
            bp = std::exp(c);
            dp = t.p_bo4 * c * bp / r;
        }
        if (t.withPipi)
        {
            const double c = t.p_bo5 * std::exp(t.p_bo6 * (logr - t.logR_pipi));
            bpp = std::exp(c);
            dpp = t.p_bo6 * c * bpp / r;
        }

        v[0] = r;
        v[1] = bs;
        v[2] = bp;
        v[3] = bpp;
        v[4] = ds;
        v[5] = dp;
        v[6] = dpp;
    }

    // the bonds, in candidate order
    this->numBonds = 0;
    this->bondPair.clear();
    this->bondType.clear();
    this->bondLengths.clear();
    this->BOs_raw.clear();
    this->dBOdrs_raw.clear();

    for (int k = 0; k < numCandidates; ++k)
    {
        const double* v = &values[7 * (size_t) k];
        const double r = v[0];
        if (r < 0.0)
        {
            continue;
        }
        const double bs = v[1];
        const double bp = v[2];
        const double bpp = v[3];
        // The test uses sigma before the subtraction, and its negated form also drops a pair whose
        // sum is NaN. Sigma alone may end below zero: with a cut of 0.001, bs = 0.0004 and bp =
        // 0.002 pass, leaving sigma -0.0006 and a total of 0.0014.
        if (!(bs + bp + bpp >= cut))
        {
            continue;
        }

        const int ipair = this->bondPairs[k];
        const Pair& pair = this->pairs[ipair];
        const double sigma = bs - cut;
        this->bondPair.push_back(ipair);
        this->bondType.push_back(this->elements[pair.i] * this->numElems + this->elements[pair.j]);
        this->bondLengths.push_back(r);
        this->BOs_raw.insert(this->BOs_raw.end(), {sigma, bp, bpp});
        // Subtracting the constant cut does not change the slope of sigma, so the stored slopes
        // are used as they are.
        this->dBOdrs_raw.insert(this->dBOdrs_raw.end(), {v[4], v[5], v[6]});
        this->numBonds++;

        const double total = sigma + bp + bpp;
        // All three components enter both atoms' deviations with weight one;
        // calculateBondOrderForce3 relies on this when it carries the derivatives back.
        this->Deltas_raw[pair.i] += total;
        this->Deltas_raw[pair.j] += total;
    }
}

void ReaxPot::calculateBondOrderCorr()
{
    const ReaxParam& p = *this->param;
    const int n = this->numAtoms;
    const int nb = this->numBonds;

    this->exp1Deltas.resize((size_t) n);
    this->exp2Deltas.resize((size_t) n);
    this->Deltas_boc.resize((size_t) n);
    for (int i = 0; i < n; ++i)
    {
        const int I = this->elements[i];
        const double delta = this->Deltas_raw[i];
        // The exponentials depend on one atom only, so they are formed once here instead of once
        // per bond.
        this->exp1Deltas[i] = std::exp(-p.p_boc1 * delta);
        this->exp2Deltas[i] = std::exp(-p.p_boc2 * delta);
        this->Deltas_boc[i] = delta + p.Val[I] - p.Val_boc[I];
    }

    this->BOs_corr.resize(3 * (size_t) nb);
    this->dBOdBOs.resize(5 * (size_t) nb);
    this->dBOdDeltas.resize(6 * (size_t) nb);

    // sums of the corrected bond orders first
    for (int i = 0; i < n; ++i)
    {
        this->Deltas_corr[i] = 0.0;
    }

#pragma omp parallel for schedule(static) if (this->threaded)
    // An iteration writes only the slots of its own bond and just reads per-atom values, so the
    // threads share no output. The sums into atoms wait for the serial loop below.
    for (int b = 0; b < nb; ++b)
    {
        const Pair& pair = this->pairs[this->bondPair[b]];
        const int i = pair.i;
        const int j = pair.j;
        const int I = this->elements[i];
        const int J = this->elements[j];
        const BondType& t = this->bondTypes[this->bondType[b]];

        const double* raw = &this->BOs_raw[3 * b];
        const double pi = raw[1];
        const double pipi = raw[2];
        const double tot = raw[0] + pi + pipi;

        // over-coordination factor, symmetric in the two atoms
        double f1 = 1.0, df1i = 0.0, df1j = 0.0;
        if (t.overCorr)
        {
            const double e1i = this->exp1Deltas[i];
            const double e1j = this->exp1Deltas[j];
            const double e2i = this->exp2Deltas[i];
            const double e2j = this->exp2Deltas[j];
            const double vi = p.Val[I];
            const double vj = p.Val[J];
            const double f2 = e1i + e1j;
            // With both deviations zero, f2 = 2 and f3 = 0, so f1 is 1 and the bond order is left
            // unchanged.
            const double f3 = -std::log(0.5 * (e2i + e2j)) / p.p_boc2;
            const double ui = vi + f2 + f3;
            const double uj = vj + f2 + f3;
            f1 = 0.5 * ((vi + f2) / ui + (vj + f2) / uj);
            // df3 and df2 are the derivatives of f1 by f3 and f2. In df1i and df1j they are
            // chained to each atom's deviation; p_boc2 cancels in the f3 part.
            const double df3 = -0.5 * ((vi + f2) / (ui * ui) + (vj + f2) / (uj * uj));
            const double df2 = 0.5 * (1.0 / ui + 1.0 / uj) + df3;
            const double e2sum = e2i + e2j;
            df1i = -p.p_boc1 * e1i * df2 + e2i / e2sum * df3;
            df1j = -p.p_boc1 * e1j * df2 + e2j / e2sum * df3;
        }

        // 1-3 factors of the two atoms
        double f4 = 1.0, f5 = 1.0, d4 = 0.0, d5 = 0.0, g4 = 0.0, g5 = 0.0;
        if (t.v13Corr)
        {
            const double a = t.p_boc4 * tot * tot;
            double x4f4 = 0.0, x5f5 = 0.0;
            // The exponential may overflow; the helper then returns a factor of 0 and a complement
            // of 1 instead of NaN.
            reax_logistic(std::exp(-t.p_boc3 * (a - this->Deltas_boc[i]) + t.p_boc5), &f4, &x4f4);
            reax_logistic(std::exp(-t.p_boc3 * (a - this->Deltas_boc[j]) + t.p_boc5), &f5, &x5f5);
            // x f^2 = (x / (1 + x)) f
            g4 = -t.p_boc3 * x4f4 * f4;
            g5 = -t.p_boc3 * x5f5 * f5;
            // g4 and g5 are slopes by the atom's own deviation, d4 and d5 by the uncorrected
            // total, which enters the exponent squared through a.
            d4 = -2.0 * t.p_boc4 * tot * g4;
            d5 = -2.0 * t.p_boc4 * tot * g5;
        }

        const double f145 = f1 * f4 * f5;
        // q is the derivative of f145 by the uncorrected total; f1 depends on the deviations alone
        // and so adds no term.
        const double q = f1 * (f5 * d4 + f4 * d5);
        // The pi parts carry f1 twice, hence the factor 2 on its derivative in si and sj.
        const double si = f1 * f5 * (2.0 * f4 * df1i + f1 * g4);
        const double sj = f1 * f4 * (2.0 * f5 * df1j + f1 * g5);

        double* corr = &this->BOs_corr[3 * b];
        double* dBO = &this->dBOdBOs[5 * b];
        double* dDi = &this->dBOdDeltas[6 * b];
        double* dDj = dDi + 3;

        corr[0] = tot * f145;
        corr[1] = pi * f1 * f145;
        corr[2] = pipi * f1 * f145;
        // dBO[0] is the full slope of the corrected total. For the pi parts, dBO[1] and dBO[2] are
        // the direct slopes at a fixed total, while dBO[3] and dBO[4] are those through the total.
        dBO[0] = f145 + tot * q;
        dBO[1] = f1 * f145;
        dBO[2] = f1 * f145;
        dBO[3] = pi * f1 * q;
        dBO[4] = pipi * f1 * q;
        dDi[0] = tot * f5 * (f4 * df1i + f1 * g4);
        dDi[1] = pi * si;
        dDi[2] = pipi * si;
        dDj[0] = tot * f4 * (f5 * df1j + f1 * g5);
        dDj[1] = pi * sj;
        dDj[2] = pipi * sj;

        // A neglected value loses its derivatives too, otherwise forces would arise from an energy
        // that no longer changes. Each component is tested by itself, and a negative total is also
        // set to zero.
        if (corr[0] < REAX_BO_NEGLECT)
        {
            corr[0] = 0.0;
            dBO[0] = 0.0;
            dDi[0] = 0.0;
            dDj[0] = 0.0;
        }
        if (corr[1] < REAX_BO_NEGLECT)
        {
            corr[1] = 0.0;
            dBO[1] = 0.0;
            dBO[3] = 0.0;
            dDi[1] = 0.0;
            dDj[1] = 0.0;
        }
        if (corr[2] < REAX_BO_NEGLECT)
        {
            corr[2] = 0.0;
            dBO[2] = 0.0;
            dBO[4] = 0.0;
            dDi[2] = 0.0;
            dDj[2] = 0.0;
        }
    }

    for (int b = 0; b < nb; ++b)
    {
        const Pair& pair = this->pairs[this->bondPair[b]];
        const double corr = this->BOs_corr[3 * b];
        this->Deltas_corr[pair.i] += corr;
        this->Deltas_corr[pair.j] += corr;
    }

    for (int i = 0; i < n; ++i)
    {
        const int I = this->elements[i];
        const double sum = this->Deltas_corr[i];
        // Until here Deltas_corr held the plain sum, which both deviations need. A sum of 2.1 with
        // Val 2 and Val_e 6 gives 0.1 and -3.9.
        this->Deltas_corr[i] = sum - p.Val[I];
        this->Deltas_e[i] = sum - p.Val_e[I];
    }
}

// Lone pairs: the smooth lone-pair number of every atom, the pi-weighted sums
// over the bond partners that the coordination terms use, and the lone-pair
// energy.
#include "ReaxPot.h"
#include "ReaxPotMath.h"

#include <cmath>

namespace
{

const double REAX_PI = 3.14159265358979323846;

// Steepness of the switch of the lone-pair energy.
const double REAX_LP_STEEPNESS = 75.0;

}

// Returns the smoothed lone-pair number at x and its slope in dN. It is exactly 0 for |x| below
// r1, blends in up to r2 and follows the staircase beyond. The two sides mirror each other: N(-x)
// = -N(x).
double reax_lone_pair_number(double x, double r1, double r2, double lambda, double* dN)
{
    if (x >= -r1 && x < r1)
    {
        *dN = 0.0;
        return 0.0;
    }

    // smoothed staircase: -x/2 rounded off between the half-integers
    const double px = REAX_PI * x;
    // For 0 < lambda < 1 the divisor lambda * cx - 1 stays negative, so atan never jumps between
    // branches. At x = -3 the sine vanishes and f = 1.5 - 0.5 = 1.
    const double cx = std::cos(px);
    const double f = -0.5 * x - 0.5 - std::atan(lambda * std::sin(-px) / (lambda * cx - 1.0)) / REAX_PI;
    const double df = (lambda * lambda - 1.0) / (2.0 * lambda * lambda + 2.0 - 4.0 * lambda * cx);

    // taper from 0 at y = L to 1 at y = 0
    const double L = r2 - r1;
    // With r1 == r2 this is zero, but then no x reaches a branch that calls the taper.
    const double L4 = L * L * L * L;
    const double T4 = -35.0 / L4;
    const double T5 = 84.0 / (L4 * L);
    const double T6 = -70.0 / (L4 * L * L);
    const double T7 = 20.0 / (L4 * L * L * L);
    auto taper = [&](double y, double* dTap) {
        const double y3 = y * y * y;
        *dTap = y3 * (4.0 * T4 + y * (5.0 * T5 + y * (6.0 * T6 + y * 7.0 * T7)));
        // At y = L the terms give 1 - 35 + 84 - 70 + 20 = 0, and halfway 0.5.
        return 1.0 + y3 * y * (T4 + y * (T5 + y * (T6 + y * T7)));
    };

    if (x >= r1)
    {
        // The shift by 1 makes g(x) = -f(-x), so g is 0 at x = 1 where f is -1.
        const double g = f + 1.0;
        if (x < r2)
        {
            double dTap = 0.0;
            // The argument falls as x grows, hence the minus sign before dTap in the slope.
            const double tap = taper(r2 - x, &dTap);
            *dN = df * tap - g * dTap;
            return g * tap;
        }
        *dN = df;
        return g;
    }

    if (x >= -r2)
    {
        double dTap = 0.0;
        const double tap = taper(x + r2, &dTap);
        *dN = df * tap + f * dTap;
        return f * tap;
    }
    *dN = df;
    return f;
}

void ReaxPot::calculateLonePairNumber()
{
    // The numbers come first, because the sums read nlps and dnlpdDeltas.
    this->calculateLonePairNumberN();
    this->calculateLonePairNumberS();
}

void ReaxPot::calculateLonePairNumberN()
{
    const ReaxParam& p = *this->param;
    const size_t n = (size_t) this->numAtoms;
    this->n0lps.resize(n);
    this->dn0lpdDeltas.resize(n);
    this->nlps.resize(n);
    this->dnlpdDeltas.resize(n);

    for (size_t i = 0; i < n; ++i)
    {
        const int I = this->elements[i];
        double dN = 0.0;
        const double N = reax_lone_pair_number(this->Deltas_e[i], p.r1_lp, p.r2_lp, p.lambda_lp, &dN);
        this->n0lps[i] = N;
        this->dn0lpdDeltas[i] = dN;

        // heavy elements keep their optimal number in the coordination terms
        if (p.mass[I] > 21.0)
        {
            // The lack of lone pairs in calculateOverCoordEnergy is then 0, while n0lps keeps the
            // computed number for the lone-pair energy.
            this->nlps[i] = p.n_lp_opt[I];
            this->dnlpdDeltas[i] = 0.0;
        }
        else
        {
            this->nlps[i] = N;
            this->dnlpdDeltas[i] = dN;
        }
    }
}

void ReaxPot::calculateLonePairNumberS()
{
    const ReaxParam& p = *this->param;
    const int n = this->numAtoms;
    this->Tlps.resize((size_t) n);
    this->dTlpdDeltas.resize((size_t) n);
    this->Slps.assign((size_t) n, 0.0);

    for (int i = 0; i < n; ++i)
    {
        this->Tlps[i] = this->Deltas_corr[i] - p.n_lp_opt[this->elements[i]] + this->nlps[i];
        this->dTlpdDeltas[i] = this->dnlpdDeltas[i] + 1.0;
    }

    for (int b = 0; b < this->numBonds; ++b)
    {
        const Pair& pair = this->pairs[this->bondPair[b]];
        const double w = this->BOs_corr[3 * b + 1] + this->BOs_corr[3 * b + 2];
        // A bond between an atom and its own image adds twice to the same sum, once for each end.
        this->Slps[pair.i] += w * this->Tlps[pair.j];
        this->Slps[pair.j] += w * this->Tlps[pair.i];
    }
}

void ReaxPot::calculateLonePairEnergy()
{
    const ReaxParam& p = *this->param;
    const int n = this->numAtoms;
    // Cleared even when the term is off, because the coordination energies and the force stages
    // add to it afterwards.
    this->dEdDeltas_corr.assign((size_t) n, 0.0);

    if ((this->terms & REAX_TERM_LONE_PAIR) == 0)
    {
        return;
    }

    for (int i = 0; i < n; ++i)
    {
        const int I = this->elements[i];
        const double d = p.n_lp_opt[I] - this->n0lps[i];
        // s = 1 / (1 + exp(-75 d)) and 1 - s
        double s = 0.0, t = 0.0;
        // At d = -10 the exponential overflows to infinity, which gives s = 0 and t = 1, so energy
        // and slope vanish.
        reax_logistic(std::exp(-REAX_LP_STEEPNESS * d), &s, &t);

        this->energies[i] += p.p_lp2[I] * d * s;
        // The slope of d * s is s + 75 d s t, written with s + t = 1. At d = 0 it is 0.5.
        this->dEdDeltas_corr[i] = -p.p_lp2[I] * s * (s + t * (1.0 + REAX_LP_STEEPNESS * d)) * this->dn0lpdDeltas[i];
    }
}

// The terms of the pair energy shared by the evaluator and the fit: the
// powers of the cut-off radius and the four basis functions of a distance.
#ifndef CLASSICALPOTTERMS_H_
#define CLASSICALPOTTERMS_H_

#include "Common.h"

namespace classical
{

// Powers of the cut-off radius, computed once per evaluation.
struct CutoffPowers
{
    bool active;  // false for a cut-off of 0 (or below): nothing lies inside
    real rc;
    real rc2;
    real inv6, inv8, inv10, inv12;       // rc^-N
    real slope6, slope8, slope10, slope12;  // N rc^-(N+1)

    explicit CutoffPowers(real cutoff)
    {
        rc = cutoff;
        active = cutoff > ZERO;
        rc2 = rc * rc;
        inv6 = inv8 = inv10 = inv12 = ZERO;
        slope6 = slope8 = slope10 = slope12 = ZERO;
        if (active)
        {
            const real inv2 = ONE / rc2;
            inv6 = inv2 * inv2 * inv2;
            inv8 = inv6 * inv2;
            inv10 = inv8 * inv2;
            inv12 = inv10 * inv2;
            slope6 = ((real) 6) * inv6 / rc;
            slope8 = ((real) 8) * inv8 / rc;
            slope10 = ((real) 10) * inv10 / rc;
            slope12 = ((real) 12) * inv12 / rc;
        }
    }
};

// The four basis functions phiN(r) and their negative slopes -phiN'(r) of
// one distance inside the cut-off.
struct PairTerms
{
    real phi12, phi10, phi8, phi6;
    real dphi12, dphi10, dphi8, dphi6;  // -phiN'(r)

    PairTerms(const CutoffPowers& cut, real r2, real r, bool withSlope)
    {
        const real inv2 = ONE / r2;
        const real inv6 = inv2 * inv2 * inv2;
        const real inv8 = inv6 * inv2;
        const real inv10 = inv8 * inv2;
        const real inv12 = inv10 * inv2;
        const real dr = r - cut.rc;

        phi12 = inv12 - cut.inv12 + cut.slope12 * dr;
        phi10 = inv10 - cut.inv10 + cut.slope10 * dr;
        phi8 = inv8 - cut.inv8 + cut.slope8 * dr;
        phi6 = inv6 - cut.inv6 + cut.slope6 * dr;

        if (withSlope)
        {
            const real invr = ONE / r;
            dphi12 = ((real) 12) * inv12 * invr - cut.slope12;
            dphi10 = ((real) 10) * inv10 * invr - cut.slope10;
            dphi8 = ((real) 8) * inv8 * invr - cut.slope8;
            dphi6 = ((real) 6) * inv6 * invr - cut.slope6;
        }
        else
        {
            dphi12 = dphi10 = dphi8 = dphi6 = ZERO;
        }
    }
};

}

#endif

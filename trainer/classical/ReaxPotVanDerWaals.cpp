// Van der Waals energy: a tapered Morse-type pair energy of all pairs within
// the upper taper radius, bonded or not, with optional shielding of short
// distances and an optional inner wall. The switches hold for a whole
// evaluation, so the pair loop is compiled for each combination.
#include "ReaxPot.h"

#include <cmath>

// The two switches and withForce are turned into template arguments here, so the tests on them
// inside the pair loop are compile-time constants. Without withForce only the per-atom energies
// are changed.
void ReaxPot::calculateVanDerWaalsEnergy(bool withForce)
{
    const bool shielding = this->param->shielding;
    const bool innerWall = this->param->innerWall;

    if (withForce)
    {
        if (shielding)
        {
            innerWall ? this->calculateVanDerWaalsPairs<true, true, true>()
                      : this->calculateVanDerWaalsPairs<true, false, true>();
        }
        else
        {
            innerWall ? this->calculateVanDerWaalsPairs<false, true, true>()
                      : this->calculateVanDerWaalsPairs<false, false, true>();
        }
    }
    else
    {
        if (shielding)
        {
            innerWall ? this->calculateVanDerWaalsPairs<true, true, false>()
                      : this->calculateVanDerWaalsPairs<true, false, false>();
        }
        else
        {
            innerWall ? this->calculateVanDerWaalsPairs<false, true, false>()
                      : this->calculateVanDerWaalsPairs<false, false, false>();
        }
    }
}

// Works in two passes. The first runs on the threads and writes only the two slots of its own
// pair, so no two threads write the same place. The second runs serially, because pairs share
// atoms, and its fixed order keeps the rounding of the sums independent of the number of threads.
template <bool SHIELDING, bool INNER_WALL, bool WITH_FORCE>
void ReaxPot::calculateVanDerWaalsPairs()
{
    const ReaxParam& p = *this->param;
    const double* tap = p.Tap_vdw;
    // Compared with the squared distance, so skipped pairs cost no square root.
    const double cutoff2 = p.rcut_vdw * p.rcut_vdw;
    const double pvdw = p.p_vdw;
    const double invPvdw = SHIELDING ? 1.0 / pvdw : 0.0;
    const int numElems = this->numElems;
    const int* elements = this->elements.data();
    const VdwType* types = this->vdwTypes.data();
    const Pair* pairs = this->pairs.data();

    // the energy and dE/dr / r of every pair within the cut-off
    const long numPairs = (long) this->numPairs;
    // Slots of skipped pairs are never written and may hold values of an earlier call, so the
    // second pass must repeat the same cut-off test.
    this->pairValues.resize(2 * (size_t) numPairs);
    double* values = this->pairValues.data();

#pragma omp parallel for schedule(static) if (this->threaded)
    for (long k = 0; k < numPairs; ++k)
    {
        const Pair& pair = pairs[k];
        if (pair.rr >= cutoff2)
        {
            continue;
        }
        const double r = std::sqrt(pair.rr);

        const VdwType& v = types[elements[pair.i] * numElems + elements[pair.j]];

        // seventh-order taper, applied at every distance
        const double tp = tap[0] + r * (tap[1] + r * (tap[2] + r * (tap[3] + r * (tap[4]
                        + r * (tap[5] + r * (tap[6] + r * tap[7]))))));

        // shielded distance
        double h = r;
        // dh is dh/dr, which is 1 while h is r itself.
        double dh = 1.0;
        if (SHIELDING)
        {
            // h = (r^p + g)^(1/p), and by the chain rule dh/dr = h r^p / (r s). With p = 2, g = 16
            // and r = 3: s = 25, h = 5 and dh = 5 * 9 / (3 * 25) = 0.6.
            const double rp = std::exp(pvdw * std::log(r));
            const double s = rp + v.gShield;
            h = std::exp(invPvdw * std::log(s));
            dh = h * rp / (r * s);
        }

        // Morse part: e1 = exp(alpha (1 - h / R)), e2 its square root
        const double e2 = std::exp(0.5 * v.alpha * (1.0 - h * v.invR));
        const double e1 = e2 * e2;
        // At h = R both exponentials are 1 and e is -D, the bottom of the well.
        double e = v.D * (e1 - 2.0 * e2);

        double ec = 0.0;
        if (INNER_WALL)
        {
            ec = v.core2 * std::exp(v.core3 - v.core31 * r);
            e += ec;
        }

        // Half the pair energy, since the second pass adds this value to both atoms.
        values[2 * k] = 0.5 * tp * e;

        if (WITH_FORCE)
        {
            const double dtp = tap[1] + r * (2.0 * tap[2] + r * (3.0 * tap[3] + r * (4.0 * tap[4]
                             + r * (5.0 * tap[5] + r * (6.0 * tap[6] + r * 7.0 * tap[7])))));
            // The factor 2 of the e2 term cancels the 0.5 in its exponent, which leaves e1 - e2.
            // It vanishes at h = R.
            double de = -v.D * v.alpha * v.invR * (e1 - e2) * dh;
            if (INNER_WALL)
            {
                de -= v.core31 * ec;
            }

            // Product rule, as the taper also varies with r.
            const double dEdr = dtp * e + tp * de;
            // Divided by r so that multiplying by dx, dy and dz gives the components directly.
            // Unlike the energy it is not halved.
            values[2 * k + 1] = dEdr / r;
        }
    }

    // into the atoms, in pair order
    double* energies = this->energies.data();
    double* forces = WITH_FORCE ? this->forces.data() : nullptr;
    const bool withVirial = WITH_FORCE && this->withVirial;
    for (long k = 0; k < numPairs; ++k)
    {
        const Pair& pair = pairs[k];
        if (pair.rr >= cutoff2)
        {
            continue;
        }

        const double energy = values[2 * k];
        energies[pair.i] += energy;
        energies[pair.j] += energy;

        if (WITH_FORCE)
        {
            const double q = values[2 * k + 1];
            // Both atoms get the same term with opposite signs, so a pair leaves the sum of all
            // forces unchanged.
            double* fi = &forces[3 * pair.i];
            double* fj = &forces[3 * pair.j];
            fi[0] += q * pair.dx;
            fi[1] += q * pair.dy;
            fi[2] += q * pair.dz;
            fj[0] -= q * pair.dx;
            fj[1] -= q * pair.dy;
            fj[2] -= q * pair.dz;
            if (withVirial)
            {
                this->addPairVirial(pair, q);
            }
        }
    }
}

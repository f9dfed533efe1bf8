// The Lennard-Jones-like pair potential: construction and evaluation.

#include "ClassicalPot.h"
#include "ClassicalPotTerms.h"

#include <omp.h>

#include <algorithm>

// A configuration with at least this many atoms is evaluated by all threads
// when the caller is not already inside a parallel region (the tester and the
// sampler work on one configuration at a time; the data-set preparation and
// the fit run their own loops over configurations). bench/classical measures
// where the threads start to pay.
#ifndef CLASSICAL_PARALLEL_ATOMS
#define CLASSICAL_PARALLEL_ATOMS 512
#endif

using classical::CutoffPowers;
using classical::PairTerms;

namespace
{

// The vector from the image of partner j to atom i, and its squared length.
inline real pairVector(const Geometry* geometry, const real* xi, const NeighborEntry& entry, real* d)
{
    // The nine lattice values are read as three cell vectors stored in rows, so the image of atom
    // j sits at xj + na l[0..2] + nb l[3..5] + nc l[6..8]. In a cubic cell of edge 10 with xi =
    // (1, 0, 0), xj = (9, 0, 0) and na = -1, the image is at x = -1, so d = (2, 0, 0) and the
    // result is 4.
    const real* l = geometry->getLattice();
    const real* xj = geometry->getCoord(entry[0]);
    const real na = (real) entry[1];
    const real nb = (real) entry[2];
    const real nc = (real) entry[3];
    d[0] = xi[0] - (xj[0] + na * l[0] + nb * l[3] + nc * l[6]);
    d[1] = xi[1] - (xj[1] + na * l[1] + nb * l[4] + nc * l[7]);
    d[2] = xi[2] - (xj[2] + na * l[2] + nb * l[5] + nc * l[8]);
    return d[0] * d[0] + d[1] * d[1] + d[2] * d[2];
}

}

// Leaves a potential that is zero everywhere until one of the initializePotential overloads or the
// fit fills it. Both pointers are kept, not copied from, so the two objects must outlive this one.
ClassicalPot::ClassicalPot(const GeometrySet* geometrySet, const Property* property)
{
    if (geometrySet == nullptr)
    {
        stop_by_error("geometrySet is null.");
    }

    if (property == nullptr)
    {
        stop_by_error("property is null.");
    }

    this->geometrySet = geometrySet;
    this->property = property;

    this->numElements = geometrySet->getNumElements();
    // A negative count would turn into a huge size_t in the assignments below.
    if (this->numElements < 0)
    {
        this->numElements = 0;
    }
    // One slot per unordered pair, the range pairIndex covers: 3 elements give 3 * 4 / 2 = 6
    // slots, and the last pair (2, 2) has index 2 + 3 = 5.
    this->numPairs = this->numElements * (this->numElements + 1) / 2;

    const size_t npair = (size_t) this->numPairs;
    const size_t nelem = (size_t) this->numElements;
    this->paramA1.assign(npair, ZERO);
    this->paramA2.assign(npair, ZERO);
    this->paramA3.assign(npair, ZERO);
    this->paramA4.assign(npair, ZERO);
    this->paramB.assign(nelem, ZERO);
    this->gradA1.assign(npair, ZERO);
    this->gradA2.assign(npair, ZERO);
    this->gradA3.assign(npair, ZERO);
    this->gradA4.assign(npair, ZERO);
    this->gradB.assign(nelem, ZERO);

    this->numGeomsMerged = 0;
    this->numAtomsMerged = 0;
    this->terminalMode = 0;
    this->lossFunc = ZERO;
    this->penalty = ZERO;
    this->rmseEnergy = ZERO;
    this->rmseForce = ZERO;
    this->lbfgsLength = 0;
    this->lbfgsEpoch = 0;
    // Null tells the destructor that there is no L-BFGS array to release.
    this->lbfgsData = nullptr;
    this->lbfgsEvaluations = 0;

    this->fileNameClass = nullptr;
    this->fileNameExit = nullptr;
}

ClassicalPot::~ClassicalPot()
{
    // Memory that liblbfgs allocated has to go back through lbfgs_free, not delete or free.
    if (this->lbfgsData != nullptr)
    {
        lbfgs_free(this->lbfgsData);
    }
}

void ClassicalPot::initializePotential(const char* fileNameClass)
{
    // The file may leave out pairs or elements, and the reader does not touch what is not named,
    // so the values of an earlier file have to be cleared first.
    std::fill(this->paramA1.begin(), this->paramA1.end(), ZERO);
    std::fill(this->paramA2.begin(), this->paramA2.end(), ZERO);
    std::fill(this->paramA3.begin(), this->paramA3.end(), ZERO);
    std::fill(this->paramA4.begin(), this->paramA4.end(), ZERO);
    std::fill(this->paramB.begin(), this->paramB.end(), ZERO);

    // Only the pointer is stored, and restoreParameters takes the name from it. The assignment
    // must come before that call, and the string must stay alive while later stores or tables use
    // it.
    this->fileNameClass = fileNameClass;
    this->restoreParameters(false);
}

real ClassicalPot::pairEnergy(int ipair, real r) const
{
    const CutoffPowers cut(this->property->getRcutoff());
    const real r2 = r * r;
    // The negated comparison returns 0 at exactly r = rc and also for a NaN distance, the same
    // test as in evaluatePotential.
    if (!cut.active || !(r2 < cut.rc2))
    {
        return ZERO;
    }

    // The last argument asks for the values alone; the derivative terms are needed only for
    // forces.
    const PairTerms t(cut, r2, r, false);
    // This is the whole energy of one pair, without the factor one half that evaluatePotential
    // applies to each of a pair's two visits.
    return this->paramA1[ipair] * t.phi12 + this->paramA2[ipair] * t.phi10
         + this->paramA3[ipair] * t.phi8 + this->paramA4[ipair] * t.phi6;
}

void ClassicalPot::calculatePotential(const Geometry* geometry, bool withSelfEne, bool withAtomEne, bool withForce,
                                      bool withDerived, real* energy, real* dEdA1, real* dEdA2, real* dEdA3,
                                      real* dEdA4, real* dEdB, real* force, real* dFdA1, real* dFdA2,
                                      real* dFdA3, real* dFdA4) const
{
    // The null last argument switches the virial off; all other work is shared with
    // energyForceAndVirialOfPotential.
    this->evaluatePotential(geometry, withSelfEne, withAtomEne, withForce, withDerived, energy, dEdA1, dEdA2, dEdA3,
                            dEdA4, dEdB, force, dFdA1, dFdA2, dFdA3, dFdA4, nullptr);
}

// Walks the neighbours of each atom and adds up every requested quantity in one pass. The virial
// is gathered inside the force branch, so atomVirial without withForce is only cleared to zero.
void ClassicalPot::evaluatePotential(const Geometry* geometry, bool withSelfEne, bool withAtomEne, bool withForce,
                                     bool withDerived, real* energy, real* dEdA1, real* dEdA2, real* dEdA3,
                                     real* dEdA4, real* dEdB, real* force, real* dFdA1, real* dFdA2,
                                     real* dFdA3, real* dFdA4, real* atomVirial) const
{
    const int natom = geometry->getNumAtoms();
    const int npair = this->numPairs;
    const CutoffPowers cut(this->property->getRcutoff());
    const real half = (real) 0.5;

    // clear the selected outputs
    if (withAtomEne)
    {
        std::fill(energy, energy + natom, ZERO);
    }
    else
    {
        *energy = ZERO;
    }

    if (withForce)
    {
        // The cast comes before the product, so that the size is computed in size_t and not in
        // int.
        std::fill(force, force + 3 * (size_t) natom, ZERO);
    }

    if (atomVirial != nullptr)
    {
        std::fill(atomVirial, atomVirial + 6 * (size_t) natom, ZERO);
    }

    if (withDerived)
    {
        std::fill(dEdA1, dEdA1 + npair, ZERO);
        std::fill(dEdA2, dEdA2 + npair, ZERO);
        std::fill(dEdA3, dEdA3 + npair, ZERO);
        std::fill(dEdA4, dEdA4 + npair, ZERO);
        // dEdB is touched only when the self energies are wanted; otherwise the caller may pass
        // null even with withDerived.
        if (withSelfEne)
        {
            std::fill(dEdB, dEdB + this->numElements, ZERO);
        }
        if (withForce)
        {
            // One row per atom component and one column per pair: 100 atoms and 3 pairs take 3 *
            // 100 * 3 = 900 values in each of the four arrays.
            const size_t size = 3 * (size_t) natom * (size_t) npair;
            std::fill(dFdA1, dFdA1 + size, ZERO);
            std::fill(dFdA2, dFdA2 + size, ZERO);
            std::fill(dFdA3, dFdA3 + size, ZERO);
            std::fill(dFdA4, dFdA4 + size, ZERO);
        }
    }

    const real* A1 = this->paramA1.data();
    const real* A2 = this->paramA2.data();
    const real* A3 = this->paramA3.data();
    const real* A4 = this->paramA4.data();

    // Every output of atom i belongs to atom i alone, except the single
    // energy value and the energy derivatives, which all atoms share: only
    // without those may the atoms be spread over the threads.
    const bool parallel = withAtomEne && !withDerived && natom >= CLASSICAL_PARALLEL_ATOMS && !omp_in_parallel();

    // A pair is met once from each of its atoms. Each visit adds half of the pair energy but the
    // full force on atom i, and never writes to the partner's force, which is what lets the atoms
    // run on separate threads.
    auto evaluateAtom = [&](int iatom) {
        const int ielem = geometry->getElement(iatom);
        // Points at the atom's own entry or at the one shared sum, so the code below need not tell
        // the two cases apart.
        real* etarget = withAtomEne ? &energy[iatom] : energy;

        // Must stay ahead of the early return below: an atom without neighbours still contributes
        // its constant B, and its derivative by B is 1.
        if (withSelfEne)
        {
            *etarget += this->paramB[ielem];
            if (withDerived)
            {
                dEdB[ielem] += ONE;
            }
        }

        const int nneigh = geometry->getNumNeighbors(iatom);
        const NeighborEntry* neighbors = geometry->getNeighbors(iatom);
        if (!cut.active || neighbors == nullptr || nneigh < 1)
        {
            return;
        }

        const real* xi = geometry->getCoord(iatom);
        real* fi = withForce ? &force[3 * (size_t) iatom] : nullptr;
        real* wi = atomVirial != nullptr ? &atomVirial[6 * (size_t) iatom] : nullptr;

        for (int ineigh = 0; ineigh < nneigh; ++ineigh)
        {
            const NeighborEntry& entry = neighbors[ineigh];
            real d[3];
            const real r2 = pairVector(geometry, xi, entry, d);
            // Neighbour entries may lie beyond the cut-off and are dropped before the square root
            // and the power terms are computed. A NaN distance fails the comparison and is dropped
            // too.
            if (!(r2 < cut.rc2))
            {
                continue;
            }

            const real r = sqrt(r2);
            // The index does not depend on the order of the two elements, so both visits of a pair
            // use the same coefficients.
            const int k = pairIndex(ielem, geometry->getElement(entry[0]));
            const PairTerms t(cut, r2, r, withForce);

            *etarget += half * (A1[k] * t.phi12 + A2[k] * t.phi10 + A3[k] * t.phi8 + A4[k] * t.phi6);

            if (withDerived)
            {
                dEdA1[k] += half * t.phi12;
                dEdA2[k] += half * t.phi10;
                dEdA3[k] += half * t.phi8;
                dEdA4[k] += half * t.phi6;
            }

            if (withForce)
            {
                // g is -dV/dr, so the dphi terms are the negative slopes of the phi terms. As d
                // points from the partner to atom i, a positive g pushes atom i away: g = 3 with d
                // = (2, 0, 0) adds (3, 0, 0) to its force.
                const real g = A1[k] * t.dphi12 + A2[k] * t.dphi10 + A3[k] * t.dphi8 + A4[k] * t.dphi6;
                const real invr = ONE / r;
                for (int c = 0; c < 3; ++c)
                {
                    const real unit = d[c] * invr;
                    fi[c] += g * unit;
                    if (withDerived)
                    {
                        // Row of the component times the number of pairs, plus the pair column:
                        // atom 2, component y, pair 1 of 3 gives (3 * 2 + 1) * 3 + 1 = 22.
                        const size_t at = (3 * (size_t) iatom + c) * (size_t) npair + k;
                        dFdA1[at] += t.dphi12 * unit;
                        dFdA2[at] += t.dphi10 * unit;
                        dFdA3[at] += t.dphi8 * unit;
                        dFdA4[at] += t.dphi6 * unit;
                    }
                }

                // W = -dE/de of the pair, g d (x) d / r, half of it to each
                // of its atoms (this entry is atom i's half)
                if (wi != nullptr)
                {
                    // Dividing by r once is enough, since the products below use d itself on both
                    // sides. With g = 3 and d = (2, 0, 0), h = 0.5 * 3 / 2 = 0.75 and the xx share
                    // is 0.75 * 4 = 3.
                    const real h = half * g * invr;
                    wi[0] += h * d[0] * d[0];
                    wi[1] += h * d[1] * d[1];
                    wi[2] += h * d[2] * d[2];
                    wi[3] += h * d[0] * d[1];
                    wi[4] += h * d[0] * d[2];
                    wi[5] += h * d[1] * d[2];
                }
            }
        }
    };

    if (parallel)
    {
#pragma omp parallel for schedule(static)
        // Each atom's sums are formed by one thread in neighbour order, so the results do not
        // depend on the number of threads.
        for (int iatom = 0; iatom < natom; ++iatom)
        {
            evaluateAtom(iatom);
        }
    }
    else
    {
        for (int iatom = 0; iatom < natom; ++iatom)
        {
            evaluateAtom(iatom);
        }
    }
}

// The name of what is not finite among the results, or null.
static const char* nonFiniteResult(const real* energies, const real* forces, int natom)
{
    // Energies are tested first, so when both arrays hold bad values the energy is the one named.
    if (!finite_values(energies, natom))
    {
        return ClassicalPot::ENERGY_NAME;
    }
    if (!finite_values(forces, 3 * (long long) natom))
    {
        return ClassicalPot::FORCE_NAME;
    }
    return nullptr;
}

// Works in two phases: everything is computed into local arrays and checked, and only then is the
// configuration changed. It is therefore either reduced completely or left as it was.
const char* ClassicalPot::removePotentialFrom(Geometry* geometry) const
{
    if (geometry == nullptr)
    {
        return nullptr;
    }

    const int natom = geometry->getNumAtoms();
    std::vector<real> energies((size_t) natom);
    std::vector<real> forces(3 * (size_t) natom);

    // The self energies are left out, so the constants B stay in the configuration's energies.
    this->calculatePotential(geometry, false, true, true, false, energies.data(),
                             nullptr, nullptr, nullptr, nullptr, nullptr, forces.data(),
                             nullptr, nullptr, nullptr, nullptr);
    const char* nonFinite = nonFiniteResult(energies.data(), forces.data(), natom);
    if (nonFinite != nullptr)
    {
        return nonFinite;
    }

    // Summed in double whatever the precision of real, to keep rounding small over many atoms.
    double total = 0.0;
    for (int iatom = 0; iatom < natom; ++iatom)
    {
        const real* f = &forces[3 * (size_t) iatom];
        geometry->addEnergy(iatom, -(double) energies[iatom]);
        geometry->addForce(iatom, -f[0], -f[1], -f[2]);
        total += (double) energies[iatom];
    }

    // Lowers the stored total by the same sum that was taken from the atoms, which keeps the two
    // consistent.
    geometry->addTotEnergy(-total);
    return nullptr;
}

real ClassicalPot::totalEnergyOfPotential(const Geometry* geometry) const
{
    if (geometry == nullptr)
    {
        return ZERO;
    }

    real energy = ZERO;
    // Asks for a single sum, which needs no per-atom buffer but also keeps the loop on the calling
    // thread, as the atoms share that value.
    this->calculatePotential(geometry, false, false, false, false, &energy,
                             nullptr, nullptr, nullptr, nullptr, nullptr, nullptr,
                             nullptr, nullptr, nullptr, nullptr);
    return energy;
}

real ClassicalPot::energyAndForceOfPotential(const Geometry* geometry, real* energy, real* force) const
{
    if (geometry == nullptr)
    {
        return ZERO;
    }

    // The caller provides room for one energy and three force components per atom; both arrays are
    // overwritten, not added to.
    this->calculatePotential(geometry, false, true, true, false, energy,
                             nullptr, nullptr, nullptr, nullptr, nullptr, force,
                             nullptr, nullptr, nullptr, nullptr);

    real total = ZERO;
    const int natom = geometry->getNumAtoms();
    const char* nonFinite = nonFiniteResult(energy, force, natom);
    if (nonFinite != nullptr)
    {
        stop_by_format("%s is NaN or infinite.", nonFinite);
    }
    for (int iatom = 0; iatom < natom; ++iatom)
    {
        total += energy[iatom];
    }
    // Finite atom energies can still overflow when added, for example 3e38 + 3e38 in single
    // precision, so the sum gets its own check.
    check_finite(&total, 1, ENERGY_NAME);
    return total;
}

real ClassicalPot::energyForceAndVirialOfPotential(const Geometry* geometry, real* energy, real* force,
                                                   real* atomVirial) const
{
    if (geometry == nullptr)
    {
        return ZERO;
    }

    this->evaluatePotential(geometry, false, true, true, false, energy,
                            nullptr, nullptr, nullptr, nullptr, nullptr, force,
                            nullptr, nullptr, nullptr, nullptr, atomVirial);

    real total = ZERO;
    const int natom = geometry->getNumAtoms();
    // The values are summed as they come: NaN or infinity reaches the caller through the arrays
    // and the returned total, and does not stop the run here.
    for (int iatom = 0; iatom < natom; ++iatom)
    {
        total += energy[iatom];
    }
    return total;
}

/*
 * Builds an evaluator around either the pair potential or ReaxFF parameters, then uses it to
 * compute a configuration's energy, forces and virial or to subtract the potential from it. The
 * factories set classicalPot or reaxParam, and the later methods branch on which one is there.
 * ReaxFF calls go through reaxPotOfThread, which hands each thread its own ReaxPot from a table
 * sized when the evaluator is built. Evaluation fills the caller's ReferenceValues and reports a
 * non-finite result by name instead of stopping.
 */
#include "ReferenceEvaluator.h"

#include <omp.h>

#include <algorithm>
#include <cmath>

std::unique_ptr<ReferenceEvaluator> ReferenceEvaluator::read(const Property* property, const GeometrySet* elements,
                                                             const char* fileName)
{
    if (property == nullptr)
    {
        stop_by_error("property is null.");
    }

    // Tested first, so the pair potential wins when the settings name both.
    if (property->getWithClassical() != 0)
    {
        return readPairPotential(property, elements, fileName);
    }
    if (property->getWithReaxFF() != 0)
    {
        return readReaxFF(property, fileName);
    }
    return nullptr;
}

std::unique_ptr<ReferenceEvaluator> ReferenceEvaluator::readPairPotential(const Property* property,
                                                                          const GeometrySet* elements,
                                                                          const char* fileName)
{
    // The constructor is private, so std::make_unique could not be used here.
    std::unique_ptr<ReferenceEvaluator> reference(new ReferenceEvaluator());
    reference->classicalPot.reset(new ClassicalPot(elements, property));
    reference->classicalPot->initializePotential(fileName);
    reference->cutoff = property->getRcutoff();
    return reference;
}

std::unique_ptr<ReferenceEvaluator> ReferenceEvaluator::readReaxFF(const Property* property, const char* fileName)
{
    // Checked here too, because this method is also called directly and not only through read.
    if (property == nullptr)
    {
        stop_by_error("property is null.");
    }

    std::unique_ptr<ReferenceEvaluator> reference(new ReferenceEvaluator());
    reference->reaxParam = ReaxParam::readByEveryRank((double) property->getRcutReaxFF(), fileName);
    reference->mixingRate = property->getRateReaxFF();
    // Only empty slots are made here. Taking the larger count leaves room if the number of threads
    // is raised later: with 4 threads set on 16 processors there are 16 slots.
    reference->reaxPots.resize((size_t) std::max(omp_get_max_threads(), omp_get_num_procs()));
    return reference;
}

std::unique_ptr<ReferenceEvaluator> ReferenceEvaluator::read(const PotentialFile& potential,
                                                             const Property* property, const GeometrySet* elements)
{
    if (property == nullptr)
    {
        stop_by_error("property is null.");
    }

    std::unique_ptr<ReferenceEvaluator> reference;
    if (potential.hasClassical())
    {
        reference.reset(new ReferenceEvaluator());
        reference->classicalPot.reset(new ClassicalPot(elements, property));
        reference->classicalPot->initializePotential(potential.getClassicalPairs(), potential.getName());
        reference->cutoff = property->getRcutoff();
    }
    else if (potential.hasReaxFF())
    {
        reference.reset(new ReferenceEvaluator());
        reference->reaxParam = std::make_shared<const ReaxParam>((double) property->getRcutReaxFF(),
                                                                 potential.getReaxFFText(), ReaxParam::TextSource());
        reference->mixingRate = property->getRateReaxFF();
    }

    // Done for both kinds. With a pair potential the slots stay empty, as the methods then never
    // ask for a ReaxPot.
    if (reference)
    {
        reference->reaxPots.resize((size_t) std::max(omp_get_max_threads(), omp_get_num_procs()));
    }
    return reference;
}

ReferenceEvaluator::~ReferenceEvaluator()
{
}

// ReaxFF has separate bond and van der Waals radii, and the larger one bounds both: 5 and 10 give
// 10.
double ReferenceEvaluator::getCutoff() const
{
    if (this->reaxParam)
    {
        return std::max(this->reaxParam->rcut_bond, this->reaxParam->rcut_vdw);
    }
    return (double) this->cutoff;
}

// Needs no lock, because each thread touches only the slot of its own number and the table keeps
// its size after construction. The number is that of the innermost team, so two teams must not use
// one evaluator at the same time.
ReaxPot* ReferenceEvaluator::reaxPotOfThread() const
{
    const int ithread = omp_get_thread_num();
    // The table cannot grow here, since that would move the slots under other threads. With 16
    // slots, thread numbers 0 to 15 pass.
    if (ithread < 0 || ithread >= (int) this->reaxPots.size())
    {
        stop_by_error("too many threads for the reference potential.");
    }

    std::unique_ptr<ReaxPot>& pot = this->reaxPots[ithread];
    if (!pot)
    {
        pot.reset(new ReaxPot(this->reaxParam, this->mixingRate));
    }
    // The evaluator keeps ownership, and later calls on the same thread get the same object.
    return pot.get();
}

// Whether every value is a number in the build's precision.
static bool finiteInReal(const double* values, size_t count)
{
    bool finite = true;
    for (size_t i = 0; i < count; ++i)
    {
        // The conversion comes before the test on purpose: where real is float, 1e39 is finite as
        // a double but becomes infinite.
        finite = finite && std::isfinite((real) values[i]);
    }
    return finite;
}

// The name of the first kind of the values (energy, force, virial) that is
// not finite, or null.
static const char* nonFiniteValues(const ReferenceValues& values, size_t natom, bool withAtoms, bool withVirial,
                                   const char* energyName, const char* forceName, const char* virialName)
{
    // The flags guard the arrays, which an energy-only evaluation does not fill and which may be
    // empty or left from another configuration.
    if (!finiteInReal(&values.energy, 1) || (withAtoms && !finiteInReal(values.energies.data(), natom)))
    {
        return energyName;
    }
    if (withAtoms && !finiteInReal(values.forces.data(), 3 * natom))
    {
        return forceName;
    }
    if (withVirial && (!finiteInReal(values.virial, 6) || !finiteInReal(values.atomVirials.data(), 6 * natom)))
    {
        return virialName;
    }
    return nullptr;
}

void ReferenceEvaluator::evaluate(const Geometry* geometry, bool withAtoms, bool withVirial,
                                  ReferenceValues* values) const
{
    if (geometry == nullptr || values == nullptr)
    {
        stop_by_error("geometry is null.");
    }

    const int natom = geometry->getNumAtoms();
    const size_t n = (size_t) natom;
    const bool pair = this->classicalPot != nullptr;

    // The short path sets only energy and nonFinite. The arrays and the virial keep whatever an
    // earlier call left in them.
    if (!withAtoms && !withVirial)
    {
        values->energy = pair ? (double) this->classicalPot->totalEnergyOfPotential(geometry)
                              : (double) this->reaxPotOfThread()->totalEnergyOfPotential(geometry);
        // The null names cannot be returned, as both flags are false.
        values->nonFinite = nonFiniteValues(*values, n, false, false, pair ? CLASSICAL_ENERGY : REAXFF_ENERGY,
                                            nullptr, nullptr);
        return;
    }

    // Reached with either flag, so asking for the virial alone fills energies and forces as well.
    // For 10 atoms the sizes are 10, 30 and 60, or 0 for the last without the virial.
    values->energies.resize(n);
    values->forces.resize(3 * n);
    values->atomVirials.resize(withVirial ? 6 * n : 0);
    double* atomVirials = withVirial ? values->atomVirials.data() : nullptr;

    if (this->classicalPot)
    {
        // The pair potential writes in real, so its results go to arrays of their own and are
        // widened to double below. ReaxFF writes to the double arrays directly.
        values->pairEnergies.resize(n);
        values->pairForces.resize(3 * n);
        values->pairVirials.resize(withVirial ? 6 * n : 0);
        values->energy = (double) this->classicalPot->energyForceAndVirialOfPotential(
            geometry, values->pairEnergies.data(), values->pairForces.data(),
            withVirial ? values->pairVirials.data() : nullptr);

        std::copy(values->pairEnergies.begin(), values->pairEnergies.end(), values->energies.begin());
        std::copy(values->pairForces.begin(), values->pairForces.end(), values->forces.begin());
        // Both arrays are empty without the virial, and nothing is copied.
        std::copy(values->pairVirials.begin(), values->pairVirials.end(), values->atomVirials.begin());
    }
    else
    {
        values->energy = this->reaxPotOfThread()->energyForceAndVirialOfPotential(
            geometry, values->energies.data(), values->forces.data(), atomVirials);
    }

    if (withVirial)
    {
        // The total is summed from the atoms' shares. It has to be cleared first, because the
        // caller reuses the structure.
        for (int k = 0; k < 6; ++k)
        {
            values->virial[k] = 0.0;
        }
        for (size_t i = 0; i < n; ++i)
        {
            for (int k = 0; k < 6; ++k)
            {
                values->virial[k] += atomVirials[6 * i + k];
            }
        }
    }

    values->nonFinite = pair ? nonFiniteValues(*values, n, true, withVirial, CLASSICAL_ENERGY, CLASSICAL_FORCE,
                                               CLASSICAL_VIRIAL)
                             : nonFiniteValues(*values, n, true, withVirial, REAXFF_ENERGY, REAXFF_FORCE,
                                               REAXFF_VIRIAL);
}

// Changes the geometry, so concurrent calls must each have a different one.
const char* ReferenceEvaluator::removeFrom(Geometry* geometry) const
{
    if (this->classicalPot)
    {
        return this->classicalPot->removePotentialFrom(geometry);
    }
    return this->reaxPotOfThread()->removePotentialFrom(geometry);
}

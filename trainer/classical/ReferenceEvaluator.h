#ifndef REFERENCEEVALUATOR_H_
#define REFERENCEEVALUATOR_H_

#include "ClassicalPot.h"
#include "Common.h"
#include "Geometry.h"
#include "GeometrySet.h"
#include "PotentialFile.h"
#include "Property.h"
#include "ReaxPot.h"

#include <memory>
#include <vector>

// What the reference potential gives one configuration: the energy, and as
// asked for each atom's energy and force and the virial with each atom's
// share of it. Kept by the caller from one configuration to the next, so
// that nothing is allocated once the arrays have their size.
struct ReferenceValues
{
    double energy = 0.0;              // eV
    std::vector<double> energies;     // per atom, eV
    std::vector<double> forces;       // x y z per atom, eV/A
    double virial[6] = {0.0, 0.0, 0.0, 0.0, 0.0, 0.0};  // xx yy zz xy xz yz, eV
    std::vector<double> atomVirials;  // 6 per atom, summing to virial

    // What of these values is not a number in the build's precision (one of
    // the names of ReferenceEvaluator), or null.
    const char* nonFinite = nullptr;

    // the pair potential's values in the build's precision
    std::vector<real> pairEnergies;
    std::vector<real> pairForces;
    std::vector<real> pairVirials;
};

// The reference potential that a training removed from its data (the pair
// potential or ReaxFF), evaluated on one configuration so that it can be
// added back to the network's values. The virial is W = -dE/de for a strain
// e of cell and positions (r -> r (1 + e), rows), as the network's.
//
// The parameters are read once and shared; the pair potential is one object
// for every thread, ReaxFF keeps one evaluator per thread on the shared
// parameters, so that the threads of a parallel region may evaluate
// configurations of their own at the same time. One configuration evaluated
// outside a parallel region uses every thread.
class ReferenceEvaluator
{
public:
    // The reference potential of the settings from its parameter file (the
    // pair potential's kirun.class with the elements of the data set, or the
    // ReaxFF file with the settings' cut-off and mixing rate), or null when
    // the settings remove none. Collective: every rank reads the file.
    static std::unique_ptr<ReferenceEvaluator> read(const Property* property, const GeometrySet* elements,
                                                    const char* fileName);

    // The pair potential of kirun.class, or ReaxFF of its parameter file,
    // whatever the settings remove. Collective.
    static std::unique_ptr<ReferenceEvaluator> readPairPotential(const Property* property,
                                                                 const GeometrySet* elements, const char* fileName);
    static std::unique_ptr<ReferenceEvaluator> readReaxFF(const Property* property, const char* fileName);

    // The reference potential of a potential file (its pair lines or its
    // ReaxFF parameters), with the elements of the file in elements; null
    // when it has none. This process alone.
    static std::unique_ptr<ReferenceEvaluator> read(const PotentialFile& potential, const Property* property,
                                                    const GeometrySet* elements);

    ~ReferenceEvaluator();

    ReferenceEvaluator(const ReferenceEvaluator&) = delete;
    ReferenceEvaluator& operator=(const ReferenceEvaluator&) = delete;

    bool isReaxFF() const { return this->reaxParam != nullptr; }

    // No interaction of the potential reaches further (Angstrom).
    double getCutoff() const;

    // Evaluates the configuration, whose neighbour lists reach the pair
    // potential's cut-off (the descriptors' cut-off, as Geometry::updateAtoms
    // builds them). values->energy always; with withAtoms also energies and
    // forces; with withVirial also virial and atomVirials. Atoms of elements
    // that ReaxFF's parameters do not list get nothing from it. A value that
    // is not finite in the build's precision is named in values->nonFinite
    // for the caller to stop on (the threads and ranks that evaluate
    // configurations of their own decide together).
    void evaluate(const Geometry* geometry, bool withAtoms, bool withVirial, ReferenceValues* values) const;

    // Subtracts the potential from the configuration's per-atom reference
    // energies, forces and total energy (the removal of data preparation).
    // Returns null, or, removing nothing, the name of what is not finite.
    const char* removeFrom(Geometry* geometry) const;

    // What is not finite, as the stops name it ("<name> is NaN or infinite.").
    static constexpr const char* CLASSICAL_ENERGY = ClassicalPot::ENERGY_NAME;
    static constexpr const char* CLASSICAL_FORCE = ClassicalPot::FORCE_NAME;
    static constexpr const char* CLASSICAL_VIRIAL = "virial of Lennard-Jones-like potential";
    static constexpr const char* REAXFF_ENERGY = ReaxPot::ENERGY_NAME;
    static constexpr const char* REAXFF_FORCE = ReaxPot::FORCE_NAME;
    static constexpr const char* REAXFF_VIRIAL = "virial of ReaxFF potential";

private:
    ReferenceEvaluator() {}

    std::unique_ptr<ClassicalPot> classicalPot;
    std::shared_ptr<const ReaxParam> reaxParam;
    real mixingRate = ZERO;
    real cutoff = ZERO;  // of the pair potential

    // ReaxFF: one evaluator per thread, each made by its thread on first use.
    mutable std::vector<std::unique_ptr<ReaxPot>> reaxPots;

    ReaxPot* reaxPotOfThread() const;
};

#endif

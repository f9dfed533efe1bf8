#ifndef GEOMETRYEVALUATOR_H_
#define GEOMETRYEVALUATOR_H_

#include "Common.h"
#include "Geometry.h"
#include "NNArch.h"
#include "ReferenceEvaluator.h"

#include <vector>

// The energy, forces and virial of one configuration from a trained energy
// model, with the reference potential of its training added back: the one
// way in which the sampler, the force check and the potential evaluator of
// molecular dynamics turn a configuration into these values. (The tester,
// which needs the network's values apart, adds the reference back with the
// same ReferenceEvaluator.)
//
// The configuration becomes the model's batch and stays it from one call to
// the next, while the same configuration comes back with the same elements
// in the same order (its atoms may move): such calls allocate nothing once
// the arrays have their size. Another configuration, or other elements,
// replaces the batch (NNArch::setGeometries, collective over the ranks).
//
// Values of the network are the ensemble's averages; every sum over atoms is
// formed in atom order, so that the numbers do not depend on the threads.
class GeometryEvaluator
{
public:
    // What an evaluation gives besides the energy.
    enum Outputs
    {
        ENERGY = 0,
        ATOM_ENERGIES = 1,  // each atom's energy
        FORCES = 2,
        VIRIAL = 4,
        ATOM_VIRIALS = 8,   // each atom's share of the virial
    };

    // model: a restored energy model (NNARCH_MODE_ENERGY); reference: the
    // reference potential to add back, or null. Both borrowed.
    GeometryEvaluator(NNArch* model, const ReferenceEvaluator* reference);
    ~GeometryEvaluator();

    GeometryEvaluator(const GeometryEvaluator&) = delete;
    GeometryEvaluator& operator=(const GeometryEvaluator&) = delete;

    // Evaluates the configuration, whose neighbour lists are those of the
    // model's cut-off (Geometry::updateAtoms); outputs: Outputs combined.
    // Returns the total energy (eV). A value that is not finite in the
    // build's precision (the network's, the reference potential's or their
    // sum) stops the run naming it ("... is NaN or infinite."), unless
    // stopping is left to the caller (setStopsOnNonFinite(false)), which
    // then finds the name in getNonFinite().
    double evaluate(const Geometry* geometry, int outputs);

    // Whether evaluate stops on a value that is not finite (the default), or
    // only names it: for callers that decide together with other ranks.
    void setStopsOnNonFinite(bool stops) { this->stopsOnNonFinite = stops; }

    // What of the last evaluation is not finite, or null.
    const char* getNonFinite() const { return this->nonFinite; }

    // The name of a total energy that is not finite although both of its
    // shares are.
    static constexpr const char* TOTAL_ENERGY_NAME = "total energy of geometry";

    // The model forgets the batch (the next call sets it again).
    void release();

    // The values of the last evaluation, by the outputs it gave: the total
    // energy, each atom's energy (eV), forces (x y z per atom, eV/A), the
    // virial (xx yy zz xy xz yz, eV: W = -dE/de for a strain e of cell and
    // positions, r -> r (1 + e)) and each atom's share of it (6 per atom).
    double getEnergy() const { return this->energy; }
    const double* getAtomEnergies() const { return this->atomEnergies.data(); }
    const double* getForces() const { return this->forces.data(); }
    const double* getVirial() const { return this->virial; }
    const double* getAtomVirials() const { return this->atomVirials.data(); }

    const ReferenceEvaluator* getReference() const { return this->reference; }

private:
    NNArch* model;
    const ReferenceEvaluator* reference;

    // the model's batch: the configuration and the elements it was set with
    const Geometry* batch[1];
    bool batchSet;
    std::vector<int> batchElements;

    double energy;
    std::vector<double> atomEnergies;
    std::vector<double> forces;
    double virial[6];
    std::vector<double> atomVirials;

    // the network's values, in the build's precision
    std::vector<real> netEnergies;
    std::vector<real> netForces;
    std::vector<real> netAtomVirials;
    real netVirial[6];

    ReferenceValues referenceValues;

    bool stopsOnNonFinite;
    const char* nonFinite;

    const char* findNonFinite(size_t natom, bool withForces, bool withVirial, bool withAtomVirials) const;

    void placeBatch(const Geometry* geometry);
};

#endif

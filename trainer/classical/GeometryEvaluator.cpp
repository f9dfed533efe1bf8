/*
 * Runs the network on one configuration and adds the reference potential, when there is one, to
 * each result. An evaluation makes the configuration the model's batch, goes forward for the
 * energies and, if a derivative is asked for, backward, and fetches the results into buffers of
 * the build's precision. These are then summed with the reference in double, and a check for
 * finite values closes the call. Arrays of outputs not asked for are left as an earlier call
 * filled them. The model holds the geometry's pointer between calls, so the geometry has to live
 * until release() or the next batch.
 */
#include "GeometryEvaluator.h"

#include <cmath>

GeometryEvaluator::GeometryEvaluator(NNArch* model, const ReferenceEvaluator* reference)
{
    if (model == nullptr)
    {
        stop_by_error("model is null.");
    }

    this->model = model;
    this->reference = reference;
    this->batch[0] = nullptr;
    this->batchSet = false;
    this->stopsOnNonFinite = true;
    this->nonFinite = nullptr;
    this->energy = 0.0;
    for (int k = 0; k < 6; ++k)
    {
        this->virial[k] = 0.0;
        this->netVirial[k] = ZERO;
    }
}

GeometryEvaluator::~GeometryEvaluator()
{
    // The model is only borrowed but still gets a call here when a batch is set, so it has to
    // outlive this object.
    this->release();
}

void GeometryEvaluator::release()
{
    // Without a batch this does nothing, so the destructor and placeBatch() may call it at any
    // time.
    if (this->batchSet)
    {
        this->model->clearGeometries();
        this->batchSet = false;
        this->batch[0] = nullptr;
    }
}

void GeometryEvaluator::placeBatch(const Geometry* geometry)
{
    const int natom = geometry->getNumAtoms();

    // The pointer alone does not decide: the same object may have got other elements, so they are
    // compared with the copy taken when the batch was set. Elements 0, 1 changed to 1, 0 give a
    // new batch; moved atoms do not. As the geometry is known by its address, its owner calls
    // release() before deleting it.
    bool same = this->batchSet && this->batch[0] == geometry && (int) this->batchElements.size() == natom;
    for (int iatom = 0; same && iatom < natom; ++iatom)
    {
        same = this->batchElements[iatom] == geometry->getElement(iatom);
    }
    if (same)
    {
        return;
    }

    this->release();
    this->batchElements.resize((size_t) natom);
    for (int iatom = 0; iatom < natom; ++iatom)
    {
        this->batchElements[iatom] = geometry->getElement(iatom);
    }

    // the model keeps the array of the batch until it is cleared
    this->batch[0] = geometry;
    this->model->setGeometries(1, this->batch);
    this->batchSet = true;
}

double GeometryEvaluator::evaluate(const Geometry* geometry, int outputs)
{
    if (geometry == nullptr)
    {
        stop_by_error("geometry is null.");
    }

    const bool withAtomEnergies = (outputs & ATOM_ENERGIES) != 0;
    const bool withForces = (outputs & FORCES) != 0;
    const bool withVirial = (outputs & VIRIAL) != 0;
    const bool withAtomVirials = (outputs & ATOM_VIRIALS) != 0;
    // The symmetry functions' derivatives and the backward pass hang on this one flag, so that the
    // backward pass runs only after the derivatives were computed.
    const bool withDiff = withForces || withVirial || withAtomVirials;

    this->placeBatch(geometry);

#ifndef KIRUN_GPU
    // one team size for every loop and product of this evaluation, chosen by
    // the work of the configuration: a small cell gains nothing from more
    // threads, and teams that grow and shrink cost more than they save
    ThreadCountScope threads(nnarch_atom_threads(1, this->batch));
#endif

    const int natom = geometry->getNumAtoms();
    const size_t n = (size_t) natom;
    NNArch* arch = this->model;

    // Computed anew on every call, also when the batch stayed, because the atoms may have moved
    // since.
    arch->calculateSymmFuncs(withDiff, false, true);
    arch->renormalizeSymmFuncs(false);
    arch->goForwardOnEnergy();

    this->netEnergies.resize(n);
    // The model takes one pointer per geometry of the batch, here a batch of one.
    real* energiesOfGeom[1] = {this->netEnergies.data()};
    arch->obtainEnergies(energiesOfGeom);

    if (withDiff)
    {
        arch->goBackwardOnForce(withVirial, withAtomVirials);
    }

    if (withForces)
    {
        this->netForces.resize(3 * n);
        real* forcesOfGeom[1] = {this->netForces.data()};
        arch->obtainForces(forcesOfGeom);
    }

    if (withVirial)
    {
        real* virials[1] = {this->netVirial};
        arch->obtainVirials(virials);
    }

    if (withAtomVirials)
    {
        this->netAtomVirials.resize(6 * n);
        real* virialsOfGeom[1] = {this->netAtomVirials.data()};
        arch->obtainAtomVirials(virialsOfGeom);
    }

    // the reference potential, with each atom's values when any are asked for
    const ReferenceValues* ref = nullptr;
    if (this->reference != nullptr)
    {
        // The sums below read the reference's arrays by the same indices as the network's, so
        // whatever they read is requested here. Forces alone set only the first flag, the virial
        // alone only the second, and atom virials set both.
        this->reference->evaluate(geometry, withAtomEnergies || withForces || withAtomVirials,
                                  withVirial || withAtomVirials, &this->referenceValues);
        ref = &this->referenceValues;
    }

    // the network's energies summed in atom order, then the reference's total
    double sum = 0.0;
    for (size_t i = 0; i < n; ++i)
    {
        sum += (double) this->netEnergies[i];
    }
    if (ref != nullptr)
    {
        sum += ref->energy;
    }
    this->energy = sum;

    if (withAtomEnergies)
    {
        this->atomEnergies.resize(n);
        for (size_t i = 0; i < n; ++i)
        {
            this->atomEnergies[i] = (double) this->netEnergies[i] + (ref != nullptr ? ref->energies[i] : 0.0);
        }
    }

    if (withForces)
    {
        this->forces.resize(3 * n);
        for (size_t k = 0; k < 3 * n; ++k)
        {
            this->forces[k] = (double) this->netForces[k] + (ref != nullptr ? ref->forces[k] : 0.0);
        }
    }

    if (withVirial)
    {
        for (int k = 0; k < 6; ++k)
        {
            this->virial[k] = (double) this->netVirial[k] + (ref != nullptr ? ref->virial[k] : 0.0);
        }
    }

    if (withAtomVirials)
    {
        this->atomVirials.resize(6 * n);
        for (size_t k = 0; k < 6 * n; ++k)
        {
            this->atomVirials[k] = (double) this->netAtomVirials[k] + (ref != nullptr ? ref->atomVirials[k] : 0.0);
        }
    }

    // Assigned on every call, so a name from an earlier evaluation does not linger. The sums are
    // already stored by then: a caller that turned stopping off finds the bad values in the
    // arrays.
    this->nonFinite = this->findNonFinite(n, withForces, withVirial, withAtomVirials);
    if (this->nonFinite != nullptr && this->stopsOnNonFinite)
    {
        stop_by_format("%s is NaN or infinite.", this->nonFinite);
    }
    return this->energy;
}

// The network's values first (energies, forces, virials), then the
// reference potential's, then the sum.
const char* GeometryEvaluator::findNonFinite(size_t natom, bool withForces, bool withVirial,
                                             bool withAtomVirials) const
{
    // The first bad value in this order gives the name. Forces and virials are looked at only when
    // requested, since their buffers may otherwise hold values of an earlier call.
    if (!finite_values(this->netEnergies.data(), (long long) natom))
    {
        return NNArch::ENERGY_NAME;
    }
    if (withForces && !finite_values(this->netForces.data(), 3 * (long long) natom))
    {
        return NNArch::FORCE_NAME;
    }
    if ((withVirial && !finite_values(this->netVirial, 6)) ||
        (withAtomVirials && !finite_values(this->netAtomVirials.data(), 6 * (long long) natom)))
    {
        return NNArch::VIRIAL_NAME;
    }
    if (this->reference != nullptr && this->referenceValues.nonFinite != nullptr)
    {
        return this->referenceValues.nonFinite;
    }
    // Tested in the build's precision: in single precision four atoms of 1e38 eV are finite one by
    // one, but their sum of 4e38 is not.
    if (!std::isfinite((real) this->energy))
    {
        return TOTAL_ENERGY_NAME;
    }
    return nullptr;
}

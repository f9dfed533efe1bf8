/*
 * Evaluates configurations given as plain arrays with the networks and the reference of a
 * potential file. load() builds the parts in the order in which they lean on each other: settings,
 * element table, model, reference and last the GeometryEvaluator that borrows the model and the
 * reference. Each evaluate() overload ends in the one with all outputs, which writes the atoms
 * into a kept Geometry, turns the pointers that are not null into output flags and copies the
 * results out. Geometry, batch and result buffers belong to the object, so calls on one object
 * must not overlap.
 */
#include "PotentialEvaluator.h"
#include "MyMPI.h"

#include <algorithm>
#include <cmath>
#include <string>

PotentialEvaluator::PotentialEvaluator(const char* fileName)
{
    PotentialFile potential(fileName);
    this->load(potential);
}

PotentialEvaluator::PotentialEvaluator(const PotentialFile& potential)
{
    this->load(potential);
}

PotentialEvaluator::~PotentialEvaluator()
{
    // the path borrows the model and the reference, which borrow the
    // geometry, the settings and the element table
    this->path.reset();
    this->arch.reset();
    this->reference.reset();
}

void PotentialEvaluator::load(const PotentialFile& potential)
{
    // Kept as a string of its own, because elementIndex() names the file in its message when the
    // potential object may be gone.
    this->fileName = potential.getName();

    // The model's batches are collective: several processes would have to
    // evaluate in step.
    if (mympi_get_num_procs() > 1)
    {
        stop_by_error("the potential evaluator runs on one process.");
    }

    if (potential.hasCharge())
    {
        stop_by_format("atomic charges cannot be evaluated yet: %s", potential.getName());
    }

    potential.peekProperty(&this->property);

    // The element table of the potential with zero means: restoring keeps
    // the stored element means in the output biases, so that the networks
    // give absolute atomic energies.
    const int nelem = potential.getNumElements();
    std::vector<const char*> labels(nelem);
    std::vector<int> atomNums(nelem);
    for (int ielem = 0; ielem < nelem; ++ielem)
    {
        labels[ielem] = potential.getElementName(ielem);
        atomNums[ielem] = potential.getElementAtomNum(ielem);
    }
    this->elementTable.setElements(nelem, labels.data(), atomNums.data());

    this->arch.reset(new NNArch(NNARCH_MODE_ENERGY, nelem, &this->property, false, false));
    this->arch->initLayers(&this->elementTable);
    this->arch->restore(&potential, &this->elementTable);

    this->reference = ReferenceEvaluator::read(potential, &this->property, &this->elementTable);
    // The reference may be null; GeometryEvaluator then gives the network's values alone.
    this->path.reset(new GeometryEvaluator(this->arch.get(), this->reference.get()));
}

double PotentialEvaluator::getCutoff() const
{
    const double cutoff = (double) this->property.getRcutoff();
    // With descriptors reaching 6 and a reference reaching 10 Angstrom this gives 10.
    return this->reference ? std::max(cutoff, this->reference->getCutoff()) : cutoff;
}

int PotentialEvaluator::elementIndex(const char* label) const
{
    // A null label skips the loop and ends in the same stop as an unknown one, shown as an empty
    // string.
    for (int ielem = 0; label != nullptr && ielem < this->getNumElements(); ++ielem)
    {
        if (strcmp(label, this->getElementName(ielem)) == 0)
        {
            return ielem;
        }
    }

    stop_by_format("there is unknown element: %s: %s", label != nullptr ? label : "", this->fileName.c_str());
}

// The configuration into the model's geometry: a new geometry (and batch)
// when the atom count changes, a new batch when the elements of the atoms
// change; otherwise only the cell and the positions.
void PotentialEvaluator::placeAtoms(const double* lattice, int numAtoms, const int* elements,
                                    const double* positions)
{
    if (lattice == nullptr)
    {
        stop_by_error("lattice is null.");
    }

    if (numAtoms < 1)
    {
        stop_by_error("number of atoms is not positive.");
    }

    if (elements == nullptr || positions == nullptr)
    {
        stop_by_error("atoms are null.");
    }

    real cell[9];
    for (int k = 0; k < 9; ++k)
    {
        // Tested after the conversion, because a value that is finite in double can overflow in
        // the build's precision.
        cell[k] = (real) lattice[k];
        if (!std::isfinite(cell[k]))
        {
            stop_by_error("lattice is not finite.");
        }
    }

    // The batch goes first, while the old geometry still exists. Were it kept, a new geometry
    // allocated at the same address could pass for the old one in GeometryEvaluator::placeBatch().
    if (this->geometry && this->geometry->getNumAtoms() != numAtoms)
    {
        this->path->release();
        this->geometry.reset();
    }

    if (!this->geometry)
    {
        this->geometry.reset(new Geometry(cell, numAtoms, false));
    }

    Geometry* geom = this->geometry.get();
    geom->setLattice(cell);

    const int nelem = this->getNumElements();

    for (int iatom = 0; iatom < numAtoms; ++iatom)
    {
        const int ielem = elements[iatom];
        // Tested before the index is used on the element table below; for two elements only 0 and
        // 1 pass.
        if (ielem < 0 || ielem >= nelem)
        {
            stop_by_error("index of element is out of range.");
        }

        // Written on every call; GeometryEvaluator compares the elements with those of its batch
        // and replaces the batch by itself when they differ.
        geom->setElement(iatom, ielem);
        geom->setAtomNum(iatom, this->elementTable.getElementANum(ielem));

        for (int k = 0; k < 3; ++k)
        {
            const real value = (real) positions[3 * iatom + k];
            if (!std::isfinite(value))
            {
                // Atoms count from 1 in the message, so index 0 is reported as atom 1.
                stop_by_format("position of the %d -th atom is not finite.", iatom + 1);
            }
            geom->setCoord(iatom, k, value);
        }
    }

    // Comes last, as the neighbour lists have to fit the new cell and positions. The radius is
    // that of the descriptors, also when getCutoff() returns a longer one for the reference.
    geom->updateAtoms(this->property.getRcutoff());
}

void PotentialEvaluator::evaluate(const double* lattice, int numAtoms, const int* elements,
                                  const double* positions, double* energy, double* forces, double* virial)
{
    this->evaluate(lattice, numAtoms, elements, positions, energy, forces, virial, nullptr, nullptr);
}

void PotentialEvaluator::evaluate(const double* lattice, int numAtoms, const int* elements,
                                  const double* positions, double* energy, double* forces, double* virial,
                                  double* atomEnergies, double* atomVirials)
{
    if (energy == nullptr)
    {
        stop_by_error("energy is null.");
    }

    this->placeAtoms(lattice, numAtoms, elements, positions);

    // The flags are single bits: forces and virial together give 2 | 4 = 6. The energy is 0, since
    // it is always computed.
    int outputs = GeometryEvaluator::ENERGY;
    outputs |= atomEnergies != nullptr ? GeometryEvaluator::ATOM_ENERGIES : 0;
    outputs |= forces != nullptr ? GeometryEvaluator::FORCES : 0;
    outputs |= virial != nullptr ? GeometryEvaluator::VIRIAL : 0;
    outputs |= atomVirials != nullptr ? GeometryEvaluator::ATOM_VIRIALS : 0;

    GeometryEvaluator* evaluator = this->path.get();
    *energy = evaluator->evaluate(this->geometry.get(), outputs);

    if (atomEnergies != nullptr)
    {
        // The evaluator's arrays are overwritten by its next call, so the caller gets copies. Each
        // array is read only if its flag was set above, which is when it was filled by this call.
        std::copy(evaluator->getAtomEnergies(), evaluator->getAtomEnergies() + numAtoms, atomEnergies);
    }
    if (forces != nullptr)
    {
        std::copy(evaluator->getForces(), evaluator->getForces() + 3 * (size_t) numAtoms, forces);
    }
    if (virial != nullptr)
    {
        std::copy(evaluator->getVirial(), evaluator->getVirial() + 6, virial);
    }
    if (atomVirials != nullptr)
    {
        std::copy(evaluator->getAtomVirials(), evaluator->getAtomVirials() + 6 * (size_t) numAtoms, atomVirials);
    }
}

void PotentialEvaluator::evaluate(const double* lattice, int numAtoms, const char* const* labels,
                                  const double* positions, double* energy, double* forces, double* virial)
{
    if (labels == nullptr)
    {
        stop_by_error("atoms are null.");
    }

    // placeAtoms() tests this too, but only after the resize below, where a count of -1 cast to
    // size_t would ask for a huge array.
    if (numAtoms < 1)
    {
        stop_by_error("number of atoms is not positive.");
    }

    // A member and not a local vector, so that calls with no more atoms than before reuse its
    // memory.
    this->labelElements.resize((size_t) numAtoms);
    for (int iatom = 0; iatom < numAtoms; ++iatom)
    {
        this->labelElements[iatom] = this->elementIndex(labels[iatom]);
    }

    this->evaluate(lattice, numAtoms, this->labelElements.data(), positions, energy, forces, virial);
}

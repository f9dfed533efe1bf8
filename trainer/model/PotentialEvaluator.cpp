/*
 * Evaluates the energy and, on request, the forces and virials of one atomic configuration at a
 * time with the networks of a potential file. Both file constructors end in load, which refuses
 * unsupported potentials and then builds and restores the model. Each evaluate call first puts the
 * configuration into the model's geometry through placeAtoms, then runs the forward pass, and the
 * backward pass only when a derivative is wanted. The geometry, the batch and the result buffers
 * stay in the object between calls, so two calls on one object must not overlap.
 */
#include "PotentialEvaluator.h"
#include "MyMPI.h"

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
    // the model borrows the geometry and the settings: it goes first
    this->arch.reset();
}

void PotentialEvaluator::load(const PotentialFile& potential)
{
    // Kept by the evaluator itself, because elementIndex still names the file in its message after
    // the PotentialFile of the constructor is gone.
    this->fileName = potential.getName();
    this->batch[0] = nullptr;
    // True while the model holds the geometry as its batch; placeAtoms reads it to know whether
    // clearGeometries is due.
    this->batchSet = false;
    for (real& w : this->atomVirial)
    {
        w = ZERO;
    }

    // The model's batches are collective: several processes would have to
    // evaluate in step.
    if (mympi_get_num_procs() > 1)
    {
        stop_by_error("the potential evaluator runs on one process.");
    }

    // Charges, classical pairs and ReaxFF would each add terms that evaluate does not compute, so
    // such a file stops here rather than giving a partial energy.
    if (potential.hasCharge())
    {
        stop_by_format("atomic charges cannot be evaluated yet: %s", potential.getName());
    }

    if (potential.hasClassical())
    {
        stop_by_format("the classical potential cannot be evaluated yet: %s", potential.getName());
    }

    if (potential.hasReaxFF())
    {
        stop_by_format("the ReaxFF potential cannot be evaluated yet: %s", potential.getName());
    }

    // Must precede the construction of the model, which receives this record; placeAtoms later
    // takes the cutoff radius from it too.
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

    // The order matters: the element table is filled before initLayers and restore use it, and the
    // layers exist before restore fills them with the stored weights.
    this->arch.reset(new NNArch(NNARCH_MODE_ENERGY, nelem, &this->property, false, false));
    this->arch->initLayers(&this->elementTable);
    this->arch->restore(&potential, &this->elementTable);
}

// The match is exact and case-sensitive: with the elements C and H, "H" gives 1 while "h" stops. A
// null label skips the search and ends in the same message, printed as an empty name.
int PotentialEvaluator::elementIndex(const char* label) const
{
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
        // Tested after the conversion, so a double too large for a single-precision real, such as
        // 1e300, is caught as well as a NaN.
        cell[k] = (real) lattice[k];
        if (!std::isfinite(cell[k]))
        {
            stop_by_error("lattice is not finite.");
        }
    }

    // The model must let go of the old geometry before it is destroyed, otherwise its batch would
    // point to freed memory.
    if (this->geometry && this->geometry->getNumAtoms() != numAtoms)
    {
        if (this->batchSet)
        {
            this->arch->clearGeometries();
            this->batchSet = false;
        }
        this->geometry.reset();
    }

    if (!this->geometry)
    {
        this->geometry.reset(new Geometry(cell, numAtoms, false));
        this->batch[0] = this->geometry.get();
    }

    Geometry* geom = this->geometry.get();
    geom->setLattice(cell);

    const int nelem = this->getNumElements();
    // Starts false when no batch is set, so the first configuration, or the first after a change
    // of the atom count, always reaches setGeometries.
    bool sameElements = this->batchSet;

    for (int iatom = 0; iatom < numAtoms; ++iatom)
    {
        const int ielem = elements[iatom];
        if (ielem < 0 || ielem >= nelem)
        {
            stop_by_error("index of element is out of range.");
        }

        // Compared before setElement overwrites the old value. Changing the elements from 0, 1 to
        // 1, 0 keeps the geometry but renews the batch.
        sameElements = sameElements && geom->getElement(iatom) == ielem;
        geom->setElement(iatom, ielem);
        geom->setAtomNum(iatom, this->elementTable.getElementANum(ielem));

        for (int k = 0; k < 3; ++k)
        {
            const real value = (real) positions[3 * iatom + k];
            if (!std::isfinite(value))
            {
                stop_by_format("position of the %d -th atom is not finite.", iatom + 1);
            }
            geom->setCoord(iatom, k, value);
        }
    }

    // Called once the cell, the elements and all positions are in place, since it works on the
    // complete configuration.
    geom->updateAtoms(this->property.getRcutoff());

    if (!sameElements)
    {
        if (this->batchSet)
        {
            this->arch->clearGeometries();
        }
        this->arch->setGeometries(1, this->batch);
        this->batchSet = true;
    }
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

    // Atomic energies come out of the forward pass, so asking for them alone does not require
    // derivatives of the descriptors.
    const bool withDiff = forces != nullptr || virial != nullptr || atomVirials != nullptr;
    NNArch* model = this->arch.get();

    model->calculateSymmFuncs(withDiff);
    model->renormalizeSymmFuncs();
    model->goForwardOnEnergy();

    this->atomEnergies.resize((size_t) numAtoms);
    real* energies[1] = {this->atomEnergies.data()};
    model->obtainEnergies(energies);

    // Summed in double even when real is single precision, so that a large total does not swallow
    // the digits of the single atoms.
    double sum = 0.0;
    for (int iatom = 0; iatom < numAtoms; ++iatom)
    {
        sum += (double) this->atomEnergies[iatom];
        if (atomEnergies != nullptr)
        {
            atomEnergies[iatom] = (double) this->atomEnergies[iatom];
        }
    }
    *energy = sum;

    if (!withDiff)
    {
        return;
    }

    // Also run when only a virial is wanted; the two flags tell it which kinds of virial
    // obtainVirials and obtainAtomVirials will fetch below.
    model->goBackwardOnForce(virial != nullptr, atomVirials != nullptr);

    if (forces != nullptr)
    {
        this->atomForces.resize(3 * (size_t) numAtoms);
        real* forcesOfGeom[1] = {this->atomForces.data()};
        model->obtainForces(forcesOfGeom);
        for (int i = 0; i < 3 * numAtoms; ++i)
        {
            forces[i] = (double) this->atomForces[i];
        }
    }

    if (virial != nullptr)
    {
        real* virials[1] = {this->atomVirial};
        model->obtainVirials(virials);
        for (int k = 0; k < 6; ++k)
        {
            virial[k] = (double) this->atomVirial[k];
        }
    }

    if (atomVirials != nullptr)
    {
        this->atomVirials.resize(6 * (size_t) numAtoms);
        real* virialsOfGeom[1] = {this->atomVirials.data()};
        model->obtainAtomVirials(virialsOfGeom);
        for (int i = 0; i < 6 * numAtoms; ++i)
        {
            atomVirials[i] = (double) this->atomVirials[i];
        }
    }
}

void PotentialEvaluator::evaluate(const double* lattice, int numAtoms, const char* const* labels,
                                  const double* positions, double* energy, double* forces, double* virial)
{
    if (labels == nullptr)
    {
        stop_by_error("atoms are null.");
    }

    // Checked here although placeAtoms checks it again: a negative count converted to size_t would
    // ask resize for an enormous array.
    if (numAtoms < 1)
    {
        stop_by_error("number of atoms is not positive.");
    }

    this->labelElements.resize((size_t) numAtoms);
    for (int iatom = 0; iatom < numAtoms; ++iatom)
    {
        this->labelElements[iatom] = this->elementIndex(labels[iatom]);
    }

    this->evaluate(lattice, numAtoms, this->labelElements.data(), positions, energy, forces, virial);
}

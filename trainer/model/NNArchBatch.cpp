/*
 * Registers the geometries a rank evaluates and builds and frees the arrays sized by them. The
 * all-set is a long-lived table, and a batch is either a caller's table of geometries or a pick of
 * indices from the all-set that borrows its descriptor rows. Both ways of setting a batch end in
 * initGeometries, which gives every atom its place in the matrix batch of its element and sizes
 * outputs and layers to match. A batch must be cleared before the next one is set, and a picked
 * batch before the all-set is cleared. Setting a batch is collective, since it reduces counts over
 * the ranks.
 */
#include "NNArch.h"
#include "MyMPI.h"
#include "Random.h"

#ifdef _OPENMP
#include <omp.h>
#endif

#define PROGRESS_WIDTH 95

// A stop that every rank meets at the same point: rank 0 reports it, the
// others wait for the abort.
[[noreturn]] static void stop_collectively(const char* message)
{
    if (!mympi_is_root())
    {
        mympi_wait();
    }
    stop_by_error(message);
}

// Copies only the pointers into a table of its own: the Geometry objects stay with the geometry
// set and must outlive this registration. No descriptors are computed here, so picking a batch by
// index has to wait until symmDataAll exists and is normalised.
void NNArch::setAllGeometries(const GeometrySet* geometrySet)
{
    if (geometrySet == nullptr)
    {
        stop_by_error("geometrySet is null.");
    }

    if (this->numGeomsAll > 0)
    {
        stop_by_error("geometriesAll have been set, already.");
    }

    const int numGeomsAll = geometrySet->getNumGeometries();
    if (numGeomsAll <= 0)
    {
        stop_by_error("#all-geometries is not positive.");
    }

    this->numGeomsAll = numGeomsAll;
    this->geometriesAll = new const Geometry*[numGeomsAll];

    for (int igeom = 0; igeom < numGeomsAll; ++igeom)
    {
        this->geometriesAll[igeom] = geometrySet->getGeometry(igeom);
    }
}

// The caller's table is copied, so it may be released after the call, though the geometries
// themselves may not. The batch setter that takes such a table keeps the caller's pointer instead.
void NNArch::setAllGeometries(int numGeomsAll, const Geometry** geometriesAll)
{
    if (numGeomsAll <= 0)
    {
        stop_by_error("#all-geometries is not positive.");
    }

    if (geometriesAll == nullptr)
    {
        stop_by_error("geometriesAll is null.");
    }

    if (this->numGeomsAll > 0)
    {
        stop_by_error("geometriesAll have been set, already.");
    }

    this->numGeomsAll = numGeomsAll;
    this->geometriesAll = new const Geometry*[numGeomsAll];

    for (int igeom = 0; igeom < numGeomsAll; ++igeom)
    {
        this->geometriesAll[igeom] = geometriesAll[igeom];
    }
}

// Frees a geometry by atom by value array. The atom counts come from the geometries, so geoms and
// the objects in it must still be valid here. A null array, or a geometry whose rows were never
// made, is skipped.
void NNArch::freeSymmArrays(real*** data, int numGeoms, const Geometry* const* geoms)
{
    if (data == nullptr)
    {
        return;
    }

    for (int igeom = 0; igeom < numGeoms; ++igeom)
    {
        if (data[igeom] == nullptr)
        {
            continue;
        }

        const int natom = geoms[igeom]->getNumAtoms();
        for (int iatom = 0; iatom < natom; ++iatom)
        {
            delete[] data[igeom][iatom];
        }
        delete[] data[igeom];
    }

    delete[] data;
}

void NNArch::clearAllGeometries()
{
    if (this->numGeomsAll <= 0)
    {
        stop_by_error("geometriesAll have not been set.");
    }

    // A picked batch still uses the rows that would be freed here.
    if (this->pickingGeoms)
    {
        stop_by_error("geometries have been picked from geometriesAll.");
    }

    // Both calls read atom counts through geometriesAll, so the table can only be deleted after
    // them.
    freeSymmArrays(this->symmDataAll, this->numGeomsAll, this->geometriesAll);
    freeSymmArrays(this->symmDiffAll, this->numGeomsAll, this->geometriesAll);

    delete[] this->geometriesAll;

    // A count of zero is what marks the all-set as absent, and it lets setAllGeometries be called
    // again.
    this->numGeomsAll = 0;
    this->geometriesAll = nullptr;
    this->symmDataAll = nullptr;
    this->symmDiffAll = nullptr;
    this->symmDataAllNormed = false;
}

// Keeps the caller's table without copying it: it must stay valid until clearGeometries, which
// leaves it undeleted. Every rank has to make this call, because of the reductions inside.
void NNArch::setGeometries(int numGeoms, const Geometry** geometries)
{
    // An empty batch on any rank is decided by all ranks together.
    int minGeoms = numGeoms;
    // With 3, 0 and 2 geometries on three ranks the minimum is 0 on each, so all three take the
    // stop below. A purely local test would stop one rank while the others went on to the next
    // reduction.
    mympi_min(&minGeoms, 1);
    if (minGeoms <= 0)
    {
        stop_collectively("#geometries is not positive.");
    }

    if (geometries == nullptr)
    {
        stop_by_error("geometries is null.");
    }

    if (this->numGeoms > 0)
    {
        stop_by_error("geometries have been set, already.");
    }

    this->numGeoms = numGeoms;
    this->geometries = geometries;
    this->symmDataNormed = false;

    this->numGeomsMerged = numGeoms;
    // Summed in place: ranks with 4, 4 and 2 geometries all end up with 10, while numGeoms keeps
    // the local count.
    mympi_sum(&this->numGeomsMerged, 1);

    this->initGeometries();
}

// Builds the batch from indices into the all-set, copying pointers and no descriptor values. The
// same index may occur twice: both entries then share one set of descriptor rows, but their atoms
// get separate places in the matrix batch and separate outputs.
void NNArch::setGeometries(int numGeoms, int* idxGeoms)
{
    if (this->numGeomsAll <= 0)
    {
        stop_by_error("geometriesAll have not been set.");
    }

    if (this->numGeoms > 0)
    {
        stop_by_error("geometries have been set, already.");
    }

    int minGeoms = numGeoms;
    mympi_min(&minGeoms, 1);
    if (minGeoms <= 0)
    {
        stop_collectively("#geometries is not positive.");
    }

    if (idxGeoms == nullptr)
    {
        stop_by_error("idxGeoms is null.");
    }

    // Batches share the all-set's rows, which must be normalised already.
    if (this->symmDataAll == nullptr || !this->symmDataAllNormed)
    {
        stop_by_error("symmDataAll have not been prepared.");
    }

    // This flag records the ownership: the outer arrays allocated below belong to the batch, the
    // rows they point to belong to the all-set. clearGeometries and clearAllGeometries both act on
    // it.
    this->pickingGeoms = true;
    this->numGeoms = numGeoms;
    this->geometries = new const Geometry*[numGeoms];
    this->symmData = new real**[numGeoms];
    this->symmDiff = new real**[numGeoms];
    // The check above has made this true, which keeps the shared rows from being normalised a
    // second time through the batch.
    this->symmDataNormed = this->symmDataAllNormed;

    this->numGeomsMerged = numGeoms;
    mympi_sum(&this->numGeomsMerged, 1);

    for (int igeom = 0; igeom < numGeoms; ++igeom)
    {
        const int jgeom = idxGeoms[igeom];
        if (jgeom < 0 || jgeom >= this->numGeomsAll)
        {
            stop_by_error("idxGeoms is out of range.");
        }

        this->geometries[igeom] = this->geometriesAll[jgeom];
        this->symmData[igeom] = this->symmDataAll[jgeom];
        // The all-set may hold descriptors without derivatives; the entry is then null.
        this->symmDiff[igeom] = this->symmDiffAll != nullptr ? this->symmDiffAll[jgeom] : nullptr;
    }

    this->initGeometries();
}

// Expects numGeoms and geometries to be set already, and is the common last step of both batch
// setters.
void NNArch::initGeometries()
{
    const int nelem = this->numElems;

    for (int ielem = 0; ielem < nelem; ++ielem)
    {
        this->nbatch[ielem] = 0;
    }

    this->ibatch = new int*[this->numGeoms];

    for (int igeom = 0; igeom < this->numGeoms; ++igeom)
    {
        const Geometry* geometry = this->geometries[igeom];
        const int natom = geometry->getNumAtoms();

        this->ibatch[igeom] = new int[natom > 0 ? natom : 1];

        for (int iatom = 0; iatom < natom; ++iatom)
        {
            const int ielem = geometry->getElement(iatom);
            if (ielem < 0 || ielem >= nelem)
            {
                stop_by_error("index of element is out of range.");
            }

            // The running count of an element is the next free place in its batch. With elements
            // 0, 1, 0 in the first geometry and 1, 0 in the second, ibatch becomes {0, 0, 1} and
            // {1, 2}, and nbatch ends as 3 for element 0 and 2 for element 1.
            this->ibatch[igeom][iatom] = this->nbatch[ielem];
            this->nbatch[ielem]++;
        }
    }

    this->mbatch = 0;
    for (int ielem = 0; ielem < nelem; ++ielem)
    {
        this->mbatch += this->nbatch[ielem];
    }

    // Geometries may be present and still hold no atoms, so this is tested apart from the number
    // of geometries, again by all ranks together.
    int minAtoms = this->mbatch;
    mympi_min(&minAtoms, 1);
    if (minAtoms <= 0)
    {
        stop_collectively("there are no atoms in the batch.");
    }

    this->mbatchMerged = this->mbatch;
    mympi_sum(&this->mbatchMerged, 1);

    const Property* prop = this->property;

    // The per-batch arrays of every layer must fit in memory: per sample the
    // inputs and their gradients, and three arrays of outputs.
    {
        double values = 0.0;
        const int numBasis = this->symmFunc != nullptr ? this->symmFunc->getNumBasis() : 0;
        if (this->isEnergyMode() && this->interLayersEnergy != nullptr)
        {
            const double nodes = prop->getNodesEnergy();
            // For 2 models, 100 basis functions and 2 layers of 40 nodes this gives 2 * (200 + 400
            // + 7) = 1214 values per atom. Working in double keeps the product with the number of
            // atoms from overflowing an int.
            values += (double) prop->getModelsEnergy() *
                      (2.0 * numBasis + 5.0 * prop->getLayersEnergy() * nodes + 2.0 + 5.0);
        }
        if (this->isChargeMode() && this->interLayersCharge != nullptr)
        {
            const double nodes = prop->getNodesCharge();
            values += (double) prop->getModelsCharge() *
                      (2.0 * numBasis + 5.0 * prop->getLayersCharge() * nodes + 2.0 + 5.0);
        }
        // Has to come before the allocations below, so that a batch that is too large is caught
        // while nothing of it has been allocated.
        check_memory(values * (double) this->mbatch * (double) sizeof(real), "batches of neural networks");
    }
    AllocationScope scope("batches of neural networks");

    if (this->isEnergyMode())
    {
        const int nmodel = prop->getModelsEnergy();
        const int nlayer = prop->getLayersEnergy();

        for (int ielem = 0; ielem < nelem; ++ielem)
        {
            const int nbat = this->nbatch[ielem];
            // An element without atoms on this rank gets no arrays and its layers are not resized,
            // so nbatch has to be consulted before its data is used.
            if (nbat <= 0)
            {
                continue;
            }

            for (int imodel = 0; imodel < nmodel; ++imodel)
            {
                this->energyData[ielem][imodel] = new real[nbat];
                this->energyGrad[ielem][imodel] = new real[nbat];

                // A batch can be set before the networks exist; the output arrays are made all the
                // same and only the layer sizing is left out.
                if (this->interLayersEnergy != nullptr)
                {
                    for (int ilayer = 0; ilayer < nlayer; ++ilayer)
                    {
                        this->interLayersEnergy[ielem][imodel][ilayer]->setSizeOfBatch(nbat);
                    }
                    this->lastLayersEnergy[ielem][imodel]->setSizeOfBatch(nbat);
                }
            }
        }

        for (int imodel = 0; imodel < nmodel; ++imodel)
        {
            // Indexed by model and geometry, with three values per atom. The values are
            // uninitialised until a force pass writes them.
            this->forceData[imodel] = new real*[this->numGeoms];

            for (int igeom = 0; igeom < this->numGeoms; ++igeom)
            {
                const int natom = this->geometries[igeom]->getNumAtoms();
                this->forceData[imodel][igeom] = new real[3 * (natom > 0 ? natom : 1)];
            }
        }
    }

    if (this->isChargeMode())
    {
        const int nmodel = prop->getModelsCharge();
        const int nlayer = prop->getLayersCharge();

        for (int ielem = 0; ielem < nelem; ++ielem)
        {
            const int nbat = this->nbatch[ielem];
            if (nbat <= 0)
            {
                continue;
            }

            for (int imodel = 0; imodel < nmodel; ++imodel)
            {
                this->chargeData[ielem][imodel] = new real[nbat];
                this->chargeGrad[ielem][imodel] = new real[nbat];

                if (this->interLayersCharge != nullptr)
                {
                    for (int ilayer = 0; ilayer < nlayer; ++ilayer)
                    {
                        this->interLayersCharge[ielem][imodel][ilayer]->setSizeOfBatch(nbat);
                    }
                    this->lastLayersCharge[ielem][imodel]->setSizeOfBatch(nbat);
                }
            }
        }
    }
}

// Undoes either batch setter. The counts and the geometries table steer the loops below, so they
// are reset only at the end.
void NNArch::clearGeometries()
{
    if (this->numGeoms < 1)
    {
        stop_by_error("geometries have not been set.");
    }

    const Property* prop = this->property;
    const bool picked = this->pickingGeoms;

    if (picked)
    {
        // Only the outer arrays go here, since their rows belong to the all-set. Setting both
        // pointers to null turns the freeSymmArrays calls further down into no-ops; without that,
        // rows still in use by the all-set would be deleted.
        this->pickingGeoms = false;
        delete[] this->symmData;
        delete[] this->symmDiff;
        this->symmData = nullptr;
        this->symmDiff = nullptr;
    }

    for (int igeom = 0; igeom < this->numGeoms; ++igeom)
    {
        delete[] this->ibatch[igeom];
    }
    delete[] this->ibatch;
    this->ibatch = nullptr;

    if (this->isEnergyMode())
    {
        const int nmodel = prop->getModelsEnergy();

        for (int ielem = 0; ielem < this->numElems; ++ielem)
        {
            for (int imodel = 0; imodel < nmodel; ++imodel)
            {
                delete[] this->energyData[ielem][imodel];
                delete[] this->energyGrad[ielem][imodel];
                this->energyData[ielem][imodel] = nullptr;
                this->energyGrad[ielem][imodel] = nullptr;
            }
        }

        for (int imodel = 0; imodel < nmodel; ++imodel)
        {
            // The other arrays can be passed to delete[] when null, but this one is indexed first
            // and needs the test.
            if (this->forceData[imodel] != nullptr)
            {
                for (int igeom = 0; igeom < this->numGeoms; ++igeom)
                {
                    delete[] this->forceData[imodel][igeom];
                }
                delete[] this->forceData[imodel];
                this->forceData[imodel] = nullptr;
            }
        }
    }

    if (this->isChargeMode())
    {
        const int nmodel = prop->getModelsCharge();

        for (int ielem = 0; ielem < this->numElems; ++ielem)
        {
            for (int imodel = 0; imodel < nmodel; ++imodel)
            {
                delete[] this->chargeData[ielem][imodel];
                delete[] this->chargeGrad[ielem][imodel];
                this->chargeData[ielem][imodel] = nullptr;
                this->chargeGrad[ielem][imodel] = nullptr;
            }
        }
    }

    // rows of a batch set from an array belong to the batch
    freeSymmArrays(this->symmData, this->numGeoms, this->geometries);
    freeSymmArrays(this->symmDiff, this->numGeoms, this->geometries);
    this->symmData = nullptr;
    this->symmDiff = nullptr;
    this->symmDataNormed = false;

    if (picked)
    {
        // Only a picked batch allocated this table; otherwise it is the caller's. The descriptor
        // rows had to be freed first, as their atom counts are read through it.
        delete[] this->geometries;
    }

    this->numGeoms = 0;
    this->numGeomsMerged = 0;
    // The request for virials ends with the batch, so the next one starts without them.
    this->withVirial = false;
    this->withAtomVirials = false;
    this->mbatch = 0;
    this->mbatchMerged = 0;
    this->geometries = nullptr;

    for (int ielem = 0; ielem < this->numElems; ++ielem)
    {
        this->nbatch[ielem] = 0;
    }
}

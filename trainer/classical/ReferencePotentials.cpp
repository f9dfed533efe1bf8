#include "ReferencePotentials.h"
#include "ClassicalPot.h"
#include "MyMPI.h"
#include "ReaxPot.h"

std::unique_ptr<ReferencePotential> newReferencePotential(const Property* property, const char* fileName)
{
    if (fileName == nullptr)
    {
        return nullptr;
    }
    if (property->getWithClassical() != 0)
    {
        return std::unique_ptr<ReferencePotential>(new ClassicalReference(fileName));
    }
    if (property->getWithReaxFF() != 0)
    {
        return std::unique_ptr<ReferencePotential>(new ReaxFFReference(fileName));
    }
    return nullptr;
}

// Results of a reference potential that are not numbers stop the run, decided
// over all ranks (each holds its own geometries) and told by rank 0: the
// energy first, then the force, of the names given.
static void stopIfNonFinite(const char* nonFinite, const char* energyName, const char* forceName)
{
    int failed[2] = {nonFinite == energyName ? 1 : 0, nonFinite == forceName ? 1 : 0};
    mympi_sum(failed, 2);
    if (failed[0] < 1 && failed[1] < 1)
    {
        return;
    }
    if (!mympi_is_root())
    {
        mympi_wait();  // rank 0 aborts the job
    }
    stop_by_format("%s is NaN or infinite.", failed[0] > 0 ? energyName : forceName);
}

// The name that the first thread to find one found.
static void keepFirst(const char** kept, const char* found)
{
    if (found != nullptr)
    {
#pragma omp critical(reference_nonfinite)
        {
            if (*kept == nullptr)
            {
                *kept = found;
            }
        }
    }
}

// One pair potential for the set, read on every rank before the loop and
// then shared read-only by the threads, each geometry handled by one thread.
void ClassicalReference::removeFrom(const GeometrySet* set, const Property* property, Geometry* const* geometries,
                                    const int* order, int numOrder) const
{
    ClassicalPot classicalPot(set, property);
    classicalPot.initializePotential(this->fileName.c_str());

    if (mympi_is_root())
    {
        printf("%s\n", "  * Remove energies and forces of the Lennard-Jones-like potential.\n");
        fflush(stdout);
    }

    const char* nonFinite = nullptr;
#pragma omp parallel for schedule(static)
    for (int k = 0; k < numOrder; ++k)
    {
        keepFirst(&nonFinite, classicalPot.removePotentialFrom(geometries[order[k]]));
    }
    stopIfNonFinite(nonFinite, ClassicalPot::ENERGY_NAME, ClassicalPot::FORCE_NAME);
}

// The ReaxFF potential: its file is parsed once per rank, on the main thread
// before the parallel region, and the threads share the parameters; each
// thread has an evaluator of its own (an evaluator keeps working state for
// the geometry in hand), each geometry handled by one thread.
void ReaxFFReference::removeFrom(const GeometrySet*, const Property* property, Geometry* const* geometries,
                                 const int* order, int numOrder) const
{
    if (mympi_is_root())
    {
        printf("%s\n", "  * Remove energies and forces of the ReaxFF potential.\n");
        fflush(stdout);
    }

    const std::shared_ptr<const ReaxParam> param =
        ReaxParam::readByEveryRank((double) property->getRcutReaxFF(), this->fileName.c_str());
    const real mixingRate = property->getRateReaxFF();

    const char* nonFinite = nullptr;
#pragma omp parallel
    {
        ReaxPot reaxPot(param, mixingRate);

#pragma omp for schedule(static)
        for (int k = 0; k < numOrder; ++k)
        {
            keepFirst(&nonFinite, reaxPot.removePotentialFrom(geometries[order[k]]));
        }
    }
    stopIfNonFinite(nonFinite, ReaxPot::ENERGY_NAME, ReaxPot::FORCE_NAME);
}

#include "ReferencePotentials.h"
#include "MyMPI.h"
#include "ReferenceEvaluator.h"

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

// Results of the reference potential that are not numbers stop the run,
// decided over all ranks (each holds geometries of its own) and told by
// rank 0, naming what any rank found (an energy before a force).
static void stopIfNonFinite(const char* nonFinite)
{
    const char* const names[] = {ReferenceEvaluator::CLASSICAL_ENERGY, ReferenceEvaluator::CLASSICAL_FORCE,
                                 ReferenceEvaluator::REAXFF_ENERGY, ReferenceEvaluator::REAXFF_FORCE};
    const int numNames = (int) (sizeof(names) / sizeof(names[0]));
    int found[numNames];
    for (int k = 0; k < numNames; ++k)
    {
        found[k] = nonFinite == names[k] ? 1 : 0;
    }
    mympi_sum(found, numNames);
    for (int k = 0; k < numNames; ++k)
    {
        if (found[k] > 0)
        {
            if (!mympi_is_root())
            {
                mympi_wait();  // rank 0 ends the job
            }
            stop_by_format("%s is NaN or infinite.", names[k]);
        }
    }
}

// Removes the potential from the geometries on the threads; the name of what
// is not finite that a thread found first, or null.
static const char* removeFromAll(const ReferenceEvaluator* reference, Geometry* const* geometries, const int* order,
                                 int numOrder)
{
    const char* nonFinite = nullptr;
#pragma omp parallel for schedule(static)
    for (int k = 0; k < numOrder; ++k)
    {
        const char* found = reference->removeFrom(geometries[order[k]]);
        if (found != nullptr)
        {
#pragma omp critical(reference_nonfinite)
            {
                if (nonFinite == nullptr)
                {
                    nonFinite = found;
                }
            }
        }
    }
    return nonFinite;
}

// One pair potential for the set, read on every rank before the loop and
// then shared read-only by the threads, each geometry handled by one thread.
void ClassicalReference::removeFrom(const GeometrySet* set, const Property* property, Geometry* const* geometries,
                                    const int* order, int numOrder) const
{
    const std::unique_ptr<ReferenceEvaluator> reference =
        ReferenceEvaluator::readPairPotential(property, set, this->fileName.c_str());

    if (mympi_is_root())
    {
        printf("%s\n", "  * Remove energies and forces of the Lennard-Jones-like potential.\n");
        fflush(stdout);
    }

    stopIfNonFinite(removeFromAll(reference.get(), geometries, order, numOrder));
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

    const std::unique_ptr<ReferenceEvaluator> reference =
        ReferenceEvaluator::readReaxFF(property, this->fileName.c_str());

    stopIfNonFinite(removeFromAll(reference.get(), geometries, order, numOrder));
}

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

#pragma omp parallel for schedule(static)
    for (int k = 0; k < numOrder; ++k)
    {
        reference->removeFrom(geometries[order[k]]);
    }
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

#pragma omp parallel for schedule(static)
    for (int k = 0; k < numOrder; ++k)
    {
        reference->removeFrom(geometries[order[k]]);
    }
}

#ifndef NNTESTER_H_
#define NNTESTER_H_

#include "Common.h"
#include "Property.h"
#include "GeometrySet.h"

#include "NNArch.h"

#include <memory>

struct ReferenceValues;

// Evaluates a stored potential on a testing set: writes the reference and
// network values of every configuration, atom and force component into the
// comparison files and prints the root-mean-square errors.
class NNTester
{
public:
    NNTester(const Property* property, GeometrySet* geometrySet);
    virtual ~NNTester();

    void setWithBias(bool withBias)
    {
        this->withBias = withBias;
    }

    void performTesting(const char* fileNameData, const char* fileNameClass,
                        const char* fileNameEtot, const char* fileNameEatm,
                        const char* fileNameForc, const char* fileNameChrg);

private:
    const Property* property;
    GeometrySet* geometrySet;
    bool withBias;

    // the rows of one configuration from its energies, forces and charges
    // (null without them)
    void printTestedData(const Geometry* geometry, const real* energies, const real* forces, const real* charges,
                         NNArch* arch, const ReferenceValues* reference,
                         FILE* fpEtot, FILE* fpEatm, FILE* fpForc, FILE* fpChrg);

    // A comparison file with its header. It replaces the old file only when
    // closed, after the whole test: a test that stops leaves the old one.
    std::unique_ptr<AtomicFile> openDataFile(const char* fileName, const char* varName);
    void closeDataFile(std::unique_ptr<AtomicFile>& file, const char* fileName);
};

#endif

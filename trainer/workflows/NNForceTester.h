#ifndef NNFORCETESTER_H_
#define NNFORCETESTER_H_

#include "Common.h"
#include "Property.h"
#include "GeometrySet.h"

#include "NNArch.h"

// Compares the analytic forces of a stored energy potential with finite
// differences of its total energy on the first configuration of a set.
class NNForceTester
{
public:
    NNForceTester(const Property* property, GeometrySet* geometrySet);
    virtual ~NNForceTester();

    void performTesting(const char* fileNameData, real delta);

private:
    const Property* property;
    GeometrySet* geometrySet;
};

#endif

#ifndef SYMMFUNCMANYBODY_H_
#define SYMMFUNCMANYBODY_H_

#include "SymmFunc.h"

// Descriptors on a grid of cosine hats between an inner and an outer radius:
// 2-body hats of the distances per element, and 3-body hats of the three
// distances of every triangle that two neighbours form with the atom.
class SymmFuncManyBody : public SymmFunc
{
public:
    SymmFuncManyBody(int numElems, bool elemWeight, int size2Body, int size3Body,
                     real radiusInner, real radiusOuter);
    virtual ~SymmFuncManyBody();

    using SymmFunc::calculate;
    void calculate(const Geometry* geometry, int iatom, real* symmData, real* symmDiff) override;

    int getNum2BodyBasis() const { return this->num2BodyBasis; }
    int getNum3BodyBasis() const { return this->num3BodyBasis; }

    int getSize2Body() const { return this->size2Body; }
    int getSize3Body() const { return this->size3Body; }
    real getRadiusInner() const { return this->radiusInner; }
    real getRadiusOuter() const { return this->radiusOuter; }

private:
    int size2Body;
    int size3Body;
    int num2BodyBasis;
    int num3BodyBasis;
    real radiusInner;
    real radiusOuter;
    real step2Body;
    real step3Body;
};

#endif

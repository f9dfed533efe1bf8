#include "SymmFuncManyBody.h"

SymmFuncManyBody::SymmFuncManyBody(int numElems, bool elemWeight, int size2Body, int size3Body,
                                   real radiusInner, real radiusOuter)
    : SymmFunc(numElems, false, elemWeight)
{
    if (elemWeight)
    {
        stop_by_error("many-body does not support elemWeight.");
    }

    if (size2Body <= 0)
    {
        stop_by_error("size of 2-body is not positive.");
    }

    if (size3Body < 0)
    {
        stop_by_error("size of 3-body is negative.");
    }

    if (radiusInner < ZERO)
    {
        stop_by_error("inner radius is negative.");
    }

    if (radiusInner >= radiusOuter)
    {
        stop_by_error("outer radius is too small.");
    }

    this->size2Body = size2Body;
    this->size3Body = size3Body;

    const int numSlots = size3Body * numElems;
    this->num2BodyBasis = size2Body * numElems;
    this->num3BodyBasis = size3Body * (numSlots * (numSlots + 1) / 2);
    this->numBasis = this->num2BodyBasis + this->num3BodyBasis;

    this->radiusInner = radiusInner;
    this->radiusOuter = radiusOuter;
    this->step2Body = (radiusOuter - radiusInner) / ((real) size2Body);
    this->step3Body = size3Body > 0 ? (radiusOuter - radiusInner) / ((real) size3Body) : ZERO;
}

SymmFuncManyBody::~SymmFuncManyBody()
{
    // NOP
}

void SymmFuncManyBody::calculate(const Geometry* geometry, int iatom, real* symmData, real* symmDiff)
{
    this->prepareCalculation(geometry, iatom, symmData, symmDiff);
}

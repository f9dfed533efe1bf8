#include "SymmFuncDistribution.h"

SymmFuncDistribution::SymmFuncDistribution(int numElems, real* symmAve, real* symmDev, SymmFunc* symmFunc)
{
    if (numElems <= 0)
    {
        stop_by_error("#elements is not positive.");
    }

    if (symmAve == nullptr)
    {
        stop_by_error("symmAve is null.");
    }

    if (symmDev == nullptr)
    {
        stop_by_error("symmDev is null.");
    }

    if (symmFunc == nullptr)
    {
        stop_by_error("symmFunc is null.");
    }

    if (symmFunc->getNumBasis() <= 0)
    {
        stop_by_error("#basis is not positive.");
    }

    this->numElems = numElems;
    this->symmFunc = symmFunc;
    this->numDists = 1000;

    this->symmStep = new real[numElems];
    this->symmInit = new real[numElems];
    for (int ielem = 0; ielem < numElems; ++ielem)
    {
        const real step = (((real) 2) * symmDev[ielem]) / ((real) (this->numDists - 1));
        this->symmStep[ielem] = step;
        this->symmInit[ielem] = (symmAve[ielem] - symmDev[ielem]) - ((real) 0.5) * step;
    }

    this->distData = nullptr;
    this->allocateTables();
}

SymmFuncDistribution::~SymmFuncDistribution()
{
    this->releaseTables();
    delete[] this->symmStep;
    delete[] this->symmInit;
}

void SymmFuncDistribution::allocateTables()
{
    const size_t size = (size_t) this->numDists * (size_t) this->symmFunc->getNumBasis();
    this->distData = new int*[this->numElems];
    for (int ielem = 0; ielem < this->numElems; ++ielem)
    {
        this->distData[ielem] = new int[size];
    }
}

void SymmFuncDistribution::releaseTables()
{
    if (this->distData == nullptr)
    {
        return;
    }

    for (int ielem = 0; ielem < this->numElems; ++ielem)
    {
        delete[] this->distData[ielem];
    }
    delete[] this->distData;
    this->distData = nullptr;
}

void SymmFuncDistribution::calcDistribution(const GeometrySet*, int, const Geometry**, const real***)
{
}

void SymmFuncDistribution::writeDistribution(const char*, const GeometrySet*) const
{
}

void SymmFuncDistribution::readDistribution(const char*, const GeometrySet*)
{
}

void SymmFuncDistribution::shareDistribution()
{
}

bool SymmFuncDistribution::isUnknownSymmFunc(const Geometry*, const real**, int) const
{
    return false;
}

#include "SymmFuncBehler.h"

SymmFuncBehler::SymmFuncBehler(int numElems, bool tanhCutFunc, bool elemWeight, int sizeRad, int sizeAng,
                               real rcutRad, real rcutAng)
    : SymmFunc(numElems, tanhCutFunc, elemWeight)
{
    if (sizeRad <= 0)
    {
        stop_by_error("size of radius basis is not positive.");
    }

    if (sizeAng < 0)
    {
        stop_by_error("size of angle basis is negative.");
    }

    if (rcutRad <= ZERO)
    {
        stop_by_error("cutoff for radius is not positive.");
    }

    if (sizeAng > 0 && rcutAng <= ZERO)
    {
        stop_by_error("cutoff for angle is not positive.");
    }

    this->sizeRad = sizeRad;
    this->sizeAng = sizeAng;

    if (elemWeight)
    {
        this->numRadBasis = sizeRad;
        this->numAngBasis = 2 * sizeAng;
    }
    else
    {
        this->numRadBasis = sizeRad * numElems;
        this->numAngBasis = 2 * sizeAng * (numElems * (numElems + 1) / 2);
    }

    this->numBasis = this->numRadBasis + this->numAngBasis;

    this->rcutRad = rcutRad;
    this->rcutAng = rcutAng;

    this->radiusEta = nullptr;
    this->radiusShift = nullptr;

    this->angleMod = false;
    this->angleEta = nullptr;
    this->angleZeta = nullptr;
    this->angleShift = nullptr;
}

SymmFuncBehler::~SymmFuncBehler()
{
    // NOP: the parameter arrays belong to the settings
}

void SymmFuncBehler::setRadiusData(const real* radiusEta, const real* radiusShift)
{
    if (this->sizeRad < 1)
    {
        return;
    }

    if (radiusEta == nullptr)
    {
        stop_by_error("radiusEta is null.");
    }

    if (radiusShift == nullptr)
    {
        stop_by_error("radiusShift is null.");
    }

    this->radiusEta = radiusEta;
    this->radiusShift = radiusShift;
}

void SymmFuncBehler::setAngleData(bool angleMod, const real* angleEta, const real* angleZeta, const real* angleShift)
{
    if (this->sizeAng < 1)
    {
        return;
    }

    if (angleEta == nullptr)
    {
        stop_by_error("angleEta is null.");
    }

    if (angleZeta == nullptr)
    {
        stop_by_error("angleZeta is null.");
    }

    if (angleShift == nullptr)
    {
        stop_by_error("angleShift is null.");
    }

    this->angleMod = angleMod;
    this->angleEta = angleEta;
    this->angleZeta = angleZeta;
    this->angleShift = angleShift;
}

void SymmFuncBehler::calculate(const Geometry* geometry, int iatom, real* symmData, real* symmDiff)
{
    this->prepareCalculation(geometry, iatom, symmData, symmDiff);
}

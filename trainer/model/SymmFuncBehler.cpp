/*
 * Sizes the radial and angular blocks of the descriptor and hands its parameters to shared
 * kernels. The constructor fixes the block sizes, the two setters attach the parameter arrays, and
 * calculate packs both into one setup for calculateRadialAngular. Until a setter has run, the
 * setup carries null arrays for its block.
 */
#include "SymmFuncBehler.h"
#include "SymmFuncKernels.h"

SymmFuncBehler::SymmFuncBehler(int numElems, bool tanhCutFunc, bool elemWeight, int sizeRad, int sizeAng,
                               real rcutRad, real rcutAng)
    : SymmFunc(numElems, tanhCutFunc, elemWeight)
{
    checkRadialAngular(sizeRad, sizeAng, rcutRad, rcutAng);

    this->sizeRad = sizeRad;
    this->sizeAng = sizeAng;

    // Unordered element pairs, equal ones included: 3 elements give 3 * 4 / 2 = 6.
    const long long pairs = (long long) numElems * (numElems + 1) / 2;
    const long long numRad = elemWeight ? sizeRad : size_mul(sizeRad, numElems);
    // With sizeRad 8, sizeAng 4 and 2 elements this gives 16 radial and 2 * 4 * 3 = 24 angular
    // functions, or 8 and 8 with element weights.
    const long long numAng = size_mul(2 * (long long) sizeAng, elemWeight ? 1 : pairs);

    this->numBasis = checkNumBasis(size_add(numRad, numAng));
    this->numRadBasis = (int) numRad;
    this->numAngBasis = (int) numAng;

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
    // An empty block needs no parameters, so null arrays are accepted here and the members stay
    // null.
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

    // Only the pointers are kept, so the caller's arrays must stay alive as long as calculate is
    // used.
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
    // Filled by position: the order must follow the members of SymmFuncSetup.
    const SymmFuncSetup setup = {this, this->numElems, this->numBasis, this->numRadBasis, this->numAngBasis,
                                 this->sizeRad, this->sizeAng, this->rcutRad, this->rcutAng, this->elemWeight,
                                 this->tanhCutFunc, this->angleMod, this->radiusEta, this->radiusShift,
                                 this->angleEta, this->angleZeta, this->angleShift};
    this->calculateRadialAngular(geometry, iatom, symmData, symmDiff, this->rcutRad, this->rcutAng, this->sizeAng > 0,
                                 setup, symmfunc_behler_radial, symmfunc_behler_angular);
}




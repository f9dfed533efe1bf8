#ifndef SYMMFUNCBEHLER_H_
#define SYMMFUNCBEHLER_H_

#include "SymmFunc.h"

// Behler's atom-centred symmetry functions: radial G2 and angular G3 (with
// the neighbour-neighbour distance) or G4 (without it), lambda = +1 and -1.
// The parameter arrays are borrowed from the settings record.
class SymmFuncBehler : public SymmFunc
{
public:
    SymmFuncBehler(int numElems, bool tanhCutFunc, bool elemWeight, int sizeRad, int sizeAng,
                   real rcutRad, real rcutAng);
    virtual ~SymmFuncBehler();

    void setRadiusData(const real* radiusEta, const real* radiusShift);
    void setAngleData(bool angleMod, const real* angleEta, const real* angleZeta, const real* angleShift);

    using SymmFunc::calculate;
    void calculate(const Geometry* geometry, int iatom, real* symmData, real* symmDiff) override;

    int getNumRadBasis() const { return this->numRadBasis; }
    int getNumAngBasis() const { return this->numAngBasis; }

    int getSizeRad() const { return this->sizeRad; }
    int getSizeAng() const { return this->sizeAng; }
    real getRcutRad() const { return this->rcutRad; }
    real getRcutAng() const { return this->rcutAng; }
    bool getAngleMod() const { return this->angleMod; }

private:
    int sizeRad;
    int sizeAng;
    int numRadBasis;
    int numAngBasis;
    real rcutRad;
    real rcutAng;

    const real* radiusEta;
    const real* radiusShift;

    bool angleMod;
    const real* angleEta;
    const real* angleZeta;
    const real* angleShift;
};

#endif

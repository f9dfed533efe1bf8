#ifndef SYMMFUNCCHEBYSHEV_H_
#define SYMMFUNCCHEBYSHEV_H_

#include "SymmFunc.h"

// Chebyshev expansion of the distances (radial block) and of the bond angles
// (angular block) of an atom's neighbours, damped by the cutoff function.
class SymmFuncChebyshev : public SymmFunc
{
public:
    SymmFuncChebyshev(int numElems, bool tanhCutFunc, bool elemWeight, int sizeRad, int sizeAng,
                      real rcutRad, real rcutAng);
    virtual ~SymmFuncChebyshev();

    using SymmFunc::calculate;
    void calculate(const Geometry* geometry, int iatom, real* symmData, real* symmDiff) override;

    int getNumRadBasis() const { return this->numRadBasis; }
    int getNumAngBasis() const { return this->numAngBasis; }

    int getSizeRad() const { return this->sizeRad; }
    int getSizeAng() const { return this->sizeAng; }
    real getRcutRad() const { return this->rcutRad; }
    real getRcutAng() const { return this->rcutAng; }

    // T_n(r) and its derivative for r in [-1, 1], by the trigonometric form.
    static void chebyshevTrigonometric(real* t, real* dt, real r, int n);
    static void chebyshevTrigonometric(real* t, real r, int n);

private:
    int sizeRad;
    int sizeAng;
    int numRadBasis;
    int numAngBasis;
    real rcutRad;
    real rcutAng;
};

#endif

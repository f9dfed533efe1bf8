#ifndef SYMMFUNCGPUBEHLER_H_
#define SYMMFUNCGPUBEHLER_H_

#include "SymmFuncGPU.h"

// Behler's symmetry functions on the device: radial G2 and angular G3 (with
// the distance of the two neighbours) or G4 (without it), the values and
// derivatives of the CPU class SymmFuncBehler. The angular modes are
// 2 x the parameter sets: mode m takes set m mod (sizeAng / 2), lambda +1 in
// the first half and -1 in the second. The parameters live on the device,
// copied from the host arrays once.
class SymmFuncGPUBehler : public SymmFuncGPU
{
public:
    SymmFuncGPUBehler(int numElems, bool tanhCutFunc, bool elemWeight, int sizeRad, int sizeAng,
                      real rcutRad, real rcutAng);
    virtual ~SymmFuncGPUBehler();

    // sizeRad values each
    void setRadiusData(const real* eta, const real* shift);
    // sizeAng / 2 values each; mod selects G4
    void setAngleData(bool mod, const real* eta, const real* zeta, const real* shift);

    bool getAngleMod() const { return this->angleMod; }

protected:
    void calculateRadial(dim3 grid, dim3 block) override;
    void calculateAnglarElemWeight(dim3 grid, dim3 block, size_t sizeShared) override;
    void calculateAnglarNotElemWeight(dim3 grid, dim3 block, size_t sizeShared, int dimBasis) override;

private:
    real* radiusEta;
    real* radiusShift;

    bool angleMod;
    real* angleEta;
    real* angleZeta;
    real* angleShift;
};

#endif

#ifndef SYMMFUNCGPUCHEBYSHEV_H_
#define SYMMFUNCGPUCHEBYSHEV_H_

#include "SymmFuncGPU.h"

// Chebyshev expansions of the distances (radial block, mode n = order T_n of
// 2 r / rcutRad - 1) and of the bond angles (angular block, T_n of
// 2 theta / pi - 1) on the device, the values and derivatives of the CPU
// class SymmFuncChebyshev.
class SymmFuncGPUChebyshev : public SymmFuncGPU
{
public:
    SymmFuncGPUChebyshev(int numElems, bool tanhCutFunc, bool elemWeight, int sizeRad, int sizeAng,
                         real rcutRad, real rcutAng);
    virtual ~SymmFuncGPUChebyshev();

protected:
    void calculateRadial(dim3 grid, dim3 block) override;
    void calculateAnglarElemWeight(dim3 grid, dim3 block, size_t sizeShared) override;
    void calculateAnglarNotElemWeight(dim3 grid, dim3 block, size_t sizeShared, int dimBasis) override;
};

#endif

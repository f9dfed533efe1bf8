#ifndef SYMMFUNCDISTRIBUTION_H_
#define SYMMFUNCDISTRIBUTION_H_

#include "Common.h"
#include "Geometry.h"
#include "GeometrySet.h"
#include "SymmFunc.h"

// Per element and per descriptor, a histogram of the descriptor values of
// the training data, to recognise atomic environments that it does not
// cover. The counts of bin d for descriptor k lie at d * numBasis + k.
class SymmFuncDistribution
{
public:
    SymmFuncDistribution(int numElems, real* symmAve, real* symmDev, SymmFunc* symmFunc);
    virtual ~SymmFuncDistribution();

    SymmFuncDistribution(const SymmFuncDistribution&) = delete;
    SymmFuncDistribution& operator=(const SymmFuncDistribution&) = delete;

    // Collective. Raw descriptors from symmDataAll when given, else computed
    // from geometrySet's configurations; summed over all ranks.
    void calcDistribution(const GeometrySet* geometrySet, int numGeomsAll,
                          const Geometry** geometriesAll, const real*** symmDataAll);

    // On rank 0: writes (atomically) or reads the histogram file.
    void writeDistribution(const char* fileName, const GeometrySet* geometrySet) const;
    void readDistribution(const char* fileName, const GeometrySet* geometrySet);

    // Collective: every rank takes rank 0's bins and counts.
    void shareDistribution();

    // Whether an atom has a normalised descriptor outside the histograms or
    // in a bin with fewer than maxDist counts.
    bool isUnknownSymmFunc(const Geometry* geometry, const real** symmData, int maxDist) const;

#ifdef KIRUN_GPU
    // Atoms of one batch call of the calculator when calcDistribution
    // computes the descriptors itself (kept when not positive).
    void setGpuAtomBlock(int gpuAtomBlock);
    int getGpuAtomBlock() const { return this->gpuAtomBlock; }
#endif

    int getNumElems() const { return this->numElems; }
    int getNumDists() const { return this->numDists; }
    real getSymmStep(int ielem) const { return this->symmStep[ielem]; }
    real getSymmInit(int ielem) const { return this->symmInit[ielem]; }
    const int* getDistData(int ielem) const { return this->distData[ielem]; }

private:
    int numElems;
    real* symmStep;
    real* symmInit;
    SymmFunc* symmFunc;  // borrowed
    int numDists;
    int** distData;
#ifdef KIRUN_GPU
    int gpuAtomBlock;
#endif

    void allocateTables();
    void releaseTables();
};

#endif

// The descriptors of the Behler-type and Chebyshev-type kinds on the device,
// a batch of consecutive atoms of one configuration at a time.
//
// The host stages the neighbour rows of the batch (the rows of
// SymmFunc::fillPosNeighbor, so the inputs are those of the CPU classes bit
// for bit), the radial and then the angular kernel write one result per
// (neighbour, descriptor), and the host sums them per atom into the
// derivative layout of SymmFunc: the atom's own three rows, then three rows
// per neighbour in list order.
//
// Batch-wide layout (device and page-locked host buffers): neighbour n of the
// batch is entry j of atom a, n = idxNeighs[a] + j. Its value of slot s lies
// at symmDataAll[n numBasis + s], its derivative by component c of its own
// position at symmDiffAll[(n numBasis + s) 3 + c]. The kernels write every
// slot of every neighbour of the batch, zero where it contributes nothing.
// Offsets are 64-bit: a batch of 4,096 atoms with 200 neighbours and 900
// descriptors passes 2^31 derivative values.
//
// Kernel threads: block x = atom of the batch, mode = block y x block size x
// + thread x, thread y = neighbour. An atom without neighbours leaves as a
// whole block; in the angular kernels the other threads all reach the block
// barrier after the staging of the neighbours into shared memory, also the
// surplus rows of an atom with fewer neighbours than the batch's largest
// count, and only then leave.
//
// All device work is issued from the calling thread, which must not be an
// OpenMP worker; the host loops of a batch run OpenMP teams themselves.
#ifndef SYMMFUNCGPU_H_
#define SYMMFUNCGPU_H_

#include "SymmFunc.h"

#include <cuda_runtime.h>

// The per-neighbour integer of the staged rows: the atomic number with
// element weighting, else the element index.
#ifdef KIRUN_DOUBLE
typedef long long gpu_int;
#else
typedef int gpu_int;
#endif

// Threads of one block on every device the GPU builds support (compute
// capability 7.5 and newer); a larger block is refused at launch.
#define SYMM_FUNC_GPU_MAX_THREADS 1024

// Element pairs that the angular kernels without element weighting keep
// accumulators for.
#define SYMM_FUNC_GPU_MAX_PAIRS 10

// Reals of one staged neighbour in shared memory: r, dx, dy, dz, fc.
#define SYMM_FUNC_GPU_SHARED_REALS 5

class SymmFuncGPU : public SymmFunc
{
public:
    SymmFuncGPU(int numElems, bool tanhCutFunc, bool elemWeight, int sizeRad, int sizeAng,
                real rcutRad, real rcutAng);
    virtual ~SymmFuncGPU();

    // One atom: the batch operation for iatom alone.
    void calculate(const Geometry* geometry, int iatom, real* symmData, real* symmDiff) override;

    // Atoms iatomStart .. iatomEnd - 1; symmData[i] (numBasis values) and,
    // when symmDiff is not null, symmDiff[i] ((3 + 3 N) numBasis values)
    // belong to atom iatomStart + i. The caller sizes them.
    void calculate(const Geometry* geometry, int iatomStart, int iatomEnd,
                   real** symmData, real** symmDiff) override;

    // Splits sizeMode modes into numModeBatchs batches of modesPerBatch so
    // that a block of modesPerBatch x maxNeigh threads fits the limit.
    void getSizeOfModeBatchs(int* numModeBatchs, int* modesPerBatch, int sizeMode, int maxNeigh) const;

    // The limit of threads per block (kept when not positive).
    void setMaxThreadsPerBlock(int maxThreadsPerBlock);
    int getMaxThreadsPerBlock() const { return this->maxThreadsPerBlock; }

    int getNumRadBasis() const { return this->numRadBasis; }
    int getNumAngBasis() const { return this->numAngBasis; }
    int getSizeRad() const { return this->sizeRad; }
    int getSizeAng() const { return this->sizeAng; }
    real getRcutRad() const { return this->rcutRad; }
    real getRcutAng() const { return this->rcutAng; }

protected:
    // The launches of the kinds, on the buffers of the current batch.
    virtual void calculateRadial(dim3 grid, dim3 block) = 0;
    virtual void calculateAnglarElemWeight(dim3 grid, dim3 block, size_t sizeShared) = 0;
    virtual void calculateAnglarNotElemWeight(dim3 grid, dim3 block, size_t sizeShared, int dimBasis) = 0;

    // The derivative buffer for the kernels of the current batch: null when
    // it wants no derivatives.
    real* diffOutput_d() const { return this->withDiffBatch ? this->symmDiffAll_d : nullptr; }

    int sizeRad;
    int sizeAng;
    int numRadBasis;
    int numAngBasis;
    real rcutRad;
    real rcutAng;
    int sizePosNeighbor;

    int* numNeighs;
    int* numNeighs_d;
    int* idxNeighs;
    int* idxNeighs_d;
    gpu_int* elementAll;
    gpu_int* elementAll_d;
    real* posNeighborAll;
    real* posNeighborAll_d;
    real* symmDataAll;
    real* symmDataAll_d;
    real* symmDiffAll;
    real* symmDiffAll_d;

    int maxThreadsPerBlock;

    // capacities: atoms of the per-atom buffers, neighbours of the others
    long sizeLenAtoms;
    long sizeTotNeighData;
    long sizeTotNeighDiff;

    bool withDiffBatch;

private:
    void stageNeighbors(const Geometry* geometry, int iatomStart, int lenAtoms);
};

#endif

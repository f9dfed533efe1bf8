/*
 * Computes the descriptors of a batch of consecutive atoms: the host stages their neighbour rows,
 * the derived class launches the radial and angular kernels, and the host sums the results per
 * atom. The batch calculate drives these steps after checking its arguments and counting the
 * neighbours. The buffers belong to the object and grow only when a batch exceeds their capacity,
 * so one object serves one batch at a time. setMaxThreadsPerBlock has to be called before
 * calculate, since the initial limit of 1 refuses an atom with more than one neighbour.
 */
#include "SymmFuncGPU.h"
#include "CudaCheck.h"

namespace
{

// Host loops of a batch run in an OpenMP team from this many atoms on;
// below, starting the team costs more than the loop.
const int TEAM_ATOMS = 16;

// A pair of buffers of count values: page-locked on the host, and on the
// device. The old pair is released first; both allocations are checked.
template <class T>
void renewPair(T** host, T** device, size_t count)
{
    if (*host != nullptr)
    {
        cuda_check(cudaFreeHost(*host));
        *host = nullptr;
    }
    if (*device != nullptr)
    {
        cuda_check(cudaFree(*device));
        *device = nullptr;
    }

    // Nothing is carried over from the old pair, so a buffer has to be filled again after it has
    // grown.
    const size_t bytes = count * sizeof(T);
    void* h = nullptr;
    cuda_check(cudaHostAlloc(&h, bytes, cudaHostAllocDefault));
    if (h == nullptr)
    {
        cuda_check(cudaErrorMemoryAllocation);
    }
    *host = static_cast<T*>(h);

    void* d = nullptr;
    cuda_check(cudaMalloc(&d, bytes));
    if (d == nullptr)
    {
        cuda_check(cudaErrorMemoryAllocation);
    }
    *device = static_cast<T*>(d);
}

// Null pointers are skipped, so pairs that no batch has needed yet, such as the derivatives of an
// object used for values only, can be passed as they are.
template <class T>
void releasePair(T** host, T** device)
{
    if (*host != nullptr)
    {
        cudaFreeHost(*host);
        *host = nullptr;
    }
    if (*device != nullptr)
    {
        cudaFree(*device);
        *device = nullptr;
    }
}

template <class T>
void toDevice(T* device, const T* host, size_t count)
{
    cuda_check(cudaMemcpy(device, host, count * sizeof(T), cudaMemcpyHostToDevice));
}

// The copy is complete on return, so the host loops may read the buffer at once.
template <class T>
void toHost(T* host, const T* device, size_t count)
{
    cuda_check(cudaMemcpy(host, device, count * sizeof(T), cudaMemcpyDeviceToHost));
}

}

SymmFuncGPU::SymmFuncGPU(int numElems, bool tanhCutFunc, bool elemWeight, int sizeRad, int sizeAng,
                         real rcutRad, real rcutAng)
    : SymmFunc(numElems, tanhCutFunc, elemWeight)
{
    checkRadialAngular(sizeRad, sizeAng, rcutRad, rcutAng);

    this->maxThreadsPerBlock = 1;

    this->sizeRad = sizeRad;
    this->sizeAng = sizeAng;

    // Unordered element pairs, equal ones included: 3 elements give 6. With sizeRad 8 and sizeAng
    // 10 the basis then has 8 x 3 + 10 x 6 = 84 functions, or 8 + 10 = 18 with element weighting.
    const long long pairs = (long long) numElems * (numElems + 1) / 2;
    const long long numRad = elemWeight ? sizeRad : size_mul(sizeRad, numElems);
    const long long numAng = elemWeight ? sizeAng : size_mul(sizeAng, pairs);

    this->numBasis = checkNumBasis(size_add(numRad, numAng));
    this->numRadBasis = (int) numRad;
    this->numAngBasis = (int) numAng;

    this->rcutRad = rcutRad;
    this->rcutAng = rcutAng;
    // Reals kept of each staged row, which is also the stride by which the kernels step through
    // posNeighborAll.
    this->sizePosNeighbor = sizeAng >= 1 ? 8 : 6;

    // Zero capacities make the first batch that has neighbours allocate its buffers.
    this->sizeLenAtoms = 0;
    this->sizeTotNeighData = 0;
    this->sizeTotNeighDiff = 0;
    this->withDiffBatch = false;

    this->numNeighs = nullptr;
    this->numNeighs_d = nullptr;
    this->idxNeighs = nullptr;
    this->idxNeighs_d = nullptr;
    this->elementAll = nullptr;
    this->elementAll_d = nullptr;
    this->posNeighborAll = nullptr;
    this->posNeighborAll_d = nullptr;
    this->symmDataAll = nullptr;
    this->symmDataAll_d = nullptr;
    this->symmDiffAll = nullptr;
    this->symmDiffAll_d = nullptr;
}

SymmFuncGPU::~SymmFuncGPU()
{
    // a destructor does not stop: the results of the releases are not used
    releasePair(&this->numNeighs, &this->numNeighs_d);
    releasePair(&this->idxNeighs, &this->idxNeighs_d);
    releasePair(&this->elementAll, &this->elementAll_d);
    releasePair(&this->posNeighborAll, &this->posNeighborAll_d);
    releasePair(&this->symmDataAll, &this->symmDataAll_d);
    releasePair(&this->symmDiffAll, &this->symmDiffAll_d);
}

void SymmFuncGPU::setMaxThreadsPerBlock(int maxThreadsPerBlock)
{
    if (maxThreadsPerBlock > 0)
    {
        this->maxThreadsPerBlock = maxThreadsPerBlock;
    }
}

void SymmFuncGPU::getSizeOfModeBatchs(int* numModeBatchs, int* modesPerBatch, int sizeMode, int maxNeigh) const
{
    const long long maxThreads = this->maxThreadsPerBlock;
    // Starts from the fewest batches whose threads could fit, then adds batches while the
    // rounded-up modes per batch still exceed the limit. With a limit of 1024, 10 modes and 300
    // neighbours, 3000 threads suggest 3 batches, but these need 4 modes or 1200 threads; 4
    // batches of 3 modes need 900 and are taken. They offer 12 places for 10 modes, so the last
    // block has threads whose mode matches no function.
    long long batchs = ((long long) sizeMode * maxNeigh - 1) / maxThreads + 1;

    while (1 <= batchs && batchs <= sizeMode)
    {
        const long long modes = (sizeMode + batchs - 1) / batchs;
        if (modes * maxNeigh <= maxThreads)
        {
            *numModeBatchs = (int) batchs;
            *modesPerBatch = (int) modes;
            return;
        }
        ++batchs;
    }

    // With sizeMode batches one mode is left per block, so a positive sizeMode gets here only when
    // maxNeigh alone exceeds the limit.
    stop_by_error("cannot resolve size of mode batchs.");
}

void SymmFuncGPU::calculate(const Geometry* geometry, int iatom, real* symmData, real* symmDiff)
{
    // The batch method tests the array of pointers, not its entries, so a null symmDiff must
    // become a null array here.
    real* data[1] = {symmData};
    real* diff[1] = {symmDiff};
    this->calculate(geometry, iatom, iatom + 1, data, symmDiff != nullptr ? diff : nullptr);
}

// The neighbour rows of the batch at their batch-wide places: the integer of
// each neighbour and its row of fillPosNeighbor for the two radii (the
// angular one only with angular functions).
void SymmFuncGPU::stageNeighbors(const Geometry* geometry, int iatomStart, int lenAtoms)
{
    const int width = this->sizePosNeighbor;
    const real rcut2 = this->sizeAng > 0 ? this->rcutAng : -ONE;

    #pragma omp parallel for schedule(static) if (lenAtoms >= TEAM_ATOMS)
    for (int i = 0; i < lenAtoms; ++i)
    {
        const int numNeighbors = this->numNeighs[i];
        if (numNeighbors < 1)
        {
            continue;
        }

        const int iatom = iatomStart + i;
        const NeighborEntry* neighbors = geometry->getNeighbors(iatom);
        real* rows = symmfunc_scratch(0, (size_t) numNeighbors * POS_NEIGHBOR_MAX);
        this->fillPosNeighbor(geometry, iatom, this->rcutRad, rcut2, rows);

        // The atoms' ranges in the staged buffers do not overlap, so the team needs no locking.
        const size_t first = (size_t) this->idxNeighs[i];
        for (int j = 0; j < numNeighbors; ++j)
        {
            const int jatom = neighbors[j][0];
            const size_t n = first + (size_t) j;
            this->elementAll[n] = this->elemWeight ? (gpu_int) geometry->getAtomNum(jatom)
                                                   : (gpu_int) geometry->getElement(jatom);
            const real* row = &rows[(size_t) j * POS_NEIGHBOR_MAX];
            real* staged = &this->posNeighborAll[n * (size_t) width];
            // The scratch rows are POS_NEIGHBOR_MAX reals apart and are packed here to width
            // reals.
            for (int k = 0; k < width; ++k)
            {
                staged[k] = row[k];
            }
        }
    }
}

void SymmFuncGPU::calculate(const Geometry* geometry, int iatomStart, int iatomEnd,
                            real** symmData, real** symmDiff)
{
    if (geometry == nullptr)
    {
        stop_by_error("geometry is null.");
    }

    const int numAtoms = geometry->getNumAtoms();

    if (iatomStart < 0 || iatomStart >= numAtoms)
    {
        stop_by_error("first index of atom is out of range.");
    }

    if (iatomEnd <= iatomStart || iatomEnd > numAtoms)
    {
        stop_by_error("last index of atom is out of range.");
    }

    if (symmData == nullptr)
    {
        stop_by_error("symmData is null.");
    }

    const int lenAtoms = iatomEnd - iatomStart;
    const bool withDiff = symmDiff != nullptr;
    const int numBasis = this->numBasis;

    // the neighbour counts (a batch without neighbours touches no buffer)
    auto neighborsOf = [geometry](int iatom) {
        // A missing list or a negative count is taken as no neighbours. The checks and the staging
        // both count through this function, so their totals agree.
        const int count = geometry->getNeighbors(iatom) != nullptr ? geometry->getNumNeighbors(iatom) : 0;
        return count > 0 ? count : 0;
    };

    int maxNeigh = 0;
    long long totNeigh = 0;
    for (int i = 0; i < lenAtoms; ++i)
    {
        const int numNeighbors = neighborsOf(iatomStart + i);

        // an atom's derivative rows are indexed in int by their users, the
        // neighbours of a batch by idxNeighs
        if (3LL * ((long long) numNeighbors + 1LL) * (long long) numBasis > (long long) INT_MAX
            || totNeigh + numNeighbors > (long long) INT_MAX)
        {
            // With 900 descriptors an atom may have 795,363 neighbours: 3 x 795,364 x 900 =
            // 2,147,482,800 still fits an int.
            stop_by_error("too many neighbors for the symmetry functions.");
        }

        totNeigh += numNeighbors;
        maxNeigh = numNeighbors > maxNeigh ? numNeighbors : maxNeigh;
    }

    // Each neighbour takes a thread row of the block, so even a single mode needs maxNeigh
    // threads.
    if (this->maxThreadsPerBlock < maxNeigh)
    {
        stop_by_error("too less #threads a block for GPU.");
    }

    if (maxNeigh < 1 || totNeigh < 1)
    {
        #pragma omp parallel for schedule(static) if (lenAtoms >= TEAM_ATOMS)
        for (int i = 0; i < lenAtoms; ++i)
        {
            for (int s = 0; s < numBasis; ++s)
            {
                symmData[i][s] = ZERO;
            }
            if (withDiff)
            {
                // Without neighbours the derivative layout consists of the atom's own three rows
                // alone.
                for (int k = 0; k < 3 * numBasis; ++k)
                {
                    symmDiff[i][k] = ZERO;
                }
            }
        }
        return;
    }

    if (this->sizeLenAtoms < lenAtoms)
    {
        renewPair(&this->numNeighs, &this->numNeighs_d, (size_t) lenAtoms);
        renewPair(&this->idxNeighs, &this->idxNeighs_d, (size_t) lenAtoms);
        this->sizeLenAtoms = lenAtoms;
    }

    // Running sum of the counts: 3, 0 and 2 neighbours start at 0, 3 and 3. It fits an int because
    // the total was checked above.
    int first = 0;
    for (int i = 0; i < lenAtoms; ++i)
    {
        this->numNeighs[i] = neighborsOf(iatomStart + i);
        this->idxNeighs[i] = first;
        first += this->numNeighs[i];
    }

    const size_t numNeigh = (size_t) totNeigh;
    const size_t rowData = (size_t) numBasis;
    const size_t rowDiff = (size_t) 3 * (size_t) numBasis;

    // One capacity covers these three pairs, so they must be renewed together.
    if (this->sizeTotNeighData < totNeigh)
    {
        renewPair(&this->elementAll, &this->elementAll_d, numNeigh);
        renewPair(&this->posNeighborAll, &this->posNeighborAll_d, (size_t) this->sizePosNeighbor * numNeigh);
        renewPair(&this->symmDataAll, &this->symmDataAll_d, rowData * numNeigh);
        this->sizeTotNeighData = totNeigh;
    }

    // The derivatives have a capacity of their own, because a batch for values only can enlarge
    // the other buffers without needing this one, which is three times the size of the values.
    if (withDiff && this->sizeTotNeighDiff < totNeigh)
    {
        renewPair(&this->symmDiffAll, &this->symmDiffAll_d, rowDiff * numNeigh);
        this->sizeTotNeighDiff = totNeigh;
    }

    // Reads numNeighs and idxNeighs, so it must follow the loop that fills them, and it must come
    // before the copies to the device.
    this->stageNeighbors(geometry, iatomStart, lenAtoms);

    toDevice(this->numNeighs_d, this->numNeighs, (size_t) lenAtoms);
    toDevice(this->idxNeighs_d, this->idxNeighs, (size_t) lenAtoms);
    toDevice(this->elementAll_d, this->elementAll, numNeigh);
    toDevice(this->posNeighborAll_d, this->posNeighborAll, (size_t) this->sizePosNeighbor * numNeigh);

    // Has to be set before the launches: diffOutput_d would otherwise follow the previous batch
    // and could offer a derivative buffer too small for this one.
    this->withDiffBatch = withDiff;

    int numModeBatchs = 0;
    int modesPerBatch = 0;
    this->getSizeOfModeBatchs(&numModeBatchs, &modesPerBatch, this->sizeRad, maxNeigh);
    this->calculateRadial(dim3((unsigned) lenAtoms, (unsigned) numModeBatchs, 1),
                          dim3((unsigned) modesPerBatch, (unsigned) maxNeigh, 1));

    if (this->sizeAng > 0)
    {
        // The angular modes are split anew, since their number need not equal that of the radial
        // ones.
        this->getSizeOfModeBatchs(&numModeBatchs, &modesPerBatch, this->sizeAng, maxNeigh);
        const dim3 grid((unsigned) lenAtoms, (unsigned) numModeBatchs, 1);
        const dim3 block((unsigned) modesPerBatch, (unsigned) maxNeigh, 1);
        // Matches the layout of symm_gpu_stage: maxNeigh integers, then five reals per neighbour.
        // With 4-byte types, 200 neighbours take 200 x 24 = 4,800 bytes.
        const size_t sizeShared = (size_t) maxNeigh * (sizeof(gpu_int) + SYMM_FUNC_GPU_SHARED_REALS * sizeof(real));

        if (this->elemWeight)
        {
            this->calculateAnglarElemWeight(grid, block, sizeShared);
        }
        else
        {
            // Four elements give 10 pairs, just within the limit; five give 15 and stop.
            const int dimBasis = this->numElems * (this->numElems + 1) / 2;
            if (dimBasis > SYMM_FUNC_GPU_MAX_PAIRS)
            {
                stop_by_error("too much elements for symmetry functions on GPU, set elemWeight = 1.");
            }
            this->calculateAnglarNotElemWeight(grid, block, sizeShared, dimBasis);
        }
    }

    // A launch returns no status of its own, so its error is fetched here, before results that
    // were not computed could be copied and summed.
    cuda_check_last();

    toHost(this->symmDataAll, this->symmDataAll_d, rowData * numNeigh);
    if (withDiff)
    {
        toHost(this->symmDiffAll, this->symmDiffAll_d, rowDiff * numNeigh);
    }

    const real* dataAll = this->symmDataAll;
    const real* diffAll = this->symmDiffAll;

    #pragma omp parallel for schedule(static) if (lenAtoms >= TEAM_ATOMS)
    for (int i = 0; i < lenAtoms; ++i)
    {
        const int numNeighbors = this->numNeighs[i];
        const size_t first = (size_t) this->idxNeighs[i];
        real* data = symmData[i];

        for (int s = 0; s < numBasis; ++s)
        {
            data[s] = ZERO;
        }
        // One thread sums an atom's neighbours in list order, so the rounding does not depend on
        // the size of the team.
        for (int j = 0; j < numNeighbors; ++j)
        {
            const real* value = &dataAll[(first + (size_t) j) * rowData];
            for (int s = 0; s < numBasis; ++s)
            {
                data[s] += value[s];
            }
        }

        if (!withDiff)
        {
            continue;
        }

        // the neighbours' rows, component-major, and the atom's own rows
        // as minus their sum
        real* diff = symmDiff[i];
        // Only the atom's own rows need clearing, as they are accumulated; the neighbours' rows
        // are assigned in full below.
        for (size_t k = 0; k < rowDiff; ++k)
        {
            diff[k] = ZERO;
        }
        for (int j = 0; j < numNeighbors; ++j)
        {
            const real* from = &diffAll[(first + (size_t) j) * rowDiff];
            real* row = &diff[(size_t) (3 + 3 * j) * rowData];
            for (int s = 0; s < numBasis; ++s)
            {
                // Turns the kernel's order, component fastest, into one row per component. With
                // numBasis 4, neighbour j = 1, slot 2 and component 1, from[7] goes to diff[(6 +
                // 1) x 4 + 2] = diff[30] and is subtracted from diff[6].
                for (int c = 0; c < 3; ++c)
                {
                    const real d = from[(size_t) 3 * s + c];
                    row[(size_t) c * rowData + s] = d;
                    // Moving the atom and its neighbours together leaves the descriptors
                    // unchanged, so the derivatives must add up to zero.
                    diff[(size_t) c * rowData + s] -= d;
                }
            }
        }
    }

    cuda_check_last();
}

#include "SymmFuncGPUBehler.h"
#include "SymmFuncGPUDevice.h"
#include "CudaCheck.h"

// G2: the thread of (neighbour j, function m) writes slot m of j's element
// block and zeros into slot m of every other block.
__global__ void calculateBehlerG2(SYMM_GPU_BATCH_PARAMS, int sizeRad, real rcutRad, const real* radiusEta,
                                  const real* radiusShift, int numBasis, bool elemWeight, int numElems)
{
    const SymmGpuThread t = symm_gpu_thread(numNeighs, idxNeighs);
    if (t.numNeigh < 1 || t.j >= t.numNeigh || t.mode >= sizeRad)
    {
        return;
    }

    const int m = t.mode;
    const real* row = &posNeighborAll[t.n * (long long) sizePosNeighbor];
    const real r = row[POS_NEIGHBOR_R];
    const int elem = elemWeight ? 0 : (int) elementAll[t.n];

    if (!elemWeight)
    {
        for (int e = 0; e < numElems; ++e)
        {
            if (e != elem)
            {
                symm_gpu_write(symmDataAll, symmDiffAll, t.n, numBasis, e * sizeRad + m, ZERO, ZERO, ZERO, ZERO);
            }
        }
    }

    const int slot = elem * sizeRad + m;
    if (!(r < rcutRad))
    {
        symm_gpu_write(symmDataAll, symmDiffAll, t.n, numBasis, slot, ZERO, ZERO, ZERO, ZERO);
        return;
    }

    // w g fc with g = exp(-eta (r - Rs)^2); slope w g (fc' - 2 eta (r - Rs) fc)
    const real eta = radiusEta[m];
    const real dr = r - radiusShift[m];
    const real g = exp(-(eta * dr * dr));
    const real w = elemWeight ? (real) elementAll[t.n] : ONE;
    const real fc = row[POS_NEIGHBOR_FC1];
    const real dfc = row[POS_NEIGHBOR_DFC1];
    const real value = w * g * fc;
    const real slope = w * g * (dfc - ((real) 2) * eta * dr * fc) / r;
    symm_gpu_write(symmDataAll, symmDiffAll, t.n, numBasis, slot, value, slope * row[POS_NEIGHBOR_DX],
                   slope * row[POS_NEIGHBOR_DY], slope * row[POS_NEIGHBOR_DZ]);
}

// G3 / G4 of mode m for neighbour j: the sum over the other neighbours k
// within the cut-off (for G3 also within the cut-off of j) of
// w 2^(1 - zeta) (1 + lambda cos)^zeta exp(-eta S) fc(r_j) fc(r_k) [fc(r_jk)],
// S = (r_j - Rs)^2 + (r_k - Rs)^2 [+ (r_jk - Rs)^2], and its derivative by
// j's position (fc(r_k) held); pairs with 1 + lambda cos below 1e-6 add
// nothing.
template <bool WithG4, bool ElemWeight>
__device__ inline void behlerAngular(SYMM_GPU_BATCH_PARAMS, int sizeAng, real rcutAng, const real* angleEta,
                                     const real* angleZeta, const real* angleShift, bool tanhCutFunc, int numBasis,
                                     int numRadBasis, int dimBasis)
{
    KERNEL_SHARED_MEMORY(gpu_int, shared);
    const SymmGpuThread t = symm_gpu_thread(numNeighs, idxNeighs);
    if (t.numNeigh < 1)
    {
        return;  // the whole block
    }

    const SymmGpuStaged staged = symm_gpu_stage(shared, elementAll, posNeighborAll, sizePosNeighbor, t);
    if (t.j >= t.numNeigh || t.mode >= sizeAng)
    {
        return;
    }

    const int m = t.mode;
    const int numPairs = ElemWeight ? 1 : dimBasis;
    const real* row = &posNeighborAll[t.n * (long long) sizePosNeighbor];
    const real rj = row[POS_NEIGHBOR_R];

    real value[SYMM_FUNC_GPU_MAX_PAIRS];
    real gx[SYMM_FUNC_GPU_MAX_PAIRS];
    real gy[SYMM_FUNC_GPU_MAX_PAIRS];
    real gz[SYMM_FUNC_GPU_MAX_PAIRS];
    for (int p = 0; p < numPairs; ++p)
    {
        value[p] = gx[p] = gy[p] = gz[p] = ZERO;
    }

    if (rj < rcutAng)
    {
        const int half = sizeAng / 2;
        const int set = m % half;
        const real lambda = m < half ? ONE : -ONE;
        const real eta = angleEta[set];
        const real zeta = angleZeta[set];
        const real shift = angleShift[set];
        const real scale = pow((real) 2, ONE - zeta);

        const real xj = row[POS_NEIGHBOR_DX];
        const real yj = row[POS_NEIGHBOR_DY];
        const real zj = row[POS_NEIGHBOR_DZ];
        const real fcj = row[POS_NEIGHBOR_FC2];
        const real dfcj = row[POS_NEIGHBOR_DFC2];
        const real invrj = ONE / rj;
        const real inv2j = invrj * invrj;
        const real drj = rj - shift;
        const gpu_int ej = staged.elem[t.j];
        const real rcut2 = rcutAng * rcutAng;

        for (int k = 0; k < t.numNeigh; ++k)
        {
            const real* pk = &staged.pos[SYMM_FUNC_GPU_SHARED_REALS * k];
            const real rk = pk[0];
            if (k == t.j || !(rk < rcutAng))
            {
                continue;
            }
            const real xk = pk[1];
            const real yk = pk[2];
            const real zk = pk[3];
            const real fck = pk[4];
            const gpu_int ek = staged.elem[k];
            const real invrk = ONE / rk;
            const real inv12 = invrj * invrk;

            const real cs = (xj * xk + yj * yk + zj * zk) * inv12;
            const real chi = ONE + lambda * cs;
            if (!(chi >= (real) 1.0e-6))
            {
                continue;
            }

            // the third side (G3)
            real x3 = ZERO, y3 = ZERO, z3 = ZERO;
            real fc3 = ONE, dfc3 = ZERO, r3 = ONE, dr3 = ZERO;
            if (!WithG4)
            {
                x3 = xj - xk;
                y3 = yj - yk;
                z3 = zj - zk;
                const real r32 = x3 * x3 + y3 * y3 + z3 * z3;
                if (!(r32 < rcut2))
                {
                    continue;
                }
                r3 = sqrt(r32);
                dr3 = r3 - shift;
                symm_gpu_cutoff(&fc3, &dfc3, r3, rcutAng, tanhCutFunc);
            }

            const real drk = rk - shift;
            const real sum2 = WithG4 ? drj * drj + drk * drk : drj * drj + drk * drk + dr3 * dr3;
            const real e = exp(-(eta * sum2));
            const real a = scale * pow(chi, zeta);
            const real w = ElemWeight ? sqrt((real) ej * (real) ek) : ONE;
            const real f = w * (fcj * fck * fc3);
            const real ae = a * e;
            const int p = ElemWeight ? 0 : symm_gpu_pair(ej, ek);
            value[p] += ae * f;

            if (symmDiffAll == nullptr)
            {
                continue;
            }

            // coefficients of d_j, d_k and (G3) d_j - d_k
            const real dadcos = zeta * lambda * a / chi;
            const real cosPart = dadcos * e * f;
            const real cj = -cosPart * cs * inv2j
                          + ae * (f * (((real) -2) * eta * drj) + w * fck * fc3 * dfcj) * invrj;
            const real ck = cosPart * inv12;
            real c3 = ZERO;
            if (!WithG4)
            {
                c3 = ae * (w * fcj * fck * dfc3 + f * (((real) -2) * eta * dr3)) / r3;
            }
            gx[p] += cj * xj + ck * xk + c3 * x3;
            gy[p] += cj * yj + ck * yk + c3 * y3;
            gz[p] += cj * zj + ck * zk + c3 * z3;
        }
    }

    // each pair is met from both sides: half of the value on each
    for (int p = 0; p < numPairs; ++p)
    {
        symm_gpu_write(symmDataAll, symmDiffAll, t.n, numBasis, numRadBasis + p * sizeAng + m,
                       ((real) 0.5) * value[p], gx[p], gy[p], gz[p]);
    }
}

__global__ void calculateBehlerG3EW(SYMM_GPU_BATCH_PARAMS, int sizeAng, real rcutAng, const real* angleEta,
                                    const real* angleZeta, const real* angleShift, bool tanhCutFunc, int numBasis,
                                    int numRadBasis)
{
    behlerAngular<false, true>(SYMM_GPU_BATCH_ARGS, sizeAng, rcutAng, angleEta, angleZeta, angleShift, tanhCutFunc,
                               numBasis, numRadBasis, 1);
}

__global__ void calculateBehlerG3NotEW(SYMM_GPU_BATCH_PARAMS, int sizeAng, real rcutAng, const real* angleEta,
                                       const real* angleZeta, const real* angleShift, bool tanhCutFunc,
                                       int numBasis, int numRadBasis, int dimBasis)
{
    behlerAngular<false, false>(SYMM_GPU_BATCH_ARGS, sizeAng, rcutAng, angleEta, angleZeta, angleShift,
                                tanhCutFunc, numBasis, numRadBasis, dimBasis);
}

__global__ void calculateBehlerG4EW(SYMM_GPU_BATCH_PARAMS, int sizeAng, real rcutAng, const real* angleEta,
                                    const real* angleZeta, const real* angleShift, int numBasis, int numRadBasis)
{
    behlerAngular<true, true>(SYMM_GPU_BATCH_ARGS, sizeAng, rcutAng, angleEta, angleZeta, angleShift, false,
                              numBasis, numRadBasis, 1);
}

__global__ void calculateBehlerG4NotEW(SYMM_GPU_BATCH_PARAMS, int sizeAng, real rcutAng, const real* angleEta,
                                       const real* angleZeta, const real* angleShift, int numBasis, int numRadBasis,
                                       int dimBasis)
{
    behlerAngular<true, false>(SYMM_GPU_BATCH_ARGS, sizeAng, rcutAng, angleEta, angleZeta, angleShift, false,
                               numBasis, numRadBasis, dimBasis);
}

namespace
{

// A device array of count reals (allocated once), filled from host.
void uploadParams(real** device, const real* host, int count)
{
    const size_t bytes = (size_t) count * sizeof(real);
    if (*device == nullptr)
    {
        void* d = nullptr;
        cuda_check(cudaMalloc(&d, bytes));
        if (d == nullptr)
        {
            cuda_check(cudaErrorMemoryAllocation);
        }
        *device = static_cast<real*>(d);
    }
    cuda_check(cudaMemcpy(*device, host, bytes, cudaMemcpyHostToDevice));
}

void releaseParams(real** device)
{
    if (*device != nullptr)
    {
        cudaFree(*device);
        *device = nullptr;
    }
}

}

SymmFuncGPUBehler::SymmFuncGPUBehler(int numElems, bool tanhCutFunc, bool elemWeight, int sizeRad, int sizeAng,
                                     real rcutRad, real rcutAng)
    : SymmFuncGPU(numElems, tanhCutFunc, elemWeight, sizeRad, sizeAng, rcutRad, rcutAng)
{
    if (sizeAng % 2 != 0)
    {
        stop_by_error("sizeAng of SymmFuncGPUBehler is not even.");
    }

    this->radiusEta = nullptr;
    this->radiusShift = nullptr;
    this->angleMod = false;
    this->angleEta = nullptr;
    this->angleZeta = nullptr;
    this->angleShift = nullptr;
}

SymmFuncGPUBehler::~SymmFuncGPUBehler()
{
    releaseParams(&this->radiusEta);
    releaseParams(&this->radiusShift);
    releaseParams(&this->angleEta);
    releaseParams(&this->angleZeta);
    releaseParams(&this->angleShift);
}

void SymmFuncGPUBehler::setRadiusData(const real* eta, const real* shift)
{
    uploadParams(&this->radiusEta, eta, this->sizeRad);
    uploadParams(&this->radiusShift, shift, this->sizeRad);
}

void SymmFuncGPUBehler::setAngleData(bool mod, const real* eta, const real* zeta, const real* shift)
{
    this->angleMod = mod;
    const int numSets = this->sizeAng / 2;
    if (numSets < 1)
    {
        return;
    }
    uploadParams(&this->angleEta, eta, numSets);
    uploadParams(&this->angleZeta, zeta, numSets);
    uploadParams(&this->angleShift, shift, numSets);
}

void SymmFuncGPUBehler::calculateRadial(dim3 grid, dim3 block)
{
    if (this->radiusEta == nullptr || this->radiusShift == nullptr)
    {
        stop_by_error("radiusEta is null.");
    }
    KERNEL_LAUNCH(calculateBehlerG2, grid, block, 0, this->numNeighs_d, this->idxNeighs_d, this->elementAll_d,
                  this->posNeighborAll_d, this->sizePosNeighbor, this->symmDataAll_d, this->diffOutput_d(),
                  this->sizeRad, this->rcutRad, this->radiusEta, this->radiusShift, this->numBasis,
                  this->elemWeight, this->numElems);
}

void SymmFuncGPUBehler::calculateAnglarElemWeight(dim3 grid, dim3 block, size_t sizeShared)
{
    if (this->angleEta == nullptr)
    {
        stop_by_error("angleEta is null.");
    }
    if (this->angleMod)
    {
        KERNEL_LAUNCH(calculateBehlerG4EW, grid, block, sizeShared, this->numNeighs_d, this->idxNeighs_d,
                      this->elementAll_d, this->posNeighborAll_d, this->sizePosNeighbor, this->symmDataAll_d,
                      this->diffOutput_d(), this->sizeAng, this->rcutAng, this->angleEta, this->angleZeta,
                      this->angleShift, this->numBasis, this->numRadBasis);
    }
    else
    {
        KERNEL_LAUNCH(calculateBehlerG3EW, grid, block, sizeShared, this->numNeighs_d, this->idxNeighs_d,
                      this->elementAll_d, this->posNeighborAll_d, this->sizePosNeighbor, this->symmDataAll_d,
                      this->diffOutput_d(), this->sizeAng, this->rcutAng, this->angleEta, this->angleZeta,
                      this->angleShift, this->tanhCutFunc, this->numBasis, this->numRadBasis);
    }
}

void SymmFuncGPUBehler::calculateAnglarNotElemWeight(dim3 grid, dim3 block, size_t sizeShared, int dimBasis)
{
    if (this->angleEta == nullptr)
    {
        stop_by_error("angleEta is null.");
    }
    if (this->angleMod)
    {
        KERNEL_LAUNCH(calculateBehlerG4NotEW, grid, block, sizeShared, this->numNeighs_d, this->idxNeighs_d,
                      this->elementAll_d, this->posNeighborAll_d, this->sizePosNeighbor, this->symmDataAll_d,
                      this->diffOutput_d(), this->sizeAng, this->rcutAng, this->angleEta, this->angleZeta,
                      this->angleShift, this->numBasis, this->numRadBasis, dimBasis);
    }
    else
    {
        KERNEL_LAUNCH(calculateBehlerG3NotEW, grid, block, sizeShared, this->numNeighs_d, this->idxNeighs_d,
                      this->elementAll_d, this->posNeighborAll_d, this->sizePosNeighbor, this->symmDataAll_d,
                      this->diffOutput_d(), this->sizeAng, this->rcutAng, this->angleEta, this->angleZeta,
                      this->angleShift, this->tanhCutFunc, this->numBasis, this->numRadBasis, dimBasis);
    }
}

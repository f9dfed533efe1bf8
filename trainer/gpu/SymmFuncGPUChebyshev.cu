#include "SymmFuncGPUChebyshev.h"
#include "SymmFuncGPUDevice.h"

// Radial functions: the thread of (neighbour j, order n) writes slot n of
// j's element block and zeros into slot n of every other block.
__global__ void calculateChebyshevRad(SYMM_GPU_BATCH_PARAMS, int sizeRad, real rcutRad, int numBasis,
                                      bool elemWeight, int numElems)
{
    const SymmGpuThread t = symm_gpu_thread(numNeighs, idxNeighs);
    if (t.numNeigh < 1 || t.j >= t.numNeigh || t.mode >= sizeRad)
    {
        return;
    }

    const int n = t.mode;
    const real* row = &posNeighborAll[t.n * (long long) sizePosNeighbor];
    const real r = row[POS_NEIGHBOR_R];
    const int elem = elemWeight ? 0 : (int) elementAll[t.n];

    if (!elemWeight)
    {
        for (int e = 0; e < numElems; ++e)
        {
            if (e != elem)
            {
                symm_gpu_write(symmDataAll, symmDiffAll, t.n, numBasis, e * sizeRad + n, ZERO, ZERO, ZERO, ZERO);
            }
        }
    }

    const int slot = elem * sizeRad + n;
    if (!(r < rcutRad))
    {
        symm_gpu_write(symmDataAll, symmDiffAll, t.n, numBasis, slot, ZERO, ZERO, ZERO, ZERO);
        return;
    }

    real x = (r + r) / rcutRad - ONE;
    x = x > ONE ? ONE : (x < -ONE ? -ONE : x);
    real tn, dtn;
    symm_gpu_chebyshev(&tn, &dtn, x, n);

    const real w = elemWeight ? (real) elementAll[t.n] : ONE;
    const real fc = row[POS_NEIGHBOR_FC1];
    const real dfc = row[POS_NEIGHBOR_DFC1];
    const real value = w * tn * fc;

    // w (fc T' (2 / rc) + fc' T) d / r
    const real invr = ONE / r;
    const real g = w * (fc * dtn * (((real) 2) / rcutRad) + dfc * tn) * invr;
    symm_gpu_write(symmDataAll, symmDiffAll, t.n, numBasis, slot, value, g * row[POS_NEIGHBOR_DX],
                   g * row[POS_NEIGHBOR_DY], g * row[POS_NEIGHBOR_DZ]);
}

// Angular functions of order n for neighbour j: the sum over the other
// neighbours k within the cut-off of w fc(r_j) fc(r_k) T_n(2 theta / pi - 1)
// and its derivative by j's position. The angle is theta = atan2(|c|, d_j . d_k)
// with c = d_j x d_k (arccos of the cosine loses half the digits near 0 and
// pi, where the images of an atom in a small cell lie exactly); its gradient
// by d_j is -(u x d_j) / r_j^2 with the unit normal u = c / |c|, of length
// 1 / r_j at every angle. Where d_j and d_k are collinear (a sine below 64
// units of rounding) theta has a cusp and the zero vector is taken, as the
// CPU class does.
template <bool ElemWeight>
__device__ inline void chebyshevAngular(SYMM_GPU_BATCH_PARAMS, int sizeAng, real rcutAng, int numBasis,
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

    const int n = t.mode;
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
        const real xj = row[POS_NEIGHBOR_DX];
        const real yj = row[POS_NEIGHBOR_DY];
        const real zj = row[POS_NEIGHBOR_DZ];
        const real fcj = row[POS_NEIGHBOR_FC2];
        const real dfcj = row[POS_NEIGHBOR_DFC2];
        const real invrj = ONE / rj;
        const real inv2j = invrj * invrj;
        const gpu_int ej = staged.elem[t.j];
        const real piInv2 = ((real) 2) / SYMM_FUNC_PI;
        const real sinCollinear = ((real) 64) * SYMM_GPU_EPSILON;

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

            const real dot = xj * xk + yj * yk + zj * zk;
            const real cx = yj * zk - zj * yk;
            const real cy = zj * xk - xj * zk;
            const real cz = xj * yk - yj * xk;
            const real crs = sqrt(cx * cx + cy * cy + cz * cz);
            const real theta = symm_gpu_atan2_upper(crs, dot);
            real x = piInv2 * theta - ONE;
            x = x > ONE ? ONE : (x < -ONE ? -ONE : x);
            real tn, dtn;
            symm_gpu_chebyshev(&tn, &dtn, x, n);

            const real w = ElemWeight ? sqrt((real) ej * (real) ek) : ONE;
            const real wfc = w * (fcj * fck);
            const int p = ElemWeight ? 0 : symm_gpu_pair(ej, ek);
            value[p] += wfc * tn;

            if (symmDiffAll == nullptr)
            {
                continue;
            }

            // w fc_k (fc_j' T d_j / r_j + fc_j T' (2 / pi) dtheta/dd_j)
            const real a = w * fck * dfcj * invrj * tn;
            real ux = ZERO, uy = ZERO, uz = ZERO;
            if (crs * (invrj * invrk) > sinCollinear)
            {
                const real invc = ONE / crs;
                ux = cx * invc;
                uy = cy * invc;
                uz = cz * invc;
            }
            const real b = wfc * piInv2 * dtn * inv2j;
            gx[p] += a * xj - b * (uy * zj - uz * yj);
            gy[p] += a * yj - b * (uz * xj - ux * zj);
            gz[p] += a * zj - b * (ux * yj - uy * xj);
        }
    }

    // each pair is met from both sides: half of the value on each
    for (int p = 0; p < numPairs; ++p)
    {
        symm_gpu_write(symmDataAll, symmDiffAll, t.n, numBasis, numRadBasis + p * sizeAng + n,
                       ((real) 0.5) * value[p], gx[p], gy[p], gz[p]);
    }
}

__global__ void calculateChebyshevAngEW(SYMM_GPU_BATCH_PARAMS, int sizeAng, real rcutAng, int numBasis,
                                        int numRadBasis)
{
    chebyshevAngular<true>(SYMM_GPU_BATCH_ARGS, sizeAng, rcutAng, numBasis, numRadBasis, 1);
}

__global__ void calculateChebyshevAngNotEW(SYMM_GPU_BATCH_PARAMS, int sizeAng, real rcutAng, int numBasis,
                                           int numRadBasis, int dimBasis)
{
    chebyshevAngular<false>(SYMM_GPU_BATCH_ARGS, sizeAng, rcutAng, numBasis, numRadBasis, dimBasis);
}

SymmFuncGPUChebyshev::SymmFuncGPUChebyshev(int numElems, bool tanhCutFunc, bool elemWeight, int sizeRad,
                                           int sizeAng, real rcutRad, real rcutAng)
    : SymmFuncGPU(numElems, tanhCutFunc, elemWeight, sizeRad, sizeAng, rcutRad, rcutAng)
{
    // NOP
}

SymmFuncGPUChebyshev::~SymmFuncGPUChebyshev()
{
    // NOP
}

void SymmFuncGPUChebyshev::calculateRadial(dim3 grid, dim3 block)
{
    KERNEL_LAUNCH(calculateChebyshevRad, grid, block, 0, this->numNeighs_d, this->idxNeighs_d, this->elementAll_d,
                  this->posNeighborAll_d, this->sizePosNeighbor, this->symmDataAll_d, this->diffOutput_d(),
                  this->sizeRad, this->rcutRad, this->numBasis, this->elemWeight, this->numElems);
}

void SymmFuncGPUChebyshev::calculateAnglarElemWeight(dim3 grid, dim3 block, size_t sizeShared)
{
    KERNEL_LAUNCH(calculateChebyshevAngEW, grid, block, sizeShared, this->numNeighs_d, this->idxNeighs_d,
                  this->elementAll_d, this->posNeighborAll_d, this->sizePosNeighbor, this->symmDataAll_d,
                  this->diffOutput_d(), this->sizeAng, this->rcutAng, this->numBasis, this->numRadBasis);
}

void SymmFuncGPUChebyshev::calculateAnglarNotElemWeight(dim3 grid, dim3 block, size_t sizeShared, int dimBasis)
{
    KERNEL_LAUNCH(calculateChebyshevAngNotEW, grid, block, sizeShared, this->numNeighs_d, this->idxNeighs_d,
                  this->elementAll_d, this->posNeighborAll_d, this->sizePosNeighbor, this->symmDataAll_d,
                  this->diffOutput_d(), this->sizeAng, this->rcutAng, this->numBasis, this->numRadBasis,
                  dimBasis);
}

/*
 * Differentiates the contraction of dE/dG with the coefficients c by the weights and biases of
 * every layer, and adds the result to the layers' gradient arrays. Data goes through three sweeps:
 * dE/dx is copied out of the layers, the derivatives of x and y along an input direction run
 * upwards, and the second derivatives run back down. The layers' outDrv1 and outDrv2, the first
 * and second derivatives of the activation, link the sweeps. updateWeightGrads does it in one go,
 * and the evaluate steps do it for a single input. Both use the same scratch arrays, so one object
 * serves one calculation at a time.
 */
#include "NNSecondDeriver.h"
#include "NNBlas.h"

NNSecondDeriver::NNSecondDeriver(int numLayers, NNLayer** interLayers, NNLayer* lastLayer)
{
    // Has to come first: it sets nlayer, sizeBatch and the layer table that the allocations below
    // read.
    this->takeLayers(numLayers, interLayers, lastLayer);

    // Held as long so that the products nOut * nBat and nInp * nBat below are not formed in int.
    const long nBat = this->sizeBatch;

    this->grdDEDG      = new real[nBat];
    this->drvDEDB      = new real*[this->nlayer];
    this->drvDXDG      = new real*[this->nlayer];
    this->drvDYDG      = new real*[this->nlayer];
    this->drvTemp      = new real*[this->nlayer];
    this->drvD2EDGDB   = new real*[this->nlayer];
    this->drvD2EDGDWi1 = new real*[this->nlayer];
    this->drvD2EDGDWi2 = new real*[this->nlayer];
    this->drvD2EDGDWo1 = nullptr;
    this->drvD2EDGDWo2 = nullptr;

    for (int ilayer = 0; ilayer < this->nlayer; ++ilayer)
    {
        const long nInp = this->layers[ilayer]->getNumInpNodes();
        const long nOut = this->layers[ilayer]->getNumOutNodes();

        this->drvDEDB[ilayer]      = new real[nOut * nBat];
        this->drvDXDG[ilayer]      = new real[nOut * nBat];
        this->drvDYDG[ilayer]      = new real[nOut * nBat];
        this->drvTemp[ilayer]      = new real[nOut * nBat];
        this->drvD2EDGDB[ilayer]   = new real[nOut * nBat];
        // The Wi arrays hold input-side factors and are therefore sized by nInp, while the arrays
        // above follow nOut.
        this->drvD2EDGDWi1[ilayer] = new real[nInp * nBat];
        // Layer 0 has no layer below it whose dy/dG could be scaled, so its entry stays null.
        this->drvD2EDGDWi2[ilayer] = ilayer > 0 ? new real[nInp * nBat] : nullptr;
    }
}

NNSecondDeriver::~NNSecondDeriver()
{
    for (int ilayer = 0; ilayer < this->nlayer; ++ilayer)
    {
        delete[] this->drvDEDB[ilayer];
        delete[] this->drvDXDG[ilayer];
        delete[] this->drvDYDG[ilayer];
        delete[] this->drvTemp[ilayer];
        delete[] this->drvD2EDGDB[ilayer];
        delete[] this->drvD2EDGDWi1[ilayer];
        if (ilayer > 0)
        {
            delete[] this->drvD2EDGDWi2[ilayer];
        }
    }

    // drvD2EDGDWo1 and drvD2EDGDWo2 are not released: they are either null or second names for
    // drvD2EDGDB and drvDEDB, and deleting them would free the same tables twice.
    delete[] this->drvDEDB;
    delete[] this->drvDXDG;
    delete[] this->drvDYDG;
    delete[] this->drvTemp;
    delete[] this->drvD2EDGDB;
    delete[] this->drvD2EDGDWi1;
    delete[] this->drvD2EDGDWi2;

    delete[] this->grdDEDG;
    // Only the table of pointers built by takeLayers is freed; the layers themselves stay with the
    // caller.
    delete[] this->layers;
}

// The contraction is linear in the coefficients, so the sum over the inputs
// m is taken first: per sample, the forward-mode derivative runs along the
// direction c[s][.] instead of along each unit vector of the input space.
// One call then costs a few passes of the network instead of one pass per
// input; the per-input steps below give the same sums input by input.
void NNSecondDeriver::updateWeightGrads()
{
    // Reads the input gradients from layer 1 upwards, so the coefficients that replaced those of
    // layer 0 do not disturb it.
    this->evaluateDrvDEDB();

    const int nBat = this->sizeBatch;
    NNLayer*  first = this->layers[0];
    const int nBase = first->getNumInpNodes();
    // Used twice: as the direction of the forward sweep, and further down as the input-side factor
    // of layer 0.
    const real* coef = first->getInpGrad();

    // dx_0 along c: W_0 c[s] for every sample
    {
        const int nOut = first->getNumOutNodes();
        const long n = (long) nOut * nBat;
        const real* drv1 = first->getOutDrv1();
        real* dxdg = this->drvDXDG[0];
        real* dydg = this->drvDYDG[0];

        nnblas_gemm('T', 'N', nOut, nBat, nBase,
                    ONE, first->getWeight(), nBase, coef, nBase,
                    ZERO, dxdg, nOut);

        #pragma omp parallel for schedule(static) if (n >= NN_PARALLEL_MIN)
        for (long k = 0; k < n; ++k)
        {
            // Chain rule through the activation: dy = f'(x) * dx. The propagation that follows
            // starts from this array.
            dydg[k] = dxdg[k] * drv1[k];
        }
    }

    // The order matters: the downward sweep needs drvDXDG of every layer, which is complete only
    // after this call, and drvDEDB from the start of the method.
    this->propagateDrvDXYDG();
    this->evaluateDrvD2EDGDB(-1);

    this->drvD2EDGDWo1 = this->drvD2EDGDB;
    this->drvD2EDGDWo2 = this->drvDEDB;

    for (int ilayer = 0; ilayer < this->nlayer; ++ilayer)
    {
        NNLayer* layer = this->layers[ilayer];
        const int nInp = layer->getNumInpNodes();
        const int nOut = layer->getNumOutNodes();
        // mu already contains the coefficients, since the direction was c itself. That is why no
        // factor c appears in the sums below, unlike in evaluateDrvD2EDGDW.
        const real* mu = this->drvD2EDGDB[ilayer];
        real* biasGrad = layer->getBiasGrad();

        // biases: the sum of mu_k over the samples
        #pragma omp parallel for schedule(static) if ((long) nOut * nBat >= NN_PARALLEL_MIN)
        for (int iOut = 0; iOut < nOut; ++iOut)
        {
            real sum = ZERO;
            for (int iBat = 0; iBat < nBat; ++iBat)
            {
                sum += mu[(long) iBat * nOut + iOut];
            }
            // Added to what the array holds, as are the weight products below, so a second call
            // adds the gradient a second time. Each thread writes only its own iOut.
            biasGrad[iOut] += sum;
        }

        // weights, through x_k
        nnblas_gemm('N', 'T', nInp, nOut, nBat,
                    ONE, layer->getInpData(), nInp, mu, nOut,
                    ONE, layer->getWeightGrad(), nInp);

        // weights, through dx_k/dG: the direction itself at the first layer
        const real* side = ilayer == 0 ? coef : this->drvDYDG[ilayer - 1];
        // The contraction is linear in dx_k, and its derivative by dx_k is dE/dx_k. The other
        // factor is whatever W_k multiplies to give dx_k: c at layer 0, dy of the layer below
        // elsewhere.
        nnblas_gemm('N', 'T', nInp, nOut, nBat,
                    ONE, side, nInp, this->drvDEDB[ilayer], nOut,
                    ONE, layer->getWeightGrad(), nInp);
    }
}

static void sd_copy(real* dst, const real* src, long n)
{
    #pragma omp parallel for schedule(static) if (n >= NN_PARALLEL_MIN)
    for (long k = 0; k < n; ++k)
    {
        dst[k] = src[k];
    }
}

// dE/dx of every layer: the backward pass left it in the input gradient of
// the layer above; for the output layer it is f'.
void NNSecondDeriver::evaluateDrvDEDB()
{
    const int  nlast = this->nlayer - 1;
    const long nBat  = this->sizeBatch;

    for (int ilayer = 0; ilayer < this->nlayer; ++ilayer)
    {
        const long nOut = this->layers[ilayer]->getNumOutNodes();
        // There are at least two layers, because takeLayers refuses numLayers below 1, so layer 0
        // always takes the first branch.
        const real* src = ilayer < nlast ? this->layers[ilayer + 1]->getInpGrad()
                                         : this->layers[ilayer]->getOutDrv1();

        sd_copy(this->drvDEDB[ilayer], src, nOut * nBat);
    }
}

// c[s][m] of the input m
void NNSecondDeriver::evaluateGrdDEDG(int ibase)
{
    const int nBase = this->layers[0]->getNumInpNodes();

    // The coefficients are sample-major, so one input is a strided column: with nBase = 4 and
    // ibase = 2 the elements 2, 6, 10, ... are gathered into a dense array of one value per
    // sample.
    nnblas_copy(this->sizeBatch, this->layers[0]->getInpGrad() + ibase, nBase, this->grdDEDG, 1);
}

// dx_k/dG_m and dy_k/dG_m of every layer
void NNSecondDeriver::evaluateDrvDXYDG(int ibase)
{
    const int nBat = this->sizeBatch;

    // layer 0: column m of W_0, the same for every sample
    {
        NNLayer* layer = this->layers[0];
        const int nInp = layer->getNumInpNodes();
        const int nOut = layer->getNumOutNodes();
        const real* weight = layer->getWeight();
        const real* drv1   = layer->getOutDrv1();
        real* dxdg = this->drvDXDG[0];
        real* dydg = this->drvDYDG[0];

        #pragma omp parallel for schedule(static) if ((long) nBat * nOut >= NN_PARALLEL_MIN)
        for (int iBat = 0; iBat < nBat; ++iBat)
        {
            const long offset = (long) iBat * nOut;

            for (int iOut = 0; iOut < nOut; ++iOut)
            {
                // With nInp = 3 and ibase = 1, output 2 reads weight[7]. dx_0 does not depend on
                // the sample, but dy_0 does through f', so both are stored per sample.
                const real w = weight[(long) iOut * nInp + ibase];
                dxdg[offset + iOut] = w;
                dydg[offset + iOut] = w * drv1[offset + iOut];
            }
        }
    }

    this->propagateDrvDXYDG();
}

// dx_k/dG and dy_k/dG of the layers above the first one
void NNSecondDeriver::propagateDrvDXYDG()
{
    const int nBat = this->sizeBatch;

    // Runs upwards because each layer reads dy of the one below; drvDXDG[0] and drvDYDG[0] must
    // have been filled by the caller.
    for (int ilayer = 1; ilayer < this->nlayer; ++ilayer)
    {
        NNLayer* layer = this->layers[ilayer];
        const int nInp = layer->getNumInpNodes();
        const int nOut = layer->getNumOutNodes();
        const real* drv1 = layer->getOutDrv1();
        real* dxdg = this->drvDXDG[ilayer];
        real* dydg = this->drvDYDG[ilayer];

        nnblas_gemm('T', 'N', nOut, nBat, nInp,
                    ONE, layer->getWeight(), nInp, this->drvDYDG[ilayer - 1], nInp,
                    ZERO, dxdg, nOut);

        const long n = (long) nOut * nBat;

        #pragma omp parallel for schedule(static) if (n >= NN_PARALLEL_MIN)
        for (long k = 0; k < n; ++k)
        {
            dydg[k] = dxdg[k] * drv1[k];
        }
    }
}

// d(dE/dG_m)/dx_k of every layer, from the output layer down
void NNSecondDeriver::evaluateDrvD2EDGDB(int ibase)
{
    (void) ibase;

    const int nBat  = this->sizeBatch;
    const int nlast = this->nlayer - 1;

    {
        const long n = (long) this->layers[nlast]->getNumOutNodes() * nBat;
        const real* dxdg = this->drvDXDG[nlast];
        const real* drv2 = this->layers[nlast]->getOutDrv2();
        real* d2edgdb = this->drvD2EDGDB[nlast];

        #pragma omp parallel for schedule(static) if (n >= NN_PARALLEL_MIN)
        for (long k = 0; k < n; ++k)
        {
            // At the top the contraction is the sum of dx * f'(x), so its derivative by x at fixed
            // dx is dx * f''(x). With dx = 2 and f'' = -0.5 the value is -1.
            d2edgdb[k] = dxdg[k] * drv2[k];
        }
    }

    // Layer ilayer fills the entry of the layer below it, so the loop has to go down from the
    // output layer.
    for (int ilayer = nlast; ilayer > 0; --ilayer)
    {
        NNLayer* layer = this->layers[ilayer];
        NNLayer* lower = this->layers[ilayer - 1];
        const int nInp = layer->getNumInpNodes();
        const int nOut = layer->getNumOutNodes();
        const long n   = (long) nInp * nBat;
        const real* drv1 = lower->getOutDrv1();
        const real* drv2 = lower->getOutDrv2();
        const real* dxdg = this->drvDXDG[ilayer - 1];
        real* temp    = this->drvTemp[ilayer - 1];
        real* d2edgdb = this->drvD2EDGDB[ilayer - 1];

        // through x_k
        nnblas_gemm('N', 'N', nInp, nBat, nOut,
                    ONE, layer->getWeight(), nInp, this->drvD2EDGDB[ilayer], nOut,
                    ZERO, temp, nInp);

        #pragma omp parallel for schedule(static) if (n >= NN_PARALLEL_MIN)
        for (long k = 0; k < n; ++k)
        {
            // Plain assignment, which clears the values of an earlier input. It must run before
            // the next product, which overwrites temp.
            d2edgdb[k] = temp[k] * drv1[k];
        }

        // through dx_k/dG_m
        nnblas_gemm('N', 'N', nInp, nBat, nOut,
                    ONE, layer->getWeight(), nInp, this->drvDEDB[ilayer], nOut,
                    ZERO, temp, nInp);

        #pragma omp parallel for schedule(static) if (n >= NN_PARALLEL_MIN)
        for (long k = 0; k < n; ++k)
        {
            // x of the lower layer also enters through f' in dy = f'(x) * dx, which gives this f''
            // term. If the two products leave 3 and 4 in temp, with f' = 0.5, dx = 2 and f'' =
            // -0.25, the result is 1.5 - 2 = -0.5.
            d2edgdb[k] += temp[k] * dxdg[k] * drv2[k];
        }
    }
}

// input-side factors scaled by c[s][m], then the accumulation into the
// layers' gradients
void NNSecondDeriver::evaluateDrvD2EDGDW(int ibase)
{
    // Needs the other four steps first: evaluateDrvDEDB once for the batch, then for this same
    // ibase evaluateGrdDEDG, evaluateDrvDXYDG and evaluateDrvD2EDGDB.
    const int nBat = this->sizeBatch;

    this->drvD2EDGDWo1 = this->drvD2EDGDB;
    this->drvD2EDGDWo2 = this->drvDEDB;

    const real* grdDEDG = this->grdDEDG;
    const int   nlayer  = this->nlayer;
    NNLayer**   layers  = this->layers;
    real** dwi1 = this->drvD2EDGDWi1;
    real** dwi2 = this->drvD2EDGDWi2;
    real** dydg = this->drvDYDG;

    long work = 0;
    for (int ilayer = 0; ilayer < nlayer; ++ilayer)
    {
        // Counts the multiplications per sample, two per input node above layer 0. Layers with 4,
        // 10 and 10 inputs give 4 + 20 + 20 = 44, and this times nBat decides whether threads are
        // used.
        work += (long) layers[ilayer]->getNumInpNodes() * (ilayer > 0 ? 2 : 1);
    }

    #pragma omp parallel for schedule(static) if (work * nBat >= NN_PARALLEL_MIN)
    for (int iBat = 0; iBat < nBat; ++iBat)
    {
        const real c = grdDEDG[iBat];

        for (int ilayer = 0; ilayer < nlayer; ++ilayer)
        {
            const int   nInp   = layers[ilayer]->getNumInpNodes();
            const long  offset = (long) iBat * nInp;
            const real* u      = layers[ilayer]->getInpData() + offset;
            real*       wi1    = dwi1[ilayer] + offset;

            for (int iInp = 0; iInp < nInp; ++iInp)
            {
                // Here the forward sweep ran along a unit vector, so c has to be multiplied in. It
                // goes on the input side only; scaling the output side too would give c squared.
                wi1[iInp] = u[iInp] * c;
            }

            if (ilayer > 0)
            {
                const real* dy  = dydg[ilayer - 1] + offset;
                real*       wi2 = dwi2[ilayer] + offset;

                for (int iInp = 0; iInp < nInp; ++iInp)
                {
                    wi2[iInp] = dy[iInp] * c;
                }
            }
        }
    }

    for (int ilayer = 0; ilayer < nlayer; ++ilayer)
    {
        NNLayer* layer = layers[ilayer];
        const int nInp = layer->getNumInpNodes();
        const int nOut = layer->getNumOutNodes();

        // biases
        nnblas_gemv('N', nOut, nBat,
                    ONE, this->drvD2EDGDB[ilayer], nOut, grdDEDG, 1,
                    ONE, layer->getBiasGrad(), 1);

        // weights, through x_k
        nnblas_gemm('N', 'T', nInp, nOut, nBat,
                    ONE, dwi1[ilayer], nInp, this->drvD2EDGDWo1[ilayer], nOut,
                    ONE, layer->getWeightGrad(), nInp);

        // weights, through dx_k/dG_m
        if (ilayer == 0)
        {
            // dx_0/dG_m is column m of W_0, so this term touches only the weights leaving input
            // ibase. With nInp = 3 and ibase = 2 these are elements 2, 5, 8, ..., reached by the
            // offset and the stride nInp.
            nnblas_gemv('N', nOut, nBat,
                        ONE, this->drvD2EDGDWo2[0], nOut, grdDEDG, 1,
                        ONE, layer->getWeightGrad() + ibase, nInp);
        }
        else
        {
            nnblas_gemm('N', 'T', nInp, nOut, nBat,
                        ONE, dwi2[ilayer], nInp, this->drvD2EDGDWo2[ilayer], nOut,
                        ONE, layer->getWeightGrad(), nInp);
        }
    }
}

/*
 * Moves the parameters or gradients of all networks between the layers and one flat vector, in
 * scaled variables: a weight is stored as w / weight0 and a bias as (b - bias0) / weight0. The
 * vector runs by element, then model, then layer with the output layer last, and each layer puts
 * its weights before its biases. Packing and unpacking walk the same order and advance by the
 * length each layer reports, so a layout change has to be made in both and in the size count.
 */
#include "NNTotalData.h"
#include "NNBlas.h"

// The optimiser's array may be of another floating type than real (the
// double vectors of L-BFGS in single-precision builds): every value is
// formed in real and converted on the way in and out.

// Copies a block of n entries with a factor and an offset: dst = (src - off) * fac.
template <typename T>
static void td_pack_block(T* dst, const real* src, long n, real fac, real off)
{
    #pragma omp parallel for schedule(static) if (n >= NN_PARALLEL_MIN)
    for (long k = 0; k < n; ++k)
    {
        // Subtraction and scaling happen in real before the cast, so a wider T adds no precision
        // to the result.
        dst[k] = (T) ((src[k] - off) * fac);
    }
}

// dst = src * fac
template <typename T>
static void td_scale_block(T* dst, const real* src, long n, real fac)
{
    #pragma omp parallel for schedule(static) if (n >= NN_PARALLEL_MIN)
    for (long k = 0; k < n; ++k)
    {
        dst[k] = (T) (src[k] * fac);
    }
}

// dst = src * fac
template <typename T>
static void td_unscale_block(real* dst, const T* src, long n, real fac)
{
    #pragma omp parallel for schedule(static) if (n >= NN_PARALLEL_MIN)
    for (long k = 0; k < n; ++k)
    {
        // Converts to real first, so the product is rounded in the precision of the layer's
        // arrays.
        dst[k] = ((real) src[k]) * fac;
    }
}

// dst = src * fac + off
template <typename T>
static void td_unpack_block(real* dst, const T* src, long n, real fac, real off)
{
    #pragma omp parallel for schedule(static) if (n >= NN_PARALLEL_MIN)
    for (long k = 0; k < n; ++k)
    {
        dst[k] = ((real) src[k]) * fac + off;
    }
}

// Writes one layer's block and returns its length, which the caller uses to find the start of the
// next.
template <typename T>
static long td_pack_layer(T* totData, bool isGrad, const NNLayer* layer)
{
    const long nWeight = (long) layer->getNumInpNodes() * (long) layer->getNumOutNodes();
    const long nBias   = layer->getNumOutNodes();
    const real weight0 = layer->getWeight0();

    if (isGrad)
    {
        // Chain rule for the scaled variables: since w = p * weight0, dL/dp = dL/dw * weight0. A
        // gradient of 6 with weight0 = 0.5 becomes 3. The bias offset is constant and drops out.
        td_scale_block(totData,           layer->peekWeightGrad(), nWeight, weight0);
        td_scale_block(totData + nWeight, layer->peekBiasGrad(),   nBias,   weight0);
    }
    else
    {
        // Requires a nonzero weight0. With weight0 = 0.5 and bias0 = 1, a bias of 3 is stored as
        // (3 - 1) * 2 = 4.
        const real rweight0 = ONE / weight0;
        td_pack_block(totData,           layer->peekWeight(), nWeight, rweight0, ZERO);
        td_pack_block(totData + nWeight, layer->peekBias(),   nBias,   rweight0, layer->getBias0());
    }

    return nWeight + nBias;
}

// Inverse of the parameter branch of td_pack_layer; gradients are left untouched. The stored bias
// 4 with weight0 = 0.5 and bias0 = 1 returns as 4 * 0.5 + 1 = 3.
template <typename T>
static long td_unpack_layer(const T* totData, NNLayer* layer)
{
    const long nWeight = (long) layer->getNumInpNodes() * (long) layer->getNumOutNodes();
    const long nBias   = layer->getNumOutNodes();
    const real weight0 = layer->getWeight0();

    td_unscale_block(layer->getWeight(), totData,          nWeight, weight0);
    td_unpack_block(layer->getBias(),   totData + nWeight, nBias,   weight0, layer->getBias0());

    return nWeight + nBias;
}

// Number of entries the flat vector needs; nlayer excludes the output layer, which is added
// separately.
int totaldata_size(int numElems, int nmodel, int nlayer,
                   NNLayer**** interLayers, NNLayer*** lastLayers)
{
    long size = 0;

    for (int ielem = 0; ielem < numElems; ++ielem)
    {
        for (int imodel = 0; imodel < nmodel; ++imodel)
        {
            for (int ilayer = 0; ilayer < nlayer; ++ilayer)
            {
                const NNLayer* layer = interLayers[ielem][imodel][ilayer];
                // The extra 1 stands for the bias of each output. Layers of 3 to 4 and 4 to 1
                // nodes give 4*4 + 5*1 = 21 entries.
                size += ((long) layer->getNumInpNodes() + 1L) * (long) layer->getNumOutNodes();
            }

            const NNLayer* layer = lastLayers[ielem][imodel];
            size += ((long) layer->getNumInpNodes() + 1L) * (long) layer->getNumOutNodes();
        }
    }

    return (int) size;
}

// The destination must have room for totaldata_size entries, as no bounds are checked here.
template <typename T>
static void td_pack(T* totData, bool isGrad, int numElems, int nmodel, int nlayer,
                    NNLayer**** interLayers, NNLayer*** lastLayers)
{
    long pos = 0;

    for (int ielem = 0; ielem < numElems; ++ielem)
    {
        for (int imodel = 0; imodel < nmodel; ++imodel)
        {
            for (int ilayer = 0; ilayer < nlayer; ++ilayer)
            {
                pos += td_pack_layer(&totData[pos], isGrad, interLayers[ielem][imodel][ilayer]);
            }

            pos += td_pack_layer(&totData[pos], isGrad, lastLayers[ielem][imodel]);
        }
    }
}

// Reads exactly the sequence written by td_pack, so the network counts and layer sizes must be the
// same as when the vector was packed.
template <typename T>
static void td_unpack(const T* totData, int numElems, int nmodel, int nlayer,
                      NNLayer**** interLayers, NNLayer*** lastLayers)
{
    long pos = 0;

    for (int ielem = 0; ielem < numElems; ++ielem)
    {
        for (int imodel = 0; imodel < nmodel; ++imodel)
        {
            for (int ilayer = 0; ilayer < nlayer; ++ilayer)
            {
                pos += td_unpack_layer(&totData[pos], interLayers[ielem][imodel][ilayer]);
            }

            pos += td_unpack_layer(&totData[pos], lastLayers[ielem][imodel]);
        }
    }
}

void totaldata_pack(real* totData, bool isGrad, int numElems, int nmodel, int nlayer,
                    NNLayer**** interLayers, NNLayer*** lastLayers)
{
    td_pack(totData, isGrad, numElems, nmodel, nlayer, interLayers, lastLayers);
}

void totaldata_unpack(const real* totData, int numElems, int nmodel, int nlayer,
                      NNLayer**** interLayers, NNLayer*** lastLayers)
{
    td_unpack(totData, numElems, nmodel, nlayer, interLayers, lastLayers);
}

#ifndef KIRUN_DOUBLE
// When real is double, these overloads would have the same signatures as the two above and clash
// with them, hence the guard.
void totaldata_pack(double* totData, bool isGrad, int numElems, int nmodel, int nlayer,
                    NNLayer**** interLayers, NNLayer*** lastLayers)
{
    td_pack(totData, isGrad, numElems, nmodel, nlayer, interLayers, lastLayers);
}

void totaldata_unpack(const double* totData, int numElems, int nmodel, int nlayer,
                      NNLayer**** interLayers, NNLayer*** lastLayers)
{
    td_unpack(totData, numElems, nmodel, nlayer, interLayers, lastLayers);
}
#endif

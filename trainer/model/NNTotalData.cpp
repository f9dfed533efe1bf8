#include "NNTotalData.h"
#include "NNBlas.h"

// Copies a block of n entries with a factor and an offset: dst = (src - off) * fac.
static void td_pack_block(real* dst, const real* src, long n, real fac, real off)
{
    #pragma omp parallel for schedule(static) if (n >= NN_PARALLEL_MIN)
    for (long k = 0; k < n; ++k)
    {
        dst[k] = (src[k] - off) * fac;
    }
}

// dst = src * fac
static void td_scale_block(real* dst, const real* src, long n, real fac)
{
    #pragma omp parallel for schedule(static) if (n >= NN_PARALLEL_MIN)
    for (long k = 0; k < n; ++k)
    {
        dst[k] = src[k] * fac;
    }
}

// dst = src * fac + off
static void td_unpack_block(real* dst, const real* src, long n, real fac, real off)
{
    #pragma omp parallel for schedule(static) if (n >= NN_PARALLEL_MIN)
    for (long k = 0; k < n; ++k)
    {
        dst[k] = src[k] * fac + off;
    }
}

static long td_pack_layer(real* totData, bool isGrad, const NNLayer* layer)
{
    const long nWeight = (long) layer->getNumInpNodes() * (long) layer->getNumOutNodes();
    const long nBias   = layer->getNumOutNodes();
    const real weight0 = layer->getWeight0();

    if (isGrad)
    {
        td_scale_block(totData,           layer->peekWeightGrad(), nWeight, weight0);
        td_scale_block(totData + nWeight, layer->peekBiasGrad(),   nBias,   weight0);
    }
    else
    {
        const real rweight0 = ONE / weight0;
        td_pack_block(totData,           layer->peekWeight(), nWeight, rweight0, ZERO);
        td_pack_block(totData + nWeight, layer->peekBias(),   nBias,   rweight0, layer->getBias0());
    }

    return nWeight + nBias;
}

static long td_unpack_layer(const real* totData, NNLayer* layer)
{
    const long nWeight = (long) layer->getNumInpNodes() * (long) layer->getNumOutNodes();
    const long nBias   = layer->getNumOutNodes();
    const real weight0 = layer->getWeight0();

    td_unpack_block(layer->getWeight(), totData,           nWeight, weight0, ZERO);
    td_unpack_block(layer->getBias(),   totData + nWeight, nBias,   weight0, layer->getBias0());

    return nWeight + nBias;
}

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
                size += ((long) layer->getNumInpNodes() + 1L) * (long) layer->getNumOutNodes();
            }

            const NNLayer* layer = lastLayers[ielem][imodel];
            size += ((long) layer->getNumInpNodes() + 1L) * (long) layer->getNumOutNodes();
        }
    }

    return (int) size;
}

void totaldata_pack(real* totData, bool isGrad, int numElems, int nmodel, int nlayer,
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

void totaldata_unpack(const real* totData, int numElems, int nmodel, int nlayer,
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

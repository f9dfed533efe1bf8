#ifndef NNSECONDDERIVER_H_
#define NNSECONDDERIVER_H_

#include "Common.h"
#include "NNLayer.h"

#ifdef KIRUN_GPU
// the handle type of cuBLAS, as cublas_api.h declares it
struct cublasContext;
typedef struct cublasContext* cublasHandle_t;
#endif

// Exact gradient of a force loss with respect to the parameters of one
// network, for one batch: adds
//
//   sum_s sum_m c[s][m] * d(dE_s/dG_m)/d(theta)
//
// to weightGrad and biasGrad of every layer, where c[s][m] are the
// coefficients that the caller has put into the first layer's inpGrad.
// updateWeightGrads runs forward mode along each sample's coefficient
// vector c[s][.], back-propagates the derivative of c.dE/dG and accumulates
// over the whole batch with BLAS products: a few passes of the network. The
// step operations do the same input by input (forward mode along each input
// m, about one pass per input), and their sums over m equal the whole call.
//
// Before updateWeightGrads the caller has run goForward on every layer, the
// backward pass of the output (seed 1, goBackward(..., true, false) from the
// output layer down to layer 0) and then overwritten the first layer's
// inpGrad with the coefficients. All scratch arrays are sized for the batch
// at construction; a change of batch size needs a new deriver.
//
// GPU builds run the same computation on the device (trainer/gpu): the
// layers stay on the host, and each call uploads their batch arrays and
// weights once and brings the gradients down once. The engine is driven from
// the rank's main thread only.
class NNSecondDeriver
{
public:
    NNSecondDeriver(int numLayers, NNLayer** interLayers, NNLayer* lastLayer);

    virtual ~NNSecondDeriver();

    int getSizeOfBatch() const
    {
        return this->sizeBatch;
    }

    void updateWeightGrads();

    void evaluateDrvDEDB();
    void evaluateGrdDEDG(int ibase);
    void evaluateDrvDXYDG(int ibase);
    void evaluateDrvD2EDGDB(int ibase);
    void evaluateDrvD2EDGDW(int ibase);

private:
    // The argument checks of both builds' constructors, and the layers in
    // order with the output layer last.
    void takeLayers(int numLayers, NNLayer** interLayers, NNLayer* lastLayer);

    void propagateDrvDXYDG();

#ifdef KIRUN_GPU
    // Every array of the GPU build below, except the host tables of
    // pointers and the page-locked _h buffers, lives on the device. The step
    // operations work on the device arrays: evaluateDrvDEDB uploads the
    // layers first, and evaluateDrvD2EDGDW accumulates into the device
    // gradients (anew at input 0) and adds them to the layers' gradients
    // after the last input.
    void uploadLayers();
    void addWeightGrads();

    void gemm(char transA, char transB, int m, int n, int k,
              const real* a, int lda, const real* b, int ldb, real beta, real* c, int ldc);
    void gemv(int m, int n, const real* a, int lda, const real* x, real beta, real* y, int incy);
    void copy(long n, const real* x, real* y);
#endif

    int nlayer;
    NNLayer** layers;

    int sizeBatch;

    real*  grdDEDG;
    real** drvDEDB;
    real** drvDXDG;
    real** drvDYDG;
    real** drvTemp;
    real** drvD2EDGDB;
    real** drvD2EDGDWi1;
    real** drvD2EDGDWi2;
    real** drvD2EDGDWo1;
    real** drvD2EDGDWo2;

#ifdef KIRUN_GPU
    cublasHandle_t handle;

    real** inpData_d;
    real** inpGrad_d;
    real** outDrv1_d;
    real** outDrv2_d;

    real** biasGrad_d;
    real** weight_d;
    real** weightGrad_d;

    real** biasGrad_h;
    real** weightGrad_h;

    real* ones_d;  // B ones: the sums over the batch as products
#endif
};

inline void NNSecondDeriver::takeLayers(int numLayers, NNLayer** interLayers, NNLayer* lastLayer)
{
    if (numLayers < 1)
    {
        stop_by_error("numLayers is not positive.");
    }

    if (interLayers == nullptr)
    {
        stop_by_error("interLayers is null.");
    }

    if (lastLayer == nullptr)
    {
        stop_by_error("lastLayer is null.");
    }

    this->sizeBatch = lastLayer->getSizeOfBatch();

    if (this->sizeBatch < 1)
    {
        stop_by_error("size of batch is not positive.");
    }

    for (int ilayer = 0; ilayer < numLayers; ++ilayer)
    {
        if (interLayers[ilayer]->getSizeOfBatch() != this->sizeBatch)
        {
            stop_by_error("incorrect size of batch.");
        }
    }

    this->nlayer = numLayers + 1;
    this->layers = new NNLayer*[this->nlayer];

    for (int ilayer = 0; ilayer < numLayers; ++ilayer)
    {
        this->layers[ilayer] = interLayers[ilayer];
    }

    this->layers[numLayers] = lastLayer;
}

#endif

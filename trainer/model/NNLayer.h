#ifndef NNLAYER_H_
#define NNLAYER_H_

#include "Common.h"

// Room for one value of the text form of weights (written with at most 24
// characters).
#define NNLAYER_TOKEN_SIZE 64

// One fully connected layer of a per-element network: an affine map from
// numInpNodes inputs to numOutNodes outputs followed by an element-wise
// activation, working on a whole batch of samples at once.
//
// Layouts: weight element (o, i) at weight[o * nIn + i] (BLAS sees W^T, a
// column-major nIn x nOut matrix); every per-batch array is sample-major,
// element (s, j) at s * n + j. A layer writes its output straight into the
// next layer's input array; the backward pass works in place in the array
// of output gradients it is given.
class NNLayer
{
public:
    NNLayer(int numInpNodes, int numOutNodes, int activation, bool learnable, bool adamLearn);

    virtual ~NNLayer();

    // Sizes the per-batch arrays; nothing happens when the size is unchanged.
    void setSizeOfBatch(int sizeBatch);

    // Passes over the whole batch.
    void goForward(real* outData) const;
    void operateActivation(real* outData) const;
    void goBackward(real* outGrad, bool toInpGrad, bool toWeightGrad);
    void goDoubleBackward(real* outGrad, bool toOutGrad);

    void initWeightGrad();

    // Weights: initial draw, Adam, text form, exchange, projection, rescaling.
    void initWeight(real weight0, real bias0);
    void updateWeight(real alpha, real beta1, real beta2);
    void printWeight(FILE* fp, bool withBias) const;
    void scanWeight(FILE* fp, bool withBias);
    bool isFinite() const;  // every weight and bias
    void shareWeight();
    void mergeWeightGrad();
    void projectWeightFrom(NNLayer* src, int* mapInpNodes);
    void rescaleWeight(real oldAve, real oldDev, real newAve, real newDev);

    int getNumInpNodes() const { return this->numInpNodes; }
    int getNumOutNodes() const { return this->numOutNodes; }
    int getSizeOfBatch() const { return this->sizeBatch; }

    real getWeight0() const { return this->weight0; }
    real getBias0() const { return this->bias0; }

    real* getInpData() { return this->inpData; }
    real* getInpGrad() { return this->inpGrad; }
    real* getOutBare() { return this->outBare; }
    real* getOutDrv1() { return this->outDrv1; }
    real* getOutDrv2() { return this->outDrv2; }
    real* getWeight() { return this->weight; }
    real* getWeightGrad() { return this->weightGrad; }
    real* getBias() { return this->bias; }
    real* getBiasGrad() { return this->biasGrad; }

    const real* peekWeight() const { return this->weight; }
    const real* peekWeightGrad() const { return this->weightGrad; }
    const real* peekBias() const { return this->bias; }
    const real* peekBiasGrad() const { return this->biasGrad; }

private:
    int numInpNodes;
    int numOutNodes;
    int sizeBatch;

    int activation;

    bool learnable;
    bool adamLearn;

    real* inpData;
    real* inpGrad;
    real* outBare;
    real* outDrv1;
    real* outDrv2;

    real powBeta1;
    real powBeta2;

    real weight0;
    real* weight;
    real* weightGrad;
    real* weightAdamM;
    real* weightAdamV;

    real bias0;
    real* bias;
    real* biasGrad;
    real* biasAdamM;
    real* biasAdamV;

    void freeBatchArrays();
};

#endif

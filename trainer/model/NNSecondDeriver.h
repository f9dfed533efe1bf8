#ifndef NNSECONDDERIVER_H_
#define NNSECONDDERIVER_H_

#include "Common.h"
#include "NNLayer.h"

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
    void propagateDrvDXYDG();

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
};

#endif

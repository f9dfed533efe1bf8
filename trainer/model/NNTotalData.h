#ifndef NNTOTALDATA_H_
#define NNTOTALDATA_H_

#include "Common.h"
#include "NNLayer.h"

// The total data: every parameter of one kind of network (energy or charge)
// in one flat array, for L-BFGS and the finite-difference check.
//
// Order: for each element, for each model: each hidden layer's weights in
// storage order and then its biases, then the output layer's weights and
// its bias. Per layer with scale w0 and bias offset b0 the entries are
//   parameters:  w / w0 and (b - b0) / w0 (packing), w = x w0 and
//                b = x w0 + b0 (unpacking);
//   gradients:   dL/dw * w0 and dL/db * w0,
// so that a packed gradient is the derivative by the packed parameter.
//
// interLayers[e][m][l] and lastLayers[e][m] are the layer tables of the
// network model for numElems elements, nmodel models and nlayer hidden
// layers. Nothing is communicated.

int totaldata_size(int numElems, int nmodel, int nlayer,
                   NNLayer**** interLayers, NNLayer*** lastLayers);

void totaldata_pack(real* totData, bool isGrad, int numElems, int nmodel, int nlayer,
                    NNLayer**** interLayers, NNLayer*** lastLayers);

void totaldata_unpack(const real* totData, int numElems, int nmodel, int nlayer,
                      NNLayer**** interLayers, NNLayer*** lastLayers);

#ifndef KIRUN_DOUBLE
// Single-precision builds: the same with the optimiser's double-precision
// array (liblbfgs works in double); each entry is formed in real as above
// and converted to double, or converted to real before it is unpacked.
void totaldata_pack(double* totData, bool isGrad, int numElems, int nmodel, int nlayer,
                    NNLayer**** interLayers, NNLayer*** lastLayers);

void totaldata_unpack(const double* totData, int numElems, int nmodel, int nlayer,
                      NNLayer**** interLayers, NNLayer*** lastLayers);
#endif

#endif

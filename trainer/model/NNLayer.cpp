/*
 * Runs one fully connected layer, y = f(W * u + b), over a batch of samples, and trains it with
 * Adam. The caller sizes the batch arrays with setSizeOfBatch and fills inpData. goForward then
 * computes the bare sums, outputs and activation derivatives, and goBackward and goDoubleBackward
 * use the first derivatives to add to the weight gradients. A training step clears the gradients,
 * accumulates them over the passes, sums them over the processes and calls updateWeight, where the
 * root process alone steps and then shares the result. Weights lie output by output and batch data
 * sample by sample, which the matrix products, text form and projection all rely on.
 */
#include "NNLayer.h"
#include "NNBlas.h"
#include "NNMath.h"
#include "MyMPI.h"
#include "Property.h"
#include "Random.h"
#ifdef KIRUN_GPU
#include "CudaCheck.h"
#endif

// Library functions and constants of the build's precision.
static inline real nn_tanh(real x) { return nnmath_tanh(x); }
#ifdef KIRUN_DOUBLE
static inline real nn_exp(real x)  { return exp(x); }
static inline real nn_erf(real x)  { return erf(x); }
static inline real nn_sqrt(real x) { return sqrt(x); }
static const real NN_SQRT2  = 1.4142135623730951;
static const real NN_SQRTPI = 1.7724538509055159;
#else
// The single-precision build calls the f-suffixed functions, so the kernels do not pass through
// double.
static inline real nn_exp(real x)  { return expf(x); }
static inline real nn_erf(real x)  { return erff(x); }
static inline real nn_sqrt(real x) { return sqrtf(x); }
static const real NN_SQRT2  = 1.4142135f;
static const real NN_SQRTPI = 1.7724539f;
#endif

// Beyond 50 on either side the sigmoid is within 2e-22 of 0 or 1, so its limits are written
// without calling the exponential.
static const real NN_SIGMOID_BOUND = (real) 50;
static const real NN_TWTANH_SLOPE  = (real) 0.16;
static const real NN_HALF          = (real) 0.5;
static const real NN_TWO           = (real) 2;
// Keeps the Adam division defined when a parameter has only seen zero gradients: 0 / (0 + 1e-8)
// gives a step of 0.
static const real NN_ADAM_EPSILON  = (real) 1.0e-8;

// Allocates only when the pointer is null and leaves the values unset. An existing array is kept
// whatever its size, so a change of size has to delete it first.
static inline void nn_new_array(real** array, long size)
{
    if (*array == nullptr)
    {
        *array = new real[size];
    }
}

static inline void nn_delete_array(real** array)
{
    if (*array != nullptr)
    {
        // The pointer goes back to null so that a later nn_new_array allocates again and a second
        // delete does nothing.
        delete[] *array;
        *array = nullptr;
    }
}

// The weights and the four batch arrays that the GPU second-derivative
// engine uploads are page-locked in the GPU builds.
static inline void nn_new_pinned_array(real** array, long size)
{
#ifdef KIRUN_GPU
    // Memory obtained here has to be released by nn_delete_pinned_array, not by nn_delete_array,
    // because the GPU builds use a different allocator for it.
    cuda_host_new_array(array, size);
#else
    nn_new_array(array, size);
#endif
}

static inline void nn_delete_pinned_array(real** array)
{
#ifdef KIRUN_GPU
    cuda_host_delete_array(array);
#else
    nn_delete_array(array);
#endif
}

// Only weight and bias are allocated here, and their values stay unset until initWeight or
// scanWeight fills them. The gradient and Adam arrays appear in initWeight, the batch arrays in
// setSizeOfBatch.
NNLayer::NNLayer(int numInpNodes, int numOutNodes, int activation, bool learnable, bool adamLearn)
{
    if (numInpNodes < 1)
    {
        stop_by_error("input size of neural network is not positive.");
    }

    if (numOutNodes < 1)
    {
        stop_by_error("output size of neural network is not positive.");
    }

    // Weights are counted and exchanged in int.
    if ((long long) numInpNodes * (long long) numOutNodes > (long long) INT_MAX)
    {
        // The product is taken in long long so that it cannot wrap before the comparison: 50000
        // inputs and 50000 outputs give 2.5e9, above the INT_MAX of 2147483647, and stop here.
        stop_by_error("size of neural network is too large.");
    }

    this->numInpNodes = numInpNodes;
    this->numOutNodes = numOutNodes;
    // Zero matches no size that setSizeOfBatch accepts, so its first call always allocates.
    this->sizeBatch   = 0;

    this->activation = activation;

    this->learnable = learnable;
    this->adamLearn = adamLearn;

    this->inpData = nullptr;
    this->inpGrad = nullptr;
    this->outBare = nullptr;
    this->outDrv1 = nullptr;
    this->outDrv2 = nullptr;

    this->powBeta1 = ONE;
    this->powBeta2 = ONE;

    this->weight0     = ONE;
    this->weight      = nullptr;
    nn_new_pinned_array(&this->weight, (long) numInpNodes * (long) numOutNodes);
    this->weightGrad  = nullptr;
    this->weightAdamM = nullptr;
    this->weightAdamV = nullptr;

    this->bias0     = ZERO;
    this->bias      = new real[numOutNodes];
    this->biasGrad  = nullptr;
    this->biasAdamM = nullptr;
    this->biasAdamV = nullptr;
}

NNLayer::~NNLayer()
{
    this->freeBatchArrays();

    nn_delete_pinned_array(&this->weight);
    nn_delete_array(&this->weightGrad);
    nn_delete_array(&this->weightAdamM);
    nn_delete_array(&this->weightAdamV);

    nn_delete_array(&this->bias);
    nn_delete_array(&this->biasGrad);
    nn_delete_array(&this->biasAdamM);
    nn_delete_array(&this->biasAdamV);
}

// Each array is released by the counterpart of its allocation in setSizeOfBatch, so the pinned and
// plain choices of the two methods must stay in step.
void NNLayer::freeBatchArrays()
{
    nn_delete_pinned_array(&this->inpData);
    nn_delete_pinned_array(&this->inpGrad);
    nn_delete_array(&this->outBare);
    nn_delete_pinned_array(&this->outDrv1);
    nn_delete_pinned_array(&this->outDrv2);
}

// An unchanged size returns early and keeps both the arrays and their contents. Any other size
// replaces all five arrays with unset ones, so pointers taken from the layer earlier are no longer
// valid and inpData must be filled again.
void NNLayer::setSizeOfBatch(int sizeBatch)
{
    if (sizeBatch < 1)
    {
        stop_by_error("size of batch is not positive.");
    }

    if (this->sizeBatch == sizeBatch)
    {
        return;
    }

    this->sizeBatch = sizeBatch;

    // Has to precede the allocations below, which would otherwise keep the old arrays at their old
    // size.
    this->freeBatchArrays();

    const long sizeInp = (long) this->numInpNodes * (long) sizeBatch;
    const long sizeOut = (long) this->numOutNodes * (long) sizeBatch;

    nn_new_pinned_array(&this->inpData, sizeInp);
    nn_new_pinned_array(&this->inpGrad, sizeInp);
    nn_new_array(&this->outBare, sizeOut);
    nn_new_pinned_array(&this->outDrv1, sizeOut);
    nn_new_pinned_array(&this->outDrv2, sizeOut);
}

// Needs setSizeOfBatch and a filled inpData; outData takes numOutNodes * sizeBatch values.
// Although const, the call overwrites outBare, outDrv1 and outDrv2 through their pointers, and a
// later goBackward depends on the outDrv1 left here.
void NNLayer::goForward(real* outData) const
{
    if (outData == nullptr)
    {
        stop_by_error("outData is null.");
    }

    if (this->inpData == nullptr)
    {
        stop_by_error("inpData is null.");
    }

    if (this->outBare == nullptr)
    {
        stop_by_error("outBare is null.");
    }

    if (this->sizeBatch < 1)
    {
        stop_by_error("size of batch is not positive.");
    }

    const int nIn  = this->numInpNodes;
    const int nOut = this->numOutNodes;
    const int nBat = this->sizeBatch;

    // x = W * u for every sample
    nnblas_gemm('T', 'N', nOut, nBat, nIn,
                ONE, this->weight, nIn, this->inpData, nIn,
                ZERO, this->outBare, nOut);

    // x += b
    real* outBare = this->outBare;
    // The product above overwrites outBare (its factor is ZERO), so the bias can only be added
    // afterwards.
    const real* bias = this->bias;

    #pragma omp parallel for schedule(static) if ((long) nBat * nOut >= NN_PARALLEL_MIN)
    for (int iBat = 0; iBat < nBat; ++iBat)
    {
        // Samples are contiguous: with nOut = 4, output 1 of sample 2 is element 2 * 4 + 1 = 9.
        real* x = &outBare[(long) iBat * nOut];
        for (int iOut = 0; iOut < nOut; ++iOut)
        {
            x[iOut] += bias[iOut];
        }
    }

    this->operateActivation(outData);
}

// Activation codes: 1 asis, 2 sigmoid, 3 tanh, 4 eLU, 5 twtanh, 6 GELU.
// Each kernel writes f(x), f'(x) and f''(x) of the n values of x.

static void activate_asis(const real* x, real* f, real* f1, real* f2, long n)
{
    #pragma omp parallel for schedule(static) if (n >= NN_PARALLEL_MIN)
    for (long k = 0; k < n; ++k)
    {
        f [k] = x[k];
        f1[k] = ONE;
        f2[k] = ZERO;
    }
}

static void activate_sigmoid(const real* x, real* f, real* f1, real* f2, long n)
{
    #pragma omp parallel for schedule(static) if (n >= NN_PARALLEL_MIN)
    for (long k = 0; k < n; ++k)
    {
        // A value that is not a number fails both bound tests and reaches the last branch, where
        // it carries through to the results instead of becoming 0 or 1.
        const real xk = x[k];

        if (xk < -NN_SIGMOID_BOUND)
        {
            f [k] = ZERO;
            f1[k] = ZERO;
            f2[k] = ZERO;
        }
        else if (xk > NN_SIGMOID_BOUND)
        {
            f [k] = ONE;
            f1[k] = ZERO;
            f2[k] = ZERO;
        }
        else
        {
            const real s = ONE / (ONE + nn_exp(-xk));
            f [k] = s;
            f1[k] = (ONE - s) * s;
            f2[k] = (ONE - NN_TWO * s) * (ONE - s) * s;
        }
    }
}

static void activate_tanh(const real* x, real* f, real* f1, real* f2, long n)
{
    #pragma omp parallel for simd schedule(static) if (n >= NN_PARALLEL_MIN)
    for (long k = 0; k < n; ++k)
    {
        const real t  = nn_tanh(x[k]);
        // Both derivatives follow from t alone, f' = 1 - t^2 and f'' = -2 t f', so one tanh per
        // value is enough.
        const real dt = ONE - t * t;
        f [k] = t;
        f1[k] = dt;
        f2[k] = -NN_TWO * t * dt;
    }
}

static void activate_elu(const real* x, real* f, real* f1, real* f2, long n)
{
    #pragma omp parallel for schedule(static) if (n >= NN_PARALLEL_MIN)
    for (long k = 0; k < n; ++k)
    {
        const real xk = x[k];

        // the negative branch also takes a value that is not a number
        if (!(xk >= ZERO))
        {
            // With e = exp(x) - 1, both derivatives equal exp(x) = 1 + e. For x = -1 this gives f
            // = -0.632 and f' = f'' = 0.368.
            const real e = nn_exp(xk) - ONE;
            f [k] = e;
            f1[k] = ONE + e;
            f2[k] = ONE + e;
        }
        else
        {
            f [k] = xk;
            f1[k] = ONE;
            f2[k] = ZERO;
        }
    }
}

static void activate_twtanh(const real* x, real* f, real* f1, real* f2, long n)
{
    #pragma omp parallel for simd schedule(static) if (n >= NN_PARALLEL_MIN)
    for (long k = 0; k < n; ++k)
    {
        const real xk = x[k];
        const real t  = nn_tanh(xk);
        const real dt = ONE - t * t;
        // The linear term keeps f' at 0.16 or more where tanh saturates. It adds nothing to f'',
        // which is therefore that of tanh.
        f [k] = t + NN_TWTANH_SLOPE * xk;
        f1[k] = NN_TWTANH_SLOPE + dt;
        f2[k] = -NN_TWO * t * dt;
    }
}

static void activate_gelu(const real* x, real* f, real* f1, real* f2, long n)
{
    #pragma omp parallel for schedule(static) if (n >= NN_PARALLEL_MIN)
    for (long k = 0; k < n; ++k)
    {
        const real xk  = x[k];
        const real xx  = xk * xk;
        // phi is the standard normal density and p its cumulative distribution, so p' = phi and
        // phi' = -x * phi. This yields f' = p + x * phi and f'' = (2 - x^2) * phi; at x = 0 they
        // are 0.5 and about 0.798.
        const real phi = nn_exp(-NN_HALF * xx) / NN_SQRT2 / NN_SQRTPI;
        const real p   = (nn_erf(xk / NN_SQRT2) + ONE) * NN_HALF;
        f [k] = xk * p;
        f1[k] = p + xk * phi;
        f2[k] = (NN_TWO - xx) * phi;
    }
}

// Turns the bare sums of goForward into outputs, and in the same sweep stores both derivatives at
// the same points, so the backward passes need not evaluate the activation again.
void NNLayer::operateActivation(real* outData) const
{
    if (this->outBare == nullptr)
    {
        stop_by_error("outBare is null.");
    }

    if (this->outDrv1 == nullptr)
    {
        stop_by_error("outDrv1 is null.");
    }

    if (this->outDrv2 == nullptr)
    {
        stop_by_error("outDrv2 is null.");
    }

    const long n = (long) this->numOutNodes * (long) this->sizeBatch;

    switch (this->activation)
    {
    case ACTIVATION_ASIS:
        activate_asis(this->outBare, outData, this->outDrv1, this->outDrv2, n);
        break;
    case ACTIVATION_SIGMOID:
        activate_sigmoid(this->outBare, outData, this->outDrv1, this->outDrv2, n);
        break;
    case ACTIVATION_TANH:
        activate_tanh(this->outBare, outData, this->outDrv1, this->outDrv2, n);
        break;
    case ACTIVATION_ELU:
        activate_elu(this->outBare, outData, this->outDrv1, this->outDrv2, n);
        break;
    case ACTIVATION_TWTANH:
        activate_twtanh(this->outBare, outData, this->outDrv1, this->outDrv2, n);
        break;
    case ACTIVATION_GELU:
        activate_gelu(this->outBare, outData, this->outDrv1, this->outDrv2, n);
        break;
    default:
        break;
    }
}

// In place: g *= f'
static void nn_multiply(real* g, const real* d, long n)
{
    #pragma omp parallel for schedule(static) if (n >= NN_PARALLEL_MIN)
    for (long k = 0; k < n; ++k)
    {
        g[k] *= d[k];
    }
}

// Must follow a goForward on the same batch, whose outDrv1 and inpData it reads. outGrad enters as
// dL/dy and is changed in place to dL/dx, so passing the same array again without refilling it
// would apply f' twice. toWeightGrad also needs the gradient arrays that initWeight creates.
void NNLayer::goBackward(real* outGrad, bool toInpGrad, bool toWeightGrad)
{
    if (outGrad == nullptr)
    {
        stop_by_error("outGrad is null.");
    }

    if (this->sizeBatch < 1)
    {
        stop_by_error("size of batch is not positive.");
    }

    if (toWeightGrad && !this->learnable)
    {
        stop_by_error("cannot calculate gradients of weights, because this is not learnable.");
    }

    const int nIn  = this->numInpNodes;
    const int nOut = this->numOutNodes;
    const int nBat = this->sizeBatch;

    // dL/dx = dL/dy * f'(x)
    nn_multiply(outGrad, this->outDrv1, (long) nOut * (long) nBat);

    // inpGrad is overwritten, while the weight and bias gradients below are added to. Several
    // passes can therefore accumulate into one update, with initWeightGrad called before the first
    // of them.
    if (toInpGrad)
    {
        if (this->inpGrad == nullptr)
        {
            stop_by_error("inpGrad is null.");
        }

        // dL/du = W^T * dL/dx
        nnblas_gemm('N', 'N', nIn, nBat, nOut,
                    ONE, this->weight, nIn, outGrad, nOut,
                    ZERO, this->inpGrad, nIn);
    }

    if (toWeightGrad)
    {
        if (this->inpData == nullptr)
        {
            stop_by_error("inpData is null.");
        }

        // dL/dW += sum_s dL/dx_s * u_s^T
        nnblas_gemm('N', 'T', nIn, nOut, nBat,
                    ONE, this->inpData, nIn, outGrad, nOut,
                    ONE, this->weightGrad, nIn);

        // dL/db += sum_s dL/dx_s
        real* biasGrad = this->biasGrad;

        #pragma omp parallel for schedule(static) if (nOut > 1 && (long) nOut * nBat >= NN_PARALLEL_MIN)
        for (int iOut = 0; iOut < nOut; ++iOut)
        {
            // Each output has its own sum, so no two threads write the same element of biasGrad.
            // With nOut = 2 and three samples, output 1 adds up elements 1, 3 and 5 of outGrad.
            real sum = ZERO;
            for (int iBat = 0; iBat < nBat; ++iBat)
            {
                sum += outGrad[(long) iBat * nOut + iOut];
            }
            biasGrad[iOut] += sum;
        }
    }
}

// Takes the direction v from inpGrad and expects outGrad to hold dE/dx, the form in which
// goBackward leaves its own outGrad. The result is added to weightGrad; biasGrad is not touched,
// as W * v contains no bias.
void NNLayer::goDoubleBackward(real* outGrad, bool toOutGrad)
{
    if (outGrad == nullptr)
    {
        stop_by_error("outGrad is null.");
    }

    if (this->inpGrad == nullptr)
    {
        stop_by_error("inpGrad is null.");
    }

    if (this->sizeBatch < 1)
    {
        stop_by_error("size of batch is not positive.");
    }

    if (!this->learnable)
    {
        stop_by_error("cannot calculate gradients of weights, because this is not learnable.");
    }

    const int nIn  = this->numInpNodes;
    const int nOut = this->numOutNodes;
    const int nBat = this->sizeBatch;

    // dL/dW += sum_s dE/dx_s * v_s^T
    nnblas_gemm('N', 'T', nIn, nOut, nBat,
                ONE, this->inpGrad, nIn, outGrad, nOut,
                ONE, this->weightGrad, nIn);

    // Comes after the weight gradient because it overwrites outGrad, which that product still
    // reads as dE/dx. Afterwards outGrad holds a directional derivative of the outputs, no longer
    // a gradient.
    if (toOutGrad)
    {
        // the derivative of y along v: f'(x) * (W * v)
        nnblas_gemm('T', 'N', nOut, nBat, nIn,
                    ONE, this->weight, nIn, this->inpGrad, nIn,
                    ZERO, outGrad, nOut);

        nn_multiply(outGrad, this->outDrv1, (long) nOut * (long) nBat);
    }
}

// Call it before the first pass of each new accumulation, since the backward passes only add and
// updateWeight does not clear the sums. The arrays exist only once initWeight has run.
void NNLayer::initWeightGrad()
{
    if (!this->learnable)
    {
        stop_by_error("cannot set grad of weight, because this is not learnable.");
    }

    const long nWeight = (long) this->numInpNodes * (long) this->numOutNodes;
    const int  nOut    = this->numOutNodes;
    real* weightGrad = this->weightGrad;
    real* biasGrad   = this->biasGrad;

    #pragma omp parallel for schedule(static) if (nWeight >= NN_PARALLEL_MIN)
    for (long k = 0; k < nWeight; ++k)
    {
        weightGrad[k] = ZERO;
    }

    #pragma omp parallel for schedule(static) if (nOut >= NN_PARALLEL_MIN)
    for (int iOut = 0; iOut < nOut; ++iOut)
    {
        biasGrad[iOut] = ZERO;
    }
}

static void nn_fill(real* array, long n, real value)
{
    #pragma omp parallel for schedule(static) if (n >= NN_PARALLEL_MIN)
    for (long k = 0; k < n; ++k)
    {
        array[k] = value;
    }
}

// Every process has to call this: the root draws the random weights and the others receive them,
// while the constant bias is filled locally. Calling it again reuses the arrays and restarts Adam
// with zero moments and both powers at 1.
void NNLayer::initWeight(real weight0, real bias0)
{
    const int  nIn     = this->numInpNodes;
    const int  nOut    = this->numOutNodes;
    const long nWeight = (long) nIn * (long) nOut;

    // Kept beyond this call because updateWeight multiplies the learning rate by weight0.
    this->weight0 = weight0;
    this->bias0   = bias0;

    if (mympi_is_root())
    {
        real factor;

        switch (this->activation)
        {
        case ACTIVATION_ELU:
        case ACTIVATION_GELU:
            // The spread shrinks with the number of inputs so that the bare sums keep a similar
            // size for any layer width. With weight0 = 1, 50 inputs give sqrt(2 / 50) = 0.2 here,
            // and 100 inputs give sqrt(1 / 100) = 0.1 in the next case.
            factor = nn_sqrt(NN_TWO / ((real) nIn));
            break;
        case ACTIVATION_ASIS:
        case ACTIVATION_SIGMOID:
        case ACTIVATION_TANH:
        case ACTIVATION_TWTANH:
            factor = nn_sqrt(ONE / ((real) nIn));
            break;
        default:
            factor = (real) 0.01;
            break;
        }

        const real sigma = weight0 * factor;

        for (long i = 0; i < nWeight; i += 2)
        {
            real z1, z2;
            random_gauss(&z1, &z2);
            this->weight[i] = sigma * z1;
            // Gaussian numbers come in pairs. For an odd count the index is held at the last
            // element: with nWeight = 3 and i = 2, element 2 is written twice and keeps z2, and
            // nothing is written past the end.
            this->weight[i + 1 < nWeight ? i + 1 : nWeight - 1] = sigma * z2;
        }
    }

    mympi_share(this->weight, (int) nWeight);

    nn_fill(this->bias, nOut, bias0);

    if (!this->learnable)
    {
        return;
    }

    nn_new_array(&this->weightGrad, nWeight);
    nn_new_array(&this->biasGrad,   nOut);
    nn_fill(this->weightGrad, nWeight, ZERO);
    nn_fill(this->biasGrad,   nOut,    ZERO);

    if (!this->adamLearn)
    {
        return;
    }

    this->powBeta1 = ONE;
    this->powBeta2 = ONE;

    nn_new_array(&this->weightAdamM, nWeight);
    nn_new_array(&this->weightAdamV, nWeight);
    nn_new_array(&this->biasAdamM,   nOut);
    nn_new_array(&this->biasAdamV,   nOut);
    nn_fill(this->weightAdamM, nWeight, ZERO);
    nn_fill(this->weightAdamV, nWeight, ZERO);
    nn_fill(this->biasAdamM,   nOut,    ZERO);
    nn_fill(this->biasAdamV,   nOut,    ZERO);
}

// One Adam step of n parameters.
static void nn_adam(real* w, const real* g, real* m, real* v, long n,
                    real alpha0, real beta1, real beta2, real powBeta1, real powBeta2)
{
    // powBeta1 and powBeta2 must already include the current step, otherwise the first step would
    // divide by 1 - 1 = 0. Example of a first step with g = 2, beta1 = 0.9 and beta2 = 0.999: m =
    // 0.2 and v = 0.004, corrected to 2 and 4, so w moves by alpha0 * 2 / sqrt(4) = alpha0.
    const real oneBeta1    = ONE - beta1;
    const real oneBeta2    = ONE - beta2;
    const real onePowBeta1 = ONE - powBeta1;
    const real onePowBeta2 = ONE - powBeta2;

    #pragma omp parallel for schedule(static) if (n >= NN_PARALLEL_MIN)
    for (long k = 0; k < n; ++k)
    {
        const real gk = g[k];
        const real mk = beta1 * m[k] + oneBeta1 * gk;
        const real vk = oneBeta2 * gk * gk + beta2 * v[k];
        m[k] = mk;
        v[k] = vk;

        real vhat = vk / onePowBeta2;
        // Written as a negated comparison so that a value that is not a number is also replaced by
        // zero before the root is taken.
        if (!(vhat > ZERO))
        {
            vhat = ZERO;
        }

        w[k] -= (mk / onePowBeta1) * alpha0 / (nn_sqrt(vhat) + NN_ADAM_EPSILON);
    }
}

// Every process calls this, but only the root uses its gradients, so mergeWeightGrad has to come
// first when the samples are spread over processes. The moments and the powers of beta advance on
// the root alone; the other processes receive just the finished weights and biases.
void NNLayer::updateWeight(real alpha, real beta1, real beta2)
{
    if (alpha <= ZERO)
    {
        stop_by_error("Adam's alpha is not positive.");
    }

    if (beta1 <= ZERO || beta1 >= ONE)
    {
        stop_by_error("Adam's beta1 is out of range.");
    }

    if (beta2 <= ZERO || beta2 >= ONE)
    {
        stop_by_error("Adam's beta2 is out of range.");
    }

    if (!this->learnable)
    {
        stop_by_error("cannot update weight, because this is not learnable.");
    }

    if (!this->adamLearn)
    {
        stop_by_error("cannot update weight, because Adam is not applied.");
    }

    const int  nOut    = this->numOutNodes;
    const long nWeight = (long) this->numInpNodes * (long) nOut;

    if (mympi_is_root())
    {
        const real alpha0 = alpha * this->weight0;

        // Advanced once per step and before both nn_adam calls, so that weights and biases get the
        // same bias correction.
        this->powBeta1 *= beta1;
        this->powBeta2 *= beta2;

        nn_adam(this->weight, this->weightGrad, this->weightAdamM, this->weightAdamV, nWeight,
                alpha0, beta1, beta2, this->powBeta1, this->powBeta2);

        nn_adam(this->bias, this->biasGrad, this->biasAdamM, this->biasAdamV, nOut,
                alpha0, beta1, beta2, this->powBeta1, this->powBeta2);
    }

    mympi_share(this->weight, (int) nWeight);
    mympi_share(this->bias,   nOut);
}

// n values, eight on a line, each followed by a blank; the last line ends
// after the last value.
static void nn_print_values(FILE* fp, const real* values, long n)
{
    for (long k = 0; k < n; ++k)
    {
        fprintf(fp, REAL_OUT " ", values[k]);

        // The two conditions share one line break: 10 values give lines of 8 and 2, and 16 values
        // give two full lines with no empty one after them.
        if ((k + 1) % 8 == 0 || (k + 1) == n)
        {
            fprintf(fp, "\n");
        }
    }
}

// Writes the weights output by output and then the biases, the order in which scanWeight reads
// them. Both sides must use the same withBias, because nothing in the text marks where the biases
// begin.
void NNLayer::printWeight(FILE* fp, bool withBias) const
{
    nn_print_values(fp, this->weight, (long) this->numInpNodes * (long) this->numOutNodes);

    if (withBias)
    {
        nn_print_values(fp, this->bias, this->numOutNodes);
    }
}

// One value of the text form: a whole, finite number ended by a blank.
static inline bool nn_scan_value(FILE* fp, real* value)
{
    char token[NNLAYER_TOKEN_SIZE];
    // The order matters: the token is converted only after it has been read successfully.
    return readTextToken(fp, token, sizeof(token)) == 1 && text_to_real(token, value);
}

// The number of values read follows from the layer's own sizes, and the first value that cannot be
// read stops the program. Only the calling process is filled, so shareWeight is needed to pass the
// values on; without withBias the biases stay as they were.
void NNLayer::scanWeight(FILE* fp, bool withBias)
{
    const long nWeight = (long) this->numInpNodes * (long) this->numOutNodes;

    for (long k = 0; k < nWeight; ++k)
    {
        if (!nn_scan_value(fp, &this->weight[k]))
        {
            stop_by_error("cannot scan neural network @weight");
        }
    }

    if (!withBias)
    {
        return;
    }

    for (int k = 0; k < this->numOutNodes; ++k)
    {
        if (!nn_scan_value(fp, &this->bias[k]))
        {
            stop_by_error("cannot scan neural network @bias");
        }
    }
}

// Looks at this process's weights and biases only, not at gradients or Adam moments. One infinite
// value or one that is not a number makes the result false.
bool NNLayer::isFinite() const
{
    const long nWeight = (long) this->numInpNodes * (long) this->numOutNodes;
    bool finite = true;
    for (long k = 0; k < nWeight; ++k)
    {
        finite = finite && std::isfinite(this->weight[k]);
    }
    for (int k = 0; k < this->numOutNodes; ++k)
    {
        finite = finite && std::isfinite(this->bias[k]);
    }
    return finite;
}

void NNLayer::shareWeight()
{
    // The int product cannot overflow, because the constructor refuses layers with more than
    // INT_MAX weights.
    mympi_share(this->weight, this->numInpNodes * this->numOutNodes);
    mympi_share(this->bias,   this->numOutNodes);
}

// Replaces the gradients by their sum over the processes, not their mean. Call it once, after the
// last backward pass and before updateWeight; a second call would count the contributions again.
void NNLayer::mergeWeightGrad()
{
    if (!this->learnable)
    {
        stop_by_error("cannot merge grad of weight, because this is not learnable.");
    }

    mympi_sum(this->weightGrad, this->numInpNodes * this->numOutNodes);
    mympi_sum(this->biasGrad,   this->numOutNodes);
}

// Copies a layer whose inputs are ordered differently; mapInpNodes needs one entry for each input
// of src. With map {2, -1, 0} and four inputs here, source input 0 goes to input 2, input 1 is
// dropped and input 2 goes to input 0. Inputs 1 and 3 keep their present weights, so the layer
// should be initialised beforehand. Should two entries name the same input, the later one wins.
void NNLayer::projectWeightFrom(NNLayer* src, int* mapInpNodes)
{
    if (src == nullptr)
    {
        stop_by_error("source layer is null.");
    }

    if (mapInpNodes == nullptr)
    {
        stop_by_error("map of input nodes is null.");
    }

    if (src->numOutNodes != this->numOutNodes)
    {
        stop_by_error("cannot projet weight, for incorrect #out-nodes.");
    }

    if (src->activation != this->activation)
    {
        stop_by_error("cannot projet weight, for incorrect activation.");
    }

    const int nOut   = this->numOutNodes;
    const int nInp1  = src->numInpNodes;
    const int nInp2  = this->numInpNodes;
    const real* srcWeight = src->weight;
    const real* srcBias   = src->bias;
    real* weight = this->weight;
    real* bias   = this->bias;

    #pragma omp parallel for schedule(static) if ((long) nOut * nInp1 >= NN_PARALLEL_MIN)
    for (int iOut = 0; iOut < nOut; ++iOut)
    {
        bias[iOut] = srcBias[iOut];

        for (int iInp1 = 0; iInp1 < nInp1; ++iInp1)
        {
            const int iInp2 = mapInpNodes[iInp1];

            if (0 <= iInp2 && iInp2 < nInp2)
            {
                // Rows have different lengths on the two sides: with 3 source inputs and 4 here,
                // output 1 and source input 0 mapped to 2 copy element 3 to element 6.
                weight[(long) iOut * nInp2 + iInp2] = srcWeight[(long) iOut * nInp1 + iInp1];
            }
        }
    }
}

// Adapts the layer to a new normalisation (x - ave) / dev of its inputs without changing its bare
// sums; one average and deviation apply to all inputs. Example: w = 2 and b = 0 going from (0, 1)
// to (3, 2) become w = 4 and b = 6, and x = 5 gives 10 both before, 2 * 5, and after, 4 * (5 - 3)
// / 2 + 6.
void NNLayer::rescaleWeight(real oldAve, real oldDev, real newAve, real newDev)
{
    if (oldDev <= ZERO || newDev <= ZERO)
    {
        stop_by_error("old and/or new deviations are not positive.");
    }

    const int nIn  = this->numInpNodes;
    const int nOut = this->numOutNodes;
    const real diffAve  = newAve - oldAve;
    const real scaleDev = newDev / oldDev;
    real* weight = this->weight;
    real* bias   = this->bias;

    #pragma omp parallel for schedule(static) if ((long) nOut * nIn >= NN_PARALLEL_MIN)
    for (int iOut = 0; iOut < nOut; ++iOut)
    {
        real* w = &weight[(long) iOut * nIn];

        for (int iInp = 0; iInp < nIn; ++iInp)
        {
            // The bias shift needs the weight in its old scale, so the value is saved before
            // w[iInp] is overwritten.
            const real w0 = w[iInp];
            bias[iOut] += (w0 / oldDev) * diffAve;
            w[iInp] = w0 * scaleDev;
        }
    }
}

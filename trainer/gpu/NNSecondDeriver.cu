// The exact force-loss gradient of one network on the GPU: cuBLAS products
// and four element-wise kernels over the batch, with the same sums as the
// host implementation (trainer/model/NNSecondDeriver.cpp) and the same
// interface.
//
// One call of updateWeightGrads uploads the layers' batch arrays and
// weights, runs the forward-mode derivative along each sample's coefficient
// vector c[s][.] and its back-propagation on the device, accumulates the
// gradients there and brings them down once, into page-locked buffers that
// are then added to the layers' gradients. The step operations run the same
// computation input by input (forward mode along each input component).
//
// Every runtime and cuBLAS result is checked: a failure stops with
// "cudaError: ..." or "cublasError: ...".
#include "NNSecondDeriver.h"
#include "NNBlas.h"
#include "CudaCheck.h"

#include <kernel_launch.h>

#include <climits>
#include <vector>

// Element-wise kernels over per-batch arrays of B rows of `width` values
// (element (b, t) at b * width + t): the batch element is the block's x
// index, the node t runs over the block's y index in blocks of up to
// SD_THREADS threads. Layer widths (and the descriptor count) may exceed the
// threads of one block.

#define SD_THREADS 256

__global__ void putProductVector2(int width, const real* a, const real* b, real* c)
{
    const long long node = (long long) blockIdx.y * blockDim.x + threadIdx.x;
    if (node < width)
    {
        const long long k = (long long) blockIdx.x * width + node;
        c[k] = a[k] * b[k];
    }
}

__global__ void addProductVector3(int width, const real* a, const real* b, const real* c, real* d)
{
    const long long node = (long long) blockIdx.y * blockDim.x + threadIdx.x;
    if (node < width)
    {
        const long long k = (long long) blockIdx.x * width + node;
        d[k] = a[k] * b[k] * c[k] + d[k];
    }
}

// Each batch row of M scaled by its entry of v.
__global__ void putProductVecMat(int width, const real* v, const real* M, real* out)
{
    const long long node = (long long) blockIdx.y * blockDim.x + threadIdx.x;
    if (node < width)
    {
        const long long k = (long long) blockIdx.x * width + node;
        out[k] = v[blockIdx.x] * M[k];
    }
}

// Column i of the matrix W with leading dimension n (the weights of input i
// of a layer), copied into every batch row.
__global__ void copyVecToMat(int width, const real* W, int n, int i, real* out)
{
    const long long node = (long long) blockIdx.y * blockDim.x + threadIdx.x;
    if (node < width)
    {
        const long long k = (long long) blockIdx.x * width + node;
        out[k] = W[node * n + i];
    }
}

// Launches an element-wise kernel over the batch with rows of `width`
// values, then checks the launch.
#define SD_LAUNCH(kernel, width, ...)                                              \
    do                                                                             \
    {                                                                              \
        const int sdWidth = (width);                                               \
        const int sdThreads = sdWidth < SD_THREADS ? sdWidth : SD_THREADS;         \
        const dim3 sdGrid((unsigned int) this->sizeBatch,                          \
                          (unsigned int) ((sdWidth + sdThreads - 1) / sdThreads)); \
        KERNEL_LAUNCH(kernel, sdGrid, dim3((unsigned int) sdThreads), 0, sdWidth, __VA_ARGS__); \
        cuda_check_last();                                                         \
    } while (0)

// cuBLAS in the precision of real.
#ifdef KIRUN_DOUBLE
#define sd_cublas_copy cublasDcopy_v2
#define sd_cublas_gemv cublasDgemv_v2
#define sd_cublas_gemm cublasDgemm_v2
#else
#define sd_cublas_copy cublasScopy_v2
#define sd_cublas_gemv cublasSgemv_v2
#define sd_cublas_gemm cublasSgemm_v2
#endif

// Contiguous transfers of n reals, in pieces that cuBLAS's int counts hold.
static void sd_upload(long n, const real* host, real* device)
{
    for (long done = 0; done < n; done += INT_MAX)
    {
        const int piece = (int) (n - done < INT_MAX ? n - done : INT_MAX);
        cublas_check(cublasSetVector(piece, (int) sizeof(real), host + done, 1, device + done, 1));
    }
}

static void sd_download(long n, const real* device, real* host)
{
    for (long done = 0; done < n; done += INT_MAX)
    {
        const int piece = (int) (n - done < INT_MAX ? n - done : INT_MAX);
        cublas_check(cublasGetVector(piece, (int) sizeof(real), device + done, 1, host + done, 1));
    }
}

static real* sd_device_array(long n)
{
    void* p = nullptr;
    cuda_check(cudaMalloc(&p, (size_t) n * sizeof(real)));
    if (p == nullptr)
    {
        cuda_check(cudaErrorMemoryAllocation);
    }
    return static_cast<real*>(p);
}

static void sd_device_free(real* p)
{
    if (p != nullptr)
    {
        cuda_check(cudaFree(p));
    }
}

NNSecondDeriver::NNSecondDeriver(int numLayers, NNLayer** interLayers, NNLayer* lastLayer)
{
    this->takeLayers(numLayers, interLayers, lastLayer);

    const int  nl   = this->nlayer;
    const long nBat = this->sizeBatch;

    this->drvDEDB      = new real*[nl];
    this->drvDXDG      = new real*[nl];
    this->drvDYDG      = new real*[nl];
    this->drvTemp      = new real*[nl];
    this->drvD2EDGDB   = new real*[nl];
    this->drvD2EDGDWi1 = new real*[nl];
    this->drvD2EDGDWi2 = new real*[nl];
    this->drvD2EDGDWo1 = nullptr;
    this->drvD2EDGDWo2 = nullptr;

    this->inpData_d    = new real*[nl];
    this->inpGrad_d    = new real*[nl];
    this->outDrv1_d    = new real*[nl];
    this->outDrv2_d    = new real*[nl];
    this->biasGrad_d   = new real*[nl];
    this->weight_d     = new real*[nl];
    this->weightGrad_d = new real*[nl];
    this->biasGrad_h   = new real*[nl];
    this->weightGrad_h = new real*[nl];

    this->grdDEDG = sd_device_array(nBat);

    for (int ilayer = 0; ilayer < nl; ++ilayer)
    {
        const long nInp = this->layers[ilayer]->getNumInpNodes();
        const long nOut = this->layers[ilayer]->getNumOutNodes();

        this->drvDEDB[ilayer]      = sd_device_array(nOut * nBat);
        this->drvDXDG[ilayer]      = sd_device_array(nOut * nBat);
        this->drvDYDG[ilayer]      = sd_device_array(nOut * nBat);
        this->drvTemp[ilayer]      = sd_device_array(nOut * nBat);
        this->drvD2EDGDB[ilayer]   = sd_device_array(nOut * nBat);
        this->drvD2EDGDWi1[ilayer] = sd_device_array(nInp * nBat);
        this->drvD2EDGDWi2[ilayer] = ilayer > 0 ? sd_device_array(nInp * nBat) : nullptr;

        this->inpData_d[ilayer]    = sd_device_array(nInp * nBat);
        this->inpGrad_d[ilayer]    = sd_device_array(nInp * nBat);
        this->outDrv1_d[ilayer]    = sd_device_array(nOut * nBat);
        this->outDrv2_d[ilayer]    = sd_device_array(nOut * nBat);
        this->biasGrad_d[ilayer]   = sd_device_array(nOut);
        this->weight_d[ilayer]     = sd_device_array(nInp * nOut);
        this->weightGrad_d[ilayer] = sd_device_array(nInp * nOut);

        this->biasGrad_h[ilayer]   = nullptr;
        this->weightGrad_h[ilayer] = nullptr;
        cuda_host_new_array(&this->biasGrad_h[ilayer], nOut);
        cuda_host_new_array(&this->weightGrad_h[ilayer], nInp * nOut);
    }

    this->ones_d = sd_device_array(nBat);
    {
        const std::vector<real> ones((size_t) nBat, ONE);
        sd_upload(nBat, ones.data(), this->ones_d);
    }

    this->handle = nullptr;
    cublas_check(cublasCreate_v2(&this->handle));
}

NNSecondDeriver::~NNSecondDeriver()
{
    for (int ilayer = 0; ilayer < this->nlayer; ++ilayer)
    {
        sd_device_free(this->drvDEDB[ilayer]);
        sd_device_free(this->drvDXDG[ilayer]);
        sd_device_free(this->drvDYDG[ilayer]);
        sd_device_free(this->drvTemp[ilayer]);
        sd_device_free(this->drvD2EDGDB[ilayer]);
        sd_device_free(this->drvD2EDGDWi1[ilayer]);
        sd_device_free(this->drvD2EDGDWi2[ilayer]);

        sd_device_free(this->inpData_d[ilayer]);
        sd_device_free(this->inpGrad_d[ilayer]);
        sd_device_free(this->outDrv1_d[ilayer]);
        sd_device_free(this->outDrv2_d[ilayer]);
        sd_device_free(this->biasGrad_d[ilayer]);
        sd_device_free(this->weight_d[ilayer]);
        sd_device_free(this->weightGrad_d[ilayer]);

        cuda_host_delete_array(&this->biasGrad_h[ilayer]);
        cuda_host_delete_array(&this->weightGrad_h[ilayer]);
    }

    sd_device_free(this->grdDEDG);
    sd_device_free(this->ones_d);

    delete[] this->drvDEDB;
    delete[] this->drvDXDG;
    delete[] this->drvDYDG;
    delete[] this->drvTemp;
    delete[] this->drvD2EDGDB;
    delete[] this->drvD2EDGDWi1;
    delete[] this->drvD2EDGDWi2;

    delete[] this->inpData_d;
    delete[] this->inpGrad_d;
    delete[] this->outDrv1_d;
    delete[] this->outDrv2_d;
    delete[] this->biasGrad_d;
    delete[] this->weight_d;
    delete[] this->weightGrad_d;
    delete[] this->biasGrad_h;
    delete[] this->weightGrad_h;

    delete[] this->layers;

    cublas_check(cublasDestroy_v2(this->handle));
}

static inline cublasOperation_t sd_operation(char trans)
{
    return trans == 'T' ? CUBLAS_OP_T : CUBLAS_OP_N;
}

// C = op(A) op(B) + beta C, the operations 'N' or 'T'
void NNSecondDeriver::gemm(char transA, char transB, int m, int n, int k,
                           const real* a, int lda, const real* b, int ldb, real beta, real* c, int ldc)
{
    const real alpha = ONE;
    cublas_check(sd_cublas_gemm(this->handle, sd_operation(transA), sd_operation(transB), m, n, k,
                                &alpha, a, lda, b, ldb, &beta, c, ldc));
}

// y = A x + beta y, A an m x n matrix, x of increment 1
void NNSecondDeriver::gemv(int m, int n, const real* a, int lda, const real* x, real beta, real* y, int incy)
{
    const real alpha = ONE;
    cublas_check(sd_cublas_gemv(this->handle, CUBLAS_OP_N, m, n, &alpha, a, lda, x, 1, &beta, y, incy));
}

void NNSecondDeriver::copy(long n, const real* x, real* y)
{
    for (long done = 0; done < n; done += INT_MAX)
    {
        const int piece = (int) (n - done < INT_MAX ? n - done : INT_MAX);
        cublas_check(sd_cublas_copy(this->handle, piece, x + done, 1, y + done, 1));
    }
}

// The layers' batch arrays and weights to the device.
void NNSecondDeriver::uploadLayers()
{
    const long nBat = this->sizeBatch;

    for (int ilayer = 0; ilayer < this->nlayer; ++ilayer)
    {
        NNLayer* layer = this->layers[ilayer];
        const long nInp = layer->getNumInpNodes();
        const long nOut = layer->getNumOutNodes();

        sd_upload(nInp * nBat, layer->getInpData(), this->inpData_d[ilayer]);
        sd_upload(nInp * nBat, layer->getInpGrad(), this->inpGrad_d[ilayer]);
        sd_upload(nOut * nBat, layer->getOutDrv1(), this->outDrv1_d[ilayer]);
        sd_upload(nOut * nBat, layer->getOutDrv2(), this->outDrv2_d[ilayer]);
        sd_upload(nInp * nOut, layer->getWeight(), this->weight_d[ilayer]);
    }
}

// The device gradients down, added to the layers' gradients.
void NNSecondDeriver::addWeightGrads()
{
    for (int ilayer = 0; ilayer < this->nlayer; ++ilayer)
    {
        NNLayer* layer = this->layers[ilayer];
        const long nOut = layer->getNumOutNodes();
        const long nW   = (long) layer->getNumInpNodes() * nOut;

        sd_download(nOut, this->biasGrad_d[ilayer], this->biasGrad_h[ilayer]);
        sd_download(nW, this->weightGrad_d[ilayer], this->weightGrad_h[ilayer]);

        const real* biasDown   = this->biasGrad_h[ilayer];
        const real* weightDown = this->weightGrad_h[ilayer];
        real* biasGrad   = layer->getBiasGrad();
        real* weightGrad = layer->getWeightGrad();

        #pragma omp parallel for schedule(static) if (nOut >= NN_PARALLEL_MIN)
        for (long k = 0; k < nOut; ++k)
        {
            biasGrad[k] += biasDown[k];
        }

        #pragma omp parallel for schedule(static) if (nW >= NN_PARALLEL_MIN)
        for (long k = 0; k < nW; ++k)
        {
            weightGrad[k] += weightDown[k];
        }
    }
}

// The sum over the inputs m is taken first, as the contraction is linear in
// the coefficients: per sample, the forward-mode derivative runs along
// c[s][.] instead of along each unit vector of the input space, so a call
// costs a few passes of the network instead of one pass per input.
void NNSecondDeriver::updateWeightGrads()
{
    this->evaluateDrvDEDB();

    const int nBat  = this->sizeBatch;
    const int nBase = this->layers[0]->getNumInpNodes();

    // dx_0 along c: W_0 c[s] for every sample
    {
        const int nOut = this->layers[0]->getNumOutNodes();

        this->gemm('T', 'N', nOut, nBat, nBase,
                   this->weight_d[0], nBase, this->inpGrad_d[0], nBase,
                   ZERO, this->drvDXDG[0], nOut);
        SD_LAUNCH(putProductVector2, nOut, this->drvDXDG[0], this->outDrv1_d[0], this->drvDYDG[0]);
    }

    this->propagateDrvDXYDG();
    this->evaluateDrvD2EDGDB(-1);

    this->drvD2EDGDWo1 = this->drvD2EDGDB;
    this->drvD2EDGDWo2 = this->drvDEDB;

    for (int ilayer = 0; ilayer < this->nlayer; ++ilayer)
    {
        const int nInp = this->layers[ilayer]->getNumInpNodes();
        const int nOut = this->layers[ilayer]->getNumOutNodes();

        // biases: the sum of mu_k over the samples
        this->gemv(nOut, nBat, this->drvD2EDGDB[ilayer], nOut, this->ones_d, ZERO, this->biasGrad_d[ilayer], 1);

        // weights, through x_k
        this->gemm('N', 'T', nInp, nOut, nBat,
                   this->inpData_d[ilayer], nInp, this->drvD2EDGDWo1[ilayer], nOut,
                   ZERO, this->weightGrad_d[ilayer], nInp);

        // weights, through dx_k/dG: the direction itself at the first layer
        const real* side = ilayer == 0 ? this->inpGrad_d[0] : this->drvDYDG[ilayer - 1];
        this->gemm('N', 'T', nInp, nOut, nBat,
                   side, nInp, this->drvD2EDGDWo2[ilayer], nOut,
                   ONE, this->weightGrad_d[ilayer], nInp);
    }

    this->addWeightGrads();

    cuda_check_last();
}

// Uploads the layers, then dE/dx of every layer: the backward pass left it
// in the input gradient of the layer above; for the output layer it is f'.
void NNSecondDeriver::evaluateDrvDEDB()
{
    this->uploadLayers();

    const int  nlast = this->nlayer - 1;
    const long nBat  = this->sizeBatch;

    for (int ilayer = 0; ilayer < this->nlayer; ++ilayer)
    {
        const long nOut = this->layers[ilayer]->getNumOutNodes();
        const real* src = ilayer < nlast ? this->inpGrad_d[ilayer + 1] : this->outDrv1_d[ilayer];

        this->copy(nOut * nBat, src, this->drvDEDB[ilayer]);
    }
}

// c[s][m] of the input m
void NNSecondDeriver::evaluateGrdDEDG(int ibase)
{
    const int nBase = this->layers[0]->getNumInpNodes();

    cublas_check(sd_cublas_copy(this->handle, this->sizeBatch, this->inpGrad_d[0] + ibase, nBase, this->grdDEDG, 1));
}

// dx_k/dG_m and dy_k/dG_m of every layer
void NNSecondDeriver::evaluateDrvDXYDG(int ibase)
{
    const int nInp = this->layers[0]->getNumInpNodes();
    const int nOut = this->layers[0]->getNumOutNodes();

    // layer 0: column m of W_0, the same for every sample
    SD_LAUNCH(copyVecToMat, nOut, this->weight_d[0], nInp, ibase, this->drvDXDG[0]);
    SD_LAUNCH(putProductVector2, nOut, this->drvDXDG[0], this->outDrv1_d[0], this->drvDYDG[0]);

    this->propagateDrvDXYDG();
}

// dx_k/dG and dy_k/dG of the layers above the first one
void NNSecondDeriver::propagateDrvDXYDG()
{
    const int nBat = this->sizeBatch;

    for (int ilayer = 1; ilayer < this->nlayer; ++ilayer)
    {
        const int nInp = this->layers[ilayer]->getNumInpNodes();
        const int nOut = this->layers[ilayer]->getNumOutNodes();

        this->gemm('T', 'N', nOut, nBat, nInp,
                   this->weight_d[ilayer], nInp, this->drvDYDG[ilayer - 1], nInp,
                   ZERO, this->drvDXDG[ilayer], nOut);
        SD_LAUNCH(putProductVector2, nOut, this->drvDXDG[ilayer], this->outDrv1_d[ilayer], this->drvDYDG[ilayer]);
    }
}

// d(dE/dG_m)/dx_k of every layer, from the output layer down
void NNSecondDeriver::evaluateDrvD2EDGDB(int ibase)
{
    (void) ibase;

    const int nBat  = this->sizeBatch;
    const int nlast = this->nlayer - 1;

    SD_LAUNCH(putProductVector2, this->layers[nlast]->getNumOutNodes(),
              this->drvDXDG[nlast], this->outDrv2_d[nlast], this->drvD2EDGDB[nlast]);

    for (int ilayer = nlast; ilayer > 0; --ilayer)
    {
        const int nInp = this->layers[ilayer]->getNumInpNodes();
        const int nOut = this->layers[ilayer]->getNumOutNodes();
        real* temp = this->drvTemp[ilayer - 1];

        // through x_k
        this->gemm('N', 'N', nInp, nBat, nOut,
                   this->weight_d[ilayer], nInp, this->drvD2EDGDB[ilayer], nOut,
                   ZERO, temp, nInp);
        SD_LAUNCH(putProductVector2, nInp, temp, this->outDrv1_d[ilayer - 1], this->drvD2EDGDB[ilayer - 1]);

        // through dx_k/dG_m
        this->gemm('N', 'N', nInp, nBat, nOut,
                   this->weight_d[ilayer], nInp, this->drvDEDB[ilayer], nOut,
                   ZERO, temp, nInp);
        SD_LAUNCH(addProductVector3, nInp, temp, this->drvDXDG[ilayer - 1], this->outDrv2_d[ilayer - 1],
                  this->drvD2EDGDB[ilayer - 1]);
    }
}

// The input-side factors scaled by c[s][m], the accumulation into the device
// gradients (anew for input 0) and, after the last input, their addition to
// the layers' gradients.
void NNSecondDeriver::evaluateDrvD2EDGDW(int ibase)
{
    const int nBat  = this->sizeBatch;
    const int nBase = this->layers[0]->getNumInpNodes();

    this->drvD2EDGDWo1 = this->drvD2EDGDB;
    this->drvD2EDGDWo2 = this->drvDEDB;

    SD_LAUNCH(putProductVecMat, nBase, this->grdDEDG, this->inpData_d[0], this->drvD2EDGDWi1[0]);

    for (int ilayer = 1; ilayer < this->nlayer; ++ilayer)
    {
        const int nInp = this->layers[ilayer]->getNumInpNodes();

        SD_LAUNCH(putProductVecMat, nInp, this->grdDEDG, this->inpData_d[ilayer], this->drvD2EDGDWi1[ilayer]);
        SD_LAUNCH(putProductVecMat, nInp, this->grdDEDG, this->drvDYDG[ilayer - 1], this->drvD2EDGDWi2[ilayer]);
    }

    const real beta = ibase == 0 ? ZERO : ONE;

    for (int ilayer = 0; ilayer < this->nlayer; ++ilayer)
    {
        const int nInp = this->layers[ilayer]->getNumInpNodes();
        const int nOut = this->layers[ilayer]->getNumOutNodes();

        // biases
        this->gemv(nOut, nBat, this->drvD2EDGDB[ilayer], nOut, this->grdDEDG, beta, this->biasGrad_d[ilayer], 1);

        // weights, through x_k
        this->gemm('N', 'T', nInp, nOut, nBat,
                   this->drvD2EDGDWi1[ilayer], nInp, this->drvD2EDGDWo1[ilayer], nOut,
                   beta, this->weightGrad_d[ilayer], nInp);

        // weights, through dx_k/dG_m: at the first layer only row m
        if (ilayer == 0)
        {
            this->gemv(nOut, nBat, this->drvD2EDGDWo2[0], nOut, this->grdDEDG,
                       ONE, this->weightGrad_d[0] + ibase, nInp);
        }
        else
        {
            this->gemm('N', 'T', nInp, nOut, nBat,
                       this->drvD2EDGDWi2[ilayer], nInp, this->drvD2EDGDWo2[ilayer], nOut,
                       ONE, this->weightGrad_d[ilayer], nInp);
        }
    }

    if (ibase == nBase - 1)
    {
        this->addWeightGrads();
    }

    cuda_check_last();
}

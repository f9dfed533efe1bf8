#ifndef NNBLAS_H_
#define NNBLAS_H_

#include <cblas.h>

// Column-major BLAS products of the network layers, chosen by the type of
// real: the single-precision routines in float builds, the double-precision
// ones in double builds, with identical arguments. Transposition flags are
// the characters 'N' and 'T'.

inline CBLAS_TRANSPOSE nnblas_trans(char t)
{
    return (t == 'T' || t == 't') ? CblasTrans : CblasNoTrans;
}

inline void nnblas_gemm(char ta, char tb, int m, int n, int k,
                        float alpha, const float* a, int lda, const float* b, int ldb,
                        float beta, float* c, int ldc)
{
    cblas_sgemm(CblasColMajor, nnblas_trans(ta), nnblas_trans(tb), m, n, k,
                alpha, a, lda, b, ldb, beta, c, ldc);
}

inline void nnblas_gemm(char ta, char tb, int m, int n, int k,
                        double alpha, const double* a, int lda, const double* b, int ldb,
                        double beta, double* c, int ldc)
{
    cblas_dgemm(CblasColMajor, nnblas_trans(ta), nnblas_trans(tb), m, n, k,
                alpha, a, lda, b, ldb, beta, c, ldc);
}

inline void nnblas_gemv(char ta, int m, int n,
                        float alpha, const float* a, int lda, const float* x, int incx,
                        float beta, float* y, int incy)
{
    cblas_sgemv(CblasColMajor, nnblas_trans(ta), m, n, alpha, a, lda, x, incx, beta, y, incy);
}

inline void nnblas_gemv(char ta, int m, int n,
                        double alpha, const double* a, int lda, const double* x, int incx,
                        double beta, double* y, int incy)
{
    cblas_dgemv(CblasColMajor, nnblas_trans(ta), m, n, alpha, a, lda, x, incx, beta, y, incy);
}

inline void nnblas_copy(int n, const float* x, int incx, float* y, int incy)
{
    cblas_scopy(n, x, incx, y, incy);
}

inline void nnblas_copy(int n, const double* x, int incx, double* y, int incy)
{
    cblas_dcopy(n, x, incx, y, incy);
}

// Element-wise loops of the layers run on several threads only when they are
// long enough to pay for starting a parallel region.
#define NN_PARALLEL_MIN 2048

#endif

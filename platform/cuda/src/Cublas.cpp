// The cuBLAS half of the stand-in: handles, vector transfers and the level-1
// to level-3 operations the project uses, validated as cuBLAS validates them
// and computed by OpenBLAS.
#include "Internal.h"

#include <cublas_v2.h>
#include <cblas.h>

#include <cstdlib>
#include <cstring>

// The object behind a cublasHandle_t. cublasCreate_v2 allocates it and enters its address in the
// handle set of the shared state; cublasDestroy_v2 takes it out and deletes it. In between, the
// vector and matrix operations only look the address up to decide whether a call may go on.
struct cublasContext
{
    // Copied from the selected device when the handle is created, so it is a snapshot of that
    // moment.
    int device;
};

namespace
{

using namespace cuda_standin::detail;

// Gives the enumerator's spelling for the log lines that done writes and for cublasGetStatusName.
const char* statusName(cublasStatus_t status)
{
    switch (status)
    {
    case CUBLAS_STATUS_SUCCESS: return "CUBLAS_STATUS_SUCCESS";
    case CUBLAS_STATUS_NOT_INITIALIZED: return "CUBLAS_STATUS_NOT_INITIALIZED";
    case CUBLAS_STATUS_ALLOC_FAILED: return "CUBLAS_STATUS_ALLOC_FAILED";
    case CUBLAS_STATUS_INVALID_VALUE: return "CUBLAS_STATUS_INVALID_VALUE";
    case CUBLAS_STATUS_ARCH_MISMATCH: return "CUBLAS_STATUS_ARCH_MISMATCH";
    case CUBLAS_STATUS_MAPPING_ERROR: return "CUBLAS_STATUS_MAPPING_ERROR";
    case CUBLAS_STATUS_EXECUTION_FAILED: return "CUBLAS_STATUS_EXECUTION_FAILED";
    case CUBLAS_STATUS_INTERNAL_ERROR: return "CUBLAS_STATUS_INTERNAL_ERROR";
    case CUBLAS_STATUS_NOT_SUPPORTED: return "CUBLAS_STATUS_NOT_SUPPORTED";
    case CUBLAS_STATUS_LICENSE_ERROR: return "CUBLAS_STATUS_LICENSE_ERROR";
    }
    // Reached by values without a case above. Such values can occur because gate casts an injected
    // error number to the status type unchecked.
    return "CUBLAS_STATUS_UNKNOWN";
}

// The readable sentence for a status, kept apart from statusName so that the log shows the
// enumerators and cublasGetStatusString the explanation. Both switches need a new case when a
// status is added.
const char* statusString(cublasStatus_t status)
{
    switch (status)
    {
    case CUBLAS_STATUS_SUCCESS: return "the operation completed successfully";
    case CUBLAS_STATUS_NOT_INITIALIZED: return "the library was not initialized";
    case CUBLAS_STATUS_ALLOC_FAILED: return "the resource allocation failed";
    case CUBLAS_STATUS_INVALID_VALUE: return "an invalid numeric value was used as an argument";
    case CUBLAS_STATUS_ARCH_MISMATCH: return "an absent device architectural feature is required";
    case CUBLAS_STATUS_MAPPING_ERROR: return "an access to GPU memory space failed";
    case CUBLAS_STATUS_EXECUTION_FAILED: return "the GPU program failed to execute";
    case CUBLAS_STATUS_INTERNAL_ERROR: return "an internal operation failed";
    case CUBLAS_STATUS_NOT_SUPPORTED: return "the functionality requested is not supported";
    case CUBLAS_STATUS_LICENSE_ERROR: return "the functionality requested requires some license and an error was detected when trying to check the current licensing";
    }
    return "unknown error";
}

// The way out of each cuBLAS call here that touches the shared state: it logs "call -> status" and
// hands the status back unchanged, so a caller can log and return in one statement. It takes no
// lock itself; the callers already hold it.
cublasStatus_t done(State& s, cublasStatus_t status, const char* call)
{
    logLine(s, "%s -> %s", call, statusName(status));
    return status;
}

// The common gate of the cuBLAS calls; natural is the injected failure's
// status when none was given.
cublasStatus_t gate(State& s, const char* function, cublasStatus_t natural)
{
    // Read in the Injected case only, where it holds the error number given with the injected
    // failure, or 0 for none.
    int injected;
    switch (enter(s, function, &injected))
    {
    case Gate::Open: return CUBLAS_STATUS_SUCCESS;
    // A call from an OpenMP parallel region. The runtime half reports cudaErrorNotPermitted for
    // the same case.
    case Gate::InParallel: return CUBLAS_STATUS_NOT_SUPPORTED;
    case Gate::NoDriver:
    case Gate::NoDevice: return CUBLAS_STATUS_NOT_INITIALIZED;
    // An earlier device fault is still recorded, so the operation fails without being tried.
    case Gate::Sticky: return CUBLAS_STATUS_EXECUTION_FAILED;
    // With natural = CUBLAS_STATUS_EXECUTION_FAILED, an injected 0 yields that status, while an
    // injected 3 yields the status whose value is 3.
    case Gate::Injected: return injected != 0 ? (cublasStatus_t) injected : natural;
    }
    // No listed case returns here; the line keeps the result defined if Gate gains a value that
    // the switch lacks.
    return CUBLAS_STATUS_INTERNAL_ERROR;
}

// Compares the address with the set and does not dereference it, so a destroyed or foreign pointer
// can be tested too.
bool liveHandle(const State& s, cublasHandle_t handle)
{
    return handle != nullptr && s.handles.count(handle) > 0;
}

// Elements spanned by n values with increment inc.
size_t span(int n, int inc)
{
    // For n = 4 and inc = -2 this is 3 * 2 + 1 = 7 elements: the sign changes the direction of the
    // walk, not its extent. The casts come before the multiplication so that a long vector does
    // not overflow int.
    return n <= 0 ? 0 : (size_t) (n - 1) * (size_t) std::abs(inc) + 1;
}

// Elements spanned by a column-major rows x cols matrix with leading dimension ld.
size_t matrixSpan(int rows, int cols, int ld)
{
    // The last column counts without its padding: 3 rows, 2 columns and ld = 5 span 5 * 1 + 3 = 8
    // elements, not 10. A matrix that ends exactly at the end of its block is therefore accepted.
    return rows <= 0 || cols <= 0 ? 0 : (size_t) ld * (size_t) (cols - 1) + (size_t) rows;
}

// Checks that an operand lies wholly in one live device block and says on standard error which one
// does not.
bool deviceOperand(const State& s, const char* function, const char* what, const void* p, size_t bytes)
{
    // An empty operand passes whatever its pointer is, null included. gemm relies on this for A
    // and B when k is 0.
    if (bytes == 0 || insideDeviceBlock(s, p, bytes))
    {
        return true;
    }
    complain("%s: %s (%p, %zu bytes) is not inside one live device block", function, what, p, bytes);
    return false;
}

// alpha and beta are dereferenced on the host, so they must be non-null and outside device memory.
// Testing one byte is enough to tell which kind of memory the pointer refers to.
bool hostScalar(const State& s, const char* function, const char* what, const void* p)
{
    if (p != nullptr && !touchesDeviceBlock(s, p, 1))
    {
        return true;
    }
    complain("%s: %s is %s (the pointer mode is host)", function, what, p == nullptr ? "null" : "device memory");
    return false;
}

// An enum argument can carry another integer. It has to be refused before cblasOp sees it, because
// cblasOp turns whatever is not CUBLAS_OP_N into a transpose.
bool validOp(cublasOperation_t op)
{
    return op == CUBLAS_OP_N || op == CUBLAS_OP_T || op == CUBLAS_OP_C;
}

CBLAS_TRANSPOSE cblasOp(cublasOperation_t op)
{
    return op == CUBLAS_OP_N ? CblasNoTrans : CblasTrans;  // real types: C is T
}

// Strided copy between host and device for cublasSetVector and cublasGetVector; toDevice says
// which of x and y is the device side. These calls take no handle, so none is checked, and
// elements are moved as raw bytes of elemSize.
cublasStatus_t transfer(const char* function, int n, int elemSize, const void* x, int incx, void* y, int incy,
                        bool toDevice)
{
    State& s = state();
    Locked lock(s);
    char call[160];
    snprintf(call, sizeof(call), "%s(%d, %d, %p, %d, %p, %d)", function, n, elemSize, x, incx, y, incy);
    cublasStatus_t status = gate(s, function, CUBLAS_STATUS_MAPPING_ERROR);
    // gate reports a missing driver or device as not initialized, but a transfer reports it as a
    // mapping error. An injected CUBLAS_STATUS_NOT_INITIALIZED is converted as well.
    if (status == CUBLAS_STATUS_NOT_INITIALIZED)
    {
        status = CUBLAS_STATUS_MAPPING_ERROR;  // the copy inside fails
    }
    if (status != CUBLAS_STATUS_SUCCESS)
    {
        return done(s, status, call);
    }
    // Stricter than copy and gemv: increments must be positive, since the loop below walks forward
    // from both pointers. The test comes before the one on n, so an empty transfer with a bad
    // increment is still refused.
    if (incx <= 0 || incy <= 0 || elemSize <= 0)
    {
        return done(s, CUBLAS_STATUS_INVALID_VALUE, call);
    }
    // Nothing to move is a success, and the pointers are not looked at.
    if (n <= 0)
    {
        return done(s, CUBLAS_STATUS_SUCCESS, call);
    }
    // For n = 3, incx = 2 and elemSize = 8 the range is (2 * 2 + 1) * 8 = 40 bytes. Each side has
    // its own increment and so its own length.
    const size_t bytesX = span(n, incx) * (size_t) elemSize;
    const size_t bytesY = span(n, incy) * (size_t) elemSize;
    const void* device = toDevice ? y : x;
    const void* host = toDevice ? x : y;
    const size_t deviceBytes = toDevice ? bytesY : bytesX;
    const size_t hostBytes = toDevice ? bytesX : bytesY;
    // deviceOperand has already complained if the device side is bad. The test inside asks about
    // the host side again, so that it gets its own message even when both are wrong.
    if (!deviceOperand(s, function, "the device vector", device, deviceBytes)
        || host == nullptr || touchesDeviceBlock(s, host, hostBytes))
    {
        if (host == nullptr || touchesDeviceBlock(s, host, hostBytes))
        {
            complain("%s: the host vector (%p) is null or device memory", function, host);
        }
        return done(s, CUBLAS_STATUS_MAPPING_ERROR, call);
    }
    // elemSize is known only at run time, so offsets are counted in bytes.
    const char* from = static_cast<const char*>(x);
    char* to = static_cast<char*>(y);
    for (int i = 0; i < n; ++i)
    {
        // Starting with a size_t keeps the whole product in size_t. With i = 2, incy = 3 and
        // elemSize = 4 the element lands at byte 24; the gaps between elements keep their old
        // contents.
        memcpy(to + (size_t) i * incy * elemSize, from + (size_t) i * incx * elemSize, (size_t) elemSize);
    }
    return done(s, CUBLAS_STATUS_SUCCESS, call);
}

// Clears the n elements that BLAS would visit and leaves the gaps alone. It expects n >= 1 and a
// nonzero inc, which gemv has established by the time it calls.
template <typename T>
void zeroVector(T* y, int n, int inc)
{
    // For n = 3 and inc = -2, p is y + 4 and the loop writes y[4], y[2] and y[0].
    T* p = inc >= 0 ? y : y + (size_t) (n - 1) * (size_t) (-inc);  // BLAS walks negative increments from the end
    for (int i = 0; i < n; ++i)
    {
        // The index is computed in a signed type because it is negative for a negative increment.
        p[(long) i * inc] = (T) 0;
    }
}

// Body of the scopy and dcopy entry points. The order of the tests decides which status wins:
// gate, handle, empty vector, then the device ranges. A dead handle is thus reported even for n =
// 0.
template <typename T>
cublasStatus_t copy(const char* function, cublasHandle_t handle, int n, const T* x, int incx, T* y, int incy)
{
    State& s = state();
    Locked lock(s);
    char call[160];
    snprintf(call, sizeof(call), "%s(%d, %p, %d, %p, %d)", function, n, (const void*) x, incx, (void*) y, incy);
    cublasStatus_t status = gate(s, function, CUBLAS_STATUS_EXECUTION_FAILED);
    if (status != CUBLAS_STATUS_SUCCESS)
    {
        return done(s, status, call);
    }
    if (!liveHandle(s, handle))
    {
        complain("%s: the handle %p is not a live cuBLAS handle", function, (void*) handle);
        return done(s, CUBLAS_STATUS_NOT_INITIALIZED, call);
    }
    // An empty copy succeeds with x and y unchecked.
    if (n <= 0)
    {
        return done(s, CUBLAS_STATUS_SUCCESS, call);
    }
    // The test stops at the first bad operand, so y is not reported when x is already out of
    // range.
    if (!deviceOperand(s, function, "x", x, span(n, incx) * sizeof(T))
        || !deviceOperand(s, function, "y", y, span(n, incy) * sizeof(T)))
    {
        return done(s, CUBLAS_STATUS_MAPPING_ERROR, call);
    }
    // Both branches are compiled for float and for double, hence the casts; the size of T picks
    // the one that runs. T must be one of these two types.
    if (sizeof(T) == sizeof(float))
    {
        cblas_scopy(n, (const float*) x, incx, (float*) y, incy);
    }
    else
    {
        cblas_dcopy(n, (const double*) x, incx, (double*) y, incy);
    }
    return done(s, CUBLAS_STATUS_SUCCESS, call);
}

// Computes y = alpha * op(A) * x + beta * y. The checks run from gate and handle over sizes and
// scalars to device ranges, and the first that fails sets the status. The logged call leaves out
// alpha and beta.
template <typename T>
cublasStatus_t gemv(const char* function, cublasHandle_t handle, cublasOperation_t trans, int m, int n,
                    const T* alpha, const T* A, int lda, const T* x, int incx, const T* beta, T* y, int incy)
{
    State& s = state();
    Locked lock(s);
    char call[256];
    snprintf(call, sizeof(call), "%s(%d, %d, %d, %p, %d, %p, %d, %p, %d)", function, (int) trans, m, n, (const void*) A,
             lda, (const void*) x, incx, (void*) y, incy);
    cublasStatus_t status = gate(s, function, CUBLAS_STATUS_EXECUTION_FAILED);
    if (status != CUBLAS_STATUS_SUCCESS)
    {
        return done(s, status, call);
    }
    if (!liveHandle(s, handle))
    {
        complain("%s: the handle %p is not a live cuBLAS handle", function, (void*) handle);
        return done(s, CUBLAS_STATUS_NOT_INITIALIZED, call);
    }
    // lda is measured against m for either operation, because A is stored as m x n even when it is
    // used transposed. The lower bound of 1 also holds for m = 0.
    if (!validOp(trans) || m < 0 || n < 0 || lda < std::max(1, m) || incx == 0 || incy == 0)
    {
        return done(s, CUBLAS_STATUS_INVALID_VALUE, call);
    }
    // Leaves before the scalars and ranges are examined, and y stays as it is even if beta is 0.
    if (m == 0 || n == 0)
    {
        return done(s, CUBLAS_STATUS_SUCCESS, call);
    }
    if (!hostScalar(s, function, "alpha", alpha) || !hostScalar(s, function, "beta", beta))
    {
        return done(s, CUBLAS_STATUS_INVALID_VALUE, call);
    }
    // A transpose swaps the vector lengths: with m = 3 and n = 2, CUBLAS_OP_T reads 3 elements of
    // x and writes 2 of y.
    const int lenX = trans == CUBLAS_OP_N ? n : m;
    const int lenY = trans == CUBLAS_OP_N ? m : n;
    if (!deviceOperand(s, function, "A", A, matrixSpan(m, n, lda) * sizeof(T))
        || !deviceOperand(s, function, "x", x, span(lenX, incx) * sizeof(T))
        || !deviceOperand(s, function, "y", y, span(lenY, incy) * sizeof(T)))
    {
        return done(s, CUBLAS_STATUS_MAPPING_ERROR, call);
    }
    // A fresh device block is filled with NaN, and scaling NaN by 0 gives NaN again. Clearing y
    // first makes the result independent of how the BLAS treats beta = 0.
    if (*beta == (T) 0)
    {
        zeroVector(y, lenY, incy);  // y is output only
    }
    if (sizeof(T) == sizeof(float))
    {
        cblas_sgemv(CblasColMajor, cblasOp(trans), m, n, (float) *alpha, (const float*) A, lda, (const float*) x, incx,
                    (float) *beta, (float*) y, incy);
    }
    else
    {
        cblas_dgemv(CblasColMajor, cblasOp(trans), m, n, (double) *alpha, (const double*) A, lda, (const double*) x,
                    incx, (double) *beta, (double*) y, incy);
    }
    return done(s, CUBLAS_STATUS_SUCCESS, call);
}

// Computes C = alpha * op(A) * op(B) + beta * C with the same order of checks as gemv.
template <typename T>
cublasStatus_t gemm(const char* function, cublasHandle_t handle, cublasOperation_t transa, cublasOperation_t transb,
                    int m, int n, int k, const T* alpha, const T* A, int lda, const T* B, int ldb, const T* beta, T* C,
                    int ldc)
{
    State& s = state();
    Locked lock(s);
    char call[320];
    snprintf(call, sizeof(call), "%s(%d, %d, %d, %d, %d, %p, %d, %p, %d, %p, %d)", function, (int) transa, (int) transb,
             m, n, k, (const void*) A, lda, (const void*) B, ldb, (void*) C, ldc);
    cublasStatus_t status = gate(s, function, CUBLAS_STATUS_EXECUTION_FAILED);
    if (status != CUBLAS_STATUS_SUCCESS)
    {
        return done(s, status, call);
    }
    if (!liveHandle(s, handle))
    {
        complain("%s: the handle %p is not a live cuBLAS handle", function, (void*) handle);
        return done(s, CUBLAS_STATUS_NOT_INITIALIZED, call);
    }
    // Rows as stored, not as used: op(A) is m x k, so A itself has k rows when transposed. An
    // invalid operation also gets a value here, but it is refused below before the value matters.
    const int rowsA = transa == CUBLAS_OP_N ? m : k;
    const int rowsB = transb == CUBLAS_OP_N ? k : n;
    if (!validOp(transa) || !validOp(transb) || m < 0 || n < 0 || k < 0 || lda < std::max(1, rowsA)
        || ldb < std::max(1, rowsB) || ldc < std::max(1, m))
    {
        return done(s, CUBLAS_STATUS_INVALID_VALUE, call);
    }
    // k = 0 does not leave here. A and B then span nothing and pass the range check, and C is
    // still scaled by beta.
    if (m == 0 || n == 0)
    {
        return done(s, CUBLAS_STATUS_SUCCESS, call);
    }
    if (!hostScalar(s, function, "alpha", alpha) || !hostScalar(s, function, "beta", beta))
    {
        return done(s, CUBLAS_STATUS_INVALID_VALUE, call);
    }
    // With m = 4, k = 2 and A transposed, A is stored as 2 x 4, so lda = 2 suffices and the span
    // is 2 * 3 + 2 = 8 elements.
    const int colsA = transa == CUBLAS_OP_N ? k : m;
    const int colsB = transb == CUBLAS_OP_N ? n : k;
    if (!deviceOperand(s, function, "A", A, matrixSpan(rowsA, colsA, lda) * sizeof(T))
        || !deviceOperand(s, function, "B", B, matrixSpan(rowsB, colsB, ldb) * sizeof(T))
        || !deviceOperand(s, function, "C", C, matrixSpan(m, n, ldc) * sizeof(T)))
    {
        return done(s, CUBLAS_STATUS_MAPPING_ERROR, call);
    }
    if (*beta == (T) 0)
    {
        // Column j starts at j * ldc. Only the m rows in use are cleared; the padding up to ldc
        // may belong to a larger matrix around C.
        for (int j = 0; j < n; ++j)
        {
            for (int i = 0; i < m; ++i)
            {
                C[(size_t) j * ldc + i] = (T) 0;  // C is output only
            }
        }
    }
    if (sizeof(T) == sizeof(float))
    {
        cblas_sgemm(CblasColMajor, cblasOp(transa), cblasOp(transb), m, n, k, (float) *alpha, (const float*) A, lda,
                    (const float*) B, ldb, (float) *beta, (float*) C, ldc);
    }
    else
    {
        cblas_dgemm(CblasColMajor, cblasOp(transa), cblasOp(transb), m, n, k, (double) *alpha, (const double*) A, lda,
                    (const double*) B, ldb, (double) *beta, (double*) C, ldc);
    }
    return done(s, CUBLAS_STATUS_SUCCESS, call);
}

}

cublasStatus_t cublasCreate_v2(cublasHandle_t* handle)
{
    State& s = state();
    Locked lock(s);
    const cublasStatus_t status = gate(s, "cublasCreate_v2", CUBLAS_STATUS_NOT_INITIALIZED);
    // A null handle takes precedence over the gate's status, since there is nowhere to store a
    // result.
    if (handle == nullptr)
    {
        return done(s, CUBLAS_STATUS_INVALID_VALUE, "cublasCreate_v2(null)");
    }
    // The caller's handle is set to null on failure, so it does not keep an older value that could
    // pass for a new handle.
    if (status != CUBLAS_STATUS_SUCCESS)
    {
        *handle = nullptr;
        return done(s, status, "cublasCreate_v2()");
    }
    cublasContext* created = new cublasContext{s.device};
    // From here on liveHandle accepts the address.
    s.handles.insert(created);
    *handle = created;
    char call[64];
    snprintf(call, sizeof(call), "cublasCreate_v2() = %p", (void*) created);
    return done(s, CUBLAS_STATUS_SUCCESS, call);
}

cublasStatus_t cublasDestroy_v2(cublasHandle_t handle)
{
    State& s = state();
    Locked lock(s);
    char call[64];
    snprintf(call, sizeof(call), "cublasDestroy_v2(%p)", (void*) handle);
    const cublasStatus_t status = gate(s, "cublasDestroy_v2", CUBLAS_STATUS_NOT_INITIALIZED);
    // A sticky fault arrives as CUBLAS_STATUS_EXECUTION_FAILED and is let through, so that cleanup
    // after a failed kernel can still free its handles.
    if (status != CUBLAS_STATUS_SUCCESS && status != CUBLAS_STATUS_EXECUTION_FAILED)
    {
        return done(s, status, call);
    }
    // Catches a second destroy too, because the first one removed the address from the set.
    if (!liveHandle(s, handle))
    {
        complain("cublasDestroy_v2: the handle %p is not a live cuBLAS handle", (void*) handle);
        return done(s, CUBLAS_STATUS_NOT_INITIALIZED, call);
    }
    s.handles.erase(handle);
    delete handle;
    return done(s, CUBLAS_STATUS_SUCCESS, call);  // a handle is released after a fault too
}

const char* cublasGetStatusString(cublasStatus_t status)
{
    return statusString(status);
}

const char* cublasGetStatusName(cublasStatus_t status)
{
    return statusName(status);
}

// Host to device: x is the host vector here and the device vector in cublasGetVector.
cublasStatus_t cublasSetVector(int n, int elemSize, const void* x, int incx, void* devicePtr, int incy)
{
    return transfer("cublasSetVector", n, elemSize, x, incx, devicePtr, incy, true);
}

cublasStatus_t cublasGetVector(int n, int elemSize, const void* x, int incx, void* y, int incy)
{
    return transfer("cublasGetVector", n, elemSize, x, incx, y, incy, false);
}

// The typed entry points differ only in T and in the name they pass on. That name is what gate
// matches against injected failures and what the log shows, so it must stay the exact function
// name.
cublasStatus_t cublasScopy_v2(cublasHandle_t handle, int n, const float* x, int incx, float* y, int incy)
{
    return copy("cublasScopy_v2", handle, n, x, incx, y, incy);
}

cublasStatus_t cublasDcopy_v2(cublasHandle_t handle, int n, const double* x, int incx, double* y, int incy)
{
    return copy("cublasDcopy_v2", handle, n, x, incx, y, incy);
}

cublasStatus_t cublasSgemv_v2(cublasHandle_t handle, cublasOperation_t trans, int m, int n, const float* alpha,
                              const float* A, int lda, const float* x, int incx, const float* beta, float* y, int incy)
{
    return gemv("cublasSgemv_v2", handle, trans, m, n, alpha, A, lda, x, incx, beta, y, incy);
}

cublasStatus_t cublasDgemv_v2(cublasHandle_t handle, cublasOperation_t trans, int m, int n, const double* alpha,
                              const double* A, int lda, const double* x, int incx, const double* beta, double* y,
                              int incy)
{
    return gemv("cublasDgemv_v2", handle, trans, m, n, alpha, A, lda, x, incx, beta, y, incy);
}

// Passes the dimensions on in the cuBLAS order m, n, k; gemm derives the stored shapes of A and B
// from them.
cublasStatus_t cublasSgemm_v2(cublasHandle_t handle, cublasOperation_t transa, cublasOperation_t transb, int m, int n,
                              int k, const float* alpha, const float* A, int lda, const float* B, int ldb,
                              const float* beta, float* C, int ldc)
{
    return gemm("cublasSgemm_v2", handle, transa, transb, m, n, k, alpha, A, lda, B, ldb, beta, C, ldc);
}

cublasStatus_t cublasDgemm_v2(cublasHandle_t handle, cublasOperation_t transa, cublasOperation_t transb, int m, int n,
                              int k, const double* alpha, const double* A, int lda, const double* B, int ldb,
                              const double* beta, double* C, int ldc)
{
    return gemm("cublasDgemm_v2", handle, transa, transb, m, n, k, alpha, A, lda, B, ldb, beta, C, ldc);
}

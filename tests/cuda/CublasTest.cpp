// The cuBLAS stand-in: products against plain loops, validation and ranges.
#include <cuda_standin.h>
#include <cublas_v2.h>

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <vector>

namespace
{

class Cublas : public ::testing::Test
{
protected:
    void SetUp() override
    {
        cuda_standin::reset();
        // Read before cublasCreate, so whatever the handle allocates must also be gone when
        // TearDown compares the counts.
        baseline = cuda_standin::liveAllocations();
        ASSERT_EQ(cublasCreate(&handle), CUBLAS_STATUS_SUCCESS);
    }

    void TearDown() override
    {
        EXPECT_EQ(cublasDestroy(handle), CUBLAS_STATUS_SUCCESS);
        // Catches a second handle that a test left open, since the fixture's own handle was
        // destroyed on the line above.
        EXPECT_EQ(cuda_standin::liveHandles(), 0);
        for (void* p : blocks)
        {
            cudaFree(p);
        }
        EXPECT_EQ(cuda_standin::liveAllocations(), baseline);
    }

    template <typename T>
    T* upload(const std::vector<T>& host)
    {
        T* device = nullptr;
        // EXPECT rather than ASSERT, because googletest allows ASSERT only in functions that
        // return void. After a failed allocation the code runs on with device still null.
        EXPECT_EQ(cudaMalloc(&device, host.size() * sizeof(T)), cudaSuccess);
        blocks.push_back(device);
        EXPECT_EQ(cublasSetVector((int) host.size(), sizeof(T), host.data(), 1, device, 1), CUBLAS_STATUS_SUCCESS);
        return device;
    }

    // n counts elements, not bytes, and has to fit an int because cublasGetVector takes an int
    // length.
    template <typename T>
    std::vector<T> download(const T* device, size_t n)
    {
        std::vector<T> host(n);
        EXPECT_EQ(cublasGetVector((int) n, sizeof(T), device, 1, host.data(), 1), CUBLAS_STATUS_SUCCESS);
        return host;
    }

    cublasHandle_t handle = nullptr;
    std::vector<void*> blocks;
    long baseline = 0;
};

// Deterministic test values without a simple pattern, so that swapped indices change the result.
// For example filled(4, 1.0)[1] is sin(1.0) + 0.01, about 0.8515.
std::vector<double> filled(size_t n, double scale)
{
    std::vector<double> v(n);
    for (size_t i = 0; i < n; ++i)
    {
        v[i] = scale * std::sin(0.7 * (double) i + 0.3) + 0.01 * (double) i;
    }
    return v;
}

// op(X)[i][j] of a column-major matrix with leading dimension ld.
double element(const std::vector<double>& x, int ld, bool trans, int i, int j)
{
    // Transposing swaps the roles of i and j while ld stays the stride between stored columns.
    // With ld 9, i 2 and j 3 the plain index is 3 * 9 + 2 = 29 and the transposed one is 2 * 9 + 3
    // = 21.
    return trans ? x[(size_t) i * ld + j] : x[(size_t) j * ld + i];
}

TEST_F(Cublas, GemmEqualsLoopsForEveryTransposition)
{
    // Three different sizes, so that a mix-up of m, n and k cannot cancel out.
    const int m = 7, n = 5, k = 9;
    const double alpha = 0.75, beta = -1.25;
    for (int ta = 0; ta < 2; ++ta)
    {
        for (int tb = 0; tb < 2; ++tb)
        {
            // The leading dimension must cover the rows as stored, which for a transposed A are k
            // and not m. This gives lda 9 or 11, ldb 10 or 6 and ldc 10, each larger than needed
            // so that a call which ignores it picks up wrong elements.
            const int lda = (ta ? k : m) + 2, ldb = (tb ? n : k) + 1, ldc = m + 3;
            // The number of stored columns changes with the transposition as well: 9 * 9 = 81
            // values for plain A, 11 * 7 = 77 for transposed A.
            const std::vector<double> a = filled((size_t) lda * (ta ? m : k), 1.0);
            const std::vector<double> b = filled((size_t) ldb * (tb ? k : n), -2.0);
            const std::vector<double> c = filled((size_t) ldc * n, 0.5);
            double* aD = upload(a);
            double* bD = upload(b);
            double* cD = upload(c);
            ASSERT_EQ(cublasDgemm(handle, ta ? CUBLAS_OP_T : CUBLAS_OP_N, tb ? CUBLAS_OP_T : CUBLAS_OP_N, m, n, k,
                                  &alpha, aD, lda, bD, ldb, &beta, cD, ldc),
                      CUBLAS_STATUS_SUCCESS);
            const std::vector<double> got = download(cD, c.size());
            for (int j = 0; j < n; ++j)
            {
                // Runs over the whole leading dimension, not just m. Rows 7 to 9 are padding,
                // where want stays the uploaded value, so a write outside the 7 x 5 result is
                // noticed.
                for (int i = 0; i < ldc; ++i)
                {
                    double want = c[(size_t) j * ldc + i];
                    if (i < m)
                    {
                        double sum = 0.0;
                        for (int l = 0; l < k; ++l)
                        {
                            sum += element(a, lda, ta, i, l) * element(b, ldb, tb, l, j);
                        }
                        // want still holds the old C element here, taken from the host copy that
                        // the device call did not touch.
                        want = alpha * sum + beta * want;
                    }
                    // The tolerance grows with the size of want; the added 1.0 keeps it above zero
                    // when want is near zero.
                    EXPECT_NEAR(got[(size_t) j * ldc + i], want, 1e-14 * (1.0 + std::fabs(want)))
                        << "ta " << ta << " tb " << tb << " at " << i << "," << j;
                }
            }
        }
    }
}

TEST_F(Cublas, GemvEqualsLoopsWithStrides)
{
    const int m = 6, n = 4, lda = 8, incx = 2, incy = 3;
    const double alpha = 1.5, beta = 0.5;
    for (int trans = 0; trans < 2; ++trans)
    {
        // Transposing swaps the vector lengths: x has 4 elements and y 6 for the plain product,
        // the other way round for the transposed one.
        const int lenX = trans ? m : n, lenY = trans ? n : m;
        const std::vector<double> a = filled((size_t) lda * n, 1.0);
        // Ends exactly at the last element used: 4 elements with stride 2 need 3 * 2 + 1 = 7
        // values. An access one stride too far therefore leaves the block.
        const std::vector<double> x = filled((size_t) (lenX - 1) * incx + 1, 3.0);
        const std::vector<double> y = filled((size_t) (lenY - 1) * incy + 1, -1.0);
        double* aD = upload(a);
        double* xD = upload(x);
        double* yD = upload(y);
        ASSERT_EQ(cublasDgemv(handle, trans ? CUBLAS_OP_T : CUBLAS_OP_N, m, n, &alpha, aD, lda, xD, incx, &beta, yD, incy),
                  CUBLAS_STATUS_SUCCESS);
        const std::vector<double> got = download(yD, y.size());
        for (int i = 0; i < lenY; ++i)
        {
            double sum = 0.0;
            for (int j = 0; j < lenX; ++j)
            {
                // The transposed product walks down stored column i, the plain one walks along row
                // i in steps of lda.
                sum += (trans ? a[(size_t) i * lda + j] : a[(size_t) j * lda + i]) * x[(size_t) j * incx];
            }
            const double want = alpha * sum + beta * y[(size_t) i * incy];
            EXPECT_NEAR(got[(size_t) i * incy], want, 1e-14 * (1.0 + std::fabs(want))) << "trans " << trans << " row " << i;
        }
        for (size_t i = 0; i < y.size(); ++i)
        {
            // With incy 3 the indices 1, 2, 4, 5 and so on belong to no element of y. They have to
            // come back bit for bit, hence EXPECT_EQ without a tolerance.
            if (i % incy != 0)
            {
                EXPECT_EQ(got[i], y[i]) << "between the strides";
            }
        }
    }
}

TEST_F(Cublas, SinglePrecisionAndStridedCopies)
{
    const int m = 3, n = 2, k = 4;
    std::vector<float> a(m * k), b(k * n);
    for (size_t i = 0; i < a.size(); ++i) a[i] = 0.5f * (float) i - 1.0f;
    for (size_t i = 0; i < b.size(); ++i) b[i] = 0.25f * (float) i + 0.5f;
    float* aD = upload(a);
    float* bD = upload(b);
    float* cD = nullptr;
    ASSERT_EQ(cudaMalloc(&cD, m * n * sizeof(float)), cudaSuccess);  // NaN: beta 0 must not read it
    blocks.push_back(cD);
    const float one = 1.0f, zero = 0.0f;
    // Tight leading dimensions this time: lda and ldc equal m, ldb equals k. The first result is
    // -1 * 0.5 + 0.5 * 0.75 + 2 * 1 + 3.5 * 1.25 = 6.25.
    ASSERT_EQ(cublasSgemm(handle, CUBLAS_OP_N, CUBLAS_OP_N, m, n, k, &one, aD, m, bD, k, &zero, cD, m),
              CUBLAS_STATUS_SUCCESS);
    const std::vector<float> c = download(cD, m * n);
    for (int j = 0; j < n; ++j)
    {
        for (int i = 0; i < m; ++i)
        {
            float want = 0.0f;
            for (int l = 0; l < k; ++l) want += a[l * m + i] * b[j * k + l];
            EXPECT_NEAR(c[j * m + i], want, 1e-5f * (1.0f + std::fabs(want)));
        }
    }

    // column 1 of a 3 x 4 matrix (stride 3) into a vector, as a copy with a source stride
    float* colD = nullptr;
    ASSERT_EQ(cudaMalloc(&colD, k * sizeof(float)), cudaSuccess);
    blocks.push_back(colD);
    // Starts at a[1] and steps by 3, so it reads a[1], a[4], a[7] and a[10], which are -0.5, 1,
    // 2.5 and 4.
    ASSERT_EQ(cublasScopy(handle, k, aD + 1, m, colD, 1), CUBLAS_STATUS_SUCCESS);
    const std::vector<float> col = download(colD, k);
    for (int l = 0; l < k; ++l) EXPECT_EQ(col[l], a[l * m + 1]);

    // strided transfers: every other host value into the device vector
    std::vector<float> host(2 * k, 9.0f);
    // Runs from device to host with stride 1 on the device and 2 on the host. The values land in
    // host[0], [2], [4] and [6], and the 9.0 in between shows that the gaps were left alone.
    ASSERT_EQ(cublasGetVector(k, sizeof(float), colD, 1, host.data(), 2), CUBLAS_STATUS_SUCCESS);
    for (int l = 0; l < k; ++l)
    {
        EXPECT_EQ(host[2 * l], col[l]);
        EXPECT_EQ(host[2 * l + 1], 9.0f);
    }
}

// Output blocks come fresh from cudaMalloc and hold NaN. Since 0 * NaN is NaN, a product that
// computes beta * y even for beta 0 would let it through. Only the absence of NaN is tested here,
// not the values.
TEST_F(Cublas, BetaZeroIgnoresNaNInTheOutput)
{
    const std::vector<double> a = filled(4, 1.0), x = filled(2, 1.0);
    double* aD = upload(a);
    double* xD = upload(x);
    double* yD = nullptr;
    double* cD = nullptr;
    ASSERT_EQ(cudaMalloc(&yD, 2 * sizeof(double)), cudaSuccess);
    ASSERT_EQ(cudaMalloc(&cD, 4 * sizeof(double)), cudaSuccess);
    blocks.push_back(yD);
    blocks.push_back(cD);
    const double one = 1.0, zero = 0.0;
    ASSERT_EQ(cublasDgemv(handle, CUBLAS_OP_N, 2, 2, &one, aD, 2, xD, 1, &zero, yD, 1), CUBLAS_STATUS_SUCCESS);
    // The outer product of x with itself: x serves as a 2 x 1 matrix twice, and the transposed
    // second one gives the 2 x 2 result.
    ASSERT_EQ(cublasDgemm(handle, CUBLAS_OP_N, CUBLAS_OP_T, 2, 2, 1, &one, xD, 2, xD, 2, &zero, cD, 2),
              CUBLAS_STATUS_SUCCESS);
    for (double v : download(yD, 2)) EXPECT_FALSE(std::isnan(v));
    for (double v : download(cD, 4)) EXPECT_FALSE(std::isnan(v));
}

TEST_F(Cublas, ArgumentsAreValidatedAsCublasDoes)
{
    std::vector<double> data(64, 1.0);
    double* d = upload(data);  // 64 values
    const double one = 1.0;
    std::vector<double> host(64, 1.0);
    // Created and destroyed at once, to have a handle value that was valid before but no longer
    // is.
    cublasHandle_t dead = nullptr;
    ASSERT_EQ(cublasCreate(&dead), CUBLAS_STATUS_SUCCESS);
    ASSERT_EQ(cublasDestroy(dead), CUBLAS_STATUS_SUCCESS);

    struct Case
    {
        const char* what;
        cublasStatus_t got;
        cublasStatus_t expected;
    };
    // The calls run while this array is initialised, in the order written; the loop below merely
    // compares the stored statuses. Range cases rest on the 64 values of d: C at d + 50 needs 16
    // values and would end at 66, and 8 elements with stride 10 reach index 70. Empty operations
    // succeed even with null pointers.
    const Case cases[] = {
        {"gemm fits", cublasDgemm(handle, CUBLAS_OP_N, CUBLAS_OP_N, 4, 4, 4, &one, d, 4, d, 4, &one, d + 32, 4), CUBLAS_STATUS_SUCCESS},
        {"gemm lda < m", cublasDgemm(handle, CUBLAS_OP_N, CUBLAS_OP_N, 4, 4, 4, &one, d, 3, d, 4, &one, d, 4), CUBLAS_STATUS_INVALID_VALUE},
        {"gemm transposed lda < k", cublasDgemm(handle, CUBLAS_OP_T, CUBLAS_OP_N, 4, 4, 5, &one, d, 4, d, 5, &one, d, 4), CUBLAS_STATUS_INVALID_VALUE},
        {"gemm ldb < k", cublasDgemm(handle, CUBLAS_OP_N, CUBLAS_OP_N, 4, 4, 4, &one, d, 4, d, 3, &one, d, 4), CUBLAS_STATUS_INVALID_VALUE},
        {"gemm ldc < m", cublasDgemm(handle, CUBLAS_OP_N, CUBLAS_OP_N, 4, 4, 4, &one, d, 4, d, 4, &one, d, 3), CUBLAS_STATUS_INVALID_VALUE},
        {"gemm negative k", cublasDgemm(handle, CUBLAS_OP_N, CUBLAS_OP_N, 4, 4, -1, &one, d, 4, d, 4, &one, d, 4), CUBLAS_STATUS_INVALID_VALUE},
        {"gemm bad operation", cublasDgemm(handle, (cublasOperation_t) 5, CUBLAS_OP_N, 4, 4, 4, &one, d, 4, d, 4, &one, d, 4), CUBLAS_STATUS_INVALID_VALUE},
        {"gemm C past the block", cublasDgemm(handle, CUBLAS_OP_N, CUBLAS_OP_N, 4, 4, 4, &one, d, 4, d, 4, &one, d + 50, 4), CUBLAS_STATUS_MAPPING_ERROR},
        {"gemm A in host memory", cublasDgemm(handle, CUBLAS_OP_N, CUBLAS_OP_N, 4, 4, 4, &one, host.data(), 4, d, 4, &one, d, 4), CUBLAS_STATUS_MAPPING_ERROR},
        {"gemm alpha in device memory", cublasDgemm(handle, CUBLAS_OP_N, CUBLAS_OP_N, 4, 4, 4, d, d, 4, d, 4, &one, d, 4), CUBLAS_STATUS_INVALID_VALUE},
        {"gemm m = 0", cublasDgemm(handle, CUBLAS_OP_N, CUBLAS_OP_N, 0, 4, 4, &one, nullptr, 1, nullptr, 4, &one, nullptr, 1), CUBLAS_STATUS_SUCCESS},
        {"gemv incx 0", cublasDgemv(handle, CUBLAS_OP_N, 4, 4, &one, d, 4, d, 0, &one, d, 1), CUBLAS_STATUS_INVALID_VALUE},
        {"gemv lda < m", cublasDgemv(handle, CUBLAS_OP_N, 4, 4, &one, d, 2, d, 1, &one, d, 1), CUBLAS_STATUS_INVALID_VALUE},
        {"gemv y past the block", cublasDgemv(handle, CUBLAS_OP_N, 4, 4, &one, d, 4, d, 1, &one, d + 62, 1), CUBLAS_STATUS_MAPPING_ERROR},
        {"copy x past the block", cublasDcopy(handle, 8, d, 10, d, 1), CUBLAS_STATUS_MAPPING_ERROR},
        {"copy n = 0", cublasDcopy(handle, 0, nullptr, 1, nullptr, 1), CUBLAS_STATUS_SUCCESS},
        {"destroyed handle", cublasDcopy(dead, 4, d, 1, d + 8, 1), CUBLAS_STATUS_NOT_INITIALIZED},
        {"null handle", cublasDcopy(nullptr, 4, d, 1, d + 8, 1), CUBLAS_STATUS_NOT_INITIALIZED},
        {"set vector into host memory", cublasSetVector(4, 8, host.data(), 1, host.data(), 1), CUBLAS_STATUS_MAPPING_ERROR},
        {"set vector elemSize 0", cublasSetVector(4, 0, host.data(), 1, d, 1), CUBLAS_STATUS_INVALID_VALUE},
        {"get vector past the block", cublasGetVector(8, 8, d + 60, 1, host.data(), 1), CUBLAS_STATUS_MAPPING_ERROR},
    };
    for (const Case& c : cases)
    {
        EXPECT_EQ(c.got, c.expected) << c.what;
    }
    EXPECT_STREQ(cublasGetStatusString(CUBLAS_STATUS_INVALID_VALUE), "an invalid numeric value was used as an argument");
}

TEST_F(Cublas, InjectedFailuresAndFaults)
{
    std::vector<double> data(8, 1.0);
    double* d = upload(data);
    // The name carries the _v2 suffix because cublas_v2.h maps cublasDcopy to cublasDcopy_v2 by a
    // macro.
    cuda_standin::failCall("cublasDcopy_v2", 1);
    EXPECT_EQ(cublasDcopy(handle, 4, d, 1, d + 4, 1), CUBLAS_STATUS_EXECUTION_FAILED);
    EXPECT_EQ(cublasDcopy(handle, 4, d, 1, d + 4, 1), CUBLAS_STATUS_SUCCESS);
    // SetUp has already made one cublasCreate call, so the 1 counts from failCall onwards and hits
    // the next call.
    cuda_standin::failCall("cublasCreate_v2", 1);
    cublasHandle_t other = nullptr;
    EXPECT_EQ(cublasCreate(&other), CUBLAS_STATUS_NOT_INITIALIZED);
    EXPECT_EQ(other, nullptr);
}

}

// Network layer across ranks: weights drawn or updated on rank 0 are the
// same, bit for bit, on every rank; gradients are summed.

#include <gtest/gtest.h>
#include <mpi.h>

#include "MyMPI.h"
#include "NNLayer.h"
#include "Property.h"

#include <cmath>
#include <cstring>
#include <random>
#include <vector>

namespace
{

// True on every rank when every rank holds rank 0's n values bit for bit.
bool sameOnAllRanks(const real* values, int n)
{
    std::vector<real> root(values, values + n);
    // After the call root holds rank 0's values everywhere, while values still holds the local
    // ones. The function is collective, so it must not be called on one rank alone.
    mympi_share(root.data(), n);
    // Compares bytes and not numbers, so even 0.0 against -0.0 counts as a difference.
    int same = memcmp(root.data(), values, sizeof(real) * (size_t) n) == 0 ? 1 : 0;
    // The minimum turns one rank's 0 into a 0 for all, so every rank returns the same answer and
    // fails together.
    MPI_Allreduce(MPI_IN_PLACE, &same, 1, MPI_INT, MPI_MIN, MPI_COMM_WORLD);
    return same == 1;
}

// Values that differ from rank to rank.
void fillPerRank(real* values, int n, unsigned salt)
{
    // The seeds stay apart as long as salt is below 1000: rank 2 with salt 5 gets 2005, which no
    // other rank can reach.
    std::mt19937 gen(1000u * (unsigned) mympi_get_this_rank() + salt);
    std::uniform_real_distribution<double> dist(-1, 1);
    for (int k = 0; k < n; ++k)
    {
        values[k] = (real) dist(gen);
    }
}

const int ALL_ACTIVATIONS[] = {ACTIVATION_ASIS, ACTIVATION_SIGMOID, ACTIVATION_TANH,
                               ACTIVATION_ELU, ACTIVATION_TWTANH, ACTIVATION_GELU};

}  // namespace

TEST(NNLayerMPI, InitialWeightsEqualOnEveryRank)
{
    for (int activation : ALL_ACTIVATIONS)
    {
        // Seven inputs and five outputs make 35 weights and 5 biases, the sizes used below.
        NNLayer layer(7, 5, activation, true, true);
        // whatever each rank held before
        fillPerRank(layer.getWeight(), 35, 1);
        fillPerRank(layer.getBias(), 5, 2);
        layer.initWeight((real) 0.8, (real) 0.125);
        EXPECT_TRUE(sameOnAllRanks(layer.peekWeight(), 35)) << activation;
        EXPECT_TRUE(sameOnAllRanks(layer.peekBias(), 5)) << activation;
        EXPECT_EQ(layer.peekBias()[4], (real) 0.125);
        // The layer keeps the weight scale it was given, because the update step uses it again.
        EXPECT_EQ(layer.getWeight0(), (real) 0.8);

        // the draw is a real one: not all equal
        bool varied = false;
        for (int k = 1; k < 35; ++k)
        {
            // Equality between ranks would also hold if all weights were the same constant, so at
            // least one must differ from the first.
            varied = varied || layer.peekWeight()[k] != layer.peekWeight()[0];
        }
        EXPECT_TRUE(varied);
    }

    // an odd count, a second draw
    NNLayer odd(3, 1, ACTIVATION_TANH, false, false);
    odd.initWeight(ONE, ZERO);
    odd.initWeight(ONE, ZERO);
    EXPECT_TRUE(sameOnAllRanks(odd.peekWeight(), 3));
}

TEST(NNLayerMPI, AdamStepEqualOnEveryRankFromRootGradients)
{
    const double alpha = 0.02, b1 = 0.9, b2 = 0.99, weight0 = 2.0;
    NNLayer layer(6, 4, ACTIVATION_GELU, true, true);
    layer.initWeight((real) weight0, ZERO);

    // rank 0's gradients are the ones that count
    std::vector<real> gw0(24), gb0(4);
    {
        // The fixed seed gives every rank the same gradients. Each can then work out the expected
        // step itself, although only rank 0 puts them into the layer.
        std::mt19937 gen(77);
        std::uniform_real_distribution<double> dist(-1, 1);
        for (real& g : gw0) g = (real) dist(gen);
        for (real& g : gb0) g = (real) dist(gen);
    }

    // The reference starts from the drawn weights and follows the same steps in double precision.
    std::vector<double> w(layer.peekWeight(), layer.peekWeight() + 24);
    std::vector<double> b(layer.peekBias(), layer.peekBias() + 4);
    std::vector<double> mw(24, 0), vw(24, 0), mb(4, 0), vb(4, 0);
    double p1 = 1, p2 = 1;

    for (int step = 0; step < 3; ++step)
    {
        if (mympi_is_root())
        {
            memcpy(layer.getWeightGrad(), gw0.data(), sizeof(real) * 24);
            memcpy(layer.getBiasGrad(), gb0.data(), sizeof(real) * 4);
        }
        else
        {
            // The other ranks get unrelated gradients, new in each step. If one of them used its
            // own, its weights would leave the expected path.
            fillPerRank(layer.getWeightGrad(), 24, 10 + step);
            fillPerRank(layer.getBiasGrad(), 4, 20 + step);
        }
        layer.updateWeight((real) alpha, (real) b1, (real) b2);

        EXPECT_TRUE(sameOnAllRanks(layer.peekWeight(), 24)) << step;
        EXPECT_TRUE(sameOnAllRanks(layer.peekBias(), 4)) << step;

        // and they are the step of rank 0's gradients
        p1 *= b1;
        // The powers of the decay rates advance once per step, before the correction uses them:
        // after the first step 1 - p1 is 0.1 and 1 - p2 is 0.01.
        p2 *= b2;
        auto adam = [&](std::vector<double>& x, std::vector<double>& m, std::vector<double>& v, const std::vector<real>& g) {
            for (size_t k = 0; k < x.size(); ++k)
            {
                m[k] = b1 * m[k] + (1 - b1) * g[k];
                v[k] = (1 - b2) * g[k] * g[k] + b2 * v[k];
                // The step is scaled by weight0 as well as alpha. In the first step the corrected
                // averages are g and g * g, so a weight moves by about 0.02 * 2 = 0.04 against the
                // sign of its gradient.
                x[k] -= (m[k] / (1 - p1)) * alpha * weight0 / (std::sqrt(v[k] / (1 - p2)) + 1e-8);
            }
        };
        adam(w, mw, vw, gw0);
        adam(b, mb, vb, gb0);
#ifdef KIRUN_DOUBLE
        // The reference runs in double, so the tolerance only has to cover the rounding of real in
        // the layer.
        const double tolerance = 1e-13;
#else
        const double tolerance = 1e-5;
#endif
        for (int k = 0; k < 24; ++k)
        {
            EXPECT_NEAR(layer.peekWeight()[k], w[k], tolerance) << "step " << step << " weight " << k;
        }
        for (int o = 0; o < 4; ++o)
        {
            EXPECT_NEAR(layer.peekBias()[o], b[o], tolerance) << "step " << step << " bias " << o;
        }
    }
}

TEST(NNLayerMPI, ShareWeightAndMergeWeightGrad)
{
    const int nprocs = mympi_get_num_procs();
    const int rank = mympi_get_this_rank();

    NNLayer layer(5, 3, ACTIVATION_TANH, true, false);
    layer.initWeight(ONE, ZERO);

    // shareWeight: rank 0's weights and biases everywhere
    fillPerRank(layer.getWeight(), 15, 5);
    fillPerRank(layer.getBias(), 3, 6);
    // Weights and biases differ between the ranks up to here, so the checks below fail if either
    // is not shared.
    layer.shareWeight();
    EXPECT_TRUE(sameOnAllRanks(layer.peekWeight(), 15));
    EXPECT_TRUE(sameOnAllRanks(layer.peekBias(), 3));

    // mergeWeightGrad: exact sums of small integers
    for (int k = 0; k < 15; ++k)
    {
        // The sum over the ranks is total * (k + 1): with 3 ranks total is 6, and entry 2 becomes
        // 18. Such small integers are exact in float, so the checks can ask for equality.
        layer.getWeightGrad()[k] = (real) ((rank + 1) * (k + 1));
    }
    for (int o = 0; o < 3; ++o)
    {
        // The factors -7, -6 and -5 test negative sums and cannot be confused with the weight
        // gradients.
        layer.getBiasGrad()[o] = (real) ((rank + 1) * (o - 7));
    }
    layer.mergeWeightGrad();
    const int total = nprocs * (nprocs + 1) / 2;
    for (int k = 0; k < 15; ++k)
    {
        EXPECT_EQ(layer.peekWeightGrad()[k], (real) (total * (k + 1))) << k;
    }
    for (int o = 0; o < 3; ++o)
    {
        EXPECT_EQ(layer.peekBiasGrad()[o], (real) (total * (o - 7))) << o;
    }
}

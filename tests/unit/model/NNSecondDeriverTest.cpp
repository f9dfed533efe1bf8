// Exact force-loss gradient: against central differences of
// sum_s sum_m c[s][m] dE_s/dG_m, and against the approximate scheme.

#include <gtest/gtest.h>

#include "NNLayer.h"
#include "NNSecondDeriver.h"
#include "DeriverNetwork.h"
#include "NNTestUtil.h"

#include <memory>
#include <string>
#include <vector>

using namespace nntest;

namespace
{

using Network = DeriverNetwork;

}  // namespace

// All six activations, one to three hidden layers of unequal widths, several
// batch sizes, with an identity output layer (as the network model builds
// it) and with an output layer of the same activation.
TEST(NNSecondDeriver, MatchesFiniteDifferences)
{
    const std::vector<int> widths[] = {{5}, {5, 3}, {5, 3, 6}};
    const int batches[] = {1, 3, 8};
    const double relTol = tol(1e-9, 5e-4);
    double worst = 0;
    unsigned seed = 100;

    for (int activation : ALL_ACTIVATIONS)
    {
        for (const std::vector<int>& hidden : widths)
        {
            for (int batch : batches)
            {
                for (int lastActivation : {(int) ACTIVATION_ASIS, activation})
                {
                    SCOPED_TRACE("activation " + std::to_string(activation) + " hidden layers " +
                                 std::to_string(hidden.size()) + " batch " + std::to_string(batch) +
                                 " output activation " + std::to_string(lastActivation));
                    Network net(4, hidden, activation, lastActivation, batch, ++seed);
                    std::vector<NNLayer*> table = net.hiddenTable();
                    NNSecondDeriver deriver(net.numLayers(), table.data(), net.layer(net.numLayers()));
                    EXPECT_EQ(deriver.getSizeOfBatch(), batch);

                    net.clearGradients();
                    net.exactGradient(&deriver);
                    const std::vector<double> exact = net.gradients();
                    const std::vector<double> fd = net.finiteDifferences();
                    ASSERT_EQ(exact.size(), fd.size());
                    const double scale = std::max(maxAbs(fd), 1e-3);
                    const double rel = maxAbsDiff(exact, fd) / scale;
                    worst = std::max(worst, rel);
                    EXPECT_LE(rel, relTol);
                    for (size_t k = 0; k < exact.size(); ++k)
                    {
                        EXPECT_LE(std::fabs(exact[k] - fd[k]), relTol * scale) << "parameter " << k << ": " << exact[k] << " vs " << fd[k];
                    }
                }
            }
        }
    }
    printf("  largest relative deviation from the differences: %.3e\n", worst);
}

// The whole call sums over the inputs first; the step operations, run input
// by input, must add the same gradients.
TEST(NNSecondDeriver, WholeCallEqualsInputByInputSteps)
{
    const std::vector<int> widths[] = {{5}, {6, 3}, {4, 7, 5}};
    unsigned seed = 500;

    for (int activation : ALL_ACTIVATIONS)
    {
        for (const std::vector<int>& hidden : widths)
        {
            SCOPED_TRACE("activation " + std::to_string(activation) + " hidden layers " +
                         std::to_string(hidden.size()));
            Network net(6, hidden, activation, ACTIVATION_ASIS, 9, ++seed);
            std::vector<NNLayer*> table = net.hiddenTable();
            NNSecondDeriver deriver(net.numLayers(), table.data(), net.layer(net.numLayers()));

            net.clearGradients();
            net.exactGradient(&deriver);
            const std::vector<double> whole = net.gradients();

            net.clearGradients();
            net.exactGradientBySteps(&deriver);
            const std::vector<double> steps = net.gradients();

            ASSERT_EQ(whole.size(), steps.size());
            const double scale = std::max(maxAbs(steps), 1e-3);
            for (size_t k = 0; k < whole.size(); ++k)
            {
                EXPECT_NEAR(whole[k], steps[k], tol(1e-13, 1e-5) * scale) << "parameter " << k;
            }
        }
    }
}

// The deriver keeps no state between calls: a second call on other inputs
// of the same batch size adds what a fresh deriver adds.
TEST(NNSecondDeriver, ReusedAcrossCallsAndAccumulates)
{
    Network net(6, {7, 4}, ACTIVATION_TWTANH, ACTIVATION_ASIS, 5, 7);
    std::vector<NNLayer*> table = net.hiddenTable();
    NNSecondDeriver deriver(net.numLayers(), table.data(), net.layer(net.numLayers()));

    net.clearGradients();
    net.exactGradient(&deriver);
    const std::vector<double> once = net.gradients();
    net.exactGradient(&deriver);
    const std::vector<double> twice = net.gradients();
    for (size_t k = 0; k < once.size(); ++k)
    {
        EXPECT_NEAR(twice[k], 2 * once[k], tol(1e-14, 1e-6) * (1 + std::fabs(once[k]))) << k;
    }

    // new inputs, the same deriver
    std::mt19937 gen(3);
    fillUniform(net.layer(0)->getInpData(), 30, gen, -1, 1);
    net.clearGradients();
    net.exactGradient(&deriver);
    const std::vector<double> reused = net.gradients();
    NNSecondDeriver fresh(net.numLayers(), table.data(), net.layer(net.numLayers()));
    net.clearGradients();
    net.exactGradient(&fresh);
    const std::vector<double> renewed = net.gradients();
    for (size_t k = 0; k < reused.size(); ++k)
    {
        EXPECT_NEAR(reused[k], renewed[k], tol(1e-14, 1e-6) * (1 + std::fabs(renewed[k]))) << k;
    }
}

// Zero coefficients change nothing; an identity output layer gets nothing on
// its bias.
TEST(NNSecondDeriver, ZeroCoefficientsAndIdentityOutput)
{
    Network net(5, {4, 6}, ACTIVATION_GELU, ACTIVATION_ASIS, 6, 21);
    std::vector<NNLayer*> table = net.hiddenTable();
    NNSecondDeriver deriver(net.numLayers(), table.data(), net.layer(net.numLayers()));

    // preset gradients stay as they are with c = 0
    std::mt19937 gen(4);
    for (int k = 0; k <= net.numLayers(); ++k)
    {
        NNLayer* layer = net.layer(k);
        fillUniform(layer->getWeightGrad(), (long) layer->getNumInpNodes() * layer->getNumOutNodes(), gen, -1, 1);
        fillUniform(layer->getBiasGrad(), layer->getNumOutNodes(), gen, -1, 1);
    }
    const std::vector<double> before = net.gradients();
    std::vector<real> coef = net.coef;
    std::fill(net.coef.begin(), net.coef.end(), ZERO);
    net.exactGradient(&deriver);
    const std::vector<double> after = net.gradients();
    for (size_t k = 0; k < before.size(); ++k)
    {
        EXPECT_EQ(after[k], before[k]) << k;
    }

    // with coefficients, the output bias still receives exactly nothing
    net.coef = coef;
    const real outBias = net.layer(net.numLayers())->peekBiasGrad()[0];
    net.exactGradient(&deriver);
    EXPECT_EQ(net.layer(net.numLayers())->peekBiasGrad()[0], outBias);
    EXPECT_NE(net.gradients()[0], before[0]);
}

// The approximate scheme keeps only the terms with first derivatives of the
// activations: equal to the exact one when every activation is the identity,
// different otherwise.
TEST(NNSecondDeriver, ApproximateSchemeEqualsExactOnlyForIdentity)
{
    for (int activation : ALL_ACTIVATIONS)
    {
        for (int hiddenCount = 1; hiddenCount <= 3; ++hiddenCount)
        {
            SCOPED_TRACE("activation " + std::to_string(activation) + " hidden layers " + std::to_string(hiddenCount));
            std::vector<int> hidden = {6, 4, 5};
            hidden.resize(hiddenCount);
            Network net(5, hidden, activation, ACTIVATION_ASIS, 7, 300 + activation * 10 + hiddenCount);
            std::vector<NNLayer*> table = net.hiddenTable();
            NNSecondDeriver deriver(net.numLayers(), table.data(), net.layer(net.numLayers()));

            net.clearGradients();
            net.exactGradient(&deriver);
            const std::vector<double> exact = net.gradients();
            net.clearGradients();
            net.approximateGradient();
            const std::vector<double> approx = net.gradients();

            // compare the weights only: the approximate scheme leaves biases alone
            std::vector<double> exactW, approxW, exactB;
            size_t pos = 0;
            for (int k = 0; k <= net.numLayers(); ++k)
            {
                const size_t nW = (size_t) net.layer(k)->getNumInpNodes() * net.layer(k)->getNumOutNodes();
                const size_t nB = (size_t) net.layer(k)->getNumOutNodes();
                exactW.insert(exactW.end(), exact.begin() + pos, exact.begin() + pos + nW);
                approxW.insert(approxW.end(), approx.begin() + pos, approx.begin() + pos + nW);
                exactB.insert(exactB.end(), exact.begin() + pos + nW, exact.begin() + pos + nW + nB);
                for (size_t j = 0; j < nB; ++j)
                {
                    EXPECT_EQ(approx[pos + nW + j], 0.0);
                }
                pos += nW + nB;
            }

            const double diff = maxAbsDiff(exactW, approxW) / maxAbs(exactW);
            if (activation == ACTIVATION_ASIS)
            {
                EXPECT_LE(diff, tol(1e-13, 1e-5));
                EXPECT_EQ(maxAbs(exactB), 0.0);
            }
            else
            {
                EXPECT_GT(diff, 1e-3);
                EXPECT_GT(maxAbs(exactB), 1e-3);
            }
        }
    }
}

// With one sample the result equals the per-sample formulas written out.
TEST(NNSecondDeriver, SingleSampleMatchesFormulas)
{
    // G (3) -> hidden (2, tanh) -> output (1, identity)
    Network net(3, {2}, ACTIVATION_TANH, ACTIVATION_ASIS, 1, 55);
    std::vector<NNLayer*> table = net.hiddenTable();
    NNSecondDeriver deriver(1, table.data(), net.layer(1));
    net.clearGradients();
    net.exactGradient(&deriver);

    NNLayer* l0 = net.layer(0);
    NNLayer* l1 = net.layer(1);
    const real* W0 = l0->peekWeight();
    const real* W1 = l1->peekWeight();
    std::vector<double> G(l0->getInpData(), l0->getInpData() + 3);
    double x[2], f1[2], f2[2];
    for (int o = 0; o < 2; ++o)
    {
        x[o] = l0->peekBias()[o];
        for (int j = 0; j < 3; ++j)
        {
            x[o] += (double) W0[o * 3 + j] * G[j];
        }
        const double t = std::tanh(x[o]);
        f1[o] = 1 - t * t;
        f2[o] = -2 * t * f1[o];
    }
    // E = W1 . tanh(W0 G + b0) + b1; dE/dG_m = sum_o W1[o] f1[o] W0[o][m]
    // d(dE/dG_m)/dW0[o][j] = W1[o] (f2[o] G[j] W0[o][m] + f1[o] [j = m])
    // d(dE/dG_m)/db0[o]    = W1[o] f2[o] W0[o][m]
    // d(dE/dG_m)/dW1[o]    = f1[o] W0[o][m]
    // d(dE/dG_m)/db1       = 0
    const std::vector<real>& c = net.coef;
    for (int o = 0; o < 2; ++o)
    {
        double db0 = 0, dw1 = 0;
        for (int m = 0; m < 3; ++m)
        {
            db0 += c[m] * (double) W1[o] * f2[o] * W0[o * 3 + m];
            dw1 += c[m] * f1[o] * W0[o * 3 + m];
        }
        EXPECT_NEAR(l0->peekBiasGrad()[o], db0, tol(1e-14, 1e-6));
        EXPECT_NEAR(l1->peekWeightGrad()[o], dw1, tol(1e-14, 1e-6));
        for (int j = 0; j < 3; ++j)
        {
            double dw0 = 0;
            for (int m = 0; m < 3; ++m)
            {
                dw0 += c[m] * (double) W1[o] * (f2[o] * G[j] * W0[o * 3 + m] + (j == m ? f1[o] : 0.0));
            }
            EXPECT_NEAR(l0->peekWeightGrad()[o * 3 + j], dw0, tol(1e-14, 1e-6));
        }
    }
    EXPECT_EQ(l1->peekBiasGrad()[0], 0);
}

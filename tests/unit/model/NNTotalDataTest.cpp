// Flat parameter vector of layer tables: length, order, scaling and the
// derivative by the packed parameters.

#include <gtest/gtest.h>

#include "NNLayer.h"
#include "NNTestUtil.h"
#include "NNTotalData.h"

#include <vector>

using namespace nntest;

namespace
{

// Layer tables [E][M][L] and [E][M] as the network model holds them.
class Tables
{
public:
    // Builds the tables with layers chained numInp to nodes to ... to 1. weight0 and bias0 go to
    // the output layers only; hidden layers get 1 and 0, which is why only output entries are
    // rescaled in the tests below. With init false no initWeight is called, which is enough for
    // counting parameters.
    Tables(int numElems, int nmodel, int nlayer, int numInp, int nodes, int activation,
           bool learnable, real weight0 = ONE, real bias0 = ZERO, bool init = true)
        : numElems(numElems), nmodel(nmodel), nlayer(nlayer)
    {
        inter = new NNLayer***[numElems];
        last = new NNLayer**[numElems];
        for (int e = 0; e < numElems; ++e)
        {
            inter[e] = new NNLayer**[nmodel];
            last[e] = new NNLayer*[nmodel];
            for (int m = 0; m < nmodel; ++m)
            {
                inter[e][m] = new NNLayer*[nlayer];
                for (int l = 0; l < nlayer; ++l)
                {
                    inter[e][m][l] = new NNLayer(l == 0 ? numInp : nodes, nodes, activation, learnable, false);
                    if (init)
                    {
                        inter[e][m][l]->initWeight(ONE, ZERO);
                    }
                }
                last[e][m] = new NNLayer(nodes, 1, ACTIVATION_ASIS, learnable, false);
                if (init)
                {
                    last[e][m]->initWeight(weight0, bias0);
                }
            }
        }
    }

    // The object owns all layers and pointer arrays, so it must not be copied. Layers go before
    // the arrays that point to them, and the loops rely on the dimensions still being those of the
    // constructor.
    ~Tables()
    {
        for (int e = 0; e < numElems; ++e)
        {
            for (int m = 0; m < nmodel; ++m)
            {
                for (int l = 0; l < nlayer; ++l)
                {
                    delete inter[e][m][l];
                }
                delete[] inter[e][m];
                delete last[e][m];
            }
            delete[] inter[e];
            delete[] last[e];
        }
        delete[] inter;
        delete[] last;
    }

    int size() { return totaldata_size(numElems, nmodel, nlayer, inter, last); }
    void pack(real* data, bool isGrad) { totaldata_pack(data, isGrad, numElems, nmodel, nlayer, inter, last); }
    void unpack(const real* data) { totaldata_unpack(data, numElems, nmodel, nlayer, inter, last); }

    int numElems, nmodel, nlayer;
    NNLayer**** inter;
    NNLayer*** last;
};

}  // namespace

TEST(NNTotalData, LengthOfTheDefaultEnsemble)
{
    // 2 elements, 16 models, 2 hidden layers of 40 nodes, 100 descriptors
    Tables t(2, 16, 2, 100, 40, ACTIVATION_TWTANH, false, ONE, ZERO, false);
    // Per network: 100 * 40 + 40 = 4040 for the first hidden layer, 40 * 40 + 40 = 1640 for the
    // second and 40 + 1 = 41 for the output, 5721 together.
    EXPECT_EQ(t.size(), 2 * 16 * 5721);
}

TEST(NNTotalData, OrderOfEntries)
{
    // Layers 3 to 2 to 2 to 1 hold 8, 6 and 3 parameters, so 17 per network and 68 over the 4
    // networks.
    Tables t(2, 2, 2, 3, 2, ACTIVATION_TANH, true);
    // number every weight and bias by its place in the walk
    real next = 0;
    // This walk is the expected layout: element outermost, then model, then hidden layers in order
    // and the output layer, each with its weights before its biases.
    for (int e = 0; e < 2; ++e)
    {
        for (int m = 0; m < 2; ++m)
        {
            NNLayer* layers[3] = {t.inter[e][m][0], t.inter[e][m][1], t.last[e][m]};
            for (NNLayer* layer : layers)
            {
                for (int k = 0; k < layer->getNumInpNodes() * layer->getNumOutNodes(); ++k)
                {
                    layer->getWeight()[k] = next;
                    // The opposite sign tells gradients from values, so packing the wrong array
                    // shows at every entry but the first.
                    layer->getWeightGrad()[k] = -next;
                    next += 1;
                }
                for (int o = 0; o < layer->getNumOutNodes(); ++o)
                {
                    layer->getBias()[o] = next;
                    layer->getBiasGrad()[o] = -next;
                    next += 1;
                }
            }
        }
    }
    ASSERT_EQ(t.size(), (int) next);
    std::vector<real> data(t.size());
    t.pack(data.data(), false);
    for (int k = 0; k < t.size(); ++k)
    {
        // Exact comparison works because all scales are 1, all offsets 0, and small integers are
        // exact in either precision.
        EXPECT_EQ(data[k], (real) k);
    }
    t.pack(data.data(), true);
    for (int k = 0; k < t.size(); ++k)
    {
        EXPECT_EQ(data[k], (real) -k);
    }
}

TEST(NNTotalData, ScalingOfParametersAndGradients)
{
    // plain layers pack and unpack unchanged
    Tables plain(1, 1, 1, 3, 4, ACTIVATION_TANH, true);
    std::mt19937 gen(6);
    fillUniform(plain.last[0][0]->getBias(), 1, gen, -1, 1);
    std::vector<real> data(plain.size());
    plain.pack(data.data(), false);
    // The first hidden layer leads the array with 3 * 4 = 12 weights, compared bit by bit.
    EXPECT_EQ(0, memcmp(data.data(), plain.inter[0][0][0]->peekWeight(), sizeof(real) * 12));
    EXPECT_EQ(data[data.size() - 1], plain.last[0][0]->peekBias()[0]);

    // an output layer with weight0 0.5: a weight 0.2 packs as 0.4 and a
    // weight gradient 0.2 as 0.1
    Tables half(1, 1, 1, 3, 4, ACTIVATION_TANH, true, (real) 0.5, (real) 0.25);
    NNLayer* out = half.last[0][0];
    out->getWeight()[2] = (real) 0.2;
    out->getWeightGrad()[2] = (real) 0.2;
    out->getBias()[0] = (real) 1.25;
    out->getBiasGrad()[0] = (real) 3;
    std::vector<real> packed(half.size());
    half.pack(packed.data(), false);
    // The hidden layer fills 3 * 4 + 4 = 16 entries, so weight 2 of the output layer sits at index
    // 18; its bias is the last entry, index 20.
    const int w2 = 16 + 2;
    // Equality is exact since dividing by 0.5 only changes the exponent.
    EXPECT_EQ(packed[w2], (real) 0.4);
    EXPECT_EQ(packed[half.size() - 1], (real) 2);   // (1.25 - 0.25) / 0.5
    half.pack(packed.data(), true);
    EXPECT_EQ(packed[w2], (real) 0.1);
    // 3 * 0.5. The bias gradient is scaled by weight0 as well, while bias0, a constant offset,
    // drops out.
    EXPECT_EQ(packed[half.size() - 1], (real) 1.5);

    // unpacking a packed array gives back every value up to the rounding of
    // the reciprocal
    Tables odd(2, 3, 2, 5, 4, ACTIVATION_GELU, false, (real) 0.37, (real) -0.8);
    // Each output bias gets its own value, so a mix-up between networks would show. The scale 0.37
    // is no power of two, so here rounding does occur.
    for (int e = 0; e < 2; ++e)
    {
        for (int m = 0; m < 3; ++m)
        {
            fillUniform(odd.last[e][m]->getBias(), 1, gen, -2, 2);
        }
    }
    std::vector<real> before(odd.size()), again(odd.size());
    odd.pack(before.data(), false);
    // Copied before unpack overwrites the layer. The last element and last model are taken, which
    // an index slip would hit first.
    std::vector<real> lastW(odd.last[1][2]->peekWeight(), odd.last[1][2]->peekWeight() + 4);
    const real lastB = odd.last[1][2]->peekBias()[0];
    odd.unpack(before.data());
    for (int k = 0; k < 4; ++k)
    {
        EXPECT_NEAR(odd.last[1][2]->peekWeight()[k], lastW[k], 4 * std::numeric_limits<real>::epsilon() * std::fabs(lastW[k]));
    }
    // An absolute bound for biases within -2 to 2: adding and removing the offset leaves an error
    // that does not shrink with the bias, so a relative bound would fail near 0.
    EXPECT_NEAR(odd.last[1][2]->peekBias()[0], lastB, 8 * std::numeric_limits<real>::epsilon() * 2);
    odd.pack(again.data(), false);
    for (int k = 0; k < odd.size(); ++k)
    {
        EXPECT_NEAR(again[k], before[k], 8 * std::numeric_limits<real>::epsilon() * (1 + std::fabs(before[k])));
    }
}

// The packed gradient is the derivative of the loss by the packed
// parameters: L = sum_s (E_s - t_s)^2 of a one-hidden-layer network whose
// output layer has weight0 0.7 and bias0 0.3.
TEST(NNTotalData, PackedGradientIsDerivativeByPackedParameters)
{
    // With packed p = (w - offset) / weight0 the chain rule gives dL/dp = weight0 * dL/dw, so for
    // the output layer a gradient packed without the factor 0.7 would miss the difference
    // quotient.
    Tables t(1, 1, 1, 3, 4, ACTIVATION_TANH, true, (real) 0.7, (real) 0.3);
    const int batch = 5;
    NNLayer* hid = t.inter[0][0][0];
    NNLayer* out = t.last[0][0];
    // The batch size has to be set before the input data is filled; a layer without one has no
    // input array.
    hid->setSizeOfBatch(batch);
    out->setSizeOfBatch(batch);
    std::mt19937 gen(12);
    fillUniform(hid->getWeight(), 12, gen, -1, 1);
    fillUniform(hid->getInpData(), 3 * batch, gen, -1, 1);
    std::vector<real> target(batch), energy(batch), grad(batch);
    fillUniform(target.data(), batch, gen, -1, 1);

    // Runs both layers with their current weights, the hidden one writing straight into the input
    // of the output layer, so each unpack takes effect at the next call. Summing in double keeps
    // the small difference of two losses usable.
    auto loss = [&]() {
        hid->goForward(out->getInpData());
        out->goForward(energy.data());
        double sum = 0;
        for (int s = 0; s < batch; ++s)
        {
            sum += ((double) energy[s] - target[s]) * ((double) energy[s] - target[s]);
        }
        return sum;
    };

    // Called for its side effects: it fills energy and the layer data for the unperturbed weights,
    // which the backward pass below needs.
    loss();
    hid->initWeightGrad();
    out->initWeightGrad();
    for (int s = 0; s < batch; ++s)
    {
        grad[s] = 2 * (energy[s] - target[s]);
    }
    // The output layer goes first, because its input gradient is what the hidden layer receives.
    out->goBackward(grad.data(), true, true);
    hid->goBackward(out->getInpGrad(), true, true);

    const int n = t.size();
    std::vector<real> x(n), g(n);
    t.pack(x.data(), false);
    // Gradients are packed before the loop starts to change the weights.
    t.pack(g.data(), true);
    // Single precision needs the larger step, or rounding of the loss would swamp the difference.
    const double h = tol(1e-5, 1e-2);
    for (int k = 0; k < n; ++k)
    {
        std::vector<real> xp = x, xm = x;
        xp[k] += (real) h;
        xm[k] -= (real) h;
        // The displacement after rounding to real, which can differ from 2 * h noticeably in
        // single precision.
        const double step = (double) xp[k] - (double) xm[k];
        // Unpacking writes all parameters, so nothing of the previous perturbation remains.
        t.unpack(xp.data());
        const double up = loss();
        t.unpack(xm.data());
        const double down = loss();
        const double fd = (up - down) / step;
        EXPECT_NEAR(g[k], fd, tol(1e-8, 5e-3) * (1 + std::fabs(fd))) << k;
    }
}

#ifndef KIRUN_DOUBLE
// Single-precision builds pack into and unpack from the optimiser's double
// array with the values of the real array, converted.
TEST(NNTotalData, DoubleArrayOfSinglePrecisionBuild)
{
    Tables t(2, 2, 2, 4, 3, ACTIVATION_TANH, true, (real) 0.37, (real) 0.6);
    std::mt19937 gen(31);
    for (int e = 0; e < 2; ++e)
    {
        for (int m = 0; m < 2; ++m)
        {
            // Only some arrays are randomised: output biases and weight gradients go through the
            // scaling, hidden bias gradients through the plain copy.
            fillUniform(t.last[e][m]->getBias(), 1, gen, -1, 1);
            fillUniform(t.last[e][m]->getWeightGrad(), 3, gen, -1, 1);
            fillUniform(t.inter[e][m][1]->getBiasGrad(), 3, gen, -1, 1);
        }
    }
    const int n = t.size();
    for (bool isGrad : {false, true})
    {
        std::vector<real> single(n);
        std::vector<double> wide(n);
        t.pack(single.data(), isGrad);
        // Called directly, since Tables::pack takes only a real array.
        totaldata_pack(wide.data(), isGrad, t.numElems, t.nmodel, t.nlayer, t.inter, t.last);
        for (int k = 0; k < n; ++k)
        {
            // Float to double is lossless, so equality demands that the scaling was done in real
            // and only its result widened.
            EXPECT_EQ(wide[k], (double) single[k]) << k;
        }
    }

    // unpacking converts to real first
    std::vector<double> wide(n);
    std::uniform_real_distribution<double> dist(-2, 2);
    for (double& v : wide)
    {
        v = dist(gen);
    }
    // The reference: the same numbers rounded to real before unpacking.
    std::vector<real> single(wide.begin(), wide.end());
    totaldata_unpack(wide.data(), t.numElems, t.nmodel, t.nlayer, t.inter, t.last);
    std::vector<real> fromWide(n), fromSingle(n);
    t.pack(fromWide.data(), false);
    // Overwrites what the double array had set, so both packed results come from the same layers
    // and must agree bit by bit.
    t.unpack(single.data());
    t.pack(fromSingle.data(), false);
    EXPECT_EQ(0, memcmp(fromWide.data(), fromSingle.data(), sizeof(real) * n));
}
#endif

// Network layer: activations, batch passes, gradients, weights and Adam,
// text form, projection and rescaling.

#include <gtest/gtest.h>

#include "NNLayer.h"
#include "NNMath.h"
#include "NNTestUtil.h"
#include "Random.h"
#include "TestUtil.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <string>
#include <vector>

using namespace nntest;

namespace
{

// DerivativesMatchFiniteDifferences loops over this list, so an activation code left out of it
// gets no derivative check there.
const int ALL_ACTIVATIONS[] = {ACTIVATION_ASIS, ACTIVATION_SIGMOID, ACTIVATION_TANH,
                               ACTIVATION_ELU, ACTIVATION_TWTANH, ACTIVATION_GELU};

// Evaluates the activation of a layer on the given values of x.
struct ActivationValues
{
    // Value, first and second derivative, with entry k belonging to the k-th x passed in.
    std::vector<real> f, f1, f2;
};

// Skips goForward: the values of x go straight into the bare outputs of a 1 x 1 layer whose batch
// is as long as xs, so no weight or bias plays a part. The three result arrays start out as the
// sentinel, which shows afterwards whether operateActivation wrote an entry.
ActivationValues evaluateActivation(int code, const std::vector<real>& xs, real sentinel = (real) 12345)
{
    const int n = (int) xs.size();
    NNLayer layer(1, 1, code, false, false);
    // Has to come before the arrays are touched, because a new layer has none until its batch size
    // is set.
    layer.setSizeOfBatch(n);
    ActivationValues v;
    v.f.assign(n, sentinel);
    for (int k = 0; k < n; ++k)
    {
        layer.getOutBare()[k] = xs[k];
        layer.getOutDrv1()[k] = sentinel;
        layer.getOutDrv2()[k] = sentinel;
    }
    layer.operateActivation(v.f.data());
    // The derivatives live in arrays of the local layer, so they are copied out before it goes
    // away.
    v.f1.assign(layer.getOutDrv1(), layer.getOutDrv1() + n);
    v.f2.assign(layer.getOutDrv2(), layer.getOutDrv2() + n);
    return v;
}

}  // namespace

// Values and both derivatives at the points that matter: clamps, kinks, zero.
TEST(NNLayerActivation, TableOfValues)
{
    const double e1 = std::exp(-1.0);
    // Sigmoid at -50, about 1.9e-22. That is tiny but still a normal number in single precision.
    const double s50 = 1.0 / (1.0 + std::exp(50.0));
    struct Row { int code; double x; double f, f1, f2; };
    // The twtanh rows follow from tanh(x) + 0.16 x: at -2 the linear part adds -0.32 and the slope
    // at zero is 1 + 0.16. The GELU rows follow from x times the normal distribution function,
    // with f'' = (2 - x^2) times the normal density, so at 1 it equals the density 0.24197. The
    // eLU row at -1e-3 uses expm1 as reference because exp(x) - 1 loses digits that close to zero.
    const Row rows[] = {
        {ACTIVATION_ASIS, -3.5, -3.5, 1.0, 0.0},
        {ACTIVATION_ASIS, 0.0, 0.0, 1.0, 0.0},
        {ACTIVATION_ASIS, 1.0e6, 1.0e6, 1.0, 0.0},
        {ACTIVATION_SIGMOID, -60.0, 0.0, 0.0, 0.0},
        {ACTIVATION_SIGMOID, 60.0, 1.0, 0.0, 0.0},
        {ACTIVATION_SIGMOID, -50.5, 0.0, 0.0, 0.0},
        {ACTIVATION_SIGMOID, 0.0, 0.5, 0.25, 0.0},
        // the bound itself still uses the formula
        {ACTIVATION_SIGMOID, -50.0, s50, (1.0 - s50) * s50, (1.0 - 2.0 * s50) * (1.0 - s50) * s50},
        {ACTIVATION_TANH, 0.0, 0.0, 1.0, 0.0},
        {ACTIVATION_TANH, 0.5, std::tanh(0.5), 1.0 - std::pow(std::tanh(0.5), 2),
         -2.0 * std::tanh(0.5) * (1.0 - std::pow(std::tanh(0.5), 2))},
        {ACTIVATION_TANH, 30.0, 1.0, 0.0, 0.0},
        {ACTIVATION_ELU, 0.0, 0.0, 1.0, 0.0},
        {ACTIVATION_ELU, -1.0, e1 - 1.0, e1, e1},
        {ACTIVATION_ELU, 2.5, 2.5, 1.0, 0.0},
        {ACTIVATION_ELU, -1.0e-3, std::expm1(-1.0e-3), std::exp(-1.0e-3), std::exp(-1.0e-3)},
        {ACTIVATION_TWTANH, 0.0, 0.0, 1.16, 0.0},
        {ACTIVATION_TWTANH, -2.0, std::tanh(-2.0) - 0.32, 1.16 - std::pow(std::tanh(2.0), 2),
         2.0 * std::tanh(2.0) * (1.0 - std::pow(std::tanh(2.0), 2))},
        {ACTIVATION_GELU, 0.0, 0.0, 0.5, 0.7978845608028654},
        {ACTIVATION_GELU, 1.0, 0.8413447460685429, 1.0833154705876864, 0.24197072451914337},
        {ACTIVATION_GELU, -2.0, -0.04550026389635842, -0.08523180107819692, -0.10798193302637613},
    };

    for (const Row& row : rows)
    {
        ActivationValues v = evaluateActivation(row.code, {(real) row.x});
        const double rel = tol(1e-13, 2e-6);
        // Rows that expect 0 depend on this absolute bound, since a bound relative to zero leaves
        // no room for rounding.
        const double abs = tol(1e-15, 1e-7);
        EXPECT_TRUE(near(v.f[0], row.f, rel, abs)) << "code " << row.code << " x " << row.x << " f " << v.f[0];
        EXPECT_TRUE(near(v.f1[0], row.f1, rel, abs)) << "code " << row.code << " x " << row.x << " f' " << v.f1[0];
        EXPECT_TRUE(near(v.f2[0], row.f2, rel, abs)) << "code " << row.code << " x " << row.x << " f'' " << v.f2[0];
    }

    // Below -50 the clamp gives exact zeros, at -50 the formula does not.
    ActivationValues s = evaluateActivation(ACTIVATION_SIGMOID, {(real) -50, (real) -50.01});
    // The table cannot tell the formula from the clamp at -50: 1.9e-22 and 0 both lie within its
    // absolute tolerance. Hence these strict comparisons with zero.
    EXPECT_GT(s.f[0], 0);
    EXPECT_GT(s.f1[0], 0);
    EXPECT_EQ(s.f[1], 0);
    EXPECT_EQ(s.f1[1], 0);
    EXPECT_EQ(s.f2[1], 0);

    // eLU: the linear branch starts at zero exactly; a value that is not a
    // number takes the exponential branch.
    ActivationValues e = evaluateActivation(ACTIVATION_ELU, {(real) 0, (real) NAN});
    EXPECT_EQ(e.f1[0], 1);
    // This is the check that tells the branches apart at zero. The exponential branch would give f
    // = 0 and f' = 1 as well, but f'' = exp(0) = 1.
    EXPECT_EQ(e.f2[0], 0);
    EXPECT_TRUE(std::isnan(e.f[1]));
    // f would be NaN on either branch. The derivatives decide it, because the linear branch would
    // give the constants 1 and 0.
    EXPECT_TRUE(std::isnan(e.f1[1]));
    EXPECT_TRUE(std::isnan(e.f2[1]));

    // asis: f' = 1 and f'' = 0 everywhere
    ActivationValues a = evaluateActivation(ACTIVATION_ASIS, {(real) -1e30, (real) -2, (real) 7, (real) 1e30});
    for (int k = 0; k < 4; ++k)
    {
        EXPECT_EQ(a.f1[k], 1);
        EXPECT_EQ(a.f2[k], 0);
    }
}

TEST(NNLayerActivation, TanhOfThePrecisionIsAccurate)
{
    // within 2 units in the last place of the build's real, over the range
    // where the activations live, around the switch at 0.625 and for tiny
    // arguments; exact at the special values
    double worst = 0.0;
    // The argument with the largest error so far, kept for the failure message.
    real at = ZERO;
    auto check = [&](real x) {
        const double ref = std::tanh((double) x);
        const real rounded = (real) ref;
        // Size of the last place, taken as the gap from the rounded reference to its neighbour in
        // the direction of 2. As tanh stays within -1 and 1, that neighbour differs from the value
        // and the gap is not zero. For negative values the step goes towards zero, so at -1 the
        // gap is half of that at 1, which makes the check stricter there.
        const double ulp = std::fabs((double) std::nextafter(rounded, (real) 2) - (double) rounded);
        const double err = std::fabs((double) nnmath_tanh(x) - ref) / ulp;
        if (err > worst)
        {
            worst = err;
            at = x;
        }
    };
    // Coarse sweep that also covers the flat ends, where the result has rounded to -1 or 1.
    for (double x = -50.0; x <= 50.0; x += 1.0e-3)
    {
        check((real) x);
    }
    // About 50000 points close together around 0.625, so that a jump between the two sides of the
    // switch would show up.
    for (double x = 0.6; x <= 0.65; x += 1.0e-6)
    {
        check((real) x);
    }
    // Growing by a factor instead of a fixed step gives each decade from 1e-30 up to 1 about the
    // same number of points, some 230. An even grid would miss nearly all of the tiny arguments.
    for (double x = 1.0e-30; x < 1.0; x *= 1.01)
    {
        check((real) x);
        check((real) -x);
    }
    // One check on the worst error replaces one per point, so a failure prints a single line that
    // names the argument.
    EXPECT_LE(worst, 2.0) << "at " << at;

    const real inf = std::numeric_limits<real>::infinity();
    EXPECT_EQ(nnmath_tanh(ZERO), ZERO);
    // -0 compares equal to 0, so the sign of zero has to be read from the sign bit.
    EXPECT_TRUE(std::signbit(nnmath_tanh(-ZERO)));
    EXPECT_EQ(nnmath_tanh(inf), ONE);
    EXPECT_EQ(nnmath_tanh(-inf), -ONE);
    // 1 - tanh(44) is about 1.2e-38, far below half a unit in the last place of 1 in either
    // precision, so the rounded result is exactly 1.
    EXPECT_EQ(nnmath_tanh((real) 44), ONE);
    EXPECT_TRUE(std::isnan(nnmath_tanh(std::numeric_limits<real>::quiet_NaN())));
}

TEST(NNLayerActivation, UnknownCodeWritesNothing)
{
    // -777 is exact in both precisions, so untouched entries can be compared with EXPECT_EQ.
    const real sentinel = (real) -777;
    // None of these is an activation code. They lie below, between or above plausible ones, and
    // operateActivation must leave the values and both derivative arrays alone for them.
    for (int code : {0, 7, -1, 100})
    {
        ActivationValues v = evaluateActivation(code, {(real) 0.3, (real) -2}, sentinel);
        for (int k = 0; k < 2; ++k)
        {
            EXPECT_EQ(v.f[k], sentinel) << code;
            EXPECT_EQ(v.f1[k], sentinel) << code;
            EXPECT_EQ(v.f2[k], sentinel) << code;
        }
    }
}

// Every value against the closed forms over a range, and both derivatives
// against central differences of the layer's own values.
TEST(NNLayerActivation, DerivativesMatchFiniteDifferences)
{
    // The grid steps by 0.173 from -6.05 and so misses zero itself, but its 36th point is 0.005,
    // close to the kink of eLU.
    std::vector<real> xs;
    for (double x = -6.05; x < 6.0; x += 0.173)
    {
        xs.push_back((real) x);
    }
    xs.push_back((real) 49.9);   // inside the sigmoid bounds, near them
    xs.push_back((real) -49.9);

    // The step balances two errors of a central difference: truncation grows like h^2, rounding
    // like the precision divided by h. With 1e-5 in double these are about 1e-10 and 1e-11; with
    // 1e-2 in single precision about 1e-4 and 6e-6. Changing h means checking the tolerances of
    // the difference checks below again.
    const double h = tol(1e-5, 1e-2);
    std::vector<real> xp(xs.size()), xm(xs.size());
    for (size_t k = 0; k < xs.size(); ++k)
    {
        xp[k] = xs[k] + (real) h;
        xm[k] = xs[k] - (real) h;
    }

    for (int code : ALL_ACTIVATIONS)
    {
        ActivationValues v = evaluateActivation(code, xs);
        ActivationValues vp = evaluateActivation(code, xp);
        ActivationValues vm = evaluateActivation(code, xm);

        for (size_t k = 0; k < xs.size(); ++k)
        {
            // Takes x back from the rounded array, so that the closed form is evaluated at the
            // very argument the layer saw.
            const double x = xs[k];
            double f, f1, f2;
            activationRef(code, x, &f, &f1, &f2);
            EXPECT_TRUE(near(v.f[k], f, tol(1e-13, 3e-6), tol(1e-15, 3e-7))) << code << " x " << x;
            EXPECT_TRUE(near(v.f1[k], f1, tol(1e-13, 3e-6), tol(1e-15, 3e-7))) << code << " x " << x;
            EXPECT_TRUE(near(v.f2[k], f2, tol(1e-12, 3e-6), tol(1e-15, 3e-7))) << code << " x " << x;

            // differences of the layer's own values, with the step taken
            // from the rounded arguments; not across the kink of eLU
            if (code == ACTIVATION_ELU && std::fabs(x) < 2 * h)
            {
                // Only the difference checks are skipped, the closed forms above have been
                // compared already. Near zero f'' jumps from 1 to 0, and a difference across the
                // jump gives something in between: with x = 0.005 and h = 0.01 it is about 0.25,
                // while the layer rightly returns 0.
                continue;
            }
            // The arguments were rounded to real, so their distance is not exactly 2h. Near 50
            // single precision numbers lie about 4e-6 apart, which is noticeable against a step of
            // 0.02.
            const double step = (double) xp[k] - (double) xm[k];
            const double d1 = ((double) vp.f[k] - (double) vm.f[k]) / step;
            // f'' is taken as one difference of f', not as a second difference of f, which would
            // divide the rounding error by h^2.
            const double d2 = ((double) vp.f1[k] - (double) vm.f1[k]) / step;
            EXPECT_TRUE(near(v.f1[k], d1, 0.0, tol(2e-9, 1e-3))) << code << " x " << x << " f' " << v.f1[k] << " fd " << d1;
            EXPECT_TRUE(near(v.f2[k], d2, 0.0, tol(2e-9, 1e-3))) << code << " x " << x << " f'' " << v.f2[k] << " fd " << d2;
        }
    }
}

namespace
{

// A layer with random weights and biases, its batch filled with random inputs.
struct LayerCase
{
    // Sizes of the layer, number of samples in the batch and activation code, in the order the
    // case table lists them.
    int nIn, nOut, batch, activation;
};

// Sets weights and biases but not the inputs; the caller fills those once the batch size is set.
// The weights are drawn before the biases, and swapping the two calls would change the numbers
// that a fixed seed gives.
void randomLayer(NNLayer& layer, std::mt19937& gen)
{
    const int nIn = layer.getNumInpNodes();
    const int nOut = layer.getNumOutNodes();
    fillUniform(layer.getWeight(), (long) nIn * nOut, gen, -0.9, 0.9);
    fillUniform(layer.getBias(), nOut, gen, -0.5, 0.5);
}

}  // namespace

// Forward, backward and double-backward passes against plain loops.
TEST(NNLayerPasses, MatchPlainLoops)
{
    // The small cases mix a batch of one, a single input and a single output, where a mix-up of
    // sizes or indices is most likely to show. The last one has 40 x 40 x 130 = 208000 products.
    const LayerCase cases[] = {
        {5, 3, 1, ACTIVATION_TANH},
        {3, 7, 4, ACTIVATION_GELU},
        {6, 2, 9, ACTIVATION_ELU},
        {1, 4, 3, ACTIVATION_SIGMOID},
        {4, 1, 5, ACTIVATION_TWTANH},
        {2, 2, 1, ACTIVATION_ASIS},
        {40, 40, 130, ACTIVATION_TWTANH},   // large enough for the threaded loops
    };

    std::mt19937 gen(11);
    for (const LayerCase& c : cases)
    {
        SCOPED_TRACE("nIn " + std::to_string(c.nIn) + " nOut " + std::to_string(c.nOut) +
                     " batch " + std::to_string(c.batch) + " activation " + std::to_string(c.activation));
        const int nIn = c.nIn, nOut = c.nOut, nB = c.batch;
        NNLayer layer(nIn, nOut, c.activation, true, false);
        // Has to run before randomLayer: it leaves the gradients at zero, which the reference sums
        // below start from, but it also draws its own weights, which would otherwise replace the
        // random ones.
        layer.initWeight(ONE, ZERO);
        randomLayer(layer, gen);
        layer.setSizeOfBatch(nB);
        ASSERT_EQ(layer.getSizeOfBatch(), nB);
        fillUniform(layer.getInpData(), (long) nIn * nB, gen, -1.5, 1.5);

        // These point into the layer's own arrays, so the reference loops use the same rounded
        // numbers as the layer. The input pointer is fetched after setSizeOfBatch, because a
        // change of size renews the arrays.
        const real* w = layer.peekWeight();
        const real* b = layer.peekBias();
        const real* u = layer.getInpData();
        const double rel = tol(1e-12, 2e-5), abs = tol(1e-13, 2e-6);

        // forward
        std::vector<real> y((size_t) nOut * nB);
        layer.goForward(y.data());
        std::vector<double> xRef((size_t) nOut * nB);
        for (int s = 0; s < nB; ++s)
        {
            for (int o = 0; o < nOut; ++o)
            {
                double x = 0;
                for (int i = 0; i < nIn; ++i)
                {
                    // Weights are stored output by output and inputs sample by sample. With 5
                    // inputs, the weight from input 3 to output 2 is at 2 * 5 + 3 = 13, and input
                    // 3 of sample 2 also lies at 13 in the batch.
                    x += (double) w[o * nIn + i] * (double) u[s * nIn + i];
                }
                x += b[o];
                xRef[s * nOut + o] = x;
                double f, f1, f2;
                activationRef(c.activation, x, &f, &f1, &f2);
                const int k = s * nOut + o;
                // ASSERT leaves the test at the first mismatch; the large case has 5200 outputs
                // and would flood the log otherwise.
                ASSERT_TRUE(near(layer.getOutBare()[k], x, rel, abs)) << k;
                ASSERT_TRUE(near(y[k], f, rel, abs)) << k;
                ASSERT_TRUE(near(layer.getOutDrv1()[k], f1, rel, abs)) << k;
                ASSERT_TRUE(near(layer.getOutDrv2()[k], f2, rel, abs)) << k;
            }
        }

        // backward, twice with the weight gradient: the gradients add up
        std::vector<double> wgRef((size_t) nIn * nOut, 0.0), bgRef(nOut, 0.0);
        // wgRef and bgRef live outside this loop while the input gradient is compared with the sum
        // of the current pass alone. This pins down the rule that weight and bias gradients
        // accumulate over calls and the input gradient is overwritten.
        for (int pass = 0; pass < 2; ++pass)
        {
            std::vector<real> g((size_t) nOut * nB);
            fillUniform(g.data(), (long) g.size(), gen, -1, 1);
            // goBackward works in place: g goes in as dL/dy and comes back as dL/dx, so the
            // original has to be kept for the reference.
            std::vector<real> g0 = g;
            layer.goBackward(g.data(), true, true);
            for (int s = 0; s < nB; ++s)
            {
                for (int o = 0; o < nOut; ++o)
                {
                    const int k = s * nOut + o;
                    const double gx = (double) g0[k] * (double) layer.getOutDrv1()[k];
                    ASSERT_TRUE(near(g[k], gx, rel, abs)) << k;
                    bgRef[o] += gx;
                    for (int i = 0; i < nIn; ++i)
                    {
                        // The gradient of a weight is its input times the dL/dx of its output,
                        // summed over the samples, not averaged.
                        wgRef[o * nIn + i] += (double) u[s * nIn + i] * gx;
                    }
                }
                for (int i = 0; i < nIn; ++i)
                {
                    double sum = 0;
                    for (int o = 0; o < nOut; ++o)
                    {
                        // Uses the g that the layer returned, already multiplied by f' and checked
                        // above, so this compares the product with the transposed weights alone.
                        sum += (double) w[o * nIn + i] * (double) g[s * nOut + o];
                    }
                    ASSERT_TRUE(near(layer.getInpGrad()[s * nIn + i], sum, rel, abs));
                }
            }
        }
        for (int k = 0; k < nIn * nOut; ++k)
        {
            // The absolute tolerance grows with the batch, because each entry is a sum over all
            // samples and collects their rounding errors.
            ASSERT_TRUE(near(layer.peekWeightGrad()[k], wgRef[k], rel, abs * nB)) << k;
        }
        for (int o = 0; o < nOut; ++o)
        {
            ASSERT_TRUE(near(layer.peekBiasGrad()[o], bgRef[o], rel, abs * nB)) << o;
        }

        // backward without targets only multiplies by f'
        {
            std::vector<real> inpGradBefore(layer.getInpGrad(), layer.getInpGrad() + (size_t) nIn * nB);
            std::vector<real> wgBefore(layer.peekWeightGrad(), layer.peekWeightGrad() + nIn * nOut);
            std::vector<real> g((size_t) nOut * nB);
            fillUniform(g.data(), (long) g.size(), gen, -1, 1);
            std::vector<real> g0 = g;
            layer.goBackward(g.data(), false, false);
            for (size_t k = 0; k < g.size(); ++k)
            {
                // A single product in the build's own precision, so the result must match exactly
                // and not just closely.
                ASSERT_EQ(g[k], g0[k] * layer.getOutDrv1()[k]);
            }
            // Compared byte by byte with the copies taken before the call: with both flags off,
            // neither the input gradient nor the weight gradient may be touched.
            ASSERT_EQ(0, memcmp(inpGradBefore.data(), layer.getInpGrad(), sizeof(real) * inpGradBefore.size()));
            ASSERT_EQ(0, memcmp(wgBefore.data(), layer.peekWeightGrad(), sizeof(real) * wgBefore.size()));
        }

        // clearing
        layer.initWeightGrad();
        // The cleared gradients are also the starting point of the double backward check that
        // follows.
        for (int k = 0; k < nIn * nOut; ++k)
        {
            ASSERT_EQ(layer.peekWeightGrad()[k], 0);
        }
        for (int o = 0; o < nOut; ++o)
        {
            ASSERT_EQ(layer.peekBiasGrad()[o], 0);
        }

        // double backward: weightGrad += v (x) dE/dx, biases untouched, then
        // the forward derivative along v
        {
            std::vector<real> v((size_t) nIn * nB), d((size_t) nOut * nB);
            fillUniform(v.data(), (long) v.size(), gen, -1, 1);
            fillUniform(d.data(), (long) d.size(), gen, -1, 1);
            // goDoubleBackward takes v from the input gradient array and not as an argument, so v
            // has to be placed there before the call.
            memcpy(layer.getInpGrad(), v.data(), sizeof(real) * v.size());
            std::vector<real> d0 = d;
            layer.goDoubleBackward(d.data(), false);
            // With the flag off, the call adds to the weight gradient but leaves d alone. That
            // allows the second call to start from the same d.
            ASSERT_EQ(0, memcmp(d.data(), d0.data(), sizeof(real) * d.size()));
            layer.goDoubleBackward(d.data(), true);
            for (int o = 0; o < nOut; ++o)
            {
                ASSERT_EQ(layer.peekBiasGrad()[o], 0);
                for (int i = 0; i < nIn; ++i)
                {
                    double sum = 0;
                    for (int s = 0; s < nB; ++s)
                    {
                        sum += (double) v[s * nIn + i] * (double) d0[s * nOut + o];
                    }
                    // Twice the sum, because both calls above added the same product of v and d0.
                    ASSERT_TRUE(near(layer.peekWeightGrad()[o * nIn + i], 2 * sum, rel, abs * nB));
                }
            }
            for (int s = 0; s < nB; ++s)
            {
                for (int o = 0; o < nOut; ++o)
                {
                    double sum = 0;
                    for (int i = 0; i < nIn; ++i)
                    {
                        sum += (double) w[o * nIn + i] * (double) v[s * nIn + i];
                    }
                    // The derivative of the outputs along v is f' times W v. The bias does not
                    // appear, as it is constant in the inputs.
                    sum *= (double) layer.getOutDrv1()[s * nOut + o];
                    ASSERT_TRUE(near(d[s * nOut + o], sum, rel, abs));
                }
            }
        }
    }
}

namespace
{

// Two chained layers and the loss L = sum_s sum_o (t[s][o] y[s][o] + y[s][o]^2 / 2)
// of the second layer's output y.
struct Chain
{
    NNLayer first;
    NNLayer second;
    std::vector<real> target;
    std::vector<real> out;

    // The order matters: initWeight comes before randomLayer, which overwrites the drawn weights,
    // and the batch size is set before the input array is filled. The hidden size is the output
    // count of the first layer and the input count of the second.
    Chain(int nIn, int nHid, int nOut, int act1, int act2, int batch, std::mt19937& gen)
        : first(nIn, nHid, act1, true, false), second(nHid, nOut, act2, true, false)
    {
        first.initWeight(ONE, ZERO);
        second.initWeight(ONE, ZERO);
        randomLayer(first, gen);
        randomLayer(second, gen);
        first.setSizeOfBatch(batch);
        second.setSizeOfBatch(batch);
        fillUniform(first.getInpData(), (long) nIn * batch, gen, -1, 1);
        target.resize((size_t) nOut * batch);
        fillUniform(target.data(), (long) target.size(), gen, -1, 1);
        out.resize(target.size());
    }

    double loss()
    {
        // The first layer writes its output directly into the input array of the second. Anything
        // placed there by hand is lost on the next call.
        first.goForward(second.getInpData());
        // Both passes run anew on each call, so a weight, bias or input changed from outside takes
        // effect. They also renew the derivatives that goBackward multiplies by.
        second.goForward(out.data());
        double sum = 0;
        for (size_t k = 0; k < out.size(); ++k)
        {
            sum += (double) target[k] * out[k] + 0.5 * (double) out[k] * out[k];
        }
        return sum;
    }

    void gradient()
    {
        // Run for its side effects: it fills out and the activation derivatives for the current
        // parameters. Without it the backward passes would use those of an earlier state.
        loss();
        // goBackward adds to the weight gradients, so a second call of gradient() would return
        // doubled values without this.
        first.initWeightGrad();
        second.initWeightGrad();
        std::vector<real> g(out.size());
        for (size_t k = 0; k < out.size(); ++k)
        {
            // dL/dy of the loss above. With t = 0.5 and y = 2 the loss term is 1 + 2 = 3 and its
            // derivative is 0.5 + 2 = 2.5.
            g[k] = target[k] + out[k];
        }
        second.goBackward(g.data(), true, true);
        // The input gradient of the second layer is dL/dy of the first. As goBackward works in
        // place, that array holds the first layer's dL/dx afterwards.
        first.goBackward(second.getInpGrad(), true, true);
    }
};

// Central difference of f along one real, with Richardson extrapolation in
// the double build.
template <typename F>
double centralDifference(real* param, double h, F f)
{
    const real saved = *param;
    auto diff = [&](double step) {
        *param = (real) (saved + step);
        const double up = f();
        // Measures the step really taken after rounding to real, which can differ from the one
        // asked for. The sum of both steps is the divisor below.
        const double stepUp = (double) *param - (double) saved;
        *param = (real) (saved - step);
        const double down = f();
        const double stepDown = (double) saved - (double) *param;
        *param = saved;
        return (up - down) / (stepUp + stepDown);
    };
    if (IS_DOUBLE)
    {
        // The h^2 error of the half step is a quarter of that of the full step, so this
        // combination cancels it. For x^3 at 1 with h = 0.1 the differences are 3.01 and 3.0025,
        // and (4 * 3.0025 - 3.01) / 3 gives exactly 3.
        return (4.0 * diff(0.5 * h) - diff(h)) / 3.0;
    }
    // In single precision rounding dominates, and a halved step would double it, so the plain
    // difference is used.
    return diff(h);
}

}  // namespace

// Gradients of weights, biases and inputs of a chain of two layers against
// central differences of the loss.
TEST(NNLayerPasses, GradientsMatchFiniteDifferences)
{
    struct Case { int nIn, nHid, nOut, act1, act2, batch; };
    // Between them the pairs use all six activations, with batches of one and of several samples.
    const Case cases[] = {
        {3, 5, 2, ACTIVATION_TANH, ACTIVATION_ASIS, 1},
        {3, 5, 2, ACTIVATION_GELU, ACTIVATION_SIGMOID, 6},
        {4, 2, 3, ACTIVATION_TWTANH, ACTIVATION_TANH, 1},
        {4, 2, 3, ACTIVATION_SIGMOID, ACTIVATION_GELU, 5},
        {2, 6, 1, ACTIVATION_ELU, ACTIVATION_TWTANH, 7},
    };

    std::mt19937 gen(23);
    for (const Case& c : cases)
    {
        SCOPED_TRACE("case " + std::to_string(c.nIn) + "x" + std::to_string(c.nHid) + "x" +
                     std::to_string(c.nOut) + " batch " + std::to_string(c.batch));
        Chain chain(c.nIn, c.nHid, c.nOut, c.act1, c.act2, c.batch, gen);
        chain.gradient();

        // Larger steps than in the activation test: the extrapolation in double leaves an error of
        // order h^4, about 1e-12 here, and in single precision the loss needs a wide step to stand
        // out from rounding.
        const double h = tol(1e-3, 3e-2);
        const double rel = tol(1e-8, 2e-2), abs = tol(1e-9, 2e-3);
        auto f = [&]() { return chain.loss(); };

        NNLayer* layers[2] = {&chain.first, &chain.second};
        for (NNLayer* layer : layers)
        {
            const int nW = layer->getNumInpNodes() * layer->getNumOutNodes();
            // Holds the analytic gradients for the unshifted parameters while the loop below
            // shifts the weights one at a time.
            std::vector<real> wg(layer->peekWeightGrad(), layer->peekWeightGrad() + nW);
            std::vector<real> bg(layer->peekBiasGrad(), layer->peekBiasGrad() + layer->getNumOutNodes());
            for (int k = 0; k < nW; ++k)
            {
                const double fd = centralDifference(&layer->getWeight()[k], h, f);
                EXPECT_TRUE(near(wg[k], fd, rel, abs)) << "weight " << k << ": " << wg[k] << " vs " << fd;
            }
            for (int o = 0; o < layer->getNumOutNodes(); ++o)
            {
                const double fd = centralDifference(&layer->getBias()[o], h, f);
                EXPECT_TRUE(near(bg[o], fd, rel, abs)) << "bias " << o << ": " << bg[o] << " vs " << fd;
            }
        }

        // inputs: the first layer's inpGrad
        chain.gradient();
        const int nU = c.nIn * c.batch;
        std::vector<real> ug(chain.first.getInpGrad(), chain.first.getInpGrad() + nU);
        for (int k = 0; k < nU; ++k)
        {
            // This works for the first layer because loss() leaves its inputs as they are. The
            // inputs of the second layer could not be tested this way, as the forward pass
            // overwrites them.
            const double fd = centralDifference(&chain.first.getInpData()[k], h, f);
            EXPECT_TRUE(near(ug[k], fd, rel, abs)) << "input " << k << ": " << ug[k] << " vs " << fd;
        }
    }
}

TEST(NNLayerBatch, SizeOfBatchKeepsOrRenewsArrays)
{
    NNLayer layer(3, 2, ACTIVATION_TANH, false, false);
    // Before a batch size is set the count is 0 and the array getters return null, so callers must
    // set it before they use the arrays.
    EXPECT_EQ(layer.getSizeOfBatch(), 0);
    EXPECT_EQ(layer.getInpData(), nullptr);
    EXPECT_EQ(layer.getOutDrv2(), nullptr);

    layer.setSizeOfBatch(4);
    EXPECT_EQ(layer.getSizeOfBatch(), 4);
    real* arrays[5] = {layer.getInpData(), layer.getInpGrad(), layer.getOutBare(),
                       layer.getOutDrv1(), layer.getOutDrv2()};
    for (real* a : arrays)
    {
        ASSERT_NE(a, nullptr);
    }
    // 3 inputs times 4 samples make 12 input entries, and 2 outputs times 4 samples the 8 bare
    // outputs below.
    for (int k = 0; k < 12; ++k)
    {
        layer.getInpData()[k] = (real) k;
        layer.getInpGrad()[k] = (real) -k;
    }
    for (int k = 0; k < 8; ++k)
    {
        layer.getOutBare()[k] = (real) (2 * k);
    }

    // the same size keeps the arrays and their contents
    layer.setSizeOfBatch(4);
    // Equal pointers show that nothing was allocated anew. Callers may therefore keep them as long
    // as the batch size stays the same.
    EXPECT_EQ(layer.getInpData(), arrays[0]);
    EXPECT_EQ(layer.getInpGrad(), arrays[1]);
    EXPECT_EQ(layer.getOutBare(), arrays[2]);
    EXPECT_EQ(layer.getOutDrv1(), arrays[3]);
    EXPECT_EQ(layer.getOutDrv2(), arrays[4]);
    for (int k = 0; k < 12; ++k)
    {
        EXPECT_EQ(layer.getInpData()[k], (real) k);
        EXPECT_EQ(layer.getInpGrad()[k], (real) -k);
    }
    EXPECT_EQ(layer.getOutBare()[7], (real) 14);

    // another size gives arrays of that size: a full pass touches them all
    layer.setSizeOfBatch(1000);
    EXPECT_EQ(layer.getSizeOfBatch(), 1000);
    std::mt19937 gen(5);
    fillUniform(layer.getWeight(), 6, gen, -1, 1);
    fillUniform(layer.getBias(), 2, gen, -1, 1);
    fillUniform(layer.getInpData(), 3000, gen, -1, 1);
    std::vector<real> out(2000);
    layer.goForward(out.data());
    std::vector<real> g(2000, ONE);
    // This layer was built as not learnable, so the pass is run for the input gradient alone.
    layer.goBackward(g.data(), true, false);
    // The last entries of both arrays: 3 x 1000 inputs and 2 x 1000 outputs.
    EXPECT_TRUE(std::isfinite(layer.getInpGrad()[2999]));
    EXPECT_TRUE(std::isfinite(out[1999]));
}

TEST(NNLayerWeights, InitialDrawsAndArrays)
{
    random_init();
    struct Case { int nIn, nOut, activation; double w0; double factor; };
    // The factor is sigma divided by weight0. The tanh, asis, sigmoid and twtanh rows fit sqrt(1 /
    // nIn), so 9 inputs give 1/3; the eLU and GELU rows fit sqrt(2 / nIn), so 8 inputs give 0.5.
    // The unknown code gets 0.01, which makes sigma 2 * 0.01 = 0.02 there.
    const Case cases[] = {
        {1, 4, ACTIVATION_TANH, 0.7, 1.0},            // sigma = weight0
        {4, 3, ACTIVATION_ELU, 1.3, std::sqrt(0.5)},   // sigma = weight0 sqrt(0.5)
        {3, 1, ACTIVATION_TANH, 1.0, std::sqrt(1.0 / 3.0)},  // odd count
        {8, 5, ACTIVATION_GELU, 2.0, 0.5},
        {4, 2, ACTIVATION_ASIS, 1.0, 0.5},
        {9, 3, ACTIVATION_SIGMOID, 1.0, 1.0 / 3.0},
        {16, 1, ACTIVATION_TWTANH, 3.0, 0.25},
        {5, 5, 9, 2.0, 0.01},                          // unknown code
    };

    for (const Case& c : cases)
    {
        SCOPED_TRACE("nIn " + std::to_string(c.nIn) + " activation " + std::to_string(c.activation));
        const int n = c.nIn * c.nOut;
        NNLayer layer(c.nIn, c.nOut, c.activation, true, true);
        // Seeded right before the draws, so that the same seed can replay them below. A draw added
        // in between would shift the sequence and fail the test.
        srand(4242);
        layer.initWeight((real) c.w0, (real) 0.25);
        EXPECT_EQ(layer.getWeight0(), (real) c.w0);
        EXPECT_EQ(layer.getBias0(), (real) 0.25);

        // replay the draws: pairs of normal numbers in index order, the last
        // weight of an odd count taking the second number of the last pair
        srand(4242);
        std::vector<real> z;
        for (int i = 0; i < n; i += 2)
        {
            real z1, z2;
            random_gauss(&z1, &z2);
            z.push_back(z1);
            z.push_back(z2);
        }
        // With 3 weights the replay makes two pairs, z[0] to z[3]. The last weight uses z[3] and
        // z[2] is dropped.
        if (n % 2 == 1)
        {
            z[n - 1] = z[n];
        }
        const double sigma = c.w0 * c.factor;
        for (int k = 0; k < n; ++k)
        {
            EXPECT_TRUE(near(layer.peekWeight()[k], sigma * (double) z[k], tol(1e-15, 1e-6), 0.0))
                << k << ": " << layer.peekWeight()[k] << " vs " << sigma * z[k];
        }
        for (int o = 0; o < c.nOut; ++o)
        {
            EXPECT_EQ(layer.peekBias()[o], (real) 0.25);
            EXPECT_EQ(layer.peekBiasGrad()[o], 0);
        }
        for (int k = 0; k < n; ++k)
        {
            EXPECT_EQ(layer.peekWeightGrad()[k], 0);
        }

        // a second call re-draws and clears without new arrays
        const real* wg = layer.peekWeightGrad();
        // Marks both gradients as non-zero, so that the zeros checked after the next call must
        // come from that call.
        layer.getWeightGrad()[0] = ONE;
        layer.getBiasGrad()[0] = ONE;
        std::vector<real> before(layer.peekWeight(), layer.peekWeight() + n);
        layer.initWeight((real) c.w0, (real) -1);
        EXPECT_EQ(layer.peekWeightGrad(), wg);
        EXPECT_EQ(layer.peekWeightGrad()[0], 0);
        EXPECT_EQ(layer.peekBiasGrad()[0], 0);
        EXPECT_EQ(layer.peekBias()[0], -1);
        // The generator has moved on since the replay, so the second call has to give other
        // weights.
        EXPECT_NE(0, memcmp(before.data(), layer.peekWeight(), sizeof(real) * n));
    }

    // a layer that is not learnable keeps no gradients
    NNLayer fixed(3, 2, ACTIVATION_TANH, false, true);
    fixed.initWeight(ONE, ZERO);
    // Such a layer returns null even after initWeight, so code that reads the gradients has to
    // know that the layer is learnable.
    EXPECT_EQ(fixed.peekWeightGrad(), nullptr);
    EXPECT_EQ(fixed.peekBiasGrad(), nullptr);
}

namespace
{

// Plain Adam in double precision.
struct AdamRef
{
    // Running means of the gradient and of its square, one entry for each parameter.
    std::vector<double> m, v;
    // Powers of the two betas up to the current step, multiplied up by one factor per call.
    double pow1 = 1, pow2 = 1;

    void step(std::vector<double>& w, const std::vector<double>& g, double alpha0, double b1, double b2)
    {
        // The first call sets the size and starts from zero moments, so one object serves one
        // parameter array for its whole life.
        if (m.empty())
        {
            m.assign(w.size(), 0.0);
            v.assign(w.size(), 0.0);
        }
        // The powers are raised before they are used; otherwise the first step would divide by 1 -
        // 1 = 0.
        pow1 *= b1;
        pow2 *= b2;
        for (size_t k = 0; k < w.size(); ++k)
        {
            m[k] = b1 * m[k] + (1 - b1) * g[k];
            v[k] = (1 - b2) * g[k] * g[k] + b2 * v[k];
            // Dividing by 1 - power corrects for the start at zero. On a first step with g = 2 and
            // betas 0.9 and 0.999, m is 0.2 and becomes 2, v is 0.004 and becomes 4, and w moves
            // by alpha0 * 2 / 2 = alpha0. The 1e-8 avoids 0 / 0 when the gradient is zero.
            w[k] -= (m[k] / (1 - pow1)) * alpha0 / (std::sqrt(std::max(0.0, v[k] / (1 - pow2))) + 1e-8);
        }
    }
};

}  // namespace

TEST(NNLayerWeights, AdamSteps)
{
    const int nIn = 3, nOut = 4, n = nIn * nOut;
    const double weight0 = 0.5, alpha = 0.01, b1 = 0.9, b2 = 0.999;
    NNLayer layer(nIn, nOut, ACTIVATION_TANH, true, true);
    layer.initWeight((real) weight0, (real) 0.1);

    std::mt19937 gen(3);
    // The reference starts from the layer's rounded values and goes on in double, so later
    // differences come from the updates alone.
    std::vector<double> w(layer.peekWeight(), layer.peekWeight() + n);
    std::vector<double> b(layer.peekBias(), layer.peekBias() + nOut);
    // Two objects, because weights and biases have their own moments, and each object raises its
    // powers once per step.
    AdamRef refW, refB;

    for (int step = 0; step < 4; ++step)
    {
        fillUniform(layer.getWeightGrad(), n, gen, -2, 2);
        fillUniform(layer.getBiasGrad(), nOut, gen, -2, 2);
        layer.getWeightGrad()[1] = 0;   // a zero gradient stays put on the first step
        std::vector<double> gw(layer.peekWeightGrad(), layer.peekWeightGrad() + n);
        std::vector<double> gb(layer.peekBiasGrad(), layer.peekBiasGrad() + nOut);
        std::vector<real> before(layer.peekWeight(), layer.peekWeight() + n);

        layer.updateWeight((real) alpha, (real) b1, (real) b2);
        // The effective rate is alpha times weight0, here 0.01 * 0.5 = 0.005, and it holds for the
        // biases too.
        refW.step(w, gw, alpha * weight0, b1, b2);
        refB.step(b, gb, alpha * weight0, b1, b2);

        // the gradients are left as they were
        for (int k = 0; k < n; ++k)
        {
            EXPECT_EQ(layer.peekWeightGrad()[k], (real) gw[k]);
        }

        if (step == 0)
        {
            // from zero moments each parameter moves by about alpha0 sign(g)
            for (int k = 0; k < n; ++k)
            {
                const double moved = (double) before[k] - (double) layer.peekWeight()[k];
                if (k == 1)
                {
                    // With a zero gradient both moments are still zero, so the step is 0 / 1e-8 =
                    // 0 and the weight does not change at all. In later steps the reference covers
                    // this weight.
                    EXPECT_EQ(moved, 0.0);
                }
                else
                {
                    // The size of the gradient cancels on the first step, which leaves 0.005 with
                    // its sign. The 1e-8 in the divisor shifts this by far less than the tolerance
                    // unless the gradient is tiny.
                    EXPECT_NEAR(moved, alpha * weight0 * (gw[k] > 0 ? 1 : -1), 1e-6);
                }
            }
        }

        for (int k = 0; k < n; ++k)
        {
            EXPECT_NEAR(layer.peekWeight()[k], w[k], tol(1e-14, 2e-6)) << "step " << step << " weight " << k;
        }
        for (int o = 0; o < nOut; ++o)
        {
            EXPECT_NEAR(layer.peekBias()[o], b[o], tol(1e-14, 2e-6)) << "step " << step << " bias " << o;
        }
    }

    // a new initWeight restarts the moments and the powers of the betas
    layer.initWeight((real) weight0, ZERO);
    std::vector<real> before(layer.peekWeight(), layer.peekWeight() + n);
    for (int k = 0; k < n; ++k)
    {
        // Gradients of very different size must move the weights by the same 0.005, which holds
        // just for a first step. Moments or powers left from the four steps above would give other
        // distances.
        layer.getWeightGrad()[k] = (real) (k % 2 == 0 ? 3 : -0.5);
    }
    layer.updateWeight((real) alpha, (real) b1, (real) b2);
    for (int k = 0; k < n; ++k)
    {
        const double moved = (double) before[k] - (double) layer.peekWeight()[k];
        EXPECT_NEAR(moved, alpha * weight0 * (k % 2 == 0 ? 1 : -1), 1e-6) << k;
    }
}

namespace
{

std::string goldenPath()
{
    // Each precision has its own expected text, as the values are rounded differently.
    return std::string(TEST_DATA_DIR) + (IS_DOUBLE ? "/nnlayer_weight_double.txt" : "/nnlayer_weight_float.txt");
}

// A 3 x 5 layer with values that every machine rounds alike.
void fillGoldenLayer(NNLayer& layer)
{
    const real scales[5] = {(real) 1e-3, (real) 0.1, ONE, (real) 10, (real) 1e5};
    for (int k = 0; k < 15; ++k)
    {
        // The scale goes with the input index, since a row has 5 weights. This spreads the
        // magnitudes from about 3e-4 to 2e5, includes an exact zero at k = 7, and the division by
        // 3 gives values with no short decimal form.
        layer.getWeight()[k] = ((real) (k - 7) / (real) 3) * scales[k % 5];
    }
    layer.getBias()[0] = (real) 1.5;
    layer.getBias()[1] = (real) -2.25e-3;
    layer.getBias()[2] = ONE / (real) 7;
}

std::string printed(const NNLayer& layer, bool withBias)
{
    FILE* fp = tmpfile();
    layer.printWeight(fp, withBias);
    // After the writing, the position in the file is the length of the text.
    const long size = ftell(fp);
    // Besides going back to the start, this is required by C between writing to a stream and
    // reading from it.
    rewind(fp);
    std::string text((size_t) size, '\0');
    EXPECT_EQ(fread(&text[0], 1, (size_t) size, fp), (size_t) size);
    fclose(fp);
    return text;
}

}  // namespace

TEST(NNLayerText, PrintMatchesGoldenTextAndReadsBackExactly)
{
    NNLayer layer(5, 3, ACTIVATION_TANH, false, false);
    fillGoldenLayer(layer);

    const std::string golden = testutil::readFile(goldenPath());
    // Stops here if the file is absent or empty, so that the message shows the path instead of a
    // long text difference.
    ASSERT_FALSE(golden.empty()) << goldenPath();
    const std::string withBias = printed(layer, true);
    EXPECT_EQ(withBias, golden);

    // without biases: the weight block alone, 8 and 7 values
    const std::string noBias = printed(layer, false);
    // The text without biases must be an exact beginning of the full one, so the flag may add the
    // bias part but not alter the weights.
    EXPECT_EQ(noBias, golden.substr(0, noBias.size()));
    int lines = 0;
    for (char ch : noBias)
    {
        lines += ch == '\n';
    }
    EXPECT_EQ(lines, 2);
    EXPECT_EQ(std::count(withBias.begin(), withBias.end(), '\n'), 3);
    // At least one line ends with a blank before the line break. Trimming it would change the text
    // format.
    EXPECT_NE(withBias.find(" \n"), std::string::npos);

    // reading it back gives every value exactly
    FILE* fp = fopen(goldenPath().c_str(), "r");
    ASSERT_NE(fp, nullptr);
    NNLayer copy(5, 3, ACTIVATION_TANH, false, false);
    copy.scanWeight(fp, true);
    fclose(fp);
    // Compares bytes, so the printed digits must be enough to restore each value to the last bit.
    EXPECT_EQ(0, memcmp(copy.peekWeight(), layer.peekWeight(), sizeof(real) * 15));
    EXPECT_EQ(0, memcmp(copy.peekBias(), layer.peekBias(), sizeof(real) * 3));

    // random values make the round trip too
    std::mt19937 gen(99);
    NNLayer big(13, 7, ACTIVATION_GELU, false, false);
    // Weights and biases come from ranges far apart in size, so the number of digits has to
    // suffice for large and small values alike.
    fillUniform(big.getWeight(), 91, gen, -1e3, 1e3);
    fillUniform(big.getBias(), 7, gen, -1e-4, 1e-4);
    NNLayer bigCopy(13, 7, ACTIVATION_GELU, false, false);
    FILE* tp = tmpfile();
    big.printWeight(tp, true);
    rewind(tp);
    bigCopy.scanWeight(tp, true);
    fclose(tp);
    EXPECT_EQ(0, memcmp(bigCopy.peekWeight(), big.peekWeight(), sizeof(real) * 91));
    EXPECT_EQ(0, memcmp(bigCopy.peekBias(), big.peekBias(), sizeof(real) * 7));
}

TEST(NNLayerText, ScanIgnoresLinesAndLeavesTheRest)
{
    FILE* fp = tmpfile();
    // Values split over lines at odd places, with an empty line and extra blanks. The first ten
    // are the 2 x 5 weights, and the next five, 11 to 99, are the biases.
    fputs("1.5\n\n -2 3e-1   4\n5\n6 7 8 9 10\n  11 12 13.25\n14 99\n", fp);
    rewind(fp);
    NNLayer layer(2, 5, ACTIVATION_TANH, false, false);
    layer.scanWeight(fp, true);
    const double expect[15] = {1.5, -2, 0.3, 4, 5, 6, 7, 8, 9, 10};
    for (int k = 0; k < 10; ++k)
    {
        EXPECT_EQ(layer.peekWeight()[k], (real) expect[k]);
    }
    EXPECT_EQ(layer.peekBias()[0], (real) 11);
    EXPECT_EQ(layer.peekBias()[4], (real) 99);
    fclose(fp);

    // without biases the next values stay for the caller
    fp = tmpfile();
    fputs("1 2 3 4 5 6 7 8 9 10 77\n", fp);
    rewind(fp);
    layer.scanWeight(fp, false);
    EXPECT_EQ(layer.peekWeight()[9], 10);
    // Still the bias from the first scan: without the flag the biases keep their old values.
    EXPECT_EQ(layer.peekBias()[0], (real) 11);
    real next = 0;
    // Reading goes on right after the tenth weight, so scanWeight must not swallow the rest of the
    // line.
    EXPECT_EQ(fscanf(fp, REAL_SCAN, &next), 1);
    EXPECT_EQ(next, 77);
    fclose(fp);
}

TEST(NNLayerWeights, ProjectWeightFrom)
{
    NNLayer src(4, 2, ACTIVATION_TANH, false, false);
    for (int k = 0; k < 8; ++k)
    {
        // Output 0 of the source holds 10 to 13 and output 1 holds 14 to 17, so a value tells
        // where it came from.
        src.getWeight()[k] = (real) (10 + k);
    }
    src.getBias()[0] = (real) -1;
    src.getBias()[1] = (real) -2;

    // map: source input 0 -> 2, 1 dropped (-1), 2 -> 0, 3 dropped (out of range)
    NNLayer dst(3, 2, ACTIVATION_TANH, false, false);
    for (int k = 0; k < 6; ++k)
    {
        // Negative start values mark the target weights that the projection leaves alone.
        dst.getWeight()[k] = (real) -(k + 1);
    }
    int map[4] = {2, -1, 0, 3};
    dst.projectWeightFrom(&src, map);
    // Target input 0 takes source input 2, giving 12 and 16, and target input 2 takes source input
    // 0, giving 10 and 14. Nothing maps to target input 1, so -2 and -5 stay.
    const real expect[6] = {12, -2, 10, 16, -5, 14};
    for (int k = 0; k < 6; ++k)
    {
        EXPECT_EQ(dst.peekWeight()[k], expect[k]) << k;
    }
    // The biases are copied as a whole, whatever the map says.
    EXPECT_EQ(dst.peekBias()[0], -1);
    EXPECT_EQ(dst.peekBias()[1], -2);

    // two sources on one target: the larger source index wins
    int dup[4] = {1, 1, -5, 1};
    dst.projectWeightFrom(&src, dup);
    // Source inputs 0, 1 and 3 all go to target input 1. The last one wins, with 13 for output 0
    // and 17 for output 1.
    EXPECT_EQ(dst.peekWeight()[1], 13);
    EXPECT_EQ(dst.peekWeight()[4], 17);

    // equal inputs and the identity map copy the layer exactly
    std::mt19937 gen(8);
    NNLayer a(40, 30, ACTIVATION_GELU, false, false), b(40, 30, ACTIVATION_GELU, false, false);
    fillUniform(a.getWeight(), 1200, gen, -1, 1);
    fillUniform(a.getBias(), 30, gen, -1, 1);
    std::vector<int> ident(40);
    for (int i = 0; i < 40; ++i)
    {
        ident[i] = i;
    }
    b.projectWeightFrom(&a, ident.data());
    EXPECT_EQ(0, memcmp(a.peekWeight(), b.peekWeight(), sizeof(real) * 1200));
    EXPECT_EQ(0, memcmp(a.peekBias(), b.peekBias(), sizeof(real) * 30));
}

TEST(NNLayerWeights, RescaleKeepsBareOutputs)
{
    std::mt19937 gen(17);
    NNLayer layer(6, 4, ACTIVATION_TANH, false, false);
    fillUniform(layer.getWeight(), 24, gen, -1, 1);
    fillUniform(layer.getBias(), 4, gen, -1, 1);

    // the same normalisation changes nothing
    std::vector<real> w0(layer.peekWeight(), layer.peekWeight() + 24);
    std::vector<real> b0(layer.peekBias(), layer.peekBias() + 4);
    layer.rescaleWeight((real) 0.3, (real) 2.5, (real) 0.3, (real) 2.5);
    // Compared bit by bit: with equal old and new values the rescaling may not even add rounding
    // errors.
    EXPECT_EQ(0, memcmp(w0.data(), layer.peekWeight(), sizeof(real) * 24));
    EXPECT_EQ(0, memcmp(b0.data(), layer.peekBias(), sizeof(real) * 4));

    // another one keeps x for any raw descriptor vector
    const double oldAve = 0.3, oldDev = 2.5, newAve = -1.1, newDev = 0.7;
    // For x to stay the same, each weight must be scaled by newDev / oldDev = 0.28, and the bias
    // must gain (newAve - oldAve) / oldDev = -0.56 times the sum of the old weights of its output.
    // w0 and b0 still hold the old state, as the call before changed nothing.
    layer.rescaleWeight((real) oldAve, (real) oldDev, (real) newAve, (real) newDev);
    for (int trial = 0; trial < 5; ++trial)
    {
        std::vector<double> g(6);
        for (double& v : g)
        {
            v = std::uniform_real_distribution<double>(-3, 3)(gen);
        }
        for (int o = 0; o < 4; ++o)
        {
            double before = b0[o], after = layer.peekBias()[o];
            for (int i = 0; i < 6; ++i)
            {
                // x from the raw values g under the old normalisation; the next line does the same
                // with the new weights and the new normalisation.
                before += (double) w0[o * 6 + i] * (g[i] - oldAve) / oldDev;
                after += (double) layer.peekWeight()[o * 6 + i] * (g[i] - newAve) / newDev;
            }
            EXPECT_NEAR(after, before, tol(1e-12, 2e-5)) << o;
        }
    }
}

TEST(NNLayerWeights, ExchangeOnOneProcessChangesNothing)
{
    std::mt19937 gen(2);
    NNLayer layer(3, 2, ACTIVATION_TANH, true, false);
    layer.initWeight(ONE, ZERO);
    fillUniform(layer.getWeight(), 6, gen, -1, 1);
    fillUniform(layer.getWeightGrad(), 6, gen, -1, 1);
    fillUniform(layer.getBiasGrad(), 2, gen, -1, 1);
    std::vector<real> w(layer.peekWeight(), layer.peekWeight() + 6);
    std::vector<real> g(layer.peekWeightGrad(), layer.peekWeightGrad() + 6);
    std::vector<real> bg(layer.peekBiasGrad(), layer.peekBiasGrad() + 2);
    // With one process there is nobody to take weights from and the merged gradient has a single
    // term, so both calls must leave the data the same to the last bit.
    layer.shareWeight();
    layer.mergeWeightGrad();
    EXPECT_EQ(0, memcmp(w.data(), layer.peekWeight(), sizeof(real) * 6));
    EXPECT_EQ(0, memcmp(g.data(), layer.peekWeightGrad(), sizeof(real) * 6));
    EXPECT_EQ(0, memcmp(bg.data(), layer.peekBiasGrad(), sizeof(real) * 2));
}

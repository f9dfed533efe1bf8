// A small network for the tests of the second-derivative engines: hidden
// layers and a one-node output layer with random parameters, a batch of
// random inputs and coefficients c, the passes that the network model runs
// before the engine, and central differences of
//
//   phi = sum_s sum_m c[s][m] dE_s/dG_m
//
// by every weight and bias (the quantity whose gradient the engines add).
#ifndef DERIVERNETWORK_H_
#define DERIVERNETWORK_H_

#include "NNLayer.h"
#include "NNTestUtil.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <memory>
#include <random>
#include <vector>

namespace nntest
{

const int ALL_ACTIVATIONS[] = {ACTIVATION_ASIS, ACTIVATION_SIGMOID, ACTIVATION_TANH,
                               ACTIVATION_ELU, ACTIVATION_TWTANH, ACTIVATION_GELU};

class DeriverNetwork
{
public:
    // With avoidKinks, the inputs of every sample whose bare outputs come
    // near eLU's kink at zero are drawn anew, so that differences see smooth
    // functions.
    DeriverNetwork(int numInp, const std::vector<int>& hidden, int activation, int lastActivation,
                   int batch, unsigned seed, bool avoidKinks = true)
        : numInp(numInp), batch(batch)
    {
        std::mt19937 gen(seed);
        int nIn = numInp;
        for (int nOut : hidden)
        {
            layers.emplace_back(new NNLayer(nIn, nOut, activation, true, false));
            nIn = nOut;
        }
        layers.emplace_back(new NNLayer(nIn, 1, lastActivation, true, false));
        for (auto& layer : layers)
        {
            layer->initWeight(ONE, ZERO);
            layer->setSizeOfBatch(batch);
        }
        energy.resize(batch);
        seedGrad.resize(batch);
        coef.resize((size_t) numInp * batch);

        for (auto& layer : layers)
        {
            const int n = layer->getNumInpNodes();
            const double scale = 1.2 / std::sqrt((double) n);
            fillUniform(layer->getWeight(), (long) n * layer->getNumOutNodes(), gen, -scale, scale);
            fillUniform(layer->getBias(), layer->getNumOutNodes(), gen, -0.3, 0.3);
        }
        fillUniform(layers[0]->getInpData(), (long) numInp * batch, gen, -1, 1);
        fillUniform(coef.data(), (long) coef.size(), gen, -1, 1);

        const bool kinks = activation == ACTIVATION_ELU || lastActivation == ACTIVATION_ELU;
        for (int attempt = 0; avoidKinks && kinks && attempt < 1000; ++attempt)
        {
            forward();
            bool clear = true;
            for (int s = 0; s < batch; ++s)
            {
                if (minAbsBare(s) < tol(2e-3, 0.05))
                {
                    fillUniform(layers[0]->getInpData() + (long) s * numInp, numInp, gen, -1, 1);
                    clear = false;
                }
            }
            if (clear)
            {
                break;
            }
        }
    }

    int numLayers() const { return (int) layers.size() - 1; }
    NNLayer* layer(int k) { return layers[k].get(); }

    std::vector<NNLayer*> hiddenTable()
    {
        std::vector<NNLayer*> table;
        for (int k = 0; k < numLayers(); ++k)
        {
            table.push_back(layers[k].get());
        }
        return table;
    }

    void forward()
    {
        for (size_t k = 0; k + 1 < layers.size(); ++k)
        {
            layers[k]->goForward(layers[k + 1]->getInpData());
        }
        layers.back()->goForward(energy.data());
    }

    // Forward pass and backward pass of the energy with seed 1, as the
    // network model runs them before the force loss.
    void energyDerivative()
    {
        forward();
        for (real& g : seedGrad)
        {
            g = ONE;
        }
        layers.back()->goBackward(seedGrad.data(), true, false);
        for (int k = numLayers() - 1; k >= 0; --k)
        {
            layers[k]->goBackward(layers[k + 1]->getInpGrad(), true, false);
        }
    }

    double phi()
    {
        energyDerivative();
        const real* dEdG = layers[0]->getInpGrad();
        double sum = 0;
        for (size_t k = 0; k < coef.size(); ++k)
        {
            sum += (double) coef[k] * (double) dEdG[k];
        }
        return sum;
    }

    void clearGradients()
    {
        for (auto& layer : layers)
        {
            layer->initWeightGrad();
        }
    }

    // Energy derivative, then the coefficients in the first layer's inpGrad.
    void prepareForceLoss()
    {
        energyDerivative();
        memcpy(layers[0]->getInpGrad(), coef.data(), sizeof(real) * coef.size());
    }

    template <typename Deriver>
    void exactGradient(Deriver* deriver)
    {
        prepareForceLoss();
        deriver->updateWeightGrads();
    }

    // The same sums through the engine's steps, input by input.
    template <typename Deriver>
    void exactGradientBySteps(Deriver* deriver)
    {
        prepareForceLoss();
        deriver->evaluateDrvDEDB();
        for (int m = 0; m < numInp; ++m)
        {
            deriver->evaluateGrdDEDG(m);
            deriver->evaluateDrvDXYDG(m);
            deriver->evaluateDrvD2EDGDB(m);
            deriver->evaluateDrvD2EDGDW(m);
        }
    }

    // The approximate scheme: goDoubleBackward up the layers.
    void approximateGradient()
    {
        prepareForceLoss();
        for (size_t k = 0; k + 1 < layers.size(); ++k)
        {
            layers[k]->goDoubleBackward(layers[k + 1]->getInpGrad(), true);
        }
        layers.back()->goDoubleBackward(seedGrad.data(), false);
    }

    // Every weight and bias gradient, layer by layer (weights, then biases).
    std::vector<double> gradients() const
    {
        std::vector<double> all;
        for (const auto& layer : layers)
        {
            const int nW = layer->getNumInpNodes() * layer->getNumOutNodes();
            all.insert(all.end(), layer->peekWeightGrad(), layer->peekWeightGrad() + nW);
            all.insert(all.end(), layer->peekBiasGrad(), layer->peekBiasGrad() + layer->getNumOutNodes());
        }
        return all;
    }

    // Parameter k in the order of gradients().
    real* parameter(size_t k)
    {
        for (auto& layer : layers)
        {
            const size_t nW = (size_t) layer->getNumInpNodes() * layer->getNumOutNodes();
            const size_t nB = (size_t) layer->getNumOutNodes();
            if (k < nW)
            {
                return layer->getWeight() + k;
            }
            if (k < nW + nB)
            {
                return layer->getBias() + (k - nW);
            }
            k -= nW + nB;
        }
        return nullptr;
    }

    // Central difference of phi by parameter k (Richardson-extrapolated).
    double finiteDifference(size_t k)
    {
        real* p = parameter(k);
        const double h = tol(2e-4, 2e-2);
        auto diff = [&](double step) {
            const real saved = *p;
            *p = (real) (saved + step);
            const double up = phi();
            const double dUp = (double) *p - (double) saved;
            *p = (real) (saved - step);
            const double down = phi();
            const double dDown = (double) saved - (double) *p;
            *p = saved;
            return (up - down) / (dUp + dDown);
        };
        return (4.0 * diff(0.5 * h) - diff(h)) / 3.0;
    }

    std::vector<double> finiteDifferences()
    {
        std::vector<double> all;
        const size_t n = gradients().size();
        for (size_t k = 0; k < n; ++k)
        {
            all.push_back(finiteDifference(k));
        }
        return all;
    }

    std::vector<real> coef;

private:
    // smallest |x| of a sample over the layers
    double minAbsBare(int s)
    {
        double least = 1e30;
        for (auto& layer : layers)
        {
            const int n = layer->getNumOutNodes();
            for (int j = 0; j < n; ++j)
            {
                least = std::min(least, std::fabs((double) layer->getOutBare()[(long) s * n + j]));
            }
        }
        return least;
    }

    int numInp;
    int batch;
    std::vector<std::unique_ptr<NNLayer>> layers;
    std::vector<real> energy;
    std::vector<real> seedGrad;
};

// Largest magnitudes; a NaN counts as infinitely large, so that it fails
// every bound.
inline double maxAbs(const std::vector<double>& a)
{
    double m = 0;
    for (double v : a)
    {
        m = std::isnan(v) ? INFINITY : std::max(m, std::fabs(v));
    }
    return m;
}

inline double maxAbsDiff(const std::vector<double>& a, const std::vector<double>& b)
{
    double m = 0;
    for (size_t k = 0; k < a.size(); ++k)
    {
        const double d = std::fabs(a[k] - b[k]);
        if (std::isnan(d))
        {
            return INFINITY;
        }
        m = std::max(m, d);
    }
    return m;
}

}

#endif

// Benchmark of the network layer passes: forward, backward (energy loss)
// and the exact second-derivative pass (force loss) of one network for one
// batch, against the gemm rate of the same BLAS on the same threads.
//
// usage: layers [batch [inputs [nodes [layers [activation [repeats]]]]]]
// The defaults are the trainer's default network: 80 descriptors
// (Chebyshev, 50 radial + 30 angular, element-weighted), 2 hidden layers of
// 40 nodes with twtanh, one output node; a batch of 1000 atoms.

#include "Common.h"
#include "NNBlas.h"
#include "NNLayer.h"
#include "NNSecondDeriver.h"

#include <omp.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <new>
#include <random>
#include <vector>

#include "CountedNew.h"

// The steady clock never runs backwards, so a difference of two readings is a valid duration even
// if the system time is changed.
static double now()
{
    return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

// Best and mean time of repeats calls of f, after one warm-up call.
template <typename F>
static void measure(F f, int repeats, double* best, double* mean)
{
    // The untimed first call takes the costs of first use, such as work arrays that grow once, out
    // of both figures.
    f();
    *best = 1e30;
    double total = 0;
    // Needs repeats of at least 1: the mean divides by it, and best would otherwise stay at its
    // start value of 1e30.
    for (int r = 0; r < repeats; ++r)
    {
        const double t0 = now();
        f();
        const double t = now() - t0;
        *best = std::min(*best, t);
        total += t;
    }
    *mean = total / repeats;
}

int main(int argc, char** argv)
{
    // The arguments are positional, so setting one means giving all before it: "500 80 60" changes
    // the batch and the nodes and leaves 2 hidden layers.
    const int batch      = argc > 1 ? atoi(argv[1]) : 1000;
    const int numInp     = argc > 2 ? atoi(argv[2]) : 80;
    const int nodes      = argc > 3 ? atoi(argv[3]) : 40;
    const int numHidden  = argc > 4 ? atoi(argv[4]) : 2;
    const int activation = argc > 5 ? atoi(argv[5]) : 5;
    const int repeats    = argc > 6 ? atoi(argv[6]) : 20;

    printf("precision %s, threads %d, batch %d, network %d", PRECISION_LABEL, omp_get_max_threads(), batch, numInp);
    for (int l = 0; l < numHidden; ++l)
    {
        printf(" x %d", nodes);
    }
    printf(" x 1, activation %d\n", activation);

    // reference: square gemm
    {
        const int n = 1024;
        std::vector<real> a((size_t) n * n, (real) 0.5), b((size_t) n * n, (real) 0.25), c((size_t) n * n, 0);
        double best, mean;
        measure([&] { nnblas_gemm('N', 'N', n, n, n, ONE, a.data(), n, b.data(), n, ZERO, c.data(), n); },
                5, &best, &mean);
        // A product of n x n matrices takes n^3 multiplications and as many additions: 2 * 1024^3
        // is about 2.15e9 operations, so 10 ms would print about 215 GFLOP/s. The leading 2.0
        // makes the whole product a double, which avoids integer overflow.
        printf("  gemm %dx%dx%d:                 %9.3f ms  %7.2f GFLOP/s\n", n, n, n,
               best * 1e3, 2.0 * n * n * n / best * 1e-9);
    }

    // reference: the product shapes of the first layer for this batch
    {
        std::vector<real> a((size_t) numInp * batch, (real) 0.5), b((size_t) nodes * batch, (real) 0.25);
        std::vector<real> w((size_t) numInp * nodes, (real) 0.1);
        double best, mean;
        // Computes w += a * b^T, summing over the batch. With the factor ONE on w the entries grow
        // from call to call, which does not matter here because only the time is used.
        measure([&] { nnblas_gemm('N', 'T', numInp, nodes, batch, ONE, a.data(), numInp, b.data(), nodes, ONE, w.data(), numInp); },
                50, &best, &mean);
        printf("  gemm N,T %dx%dx%d (weight terms): %9.3f ms  %7.2f GFLOP/s\n", numInp, nodes, batch,
               best * 1e3, 2.0 * numInp * nodes * batch / best * 1e-9);
        // Computes b = w^T * a and so overwrites b; the test above, which reads b, therefore comes
        // first.
        measure([&] { nnblas_gemm('T', 'N', nodes, batch, numInp, ONE, w.data(), numInp, a.data(), numInp, ZERO, b.data(), nodes); },
                50, &best, &mean);
        printf("  gemm T,N %dx%dx%d (forward):      %9.3f ms  %7.2f GFLOP/s\n", nodes, batch, numInp,
               best * 1e3, 2.0 * numInp * nodes * batch / best * 1e-9);
    }

    // the network
    std::vector<NNLayer*> hidden;
    // Width of the layer below, carried along the chain: the defaults give 80 to 40, 40 to 40 and
    // 40 to 1. At least one hidden layer is needed, since the input data go into hidden[0].
    int nIn = numInp;
    for (int l = 0; l < numHidden; ++l)
    {
        hidden.push_back(new NNLayer(nIn, nodes, activation, true, false));
        nIn = nodes;
    }
    NNLayer* last = new NNLayer(nIn, 1, 1, true, false);

    // Holds the same pointers as hidden plus the output layer. The layers are deleted through this
    // list alone, so each is freed once; hidden stays separate because the second-derivative pass
    // takes the hidden layers and the last one apart.
    std::vector<NNLayer*> all = hidden;
    all.push_back(last);
    for (NNLayer* layer : all)
    {
        layer->initWeight(ONE, ZERO);
        // The batch size has to be set before the input is filled, because that loop writes numInp
        // * batch values into the first layer.
        layer->setSizeOfBatch(batch);
    }

    // The fixed seed gives the same inputs and coefficients in every run, so timings of different
    // runs refer to the same work.
    std::mt19937 gen(1);
    std::uniform_real_distribution<double> dist(-1, 1);
    for (long k = 0; k < (long) numInp * batch; ++k)
    {
        hidden[0]->getInpData()[k] = (real) dist(gen);
    }
    std::vector<real> energy(batch), energyGrad(batch), coef((size_t) numInp * batch);
    for (real& c : coef)
    {
        c = (real) (0.01 * dist(gen));
    }

    // Each layer writes its output straight into the input array of the next one, so no copies are
    // timed; the last layer writes the energies.
    auto forward = [&] {
        for (size_t l = 0; l + 1 < all.size(); ++l)
        {
            all[l]->goForward(all[l + 1]->getInpData());
        }
        last->goForward(energy.data());
    };

    // energy loss: the output gradient, then every layer with weight gradients
    auto backward = [&] {
        for (int s = 0; s < batch; ++s)
        {
            // Gradient of the loss 1e-3 * energy^2, that is, with target energies of zero: an
            // energy of 0.5 gives 0.001.
            energyGrad[s] = (real) (2.0 * 1e-3 * energy[s]);
        }
        last->goBackward(energyGrad.data(), true, true);
        for (int l = numHidden - 1; l >= 0; --l)
        {
            // The first flag asks for the input gradient, the second for the weight gradients.
            // Layer 0 skips the input gradient because no layer below would use it, which is why
            // flopBackward counts its product once and the others twice.
            all[l]->goBackward(all[l + 1]->getInpGrad(), l > 0, true);
        }
    };

    // force pass: seed 1 and inputs' gradients down to the first layer,
    // then the coefficients of the force loss in the first layer
    auto forcePrepare = [&] {
        for (int s = 0; s < batch; ++s)
        {
            // With a seed of 1 the gradients passed down are those of the energy itself, not of a
            // loss.
            energyGrad[s] = ONE;
        }
        last->goBackward(energyGrad.data(), true, false);
        for (int l = numHidden - 1; l >= 0; --l)
        {
            all[l]->goBackward(all[l + 1]->getInpGrad(), true, false);
        }
        // Has to follow the loop, which writes the first layer's input gradient; the coefficients
        // then replace it in the same array.
        std::copy(coef.begin(), coef.end(), hidden[0]->getInpGrad());
    };

    forward();
    forcePrepare();
    NNSecondDeriver deriver(numHidden, hidden.data(), last);

    // floating-point operations of the products
    double flopForward = 0, flopBackward = 0, flopSecond = 0;
    for (size_t l = 0; l < all.size(); ++l)
    {
        // A multiplication and an addition per weight and atom. The defaults give 6.4e6, 3.2e6 and
        // 8e4 for the three layers: 9.68e6 forward and 12.96e6 backward.
        const double mn = 2.0 * batch * all[l]->getNumInpNodes() * all[l]->getNumOutNodes();
        flopForward += mn;
        flopBackward += mn * (l > 0 ? 2 : 1);
    }
    {
        double perInput = 0;
        for (size_t l = 0; l < all.size(); ++l)
        {
            const double mn = 2.0 * batch * all[l]->getNumInpNodes() * all[l]->getNumOutNodes();
            const double out = 2.0 * batch * all[l]->getNumOutNodes();
            perInput += out;                       // bias gemv
            perInput += mn;                        // primal weight term
            perInput += l == 0 ? out : mn;         // derivative weight term
            if (l > 0)
            {
                perInput += mn;                    // forward-mode derivative
                perInput += 2 * mn;                // two back-propagations
            }
        }
        // The whole pass is repeated for every input descriptor. With the defaults one input costs
        // 6.56e6 + 16.08e6 + 0.40e6, about 2.3e7, and all 80 cost about 1.84e9, some 190 times the
        // forward pass.
        flopSecond = perInput * numInp;
    }

    double best, mean;
    // The difference taken at the end spans everything in between, including the warm-up calls and
    // the split into steps.
    const long allocationsBefore = counted_allocations();
    measure(forward, repeats, &best, &mean);
    printf("  forward:                          %9.3f ms  %7.2f GFLOP/s   (mean %.3f ms)\n",
           best * 1e3, flopForward / best * 1e-9, mean * 1e3);
    // best and mean are reused by the next measurement, so the value is kept here for the total.
    const double tForward = best;

    forward();
    measure(backward, repeats, &best, &mean);
    const double tBackward = best;
    printf("  backward (energy loss):           %9.3f ms  %7.2f GFLOP/s   (mean %.3f ms)\n",
           tBackward * 1e3, flopBackward / tBackward * 1e-9, mean * 1e3);

    // The backward pass left loss gradients in the layers' input gradients. Both calls are needed
    // to put back the seed-1 gradients and the coefficients before the second derivatives are
    // timed.
    forward();
    forcePrepare();
    // This pass is far more expensive, so it gets a quarter of the repeats but at least 3: 20
    // become 5, and 8 become 3.
    measure([&] { deriver.updateWeightGrads(); }, std::max(3, repeats / 4), &best, &mean);
    const double tSecond = best;
    printf("  exact second derivative:          %9.3f ms  %7.2f GFLOP/s   (mean %.3f ms)\n",
           tSecond * 1e3, flopSecond / tSecond * 1e-9, mean * 1e3);

    // where the time of the second-derivative pass goes
    {
        double tStep[4] = {0, 0, 0, 0};
        // Evaluated once for all inputs and left out of the four step times. The loop is a single
        // pass, so its sum can differ from the best time printed above.
        deriver.evaluateDrvDEDB();
        for (int ibase = 0; ibase < numInp; ++ibase)
        {
            double t0 = now();
            deriver.evaluateGrdDEDG(ibase);
            double t1 = now();
            deriver.evaluateDrvDXYDG(ibase);
            double t2 = now();
            deriver.evaluateDrvD2EDGDB(ibase);
            double t3 = now();
            deriver.evaluateDrvD2EDGDW(ibase);
            double t4 = now();
            tStep[0] += t1 - t0;
            tStep[1] += t2 - t1;
            tStep[2] += t3 - t2;
            tStep[3] += t4 - t3;
        }
        printf("    steps: grdDEDG %.3f ms, drvDXYDG %.3f ms, drvD2EDGDB %.3f ms, drvD2EDGDW %.3f ms\n",
               tStep[0] * 1e3, tStep[1] * 1e3, tStep[2] * 1e3, tStep[3] * 1e3);
    }

    // A sum of three best times, each from its own series, not the time of one continuous run.
    const double tAll = tForward + tBackward + tSecond;
    printf("  total forward+backward+second:    %9.3f ms  %7.2f GFLOP/s   (%.3f GFLOP)\n",
           tAll * 1e3, (flopForward + flopBackward + flopSecond) / tAll * 1e-9,
           (flopForward + flopBackward + flopSecond) * 1e-9);
    printf("  allocations during the timed passes: %ld\n", counted_allocations() - allocationsBefore);

    for (NNLayer* layer : all)
    {
        delete layer;
    }
    return 0;
}

// The GPU second-derivative engine on the CUDA stand-in: against the host
// engine of the CPU builds (built into this program as CpuSecondDeriver) and
// against central differences of the analytic input gradient, over the six
// activations, one to three hidden layers, layer and input widths beyond the
// threads of one block, and batches beyond the grid's y limit; its steps,
// repeated calls, zero coefficients, its memory and its failures.
#include <gtest/gtest.h>

#include "CpuSecondDeriver.h"
#include "NNSecondDeriver.h"
#include "DeriverNetwork.h"
#include "StandinUtil.h"
#include "TestUtil.h"

#include <unistd.h>

#include <string>
#include <vector>

using namespace nntest;

namespace
{

struct Shape
{
    int numInp;
    std::vector<int> hidden;
    int batch;
};

std::string describe(const Shape& shape, int activation, int lastActivation)
{
    std::string text = "inputs " + std::to_string(shape.numInp) + " hidden";
    for (int w : shape.hidden)
    {
        text += " " + std::to_string(w);
    }
    return text + " batch " + std::to_string(shape.batch) + " activation " + std::to_string(activation) +
           " output activation " + std::to_string(lastActivation);
}

struct Gradients
{
    std::vector<double> gpu;
    std::vector<double> cpu;
};

// The gradients that each engine adds to cleared gradients of the network.
Gradients fromBothEngines(DeriverNetwork& net)
{
    std::vector<NNLayer*> table = net.hiddenTable();
    NNLayer* last = net.layer(net.numLayers());
    Gradients g;
    {
        NNSecondDeriver gpu(net.numLayers(), table.data(), last);
        EXPECT_EQ(gpu.getSizeOfBatch(), last->getSizeOfBatch());
        net.clearGradients();
        net.exactGradient(&gpu);
        g.gpu = net.gradients();
    }
    CpuSecondDeriver cpu(net.numLayers(), table.data(), last);
    net.clearGradients();
    net.exactGradient(&cpu);
    g.cpu = net.gradients();
    return g;
}

// Largest deviation relative to the largest reference value.
double relativeDeviation(const std::vector<double>& value, const std::vector<double>& reference)
{
    return maxAbsDiff(value, reference) / std::max(maxAbs(reference), 1e-3);
}

class GpuSecondDeriver : public testutil::StandinTest
{
};

// Small networks: every parameter against the host engine and against the
// differences.
TEST_F(GpuSecondDeriver, EqualsTheHostEngineAndTheDifferences)
{
    const double hostTol = tol(1e-13, 2e-6);
    double worstHost = 0, worstDiff = 0;
    unsigned seed = 1000;

    for (int activation : ALL_ACTIVATIONS)
    {
        for (int depth = 1; depth <= 3; ++depth)
        {
            for (int width : {1, 5})
            {
                for (int batch : {1, 17})
                {
                    for (int numInp : {1, 30})
                    {
                        for (int lastActivation : {(int) ACTIVATION_ASIS, activation})
                        {
                            const Shape shape{numInp, std::vector<int>(depth, width), batch};
                            SCOPED_TRACE(describe(shape, activation, lastActivation));
                            DeriverNetwork net(numInp, shape.hidden, activation, lastActivation, batch, ++seed);
                            const Gradients g = fromBothEngines(net);
                            const std::vector<double> fd = net.finiteDifferences();

                            // the float steps are wide, and eLU's second
                            // derivative jumps at zero
                            const bool kinked = activation == ACTIVATION_ELU || lastActivation == ACTIVATION_ELU;
                            const double diffTol = tol(1e-9, kinked ? 5e-2 : 2e-3);
                            const double host = relativeDeviation(g.gpu, g.cpu);
                            const double diff = relativeDeviation(g.gpu, fd);
                            EXPECT_LE(host, hostTol);
                            EXPECT_LE(diff, diffTol);
                            worstHost = std::max(worstHost, host);
                            worstDiff = std::max(worstDiff, diff);
                        }
                    }
                }
            }
        }
    }
    printf("  largest relative deviation from the host engine %.3e, from the differences %.3e\n", worstHost,
           worstDiff);
}

// Layers and inputs of 1,100 (more nodes than threads in one block): every
// parameter against the host engine, a sample of them against the
// differences (smooth activations).
TEST_F(GpuSecondDeriver, WideLayersAndInputs)
{
    const Shape shapes[] = {
        {1100, {5}, 1},     {1100, {5}, 17},   {30, {1100}, 1},   {30, {1100}, 17},
        {1, {1100}, 17},    {1100, {1100}, 1}, {30, {1100, 5}, 3}, {5, {5, 1100, 5}, 2},
    };
    const double hostTol = tol(1e-13, 2e-5);
    const double diffTol = tol(1e-8, 5e-3);
    unsigned seed = 2000;

    for (const Shape& shape : shapes)
    {
        for (int activation : ALL_ACTIVATIONS)
        {
            SCOPED_TRACE(describe(shape, activation, ACTIVATION_ASIS));
            DeriverNetwork net(shape.numInp, shape.hidden, activation, ACTIVATION_ASIS, shape.batch, ++seed, false);
            const Gradients g = fromBothEngines(net);
            EXPECT_LE(relativeDeviation(g.gpu, g.cpu), hostTol);

            if (activation == ACTIVATION_ELU || shape.batch > 3)
            {
                continue;
            }
            // a few parameters of every layer: first and last weights, a bias
            std::vector<size_t> sample;
            size_t offset = 0;
            for (int k = 0; k <= net.numLayers(); ++k)
            {
                const size_t nW = (size_t) net.layer(k)->getNumInpNodes() * net.layer(k)->getNumOutNodes();
                const size_t nB = (size_t) net.layer(k)->getNumOutNodes();
                sample.insert(sample.end(), {offset, offset + nW / 2, offset + nW - 1, offset + nW + nB - 1});
                offset += nW + nB;
            }
            const double scale = std::max(maxAbs(g.gpu), 1e-3);
            for (size_t k : sample)
            {
                EXPECT_LE(std::fabs(g.gpu[k] - net.finiteDifference(k)), diffTol * scale) << "parameter " << k;
            }
        }
    }
}

// More batch elements than the grid has blocks along y: the batch runs
// along x.
TEST_F(GpuSecondDeriver, BatchBeyondTheGridHeight)
{
    DeriverNetwork net(2, {3}, ACTIVATION_TANH, ACTIVATION_ASIS, 70000, 77);
    const Gradients g = fromBothEngines(net);
    EXPECT_LE(relativeDeviation(g.gpu, g.cpu), tol(1e-13, 2e-5));
}

// The kernels write one element per thread: the order of the threads does
// not matter.
TEST_F(GpuSecondDeriver, TheSameInEveryThreadOrder)
{
    DeriverNetwork net(7, {300, 4}, ACTIVATION_GELU, ACTIVATION_TWTANH, 5, 78);
    std::vector<double> first;
    testutil::inEveryThreadOrder([&] {
        const Gradients g = fromBothEngines(net);
        EXPECT_LE(relativeDeviation(g.gpu, g.cpu), tol(1e-13, 2e-6));
        if (first.empty())
        {
            first = g.gpu;
        }
        EXPECT_EQ(g.gpu, first);
    });
}

// The steps, input by input, add what the whole call adds; with a single
// input the device accumulators start afresh at that input.
TEST_F(GpuSecondDeriver, StepsInputByInputEqualTheWholeCall)
{
    const Shape shapes[] = {{1, {5}, 4},      {1, {3, 4, 2}, 1}, {30, {5, 3}, 17},
                            {6, {4, 7, 5}, 9}, {1100, {5}, 1},    {3, {1100}, 2}};
    unsigned seed = 3000;

    for (const Shape& shape : shapes)
    {
        for (int activation : {(int) ACTIVATION_SIGMOID, (int) ACTIVATION_ELU})
        {
            SCOPED_TRACE(describe(shape, activation, ACTIVATION_ASIS));
            DeriverNetwork net(shape.numInp, shape.hidden, activation, ACTIVATION_ASIS, shape.batch, ++seed);
            std::vector<NNLayer*> table = net.hiddenTable();
            NNSecondDeriver deriver(net.numLayers(), table.data(), net.layer(net.numLayers()));
            CpuSecondDeriver host(net.numLayers(), table.data(), net.layer(net.numLayers()));

            net.clearGradients();
            net.exactGradient(&deriver);
            const std::vector<double> whole = net.gradients();

            net.clearGradients();
            net.exactGradientBySteps(&deriver);
            const std::vector<double> steps = net.gradients();

            net.clearGradients();
            net.exactGradientBySteps(&host);
            const std::vector<double> hostSteps = net.gradients();

            EXPECT_LE(relativeDeviation(steps, whole), tol(1e-13, 1e-5));
            EXPECT_LE(relativeDeviation(steps, hostSteps), tol(1e-13, 2e-6));
        }
    }
}

// Gradients accumulate from call to call; zero coefficients change nothing.
TEST_F(GpuSecondDeriver, ZeroCoefficientsAndRepeatedCalls)
{
    DeriverNetwork net(30, {1100, 5}, ACTIVATION_TWTANH, ACTIVATION_ASIS, 3, 11);
    std::vector<NNLayer*> table = net.hiddenTable();
    NNSecondDeriver deriver(net.numLayers(), table.data(), net.layer(net.numLayers()));

    // preset gradients stay exactly as they are with c = 0, by the whole
    // call and by the steps
    std::mt19937 gen(4);
    for (int k = 0; k <= net.numLayers(); ++k)
    {
        NNLayer* layer = net.layer(k);
        fillUniform(layer->getWeightGrad(), (long) layer->getNumInpNodes() * layer->getNumOutNodes(), gen, -1, 1);
        fillUniform(layer->getBiasGrad(), layer->getNumOutNodes(), gen, -1, 1);
    }
    const std::vector<double> preset = net.gradients();
    const std::vector<real> coef = net.coef;
    std::fill(net.coef.begin(), net.coef.end(), ZERO);
    net.exactGradient(&deriver);
    EXPECT_EQ(net.gradients(), preset);
    net.exactGradientBySteps(&deriver);
    EXPECT_EQ(net.gradients(), preset);

    // with coefficients: twice adds twice, by either way
    net.coef = coef;
    net.clearGradients();
    net.exactGradient(&deriver);
    const std::vector<double> once = net.gradients();
    net.exactGradient(&deriver);
    const std::vector<double> twice = net.gradients();
    net.exactGradientBySteps(&deriver);
    const std::vector<double> thrice = net.gradients();
    for (size_t k = 0; k < once.size(); ++k)
    {
        EXPECT_NEAR(twice[k], 2 * once[k], tol(1e-13, 1e-5) * (1 + std::fabs(once[k]))) << k;
        EXPECT_NEAR(thrice[k], 3 * once[k], tol(1e-13, 1e-5) * (1 + std::fabs(once[k]))) << k;
    }

    // new inputs, the same engine: what a fresh engine adds
    fillUniform(net.layer(0)->getInpData(), 30 * 3, gen, -1, 1);
    net.clearGradients();
    net.exactGradient(&deriver);
    const std::vector<double> reused = net.gradients();
    NNSecondDeriver fresh(net.numLayers(), table.data(), net.layer(net.numLayers()));
    net.clearGradients();
    net.exactGradient(&fresh);
    EXPECT_EQ(net.gradients(), reused);
}

// An engine holds one cuBLAS handle, its device arrays and two page-locked
// result buffers per layer, and releases them all.
TEST_F(GpuSecondDeriver, ReleasesWhatItHolds)
{
    DeriverNetwork net(4, {6, 5}, ACTIVATION_TANH, ACTIVATION_ASIS, 8, 12);
    std::vector<NNLayer*> table = net.hiddenTable();
    const long handles = cuda_standin::liveHandles();
    const long pinned = cuda_standin::livePinnedAllocations();
    const long device = cuda_standin::liveDeviceAllocations();
    for (int round = 0; round < 3; ++round)
    {
        NNSecondDeriver deriver(net.numLayers(), table.data(), net.layer(net.numLayers()));
        EXPECT_EQ(cuda_standin::liveHandles(), handles + 1);
        EXPECT_EQ(cuda_standin::livePinnedAllocations(), pinned + 2 * 3);
        EXPECT_GT(cuda_standin::liveDeviceAllocations(), device);
        net.exactGradient(&deriver);
    }
    EXPECT_EQ(cuda_standin::liveHandles(), handles);
    EXPECT_EQ(cuda_standin::livePinnedAllocations(), pinned);
    EXPECT_EQ(cuda_standin::liveDeviceAllocations(), device);
}

// Failures, each in a fresh copy of this program: the constructor's checks,
// and injected failures of the runtime and cuBLAS (the stand-in's
// CUDA_STANDIN_FAIL) at construction and in a call. The messages of the
// runtime's and cuBLAS's errors end in a line feed of their own.
struct StopCase
{
    const char* name;
    const char* environment;
    const char* message;
    void (*run)();
};

NNLayer* batchLayer(int nIn, int nOut, int batch)
{
    NNLayer* layer = new NNLayer(nIn, nOut, ACTIVATION_TANH, true, false);
    layer->initWeight(ONE, ZERO);
    if (batch > 0)
    {
        layer->setSizeOfBatch(batch);
    }
    return layer;
}

void updateOnce()
{
    static DeriverNetwork net(4, {5, 3}, ACTIVATION_TANH, ACTIVATION_ASIS, 3, 5);
    std::vector<NNLayer*> table = net.hiddenTable();
    NNSecondDeriver deriver(net.numLayers(), table.data(), net.layer(net.numLayers()));
    net.exactGradient(&deriver);
}

void updateBySteps()
{
    static DeriverNetwork net(4, {5, 3}, ACTIVATION_TANH, ACTIVATION_ASIS, 3, 5);
    std::vector<NNLayer*> table = net.hiddenTable();
    NNSecondDeriver deriver(net.numLayers(), table.data(), net.layer(net.numLayers()));
    net.exactGradientBySteps(&deriver);
}

#ifdef KIRUN_DOUBLE
#define GEMM_NAME "cublasDgemm_v2"
#define GEMV_NAME "cublasDgemv_v2"
#else
#define GEMM_NAME "cublasSgemm_v2"
#define GEMV_NAME "cublasSgemv_v2"
#endif

const StopCase STOP_CASES[] = {
    {"layers", "", "numLayers is not positive.", [] { NNSecondDeriver d(0, nullptr, nullptr); }},
    {"inter", "", "interLayers is null.", [] { NNSecondDeriver d(1, nullptr, nullptr); }},
    {"last", "", "lastLayer is null.",
     [] {
         static NNLayer* inter[1] = {batchLayer(2, 2, 3)};
         NNSecondDeriver d(1, inter, nullptr);
     }},
    {"batch", "", "size of batch is not positive.",
     [] {
         static NNLayer* inter[1] = {batchLayer(2, 2, 3)};
         NNSecondDeriver d(1, inter, batchLayer(2, 1, 0));
     }},
    {"mismatch", "", "incorrect size of batch.",
     [] {
         static NNLayer* inter[2] = {batchLayer(2, 3, 4), batchLayer(3, 2, 5)};
         NNSecondDeriver d(2, inter, batchLayer(2, 1, 4));
     }},
    {"malloc-first", "CUDA_STANDIN_FAIL=cudaMalloc:1", "cudaError: out of memory\n", updateOnce},
    {"malloc-later", "CUDA_STANDIN_FAIL=cudaMalloc:30", "cudaError: out of memory\n", updateOnce},
    {"host-alloc", "CUDA_STANDIN_FAIL=cudaHostAlloc:18", "cudaError: out of memory\n", updateOnce},
    {"no-driver", "CUDA_STANDIN_NO_DRIVER=1",
     "cudaError: CUDA driver version is insufficient for CUDA runtime version\n", updateOnce},
    {"cublas-create", "CUDA_STANDIN_FAIL=cublasCreate_v2:1", "cublasError: the library was not initialized\n",
     updateOnce},
    {"upload", "CUDA_STANDIN_FAIL=cublasSetVector:7", "cublasError: an access to GPU memory space failed\n",
     updateOnce},
    {"download", "CUDA_STANDIN_FAIL=cublasGetVector:2", "cublasError: an access to GPU memory space failed\n",
     updateOnce},
    {"gemm", "CUDA_STANDIN_FAIL=" GEMM_NAME ":3", "cublasError: the GPU program failed to execute\n", updateOnce},
    {"gemv", "CUDA_STANDIN_FAIL=" GEMV_NAME ":1", "cublasError: the GPU program failed to execute\n", updateOnce},
    {"launch", "CUDA_STANDIN_FAIL=putProductVector2:2", "cudaError: unspecified launch failure\n", updateOnce},
    {"launch-steps", "CUDA_STANDIN_FAIL=copyVecToMat:3", "cudaError: unspecified launch failure\n", updateBySteps},
    {"launch-scaling", "CUDA_STANDIN_FAIL=putProductVecMat:4", "cudaError: unspecified launch failure\n",
     updateBySteps},
};

const int stopCaseRun = testutil::runStopCaseIfAsked("KIRUN_GPU_DERIVER_STOP_CASE", STOP_CASES);


}  // namespace

TEST(GpuSecondDeriverStops, EveryFailureStopsWithItsMessage)
{
    ASSERT_EQ(stopCaseRun, 0);
    const std::string self = testutil::selfPath();
    ASSERT_FALSE(self.empty());
    std::vector<std::string> commands;
    for (const StopCase& c : STOP_CASES)
    {
        commands.push_back("env -u CUDA_STANDIN_FAIL -u CUDA_STANDIN_NO_DRIVER " + std::string(c.environment) +
                           " KIRUN_GPU_DERIVER_STOP_CASE=" + c.name + " " + testutil::quote(self));
    }
    const std::vector<testutil::RunResult> results = testutil::runAll(commands);
    for (size_t i = 0; i < results.size(); ++i)
    {
        const StopCase& c = STOP_CASES[i];
        EXPECT_EQ(results[i].status, 1) << c.name << "\n" << results[i].out << results[i].err;
        EXPECT_EQ(results[i].out, "[STOP] " + std::string(c.message) + "\n") << c.name << "\n" << results[i].err;
    }
}

// Stores of the networks killed at random moments: after every kill the
// stored files restore to one of the stored states, the last completed one
// or the one that was being stored, never a mixture, and once a reader has
// looked at them no temporary file is left.

#include <gtest/gtest.h>

#include "ArchTestUtil.h"
#include "NNIO.h"

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cmath>
#include <memory>
#include <random>
#include <thread>

using namespace archtest;

namespace
{

const int MODELS = 3;
const int LAYERS = 2;
const int NODES = 24;

// The value number j of a layer in state k: exact in both precisions and
// far from every other state's values.
real stateValue(int k, long j)
{
    return (real) k + (real) (j % 16) * (real) 0.0625;
}

// Visits every layer of both kinds of networks.
template <typename F>
void forEachLayer(NNArch* arch, int nelem, F f)
{
    for (int e = 0; e < nelem; ++e)
    {
        for (int m = 0; m < MODELS; ++m)
        {
            for (int l = 0; l < LAYERS; ++l)
            {
                f(NNArchTestAccess::interEnergy(arch, e, m, l));
                f(NNArchTestAccess::interCharge(arch, e, m, l));
            }
            f(NNArchTestAccess::lastEnergy(arch, e, m));
            f(NNArchTestAccess::lastCharge(arch, e, m));
        }
    }
}

// Gives every weight and bias, and the normalisation that the header holds,
// the values of state k.
void setState(NNArch* arch, int nelem, int k)
{
    forEachLayer(arch, nelem, [k](NNLayer* layer) {
        const long n = (long) layer->getNumInpNodes() * layer->getNumOutNodes();
        for (long j = 0; j < n; ++j)
        {
            layer->getWeight()[j] = stateValue(k, j);
        }
        for (int j = 0; j < layer->getNumOutNodes(); ++j)
        {
            layer->getBias()[j] = stateValue(k, j);
        }
    });
    for (int e = 0; e < nelem; ++e)
    {
        NNArchTestAccess::symmAve(arch)[e] = (real) k;
        NNArchTestAccess::symmDev(arch)[e] = (real) (1 + e);
    }
}

// The state that every value of the model holds, or -1 for a mixture.
int stateOf(NNArch* arch, int nelem)
{
    const int k = (int) std::lround((double) NNArchTestAccess::symmAve(arch)[0]);
    bool same = true;
    auto near = [k](real value, long j) { return std::fabs((double) value - (double) stateValue(k, j)) < 1.0e-3; };
    forEachLayer(arch, nelem, [&](NNLayer* layer) {
        const long n = (long) layer->getNumInpNodes() * layer->getNumOutNodes();
        for (long j = 0; j < n; ++j)
        {
            same = same && near(layer->peekWeight()[j], j);
        }
        for (int j = 0; j < layer->getNumOutNodes(); ++j)
        {
            same = same && near(layer->peekBias()[j], j);
        }
    });
    for (int e = 0; e < nelem; ++e)
    {
        same = same && NNArchTestAccess::symmAve(arch)[e] == (real) k;
    }
    return same ? k : -1;
}

bool anyTemporaryFile()
{
    for (const char* name : {"kirun.data.new", "kirun.data.tmp", "kirun.data_e.new", "kirun.data_q.new"})
    {
        if (testutil::fileExists(name))
        {
            return true;
        }
    }
    return false;
}

}  // namespace

TEST(StoreKill, EveryKilledStoreRestoresToAStoredState)
{
    testutil::ScopedTempDir dir;
    Property property;
    setupProperty(&property, MODELS, LAYERS, NODES, ACTIVATION_TANH, 0, 0);
    PropertyTestAccess::setLossForm(&property, 0, 0, 1);
    testutil::writeFile("arch.train", dataText(fixtureGeometries(3)));

    testing::internal::CaptureStdout();
    std::unique_ptr<GeometrySet> set(readSet("arch.train", &property));
    const int nelem = set->getNumElements();
    std::unique_ptr<NNArch> arch(makeArch(NNARCH_MODE_BOTH, set.get(), &property, false));
    std::unique_ptr<NNArch> restored(makeArch(NNARCH_MODE_BOTH, set.get(), &property, false));
    testing::internal::GetCapturedStdout();

    auto storeState = [&](int k) {
        setState(arch.get(), nelem, k);
        NNIO nnio(&property, set.get());
        nnio.storeNN("kirun.data", NNArchTestAccess::symmAve(arch.get()), NNArchTestAccess::symmDev(arch.get()),
                     (const NNLayer****) NNArchTestAccess::interEnergyTable(arch.get()),
                     (const NNLayer***) NNArchTestAccess::lastEnergyTable(arch.get()),
                     (const NNLayer****) NNArchTestAccess::interChargeTable(arch.get()),
                     (const NNLayer***) NNArchTestAccess::lastChargeTable(arch.get()));
    };

    // the state before the first kill, and how long one store takes
    const auto start = std::chrono::steady_clock::now();
    storeState(0);
    const double storeSeconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();

    std::mt19937 rng(20261219);
    std::uniform_real_distribution<double> delay(0.0, 3.0 * storeSeconds);

    const int TRIALS = 60;
    int next = 1;
    int caught = 0;  // kills that left the store in progress as the restored state
    for (int trial = 0; trial < TRIALS; ++trial)
    {
        int fds[2];
        ASSERT_EQ(pipe(fds), 0);
        const pid_t pid = fork();
        ASSERT_GE(pid, 0);
        if (pid == 0)
        {
            // stores the states next, next + 1, ... until killed, reporting each
            close(fds[0]);
            for (int k = next;; ++k)
            {
                storeState(k);
                if (write(fds[1], &k, sizeof(k)) != (ssize_t) sizeof(k))
                {
                    _exit(3);
                }
            }
        }
        close(fds[1]);

        int completed = next - 1;
        int k = 0;
        ASSERT_EQ(read(fds[0], &k, sizeof(k)), (ssize_t) sizeof(k)) << "the storing process did not store";
        completed = k;
        std::this_thread::sleep_for(std::chrono::duration<double>(delay(rng)));
        kill(pid, SIGKILL);
        int status = 0;
        waitpid(pid, &status, 0);
        ASSERT_TRUE(WIFSIGNALED(status)) << "trial " << trial;
        while (read(fds[0], &k, sizeof(k)) == (ssize_t) sizeof(k))
        {
            completed = k;
        }
        close(fds[0]);

        // a reader finds one of the states stored, and tidies up
        testing::internal::CaptureStdout();
        restored->restore("kirun.data", set.get());
        testing::internal::GetCapturedStdout();
        const int state = stateOf(restored.get(), nelem);
        EXPECT_TRUE(state == completed || state == completed + 1)
            << "trial " << trial << ": restored " << state << " after the store of " << completed;
        EXPECT_FALSE(anyTemporaryFile()) << "trial " << trial;
        caught += state == completed + 1 ? 1 : 0;
        next = std::max(state, completed) + 1;
    }

    // The kills did land inside stores, on both sides of the commit.
    printf("  %d of %d kills restored the store in progress (one store: %.1f ms)\n", caught, TRIALS,
           1000.0 * storeSeconds);
    EXPECT_GT(caught, 0);
    EXPECT_LT(caught, TRIALS);
}

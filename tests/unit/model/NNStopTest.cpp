// Every check of the network layers and of the second-derivative engine
// ends in the failure path with its own message and status 1.
//
// Each case runs in a fresh copy of this test program: when the variable
// KIRUN_NN_STOP_CASE names a case, the program runs it before main (and
// before MPI is started) and must not come back.

#include <gtest/gtest.h>

#include "NNLayer.h"
#include "NNSecondDeriver.h"
#include "Property.h"
#include "TestUtil.h"

#include <unistd.h>

#include <string>

namespace
{

// One row of the table. The strings are literals, and run is a plain function pointer, so the
// lambdas can capture nothing and reach only their own locals and names at namespace scope.
struct StopCase
{
    // Pasted unquoted into the command line of the child process, so it must stay a single word
    // without blanks or shell characters. It also labels failed expectations.
    const char* name;
    // The text without the "[STOP] " prefix and the final newline, which the test adds. It is
    // compared character by character, spelling included.
    const char* message;
    void (*run)();
};

// Returns a layer with weights set, ready for the call that has to stop. With batch 0 the layer
// never gets a batch size, which cases such as forward-inp and backward-batch depend on. The cases
// do not delete the layer, because the process is expected to end inside the call.
NNLayer* batchLayer(int nIn, int nOut, bool learnable, bool adamLearn, int batch)
{
    NNLayer* layer = new NNLayer(nIn, nOut, ACTIVATION_TANH, learnable, adamLearn);
    layer->initWeight(ONE, ZERO);
    // Sizes of 0 or less are skipped here so that the helper itself does not stop; batch-zero and
    // batch-negative make that call themselves.
    if (batch > 0)
    {
        layer->setSizeOfBatch(batch);
    }
    return layer;
}

// Hands scanWeight an open stream instead of a path. A 2 x 2 layer needs 4 weights and 2 biases,
// so "1 2 3" runs out at the fourth weight, "1 2 x 4 5 6" breaks at the third, and "1 2 3 4", "5"
// lacks the second bias.
FILE* textFile(const char* text)
{
    FILE* fp = tmpfile();
    fputs(text, fp);
    // After fputs the position is at the end of the text; without going back, the scan would find
    // nothing to read and even the weights of scan-bias-short would fail.
    rewind(fp);
    return fp;
}

// A non-null argument that gets a call past its null check. Being static it is zeroed before any
// initialiser runs, so the cases can use it before main. Its 64 entries exceed the 6 values of 2
// output nodes times a batch of 3.
real buffer[64];

// Some rows break several rules at once and thereby fix which check comes first: ctor-inp passes 0
// for both sizes and expects the input message, deriver-inter passes two null pointers and expects
// the one about interLayers, and adam-alpha uses a layer that is neither learnable nor set up for
// Adam. The beta1 rows show that both 0 and 1 lie outside its range. A new check needs a new row
// here; the test picks it up by itself.
const StopCase STOP_CASES[] = {
    {"ctor-inp", "input size of neural network is not positive.",
     [] { NNLayer l(0, 0, ACTIVATION_TANH, false, false); }},
    {"ctor-out", "output size of neural network is not positive.",
     [] { NNLayer l(3, -1, ACTIVATION_TANH, false, false); }},
    {"batch-zero", "size of batch is not positive.",
     [] { batchLayer(2, 2, false, false, 0)->setSizeOfBatch(0); }},
    {"batch-negative", "size of batch is not positive.",
     [] { batchLayer(2, 2, false, false, 3)->setSizeOfBatch(-4); }},
    {"forward-out", "outData is null.",
     [] { batchLayer(2, 2, false, false, 3)->goForward(nullptr); }},
    {"forward-inp", "inpData is null.",
     [] { batchLayer(2, 2, false, false, 0)->goForward(buffer); }},
    {"activation-bare", "outBare is null.",
     [] { batchLayer(2, 2, false, false, 0)->operateActivation(buffer); }},
    {"backward-out", "outGrad is null.",
     [] { batchLayer(2, 2, true, false, 3)->goBackward(nullptr, true, true); }},
    {"backward-batch", "size of batch is not positive.",
     [] { batchLayer(2, 2, true, false, 0)->goBackward(buffer, false, false); }},
    {"backward-learnable", "cannot calculate gradients of weights, because this is not learnable.",
     [] { batchLayer(2, 2, false, false, 3)->goBackward(buffer, false, true); }},
    {"double-out", "outGrad is null.",
     [] { batchLayer(2, 2, true, false, 3)->goDoubleBackward(nullptr, true); }},
    {"double-inp", "inpGrad is null.",
     [] { batchLayer(2, 2, true, false, 0)->goDoubleBackward(buffer, true); }},
    {"double-learnable", "cannot calculate gradients of weights, because this is not learnable.",
     [] { batchLayer(2, 2, false, false, 3)->goDoubleBackward(buffer, false); }},
    {"clear-learnable", "cannot set grad of weight, because this is not learnable.",
     [] { batchLayer(2, 2, false, false, 0)->initWeightGrad(); }},
    {"adam-alpha", "Adam's alpha is not positive.",
     [] { batchLayer(2, 2, false, false, 0)->updateWeight(ZERO, ZERO, ZERO); }},
    {"adam-beta1-low", "Adam's beta1 is out of range.",
     [] { batchLayer(2, 2, true, true, 0)->updateWeight((real) 0.1, ZERO, (real) 0.9); }},
    {"adam-beta1-high", "Adam's beta1 is out of range.",
     [] { batchLayer(2, 2, true, true, 0)->updateWeight((real) 0.1, ONE, (real) 0.9); }},
    {"adam-beta2-low", "Adam's beta2 is out of range.",
     [] { batchLayer(2, 2, true, true, 0)->updateWeight((real) 0.1, (real) 0.9, (real) -0.5); }},
    {"adam-beta2-high", "Adam's beta2 is out of range.",
     [] { batchLayer(2, 2, true, true, 0)->updateWeight((real) 0.1, (real) 0.9, ONE); }},
    {"adam-learnable", "cannot update weight, because this is not learnable.",
     [] { batchLayer(2, 2, false, true, 0)->updateWeight((real) 0.1, (real) 0.9, (real) 0.999); }},
    {"adam-adam", "cannot update weight, because Adam is not applied.",
     [] { batchLayer(2, 2, true, false, 0)->updateWeight((real) 0.1, (real) 0.9, (real) 0.999); }},
    {"scan-weight-short", "cannot scan neural network @weight",
     [] { batchLayer(2, 2, false, false, 0)->scanWeight(textFile("1 2 3\n"), true); }},
    {"scan-weight-word", "cannot scan neural network @weight",
     [] { batchLayer(2, 2, false, false, 0)->scanWeight(textFile("1 2 x 4 5 6\n"), false); }},
    {"scan-bias-short", "cannot scan neural network @bias",
     [] { batchLayer(2, 2, false, false, 0)->scanWeight(textFile("1 2 3 4\n5\n"), true); }},
    {"merge-learnable", "cannot merge grad of weight, because this is not learnable.",
     [] { batchLayer(2, 2, false, false, 0)->mergeWeightGrad(); }},
    {"project-src", "source layer is null.",
     [] { static int map[2] = {0, 1}; batchLayer(2, 2, false, false, 0)->projectWeightFrom(nullptr, map); }},
    {"project-map", "map of input nodes is null.",
     [] { batchLayer(2, 2, false, false, 0)->projectWeightFrom(batchLayer(2, 2, false, false, 0), nullptr); }},
    {"project-out", "cannot projet weight, for incorrect #out-nodes.",
     [] { static int map[2] = {0, 1}; batchLayer(2, 2, false, false, 0)->projectWeightFrom(batchLayer(2, 3, false, false, 0), map); }},
    {"project-activation", "cannot projet weight, for incorrect activation.",
     [] {
         static int map[2] = {0, 1};
         // Same 2 x 2 shape as the target, so the comparison of output nodes passes and only the
         // activation differs.
         NNLayer src(2, 2, ACTIVATION_GELU, false, false);
         batchLayer(2, 2, false, false, 0)->projectWeightFrom(&src, map);
     }},
    {"rescale-old", "old and/or new deviations are not positive.",
     [] { batchLayer(2, 2, false, false, 0)->rescaleWeight(ZERO, ZERO, ZERO, ONE); }},
    {"rescale-new", "old and/or new deviations are not positive.",
     [] { batchLayer(2, 2, false, false, 0)->rescaleWeight(ZERO, ONE, ZERO, (real) -1); }},
    {"deriver-layers", "numLayers is not positive.",
     [] { NNSecondDeriver d(0, nullptr, nullptr); }},
    {"deriver-inter", "interLayers is null.",
     [] { NNSecondDeriver d(1, nullptr, nullptr); }},
    {"deriver-last", "lastLayer is null.",
     [] {
         // A usable hidden layer, so that the null last layer is the only thing wrong.
         static NNLayer* inter[1] = {batchLayer(2, 2, true, false, 3)};
         NNSecondDeriver d(1, inter, nullptr);
     }},
    {"deriver-batch", "size of batch is not positive.",
     [] {
         // The hidden layer has a batch of 3 and the last layer none, so the expected message is
         // the one for a missing size, not the one for a mismatch.
         static NNLayer* inter[1] = {batchLayer(2, 2, true, false, 3)};
         NNSecondDeriver d(1, inter, batchLayer(2, 1, true, false, 0));
     }},
    {"deriver-mismatch", "incorrect size of batch.",
     [] {
         // Node counts chain correctly, 2 to 3 to 2 to 1; only the batch of 5 in the second hidden
         // layer disagrees with the 4 of the other two.
         static NNLayer* inter[2] = {batchLayer(2, 3, true, false, 4), batchLayer(3, 2, true, false, 5)};
         NNSecondDeriver d(2, inter, batchLayer(2, 1, true, false, 4));
     }},
};

// Must stay below STOP_CASES: initialisers within one source file run in order of definition, and
// this one reads the table.
const int stopCaseRun = testutil::runStopCaseIfAsked("KIRUN_NN_STOP_CASE", STOP_CASES);


}  // namespace

TEST(NNLayerStops, EveryCheckStopsWithItsMessage)
{
    // 0 is the value in an ordinary run, the only kind that should go on to start copies of
    // itself.
    ASSERT_EQ(stopCaseRun, 0);
    const std::string self = testutil::selfPath();
    ASSERT_FALSE(self.empty());
    for (const StopCase& c : STOP_CASES)
    {
        // The assignment in front of the command sets the variable for that one child only; the
        // path is quoted so that blanks in it survive.
        testutil::RunResult r = testutil::run("KIRUN_NN_STOP_CASE=" + std::string(c.name) + " " + testutil::quote(self));
        // EXPECT, not ASSERT, so one failing case does not hide the rest.
        EXPECT_EQ(r.status, 1) << c.name << "\n" << r.out << r.err;
        // The whole standard output must equal the one line, so extra printing before the stop
        // fails the case too.
        EXPECT_EQ(r.out, "[STOP] " + std::string(c.message) + "\n") << c.name;
    }
}

// Network layers of the GPU builds keep their weights and the four batch
// arrays that the second-derivative engine uploads in page-locked memory.
#include <gtest/gtest.h>

#include "NNLayer.h"
#include "Property.h"
#include "CudaCheck.h"

#include "StandinUtil.h"

#include <cmath>
#include <memory>

namespace
{

class PinnedLayer : public testutil::StandinTest
{
protected:
    const long baseline = cuda_standin::livePinnedAllocations();
};

TEST_F(PinnedLayer, WeightsAndBatchArraysArePageLockedAndReleased)
{
    {
        NNLayer layer(3, 4, ACTIVATION_TANH, true, true);
        EXPECT_EQ(cuda_standin::livePinnedAllocations(), baseline + 1);  // the weights
        EXPECT_EQ(cuda_standin::liveDeviceAllocations(), 0);

        layer.setSizeOfBatch(5);
        EXPECT_EQ(cuda_standin::livePinnedAllocations(), baseline + 5);  // inpData, inpGrad, outDrv1, outDrv2

        layer.setSizeOfBatch(7);  // a new size: released and allocated anew
        EXPECT_EQ(cuda_standin::livePinnedAllocations(), baseline + 5);

        // the layer computes in them as in the CPU builds
        layer.initWeight(ONE, ZERO);
        real* inp = layer.getInpData();
        for (int i = 0; i < 3 * 7; ++i)
        {
            inp[i] = (real) 0.1 * (real) i;
        }
        real out[4 * 7];
        layer.goForward(out);
        for (int i = 0; i < 4 * 7; ++i)
        {
            EXPECT_TRUE(std::isfinite(out[i])) << i;
        }
    }
    EXPECT_EQ(cuda_standin::livePinnedAllocations(), baseline);
}

TEST_F(PinnedLayer, ManyLayersLeaveNothingBehind)
{
    for (int round = 0; round < 3; ++round)
    {
        std::unique_ptr<NNLayer> layers[4];
        for (auto& layer : layers)
        {
            layer.reset(new NNLayer(6, 6, ACTIVATION_SIGMOID, true, false));
            layer->setSizeOfBatch(3 + round);
        }
        EXPECT_EQ(cuda_standin::livePinnedAllocations(), baseline + 4 * 5);
    }
    EXPECT_EQ(cuda_standin::livePinnedAllocations(), baseline);
}

TEST(PinnedLayerDeathTest, DeleteOfThePageLockedWeightsIsReported)
{
    EXPECT_DEATH(
        {
            NNLayer* layer = new NNLayer(2, 2, ACTIVATION_TANH, false, false);
            delete[] layer->getWeight();
        },
        "delete\\[\\] of page-locked memory .* release it with cudaFreeHost");
}

}

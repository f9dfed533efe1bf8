// Test helpers for GPU code on the CUDA stand-in (platform/cuda):
//
//   class MyKernelTest : public StandinTest {};   // fresh controls, leak check
//   TEST_F(MyKernelTest, AgreesWithTheHost) {
//       inEveryThreadOrder([&] { ... launch, compare with a host reference ... });
//   }
//
// A kernel whose result depends on the order of its threads between
// barriers (a race, a missing barrier) fails in at least one order; an
// unwritten slot shows as NaN, as every new block of the stand-in is NaN.
#ifndef STANDINUTIL_H_
#define STANDINUTIL_H_

#include <cuda_standin.h>

#include <gtest/gtest.h>

namespace testutil
{

// Resets the stand-in before each test (the controls of the environment, no
// errors, no injected failures) and checks after it that the test left no
// block of the runtime and no cuBLAS handle alive.
class StandinTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        cuda_standin::reset();
        baselineBlocks = cuda_standin::liveAllocations();
        baselineHandles = cuda_standin::liveHandles();
    }

    void TearDown() override
    {
        cuda_standin::reset();
        EXPECT_EQ(cuda_standin::liveAllocations(), baselineBlocks) << "blocks of the runtime left alive";
        EXPECT_EQ(cuda_standin::liveHandles(), baselineHandles) << "cuBLAS handles left alive";
    }

    long baselineBlocks = 0;
    long baselineHandles = 0;
};

inline const char* threadOrderName(cuda_standin::ThreadOrder order)
{
    switch (order)
    {
    case cuda_standin::ThreadOrder::Forward: return "forward";
    case cuda_standin::ThreadOrder::Reverse: return "reverse";
    case cuda_standin::ThreadOrder::Shuffle: return "shuffle";
    }
    return "?";
}

// Runs body() once in each thread order (forward, reverse, shuffled with
// seed); failures name the order. The order stays at the last one.
template <typename Body>
void inEveryThreadOrder(Body body, unsigned int seed = 1)
{
    for (cuda_standin::ThreadOrder order : cuda_standin::allThreadOrders())
    {
        cuda_standin::setThreadOrder(order, seed);
        SCOPED_TRACE(std::string("thread order ") + threadOrderName(order));
        body();
    }
}

}

#endif

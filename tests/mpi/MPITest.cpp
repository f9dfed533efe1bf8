#include <gtest/gtest.h>
#include "MyTimer.h"
TEST(MPIHelpers, Placeholder) { MyTimer t; EXPECT_EQ(t.getMilliseconds(), 0.0); }

#include <gtest/gtest.h>
#include "core/dsp.hpp"
TEST(Primitives, Placeholder) { EXPECT_EQ(clampf(7, 0, 1), 1.0f); }

#include <gtest/gtest.h>

#include "core/error.hpp"

TEST(CoreErrorTest, Placeholder) { EXPECT_EQ(corv::CoreError::cancelled().code(), "cancelled"); }

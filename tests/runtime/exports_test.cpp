/*
 * Checks that the runtime's exported wire ABI number is one.
 */
#include <gtest/gtest.h>

#include "kavor_runtime.h"

TEST(RuntimeExports, WireEncodingVersionIsOne) { EXPECT_EQ(kavor_suite_wire_abi(), 1); }

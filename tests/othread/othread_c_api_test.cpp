/*
 * Runs the C11 start and stop cycle and expects it to return zero.
 */
#include <gtest/gtest.h>

extern "C" int othread_c_api_cycle(void);

TEST(othread_c_api, HeaderWorksFromC11) { EXPECT_EQ(0, othread_c_api_cycle()); }

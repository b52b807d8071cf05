/*
 * Checks that ten items over four workers form adjoining half-open ranges, the two spare items
 * going first.
 */
#include <gtest/gtest.h>

#include "parallel.h"

TEST(Exec_StaticSplit, TenItemsOverFourWorkers) {
    const int expected[4][2] = {{0, 3}, {3, 6}, {6, 8}, {8, 10}};
    for (int t = 0; t < 4; ++t) {
        exec::Range r = exec::staticSplit(10, 4, t);
        EXPECT_EQ(r.begin, expected[t][0]);
        EXPECT_EQ(r.end, expected[t][1]);
    }
}

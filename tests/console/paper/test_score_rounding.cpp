// The rounding of written scores: two decimals, halves towards positive infinity, on the
// double value times 100 (unlike roundTo2, which rounds the decimal text).
#include "console/paper/question_select_strategy.h"
#include "console/paper/score_rounding.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

TEST(ScoreRounding, HalvesGoUpTowardsPositiveInfinity) {
    const struct {
        double value;
        double expected;
    } cases[] = {{2.675, 2.68}, {0.125, 0.13}, {2.625, 2.63}, {-0.125, -0.12}, {-2.675, -2.67}, {1.114, 1.11},
                 {1.116, 1.12}, {5, 5},        {0, 0},        {1.005, 1.0},    {99.995, 100}};
    for (const auto& c : cases)
        EXPECT_DOUBLE_EQ(cv_paper::roundScore2(c.value), c.expected) << c.value;
    EXPECT_DOUBLE_EQ(cv_paper::roundTo2(2.675), 2.67);   // the other rule, for contrast
    EXPECT_TRUE(std::isnan(cv_paper::roundScore2(std::numeric_limits<double>::quiet_NaN())));
}

// The pyramid's levels: built the same on any number of threads.

#include "brindle/level.h"
#include "brindle/pyramid.h"
#include "test_support.h"

#include <gtest/gtest.h>
#include <opencv2/core.hpp>

namespace brindle {
namespace {

// Exact equality: a single differing sample already makes the largest absolute difference nonzero.
bool same(const cv::Mat& a, const cv::Mat& b) { return testsupport::maxAbsDiff(a, b) == 0; }

TEST(Levels, SourceAndTargetAreTheSameOnAnyThreads)
{
    // Two different images of different sizes: each side must get its own.
    cv::Mat source(200, 260, CV_8UC3), target(180, 240, CV_8UC3);
    // One generator fills both images in turn, so they differ in content as well as in size.
    cv::RNG rng(7);
    rng.fill(source, cv::RNG::UNIFORM, 0, 256);
    rng.fill(target, cv::RNG::UNIFORM, 0, 256);
    const NormalisedPair full{source, target};
    const PyramidPlan plan = planPyramid(target.size(), 1 << 30);
    // With at least 2 levels the loop below, which includes both ends, builds n = 0, 1 and 2 or
    // more.
    ASSERT_GE(plan.levels, 2);
    for (int n = 0; n <= plan.levels; ++n) {
        const Level one = buildLevel(n, plan, full);
        // The sizes must stay different at each level, or a mix-up of the two sides could pass
        // unnoticed.
        EXPECT_NE(one.source.size(), one.target.size());
        for (int threads = 2; threads <= 4; ++threads) {
            // The build without a thread argument is the reference for 2, 3 and 4 threads.
            const Level many = buildLevel(n, plan, full, threads);
            EXPECT_TRUE(same(many.source, one.source)) << n << ", " << threads << " threads";
            EXPECT_TRUE(same(many.target, one.target)) << n << ", " << threads << " threads";
            EXPECT_TRUE(same(many.sourceFeatures, one.sourceFeatures)) << n << ", " << threads << " threads";
            EXPECT_TRUE(same(many.targetFeatures, one.targetFeatures)) << n << ", " << threads << " threads";
        }
    }
}

}  // namespace
}  // namespace brindle

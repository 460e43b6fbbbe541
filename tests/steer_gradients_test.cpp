// Steered gradient channels: on an exact quarter turn of an image, the true match's
// samples carry the source's own gradients once they are rotated back by the
// match's angle, so its distance is 0; unsteered (or steered the wrong way) it is not.

#include "brindle/level.h"
#include "matcher/patch_match.h"
#include "straight_distance.h"

#include <gtest/gtest.h>
#include <opencv2/imgproc.hpp>

#include <memory>

using namespace brindle;

namespace {

// The run's matcher, but with an exact unit scale and an exact quarter turn, so that
// every sample falls on the pixel grid and interpolation returns the pixels themselves.
std::unique_ptr<PatchMatch> makeGridMatcher()
{
    GlibcRandom random(77);
    const MatcherOptions options = matcherOptions(4, false);
    const SimilarityTable table = SimilarityTable(options).withScale(50, 1.0f).withAngle(90, 0.0f, 1.0f);
    return std::make_unique<PatchMatch>(options, table, random);
}

cv::Mat texture(int width, int height)
{
    cv::RNG rng(21);
    cv::Mat image(height, width, CV_8UC3);
    rng.fill(image, cv::RNG::UNIFORM, 0, 256);
    cv::GaussianBlur(image, image, cv::Size(5, 5), 1.4);
    return image;
}

// Number of interior pixels (away from the borders' reflections) whose true match
// at angle index 90 has a non-zero distance. The target is the source turned a
// quarter counter-clockwise: source (x, y) lands on target (y, W - 1 - x).
// `steerSign` -1 measures the straightforward distance with the rotation reversed.
int mismatchedPixels(PatchMatch& pm, int steerSign = 1)
{
    const cv::Mat image = texture(40, 32);
    cv::Mat turned;
    cv::rotate(image, turned, cv::ROTATE_90_COUNTERCLOCKWISE);
    cv::Mat src, trg;
    pm.computeFeatures(image, src);
    pm.computeFeatures(turned, trg);
    int mismatched = 0;
    for (int y = 6; y < image.rows - 6; ++y) {
        for (int x = 6; x < image.cols - 6; ++x) {
            const PatchCoe truth{static_cast<double>(y), static_cast<double>(image.cols - 1 - x), 50, 90};
            const double straight = straightPatchDistance(pm, src, x, y, trg, truth, 0, steerSign);
            if (steerSign == 1) {
                EXPECT_EQ(pm.patchDistance(src, x, y, trg, truth, 0), straight);
            }
            mismatched += straight != 0;
        }
    }
    return mismatched;
}

}  // namespace

TEST(SteerGradients, TrueMatchOfAQuarterTurnCostsNothing)
{
    auto pm = makeGridMatcher();
    pm->setSteerGradients(true);
    EXPECT_EQ(mismatchedPixels(*pm), 0);
}

TEST(SteerGradients, UnsteeredOrTurnedTheWrongWayTheTrueMatchCosts)
{
    auto pm = makeGridMatcher();
    EXPECT_GT(mismatchedPixels(*pm), 100);
    pm->setSteerGradients(true);
    EXPECT_GT(mismatchedPixels(*pm, -1), 100);
}

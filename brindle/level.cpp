/*
 * Builds the images and features of one pyramid level and carries a matched field up to the next
 * finer level. buildLevel steps up from the plan's coarsest values to get scale, blur, threshold
 * and size, and leaves the field empty. Once the level below holds its field, enlargedField
 * converts it to the new level's units. matcherOptions gathers the search constants.
 */
#include "brindle/level.h"

#include <opencv2/imgproc.hpp>

#include <cmath>

namespace brindle {

Level buildLevel(int n, const PyramidPlan& plan, const NormalisedPair& full)
{
    Level level;
    level.n = n;
    level.scale = plan.scale;
    level.sigma = plan.sigma;
    level.blurBase = plan.blurBase;
    // The level's size: the coarsest as a resize by its scale makes it, then doubled.
    cv::Size sourceSize = scaledSize(full.source.size(), plan.scale);
    cv::Size targetSize = scaledSize(full.target.size(), plan.scale);
    for (int k = 1; k <= n; ++k) {
        level.scale = level.scale * kPyramidFactor;
        level.sigma = static_cast<float>(level.sigma / std::sqrt(2.0));
        if (k < plan.levels) level.blurBase = level.blurBase / 2;
        // The step is multiplied by k and summed, so level 3 has 1 + 2 + 3 = 6 steps.
        level.edgeThreshold = level.edgeThreshold + kEdgeThresholdStep * k;
        sourceSize = cv::Size(sourceSize.width * 2, sourceSize.height * 2);
        targetSize = cv::Size(targetSize.width * 2, targetSize.height * 2);
    }

    // Doubling a rounded size can miss the full one: 101 pixels at scale 1/4 give 25, then 50 and
    // 100. The finest level takes the full images instead, sharing their pixels.
    if (n == plan.levels && n > 0) {
        level.source = full.source;
        level.target = full.target;
    } else {
        // GaussianBlur needs an odd side, so blurBase must be even on a blurred level: 8 gives a
        // side of 9.
        const int k = static_cast<int>(level.blurBase + 1);
        auto shrink = [&](const cv::Mat& image, const cv::Size& size) {
            cv::Mat blurred, shrunk;
            cv::GaussianBlur(image, blurred, cv::Size(k, k), level.sigma, level.sigma);
            if (n == 0)
                cv::resize(blurred, shrunk, cv::Size(), level.scale, level.scale, cv::INTER_CUBIC);
            else
                cv::resize(blurred, shrunk, size, 0, 0, cv::INTER_CUBIC);
            return shrunk;
        };
        level.source = shrink(full.source, sourceSize);
        level.target = shrink(full.target, targetSize);
    }
    PatchMatch::computeFeatures(level.source, level.sourceFeatures);
    PatchMatch::computeFeatures(level.target, level.targetFeatures);
    return level;
}

cv::Mat enlargedField(const Level& below, const Level& level, int levels, const SimilarityTable& table)
{
    // Target positions become fractions of the lower target's size here, and are restored with
    // this level's size at the end.
    const cv::Mat normalized = normalizedField(below.field, below.target.size(), table);
    cv::Mat enlarged;
    if (level.n < levels)
        cv::resize(normalized, enlarged, cv::Size(), kPyramidFactor, kPyramidFactor, cv::INTER_CUBIC);
    else
        cv::resize(normalized, enlarged, level.source.size(), 0, 0, cv::INTER_CUBIC);
    return denormalizedField(enlarged, level.target.size(), table);
}

MatcherOptions matcherOptions(int iterations, bool steerGradients)
{
    MatcherOptions o;
    o.scales = kScales;
    o.minScale = kMinScale;
    o.maxScale = kMaxScale;
    o.angles = kAngles;
    o.minAngle = kMinAngle;
    o.maxAngle = kMaxAngle;
    o.patchSize = kPatchSize;
    o.iterations = iterations;
    o.minRadius = kMinRadius;
    o.maxRadius = kMaxRadius;
    o.radiusRatio = kRadiusRatio;
    o.samplesPerRadius = kSamplesPerRadius;
    o.steerGradients = steerGradients;
    return o;
}

}  // namespace brindle

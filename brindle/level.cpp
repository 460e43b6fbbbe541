/*
 * Builds the images and features of a pyramid level, carries a matched field up to the next level
 * and fills in the matcher's settings. buildLevel works from the full images and the plan alone
 * and leaves the field empty. enlargedField needs the level below matched and the new level built,
 * because it reads both their image sizes.
 */
#include "brindle/level.h"

#include "platform/parallel.h"

#include <opencv2/imgproc.hpp>

#include <cmath>

namespace brindle {

Level buildLevel(int n, const PyramidPlan& plan, const NormalisedPair& full, int threads)
{
    Level level;
    level.n = n;
    level.scale = plan.scale;
    level.sigma = plan.sigma;
    level.blurBase = plan.blurBase;
    // The level's size: the coarsest as a resize by its scale makes it, then doubled.
    cv::Size sourceSize = scaledSize(full.source.size(), plan.scale);
    cv::Size targetSize = scaledSize(full.target.size(), plan.scale);
    // Sizes are doubled rather than rounded afresh from the full images: a coarsest width of 63
    // gives 126, then 252.
    for (int k = 1; k <= n; ++k) {
        level.scale = level.scale * kPyramidFactor;
        level.sigma = static_cast<float>(level.sigma / std::sqrt(2.0));
        if (k < plan.levels) level.blurBase = level.blurBase / 2;
        level.edgeThreshold = level.edgeThreshold + kEdgeThresholdStep * k;
        sourceSize = cv::Size(sourceSize.width * 2, sourceSize.height * 2);
        targetSize = cv::Size(targetSize.width * 2, targetSize.height * 2);
    }

    // The source and the target stand alone: side by side on two threads.
    const bool finest = n == plan.levels && n > 0;
    // GaussianBlur takes only odd sides, so a blurBase of 8 gives 9.
    const int k = static_cast<int>(level.blurBase + 1);
    auto build = [&](const cv::Mat& image, const cv::Size& size, cv::Mat& shrunk, cv::Mat& features) {
        if (finest) {
            // Shares the full image's pixels, so writing to the finest level's images would change
            // the normalised pair.
            shrunk = image;
        } else {
            cv::Mat blurred;
            cv::GaussianBlur(image, blurred, cv::Size(k, k), level.sigma, level.sigma);
            if (n == 0)
                cv::resize(blurred, shrunk, cv::Size(), level.scale, level.scale, cv::INTER_CUBIC);
            else
                cv::resize(blurred, shrunk, size, 0, 0, cv::INTER_CUBIC);
        }
        PatchMatch::computeFeatures(shrunk, features);
    };
    const int parts = threads > 1 ? 2 : 1;
    // With one part, the call for t = 0 builds both images; with two, each call writes only its
    // own members of the level.
    runOnThreads(parts, [&](int t) {
        if (t == 0) build(full.source, sourceSize, level.source, level.sourceFeatures);
        if (t == 1 || parts == 1) build(full.target, targetSize, level.target, level.targetFeatures);
    });
    return level;
}

cv::Mat enlargedField(const Level& below, const Level& level, int levels, const SimilarityTable& table)
{
    const cv::Mat normalized = normalizedField(below.field, below.target.size(), table);
    // The finest level takes the source's own size, which need not be a whole multiple of the
    // level below: 1001 wide can follow 500.
    cv::Mat enlarged;
    if (level.n < levels)
        cv::resize(normalized, enlarged, cv::Size(), kPyramidFactor, kPyramidFactor, cv::INTER_CUBIC);
    else
        cv::resize(normalized, enlarged, level.source.size(), 0, 0, cv::INTER_CUBIC);
    return denormalizedField(enlarged, level.target.size(), table);
}

MatcherOptions matcherOptions(int iterations, bool steerGradients)
{
    // Keypoint proposals compute their scale indices from the same scale constants, so the two
    // must stay in step.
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

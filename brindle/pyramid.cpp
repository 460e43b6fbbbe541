/*
 * Settles the sizes of a run before any matching. The two images are first brought to working
 * sizes, the level count and the coarsest search settings are then derived from the target alone,
 * and a last check rejects pairs whose coarsest level would be too small on either side. One
 * rounding helper predicts the sizes throughout, so the checks agree with each other.
 */
#include "brindle/pyramid.h"

#include "brindle/brindle.h"

#include <opencv2/imgproc.hpp>

#include <algorithm>
#include <cmath>
#include <string>

namespace brindle {

namespace {

std::string sizeText(const cv::Size& size)
{
    return std::to_string(size.width) + " x " + std::to_string(size.height);
}

}  // namespace

cv::Size scaledSize(const cv::Size& size, double factor)
{
    // cvRound takes exact halves to the even neighbour: 5 x 0.5 gives 2, while 15 x 0.5 gives 8.
    return cv::Size(cvRound(size.width * factor), cvRound(size.height * factor));
}

NormalisedPair normalisePair(const cv::Mat& source, const cv::Mat& target, int maxSide, bool keepScale)
{
    // The pair starts out sharing the callers' pixels. A resize writes to a new matrix, so the
    // inputs stay unchanged, but an image that needs no resize remains shared.
    NormalisedPair pair{source, target};
    const cv::Size sourceLoaded = source.size(), targetLoaded = target.size();
    auto resizeBy = [&](cv::Mat& image, float factor, const char* which) {
        const cv::Size size = scaledSize(image.size(), factor);
        // Tested before the resize so that the user gets both loaded sizes in the message: 1000 x
        // 1 at factor 0.25 would round to a height of 0.
        if (size.width < 1 || size.height < 1)
            throw Error("images too small: the " + std::string(which) + " image (" + sizeText(sourceLoaded) +
                        " source, " + sizeText(targetLoaded) + " target) would shrink to nothing");
        cv::Mat resized;
        cv::resize(image, resized, cv::Size(), factor, factor, cv::INTER_CUBIC);
        image = resized;
    };

    // One factor for both: the longer of the two longest sides to the cap, so that
    // the images keep their relative scale.
    if (keepScale) {
        const int M = std::max({source.cols, source.rows, target.cols, target.rows});
        if (M > maxSide) {
            const float f = static_cast<float>(static_cast<double>(maxSide) / M);
            resizeBy(pair.source, f, "source");
            resizeBy(pair.target, f, "target");
        }
        return pair;
    }

    // Common size: the image with the longer longest side is shrunk to the other's.
    const int Mt = std::max(target.cols, target.rows);
    const int Ms = std::max(source.cols, source.rows);
    const float r = static_cast<float>(Mt) / static_cast<float>(Ms);
    // A 2000 x 1000 source with a 1000 x 800 target gives r = 0.5, so the source becomes 1000 x
    // 500. Equal longest sides resize neither image.
    if (r < 1)
        resizeBy(pair.source, r, "source");
    else if (r > 1)
        resizeBy(pair.target, 1.0f / r, "target");

    // Cap: only the source decides; both share their longest side up to rounding.
    const int M = std::max(pair.source.cols, pair.source.rows);
    if (M > maxSide) {
        const float f = static_cast<float>(static_cast<double>(maxSide) / M);
        resizeBy(pair.source, f, "source");
        resizeBy(pair.target, f, "target");
    }
    return pair;
}

PyramidPlan planPyramid(const cv::Size& target, int maxLevels)
{
    PyramidPlan plan;
    float m = static_cast<float>(std::min(target.width, target.height));
    // A smaller side of 500 goes 250, 125, 62.5 and stops at 3 levels: scale 1/8, 64 iterations,
    // sigma about 2.83, blurBase 16.
    while (m > kCoarsestSide && plan.levels < maxLevels) {
        ++plan.levels;
        m = m / kPyramidFactor;
    }
    plan.scale = static_cast<float>(1.0 / std::pow(2.0, plan.levels));
    plan.iterations = static_cast<int>(std::pow(4.0, plan.levels));
    plan.sigma = std::pow(std::sqrt(2.0f), static_cast<float>(plan.levels));
    plan.blurBase = std::pow(2.0f, static_cast<float>(plan.levels + 1));
    return plan;
}

// Tests the next halving before counting it. With a minimum of 7, a side of 60 gives 30, 15, 8,
// then 4, so 3 levels. A size already below the minimum also returns 0, so the caller still needs
// checkCoarsestSize.
int levelsKeeping(const cv::Size& size, int minimum)
{
    int levels = 0;
    while (levels < 30) {
        const cv::Size coarser = scaledSize(size, 1.0 / std::pow(2.0, levels + 1));
        if (std::min(coarser.width, coarser.height) < minimum) break;
        ++levels;
    }
    return levels;
}

void checkCoarsestSize(const NormalisedPair& pair, const PyramidPlan& plan)
{
    // The plan looks only at the target, so a narrow source can fail here: 1000 x 100 at scale
    // 1/16 becomes 62 x 6.
    const cv::Size coarseSrc = scaledSize(pair.source.size(), plan.scale);
    const cv::Size coarseTrg = scaledSize(pair.target.size(), plan.scale);
    if (std::min({coarseSrc.width, coarseSrc.height, coarseTrg.width, coarseTrg.height}) < kMinCoarsestSide)
        throw Error("images too small: the coarsest level would be " + sizeText(coarseSrc) + " (source) and " +
                    sizeText(coarseTrg) + " (target) pixels, at least " + std::to_string(kMinCoarsestSide) + " x " +
                    std::to_string(kMinCoarsestSide) + " are needed; the normalised images are " +
                    sizeText(pair.source.size()) + " and " + sizeText(pair.target.size()));
}

}  // namespace brindle

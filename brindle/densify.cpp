#include "brindle/densify.h"

#include <opencv2/imgproc.hpp>
#include <opencv2/ximgproc/sparse_match_interpolator.hpp>

#include <cmath>
#include <string>

namespace brindle {

namespace {

constexpr int kMinimumSeeds = 3;

struct Seeds {
    std::vector<cv::Point2f> from, to;
    std::vector<cv::Vec2f> indices;  // scale index, angle index
    cv::Mat labelOfSeed;             // CV_32S: seed number + 1 at seed pixels, else 0
};

Seeds chooseSeeds(const cv::Mat& field, const cv::Mat& mask, const cv::Size& target)
{
    Seeds seeds;
    seeds.labelOfSeed = cv::Mat::zeros(field.size(), CV_32S);
    for (int y = kSeedBorder; y < field.rows - kSeedBorder; y += kSeedGrid) {
        const cv::Vec4f* row = field.ptr<cv::Vec4f>(y);
        const uchar* reliable = mask.ptr<uchar>(y);
        for (int x = kSeedBorder; x < field.cols - kSeedBorder; x += kSeedGrid) {
            if (reliable[x] <= kSeedMask) continue;
            const cv::Vec4f& e = row[x];
            if (!(e[0] >= 0 && e[0] <= target.width - 1 && e[1] >= 0 && e[1] <= target.height - 1)) continue;
            seeds.from.emplace_back(static_cast<float>(x), static_cast<float>(y));
            seeds.to.emplace_back(e[0], e[1]);
            seeds.indices.emplace_back(e[2], e[3]);
            seeds.labelOfSeed.at<int>(y, x) = static_cast<int>(seeds.from.size());
        }
    }
    return seeds;
}

// For every pixel, the number of the nearest seed (Euclidean).
cv::Mat nearestSeed(const Seeds& seeds)
{
    cv::Mat notSeed = seeds.labelOfSeed == 0;
    cv::Mat distance, labels;
    cv::distanceTransform(notSeed, distance, labels, cv::DIST_L2, cv::DIST_MASK_PRECISE, cv::DIST_LABEL_PIXEL);
    // The transform numbers the zero pixels in scan order; map its labels to seeds.
    std::vector<int> seedOfLabel(seeds.from.size() + 1, 0);
    int label = 0;
    for (int y = 0; y < notSeed.rows; ++y) {
        const uchar* row = notSeed.ptr<uchar>(y);
        for (int x = 0; x < notSeed.cols; ++x)
            if (row[x] == 0) seedOfLabel[++label] = seeds.labelOfSeed.at<int>(y, x) - 1;
    }
    for (int y = 0; y < labels.rows; ++y) {
        int* row = labels.ptr<int>(y);
        for (int x = 0; x < labels.cols; ++x) row[x] = seedOfLabel[row[x]];
    }
    return labels;
}

}  // namespace

DenseField densify(const cv::Mat& rawField, const cv::Mat& mask, const cv::Mat& source, const cv::Mat& target)
{
    CV_Assert(rawField.type() == CV_32FC4 && mask.type() == CV_8U && mask.size() == rawField.size() &&
              source.size() == rawField.size());
    DenseField dense;
    const Seeds seeds = chooseSeeds(rawField, mask, target.size());
    dense.seeds = static_cast<int>(seeds.from.size());
    if (dense.seeds < kMinimumSeeds) {
        dense.field = rawField.clone();
        dense.warnings.push_back("only " + std::to_string(dense.seeds) +
                                 " reliable seeds for the dense field; it is the raw field");
        return dense;
    }

    cv::Ptr<cv::ximgproc::EdgeAwareInterpolator> interpolator = cv::ximgproc::createEdgeAwareInterpolator();
    interpolator->setUsePostProcessing(false);
    cv::Mat flow;
    interpolator->interpolate(source, seeds.from, target, seeds.to, flow);

    const cv::Mat nearest = nearestSeed(seeds);
    dense.field.create(rawField.size(), CV_32FC4);
    int filled = 0;
    for (int y = 0; y < flow.rows; ++y) {
        const cv::Vec2f* f = flow.ptr<cv::Vec2f>(y);
        const int* n = nearest.ptr<int>(y);
        cv::Vec4f* out = dense.field.ptr<cv::Vec4f>(y);
        for (int x = 0; x < flow.cols; ++x) {
            const int seed = n[x];
            const cv::Vec2f& indices = seeds.indices[seed];
            float tx = x + f[x][0], ty = y + f[x][1];
            if (!std::isfinite(tx) || !std::isfinite(ty)) {
                // Where the interpolator gives up, the nearest seed's own motion.
                tx = x + (seeds.to[seed].x - seeds.from[seed].x);
                ty = y + (seeds.to[seed].y - seeds.from[seed].y);
                ++filled;
            }
            out[x] = cv::Vec4f(tx, ty, indices[0], indices[1]);
        }
    }
    if (filled > 0)
        dense.warnings.push_back("the dense field took " + std::to_string(filled) +
                                 " pixels from their nearest seed where the interpolator gave none");
    return dense;
}

}  // namespace brindle

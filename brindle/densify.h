// Densification: a dense field filled from the reliable matches of the finest level.
//
// The field is right where a patch is textured and unambiguous and arbitrary
// elsewhere (flat areas, occlusions, the border band, parts of the source that are
// not in the target). The superpixel reliability mask says which pixels are right.
// Seeds are the reliable pixels on a 3-pixel grid whose match lies inside the
// target; an edge-aware interpolator (locally weighted affine fits over geodesic
// neighbours, OpenCV's EdgeAwareInterpolator without its global smoothing, which
// bends rotated and zoomed fields) fills every pixel's target position from them.
// Scale and angle indices are those of the nearest seed.
#pragma once

#include <opencv2/core.hpp>

#include <string>
#include <vector>

namespace brindle {

constexpr int kSeedMask = 128;  // reliability mask values above this make seeds
constexpr int kSeedGrid = 3;    // seeds on every third column and row
constexpr int kSeedBorder = 3;  // and at least this far from the source's edges

struct DenseField {
    cv::Mat field;  // CV_32FC4 like the raw field, every entry finite
    int seeds = 0;
    std::vector<std::string> warnings;
};

// `rawField` CV_32FC4 and `mask` CV_8U over the 8-bit BGR `source`; `targetSize`
// bounds the seeds' matches. With fewer than 3 seeds the dense field is the raw
// field (with a warning).
DenseField densify(const cv::Mat& rawField, const cv::Mat& mask, const cv::Mat& source, const cv::Mat& target);

}  // namespace brindle

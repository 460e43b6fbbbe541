// Densification: a dense field filled from the reliable matches of the finest level.
//
// The field is right where a patch is textured and unambiguous and arbitrary
// elsewhere (flat areas, occlusions, the border band, parts of the source that are
// not in the target). Seeds are pixels on a 3-pixel grid (wider on images of more
// than about 290,000 pixels, so that there are at most 32,000 of them), away from the
// border band, whose match lies inside the target, and that the superpixel
// refinement marked reliable: beyond doubt (mask above 230), or above 128 with a
// patch distance at most the median of such pixels' distances, since wrong matches
// that happen to agree within a superpixel cost more than right ones. The edge-aware
// interpolation (brindle/edge_aware_interpolation.h: robust affine fits over each
// seed's geodesic neighbours, and no global smoothing, which bends rotated and zoomed
// fields) fills every pixel's target position from the seeds; scale and angle
// indices are those of the nearest seed.
//
// The seeds are first verified against the images: a field interpolated from a
// ninth of them (one per 3 x 3 block of grid cells, about a fifth of the time)
// proposes a match for every grid pixel, each grid pixel keeps the better (by patch
// distance) of its own match and the proposed one, and grid pixels whose better
// match costs at most that median join the seeds. A few such rounds carry a right motion into
// areas whose own matches were wrong, where the interpolation extends it and the
// images confirm it; when hardly any new seed appears, the dense field is
// interpolated from all the seeds.
#pragma once

#include "brindle/parameters.h"

#include <opencv2/core.hpp>

#include <functional>
#include <string>
#include <vector>

namespace brindle {

// The patch distances of a field's entries at the given pixels, at the finest level.
using FieldDistances = std::function<std::vector<float>(const cv::Mat& field, const std::vector<cv::Point>& pixels)>;

struct DenseField {
    cv::Mat field;  // CV_32FC4 like the raw field, every entry finite
    int seeds = 0;  // of the last round
    std::vector<std::string> warnings;
};

// The grid of pixels that may become seeds in a field of this size, in row order.
std::vector<cv::Point> seedGrid(const cv::Size& size);

// `rawField` CV_32FC4, its `distances` CV_32F and `mask` CV_8U over the 8-bit BGR
// `source`; `target` bounds the seeds' matches. With fewer than 3 seeds the dense
// field is the raw field (with a warning). `threads` share the interpolation; the
// field is the same for any count.
DenseField densify(const cv::Mat& rawField, const cv::Mat& distances, const cv::Mat& mask, const cv::Mat& source,
                   const cv::Mat& target, const FieldDistances& distancesOf, int threads = 1);

}  // namespace brindle

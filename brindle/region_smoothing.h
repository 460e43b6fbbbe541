// Smoothing of the finest field inside the region of interest: the reliable pixels
// (mask above 230) become control points of two thin-plate splines, one for the
// target x and one for the target y, and the splines' values replace both channels
// at every pixel of the region.
#pragma once

#include "brindle/brindle.h"
#include "brindle/parameters.h"
#include "matcher/glibc_random.h"

#include <opencv2/core.hpp>

#include <string>
#include <vector>

namespace brindle {

struct SmoothingOutcome {
    int reliablePixels = 0;           // control points of each spline
    int basisPoints = 0;              // kernel centres of each spline (0 when too few points)
    std::vector<std::string> lines;   // the report: the count, then each spline's complaint
};

// `field`: CV_32FC4 over the source; `mask`: CV_8U of the same size; the region lies
// inside the image. Only channels 0 and 1 inside the region change.
// The x spline draws its basis points from `random` before the y spline; the two fits
// then run at once when `threads` > 1.
SmoothingOutcome smoothRegion(cv::Mat& field, const cv::Mat& mask, const Region& region, GlibcRandom& random,
                              int threads);

}  // namespace brindle

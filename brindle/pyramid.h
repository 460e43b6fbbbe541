// Size normalisation and the pyramid plan of a run.
//
// The image with the longer longest side is shrunk (bicubic) until its longest side
// matches the other's; then, if the source's longest side exceeds the cap, both are
// scaled so that it equals the cap. On request both are scaled by one factor
// instead, keeping their relative scale. The pyramid has L finer levels, L being the
// number of halvings (in float) that bring the target's smaller side to 64 or below;
// the coarsest level is 1 / 2^L of the full size, blurred first with sigma
// (sqrt 2)^L and a kernel of side 2^(L+1) + 1.
#pragma once

#include "brindle/parameters.h"

#include <opencv2/core.hpp>

namespace brindle {

struct NormalisedPair {
    cv::Mat source, target;  // 8-bit BGR
};

// Brings both images to a common size under the cap; with `keepScale` both are
// scaled by one factor instead, which brings the longer of their longest sides to
// the cap (images within it stay as they are). Throws Error when a resize would
// produce an empty image.
NormalisedPair normalisePair(const cv::Mat& source, const cv::Mat& target, int maxSide, bool keepScale = false);

struct PyramidPlan {
    int levels = 0;        // finer levels L
    float scale = 1.0f;    // of the coarsest level: 1 / 2^L
    float sigma = 1.0f;    // coarsest blur
    float blurBase = 2.0f; // the kernel side is blurBase + 1
    int iterations = 1;    // coarsest search passes: 4^L
};

// At most `maxLevels` finer levels.
PyramidPlan planPyramid(const cv::Size& target, int maxLevels = 1 << 30);

// The most halvings after which `size` still has at least `minimum` pixels on its
// smaller side.
int levelsKeeping(const cv::Size& size, int minimum);

// Throws Error when the coarsest level would be smaller than 7 x 7 pixels.
void checkCoarsestSize(const NormalisedPair& pair, const PyramidPlan& plan);

// The size a bicubic resize by `factor` produces.
cv::Size scaledSize(const cv::Size& size, double factor);

}  // namespace brindle

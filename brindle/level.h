// One level of the coarse-to-fine pyramid: its images, their features, and the
// field matched on them.
//
// Level 0 is the coarsest: both normalised images blurred (sigma and kernel from the
// pyramid plan) and scaled by 1 / 2^L. Each finer level doubles the scale, divides
// sigma by sqrt 2 and halves the kernel, and is blurred and resized from the full
// images again, to twice the size of the level below; the finest level L is the
// normalised images themselves. The edge threshold of the random search grows by
// 20 x n at level n.
#pragma once

#include "brindle/parameters.h"
#include "brindle/pyramid.h"
#include "matcher/patch_match.h"

#include <opencv2/core.hpp>

namespace brindle {

struct Level {
    int n = 0;                     // 0 coarsest .. L finest
    float scale = 1.0f;            // of the full images
    float sigma = 1.0f;            // of the blur
    float blurBase = 2.0f;         // the blur kernel's side is blurBase + 1
    float edgeThreshold = 0.0f;    // the random search runs where the edge strength exceeds this
    cv::Mat source, target;                  // 8-bit BGR images of the level
    cv::Mat sourceFeatures, targetFeatures;  // their features
    cv::Mat sourceOutcomes;        // the binary tests on the source's patches (PatchMatch::sourceOutcomes)
    cv::Mat field;                 // CV_32FC4 over the source, once matched
    cv::Mat distances;             // its patch distances, the border band cleared
};

// Level n of the pyramid of `full` (images and features; no field yet), the source's
// and the target's side by side when `threads` is above 1.
Level buildLevel(int n, const PyramidPlan& plan, const NormalisedPair& full, int threads = 1);

// The field of the level below carried to `level`: every channel as a fraction of its
// range, enlarged bicubically, then in `level`'s units.
cv::Mat enlargedField(const Level& below, const Level& level, int levels, const SimilarityTable& table);

// The matcher's options in a run, with `iterations` search passes.
MatcherOptions matcherOptions(int iterations, bool steerGradients);

}  // namespace brindle

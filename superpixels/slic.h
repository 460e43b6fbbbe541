// Slic: SLIC superpixels of an 8-bit three-channel (Lab) image.
//
// A windowed k-means in the five-dimensional space (three colour values, column,
// row). Centres start on a regular grid of interval S = sqrt(pixels / K), each moved
// to the lowest-gradient pixel of its 3 x 3 neighbourhood; ten rounds of windowed
// assignment and centre update follow. There is no randomness: one image and one
// set of parameters always give the same clusters. The label grid is kept column
// first ([x][y]); -1 marks a pixel that no centre ever claimed, and a centre that
// lost all its pixels keeps its index with not-a-number values.
#pragma once

#include "platform/cpu_features.h"

#include <opencv2/core.hpp>

#include <vector>

namespace brindle {

class Slic {
public:
    Slic();
    ~Slic();

    // Empties the grids, the centres and the counts.
    void reset();

    // Appends grids sized to the image (labels -1, distances "unclaimed") and the
    // centres of the grid of interval `gridStep` (none if it is below 1). Expects an
    // emptied object; `segment` calls it right after `reset`.
    void seedCenters(const cv::Mat& image);

    // The candidate of the 3 x 3 neighbourhood of `point` with the smallest gradient
    // on channel 0; on ties the first candidate scanned (column by column) wins.
    // Candidates and their probes (the pixels below and to the right) that fall
    // outside the image are clamped to the nearest column or row.
    cv::Point lowestGradientPoint(const cv::Mat& image, cv::Point point) const;

    // Combined colour and spatial distance of a pixel to centre `index`.
    double centerDistance(int index, cv::Point pixel, const cv::Vec3d& colour) const;

    // Clusters `image` into about `superpixelCount` superpixels; `colourNorm` weighs
    // colour against space (a colour difference of colourNorm equals one grid interval).
    // The count is clamped to 1..pixels, so the grid interval is at least 1. `threads`
    // share the work; the clusters are the same for any count.
    void segment(const cv::Mat& image, int superpixelCount, int colourNorm, int threads = 1);

    // Paints the superpixel borders, one pixel wide, onto an 8-bit three-channel image
    // of the segmented image's size; another size is a programming error (CV_Assert
    // throws cv::Exception).
    void paintBoundaries(cv::Mat& image, const cv::Vec3b& colour) const;

    // The border pixels paintBoundaries paints, found from the labels alone (so that a
    // caller may find them while it makes the picture they go on).
    std::vector<cv::Point> boundaries() const;

    // Distance of an unclaimed pixel: the largest finite single-precision value.
    static constexpr double kUnclaimed = 3.4028234663852886e38;

    std::vector<std::vector<int>> labels;             // [x][y], -1 = no cluster
    std::vector<std::vector<double>> labelDistances;  // [x][y]
    std::vector<std::vector<double>> centers;         // {c0, c1, c2, x, y} per cluster
    std::vector<int> pixelCounts;
    // The vector instructions of the assignment step (the same clusters on every path).
    SimdPath path = fastestSimdPath();
    int gridStep = 0;
    int colourNorm = 0;
    int spatialNorm = 0;
};

}  // namespace brindle

// Smoothing of a field inside the region of interest: the reliable pixels (mask
// above 230) become control points of two thin-plate splines, one for the target x
// and one for the target y, and the splines' values replace both channels at every
// pixel of the region.
#pragma once

#include <opencv2/core.hpp>

constexpr int kReliableMask = 230;              // mask values above this make control points
constexpr double kSplineRegularization = 50.0;  // weight of the basis points' own rows
constexpr double kBasisSampleRatio = 0.05;      // fraction of control points used as basis points

// `field`: CV_32FC4 over the source; `mask`: CV_8U of the same size; `roi`: x0, x1,
// y0, y1 inside the image. Prints "Number of Control Points:" and the splines'
// warnings on standard output. Only channels 0 and 1 inside the region change.
// Returns the number of reliable pixels in the region.
int smoothRegion(cv::Mat& field, const cv::Mat& mask, const int roi[4]);

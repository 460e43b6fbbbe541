// ThinPlateSpline: a regularised thin-plate spline f(x, y) fitted to scattered
// control points (x, y, value).
//
// The kernel centres (basis points) are a random subset of the control points,
// M = clamp(N * sampleRatio, 10, 200) of them (all N when 3 <= N < M), drawn from the
// C library generator that the matcher seeded, so that the whole run stays one random
// sequence. The weights solve the (N + 3) x (M + 3) system in the least-squares sense
// through its normal equations (in double precision): one row per control point, the
// basis points' own rows carrying the regularisation term on their diagonal, and three
// rows that keep the kernel weights free of constant and linear parts.
#pragma once

#include <opencv2/core.hpp>

#include <functional>

namespace brindle {

enum class FitStatus { Fitted, TooFewPoints, Singular };

class ThinPlateSpline {
public:
    // `points`: N x 3 CV_32F (x, y, value per row); the spline keeps its own deep copy.
    ThinPlateSpline(cv::Mat points, double regularization);
    ~ThinPlateSpline();

    // Draws the basis points from `rand` (the C library's rand() sequence) and
    // reorders the control points. False when N < 3.
    bool chooseBasis(double sampleRatio, const std::function<int()>& rand);
    // Solves for the weights.
    FitStatus solve(int threads = 1);
    // Both: TooFewPoints for N < 3 (nothing changes), Singular or Fitted.
    FitStatus fit(double sampleRatio, const std::function<int()>& rand, int threads = 1);

    // Overwrites column 2 of every row of `queries` (Q x 3 CV_32F) with f(x, y).
    // An unfitted spline leaves the matrix unchanged.
    void evaluate(cv::Mat& queries, int threads = 1) const;

    // r^2 ln r, and exactly 0 at r = 0.
    double radialBasis(double r) const;

    cv::Mat controlPoints;  // N x 3 CV_32F, reordered by fit: basis points first
    cv::Mat basisPoints;    // M x 3 CV_32F
    double regularization;
    cv::Mat weights;        // (M + 3) x 1 CV_32F: kernel weights, constant, x, y
};

}  // namespace brindle

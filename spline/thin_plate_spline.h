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

class ThinPlateSpline {
public:
    // `points`: N x 3 CV_32F (x, y, value per row); the spline keeps its own deep copy.
    ThinPlateSpline(cv::Mat points, double regularization);
    ~ThinPlateSpline();

    // Chooses the basis points and solves for the weights. Prints
    // "Control points number is too small!" for N < 3 and "Singular Matrix!" when the
    // solver fails; neither stops the caller.
    void fit(double sampleRatio);

    // Overwrites column 2 of every row of `queries` (Q x 3 CV_32F) with f(x, y).
    // An unfitted spline leaves the matrix unchanged.
    void evaluate(cv::Mat& queries) const;

    // r^2 ln r, and exactly 0 at r = 0.
    double radialBasis(double r) const;

    cv::Mat controlPoints;  // N x 3 CV_32F, reordered by fit: basis points first
    cv::Mat basisPoints;    // M x 3 CV_32F
    double regularization;
    cv::Mat weights;        // (M + 3) x 1 CV_32F: kernel weights, constant, x, y
};

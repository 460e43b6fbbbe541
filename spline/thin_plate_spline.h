// ThinPlateSpline: a regularised thin-plate spline f(x, y) fitted to scattered
// control points (x, y, value).
//
// The kernel centres (basis points) are a random subset of the control points,
// M = clamp(N * sampleRatio, 10, 200) of them (all N when 3 <= N < M), drawn from the
// C library generator sequence that the matcher seeded, so that the whole run stays
// one random sequence. The weights solve the (N + 3) x (M + 3) system in the
// least-squares sense through its normal equations (in double precision, by the
// program's own elimination, see normal_equations.h): one row per control point, the
// basis points' own rows carrying the regularisation term on their diagonal, and three
// rows that keep the kernel weights free of constant and linear parts.
//
// Nothing here prints or keeps shared state: once the basis points are drawn, the
// solves and evaluations of different splines may run at once on different threads.
#pragma once

#include "spline/radial_kernel.h"
#include "platform/cpu_features.h"

#include <opencv2/core.hpp>

#include <functional>

namespace brindle {

enum class FitStatus { Fitted, TooFewPoints, Singular };

class ThinPlateSpline {
public:
    // `points`: N x 3 CV_32F (x, y, value per row); the spline keeps its own deep copy.
    ThinPlateSpline(cv::Mat points, double regularization);

    // Draws the basis points from `rand` (a generator of the C library's rand()
    // sequence, 0..RAND_MAX) and reorders the control points: chosen ones first.
    // False, drawing nothing and changing nothing, when N < 3.
    bool chooseBasis(double sampleRatio, const std::function<int()>& rand);

    // Solves for the weights; Singular leaves all weights 0. `threads` >= 1.
    // TooFewPoints, changing nothing, when N < 3; the basis must have been chosen.
    FitStatus solve(int threads = 1);

    // chooseBasis, then solve.
    FitStatus fit(double sampleRatio, const std::function<int()>& rand, int threads = 1);

    // Overwrites column 2 of every row of `queries` (Q x 3 CV_32F) with f(x, y).
    // An unfitted spline leaves the matrix unchanged.
    void evaluate(cv::Mat& queries, int threads = 1) const;

    // r^2 ln r, and exactly 0 at r = 0.
    double radialBasis(double r) const;

    cv::Mat controlPoints;  // N x 3 CV_32F, reordered by chooseBasis: basis points first
    cv::Mat basisPoints;    // M x 3 CV_32F
    double regularization;
    cv::Mat weights;        // (M + 3) x 1 CV_32F: kernel weights, constant, x, y
};

// ThinPlateSpline::evaluate with the kernel values' source and the instruction set
// fixed: all of them give the same bits, which the tests check.
void evaluateThinPlateSpline(const cv::Mat& weights, const cv::Mat& basisPoints, cv::Mat& queries, int threads,
                             KernelSource kernels, SimdPath simd);

}  // namespace brindle

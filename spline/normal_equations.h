// The spline's least-squares system, formed and solved by the program itself, so that
// the weights have the same bits on every machine whatever BLAS or LAPACK it has.
//
// A is the (N + 3) x (M + 3) system of the spline (see thin_plate_spline.cpp) and b
// its right side, every entry rounded through float and then used as double. The
// normal equations G w = h, G = A^T A, h = A^T b, are summed over the rows of A in
// increasing order from 0.0, and solved by Gaussian elimination with partial pivoting
// and back substitution in double.
#pragma once

#include "spline/radial_kernel.h"
#include "platform/cpu_features.h"

#include <opencv2/core.hpp>

namespace brindle {

struct NormalEquations {
    cv::Mat gram;       // G: K x K CV_64F, symmetric (K = M + 3)
    cv::Mat rightSide;  // h: K x 1 CV_64F
};

struct FormationSettings {
    SimdPath simd = fastestSimdPath();
    KernelSource kernels = KernelSource::Fastest;
    int threads = 1;  // the (i, j) tiles of G are shared out, never the rows
};

// Forms G and h for the control points (N x 3 CV_32F, the basis points first) and the
// basis points (M x 3 CV_32F), with `diagonal` on the basis points' own kernel entries.
// A is streamed in chunks of rows and never held whole: memory is O(M^2) for any N.
NormalEquations formNormalEquations(const cv::Mat& controlPoints, const cv::Mat& basisPoints, float diagonal,
                                    const FormationSettings& settings = FormationSettings());

// Solves G w = h. Returns false, with `weights` all zero, when a pivot is exactly 0.
// `weights`: K x 1 CV_32F, freshly allocated.
bool solveNormalEquations(const NormalEquations& system, cv::Mat& weights);

}  // namespace brindle

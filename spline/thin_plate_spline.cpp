// Regularised thin-plate spline over scattered (x, y, value) points.
//
// The driver smooths the matched field inside the region of interest with two of
// these splines, one per target coordinate, fitted to the reliable pixels. A full
// thin-plate spline would need one kernel per control point; here at most 200
// control points, drawn at random from the C library generator, serve as kernel
// centres and the weights are the least-squares solution over all control points:
//
//   f(x, y) = w[M] + w[M+1] x + w[M+2] y + sum_k w[k] U(|(x, y) - basis_k|),
//   U(r) = r^2 ln r.
//
// The linear system has one row per control point (its value), the basis points'
// own rows carrying a regularisation term on their diagonal in place of U(0) = 0,
// and three rows asking the kernel weights to sum to zero and to have no linear
// moment in x and y. It is solved through its normal equations in double precision.
//
// Every single- versus double-precision step below is deliberate: runs are compared
// bit for bit, so the points, the entries of the linear system and the weights are
// floats, the distances and kernel values are doubles computed from those floats, and
// evaluation adds the plane term in float before the kernel terms in double.
#include "spline/thin_plate_spline.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdlib>

namespace brindle {

namespace {

// Euclidean distance in the (x, y) plane, in double precision from float coordinates.
inline double planeDistance(float ax, float ay, float bx, float by)
{
    const double dx = static_cast<double>(ax) - static_cast<double>(bx);
    const double dy = static_cast<double>(ay) - static_cast<double>(by);
    return std::sqrt(dx * dx + dy * dy);
}

}  // namespace

ThinPlateSpline::ThinPlateSpline(cv::Mat points, double regularization)
    : controlPoints(points.clone()), regularization(regularization)
{
}

ThinPlateSpline::~ThinPlateSpline()
{
    controlPoints.release();
    basisPoints.release();
    weights.release();
}

double ThinPlateSpline::radialBasis(double r) const
{
    if (r == 0.0) {
        return 0.0;
    }
    return r * r * std::log(r);
}

FitStatus ThinPlateSpline::fit(double sampleRatio, const std::function<int()>& rand, int threads)
{
    if (!chooseBasis(sampleRatio, rand)) return FitStatus::TooFewPoints;
    return solve(threads);
}

bool ThinPlateSpline::chooseBasis(double sampleRatio, const std::function<int()>& rand)
{
    const int N = controlPoints.rows;
    int M = static_cast<int>(std::min(std::max(10.0, N * sampleRatio), 200.0));

    if (N < 3) return false;
    // A small region has fewer points than the minimum basis size: every control
    // point then becomes a basis point, so the region still gets a spline.
    if (M > N) {
        M = N;
    }

    basisPoints = cv::Mat::zeros(M, 3, CV_32F);

    // Mark M distinct control points, continuing the program's one random sequence.
    cv::Mat rnd_Num = cv::Mat::zeros(N, 1, CV_32S);
    int* marked = rnd_Num.ptr<int>();
    for (int chosen = 0; chosen < M;) {
        const int i = rand() % N;
        if (marked[i] == 0) {
            marked[i] = 1;
            ++chosen;
        }
    }

    // Chosen points first, the others after them, each group in its earlier order.
    const cv::Mat cpts_temp = controlPoints.clone();
    int c = 0;
    for (int j = 0; j < N; ++j) {
        if (marked[j] == 1) {
            cpts_temp.row(j).copyTo(basisPoints.row(c));
            cpts_temp.row(j).copyTo(controlPoints.row(c));
            ++c;
        } else {
            cpts_temp.row(j).copyTo(controlPoints.row(j + M - c));
        }
    }
    return true;
}

FitStatus ThinPlateSpline::solve(int /*threads*/)
{
    const int N = controlPoints.rows;
    const int M = basisPoints.rows;

    // The system matrix holds single-precision entries: every value is rounded to
    // float when it is stored. The solver works on its double-precision copy, so the
    // matrix is kept in double from the start, each entry widened exactly from its
    // float; this equals converting a float matrix and avoids holding both at once
    // (for N = 200,000 the float matrix alone is 160 MB).
    //
    // Kernel block. The first M control points are the basis points, so alpha sums
    // twice every basis-to-basis distance (the zero diagonal included).
    cv::Mat mat_L = cv::Mat::zeros(N + 3, M + 3, CV_64F);
    double alpha = 0.0;
    for (int k = 0; k < N; ++k) {
        const float* p = controlPoints.ptr<float>(k);
        double* rowL = mat_L.ptr<double>(k);
        for (int l = 0; l < M; ++l) {
            const float* b = basisPoints.ptr<float>(l);
            const double r = planeDistance(p[0], p[1], b[0], b[1]);
            rowL[l] = static_cast<float>(radialBasis(r));
            if (k < M) {
                alpha = alpha + 2 * r;
            }
        }
    }
    // The mean is taken over N * N although only the M * M basis pairs were summed.
    // N reaches a few hundred thousand, so the product is formed in 64 bits.
    alpha = alpha / static_cast<double>(static_cast<std::int64_t>(N) * N);

    const float diagonal = static_cast<float>(regularization * (alpha * alpha));
    for (int m = 0; m < M; ++m) {
        const float* b = basisPoints.ptr<float>(m);
        mat_L.at<double>(m, m) = diagonal;
        mat_L.at<double>(N, m) = 1.0f;
        mat_L.at<double>(N + 1, m) = b[0];
        mat_L.at<double>(N + 2, m) = b[1];
    }
    for (int n = 0; n < N; ++n) {
        const float* p = controlPoints.ptr<float>(n);
        double* rowL = mat_L.ptr<double>(n);
        rowL[M] = 1.0f;
        rowL[M + 1] = p[0];
        rowL[M + 2] = p[1];
    }

    // Right-hand side: the control values, then zeros for the three constraint rows.
    cv::Mat mat_V = controlPoints.col(2).clone();
    float dummy_data[3] = {0.0f, 0.0f, 0.0f};
    const cv::Mat dummy_data_(3, 1, CV_32F, dummy_data);
    mat_V.push_back(dummy_data_);

    // Least squares through the normal equations, LU with partial pivoting, in double.
    cv::Mat V64;
    mat_V.convertTo(V64, CV_64F);
    mat_V.release();

    cv::Mat W64;
    const bool solved = cv::solve(mat_L, V64, W64, cv::DECOMP_LU | cv::DECOMP_NORMAL);
    mat_L.release();
    W64.convertTo(weights, CV_32F);
    return solved ? FitStatus::Fitted : FitStatus::Singular;
}

void ThinPlateSpline::evaluate(cv::Mat& queries, int /*threads*/) const
{
    const int K = weights.rows;
    if (K < 3) {
        return;  // not fitted: there is no function to evaluate
    }
    const float* w = weights.ptr<float>();
    const int kernels = K - 3;

    for (int d = 0; d < queries.rows; ++d) {
        float* q = queries.ptr<float>(d);
        const float x = q[0];
        const float y = q[1];

        // Plane term in single precision: (constant + a x) + b y.
        float plane = w[K - 3] + w[K - 2] * x;
        plane = plane + w[K - 1] * y;
        double h = static_cast<double>(plane);

        for (int k = 0; k < kernels; ++k) {
            const float* b = basisPoints.ptr<float>(k);
            const double r = planeDistance(b[0], b[1], x, y);
            h = h + static_cast<double>(w[k]) * radialBasis(r);
        }
        q[2] = static_cast<float>(h);
    }
}

}  // namespace brindle

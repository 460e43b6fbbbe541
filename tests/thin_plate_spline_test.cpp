// Unit tests of the thin-plate spline: basis size and random choice, row order,
// the kernel, the fitted function and the single/double precision of evaluation.
#include "spline/thin_plate_spline.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <set>
#include <string>
#include <vector>

using namespace brindle;

namespace {

constexpr int kWidth = 512;
constexpr int kHeight = 384;
constexpr double kRatio = 0.05;       // the driver's sample ratio
constexpr double kRegularization = 50.0;

using Field = std::function<double(double, double)>;

// n distinct integer pixels spread evenly over the 512 x 384 grid, row by row,
// with value(x, y) in column 2. Each row's columns are rotated by a scrambled amount
// so that small sets are not collinear.
cv::Mat gridPoints(int n, const Field& value)
{
    cv::Mat points(n, 3, CV_32F);
    const std::int64_t pixels = static_cast<std::int64_t>(kWidth) * kHeight;
    for (int i = 0; i < n; ++i) {
        const std::int64_t p = i * pixels / n;
        const int y = static_cast<int>(p / kWidth);
        const std::uint32_t shift = (static_cast<std::uint32_t>(y) * 2654435761u) >> 16;
        const int x = static_cast<int>((p % kWidth + shift) % kWidth);
        points.at<float>(i, 0) = static_cast<float>(x);
        points.at<float>(i, 1) = static_cast<float>(y);
        points.at<float>(i, 2) = static_cast<float>(value(x, y));
    }
    return points;
}

// Queries at every `step`-th pixel in both directions, column 2 set to `fill`.
cv::Mat gridQueries(int step, float fill)
{
    cv::Mat queries(0, 3, CV_32F);
    for (int y = 0; y < kHeight; y += step) {
        for (int x = 0; x < kWidth; x += step) {
            const float row[3] = {static_cast<float>(x), static_cast<float>(y), fill};
            queries.push_back(cv::Mat(1, 3, CV_32F, const_cast<float*>(row)));
        }
    }
    return queries;
}

double smoothField(double x, double y)
{
    return 0.8 * x - 0.3 * y + 25.0 + 6.0 * std::sin(x / 70.0) * std::cos(y / 55.0);
}

double affineField(double x, double y) { return 0.93 * x + 0.34 * y + 40.0; }

// Deterministic noise, uniform in [-1.5, 1.5], uncorrelated between neighbours.
double pseudoNoise(int x, int y)
{
    std::uint32_t h = static_cast<std::uint32_t>(x) * 73856093u ^ static_cast<std::uint32_t>(y) * 19349663u;
    h ^= h >> 13;
    h *= 0x5bd1e995u;
    h ^= h >> 15;
    return 3.0 * (h / 4294967295.0) - 1.5;
}

bool sameBytes(const cv::Mat& a, const cv::Mat& b)
{
    if (a.size() != b.size() || a.type() != b.type()) {
        return false;
    }
    const cv::Mat ca = a.isContinuous() ? a : a.clone();
    const cv::Mat cb = b.isContinuous() ? b : b.clone();
    return std::memcmp(ca.data, cb.data, ca.total() * ca.elemSize()) == 0;
}

// Fits and returns what the fit printed.
std::string fitCapturingOutput(ThinPlateSpline& spline, double ratio)
{
    switch (spline.fit(ratio, [] { return std::rand(); })) {
    case FitStatus::TooFewPoints:
        return "Control points number is too small!\n";
    case FitStatus::Singular:
        return "Singular Matrix!\n";
    case FitStatus::Fitted:
        break;
    }
    return "";
}

// ---------------------------------------------------------------------------
// Basis size and the small sets

struct BasisSizeCase {
    int n;
    int expectedM;
};

TEST(ThinPlateSplineFit, BasisSizeFollowsPointCount)
{
    const BasisSizeCase cases[] = {
        {100, 10},   // 5 raised to the minimum of 10
        {219, 10},   // 10.95 truncated
        {1000, 50},
        {5000, 200}, // 250 capped
        {5, 5},      // fewer points than the minimum: every point is a basis point
        {3, 3},
    };
    for (const BasisSizeCase& c : cases) {
        SCOPED_TRACE("N = " + std::to_string(c.n));
        std::srand(11);
        ThinPlateSpline spline(gridPoints(c.n, smoothField), kRegularization);
        EXPECT_EQ(fitCapturingOutput(spline, kRatio), "");
        EXPECT_EQ(spline.controlPoints.rows, c.n);
        EXPECT_EQ(spline.basisPoints.rows, c.expectedM);
        EXPECT_EQ(spline.basisPoints.cols, 3);
        EXPECT_EQ(spline.basisPoints.type(), CV_32F);
        EXPECT_EQ(spline.weights.rows, c.expectedM + 3);
        EXPECT_EQ(spline.weights.cols, 1);
        EXPECT_EQ(spline.weights.type(), CV_32F);
    }
}

TEST(ThinPlateSplineFit, TooFewPointsOnlyPrintsTheMessage)
{
    for (int n : {1, 2}) {
        SCOPED_TRACE("N = " + std::to_string(n));
        const cv::Mat points = gridPoints(n, smoothField);
        ThinPlateSpline spline(points, kRegularization);

        std::srand(5);
        const int nextDraw = std::rand();
        std::srand(5);
        EXPECT_EQ(fitCapturingOutput(spline, kRatio), "Control points number is too small!\n");
        EXPECT_EQ(std::rand(), nextDraw) << "no random number may be drawn";
        EXPECT_TRUE(spline.basisPoints.empty());
        EXPECT_TRUE(spline.weights.empty());
        EXPECT_TRUE(sameBytes(spline.controlPoints, points));
    }
}

// The fit against a direct model of the regularised least-squares problem, built in
// double from the fitted basis and solved by SVD: rows f(p_n) = v_n, with
// lambda = reg * alpha^2 in place of U(0) on the basis points' own rows, where
// alpha = 2 * (distances over ordered basis pairs) / N^2; rows sum(w) = 0,
// sum(w x) = 0, sum(w y) = 0.
TEST(ThinPlateSplineFit, WeightsSolveTheRegularisedLeastSquaresProblem)
{
    for (int n : {5, 40}) {
        SCOPED_TRACE("N = " + std::to_string(n));
        std::srand(3);
        ThinPlateSpline spline(gridPoints(n, [](double x, double y) {
            return smoothField(x, y) + pseudoNoise(static_cast<int>(x), static_cast<int>(y));
        }), kRegularization);
        ASSERT_EQ(fitCapturingOutput(spline, kRatio), "");
        const cv::Mat& p = spline.controlPoints;
        const cv::Mat& b = spline.basisPoints;
        const int m = b.rows;
        ASSERT_EQ(spline.weights.rows, m + 3);

        const auto distance = [](const cv::Mat& a, int i, const cv::Mat& c, int j) {
            return std::hypot(double(a.at<float>(i, 0)) - c.at<float>(j, 0),
                              double(a.at<float>(i, 1)) - c.at<float>(j, 1));
        };
        double pairSum = 0.0;
        for (int i = 0; i < m; ++i) {
            for (int j = 0; j < m; ++j) {
                pairSum += distance(b, i, b, j);
            }
        }
        const double alpha = 2.0 * pairSum / (double(n) * n);
        const double lambda = kRegularization * alpha * alpha;

        cv::Mat L = cv::Mat::zeros(n + 3, m + 3, CV_64F);
        cv::Mat V = cv::Mat::zeros(n + 3, 1, CV_64F);
        for (int i = 0; i < n; ++i) {
            for (int j = 0; j < m; ++j) {
                L.at<double>(i, j) = i == j ? lambda : spline.radialBasis(distance(p, i, b, j));
            }
            L.at<double>(i, m) = 1.0;
            L.at<double>(i, m + 1) = p.at<float>(i, 0);
            L.at<double>(i, m + 2) = p.at<float>(i, 1);
            V.at<double>(i) = p.at<float>(i, 2);
        }
        for (int j = 0; j < m; ++j) {
            L.at<double>(n, j) = 1.0;
            L.at<double>(n + 1, j) = b.at<float>(j, 0);
            L.at<double>(n + 2, j) = b.at<float>(j, 1);
        }
        cv::Mat expected;
        ASSERT_TRUE(cv::solve(L, V, expected, cv::DECOMP_SVD));

        double scale = 0.0, worst = 0.0;
        for (int i = 0; i < m + 3; ++i) {
            scale = std::max(scale, std::fabs(expected.at<double>(i)));
            worst = std::max(worst, std::fabs(spline.weights.at<float>(i) - expected.at<double>(i)));
        }
        EXPECT_LT(worst, 1e-3 * scale);
    }
}

// ---------------------------------------------------------------------------
// Random choice and row order

TEST(ThinPlateSplineFit, ChosenPointsComeFirstInTheirEarlierOrder)
{
    const int n = 12;
    const int m = 10;
    cv::Mat points = gridPoints(n, [](double, double) { return 0.0; });
    for (int i = 0; i < n; ++i) {
        points.at<float>(i, 2) = static_cast<float>(i);  // the value names the row
    }
    const cv::Mat original = points.clone();

    // The same draws as the fit makes: rand() % N until M distinct indices are marked.
    const unsigned seed = 20240607;
    std::srand(seed);
    std::set<int> chosen;
    while (static_cast<int>(chosen.size()) < m) {
        chosen.insert(std::rand() % n);
    }
    const int nextDraw = std::rand();
    std::vector<int> expectedOrder(chosen.begin(), chosen.end());
    for (int i = 0; i < n; ++i) {
        if (chosen.count(i) == 0) {
            expectedOrder.push_back(i);
        }
    }

    std::srand(seed);
    ThinPlateSpline spline(points, kRegularization);
    fitCapturingOutput(spline, kRatio);
    EXPECT_EQ(std::rand(), nextDraw) << "the fit continues the program's random sequence";

    ASSERT_EQ(spline.basisPoints.rows, m);
    for (int r = 0; r < n; ++r) {
        EXPECT_TRUE(sameBytes(spline.controlPoints.row(r), original.row(expectedOrder[r]))) << "row " << r;
    }
    EXPECT_TRUE(sameBytes(spline.basisPoints, spline.controlPoints.rowRange(0, m)));
    EXPECT_TRUE(sameBytes(points, original)) << "the caller's matrix is never reordered";
}

// ---------------------------------------------------------------------------
// Kernel

TEST(ThinPlateSplineKernel, RadialBasisValues)
{
    const ThinPlateSpline spline(cv::Mat(), kRegularization);
    const double e = std::exp(1.0);
    const struct {
        double r;
        double expected;
    } cases[] = {
        {0.0, 0.0},
        {1.0, 0.0},
        {e, e * e},
        {0.5, 0.25 * std::log(0.5)},  // negative inside the unit circle
        {10.0, 100.0 * std::log(10.0)},
    };
    for (const auto& c : cases) {
        EXPECT_DOUBLE_EQ(spline.radialBasis(c.r), c.expected) << "r = " << c.r;
    }
    EXPECT_LT(spline.radialBasis(0.5), 0.0);
}

// ---------------------------------------------------------------------------
// Evaluation

// Hand-set splines whose results differ by a float step depending on where single
// and double precision are used. Around 2^24 the float spacing is 2.
TEST(ThinPlateSplineEvaluate, PlaneInFloatThenKernelsInDouble)
{
    const float big = 16777216.0f;  // 2^24
    // Kernel weight giving a term of about 0.6 at distance 5 (U(5) = 25 ln 5).
    const float w06 = static_cast<float>(0.6 / (25.0 * std::log(5.0)));
    const struct {
        const char* name;
        std::vector<float> weights;  // kernel weights, constant, x, y
        std::vector<float> basis;    // x, y per basis point
        float qx, qy;
        float expected;
    } cases[] = {
        // (2^24 + 1) rounds to 2^24 in float, and again after + 1: in double it would be 2^24 + 2.
        {"plane summed in float", {0.0f, 0.0f, big, 1.0f, 1.0f}, {0, 0, 50, 50}, 1.0f, 1.0f, big},
        // Two kernel terms of 0.6 each: added in double they reach 2^24 + 1.2, rounded to 2^24 + 2;
        // added in float each would be lost.
        {"kernels summed in double", {w06, w06, big, 0.0f, 0.0f}, {0, 0, 6, 8}, 3.0f, 4.0f, big + 2.0f},
        // A query on a basis point gets the kernel term 0 for it (not NaN).
        {"query on a basis point", {5.0f, 0.0f, 1.5f, 2.0f, -1.0f}, {10, 20, 40, 40}, 10.0f, 20.0f, 1.5f},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ThinPlateSpline spline(cv::Mat(), kRegularization);
        spline.weights = cv::Mat(c.weights, true);
        spline.basisPoints = cv::Mat::zeros(static_cast<int>(c.basis.size() / 2), 3, CV_32F);
        for (int k = 0; k < spline.basisPoints.rows; ++k) {
            spline.basisPoints.at<float>(k, 0) = c.basis[2 * k];
            spline.basisPoints.at<float>(k, 1) = c.basis[2 * k + 1];
        }
        cv::Mat query = (cv::Mat_<float>(1, 3) << c.qx, c.qy, -7.0f);
        spline.evaluate(query);
        EXPECT_EQ(query.at<float>(0, 2), c.expected);
    }
}

TEST(ThinPlateSplineEvaluate, PlaneIsReproduced)
{
    const auto plane = [](double x, double y) { return 2.0 * x - 0.5 * y + 7.0; };
    std::srand(17);
    ThinPlateSpline spline(gridPoints(400, plane), kRegularization);
    ASSERT_EQ(fitCapturingOutput(spline, kRatio), "");

    cv::Mat queries = gridQueries(13, 0.0f);
    spline.evaluate(queries);
    for (int i = 0; i < queries.rows; ++i) {
        const float* q = queries.ptr<float>(i);
        ASSERT_NEAR(q[2], plane(q[0], q[1]), 0.01) << "at (" << q[0] << ", " << q[1] << ")";
    }
}

TEST(ThinPlateSplineEvaluate, RepeatedEvaluationIgnoresColumnTwo)
{
    std::srand(23);
    ThinPlateSpline spline(gridPoints(800, smoothField), kRegularization);
    fitCapturingOutput(spline, kRatio);

    cv::Mat first = gridQueries(9, std::nanf(""));
    cv::Mat second = gridQueries(9, 1.0e6f);
    spline.evaluate(first);
    spline.evaluate(second);
    EXPECT_TRUE(sameBytes(first, second));
    spline.evaluate(second);
    EXPECT_TRUE(sameBytes(first, second));

    cv::Mat none(0, 3, CV_32F);
    spline.evaluate(none);
    EXPECT_TRUE(none.empty());
}

TEST(ThinPlateSplineEvaluate, UnfittedSplineLeavesQueriesUnchanged)
{
    ThinPlateSpline neverFitted(gridPoints(50, smoothField), kRegularization);
    ThinPlateSpline tooSmall(gridPoints(2, smoothField), kRegularization);
    fitCapturingOutput(tooSmall, kRatio);

    for (const ThinPlateSpline* spline : {&neverFitted, &tooSmall}) {
        const cv::Mat before = gridQueries(31, 3.25f);
        cv::Mat queries = before.clone();
        spline->evaluate(queries);
        EXPECT_TRUE(sameBytes(queries, before));
    }
}

// ---------------------------------------------------------------------------
// Large fits

// 65,536 points: every third pixel of the grid. N * N = 2^32, which a 32-bit product
// would wrap to 0 (infinite regularisation, non-finite weights). The values are an
// affine field with +-1.5 px of noise; the fit must recover the noiseless plane.
TEST(ThinPlateSplineFit, ManyNoisyPointsRecoverTheAffineField)
{
    const int n = 65536;
    cv::Mat points = gridPoints(n, [](double x, double y) {
        return affineField(x, y) + pseudoNoise(static_cast<int>(x), static_cast<int>(y));
    });

    std::srand(29);
    ThinPlateSpline spline(points, kRegularization);
    ASSERT_EQ(fitCapturingOutput(spline, kRatio), "");
    ASSERT_EQ(spline.weights.rows, 203);
    for (int i = 0; i < spline.weights.rows; ++i) {
        ASSERT_TRUE(std::isfinite(spline.weights.at<float>(i))) << "weight " << i;
    }

    cv::Mat queries = gridQueries(7, 0.0f);
    spline.evaluate(queries);
    double worst = 0.0;
    double sum = 0.0;
    for (int i = 0; i < queries.rows; ++i) {
        const float* q = queries.ptr<float>(i);
        const double error = std::fabs(q[2] - affineField(q[0], q[1]));
        worst = std::max(worst, error);
        sum += error;
    }
    EXPECT_LT(worst, 0.5);
    EXPECT_LT(sum / queries.rows, 0.1);
}

}  // namespace

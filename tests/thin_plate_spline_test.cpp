// Unit tests of the thin-plate spline: basis size and random choice, row order,
// the kernel, the fitted function, the single/double precision of evaluation, the
// recorded reference fits bit for bit, and the agreement of every instruction set,
// thread count and kernel source.
#include "spline/thin_plate_spline.h"

#include "spline/normal_equations.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace {

using brindle::FitStatus;
using brindle::ThinPlateSpline;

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

int cRand() { return std::rand(); }

// Fits from the C library generator, checking that the fit prints nothing.
FitStatus fitQuietly(ThinPlateSpline& spline, double ratio)
{
    testing::internal::CaptureStdout();
    const FitStatus status = spline.fit(ratio, cRand);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "") << "the spline never prints";
    return status;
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
        EXPECT_EQ(fitQuietly(spline, kRatio), FitStatus::Fitted);
        EXPECT_EQ(spline.controlPoints.rows, c.n);
        EXPECT_EQ(spline.basisPoints.rows, c.expectedM);
        EXPECT_EQ(spline.basisPoints.cols, 3);
        EXPECT_EQ(spline.basisPoints.type(), CV_32F);
        EXPECT_EQ(spline.weights.rows, c.expectedM + 3);
        EXPECT_EQ(spline.weights.cols, 1);
        EXPECT_EQ(spline.weights.type(), CV_32F);
    }
}

TEST(ThinPlateSplineFit, TooFewPointsOnlyReturnsTheStatus)
{
    for (int n : {1, 2}) {
        SCOPED_TRACE("N = " + std::to_string(n));
        const cv::Mat points = gridPoints(n, smoothField);
        ThinPlateSpline spline(points, kRegularization);

        std::srand(5);
        const int nextDraw = std::rand();
        std::srand(5);
        EXPECT_EQ(fitQuietly(spline, kRatio), FitStatus::TooFewPoints);
        EXPECT_EQ(spline.solve(), FitStatus::TooFewPoints);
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
    // Five points spread over the whole 512 x 384 grid make normal equations of
    // condition ~1e27, far beyond double precision: any double-precision solve of them
    // lands somewhere along their near-null direction (the constant weight off by 2.7
    // here). Five reliable pixels come from a small region, so that case lies in a
    // 32 x 24 patch (condition ~1e17, within 1e-5 of the model).
    const struct {
        int n;
        float shrink;  // the grid's coordinates are divided by this
    } cases[] = {{5, 16.0f}, {40, 1.0f}};
    for (const auto& c : cases) {
        const int n = c.n;
        SCOPED_TRACE("N = " + std::to_string(n));
        std::srand(3);
        cv::Mat points = gridPoints(n, [](double x, double y) {
            return smoothField(x, y) + pseudoNoise(static_cast<int>(x), static_cast<int>(y));
        });
        points.colRange(0, 2) /= c.shrink;
        ThinPlateSpline spline(points, kRegularization);
        ASSERT_EQ(fitQuietly(spline, kRatio), FitStatus::Fitted);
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
    fitQuietly(spline, kRatio);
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
    ASSERT_EQ(fitQuietly(spline, kRatio), FitStatus::Fitted);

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
    fitQuietly(spline, kRatio);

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
    EXPECT_EQ(fitQuietly(tooSmall, kRatio), FitStatus::TooFewPoints);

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
    ASSERT_EQ(fitQuietly(spline, kRatio), FitStatus::Fitted);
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

// ---------------------------------------------------------------------------
// Reference fits: recorded inputs and exact results (tests/data/spline). Each file
// has "# seed S regularization R sampleRatio P", then "points N" and N lines
// "x y value", "weights K" and K lines, "queries Q: ..." and Q lines "x y value"
// with the value the fitted spline gives. Every number has 9 significant digits and
// reads back as the same float. The generator is seeded with srand(S) just before
// the fit.

struct ReferenceFit {
    unsigned seed = 0;
    double regularization = 0.0;
    double sampleRatio = 0.0;
    cv::Mat points, weights, queries;
};

// `count` lines of `columns` floats each.
cv::Mat readFloatRows(std::istream& in, int count, int columns)
{
    cv::Mat rows(count, columns, CV_32F);
    std::string token;
    for (int i = 0; i < count; ++i) {
        for (int c = 0; c < columns; ++c) {
            in >> token;
            rows.at<float>(i, c) = std::strtof(token.c_str(), nullptr);
        }
    }
    return rows;
}

ReferenceFit readReferenceFit(const std::string& path)
{
    std::ifstream in(path);
    EXPECT_TRUE(in.good()) << "cannot read " << path;
    ReferenceFit fit;
    std::string line, word;
    std::getline(in, line);
    std::istringstream header(line);
    header >> word >> word >> fit.seed >> word >> fit.regularization >> word >> fit.sampleRatio;
    std::getline(in, line);  // column names
    int count = 0;
    in >> word >> count;
    EXPECT_EQ(word, "points");
    fit.points = readFloatRows(in, count, 3);
    in >> word >> count;
    EXPECT_EQ(word, "weights");
    fit.weights = readFloatRows(in, count, 1);
    in >> word >> count;
    EXPECT_EQ(word, "queries");
    std::getline(in, line);  // the rest of the heading
    fit.queries = readFloatRows(in, count, 3);
    EXPECT_FALSE(in.fail()) << path;
    return fit;
}

TEST(ThinPlateSplineReference, FitsAndValuesMatchBitForBit)
{
    const struct {
        const char* file;
        int expectedBasis;
        int threads;
    } cases[] = {
        {"fit150.txt", 10, 1},
        {"fit4000.txt", 200, 1},
        {"fit4000.txt", 200, 2},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.file) + ", threads " + std::to_string(c.threads));
        const ReferenceFit reference = readReferenceFit(std::string(BRINDLE_TEST_DATA_DIR) + "/spline/" + c.file);
        ASSERT_FALSE(reference.points.empty());

        ThinPlateSpline spline(reference.points, reference.regularization);
        std::srand(reference.seed);
        ASSERT_EQ(spline.fit(reference.sampleRatio, cRand, c.threads), FitStatus::Fitted);
        ASSERT_EQ(spline.basisPoints.rows, c.expectedBasis);
        ASSERT_EQ(spline.weights.rows, reference.weights.rows);
        for (int i = 0; i < reference.weights.rows; ++i) {
            EXPECT_EQ(spline.weights.at<float>(i), reference.weights.at<float>(i)) << "weight " << i;
        }

        cv::Mat queries = reference.queries.clone();
        queries.col(2).setTo(0.0f);
        spline.evaluate(queries, c.threads);
        for (int i = 0; i < queries.rows; ++i) {
            EXPECT_EQ(queries.at<float>(i, 2), reference.queries.at<float>(i, 2))
                << "query " << i << " at (" << queries.at<float>(i, 0) << ", " << queries.at<float>(i, 1) << ")";
        }
    }
}

// ---------------------------------------------------------------------------
// Formation of the normal equations: the same bits whatever the instruction set,
// thread count or kernel source.

// n points with coordinates in [x0, x0 + width) x [y0, y0 + height), integer pixels or
// arbitrary floats, and values of a rough field; in random order, or sorted down the
// columns as the driver walks a region.
cv::Mat randomPoints(int n, bool integral, bool columnOrder, float x0, float y0, float width, float height,
                     unsigned seed)
{
    cv::RNG rng(seed);
    std::vector<cv::Vec3f> rows(n);
    for (cv::Vec3f& row : rows) {
        float x = rng.uniform(x0, x0 + width);
        float y = rng.uniform(y0, y0 + height);
        if (integral) {
            x = std::floor(x);
            y = std::floor(y);
        }
        row = cv::Vec3f(x, y, static_cast<float>(smoothField(x, y) + rng.uniform(-3.0, 3.0)));
    }
    if (columnOrder) {
        std::sort(rows.begin(), rows.end(), [](const cv::Vec3f& a, const cv::Vec3f& b) {
            return a[0] != b[0] ? a[0] < b[0] : a[1] < b[1];
        });
    }
    return cv::Mat(n, 3, CV_32F, rows.data()).clone();
}

struct PointSet {
    const char* name;
    bool integral;
    bool columnOrder;  // consecutive points mostly one pixel apart in y
    float x0, y0;
};

// Integer pixels (with negative ones: the table is indexed by offsets) in both
// orders, which lay the table's rows along x or along y, and points off the pixel
// grid, where only the direct computation applies.
const PointSet kPointSets[] = {
    {"integer pixels", true, false, -40.0f, -25.0f},
    {"integer pixels down the columns", true, true, -40.0f, -25.0f},
    {"fractional coordinates", false, false, 3.0f, 7.0f},
};

TEST(ThinPlateSplineNormalEquations, EveryPathThreadCountAndKernelSourceAgree)
{
    const int n = 3001;  // several chunks of rows, the last one partial
    const int m = 200;
    for (const PointSet& set : kPointSets) {
        SCOPED_TRACE(set.name);
        const cv::Mat control = randomPoints(n, set.integral, set.columnOrder, set.x0, set.y0, 512.0f, 384.0f, 7);
        EXPECT_EQ(brindle::pointsRunAlongY(control), set.columnOrder);
        const cv::Mat basis = control.rowRange(0, m).clone();
        const float diagonal = 1234.5f;
        EXPECT_EQ(brindle::kernelTablePays(brindle::pixelExtent(control, basis), std::int64_t(n) * m), set.integral)
            << "the table is used exactly for integer pixels";

        brindle::FormationSettings plain;
        plain.simd = brindle::SimdPath::Plain;
        plain.kernels = brindle::KernelSource::Direct;
        const brindle::NormalEquations expected = brindle::formNormalEquations(control, basis, diagonal, plain);
        ASSERT_EQ(expected.gram.rows, m + 3);
        ASSERT_EQ(expected.gram.cols, m + 3);
        ASSERT_EQ(expected.rightSide.rows, m + 3);

        for (brindle::SimdPath path :
             {brindle::SimdPath::Plain, brindle::SimdPath::Avx2, brindle::SimdPath::Avx512}) {
            if (!brindle::simdPathSupported(path)) {
                continue;
            }
            for (int threads : {1, 2}) {
                for (brindle::KernelSource source : {brindle::KernelSource::Fastest, brindle::KernelSource::Direct}) {
                    SCOPED_TRACE("path " + std::to_string(static_cast<int>(path)) + ", threads " +
                                 std::to_string(threads) + ", table allowed " +
                                 std::to_string(source == brindle::KernelSource::Fastest));
                    const brindle::FormationSettings settings{path, source, threads};
                    const brindle::NormalEquations got =
                        brindle::formNormalEquations(control, basis, diagonal, settings);
                    EXPECT_TRUE(sameBytes(got.gram, expected.gram));
                    EXPECT_TRUE(sameBytes(got.rightSide, expected.rightSide));
                }
            }
        }
    }
}

// G = A^T A and h = A^T b against a direct model of A, summed the same way.
TEST(ThinPlateSplineNormalEquations, GramMatrixOfTheSystem)
{
    const int n = 40;
    const int m = 10;
    const cv::Mat control = randomPoints(n, false, false, 0.0f, 0.0f, 60.0f, 50.0f, 3);
    const cv::Mat basis = control.rowRange(0, m).clone();
    const float diagonal = 77.25f;

    cv::Mat A = cv::Mat::zeros(n + 3, m + 3, CV_64F);
    cv::Mat b = cv::Mat::zeros(n + 3, 1, CV_64F);
    for (int r = 0; r < n; ++r) {
        for (int k = 0; k < m; ++k) {
            const double dx = double(control.at<float>(r, 0)) - basis.at<float>(k, 0);
            const double dy = double(control.at<float>(r, 1)) - basis.at<float>(k, 1);
            const double d = std::sqrt(dx * dx + dy * dy);
            A.at<double>(r, k) = r == k ? diagonal : static_cast<float>(d == 0.0 ? 0.0 : d * d * std::log(d));
        }
        A.at<double>(r, m) = 1.0;
        A.at<double>(r, m + 1) = control.at<float>(r, 0);
        A.at<double>(r, m + 2) = control.at<float>(r, 1);
        b.at<double>(r) = control.at<float>(r, 2);
    }
    for (int k = 0; k < m; ++k) {
        A.at<double>(n, k) = 1.0;
        A.at<double>(n + 1, k) = basis.at<float>(k, 0);
        A.at<double>(n + 2, k) = basis.at<float>(k, 1);
    }

    const brindle::NormalEquations got = brindle::formNormalEquations(control, basis, diagonal);
    for (int i = 0; i < m + 3; ++i) {
        for (int j = 0; j < m + 3; ++j) {
            double sum = 0.0;
            for (int r = 0; r < n + 3; ++r) {
                sum = sum + A.at<double>(r, i) * A.at<double>(r, j);
            }
            ASSERT_EQ(got.gram.at<double>(i, j), sum) << "G[" << i << "][" << j << "]";
        }
        double sum = 0.0;
        for (int r = 0; r < n + 3; ++r) {
            sum = sum + A.at<double>(r, i) * b.at<double>(r);
        }
        ASSERT_EQ(got.rightSide.at<double>(i), sum) << "h[" << i << "]";
    }
}

// ---------------------------------------------------------------------------
// Elimination

TEST(ThinPlateSplineNormalEquations, EliminationPivotsAndDetectsSingularSystems)
{
    const struct {
        const char* name;
        std::vector<double> gram;  // row-major, K x K
        std::vector<double> rightSide;
        bool solvable;
        std::vector<float> expected;
    } cases[] = {
        {"zero leading entry needs a row swap", {0, 1, 1, 0}, {2, 3}, true, {3, 2}},
        {"larger pivot below", {1, 2, 0, 4, 1, 1, 0, 1, 3}, {3, 6, 4}, true, {1.0f, 1.0f, 1.0f}},
        {"dependent rows", {1, 2, 2, 4}, {1, 2}, false, {0, 0}},
        {"zero column after elimination", {2, 4, 1, 4, 8, 2, 1, 2, 5}, {1, 2, 3}, false, {0, 0, 0}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const int k = static_cast<int>(c.rightSide.size());
        brindle::NormalEquations system;
        system.gram = cv::Mat(c.gram, true).reshape(1, k);
        system.rightSide = cv::Mat(c.rightSide, true);
        const cv::Mat gramBefore = system.gram.clone();
        cv::Mat weights = cv::Mat::ones(k, 1, CV_32F);
        EXPECT_EQ(brindle::solveNormalEquations(system, weights), c.solvable);
        ASSERT_EQ(weights.rows, k);
        ASSERT_EQ(weights.type(), CV_32F);
        for (int i = 0; i < k; ++i) {
            EXPECT_EQ(weights.at<float>(i), c.expected[i]) << "weight " << i;
        }
        EXPECT_TRUE(sameBytes(system.gram, gramBefore)) << "the system is left as it was";
    }
}

// Every control point on one pixel: all kernel columns of the system are equal, so
// the second pivot is exactly 0.
TEST(ThinPlateSplineFit, DuplicatedPointsAreSingularWithZeroWeights)
{
    for (int n : {3, 20}) {
        SCOPED_TRACE("N = " + std::to_string(n));
        cv::Mat points(n, 3, CV_32F, cv::Scalar(0));
        points.col(0).setTo(5.0f);
        points.col(1).setTo(7.0f);
        points.at<float>(0, 2) = 1.0f;
        std::srand(9);
        ThinPlateSpline spline(points, kRegularization);
        ASSERT_EQ(fitQuietly(spline, kRatio), FitStatus::Singular);
        const int m = spline.basisPoints.rows;
        ASSERT_EQ(spline.weights.rows, m + 3);
        EXPECT_EQ(cv::countNonZero(spline.weights), 0);

        cv::Mat queries = gridQueries(97, 5.0f);
        spline.evaluate(queries);
        EXPECT_EQ(cv::countNonZero(queries.col(2)), 0) << "a singular spline is the zero function";
    }
}

// ---------------------------------------------------------------------------
// Evaluation: table, direct computation, instruction sets and threads agree

TEST(ThinPlateSplineEvaluate, TableDirectPathsAndThreadsAgree)
{
    for (const PointSet& set : kPointSets) {
        SCOPED_TRACE(set.name);
        std::srand(31);
        ThinPlateSpline spline(randomPoints(2000, set.integral, set.columnOrder, set.x0, set.y0, 128.0f, 96.0f, 11),
                               kRegularization);
        ASSERT_EQ(fitQuietly(spline, kRatio), FitStatus::Fitted);
        ASSERT_EQ(spline.basisPoints.rows, 100);

        // Every pixel of the extent, row by row or column by column (shifted by a
        // quarter off the grid for fractional points).
        cv::Mat queries(128 * 96, 3, CV_32F);
        for (int i = 0; i < queries.rows; ++i) {
            const float offset = set.integral ? 0.0f : 0.25f;
            const int x = set.columnOrder ? i / 96 : i % 128;
            const int y = set.columnOrder ? i % 96 : i / 128;
            queries.at<float>(i, 0) = set.x0 + static_cast<float>(x) + offset;
            queries.at<float>(i, 1) = set.y0 + static_cast<float>(y) + offset;
            queries.at<float>(i, 2) = -1.0f;
        }
        EXPECT_EQ(brindle::pointsRunAlongY(queries), set.columnOrder);
        EXPECT_EQ(brindle::kernelTablePays(brindle::pixelExtent(spline.basisPoints, queries),
                                           std::int64_t(queries.rows) * spline.basisPoints.rows),
                  set.integral)
            << "the table is used exactly for integer pixels";

        cv::Mat direct = queries.clone();
        brindle::evaluateThinPlateSpline(spline.weights, spline.basisPoints, direct, 1, brindle::KernelSource::Direct,
                                         brindle::SimdPath::Plain);
        for (int threads : {1, 2}) {
            SCOPED_TRACE("threads " + std::to_string(threads));
            cv::Mat fastest = queries.clone();
            spline.evaluate(fastest, threads);
            EXPECT_TRUE(sameBytes(fastest, direct));
            for (brindle::SimdPath path : {brindle::SimdPath::Plain, brindle::SimdPath::Avx2}) {
                if (brindle::simdPathSupported(path)) {
                    SCOPED_TRACE("path " + std::to_string(static_cast<int>(path)));
                    // From the sixth query on: groups of eight then also straddle the ends of
                    // the grid's rows or columns, and a partial group is left at the end.
                    cv::Mat table = queries.rowRange(5, queries.rows).clone();
                    brindle::evaluateThinPlateSpline(spline.weights, spline.basisPoints, table, threads,
                                                     brindle::KernelSource::Fastest, path);
                    EXPECT_TRUE(sameBytes(table, direct.rowRange(5, direct.rows)));
                }
            }
        }
    }
}

// The driver draws both splines' basis points first, one after the other, and may
// then solve and evaluate them at once: the results equal two fits in a row.
TEST(ThinPlateSplineFit, SplinesDrawnInTurnSolveAtOnce)
{
    const cv::Mat points = gridPoints(3000, smoothField);
    cv::Mat shifted = points.clone();
    shifted.col(2) += 10.0f;

    std::srand(41);
    ThinPlateSpline firstAlone(points, kRegularization), secondAlone(shifted, kRegularization);
    ASSERT_EQ(fitQuietly(firstAlone, kRatio), FitStatus::Fitted);
    ASSERT_EQ(fitQuietly(secondAlone, kRatio), FitStatus::Fitted);

    std::srand(41);
    ThinPlateSpline first(points, kRegularization), second(shifted, kRegularization);
    ASSERT_TRUE(first.chooseBasis(kRatio, cRand));
    ASSERT_TRUE(second.chooseBasis(kRatio, cRand));
    const cv::Mat queriesBefore = gridQueries(5, 0.0f);
    cv::Mat firstValues = queriesBefore.clone(), secondValues = queriesBefore.clone();
    FitStatus secondStatus = FitStatus::TooFewPoints;
    std::thread other([&] {
        secondStatus = second.solve(2);
        second.evaluate(secondValues, 2);
    });
    const FitStatus firstStatus = first.solve(2);
    first.evaluate(firstValues, 2);
    other.join();

    EXPECT_EQ(firstStatus, FitStatus::Fitted);
    EXPECT_EQ(secondStatus, FitStatus::Fitted);
    EXPECT_TRUE(sameBytes(first.weights, firstAlone.weights));
    EXPECT_TRUE(sameBytes(second.weights, secondAlone.weights));
    cv::Mat expected = queriesBefore.clone();
    firstAlone.evaluate(expected);
    EXPECT_TRUE(sameBytes(firstValues, expected));
    expected = queriesBefore.clone();
    secondAlone.evaluate(expected);
    EXPECT_TRUE(sameBytes(secondValues, expected));
}

}  // namespace

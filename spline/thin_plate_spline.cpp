// Regularised thin-plate spline over scattered (x, y, value) points.
//
// The run smooths the matched field inside the region of interest with two of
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
// moment in x and y. It is solved through its normal equations in double precision,
// formed and eliminated by the program in a fixed order (normal_equations.cpp).
//
// Every single- versus double-precision step below is deliberate: runs are compared
// bit for bit, so the points, the entries of the linear system and the weights are
// floats, the distances and kernel values are doubles computed from those floats, and
// evaluation adds the plane term in float before the kernel terms in double, in order
// k = 0 .. M - 1. For integer pixels the kernel values come from a table of U over
// the pixel offsets (radial_kernel.h), which gives the same bits as computing them.
#include "spline/thin_plate_spline.h"

#include "spline/normal_equations.h"
#include "platform/parallel.h"

#include <immintrin.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <vector>

namespace brindle {

namespace {

// The plane term in single precision: (constant + a x) + b y.
inline double planeTerm(const float* w, int kernels, float x, float y)
{
    float plane = w[kernels] + w[kernels + 1] * x;
    plane = plane + w[kernels + 2] * y;
    return static_cast<double>(plane);
}

// What evaluation needs of a fitted spline, in the forms its loops use.
struct FittedSpline {
    const float* weights;             // M + 3
    std::vector<double> kernelWeights;  // w[k] widened, k < M
    const cv::Mat& basis;
    // For the table: the coordinate axis its rows run along (0: x, 1: y), chosen as
    // the one in which consecutive queries usually differ, so that neighbouring
    // queries read neighbouring entries; the basis points' integer coordinates along
    // and across it.
    int along = 0;
    std::vector<int> basisAlong, basisAcross;
};

void evaluateRowsDirect(const FittedSpline& spline, cv::Mat& queries, int begin, int end)
{
    const int M = static_cast<int>(spline.kernelWeights.size());
    for (int d = begin; d < end; ++d) {
        float* q = queries.ptr<float>(d);
        double h = planeTerm(spline.weights, M, q[0], q[1]);
        for (int k = 0; k < M; ++k) {
            const float* b = spline.basis.ptr<float>(k);
            h = h + spline.kernelWeights[k] * thinPlateKernel(planeDistance(b[0], b[1], q[0], q[1]));
        }
        q[2] = static_cast<float>(h);
    }
}

// `Count` consecutive query rows: their pointers, table coordinates and sums, which
// start at the plane term; store() writes the sums back as floats.
template <int Count>
struct QueryGroup {
    float* q[Count];
    int along[Count], across[Count];
    double h[Count];

    QueryGroup(const FittedSpline& spline, cv::Mat& queries, int first)
    {
        const int M = static_cast<int>(spline.kernelWeights.size());
        for (int u = 0; u < Count; ++u) {
            q[u] = queries.ptr<float>(first + u);
            along[u] = static_cast<int>(q[u][spline.along]);
            across[u] = static_cast<int>(q[u][1 - spline.along]);
            h[u] = planeTerm(spline.weights, M, q[u][0], q[u][1]);
        }
    }
    void store()
    {
        for (int u = 0; u < Count; ++u) q[u][2] = static_cast<float>(h[u]);
    }
};

// `Group` queries at a time: their sums are independent chains, so the additions
// of one overlap with those of the others; each sum still runs k = 0 .. M - 1.
template <int Group>
void evaluateGroupWithTable(const FittedSpline& spline, const KernelTable<double>& kernel, cv::Mat& queries,
                            int first)
{
    const int M = static_cast<int>(spline.kernelWeights.size());
    QueryGroup<Group> g(spline, queries, first);
    for (int k = 0; k < M; ++k) {
        const double w = spline.kernelWeights[k];
        for (int u = 0; u < Group; ++u) {
            g.h[u] = g.h[u] + w * kernel.at(spline.basisAlong[k] - g.along[u], spline.basisAcross[k] - g.across[u]);
        }
    }
    g.store();
}

// Eight queries at a time in two AVX2 vectors of sums, kernel values gathered from
// the table; multiplications and additions stay separate, as in the scalar loop.
// The sums of queries 0 .. 3 run in the low vector, of 4 .. 7 in the high one.
__attribute__((target("avx2"))) void evaluateEightWithTableAvx2(const FittedSpline& spline,
                                                                const KernelTable<double>& kernel, cv::Mat& queries,
                                                                int first)
{
    const int M = static_cast<int>(spline.kernelWeights.size());
    QueryGroup<8> g(spline, queries, first);
    const __m256i queryAlong = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(g.along));
    const __m256i queryAcross = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(g.across));
    const __m256i stride = _mm256_set1_epi32(kernel.width());
    const __m256d allLanes = _mm256_castsi256_pd(_mm256_set1_epi64x(-1));
    __m256d low = _mm256_loadu_pd(g.h);
    __m256d high = _mm256_loadu_pd(g.h + 4);
    for (int k = 0; k < M; ++k) {
        const __m256i offsetAlong =
            _mm256_abs_epi32(_mm256_sub_epi32(_mm256_set1_epi32(spline.basisAlong[k]), queryAlong));
        const __m256i offsetAcross =
            _mm256_abs_epi32(_mm256_sub_epi32(_mm256_set1_epi32(spline.basisAcross[k]), queryAcross));
        const __m256i index = _mm256_add_epi32(_mm256_mullo_epi32(offsetAcross, stride), offsetAlong);
        const __m256d w = _mm256_set1_pd(spline.kernelWeights[k]);
        const __m256d lowKernel = _mm256_mask_i32gather_pd(_mm256_setzero_pd(), kernel.data(),
                                                           _mm256_castsi256_si128(index), allLanes, 8);
        const __m256d highKernel = _mm256_mask_i32gather_pd(_mm256_setzero_pd(), kernel.data(),
                                                            _mm256_extracti128_si256(index, 1), allLanes, 8);
        low = _mm256_add_pd(low, _mm256_mul_pd(w, lowKernel));
        high = _mm256_add_pd(high, _mm256_mul_pd(w, highKernel));
    }
    _mm256_storeu_pd(g.h, low);
    _mm256_storeu_pd(g.h + 4, high);
    g.store();
}

// Eight neighbouring pixels along the table's rows (see isRunOfEight): for every basis
// point their kernel values are eight neighbouring entries of one table row, read by
// plain loads, forwards when the basis point lies before the first query, backwards
// when it lies after the last; only a basis point among them needs single reads.
__attribute__((target("avx2"))) void evaluateRunOfEightAvx2(const FittedSpline& spline,
                                                            const KernelTable<double>& kernel, cv::Mat& queries,
                                                            int first)
{
    const int M = static_cast<int>(spline.kernelWeights.size());
    QueryGroup<8> g(spline, queries, first);
    const int along = g.along[0];
    const int across = g.across[0];
    __m256d low = _mm256_loadu_pd(g.h);
    __m256d high = _mm256_loadu_pd(g.h + 4);
    for (int k = 0; k < M; ++k) {
        // Query u reads row[|offset - u|].
        const int offset = spline.basisAlong[k] - along;
        const double* row = kernel.data() + std::abs(spline.basisAcross[k] - across) * std::int64_t(kernel.width());
        __m256d lowKernel, highKernel;
        if (offset <= 0) {
            lowKernel = _mm256_loadu_pd(row - offset);
            highKernel = _mm256_loadu_pd(row - offset + 4);
        } else if (offset >= 7) {
            // row[offset - 7 .. offset] holds queries 7 .. 0: reverse each half.
            highKernel = _mm256_permute4x64_pd(_mm256_loadu_pd(row + offset - 7), 0x1B);
            lowKernel = _mm256_permute4x64_pd(_mm256_loadu_pd(row + offset - 3), 0x1B);
        } else {
            double values[8];
            for (int u = 0; u < 8; ++u) {
                values[u] = row[std::abs(offset - u)];
            }
            lowKernel = _mm256_loadu_pd(values);
            highKernel = _mm256_loadu_pd(values + 4);
        }
        const __m256d w = _mm256_set1_pd(spline.kernelWeights[k]);
        low = _mm256_add_pd(low, _mm256_mul_pd(w, lowKernel));
        high = _mm256_add_pd(high, _mm256_mul_pd(w, highKernel));
    }
    _mm256_storeu_pd(g.h, low);
    _mm256_storeu_pd(g.h + 4, high);
    g.store();
}

// Whether queries first .. first + 7 are neighbouring pixels along the table's rows,
// in increasing order: the usual case when a region is walked row or column-wise.
bool isRunOfEight(const FittedSpline& spline, const cv::Mat& queries, int first)
{
    const float* start = queries.ptr<float>(first);
    for (int u = 1; u < 8; ++u) {
        const float* q = queries.ptr<float>(first + u);
        if (q[spline.along] != start[spline.along] + static_cast<float>(u) ||
            q[1 - spline.along] != start[1 - spline.along]) {
            return false;
        }
    }
    return true;
}

void evaluateRowsWithTable(const FittedSpline& spline, const KernelTable<double>& kernel, cv::Mat& queries,
                           int begin, int end, SimdPath simd)
{
    int d = begin;
    if (simd != SimdPath::Plain) {
        for (; d + 8 <= end; d += 8) {
            if (isRunOfEight(spline, queries, d)) {
                evaluateRunOfEightAvx2(spline, kernel, queries, d);
            } else {
                evaluateEightWithTableAvx2(spline, kernel, queries, d);
            }
        }
    }
    constexpr int kGroup = 4;
    for (; d + kGroup <= end; d += kGroup) {
        evaluateGroupWithTable<kGroup>(spline, kernel, queries, d);
    }
    for (; d < end; ++d) {
        evaluateGroupWithTable<1>(spline, kernel, queries, d);
    }
}

}  // namespace

ThinPlateSpline::ThinPlateSpline(cv::Mat points, double regularization)
    : controlPoints(points.clone()), regularization(regularization)
{
}

double ThinPlateSpline::radialBasis(double r) const
{
    return thinPlateKernel(r);
}

bool ThinPlateSpline::chooseBasis(double sampleRatio, const std::function<int()>& rand)
{
    CV_Assert(controlPoints.empty() || (controlPoints.type() == CV_32F && controlPoints.cols == 3));
    const int N = controlPoints.rows;
    int M = static_cast<int>(std::min(std::max(10.0, N * sampleRatio), 200.0));
    if (N < 3) {
        return false;
    }
    // A small region has fewer points than the minimum basis size: every control
    // point then becomes a basis point, so the region still gets a spline.
    if (M > N) {
        M = N;
    }

    // Mark M distinct control points, continuing the program's one random sequence.
    std::vector<char> marked(N, 0);
    for (int chosen = 0; chosen < M;) {
        const int i = rand() % N;
        if (!marked[i]) {
            marked[i] = 1;
            ++chosen;
        }
    }

    // Chosen points first, the others after them, each group in its earlier order.
    const cv::Mat earlier = controlPoints.clone();
    basisPoints.create(M, 3, CV_32F);
    const std::size_t rowBytes = 3 * sizeof(float);
    int c = 0;
    for (int j = 0; j < N; ++j) {
        const float* point = earlier.ptr<float>(j);
        if (marked[j]) {
            std::memcpy(basisPoints.ptr<float>(c), point, rowBytes);
            std::memcpy(controlPoints.ptr<float>(c), point, rowBytes);
            ++c;
        } else {
            std::memcpy(controlPoints.ptr<float>(j + M - c), point, rowBytes);
        }
    }
    return true;
}

FitStatus ThinPlateSpline::solve(int threads)
{
    const int N = controlPoints.rows;
    if (N < 3) {
        return FitStatus::TooFewPoints;
    }
    CV_Assert(!basisPoints.empty() && threads >= 1);
    const int M = basisPoints.rows;

    // The first M control points are the basis points, so alpha sums twice every
    // basis-to-basis distance (the zero diagonal included). The mean is taken over
    // N * N although only the M * M basis pairs were summed; N reaches millions, so
    // the product is formed in 64 bits.
    double alpha = 0.0;
    for (int k = 0; k < M; ++k) {
        const float* p = controlPoints.ptr<float>(k);
        for (int l = 0; l < M; ++l) {
            const float* b = basisPoints.ptr<float>(l);
            alpha = alpha + 2 * planeDistance(p[0], p[1], b[0], b[1]);
        }
    }
    alpha = alpha / static_cast<double>(static_cast<std::int64_t>(N) * N);
    const float diagonal = static_cast<float>(regularization * (alpha * alpha));

    FormationSettings settings;
    settings.threads = threads;
    const NormalEquations system = formNormalEquations(controlPoints, basisPoints, diagonal, settings);
    return solveNormalEquations(system, weights) ? FitStatus::Fitted : FitStatus::Singular;
}

FitStatus ThinPlateSpline::fit(double sampleRatio, const std::function<int()>& rand, int threads)
{
    if (!chooseBasis(sampleRatio, rand)) {
        return FitStatus::TooFewPoints;
    }
    return solve(threads);
}

void ThinPlateSpline::evaluate(cv::Mat& queries, int threads) const
{
    evaluateThinPlateSpline(weights, basisPoints, queries, threads, KernelSource::Fastest, fastestSimdPath());
}

void evaluateThinPlateSpline(const cv::Mat& weights, const cv::Mat& basisPoints, cv::Mat& queries, int threads,
                             KernelSource kernels, SimdPath simd)
{
    const int K = weights.rows;
    if (K < 3) {
        return;  // not fitted: there is no function to evaluate
    }
    const int M = K - 3;
    CV_Assert(weights.type() == CV_32F && basisPoints.type() == CV_32F && basisPoints.rows == M);
    CV_Assert(queries.type() == CV_32F && queries.cols == 3 && threads >= 1 && simdPathSupported(simd));
    const int Q = queries.rows;

    const float* w = weights.ptr<float>();
    FittedSpline spline{w, std::vector<double>(w, w + M), basisPoints, 0, {}, {}};

    // A thread is worth starting for a few thousand queries at least.
    threads = std::max(1, std::min(threads, Q / 4096));

    const PixelExtent extent = pixelExtent(basisPoints, queries);
    if (kernels == KernelSource::Fastest && kernelTablePays(extent, std::int64_t(Q) * M)) {
        spline.along = pointsRunAlongY(queries) ? 1 : 0;
        const KernelTable<double> table(extent, spline.along == 1, threads);
        for (int k = 0; k < M; ++k) {
            spline.basisAlong.push_back(static_cast<int>(basisPoints.at<float>(k, spline.along)));
            spline.basisAcross.push_back(static_cast<int>(basisPoints.at<float>(k, 1 - spline.along)));
        }
        runOnThreads(threads, [&](int t) {
            std::int64_t begin = 0, end = 0;
            shareOf(Q, t, threads, begin, end);
            evaluateRowsWithTable(spline, table, queries, static_cast<int>(begin), static_cast<int>(end),
                                  simd);
        });
    } else {
        runOnThreads(threads, [&](int t) {
            std::int64_t begin = 0, end = 0;
            shareOf(Q, t, threads, begin, end);
            evaluateRowsDirect(spline, queries, static_cast<int>(begin), static_cast<int>(end));
        });
    }
}

}  // namespace brindle

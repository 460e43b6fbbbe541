// Spline cost at the driver's sample ratio (M = 200 from N = 4000 on):
// - the fit: drawing the basis, forming the normal equations over all N rows of the
//   system (streamed: memory stays O(M^2) + O(N)) and solving them, for integer
//   pixels (kernel values from the table) and for points off the pixel grid (kernel
//   values computed directly);
// - the evaluation of every pixel of a 512 x 384 picture (196,608 queries, M = 200).
// Fit arguments: N, then the thread count. Times are wall-clock, since the helper
// threads' work does not show in the calling thread's CPU time.
#include "spline/thin_plate_spline.h"

#include <benchmark/benchmark.h>

#include <cmath>
#include <cstdlib>

namespace {

constexpr int kWidth = 512;
constexpr int kHeight = 384;

// N points spread over the 512 x 384 grid (a low-discrepancy sequence; beyond 196,608
// points pixels repeat), carrying a smooth field like a matched target coordinate.
// `subdivision` 1 gives integer pixels, 4 quarter pixels.
cv::Mat smoothFieldPoints(int n, int subdivision)
{
    cv::Mat points(n, 3, CV_32F);
    const double a1 = 0.7548776662466927;  // R2 sequence constants
    const double a2 = 0.5698402909980532;
    for (int i = 0; i < n; ++i) {
        const double u = std::fmod(0.5 + a1 * i, 1.0);
        const double v = std::fmod(0.5 + a2 * i, 1.0);
        const float x = static_cast<float>(std::floor(u * kWidth * subdivision) / subdivision);
        const float y = static_cast<float>(std::floor(v * kHeight * subdivision) / subdivision);
        points.at<float>(i, 0) = x;
        points.at<float>(i, 1) = y;
        points.at<float>(i, 2) =
            static_cast<float>(0.93 * x + 0.34 * y + 40.0 + 6.0 * std::sin(x / 70.0) * std::cos(y / 55.0));
    }
    return points;
}

void fitBenchmark(benchmark::State& state, int subdivision)
{
    const cv::Mat points = smoothFieldPoints(static_cast<int>(state.range(0)), subdivision);
    const int threads = static_cast<int>(state.range(1));
    std::srand(1);
    for (auto _ : state) {
        state.PauseTiming();
        brindle::ThinPlateSpline spline(points, 50.0);
        state.ResumeTiming();
        const brindle::FitStatus status = spline.fit(0.05, [] { return std::rand(); }, threads);
        benchmark::DoNotOptimize(status);
        benchmark::DoNotOptimize(spline.weights.data);
    }
    state.counters["N"] = static_cast<double>(state.range(0));
}

void BM_ThinPlateSplineFit(benchmark::State& state)
{
    fitBenchmark(state, 1);
}

void BM_ThinPlateSplineFitOffGrid(benchmark::State& state)
{
    fitBenchmark(state, 4);
}

BENCHMARK(BM_ThinPlateSplineFit)
    ->ArgsProduct({{10000, 200000, 2000000}, {1, 2}})
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();
BENCHMARK(BM_ThinPlateSplineFitOffGrid)
    ->ArgsProduct({{10000, 200000}, {1}})
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

// Arguments: the thread count, then the order of the queries: 0 row by row, 1 column
// by column as the driver walks a region.
void BM_ThinPlateSplineEvaluate(benchmark::State& state)
{
    const int threads = static_cast<int>(state.range(0));
    const bool columnOrder = state.range(1) == 1;
    std::srand(1);
    brindle::ThinPlateSpline spline(smoothFieldPoints(10000, 1), 50.0);
    spline.fit(0.05, [] { return std::rand(); });

    cv::Mat queries(kWidth * kHeight, 3, CV_32F);
    for (int i = 0; i < queries.rows; ++i) {
        queries.at<float>(i, 0) = static_cast<float>(columnOrder ? i / kHeight : i % kWidth);
        queries.at<float>(i, 1) = static_cast<float>(columnOrder ? i % kHeight : i / kWidth);
        queries.at<float>(i, 2) = 0.0f;
    }
    for (auto _ : state) {
        spline.evaluate(queries, threads);
        benchmark::DoNotOptimize(queries.data);
    }
    state.counters["M"] = spline.basisPoints.rows;
    state.counters["queries"] = queries.rows;
}

BENCHMARK(BM_ThinPlateSplineEvaluate)
    ->ArgsProduct({{1, 2}, {0, 1}})
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

}  // namespace

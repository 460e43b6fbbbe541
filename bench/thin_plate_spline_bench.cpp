// Spline fit cost: building the (N + 3) x (M + 3) system and solving its normal
// equations, at the driver's sample ratio (M = 200 for both sizes).
#include "spline/thin_plate_spline.h"

#include <benchmark/benchmark.h>

#include <cmath>
#include <cstdlib>

using namespace brindle;

namespace {

// N points spread over a 512 x 384 grid (a low-discrepancy sequence, so more points
// than pixels are fine) carrying a smooth field like a matched target coordinate.
cv::Mat smoothFieldPoints(int n)
{
    cv::Mat points(n, 3, CV_32F);
    const double a1 = 0.7548776662466927;  // R2 sequence constants
    const double a2 = 0.5698402909980532;
    for (int i = 0; i < n; ++i) {
        const double u = std::fmod(0.5 + a1 * i, 1.0);
        const double v = std::fmod(0.5 + a2 * i, 1.0);
        const float x = static_cast<float>(std::floor(u * 512.0 * 4.0) / 4.0);
        const float y = static_cast<float>(std::floor(v * 384.0 * 4.0) / 4.0);
        points.at<float>(i, 0) = x;
        points.at<float>(i, 1) = y;
        points.at<float>(i, 2) =
            static_cast<float>(0.93 * x + 0.34 * y + 40.0 + 6.0 * std::sin(x / 70.0) * std::cos(y / 55.0));
    }
    return points;
}

void BM_ThinPlateSplineFit(benchmark::State& state)
{
    const cv::Mat points = smoothFieldPoints(static_cast<int>(state.range(0)));
    std::srand(1);
    for (auto _ : state) {
        state.PauseTiming();
        ThinPlateSpline spline(points, 50.0);
        state.ResumeTiming();
        spline.fit(0.05, [] { return std::rand(); });
        benchmark::DoNotOptimize(spline.weights.data);
    }
    state.counters["N"] = static_cast<double>(state.range(0));
}

BENCHMARK(BM_ThinPlateSplineFit)->Arg(10000)->Arg(200000)->Unit(benchmark::kMillisecond);

}  // namespace

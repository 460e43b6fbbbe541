// Benchmark of Slic::segment at the program's largest level: a 512 x 384 Lab image
// with K = 1966 (about one superpixel per 100 pixels) and colour normaliser 200, on one
// thread and on two; and the borders of its superpixels.
#include "superpixels/slic.h"

#include <benchmark/benchmark.h>
#include <opencv2/imgproc.hpp>

#include <cmath>
#include <vector>

using namespace brindle;

namespace {

// Deterministic BGR texture: waves, a coarse checkerboard and a ramp, in Lab.
cv::Mat texturedLab(int cols, int rows) {
    cv::Mat bgr(rows, cols, CV_8UC3);
    for (int y = 0; y < rows; ++y) {
        for (int x = 0; x < cols; ++x) {
            const int board = ((x / 37 + y / 29) % 2) * 60;
            bgr.at<cv::Vec3b>(y, x) = cv::Vec3b(
                cv::saturate_cast<uchar>(120 + 70 * std::sin(x * 0.05) * std::cos(y * 0.07) + board),
                cv::saturate_cast<uchar>((x + 2 * y) % 256 / 2 + 40),
                cv::saturate_cast<uchar>(100 + 50 * std::sin((x + y) * 0.11) + (x * y) % 23));
        }
    }
    cv::Mat lab;
    cv::cvtColor(bgr, lab, cv::COLOR_BGR2Lab);
    return lab;
}

void BM_SlicSegment(benchmark::State& state) {
    const cv::Mat lab = texturedLab(512, 384);
    for (auto _ : state) {
        Slic slic;
        slic.segment(lab, 1966, 200, static_cast<int>(state.range(0)));
        benchmark::DoNotOptimize(slic.labels.data());
        benchmark::ClobberMemory();
    }
}
BENCHMARK(BM_SlicSegment)->Arg(1)->Arg(2)->ArgName("threads")->Unit(benchmark::kMillisecond);

// The borders of those superpixels, as the refinement paints them.
void BM_SlicBoundaries(benchmark::State& state) {
    Slic slic;
    slic.segment(texturedLab(512, 384), 1966, 200);
    for (auto _ : state) {
        std::vector<cv::Point> borders = slic.boundaries();
        benchmark::DoNotOptimize(borders.data());
    }
}
BENCHMARK(BM_SlicBoundaries)->Unit(benchmark::kMillisecond);

}  // namespace

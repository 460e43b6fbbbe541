// The edge-aware interpolation against OpenCV's EdgeAwareInterpolator (K = 64, no
// post-processing, as the densification used it, on one thread) on the same seeds:
// a 512 x 384 picture, seeds on the densification's 3-pixel grid (about 21,000: the
// final field) or on every third grid pixel both ways (a ninth: a verification
// round), carrying two motions (an affinity and a disc turning and zooming inside it)
// with one seed in 20 wrong. The picture is blurred noise (textured everywhere), or
// the benchmark pair's photo (opencv-doc's basketball1.png, flat areas and edges, as
// bench/photos.sh finds it; skipped without it). Ours runs with the densification's
// neighbours (kNeighbours), on one thread and on two.

#include "brindle/edge_aware_interpolation.h"
#include "brindle/parameters.h"

#include <benchmark/benchmark.h>
#include <opencv2/core/utility.hpp>
#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>
#include <opencv2/ximgproc/sparse_match_interpolator.hpp>

#include <cmath>
#include <vector>

namespace {

constexpr int kWidth = 512;
constexpr int kHeight = 384;

struct Scene {
    cv::Mat image;
    std::vector<cv::Point2f> from, to;
};

const char* const kPhoto = "/usr/share/doc/opencv-doc/examples/data/basketball1.png";

// `step` 3: every grid pixel; 9: a ninth of them. `photo`: the picture is kPhoto
// (empty when it cannot be read).
Scene scene(int step, bool photo)
{
    Scene s;
    cv::RNG rng(7);
    if (photo) {
        const cv::Mat read = cv::imread(kPhoto, cv::IMREAD_COLOR);
        if (read.empty()) return s;
        cv::resize(read, s.image, cv::Size(kWidth, kHeight), 0, 0, cv::INTER_AREA);
    } else {
        s.image.create(kHeight, kWidth, CV_8UC3);
        rng.fill(s.image, cv::RNG::UNIFORM, 0, 256);
        cv::GaussianBlur(s.image, s.image, cv::Size(9, 9), 2.5);
    }
    const cv::Point2f centre(300, 170);
    const float radius = 90;
    cv::circle(s.image, centre, static_cast<int>(radius), cv::Scalar(40, 160, 220), 3);
    for (int y = 3; y < kHeight - 3; y += step)
        for (int x = 3; x < kWidth - 3; x += step) {
            const cv::Point2f p(static_cast<float>(x), static_cast<float>(y));
            cv::Point2f t;
            if (std::hypot(p.x - centre.x, p.y - centre.y) < radius) {
                const cv::Point2f d = p - centre;
                t = centre + cv::Point2f(1.1f * (0.94f * d.x - 0.34f * d.y), 1.1f * (0.34f * d.x + 0.94f * d.y)) +
                    cv::Point2f(6, -4);
            } else {
                t = cv::Point2f(1.03f * p.x + 0.05f * p.y - 8, -0.04f * p.x + 0.98f * p.y + 5);
            }
            if (rng.uniform(0, 20) == 0) t += cv::Point2f(rng.uniform(-30.f, 30.f), rng.uniform(-30.f, 30.f));
            s.from.push_back(p);
            s.to.push_back(t);
        }
    return s;
}

void ours(benchmark::State& state)
{
    const Scene s = scene(static_cast<int>(state.range(0)), state.range(1) != 0);
    if (s.image.empty()) {
        state.SkipWithError("no photo (bash scripts/setup.sh --photos)");
        return;
    }
    brindle::EdgeAwareOptions options;
    options.neighbours = brindle::kNeighbours;
    options.threads = static_cast<int>(state.range(2));
    for (auto _ : state) benchmark::DoNotOptimize(brindle::edgeAwareInterpolation(s.image, s.from, s.to, options));
    state.counters["seeds"] = static_cast<double>(s.from.size());
    state.counters["us_per_seed"] = benchmark::Counter(static_cast<double>(s.from.size()),
                                                       benchmark::Counter::kIsIterationInvariantRate |
                                                           benchmark::Counter::kInvert);
}

void openCV(benchmark::State& state)
{
    const Scene s = scene(static_cast<int>(state.range(0)), state.range(1) != 0);
    if (s.image.empty()) {
        state.SkipWithError("no photo (bash scripts/setup.sh --photos)");
        return;
    }
    const int threads = cv::getNumThreads();
    cv::setNumThreads(1);
    cv::Ptr<cv::ximgproc::EdgeAwareInterpolator> interpolator = cv::ximgproc::createEdgeAwareInterpolator();
    interpolator->setUsePostProcessing(false);
    interpolator->setK(64);
    cv::Mat flow;
    for (auto _ : state) {
        interpolator->interpolate(s.image, s.from, s.image, s.to, flow);
        benchmark::DoNotOptimize(flow.data);
    }
    cv::setNumThreads(threads);
    state.counters["seeds"] = static_cast<double>(s.from.size());
    state.counters["us_per_seed"] = benchmark::Counter(static_cast<double>(s.from.size()),
                                                       benchmark::Counter::kIsIterationInvariantRate |
                                                           benchmark::Counter::kInvert);
}

}  // namespace

// Arguments: the seed spacing, 3 (all grid pixels) or 9 (a ninth); 0 for the noise
// picture, 1 for the photo; for ours, the threads (1 or 2).
BENCHMARK(ours)->ArgsProduct({{3, 9}, {0, 1}, {1, 2}})->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(openCV)->ArgsProduct({{3, 9}, {0, 1}})->Unit(benchmark::kMillisecond)->UseRealTime();

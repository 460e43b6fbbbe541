// Benchmark of computeCertainty at the program's largest level, on one thread and on
// two: a 512 x 384 textured pair whose background moves by a few pixels and a square
// further (the target with noise of its own), a field with a wrong area (pixels in doubt for the backward search), the
// raw field right, a reliability mask and six motion models, as the run has them.
#include "brindle/certainty.h"
#include "brindle/level.h"
#include "matcher/patch_match.h"

#include <benchmark/benchmark.h>
#include <opencv2/imgproc.hpp>

#include <memory>
#include <vector>

using namespace brindle;

namespace {

constexpr int kWidth = 512, kHeight = 384;
const cv::Point kBackgroundShift(3, 2), kSquareShift(33, 2);
const cv::Rect kSquare(140, 110, 120, 120);

cv::Mat texture(int seed)
{
    cv::Mat image(kHeight + 80, kWidth + 80, CV_8UC3);
    cv::RNG rng(seed);
    rng.fill(image, cv::RNG::UNIFORM, 0, 256);
    cv::GaussianBlur(image, image, cv::Size(5, 5), 1.2);
    return image;
}

struct Scene {
    std::unique_ptr<PatchMatch> matcher;
    cv::Mat sourceFeatures, targetFeatures, field, raw, rawDistances, mask;
    std::vector<MotionModel> models;
};

Scene scene()
{
    const cv::Mat background = texture(1), square = texture(2);
    const cv::Rect frame(40, 40, kWidth, kHeight);
    cv::Mat source = background(frame).clone();
    square(frame)(kSquare).copyTo(source(kSquare));
    cv::Mat target = background(frame - kBackgroundShift).clone();
    square(frame)(kSquare).copyTo(target((kSquare + kSquareShift) & cv::Rect(0, 0, kWidth, kHeight)));
    // Noise of its own in the target, as a camera adds: the right matches are not exact.
    cv::Mat noise(target.size(), CV_16SC3);
    cv::RNG(4).fill(noise, cv::RNG::NORMAL, 0, 10);
    cv::Mat noisy;
    target.convertTo(noisy, CV_16SC3);
    cv::add(noisy, noise, noisy);
    noisy.convertTo(target, CV_8UC3);

    Scene s;
    GlibcRandom random(42);
    s.matcher = std::make_unique<PatchMatch>(matcherOptions(4, false), random);
    s.matcher->setSteerGradients(true);
    s.matcher->computeFeatures(source, s.sourceFeatures);
    s.matcher->computeFeatures(target, s.targetFeatures);
    s.raw.create(kHeight, kWidth, CV_32FC4);
    for (int y = 0; y < kHeight; ++y)
        for (int x = 0; x < kWidth; ++x) {
            const cv::Point to = cv::Point(x, y) + (kSquare.contains({x, y}) ? kSquareShift : kBackgroundShift);
            s.raw.at<cv::Vec4f>(y, x) = cv::Vec4f(static_cast<float>(to.x), static_cast<float>(to.y), 50, 0);
        }
    s.field = s.raw.clone();
    const cv::Rect wrong(330, 40, 120, 80);
    for (int y = wrong.y; y < wrong.y + wrong.height; ++y)
        for (int x = wrong.x; x < wrong.x + wrong.width; ++x) s.field.at<cv::Vec4f>(y, x)[0] -= 12;
    s.matcher->computeANND(s.sourceFeatures, s.targetFeatures, s.raw, s.rawDistances);
    s.mask.create(kHeight, kWidth, CV_8U);
    cv::RNG(3).fill(s.mask, cv::RNG::UNIFORM, 0, 256);
    // The two motions, and four near the background's (a little turned, scaled or in
    // perspective), as the run's fits come: most matches lie near several.
    const cv::Matx33d maps[] = {
        {1, 0, 3, 0, 1, 2, 0, 0, 1},
        {1, 0, 33, 0, 1, 2, 0, 0, 1},
        {0.999, -0.01, 5, 0.01, 0.999, 0, 0, 0, 1},
        {1.004, 0, 2, 0, 1.004, 1, 0, 0, 1},
        {1, 0.002, 3.5, -0.003, 1, 2.5, 1e-6, -2e-6, 1},
        {0.995, 0.005, 4, -0.004, 1.002, 3, 0, 0, 1},
    };
    for (const cv::Matx33d& map : maps) {
        MotionModel model;
        model.map = map;
        s.models.push_back(model);
    }
    return s;
}

void BM_Certainty512x384(benchmark::State& state)
{
    const int threads = static_cast<int>(state.range(0));
    Scene s = scene();
    s.matcher->setThreads(threads);
    const cv::Mat outcomes = s.matcher->sourceOutcomes(s.sourceFeatures);
    for (auto _ : state) {
        const Certainty c = computeCertainty(*s.matcher, s.field, s.raw, s.rawDistances, s.mask, s.sourceFeatures,
                                             s.targetFeatures, s.models, threads, outcomes);
        benchmark::DoNotOptimize(c.certainty.data);
    }
}
BENCHMARK(BM_Certainty512x384)->ArgName("threads")->Arg(1)->Arg(2)->Unit(benchmark::kMillisecond);

}  // namespace

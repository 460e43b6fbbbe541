// Matcher benchmarks: the patch distance through patchDistance (one pixel, one
// candidate) and written the straightforward way, the distance kernel as the search
// drives it on each instruction-set path, one search call on a 128 x 96 level and
// one on a converged 256 x 192 level, the distances of a 512 x 384 level on one and
// two threads and of a matched one, the source outcomes, and the superpixel-guided
// refinement.

#include "brindle/level.h"
#include "matcher/patch_distance.h"
#include "matcher/patch_match.h"
#include "superpixels/slic.h"
#include "../tests/straight_distance.h"

#include <benchmark/benchmark.h>
#include <opencv2/imgproc.hpp>

#include <filesystem>
#include <memory>
#include <vector>

using namespace brindle;

namespace {

std::unique_ptr<PatchMatch> makeMatcher(int iterations, int maxRadius)
{
    GlibcRandom random(42);
    MatcherOptions options = matcherOptions(iterations, false);
    options.maxRadius = maxRadius;
    return std::make_unique<PatchMatch>(options, random);
}

cv::Mat texture(int width, int height, uint64 state)
{
    cv::RNG rng(state);
    cv::Mat noise(height, width, CV_8UC3);
    rng.fill(noise, cv::RNG::UNIFORM, 0, 256);
    cv::GaussianBlur(noise, noise, cv::Size(5, 5), 1.5);
    return noise;
}

struct Candidate {
    int x, y;
    PatchCoe coe;
    double bound;
};

// Candidates as the search meets them: mostly bounded by a current cost of 10 to 30
// (average errors of 0.2 to 0.35 correspond to mean distances of about 10 to 30).
std::vector<Candidate> candidates(int count, int w, int h, int tw, int th)
{
    cv::RNG rng(5);
    std::vector<Candidate> list;
    for (int i = 0; i < count; ++i) {
        const double bound = (i % 8 == 0) ? 0 : rng.uniform(10, 30);
        list.push_back({rng.uniform(3, w - 3), rng.uniform(3, h - 3),
                        PatchCoe{rng.uniform(10.0, tw - 10.0), rng.uniform(10.0, th - 10.0),
                                 rng.uniform(0, 70), rng.uniform(0, 360)},
                        bound});
    }
    return list;
}

template <bool Straight>
void distanceBench(benchmark::State& state, bool steer)
{
    auto pm = makeMatcher(4, 5000);
    pm->setSteerGradients(steer);
    cv::Mat src, trg;
    pm->computeFeatures(texture(128, 96, 1), src);
    pm->computeFeatures(texture(128, 96, 2), trg);
    const std::vector<Candidate> list = candidates(4096, 128, 96, 128, 96);
    size_t i = 0;
    for (auto _ : state) {
        const Candidate& c = list[i++ % list.size()];
        double d = Straight ? straightPatchDistance(*pm, src, c.x, c.y, trg, c.coe, c.bound)
                            : pm->patchDistance(src, c.x, c.y, trg, c.coe, c.bound);
        benchmark::DoNotOptimize(d);
    }
}

// The kernel as the search drives it: source outcomes taken from the per-call table,
// the target declared, one kernel for all candidates, on the path given as the
// argument (0 plain, 1 AVX2, 2 AVX-512).
void kernelBench(benchmark::State& state, bool steer)
{
    const auto path = static_cast<SimdPath>(state.range(0));
    if (!simdPathSupported(path)) {
        state.SkipWithError("path not available on this processor");
        return;
    }
    auto pm = makeMatcher(4, 5000);
    pm->setSteerGradients(steer);
    cv::Mat src, trg, outcomes;
    pm->computeFeatures(texture(128, 96, 1), src);
    pm->computeFeatures(texture(128, 96, 2), trg);
    const std::vector<Candidate> list = candidates(4096, 128, 96, 128, 96);
    DistanceKernel kernel(*pm, pm->decodedTests(), path);
    kernel.computeSourceOutcomes(src, outcomes);
    kernel.setTarget(trg);
    size_t i = 0;
    for (auto _ : state) {
        const Candidate& c = list[i++ % list.size()];
        kernel.setSourceOutcomes(outcomes, c.x, c.y);
        double d = kernel.distance(trg, c.coe, c.bound);
        benchmark::DoNotOptimize(d);
    }
    state.SetLabel(simdPathName(path));
}

void BM_DistanceKernel(benchmark::State& state) { kernelBench(state, false); }
void BM_DistanceKernelSteered(benchmark::State& state) { kernelBench(state, true); }

// The same candidates two at a time for one source pixel and bound, as the random
// search takes them (see DistanceKernel::distances), on the AVX-512 path: the time
// of one pair, to set against twice BM_DistanceKernel/2.
void BM_DistanceKernelPairs(benchmark::State& state)
{
    if (!simdPathSupported(SimdPath::Avx512)) {
        state.SkipWithError("AVX-512 is not available on this processor");
        return;
    }
    auto pm = makeMatcher(4, 5000);
    cv::Mat src, trg, outcomes;
    pm->computeFeatures(texture(128, 96, 1), src);
    pm->computeFeatures(texture(128, 96, 2), trg);
    const std::vector<Candidate> list = candidates(4096, 128, 96, 128, 96);
    DistanceKernel kernel(*pm, pm->decodedTests(), SimdPath::Avx512);
    kernel.computeSourceOutcomes(src, outcomes);
    kernel.setTarget(trg);
    size_t i = 0;
    for (auto _ : state) {
        const Candidate& c = list[i++ % list.size()];
        const Candidate& d = list[i++ % list.size()];
        kernel.setSourceOutcomes(outcomes, c.x, c.y);
        double da, db;
        kernel.distances(trg, c.coe, d.coe, c.bound, da, db);
        benchmark::DoNotOptimize(da);
        benchmark::DoNotOptimize(db);
    }
    state.SetLabel("two candidates per iteration");
}

void BM_PatchDistance(benchmark::State& state) { distanceBench<false>(state, false); }
void BM_PatchDistanceSteered(benchmark::State& state) { distanceBench<false>(state, true); }
void BM_PatchDistanceStraightforward(benchmark::State& state) { distanceBench<true>(state, false); }

// One search call (4 passes, radius 40) on a 128 x 96 level from a random start, on
// state.range(0) threads.
void BM_SearchLevel128x96(benchmark::State& state)
{
    auto pm = makeMatcher(4, 40);
    pm->setThreads(static_cast<int>(state.range(0)));
    cv::Mat src, trg;
    pm->computeFeatures(texture(128, 96, 3), src);
    pm->computeFeatures(texture(128, 96, 3), trg);
    for (auto _ : state) {
        state.PauseTiming();
        cv::Mat field, distances, direction;
        GlibcRandom random(7);
        pm->setMaxRadius(40);
        pm->initializeNNF(src, trg, field, random);
        pm->computeANND(src, trg, field, distances);
        state.ResumeTiming();
        pm->searchNNF(src, trg, field, distances, 20.0f, random, direction);
        benchmark::DoNotOptimize(field.data);
    }
    state.SetLabel("seconds per search call");
}

// One search call (4 passes, radius 40) on a 256 x 192 level whose field has already
// converged: the target is the source moved by a few pixels, and three calls before
// have found most of it. Most candidates then stop at once, so this case times the
// visits around the counts more than the counts themselves.
void BM_SearchConverged256x192(benchmark::State& state)
{
    auto pm = makeMatcher(4, 40);
    pm->setThreads(1);
    const cv::Mat picture = texture(262, 198, 3);
    cv::Mat src, trg;
    pm->computeFeatures(picture(cv::Rect(0, 0, 256, 192)), src);
    pm->computeFeatures(picture(cv::Rect(5, 3, 256, 192)), trg);
    cv::Mat converged, convergedDistances, direction;
    GlibcRandom random(7);
    pm->initializeNNF(src, trg, converged, random);
    pm->computeANND(src, trg, converged, convergedDistances);
    for (int k = 0; k < 3; ++k) {
        pm->setMaxRadius(40);
        pm->searchNNF(src, trg, converged, convergedDistances, 20.0f, random, direction);
    }
    for (auto _ : state) {
        state.PauseTiming();
        cv::Mat field = converged.clone(), distances = convergedDistances.clone();
        GlibcRandom draws(11);
        pm->setMaxRadius(40);
        state.ResumeTiming();
        pm->searchNNF(src, trg, field, distances, 20.0f, draws, direction);
        benchmark::DoNotOptimize(field.data);
    }
    state.SetLabel("seconds per search call");
}

// The distances of a random field over a 512 x 384 level (the source outcomes
// included), on state.range(0) threads.
void BM_DistancesLevel512x384(benchmark::State& state)
{
    auto pm = makeMatcher(4, 40);
    pm->setThreads(static_cast<int>(state.range(0)));
    cv::Mat src, trg, field, distances;
    pm->computeFeatures(texture(512, 384, 3), src);
    pm->computeFeatures(texture(512, 384, 4), trg);
    GlibcRandom random(7);
    pm->initializeNNF(src, trg, field, random);
    for (auto _ : state) {
        pm->computeANND(src, trg, field, distances);
        benchmark::DoNotOptimize(distances.data);
    }
}

// The distances of a matched 512 x 384 level, as the certainty takes them: the target
// is the source moved by (2.5, -1.5) pixels, and the field follows the move at unit
// scale and angle 0 but for one pixel in ten, matched at random.
void BM_DistancesMatched512x384(benchmark::State& state)
{
    auto pm = makeMatcher(4, 40);
    pm->setThreads(static_cast<int>(state.range(0)));
    const cv::Mat image = texture(520, 392, 3);
    cv::Mat moved, src, trg, distances;
    const cv::Mat shift = (cv::Mat_<double>(2, 3) << 1, 0, 2.5, 0, 1, -1.5);
    cv::warpAffine(image, moved, shift, image.size(), cv::INTER_LINEAR, cv::BORDER_REFLECT);
    pm->computeFeatures(image(cv::Rect(4, 4, 512, 384)), src);
    pm->computeFeatures(moved(cv::Rect(4, 4, 512, 384)), trg);
    int unit = 0, level = 0;
    for (int i = 1; i < pm->table().scales(); ++i)
        if (std::abs(pm->table().scale(i) - 1) < std::abs(pm->table().scale(unit) - 1)) unit = i;
    for (int i = 1; i < pm->table().angles(); ++i)
        if (pm->table().cosine(i) > pm->table().cosine(level)) level = i;
    cv::Mat field(384, 512, CV_32FC4);
    cv::RNG rng(9);
    for (int y = 0; y < 384; ++y)
        for (int x = 0; x < 512; ++x)
            field.at<cv::Vec4f>(y, x) =
                rng.uniform(0, 10) == 0
                    ? cv::Vec4f(rng.uniform(0.f, 511.f), rng.uniform(0.f, 383.f), rng.uniform(0, pm->table().scales()),
                                rng.uniform(0, pm->table().angles()))
                    : cv::Vec4f(x + 2.5f, y - 1.5f, static_cast<float>(unit), static_cast<float>(level));
    for (auto _ : state) {
        pm->computeANND(src, trg, field, distances);
        benchmark::DoNotOptimize(distances.data);
    }
}

// The source outcomes of a 512 x 384 level alone, on the fastest path.
void BM_SourceOutcomes512x384(benchmark::State& state)
{
    auto pm = makeMatcher(4, 40);
    cv::Mat src, outcomes;
    pm->computeFeatures(texture(512, 384, 3), src);
    const DistanceKernel kernel(*pm, pm->decodedTests());
    for (auto _ : state) {
        kernel.computeSourceOutcomes(src, outcomes);
        benchmark::DoNotOptimize(outcomes.data);
    }
}

// The superpixel-guided refinement of a 512 x 384 field: superpixels of a textured
// image (K = 1966), a field that follows one rotation and scale with noisy patches.
void BM_RefineBySuperpixels512x384(benchmark::State& state)
{
    auto pm = makeMatcher(4, 10);
    const cv::Mat image = texture(512, 384, 7);
    cv::Mat lab;
    cv::cvtColor(image, lab, cv::COLOR_BGR2Lab);
    Slic slic;
    slic.segment(lab, 1966, 200);
    cv::Mat field(384, 512, CV_32FC4);
    cv::RNG rng(9);
    const double c = std::cos(0.5), s = std::sin(0.5);
    for (int y = 0; y < 384; ++y)
        for (int x = 0; x < 512; ++x) {
            const bool noisy = rng.uniform(0, 10) == 0;
            const double tx = 256 + 1.1 * (c * (x - 256) + s * (y - 192));
            const double ty = 192 + 1.1 * (-s * (x - 256) + c * (y - 192));
            field.at<cv::Vec4f>(y, x) =
                noisy ? cv::Vec4f(rng.uniform(0.f, 511.f), rng.uniform(0.f, 383.f), rng.uniform(0, 100), rng.uniform(0, 360))
                      : cv::Vec4f(static_cast<float>(tx), static_cast<float>(ty), 54, 29);
        }
    for (auto _ : state) {
        const SuperpixelRefinement refined = refineBySuperpixels(field, field.size(), slic, pm->table(), kAgreement);
        benchmark::DoNotOptimize(refined.mask.data);
    }
}

}  // namespace

BENCHMARK(BM_PatchDistance);
BENCHMARK(BM_PatchDistanceSteered);
BENCHMARK(BM_PatchDistanceStraightforward);
BENCHMARK(BM_DistanceKernel)->DenseRange(0, 2);
BENCHMARK(BM_DistanceKernelSteered)->DenseRange(0, 2);
BENCHMARK(BM_DistanceKernelPairs);
BENCHMARK(BM_SearchLevel128x96)->ArgName("threads")->Arg(1)->Arg(2)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_SearchConverged256x192)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_DistancesLevel512x384)->ArgName("threads")->Arg(1)->Arg(2)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_DistancesMatched512x384)->ArgName("threads")->Arg(1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_SourceOutcomes512x384)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_RefineBySuperpixels512x384)->Unit(benchmark::kMillisecond);

// The distance kernel on every instruction-set path, and the search built on it,
// against the straightforward versions: bit for bit, with and without bounds and
// steered gradients, near the target's borders, with one kernel reused across many
// pixels and candidates.

#include "matcher/patch_distance.h"
#include "matcher/patch_match.h"
#include "straight_distance.h"
#include "straight_search.h"
#include "test_matcher.h"
#include "test_support.h"

#include <gtest/gtest.h>
#include <opencv2/imgproc.hpp>

#include <algorithm>
#include <cmath>
#include <memory>
#include <set>
#include <string>
#include <tuple>
#include <vector>

using namespace brindle;
using testsupport::makeMatcher;

namespace {

// Blurred noise, in colour or grey (whose a and b channels are 128 throughout).
cv::Mat features(const PatchMatch& pm, int width, int height, uint64 state, bool grey = false)
{
    cv::RNG rng(state);
    cv::Mat noise(height, width, grey ? CV_8UC1 : CV_8UC3);
    rng.fill(noise, cv::RNG::UNIFORM, 0, 256);
    cv::GaussianBlur(noise, noise, cv::Size(5, 5), 1.3);
    if (grey) cv::cvtColor(noise, noise, cv::COLOR_GRAY2BGR);
    cv::Mat f;
    pm.computeFeatures(noise, f);
    return f;
}

// Keeps the order of the list, from Plain to Avx512, because TheFastestSupportedPathIsChosen takes
// the last entry as the fastest. A new path has to go at the place its speed gives it.
std::vector<SimdPath> supportedPaths()
{
    std::vector<SimdPath> paths;
    for (SimdPath p : {SimdPath::Plain, SimdPath::Avx2, SimdPath::Avx512})
        if (simdPathSupported(p)) paths.push_back(p);
    return paths;
}

// Runs each test once per path. A skip in SetUp also keeps the test body from running, so no
// kernel is built for instructions that the processor lacks.
class DistancePaths : public ::testing::TestWithParam<SimdPath> {
protected:
    void SetUp() override
    {
        if (!simdPathSupported(GetParam()))
            GTEST_SKIP() << simdPathName(GetParam()) << " is not available on this processor";
    }
};

// GoogleTest accepts only letters, digits and underscores in a parameter name, and each name must
// be unique, so simdPathName has to keep to that for every path.
std::string pathLabel(const ::testing::TestParamInfo<SimdPath>& info) { return simdPathName(info.param); }

}  // namespace

namespace {

// Each drawn test once, its values read from samples interpolated before it, the
// tests on `last` channels after all the others and the tail's chunks made of them.
void expectSoundPlan(const PatchMatch& pm, const DistancePlan& plan, unsigned last)
{
    std::set<int> drawn;
    std::vector<bool> used(49, false);
    int prevNeeded = 0, lastTests = 0;
    bool lastBegun = false;
    for (int i = 0; i < DistancePlan::kTests; ++i) {
        drawn.insert(plan.drawnIndex[i]);
        const uchar* row = pm.randomTests().ptr<uchar>(plan.drawnIndex[i]);
        const DistancePlan::Test& t = plan.tests[i];
        ASSERT_EQ(t.pRow * 7 + t.pCol, row[0]);
        ASSERT_EQ(t.qRow * 7 + t.qCol, row[1]);
        ASSERT_EQ(t.offset, row[2]);
        ASSERT_EQ(t.channel, row[3]);
        // Both target values are read from samples interpolated before the test.
        for (const int value : {plan.valueP[i], plan.valueQ[i]}) {
            ASSERT_EQ(value % DistancePlan::kValueStride, t.channel);
            ASSERT_LT(value / DistancePlan::kValueStride, plan.samplesNeeded[i]);
        }
        const int place[2] = {plan.sampleOrder[plan.valueP[i] / DistancePlan::kValueStride],
                              plan.sampleOrder[plan.valueQ[i] / DistancePlan::kValueStride]};
        EXPECT_EQ(place[0], t.pCol * DistancePlan::kLanes + t.pRow);
        EXPECT_EQ(place[1], t.qCol * DistancePlan::kLanes + t.qRow);
        ASSERT_GE(plan.samplesNeeded[i], prevNeeded);
        prevNeeded = plan.samplesNeeded[i];
        used[row[0]] = used[row[1]] = true;
        const bool onLast = (last >> t.channel & 1u) != 0;
        ASSERT_TRUE(onLast || !lastBegun) << "test " << i << " follows a test on a last channel";
        lastBegun = lastBegun || onLast;
        lastTests += onLast;
        const bool inTail = i / DistancePlan::kChunk >= plan.tailStart;
        ASSERT_TRUE(onLast || !inTail) << "test " << i << " in the tail";
        ASSERT_EQ((plan.tailMask[i >> 5] >> (i & 31) & 1u) != 0, inTail) << "test " << i;
    }
    EXPECT_EQ(drawn.size(), 128u);
    EXPECT_EQ(plan.sampleCount, std::count(used.begin(), used.end(), true));
    EXPECT_EQ(plan.lastChannels, last);
    // The tail holds every whole chunk of tests on the last channels.
    EXPECT_EQ(plan.tailStart, DistancePlan::kChunks - lastTests / DistancePlan::kChunk);
    // The head: the same tests and samples, the chunks before the tail in no more
    // blocks (fewer channels packed).
    ASSERT_EQ(plan.head != nullptr, plan.tailStart < DistancePlan::kChunks);
    if (!plan.head) return;
    for (int i = 0; i < DistancePlan::kTests; ++i) ASSERT_EQ(plan.head->drawnIndex[i], plan.drawnIndex[i]);
    for (int r = 0; r < DistancePlan::kMaxSamples; ++r) ASSERT_EQ(plan.head->sampleOrder[r], plan.sampleOrder[r]);
    for (int c = 0; c < plan.tailStart; ++c) {
        EXPECT_EQ(plan.head->chunks[c].needed, plan.chunks[c].needed);
        EXPECT_LE(plan.head->chunks[c].reads, plan.chunks[c].reads);
    }
}

}  // namespace

TEST(DistancePlanOrder, ReordersTheDrawnTestsSoThatEarlyTestsNeedFewSamples)
{
    for (unsigned int seed : {1u, 12345u, 99u}) {
        auto pm = makeMatcher(seed);
        const DistancePlan& plan = pm->decodedTests();
        expectSoundPlan(*pm, plan, 0);

        // The first 40 tests, where a typical bound stops a losing candidate, need
        // far fewer samples than in the drawn order.
        std::set<int> drawnOrderSamples;
        for (int i = 0; i < 40; ++i) {
            drawnOrderSamples.insert(pm->randomTests().at<uchar>(i, 0));
            drawnOrderSamples.insert(pm->randomTests().at<uchar>(i, 1));
        }
        EXPECT_LT(plan.samplesNeeded[39] + 8, static_cast<int>(drawnOrderSamples.size())) << "seed " << seed;

        // Some channels last: those of a grey pair, one channel, every channel.
        for (const unsigned last : {0x6u, 0x1u, 0x18u, 0x1fu}) {
            SCOPED_TRACE(testing::Message() << "seed " << seed << ", last channels " << last);
            const auto ordered = makeDistancePlan(pm->randomTests(), 7, last);
            expectSoundPlan(*pm, *ordered, last);
        }
        // None last: the plan the matcher makes.
        const auto same = makeDistancePlan(pm->randomTests(), 7, 0);
        for (int i = 0; i < DistancePlan::kTests; ++i) ASSERT_EQ(same->drawnIndex[i], plan.drawnIndex[i]);
    }
}

TEST_P(DistancePaths, AgreesWithTheStraightforwardDistance)
{
    for (const bool steer : {false, true}) {
        auto pm = makeMatcher(99);
        pm->setSteerGradients(steer);
        const cv::Mat src = features(*pm, 45, 38, 4), trg = features(*pm, 53, 41, 5);
        DistanceKernel kernel(*pm, pm->decodedTests(), GetParam());
        ASSERT_EQ(kernel.path(), GetParam());
        cv::RNG rng(11);
        int early = 0, capped = 0, outside = 0, full = 0;
        PatchCoe previous{20, 20, 50, 0};
        for (int i = 0; i < 6000; ++i) {
            const int x = rng.uniform(3, 42), y = rng.uniform(3, 35);
            PatchCoe m{rng.uniform(0.0, 53.0), rng.uniform(0.0, 41.0), rng.uniform(0, 100), rng.uniform(0, 360)};
            if (i % 4 == 1) {
                // On either side of the footprint limit, at a random border.
                const double rho = pm->table().scale(m.scaleIndex) * std::sqrt(2.0) * 3 + 0.5;
                const double near = rng.uniform(-1.5, 1.5);
                switch (rng.uniform(0, 4)) {
                case 0: m.x = rho - 0.5 + near; break;
                case 1: m.y = rho - 0.5 + near; break;
                case 2: m.x = 52 - rho + 0.5 + near; break;
                default: m.y = 40 - rho + 0.5 + near; break;
                }
            }
            const double bounds[] = {0, static_cast<double>(rng.uniform(1, 90)), rng.uniform(0.0, 60.0), -3, 1e12};
            const double bound = bounds[i % 5];
            kernel.setSource(src, x, y);
            const double expected = straightPatchDistance(*pm, src, x, y, trg, m, bound);
            ASSERT_EQ(kernel.distance(trg, m, bound), expected)
                << "candidate " << i << " steer " << steer << " bound " << bound;
            if (i % 3 == 0) {
                // Two candidates at once: this one and the one before.
                double pair[2];
                kernel.distances(trg, m, previous, bound, pair[0], pair[1]);
                ASSERT_EQ(pair[0], expected) << "candidate " << i << " as the first of a pair";
                ASSERT_EQ(pair[1], straightPatchDistance(*pm, src, x, y, trg, previous, bound))
                    << "candidate " << i - 1 << " as the second of a pair";
            }
            previous = m;
            early += bound > 0 && expected == std::floor(bound) + 1;
            capped += expected == 85;
            outside += expected == 128;
            full += expected < 85 && !(bound > 0 && expected == std::floor(bound) + 1);
        }
        EXPECT_GT(early, 500);
        EXPECT_GT(outside, 500);
        EXPECT_GT(full, 500);
        (void)capped;
    }
}

// With the target declared, the AVX-512 path estimates the values in float and takes
// exact ones where an estimate is too close to call, or the corners' value where a
// cell is flat: on targets whose tests often tie (flat, posterized values, offsets of
// 0), whose channels differ widely in magnitude, whose values are so small that the
// estimates underflow, with one gradient channel flat and the other not (which
// steering mixes), or with plateaus of infinities and NaNs. The source is the
// target's negative, so that the identity match of a textured target passes the cap.
TEST(DistanceEstimates, GiveTheExactDistance)
{
    if (!simdPathSupported(SimdPath::Avx512)) GTEST_SKIP() << "AVX-512 is not available on this processor";
    struct TargetKind {
        const char* name;
        int levels[5];    // per channel: posterized to this many values, 0 for none
        double scale[5];  // per channel
        bool infiniteTop = false;  // the top posterized value becomes an infinity of its sign
    };
    const TargetKind kinds[] = {
        {"texture", {0, 0, 0, 0, 0}, {1, 1, 1, 1, 1}},
        {"posterized", {3, 3, 3, 3, 3}, {1, 1, 1, 1, 1}},
        {"wide magnitudes", {4, 4, 4, 4, 4}, {1000, 1, 1e-3, 300, 3}},
        {"underflowing", {0, 0, 0, 0, 0}, {1e-38, 1e-38, 1e-30, 1e-38, 1e-38}},
        {"one flat gradient", {0, 2, 0, 2, 0}, {1, 1, 1, 1, 1}},
        {"infinite plateaus", {0, 0, 2, 0, 3}, {1, 1, 1, 1, -1}, true},
    };
    int capped = 0;
    for (const TargetKind& kind : kinds) {
        for (const bool steer : {false, true}) {
            SCOPED_TRACE(testing::Message() << kind.name << (steer ? ", steered" : ""));
            auto pm = makeMatcher(31);
            pm->setSteerGradients(steer);
            cv::Mat trg = features(*pm, 43, 37, 12);
            std::vector<cv::Mat> channels;
            cv::split(trg, channels);
            for (int c = 0; c < 5; ++c) {
                if (kind.levels[c] > 0) {
                    double low, high;
                    cv::minMaxLoc(channels[c], &low, &high);
                    channels[c] = (channels[c] - low) * ((kind.levels[c] - 1) / std::max(high - low, 1e-9));
                    for (float& v : cv::Mat_<float>(channels[c])) v = std::round(v);
                }
                if (kind.infiniteTop && kind.levels[c] > 0)
                    for (float& v : cv::Mat_<float>(channels[c]))
                        if (v == kind.levels[c] - 1) v = INFINITY;
                channels[c] *= kind.scale[c];
            }
            cv::merge(channels, trg);
            cv::Mat src;
            trg.convertTo(src, -1, -1.0);
            const cv::Mat other = trg.clone();
            // The scale index nearest 1 and the angle index nearest 0.
            int unit = 0, level = 0;
            for (int k = 1; k < pm->table().scales(); ++k)
                if (std::abs(pm->table().scale(k) - 1) < std::abs(pm->table().scale(unit) - 1)) unit = k;
            for (int k = 1; k < pm->table().angles(); ++k)
                if (pm->table().cosine(k) > pm->table().cosine(level)) level = k;
            DistanceKernel kernel(*pm, pm->decodedTests(), SimdPath::Avx512);
            kernel.setTarget(trg);
            cv::RNG rng(17);
            int early = 0, outside = 0;
            PatchCoe previous{20, 20, 50, 0};
            int previousX = 10, previousY = 10;
            cv::Mat outcomes;
            kernel.computeSourceOutcomes(src, outcomes);
            for (int i = 0; i < 3000; ++i) {
                const int x = rng.uniform(3, 40), y = rng.uniform(3, 34);
                PatchCoe m{rng.uniform(-2.0, 45.0), rng.uniform(-2.0, 39.0), rng.uniform(0, 100), rng.uniform(0, 360)};
                if (i % 3 == 0) m = PatchCoe{static_cast<double>(x), static_cast<double>(y), unit, level};
                const double bounds[] = {0, static_cast<double>(rng.uniform(1, 90)), rng.uniform(0.0, 60.0), -3};
                const double bound = bounds[i % 4];
                // Now and then a target that was not declared: evaluated exactly.
                const cv::Mat& in = i % 7 == 0 ? other : trg;
                kernel.setSource(src, x, y);
                const double expected = straightPatchDistance(*pm, src, x, y, in, m, bound);
                ASSERT_EQ(kernel.distance(in, m, bound), expected) << "candidate " << i << " bound " << bound;
                // Two candidates side by side, in either order: this one and the one
                // before, which may have stopped at another chunk or left the target.
                double pair[2];
                const bool swap = i % 2 == 1;
                kernel.distances(in, swap ? previous : m, swap ? m : previous, bound, pair[0], pair[1]);
                ASSERT_EQ(pair[swap ? 1 : 0], expected) << "candidate " << i << " in a pair, bound " << bound;
                ASSERT_EQ(pair[swap ? 0 : 1], straightPatchDistance(*pm, src, x, y, in, previous, bound))
                    << "candidate " << i - 1 << " in a pair with " << i << ", bound " << bound;
                // Two source pixels side by side: the one before with its candidate,
                // this one with this candidate; the source is this one afterwards.
                kernel.distancesAt(outcomes, previousX, previousY, previous, x, y, m, in, bound, pair[0], pair[1]);
                ASSERT_EQ(pair[0], straightPatchDistance(*pm, src, previousX, previousY, in, previous, bound))
                    << "pixel of candidate " << i - 1 << " in a pair, bound " << bound;
                ASSERT_EQ(pair[1], expected) << "pixel of candidate " << i << " in a pair, bound " << bound;
                ASSERT_EQ(kernel.distance(in, m, bound), expected) << "candidate " << i << " after a pair of pixels";
                previous = m;
                previousX = x;
                previousY = y;
                capped += expected == 85;
                early += bound > 0 && expected == std::floor(bound) + 1;
                outside += expected == 128;
            }
            EXPECT_GT(early, 30);
            EXPECT_GT(outside, 100);
        }
    }
    EXPECT_GT(capped, 300);
}

// A grey pair's a and b channels hold one value throughout (128): their tests go
// last, and a count stops before the chunks made of them where the source pixel's
// outcomes agree with the target's. The distances stay exact where the target is
// grey and the source is too, where the source's colour varies (its outcomes agree
// at some pixels only), where the target has one coloured pixel (in the scan's
// vectors or in a row's remainder) or a constant that is not finite (no tail is
// passed over there), steered or not, on every path.
TEST_P(DistancePaths, AGreyTargetsConstantChannelsAreCountedLastAndPassedOver)
{
    struct Case {
        const char* name;
        bool colourSource;  // channel 1 of the source varies in a part
        int colouredColumn;  // where one target pixel of row 20 has another a, or -1
        float constant;      // the target's channel 2 everywhere, when not 128
        bool quiet;          // the kernel may pass over the tail
    };
    const Case cases[] = {
        {"grey pair", false, -1, 128, true},
        {"colour source", true, -1, 128, true},
        {"one coloured target pixel", false, 30, 128, false},
        {"one coloured target pixel at a row's end", false, 46, 128, false},
        {"an infinite constant", false, -1, INFINITY, false},
        {"a NaN constant", false, -1, NAN, false},
    };
    for (const bool steer : {false, true}) {
        auto pm = makeMatcher(57);
        pm->setSteerGradients(steer);
        const cv::Mat greySrc = features(*pm, 41, 36, 8, true), greyTrg = features(*pm, 47, 39, 9, true);
        pm->orderTestsFor(greySrc, greyTrg);
        ASSERT_EQ(pm->decodedTests().lastChannels, 0x6u);
        ASSERT_LT(pm->decodedTests().tailStart, DistancePlan::kChunks);
        for (const Case& c : cases) {
            SCOPED_TRACE(testing::Message() << c.name << (steer ? ", steered" : ""));
            cv::Mat src = greySrc.clone(), trg = greyTrg.clone();
            if (c.colourSource) {
                // Colour in the left part only.
                const cv::Mat colour = features(*pm, 16, src.rows, 10);
                cv::Mat left = src.colRange(0, 16);
                int from[] = {1, 1};
                cv::mixChannels(&colour, 1, &left, 1, from, 1);
            }
            if (c.colouredColumn >= 0) trg.at<cv::Vec<float, 5>>(20, c.colouredColumn)[1] = 140;
            if (!(c.constant == 128))
                for (int y = 0; y < trg.rows; ++y)
                    for (int x = 0; x < trg.cols; ++x) trg.at<cv::Vec<float, 5>>(y, x)[2] = c.constant;
            DistanceKernel kernel(*pm, pm->decodedTests(), GetParam());
            const DistanceKernel::TargetMagnitudes magnitudes = kernel.magnitudesOf(trg);
            ASSERT_EQ(magnitudes.quietTail, c.quiet);
            kernel.setTarget(trg, magnitudes);
            cv::Mat outcomes;
            kernel.computeSourceOutcomes(src, outcomes);
            cv::RNG rng(23);
            PatchCoe previous{20, 20, 50, 0};
            int previousX = 10, previousY = 10, full = 0, passedOver = 0;
            for (int i = 0; i < 2000; ++i) {
                const int x = rng.uniform(3, 38), y = rng.uniform(3, 33);
                PatchCoe m{rng.uniform(0.0, 47.0), rng.uniform(0.0, 39.0), rng.uniform(0, 100), rng.uniform(0, 360)};
                if (i % 3 == 0) m = PatchCoe{x + rng.uniform(-1.0, 1.0), y + rng.uniform(-1.0, 1.0), 50, 0};
                const double bounds[] = {0, static_cast<double>(rng.uniform(1, 60)), -3};
                const double bound = bounds[i % 3];
                kernel.setSource(src, x, y);
                passedOver += kernel.countedChunks() < DistancePlan::kChunks;
                const double expected = straightPatchDistance(*pm, src, x, y, trg, m, bound);
                ASSERT_EQ(kernel.distance(trg, m, bound), expected) << "candidate " << i << " bound " << bound;
                double pair[2];
                kernel.distances(trg, m, previous, bound, pair[0], pair[1]);
                ASSERT_EQ(pair[0], expected) << "candidate " << i << " in a pair";
                ASSERT_EQ(pair[1], straightPatchDistance(*pm, src, x, y, trg, previous, bound))
                    << "candidate " << i - 1 << " in a pair with " << i;
                kernel.distancesAt(outcomes, previousX, previousY, previous, x, y, m, trg, bound, pair[0], pair[1]);
                ASSERT_EQ(pair[0], straightPatchDistance(*pm, src, previousX, previousY, trg, previous, bound))
                    << "pixel of candidate " << i - 1 << " in a pair";
                ASSERT_EQ(pair[1], expected) << "pixel of candidate " << i << " in a pair";
                previous = m;
                previousX = x;
                previousY = y;
                full += expected < 85 && !(bound > 0 && expected == std::floor(bound) + 1);
            }
            EXPECT_GT(full, 300);
            // A grey source agrees everywhere; a colour one at some pixels.
            if (!c.quiet)
                EXPECT_EQ(passedOver, 0);
            else if (c.colourSource)
                EXPECT_TRUE(passedOver > 0 && passedOver < 2000) << passedOver;
            else
                EXPECT_EQ(passedOver, 2000);
        }
    }
    // A colour pair has no constant channel: the plan stays as it was.
    auto pm = makeMatcher(57);
    pm->orderTestsFor(features(*pm, 41, 36, 8), features(*pm, 47, 39, 9));
    EXPECT_EQ(pm->decodedTests().lastChannels, 0u);
    EXPECT_EQ(pm->decodedTests().tailStart, DistancePlan::kChunks);
}

// Checks the four outcome words of each source pixel in two ways, computed for the whole image and
// through setSource, both against the Plain path.
TEST_P(DistancePaths, SourceOutcomesAgreeOnePixelAtATimeAndForAllPixels)
{
    auto pm = makeMatcher(7);
    // Widths that leave every block size a remainder at the row's end; heights down to
    // one interior row; bands of rows for 1 to 3 threads.
    const cv::Size sizes[] = {{7, 12}, {20, 12}, {37, 12}, {20, 7}, {37, 16}};
    for (const cv::Size& size : sizes) {
        for (int threads = 1; threads <= 3; ++threads) {
            SCOPED_TRACE(testing::Message() << size << ", " << threads << " threads");
            const int width = size.width;
            const cv::Mat src = features(*pm, width, size.height, static_cast<uint64>(width));
            DistanceKernel kernel(*pm, pm->decodedTests(), GetParam());
            DistanceKernel plain(*pm, pm->decodedTests(), SimdPath::Plain);
            cv::Mat outcomes;
            kernel.computeSourceOutcomes(src, outcomes, threads);
            ASSERT_EQ(outcomes.type(), CV_32SC4);
            for (int y = 0; y < src.rows; ++y)
                for (int x = 0; x < width; ++x) {
                    const cv::Vec4i got = outcomes.at<cv::Vec4i>(y, x);
                    // The 7 x 7 patch needs 3 pixels on each side, so pixels nearer to the border
                    // must hold zeros. At width 7 only column 3 is left, and at height 7 only row
                    // 3.
                    if (x < 3 || y < 3 || x >= width - 3 || y >= src.rows - 3) {
                        ASSERT_EQ(got, cv::Vec4i(0, 0, 0, 0)) << x << "," << y;
                        continue;
                    }
                    plain.setSource(src, x, y);
                    kernel.setSource(src, x, y);
                    for (int w = 0; w < 4; ++w) {
                        const std::uint32_t want = plain.sourceOutcome()[w];
                        // The image stores the words as signed integers. The cast brings back the
                        // same 32 bits, so a word with its top bit set compares equal.
                        ASSERT_EQ(static_cast<std::uint32_t>(got[w]), want) << x << "," << y << " word " << w;
                        ASSERT_EQ(kernel.sourceOutcome()[w], want) << x << "," << y << " word " << w;
                    }
                }
        }
    }
}

// Lists all paths, not just the supported ones, so the test names are the same on every processor
// and the fixture reports the rest as skipped.
INSTANTIATE_TEST_SUITE_P(Paths, DistancePaths,
                         ::testing::Values(SimdPath::Plain, SimdPath::Avx2, SimdPath::Avx512), pathLabel);

// The largest magnitude per channel, as one value after another gives it: on targets
// of widths whose rows fill no, some or whole rounds of the scan's vectors, a part of
// a larger matrix (rows apart), with negative, infinite and NaN values (passed over).
TEST(DistanceEstimates, TargetMagnitudesAreEachChannelsLargest)
{
    if (!simdPathSupported(SimdPath::Avx512)) GTEST_SKIP() << "AVX-512 is not available on this processor";
    auto pm = makeMatcher(3);
    DistanceKernel kernel(*pm, pm->decodedTests(), SimdPath::Avx512);
    struct Case {
        int width, height;
        bool part;  // a view into a wider matrix
    };
    const Case cases[] = {{1, 3, false}, {3, 2, false}, {4, 5, false}, {5, 1, false}, {7, 4, false},
                          {8, 3, false}, {13, 6, true}, {64, 9, false}, {37, 11, true}};
    cv::RNG rng(5);
    for (const Case& c : cases) {
        cv::Mat whole(c.height + 2, c.width + (c.part ? 9 : 0), CV_32FC(5));
        rng.fill(whole, cv::RNG::UNIFORM, -50.0, 50.0);
        cv::Mat target = whole(cv::Rect(c.part ? 4 : 0, 1, c.width, c.height));
        // Special values here and there, a large one outside the view.
        float* values = target.ptr<float>(c.height - 1);
        values[0] = -INFINITY;
        values[(5 * c.width) / 2] = NAN;
        values[5 * c.width - 1] = -1e6f;
        whole.ptr<float>(0)[2] = 1e9f;
        float expected[5] = {};
        for (int y = 0; y < target.rows; ++y)
            for (int i = 0; i < 5 * target.cols; ++i)
                expected[i % 5] = std::max(expected[i % 5], std::fabs(target.ptr<float>(y)[i]));
        const DistanceKernel::TargetMagnitudes found = kernel.magnitudesOf(target);
        ASSERT_TRUE(found.estimated);
        for (int channel = 0; channel < 5; ++channel)
            EXPECT_EQ(found.largest[channel], expected[channel])
                << c.width << " x " << c.height << " channel " << channel;
    }
}

// A position one rounding step off the limit can change sides if the kernel computes the footprint
// edge in another order than the reference. This test looks at just those positions, for 15
// scales, 4 limits and 5 steps each.
TEST(DistanceFootprint, PositionsExactlyOnTheLimitsAgreeWithTheStraightforwardTest)
{
    auto pm = makeMatcher(3);
    const cv::Mat src = features(*pm, 30, 30, 8), trg = features(*pm, 41, 37, 9);
    DistanceKernel kernel(*pm, pm->decodedTests());
    kernel.setSource(src, 15, 15);
    int outside = 0, inside = 0;
    for (int k = 0; k < 100; k += 7) {
        const double rho = pm->table().scale(k) * std::sqrt(2.0) * 3 + 0.5;
        // Positions whose rounded footprint edge lands exactly on 0 or on the size,
        // and their neighbouring doubles on either side.
        struct Limit {
            double position;
            bool isX;
        };
        const Limit limits[] = {{rho - 0.5, true}, {rho - 0.5, false}, {41 - 0.5 - rho, true}, {37 - 0.5 - rho, false}};
        for (const Limit& limit : limits) {
            for (int step = -2; step <= 2; ++step) {
                double v = limit.position;
                // Moves by whole representable doubles, not by a fixed amount: step -2 takes the
                // second double below the limit, and step 0 keeps the limit itself.
                for (int i = 0; i < std::abs(step); ++i) v = std::nextafter(v, step < 0 ? -1e9 : 1e9);
                // The other coordinate stays at the middle of the 41 x 37 target, as far as it can
                // be from its own two limits.
                const PatchCoe m = limit.isX ? PatchCoe{v, 18.5, k, 40} : PatchCoe{20.5, v, k, 40};
                const double expected = straightPatchDistance(*pm, src, 15, 15, trg, m, 0);
                ASSERT_EQ(kernel.distance(trg, m, 0), expected) << "scale " << k << " position " << v;
                (expected == 128 ? outside : inside) += 1;
            }
        }
    }
    EXPECT_GT(outside, 20);
    EXPECT_GT(inside, 20);
}

// The search stops a count once it cannot beat the pixel's cost (limitToBeat), where
// the bound alone would let it run to the cost itself (limitOf): for every cost (a
// capped count, 128 outside, or values between counts) and every count, both give
// the same answer to "does it beat the cost", and the same distance when it does.
TEST(DistanceLimits, TheLimitToBeatDecidesAsTheBoundDoes)
{
    // What a count returns with an exit at `limit`: the count, or limit + 1 once past it.
    auto counted = [](int count, int limit) { return count > limit ? limit + 1 : count; };
    std::vector<double> costs;
    for (int c = 0; c <= DistanceKernel::kCap; ++c) costs.push_back(c);
    // and costs that are not whole counts, as a median of them may be
    for (const double c : {0.5, 1.25, 40.75, 84.5, 85.5, 100.0}) costs.push_back(c);
    costs.push_back(DistancePlan::kTests);
    for (const double cost : costs) {
        const int bound = DistanceKernel::limitOf(cost), toBeat = DistanceKernel::limitToBeat(cost);
        EXPECT_LE(toBeat, bound) << "cost " << cost;
        for (int count = 0; count <= DistancePlan::kTests; ++count) {
            const double before = DistanceKernel::distanceOf(counted(count, bound), bound);
            const double now = DistanceKernel::distanceOf(counted(count, toBeat), toBeat);
            ASSERT_EQ(now < cost, before < cost) << "cost " << cost << " count " << count;
            if (before < cost) {
                ASSERT_EQ(now, before) << "cost " << cost << " count " << count;
            }
        }
    }
}

// The matcher starts with the fastest path, and a kernel built without a path takes the matcher's,
// so setDistancePath decides for the kernels built after it.
TEST(DistancePathChoice, TheFastestSupportedPathIsChosen)
{
    const std::vector<SimdPath> paths = supportedPaths();
    EXPECT_EQ(fastestSimdPath(), paths.back());
    auto pm = makeMatcher(1);
    EXPECT_EQ(pm->distancePath(), paths.back());
    EXPECT_EQ(DistanceKernel(*pm, pm->decodedTests()).path(), paths.back());
    pm->setDistancePath(SimdPath::Plain);
    EXPECT_EQ(DistanceKernel(*pm, pm->decodedTests()).path(), SimdPath::Plain);
}

// The search and the random start's distances against the straightforward search.
struct SearchCase {
    bool steer;
    float edgeThre;
    int iterations;
    int targetWidth, targetHeight;  // a small target keeps many pixels at the outside cost
    // Few scales and angles and a small first radius make the random candidates hit
    // the best match often, also right after the candidate before has replaced it.
    int scales = 100, angles = 360, maxRadius = 5000;
    // Several candidates per radius pair candidates of one window as well as of two.
    int samplesPerRadius = 1;
    // A grey pair, its constant channels' tests counted last.
    bool grey = false;
};

// The path is only part of the parameter here, so the test body itself skips the unsupported ones.
class SearchAgreement : public ::testing::TestWithParam<std::tuple<SearchCase, SimdPath>> {};

TEST_P(SearchAgreement, FieldDistancesAndDirectionsAreBitIdentical)
{
    const SearchCase c = std::get<0>(GetParam());
    const SimdPath path = std::get<1>(GetParam());
    if (!simdPathSupported(path)) GTEST_SKIP() << simdPathName(path) << " is not available on this processor";
    MatcherOptions options = matcherOptions(c.iterations, false);
    options.scales = c.scales;
    options.angles = c.angles;
    options.samplesPerRadius = c.samplesPerRadius;
    GlibcRandom tests(2024);
    auto pm = std::make_unique<PatchMatch>(options, tests);
    pm->setSteerGradients(c.steer);
    pm->setDistancePath(path);
    const cv::Mat src = features(*pm, 47, 36, 21, c.grey);
    const cv::Mat trg = features(*pm, c.targetWidth, c.targetHeight, 22, c.grey);
    pm->orderTestsFor(src, trg);
    ASSERT_EQ(pm->decodedTests().lastChannels, c.grey ? 0x6u : 0u);
    GlibcRandom random(5), referenceRandom(5);
    cv::Mat field, distances;
    pm->initializeNNF(src, trg, field, random);
    referenceRandom = random;
    pm->computeANND(src, trg, field, distances);
    cv::Mat referenceField = field.clone(), referenceDistances;
    straightANND(*pm, src, trg, field, referenceDistances);
    ASSERT_EQ(testsupport::maxAbsDiff(distances, referenceDistances), 0);

    cv::Mat direction, referenceDirection;
    pm->setMaxRadius(c.maxRadius);
    pm->searchNNF(src, trg, field, distances, c.edgeThre, random, direction);
    const int maxRadius = pm->options().maxRadius;
    straightSearch(*pm, maxRadius, src, trg, referenceField, referenceDistances, c.edgeThre, referenceRandom,
                   referenceDirection);
    EXPECT_EQ(cv::norm(field, referenceField, cv::NORM_INF), 0);
    EXPECT_EQ(cv::norm(distances, referenceDistances, cv::NORM_INF), 0);
    EXPECT_EQ(cv::norm(direction, referenceDirection, cv::NORM_INF), 0);
    EXPECT_EQ(random.next(), referenceRandom.next());  // the same number of draws
    if (c.edgeThre < 255) {
        EXPECT_GT(cv::countNonZero(direction == 3), 0);
    }
}

std::string searchLabel(const ::testing::TestParamInfo<std::tuple<SearchCase, SimdPath>>& info)
{
    const SearchCase& c = std::get<0>(info.param);
    return std::string(c.steer ? "steered" : "unsteered") + "_edge" + std::to_string(static_cast<int>(c.edgeThre)) +
           "_passes" + std::to_string(c.iterations) + "_target" + std::to_string(c.targetWidth) + "x" +
           std::to_string(c.targetHeight) + (c.scales != 100 ? "_scales" + std::to_string(c.scales) : "") +
           (c.angles != 360 ? "_angles" + std::to_string(c.angles) : "") +
           (c.maxRadius != 5000 ? "_radius" + std::to_string(c.maxRadius) : "") +
           (c.samplesPerRadius != 1 ? "_samples" + std::to_string(c.samplesPerRadius) : "") +
           (c.grey ? "_grey" : "") + "_" +
           simdPathName(std::get<1>(info.param));
}

INSTANTIATE_TEST_SUITE_P(Cases, SearchAgreement,
                         ::testing::Combine(::testing::Values(SearchCase{false, 0.0f, 4, 52, 39},
                                                              SearchCase{true, 0.0f, 4, 52, 39},
                                                              SearchCase{false, 40.0f, 5, 52, 39},
                                                              SearchCase{true, 60.0f, 6, 52, 39},
                                                              SearchCase{false, 255.0f, 8, 22, 19},
                                                              SearchCase{false, 0.0f, 4, 52, 39, 2, 3, 3},
                                                              SearchCase{true, 20.0f, 4, 52, 39, 100, 360, 5000, 3},
                                                              SearchCase{false, 0.0f, 4, 52, 39, 100, 360, 5000, 1, true},
                                                              SearchCase{true, 40.0f, 5, 52, 39, 100, 360, 5000, 1, true}),
                                            ::testing::Values(SimdPath::Plain, SimdPath::Avx2,
                                                              SimdPath::Avx512)),
                         searchLabel);

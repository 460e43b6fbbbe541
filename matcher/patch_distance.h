// The binary-test patch distance, as the search evaluates it: decoded once into a
// plan, then evaluated by an allocation-free kernel per source pixel, on the widest
// vector instructions the processor offers. Internal to the matcher.
#pragma once

#include "matcher/patch_match.h"

#include <algorithm>
#include <climits>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>

namespace brindle {

// The binary tests decoded once, in the order the kernel evaluates them.
//
// The distance does not depend on the order of the tests (it is the whole count,
// capped, or floor(bound) + 1 once the count passes the bound), so the tests are
// reordered to need as few interpolated target samples as possible before an early
// exit: samples are taken one at a time, each time the one that completes the most
// tests, and the tests follow in the order they become complete.
//
// Tests on the channels of `lastChannels` come after all the others, ordered the
// same way among themselves. Where such a channel holds one value throughout the
// target, each of its tests has one outcome on every target patch (the bilinear
// value of equal corners is that value), so for a source pixel whose outcomes agree
// with them those tests cannot differ: a count in a declared target then stops before
// the chunks that hold only them (`tailStart`), on every path. The run puts last the colour
// channels that are constant in both images (those of a grey pair), which would
// otherwise fill two fifths of every chunk with tests that never count.
//
// The vector paths count in chunks of kChunk tests and look at the count after
// each chunk: once it has passed floor(bound), somewhere in the chunk, they return
// floor(bound) + 1, as the test-by-test count would have. A look costs a branch that
// waits for all the work before it; a few tests past the earliest exit cost less.
struct DistancePlan {
    static constexpr int kTests = 128;
    static constexpr int kLanes = 8;        // patch rows per column of the sample tables
    static constexpr int kMaxSamples = 64;  // patches of up to 8 x 8 samples
    static constexpr int kValueStride = 8;  // floats per sample in the value table

    struct Test {
        int pRow, pCol, qRow, qCol;  // source offsets within the patch
        int channel;
        float offset;
    };
    int patchSize = 0;
    Test tests[kTests];  // in evaluation order
    // Where test i reads its two target values in the value table: the rank of
    // the sample (its place in `sampleOrder`) times kValueStride, plus the channel.
    std::int32_t valueP[kTests], valueQ[kTests];
    float offset[kTests];
    std::int32_t channelOf[kTests];  // the channel test i compares
    float largestOffset = 0;
    // Where test i reads its source samples: patch row, and column times the
    // channel count plus the channel.
    std::int32_t sourceRowP[kTests], sourceColumnP[kTests], sourceRowQ[kTests], sourceColumnQ[kTests];
    // Samples 0 .. samplesNeeded[i] - 1 of `sampleOrder` serve tests 0 .. i.
    int samplesNeeded[kTests];
    // The samples in the order they are interpolated, as places in the sample
    // tables: column * kLanes + row.
    int sampleOrder[kMaxSamples];
    int sampleCount = 0;
    // The old index of each reordered test in the matcher's table.
    int drawnIndex[kTests];

    // The same values packed for sixteen tests at a time: only the (sample, channel)
    // values some test reads, sample by sample in rank order, so that sixteen
    // tests find theirs in a few blocks of 32 with two-table permutes.
    static constexpr int kChunk = 16;
    static constexpr int kChunks = kTests / kChunk;
    static constexpr int kBlock = 32;
    static constexpr int kMaxPacked = kMaxSamples * 5;
    std::uint8_t channelsUsed[kMaxSamples];  // per rank: bit c when channel c is read
    // Per rank, in one line for the sample loop: the channels read, in channel
    // order, then channel 0 for the rest, as lane indices that move them to the front
    // of a sample's vector; its place in the sample tables; where its values start.
    struct alignas(64) RankStep {
        std::int32_t channelLanes[kValueStride];
        std::int32_t place;
        std::int32_t packedStart;
        std::int32_t unused[6];
    };
    alignas(64) RankStep ranks[kMaxSamples];
    // Per rank, for placing the estimated samples eight ranks at a time: the sample's
    // patch row and column.
    alignas(64) double rowOf[kMaxSamples];
    alignas(64) double columnOf[kMaxSamples];
    // Per chunk, in a few lines for the chunk's tests: where its sixteen tests find
    // their values at p and at q, their offsets and channels, the samples it needs,
    // and per side (0 for the values at p, 1 at q) the blocks that hold some of its
    // values: their byte offsets in the packed table and the lanes that read each,
    // as many for both sides (a side with fewer reads block 0 for no lane).
    static constexpr int kBlocks = kMaxPacked / kBlock;
    struct alignas(64) ChunkStep {
        std::int32_t packedP[kChunk], packedQ[kChunk];
        float offset[kChunk];
        std::int32_t channel[kChunk];
        std::int32_t needed;
        std::int32_t reads;
        std::int32_t blockOffset[kBlocks][2];
        std::uint16_t lanes[kBlocks][2];
    };
    alignas(64) ChunkStep chunks[kChunks];
    // The channels whose tests come last (bit c: channel c), the first chunk that
    // holds only such tests (kChunks when none does), and those chunks' tests (bit i
    // % 32 of word i / 32).
    unsigned lastChannels = 0;
    int tailStart = kChunks;
    std::uint32_t tailMask[4] = {0, 0, 0, 0};
    // The same plan with the values packed for the chunks before the tail only (the
    // channels their tests read), for counts that stop there: those chunks find their
    // values in fewer blocks. Its chunks from the tail on are not to be used. Null
    // when there is no tail.
    std::shared_ptr<const DistancePlan> head;
};

// Patch sizes above 8 x 8 are not supported by the kernel.
std::unique_ptr<const DistancePlan> makeDistancePlan(const cv::Mat& randomTests, int patchSize,
                                                     unsigned lastChannels = 0);

// Per-candidate scratch of the kernel, aligned for vector loads.
struct alignas(64) DistanceScratch {
    // Per sample place (column * kLanes + row): bilinear weights (not kept while the
    // AVX-512 path estimates), and where the top-left corner of its cell starts in
    // the target (in floats).
    double wx0[DistancePlan::kMaxSamples], wx1[DistancePlan::kMaxSamples];
    double wy0[DistancePlan::kMaxSamples], wy1[DistancePlan::kMaxSamples];
    std::int64_t corner[DistancePlan::kMaxSamples];
    // For the AVX-512 path's estimates, per sample rank (see its overview): float
    // weights, where its cell's top-left corner starts, and per rank (bit r) whether
    // that cell is surely the one of the exact position.
    float estimateWx0[DistancePlan::kMaxSamples], estimateWx1[DistancePlan::kMaxSamples];
    float estimateWy0[DistancePlan::kMaxSamples], estimateWy1[DistancePlan::kMaxSamples];
    std::int64_t estimateCorner[DistancePlan::kMaxSamples];
    std::uint64_t sameCell;
    // The estimated count's open tests, per chunk (bit i: test 16 chunk + i; only in
    // the chunks the count marks as holding some).
    std::uint16_t waiting[DistancePlan::kChunks];
    // Interpolated (and steered) target values per sample rank, kValueStride floats each.
    alignas(64) float value[DistancePlan::kMaxSamples * DistancePlan::kValueStride];
    // The values tests read, packed (see DistancePlan), with room for a full store.
    float packed[DistancePlan::kMaxPacked + DistancePlan::kValueStride];
};

// What one distance evaluation needs besides the plan and the scratch.
struct CandidateFrame {
    const float* target;  // first float of the target features (5 channels)
    std::ptrdiff_t rowStep;  // floats per target row
    double x0, y0, A, B;     // the patch as transformPatch gives it
    float cosine, sine;      // the candidate's angle, for steering
    bool steer;
    int limit;                        // exit once the count passes this
    const std::uint8_t* srcOutcome;  // source outcome of test i (0 or 1) at byte i,
    const std::uint32_t* srcWords;   // and at bit i % 32 of word i / 32
    // The largest magnitude of each channel in the target, when the distance may be
    // estimated first (see setTarget); else null.
    const float* magnitude;
    // The chunks to count: those before the plan's tail in a declared target where
    // its tests cannot differ (see DistancePlan), else all.
    int chunks;
};

// Evaluates patch distances of one source pixel against many candidates, with no
// allocation: the source outcomes are computed once per pixel, the target samples
// once per candidate and only as far as the tests get before the early exit.
class DistanceKernel {
public:
    // On the matcher's path, or on another one (for tests and benchmarks).
    DistanceKernel(const PatchMatch& matcher, const DistancePlan& plan)
        : DistanceKernel(matcher, plan, matcher.distancePath())
    {
    }
    DistanceKernel(const PatchMatch& matcher, const DistancePlan& plan, SimdPath path);

    // Declares the target that distances will be taken in, so that the AVX-512 path
    // may estimate them first (see patch_distance_avx512.cpp): its largest magnitude
    // per channel bounds the error of an estimate. Other targets, and targets wider or
    // higher than kLargestEstimated, are evaluated exactly throughout. On every path,
    // a count in the declared target may pass over the plan's tail where it cannot
    // differ (see DistancePlan). The target's values must not change while it is set.
    static constexpr int kLargestEstimated = 1 << 16;
    void setTarget(const cv::Mat& target) { setTarget(target, magnitudesOf(target)); }

    // What setTarget finds of a target (its largest magnitude per channel, where this
    // kernel's path estimates in it, and the outcomes of the plan's tail where its
    // channels are constant), for a call's kernels (on one plan) to share: one scan of
    // the target instead of one per kernel.
    struct TargetMagnitudes {
        bool estimated = false;
        float largest[DistancePlan::kValueStride] = {};
        // Where the plan's last channels hold one finite value each throughout the
        // target: the outcome of each test of the plan's tail on every target patch.
        bool quietTail = false;
        std::uint32_t tailOutcomes[4] = {0, 0, 0, 0};
    };
    TargetMagnitudes magnitudesOf(const cv::Mat& target) const;
    void setTarget(const cv::Mat& target, const TargetMagnitudes& magnitudes);

    // Outcomes of the tests on the source patch around (x, y).
    void setSource(const cv::Mat& source, int x, int y);

    // The same for every source pixel at once (CV_32SC4: test i at bit i % 32 of
    // word i / 32; zero in the border band), on bands of rows for `threads` threads,
    // and taking them from there.
    void computeSourceOutcomes(const cv::Mat& source, cv::Mat& outcomes, int threads = 1) const;
    void setSourceOutcomes(const cv::Mat& outcomes, int x, int y)
    {
        setSourceWords(outcomes.ptr<std::uint32_t>(y) + 4 * x);
    }

    // The distance of the current source patch to the target patch of `m`: the
    // count capped at 85, floor(bound) + 1 once the count passes a positive bound,
    // 128 when the footprint leaves the target.
    double distance(const cv::Mat& target, const PatchCoe& m, double bound)
    {
        const int limit = limitOf(bound);
        return distanceOf(countUpTo(target, m, limit), limit);
    }

    // The distances of the current source patch to the target patches of `a` and
    // `b` with the same bound: those of two calls of distance(), the two counts taken
    // side by side where the kernel counts pairs (countsPairs) and both footprints lie
    // inside the target (they hide each other's waits).
    void distances(const cv::Mat& target, const PatchCoe& a, const PatchCoe& b, double bound, double& distanceA,
                   double& distanceB)
    {
        const int limit = limitOf(bound);
        int counts[2];
        countUpTo(target, a, b, limit, counts, srcWords_);
        distanceA = distanceOf(counts[0], limit);
        distanceB = distanceOf(counts[1], limit);
    }

    // Two source pixels at once, as setSourceOutcomes and distance for each in turn:
    // the patch around (xa, ya) against `a`, the one around (xb, yb) against `b`,
    // both with the same bound. The source is (xb, yb) afterwards.
    void distancesAt(const cv::Mat& outcomes, int xa, int ya, const PatchCoe& a, int xb, int yb, const PatchCoe& b,
                     const cv::Mat& target, double bound, double& distanceA, double& distanceB)
    {
        if (path_ != SimdPath::Avx512) {
            setSourceOutcomes(outcomes, xa, ya);
            distanceA = distance(target, a, bound);
            setSourceOutcomes(outcomes, xb, yb);
            distanceB = distance(target, b, bound);
            return;
        }
        const std::uint32_t* wordsB = outcomes.ptr<std::uint32_t>(yb) + 4 * xb;
        for (int w = 0; w < 4; ++w) pairWords_[w] = wordsB[w];
        setSourceOutcomes(outcomes, xa, ya);
        const int limit = limitOf(bound);
        int counts[2];
        countUpTo(target, a, b, limit, counts, pairWords_);
        setSourceWords(pairWords_);
        distanceA = distanceOf(counts[0], limit);
        distanceB = distanceOf(counts[1], limit);
    }

    // The uncapped count, or limit + 1 as soon as it passes `limit`, or kOutside.
    static constexpr int kOutside = -1;
    static constexpr int kCap = DistancePlan::kTests * 2 / 3;  // 85
    int countUpTo(const cv::Mat& target, const PatchCoe& m, int limit);
    // The same for two candidates, the second for the source outcomes `wordsB`
    // (on the AVX-512 path; the others take the current source for both).
    void countUpTo(const cv::Mat& target, const PatchCoe& a, const PatchCoe& b, int limit, int counts[2],
                   const std::uint32_t* wordsB);

    // The distance a count gives.
    static double distanceOf(int count, int limit)
    {
        if (count == kOutside) return DistancePlan::kTests;
        return count > limit ? count : std::min(kCap, count);
    }

    // The count exits early once it passes a positive bound: for a whole count,
    // count > bound exactly when count > floor(bound).
    static int limitOf(double bound)
    {
        return bound > 0 && bound < INT_MAX ? static_cast<int>(std::floor(bound)) : INT_MAX - 1;
    }

    // The exit for a count that only has to tell whether its distance beats `cost`,
    // and what that distance is when it does. Up to the cap, a distance beats the
    // cost exactly when the count lies below it: the limit is the largest whole count
    // below the cost, so a count that ties stops early too (-1 when nothing beats
    // it). Above the cap every count beats it (its distance is the cap): the count
    // runs as limitOf() lets it.
    static int limitToBeat(double cost)
    {
        if (!(cost > 0)) return -1;
        if (cost > kCap) return limitOf(cost);
        return static_cast<int>(std::ceil(cost)) - 1;
    }

    SimdPath path() const { return path_; }
    // Whether two candidates' counts are taken side by side (the path estimates in the
    // declared target), else one after the other.
    bool countsPairs() const { return path_ == SimdPath::Avx512 && declaredData_ != nullptr && estimates_; }
    const std::uint32_t* sourceOutcome() const { return srcWords_; }
    // The chunks a count for the current source takes in the declared target: fewer
    // than all where the plan's tail cannot differ (see DistancePlan).
    int countedChunks() const { return chunksFor(srcWords_); }

private:
    const DistancePlan& plan_;
    const SimdPath path_;
    const int h_;
    const bool steer_;
    const float* scales_;  // the matcher's tables: a factor per scale index,
    const float* angles_;  // cos and sin per angle index
    // The source outcomes as bits (test i at bit i % 32 of word i / 32), and, for
    // the paths that count test by test, one per byte, which they read most cheaply.
    std::uint32_t srcWords_[4] = {0, 0, 0, 0};
    std::uint32_t pairWords_[4] = {0, 0, 0, 0};  // the second source of distancesAt
    alignas(16) std::uint8_t srcOutcome_[DistancePlan::kTests] = {};

    void setSourceWords(const std::uint32_t* words)
    {
        for (int w = 0; w < 4; ++w) srcWords_[w] = words[w];
        if (path_ == SimdPath::Avx512) return;  // it counts sixteen bits at a time
        for (int w = 0; w < 4; ++w) {
            for (int b = 0; b < 4; ++b) {
                // Each bit of the byte to a byte of its own: copy the byte to all eight,
                // keep bit j in byte j, and turn a non-zero byte into 1.
                const std::uint64_t spread = ((words[w] >> (8 * b)) & 0xffu) * 0x0101010101010101ull;
                const std::uint64_t bytes =
                    (((spread & 0x8040201008040201ull) + 0x7f7f7f7f7f7f7f7full) >> 7) & 0x0101010101010101ull;
                std::memcpy(srcOutcome_ + 32 * w + 8 * b, &bytes, sizeof bytes);
            }
        }
    }
    DistanceScratch scratch_, pairScratch_;
    bool pairScratchReady_ = false;
    // The candidate's frame, for the source outcomes `words`; false when its footprint
    // leaves the target.
    bool frameOf(const cv::Mat& target, const PatchCoe& m, int limit, const std::uint32_t* words,
                 CandidateFrame& frame) const;
    // The target given to setTarget (where it estimates or may pass over the tail),
    // its largest magnitude per channel and its tail's outcomes.
    const uchar* declaredData_ = nullptr;
    cv::Size declaredSize_;
    std::size_t declaredStep_ = 0;
    bool estimates_ = false;
    float magnitude_[DistancePlan::kValueStride] = {};
    bool quietTail_ = false;
    std::uint32_t tailOutcomes_[4] = {0, 0, 0, 0};
    // The plan a count of `frame` follows: the head when it stops before the tail.
    const DistancePlan& planFor(const CandidateFrame& frame) const
    {
        return frame.chunks < DistancePlan::kChunks ? *plan_.head : plan_;
    }
    // The chunks a count of the source outcomes `words` takes in the declared target.
    int chunksFor(const std::uint32_t* words) const
    {
        if (!quietTail_) return DistancePlan::kChunks;
        std::uint32_t differ = 0;
        for (int w = 0; w < 4; ++w) differ |= (words[w] ^ tailOutcomes_[w]) & plan_.tailMask[w];
        return differ == 0 ? plan_.tailStart : DistancePlan::kChunks;
    }
};

// The count of one candidate that passed the footprint test, per path (the vector
// paths live in their own files, compiled for their instruction sets).
int countDifferingTestsPlain(const DistancePlan& plan, const CandidateFrame& frame, DistanceScratch& scratch);
int countDifferingTestsAvx2(const DistancePlan& plan, const CandidateFrame& frame, DistanceScratch& scratch);
int countDifferingTestsAvx512(const DistancePlan& plan, const CandidateFrame& frame, DistanceScratch& scratch);
// Two candidates on a declared target side by side, on AVX-512, each on its plan: the
// same one, or one of them its head.
void countDifferingPairAvx512(const DistancePlan& planA, const CandidateFrame& frameA, DistanceScratch& scratchA,
                              const DistancePlan& planB, const CandidateFrame& frameB, DistanceScratch& scratchB,
                              int& countA, int& countB);

// The source outcomes of the patch whose top-left sample is `topLeft`, as four
// words, per path.
void sourceWordsPlain(const DistancePlan& plan, const float* topLeft, std::ptrdiff_t rowStep, std::uint32_t words[4]);
void sourceWordsAvx2(const DistancePlan& plan, const float* topLeft, std::ptrdiff_t rowStep, std::uint32_t words[4]);
void sourceWordsAvx512(const DistancePlan& plan, const float* topLeft, std::ptrdiff_t rowStep, std::uint32_t words[4]);

// The source outcomes of every interior pixel, per path; `outcomes` is allocated
// and zeroed by the caller.
void sourceOutcomesPlain(const DistancePlan& plan, const cv::Mat& source, cv::Mat& outcomes);
void sourceOutcomesAvx2(const DistancePlan& plan, const cv::Mat& source, cv::Mat& outcomes);
void sourceOutcomesAvx512(const DistancePlan& plan, const cv::Mat& source, cv::Mat& outcomes);

// The entry of `field` at column x, row y, its indices truncated toward zero.
inline PatchCoe readEntry(const cv::Mat& field, int x, int y)
{
    const float* e = field.ptr<float>(y) + 4 * x;
    return PatchCoe{e[0], e[1], static_cast<int>(e[2]), static_cast<int>(e[3])};
}

}  // namespace brindle

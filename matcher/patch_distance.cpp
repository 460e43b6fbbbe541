// Patch geometry and the binary-test distance.
//
// The distance between a source patch and a rotated, scaled target patch counts
// how many of 128 random binary tests ("is channel c at sample q, plus t, above
// channel c at sample p?") come out differently on the two patches. The count is
// capped at 85, stops early once it passes the caller's bound, and a footprint that
// leaves the target costs 128, behind every patch that fits.
//
// Speed: the distance is the innermost operation of the run. The source outcomes of
// the 128 tests depend on the source pixel only and are computed once per search
// call for every pixel. The tests are reordered once (see DistancePlan) so that an
// early exit needs few target samples; a sample is interpolated on all five
// channels at once, on the widest vector unit available (patch_distance_avx2.cpp,
// patch_distance_avx512.cpp), and only when the tests reach it. On AVX-512, a
// declared target's samples are estimated in float first, and exact values are
// taken only for tests whose estimates are too close to call; two candidates may be
// counted side by side there, so that each hides the other's waits. Every value is
// computed with exactly the arithmetic of the straightforward algorithm (all 49
// samples, all five channels, the tests in their drawn order), and the count is
// independent of the order of the tests, so all paths give its bits.
//
// This file holds the plan, the kernel's common part (footprint test, source
// outcomes, choice of path) and the plain path, which runs on any processor.

#include "matcher/patch_distance.h"
#include "platform/parallel.h"

#include <algorithm>
#include <climits>
#include <cmath>
#include <cstring>

namespace brindle {

namespace {

constexpr int kChannels = 5;

// The packed values of the plan's first `tests` tests (whole chunks): per rank the
// channels those tests read, and where each chunk finds its values.
void packValues(DistancePlan& plan, int tests)
{
    // Per rank the channels its tests read, in channel order.
    std::fill(std::begin(plan.channelsUsed), std::end(plan.channelsUsed), 0);
    for (int i = 0; i < tests; ++i) {
        const int c = plan.tests[i].channel;
        plan.channelsUsed[plan.valueP[i] / DistancePlan::kValueStride] |= 1 << c;
        plan.channelsUsed[plan.valueQ[i] / DistancePlan::kValueStride] |= 1 << c;
    }
    int start = 0;
    for (int r = 0; r < DistancePlan::kMaxSamples; ++r) {
        DistancePlan::RankStep& step = plan.ranks[r];
        int lane = 0;
        for (int c = 0; c < kChannels; ++c)
            if (plan.channelsUsed[r] & (1 << c)) step.channelLanes[lane++] = c;
        for (; lane < DistancePlan::kValueStride; ++lane) step.channelLanes[lane] = 0;
        step.place = plan.sampleOrder[r];
        step.packedStart = start;
        std::fill(std::begin(step.unused), std::end(step.unused), 0);
        start += __builtin_popcount(plan.channelsUsed[r]);
    }
    auto packedIndex = [&](int value) {
        const int rank = value / DistancePlan::kValueStride, c = value % DistancePlan::kValueStride;
        return plan.ranks[rank].packedStart + __builtin_popcount(plan.channelsUsed[rank] & ((1 << c) - 1));
    };
    for (int chunk = 0; chunk < tests / DistancePlan::kChunk; ++chunk) {
        DistancePlan::ChunkStep& step = plan.chunks[chunk];
        std::uint16_t lanesInBlock[2][DistancePlan::kBlocks] = {};
        for (int lane = 0; lane < DistancePlan::kChunk; ++lane) {
            const int i = chunk * DistancePlan::kChunk + lane;
            step.packedP[lane] = packedIndex(plan.valueP[i]);
            step.packedQ[lane] = packedIndex(plan.valueQ[i]);
            step.offset[lane] = plan.offset[i];
            step.channel[lane] = plan.channelOf[i];
            lanesInBlock[0][step.packedP[lane] / DistancePlan::kBlock] |= 1 << lane;
            lanesInBlock[1][step.packedQ[lane] / DistancePlan::kBlock] |= 1 << lane;
        }
        step.needed = plan.samplesNeeded[chunk * DistancePlan::kChunk + DistancePlan::kChunk - 1];
        for (int r = 0; r < DistancePlan::kBlocks; ++r)
            for (int side = 0; side < 2; ++side) {
                step.blockOffset[r][side] = 0;
                step.lanes[r][side] = 0;
            }
        step.reads = 0;
        for (int side = 0; side < 2; ++side) {
            int reads = 0;
            for (int b = 0; b < DistancePlan::kBlocks; ++b) {
                if (lanesInBlock[side][b] == 0) continue;
                step.blockOffset[reads][side] = b * DistancePlan::kBlock * static_cast<int>(sizeof(float));
                step.lanes[reads][side] = lanesInBlock[side][b];
                ++reads;
            }
            step.reads = std::max(step.reads, reads);
        }
    }
}

}  // namespace

std::unique_ptr<const DistancePlan> makeDistancePlan(const cv::Mat& randomTests, int P, unsigned lastChannels)
{
    CV_Assert(randomTests.rows == DistancePlan::kTests && randomTests.type() == CV_8UC1);
    CV_Assert(P >= 1 && P <= DistancePlan::kLanes);
    auto plan = std::make_unique<DistancePlan>();
    plan->patchSize = P;
    plan->lastChannels = lastChannels & 0x1fu;
    const int nSamples = P * P;

    struct Drawn {
        int p, q;
        bool last;
    };
    std::vector<Drawn> drawn(DistancePlan::kTests);
    for (int i = 0; i < DistancePlan::kTests; ++i) {
        const uchar* row = randomTests.ptr<uchar>(i);
        drawn[i] = {row[0], row[1], (plan->lastChannels >> row[3] & 1u) != 0};
    }

    // Greedy order of samples: next, the sample that completes the most tests whose
    // other sample is already taken; ties go to the sample with the most tests
    // still open, then to the lower index. The tests on the last channels are
    // ordered the same way once all the others are placed.
    std::vector<int> rankOf(nSamples, -1);
    std::vector<bool> placed(DistancePlan::kTests, false);
    int nPlaced = 0, nRanked = 0;
    auto placeComplete = [&](bool last) {
        for (int i = 0; i < DistancePlan::kTests; ++i) {
            if (placed[i] || drawn[i].last != last || rankOf[drawn[i].p] < 0 || rankOf[drawn[i].q] < 0) continue;
            placed[i] = true;
            const uchar* row = randomTests.ptr<uchar>(i);
            const int n = nPlaced++;
            DistancePlan::Test& t = plan->tests[n];
            t.pRow = row[0] / P;
            t.pCol = row[0] % P;
            t.qRow = row[1] / P;
            t.qCol = row[1] % P;
            t.offset = static_cast<float>(row[2]);
            t.channel = row[3];
            plan->valueP[n] = rankOf[row[0]] * DistancePlan::kValueStride + t.channel;
            plan->valueQ[n] = rankOf[row[1]] * DistancePlan::kValueStride + t.channel;
            plan->offset[n] = t.offset;
            plan->channelOf[n] = t.channel;
            plan->largestOffset = std::max(plan->largestOffset, t.offset);
            plan->sourceRowP[n] = t.pRow;
            plan->sourceColumnP[n] = t.pCol * kChannels + t.channel;
            plan->sourceRowQ[n] = t.qRow;
            plan->sourceColumnQ[n] = t.qCol * kChannels + t.channel;
            plan->samplesNeeded[n] = nRanked;
            plan->drawnIndex[n] = i;
        }
    };
    for (const bool last : {false, true}) {
        const int stageEnd = nPlaced + static_cast<int>(std::count_if(
                                           drawn.begin(), drawn.end(), [last](const Drawn& d) { return d.last == last; }));
        placeComplete(last);
        while (nPlaced < stageEnd) {
            int best = -1, bestGain = -1, bestOpen = -1;
            for (int v = 0; v < nSamples; ++v) {
                if (rankOf[v] >= 0) continue;
                int gain = 0, open = 0;
                for (int i = 0; i < DistancePlan::kTests; ++i) {
                    if (placed[i] || drawn[i].last != last || (drawn[i].p != v && drawn[i].q != v)) continue;
                    const int other = drawn[i].p == v ? drawn[i].q : drawn[i].p;
                    if (other == v || rankOf[other] >= 0)
                        ++gain;
                    else
                        ++open;
                }
                if (gain > bestGain || (gain == bestGain && open > bestOpen)) {
                    best = v;
                    bestGain = gain;
                    bestOpen = open;
                }
            }
            const int rank = nRanked++;
            rankOf[best] = rank;
            plan->sampleOrder[rank] = (best % P) * DistancePlan::kLanes + best / P;
            placeComplete(last);
        }
    }
    // The chunks that hold tests on the last channels only, and those tests.
    const int firstLast = DistancePlan::kTests - static_cast<int>(std::count_if(
                                                     drawn.begin(), drawn.end(), [](const Drawn& d) { return d.last; }));
    plan->tailStart = (firstLast + DistancePlan::kChunk - 1) / DistancePlan::kChunk;
    for (int i = plan->tailStart * DistancePlan::kChunk; i < DistancePlan::kTests; ++i)
        plan->tailMask[i >> 5] |= 1u << (i & 31);
    plan->sampleCount = nRanked;
    for (int r = nRanked; r < DistancePlan::kMaxSamples; ++r) plan->sampleOrder[r] = 0;
    for (int r = 0; r < DistancePlan::kMaxSamples; ++r) {
        plan->rowOf[r] = plan->sampleOrder[r] % DistancePlan::kLanes;
        plan->columnOf[r] = plan->sampleOrder[r] / DistancePlan::kLanes;
    }

    packValues(*plan, DistancePlan::kTests);
    if (plan->tailStart < DistancePlan::kChunks) {
        // Over-aligned: allocated by new, which keeps its alignment.
        std::unique_ptr<DistancePlan> head(new DistancePlan(*plan));
        packValues(*head, plan->tailStart * DistancePlan::kChunk);
        plan->head = std::move(head);
    }
    return plan;
}

// ---------------------------------------------------------------------------
// The kernel's common part

DistanceKernel::DistanceKernel(const PatchMatch& matcher, const DistancePlan& plan, SimdPath path)
    : plan_(plan), path_(path), h_(matcher.halfPatch()), steer_(matcher.steersGradients()),
      scales_(matcher.table().scaleData()), angles_(matcher.table().angleData())
{
    CV_Assert(simdPathSupported(path));
    CV_Assert(plan.patchSize == matcher.options().patchSize);
    // The blocks of packed values are loaded whole, also where no sample has been
    // written yet; those lanes are never selected, but they should be defined.
    std::fill(std::begin(scratch_.packed), std::end(scratch_.packed), 0.0f);
}

DistanceKernel::TargetMagnitudes DistanceKernel::magnitudesOf(const cv::Mat& target) const
{
    CV_Assert(target.type() == CV_32FC(kChannels));
    TargetMagnitudes magnitudes;
    if (target.empty()) return magnitudes;
    // Only that path estimates, and on targets small enough for its bound on where
    // an estimate is placed (see patch_distance_avx512.cpp).
    const bool estimates =
        path_ == SimdPath::Avx512 && target.cols <= kLargestEstimated && target.rows <= kLargestEstimated;
    // The plan's last channels are compared with the first pixel's values, for a
    // tail that cannot differ (see DistancePlan); steering mixes channels 3 and 4 by
    // the candidate's angle.
    const unsigned watched =
        plan_.tailStart < DistancePlan::kChunks && !(steer_ && (plan_.lastChannels & 0x18u)) ? plan_.lastChannels : 0;
    if (!estimates && watched == 0) return magnitudes;
    // A row's values four at a time, twenty (five vectors) a round, so that each
    // vector lane always meets the same channel; the lanes are joined per channel at
    // the row's end. A NaN is passed over, as std::max passes it over, and the
    // largest of the others does not depend on the order they are met in.
    typedef float Floats4 __attribute__((vector_size(16)));
    typedef int Ints4 __attribute__((vector_size(16)));
    constexpr int kRound = 4 * kChannels;
    // In the same pass, the watched channels against the first pixel's values (a NaN
    // is never equal).
    const float* first = target.ptr<float>(0);
    Floats4 firstLanes[kChannels];
    Ints4 watchedLanes[kChannels];
    for (int v = 0; v < kChannels; ++v)
        for (int lane = 0; lane < 4; ++lane) {
            const int c = (4 * v + lane) % kChannels;
            firstLanes[v][lane] = first[c];
            watchedLanes[v][lane] = (watched >> c & 1u) ? -1 : 0;
        }
    Ints4 varying = {};
    bool varies = false;
    float* largest = magnitudes.largest;
    for (int y = 0; y < target.rows; ++y) {
        const float* p = target.ptr<float>(y);
        const int n = target.cols * kChannels;
        Floats4 lanes[kChannels] = {};
        int i = 0;
        for (; i + kRound <= n; i += kRound)
            for (int v = 0; v < kChannels; ++v) {
                Floats4 a;
                std::memcpy(&a, p + i + 4 * v, sizeof a);
                varying |= (a != firstLanes[v]) & watchedLanes[v];
                a = (Floats4)((Ints4)a & 0x7fffffff);
                lanes[v] = lanes[v] < a ? a : lanes[v];
            }
        for (int v = 0; v < kChannels; ++v)
            for (int lane = 0; lane < 4; ++lane) {
                float& l = largest[(4 * v + lane) % kChannels];
                l = std::max(l, lanes[v][lane]);
            }
        for (; i < n; ++i) {
            largest[i % kChannels] = std::max(largest[i % kChannels], std::fabs(p[i]));
            varies = varies || ((watched >> (i % kChannels) & 1u) && !(p[i] == first[i % kChannels]));
        }
    }
    magnitudes.estimated = estimates;
    for (int lane = 0; lane < 4; ++lane) varies = varies || varying[lane] != 0;
    for (int c = 0; c < kChannels; ++c) varies = varies || ((watched >> c & 1u) && !std::isfinite(first[c]));
    if (watched == 0 || varies) return magnitudes;
    // A bilinear value of four equal corners is that value (its weights sum to 1
    // within a few units of double rounding, far too little to move a float).
    for (int i = plan_.tailStart * DistancePlan::kChunk; i < DistancePlan::kTests; ++i) {
        const float v = first[plan_.channelOf[i]];
        if (v + plan_.offset[i] > v) magnitudes.tailOutcomes[i >> 5] |= 1u << (i & 31);
    }
    magnitudes.quietTail = true;
    return magnitudes;
}

void DistanceKernel::setTarget(const cv::Mat& target, const TargetMagnitudes& magnitudes)
{
    CV_Assert(target.type() == CV_32FC(kChannels));
    declaredData_ = nullptr;
    estimates_ = magnitudes.estimated && path_ == SimdPath::Avx512;
    quietTail_ = magnitudes.quietTail;
    if (!estimates_ && !quietTail_) return;
    std::copy(magnitudes.largest, magnitudes.largest + kChannels, magnitude_);
    std::copy(magnitudes.tailOutcomes, magnitudes.tailOutcomes + 4, tailOutcomes_);
    declaredData_ = target.data;
    declaredSize_ = target.size();
    declaredStep_ = target.step[0];
}

void sourceWordsPlain(const DistancePlan& plan, const float* topLeft, std::ptrdiff_t rowStep, std::uint32_t words[4])
{
    for (int w = 0; w < 4; ++w) words[w] = 0;
    for (int i = 0; i < DistancePlan::kTests; ++i) {
        const float vp = topLeft[plan.sourceRowP[i] * rowStep + plan.sourceColumnP[i]];
        const float vq = topLeft[plan.sourceRowQ[i] * rowStep + plan.sourceColumnQ[i]];
        words[i >> 5] |= static_cast<std::uint32_t>(vq + plan.offset[i] > vp) << (i & 31);
    }
}

void DistanceKernel::setSource(const cv::Mat& source, int x, int y)
{
    const float* topLeft = source.ptr<float>(y - h_) + (x - h_) * kChannels;
    const std::ptrdiff_t rowStep = static_cast<std::ptrdiff_t>(source.step[0] / sizeof(float));
    std::uint32_t words[4];
    // The vector paths index the patch with 32-bit offsets.
    const bool narrow = rowStep <= INT_MAX / DistancePlan::kLanes;
    if (path_ == SimdPath::Avx512 && narrow)
        sourceWordsAvx512(plan_, topLeft, rowStep, words);
    else if (path_ == SimdPath::Avx2 && narrow)
        sourceWordsAvx2(plan_, topLeft, rowStep, words);
    else
        sourceWordsPlain(plan_, topLeft, rowStep, words);
    setSourceWords(words);
}

void DistanceKernel::computeSourceOutcomes(const cv::Mat& source, cv::Mat& outcomes, int threads) const
{
    CV_Assert(source.type() == CV_32FC(kChannels));
    outcomes = cv::Mat::zeros(source.rows, source.cols, CV_32SC4);
    const int h = plan_.patchSize / 2;
    const int rows = std::max(0, source.rows - 2 * h);
    const int parts = std::max(1, std::min(threads, rows));
    // A band of interior rows with the patch rows around it gives the outcomes of its
    // interior rows: each thread takes one.
    runOnShares(parts, rows, [&](int, std::int64_t begin, std::int64_t end) {
        if (begin == end) return;
        const cv::Range band(static_cast<int>(begin), static_cast<int>(end) + 2 * h);
        const cv::Mat sourceBand = source.rowRange(band);
        cv::Mat outcomeBand = outcomes.rowRange(band);
        switch (path_) {
        case SimdPath::Avx512:
            sourceOutcomesAvx512(plan_, sourceBand, outcomeBand);
            break;
        case SimdPath::Avx2:
            sourceOutcomesAvx2(plan_, sourceBand, outcomeBand);
            break;
        default:
            sourceOutcomesPlain(plan_, sourceBand, outcomeBand);
            break;
        }
    });
}

void sourceOutcomesPlain(const DistancePlan& plan, const cv::Mat& source, cv::Mat& outcomes)
{
    const int h = plan.patchSize / 2;
    const std::ptrdiff_t rowStep = static_cast<std::ptrdiff_t>(source.step1());
    for (int y = h; y < source.rows - h; ++y)
        for (int x = h; x < source.cols - h; ++x)
            sourceWordsPlain(plan, source.ptr<float>(y - h) + (x - h) * kChannels, rowStep,
                             outcomes.ptr<std::uint32_t>(y) + 4 * x);
}

bool DistanceKernel::frameOf(const cv::Mat& target, const PatchCoe& m, int limit, const std::uint32_t* words,
                             CandidateFrame& frame) const
{
    // Footprint test: the whole interpolation neighbourhood must lie in the target,
    // roundHalfUp(m.x - rho) >= 0, roundHalfUp(m.x + rho) < width, the same for y.
    // For a whole n, floor(v) >= n exactly when v >= n, so the sums are compared as
    // they are (written so that a NaN position fails the test too).
    const double s = scales_[m.scaleIndex];
    const double rho = s * std::sqrt(2.0) * h_ + 0.5;
    const bool inside = (m.x - rho) + 0.5 >= 0 && (m.y - rho) + 0.5 >= 0 && (m.x + rho) + 0.5 < target.cols &&
                        (m.y + rho) + 0.5 < target.rows;
    if (!inside) return false;

    frame.target = target.ptr<float>(0);
    frame.rowStep = static_cast<std::ptrdiff_t>(target.step[0] / sizeof(float));
    // The patch as transformPatch gives it.
    const float* angle = angles_ + 2 * m.angleIndex;
    frame.cosine = angle[0];
    frame.sine = angle[1];
    frame.A = static_cast<double>(frame.cosine) * s;
    frame.B = static_cast<double>(frame.sine) * s;
    frame.x0 = m.x - h_ * (frame.A + frame.B);
    frame.y0 = m.y - h_ * (frame.A - frame.B);
    frame.steer = steer_;
    frame.limit = limit;
    frame.srcOutcome = srcOutcome_;
    frame.srcWords = words;
    // rows and cols rather than size(): the same for a two-dimensional target, read
    // without going through its size's pointer.
    const bool declared = declaredData_ != nullptr && target.data == declaredData_ &&
                          target.cols == declaredSize_.width && target.rows == declaredSize_.height &&
                          target.step[0] == declaredStep_;
    frame.magnitude = declared && estimates_ ? magnitude_ : nullptr;
    frame.chunks = declared ? chunksFor(words) : DistancePlan::kChunks;
    return true;
}

int DistanceKernel::countUpTo(const cv::Mat& target, const PatchCoe& m, int limit)
{
    CandidateFrame frame;
    if (!frameOf(target, m, limit, srcWords_, frame)) return kOutside;
    switch (path_) {
    case SimdPath::Avx512:
        return countDifferingTestsAvx512(planFor(frame), frame, scratch_);
    case SimdPath::Avx2:
        return countDifferingTestsAvx2(plan_, frame, scratch_);
    default:
        return countDifferingTestsPlain(plan_, frame, scratch_);
    }
}

void DistanceKernel::countUpTo(const cv::Mat& target, const PatchCoe& a, const PatchCoe& b, int limit,
                               int counts[2], const std::uint32_t* wordsB)
{
    CandidateFrame frames[2];
    // The paths that count test by test read the current source's outcomes for both.
    const std::uint32_t* sourceB = path_ == SimdPath::Avx512 ? wordsB : srcWords_;
    const bool inside[2] = {frameOf(target, a, limit, srcWords_, frames[0]),
                            frameOf(target, b, limit, sourceB, frames[1])};
    if (path_ == SimdPath::Avx512 && inside[0] && inside[1] && frames[0].magnitude) {
        if (!pairScratchReady_) {  // as in the constructor, once a pair is counted
            std::fill(std::begin(pairScratch_.packed), std::end(pairScratch_.packed), 0.0f);
            pairScratchReady_ = true;
        }
        countDifferingPairAvx512(planFor(frames[0]), frames[0], scratch_, planFor(frames[1]), frames[1], pairScratch_,
                                 counts[0], counts[1]);
        return;
    }
    for (int k = 0; k < 2; ++k) {
        if (!inside[k]) {
            counts[k] = kOutside;
            continue;
        }
        switch (path_) {
        case SimdPath::Avx512:
            counts[k] = countDifferingTestsAvx512(planFor(frames[k]), frames[k], scratch_);
            break;
        case SimdPath::Avx2:
            counts[k] = countDifferingTestsAvx2(plan_, frames[k], scratch_);
            break;
        default:
            counts[k] = countDifferingTestsPlain(plan_, frames[k], scratch_);
            break;
        }
    }
}

// ---------------------------------------------------------------------------
// The plain path

int countDifferingTestsPlain(const DistancePlan& plan, const CandidateFrame& f, DistanceScratch& s)
{
    // Sample positions, carried incrementally as the sampling walks the patch, and
    // their bilinear weights.
    const int P = plan.patchSize;
    double rowX = f.x0, rowY = f.y0;
    for (int k = 0; k < P; ++k) {
        double X = rowX, Y = rowY;
        for (int l = 0; l < P; ++l) {
            const int place = l * DistancePlan::kLanes + k;
            const double fx = std::floor(X), fy = std::floor(Y);
            s.wx0[place] = fx + 1 - X;
            s.wx1[place] = X - fx;
            s.wy0[place] = fy + 1 - Y;
            s.wy1[place] = Y - fy;
            s.corner[place] = static_cast<std::int64_t>(fy) * f.rowStep + static_cast<std::int64_t>(fx) * kChannels;
            X += f.A;
            Y -= f.B;
        }
        rowX += f.B;
        rowY += f.A;
    }

    // The tests of a tail that cannot differ are passed over.
    int computed = 0;
    int count = 0;
    for (int i = 0; i < f.chunks * DistancePlan::kChunk; ++i) {
        for (; computed < plan.samplesNeeded[i]; ++computed) {
            // Bilinear value of every channel, summed in double as the four weighted
            // corners in order, stored as float.
            const int place = plan.sampleOrder[computed];
            const double wx0 = s.wx0[place], wx1 = s.wx1[place];
            const double wy0 = s.wy0[place], wy1 = s.wy1[place];
            const float* t0 = f.target + s.corner[place];
            const float* t1 = t0 + f.rowStep;
            float* v = s.value + computed * DistancePlan::kValueStride;
            for (int c = 0; c < kChannels; ++c) {
                const double sum = static_cast<double>(t0[c]) * wy0 * wx0 +
                                   static_cast<double>(t0[c + kChannels]) * wy0 * wx1 +
                                   static_cast<double>(t1[c]) * wy1 * wx0 +
                                   static_cast<double>(t1[c + kChannels]) * wy1 * wx1;
                v[c] = static_cast<float>(sum);
            }
            if (f.steer) {
                const float ix = v[3], iy = v[4];
                v[3] = ix * f.cosine - iy * f.sine;
                v[4] = ix * f.sine + iy * f.cosine;
            }
        }
        const bool targetOutcome = s.value[plan.valueQ[i]] + plan.offset[i] > s.value[plan.valueP[i]];
        count += targetOutcome ^ f.srcOutcome[i];
        if (count > f.limit) return count;
    }
    return count;
}

// ---------------------------------------------------------------------------
// The object's entry points

PatchCoe PatchMatch::readPatchCoe(const cv::Mat& field, int x, int y) const { return readEntry(field, x, y); }

TargetCoe transformPatch(const PatchCoe& coe, const SimilarityTable& table, int halfPatch)
{
    const double c = table.cosine(coe.angleIndex);
    const double sn = table.sine(coe.angleIndex);
    const double s = table.scale(coe.scaleIndex);
    TargetCoe t;
    t.A = c * s;
    t.B = sn * s;
    t.x0 = coe.x - halfPatch * (t.A + t.B);
    t.y0 = coe.y - halfPatch * (t.A - t.B);
    return t;
}

TargetCoe PatchMatch::transformPatch(const PatchCoe& coe) const { return brindle::transformPatch(coe, table_, halfPatch()); }

double PatchMatch::patchDistance(const cv::Mat& source, int x, int y, const cv::Mat& target, PatchCoe coe,
                                 double bound) const
{
    DistanceKernel kernel(*this, *distancePlan_);
    kernel.setSource(source, x, y);
    return kernel.distance(target, coe, bound);
}

}  // namespace brindle

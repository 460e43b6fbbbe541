// The patch distance on AVX-512, for processors that have it (chosen at run time).
//
// Same arithmetic as the plain path, lane by lane: the sample positions of all
// patch rows advance together, one vector per patch column; a sample's five
// channels are interpolated at once in the lanes of one vector of doubles (each
// corner times its row weight, then its column weight, the four corners summed in
// order, then rounded to float). Only separate multiplies and adds are used, never
// fused ones. The tests are taken sixteen at a time: their target values come from
// the packed table (see DistancePlan) by two-table permutes, their outcomes are
// compared with the source's as bit masks. The source outcomes are gathered sixteen
// tests at a time for one pixel, or computed for sixteen neighbouring pixels at once
// for a whole image.

#include "matcher/patch_distance.h"

// GCC 12 takes the deliberately undefined upper parts inside some AVX-512
// conversions for uninitialised values.
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#pragma GCC diagnostic ignored "-Wuninitialized"

#include <immintrin.h>

#include <algorithm>
#include <cstdint>
#include <vector>

#define BRINDLE_AVX512 __attribute__((target("avx512f,avx512vl,avx512dq,avx512bw,popcnt")))

namespace brindle {

namespace {

constexpr int kChannels = 5;
constexpr int kLanes = DistancePlan::kLanes;
constexpr int kStride = DistancePlan::kValueStride;

// Weights and cell corners of every sample: lanes are patch rows, one vector per
// column. Row k starts at x0 plus B added k times in turn (lane k takes part in the
// first k masked additions), exactly as the rows are walked one after another.
BRINDLE_AVX512 void placeSamples(int P, const CandidateFrame& f, DistanceScratch& s)
{
    const __m512d A = _mm512_set1_pd(f.A), B = _mm512_set1_pd(f.B), one = _mm512_set1_pd(1.0);
    __m512d X = _mm512_set1_pd(f.x0), Y = _mm512_set1_pd(f.y0);
    for (int k = 1; k < P; ++k) {
        const __mmask8 later = static_cast<__mmask8>(0xff << k);
        X = _mm512_mask_add_pd(X, later, X, B);
        Y = _mm512_mask_add_pd(Y, later, Y, A);
    }
    const __m512d rowStep = _mm512_set1_pd(static_cast<double>(f.rowStep));
    const __m512d channels = _mm512_set1_pd(kChannels);
    for (int l = 0; l < P; ++l) {
        const __m512d fx = _mm512_roundscale_pd(X, _MM_FROUND_TO_NEG_INF | _MM_FROUND_NO_EXC);
        const __m512d fy = _mm512_roundscale_pd(Y, _MM_FROUND_TO_NEG_INF | _MM_FROUND_NO_EXC);
        const int place = l * kLanes;
        _mm512_store_pd(s.wx0 + place, _mm512_sub_pd(_mm512_add_pd(fx, one), X));
        _mm512_store_pd(s.wx1 + place, _mm512_sub_pd(X, fx));
        _mm512_store_pd(s.wy0 + place, _mm512_sub_pd(_mm512_add_pd(fy, one), Y));
        _mm512_store_pd(s.wy1 + place, _mm512_sub_pd(Y, fy));
        // Whole numbers far below 2^53: the offset is exact in double.
        const __m512d corner = _mm512_add_pd(_mm512_mul_pd(fy, rowStep), _mm512_mul_pd(fx, channels));
        _mm512_store_si512(s.corner + place, _mm512_cvttpd_epi64(corner));
        X = _mm512_add_pd(X, A);
        Y = _mm512_sub_pd(Y, B);
    }
}

// A corner's five channels in lanes 0-4. The load takes eight floats: for every
// corner but the bottom-right one the pixel to its right or the row below follows
// in memory, and lanes 5-7 are dropped when the sample is stored. The bottom-right
// corner may be the target's last pixel, so its load stops after five.
BRINDLE_AVX512 inline __m512d cornerValues(const float* p) { return _mm512_cvtps_pd(_mm256_loadu_ps(p)); }

BRINDLE_AVX512 inline __m512d lastCornerValues(const float* p)
{
    return _mm512_cvtps_pd(_mm256_maskz_loadu_ps(0x1f, p));
}

// Sixteen values of the packed table at `index`: from the first block that holds
// some of them in every lane, then from each further block in its lanes.
BRINDLE_AVX512 inline __m512 fromBlock(const float* packed, __m512i index, int block)
{
    const float* p = packed + DistancePlan::kBlock * block;
    return _mm512_permutex2var_ps(_mm512_loadu_ps(p), index, _mm512_loadu_ps(p + 16));
}

BRINDLE_AVX512 inline __m512 readValues(const float* packed, __m512i index, int reads, const std::uint8_t* block,
                                        const std::uint16_t* lanes)
{
    __m512 v = fromBlock(packed, index, block[0]);
    for (int r = 1; r < reads; ++r) v = _mm512_mask_mov_ps(v, lanes[r], fromBlock(packed, index, block[r]));
    return v;
}

}  // namespace

BRINDLE_AVX512 int countDifferingTestsAvx512(const DistancePlan& plan, const CandidateFrame& f,
                                             DistanceScratch& s)
{
    placeSamples(plan.patchSize, f, s);
    // Steering rotates channels 3 and 4 in float: (ix cos - iy sin, ix sin + iy cos),
    // taken as (ix cos + iy (-sin), iy cos + ix sin) with the two swapped: the same
    // products and sums, as negating and swapping the terms of a sum are exact.
    const __m256i swapped = _mm256_setr_epi32(0, 1, 2, 4, 3, 5, 6, 7);
    const __m256 ownFactor = _mm256_setr_ps(0, 0, 0, f.cosine, f.cosine, 0, 0, 0);
    const __m256 otherFactor = _mm256_setr_ps(0, 0, 0, -f.sine, f.sine, 0, 0, 0);

    // Read once: the stores into the scratch could otherwise alias them.
    const float* const target = f.target;
    const std::ptrdiff_t rowStep = f.rowStep;
    const bool steer = f.steer;
    const std::uint32_t* const srcWords = f.srcWords;
    int computed = 0, count = 0;
    for (int chunk = 0; chunk < DistancePlan::kChunks; ++chunk) {
        const int first = chunk * DistancePlan::kChunk;
        for (const int needed = plan.samplesNeeded[first + DistancePlan::kChunk - 1]; computed < needed; ++computed) {
            const int place = plan.sampleOrder[computed];
            const float* t0 = target + s.corner[place];
            const float* t1 = t0 + rowStep;
            const __m512d wx0 = _mm512_set1_pd(s.wx0[place]), wx1 = _mm512_set1_pd(s.wx1[place]);
            const __m512d wy0 = _mm512_set1_pd(s.wy0[place]), wy1 = _mm512_set1_pd(s.wy1[place]);
            __m512d sum = _mm512_mul_pd(_mm512_mul_pd(cornerValues(t0), wy0), wx0);
            sum = _mm512_add_pd(sum, _mm512_mul_pd(_mm512_mul_pd(cornerValues(t0 + kChannels), wy0), wx1));
            sum = _mm512_add_pd(sum, _mm512_mul_pd(_mm512_mul_pd(cornerValues(t1), wy1), wx0));
            sum = _mm512_add_pd(sum, _mm512_mul_pd(_mm512_mul_pd(lastCornerValues(t1 + kChannels), wy1), wx1));
            __m256 v = _mm512_cvtpd_ps(sum);
            if (steer) {
                const __m256 own = _mm256_mul_ps(v, ownFactor);
                const __m256 other = _mm256_mul_ps(_mm256_permutexvar_ps(swapped, v), otherFactor);
                v = _mm256_mask_add_ps(v, 0x18, own, other);
            }
            // The channels tests read, moved to the front and stored at the sample's
            // start; the lanes past them are overwritten by the next sample.
            const __m256i lanes = _mm256_load_si256(reinterpret_cast<const __m256i*>(plan.channelLanes[computed]));
            _mm256_storeu_ps(s.packed + plan.packedStart[computed], _mm256_permutexvar_ps(lanes, v));
        }
        // The chunk's sixteen tests: both values from the packed blocks that hold
        // them, each lane from its own block.
        const __m512 vp = readValues(s.packed, _mm512_loadu_si512(plan.packedP + first), plan.blockReads[chunk][0],
                                     plan.readBlock[chunk][0], plan.readLanes[chunk][0]);
        const __m512 vq = readValues(s.packed, _mm512_loadu_si512(plan.packedQ + first), plan.blockReads[chunk][1],
                                     plan.readBlock[chunk][1], plan.readLanes[chunk][1]);
        const __m512 shifted = _mm512_add_ps(vq, _mm512_loadu_ps(plan.offset + first));
        const unsigned targetOutcomes = _mm512_cmp_ps_mask(shifted, vp, _CMP_GT_OQ);
        const unsigned sourceOutcomes = (srcWords[first >> 5] >> (first & 31)) & 0xffffu;
        count += _mm_popcnt_u32(targetOutcomes ^ sourceOutcomes);
        if (count > f.limit) return f.limit + 1;
    }
    return count;
}

// Sixteen tests at a time, their samples gathered from the patch.
BRINDLE_AVX512 void sourceWordsAvx512(const DistancePlan& plan, const float* topLeft, std::ptrdiff_t rowStep,
                                      std::uint32_t words[4])
{
    const __m512i step = _mm512_set1_epi32(static_cast<int>(rowStep));
    for (int first = 0; first < DistancePlan::kTests; first += 16) {
        const __m512i indexP = _mm512_add_epi32(_mm512_mullo_epi32(_mm512_loadu_si512(plan.sourceRowP + first), step),
                                                _mm512_loadu_si512(plan.sourceColumnP + first));
        const __m512i indexQ = _mm512_add_epi32(_mm512_mullo_epi32(_mm512_loadu_si512(plan.sourceRowQ + first), step),
                                                _mm512_loadu_si512(plan.sourceColumnQ + first));
        const __m512 vp = _mm512_i32gather_ps(indexP, topLeft, 4);
        const __m512 vq = _mm512_i32gather_ps(indexQ, topLeft, 4);
        const unsigned bits = _mm512_cmp_ps_mask(_mm512_add_ps(vq, _mm512_loadu_ps(plan.offset + first)), vp, _CMP_GT_OQ);
        if (first & 16)
            words[first >> 5] |= bits << 16;
        else
            words[first >> 5] = bits;
    }
}

// Sixteen neighbouring pixels at a time, on the channels split into planes so that
// each test reads its samples for all of them with one load.
BRINDLE_AVX512 void sourceOutcomesAvx512(const DistancePlan& plan, const cv::Mat& source, cv::Mat& outcomes)
{
    constexpr int kBlock = 16;
    const int h = plan.patchSize / 2;
    std::vector<cv::Mat> planes;
    cv::split(source, planes);
    const std::ptrdiff_t planeStep = static_cast<std::ptrdiff_t>(planes[0].step1());
    alignas(64) std::uint32_t words[4][kBlock];
    for (int y = h; y < source.rows - h; ++y) {
        for (int x0 = h; x0 < source.cols - h; x0 += kBlock) {
            const int n = std::min(kBlock, source.cols - h - x0);
            const __mmask16 lanes = static_cast<__mmask16>((1u << n) - 1);
            for (int w = 0; w < 4; ++w) {
                __m512i acc = _mm512_setzero_si512();
                for (int i = 32 * w; i < 32 * w + 32; ++i) {
                    const DistancePlan::Test& t = plan.tests[i];
                    const float* corner = planes[t.channel].ptr<float>(y - h) + (x0 - h);
                    const __m512 vp = _mm512_maskz_loadu_ps(lanes, corner + t.pRow * planeStep + t.pCol);
                    const __m512 vq = _mm512_maskz_loadu_ps(lanes, corner + t.qRow * planeStep + t.qCol);
                    const __mmask16 bit =
                        _mm512_cmp_ps_mask(_mm512_add_ps(vq, _mm512_set1_ps(t.offset)), vp, _CMP_GT_OQ);
                    acc = _mm512_mask_or_epi32(acc, bit, acc, _mm512_set1_epi32(static_cast<int>(1u << (i & 31))));
                }
                _mm512_store_si512(words[w], acc);
            }
            std::uint32_t* out = outcomes.ptr<std::uint32_t>(y) + 4 * x0;
            for (int j = 0; j < n; ++j)
                for (int w = 0; w < 4; ++w) out[4 * j + w] = words[w][j];
        }
    }
}

}  // namespace brindle

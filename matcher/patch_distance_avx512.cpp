// The patch distance on AVX-512, for processors that have it (chosen at run time).
//
// Same arithmetic as the plain path, lane by lane: the sample positions of all
// patch rows advance together, one vector per patch column; a sample's five
// channels are interpolated at once in the lanes of one vector of doubles (each
// corner times its row weight, then its column weight, the four corners summed in
// order, then rounded to float); the tests are compared sixteen at a time and
// counted as bits. Only separate multiplies and adds are used, never fused ones.
//
// The count stops where the plain path's would: after the tests 0 .. n - 1 the
// count can first pass the limit at test n - 1 + (limit + 1 - count), so the tests
// up to there are evaluated (and their samples interpolated) before the next look.

#include "matcher/patch_distance.h"

// GCC 12 takes the deliberately undefined upper parts inside some AVX-512
// conversions for uninitialised values.
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"

#include <immintrin.h>

#include <algorithm>
#include <vector>

#define BRINDLE_AVX512 __attribute__((target("avx512f,avx512vl,avx512dq,avx512bw,popcnt")))

namespace brindle {

namespace {

constexpr int kChannels = 5;
constexpr int kLanes = DistancePlan::kLanes;
constexpr int kStride = DistancePlan::kValueStride;

// Weights and cells of every sample: lanes are patch rows, one vector per column.
BRINDLE_AVX512 void placeSamples(int P, const CandidateFrame& f, DistanceScratch& s)
{
    double rowX = f.x0, rowY = f.y0;
    for (int k = 0; k < kLanes; ++k) {
        s.rowStartX[k] = rowX;
        s.rowStartY[k] = rowY;
        if (k + 1 < P) {
            rowX += f.B;
            rowY += f.A;
        }
    }
    __m512d X = _mm512_load_pd(s.rowStartX);
    __m512d Y = _mm512_load_pd(s.rowStartY);
    const __m512d A = _mm512_set1_pd(f.A), B = _mm512_set1_pd(f.B), one = _mm512_set1_pd(1.0);
    for (int l = 0; l < P; ++l) {
        const __m512d fx = _mm512_roundscale_pd(X, _MM_FROUND_TO_NEG_INF | _MM_FROUND_NO_EXC);
        const __m512d fy = _mm512_roundscale_pd(Y, _MM_FROUND_TO_NEG_INF | _MM_FROUND_NO_EXC);
        const int place = l * kLanes;
        _mm512_store_pd(s.wx0 + place, _mm512_sub_pd(_mm512_add_pd(fx, one), X));
        _mm512_store_pd(s.wx1 + place, _mm512_sub_pd(X, fx));
        _mm512_store_pd(s.wy0 + place, _mm512_sub_pd(_mm512_add_pd(fy, one), Y));
        _mm512_store_pd(s.wy1 + place, _mm512_sub_pd(Y, fy));
        _mm256_store_si256(reinterpret_cast<__m256i*>(s.cellX + place), _mm512_cvttpd_epi32(fx));
        _mm256_store_si256(reinterpret_cast<__m256i*>(s.cellY + place), _mm512_cvttpd_epi32(fy));
        X = _mm512_add_pd(X, A);
        Y = _mm512_sub_pd(Y, B);
    }
}

struct Steering {
    __m256i laneOfIx, laneOfIy;
    __m256 withIx, withIy;  // lane 3: cos, sin; lane 4: sin, cos
};

// Channels 3 and 4 rotated in float: (ix cos - iy sin, ix sin + iy cos).
BRINDLE_AVX512 inline __m256 steer(__m256 v, const Steering& st)
{
    const __m256 ix = _mm256_permutexvar_ps(st.laneOfIx, v);
    const __m256 iy = _mm256_permutexvar_ps(st.laneOfIy, v);
    const __m256 a = _mm256_mul_ps(ix, st.withIx);
    const __m256 b = _mm256_mul_ps(iy, st.withIy);
    v = _mm256_mask_blend_ps(0x08, v, _mm256_sub_ps(a, b));
    return _mm256_mask_blend_ps(0x10, v, _mm256_add_ps(a, b));
}

BRINDLE_AVX512 inline __m512d corner(const float* p)
{
    return _mm512_cvtps_pd(_mm256_maskz_loadu_ps(0x1f, p));
}

BRINDLE_AVX512 inline void interpolate(const DistancePlan& plan, const CandidateFrame& f, DistanceScratch& s,
                                       int rank, const Steering* st)
{
    const int place = plan.sampleOrder[rank];
    const float* t0 = f.target + s.cellY[place] * f.rowStep + s.cellX[place] * kChannels;
    const float* t1 = t0 + f.rowStep;
    const __m512d wx0 = _mm512_set1_pd(s.wx0[place]), wx1 = _mm512_set1_pd(s.wx1[place]);
    const __m512d wy0 = _mm512_set1_pd(s.wy0[place]), wy1 = _mm512_set1_pd(s.wy1[place]);
    __m512d sum = _mm512_mul_pd(_mm512_mul_pd(corner(t0), wy0), wx0);
    sum = _mm512_add_pd(sum, _mm512_mul_pd(_mm512_mul_pd(corner(t0 + kChannels), wy0), wx1));
    sum = _mm512_add_pd(sum, _mm512_mul_pd(_mm512_mul_pd(corner(t1), wy1), wx0));
    sum = _mm512_add_pd(sum, _mm512_mul_pd(_mm512_mul_pd(corner(t1 + kChannels), wy1), wx1));
    __m256 v = _mm512_cvtpd_ps(sum);
    if (st) v = steer(v, *st);
    _mm256_store_ps(s.value + rank * kStride, v);
}

}  // namespace

BRINDLE_AVX512 int countDifferingTestsAvx512(const DistancePlan& plan, const CandidateFrame& f,
                                             DistanceScratch& s)
{
    constexpr int kTests = DistancePlan::kTests;
    constexpr int kChunk = 16;
    placeSamples(plan.patchSize, f, s);
    Steering steering;
    if (f.steer) {
        steering.laneOfIx = _mm256_set1_epi32(3);
        steering.laneOfIy = _mm256_set1_epi32(4);
        steering.withIx = _mm256_setr_ps(0, 0, 0, f.cosine, f.sine, 0, 0, 0);
        steering.withIy = _mm256_setr_ps(0, 0, 0, f.sine, f.cosine, 0, 0, 0);
    }
    const Steering* st = f.steer ? &steering : nullptr;

    int computed = 0, count = 0, done = 0;
    for (;;) {
        const int reach = f.limit + 1 - count;  // tests before the count can pass the limit
        const int end = reach >= kTests - done ? kTests : done + reach;
        for (const int needed = plan.samplesNeeded[end - 1]; computed < needed; ++computed)
            interpolate(plan, f, s, computed, st);
        for (int first = done & ~(kChunk - 1); first < end; first += kChunk) {
            // Lanes below `end` have their samples; lanes below `done` are counted already.
            const int ready = std::min(kChunk, end - first);
            const __mmask16 valid = static_cast<__mmask16>((1u << ready) - 1);
            const __mmask16 counted = valid & static_cast<__mmask16>(~0u << std::max(0, done - first));
            const __m512i indexP = _mm512_loadu_si512(plan.valueP + first);
            const __m512i indexQ = _mm512_loadu_si512(plan.valueQ + first);
            const __m512 vp = _mm512_mask_i32gather_ps(_mm512_setzero_ps(), valid, indexP, s.value, 4);
            const __m512 vq = _mm512_mask_i32gather_ps(_mm512_setzero_ps(), valid, indexQ, s.value, 4);
            const __m512 shifted = _mm512_add_ps(vq, _mm512_loadu_ps(plan.offset + first));
            const unsigned target = _mm512_mask_cmp_ps_mask(valid, shifted, vp, _CMP_GT_OQ);
            const unsigned source = (f.srcOutcome[first >> 5] >> (first & 31)) & 0xffffu;
            count += _mm_popcnt_u32((target ^ source) & counted);
        }
        done = end;
        if (count > f.limit || done == kTests) return count;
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

// The patch distance on AVX2, for processors that have it but not AVX-512 (chosen
// at run time).
//
// Same arithmetic as the plain path, lane by lane: the sample positions of the
// patch rows advance four at a time, one pair of vectors per patch column; a
// sample's first four channels are interpolated at once in a vector of doubles and
// the fifth beside it (each corner times its row weight, then its column weight,
// the four corners summed in order, then rounded to float). Only separate
// multiplies and adds are used, never fused ones. The tests are taken sixteen at a
// time and compared one by one. The source outcomes are gathered eight tests at a
// time for one pixel, or computed for eight neighbouring pixels at once for a
// whole image.

#include "matcher/patch_distance.h"

#include <immintrin.h>

#include <algorithm>
#include <vector>

#define BRINDLE_AVX2 __attribute__((target("avx2,popcnt")))

namespace brindle {

namespace {

constexpr int kChannels = 5;
constexpr int kLanes = DistancePlan::kLanes;
constexpr int kStride = DistancePlan::kValueStride;

// Weights and cell corners of every sample: patch rows 0-3 and 4-7 in two vectors
// per column. Row k starts at x0 plus B added k times in turn (lane k takes part in
// the first k additions), exactly as the rows are walked one after another.
BRINDLE_AVX2 void placeSamples(int P, const CandidateFrame& f, DistanceScratch& s)
{
    const __m256d rowOfLane[2] = {_mm256_setr_pd(0, 1, 2, 3), _mm256_setr_pd(4, 5, 6, 7)};
    const __m256d A = _mm256_set1_pd(f.A), B = _mm256_set1_pd(f.B), one = _mm256_set1_pd(1.0);
    const __m256d rowStep = _mm256_set1_pd(static_cast<double>(f.rowStep));
    const __m256d channels = _mm256_set1_pd(kChannels);
    // Adding 1.5 * 2^52 puts a whole number below 2^51 in magnitude into the low
    // bits of the double, from where it is read as an integer.
    const __m256d magic = _mm256_set1_pd(6755399441055744.0);
    for (int half = 0; half < kLanes; half += 4) {
        __m256d X = _mm256_set1_pd(f.x0), Y = _mm256_set1_pd(f.y0);
        for (int k = 1; k < P; ++k) {
            const __m256d later = _mm256_cmp_pd(rowOfLane[half / 4], _mm256_set1_pd(k), _CMP_GE_OQ);
            X = _mm256_blendv_pd(X, _mm256_add_pd(X, B), later);
            Y = _mm256_blendv_pd(Y, _mm256_add_pd(Y, A), later);
        }
        for (int l = 0; l < P; ++l) {
            const __m256d fx = _mm256_floor_pd(X), fy = _mm256_floor_pd(Y);
            const int place = l * kLanes + half;
            _mm256_store_pd(s.wx0 + place, _mm256_sub_pd(_mm256_add_pd(fx, one), X));
            _mm256_store_pd(s.wx1 + place, _mm256_sub_pd(X, fx));
            _mm256_store_pd(s.wy0 + place, _mm256_sub_pd(_mm256_add_pd(fy, one), Y));
            _mm256_store_pd(s.wy1 + place, _mm256_sub_pd(Y, fy));
            const __m256d corner = _mm256_add_pd(_mm256_mul_pd(fy, rowStep), _mm256_mul_pd(fx, channels));
            _mm256_store_si256(reinterpret_cast<__m256i*>(s.corner + place),
                               _mm256_sub_epi64(_mm256_castpd_si256(_mm256_add_pd(corner, magic)),
                                                _mm256_castpd_si256(magic)));
            X = _mm256_add_pd(X, A);
            Y = _mm256_sub_pd(Y, B);
        }
    }
}

BRINDLE_AVX2 inline __m256i load(const std::int32_t* p)
{
    return _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p));
}

BRINDLE_AVX2 inline __m256d cornerValues(const float* p) { return _mm256_cvtps_pd(_mm_loadu_ps(p)); }

}  // namespace

BRINDLE_AVX2 int countDifferingTestsAvx2(const DistancePlan& plan, const CandidateFrame& f, DistanceScratch& s)
{
    placeSamples(plan.patchSize, f, s);
    // Read once: the stores into the scratch could otherwise alias them.
    const float* const target = f.target;
    const std::ptrdiff_t rowStep = f.rowStep;
    const bool steer = f.steer;
    const std::uint8_t* const srcOutcome = f.srcOutcome;
    int computed = 0, count = 0;
    // The chunks of a tail that cannot differ are passed over.
    for (int first = 0; first < f.chunks * DistancePlan::kChunk; first += DistancePlan::kChunk) {
        for (const int needed = plan.samplesNeeded[first + DistancePlan::kChunk - 1]; computed < needed; ++computed) {
            const int place = plan.sampleOrder[computed];
            const float* t0 = target + s.corner[place];
            const float* t1 = t0 + rowStep;
            const double wx0 = s.wx0[place], wx1 = s.wx1[place], wy0 = s.wy0[place], wy1 = s.wy1[place];
            const __m256d vx0 = _mm256_set1_pd(wx0), vx1 = _mm256_set1_pd(wx1);
            const __m256d vy0 = _mm256_set1_pd(wy0), vy1 = _mm256_set1_pd(wy1);
            __m256d sum = _mm256_mul_pd(_mm256_mul_pd(cornerValues(t0), vy0), vx0);
            sum = _mm256_add_pd(sum, _mm256_mul_pd(_mm256_mul_pd(cornerValues(t0 + kChannels), vy0), vx1));
            sum = _mm256_add_pd(sum, _mm256_mul_pd(_mm256_mul_pd(cornerValues(t1), vy1), vx0));
            sum = _mm256_add_pd(sum, _mm256_mul_pd(_mm256_mul_pd(cornerValues(t1 + kChannels), vy1), vx1));
            const double fifth =
                static_cast<double>(t0[4]) * wy0 * wx0 + static_cast<double>(t0[4 + kChannels]) * wy0 * wx1 +
                static_cast<double>(t1[4]) * wy1 * wx0 + static_cast<double>(t1[4 + kChannels]) * wy1 * wx1;
            float* v = s.value + computed * kStride;
            _mm_store_ps(v, _mm256_cvtpd_ps(sum));
            v[4] = static_cast<float>(fifth);
            if (steer) {
                const float ix = v[3], iy = v[4];
                v[3] = ix * f.cosine - iy * f.sine;
                v[4] = ix * f.sine + iy * f.cosine;
            }
        }
        for (int i = first; i < first + DistancePlan::kChunk; ++i) {
            const bool targetOutcome = s.value[plan.valueQ[i]] + plan.offset[i] > s.value[plan.valueP[i]];
            count += targetOutcome ^ srcOutcome[i];
        }
        if (count > f.limit) return f.limit + 1;
    }
    return count;
}

// Eight tests at a time, their samples gathered from the patch.
BRINDLE_AVX2 void sourceWordsAvx2(const DistancePlan& plan, const float* topLeft, std::ptrdiff_t rowStep,
                                  std::uint32_t words[4])
{
    const __m256i step = _mm256_set1_epi32(static_cast<int>(rowStep));
    for (int w = 0; w < 4; ++w) words[w] = 0;
    for (int first = 0; first < DistancePlan::kTests; first += 8) {
        const __m256i indexP = _mm256_add_epi32(_mm256_mullo_epi32(load(plan.sourceRowP + first), step),
                                                load(plan.sourceColumnP + first));
        const __m256i indexQ = _mm256_add_epi32(_mm256_mullo_epi32(load(plan.sourceRowQ + first), step),
                                                load(plan.sourceColumnQ + first));
        const __m256 vp = _mm256_i32gather_ps(topLeft, indexP, 4);
        const __m256 vq = _mm256_i32gather_ps(topLeft, indexQ, 4);
        const __m256 above = _mm256_cmp_ps(_mm256_add_ps(vq, _mm256_loadu_ps(plan.offset + first)), vp, _CMP_GT_OQ);
        words[first >> 5] |= static_cast<std::uint32_t>(_mm256_movemask_ps(above)) << (first & 31);
    }
}

// Eight neighbouring pixels at a time, on the channels split into planes so that
// each test reads its samples for all of them with one load.
BRINDLE_AVX2 void sourceOutcomesAvx2(const DistancePlan& plan, const cv::Mat& source, cv::Mat& outcomes)
{
    constexpr int kBlock = 8;
    const int h = plan.patchSize / 2;
    std::vector<cv::Mat> planes;
    cv::split(source, planes);
    const std::ptrdiff_t planeStep = static_cast<std::ptrdiff_t>(planes[0].step1());
    const __m256i lane = _mm256_setr_epi32(0, 1, 2, 3, 4, 5, 6, 7);
    alignas(32) std::uint32_t words[4][kBlock];
    for (int y = h; y < source.rows - h; ++y) {
        for (int x0 = h; x0 < source.cols - h; x0 += kBlock) {
            const int n = std::min(kBlock, source.cols - h - x0);
            const __m256i lanes = _mm256_cmpgt_epi32(_mm256_set1_epi32(n), lane);
            for (int w = 0; w < 4; ++w) {
                __m256i acc = _mm256_setzero_si256();
                for (int i = 32 * w; i < 32 * w + 32; ++i) {
                    const DistancePlan::Test& t = plan.tests[i];
                    const float* corner = planes[t.channel].ptr<float>(y - h) + (x0 - h);
                    const __m256 vp = _mm256_maskload_ps(corner + t.pRow * planeStep + t.pCol, lanes);
                    const __m256 vq = _mm256_maskload_ps(corner + t.qRow * planeStep + t.qCol, lanes);
                    const __m256 bit = _mm256_cmp_ps(_mm256_add_ps(vq, _mm256_set1_ps(t.offset)), vp, _CMP_GT_OQ);
                    acc = _mm256_or_si256(acc, _mm256_and_si256(_mm256_castps_si256(bit),
                                                                _mm256_set1_epi32(static_cast<int>(1u << (i & 31)))));
                }
                _mm256_store_si256(reinterpret_cast<__m256i*>(words[w]), acc);
            }
            std::uint32_t* out = outcomes.ptr<std::uint32_t>(y) + 4 * x0;
            for (int j = 0; j < n; ++j)
                for (int w = 0; w < 4; ++w) out[4 * j + w] = words[w][j];
        }
    }
}

}  // namespace brindle

// The patch distance on AVX-512, for processors that have it (chosen at run time).
//
// Same arithmetic as the plain path, lane by lane: the sample positions of all
// patch rows advance together, one vector per patch column; a sample's five
// channels are interpolated at once in the lanes of one vector of doubles (each
// corner times its row weight, then its column weight, the four corners summed in
// order, then rounded to float). The exact values use only separate multiplies and
// adds, never fused ones. The tests are taken sixteen at a time: their target values
// come from the packed table (see DistancePlan) by two-table permutes, their outcomes
// are compared with the source's as bit masks. The source outcomes are gathered sixteen
// tests at a time for one pixel, or computed for sixteen neighbouring pixels at once
// for a whole image.
//
// Estimates, when the caller has declared the target (DistanceKernel::setTarget):
// the interpolation in doubles and the conversions to them cost most of the time,
// so a sample is first interpolated in float, and a test is decided on these
// estimates when their difference clearly exceeds their error; the few others wait,
// and take the exact values of their samples (or, where a sample's cell is flat,
// its corners' value) only once every chunk is tested, if the decided tests alone
// have not passed the limit by then. The estimates are placed eight sample ranks at
// a time, as the chunks reach them, at positions x0 + k B + l A computed directly
// (patch row k, column l), within 2^-33 of the walked exact positions on targets up
// to 2^16 wide; their weights: the right and bottom corners' rounded to float, the
// left and top ones' their complements to 1 in float, each within u = 2^-24 of the
// exact weight. One vector holds a cell row's two corners (lanes 0-4 the left, 5-9
// the right), the rows are blended as fma(bottom, wy1, top * wy0), then the columns
// as fma(right, wx1, left * wx0). The bound, with M the largest magnitude of the
// channel in the target: an estimate lies within 9.1uM of the exact value (the
// weights' errors add up to at most 2u per axis, 4uM; each corner's term takes at
// most four roundings, a product and a fused sum per blend, 4uM; the exact value's
// rounding u; the moved position, under 2M times 2^-32, and the second-order terms
// below 0.1uM; the exact weights sum to 1 and the exact double sums err by far less
// than u). Steered, each of channels 3 and 4 (M of both) mixes two such values by
// cos and sin: within (|cos| + |sin|) 9.1uM plus the roundings of the two products
// and of their sum on both sides, under 18.6uM in all. So d = (q + t) - p on
// estimates lies within 40.1uM + 2uT + u|d| of the exact difference, T the largest
// offset. A test is decided when |d| exceeds 2^-18 (M + T + 1) = 64u (M + T + 1),
// which leaves that bound a margin of more than 1.5; then d has the exact
// difference's sign. NaNs and infinities never decide.
//
// Pairs: two candidates of one source pixel on a declared target may be counted side
// by side (DistanceKernel::distances). They follow the same plan, so they take the
// same steps, each sample and chunk for both, until one of them is known; the other
// goes on alone. Neither waits for the other: the two chains of loads and permutes
// hide each other's latency.
#include "matcher/patch_distance.h"

// GCC 12 takes the deliberately undefined upper parts inside some AVX-512
// conversions for uninitialised values.
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#pragma GCC diagnostic ignored "-Wuninitialized"

#include <immintrin.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <vector>

#define BRINDLE_AVX512 __attribute__((target("avx512f,avx512vl,avx512dq,avx512bw,fma,popcnt")))
#define BRINDLE_INLINE inline __attribute__((always_inline))

namespace brindle {

namespace {

constexpr int kChannels = 5;
constexpr int kLanes = DistancePlan::kLanes;
constexpr int kStride = DistancePlan::kValueStride;

// Weights and cell corners of every sample, for the exact count: lanes are patch
// rows, one vector per column. Row k starts at x0 plus B added k times in turn (lane
// k takes part in the first k masked additions), exactly as the rows are walked one
// after another. P is the patch size, a template argument so that the walk unrolls.
template <int P>
BRINDLE_AVX512 void placeSamples(const CandidateFrame& f, DistanceScratch& s)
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

BRINDLE_AVX512 void placeSamples(int P, const CandidateFrame& f, DistanceScratch& s)
{
    switch (P) {
    case 1: return placeSamples<1>(f, s);
    case 2: return placeSamples<2>(f, s);
    case 3: return placeSamples<3>(f, s);
    case 4: return placeSamples<4>(f, s);
    case 5: return placeSamples<5>(f, s);
    case 6: return placeSamples<6>(f, s);
    case 7: return placeSamples<7>(f, s);
    default: return placeSamples<8>(f, s);
    }
}

// Weights and cells of the estimates for the eight sample ranks 8 group .. 8 group + 7,
// by rank: each position computed directly as x0 + k B + l A (patch row k, column
// l) with fused multiply-adds, not walked, so within 2^-33 of the exact position on
// targets up to 2^16 wide (two roundings here, at most fourteen in the walk, each
// within 2^-53 (2^16 + 1)). Where the fraction of a coordinate lies more than 2^-32
// from a whole number, the estimate's cell is the exact position's (`sameCell`).
BRINDLE_AVX512 inline void placeEstimates(const DistancePlan& plan, const CandidateFrame& f, DistanceScratch& s,
                                          int group)
{
    const int first = group * 8;
    const __m512d k = _mm512_load_pd(plan.rowOf + first), l = _mm512_load_pd(plan.columnOf + first);
    const __m512d A = _mm512_set1_pd(f.A), B = _mm512_set1_pd(f.B);
    const __m512d X = _mm512_fmadd_pd(l, A, _mm512_fmadd_pd(k, B, _mm512_set1_pd(f.x0)));
    const __m512d Y = _mm512_fnmadd_pd(l, B, _mm512_fmadd_pd(k, A, _mm512_set1_pd(f.y0)));
    const __m512d fx = _mm512_roundscale_pd(X, _MM_FROUND_TO_NEG_INF | _MM_FROUND_NO_EXC);
    const __m512d fy = _mm512_roundscale_pd(Y, _MM_FROUND_TO_NEG_INF | _MM_FROUND_NO_EXC);
    const __m512d wx1 = _mm512_sub_pd(X, fx), wy1 = _mm512_sub_pd(Y, fy);
    const __m512d low = _mm512_set1_pd(0x1p-32), high = _mm512_set1_pd(1 - 0x1p-32);
    const unsigned inside = _mm512_cmp_pd_mask(wx1, low, _CMP_GT_OQ) & _mm512_cmp_pd_mask(wx1, high, _CMP_LT_OQ) &
                            _mm512_cmp_pd_mask(wy1, low, _CMP_GT_OQ) & _mm512_cmp_pd_mask(wy1, high, _CMP_LT_OQ);
    s.sameCell = (s.sameCell & ~(std::uint64_t{0xff} << first)) | std::uint64_t{inside} << first;
    const __m256 one = _mm256_set1_ps(1.0f);
    const __m256 x1 = _mm512_cvtpd_ps(wx1), y1 = _mm512_cvtpd_ps(wy1);
    _mm256_store_ps(s.estimateWx0 + first, _mm256_sub_ps(one, x1));
    _mm256_store_ps(s.estimateWx1 + first, x1);
    _mm256_store_ps(s.estimateWy0 + first, _mm256_sub_ps(one, y1));
    _mm256_store_ps(s.estimateWy1 + first, y1);
    // Whole numbers far below 2^53: the offset is exact in double.
    const __m512d corner = _mm512_fmadd_pd(fy, _mm512_set1_pd(static_cast<double>(f.rowStep)),
                                           _mm512_mul_pd(fx, _mm512_set1_pd(kChannels)));
    _mm512_store_si512(s.estimateCorner + first, _mm512_cvttpd_epi64(corner));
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

// Steering rotates channels 3 and 4 in float: (ix cos - iy sin, ix sin + iy cos),
// taken as (ix cos + iy (-sin), iy cos + ix sin) with the two swapped: the same
// products and sums, as negating and swapping the terms of a sum are exact.
struct Steering {
    __m256i swapped;
    __m256 ownFactor, otherFactor;

    BRINDLE_AVX512 explicit Steering(const CandidateFrame& f)
        : swapped(_mm256_setr_epi32(0, 1, 2, 4, 3, 5, 6, 7)),
          ownFactor(_mm256_setr_ps(0, 0, 0, f.cosine, f.cosine, 0, 0, 0)),
          otherFactor(_mm256_setr_ps(0, 0, 0, -f.sine, f.sine, 0, 0, 0))
    {
    }
    BRINDLE_AVX512 __m256 swap(__m256 v) const { return _mm256_permutexvar_ps(swapped, v); }
    BRINDLE_AVX512 __m256 operator()(__m256 v) const
    {
        return _mm256_mask_add_ps(v, 0x18, _mm256_mul_ps(v, ownFactor), _mm256_mul_ps(swap(v), otherFactor));
    }
};

// A sample's exact values in lanes 0-4, before steering, from its cell's corner and
// weights.
BRINDLE_AVX512 inline __m256 exactValues(const float* t0, std::ptrdiff_t rowStep, __m512d wx0, __m512d wx1,
                                         __m512d wy0, __m512d wy1)
{
    const float* t1 = t0 + rowStep;
    __m512d sum = _mm512_mul_pd(_mm512_mul_pd(cornerValues(t0), wy0), wx0);
    sum = _mm512_add_pd(sum, _mm512_mul_pd(_mm512_mul_pd(cornerValues(t0 + kChannels), wy0), wx1));
    sum = _mm512_add_pd(sum, _mm512_mul_pd(_mm512_mul_pd(cornerValues(t1), wy1), wx0));
    sum = _mm512_add_pd(sum, _mm512_mul_pd(_mm512_mul_pd(lastCornerValues(t1 + kChannels), wy1), wx1));
    return _mm512_cvtpd_ps(sum);
}

// The channels tests read of the sample of rank `rank`, moved to the front and
// stored at its start in the packed table; the lanes past them are overwritten by
// the next sample.
BRINDLE_AVX512 inline void storePacked(const DistancePlan::RankStep& rank, __m256 v, DistanceScratch& s)
{
    const __m256i lanes = _mm256_load_si256(reinterpret_cast<const __m256i*>(rank.channelLanes));
    _mm256_storeu_ps(s.packed + rank.packedStart, _mm256_permutexvar_ps(lanes, v));
}

// Sixteen values of the packed table at `index` from the block `offset` bytes into it.
BRINDLE_AVX512 inline __m512 fromBlock(const char* packed, __m512i index, int offset)
{
    const float* p = reinterpret_cast<const float*>(packed + offset);
    return _mm512_permutex2var_ps(_mm512_loadu_ps(p), index, _mm512_loadu_ps(p + 16));
}

// A chunk's sixteen tests' values at p and at q, each lane from the packed block
// that holds it: the first block of each side in every lane, then each further one
// in its lanes, both sides in the same steps.
BRINDLE_AVX512 inline void chunkValues(const DistancePlan::ChunkStep& chunk, const DistanceScratch& s, __m512& vp,
                                       __m512& vq)
{
    const char* packed = reinterpret_cast<const char*>(s.packed);
    const __m512i indexP = _mm512_load_si512(chunk.packedP), indexQ = _mm512_load_si512(chunk.packedQ);
    vp = fromBlock(packed, indexP, chunk.blockOffset[0][0]);
    vq = fromBlock(packed, indexQ, chunk.blockOffset[0][1]);
    for (int r = 1; r < chunk.reads; ++r) {
        vp = _mm512_mask_mov_ps(vp, chunk.lanes[r][0], fromBlock(packed, indexP, chunk.blockOffset[r][0]));
        vq = _mm512_mask_mov_ps(vq, chunk.lanes[r][1], fromBlock(packed, indexQ, chunk.blockOffset[r][1]));
    }
}

}  // namespace

// Every sample exact, in the packed table, the chunks of a tail that cannot differ
// passed over.
BRINDLE_AVX512 static int exactCount(const DistancePlan& plan, const CandidateFrame& f, DistanceScratch& s)
{
    const Steering steering(f);

    // Read once: the stores into the scratch could otherwise alias them.
    const float* const target = f.target;
    const std::ptrdiff_t rowStep = f.rowStep;
    const bool steer = f.steer;
    const std::uint32_t* const srcWords = f.srcWords;
    int computed = 0, count = 0;
    for (int chunk = 0; chunk < f.chunks; ++chunk) {
        const int first = chunk * DistancePlan::kChunk;
        const DistancePlan::ChunkStep& step = plan.chunks[chunk];
        for (; computed < step.needed; ++computed) {
            const DistancePlan::RankStep& rank = plan.ranks[computed];
            const int place = rank.place;
            const __m256 v = exactValues(target + s.corner[place], rowStep, _mm512_set1_pd(s.wx0[place]),
                                         _mm512_set1_pd(s.wx1[place]), _mm512_set1_pd(s.wy0[place]),
                                         _mm512_set1_pd(s.wy1[place]));
            storePacked(rank, steer ? steering(v) : v, s);
        }
        // The chunk's sixteen tests.
        __m512 vp, vq;
        chunkValues(step, s, vp, vq);
        const __m512 shifted = _mm512_add_ps(vq, _mm512_load_ps(step.offset));
        const unsigned targetOutcomes = _mm512_cmp_ps_mask(shifted, vp, _CMP_GT_OQ);
        const unsigned sourceOutcomes = (srcWords[first >> 5] >> (first & 31)) & 0xffffu;
        count += _mm_popcnt_u32(targetOutcomes ^ sourceOutcomes);
        if (count > f.limit) return f.limit + 1;
    }
    return count;
}

// A sample's exact position, walked as placeSamples walks it, row steps first, then
// column steps, and where its cell's top-left corner starts in the target.
BRINDLE_AVX512 static std::int64_t exactPosition(const DistancePlan& plan, const CandidateFrame& f, int rank,
                                                 double& X, double& Y)
{
    const int place = plan.sampleOrder[rank];
    X = f.x0;
    Y = f.y0;
    for (int k = 0; k < place % kLanes; ++k) {
        X += f.B;
        Y += f.A;
    }
    for (int l = 0; l < place / kLanes; ++l) {
        X += f.A;
        Y -= f.B;
    }
    return static_cast<std::int64_t>(std::floor(Y)) * f.rowStep + static_cast<std::int64_t>(std::floor(X)) * kChannels;
}

// A sample's exact values (as in the overview), by rank, into the value table. Its
// weights are not kept: its position is walked again.
BRINDLE_AVX512 static void exactSample(const DistancePlan& plan, const CandidateFrame& f, DistanceScratch& s,
                                       int rank)
{
    double X, Y;
    const std::int64_t corner = exactPosition(plan, f, rank, X, Y);
    const double fx = std::floor(X), fy = std::floor(Y);
    const __m256 v = exactValues(f.target + corner, f.rowStep, _mm512_set1_pd(fx + 1 - X), _mm512_set1_pd(X - fx),
                                 _mm512_set1_pd(fy + 1 - Y), _mm512_set1_pd(Y - fy));
    _mm256_storeu_ps(s.value + rank * kStride, f.steer ? Steering(f)(v) : v);
}

// The exact value of channel `channel` of the sample of rank `rank` when its cell is
// flat there: its four corners are equal and finite in that channel (steered, in
// channels 3 and 4 both, which steering mixes). Then the exact interpolation gives the
// corners' value itself (its weights sum to 1 within a few units of double rounding,
// far too little to move a float), and steering takes the same float steps on it as
// on any exact value. Flat cells are common (uniform regions, zero gradients), and
// most tests the estimates leave open compare two of them.
BRINDLE_AVX512 static bool flatValue(const DistancePlan& plan, const CandidateFrame& f, const DistanceScratch& s,
                                     int rank, int channel, float& value)
{
    // The estimate's cell, when it is surely the exact position's.
    std::int64_t cell = s.estimateCorner[rank];
    if (!(s.sameCell >> rank & 1)) {
        double X, Y;
        cell = exactPosition(plan, f, rank, X, Y);
    }
    const float* t0 = f.target + cell;
    const __m512 top = _mm512_maskz_loadu_ps(0x3ff, t0), bottom = _mm512_maskz_loadu_ps(0x3ff, t0 + f.rowStep);
    const __m512 right =
        _mm512_castsi512_ps(_mm512_alignr_epi32(_mm512_castps_si512(top), _mm512_castps_si512(top), 5));
    const unsigned rows = _mm512_cmp_ps_mask(top, bottom, _CMP_EQ_OQ);
    const unsigned columns = _mm512_cmp_ps_mask(top, right, _CMP_EQ_OQ);
    const unsigned finite = _mm512_cmp_ps_mask(_mm512_sub_ps(top, top), _mm512_setzero_ps(), _CMP_EQ_OQ);
    const unsigned flat = rows & (rows >> 5) & columns & finite;
    const unsigned needed = f.steer && channel >= 3 ? 0x18u : 1u << channel;
    if ((flat & needed) != needed) return false;
    const __m256 corner = _mm512_castps512_ps256(top);
    const __m256 v = f.steer ? Steering(f)(corner) : corner;
    value = _mm256_cvtss_f32(_mm256_permutexvar_ps(_mm256_set1_epi32(channel), v));
    return true;
}

// The tests that the estimates left open (`waiting`) in the chunks of the mask
// `chunks` (bit c: chunk c), on exact values: how many of them differ. Once per
// count, at its end: `exact` marks the ranks whose exact values it has put in the
// value table.
BRINDLE_AVX512 __attribute__((noinline)) static int settle(const DistancePlan& plan, const CandidateFrame& f,
                                                           DistanceScratch& s, unsigned chunks)
{
    int count = 0;
    std::uint64_t exact = 0;
    for (; chunks != 0; chunks &= chunks - 1) {
        const int chunk = __builtin_ctz(chunks);
        for (unsigned lanes = s.waiting[chunk]; lanes != 0; lanes &= lanes - 1) {
            const int i = chunk * DistancePlan::kChunk + __builtin_ctz(lanes);
            const int channel = plan.channelOf[i];
            float values[2];
            for (const int side : {0, 1}) {
                const int value = side == 0 ? plan.valueP[i] : plan.valueQ[i];
                const int rank = value / kStride;
                if (!(exact >> rank & 1)) {
                    if (flatValue(plan, f, s, rank, channel, values[side])) continue;
                    exactSample(plan, f, s, rank);
                    exact |= std::uint64_t{1} << rank;
                }
                values[side] = s.value[value];
            }
            const bool above = values[1] + plan.offset[i] > values[0];
            count += above != ((f.srcWords[i >> 5] >> (i & 31)) & 1u);
        }
    }
    return count;
}

// One candidate's estimated count in progress (see estimatedCount).
struct Estimation {
    const CandidateFrame& f;
    DistanceScratch& s;
    const Steering steering;
    // Read once: the stores into the scratch could otherwise alias them.
    const float* const target;
    const std::ptrdiff_t rowStep;
    const std::uint32_t* const srcWords;
    const int limit;
    const int chunks;
    __m512 margin;
    // The count so far, and the chunks that hold tests left open (bit c).
    int count = 0;
    unsigned openChunks = 0;

    // Where the estimate decides a test: the largest magnitude of each channel in
    // the target, steering mixing channels 3 and 4.
    BRINDLE_AVX512 Estimation(const DistancePlan& plan, const CandidateFrame& frame, DistanceScratch& scratch)
        : f(frame), s(scratch), steering(frame), target(frame.target), rowStep(frame.rowStep),
          srcWords(frame.srcWords), limit(frame.limit), chunks(frame.chunks)
    {
        __m256 magnitude = _mm256_maskz_loadu_ps(0x1f, f.magnitude);
        if (f.steer) magnitude = _mm256_mask_max_ps(magnitude, 0x18, magnitude, steering.swap(magnitude));
        margin = _mm512_castps256_ps512(_mm256_mul_ps(_mm256_add_ps(magnitude, _mm256_set1_ps(plan.largestOffset + 1)),
                                                      _mm256_set1_ps(0x1p-18f)));
    }

    // The estimate of the sample of rank r in float: both corners of a row in one
    // vector (lanes 0-4 the left one, 5-9 the right one), the two rows weighted and
    // summed, then the two columns.
    template <bool Steer>
    BRINDLE_AVX512 BRINDLE_INLINE void estimate(const DistancePlan& plan, int r)
    {
        const float* t0 = target + s.estimateCorner[r];
        const __m512 top = _mm512_maskz_loadu_ps(0x3ff, t0), bottom = _mm512_maskz_loadu_ps(0x3ff, t0 + rowStep);
        const __m512 rows = _mm512_fmadd_ps(bottom, _mm512_set1_ps(s.estimateWy1[r]),
                                            _mm512_mul_ps(top, _mm512_set1_ps(s.estimateWy0[r])));
        const __m512 right =
            _mm512_castsi512_ps(_mm512_alignr_epi32(_mm512_castps_si512(rows), _mm512_castps_si512(rows), 5));
        const __m256 v = _mm512_castps512_ps256(_mm512_fmadd_ps(right, _mm512_set1_ps(s.estimateWx1[r]),
                                                                _mm512_mul_ps(rows, _mm512_set1_ps(s.estimateWx0[r]))));
        storePacked(plan.ranks[r], Steer ? steering(v) : v, s);
    }

    // The chunk's sixteen tests, on the estimates; true once the count has passed
    // the limit (then `count` is limit + 1). The count lies between `count` and
    // `count` plus the tests left open, which wait for the complete count: settled
    // as soon as they might take it past the limit, they did so about once in a
    // hundred times (they mostly tie), and each time cost a call.
    BRINDLE_AVX512 BRINDLE_INLINE bool test(const DistancePlan& plan, int chunk)
    {
        const int first = chunk * DistancePlan::kChunk;
        const DistancePlan::ChunkStep& step = plan.chunks[chunk];
        __m512 vp, vq;
        chunkValues(step, s, vp, vq);
        const __m512 difference = _mm512_sub_ps(_mm512_add_ps(vq, _mm512_load_ps(step.offset)), vp);
        const __m512 testMargin = _mm512_permutexvar_ps(_mm512_load_si512(step.channel), margin);
        const unsigned decided = _mm512_cmp_ps_mask(_mm512_abs_ps(difference), testMargin, _CMP_GT_OQ);
        const unsigned targetOutcomes = _mm512_cmp_ps_mask(difference, _mm512_setzero_ps(), _CMP_GT_OQ);
        const unsigned sourceOutcomes = (srcWords[first >> 5] >> (first & 31)) & 0xffffu;
        count += _mm_popcnt_u32((targetOutcomes ^ sourceOutcomes) & decided);
        const unsigned left = ~decided & 0xffffu;
        s.waiting[chunk] = static_cast<std::uint16_t>(left);
        openChunks |= unsigned{left != 0} << chunk;
        if (count > limit) {
            count = limit + 1;
            return true;
        }
        return false;
    }

    // The whole count, every chunk tested (those of a tail that cannot differ need
    // not be): the open tests settled, if any, and limit + 1 if they take it past
    // the limit.
    BRINDLE_AVX512 BRINDLE_INLINE int complete(const DistancePlan& plan)
    {
        return openChunks == 0 ? count : std::min(count + settle(plan, f, s, openChunks), limit + 1);
    }

    // The count from chunk `chunk` on, the samples before it estimated.
    template <bool Steer>
    BRINDLE_AVX512 BRINDLE_INLINE int finish(const DistancePlan& plan, int chunk, int computed)
    {
        for (int placed = (computed + 7) / 8 * 8; chunk < chunks; ++chunk) {
            const int needed = plan.chunks[chunk].needed;
            for (; placed < needed; placed += 8) placeEstimates(plan, f, s, placed / 8);
            for (; computed < needed; ++computed) estimate<Steer>(plan, computed);
            if (test(plan, chunk)) return count;
        }
        return complete(plan);
    }
};

// Estimates first, exact samples where they do not decide a test.
template <bool Steer>
BRINDLE_AVX512 static int estimatedCount(const DistancePlan& plan, const CandidateFrame& f, DistanceScratch& s)
{
    Estimation e(plan, f, s);
    return e.finish<Steer>(plan, 0, 0);
}

// Two candidates' estimated counts side by side, on the same plan and so in the same
// steps, until one of them is known or has counted its chunks; the other goes on alone.
template <bool Steer>
BRINDLE_AVX512 static void estimatedPair(const DistancePlan& pa, const CandidateFrame& fa, DistanceScratch& sa,
                                         const DistancePlan& pb, const CandidateFrame& fb, DistanceScratch& sb,
                                         int& countA, int& countB)
{
    // The two plans (a plan and its head) differ only in where values are packed:
    // their samples and the chunks' needs are the same.
    Estimation a(pa, fa, sa), b(pb, fb, sb);
    const int together = std::min(a.chunks, b.chunks);
    int computed = 0, placed = 0;
    for (int chunk = 0; chunk < together; ++chunk) {
        const int needed = pa.chunks[chunk].needed;
        for (; placed < needed; placed += 8) {
            placeEstimates(pa, fa, sa, placed / 8);
            placeEstimates(pb, fb, sb, placed / 8);
        }
        for (; computed < needed; ++computed) {
            a.estimate<Steer>(pa, computed);
            b.estimate<Steer>(pb, computed);
        }
        const bool doneA = a.test(pa, chunk), doneB = b.test(pb, chunk);
        if (doneA || doneB) {
            countA = doneA ? a.count : a.finish<Steer>(pa, chunk + 1, computed);
            countB = doneB ? b.count : b.finish<Steer>(pb, chunk + 1, computed);
            return;
        }
    }
    countA = a.chunks == together ? a.complete(pa) : a.finish<Steer>(pa, together, computed);
    countB = b.chunks == together ? b.complete(pb) : b.finish<Steer>(pb, together, computed);
}

BRINDLE_AVX512 void countDifferingPairAvx512(const DistancePlan& planA, const CandidateFrame& fa, DistanceScratch& sa,
                                            const DistancePlan& planB, const CandidateFrame& fb, DistanceScratch& sb,
                                            int& countA, int& countB)
{
    if (fa.steer)
        estimatedPair<true>(planA, fa, sa, planB, fb, sb, countA, countB);
    else
        estimatedPair<false>(planA, fa, sa, planB, fb, sb, countA, countB);
}

BRINDLE_AVX512 int countDifferingTestsAvx512(const DistancePlan& plan, const CandidateFrame& f,
                                             DistanceScratch& s)
{
    if (!f.magnitude) {
        placeSamples(plan.patchSize, f, s);
        return exactCount(plan, f, s);
    }
    return f.steer ? estimatedCount<true>(plan, f, s) : estimatedCount<false>(plan, f, s);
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

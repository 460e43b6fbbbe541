#include "brindle/certainty.h"

#include "platform/parallel.h"

#include <opencv2/imgproc.hpp>

#if defined(__x86_64__)
#include <immintrin.h>
#endif

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <future>
#include <limits>
#include <vector>

namespace brindle {

namespace {

constexpr float kFar = 50.0f;            // cycle errors and disagreements are capped here (pixels)
constexpr float kDistanceCap = 4.0f;     // relative patch distances are capped here
constexpr float kMostDiffering = 85.0f;  // the distance's cap (128 for a patch outside)
constexpr std::uint32_t kBackwardSeed = 1;  // the backward search's own generator
constexpr float kNoCandidate = std::numeric_limits<float>::infinity();  // an entry's distance when it may not win
constexpr int kCycleBand = 6;           // pixels along the source's edges without a cycle of their own
constexpr int kRoughnessWindow = 5;      // the median the roughness is measured against
constexpr int kRowsPerTake = 8;          // rows a thread takes at a time where threads take rows in turn
constexpr int kHistogramValues = 256;    // whole values below this are counted for a median

// Logistic model: the logit is kIntercept + sum over the channels c of
// kLinear[c] e_c + kSquare[c] e_c^2. Fitted by bench/certainty_fit.py.
constexpr double kLinear[kEvidenceChannels] = {-0.48763, 0.7708, -0.44766, -0.27433, -0.37335, 0.151, -0.30695, -0.12129, 0.68887, -0.012593, 0.39668, 0.56194, -0.14432, 0.0080288, -0.96412};
constexpr double kSquare[kEvidenceChannels] = {-0.097673, 0.99722, 0.097216, -0.16946, 0.0657, 0.27455, -0.21978, 0.0094291, 0.91716, -0.009375, 0.33386, 0.53797, 0.12089, 0.64933, -1.6575};
constexpr double kIntercept = 2.1761;

// body(y) for the rows first .. last - 1, split into bands over the threads; every
// row is worked on alone, so the result is the same for any count.
template <class Body>
void forRows(int threads, int first, int last, const Body& body)
{
    runOnRowBands(threads, std::max(0, last - first), [&](int, int begin, int end) {
        for (int y = first + begin; y < first + end; ++y) body(y);
    });
}

bool inside(float x, float y, const cv::Size& size)
{
    return x >= 0 && x <= size.width - 1 && y >= 0 && y <= size.height - 1;
}

// roundHalfUp of a coordinate inside the target: not negative, so truncation is the floor.
int roundInside(float v) { return static_cast<int>(static_cast<double>(v) + 0.5); }

// The distance of a match to a model's prediction, (dx, dy) apart, where only its
// rounding to float and its order among floats count: the root of the sum of squares
// lies within a unit or two in the last place of std::hypot's value, and stands for
// it unless a float, or a boundary between two floats' roundings, lies within 2^-49
// of it (almost never); then std::hypot decides.
double modelDistance(double dx, double dy)
{
    const double root = std::sqrt(dx * dx + dy * dy);
    const double low = root * (1 - 0x1p-49), high = root * (1 + 0x1p-49);
    const double rounded = static_cast<float>(root);
    if (static_cast<float>(low) == static_cast<float>(high) && !(low <= rounded && rounded <= high)) return root;
    return std::hypot(dx, dy);
}

// Model m's part in the nearest prediction to the match (e0, e1) of pixel (x, y): it
// takes over where it predicts a point nearer than `nearest`.
inline void approach(const cv::Matx33d& m, int x, int y, float e0, float e1, float& nearest)
{
    const double w = m(2, 0) * x + m(2, 1) * y + m(2, 2);
    if (!(std::fabs(w) > 1e-9)) return;
    const double tx = (m(0, 0) * x + m(0, 1) * y + m(0, 2)) / w;
    const double ty = (m(1, 0) * x + m(1, 1) * y + m(1, 2)) / w;
    // Off by as much along one axis, it cannot be nearer.
    if (std::fabs(e0 - tx) >= nearest || std::fabs(e1 - ty) >= nearest) return;
    const double d = modelDistance(e0 - tx, e1 - ty);
    if (d < nearest) nearest = static_cast<float>(d);
}

// Pixels from .. cols - 1 of row y, whose entries are `entries`: the distance of each
// match to the nearest model's prediction, kModelFar where none is nearer.
void nearestModelsPlain(const std::vector<MotionModel>& models, int y, const cv::Vec4f* entries, int from, int cols,
                        float* nearest)
{
    for (int x = from; x < cols; ++x) {
        float n = kModelFar;
        for (const MotionModel& model : models) approach(model.map, x, y, entries[x][0], entries[x][1], n);
        nearest[x] = n;
    }
}

#if defined(__x86_64__)
// GCC 12 takes the deliberately undefined upper parts inside some AVX-512
// conversions for uninitialised values.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#pragma GCC diagnostic ignored "-Wuninitialized"

__attribute__((target("avx512f,avx512dq"))) inline __m512d magnitudeOf(__m512d v)
{
    return _mm512_andnot_pd(_mm512_set1_pd(-0.0), v);
}

// Each lane rounded to float, as a double.
__attribute__((target("avx512f"))) inline __m512d asFloat(__m512d v) { return _mm512_cvtps_pd(_mm512_cvtpd_ps(v)); }

// Eight pixels at a time, one lane each: lane by lane the expression of approach, term
// for term, so that every lane takes the models in turn as the plain loop does. A lane
// whose root of squares may round otherwise than std::hypot's value takes that value.
__attribute__((target("avx512f,avx512dq"))) void nearestModelsAvx512(const std::vector<MotionModel>& models, int y,
                                                                      const cv::Vec4f* entries, int cols,
                                                                      float* nearest)
{
    const __m512d lane = _mm512_setr_pd(0, 1, 2, 3, 4, 5, 6, 7);
    const __m512d yy = _mm512_set1_pd(y), weightless = _mm512_set1_pd(1e-9);
    const __m512d below = _mm512_set1_pd(1 - 0x1p-49), above = _mm512_set1_pd(1 + 0x1p-49);
    int x = 0;
    for (; x + 8 <= cols; x += 8) {
        alignas(32) float e0[8], e1[8];
        for (int i = 0; i < 8; ++i) e0[i] = entries[x + i][0], e1[i] = entries[x + i][1];
        const __m512d ex = _mm512_cvtps_pd(_mm256_load_ps(e0)), ey = _mm512_cvtps_pd(_mm256_load_ps(e1));
        const __m512d xx = _mm512_add_pd(_mm512_set1_pd(x), lane);
        __m512d n = _mm512_set1_pd(kModelFar);
        for (const MotionModel& model : models) {
            const cv::Matx33d& m = model.map;
            const __m512d w = _mm512_add_pd(_mm512_add_pd(_mm512_mul_pd(_mm512_set1_pd(m(2, 0)), xx),
                                                          _mm512_mul_pd(_mm512_set1_pd(m(2, 1)), yy)),
                                            _mm512_set1_pd(m(2, 2)));
            const __mmask8 weighted = _mm512_cmp_pd_mask(magnitudeOf(w), weightless, _CMP_GT_OQ);
            if (!weighted) continue;
            const __m512d tx = _mm512_div_pd(_mm512_add_pd(_mm512_add_pd(_mm512_mul_pd(_mm512_set1_pd(m(0, 0)), xx),
                                                                         _mm512_mul_pd(_mm512_set1_pd(m(0, 1)), yy)),
                                                           _mm512_set1_pd(m(0, 2))),
                                             w);
            const __m512d ty = _mm512_div_pd(_mm512_add_pd(_mm512_add_pd(_mm512_mul_pd(_mm512_set1_pd(m(1, 0)), xx),
                                                                         _mm512_mul_pd(_mm512_set1_pd(m(1, 1)), yy)),
                                                           _mm512_set1_pd(m(1, 2))),
                                             w);
            const __m512d dx = _mm512_sub_pd(ex, tx), dy = _mm512_sub_pd(ey, ty);
            const __mmask8 off = _mm512_cmp_pd_mask(magnitudeOf(dx), n, _CMP_GE_OQ) |
                                 _mm512_cmp_pd_mask(magnitudeOf(dy), n, _CMP_GE_OQ);
            const __mmask8 near = weighted & static_cast<__mmask8>(~off);
            if (!near) continue;
            __m512d d = _mm512_sqrt_pd(_mm512_add_pd(_mm512_mul_pd(dx, dx), _mm512_mul_pd(dy, dy)));
            const __m512d low = _mm512_mul_pd(d, below), high = _mm512_mul_pd(d, above), rounded = asFloat(d);
            const __mmask8 sure = _mm512_cmp_pd_mask(asFloat(low), asFloat(high), _CMP_EQ_OQ) &
                                  static_cast<__mmask8>(~(_mm512_cmp_pd_mask(low, rounded, _CMP_LE_OQ) &
                                                          _mm512_cmp_pd_mask(rounded, high, _CMP_LE_OQ)));
            if (const __mmask8 unsure = near & static_cast<__mmask8>(~sure)) {
                alignas(64) double ds[8], dxs[8], dys[8];
                _mm512_store_pd(ds, d);
                _mm512_store_pd(dxs, dx);
                _mm512_store_pd(dys, dy);
                for (int i = 0; i < 8; ++i)
                    if (unsure >> i & 1) ds[i] = std::hypot(dxs[i], dys[i]);
                d = _mm512_load_pd(ds);
            }
            const __mmask8 nearer = near & _mm512_cmp_pd_mask(d, n, _CMP_LT_OQ);
            n = _mm512_mask_mov_pd(n, nearer, asFloat(d));
        }
        _mm256_storeu_ps(nearest + x, _mm512_cvtpd_ps(n));
    }
    nearestModelsPlain(models, y, entries, x, cols, nearest);
}
#pragma GCC diagnostic pop
#endif

// Row y's distances of the matches to the nearest models' predictions on `path`.
void nearestModels(SimdPath path, const std::vector<MotionModel>& models, int y, const cv::Vec4f* entries, int cols,
                   float* nearest)
{
#if defined(__x86_64__)
    if (path == SimdPath::Avx512) return nearestModelsAvx512(models, y, entries, cols, nearest);
#endif
    nearestModelsPlain(models, y, entries, 0, cols, nearest);
}

// Per index, the index of the inverse scale (1 / factor) and of the inverse angle.
struct InverseIndices {
    std::vector<int> scale, angle;
};

InverseIndices inverseIndices(const PatchMatch& matcher)
{
    InverseIndices inverse;
    const float* scales = matcher.table().scaleData();
    for (int s = 0; s < matcher.table().scales(); ++s) {
        const double wanted = -std::log(scales[s]);
        int best = 0;
        for (int t = 1; t < matcher.table().scales(); ++t)
            if (std::fabs(std::log(scales[t]) - wanted) < std::fabs(std::log(scales[best]) - wanted)) best = t;
        inverse.scale.push_back(best);
    }
    const float* angles = matcher.table().angleData();
    for (int a = 0; a < matcher.table().angles(); ++a) {
        // The inverse rotation has the same cosine and the opposite sine.
        int best = 0;
        double bestDot = -2;
        for (int t = 0; t < matcher.table().angles(); ++t) {
            const double dot = angles[2 * t] * angles[2 * a] - angles[2 * t + 1] * angles[2 * a + 1];
            if (dot > bestDot) {
                bestDot = dot;
                best = t;
            }
        }
        inverse.angle.push_back(best);
    }
    return inverse;
}

// The interior of `values` (all but `band` pixels along the edges) extended over
// the band by its nearest interior value.
void fillBand(cv::Mat& values, int band)
{
    if (values.cols <= 2 * band || values.rows <= 2 * band) return;
    const cv::Mat interior = values(cv::Rect(band, band, values.cols - 2 * band, values.rows - 2 * band)).clone();
    cv::copyMakeBorder(interior, values, band, band, band, band, cv::BORDER_REPLICATE);
}

// The median of the values outside the band. Patch distances are whole counts: those
// are counted in a histogram, on bands of rows for `threads` (whole counts add up the
// same in any order), which gives the same value as sorting at a fraction of its
// cost; any other values are sorted.
float interiorMedian(const cv::Mat& values, int band, int threads = 1)
{
    const int rows = values.rows - 2 * band, cols = values.cols - 2 * band;
    if (rows <= 0 || cols <= 0) return 0;
    // Two histograms a band, for pixels in turn, so that a value repeated in the next
    // pixel does not wait for its count to be stored.
    std::vector<std::vector<size_t>> counts(threads, std::vector<size_t>(2 * kHistogramValues, 0));
    std::vector<char> whole(threads, 1);
    runOnRowBands(threads, rows, [&](int part, int begin, int end) {
        size_t* count = counts[part].data();
        bool allWhole = true;
        for (int y = band + begin; y < band + end && allWhole; ++y) {
            const float* row = values.ptr<float>(y) + band;
            for (int x = 0; x < cols; ++x) {
                const float v = row[x];
                // Not negative, so truncation is the floor.
                const int i = v >= 0 && v < kHistogramValues ? static_cast<int>(v) : -1;
                if (i < 0 || static_cast<float>(i) != v) {
                    allWhole = false;
                    break;
                }
                ++count[(x & 1) * kHistogramValues + i];
            }
        }
        whole[part] = allWhole;
    });
    const size_t middle = static_cast<size_t>(rows) * cols / 2;
    if (std::find(whole.begin(), whole.end(), 0) != whole.end()) {
        std::vector<float> all;
        for (int y = band; y < values.rows - band; ++y) {
            const float* row = values.ptr<float>(y);
            all.insert(all.end(), row + band, row + values.cols - band);
        }
        std::nth_element(all.begin(), all.begin() + middle, all.end());
        return all[middle];
    }
    std::vector<size_t> total(kHistogramValues, 0);
    for (const std::vector<size_t>& count : counts)
        for (int v = 0; v < kHistogramValues; ++v) total[v] += count[v] + count[kHistogramValues + v];
    size_t below = 0;
    int value = 0;
    while (below + total[value] <= middle) below += total[value++];
    return static_cast<float>(value);
}

// The squared length of (dx, dy), exactly: a double holds both squares and their sum.
double squaredLength(float dx, float dy) { return static_cast<double>(dx) * dx + static_cast<double>(dy) * dy; }

// The length of (dx, dy) as hypotf gives it, at a fraction of hypotf's cost.
float length(float dx, float dy) { return static_cast<float>(std::sqrt(squaredLength(dx, dy))); }

// The fields inverted into the target, in three steps. Per target pixel, the first
// source entry (fields in turn, each in row order) of the lowest distance that lands
// on it, as f * pixels + y * cols + x, -1 where none lands: each thread finds those
// of a share of the rows, and the shares are taken in turn, a later one only where it
// is strictly lower. Entries of distance kNoCandidate take no part.
cv::Mat bestHits(const std::vector<cv::Mat>& fields, const std::vector<cv::Mat>& fieldDistances,
                 const cv::Size& target, int h, int threads)
{
    constexpr float kUnbeaten = 1e9f;  // the distance of a target pixel without a hit
    const cv::Mat& field = fields[0];
    const int pixels = field.rows * field.cols;
    const int rows = std::max(0, field.rows - 2 * h);
    const int all = static_cast<int>(fields.size()) * rows;
    const int parts = std::max(1, std::min(threads, all / kRowsPerBand));
    // The shares follow each other in that order, with about as many entries that can
    // win somewhere each (the field's grid leaves three in four out).
    std::vector<std::int64_t> before(all + 1, 0);  // such entries in the rows before
    if (parts > 1) {
        forRows(threads, 0, all, [&](int r) {
            const float* distances = fieldDistances[r / rows].ptr<float>(h + r % rows);
            before[r + 1] =
                std::count_if(distances + h, distances + field.cols - h, [&](float d) { return d < kUnbeaten; });
        });
        for (int r = 0; r < all; ++r) before[r + 1] += before[r];
    }
    std::vector<cv::Mat> winners(parts), winnerDistances(parts);
    runOnThreads(parts, [&](int part) {
        // The first row with at least `share` such entries before it.
        auto rowOf = [&](std::int64_t share) {
            return std::lower_bound(before.begin(), before.end(), share) - before.begin();
        };
        const std::int64_t begin = rowOf(before[all] * part / parts);
        const std::int64_t end = part + 1 == parts ? all : rowOf(before[all] * (part + 1) / parts);
        cv::Mat& winner = winners[part];
        cv::Mat& winnerDistance = winnerDistances[part];
        winner = cv::Mat(target, CV_32S, cv::Scalar(-1));
        winnerDistance = cv::Mat(target, CV_32F, cv::Scalar(kUnbeaten));
        for (std::int64_t r = begin; r < end; ++r) {
            const int f = static_cast<int>(r / rows), y = h + static_cast<int>(r % rows);
            const cv::Vec4f* entries = fields[f].ptr<cv::Vec4f>(y);
            const float* distances = fieldDistances[f].ptr<float>(y);
            for (int x = h; x < field.cols - h; ++x) {
                const float d = distances[x];
                if (!(d < kUnbeaten)) continue;  // can win nowhere
                const cv::Vec4f& e = entries[x];
                if (!inside(e[0], e[1], target)) continue;
                const int qx = roundInside(e[0]), qy = roundInside(e[1]);
                if (d < winnerDistance.at<float>(qy, qx)) {
                    winnerDistance.at<float>(qy, qx) = d;
                    winner.at<int>(qy, qx) = f * pixels + y * field.cols + x;
                }
            }
        }
    });
    cv::Mat winner = winners[0];
    forRows(threads, 0, target.height, [&](int y) {
        int* w = winner.ptr<int>(y);
        float* d = winnerDistances[0].ptr<float>(y);
        for (int part = 1; part < parts; ++part) {
            const int* other = winners[part].ptr<int>(y);
            const float* otherDistance = winnerDistances[part].ptr<float>(y);
            for (int x = 0; x < target.width; ++x)
                if (otherDistance[x] < d[x]) d[x] = otherDistance[x], w[x] = other[x];
        }
    });
    return winner;
}

// Then target pixels without a hit take the nearest hit pixel's source entry (on one
// thread: the distance transform is OpenCV's).
cv::Mat nearestHits(const cv::Mat& winner)
{
    const cv::Mat noHit = winner < 0;
    const int misses = cv::countNonZero(noHit);
    if (misses == 0 || misses == static_cast<int>(noHit.total())) return winner;
    cv::Mat gap, labels;
    cv::distanceTransform(noHit, gap, labels, cv::DIST_L2, cv::DIST_MASK_PRECISE, cv::DIST_LABEL_PIXEL);
    // The labels number the hit pixels from 1 in row order.
    std::vector<int> sourceOfLabel;
    sourceOfLabel.reserve(winner.total() - misses + 1);
    sourceOfLabel.push_back(-1);
    for (int y = 0; y < winner.rows; ++y) {
        const int* w = winner.ptr<int>(y);
        for (int x = 0; x < winner.cols; ++x)
            if (w[x] >= 0) sourceOfLabel.push_back(w[x]);
    }
    cv::Mat nearest(winner.size(), CV_32S);
    for (int y = 0; y < winner.rows; ++y) {
        const int* label = labels.ptr<int>(y);
        int* n = nearest.ptr<int>(y);
        for (int x = 0; x < winner.cols; ++x) n[x] = sourceOfLabel[label[x]];
    }
    return nearest;
}

// Last, per target pixel, the source position its entry implies, with the inverse
// scale and angle.
cv::Mat invertHits(const PatchMatch& matcher, const std::vector<cv::Mat>& fields, const cv::Mat& nearest, int threads)
{
    const cv::Mat& field = fields[0];
    const InverseIndices inverse = inverseIndices(matcher);
    const float* scales = matcher.table().scaleData();
    const float* angles = matcher.table().angleData();
    const int pixels = field.rows * field.cols;
    const cv::Size target = nearest.size();
    cv::Mat backward(target, CV_32FC4, cv::Scalar::all(0));
    forRows(threads, 0, target.height, [&](int qy) {
        for (int qx = 0; qx < target.width; ++qx) {
            const int from = nearest.at<int>(qy, qx);
            if (from < 0) continue;
            const int f = from / pixels, pixel = from - f * pixels;
            const int py = pixel / field.cols, px = pixel - py * field.cols;
            const cv::Vec4f& e = fields[f].at<cv::Vec4f>(py, px);
            const int s = static_cast<int>(e[2]), a = static_cast<int>(e[3]);
            const double c = angles[2 * a], sn = angles[2 * a + 1], scale = scales[s];
            const double du = qx - e[0], dv = qy - e[1];
            // Target offset back to a source offset: rotate by minus the angle, shrink by the scale.
            const double u = (c * du - sn * dv) / scale, v = (sn * du + c * dv) / scale;
            // Kept inside the source, as the search expects of every entry.
            const double bx = std::min(std::max(px + u, 0.0), field.cols - 1.0);
            const double by = std::min(std::max(py + v, 0.0), field.rows - 1.0);
            backward.at<cv::Vec4f>(qy, qx) = cv::Vec4f(static_cast<float>(bx), static_cast<float>(by),
                                                       static_cast<float>(inverse.scale[s]),
                                                       static_cast<float>(inverse.angle[a]));
        }
    });
    return backward;
}

// Whether interior pixel (x, y) is one of the grid's: every kDistanceStep-th pixel of
// every kDistanceStep-th row, from the band's edge `h`.
bool onGrid(int x, int y, int h) { return (x - h) % kDistanceStep == 0 && (y - h) % kDistanceStep == 0; }

// Patch distances of the field's entries on the grid: every interior pixel takes the
// distance of the grid pixel at or before it in both directions, the band stays 0
// (as computeANND leaves it). The distances on the matcher's threads, the rest on
// `threads`.
cv::Mat gridDistances(const PatchMatch& matcher, const cv::Mat& source, const cv::Mat& target, const cv::Mat& field,
                      const cv::Mat& outcomes, int threads)
{
    const int h = matcher.halfPatch();
    const int gridCols = std::max(0, (source.cols - 2 * h + kDistanceStep - 1) / kDistanceStep);
    const int gridRows = std::max(0, (source.rows - 2 * h + kDistanceStep - 1) / kDistanceStep);
    std::vector<cv::Point> grid;
    grid.reserve(static_cast<size_t>(gridCols) * gridRows);
    for (int y = h; y < source.rows - h; y += kDistanceStep)
        for (int x = h; x < source.cols - h; x += kDistanceStep) grid.push_back({x, y});
    const std::vector<float> values = matcher.distancesAt(source, target, field, grid, outcomes);
    cv::Mat distances(source.size(), CV_32F);
    forRows(threads, 0, source.rows, [&](int y) {
        float* row = distances.ptr<float>(y);
        std::fill(row, row + source.cols, 0.0f);
        if (y < h || y >= source.rows - h) return;
        const float* from = values.data() + static_cast<size_t>((y - h) / kDistanceStep) * gridCols;
        for (int x = h; x < source.cols - h; ++x) row[x] = from[(x - h) / kDistanceStep];
    });
    return distances;
}

// Distance of each source pixel to where its target point is matched back, in
// target pixels (the source distance times the entry's scale): the smallest over
// the (up to) four target pixels around the point; kFar when the point is outside
// the target or the pixel lies in the `band` along the source's edges.
void cycleErrors(const PatchMatch& matcher, const cv::Mat& field, const cv::Mat& backward, int band, int threads,
                 cv::Mat& errors)
{
    const cv::Size target = backward.size();
    const float* scales = matcher.table().scaleData();
    errors.create(field.size(), CV_32F);
    forRows(threads, 0, field.rows, [&](int y) {
        float* row = errors.ptr<float>(y);
        std::fill(row, row + field.cols, kFar);
        if (y < band || y >= field.rows - band) return;
        const cv::Vec4f* entries = field.ptr<cv::Vec4f>(y);
        for (int x = band; x < field.cols - band; ++x) {
            const cv::Vec4f& e = entries[x];
            if (!inside(e[0], e[1], target)) continue;
            // Inside the target a point is not negative: truncation is its floor.
            const int x0 = static_cast<int>(e[0]), y0 = static_cast<int>(e[1]);
            const int x1 = std::min(x0 + 1, target.width - 1), y1 = std::min(y0 + 1, target.height - 1);
            // The least of the squares, then its root: the same as the least of the
            // roots (rounded in turn), which rounding keeps in order, at one root a pixel.
            double least = std::numeric_limits<double>::infinity();
            for (int qy = y0; qy <= y1; ++qy) {
                const cv::Vec4f* row = backward.ptr<cv::Vec4f>(qy);
                for (int qx = x0; qx <= x1; ++qx)
                    least = std::min(least, squaredLength(row[qx][0] - x, row[qx][1] - y));
            }
            const float best = std::min(kFar, static_cast<float>(std::sqrt(least)));
            row[x] = std::min(kFar, best * scales[static_cast<int>(e[2])]);
        }
    });
}

cv::Mat localMean(const cv::Mat& values, int window = kEvidenceWindow)
{
    cv::Mat mean;
    cv::blur(values, mean, cv::Size(window, window), cv::Point(-1, -1), cv::BORDER_REFLECT);
    return mean;
}

// The model at one pixel whose channel c holds value(c).
template <class Value>
float certaintyAt(const Value& value)
{
    double logit = kIntercept;
    for (int c = 0; c < kEvidenceChannels; ++c) {
        const float e = value(c);
        logit += (kLinear[c] + kSquare[c] * e) * e;
    }
    return static_cast<float>(1 / (1 + std::exp(-logit)));
}

// The model on one row of evidence.
void certaintyOfRow(const float* e, int cols, float* out)
{
    for (int x = 0; x < cols; ++x, e += kEvidenceChannels) out[x] = certaintyAt([e](int c) { return e[c]; });
}

// The same on a row whose channels lie apart (channel c at channels[c]), from pixel
// `from` on.
void certaintyOfChannelsPlain(const float* const* channels, int from, int cols, float* out)
{
    for (int x = from; x < cols; ++x) out[x] = certaintyAt([channels, x](int c) { return channels[c][x]; });
}

#if defined(__x86_64__)
#pragma GCC diagnostic push  // as above
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#pragma GCC diagnostic ignored "-Wuninitialized"
// Eight pixels at a time, lane by lane the same sum in the same order; std::exp a
// lane at a time.
__attribute__((target("avx512f"))) void certaintyOfChannelsAvx512(const float* const* channels, int cols, float* out)
{
    int x = 0;
    for (; x + 8 <= cols; x += 8) {
        __m512d logit = _mm512_set1_pd(kIntercept);
        for (int c = 0; c < kEvidenceChannels; ++c) {
            const __m512d e = _mm512_cvtps_pd(_mm256_loadu_ps(channels[c] + x));
            const __m512d linear = _mm512_add_pd(_mm512_set1_pd(kLinear[c]), _mm512_mul_pd(_mm512_set1_pd(kSquare[c]), e));
            logit = _mm512_add_pd(logit, _mm512_mul_pd(linear, e));
        }
        alignas(64) double lanes[8];
        _mm512_store_pd(lanes, logit);
        for (double& lane : lanes) lane = std::exp(-lane);
        const __m512d one = _mm512_set1_pd(1);
        const __m512d certainty = _mm512_div_pd(one, _mm512_add_pd(one, _mm512_load_pd(lanes)));
        _mm256_storeu_ps(out + x, _mm512_cvtpd_ps(certainty));
    }
    certaintyOfChannelsPlain(channels, x, cols, out);
}
#pragma GCC diagnostic pop
#endif

void certaintyOfChannels(SimdPath path, const float* const* channels, int cols, float* out)
{
#if defined(__x86_64__)
    if (path == SimdPath::Avx512) return certaintyOfChannelsAvx512(channels, cols, out);
#endif
    certaintyOfChannelsPlain(channels, 0, cols, out);
}

}  // namespace

Certainty computeCertainty(PatchMatch& matcher, const cv::Mat& field, const cv::Mat& rawField,
                           const cv::Mat& rawDistances, const cv::Mat& mask, const cv::Mat& sourceFeatures,
                           const cv::Mat& targetFeatures, const std::vector<MotionModel>& models, int threads,
                           const cv::Mat& sourceOutcomes)
{
    CV_Assert(field.type() == CV_32FC4 && rawField.type() == CV_32FC4 && rawField.size() == field.size() &&
              rawDistances.type() == CV_32F && rawDistances.size() == field.size() &&
              sourceFeatures.size() == field.size());
    CV_Assert(mask.empty() || (mask.type() == CV_8U && mask.size() == field.size()));
    const cv::Size target = targetFeatures.size();
    const int h = matcher.halfPatch();
    threads = std::max(1, threads);

    // Forward distances of the field's entries, on the grid (over the band too, later).
    // The binary tests' outcomes on both images' patches, for all the distances below.
    const cv::Mat forwardOutcomes = sourceOutcomes.empty() ? matcher.sourceOutcomes(sourceFeatures) : sourceOutcomes;
    const cv::Mat backwardOutcomes = matcher.sourceOutcomes(targetFeatures);
    cv::Mat distances = gridDistances(matcher, sourceFeatures, targetFeatures, field, forwardOutcomes, threads);

    // Side by side: the pair's median; whether the field is the raw field (not
    // densified, or too few seeds), which cannot be checked against it: its agreement
    // evidence is that of a field without raw matches; of the field, its grid pixels
    // with their own distances, for the inversion.
    float forwardMedian = 0;
    bool ownRaw = false;
    cv::Mat gridOnly(field.size(), CV_32F);
    runSideBySide(threads, {[&] { ownRaw = cv::norm(field, rawField, cv::NORM_INF) == 0; },
                       [&] { forwardMedian = interiorMedian(distances, h); },
                       [&] {
                           for (int y = 0; y < field.rows; ++y)
                               for (int x = 0; x < field.cols; ++x)
                                   gridOnly.at<float>(y, x) = x >= h && y >= h && x < field.cols - h &&
                                                                      y < field.rows - h && onGrid(x, y, h)
                                                                  ? distances.at<float>(y, x)
                                                                  : kNoCandidate;
                       }});

    // The backward field, target to source: both fields inverted (per target pixel the
    // better of the two). Beside the nearest hits, the 5 x 5 median of the field's
    // motion, which its roughness is measured against.
    const std::vector<cv::Mat> bothFields = {field, rawField};
    const cv::Mat hits = bestHits(bothFields, {gridOnly, rawDistances}, target, h, threads);
    cv::Mat flow[2] = {cv::Mat(field.size(), CV_32F), cv::Mat(field.size(), CV_32F)}, medianFlow[2], nearest;
    forRows(threads, 0, field.rows, [&](int y) {
        for (int x = 0; x < field.cols; ++x) {
            const cv::Vec4f& e = field.at<cv::Vec4f>(y, x);
            flow[0].at<float>(y, x) = e[0] - x;
            flow[1].at<float>(y, x) = e[1] - y;
        }
    });
    runSideBySide(threads, {[&] { nearest = nearestHits(hits); },
                       [&] { cv::medianBlur(flow[0], medianFlow[0], kRoughnessWindow); },
                       [&] { cv::medianBlur(flow[1], medianFlow[1], kRoughnessWindow); }});
    cv::Mat backward = invertHits(matcher, bothFields, nearest, threads);

    // Its distances on the grid. Target pixels whose distance there is well above the
    // pair's median are in doubt: they get their own distance and are searched. The
    // others enter the search at distance 0, which it leaves alone (their matches still
    // propagate into the pixels in doubt), and take their grid value back afterwards:
    // a good inverted match that is searched all the same mostly drifts along
    // ambiguous texture, and opens cycles of right matches.
    cv::Mat backwardDistances =
        gridDistances(matcher, targetFeatures, sourceFeatures, backward, backwardOutcomes, threads);
    const float doubtful = kBackwardDoubt * (interiorMedian(backwardDistances, h, threads) + 1);
    cv::Mat settled(target, CV_8U);  // 255 where not in doubt
    std::vector<std::vector<cv::Point>> unmeasuredOf(threads);  // in doubt, off the grid, per band of rows
    runOnRowBands(threads, target.height, [&](int part, int begin, int end) {
        for (int y = begin; y < end; ++y)
            for (int x = 0; x < target.width; ++x) {
                const bool doubt = x >= h && y >= h && x < target.width - h && y < target.height - h &&
                                   backwardDistances.at<float>(y, x) > doubtful;
                settled.at<uchar>(y, x) = doubt ? 0 : 255;
                if (doubt && !onGrid(x, y, h)) unmeasuredOf[part].push_back({x, y});
            }
    });
    std::vector<cv::Point> unmeasured;
    for (const std::vector<cv::Point>& band : unmeasuredOf)
        unmeasured.insert(unmeasured.end(), band.begin(), band.end());
    const std::vector<float> own =
        matcher.distancesAt(targetFeatures, sourceFeatures, backward, unmeasured, backwardOutcomes);
    for (size_t i = 0; i < unmeasured.size(); ++i) backwardDistances.at<float>(unmeasured[i]) = own[i];
    const cv::Mat before = backwardDistances.clone();
    backwardDistances.setTo(0, settled);
    // On one thread: the pixels in doubt are few, and the passes' waits for each other
    // would cost more than they share (the search is the same for any count). With more
    // threads it runs on a worker beside the evidence that does not depend on it.
    const int iterations = matcher.options().iterations, radius = matcher.options().maxRadius;
    const int searchThreads = matcher.options().threads;
    matcher.setIterations(kBackwardPasses);
    matcher.setMaxRadius(kBackwardRadius);
    matcher.setThreads(1);
    // The agreement of the field with the raw matches and with the models, and its
    // roughness, per pixel: rows taken in turn by whichever thread is free (the worker
    // once its search ends).
    cv::Mat modelAgreement(field.size(), CV_32F);
    cv::Mat agreement(field.size(), CV_32F), agrees(field.size(), CV_32F), roughness(field.size(), CV_32F);
    const float farLog = std::log1p(kFar), modelFarLog = std::log1p(kModelFar);
    const SimdPath path = fastestSimdPath();
    RunsInTurn rowsInTurn(field.rows, kRowsPerTake);
    auto agreementRows = [&] {
        for (std::int64_t first, last; rowsInTurn.claim(first, last);)
            for (int y = static_cast<int>(first); y < last; ++y) {
                nearestModels(path, models, y, field.ptr<cv::Vec4f>(y), field.cols, modelAgreement.ptr<float>(y));
                for (int x = 0; x < field.cols; ++x) {
                    const cv::Vec4f& e = field.at<cv::Vec4f>(y, x);
                    const cv::Vec4f& r = rawField.at<cv::Vec4f>(y, x);
                    const bool rawValid = !ownRaw && x >= h && y >= h && x < field.cols - h && y < field.rows - h &&
                                          inside(r[0], r[1], target);
                    const float apart = rawValid ? std::min(kFar, length(e[0] - r[0], e[1] - r[1])) : kFar;
                    agreement.at<float>(y, x) = rawValid ? std::log1p(apart) : farLog;
                    agrees.at<float>(y, x) = apart <= kCycleClosed ? 1.0f : 0.0f;
                    // The distance to the nearest model's prediction, found for the row.
                    float& nearest = modelAgreement.at<float>(y, x);
                    nearest = nearest < kModelFar ? std::log1p(nearest) : modelFarLog;
                    roughness.at<float>(y, x) = std::log1p(std::min(
                        kFar, length(flow[0].at<float>(y, x) - medianFlow[0].at<float>(y, x),
                                     flow[1].at<float>(y, x) - medianFlow[1].at<float>(y, x))));
                }
            }
    };
    // Until the search ends, nothing else here touches the matcher, the backward field or
    // its distances.
    std::shared_future<bool> searched = runOnWorker(threads > 1, [&] {
        GlibcRandom random(kBackwardSeed);
        cv::Mat direction;
        matcher.searchNNF(targetFeatures, sourceFeatures, backward, backwardDistances, kBackwardEdge, random, direction,
                          backwardOutcomes);
        agreementRows();
        return true;
    });

    // Beside it, the distances' evidence.
    fillBand(distances, h);
    cv::Mat relative = cv::min(distances / (forwardMedian + 1), kDistanceCap);
    std::vector<cv::Mat> channels(kEvidenceChannels);
    channels[2] = relative;
    channels[3] = localMean(relative);
    if (mask.empty())
        channels[5] = cv::Mat::zeros(field.size(), CV_32F);
    else
        mask.convertTo(channels[5], CV_32F, 1.0 / 255);
    channels[6] = roughness;
    // How much worse the field's entry is than the raw match of the same pixel.
    cv::Mat rawFilled = rawDistances.clone();
    fillBand(rawFilled, h);
    channels[12] = ownRaw ? cv::Mat::zeros(field.size(), CV_32F)
                          : cv::Mat(cv::max(cv::min((distances - rawFilled) / (forwardMedian + 1), kDistanceCap),
                                            -kDistanceCap));
    // The patch distance itself, as a fraction of the most tests that can differ.
    channels[13] = distances / kMostDiffering;

    // The agreement's rows left, then the search's end (and the worker's last rows).
    runOnThreads(std::max(1, threads - 1), [&](int) { agreementRows(); });
    searched.get();
    matcher.setIterations(iterations);
    matcher.setMaxRadius(radius);
    matcher.setThreads(searchThreads);
    channels[4] = agreement;
    channels[14] = modelAgreement;

    // The cycles of the field and of the raw field: near the source's edges the
    // backward search cannot reach (its patches would leave the source), and those
    // pixels take the cycle of the nearest pixel inside.
    cv::Mat cycle(field.size(), CV_32F), rawCycle(field.size(), CV_32F);
    cycleErrors(matcher, field, backward, 0, threads, cycle);
    cycleErrors(matcher, rawField, backward, h, threads, rawCycle);
    // Side by side: the evidence of the cycles, the local agreement with the raw
    // matches, and the backward distances back where the search left them alone.
    float backwardMedian = 0;
    runSideBySide(threads, {[&] {
                           fillBand(cycle, kCycleBand);
                           cv::Mat closed;
                           cv::Mat(cycle <= kCycleClosed).convertTo(closed, CV_32F, 1.0 / 255);
                           cv::log(cycle + 1, channels[0]);
                           channels[1] = localMean(closed);
                           channels[8] = localMean(closed, kWideWindow);
                       },
                       [&] {
                           before.copyTo(backwardDistances, settled);
                           fillBand(backwardDistances, h);
                           backwardMedian = interiorMedian(backwardDistances, h);
                       },
                       [&] { channels[10] = localMean(agrees); },
                       [&] { channels[11] = localMean(agrees, kWideWindow); },
                       [&] {
                           fillBand(rawCycle, kCycleBand);
                           cv::log(rawCycle + 1, channels[9]);
                       }});

    // Per row: the evidence put together, with the backward entry's distance at the
    // match; the model; the matches outside the target and the open cycles.
    Certainty out;
    out.evidence.create(field.size(), CV_32FC(kEvidenceChannels));
    out.certainty.create(field.size(), CV_32F);
    out.occluded.create(field.size(), CV_8U);
    runOnRowBands(threads, field.rows, [&](int, int begin, int end) {
        std::vector<float> atMatch(field.cols);
        const float* from[kEvidenceChannels];
        for (int y = begin; y < end; ++y) {
            const cv::Vec4f* entries = field.ptr<cv::Vec4f>(y);
            for (int x = 0; x < field.cols; ++x) {
                const cv::Vec4f& e = entries[x];
                atMatch[x] = inside(e[0], e[1], target)
                                 ? std::min(kDistanceCap,
                                            backwardDistances.at<float>(roundInside(e[1]), roundInside(e[0])) /
                                                (backwardMedian + 1))
                                 : kDistanceCap;
            }
            // Pixel by pixel, so that the evidence is written in order.
            for (int c = 0; c < kEvidenceChannels; ++c) from[c] = c == 7 ? atMatch.data() : channels[c].ptr<float>(y);
            float* evidence = out.evidence.ptr<float>(y);
            for (int x = 0; x < field.cols; ++x)
                for (int c = 0; c < kEvidenceChannels; ++c) evidence[x * kEvidenceChannels + c] = from[c][x];
            float* certainty = out.certainty.ptr<float>(y);
            certaintyOfChannels(path, from, field.cols, certainty);
            uchar* occluded = out.occluded.ptr<uchar>(y);
            const float* cycles = cycle.ptr<float>(y);
            for (int x = 0; x < field.cols; ++x) {
                const bool outside = !inside(entries[x][0], entries[x][1], target);
                if (outside) certainty[x] = 0;
                occluded[x] = outside || (cycles[x] > kCycleClosed && certainty[x] < kOccludedCertainty) ? 255 : 0;
            }
        }
    });
    return out;
}

cv::Mat modelDistances(const cv::Mat& field, const std::vector<MotionModel>& models, SimdPath path)
{
    CV_Assert(field.type() == CV_32FC4 && simdPathSupported(path));
    cv::Mat distances(field.size(), CV_32F);
    for (int y = 0; y < field.rows; ++y)
        nearestModels(path, models, y, field.ptr<cv::Vec4f>(y), field.cols, distances.ptr<float>(y));
    return distances;
}

cv::Mat certaintyOfEvidence(const cv::Mat& evidence, int threads)
{
    CV_Assert(evidence.type() == CV_32FC(kEvidenceChannels));
    cv::Mat certainty(evidence.size(), CV_32F);
    forRows(threads, 0, evidence.rows,
            [&](int y) { certaintyOfRow(evidence.ptr<float>(y), evidence.cols, certainty.ptr<float>(y)); });
    return certainty;
}

}  // namespace brindle

/* slic.cpp: SLIC superpixels and their borders.
 *
 * SLIC (simple linear iterative clustering) partitions an image into compact
 * regions of similar colour. Every pixel is a point (c0, c1, c2, x, y) of a
 * five-dimensional space, and the distance of a pixel to a cluster centre is
 *
 *     D = sqrt( (dc / colourNorm)^2 + (ds / spatialNorm)^2 ),
 *
 * where dc is the Euclidean colour distance and ds the Euclidean image-plane
 * distance. With K requested superpixels over P pixels the grid interval is
 * S = sqrt(P / K): the centres start on a regular grid of that interval, each
 * nudged to the lowest-gradient pixel of its 3 x 3 neighbourhood so that it does
 * not sit on an edge. Then ten rounds of k-means follow, with one twist that
 * makes them cheap: a centre only competes for the pixels of a 2S x 2S window
 * around it, so a round costs a few distance evaluations per pixel whatever K is.
 *
 * Determinism. The clustering has no randomness, and every detail that can
 * decide a label is fixed: centres are visited in index order, a pixel changes
 * owner only for a strictly smaller distance (the lower index wins a tie), the
 * window bounds compare against the unrounded S, and labels carry over from one
 * round to the next where no window reaches. A centre that loses all of its
 * pixels becomes not-a-number (0/0) and takes no further part, but keeps its
 * index so that the numbering never changes.
 *
 * Borders. paintBoundaries marks a pixel when at least two of its eight
 * neighbours carry another label and are not marked already. Scanning column by
 * column, the first pixel of a facing pair takes the border, so borders come out
 * one pixel wide.
 *
 * Speed. The assignment step reads a column-major copy of the image, so that the
 * inner loop walks the label grid, the distance grid and the pixels contiguously.
 * On processors with AVX2 or AVX-512 it takes four or eight pixels of a column at
 * once, from a copy split into one plane per channel. Square roots and quotients
 * are correctly rounded in any lane, and the arithmetic is exactly that of
 * centerDistance, term for term, so every path and the method give the same bits.
 */

#include "superpixels/slic.h"

#include "platform/parallel.h"

#include <opencv2/core.hpp>

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstring>

#if defined(__x86_64__)
#include <immintrin.h>
#endif

namespace brindle {

namespace {

constexpr int kIterations = 10;
constexpr int kBlocksPerThread = 4;  // blocks of columns per thread in a round

// The 8-neighbourhood in border-scan order: left, up-left, up, up-right, right,
// down-right, down, down-left.
constexpr int kDx8[8] = {-1, -1, 0, 1, 1, 1, 0, -1};
constexpr int kDy8[8] = {0, -1, -1, -1, 0, 1, 1, 1};

// The clustering distance; shared by centerDistance and the assignment loop.
inline double clusterDistance(const double* c, double x, double y, double v0, double v1,
                              double v2, double colourNorm, double spatialNorm) {
    const double d0 = c[0] - v0;
    const double d1 = c[1] - v1;
    const double d2 = c[2] - v2;
    const double dc = std::sqrt(d0 * d0 + d1 * d1 + d2 * d2);
    const double dx = c[3] - x;
    const double dy = c[4] - y;
    const double ds = std::sqrt(dx * dx + dy * dy);
    const double a = dc / colourNorm;
    const double b = ds / spatialNorm;
    return std::sqrt(a * a + b * b);
}

inline int clampIndex(int v, int size) { return std::min(std::max(v, 0), size - 1); }

// One centre's claim on rows y0 .. y1 - 1 of column x: a pixel takes the centre's
// label where its distance to it is strictly smaller than the one it has.
struct ColumnClaim {
    const double* centre;
    double x;
    const cv::Vec3b* pixels;     // the column, interleaved
    const uchar* planes[3];      // the column, one plane per channel
    int y0, y1, label;
    double colourNorm, spatialNorm;
    int* labels;
    double* distances;
};

void claimPlain(const ColumnClaim& k, int from)
{
    for (int y = from; y < k.y1; ++y) {
        const double d = clusterDistance(k.centre, k.x, static_cast<double>(y), k.pixels[y][0], k.pixels[y][1],
                                         k.pixels[y][2], k.colourNorm, k.spatialNorm);
        if (k.distances[y] > d) {
            k.distances[y] = d;
            k.labels[y] = k.label;
        }
    }
}

#if defined(__x86_64__)
// GCC 12 takes the deliberately undefined upper parts inside some AVX-512
// conversions for uninitialised values.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#pragma GCC diagnostic ignored "-Wuninitialized"

// Four or eight rows of a channel plane as doubles (the masked load reads no byte
// past the window).
__attribute__((target("avx2"))) inline __m256d fourRows(const uchar* plane, int y)
{
    std::int32_t four;
    std::memcpy(&four, plane + y, sizeof four);
    return _mm256_cvtepi32_pd(_mm_cvtepu8_epi32(_mm_cvtsi32_si128(four)));
}

__attribute__((target("avx512f,avx512vl,avx512bw"))) inline __m512d eightRows(const uchar* plane, int y, __mmask8 rows)
{
    return _mm512_cvtepi32_pd(_mm256_cvtepu8_epi32(_mm_maskz_loadu_epi8(rows, plane + y)));
}

// Lane by lane the expression of clusterDistance: (c - v) squared and summed in
// channel order, dx * dx (the same for the whole column) plus dy * dy, the two
// quotients, the root of their squares' sum. `d < old` is `old > d` (false for NaN).
__attribute__((target("avx2"))) void claimAvx2(const ColumnClaim& k)
{
    const __m256d c0 = _mm256_set1_pd(k.centre[0]), c1 = _mm256_set1_pd(k.centre[1]);
    const __m256d c2 = _mm256_set1_pd(k.centre[2]), cy = _mm256_set1_pd(k.centre[4]);
    const double dx = k.centre[3] - k.x;
    const __m256d dxx = _mm256_set1_pd(dx * dx);
    const __m256d cn = _mm256_set1_pd(k.colourNorm), sn = _mm256_set1_pd(k.spatialNorm);
    const __m256d lane = _mm256_setr_pd(0, 1, 2, 3);
    const __m128i label = _mm_set1_epi32(k.label);
    const __m256i lowHalves = _mm256_setr_epi32(0, 2, 4, 6, 0, 2, 4, 6);
    int y = k.y0;
    for (; y + 4 <= k.y1; y += 4) {
        const __m256d d0 = _mm256_sub_pd(c0, fourRows(k.planes[0], y));
        const __m256d d1 = _mm256_sub_pd(c1, fourRows(k.planes[1], y));
        const __m256d d2 = _mm256_sub_pd(c2, fourRows(k.planes[2], y));
        const __m256d colour = _mm256_sqrt_pd(
            _mm256_add_pd(_mm256_add_pd(_mm256_mul_pd(d0, d0), _mm256_mul_pd(d1, d1)), _mm256_mul_pd(d2, d2)));
        const __m256d dy = _mm256_sub_pd(cy, _mm256_add_pd(_mm256_set1_pd(static_cast<double>(y)), lane));
        const __m256d space = _mm256_sqrt_pd(_mm256_add_pd(dxx, _mm256_mul_pd(dy, dy)));
        const __m256d a = _mm256_div_pd(colour, cn), b = _mm256_div_pd(space, sn);
        const __m256d d = _mm256_sqrt_pd(_mm256_add_pd(_mm256_mul_pd(a, a), _mm256_mul_pd(b, b)));
        const __m256d old = _mm256_loadu_pd(k.distances + y);
        const __m256d better = _mm256_cmp_pd(d, old, _CMP_LT_OQ);
        _mm256_storeu_pd(k.distances + y, _mm256_blendv_pd(old, d, better));
        const __m128i take = _mm256_castsi256_si128(
            _mm256_permutevar8x32_epi32(_mm256_castpd_si256(better), lowHalves));
        const __m128i labels = _mm_loadu_si128(reinterpret_cast<const __m128i*>(k.labels + y));
        _mm_storeu_si128(reinterpret_cast<__m128i*>(k.labels + y), _mm_blendv_epi8(labels, label, take));
    }
    claimPlain(k, y);
}

__attribute__((target("avx512f,avx512vl,avx512bw"))) void claimAvx512(const ColumnClaim& k)
{
    const __m512d c0 = _mm512_set1_pd(k.centre[0]), c1 = _mm512_set1_pd(k.centre[1]);
    const __m512d c2 = _mm512_set1_pd(k.centre[2]), cy = _mm512_set1_pd(k.centre[4]);
    const double dx = k.centre[3] - k.x;
    const __m512d dxx = _mm512_set1_pd(dx * dx);
    const __m512d cn = _mm512_set1_pd(k.colourNorm), sn = _mm512_set1_pd(k.spatialNorm);
    const __m512d lane = _mm512_setr_pd(0, 1, 2, 3, 4, 5, 6, 7);
    const __m256i label = _mm256_set1_epi32(k.label);
    for (int y = k.y0; y < k.y1; y += 8) {
        const __mmask8 rows = static_cast<__mmask8>((1u << std::min(8, k.y1 - y)) - 1);
        const __m512d d0 = _mm512_sub_pd(c0, eightRows(k.planes[0], y, rows));
        const __m512d d1 = _mm512_sub_pd(c1, eightRows(k.planes[1], y, rows));
        const __m512d d2 = _mm512_sub_pd(c2, eightRows(k.planes[2], y, rows));
        const __m512d colour = _mm512_sqrt_pd(
            _mm512_add_pd(_mm512_add_pd(_mm512_mul_pd(d0, d0), _mm512_mul_pd(d1, d1)), _mm512_mul_pd(d2, d2)));
        const __m512d dy = _mm512_sub_pd(cy, _mm512_add_pd(_mm512_set1_pd(static_cast<double>(y)), lane));
        const __m512d space = _mm512_sqrt_pd(_mm512_add_pd(dxx, _mm512_mul_pd(dy, dy)));
        const __m512d a = _mm512_div_pd(colour, cn), b = _mm512_div_pd(space, sn);
        const __m512d d = _mm512_sqrt_pd(_mm512_add_pd(_mm512_mul_pd(a, a), _mm512_mul_pd(b, b)));
        const __mmask8 better = _mm512_mask_cmp_pd_mask(rows, d, _mm512_maskz_loadu_pd(rows, k.distances + y), _CMP_LT_OQ);
        _mm512_mask_storeu_pd(k.distances + y, better, d);
        _mm256_mask_storeu_epi32(k.labels + y, better, label);
    }
}
#pragma GCC diagnostic pop
#endif

void claim(SimdPath path, const ColumnClaim& k)
{
#if defined(__x86_64__)
    if (path == SimdPath::Avx512) return claimAvx512(k);
    if (path == SimdPath::Avx2) return claimAvx2(k);
#endif
    claimPlain(k, k.y0);
}

}  // namespace

Slic::Slic() = default;

Slic::~Slic() { reset(); }

void Slic::reset() {
    labels.clear();
    labelDistances.clear();
    centers.clear();
    pixelCounts.clear();
}

void Slic::seedCenters(const cv::Mat& image) {
    const int cols = image.cols;
    const int rows = image.rows;
    CV_Assert(image.empty() || image.type() == CV_8UC3);

    for (int x = 0; x < cols; ++x) {
        labels.emplace_back(rows, -1);
        labelDistances.emplace_back(rows, kUnclaimed);
    }
    if (gridStep < 1 || image.empty()) return;  // no grid to walk

    const int half = gridStep / 2;
    for (int x = gridStep; x < cols - half; x += gridStep) {
        for (int y = gridStep; y < rows - half; y += gridStep) {
            const cv::Point p = lowestGradientPoint(image, cv::Point(x, y));
            const cv::Vec3b& clr = image.at<cv::Vec3b>(p.y, p.x);
            centers.push_back({static_cast<double>(clr[0]), static_cast<double>(clr[1]),
                               static_cast<double>(clr[2]), static_cast<double>(p.x),
                               static_cast<double>(p.y)});
            pixelCounts.push_back(0);
        }
    }
}

cv::Point Slic::lowestGradientPoint(const cv::Mat& image, cv::Point point) const {
    CV_Assert(!image.empty() && image.type() == CV_8UC3);
    const int cols = image.cols;
    const int rows = image.rows;
    // Channel 0 of a pixel; callers pass positions already clamped to the image.
    auto lightness = [&image](int col, int row) {
        return static_cast<double>(image.ptr<uchar>(row)[3 * col]);
    };

    double best = kUnclaimed;
    cv::Point locMin = point;
    for (int i = point.x - 1; i <= point.x + 1; ++i) {
        for (int j = point.y - 1; j <= point.y + 1; ++j) {
            // Near the right and bottom edges candidates and probes are clamped.
            const int ci = clampIndex(i, cols);
            const int cj = clampIndex(j, rows);
            const double c1 = lightness(ci, clampIndex(cj + 1, rows));  // below
            const double c2 = lightness(clampIndex(ci + 1, cols), cj);  // right
            const double c3 = lightness(ci, cj);
            const double g = std::fabs(c1 - c3) + std::fabs(c2 - c3);
            if (best > g) {
                best = g;
                locMin = cv::Point(ci, cj);
            }
        }
    }
    return locMin;
}

double Slic::centerDistance(int index, cv::Point pixel, const cv::Vec3d& colour) const {
    return clusterDistance(centers[index].data(), static_cast<double>(pixel.x),
                           static_cast<double>(pixel.y), colour[0], colour[1], colour[2],
                           static_cast<double>(colourNorm), static_cast<double>(spatialNorm));
}

void Slic::segment(const cv::Mat& image, int superpixelCount, int colourNorm_, int threads) {
    CV_Assert(image.empty() || image.type() == CV_8UC3);
    CV_Assert(simdPathSupported(path));
    const int cols = image.cols;
    const int rows = image.rows;
    const int pixels = cols * rows;

    // At most one superpixel per pixel, so that the grid interval is at least 1.
    int k = std::min(superpixelCount, pixels);
    if (k < 1) k = 1;
    const double S = std::sqrt(static_cast<double>(pixels) / static_cast<double>(k));

    gridStep = static_cast<int>(S);
    colourNorm = colourNorm_;
    spatialNorm = static_cast<int>(S);

    reset();
    seedCenters(image);
    if (image.empty()) return;

    // Column-major copy: row x of `columns` holds image column x.
    cv::Mat columns;
    cv::transpose(image, columns);
    cv::Mat planes[3];  // only the vector paths read them
    if (path != SimdPath::Plain) cv::split(columns, planes);
    const bool split = !planes[0].empty();
    auto planeAt = [&](int channel, int x) { return split ? planes[channel].ptr<uchar>(x) : nullptr; };

    const double cn = static_cast<double>(colourNorm);
    const double sn = static_cast<double>(spatialNorm);
    const std::size_t centreCount = centers.size();

    // Both steps work on blocks of columns, taken in turn by whichever thread is free,
    // so that a thread held up (by another thread on its core) leaves its blocks to
    // the others. A pixel sees the centres in the same order whatever the blocks, and
    // the update sums whole numbers (far below 2^53) in double, exactly in any order:
    // the clusters are the same for any thread count.
    const int teams = std::max(1, std::min(threads, cols));
    const int blocks = teams == 1 ? 1 : std::min(cols, kBlocksPerThread * teams);
    std::vector<std::vector<double>> teamSums(teams, std::vector<double>(centreCount * 5));
    std::vector<std::vector<int>> teamCounts(teams, std::vector<int>(centreCount));
    for (int iteration = 0; iteration < kIterations; ++iteration) {
        RunsInTurn blocksInTurn(blocks, 1);
        runOnThreads(teams, [&](int team) {
            std::vector<double>& sums = teamSums[team];
            std::vector<int>& counts = teamCounts[team];
            std::fill(sums.begin(), sums.end(), 0.0);
            std::fill(counts.begin(), counts.end(), 0);
            for (std::int64_t block, next; blocksInTurn.claim(block, next);) {
                std::int64_t first, last;
                shareOf(cols, static_cast<int>(block), blocks, first, last);
                const int blockBegin = static_cast<int>(first), blockEnd = static_cast<int>(last);
                for (int x = blockBegin; x < blockEnd; ++x)
                    std::fill(labelDistances[x].begin(), labelDistances[x].end(), kUnclaimed);

                // Assignment: each live centre competes for the pixels of its window.
                for (std::size_t index = 0; index < centreCount; ++index) {
                    const double* c = centers[index].data();
                    if (std::isnan(c[3]) || std::isnan(c[4])) continue;  // emptied centre
                    const int ix = static_cast<int>(c[3]);
                    const int iy = static_cast<int>(c[4]);
                    // x runs from trunc(ix - S) while x < ix + S; for an integer x the
                    // latter is x < ceil(ix + S). Same for y.
                    const int x0 = std::max(static_cast<int>(ix - S), blockBegin);
                    const int x1 = std::min(static_cast<int>(std::ceil(ix + S)), blockEnd);
                    if (x0 >= x1) continue;
                    const int y0 = std::max(static_cast<int>(iy - S), 0);
                    const int y1 = std::min(static_cast<int>(std::ceil(iy + S)), rows);
                    const int label = static_cast<int>(index);

                    for (int x = x0; x < x1; ++x) {
                        const ColumnClaim column{c, static_cast<double>(x), columns.ptr<cv::Vec3b>(x),
                                                 {planeAt(0, x), planeAt(1, x), planeAt(2, x)},
                                                 y0, y1, label, cn, sn, labels[x].data(), labelDistances[x].data()};
                        claim(path, column);
                    }
                }

                // The team's sums of the pixels that carry each label: a run of one
                // label down a column is added up first, in whole numbers (the same
                // sums in any grouping).
                for (int x = blockBegin; x < blockEnd; ++x) {
                    const cv::Vec3b* pix = columns.ptr<cv::Vec3b>(x);
                    const int* lab = labels[x].data();
                    for (int y = 0; y < rows;) {
                        const int l = lab[y];
                        int end = y, v0 = 0, v1 = 0, v2 = 0;
                        std::int64_t along = 0;  // up to rows * rows / 2
                        for (; end < rows && lab[end] == l; ++end) {
                            v0 += pix[end][0];
                            v1 += pix[end][1];
                            v2 += pix[end][2];
                            along += end;
                        }
                        if (l != -1) {
                            double* c = sums.data() + 5 * l;
                            c[0] += v0;
                            c[1] += v1;
                            c[2] += v2;
                            c[3] += static_cast<double>(x) * (end - y);
                            c[4] += along;
                            counts[l] += end - y;
                        }
                        y = end;
                    }
                }
            }
        });

        // Update: each centre moves to the mean of the pixels that carry its label.
        for (std::size_t index = 0; index < centreCount; ++index) {
            std::fill(centers[index].begin(), centers[index].end(), 0.0);
            pixelCounts[index] = 0;
            for (int team = 0; team < teams; ++team) {
                for (int v = 0; v < 5; ++v) centers[index][v] += teamSums[team][5 * index + v];
                pixelCounts[index] += teamCounts[team][index];
            }
            // A count of 0 gives 0/0: the centre turns not-a-number for good.
            const double count = static_cast<double>(pixelCounts[index]);
            for (double& value : centers[index]) value /= count;
        }
    }
}

void Slic::paintBoundaries(cv::Mat& image, const cv::Vec3b& colour) const {
    CV_Assert(image.empty() || image.type() == CV_8UC3);
    // The label grid must cover the image exactly.
    CV_Assert(labels.size() == static_cast<std::size_t>(image.cols));
    for (const auto& column : labels) CV_Assert(column.size() == static_cast<std::size_t>(image.rows));
    // Painted only after the scan: the image content never affects the borders.
    for (const cv::Point& p : boundaries()) image.at<cv::Vec3b>(p.y, p.x) = colour;
}

std::vector<cv::Point> Slic::boundaries() const {
    const int cols = static_cast<int>(labels.size());
    const int rows = labels.empty() ? 0 : static_cast<int>(labels[0].size());
    std::vector<unsigned char> taken(static_cast<std::size_t>(cols) * rows, 0);  // [x * rows + y]
    std::vector<cv::Point> contours;

    for (int x = 0; x < cols; ++x) {
        const int* column = labels[x].data();
        const int* left = x > 0 ? labels[x - 1].data() : nullptr;
        const int* right = x + 1 < cols ? labels[x + 1].data() : nullptr;
        const unsigned char* takenLeft = x > 0 ? taken.data() + static_cast<std::size_t>(x - 1) * rows : nullptr;
        unsigned char* takenHere = taken.data() + static_cast<std::size_t>(x) * rows;
        for (int y = 0; y < rows; ++y) {
            const int own = column[y];
            if (left && right && y > 0 && y + 1 < rows) {
                // Inside a superpixel (fewer than two neighbours of another label, taken
                // or not) a pixel is no border: most pixels are decided here.
                const int differing = (left[y - 1] != own) + (left[y] != own) + (left[y + 1] != own) +
                                      (column[y - 1] != own) + (column[y + 1] != own) + (right[y - 1] != own) +
                                      (right[y] != own) + (right[y + 1] != own);
                if (differing < 2) continue;
                // The neighbours not scanned yet (the next column, the pixel below) are
                // not taken.
                const int n = (left[y - 1] != own && !takenLeft[y - 1]) + (left[y] != own && !takenLeft[y]) +
                              (left[y + 1] != own && !takenLeft[y + 1]) +
                              (column[y - 1] != own && !takenHere[y - 1]) + (column[y + 1] != own) +
                              (right[y - 1] != own) + (right[y] != own) + (right[y + 1] != own);
                if (n >= 2) {
                    contours.emplace_back(x, y);
                    takenHere[y] = 1;
                }
                continue;
            }
            int n = 0;
            for (int k = 0; k < 8; ++k) {
                const int nx = x + kDx8[k];
                const int ny = y + kDy8[k];
                if (nx < 0 || nx >= cols || ny < 0 || ny >= rows) continue;
                if (!taken[static_cast<std::size_t>(nx) * rows + ny] && own != labels[nx][ny]) ++n;
            }
            if (n >= 2) {
                contours.emplace_back(x, y);
                taken[static_cast<std::size_t>(x) * rows + y] = 1;
            }
        }
    }

    return contours;
}

}  // namespace brindle

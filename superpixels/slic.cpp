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
 * The arithmetic is exactly that of centerDistance, term for term, so the fast
 * loop and the method give the same bits.
 */

#include "superpixels/slic.h"

#include "platform/parallel.h"

#include <opencv2/core.hpp>

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstdint>

namespace brindle {

namespace {

constexpr int kIterations = 10;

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

    const double cn = static_cast<double>(colourNorm);
    const double sn = static_cast<double>(spatialNorm);
    const std::size_t centreCount = centers.size();

    // Both steps split the image into column strips, one per thread. A pixel sees the
    // centres in the same order whatever the strips, and the update sums whole
    // numbers (far below 2^53) in double, exactly in any order: the clusters are the
    // same for any thread count.
    const int strips = std::max(1, std::min(threads, cols));
    std::vector<std::vector<double>> stripSums(strips, std::vector<double>(centreCount * 5));
    std::vector<std::vector<int>> stripCounts(strips, std::vector<int>(centreCount));
    for (int iteration = 0; iteration < kIterations; ++iteration) {
        runOnShares(strips, cols, [&](int strip, std::int64_t first, std::int64_t last) {
            const int stripBegin = static_cast<int>(first), stripEnd = static_cast<int>(last);
            for (int x = stripBegin; x < stripEnd; ++x) std::fill(labelDistances[x].begin(), labelDistances[x].end(), kUnclaimed);

            // Assignment: each live centre competes for the pixels of its window.
            for (std::size_t index = 0; index < centreCount; ++index) {
                const double* c = centers[index].data();
                if (std::isnan(c[3]) || std::isnan(c[4])) continue;  // emptied centre
                const int ix = static_cast<int>(c[3]);
                const int iy = static_cast<int>(c[4]);
                // x runs from trunc(ix - S) while x < ix + S; for an integer x the
                // latter is x < ceil(ix + S). Same for y.
                const int x0 = std::max(static_cast<int>(ix - S), stripBegin);
                const int x1 = std::min(static_cast<int>(std::ceil(ix + S)), stripEnd);
                const int y0 = std::max(static_cast<int>(iy - S), 0);
                const int y1 = std::min(static_cast<int>(std::ceil(iy + S)), rows);
                const int label = static_cast<int>(index);

                for (int x = x0; x < x1; ++x) {
                    const cv::Vec3b* pix = columns.ptr<cv::Vec3b>(x);
                    int* lab = labels[x].data();
                    double* dist = labelDistances[x].data();
                    const double xd = static_cast<double>(x);
                    for (int y = y0; y < y1; ++y) {
                        const double d = clusterDistance(c, xd, static_cast<double>(y), pix[y][0],
                                                         pix[y][1], pix[y][2], cn, sn);
                        if (dist[y] > d) {
                            dist[y] = d;
                            lab[y] = label;
                        }
                    }
                }
            }

            // The strip's sums of the pixels that carry each label.
            std::vector<double>& sums = stripSums[strip];
            std::vector<int>& counts = stripCounts[strip];
            std::fill(sums.begin(), sums.end(), 0.0);
            std::fill(counts.begin(), counts.end(), 0);
            for (int x = stripBegin; x < stripEnd; ++x) {
                const cv::Vec3b* pix = columns.ptr<cv::Vec3b>(x);
                const int* lab = labels[x].data();
                for (int y = 0; y < rows; ++y) {
                    const int l = lab[y];
                    if (l == -1) continue;
                    double* c = sums.data() + 5 * l;
                    c[0] += pix[y][0];
                    c[1] += pix[y][1];
                    c[2] += pix[y][2];
                    c[3] += x;
                    c[4] += y;
                    ++counts[l];
                }
            }
        });

        // Update: each centre moves to the mean of the pixels that carry its label.
        for (std::size_t index = 0; index < centreCount; ++index) {
            std::fill(centers[index].begin(), centers[index].end(), 0.0);
            pixelCounts[index] = 0;
            for (int strip = 0; strip < strips; ++strip) {
                for (int v = 0; v < 5; ++v) centers[index][v] += stripSums[strip][5 * index + v];
                pixelCounts[index] += stripCounts[strip][index];
            }
            // A count of 0 gives 0/0: the centre turns not-a-number for good.
            const double count = static_cast<double>(pixelCounts[index]);
            for (double& value : centers[index]) value /= count;
        }
    }
}

void Slic::paintBoundaries(cv::Mat& image, const cv::Vec3b& colour) const {
    const int cols = image.cols;
    const int rows = image.rows;
    CV_Assert(image.empty() || image.type() == CV_8UC3);
    // The label grid must cover the image exactly.
    CV_Assert(labels.size() == static_cast<std::size_t>(cols));
    for (const auto& column : labels) CV_Assert(column.size() == static_cast<std::size_t>(rows));

    std::vector<unsigned char> taken(static_cast<std::size_t>(cols) * rows, 0);  // [x * rows + y]
    std::vector<cv::Point> contours;

    for (int x = 0; x < cols; ++x) {
        for (int y = 0; y < rows; ++y) {
            const int own = labels[x][y];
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

    // Painted only after the scan: the image content never affects the borders.
    for (const cv::Point& p : contours) image.at<cv::Vec3b>(p.y, p.x) = colour;
}

}  // namespace brindle

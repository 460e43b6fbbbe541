// Unit tests of the Slic superpixels: seeding, windows, ties, emptied centres,
// degenerate counts, agreement with a plain re-implementation, and border painting.
#include "superpixels/slic.h"

#include <gtest/gtest.h>
#include <opencv2/core.hpp>
#include <opencv2/imgproc.hpp>

#include <cmath>
#include <cstring>
#include <set>
#include <utility>
#include <vector>

using namespace brindle;

namespace {

using Grid = std::vector<std::vector<int>>;

cv::Mat flatImage(int cols, int rows, cv::Vec3b value = cv::Vec3b(90, 120, 150)) {
    return cv::Mat(rows, cols, CV_8UC3, cv::Scalar(value[0], value[1], value[2]));
}

// Smooth waves, a checkerboard and a ramp: regions with edges of several strengths.
cv::Mat texturedImage(int cols, int rows) {
    cv::Mat image(rows, cols, CV_8UC3);
    for (int y = 0; y < rows; ++y) {
        for (int x = 0; x < cols; ++x) {
            const int board = ((x / 7 + y / 5) % 2) * 70;
            image.at<cv::Vec3b>(y, x) = cv::Vec3b(
                cv::saturate_cast<uchar>(100 + 60 * std::sin(x * 0.31) * std::cos(y * 0.23) + board),
                cv::saturate_cast<uchar>((x * 7 + y * 3) % 200 + board / 2),
                cv::saturate_cast<uchar>(((x * x + 3 * y) % 97) + 80));
        }
    }
    return image;
}

bool sameBits(const std::vector<std::vector<double>>& a, const std::vector<std::vector<double>>& b) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i) {
        if (a[i].size() != b[i].size() ||
            std::memcmp(a[i].data(), b[i].data(), a[i].size() * sizeof(double)) != 0)
            return false;
    }
    return true;
}

// The clustering written out plainly, loop for loop, as a check on the optimised one.
struct PlainResult {
    Grid labels;
    std::vector<std::vector<double>> centers;
    std::vector<int> counts;
};

PlainResult plainSlic(const cv::Mat& image, int requested, int m) {
    const int cols = image.cols, rows = image.rows;
    const int pixels = cols * rows;
    const int k = std::max(1, std::min(requested, pixels));
    const double S = std::sqrt(static_cast<double>(pixels) / k);
    const int step = static_cast<int>(S);
    auto sq = [](double v) { return v * v; };
    auto at = [&](int x, int y) {
        return image.at<cv::Vec3b>(std::min(std::max(y, 0), rows - 1),
                                   std::min(std::max(x, 0), cols - 1));
    };

    PlainResult r;
    r.labels.assign(cols, std::vector<int>(rows, -1));
    std::vector<std::vector<double>> dist(cols, std::vector<double>(rows));
    for (int gx = step; gx < cols - step / 2; gx += step) {
        for (int gy = step; gy < rows - step / 2; gy += step) {
            double best = Slic::kUnclaimed;
            int bx = gx, by = gy;
            for (int i = gx - 1; i <= gx + 1; ++i) {
                for (int j = gy - 1; j <= gy + 1; ++j) {
                    const int ci = std::min(i, cols - 1), cj = std::min(j, rows - 1);
                    const double c3 = at(ci, cj)[0];
                    const double g = std::fabs(at(ci, cj + 1)[0] - c3) + std::fabs(at(ci + 1, cj)[0] - c3);
                    if (best > g) best = g, bx = ci, by = cj;
                }
            }
            const cv::Vec3b c = at(bx, by);
            r.centers.push_back({double(c[0]), double(c[1]), double(c[2]), double(bx), double(by)});
            r.counts.push_back(0);
        }
    }
    for (int iteration = 0; iteration < 10; ++iteration) {
        for (auto& column : dist) std::fill(column.begin(), column.end(), Slic::kUnclaimed);
        for (std::size_t n = 0; n < r.centers.size(); ++n) {
            const std::vector<double> c = r.centers[n];
            if (std::isnan(c[3])) continue;
            const int ix = static_cast<int>(c[3]), iy = static_cast<int>(c[4]);
            for (int x = static_cast<int>(ix - S); x < ix + S; ++x) {
                for (int y = static_cast<int>(iy - S); y < iy + S; ++y) {
                    if (x < 0 || x >= cols || y < 0 || y >= rows) continue;
                    const cv::Vec3b p = at(x, y);
                    const double dc = std::sqrt(sq(c[0] - p[0]) + sq(c[1] - p[1]) + sq(c[2] - p[2]));
                    const double ds = std::sqrt(sq(c[3] - x) + sq(c[4] - y));
                    const double d = std::sqrt(sq(dc / m) + sq(ds / step));
                    if (dist[x][y] > d) dist[x][y] = d, r.labels[x][y] = static_cast<int>(n);
                }
            }
        }
        for (auto& c : r.centers) c.assign(5, 0.0);
        std::fill(r.counts.begin(), r.counts.end(), 0);
        for (int x = 0; x < cols; ++x) {
            for (int y = 0; y < rows; ++y) {
                const int l = r.labels[x][y];
                if (l == -1) continue;
                const cv::Vec3b p = at(x, y);
                const double add[5] = {double(p[0]), double(p[1]), double(p[2]), double(x), double(y)};
                for (int v = 0; v < 5; ++v) r.centers[l][v] += add[v];
                ++r.counts[l];
            }
        }
        for (std::size_t n = 0; n < r.centers.size(); ++n)
            for (double& v : r.centers[n]) v /= static_cast<double>(r.counts[n]);
    }
    return r;
}

// Positions painted by paintBoundaries on a 20 x 8 image with the given labels (and
// found by boundaries).
std::set<std::pair<int, int>> paintedPositions(const Grid& labels) {
    Slic slic;
    slic.labels = labels;
    const int cols = static_cast<int>(labels.size()), rows = static_cast<int>(labels[0].size());
    const cv::Vec3b background(7, 8, 9), red(0, 0, 255);
    cv::Mat image = flatImage(cols, rows, background);
    slic.paintBoundaries(image, red);
    std::set<std::pair<int, int>> painted;
    for (int y = 0; y < rows; ++y) {
        for (int x = 0; x < cols; ++x) {
            const cv::Vec3b p = image.at<cv::Vec3b>(y, x);
            if (p == red) painted.insert({x, y});
            else EXPECT_EQ(p, background) << "pixel (" << x << ", " << y << ") partly changed";
        }
    }
    // The borders found without an image are the painted ones, each once.
    const std::vector<cv::Point> found = slic.boundaries();
    std::set<std::pair<int, int>> foundSet;
    for (const cv::Point& p : found) foundSet.insert({p.x, p.y});
    EXPECT_EQ(foundSet, painted);
    EXPECT_EQ(found.size(), painted.size());
    return painted;
}

}  // namespace

TEST(SlicSegment, GridSizeAndCentreCount) {
    struct Case { int cols, rows, k, step, centres; };
    const Case cases[] = {
        {100, 100, 100, 10, 81},  // S = 10: grid 10..90 each way
        {105, 87, 100, 9, 99},    // S = 9.56: 11 grid columns (9..99) x 9 rows (9..81)
        {512, 384, 1966, 10, 1850},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << c.cols << " x " << c.rows << ", K = " << c.k);
        Slic slic;
        slic.segment(flatImage(c.cols, c.rows), c.k, 200);
        EXPECT_EQ(slic.gridStep, c.step);
        EXPECT_EQ(slic.spatialNorm, c.step);
        EXPECT_EQ(slic.colourNorm, 200);
        EXPECT_EQ(slic.centers.size(), static_cast<std::size_t>(c.centres));
        EXPECT_EQ(slic.pixelCounts.size(), slic.centers.size());
        ASSERT_EQ(slic.labels.size(), static_cast<std::size_t>(c.cols));
        ASSERT_EQ(slic.labels[0].size(), static_cast<std::size_t>(c.rows));
    }
}

TEST(SlicSeed, FlatImageSeedsOneUpLeftOfEachGridPointColumnByColumn) {
    Slic slic;
    slic.gridStep = 10;
    slic.seedCenters(flatImage(100, 100, cv::Vec3b(11, 22, 33)));
    ASSERT_EQ(slic.centers.size(), 81u);
    for (int gx = 0; gx < 9; ++gx) {
        for (int gy = 0; gy < 9; ++gy) {
            const std::vector<double> expected = {11, 22, 33, 10.0 * (gx + 1) - 1, 10.0 * (gy + 1) - 1};
            EXPECT_EQ(slic.centers[gx * 9 + gy], expected) << "grid point " << gx << ", " << gy;
        }
    }
    EXPECT_EQ(slic.labels, Grid(100, std::vector<int>(100, -1)));
    EXPECT_EQ(slic.labelDistances, std::vector<std::vector<double>>(100, std::vector<double>(100, Slic::kUnclaimed)));
}

TEST(SlicSeed, LowestGradientReadsChannelZeroAndClampsAtTheFarEdges) {
    // Channel 0 is the ramp 10 x + 20 y: gradient 30 inside, 20 in the last column
    // (the right probe is clamped onto the pixel itself), 10 in the last row, 0 in the
    // corner. Channels 1 and 2 hold a pattern that would mislead if they were read.
    cv::Mat image(6, 8, CV_8UC3);
    for (int y = 0; y < 6; ++y)
        for (int x = 0; x < 8; ++x)
            image.at<cv::Vec3b>(y, x) = cv::Vec3b(10 * x + 20 * y, (x * 37) % 11 * 20, (y * 53) % 7 * 30);
    struct Case { cv::Point point, expected; };
    const Case cases[] = {
        {{3, 2}, {2, 1}},  // all equal: the first candidate
        {{6, 2}, {7, 1}},  // last column wins
        {{3, 4}, {2, 5}},  // last row wins
        {{7, 5}, {7, 5}},  // candidates beyond the corner are clamped onto it
    };
    Slic slic;
    for (const Case& c : cases) EXPECT_EQ(slic.lowestGradientPoint(image, c.point), c.expected) << c.point;
}

TEST(SlicDistance, WeighsColourAndSpaceByTheirNormalisers) {
    Slic slic;
    slic.centers = {{10, 20, 30, 4, 5}};
    slic.colourNorm = 10;
    slic.spatialNorm = 2;
    // Colour difference 5 over 10, spatial distance 5 over 2.
    EXPECT_EQ(slic.centerDistance(0, {1, 1}, cv::Vec3d(13, 24, 30)), std::sqrt(0.25 + 6.25));
}

TEST(SlicSegment, WindowReachesCeilOfSBeforeTheCentreAndOneLessAfter) {
    // One centre on a flat image: every pixel its window reaches joins it, the rest
    // keep -1. The window of a centre at integer position c spans c - ceil(S) ..
    // c + ceil(S) - 1, which here starts outside the image.
    struct Case { int side, k, seed, lastReached; double finalCentre; };
    const Case cases[] = {
        {100, 4, 49, 98, 49.0},  // S = 50: grid point 50, seeded at 49
        {22, 5, 8, 17, 8.5},     // S = 9.84, gridStep 9: the window uses ceil(S) = 10
        {30, 5, 12, 25, 12.5},   // S = 13.4, gridStep 13: ceil(S) = 14
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << c.side << " x " << c.side << ", K = " << c.k);
        Slic slic;
        slic.segment(flatImage(c.side, c.side, cv::Vec3b(5, 6, 7)), c.k, 200);
        ASSERT_EQ(slic.centers.size(), 1u);
        Grid expected(c.side, std::vector<int>(c.side, -1));
        for (int x = 0; x <= c.lastReached; ++x)
            for (int y = 0; y <= c.lastReached; ++y) expected[x][y] = 0;
        EXPECT_EQ(slic.labels, expected);
        const std::vector<double> centre = {5, 6, 7, c.finalCentre, c.finalCentre};
        EXPECT_EQ(slic.centers[0], centre);
        EXPECT_EQ(slic.pixelCounts[0], (c.lastReached + 1) * (c.lastReached + 1));
    }
}

TEST(SlicSegment, TooFewSuperpixelsForAGridLeaveEveryLabelUnset) {
    Slic slic;
    slic.segment(texturedImage(100, 100), 1, 200);  // S = 100: the grid is empty
    EXPECT_EQ(slic.gridStep, 100);
    EXPECT_TRUE(slic.centers.empty());
    EXPECT_TRUE(slic.pixelCounts.empty());
    EXPECT_EQ(slic.labels, Grid(100, std::vector<int>(100, -1)));
}

TEST(SlicSegment, ExactTieGoesToTheLowerIndexedCentre) {
    // 6 x 4 flat image, K = 6: S = 2, centres seeded at (1, 1) and (3, 1). Column 2 is
    // equally far from both and stays with centre 0; the windows never reach column 5
    // or row 3.
    Slic slic;
    slic.segment(flatImage(6, 4, cv::Vec3b(1, 2, 3)), 6, 200);
    ASSERT_EQ(slic.centers.size(), 2u);
    const Grid expected = {
        {0, 0, 0, -1}, {0, 0, 0, -1}, {0, 0, 0, -1}, {1, 1, 1, -1}, {1, 1, 1, -1}, {-1, -1, -1, -1},
    };
    EXPECT_EQ(slic.labels, expected);
    EXPECT_EQ(slic.centers[0], (std::vector<double>{1, 2, 3, 1.0, 1.0}));
    EXPECT_EQ(slic.centers[1], (std::vector<double>{1, 2, 3, 3.5, 1.0}));
    EXPECT_EQ(slic.pixelCounts, (std::vector<int>{9, 6}));
}

TEST(SlicSegment, CentreThatLosesAllPixelsTurnsNaNAndKeepsItsIndex) {
    // Channel 0 rises by 10 per column except between columns 3 and 4, so the grid
    // points x = 2 and x = 4 both seed at (3, 1): two identical centres. Every tie
    // goes to centre 0 and centre 1 never claims a pixel.
    const int step[10] = {0, 10, 20, 30, 30, 40, 50, 60, 70, 80};
    cv::Mat image(4, 10, CV_8UC3);
    for (int y = 0; y < 4; ++y)
        for (int x = 0; x < 10; ++x) image.at<cv::Vec3b>(y, x) = cv::Vec3b(step[x], 128, 128);
    Slic slic;
    slic.segment(image, 8, 200);  // S = 2.24, gridStep 2: grid columns 2, 4, 6, 8
    ASSERT_EQ(slic.centers.size(), 4u);
    ASSERT_EQ(slic.pixelCounts.size(), 4u);
    for (double v : slic.centers[1]) EXPECT_TRUE(std::isnan(v));
    EXPECT_EQ(slic.pixelCounts[1], 0);
    EXPECT_FALSE(std::isnan(slic.centers[0][3]));
    for (const auto& column : slic.labels)
        for (int label : column) EXPECT_NE(label, 1);
}

TEST(SlicSegment, DegenerateCountsAreClampedAndTerminate) {
    struct Case { int cols, rows, k, step; };
    const Case cases[] = {
        {5, 4, 1000, 1},  // more superpixels than pixels: one per pixel
        {1, 1, 5, 1},
        {3, 2, 2147483647, 1},
        {10, 10, 0, 10},  // below 1: treated as 1
        {10, 10, -7, 10},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << c.cols << " x " << c.rows << ", K = " << c.k);
        Slic slic;
        slic.segment(texturedImage(c.cols, c.rows), c.k, 200);
        EXPECT_EQ(slic.gridStep, c.step);
        EXPECT_EQ(slic.spatialNorm, c.step);
        for (const auto& column : slic.labels)
            for (int label : column) EXPECT_TRUE(label >= -1 && label < static_cast<int>(slic.centers.size()));
    }
}

TEST(SlicSegment, RepeatedRunsOnOneObjectGiveIdenticalResults) {
    const cv::Mat image = texturedImage(90, 70);
    Slic slic;
    slic.segment(image, 60, 200);
    const Grid labels = slic.labels;
    const auto centers = slic.centers;
    slic.segment(texturedImage(50, 40), 25, 40);  // leaves other state behind
    slic.segment(image, 60, 200);
    EXPECT_EQ(slic.labels, labels);
    EXPECT_TRUE(sameBits(slic.centers, centers));
}

TEST(SlicSegment, MatchesThePlainAlgorithmBitForBit) {
    struct Case { int cols, rows, k, m; };
    const Case cases[] = {
        {64, 48, 30, 200}, {61, 47, 100, 200}, {96, 72, 69, 10},  // integer and fractional S
        {33, 29, 100, 200},                                        // gridStep 3: probes clamp
        {23, 17, 100, 20}, {20, 15, 300, 200}, {12, 9, 5000, 200}, // gridStep 1
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << c.cols << " x " << c.rows << ", K = " << c.k << ", m = " << c.m);
        const cv::Mat image = texturedImage(c.cols, c.rows);
        const PlainResult plain = plainSlic(image, c.k, c.m);
        ASSERT_FALSE(plain.centers.empty());
        // Every vector path this processor has; blocks of columns taken in turn (down to
        // one column a block), more threads than columns included.
        for (SimdPath path : {SimdPath::Plain, SimdPath::Avx2, SimdPath::Avx512}) {
            if (!simdPathSupported(path)) continue;
            for (int threads : {1, 2, 3, 16}) {
                SCOPED_TRACE(testing::Message() << simdPathName(path) << ", " << threads << " threads");
                Slic slic;
                slic.path = path;
                slic.segment(image, c.k, c.m, threads);
                EXPECT_EQ(slic.labels, plain.labels);
                EXPECT_TRUE(sameBits(slic.centers, plain.centers));
                EXPECT_EQ(slic.pixelCounts, plain.counts);
            }
        }
    }
}

TEST(SlicBoundaries, BorderIsOnePixelWideOnTheFirstScannedSide) {
    Grid vertical(20, std::vector<int>(8, 0)), horizontal = vertical;
    std::set<std::pair<int, int>> column9, row4;
    for (int x = 0; x < 20; ++x) {
        for (int y = 0; y < 8; ++y) {
            vertical[x][y] = x <= 9 ? 3 : 4;
            horizontal[x][y] = y <= 4 ? -1 : 2;  // -1 is compared like any label
        }
    }
    for (int y = 0; y < 8; ++y) column9.insert({9, y});
    for (int x = 0; x < 20; ++x) row4.insert({x, 4});
    EXPECT_EQ(paintedPositions(vertical), column9);
    EXPECT_EQ(paintedPositions(horizontal), row4);
}

TEST(SlicBoundaries, LonePixelRegionPaintsOnlyItself) {
    // Its neighbours scanned earlier see one differing pixel (not enough); those
    // scanned later see it already taken. Holds in the corners too.
    const std::pair<int, int> spots[] = {{5, 5}, {0, 0}, {19, 7}, {19, 0}, {0, 7}};
    for (const auto& spot : spots) {
        Grid labels(20, std::vector<int>(8, 1));
        labels[spot.first][spot.second] = 2;
        const std::set<std::pair<int, int>> only = {spot};
        EXPECT_EQ(paintedPositions(labels), only)
            << spot.first << ", " << spot.second;
    }
}

// On labels of blocky random regions (and on the superpixels of a picture), the
// borders are those of the rule scanned the plain way: column by column, a pixel is a
// border when at least two of its eight neighbours carry another label and are not
// borders already. Sizes of one row or column included.
TEST(SlicBoundaries, FollowTheScanRuleOnAnyLabels) {
    auto plainBorders = [](const Grid& labels) {
        const int cols = static_cast<int>(labels.size()), rows = static_cast<int>(labels[0].size());
        std::vector<std::vector<bool>> taken(cols, std::vector<bool>(rows, false));
        std::vector<cv::Point> borders;
        for (int x = 0; x < cols; ++x)
            for (int y = 0; y < rows; ++y) {
                int n = 0;
                for (int dx = -1; dx <= 1; ++dx)
                    for (int dy = -1; dy <= 1; ++dy) {
                        const int nx = x + dx, ny = y + dy;
                        if ((dx || dy) && nx >= 0 && nx < cols && ny >= 0 && ny < rows && !taken[nx][ny] &&
                            labels[nx][ny] != labels[x][y])
                            ++n;
                    }
                if (n >= 2) {
                    taken[x][y] = true;
                    borders.emplace_back(x, y);
                }
            }
        return borders;
    };
    const cv::Size sizes[] = {{40, 30}, {1, 9}, {9, 1}, {2, 2}, {73, 5}};
    for (const cv::Size& size : sizes) {
        for (int regions : {2, 5, 40}) {
            SCOPED_TRACE(testing::Message() << size.width << " x " << size.height << ", " << regions << " regions");
            cv::RNG rng(size.width * 131 + size.height * 7 + regions);
            Grid labels(size.width, std::vector<int>(size.height));
            for (int x = 0; x < size.width; ++x)
                for (int y = 0; y < size.height; ++y)
                    labels[x][y] = (x / 3 + y / 2 + rng.uniform(0, 2)) % regions - (rng.uniform(0, 50) == 0);
            Slic slic;
            slic.labels = labels;
            EXPECT_EQ(slic.boundaries(), plainBorders(labels));
        }
    }
    Slic slic;
    slic.segment(texturedImage(90, 70), 60, 200);
    EXPECT_EQ(slic.boundaries(), plainBorders(slic.labels));
}

TEST(SlicBoundaries, UniformLabelsPaintNothing) {
    for (int value : {0, -1, 17}) EXPECT_TRUE(paintedPositions(Grid(20, std::vector<int>(8, value))).empty());
}

TEST(SlicBoundaries, ImageOfAnotherSizeIsRejected) {
    Slic slic;
    slic.segment(texturedImage(20, 8), 30, 200);
    const cv::Size sizes[] = {{21, 8}, {20, 9}, {19, 8}, {20, 7}};
    for (const cv::Size& size : sizes) {
        cv::Mat image = flatImage(size.width, size.height);
        EXPECT_THROW(slic.paintBoundaries(image, cv::Vec3b(0, 0, 255)), cv::Exception) << size;
    }
    cv::Mat fits = flatImage(20, 8);
    EXPECT_NO_THROW(slic.paintBoundaries(fits, cv::Vec3b(0, 0, 255)));
}

// Segmentation quality: on a picture of known regions (a disc, a triangle, a band
// across, flat colours with a little noise), the superpixel borders follow the
// regions' borders. Boundary recall: the share of true border pixels with a
// superpixel border within 2 pixels. A regular grid of the same count finds only the
// borders it crosses by chance.
namespace {

// Region index per pixel of the known picture.
cv::Mat knownRegions(int width, int height)
{
    cv::Mat regions(height, width, CV_8U, cv::Scalar(0));
    cv::rectangle(regions, cv::Point(0, height * 2 / 3), cv::Point(width - 1, height - 1), cv::Scalar(1), cv::FILLED);
    cv::circle(regions, cv::Point(width / 3, height / 3), height / 4, cv::Scalar(2), cv::FILLED);
    const std::vector<cv::Point> triangle = {{width * 3 / 5, height / 8}, {width - 8, height / 2}, {width / 2, height * 3 / 5}};
    cv::fillConvexPoly(regions, triangle, cv::Scalar(3));
    return regions;
}

// Pixels whose right or lower neighbour lies in another region (labels[x][y] or a Mat).
template <class Label>
cv::Mat borders(int width, int height, const Label& label)
{
    cv::Mat border(height, width, CV_8U, cv::Scalar(0));
    for (int y = 0; y < height; ++y)
        for (int x = 0; x < width; ++x) {
            const bool right = x + 1 < width && label(x + 1, y) != label(x, y);
            const bool below = y + 1 < height && label(x, y + 1) != label(x, y);
            if (right || below) border.at<uchar>(y, x) = 255;
        }
    return border;
}

double boundaryRecall(const cv::Mat& truth, const cv::Mat& found)
{
    cv::Mat near;
    cv::dilate(found, near, cv::Mat::ones(5, 5, CV_8U));  // within 2 pixels
    return cv::countNonZero(truth & near) / static_cast<double>(cv::countNonZero(truth));
}

}  // namespace

TEST(SlicQuality, BordersFollowTheRegionsOfAKnownPicture)
{
    const int width = 160, height = 120, count = 120;
    const cv::Mat regions = knownRegions(width, height);
    const cv::Vec3b colours[4] = {{40, 200, 60}, {200, 40, 90}, {90, 90, 220}, {230, 220, 40}};
    cv::Mat image(height, width, CV_8UC3);
    cv::RNG rng(5);
    for (int y = 0; y < height; ++y)
        for (int x = 0; x < width; ++x) {
            cv::Vec3b c = colours[regions.at<uchar>(y, x)];
            for (int k = 0; k < 3; ++k) c[k] = cv::saturate_cast<uchar>(c[k] + rng.uniform(-6, 7));
            image.at<cv::Vec3b>(y, x) = c;
        }
    cv::Mat lab;
    cv::cvtColor(image, lab, cv::COLOR_BGR2Lab);
    const cv::Mat truth = borders(width, height, [&](int x, int y) { return regions.at<uchar>(y, x); });

    Slic slic;
    slic.segment(lab, count, 40);
    const cv::Mat found = borders(width, height, [&](int x, int y) { return slic.labels[x][y]; });
    const double recall = boundaryRecall(truth, found);

    const int step = slic.gridStep;
    const cv::Mat grid = borders(width, height, [&](int x, int y) { return (x / step) * 1000 + y / step; });
    const double gridRecall = boundaryRecall(truth, grid);

    EXPECT_GT(recall, 0.9) << "grid recall " << gridRecall;
    EXPECT_GT(recall, gridRecall + 0.2);
    // And not by painting everything: superpixel borders cover a modest share of the picture.
    EXPECT_LT(cv::countNonZero(found), width * height / 4);
}

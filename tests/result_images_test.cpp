// Matcher: the result images of a level - reconstruction by voting, the field's
// picture, the reverse mapping and the superpixel-guided refinement with its mask.

#include "matcher/patch_match.h"
#include "superpixels/slic.h"
#include "test_matcher.h"
#include "test_support.h"

#include <gtest/gtest.h>
#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>

#include <cmath>
#include <limits>
#include <memory>
#include <string>
#include <vector>

using namespace brindle;
using testsupport::makeMatcher;

namespace {

cv::Mat to8Bit(const cv::Mat& image)
{
    cv::Mat converted;
    image.convertTo(converted, CV_MAKETYPE(CV_8U, image.channels()));
    return converted;
}

// ---------------------------------------------------------------------------
// Reconstruction

// A target whose colour tells the pixel: blue from the column, green from the row,
// no channel ever 0.
cv::Mat codedTarget(int cols, int rows)
{
    cv::Mat image(rows, cols, CV_8UC3);
    for (int r = 0; r < rows; ++r)
        for (int c = 0; c < cols; ++c)
            image.at<cv::Vec3b>(r, c) = cv::Vec3b(static_cast<uchar>(10 + 7 * c),
                                                  static_cast<uchar>(20 + 9 * r), 200);
    return image;
}

struct VoteCase {
    const char* what;
    int i, j;          // source pixel
    float x, y;        // its match
    int scale, angle;  // indices
    bool votes;
    int col, row;  // target pixel whose colour it votes
};

TEST(ReconstructImage, EachPatchVotesItsTopLeftTargetPixelIfAllFourCornersFit)
{
    auto pm = makeMatcher(1);
    const int W = 16, H = 16;
    const cv::Mat source(H, W, CV_8UC3, cv::Scalar(1, 2, 3));
    const cv::Mat target = codedTarget(32, 24);
    // Scale index 0: s = 0.33 (3s = 0.99); 50: s = 0.99499 (3s = 2.985); 99: s = 2.93451
    // (3s = 8.8035). At angle 45 with index 50, A = B = 0.70356: the footprint is a
    // diamond whose corners sit 4.2214 left, above, below and right of the centre.
    const VoteCase cases[] = {
        {"angle 0, mid scale", 8, 9, 10.7f, 12.2f, 50, 0, true, 7, 9},
        {"angle 0, smallest scale", 3, 3, 5.0f, 1.5f, 0, 0, true, 4, 0},
        {"angle 0, largest scale", 12, 12, 20.3f, 9.9f, 99, 0, true, 11, 1},
        {"corner column -0.5 truncates to 0", 5, 10, 0.49f, 5.0f, 0, 0, true, 0, 4},
        {"corner column -1.0", 5, 10, -0.01f, 5.0f, 0, 0, false, 0, 0},
        {"right corners on the last column", 6, 4, 30.9f, 5.0f, 0, 0, true, 29, 4},
        {"right corners one past the last column", 6, 4, 31.1f, 5.0f, 0, 0, false, 0, 0},
        {"rotated, top corner at row -0.72", 9, 6, 10.0f, 3.5f, 50, 45, true, 5, 3},
        {"rotated, only the top corner leaves", 9, 6, 10.0f, 3.0f, 50, 45, false, 0, 0},
        {"rotated, only the bottom corner leaves", 9, 6, 10.0f, 19.9f, 50, 45, false, 0, 0},
        {"rotated, only the right corner leaves", 9, 6, 28.0f, 10.0f, 50, 45, false, 0, 0},
        {"rotated, left corner at column -0.22", 9, 6, 4.0f, 10.0f, 50, 45, true, 0, 10},
        {"rotated, only the left corner leaves", 9, 6, 3.0f, 10.0f, 50, 45, false, 0, 0},
    };
    for (const VoteCase& c : cases) {
        SCOPED_TRACE(c.what);
        // Every other entry points far outside the target and casts no vote.
        cv::Mat field(H, W, CV_32FC4, cv::Scalar(-100, -100, 50, 0));
        field.at<cv::Vec4f>(c.j, c.i) = cv::Vec4f(c.x, c.y, static_cast<float>(c.scale),
                                                  static_cast<float>(c.angle));
        cv::Mat result(2, 2, CV_8U, cv::Scalar(7));
        result = reconstructImage(field, source, target, pm->table(), pm->options().patchSize);
        ASSERT_EQ(result.type(), CV_64FC3);
        ASSERT_EQ(result.size(), cv::Size(W, H));

        for (int n = 0; n < H; ++n) {
            for (int m = 0; m < W; ++m) {
                const cv::Vec3d v = result.at<cv::Vec3d>(n, m);
                if (c.votes && n == c.j - 3 && m == c.i - 3) {
                    const cv::Vec3b expected = target.at<cv::Vec3b>(c.row, c.col);
                    for (int ch = 0; ch < 3; ++ch) EXPECT_EQ(v[ch], expected[ch]) << ch;
                } else if (n < H - 3 && m < W - 3) {
                    // Averaged without a vote: 0 / 0.
                    ASSERT_TRUE(std::isnan(v[0]) && std::isnan(v[1]) && std::isnan(v[2]))
                        << "row " << n << " column " << m;
                } else {
                    ASSERT_EQ(v, cv::Vec3d(0, 0, 0)) << "row " << n << " column " << m;
                }
            }
        }
        // Written as 8 bits, a skipped patch's pixel is black.
        const cv::Vec3b written = to8Bit(result).at<cv::Vec3b>(c.j - 3, c.i - 3);
        if (!c.votes) {
            EXPECT_EQ(written, cv::Vec3b(0, 0, 0));
        }
    }
}

TEST(ReconstructImage, LastSixColumnsAndRowsAreBlack)
{
    auto pm = makeMatcher(1);
    const int W = 16, H = 14;
    const cv::Mat source(H, W, CV_8UC3, cv::Scalar(1, 2, 3));
    const cv::Mat target = codedTarget(W, H);
    // Every interior pixel matches itself at scale 0.995, angle 0: every footprint
    // fits, and pixel (j, i) votes the target colour at (j - 3, i - 3) into (j - 3, i - 3).
    cv::Mat field(H, W, CV_32FC4, cv::Scalar(0, 0, 0, 0));
    for (int j = 0; j < H; ++j)
        for (int i = 0; i < W; ++i)
            field.at<cv::Vec4f>(j, i) =
                cv::Vec4f(static_cast<float>(i), static_cast<float>(j), 50, 0);
    cv::Mat result;
    result = reconstructImage(field, source, target, pm->table(), pm->options().patchSize);
    ASSERT_EQ(result.size(), cv::Size(W, H));

    for (int n = 0; n < H; ++n) {
        for (int m = 0; m < W; ++m) {
            const cv::Vec3d v = result.at<cv::Vec3d>(n, m);
            if (n < H - 6 && m < W - 6) {
                const cv::Vec3b t = target.at<cv::Vec3b>(n, m);
                ASSERT_EQ(v, cv::Vec3d(t[0], t[1], t[2])) << "row " << n << " column " << m;
            } else if (n < H - 3 && m < W - 3) {
                ASSERT_TRUE(std::isnan(v[0])) << "row " << n << " column " << m;
            } else {
                ASSERT_EQ(v, cv::Vec3d(0, 0, 0)) << "row " << n << " column " << m;
            }
        }
    }
    const cv::Mat written = to8Bit(result);
    cv::Mat expected = cv::Mat::zeros(H, W, CV_8UC3);
    target(cv::Rect(0, 0, W - 6, H - 6)).copyTo(expected(cv::Rect(0, 0, W - 6, H - 6)));
    EXPECT_EQ(testsupport::maxAbsDiff(written, expected), 0.0);
}

// ---------------------------------------------------------------------------
// Picture of a field

TEST(VisualizeNNF, RedAndGreenScaleTheRoundedPositionToTheTargetSize)
{
    auto pm = makeMatcher(1);
    // Target 40 x 20: red = round(x) * 6.375, green = round(y) * 12.75, each rounded
    // to nearest with ties to even, as are the field values themselves.
    struct Case {
        float x, y;
        int red, green;
    };
    const Case cases[] = {
        {0, 0, 0, 0},         {40, 20, 255, 255},   {20, 10, 128, 128},  {12, 6, 76, 76},
        {4, 2, 26, 26},       {12.5f, 6.5f, 76, 76}, {11.5f, 5.5f, 76, 76}, {3.4f, 1.6f, 19, 26},
    };
    const int W = 12, H = 10;
    cv::Mat field(H, W, CV_32FC4, cv::Scalar(0, 0, 0, 0));
    int n = 0;
    for (const Case& c : cases) {
        const int col = n % W, row = n / W;
        field.at<cv::Vec4f>(row, col) = cv::Vec4f(c.x, c.y, 0, 0);
        ++n;
    }
    cv::Mat picture;
    picture = fieldPicture(field, cv::Size(40, 20), pm->table(), pm->halfPatch());
    ASSERT_EQ(picture.type(), CV_32SC3);
    ASSERT_EQ(picture.size(), cv::Size(W, H));
    n = 0;
    for (const Case& c : cases) {
        const cv::Vec3i v = picture.at<cv::Vec3i>(n / W, n % W);
        EXPECT_EQ(v[2], c.red) << "x " << c.x;
        EXPECT_EQ(v[1], c.green) << "y " << c.y;
        ++n;
    }
}

TEST(VisualizeNNF, InteriorBlueIsTheTruncatedScaledCosine)
{
    auto pm = makeMatcher(1);
    // blue = round(trunc(scale * 100 * cos(angle)) * 0.85), indices rounded to nearest
    // (ties to even) first. Scale 0.33 -> 33 -> 28; 2.93451 -> 293 -> 249; index 19:
    // 0.50194 -> 50 -> 42.5 -> 42; index 98: 2.87044 -> 287 -> 244; index 97: 280 -> 238.
    struct Case {
        float scale, angle;
        int blue;
    };
    const Case cases[] = {
        {99, 0, 249},   {0, 0, 28},     {0, 180, -28},  {99, 60, 124},   {99, 120, -124},
        {99, 90, 0},    {19, 0, 42},    {98.5f, 0, 244}, {97.5f, 0, 244}, {97.4f, 0, 238},
        {99, 60.5f, 124},
    };
    const int W = 20, H = 10;
    cv::Mat field(H, W, CV_32FC4, cv::Scalar(5, 5, 0, 0));
    int col = 3;
    for (const Case& c : cases) field.at<cv::Vec4f>(4, col++) = cv::Vec4f(5, 5, c.scale, c.angle);
    cv::Mat picture;
    picture = fieldPicture(field, cv::Size(30, 30), pm->table(), pm->halfPatch());
    ASSERT_EQ(picture.type(), CV_32SC3);
    col = 3;
    for (const Case& c : cases) {
        const cv::Vec3i v = picture.at<cv::Vec3i>(4, col++);
        EXPECT_EQ(v[0], c.blue) << "scale " << c.scale << " angle " << c.angle;
    }
    // A negative blue is written as 0.
    EXPECT_EQ(to8Bit(picture).at<cv::Vec3b>(4, 5)[0], 0);
}

TEST(VisualizeNNF, BorderBandShowsTheScaleIndexWhateverTheAngle)
{
    auto pm = makeMatcher(1);
    const int W = 12, H = 10;
    // Outside the 3-pixel-inset interior: blue = round(index * 0.85), ties to even.
    struct Case {
        int col, row;
        float scale, angle;
        int blue;
    };
    const Case cases[] = {
        {0, 0, 10, 180, 8},    {11, 9, 30, 0, 26},    {2, 5, 50, 90, 42},  {5, 9, 99, 180, 84},
        {6, 0, 10.4f, 0, 8},   {9, 4, 0, 180, 0},     {5, 7, 70, 120, 60},
        // Just inside the interior the angle counts: trunc(41.15 * -1) * 0.85 = -34.85.
        {3, 3, 10, 180, -35},  {8, 6, 10, 180, -35},
    };
    cv::Mat field(H, W, CV_32FC4, cv::Scalar(5, 5, 0, 0));
    for (const Case& c : cases) field.at<cv::Vec4f>(c.row, c.col) = cv::Vec4f(5, 5, c.scale, c.angle);
    cv::Mat picture;
    picture = fieldPicture(field, cv::Size(30, 30), pm->table(), pm->halfPatch());
    for (const Case& c : cases)
        EXPECT_EQ(picture.at<cv::Vec3i>(c.row, c.col)[0], c.blue)
            << "column " << c.col << " row " << c.row;
}

// ---------------------------------------------------------------------------
// Reverse mapping

// Image 1 is 12 x 12 (interior columns and rows 3..8), image 2 is 10 wide, 8 high.
constexpr int kW1 = 12, kH1 = 12, kW2 = 10, kH2 = 8;

struct Forward {
    int i, j;  // pixel of image 1
    float x, y, scale, angle, distance;
};

struct Reversed {
    cv::Mat field, distances, picture;
};

Reversed reverse(PatchMatch& pm, const std::vector<Forward>& entries)
{
    // Entries not listed point outside image 2.
    cv::Mat field(kH1, kW1, CV_32FC4, cv::Scalar(-5, -5, 0, 0));
    cv::Mat distances(kH1, kW1, CV_32F, cv::Scalar(0));
    for (const Forward& e : entries) {
        field.at<cv::Vec4f>(e.j, e.i) = cv::Vec4f(e.x, e.y, e.scale, e.angle);
        distances.at<float>(e.j, e.i) = e.distance;
    }
    Reversed r;
    const ReverseField reversed = reverseField(field, distances, cv::Size(kW2, kH2), pm.table(), pm.halfPatch());
    r.field = reversed.field;
    r.distances = reversed.distances;
    r.picture = reversed.picture;
    return r;
}

// Pixels of `field` whose column entry is not the unset marker -1.
int setPixels(const cv::Mat& field)
{
    int count = 0;
    for (int r = 0; r < field.rows; ++r)
        for (int c = 0; c < field.cols; ++c) count += field.at<cv::Vec4f>(r, c)[0] != -1;
    return count;
}

TEST(ReverseNNF, StoresThePixelWithInverseScaleAndShiftedAngle)
{
    auto pm = makeMatcher(1);
    // Inverse scale index = 100 * (ln(1 / s_k) - ln 0.33) / ln(3 / 0.33) = 100.455 - k.
    struct Case {
        int i, j, x, y, scale, angle;
    };
    const Case cases[] = {
        {3, 3, 4, 3, 0, 0}, {5, 8, 7, 6, 50, 90}, {8, 4, 9, 0, 99, 359}, {6, 6, 0, 7, 10, 180},
    };
    std::vector<Forward> entries;
    for (const Case& c : cases)
        entries.push_back({c.i, c.j, static_cast<float>(c.x), static_cast<float>(c.y),
                           static_cast<float>(c.scale), static_cast<float>(c.angle),
                           static_cast<float>(c.i + c.j)});
    const Reversed r = reverse(*pm, entries);
    ASSERT_EQ(r.field.type(), CV_32FC4);
    ASSERT_EQ(r.field.size(), cv::Size(kW2, kH2));
    ASSERT_EQ(r.distances.type(), CV_32F);
    ASSERT_EQ(r.distances.size(), cv::Size(kW2, kH2));
    ASSERT_EQ(r.picture.type(), CV_32FC3);
    ASSERT_EQ(r.picture.size(), cv::Size(kW2, kH2));
    EXPECT_EQ(setPixels(r.field), 4);
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << "scale " << c.scale << " angle " << c.angle);
        const cv::Vec4f v = r.field.at<cv::Vec4f>(c.y, c.x);
        EXPECT_EQ(v[0], c.i);
        EXPECT_EQ(v[1], c.j);
        EXPECT_NEAR(v[2], 100.455 - c.scale, 1e-3);
        EXPECT_EQ(v[3], c.angle + 360);
        EXPECT_EQ(r.distances.at<float>(c.y, c.x), c.i + c.j);
        // Picture (blue, green, red) = (scale * 255 / 100, row * 255 / H1, column * 255 / W1).
        const cv::Vec3f p = r.picture.at<cv::Vec3f>(c.y, c.x);
        EXPECT_NEAR(p[0], (100.455 - c.scale) * 2.55, 3e-3);
        EXPECT_NEAR(p[1], c.j * 255.0 / kH1, 1e-4);
        EXPECT_NEAR(p[2], c.i * 255.0 / kW1, 1e-4);
    }
}

TEST(ReverseNNF, UnreachedPixelsStayUnsetAndBlack)
{
    auto pm = makeMatcher(1);
    const Reversed r = reverse(*pm, {{4, 4, 5, 5, 50, 0, 10}});
    const cv::Mat written = to8Bit(r.picture);
    for (int y = 0; y < kH2; ++y) {
        for (int x = 0; x < kW2; ++x) {
            if (x == 5 && y == 5) continue;
            ASSERT_EQ(r.field.at<cv::Vec4f>(y, x), cv::Vec4f(-1, 0, 0, 0)) << x << "," << y;
            ASSERT_EQ(r.distances.at<float>(y, x), 255.0f) << x << "," << y;
            ASSERT_EQ(written.at<cv::Vec3b>(y, x), cv::Vec3b(0, 0, 0)) << x << "," << y;
        }
    }
    EXPECT_EQ(r.field.at<cv::Vec4f>(5, 5)[0], 4);
}

TEST(ReverseNNF, FirstArrivalIsKeptUnlessALaterOneIsStrictlyCloser)
{
    auto pm = makeMatcher(1);
    // Image 1 is scanned column by column, each column from the top row down.
    struct Contender {
        int i, j;
        float distance;
    };
    struct Case {
        const char* what;
        std::vector<Contender> contenders;
        int i, j;
        float distance;
    };
    const Case cases[] = {
        {"alone, above the initial 255", {{4, 5, 300}}, 4, 5, 300},
        {"tie above 255", {{4, 5, 300}, {6, 3, 300}}, 4, 5, 300},
        {"later and closer, both above 255", {{4, 5, 300}, {6, 3, 256}}, 6, 3, 256},
        {"tie: smaller column wins", {{6, 3, 50}, {4, 5, 50}}, 4, 5, 50},
        {"tie: smaller row wins", {{5, 7, 50}, {5, 4, 50}}, 5, 4, 50},
        {"later and closer", {{4, 5, 60}, {6, 3, 50}, {7, 8, 50}}, 6, 3, 50},
        {"earlier and closer", {{4, 5, 40}, {6, 3, 50}}, 4, 5, 40},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        std::vector<Forward> entries;
        for (const Contender& k : c.contenders)
            entries.push_back({k.i, k.j, 5, 4, static_cast<float>(k.i), 0, k.distance});
        const Reversed r = reverse(*pm, entries);
        const cv::Vec4f v = r.field.at<cv::Vec4f>(4, 5);
        EXPECT_EQ(v[0], c.i);
        EXPECT_EQ(v[1], c.j);
        EXPECT_NEAR(v[2], 100.455 - c.i, 1e-3);  // the winner's own scale
        EXPECT_EQ(r.distances.at<float>(4, 5), c.distance);
        EXPECT_EQ(setPixels(r.field), 1);
    }
}

TEST(ReverseNNF, PositionsAreRoundedAndMustLieInsideImageTwo)
{
    auto pm = makeMatcher(1);
    // Rounded to nearest, ties to even; image 2 is 10 wide and 8 high.
    struct Case {
        float x, y;
        bool stored;
        int col, row;
    };
    const Case cases[] = {
        {9.4f, 3, true, 9, 3},   {9.5f, 3, false, 0, 0}, {10, 3, false, 0, 0},
        {8.5f, 3, true, 8, 3},   {-0.5f, 3, true, 0, 3}, {-0.6f, 3, false, 0, 0},
        {4, 7.5f, false, 0, 0},  {4, 6.5f, true, 4, 6},  {4, 7.4f, true, 4, 7},
        {4, -1, false, 0, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << "x " << c.x << " y " << c.y);
        const Reversed r = reverse(*pm, {{5, 6, c.x, c.y, 50, 0, 10}});
        EXPECT_EQ(setPixels(r.field), c.stored ? 1 : 0);
        if (c.stored) {
            EXPECT_EQ(r.field.at<cv::Vec4f>(c.row, c.col)[0], 5);
            EXPECT_EQ(r.field.at<cv::Vec4f>(c.row, c.col)[1], 6);
        }
    }
}

TEST(ReverseNNF, SecondPassSetsOnlyWinnersOfInteriorPixels)
{
    auto pm = makeMatcher(1);
    const Reversed first = reverse(*pm, {
                                            {4, 5, 5, 4, 0, 10, 20},  // scale index 0 -> 100.455
                                            {6, 7, 1, 4, 50, 0, 10},  // target column 1: border
                                            {7, 3, 6, 3, 30, 0, 5},   // wins target (6, 3)
                                            {8, 3, 6, 3, 40, 0, 9},   // loses it
                                        });
    ASSERT_EQ(setPixels(first.field), 3);
    ASSERT_NEAR(first.field.at<cv::Vec4f>(4, 5)[2], 100.455, 1e-3);

    // Back from image 2 (10 x 8, interior columns 3..6, rows 3..4) into image 1.
    const ReverseField reversed =
        reverseField(first.field, first.distances, cv::Size(kW1, kH1), pm->table(), pm->halfPatch());
    const cv::Mat back = reversed.field, backDistances = reversed.distances;
    ASSERT_EQ(back.size(), cv::Size(kW1, kH1));
    EXPECT_EQ(setPixels(back), 2);

    // Inverse index 100.455 rounds to 100, past the table: read as the last entry,
    // whose inverse is 100.455 - 99.
    const cv::Vec4f a = back.at<cv::Vec4f>(5, 4);
    EXPECT_EQ(a[0], 5);
    EXPECT_EQ(a[1], 4);
    EXPECT_NEAR(a[2], 1.455, 1e-3);
    EXPECT_EQ(a[3], 730);
    EXPECT_EQ(backDistances.at<float>(5, 4), 20);

    const cv::Vec4f c = back.at<cv::Vec4f>(3, 7);
    EXPECT_EQ(c[0], 6);
    EXPECT_EQ(c[1], 3);
    EXPECT_NEAR(c[2], 100.455 - 70, 1e-3);
    EXPECT_EQ(c[3], 720);
    EXPECT_EQ(backDistances.at<float>(3, 7), 5);

    EXPECT_EQ(back.at<cv::Vec4f>(7, 6)[0], -1);  // its target pixel lies in the border band
    EXPECT_EQ(back.at<cv::Vec4f>(3, 8)[0], -1);  // lost its target pixel
}

// ---------------------------------------------------------------------------
// Superpixel-guided refinement

// Source 12 x 10 (120 pixels), target 30 wide and 24 high.
constexpr int kWs = 12, kHs = 10, kWt = 30, kHt = 24;

// Pixels in the order the refinement gathers them: column by column, top row down.
cv::Point gathered(int n) { return cv::Point(n / kHs, n % kHs); }

Slic unlabelled()
{
    Slic s;
    s.labels.assign(kWs, std::vector<int>(kHs, -1));
    return s;
}

// A match at angle 0 and scale index k for source pixel `at` whose transform carries
// the integer centre (cx, cy) to target (X, Y).
cv::Vec4f predicting(const PatchMatch& pm, cv::Point at, int cx, int cy, double X, double Y,
                     int k)
{
    const double s = pm.table().scale(k);
    return cv::Vec4f(static_cast<float>(X - s * (cx - at.x)),
                     static_cast<float>(Y - s * (cy - at.y)), static_cast<float>(k), 0);
}

struct Refined {
    cv::Mat field, mask, rp;
};

Refined refine(PatchMatch& pm, const cv::Mat& field, const Slic& superpixels)
{
    Refined r;
    const SuperpixelRefinement refined = refineBySuperpixels(field, cv::Size(kWt, kHt), superpixels, pm.table(), kAgreement);
    r.field = refined.field;
    r.mask = refined.mask;
    refined.votes.convertTo(r.rp, CV_8U);  // as the picture shows it
    return r;
}

// Cells of `rp` that are not 0.
int votedCells(const cv::Mat& rp) { return cv::countNonZero(rp); }

TEST(RefineNNF, EachPredictionVotesAWindowBelowAndLeftOfItsRoundedCentre)
{
    auto pm = makeMatcher(1);
    // One entry alone: its window shows in RP.bmp, cells Xr - r .. Xr + r - 1 by
    // Yr - r .. Yr + r - 1, r = roundHalfUp(scale); X = x + A dx + B dy,
    // Y = y + A dy - B dx with (dx, dy) from the entry to the truncated centre.
    struct Case {
        const char* what;
        cv::Point at;
        double cx, cy;
        float x, y, scale, angle;
        int left, top, r;
    };
    const Case cases[] = {
        {"at the centre, halves round up", {5, 5}, 5, 5, 10.5f, 6.5f, 50, 0, 10, 6, 1},
        {"radius 2", {5, 5}, 5, 5, 10.5f, 6.5f, 69, 0, 9, 5, 2},
        {"radius 3, off the centre", {3, 4}, 5, 5, 10, 8, 99, 0, 13, 8, 3},
        {"angle 90", {3, 4}, 5, 5, 10, 10, 50, 90, 10, 7, 1},
        {"angle 180", {3, 4}, 5, 5, 10, 10, 50, 180, 7, 8, 1},
        {"centre truncated", {5, 5}, 5.9, 5.9, 10, 10, 50, 0, 9, 9, 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        cv::Mat field(kHs, kWs, CV_32FC4, cv::Scalar(7, 7, 50, 0));
        field.at<cv::Vec4f>(c.at) = cv::Vec4f(c.x, c.y, c.scale, c.angle);
        Slic sp = unlabelled();
        sp.labels[c.at.x][c.at.y] = 0;
        sp.centers.push_back({0, 0, 0, c.cx, c.cy});
        const Refined r = refine(*pm, field, sp);
        ASSERT_EQ(r.rp.size(), cv::Size(kWt, kHt));
        const int side = 2 * c.r;
        EXPECT_EQ(votedCells(r.rp), side * side);
        EXPECT_EQ(cv::countNonZero(r.rp(cv::Rect(c.left, c.top, side, side)) == 1), side * side);
        // A position opens with count 0: one entry alone never agrees with anyone.
        EXPECT_EQ(r.field.at<cv::Vec4f>(c.at), cv::Vec4f(0, 0, 0, 0));
        EXPECT_EQ(cv::countNonZero(r.mask), 0);
    }
}

TEST(RefineNNF, WindowRadiusFollowsTheScaleIndex)
{
    auto pm = makeMatcher(1);
    struct Case {
        int scale, radius;
    };
    const Case cases[] = {{0, 0}, {18, 0}, {19, 1}, {68, 1}, {69, 2}, {91, 2}, {92, 3}, {99, 3}};
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << "scale index " << c.scale);
        // Four entries agreeing on (15, 12).
        cv::Mat field(kHs, kWs, CV_32FC4, cv::Scalar(7, 7, 50, 0));
        Slic sp = unlabelled();
        sp.centers.push_back({0, 0, 0, 5, 4});
        for (cv::Point at : {cv::Point(2, 2), cv::Point(2, 3), cv::Point(8, 2), cv::Point(8, 7)}) {
            field.at<cv::Vec4f>(at) = predicting(*pm, at, 5, 4, 15, 12, c.scale);
            sp.labels[at.x][at.y] = 0;
        }
        const Refined r = refine(*pm, field, sp);
        const int side = 2 * c.radius;
        EXPECT_EQ(votedCells(r.rp), side * side);
        if (c.radius > 0) {
            EXPECT_EQ(cv::countNonZero(r.rp(cv::Rect(15 - c.radius, 12 - c.radius, side, side)) == 4),
                      side * side);
            EXPECT_EQ(r.field.at<cv::Vec4f>(2, 8), field.at<cv::Vec4f>(2, 8));  // 3/4 agree: kept
            EXPECT_EQ(r.mask.at<uchar>(2, 8), 191);
        } else {
            EXPECT_EQ(r.field.at<cv::Vec4f>(2, 8), cv::Vec4f(0, 0, 0, 0));  // nobody votes
            EXPECT_EQ(cv::countNonZero(r.mask), 0);
        }
    }
}

TEST(RefineNNF, AgreementAboveSixTenthsKeepsTheSuperpixel)
{
    auto pm = makeMatcher(1);
    // N entries; the agreeing ones predict (15, 12) at radius 1, so each of those
    // four cells counts (agreeing - 1). ratio = that count / N; kept only above 0.6.
    // mask = trunc(255 * ratio) for entries that voted, 0 for the others.
    struct Case {
        int agreeing, zeroX, zeroY, radiusZero;
        bool kept;
        int mask;
    };
    const Case cases[] = {
        {2, 0, 0, 0, false, 127},    // 1/2
        {4, 1, 0, 0, false, 153},    // 3/5 exactly
        {4, 0, 1, 0, false, 153},    // 3/5 exactly
        {4, 0, 0, 1, false, 153},    // 3/5 exactly
        {5, 1, 0, 0, true, 170},     // 4/6
        {6, 0, 1, 0, true, 182},     // 5/7
        {3, 1, 0, 1, false, 102},    // 2/5
        {61, 39, 0, 0, false, 153},  // 60/100 exactly
        {62, 20, 10, 8, true, 155},  // 61/100
        {100, 0, 0, 0, true, 252},   // 99/100
        {0, 1, 1, 3, false, 0},      // nobody votes
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << c.agreeing << " agreeing of "
                                        << c.agreeing + c.zeroX + c.zeroY + c.radiusZero);
        // Pixels outside the superpixel are unlabelled and carry a match of their own.
        cv::Mat field(kHs, kWs, CV_32FC4, cv::Scalar(7, 9, 50, 0));
        Slic sp = unlabelled();
        // Index 0 lost all its pixels; the tested superpixel is index 1.
        const double nan = std::numeric_limits<double>::quiet_NaN();
        sp.centers.push_back({nan, nan, nan, nan, nan});
        sp.centers.push_back({0, 0, 0, 5, 4});
        enum Kind { kZeroX, kZeroY, kRadiusZero, kAgreeing };
        std::vector<Kind> kinds;
        kinds.insert(kinds.end(), c.zeroX, kZeroX);
        kinds.insert(kinds.end(), c.zeroY, kZeroY);
        kinds.insert(kinds.end(), c.radiusZero, kRadiusZero);
        kinds.insert(kinds.end(), c.agreeing, kAgreeing);
        for (size_t n = 0; n < kinds.size(); ++n) {
            const cv::Point at = gathered(static_cast<int>(n));
            sp.labels[at.x][at.y] = 1;
            cv::Vec4f& e = field.at<cv::Vec4f>(at);
            switch (kinds[n]) {
                case kZeroX: e = cv::Vec4f(0, 12, 50, 0); break;
                case kZeroY: e = cv::Vec4f(15, 0, 50, 0); break;
                case kRadiusZero: e = predicting(*pm, at, 5, 4, 15, 12, 10); break;
                case kAgreeing: e = predicting(*pm, at, 5, 4, 15, 12, 50); break;
            }
        }
        const Refined r = refine(*pm, field, sp);
        ASSERT_EQ(r.mask.type(), CV_8U);
        ASSERT_EQ(r.mask.size(), cv::Size(kWs, kHs));
        EXPECT_EQ(votedCells(r.rp), c.agreeing > 0 ? 4 : 0);
        EXPECT_EQ(cv::countNonZero(r.rp(cv::Rect(14, 11, 2, 2)) == c.agreeing), 4);

        for (int n = 0; n < kWs * kHs; ++n) {
            const cv::Point at = gathered(n);
            const cv::Vec4f before = field.at<cv::Vec4f>(at);
            const cv::Vec4f after = r.field.at<cv::Vec4f>(at);
            const int mask = r.mask.at<uchar>(at);
            if (n >= static_cast<int>(kinds.size())) {
                ASSERT_EQ(after, before) << "unlabelled pixel " << at;
                ASSERT_EQ(mask, 0) << "unlabelled pixel " << at;
                continue;
            }
            ASSERT_EQ(after, c.kept ? before : cv::Vec4f(0, 0, 0, 0)) << "pixel " << at;
            ASSERT_EQ(mask, kinds[n] == kAgreeing ? c.mask : 0) << "pixel " << at;
        }
    }
}

TEST(RefineNNF, SuperpixelsAreCountedSeparately)
{
    auto pm = makeMatcher(1);
    // Two superpixels of two entries each, all four predicting (15, 12): each counts
    // 1 of 2 in its own tally and is rejected; one shared tally would have kept both.
    cv::Mat field(kHs, kWs, CV_32FC4, cv::Scalar(7, 9, 50, 0));
    Slic sp = unlabelled();
    sp.centers.push_back({0, 0, 0, 3, 3});
    sp.centers.push_back({0, 0, 0, 8, 6});
    const std::pair<cv::Point, int> members[] = {
        {{2, 2}, 0}, {{3, 4}, 0}, {{8, 5}, 1}, {{9, 7}, 1}};
    for (const auto& [at, p] : members) {
        sp.labels[at.x][at.y] = p;
        field.at<cv::Vec4f>(at) = predicting(*pm, at, p == 0 ? 3 : 8, p == 0 ? 3 : 6, 15, 12, 50);
    }
    const Refined r = refine(*pm, field, sp);
    EXPECT_EQ(cv::countNonZero(r.rp(cv::Rect(14, 11, 2, 2)) == 4), 4);
    for (const auto& [at, p] : members) {
        EXPECT_EQ(r.field.at<cv::Vec4f>(at), cv::Vec4f(0, 0, 0, 0)) << "superpixel " << p;
        EXPECT_EQ(r.mask.at<uchar>(at), 127) << "superpixel " << p;
    }
}

TEST(RefineNNF, LastTargetColumnAndRowNeverCount)
{
    auto pm = makeMatcher(1);
    // Four entries agree on a predicted centre; with radius 1 its window is the
    // cells (X-1..X, Y-1..Y), of which only those inside columns 0..28 and rows
    // 0..22 count.
    struct Case {
        int X, Y;
        std::vector<cv::Point> cells;
    };
    const Case cases[] = {
        {29, 23, {{28, 22}}},
        {29, 12, {{28, 11}, {28, 12}}},
        {15, 23, {{14, 22}, {15, 22}}},
        {0, 0, {{0, 0}}},
        {30, 12, {}},
        {15, 24, {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << "centre at (" << c.X << ", " << c.Y << ")");
        cv::Mat field(kHs, kWs, CV_32FC4, cv::Scalar(7, 9, 50, 0));
        Slic sp = unlabelled();
        sp.centers.push_back({0, 0, 0, 5, 6});
        const cv::Point members[] = {{1, 1}, {1, 2}, {1, 3}, {1, 4}};
        for (cv::Point at : members) {
            sp.labels[at.x][at.y] = 0;
            field.at<cv::Vec4f>(at) = predicting(*pm, at, 5, 6, c.X, c.Y, 50);
        }
        const Refined r = refine(*pm, field, sp);
        ASSERT_EQ(r.rp.size(), cv::Size(kWt, kHt));
        EXPECT_EQ(votedCells(r.rp), static_cast<int>(c.cells.size()));
        for (cv::Point cell : c.cells) EXPECT_EQ(r.rp.at<uchar>(cell), 4) << cell;
        const bool kept = !c.cells.empty();
        for (cv::Point at : members) {
            EXPECT_EQ(r.field.at<cv::Vec4f>(at), kept ? field.at<cv::Vec4f>(at) : cv::Vec4f(0, 0, 0, 0));
            EXPECT_EQ(r.mask.at<uchar>(at), kept ? 191 : 0);
        }
    }
}

TEST(RefineNNF, AnyThreadCountGivesTheSameBits)
{
    // Some hundreds of superpixels of a textured image and a field of one motion with
    // noise and wrong patches: the field, the mask and the votes on 1, 2, 3 and 16
    // threads.
    auto pm = makeMatcher(1);
    const cv::Size size(240, 180);
    cv::Mat image, unused;
    testsupport::shiftedTexturePair(size.width, size.height, cv::Point(0, 0), 4, image, unused);
    cv::Mat lab;
    cv::cvtColor(image, lab, cv::COLOR_BGR2Lab);
    Slic sp;
    sp.segment(lab, 432, 200);
    cv::Mat field(size, CV_32FC4);
    cv::RNG rng(5);
    for (int y = 0; y < size.height; ++y)
        for (int x = 0; x < size.width; ++x)
            field.at<cv::Vec4f>(y, x) = rng.uniform(0, 6) == 0
                                            ? cv::Vec4f(rng.uniform(0.f, 239.f), rng.uniform(0.f, 179.f),
                                                        static_cast<float>(rng.uniform(0, 100)),
                                                        static_cast<float>(rng.uniform(0, 360)))
                                            : cv::Vec4f(x + 3.5f + rng.uniform(-1.f, 1.f), y - 2.f, 50, 0);
    const SuperpixelRefinement one = refineBySuperpixels(field, size, sp, pm->table(), kAgreement);
    EXPECT_GT(cv::countNonZero(one.mask), 0);
    for (int threads : {2, 3, 4, 16}) {
        const SuperpixelRefinement many = refineBySuperpixels(field, size, sp, pm->table(), kAgreement, threads);
        EXPECT_EQ(testsupport::maxAbsDiff(many.field, one.field), 0) << threads << " threads";
        EXPECT_EQ(testsupport::maxAbsDiff(many.mask, one.mask), 0) << threads << " threads";
        EXPECT_EQ(testsupport::maxAbsDiff(many.votes, one.votes), 0) << threads << " threads";
    }
}

}  // namespace

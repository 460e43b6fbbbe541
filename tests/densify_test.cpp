// Densification on synthetic fields, with a stand-in for the patch distance that
// measures how far an entry is from a known motion: seeds, the verification rounds,
// too few seeds, fewer seeds than the interpolator's neighbours, and images larger
// than the interpolator's seed limit.

#include "brindle/densify.h"

#include <gtest/gtest.h>
#include <opencv2/core/utility.hpp>
#include <opencv2/imgproc.hpp>

#include <cmath>
#include <string>
#include <vector>

using namespace brindle;

namespace {

cv::Mat texture(int width, int height)
{
    cv::Mat image(height, width, CV_8UC3);
    cv::RNG rng(3);
    rng.fill(image, cv::RNG::UNIFORM, 0, 256);
    cv::GaussianBlur(image, image, cv::Size(7, 7), 2.0);
    return image;
}

// The true motion: a rotation by 20 degrees and a scale of 1.1 about (cx, cy).
cv::Vec2f truth(int x, int y, float cx, float cy)
{
    const float c = 1.1f * std::cos(0.349f), s = 1.1f * std::sin(0.349f);
    return cv::Vec2f(cx + c * (x - cx) + s * (y - cy), cy - s * (x - cx) + c * (y - cy));
}

cv::Mat trueField(const cv::Size& size)
{
    cv::Mat field(size, CV_32FC4);
    for (int y = 0; y < size.height; ++y)
        for (int x = 0; x < size.width; ++x) {
            const cv::Vec2f t = truth(x, y, size.width / 2.0f, size.height / 2.0f);
            field.at<cv::Vec4f>(y, x) = cv::Vec4f(t[0], t[1], 54, 20);
        }
    return field;
}

// Stands in for the patch distance: 10 per pixel of error, so a right match costs 0.
FieldDistances errorAsDistance(const cv::Size& size)
{
    return [size](const cv::Mat& field, const std::vector<cv::Point>& pixels) {
        std::vector<float> distances;
        for (const cv::Point& p : pixels) {
            const cv::Vec4f e = field.at<cv::Vec4f>(p);
            const cv::Vec2f t = truth(p.x, p.y, size.width / 2.0f, size.height / 2.0f);
            distances.push_back(std::min(85.0f, 10 * std::hypot(e[0] - t[0], e[1] - t[1])));
        }
        return distances;
    };
}

double fractionWithin(const cv::Mat& field, const cv::Mat& reference, float tolerance)
{
    int close = 0;
    for (int y = 0; y < field.rows; ++y)
        for (int x = 0; x < field.cols; ++x) {
            const cv::Vec4f a = field.at<cv::Vec4f>(y, x), b = reference.at<cv::Vec4f>(y, x);
            close += std::hypot(a[0] - b[0], a[1] - b[1]) <= tolerance;
        }
    return static_cast<double>(close) / field.total();
}

// A textured pair whose raw field's right third holds consistent but wrong matches:
// shifted by 25 pixels, as a superpixel vote would accept them; their distance gives
// them away. Every pixel looks reliable.
struct WrongRightThird {
    cv::Mat image, exact, raw, distances, mask;
};

WrongRightThird wrongRightThird(const cv::Size& size)
{
    WrongRightThird pair;
    pair.image = texture(size.width, size.height);
    pair.exact = trueField(size);
    pair.raw = pair.exact.clone();
    pair.distances = cv::Mat(size, CV_32F, cv::Scalar(5));
    for (int y = 0; y < size.height; ++y)
        for (int x = 2 * size.width / 3; x < size.width; ++x) {
            pair.raw.at<cv::Vec4f>(y, x)[0] -= 25;
            pair.distances.at<float>(y, x) = 40;
        }
    pair.mask = cv::Mat(size, CV_8U, cv::Scalar(200));
    return pair;
}

}  // namespace

TEST(Densify, RecoversAnAreaOfWrongButReliableLookingMatches)
{
    const cv::Size size(200, 150);
    const WrongRightThird p = wrongRightThird(size);
    const DenseField dense = densify(p.raw, p.distances, p.mask, p.image, p.image, errorAsDistance(size));
    EXPECT_LT(fractionWithin(p.raw, p.exact, 1), 0.7);
    EXPECT_GT(fractionWithin(dense.field, p.exact, 1), 0.95);
    for (auto it = dense.field.begin<cv::Vec4f>(); it != dense.field.end<cv::Vec4f>(); ++it)
        ASSERT_TRUE(std::isfinite((*it)[0]) && std::isfinite((*it)[1]));
    EXPECT_TRUE(dense.warnings.empty());
}

// The verification rounds and the final field on one thread or several (the
// interpolation's passes and fits, the fields of its flows): the same bits.
TEST(Densify, IsTheSameForAnyThreadCount)
{
    const cv::Size size(200, 151);
    const WrongRightThird p = wrongRightThird(size);
    const DenseField one = densify(p.raw, p.distances, p.mask, p.image, p.image, errorAsDistance(size));
    for (const int threads : {2, 3, 8}) {
        const DenseField dense =
            densify(p.raw, p.distances, p.mask, p.image, p.image, errorAsDistance(size), threads);
        EXPECT_EQ(dense.seeds, one.seeds) << threads << " threads";
        EXPECT_EQ(dense.warnings, one.warnings) << threads << " threads";
        EXPECT_EQ(cv::norm(dense.field, one.field, cv::NORM_INF), 0) << threads << " threads";
    }
}

TEST(Densify, TooFewSeedsGiveTheRawFieldAndAWarning)
{
    const cv::Size size(60, 50);
    const cv::Mat image = texture(size.width, size.height), raw = trueField(size);
    cv::Mat mask(size, CV_8U, cv::Scalar(0));
    mask.at<uchar>(24, 27) = mask.at<uchar>(24, 30) = 255;  // two seeds only, near the centre
    const cv::Mat distances(size, CV_32F, cv::Scalar(3));
    const DenseField dense = densify(raw, distances, mask, image, image, errorAsDistance(size));
    EXPECT_EQ(dense.seeds, 2);
    EXPECT_EQ(cv::norm(dense.field, raw, cv::NORM_INF), 0);
    ASSERT_EQ(dense.warnings.size(), 1u);
    EXPECT_NE(dense.warnings[0].find("only 2 reliable seeds"), std::string::npos);
}

TEST(Densify, LargeImagesStayWithinTheInterpolatorsSeedLimit)
{
    // A 3-pixel grid would give 84,000 seeds here; the grid widens to keep at most kMaxSeeds.
    const cv::Size size(900, 840);
    const cv::Mat image = texture(size.width, size.height), exact = trueField(size);
    const cv::Mat mask(size, CV_8U, cv::Scalar(255));
    const cv::Mat distances(size, CV_32F, cv::Scalar(2));
    const DenseField dense = densify(exact, distances, mask, image, image, errorAsDistance(size));
    EXPECT_GT(dense.seeds, 20000);
    EXPECT_LE(dense.seeds, kMaxSeeds);
    EXPECT_GT(fractionWithin(dense.field, exact, 0.5), 0.99);
}

TEST(Densify, FewerSeedsThanNeighboursFollowTheirMotionWhateverOpenCVsThreads)
{
    // Seeds at n random grid pixels of an exact motion (an affine one), and a stand-in
    // distance that confirms nothing, so that every round keeps those n seeds: fewer
    // than the kNeighbours each local fit asks for, down to the minimum of 3. The
    // interpolator must fit them, not read past them (run under valgrind by the
    // memcheck test), and give the same field whatever OpenCV's own thread count.
    const cv::Size size(90, 70);
    const cv::Mat image = texture(size.width, size.height), exact = trueField(size);
    const cv::Mat distances(size, CV_32F, cv::Scalar(5));
    const FieldDistances nothingConfirmed = [](const cv::Mat&, const std::vector<cv::Point>& pixels) {
        return std::vector<float>(pixels.size(), 85.0f);
    };
    const int openCVThreads = cv::getNumThreads();
    for (const int n : {3, 4, 10, 40, kNeighbours - 1, kNeighbours, kNeighbours + 1}) {
        SCOPED_TRACE(n);
        cv::Mat mask(size, CV_8U, cv::Scalar(0));
        cv::RNG rng(n);
        for (int placed = 0; placed < n;) {
            const int x = kSeedBorder + kSeedGrid * rng.uniform(0, (size.width - 2 * kSeedBorder) / kSeedGrid);
            const int y = kSeedBorder + kSeedGrid * rng.uniform(0, (size.height - 2 * kSeedBorder) / kSeedGrid);
            const cv::Vec4f& e = exact.at<cv::Vec4f>(y, x);
            const bool inside = e[0] >= 0 && e[0] <= size.width - 1 && e[1] >= 0 && e[1] <= size.height - 1;
            if (!inside || mask.at<uchar>(y, x) != 0) continue;
            mask.at<uchar>(y, x) = 255;
            ++placed;
        }
        cv::Mat first;
        for (const int threads : {1, 3, 2}) {
            cv::setNumThreads(threads);
            const DenseField dense = densify(exact, distances, mask, image, image, nothingConfirmed);
            EXPECT_EQ(dense.seeds, n);
            EXPECT_TRUE(dense.warnings.empty());
            if (first.empty()) {
                first = dense.field;
                EXPECT_GT(fractionWithin(dense.field, exact, 0.5), 0.99);
            } else {
                EXPECT_EQ(cv::norm(dense.field, first, cv::NORM_INF), 0) << threads << " threads";
            }
        }
    }
    cv::setNumThreads(openCVThreads);
}

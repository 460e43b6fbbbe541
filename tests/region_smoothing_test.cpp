// Region-of-interest smoothing: which pixels become control points, what is
// reported, and what the smoothing may change, with one and with two threads.

#include "brindle/region_smoothing.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

namespace {

// A field that follows a plane inside a 40 x 30 image, with fractional indices
// that must survive the smoothing.
cv::Mat planeField()
{
    cv::Mat field(30, 40, CV_32FC4);
    for (int y = 0; y < 30; ++y)
        for (int x = 0; x < 40; ++x)
            field.at<cv::Vec4f>(y, x) = cv::Vec4f(0.9f * x + 0.2f * y + 5, -0.1f * x + 1.1f * y + 3,
                                                  x * 0.37f, y * 1.61f);
    return field;
}

// The report lines, each with its newline, as the console shows them. Both thread
// counts must give the same field and the same lines.
std::string smooth(cv::Mat& field, const cv::Mat& mask, const brindle::Region& roi, int& N)
{
    cv::Mat other = field.clone();
    brindle::GlibcRandom random(4), sameRandom(4);
    const brindle::SmoothingOutcome outcome = brindle::smoothRegion(field, mask, roi, random, 1);
    const brindle::SmoothingOutcome twoThreads = brindle::smoothRegion(other, mask, roi, sameRandom, 2);
    EXPECT_EQ(cv::norm(field, other, cv::NORM_INF), 0);
    EXPECT_EQ(outcome.lines, twoThreads.lines);
    N = outcome.reliablePixels;
    std::string text;
    for (const std::string& line : outcome.lines) text += line + "\n";
    return text;
}

}  // namespace

TEST(RoiSmoothing, HundredReliablePixelsPrintFive)
{
    cv::Mat field = planeField();
    const cv::Mat before = field.clone();
    cv::Mat mask(30, 40, CV_8U, cv::Scalar(0));
    const brindle::Region roi{12, 22, 8, 18};  // 10 x 10
    mask(cv::Rect(12, 8, 10, 10)).setTo(252);
    int N = 0;
    EXPECT_EQ(smooth(field, mask, roi, N), "Number of Control Points:5\n");
    EXPECT_EQ(N, 100);

    for (int y = 0; y < 30; ++y)
        for (int x = 0; x < 40; ++x) {
            const cv::Vec4f a = field.at<cv::Vec4f>(y, x), b = before.at<cv::Vec4f>(y, x);
            // Indices everywhere, and both positions outside the region, untouched.
            ASSERT_EQ(a[2], b[2]);
            ASSERT_EQ(a[3], b[3]);
            const bool inside = x >= 12 && x < 22 && y >= 8 && y < 18;
            if (!inside) {
                ASSERT_EQ(a, b) << x << "," << y;
            } else {
                // A plane is reproduced by the spline to well under a pixel.
                ASSERT_NEAR(a[0], b[0], 0.05);
                ASSERT_NEAR(a[1], b[1], 0.05);
            }
        }
}

TEST(RoiSmoothing, ThresholdIsStrictlyAbove230)
{
    cv::Mat field = planeField();
    cv::Mat mask(30, 40, CV_8U, cv::Scalar(230));
    mask(cv::Rect(0, 0, 40, 10)).setTo(231);  // 400 reliable pixels, the rest at 230
    const brindle::Region roi{0, 40, 0, 30};
    int N = 0;
    EXPECT_EQ(smooth(field, mask, roi, N), "Number of Control Points:20\n");
    EXPECT_EQ(N, 400);
}

TEST(RoiSmoothing, TooFewOrNoControlPointsLeaveTheFieldAlone)
{
    for (const bool empty : {false, true}) {
        cv::Mat field = planeField();
        const cv::Mat before = field.clone();
        cv::Mat mask(30, 40, CV_8U, cv::Scalar(0));
        mask.at<uchar>(5, 5) = 255;
        mask.at<uchar>(6, 5) = 255;
        const brindle::Region region{0, 40, 0, 30};
        const brindle::Region degenerate{10, 10, 4, 20};  // zero width
        int N = 0;
        const std::string out = smooth(field, mask, empty ? degenerate : region, N);
        EXPECT_EQ(out, "Number of Control Points:0\nControl points number is too small!\n"
                       "Control points number is too small!\n");
        EXPECT_EQ(N, empty ? 0 : 2);
        EXPECT_EQ(cv::norm(field, before, cv::NORM_INF), 0);
    }
}

// The certainty on synthetic pairs with a known field: a background and a square
// that moves further, so that the square hides part of the background in the
// target. Visible right matches are certain; hidden ones, matches outside the
// target and a wrong area are not.

#include "brindle/certainty.h"

#include "brindle/parameters.h"
#include "matcher/glibc_random.h"
#include "matcher/patch_match.h"
#include "test_matcher.h"
#include "test_support.h"

#include <gtest/gtest.h>
#include <opencv2/imgproc.hpp>

#include <cmath>
#include <limits>

using namespace brindle;

namespace {

constexpr int kWidth = 200, kHeight = 150;
const cv::Point kBackgroundShift(3, 2), kSquareShift(33, 2);
const cv::Rect kSquare(50, 45, 50, 50);  // in the source

cv::Mat texture(int seed)
{
    cv::Mat image(kHeight + 80, kWidth + 80, CV_8UC3);
    cv::RNG rng(seed);
    rng.fill(image, cv::RNG::UNIFORM, 0, 256);
    cv::GaussianBlur(image, image, cv::Size(5, 5), 1.2);
    return image;
}

struct Scene {
    cv::Mat source, target;
    cv::Mat field;   // the true motion of every source pixel
    cv::Mat hidden;  // 255 where a background pixel is hidden by the square in the target
};

// Source: background with the square drawn over it; target: the background shifted by
// kBackgroundShift, the square by kSquareShift, drawn over it.
Scene scene()
{
    const cv::Mat background = texture(1), square = texture(2);
    const cv::Rect frame(40, 40, kWidth, kHeight);
    Scene s;
    s.source = background(frame).clone();
    square(frame)(kSquare).copyTo(s.source(kSquare));
    s.target = background(frame - kBackgroundShift).clone();
    const cv::Rect moved = kSquare + kSquareShift;
    square(frame)(kSquare).copyTo(s.target(moved & cv::Rect(0, 0, kWidth, kHeight)));

    s.field.create(kHeight, kWidth, CV_32FC4);
    s.hidden = cv::Mat::zeros(kHeight, kWidth, CV_8U);
    const float unitScale = 50;  // scale index of a factor of about 1
    for (int y = 0; y < kHeight; ++y)
        for (int x = 0; x < kWidth; ++x) {
            const bool onSquare = kSquare.contains(cv::Point(x, y));
            const cv::Point to = cv::Point(x, y) + (onSquare ? kSquareShift : kBackgroundShift);
            s.field.at<cv::Vec4f>(y, x) = cv::Vec4f(static_cast<float>(to.x), static_cast<float>(to.y), unitScale, 0);
            if (!onSquare && moved.contains(to)) s.hidden.at<uchar>(y, x) = 255;
        }
    return s;
}

struct Matcher {
    std::unique_ptr<PatchMatch> owned = makeSteeredMatcher();
    PatchMatch& matcher = *owned;

    static std::unique_ptr<PatchMatch> makeSteeredMatcher()
    {
        std::unique_ptr<PatchMatch> made = testsupport::makeMatcher(7);
        made->setSteerGradients(true);
        return made;
    }
};

// The patch distances of a raw field, 0 in the band the search leaves, as the run has them.
cv::Mat rawDistances(const Matcher& m, const cv::Mat& field, const cv::Mat& sourceFeatures,
                     const cv::Mat& targetFeatures)
{
    cv::Mat distances;
    m.matcher.computeANND(sourceFeatures, targetFeatures, field, distances);
    return distances;
}

double meanWhere(const cv::Mat& values, const cv::Mat& where) { return cv::mean(values, where)[0]; }

// Pixels at least `margin` inside the source's edges.
cv::Mat inner(int margin)
{
    cv::Mat m = cv::Mat::zeros(kHeight, kWidth, CV_8U);
    m(cv::Rect(margin, margin, kWidth - 2 * margin, kHeight - 2 * margin)).setTo(255);
    return m;
}

// The scene, the steered matcher and the features of both images, as each test starts.
class CertaintyOnTheScene : public testing::Test {
protected:
    void SetUp() override
    {
        m.matcher.computeFeatures(s.source, sourceFeatures);
        m.matcher.computeFeatures(s.target, targetFeatures);
    }

    const Scene s = scene();
    Matcher m;
    cv::Mat sourceFeatures, targetFeatures;
};

}  // namespace

TEST_F(CertaintyOnTheScene, VisibleMatchesAreCertainHiddenAndOutsideOnesAreNot)
{
    // The two motions, as the run's geometric evidence fits them.
    std::vector<MotionModel> models(2);
    models[0].map = cv::Matx33d(1, 0, kBackgroundShift.x, 0, 1, kBackgroundShift.y, 0, 0, 1);
    models[1].map = cv::Matx33d(1, 0, kSquareShift.x, 0, 1, kSquareShift.y, 0, 0, 1);
    const Certainty c = computeCertainty(m.matcher, s.field, s.field, rawDistances(m, s.field, sourceFeatures, targetFeatures), cv::Mat(), sourceFeatures, targetFeatures, models);

    ASSERT_EQ(c.certainty.type(), CV_32F);
    ASSERT_EQ(c.certainty.size(), s.field.size());
    double low, high;
    cv::minMaxLoc(c.certainty, &low, &high);
    EXPECT_GE(low, 0.0);
    EXPECT_LE(high, 1.0);

    // Visible background and square, away from the square's edges and the image's.
    cv::Mat visible = inner(8) & (s.hidden == 0);
    cv::Mat nearSquare = cv::Mat::zeros(kHeight, kWidth, CV_8U);
    cv::rectangle(nearSquare, cv::Rect(kSquare.x - 6, kSquare.y - 6, kSquare.width + 12, kSquare.height + 12),
                  cv::Scalar(255), 12);
    cv::rectangle(nearSquare, kSquare + kSquareShift - kBackgroundShift, cv::Scalar(255), 12);
    visible &= nearSquare == 0;
    visible.colRange(kWidth - 12, kWidth).setTo(0);
    EXPECT_GT(meanWhere(c.certainty, visible), 0.8);

    // Background hidden under the moved square: its own patch is gone from the target.
    cv::Mat hidden = s.hidden.clone();
    cv::erode(hidden, hidden, cv::Mat(), cv::Point(-1, -1), 4);
    ASSERT_GT(cv::countNonZero(hidden), 500);
    EXPECT_LT(meanWhere(c.certainty, hidden), 0.25);
    EXPECT_LT(cv::countNonZero(hidden & (c.certainty >= 0.5)), cv::countNonZero(hidden) / 20);
    EXPECT_GT(meanWhere(c.occluded, hidden), 0.7 * 255);
    EXPECT_LT(meanWhere(c.occluded, visible), 0.05 * 255);

    // The rightmost columns' matches lie outside the target: certainty 0, occluded.
    for (int y = 0; y < kHeight; ++y) {
        EXPECT_EQ(c.certainty.at<float>(y, kWidth - 1), 0.0f);
        EXPECT_EQ(c.occluded.at<uchar>(y, kWidth - 1), 255);
    }
}

TEST_F(CertaintyOnTheScene, AWrongAreaIsUncertain)
{
    // A band of the background whose dense matches are 12 px off, as a wrong seed
    // would spread them; the raw field keeps the right ones.
    cv::Mat field = s.field.clone();
    const cv::Rect wrong(120, 20, 60, 40);
    for (int y = wrong.y; y < wrong.y + wrong.height; ++y)
        for (int x = wrong.x; x < wrong.x + wrong.width; ++x) field.at<cv::Vec4f>(y, x)[0] -= 12;
    const cv::Mat raw = rawDistances(m, s.field, sourceFeatures, targetFeatures);
    const Certainty c = computeCertainty(m.matcher, field, s.field, raw, cv::Mat(), sourceFeatures, targetFeatures, {});
    cv::Mat core = cv::Mat::zeros(kHeight, kWidth, CV_8U);
    core(cv::Rect(wrong.x + 5, wrong.y + 5, wrong.width - 10, wrong.height - 10)).setTo(255);
    EXPECT_LT(meanWhere(c.certainty, core), 0.2);
    // The same run again, on one thread or several, gives the same bits: the per-pixel
    // work's threads and the matcher's (its distances and the backward search).
    for (int threads : {1, 2, 3}) {
        m.matcher.setThreads(threads);
        const Certainty again =
            computeCertainty(m.matcher, field, s.field, raw, cv::Mat(), sourceFeatures, targetFeatures, {}, threads);
        EXPECT_TRUE(testsupport::sameBits(c.certainty, again.certainty)) << threads << " threads";
        EXPECT_TRUE(testsupport::sameBits(c.evidence, again.evidence)) << threads << " threads";
        EXPECT_TRUE(testsupport::sameBits(c.occluded, again.occluded)) << threads << " threads";
    }
    m.matcher.setThreads(1);
}

// Where a visible part's own matches are lost (here: sent outside the target), the
// hidden matches are the only ones landing on its place in the target, and the
// inverted field takes them. Their backward distance is high, so the backward search
// runs there, brings the visible part's motion in from around, and opens their cycles.
TEST_F(CertaintyOnTheScene, TheBackwardSearchFindsTheOwnerOfAPlaceOnlyHiddenMatchesReach)
{
    cv::Mat field = s.field.clone();
    const cv::Range lost(kSquare.x + 10, kSquare.x + 30);  // columns of the square
    for (int y = kSquare.y; y < kSquare.y + kSquare.height; ++y)
        for (int x = lost.start; x < lost.end; ++x) field.at<cv::Vec4f>(y, x)[0] = -100;
    const Certainty c = computeCertainty(m.matcher, field, field, rawDistances(m, field, sourceFeatures, targetFeatures),
                                         cv::Mat(), sourceFeatures, targetFeatures, {});
    cv::Mat channel[kEvidenceChannels];
    cv::split(c.evidence, channel);
    // The background pixels that land where the lost columns are in the target.
    cv::Mat reached = cv::Mat::zeros(kHeight, kWidth, CV_8U);
    const int from = lost.start + kSquareShift.x - kBackgroundShift.x, to = lost.end + kSquareShift.x - kBackgroundShift.x;
    reached(cv::Rect(from + 3, kSquare.y + 3, to - from - 6, kSquare.height - 6)).setTo(255);
    reached &= s.hidden;
    ASSERT_GT(cv::countNonZero(reached), 300);
    const cv::Mat open = channel[0] > std::log1p(kCycleClosed);  // log(1 + cycle error)
    EXPECT_GT(cv::countNonZero(open & reached), 0.9 * cv::countNonZero(reached));
}

// The patch distances are measured on a grid of every kDistanceStep-th pixel and row:
// they still place a wrong area to within that step, on every side of it.
TEST_F(CertaintyOnTheScene, PatchDistancesPlaceAWrongAreaToWithinTheGridStep)
{
    cv::Mat field = s.field.clone();
    const cv::Rect wrong(141, 11, 37, 23);  // odd corners, clear of the square and what it hides
    for (int y = wrong.y; y < wrong.y + wrong.height; ++y)
        for (int x = wrong.x; x < wrong.x + wrong.width; ++x) field.at<cv::Vec4f>(y, x)[0] -= 12;
    const Certainty c = computeCertainty(m.matcher, field, s.field, rawDistances(m, s.field, sourceFeatures, targetFeatures),
                                         cv::Mat(), sourceFeatures, targetFeatures, {});
    cv::Mat channel[kEvidenceChannels];
    cv::split(c.evidence, channel);
    const cv::Mat& distance = channel[13];  // the patch distance / 85
    const int step = kDistanceStep;
    const cv::Rect core(wrong.x + step, wrong.y + step, wrong.width - 2 * step, wrong.height - 2 * step);
    double low, high;
    cv::minMaxLoc(distance(core), &low, &high);
    EXPECT_GT(low, 20.0 / 85);  // a random texture 12 px off differs in many tests
    // The ring from `step` to `step` + 3 pixels outside: right matches (of a scale near 1,
    // up to 7 tests apart).
    cv::Mat ring = cv::Mat::zeros(distance.size(), CV_8U);
    ring(cv::Rect(wrong.x - step - 3, wrong.y - step - 3, wrong.width + 2 * step + 6, wrong.height + 2 * step + 6)).setTo(255);
    ring(cv::Rect(wrong.x - step + 1, wrong.y - step + 1, wrong.width + 2 * step - 2, wrong.height + 2 * step - 2)).setTo(0);
    cv::minMaxLoc(distance, &low, &high, nullptr, nullptr, ring);
    EXPECT_LE(high, 10.0 / 85);
}

// Sizes whose interior is odd, or smaller than the evidence windows, or a single
// pixel: the distances are measured on every second pixel of every second row, and
// every pixel still gets its evidence. A field that shifts a textured image by a
// few pixels, as the one motion model does, is right wherever its match stays
// inside the target.
TEST(Certainty, EverySizeGetsItsEvidence)
{
    const cv::Point shift(2, 1);
    const cv::Size sizes[] = {{201, 151}, {200, 151}, {41, 36}, {12, 9}, {7, 7}};
    for (const cv::Size& size : sizes) {
        SCOPED_TRACE(testing::Message() << size.width << " x " << size.height);
        const cv::Mat image = texture(5);
        const cv::Mat source = image(cv::Rect(20, 20, size.width, size.height)).clone();
        const cv::Mat target = image(cv::Rect(20 + shift.x, 20 + shift.y, size.width, size.height)).clone();
        cv::Mat field(size, CV_32FC4);
        for (int y = 0; y < size.height; ++y)
            for (int x = 0; x < size.width; ++x)
                field.at<cv::Vec4f>(y, x) = cv::Vec4f(static_cast<float>(x - shift.x), static_cast<float>(y - shift.y), 50, 0);
        Matcher m;
        cv::Mat sourceFeatures, targetFeatures;
        m.matcher.computeFeatures(source, sourceFeatures);
        m.matcher.computeFeatures(target, targetFeatures);
        MotionModel motion;
        motion.map = cv::Matx33d(1, 0, -shift.x, 0, 1, -shift.y, 0, 0, 1);
        const Certainty c = computeCertainty(m.matcher, field, field, rawDistances(m, field, sourceFeatures, targetFeatures),
                                             cv::Mat(), sourceFeatures, targetFeatures, {motion});
        ASSERT_EQ(c.certainty.size(), size);
        ASSERT_EQ(c.evidence.size(), size);
        EXPECT_TRUE(cv::checkRange(c.evidence));
        double low, high;
        cv::minMaxLoc(c.certainty, &low, &high);
        EXPECT_GE(low, 0.0);
        EXPECT_LE(high, 1.0);
        // The first columns and rows match outside the target.
        EXPECT_EQ(c.certainty.at<float>(0, 0), 0.0f);
        EXPECT_EQ(c.occluded.at<uchar>(0, 0), 255);
        if (size.width >= 40 && size.height >= 30) {
            const cv::Rect inner(8, 8, size.width - 16, size.height - 16);
            EXPECT_GT(cv::mean(c.certainty(inner))[0], 0.8);
        }
    }
}

// Any thread count gives the same bits: on sizes of fewer rows than a band per thread
// and of bands of unequal height, a field with a wrong area (pixels in doubt for the
// backward search) or that is its own raw field, with and without a mask and models.
// The threads share the per-pixel work, take the steps that go side by side, and
// measure the matcher's distances. The certainty is the model's of the evidence on
// rows of any length (the model takes several pixels at a time where it can).
TEST(Certainty, TheSameBitsOnAnyThreadCount)
{
    struct Case {
        cv::Size size;
        bool ownRaw, masked, modelled;
    };
    const Case cases[] = {
        {{201, 151}, false, true, true}, {{200, 150}, true, false, true}, {{97, 45}, false, false, false},
        {{41, 36}, false, true, true},   {{12, 9}, false, true, false},    {{7, 7}, true, false, true},
    };
    const cv::Point shift(2, 1);
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << c.size.width << " x " << c.size.height << (c.ownRaw ? ", own raw" : "")
                                        << (c.masked ? ", mask" : "") << (c.modelled ? ", models" : ""));
        const cv::Mat image = texture(9);
        const cv::Mat source = image(cv::Rect(20, 20, c.size.width, c.size.height)).clone();
        const cv::Mat target = image(cv::Rect(20 + shift.x, 20 + shift.y, c.size.width, c.size.height)).clone();
        cv::Mat right(c.size, CV_32FC4);
        for (int y = 0; y < c.size.height; ++y)
            for (int x = 0; x < c.size.width; ++x)
                right.at<cv::Vec4f>(y, x) =
                    cv::Vec4f(static_cast<float>(x - shift.x), static_cast<float>(y - shift.y), 50, 0);
        cv::Mat field = right.clone();
        const cv::Rect wrong(c.size.width / 3, c.size.height / 4, c.size.width / 3, c.size.height / 2);
        for (int y = wrong.y; y < wrong.y + wrong.height; ++y)
            for (int x = wrong.x; x < wrong.x + wrong.width; ++x) field.at<cv::Vec4f>(y, x)[0] -= 12;
        const cv::Mat raw = c.ownRaw ? field : right;
        cv::Mat mask;
        if (c.masked) {
            mask.create(c.size, CV_8U);
            cv::RNG(3).fill(mask, cv::RNG::UNIFORM, 0, 256);
        }
        std::vector<MotionModel> models;
        if (c.modelled) {
            models.resize(2);
            models[0].map = cv::Matx33d(1, 0, -shift.x, 0, 1, -shift.y, 0, 0, 1);
            models[1].map = cv::Matx33d(0.99, 0.02, -14, -0.02, 0.99, -1, 0, 0, 1);
        }
        Matcher m;
        cv::Mat sourceFeatures, targetFeatures;
        m.matcher.computeFeatures(source, sourceFeatures);
        m.matcher.computeFeatures(target, targetFeatures);
        const cv::Mat distances = rawDistances(m, raw, sourceFeatures, targetFeatures);
        const Certainty one =
            computeCertainty(m.matcher, field, raw, distances, mask, sourceFeatures, targetFeatures, models, 1);
        // The certainty is the model's of the evidence it comes with (0 outside the target).
        cv::Mat modelled = certaintyOfEvidence(one.evidence);
        for (int y = 0; y < c.size.height; ++y)
            for (int x = 0; x < c.size.width; ++x) {
                const cv::Vec4f& e = field.at<cv::Vec4f>(y, x);
                if (!(e[0] >= 0 && e[0] <= c.size.width - 1 && e[1] >= 0 && e[1] <= c.size.height - 1))
                    modelled.at<float>(y, x) = 0;
            }
        EXPECT_TRUE(testsupport::sameBits(one.certainty, modelled));
        for (int threads : {2, 3, 5, 16}) {
            m.matcher.setThreads(threads);
            const Certainty many =
                computeCertainty(m.matcher, field, raw, distances, mask, sourceFeatures, targetFeatures, models, threads);
            EXPECT_TRUE(testsupport::sameBits(one.certainty, many.certainty)) << threads << " threads";
            EXPECT_TRUE(testsupport::sameBits(one.evidence, many.evidence)) << threads << " threads";
            EXPECT_TRUE(testsupport::sameBits(one.occluded, many.occluded)) << threads << " threads";
        }
    }
}

// The distance to the nearest model's prediction on every vector path, against the
// plain way: each model's point, std::hypot of the difference, the least below
// kModelFar. Rows of lengths around the vectors' width; models that move, turn and
// scale, a perspective whose weight vanishes inside the field, and matches exactly a
// whole or half pixel off a prediction (whose roots round as they are), not a number
// or very far off.
TEST(Certainty, ModelDistancesAreTheNearestPredictionsOnEveryPath)
{
    std::vector<MotionModel> models(4);
    models[0].map = cv::Matx33d(1, 0, 3, 0, 1, -2, 0, 0, 1);
    models[1].map = cv::Matx33d(0.98, -0.17, 12.5, 0.17, 0.98, -4.25, 0, 0, 1);
    models[2].map = cv::Matx33d(1.1, 0.01, -7, -0.02, 0.93, 6, 0.004, -0.003, 0.6);  // weight 0 near x + y / 4 = -150
    models[3].map = cv::Matx33d(1, 0, 3.5, 0, 1, -2, 0, 0, 1);
    const cv::Size sizes[] = {{37, 5}, {8, 3}, {3, 2}, {64, 9}, {203, 41}};
    for (const cv::Size& size : sizes) {
        SCOPED_TRACE(testing::Message() << size.width << " x " << size.height);
        cv::Mat field(size, CV_32FC4);
        cv::RNG rng(size.width * 7 + size.height);
        for (int y = 0; y < size.height; ++y)
            for (int x = 0; x < size.width; ++x) {
                // Near the first model's point, off by up to 6 px, or exactly a whole or
                // half pixel off it.
                cv::Vec4f e(static_cast<float>(x + 3 + rng.uniform(-6.0, 6.0)),
                            static_cast<float>(y - 2 + rng.uniform(-6.0, 6.0)), 50, 0);
                if ((x + y) % 5 == 0)
                    e[0] = static_cast<float>(x + 3), e[1] = static_cast<float>(y - 2 + ((x / 5) % 3) * 0.5);
                if ((x * 3 + y) % 23 == 0) e[0] = std::numeric_limits<float>::quiet_NaN();
                if ((x + 2 * y) % 29 == 0) e[1] = 1e30f;
                field.at<cv::Vec4f>(y, x) = e;
            }
        // Shifted so that the perspective's weight crosses zero inside the field.
        std::vector<MotionModel> shifted = models;
        shifted[2].map(2, 2) = 0.6 - 0.004 * (size.width / 2) + 0.003 * (size.height / 2);
        for (const std::vector<MotionModel>& set : {models, shifted, std::vector<MotionModel>{}}) {
            cv::Mat expected(size, CV_32F);
            for (int y = 0; y < size.height; ++y)
                for (int x = 0; x < size.width; ++x) {
                    const cv::Vec4f& e = field.at<cv::Vec4f>(y, x);
                    float nearest = kModelFar;
                    for (const MotionModel& model : set) {
                        const cv::Matx33d& m = model.map;
                        const double w = m(2, 0) * x + m(2, 1) * y + m(2, 2);
                        if (!(std::fabs(w) > 1e-9)) continue;
                        const double d = std::hypot(e[0] - (m(0, 0) * x + m(0, 1) * y + m(0, 2)) / w,
                                                    e[1] - (m(1, 0) * x + m(1, 1) * y + m(1, 2)) / w);
                        if (d < nearest) nearest = static_cast<float>(d);
                    }
                    expected.at<float>(y, x) = nearest;
                }
            for (SimdPath path : {SimdPath::Plain, SimdPath::Avx2, SimdPath::Avx512}) {
                if (!simdPathSupported(path)) continue;
                EXPECT_TRUE(testsupport::sameBits(modelDistances(field, set, path), expected))
                    << simdPathName(path) << ", " << set.size() << " models";
            }
        }
    }
}

TEST_F(CertaintyOnTheScene, MatchesAMotionModelPredictsAreNearIt)
{
    const cv::Mat raw = rawDistances(m, s.field, sourceFeatures, targetFeatures);
    // One model: the background's shift. The square moves differently.
    MotionModel background;
    background.map = cv::Matx33d(1, 0, kBackgroundShift.x, 0, 1, kBackgroundShift.y, 0, 0, 1);
    cv::Mat field = s.field.clone();
    field.at<cv::Vec4f>(10, 50)[1] += 1;
    const Certainty c =
        computeCertainty(m.matcher, field, s.field, raw, cv::Mat(), sourceFeatures, targetFeatures, {background});
    const Certainty none = computeCertainty(m.matcher, s.field, s.field, raw, cv::Mat(), sourceFeatures, targetFeatures, {});
    cv::Mat channel[kEvidenceChannels], without[kEvidenceChannels];
    cv::split(c.evidence, channel);
    cv::split(none.evidence, without);
    const int last = kEvidenceChannels - 1;
    EXPECT_FLOAT_EQ(channel[last].at<float>(10, 10), 0.0f);  // background: on the model
    EXPECT_NEAR(channel[last].at<float>(10, 50), std::log1p(1.0f), 1e-4);   // one pixel off it
    EXPECT_NEAR(channel[last].at<float>(70, 75), std::log1p(5.0f), 1e-4);   // square: 30 px off, capped
    EXPECT_NEAR(without[last].at<float>(10, 10), std::log1p(5.0f), 1e-4);   // no model: as far as counts
}

// Keypoint proposals: the matches' scale and angle in the field's conventions, the
// index rounding, and the offer of candidates to a field (strictly better only).

#include "brindle/brindle.h"
#include "brindle/keypoint_proposals.h"
#include "brindle/parameters.h"
#include "test_matcher.h"

#include <gtest/gtest.h>
#include <opencv2/imgproc.hpp>

#include <algorithm>
#include <cmath>
#include <memory>
#include <vector>

using namespace brindle;

namespace {

cv::Mat texture(int width, int height, int seed)
{
    cv::Mat image(height, width, CV_8UC3);
    cv::RNG rng(seed);
    rng.fill(image, cv::RNG::UNIFORM, 0, 256);
    cv::GaussianBlur(image, image, cv::Size(0, 0), 2.5);
    cv::normalize(image, image, 0, 255, cv::NORM_MINMAX);
    return image;
}

float median(std::vector<float> values)
{
    std::nth_element(values.begin(), values.begin() + values.size() / 2, values.end());
    return values[values.size() / 2];
}

}  // namespace

TEST(KeypointProposals, MatchesCarryTheMotionInTheFieldsConventions)
{
    // The target is the source turned 30 degrees counter-clockwise (as seen) and
    // scaled by 1.25 about the centre.
    const cv::Mat source = texture(320, 240, 5);
    const cv::Point2f centre(159.5f, 119.5f);
    const cv::Mat motion = cv::getRotationMatrix2D(centre, 30, 1.25);
    cv::Mat target;
    cv::warpAffine(source, target, motion, source.size(), cv::INTER_CUBIC, cv::BORDER_REFLECT);

    const std::vector<KeypointMatch> matches = matchKeypoints(source, target);
    ASSERT_GE(matches.size(), 30u);
    int right = 0;
    std::vector<float> angles, scales;
    for (const KeypointMatch& m : matches) {
        const double tx = motion.at<double>(0, 0) * m.source.x + motion.at<double>(0, 1) * m.source.y +
                          motion.at<double>(0, 2);
        const double ty = motion.at<double>(1, 0) * m.source.x + motion.at<double>(1, 1) * m.source.y +
                          motion.at<double>(1, 2);
        right += std::hypot(tx - m.target.x, ty - m.target.y) < 2;
        angles.push_back(m.angleIndex);
        scales.push_back(m.scaleIndex);
    }
    EXPECT_GE(right, 0.9 * matches.size());
    EXPECT_NEAR(angleDegrees(median(angles)), 30, 3);
    EXPECT_NEAR(scaleFactor(median(scales)), 1.25, 0.07);
    // Sorted by source position, so the list does not depend on the threads.
    EXPECT_TRUE(std::is_sorted(matches.begin(), matches.end(), [](const KeypointMatch& a, const KeypointMatch& b) {
        return a.source.y < b.source.y || (a.source.y == b.source.y && a.source.x < b.source.x);
    }));
    // With two threads the images are worked on side by side: the same list.
    const std::vector<KeypointMatch> sideBySide = matchKeypoints(source, target, 2);
    ASSERT_EQ(sideBySide.size(), matches.size());
    for (size_t i = 0; i < matches.size(); ++i) {
        EXPECT_EQ(sideBySide[i].source, matches[i].source);
        EXPECT_EQ(sideBySide[i].target, matches[i].target);
        EXPECT_EQ(sideBySide[i].scaleIndex, matches[i].scaleIndex);
        EXPECT_EQ(sideBySide[i].angleIndex, matches[i].angleIndex);
    }
}

TEST(KeypointProposals, IndicesRoundToTheNearestTableEntry)
{
    struct Case {
        double value;
        float scaleIndex;
    } scaleCases[] = {{kMinScale, 0}, {0.1, 0}, {10, kScales - 1}, {scaleFactor(50), 50}, {scaleFactor(73), 73}};
    for (const Case& c : scaleCases) EXPECT_EQ(scaleIndexOf(c.value), c.scaleIndex) << c.value;
    struct AngleCase {
        double degrees;
        float index;
    } angleCases[] = {{0, 0}, {29.6, 30}, {-1, 359}, {359.6, 0}, {725, 5}, {-360.2, 0}};
    for (const AngleCase& c : angleCases) EXPECT_EQ(angleIndexOf(c.degrees), c.index) << c.degrees;
}

TEST(KeypointProposals, CandidatesAroundAKeypointFollowItsAxesAndLevel)
{
    KeypointMatch m;
    m.source = cv::Point2f(40, 30);
    m.target = cv::Point2f(100, 60);
    m.scaleIndex = scaleIndexOf(1.0);
    m.angleIndex = 90;
    const cv::Size full(200, 100);
    // At half size, around the keypoint's pixel (19.75, 14.75) -> (20, 15).
    const std::vector<Candidate> candidates =
        keypointCandidates({m}, full, full, cv::Size(100, 50), cv::Size(100, 50), 1);
    ASSERT_EQ(candidates.size(), 9u);
    const double s = scaleFactor(m.scaleIndex);
    for (const Candidate& c : candidates) {
        // Turned 90 degrees counter-clockwise: one pixel right goes one pixel up.
        const double du = c.pixel.x - 19.75, dv = c.pixel.y - 14.75;
        EXPECT_NEAR(c.entry[0], 49.75 + s * dv, 1e-3);
        EXPECT_NEAR(c.entry[1], 29.75 - s * du, 1e-3);
        EXPECT_EQ(c.entry[2], m.scaleIndex);
        EXPECT_EQ(c.entry[3], 90);
    }
}

TEST(KeypointProposals, OfferedCandidatesReplaceOnlyStrictlyBetterEntries)
{
    // The target is the source moved by (6, 4): a candidate with that motion is right.
    const cv::Mat source = texture(80, 60, 9);
    cv::Mat target;
    const cv::Mat shift = (cv::Mat_<double>(2, 3) << 1, 0, 6, 0, 1, 4);
    cv::warpAffine(source, target, shift, source.size(), cv::INTER_NEAREST, cv::BORDER_REFLECT);
    const std::unique_ptr<PatchMatch> made = testsupport::makeMatcher(1, 1);
    const PatchMatch& matcher = *made;
    cv::Mat sourceFeatures, targetFeatures, field(source.size(), CV_32FC4), distances;
    matcher.computeFeatures(source, sourceFeatures);
    matcher.computeFeatures(target, targetFeatures);
    const float unit = scaleIndexOf(1.0);
    for (int y = 0; y < field.rows; ++y)
        for (int x = 0; x < field.cols; ++x) field.at<cv::Vec4f>(y, x) = cv::Vec4f(x + 6, y + 24, unit, 0);
    matcher.computeANND(sourceFeatures, targetFeatures, field, distances);
    const cv::Mat before = field.clone();
    const float wrongCost = distances.at<float>(20, 30);

    const std::vector<Candidate> candidates = {
        {{30, 20}, cv::Vec4f(36, 24, unit, 0)},    // right: replaces
        {{31, 20}, cv::Vec4f(31, 40, unit, 0)},    // wrong: stays
        {{30, 20}, cv::Vec4f(30, 44, unit, 0)},    // wrong, after the right one at the same pixel: stays
        {{1, 1}, cv::Vec4f(7, 5, unit, 0)},        // in the border band: skipped
        {{40, 30}, cv::Vec4f(46, 54, unit, 0)}};   // the entry itself: not strictly better
    EXPECT_EQ(offerCandidates(matcher, sourceFeatures, targetFeatures, candidates, field, distances), 1);
    EXPECT_EQ(field.at<cv::Vec4f>(20, 30), cv::Vec4f(36, 24, unit, 0));
    EXPECT_LE(distances.at<float>(20, 30), 2);  // the nearest scale index is 0.995, not 1
    EXPECT_GT(wrongCost, 10);
    EXPECT_EQ(cv::norm(field, before, cv::NORM_INF), 20);  // only that entry changed, by 20 in y
    cv::Mat check;
    matcher.computeANND(sourceFeatures, targetFeatures, field, check);
    EXPECT_EQ(cv::norm(check, distances, cv::NORM_INF), 0);  // the distances follow the field
}

// Many candidates, several at most pixels and some close to each other, give the
// same field, distances and count on one thread or several (each thread takes a
// share of the pixels), with the source's outcomes given or found per pixel.
TEST(KeypointProposals, OfferedCandidatesGiveTheSameFieldOnAnyThreadCount)
{
    const cv::Mat source = texture(120, 90, 4);
    cv::Mat target;
    const cv::Mat shift = (cv::Mat_<double>(2, 3) << 1, 0, -5, 0, 1, 3);
    cv::warpAffine(source, target, shift, source.size(), cv::INTER_NEAREST, cv::BORDER_REFLECT);
    const std::unique_ptr<PatchMatch> matcher = testsupport::makeMatcher(1, 1);
    cv::Mat sourceFeatures, targetFeatures, start(source.size(), CV_32FC4), startDistances;
    matcher->computeFeatures(source, sourceFeatures);
    matcher->computeFeatures(target, targetFeatures);
    const float unit = scaleIndexOf(1.0);
    cv::RNG rng(12);
    for (int y = 0; y < start.rows; ++y)
        for (int x = 0; x < start.cols; ++x)
            start.at<cv::Vec4f>(y, x) = cv::Vec4f(rng.uniform(0.f, 119.f), rng.uniform(0.f, 89.f), unit, 0);
    matcher->computeANND(sourceFeatures, targetFeatures, start, startDistances);
    // Near the true motion or anywhere, in a random order of pixels, up to four each.
    std::vector<Candidate> candidates;
    for (int k = 0; k < 12000; ++k) {
        const cv::Point p(rng.uniform(0, source.cols), rng.uniform(0, source.rows));
        const bool near = rng.uniform(0, 3) > 0;
        const float x = near ? p.x - 5 + rng.uniform(-2.f, 2.f) : rng.uniform(0.f, 119.f);
        const float y = near ? p.y + 3 + rng.uniform(-2.f, 2.f) : rng.uniform(0.f, 89.f);
        candidates.push_back({p, cv::Vec4f(x, y, unit + rng.uniform(-1, 2), static_cast<float>(rng.uniform(0, 3)))});
    }
    const cv::Mat outcomes = matcher->sourceOutcomes(sourceFeatures);

    cv::Mat oneField = start.clone(), oneDistances = startDistances.clone();
    const int replaced =
        offerCandidates(*matcher, sourceFeatures, targetFeatures, candidates, oneField, oneDistances, outcomes);
    EXPECT_GT(replaced, 1000);
    cv::Mat check;
    matcher->computeANND(sourceFeatures, targetFeatures, oneField, check);
    EXPECT_EQ(cv::norm(check, oneDistances, cv::NORM_INF), 0);  // the distances follow the field
    for (int threads : {1, 2, 3, 8})
        for (bool given : {true, false}) {
            matcher->setThreads(threads);
            cv::Mat field = start.clone(), distances = startDistances.clone();
            EXPECT_EQ(offerCandidates(*matcher, sourceFeatures, targetFeatures, candidates, field, distances,
                                      given ? outcomes : cv::Mat()),
                      replaced)
                << threads << " threads, outcomes " << given;
            EXPECT_EQ(cv::norm(field, oneField, cv::NORM_INF), 0) << threads << " threads, outcomes " << given;
            EXPECT_EQ(cv::norm(distances, oneDistances, cv::NORM_INF), 0) << threads << " threads, outcomes " << given;
        }
}

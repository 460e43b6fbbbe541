// Motion models: the entry a model predicts, the sequential robust fit of several
// motions among outliers, and the choice on the seed grid (adopted where the
// surrounding reliable matches support a model, untouched where they follow a motion
// no model explains).

#include "brindle/brindle.h"
#include "brindle/densify.h"
#include "brindle/motion_models.h"

#include <gtest/gtest.h>

#include <cmath>
#include <vector>

using namespace brindle;

namespace {

// Rotation by `degrees` counter-clockwise as seen and scale `s` about (cx, cy), then a shift.
cv::Matx33d similarity(double degrees, double s, double cx, double cy, double dx, double dy)
{
    const double a = degrees * CV_PI / 180, A = s * std::cos(a), B = s * std::sin(a);
    return cv::Matx33d(A, B, cx + dx - A * cx - B * cy, -B, A, cy + dy + B * cx - A * cy, 0, 0, 1);
}

const cv::Matx33d kPlane(0.9, -0.15, 30, 0.12, 1.05, -10, 4e-4, -2e-4, 1);  // a plane seen in perspective

cv::Point2f mapped(const cv::Matx33d& m, const cv::Point2f& p)
{
    const cv::Vec3d q = m * cv::Vec3d(p.x, p.y, 1);
    return cv::Point2f(static_cast<float>(q[0] / q[2]), static_cast<float>(q[1] / q[2]));
}

double largestError(const cv::Matx33d& a, const cv::Matx33d& b, const cv::Rect& area)
{
    double worst = 0;
    for (int y = area.y; y < area.y + area.height; y += 5)
        for (int x = area.x; x < area.x + area.width; x += 5) {
            const cv::Point2f p(static_cast<float>(x), static_cast<float>(y));
            worst = std::max(worst, cv::norm(mapped(a, p) - mapped(b, p)));
        }
    return worst;
}

// A plane over the whole 400 x 300 source, a small turned and scaled part, outliers.
std::vector<Correspondence> twoMotions(const cv::Matx33d& part)
{
    cv::RNG rng(7);
    std::vector<Correspondence> points;
    for (int i = 0; i < 400; ++i) {
        const cv::Point2f p(rng.uniform(0.f, 399.f), rng.uniform(0.f, 299.f));
        if (std::hypot(p.x - 300, p.y - 80) < 40) continue;
        const cv::Point2f noise(rng.gaussian(0.5), rng.gaussian(0.5));
        points.push_back({p, mapped(kPlane, p) + noise, 0, 0});
    }
    for (int i = 0; i < 60; ++i) {
        const double r = rng.uniform(0., 38.), a = rng.uniform(0., 2 * CV_PI);
        const cv::Point2f p(static_cast<float>(300 + r * std::cos(a)), static_cast<float>(80 + r * std::sin(a)));
        points.push_back({p, mapped(part, p), 0, 0});
    }
    for (int i = 0; i < 60; ++i)
        points.push_back({cv::Point2f(rng.uniform(0.f, 399.f), rng.uniform(0.f, 299.f)),
                          cv::Point2f(rng.uniform(0.f, 399.f), rng.uniform(0.f, 299.f)), 0, 0});
    return points;
}

}  // namespace

TEST(MotionModels, PredictedEntriesFollowTheJacobian)
{
    const MotionModel turned{similarity(40, 1.3, 200, 150, 10, -5), 0};
    for (const cv::Point2f p : {cv::Point2f(0, 0), cv::Point2f(123, 77), cv::Point2f(399, 299)}) {
        const cv::Vec4f e = predictedEntry(turned, p.x, p.y);
        const cv::Point2f t = mapped(turned.map, p);
        EXPECT_NEAR(e[0], t.x, 1e-3);
        EXPECT_NEAR(e[1], t.y, 1e-3);
        EXPECT_EQ(e[3], 40);
        EXPECT_NEAR(scaleFactor(e[2]), 1.3, 0.03);
    }
    // A homography: the local scale and angle change across the image; they are those
    // of the similarity closest to its Jacobian, here taken by finite differences.
    const MotionModel plane{kPlane, 0};
    for (const cv::Point2f p : {cv::Point2f(20, 20), cv::Point2f(380, 280)}) {
        const cv::Vec4f e = predictedEntry(plane, p.x, p.y);
        const cv::Point2f dx = (mapped(kPlane, p + cv::Point2f(0.01f, 0)) - mapped(kPlane, p)) * 100;
        const cv::Point2f dy = (mapped(kPlane, p + cv::Point2f(0, 0.01f)) - mapped(kPlane, p)) * 100;
        const double scale = std::sqrt(dx.x * dy.y - dy.x * dx.y);
        const double degrees = std::atan2(dy.x - dx.y, dx.x + dy.y) * 180 / CV_PI;
        const double turn = std::fmod(angleDegrees(e[3]) - degrees + 720 + 180, 360) - 180;
        EXPECT_NEAR(turn, 0, 1);
        EXPECT_NEAR(scaleFactor(e[2]), scale, 0.03);
    }
    EXPECT_NE(predictedEntry(plane, 20, 20)[2], predictedEntry(plane, 380, 280)[2]);

    // As candidates of a half-size level: model by model in row order, the entries in
    // the level's pixels, the same on any number of threads.
    const cv::Size full(400, 300), level(200, 150);
    const std::vector<Candidate> candidates = modelCandidates({turned, plane}, full, full, level, level, 3);
    ASSERT_EQ(candidates.size(), 2u * 67 * 50);
    const Candidate& last = candidates.back();
    EXPECT_EQ(last.pixel, cv::Point(198, 147));
    const cv::Vec4f atFull = predictedEntry(plane, 396.5, 294.5);
    EXPECT_NEAR(last.entry[0], (atFull[0] + 0.5) / 2 - 0.5, 1e-3);
    for (int threads : {2, 3, 16}) {
        const std::vector<Candidate> again = modelCandidates({turned, plane}, full, full, level, level, 3, threads);
        ASSERT_EQ(again.size(), candidates.size());
        for (size_t i = 0; i < again.size(); ++i)
            ASSERT_TRUE(again[i].pixel == candidates[i].pixel && again[i].entry == candidates[i].entry) << i;
    }
}

TEST(MotionModels, SequentialFitFindsThePlaneAndTheSmallPartAmongOutliers)
{
    const cv::Matx33d part = similarity(-70, 1.4, 300, 80, -20, 15);
    const std::vector<Correspondence> points = twoMotions(part);
    const std::vector<MotionModel> models = fitMotionModels(points, cv::Size(400, 300), 3);
    ASSERT_GE(models.size(), 2u);
    EXPECT_LT(largestError(models[0].map, kPlane, cv::Rect(0, 0, 400, 300)), 1.5);
    EXPECT_GE(models[0].support, 300);
    bool partFound = false;
    for (size_t m = 1; m < models.size(); ++m)
        partFound = partFound || largestError(models[m].map, part, cv::Rect(270, 50, 60, 60)) < 1.0;
    EXPECT_TRUE(partFound);

    // The same seed gives the same models, on any number of threads; another seed the
    // same motions.
    for (int threads : {1, 2, 3, 4, 16}) {
        const std::vector<MotionModel> again = fitMotionModels(points, cv::Size(400, 300), 3, threads);
        ASSERT_EQ(again.size(), models.size()) << threads << " threads";
        for (size_t m = 0; m < models.size(); ++m) {
            EXPECT_EQ(cv::norm(again[m].map, models[m].map, cv::NORM_INF), 0) << threads << " threads";
            EXPECT_EQ(again[m].support, models[m].support);
        }
    }
    const std::vector<MotionModel> other = fitMotionModels(points, cv::Size(400, 300), 99);
    ASSERT_GE(other.size(), 2u);
    EXPECT_LT(largestError(other[0].map, kPlane, cv::Rect(0, 0, 400, 300)), 1.5);
}

TEST(MotionModels, ModelNeedsEnoughCorrespondencesOrEnoughKeypointMatches)
{
    // One motion (turned and shrunk to 0.4, as an object found small in a scene),
    // sampled at `count` scattered points, all keypoint matches or all field matches.
    const cv::Matx33d motion = similarity(25, 0.4, 100, 80, 180, 40);
    struct Case {
        int count;
        bool keypoint;
        bool modelExpected;
    };
    const Case cases[] = {{kMinSupport - 1, false, false},
                          {kMinSupport, false, true},
                          {kMinKeypointSupport - 1, true, false},
                          {kMinKeypointSupport, true, true}};
    for (const Case& c : cases) {
        std::vector<Correspondence> points;
        for (int i = 0; i < c.count; ++i) {
            const cv::Point2f p(static_cast<float>(15 + (i * 37) % 170), static_cast<float>(10 + (i * 53) % 140));
            points.push_back({p, mapped(motion, p), 0, 0, c.keypoint});
        }
        const std::vector<MotionModel> models = fitMotionModels(points, cv::Size(200, 160), 1);
        SCOPED_TRACE(testing::Message() << c.count << (c.keypoint ? " keypoint" : " field") << " matches");
        ASSERT_EQ(models.size(), c.modelExpected ? 1u : 0u);
        if (!c.modelExpected) continue;
        EXPECT_LT(largestError(models[0].map, motion, cv::Rect(0, 0, 200, 160)), 0.5);
        EXPECT_EQ(models[0].keypointSupport, c.keypoint ? c.count : 0);
    }
}

TEST(MotionModels, KeypointModelSeedsWhereNoReliableMatchesJudge)
{
    // No reliable match anywhere (the mask is empty); the field is right on the left
    // half and wrong on the right half, where the model costs more than the field's
    // own (wrong) match in the top rows. A model that keypoint matches hold is
    // adopted where its distance is at most the pixel's own plus the tolerance; a
    // model without them changes nothing.
    const cv::Size size(240, 120);
    const cv::Matx33d motion = similarity(20, 0.5, 120, 60, 40, 20);
    const MotionModel held{motion, kMinKeypointSupport, kMinKeypointSupport};
    const MotionModel unheld{motion, kMinSupport, 0};
    cv::Mat field(size, CV_32FC4), distances(size, CV_32F), mask(size, CV_8U, cv::Scalar(0));
    for (int y = 0; y < size.height; ++y)
        for (int x = 0; x < size.width; ++x) {
            cv::Vec4f e = predictedEntry(held, x, y);
            if (x >= size.width / 2) e[0] += 30;
            field.at<cv::Vec4f>(y, x) = e;
            distances.at<float>(y, x) = x >= size.width / 2 && y < 30 ? 5.f : 20.f;
        }
    // The model's entry costs 10 everywhere.
    const GridDistances distancesOf = [](const cv::Mat&, const std::vector<cv::Point>& pixels) {
        return std::vector<float>(pixels.size(), 10.f);
    };
    const std::vector<cv::Point> grid = seedGrid(size);
    const cv::Size target(400, 200);
    const Adoption none = adoptModels({unheld}, field, distances, mask, grid, target, distancesOf);
    EXPECT_EQ(none.adopted, 0);
    EXPECT_EQ(cv::countNonZero(none.mask), 0);

    const Adoption adopted = adoptModels({held}, field, distances, mask, grid, target, distancesOf);
    int cheaperOwn = 0, taken = 0, inside = 0;
    for (const cv::Point& p : grid) {
        const cv::Vec4f predicted = predictedEntry(held, p.x, p.y);
        if (!(predicted[0] >= 0 && predicted[0] <= target.width - 1 && predicted[1] >= 0 &&
              predicted[1] <= target.height - 1))
            continue;
        ++inside;
        const bool keepsOwn = p.x >= size.width / 2 && p.y < 30;
        const cv::Vec4f& e = adopted.field.at<cv::Vec4f>(p);
        if (keepsOwn) {
            cheaperOwn += e == field.at<cv::Vec4f>(p) && adopted.mask.at<uchar>(p) == 0;
            continue;
        }
        taken += cv::norm(e - predicted) < 1e-4 && adopted.mask.at<uchar>(p) == 255;
    }
    EXPECT_GT(cheaperOwn, 0);
    EXPECT_EQ(taken + cheaperOwn, inside);
    EXPECT_EQ(adopted.adopted, taken);
}

TEST(MotionModels, AdoptedWhereTheSurroundingMatchesAgreeUntouchedWhereTheyDoNot)
{
    // Left half: the model's motion, with a block of reliable matches one period off
    // (repeated structure); right half: reliable matches of a motion no model has.
    // The matches vote by position: on a receding plane the search's scale can be
    // several steps from the one closest to the model's Jacobian (second case).
    for (const float scaleSteps : {0.f, 8.f}) {
        SCOPED_TRACE(testing::Message() << "left half's scales " << scaleSteps << " steps off the model's");
        const cv::Size size(240, 120);
        const MotionModel model{similarity(10, 1.1, 120, 60, 5, 3), 0};
        cv::Mat field(size, CV_32FC4), truth(size, CV_32FC4), distances(size, CV_32F, cv::Scalar(10));
        cv::Mat mask(size, CV_8U, cv::Scalar(240));
        for (int y = 0; y < size.height; ++y)
            for (int x = 0; x < size.width; ++x) {
                const bool left = x < size.width / 2;
                cv::Vec4f e = left ? predictedEntry(model, x, y) : cv::Vec4f(x + 25.f, static_cast<float>(y), 50, 0);
                if (left) e[2] += scaleSteps;
                truth.at<cv::Vec4f>(y, x) = e;
                if (left && x >= 30 && x < 45 && y >= 40 && y < 55) e[0] += 12;  // one period off
                field.at<cv::Vec4f>(y, x) = e;
            }
        // The patch distance stand-in: 4 per pixel away from the truth, at least 10.
        const GridDistances distancesOf = [&](const cv::Mat& f, const std::vector<cv::Point>& pixels) {
            std::vector<float> out;
            for (const cv::Point& p : pixels) {
                const cv::Vec4f& e = f.at<cv::Vec4f>(p);
                const cv::Vec4f& t = truth.at<cv::Vec4f>(p);
                out.push_back(10 + 4 * static_cast<float>(std::hypot(e[0] - t[0], e[1] - t[1])));
            }
            return out;
        };
        const std::vector<cv::Point> grid = seedGrid(size);
        const Adoption adopted = adoptModels({model}, field, distances, mask, grid, cv::Size(400, 200), distancesOf);
        for (int threads : {2, 3}) {
            const Adoption again =
                adoptModels({model}, field, distances, mask, grid, cv::Size(400, 200), distancesOf, threads);
            EXPECT_EQ(cv::norm(again.field, adopted.field, cv::NORM_INF), 0) << threads << " threads";
            EXPECT_EQ(cv::norm(again.distances, adopted.distances, cv::NORM_INF), 0) << threads << " threads";
            EXPECT_EQ(cv::norm(again.mask, adopted.mask, cv::NORM_INF), 0) << threads << " threads";
        }
        // With several models (the right half's among them), taken on the threads model by model.
        const std::vector<MotionModel> several = {model, {similarity(10, 1.1, 120, 60, 17, 3), 0},
                                                  {similarity(0, 1, 0, 0, 25, 0), 0},
                                                  {similarity(-5, 0.9, 120, 60, 5, -9), 0}, {similarity(20, 1.2, 60, 60, 0, 0), 0}};
        const Adoption severalOne = adoptModels(several, field, distances, mask, grid, cv::Size(400, 200), distancesOf);
        EXPECT_GT(severalOne.adopted, adopted.adopted);
        for (int threads : {2, 3, 4}) {
            const Adoption again =
                adoptModels(several, field, distances, mask, grid, cv::Size(400, 200), distancesOf, threads);
            EXPECT_EQ(cv::norm(again.field, severalOne.field, cv::NORM_INF), 0) << threads << " threads";
            EXPECT_EQ(cv::norm(again.distances, severalOne.distances, cv::NORM_INF), 0) << threads << " threads";
            EXPECT_EQ(cv::norm(again.mask, severalOne.mask, cv::NORM_INF), 0) << threads << " threads";
            EXPECT_EQ(again.adopted, severalOne.adopted) << threads << " threads";
        }
        int fixed = 0, wrongBlock = 0, rightChanged = 0;
        for (const cv::Point& p : grid) {
            const cv::Vec4f& e = adopted.field.at<cv::Vec4f>(p);
            if (p.x >= 30 && p.x < 45 && p.y >= 40 && p.y < 55) {
                ++wrongBlock;
                fixed += std::hypot(e[0] - truth.at<cv::Vec4f>(p)[0], e[1] - truth.at<cv::Vec4f>(p)[1]) < 0.01;
            }
            if (p.x >= size.width / 2 + 20) rightChanged += e != field.at<cv::Vec4f>(p);
        }
        EXPECT_EQ(fixed, wrongBlock);
        EXPECT_EQ(rightChanged, 0);
        EXPECT_GT(adopted.adopted, 0);
        // Adopted pixels are sure seeds.
        EXPECT_EQ(adopted.mask.at<uchar>(45, 33), 255);
    }
}

TEST(MotionModels, SplitVotesOnRepeatedStructureFallBackToTheKeypointModel)
{
    // Left half: the keypoint-held model's motion, except a block where the reliable
    // matches are a period off to one side or the other, in alternate columns (no
    // motion holds a majority there); right half: a motion no model has. The images
    // decide where the votes split: the model costs what the wrong matches cost in the
    // block (repeated structure), and far more on the right half.
    const cv::Size size(240, 120);
    const MotionModel model{similarity(10, 1.1, 120, 60, 5, 3), 200, 40};
    cv::Mat field(size, CV_32FC4), truth(size, CV_32FC4), distances(size, CV_32F, cv::Scalar(10));
    cv::Mat mask(size, CV_8U, cv::Scalar(240));
    const cv::Rect block(24, 24, 60, 60);
    for (int y = 0; y < size.height; ++y)
        for (int x = 0; x < size.width; ++x) {
            const bool left = x < size.width / 2;
            cv::Vec4f e = left ? predictedEntry(model, x, y) : cv::Vec4f(x + 25.f, static_cast<float>(y), 50, 0);
            truth.at<cv::Vec4f>(y, x) = e;
            if (block.contains(cv::Point(x, y))) e[0] += (x / 3) % 2 ? 12.f : -12.f;
            field.at<cv::Vec4f>(y, x) = e;
        }
    const GridDistances distancesOf = [&](const cv::Mat& f, const std::vector<cv::Point>& pixels) {
        std::vector<float> out;
        for (const cv::Point& p : pixels) {
            const cv::Vec4f& e = f.at<cv::Vec4f>(p);
            const cv::Vec4f& t = truth.at<cv::Vec4f>(p);
            const float off = static_cast<float>(std::hypot(e[0] - t[0], e[1] - t[1]));
            out.push_back(p.x < size.width / 2 ? 10.f : 10 + 4 * off);  // left: periodic, every shift costs alike
        }
        return out;
    };
    const Adoption adopted =
        adoptModels({model}, field, distances, mask, seedGrid(size), cv::Size(400, 200), distancesOf);
    int inBlock = 0, fixed = 0, rightChanged = 0;
    for (const cv::Point& p : seedGrid(size)) {
        const cv::Vec4f& e = adopted.field.at<cv::Vec4f>(p);
        if (block.contains(p)) {
            ++inBlock;
            fixed += std::hypot(e[0] - truth.at<cv::Vec4f>(p)[0], e[1] - truth.at<cv::Vec4f>(p)[1]) < 0.01;
        }
        if (p.x >= size.width / 2) rightChanged += e != field.at<cv::Vec4f>(p);
    }
    EXPECT_EQ(fixed, inBlock);
    EXPECT_EQ(rightChanged, 0);
}

TEST(MotionModels, FewInliersOnASmallPartGiveASimilarityManyOnAStretchedPlaneAnAffinity)
{
    // Correspondences within `radius` of the part's centre, off by up to `noise`
    // pixels; the model must hold over the whole part (twice as wide), where an
    // affinity bent to a few noisy points would be several pixels off at the rim.
    const cv::Matx33d turned = similarity(25, 0.4, 100, 80, 180, 40);
    const cv::Matx33d stretched(1.3, 0.1, 20, -0.05, 0.85, 10, 0, 0, 1);  // far more than the noise explains
    struct Case {
        const char* name;
        cv::Matx33d motion;
        int count;
        double radius, noise, tolerance;
    };
    const Case cases[] = {{"object found small, 9 matches", turned, 9, 30, 0.6, 1.5},
                          {"object found small, 14 matches", turned, 14, 30, 0.6, 1.5},
                          {"stretched plane, 60 matches", stretched, 60, 70, 0.6, 1.0}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        cv::RNG rng(11);
        std::vector<Correspondence> points;
        for (int i = 0; i < c.count; ++i) {
            const double r = c.radius * std::sqrt(rng.uniform(0., 1.)), a = rng.uniform(0., 2 * CV_PI);
            const cv::Point2f p(static_cast<float>(100 + r * std::cos(a)), static_cast<float>(80 + r * std::sin(a)));
            const cv::Point2f off(static_cast<float>(rng.uniform(-c.noise, c.noise)),
                                  static_cast<float>(rng.uniform(-c.noise, c.noise)));
            points.push_back({p, mapped(c.motion, p) + off, 0, 0, true});
        }
        const std::vector<MotionModel> models = fitMotionModels(points, cv::Size(200, 160), 1);
        ASSERT_FALSE(models.empty());
        EXPECT_LT(largestError(models[0].map, c.motion, cv::Rect(100 - 2 * 30, 80 - 2 * 30, 4 * 30, 4 * 30)),
                  c.tolerance);
    }
}

TEST(MotionModels, ObjectFoundSmallKeepsItsKeypointMotionAmongStrayFieldMatches)
{
    // The refit after the finest level of an object found small in a cluttered scene
    // (turned by 25 degrees and shrunk to 0.4; 256 x 192 source, the object a disc of
    // radius 86 about its centre): seven keypoint matches, nearly on one line, and the
    // few reliable field matches, wrong in scale and angle, some of them within a few
    // pixels of the object's motion. The model must hold over the whole object.
    // - Near the keypoints' line: an affinity bent to their errors of 1 to 2.4 pixels
    //   fits them closer than the true motion does, yet its stretch across the line,
    //   which only they determine, puts the object's rim 5 to 7 pixels off.
    // - A stray match 4.6 pixels off: a rough hypothesis that takes it in as its eighth
    //   inlier, three keypoints 2.5 pixels off, must not win over the close fit of the
    //   seven keypoints (only some of the fit's seeds draw such a hypothesis: 40 are tried).
    const std::vector<Correspondence> keypoints = {
        {{158.8f, 29.5f}, {317.5f, 116.7f}, 9, 23, true}, {{164.8f, 38.9f}, {321.3f, 119.2f}, 9, 25, true},
        {{162.9f, 44.0f}, {321.4f, 121.1f}, 8, 25, true}, {{110.2f, 131.3f}, {317.1f, 161.8f}, 9, 26, true},
        {{119.5f, 149.5f}, {323.6f, 166.9f}, 9, 30, true}, {{119.5f, 149.5f}, {323.6f, 166.9f}, 9, 33, true},
        {{117.7f, 172.4f}, {327.5f, 174.5f}, 0, 29, true}};
    struct Case {
        const char* name;
        std::vector<Correspondence> field;
    };
    const Case cases[] = {
        {"field matches near the keypoints' line",
         {{{132, 66}, {312.1f, 135.8f}, 25, 79}, {{132, 72}, {314.2f, 137.5f}, 19, 26},
          {{138, 78}, {316.3f, 136.8f}, 36, 78}, {{144, 78}, {315.3f, 144.2f}, 41, 162},
          {{138, 84}, {320.3f, 137.8f}, 29, 73}}},
        {"a stray field match at the inlier limit's edge",
         {{{150, 48}, {306.9f, 86.7f}, 52, 41}, {{156, 48}, {315.4f, 125.7f}, 36, 55},
          {{138, 60}, {309.2f, 102.6f}, 50, 45}, {{144, 60}, {313.4f, 98.4f}, 50, 45},
          {{144, 66}, {317.6f, 102.6f}, 50, 45}, {{186, 102}, {352.5f, 119.8f}, 27, 131},
          {{192, 102}, {350.2f, 117.1f}, 27, 131}}}};
    // The object's centre (127.5, 95.5) lands at (317.26, 145.74) in the target.
    const cv::Matx33d truth = similarity(25, 0.4, 127.5, 95.5, 317.26 - 127.5, 145.74 - 95.5);
    const cv::Rect inside(67, 35, 121, 121);  // the square inscribed in the object's disc
    for (const Case& c : cases) {
        std::vector<Correspondence> points = keypoints;
        points.insert(points.end(), c.field.begin(), c.field.end());
        for (std::uint32_t seed = 1; seed <= 40; ++seed) {
            SCOPED_TRACE(testing::Message() << c.name << ", seed " << seed);
            const std::vector<MotionModel> models = fitMotionModels(points, cv::Size(256, 192), seed);
            ASSERT_FALSE(models.empty());
            EXPECT_GE(models[0].keypointSupport, 7);
            EXPECT_LT(largestError(models[0].map, truth, inside), 1.5);
        }
    }
}

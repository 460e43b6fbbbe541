// Matcher: tables, features, patch geometry and distance, random start, search and
// the upsampling between levels.

#include "matcher/patch_match.h"
#include "straight_distance.h"
#include "test_matcher.h"
#include "test_support.h"

#include <gtest/gtest.h>
#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>

#include <cmath>
#include <cstdlib>
#include <limits>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

using namespace brindle;
using testsupport::makeMatcher;

namespace {

// A smooth but structured colour image, the same on every machine.
cv::Mat texturedImage(int width, int height, uint64 state = 7)
{
    // A local generator seeded from state keeps the picture independent of cv::theRNG() and of the
    // order in which tests run. The noise is drawn first and the discs continue the same stream,
    // so another image size also changes the discs.
    cv::RNG rng(state);
    cv::Mat noise(height, width, CV_8UC3);
    rng.fill(noise, cv::RNG::UNIFORM, 0, 256);
    cv::Mat smooth;
    cv::GaussianBlur(noise, smooth, cv::Size(5, 5), 1.2);
    // The discs are drawn after the blur, so their outlines stay hard while the ground is smooth.
    // The upper bound of uniform is exclusive, which gives radii 3 to 11, and a disc reaching over
    // the border is clipped.
    for (int i = 0; i < 6; ++i) {
        const cv::Point c(rng.uniform(0, width), rng.uniform(0, height));
        cv::circle(smooth, c, rng.uniform(3, 12),
                   cv::Scalar(rng.uniform(0, 256), rng.uniform(0, 256), rng.uniform(0, 256)), -1);
    }
    return smooth;
}

}  // namespace

// Half the patch is the integer quotient of its size by two: 3 for the 7 x 7 patch behind the 49
// samples, 4 for size 8. The second half replays the seeded stream and so fixes the order of the
// draws as well as their ranges.
TEST(PatchMatchTables, ParametersAndRandomTests)
{
    auto owner = makeMatcher(12345);
    PatchMatch& pm = *owner;
    EXPECT_EQ(pm.halfPatch(), 3);
    // The PatchMatch constructor takes a generator to draw its table of tests, so even a matcher
    // built only to read halfPatch() needs one.
    GlibcRandom random(1);
    MatcherOptions eight = pm.options();
    eight.patchSize = 8;
    PatchMatch even(eight, random);
    EXPECT_EQ(even.halfPatch(), 4);

    ASSERT_EQ(pm.randomTests().rows, 128);
    ASSERT_EQ(pm.randomTests().cols, 4);
    for (int i = 0; i < 128; ++i) {
        const uchar* t = pm.randomTests().ptr<uchar>(i);
        EXPECT_LT(t[0], 49);
        EXPECT_LT(t[1], 49);
        EXPECT_NE(t[0], t[1]);
        EXPECT_LT(t[2], 10);
        EXPECT_LT(t[3], 5);
    }

    // The tests are the first draws after seeding: p, q (redrawn while equal), t, c.
    std::srand(12345);
    // This replay needs std::rand() to give the same sequence as the matcher's generator. Only q
    // is redrawn on a tie with p, and each redraw uses up one more number, so a different way of
    // avoiding ties would shift every later row.
    for (int i = 0; i < 128; ++i) {
        const int p = std::rand() % 49;
        int q;
        do q = std::rand() % 49;
        while (q == p);
        const int t = std::rand() % 10, c = std::rand() % 5;
        const uchar* row = pm.randomTests().ptr<uchar>(i);
        ASSERT_EQ(cv::Vec4i(row[0], row[1], row[2], row[3]), cv::Vec4i(p, q, t, c)) << "row " << i;
    }
}

// The scales fit a geometric series from 0.33 towards 3, with index 100 left out. Index 50 is then
// 0.33 * sqrt(3 / 0.33) = 0.995, where even spacing would give 1.665. The exact comparisons at 0,
// 90 and 180 degrees matter to the geometry test, which relies on them for exact corners.
TEST(PatchMatchTables, AnglesAndScales)
{
    auto owner = makeMatcher(12345);
    PatchMatch& pm = *owner;
    EXPECT_EQ(pm.table().cosine(0), 1.0f);
    EXPECT_EQ(pm.table().sine(0), 0.0f);
    EXPECT_NE(pm.table().cosine(90), 0.0f);  // cos 90 degrees is a tiny float
    EXPECT_LT(std::fabs(pm.table().cosine(90)), 1e-7f);
    EXPECT_EQ(pm.table().sine(90), 1.0f);
    EXPECT_EQ(pm.table().cosine(180), -1.0f);
    EXPECT_EQ(pm.table().scale(0), 0.33f);
    EXPECT_NEAR(pm.table().scale(50), 0.995, 1e-3);
    EXPECT_NEAR(pm.table().scale(99), 2.9345, 1e-4);
    for (int i = 1; i < 100; ++i) EXPECT_GT(pm.table().scale(i), pm.table().scale(i - 1));
}

// A grey image without edges must give 128 in plane 1 and zero in planes 3 and 4. The step image
// then tells those two apart: plane 3 answers to changes along a row, plane 4 to changes along a
// column.
TEST(PatchMatchFeatures, UniformAndStepImages)
{
    auto owner = makeMatcher(12345);
    PatchMatch& pm = *owner;
    cv::Mat features(3, 3, CV_8UC1);  // replaced whatever it held
    pm.computeFeatures(cv::Mat(20, 30, CV_8UC3, cv::Scalar(90, 90, 90)), features);
    ASSERT_EQ(features.type(), CV_32FC(5));
    ASSERT_EQ(features.size(), cv::Size(30, 20));
    std::vector<cv::Mat> planes;
    cv::split(features, planes);
    double lo, hi;
    cv::minMaxLoc(planes[1], &lo, &hi);
    EXPECT_EQ(lo, 128);
    EXPECT_EQ(hi, 128);
    EXPECT_EQ(cv::countNonZero(planes[3]), 0);
    EXPECT_EQ(cv::countNonZero(planes[4]), 0);

    // The brightness jumps between columns 9 and 10 and is the same in every row, so plane 4 must
    // stay zero throughout.
    cv::Mat step(10, 20, CV_8UC3, cv::Scalar::all(0));
    step.colRange(10, 20).setTo(cv::Scalar::all(255));
    pm.computeFeatures(step, features);
    cv::split(features, planes);
    EXPECT_EQ(cv::countNonZero(planes[4]), 0);
    for (int x = 0; x < 20; ++x) {
        // Only the two columns touching the jump may respond, so the difference reaches one pixel
        // to each side. Columns 0 and 19 must stay zero too, which shows that the image border
        // adds no edge of its own.
        const bool nearStep = x == 9 || x == 10;
        EXPECT_EQ(cv::countNonZero(planes[3].col(x)) > 0, nearStep) << "column " << x;
    }
    EXPECT_GT(planes[3].at<float>(5, 9), 0);
}

// The corner (x0, y0) is where the patch's top left sample lands, three steps left of and three
// above the centre. Scale 40 is about 0.798, so at angle 0 the corner of a patch centred on (30,
// 20) lies at about (27.61, 17.61).
TEST(PatchMatchGeometry, TransformAtAngleZeroAndNinety)
{
    auto owner = makeMatcher(12345);
    PatchMatch& pm = *owner;
    const double s = pm.table().scale(40);
    TargetCoe t = pm.transformPatch(PatchCoe{30, 20, 40, 0});
    EXPECT_EQ(t.A, s);
    EXPECT_EQ(t.B, 0);
    EXPECT_EQ(t.x0, 30 - 3 * s);
    EXPECT_EQ(t.y0, 20 - 3 * s);

    // Going back three steps left now means 3 * s rows down, and three steps up means 3 * s
    // columns left, so the corner is at about (27.61, 22.39). The tolerances absorb the cosine of
    // 90 degrees, which is not exactly zero; the sine is exactly 1, so B can be compared exactly.
    t = pm.transformPatch(PatchCoe{30, 20, 40, 90});
    EXPECT_NEAR(t.A, 0, 1e-7);
    EXPECT_EQ(t.B, s);
    // One step right in the patch moves s rows up; one step down moves s columns right.
    EXPECT_NEAR(t.x0, 30 - 3 * s, 1e-6);
    EXPECT_NEAR(t.y0, 20 + 3 * s, 1e-6);
}

TEST(PatchMatchDistance, FootprintTest)
{
    auto owner = makeMatcher(12345);
    PatchMatch& pm = *owner;
    cv::Mat src, trg;
    pm.computeFeatures(texturedImage(40, 40, 1), src);
    pm.computeFeatures(texturedImage(50, 40, 2), trg);
    const int k = 50;
    // The reach is half the diagonal of the patch plus half a pixel: 0.995 * 1.414 * 3 + 0.5 =
    // 4.72. In a target 50 wide, centre 44 reaches 48.72, which rounds to the last column 49,
    // while centre 45 reaches 49.72, which rounds to 50 and is outside.
    const double rho = pm.table().scale(k) * std::sqrt(2.0) * 3 + 0.5;
    // Largest x with roundHalfUp(x + rho) = width - 1, and the next whole x.
    const double inside = std::floor(49 - rho + 0.5 - 1e-9);
    EXPECT_EQ(roundHalfUp(inside + rho), 49);
    EXPECT_LT(pm.patchDistance(src, 10, 10, trg, PatchCoe{inside, 20, k, 0}, 0), 128);
    EXPECT_EQ(roundHalfUp(inside + 1 + rho), 50);
    // The reach is applied whatever the angle. At angle 0 the samples of this patch end near
    // column 47.99, inside the target, yet the patch is refused with 128 because its circle
    // crosses the border.
    EXPECT_EQ(pm.patchDistance(src, 10, 10, trg, PatchCoe{inside + 1, 20, k, 0}, 0), 128);
    EXPECT_EQ(pm.patchDistance(src, 10, 10, trg, PatchCoe{1, 20, k, 0}, 0), 128);
    EXPECT_EQ(pm.patchDistance(src, 10, 10, trg, PatchCoe{20, 1, k, 0}, 0), 128);
}

TEST(PatchMatchDistance, IdenticalPatchesAndEarlyExit)
{
    auto owner = makeMatcher(12345);
    PatchMatch& pm = *owner;
    cv::Mat feat;
    pm.computeFeatures(texturedImage(40, 40, 3), feat);
    // Scale 1 does not occur in the table; an identical patch needs samples on the
    // pixel grid, so compare the source with itself through a table of scale 1.
    GlibcRandom random(12345);
    // The copy of the table differs in entry 50 alone, and the generator starts from the owner's
    // seed, so both matchers compare patches with the same tests.
    const PatchMatch unit(pm.options(), pm.table().withScale(50, 1.0f), random);
    EXPECT_EQ(unit.patchDistance(feat, 20, 20, feat, PatchCoe{20, 20, 50, 0}, 0), 0);

    // A far-off patch: full count, capped count, early exit just above the bound.
    const PatchCoe far{10, 30, 50, 0};
    // The expected count comes from straightPatchDistance rather than from the function under
    // test. It must exceed 5, or the bound of 3 further down might never be reached. The patch at
    // (10, 30) reaches only to 5.28 and 34.72, so it is counted and not refused with 128.
    const double full = straightPatchDistance(pm, feat, 20, 20, feat, far, 0);
    ASSERT_GT(full, 5);
    // A bound of 0 means no bound. Taken literally, it would end the count at the first differing
    // test and return 1.
    EXPECT_EQ(pm.patchDistance(feat, 20, 20, feat, far, 0), full);
    EXPECT_EQ(pm.patchDistance(feat, 20, 20, feat, far, 3), 4);      // bound 3 -> 4
    EXPECT_EQ(pm.patchDistance(feat, 20, 20, feat, far, 128), full);  // never exits
    // A counted distance stays at or below 85, so it cannot be confused with the 128 of a refused
    // patch.
    EXPECT_LE(full, 85);
}

// The interior of the 20 x 20 source is 3 to 16 in both directions, as 20 - 1 - 3 = 16, which
// leaves 14 x 14 pixels with a whole patch around them. The target has other dimensions, so mixing
// up the two sizes or width and height would show.
TEST(PatchMatchInit, RandomFieldOverTheInteriorOnly)
{
    auto owner = makeMatcher(5);
    PatchMatch& pm = *owner;
    cv::Mat src, trg, field(2, 2, CV_8U);
    pm.computeFeatures(texturedImage(20, 20, 6), src);
    pm.computeFeatures(texturedImage(31, 17, 7), trg);
    GlibcRandom random(777);
    pm.initializeNNF(src, trg, field, random);
    ASSERT_EQ(field.type(), CV_32FC4);
    ASSERT_EQ(field.size(), cv::Size(20, 20));
    for (int x = 0; x < 20; ++x) {
        for (int y = 0; y < 20; ++y) {
            const cv::Vec4f e = field.at<cv::Vec4f>(y, x);
            if (x < 3 || x > 16 || y < 3 || y > 16) {
                EXPECT_EQ(e, cv::Vec4f(0, 0, 0, 0));
            }
        }
    }
    // Column by column, top to bottom: column, row, scale, angle.
    std::srand(777);
    // Border pixels draw nothing; if they did, the replay would fall out of step at once. The
    // declarators below are evaluated from left to right, so the four draws match the channel
    // order.
    for (int x = 3; x <= 16; ++x) {
        for (int y = 3; y <= 16; ++y) {
            const int a = std::rand() % 31, b = std::rand() % 17, c = std::rand() % 100, d = std::rand() % 360;
            ASSERT_EQ(field.at<cv::Vec4f>(y, x), cv::Vec4f(a, b, c, d)) << x << "," << y;
        }
    }

    cv::Mat distances;
    pm.computeANND(src, trg, field, distances);
    ASSERT_EQ(distances.type(), CV_32F);
    for (int x = 0; x < 20; ++x)
        for (int y = 0; y < 20; ++y) {
            const float d = distances.at<float>(y, x);
            if (x < 3 || x > 16 || y < 3 || y > 16) {
                EXPECT_EQ(d, 0);
            } else {
                // Both outcomes are allowed because the start is random. The largest scale needs
                // 2.93 * 4.24 + 0.5 = 12.95 pixels on each side of the centre, more than a target
                // of 17 rows can give, so some entries may well be refused.
                EXPECT_TRUE((d >= 0 && d <= 85 && d == std::floor(d)) || d == 128);
            }
        }
}

TEST(PatchMatchInit, DistancesTruncateFractionalIndices)
{
    auto owner = makeMatcher(12345);
    PatchMatch& pm = *owner;
    cv::Mat src, trg;
    pm.computeFeatures(texturedImage(20, 20, 8), src);
    pm.computeFeatures(texturedImage(40, 40, 9), trg);
    // Only the scale and angle indices differ between the two fields: 4.9 and 10.99 must act as 4
    // and 10, where rounding would pick 5 and 11. The positions keep the same fractions in both
    // and are not truncated.
    cv::Mat fractional(20, 20, CV_32FC4, cv::Scalar(20.5, 19.25, 4.9, 10.99));
    cv::Mat whole(20, 20, CV_32FC4, cv::Scalar(20.5, 19.25, 4, 10));
    cv::Mat a, b;
    pm.computeANND(src, trg, fractional, a);
    pm.computeANND(src, trg, whole, b);
    EXPECT_EQ(testsupport::maxAbsDiff(a, b), 0);
    // Entries too close to the target border all cost 128.
    cv::Mat nearBorder(20, 20, CV_32FC4, cv::Scalar(0.5, 0.5, 50, 0));
    pm.computeANND(src, trg, nearBorder, a);
    // The count is 196 and not 400 because the three-pixel border of the source is never measured
    // and stays 0.
    EXPECT_EQ(cv::countNonZero(a == 128), 14 * 14);
}

// Source and target are the same image, so good matches exist and the search has room to improve.
// Both runs start from equal seeds and must end in equal fields, distances and directions.
TEST(PatchMatchSearch, ImprovesConsistentlyAndDeterministically)
{
    cv::Mat image = texturedImage(64, 48, 10);
    cv::Mat fields[2], dists[2], directions[2];
    for (int run = 0; run < 2; ++run) {
        auto owner = makeMatcher(2024, 4);
    PatchMatch& pm = *owner;
        GlibcRandom random(99);
        cv::Mat src, trg, direction;
        pm.computeFeatures(image, src);
        pm.computeFeatures(image, trg);
        pm.initializeNNF(src, trg, fields[run], random);
        pm.computeANND(src, trg, fields[run], dists[run]);
        // The mean includes the zero border, but so does the mean after the search, so the ratio
        // of the two is not affected.
        const double before = cv::mean(dists[run])[0];
        pm.searchNNF(src, trg, fields[run], dists[run], 0.0f, random, direction);
        // This assignment shares the pixels and copies nothing. The results of the first run
        // survive because direction is a new matrix in each turn of the loop.
        directions[run] = direction;
        EXPECT_EQ(pm.options().maxRadius, 64);  // clamped to the target's larger side, and kept
        EXPECT_LT(cv::mean(dists[run])[0], before / 2);

        // Every stored distance is the full distance of the stored entry, except
        // where a propagated position was rounded to float when it was stored (the
        // distance was taken at the exact double position).
        cv::Mat recomputed;
        pm.computeANND(src, trg, fields[run], recomputed);
        int rounded = 0;
        for (int y = 0; y < 48; ++y)
            for (int x = 0; x < 64; ++x) {
                if (recomputed.at<float>(y, x) == dists[run].at<float>(y, x)) continue;
                const cv::Vec4f e = fields[run].at<cv::Vec4f>(y, x);
                // Whole coordinates of this size are stored in a float without loss, so a
                // differing distance is accepted only where the column or the row has a fraction.
                // The integer quotient 3072 / 100 = 30 then limits such pixels to 29.
                ASSERT_FALSE(e[0] == std::floor(e[0]) && e[1] == std::floor(e[1])) << x << "," << y;
                ++rounded;
            }
        EXPECT_LT(rounded, 64 * 48 / 100);
        for (int y = 3; y < 45; ++y)
            for (int x = 3; x < 61; ++x) {
                const cv::Vec4f e = fields[run].at<cv::Vec4f>(y, x);
                ASSERT_EQ(e[2], std::floor(e[2]));
                ASSERT_LE(e[0], 63);
            }
    }
    EXPECT_EQ(testsupport::maxAbsDiff(fields[0], fields[1]), 0);
    EXPECT_EQ(testsupport::maxAbsDiff(dists[0], dists[1]), 0);

    EXPECT_EQ(testsupport::maxAbsDiff(directions[0], directions[1]), 0);
    // Multiplying by 50 spreads the codes 0 to 3 over 0, 50, 100 and 150, well within a byte, so
    // nothing saturates and a stray code would show as another value.
    const cv::Mat direction = directions[0] * 50;
    ASSERT_EQ(direction.type(), CV_8U);
    ASSERT_EQ(direction.size(), cv::Size(64, 48));
    for (int y = 0; y < 48; ++y)
        for (int x = 0; x < 64; ++x) {
            const int v = direction.at<uchar>(y, x);
            ASSERT_TRUE(v == 0 || v == 50 || v == 100 || v == 150) << v;
            if (x < 3 || y < 3 || x > 60 || y > 44) {
                ASSERT_EQ(v, 0);
            }
        }
    // Codes 3 and 1 must both occur; otherwise a direction picture left at zero would pass the
    // checks above.
    EXPECT_GT(cv::countNonZero(direction == 150), 0);
    EXPECT_GT(cv::countNonZero(direction == 50), 0);
}

// The two images differ, so the random entries are poor matches in truth. Only the zero in dist
// can keep the search from replacing them, which shows that it goes by the stored distance and
// does not measure again first.
TEST(PatchMatchSearch, ZeroCostPixelsAreLeftAlone)
{
    auto owner = makeMatcher(3, 4);
    PatchMatch& pm = *owner;
    GlibcRandom random(3);
    cv::Mat src, trg, field, direction;
    pm.computeFeatures(texturedImage(30, 30, 12), src);
    pm.computeFeatures(texturedImage(30, 30, 13), trg);
    pm.initializeNNF(src, trg, field, random);
    cv::Mat dist = cv::Mat::zeros(30, 30, CV_32F);  // every pixel claims a perfect match
    // The search writes into field in place, so the comparison needs a deep copy; a plain
    // assignment would change along with it.
    const cv::Mat before = field.clone();
    pm.searchNNF(src, trg, field, dist, 0.0f, random, direction);
    EXPECT_EQ(testsupport::maxAbsDiff(field, before), 0);
    EXPECT_EQ(cv::countNonZero(direction), 0);
}

// The search and the distances on 2 and 3 threads against one thread, bit for bit,
// the generator's state afterwards included: sizes with fewer interior columns than
// a wavefront block and down to one interior row, pass counts through every scan
// direction, steering, edge thresholds that switch the random search off for some
// pixels or all, and pixels that start at distance 0 (left alone, drawing nothing).
TEST(PatchMatchSearch, AnyThreadCountGivesTheSameBits)
{
    // One source and target size with its search settings. Each case is run on one, two and three
    // threads and compared with its own single-thread run.
    struct Case {
        int width, height, targetWidth, targetHeight;
        int passes;
        bool steer;
        float edgeThre;
        int zeroEvery;  // every zeroEvery-th pixel starts at distance 0; 0: none
    };
    // The interior leaves out three pixels on each side: 40 x 7 has a single interior row, 9 x 40
    // has three interior columns, and 33 x 9 has three rows. The passes run from 1 to 9, so some
    // runs stop partway through the cycle of scan directions.
    const Case cases[] = {
        {64, 48, 60, 44, 4, false, 0.0f, 0},   {64, 48, 70, 50, 6, true, 30.0f, 5},
        {20, 30, 40, 30, 5, false, 20.0f, 7},  {40, 7, 36, 20, 4, true, 0.0f, 3},
        {9, 40, 30, 30, 9, false, 10.0f, 0},   {33, 9, 33, 9, 3, false, 0.0f, 11},
        {50, 10, 45, 25, 1, true, 255.0f, 4},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << c.width << " x " << c.height << ", " << c.passes << " passes, steer "
                                        << c.steer << ", edge " << c.edgeThre << ", zeros " << c.zeroEvery);
        cv::Mat fields[3], distances[3], directions[3], startDistances[3];
        int nextNumber[3];
        // Everything is rebuilt from the same seeds for each thread count, so setThreads is the
        // only difference between the runs. The results for n threads are kept at index n - 1.
        for (int threads = 1; threads <= 3; ++threads) {
            auto pm = makeMatcher(77, c.passes);
            pm->setSteerGradients(c.steer);
            pm->setThreads(threads);
            cv::Mat src, trg, field, dist, direction;
            pm->computeFeatures(texturedImage(c.width, c.height, 31), src);
            pm->computeFeatures(texturedImage(c.targetWidth, c.targetHeight, 32), trg);
            GlibcRandom random(8);
            pm->initializeNNF(src, trg, field, random);
            pm->computeANND(src, trg, field, dist);
            // The distances are cloned before some are set to zero and the search rewrites them,
            // so the threading of computeANND is checked apart from that of the search.
            startDistances[threads - 1] = dist.clone();
            // The running index counts row by row: in a source 64 wide, i = 65 is row 1, column 1.
            // Border pixels are hit as well, but they are 0 already.
            if (c.zeroEvery > 0)
                for (int i = 0; i < dist.rows * dist.cols; i += c.zeroEvery) dist.at<float>(i / dist.cols, i % dist.cols) = 0;
            pm->searchNNF(src, trg, field, dist, c.edgeThre, random, direction);
            fields[threads - 1] = field;
            distances[threads - 1] = dist;
            directions[threads - 1] = direction;
            // The next number shows whether the run used up as many draws as the single-thread
            // run. A difference would change whatever is drawn from the same generator later, even
            // if this field came out equal.
            nextNumber[threads - 1] = random.next();
        }
        // Without this, a search that did nothing on any thread count would pass the comparisons
        // below.
        EXPECT_GT(cv::countNonZero(directions[0]), 0);
        for (int t = 1; t < 3; ++t) {
            SCOPED_TRACE(testing::Message() << t + 1 << " threads");
            EXPECT_EQ(testsupport::maxAbsDiff(startDistances[t], startDistances[0]), 0);
            EXPECT_EQ(testsupport::maxAbsDiff(fields[t], fields[0]), 0);
            EXPECT_EQ(testsupport::maxAbsDiff(distances[t], distances[0]), 0);
            EXPECT_EQ(testsupport::maxAbsDiff(directions[t], directions[0]), 0);
            EXPECT_EQ(nextNumber[t], nextNumber[0]);
        }
    }
}

// One value for the clamping test. It is given in the units of its channel, before division by
// that channel's range, and expected is what must come back in the same units.
struct ClampCase {
    float value;
    int channel;
    float expected;
};

TEST(PatchMatchSearch, GivenSourceOutcomesChangeNothing)
{
    // The distances of a field, of a list of its pixels (an odd count, repeats among
    // them) and the search, each from the outcomes the matcher works out itself and
    // from those given, on one thread and on two.
    for (int threads : {1, 2}) {
        SCOPED_TRACE(testing::Message() << threads << " threads");
        auto pm = makeMatcher(77, 4);
        // Steering is on only in the two-thread turn, so both settings are covered without running
        // all four combinations.
        pm->setSteerGradients(threads == 2);
        pm->setThreads(threads);
        cv::Mat src, trg, field;
        pm->computeFeatures(texturedImage(70, 50, 41), src);
        pm->computeFeatures(texturedImage(64, 56, 42), trg);
        GlibcRandom start(5);
        pm->initializeNNF(src, trg, field, start);
        // The outcomes are worked out from the source alone, so one set serves the field, the
        // pixel list and the search whatever target is used.
        const cv::Mat outcomes = pm->sourceOutcomes(src);
        cv::Mat own, given;
        pm->computeANND(src, trg, field, own);
        pm->computeANND(src, trg, field, given, outcomes);
        EXPECT_EQ(testsupport::maxAbsDiff(own, given), 0);

        std::vector<cv::Point> pixels;
        cv::RNG rng(3);
        // The exclusive upper bounds 67 and 47 keep the pixels within the interior of the 70 x 50
        // source, columns 3 to 66 and rows 3 to 46.
        for (int i = 0; i < 2501; ++i) pixels.emplace_back(rng.uniform(3, 67), rng.uniform(3, 47));
        EXPECT_EQ(pm->distancesAt(src, trg, field, pixels), pm->distancesAt(src, trg, field, pixels, outcomes));

        // Each search gets deep copies and a generator of its own with the same seed, because a
        // search changes its field, its distances and the generator's state.
        cv::Mat fields[2] = {field.clone(), field.clone()}, distances[2] = {own.clone(), own.clone()}, direction[2];
        GlibcRandom random[2] = {GlibcRandom(9), GlibcRandom(9)};
        pm->searchNNF(src, trg, fields[0], distances[0], 10.0f, random[0], direction[0]);
        // The first search leaves the radius cut to the target's larger side, 64. Raising it makes
        // the second search clamp it again, so both work with the same radius.
        pm->setMaxRadius(5000);
        pm->searchNNF(src, trg, fields[1], distances[1], 10.0f, random[1], direction[1], outcomes);
        EXPECT_EQ(testsupport::maxAbsDiff(fields[0], fields[1]), 0);
        EXPECT_EQ(testsupport::maxAbsDiff(distances[0], distances[1]), 0);
        EXPECT_EQ(testsupport::maxAbsDiff(direction[0], direction[1]), 0);
        EXPECT_EQ(random[0].next(), random[1].next());
    }
}

// Positions are clamped to the full size, 64 and 40, but indices to the last entry, 99 and 359.
// For example, 99.6 is stored as 0.996, comes back as 99.6 and is cut to 99. Fractions within the
// range are kept. A NaN fails every comparison, so the order in which the limits are tested
// matters; it must end at the upper one.
TEST(PatchMatchUpsampling, DenormalizeClampsEveryChannel)
{
    auto owner = makeMatcher(12345);
    PatchMatch& pm = *owner;
    // Only the size of this matrix is used, so its pixels are left unset.
    const cv::Mat target(40, 64, CV_32FC(5));
    const float nan = std::numeric_limits<float>::quiet_NaN();
    const ClampCase cases[] = {
        {-0.7f, 0, 0.0f}, {64.4f, 0, 64.0f}, {63.5f, 0, 63.5f}, {nan, 0, 64.0f},
        {-3.0f, 1, 0.0f}, {40.2f, 1, 40.0f}, {99.6f, 2, 99.0f}, {-2.0f, 3, 0.0f},
        {359.5f, 3, 359.0f}, {180.25f, 3, 180.25f},
    };
    for (const ClampCase& c : cases) {
        const float range[4] = {64, 40, 100, 360};
        cv::Mat field(1, 1, CV_32FC4, cv::Scalar(1, 1, 1, 1));
        field.at<cv::Vec4f>(0, 0)[c.channel] = c.value / range[c.channel];
        const cv::Mat denormalized = denormalizedField(field, target.size(), pm.table());
        EXPECT_FLOAT_EQ(denormalized.at<cv::Vec4f>(0, 0)[c.channel], c.expected)
            << "value " << c.value << " channel " << c.channel;
    }
}

// The values are drawn within the limits, so clamping changes none of them and any difference is
// float rounding. Near 360 neighbouring floats are about 0.00003 apart, which the tolerance of
// 0.0001 allows for.
TEST(PatchMatchUpsampling, NormalizeThenDenormalizeRoundTrips)
{
    auto owner = makeMatcher(12345);
    PatchMatch& pm = *owner;
    const cv::Mat target(40, 64, CV_32FC(5));
    cv::Mat field(5, 6, CV_32FC4);
    cv::RNG rng(3);
    for (int y = 0; y < 5; ++y)
        for (int x = 0; x < 6; ++x)
            field.at<cv::Vec4f>(y, x) = cv::Vec4f(rng.uniform(0.f, 64.f), rng.uniform(0.f, 40.f),
                                                  static_cast<float>(rng.uniform(0, 100)),
                                                  static_cast<float>(rng.uniform(0, 360)));
    const cv::Mat normalized = normalizedField(field, target.size(), pm.table());
    double hi;
    // The four channels are viewed as one, 5 rows of 24 values, because minMaxLoc looks for
    // extremes in single-channel data.
    cv::minMaxLoc(normalized.reshape(1), nullptr, &hi);
    EXPECT_LE(hi, 1.0);
    EXPECT_LT(testsupport::maxAbsDiff(denormalizedField(normalized, target.size(), pm.table()), field), 1e-4);
}

TEST(PatchMatchOptions, TheCheckNamesTheSettingThatCannotWork)
{
    // The starting options must pass the check themselves; otherwise a case below could be refused
    // for a reason other than the setting it spoils.
    const MatcherOptions run = matcherOptions(4, false);
    EXPECT_NO_THROW(run.check());
    // A setting name that must appear in the message, and a change that makes the setting
    // unusable. The lambdas capture nothing, so they convert to plain function pointers.
    struct Case {
        const char* setting;
        void (*spoil)(MatcherOptions&);
    };
    const Case cases[] = {
        {"scales", [](MatcherOptions& o) { o.scales = 0; }},
        {"minScale", [](MatcherOptions& o) { o.maxScale = o.minScale; }},
        {"angles", [](MatcherOptions& o) { o.angles = 0; }},
        {"minAngle", [](MatcherOptions& o) { o.maxAngle = o.minAngle; }},
        {"patchSize", [](MatcherOptions& o) { o.patchSize = 9; }},
        {"patchSize", [](MatcherOptions& o) { o.patchSize = 1; }},  // a test needs two samples
        {"iterations", [](MatcherOptions& o) { o.iterations = 0; }},
        {"maxRadius", [](MatcherOptions& o) { o.maxRadius = 0; }},
        {"radiusRatio", [](MatcherOptions& o) { o.radiusRatio = 1; }},
        {"samplesPerRadius", [](MatcherOptions& o) { o.samplesPerRadius = 0; }},
        {"threads", [](MatcherOptions& o) { o.threads = 0; }},
    };
    for (const Case& c : cases) {
        // A new copy for each case keeps the earlier changes from adding up, so the setting named
        // is the one just spoiled.
        MatcherOptions options = run;
        c.spoil(options);
        try {
            GlibcRandom random(1);
            // The options go through the constructor, which shows that a matcher cannot be built
            // from settings that fail the check. An exception of another type is not caught here
            // and fails the test.
            PatchMatch pm(options, random);
            ADD_FAILURE() << c.setting << " was accepted";
        } catch (const std::invalid_argument& e) {
            EXPECT_NE(std::string(e.what()).find(c.setting), std::string::npos) << e.what();
        }
    }
    // An options struct left empty is refused, not run with zero-sized tables.
    EXPECT_THROW(MatcherOptions().check(), std::invalid_argument);
}

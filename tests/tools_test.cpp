// Tests of the helper programs: make_demo_pair (demo input with ground truth) and
// brindle-score (end-point error of a field against a truth field).

#include "test_support.h"

#include <gtest/gtest.h>
#include <opencv2/core.hpp>
#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>
#include <opencv2/video.hpp>

#include <cmath>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <vector>

using testsupport::CommandResult;
using testsupport::ScratchDir;
using testsupport::fileExists;
using testsupport::programPath;
using testsupport::readFile;
using testsupport::runIn;
using testsupport::shellQuote;

namespace {

// GTEST_SKIP returns from the enclosing function, so this has to be a macro: inside a helper
// function it would leave only the helper and the test body would run on. The do/while wrapper
// makes each use a single statement.
#define SKIP_UNLESS_BUILT(name)                                                      \
    do {                                                                             \
        if (!fileExists(programPath(name))) GTEST_SKIP() << name << " is not built"; \
    } while (0)

// Only the program path is quoted. The args string is pasted in as it is, so callers write it the
// way a command line is typed, including quotes of their own where a word is empty, as in --image
// ''.
CommandResult runDemo(const std::string& workDir, const std::string& args)
{
    return runIn(workDir, shellQuote(programPath("make_demo_pair")) + " " + args);
}

// Works like runDemo: relative file names in args are looked up in workDir, which lets the tests
// pass bare names such as field.flo.
CommandResult runScore(const std::string& workDir, const std::string& args)
{
    return runIn(workDir, shellQuote(programPath("brindle-score")) + " " + args);
}

// key=value pairs of the "score ..." line; empty when the line is missing.
std::map<std::string, double> scoreLine(const std::string& out)
{
    // Values from every matching line land in the same map, so a repeated key keeps the last
    // value. The tests compare the map's size with an exact count, which catches both missing and
    // additional keys.
    std::map<std::string, double> values;
    std::istringstream lines(out);
    std::string line;
    while (std::getline(lines, line)) {
        // rfind with start position 0 can match only at the beginning of the line, so this is a
        // prefix test. Text that merely contains "score " further along is skipped.
        if (line.rfind("score ", 0) != 0) continue;
        // Drops the six characters of "score " so that the stream starts at the first pair. For
        // "score valid=12 mean=0.5" the words read are "valid=12" and "mean=0.5".
        std::istringstream words(line.substr(6));
        std::string word;
        while (words >> word) {
            const size_t eq = word.find('=');
            if (eq == std::string::npos) continue;
            // std::stod throws when the value does not start with a number, which the test then
            // reports as a failure by exception. Trailing characters after the number are ignored.
            values[word.substr(0, eq)] = std::stod(word.substr(eq + 1));
        }
    }
    return values;
}

// Unknown truth is stored as a huge component, so a pixel counts as known only if both components
// are at most 1e9 in size. Comparisons with NaN are false, so NaN is unknown too, as is infinity.
bool knownTruth(const cv::Vec2f& t) { return std::fabs(t[0]) <= 1e9f && std::fabs(t[1]) <= 1e9f; }

}  // namespace

// ---------------------------------------------------------------- make_demo_pair

TEST(MakeDemoPair, WritesFourFilesOfTheRightSizeAndIsDeterministic)
{
    SKIP_UNLESS_BUILT("make_demo_pair");
    // The region field is the expected last line of TestingImages.txt: first and last column, then
    // first and last row, at one and three quarters of each side. For 400 x 300 that is 100 300
    // and 75 225.
    struct Case {
        std::string args;
        int width, height;
        std::string region;
    };
    // The first case passes no options and so pins the default size. The second sets every
    // geometry option and uses another size, a negative angle and a scale below 1.
    const std::vector<Case> cases = {
        {"", 400, 300, "100 300 75 225"},
        {"--width 160 --height 120 --angle -20 --scale 0.8", 160, 120, "40 120 30 90"},
    };
    const std::vector<std::string> names = {"source.png", "target.png", "TestingImages.txt", "truth.flo"};
    for (const Case& c : cases) {
        SCOPED_TRACE("args: " + c.args);
        ScratchDir scratch("demo");
        // First run writes into a new nested folder, second into the current one.
        const CommandResult first = runDemo(scratch.path(), "--out a/b " + c.args);
        ASSERT_EQ(first.exitCode, 0) << first.err;
        const CommandResult second = runDemo(scratch.path(), c.args);
        ASSERT_EQ(second.exitCode, 0) << second.err;
        // Each file is compared byte for byte between the two runs, so even a change in the image
        // encoding from one run to the next would show up here.
        for (const std::string& name : names) {
            EXPECT_NE(first.out.find(name), std::string::npos) << "not reported: " << name;
            const std::string a = readFile(scratch.file("a/b/" + name));
            const std::string b = readFile(scratch.file(name));
            // Checked before the comparison because two empty strings are equal and would pass as
            // identical output.
            ASSERT_FALSE(a.empty()) << name;
            EXPECT_TRUE(a == b) << name << " differs between runs";
        }

        // IMREAD_UNCHANGED keeps the channels and depth stored in the file, so the type checks
        // below see what was written. IMREAD_COLOR would convert to three 8-bit channels and make
        // them pass for a grey image as well.
        const cv::Mat source = cv::imread(scratch.file("source.png"), cv::IMREAD_UNCHANGED);
        const cv::Mat target = cv::imread(scratch.file("target.png"), cv::IMREAD_UNCHANGED);
        const cv::Mat truth = cv::readOpticalFlow(scratch.file("truth.flo"));
        ASSERT_EQ(source.type(), CV_8UC3);
        ASSERT_EQ(target.type(), CV_8UC3);
        ASSERT_EQ(truth.type(), CV_32FC2);
        EXPECT_EQ(source.size(), cv::Size(c.width, c.height));
        EXPECT_EQ(target.size(), cv::Size(c.width, c.height));
        EXPECT_EQ(truth.size(), cv::Size(c.width, c.height));
        // The list is compared as a whole, so the order of the names, the region and the final
        // newline all matter.
        EXPECT_EQ(readFile(scratch.file("TestingImages.txt")), "source.png\ntarget.png\n" + c.region + "\n");

        // Enough structure to match on: many distinct colours and strong local detail.
        std::set<int> colours;
        // Each colour is packed into one integer, 8 bits per channel, so that the set counts
        // distinct colours. At 400 x 300 there are 120000 pixels and more than 30000 different
        // colours are required.
        for (auto it = source.begin<cv::Vec3b>(); it != source.end<cv::Vec3b>(); ++it)
            colours.insert(((*it)[0] << 16) | ((*it)[1] << 8) | (*it)[2]);
        EXPECT_GT(colours.size(), source.total() / 4);
        cv::Mat grey, edges;
        cv::cvtColor(source, grey, cv::COLOR_BGR2GRAY);
        // The result is kept in floating point because the Laplacian has negative values, which an
        // 8-bit result would clamp to zero. The absolute value is taken afterwards, so light and
        // dark detail count alike.
        cv::Laplacian(grey, edges, CV_32F);
        EXPECT_GT(cv::mean(cv::abs(edges))[0], 5.0);
    }
}

TEST(MakeDemoPair, QuarterTurnTruthMatchesTheWarpExactly)
{
    SKIP_UNLESS_BUILT("make_demo_pair");
    // With a 90 degree turn and scale 1 every known pixel lands on a whole pixel,
    // so the target there holds exactly the source colour. A counter-clockwise
    // turn (as seen in the picture, y down) about the centre c maps
    // (x, y) -> (cx + (y - cy), cy - (x - cx)).
    ScratchDir scratch("quarter");
    const CommandResult run = runDemo(scratch.path(), "--angle 90 --scale 1");
    ASSERT_EQ(run.exitCode, 0) << run.err;
    const cv::Mat3b source = cv::imread(scratch.file("source.png"), cv::IMREAD_COLOR);
    const cv::Mat3b target = cv::imread(scratch.file("target.png"), cv::IMREAD_COLOR);
    const cv::Mat2f truth = cv::readOpticalFlow(scratch.file("truth.flo"));
    ASSERT_EQ(truth.size(), source.size());
    // The centre lies between the outermost pixel centres: (199.5, 149.5) for 400 x 300. Both
    // coordinates end in .5, so the halves cancel in tx and ty and the results are whole numbers.
    const double cx = 0.5 * (source.cols - 1), cy = 0.5 * (source.rows - 1);
    int known = 0, wrongTruth = 0, wrongColour = 0;
    for (int y = 0; y < source.rows; ++y) {
        for (int x = 0; x < source.cols; ++x) {
            const double tx = cx + (y - cy), ty = cy - (x - cx);
            // Inside means within the range of pixel centres, 0 to size - 1. Pixel (50, 0) goes to
            // (50, 299) and stays in, while (0, 0) goes to (50, 349) and drops out below the
            // picture.
            const bool inside = tx >= 0 && ty >= 0 && tx <= source.cols - 1 && ty <= source.rows - 1;
            const cv::Vec2f t = truth(y, x);
            // A pixel must be known exactly when its match lies inside the target. A mismatch is
            // counted once and the rest skipped, since there is then no usable truth vector or no
            // valid target position to look up.
            if (knownTruth(t) != inside) {
                ++wrongTruth;
                continue;
            }
            if (!inside) continue;
            ++known;
            // Truth vectors are offsets, so the pixel's own position is added before comparing.
            // The tolerance covers the rounding of 32-bit floats.
            if (std::fabs(x + t[0] - tx) > 1e-3 || std::fabs(y + t[1] - ty) > 1e-3) ++wrongTruth;
            // The comparison is exact, without blur or interpolation. The indices are in range
            // because only inside pixels get here, and lround turns the whole-numbered doubles
            // into integers without truncating downwards.
            if (source(y, x) != target(static_cast<int>(std::lround(ty)), static_cast<int>(std::lround(tx))))
                ++wrongColour;
        }
    }
    EXPECT_EQ(known, 300 * 300);  // a 400 x 300 picture keeps its central 300 columns
    EXPECT_EQ(wrongTruth, 0);
    EXPECT_EQ(wrongColour, 0);
}

TEST(MakeDemoPair, TruthPointsToTheSameColourInTheTarget)
{
    SKIP_UNLESS_BUILT("make_demo_pair");
    // Sampling the target where the truth points must reproduce the source; the
    // rotation with the opposite sign must not.
    struct Case {
        double angle, scale;
    };
    // The cases mix both turning directions with enlarging and shrinking, and 135 degrees goes
    // beyond a quarter turn, where the cosine is negative.
    const std::vector<Case> cases = {{30, 1.25}, {-50, 0.8}, {135, 1.1}};
    for (const Case& c : cases) {
        std::ostringstream args;
        args << "--angle " << c.angle << " --scale " << c.scale;
        SCOPED_TRACE(args.str());
        ScratchDir scratch("colour");
        const CommandResult run = runDemo(scratch.path(), args.str());
        ASSERT_EQ(run.exitCode, 0) << run.err;
        // These two images are not const because they are blurred in place below.
        cv::Mat source = cv::imread(scratch.file("source.png"), cv::IMREAD_COLOR);
        cv::Mat target = cv::imread(scratch.file("target.png"), cv::IMREAD_COLOR);
        const cv::Mat2f truth = cv::readOpticalFlow(scratch.file("truth.flo"));
        // Blur away the fine noise so interpolation differences stay small.
        cv::GaussianBlur(source, source, cv::Size(0, 0), 2.0);
        // The target's blur width follows the scale so that both blurs cover the same piece of the
        // scene. At scale 1.25 a source sigma of 2 corresponds to 2.5 in the target.
        cv::GaussianBlur(target, target, cv::Size(0, 0), 2.0 * c.scale);

        const double cx = 0.5 * (source.cols - 1), cy = 0.5 * (source.rows - 1);
        // a and b are the entries of the scaled rotation. The true motion of an offset (dx, dy)
        // from the centre is (a dx + b dy, -b dx + a dy); reversing the signs of the b terms gives
        // the mirrored turn.
        const double a = c.scale * std::cos(c.angle * CV_PI / 180.0);
        const double b = c.scale * std::sin(c.angle * CV_PI / 180.0);
        // Builds a lookup position for every source pixel, either from the truth file or from the
        // mirrored turn, then samples the target there and averages the colour difference per
        // channel. Both variants share the sampling and masking code, so only the positions
        // differ.
        auto meanDifference = [&](bool mirrored) {
            cv::Mat1f mapX(truth.size()), mapY(truth.size());
            // The mask starts empty and is set only for usable pixels. Unknown pixels still get an
            // entry in the maps, but the mask keeps them out of the mean.
            cv::Mat1b use(truth.size(), uchar(0));
            for (int y = 0; y < truth.rows; ++y) {
                for (int x = 0; x < truth.cols; ++x) {
                    const cv::Vec2f t = truth(y, x);
                    float px = x + t[0], py = y + t[1];
                    if (mirrored) {  // where a clockwise turn would have put the pixel
                        const double dx = x - cx, dy = y - cy;
                        px = static_cast<float>(cx + a * dx - b * dy);
                        py = static_cast<float>(cy + b * dx + a * dy);
                    }
                    // Stay clear of the border fill.
                    if (knownTruth(t) && px >= 4 && py >= 4 && px <= truth.cols - 5 && py <= truth.rows - 5 &&
                        x >= 4 && y >= 4 && x <= truth.cols - 5 && y <= truth.rows - 5)
                        use(y, x) = 255;
                    mapX(y, x) = px;
                    mapY(y, x) = py;
                }
            }
            cv::Mat sampled, difference;
            // remap reads the target at (mapX, mapY) for each source pixel, so the result is laid
            // out like the source and the two can be subtracted directly.
            cv::remap(target, sampled, mapX, mapY, cv::INTER_LINEAR, cv::BORDER_CONSTANT);
            cv::absdiff(sampled, source, difference);
            return cv::mean(difference, use);
        };
        const cv::Scalar right = meanDifference(false);
        const cv::Scalar wrong = meanDifference(true);
        for (int ch = 0; ch < 3; ++ch) {
            EXPECT_LT(right[ch], 3.0) << "channel " << ch;
            // The limit grows with the correct map's own error: if that is 2, the mirrored map
            // must exceed 15. The added 5 keeps the test demanding when the correct error is close
            // to zero.
            EXPECT_GT(wrong[ch], 5.0 * right[ch] + 5.0) << "channel " << ch;
        }
    }
}

namespace {

// A motion of the demo scenes as documented in make_demo_pair's usage: rotation by
// `angle` degrees counter-clockwise as seen in the picture (y down) and scaling
// about (cx, cy), then a shift by (dx, dy).
struct Motion {
    // The shift is applied after the turn and scaling, so the centre itself moves to (cx + dx, cy
    // + dy). With a zero shift the centre stays fixed, which the inverse used in the photo test
    // depends on.
    double cx, cy, angle, scale, dx, dy;
    cv::Point2d operator()(cv::Point2d p) const
    {
        // With y pointing down, a counter-clockwise turn has +b in x and -b in y. At 90 degrees
        // and scale 1, a is 0 and b is 1, so a point 10 to the right of the centre moves to 10
        // above it.
        const double a = scale * std::cos(angle * CV_PI / 180.0), b = scale * std::sin(angle * CV_PI / 180.0);
        const double x = p.x - cx, y = p.y - cy;
        return {cx + dx + a * x + b * y, cy + dy - b * x + a * y};
    }
};

// The rim itself counts as inside: callers test rim(p) <= 0. The absolute value of rim gives the
// distance to the edge from either side.
struct Disc {
    cv::Point2d centre;
    double radius;
    // Signed distance of p from the rim: negative inside.
    double rim(cv::Point2d p) const { return std::hypot(p.x - centre.x, p.y - centre.y) - radius; }
};

// Mean absolute colour difference between the source and the target sampled at
// `where` (source-sized maps), both blurred alike, over the pixels of `use`.
cv::Scalar sampledDifference(const cv::Mat& source, const cv::Mat& target, const cv::Mat1f& mapX,
                             const cv::Mat1f& mapY, const cv::Mat1b& use)
{
    // The target is first brought into the source's layout and then blurred, so one sigma suits
    // both images whatever the scale.
    cv::Mat sampled, a, b, difference;
    cv::remap(target, sampled, mapX, mapY, cv::INTER_LINEAR, cv::BORDER_REPLICATE);
    // The blur mixes in neighbours, so a pixel of the mask is affected by positions around it that
    // may be sampled wrongly. Callers therefore keep the mask 8 pixels, four sigmas, away from
    // rims, borders and unknown areas.
    cv::GaussianBlur(sampled, a, cv::Size(0, 0), 2.0);
    cv::GaussianBlur(source, b, cv::Size(0, 0), 2.0);
    cv::absdiff(a, b, difference);
    return cv::mean(difference, use);
}

}  // namespace

TEST(MakeDemoPair, MultiMotionTruthFollowsEachLayer)
{
    SKIP_UNLESS_BUILT("make_demo_pair");
    struct Case {
        int width, height;
    };
    // One landscape and one portrait size, because the disc radius depends on the shorter side: 60
    // pixels at 400 x 300 and 48 at 240 x 320.
    for (const Case& c : std::vector<Case>{{400, 300}, {240, 320}}) {
        const std::string args =
            "--scene multi --width " + std::to_string(c.width) + " --height " + std::to_string(c.height);
        SCOPED_TRACE(args);
        ScratchDir scratch("multi");
        const CommandResult run = runDemo(scratch.path(), args);
        ASSERT_EQ(run.exitCode, 0) << run.err;
        EXPECT_NE(run.out.find("truth_mask.png"), std::string::npos);
        // A second run into a subfolder leaves the first run's files in place for the byte
        // comparison.
        ASSERT_EQ(runDemo(scratch.path(), "--out again " + args).exitCode, 0);
        for (const std::string name : {"source.png", "target.png", "truth.flo", "truth_mask.png"})
            EXPECT_TRUE(readFile(scratch.file(name)) == readFile(scratch.file("again/" + name))) << name;

        const cv::Mat source = cv::imread(scratch.file("source.png"), cv::IMREAD_COLOR);
        const cv::Mat target = cv::imread(scratch.file("target.png"), cv::IMREAD_COLOR);
        const cv::Mat2f truth = cv::readOpticalFlow(scratch.file("truth.flo"));
        const cv::Mat mask = cv::imread(scratch.file("truth_mask.png"), cv::IMREAD_UNCHANGED);
        const cv::Size size(c.width, c.height);
        ASSERT_EQ(source.size(), size);
        ASSERT_EQ(target.size(), size);
        ASSERT_EQ(truth.size(), size);
        ASSERT_EQ(mask.type(), CV_8UC1);
        ASSERT_EQ(mask.size(), size);

        // The documented scene: layer 0 the background, 1 and 2 the discs.
        const double W = c.width, H = c.height, R = 0.2 * std::min(W, H);
        // The entries are centre, angle, scale and shift, in Motion's field order, and the index
        // is the layer number. Each disc turns about its own centre, while the background turns
        // about the middle of the picture.
        const std::vector<Motion> motion = {
            {0.5 * (W - 1), 0.5 * (H - 1), 3, 1.05, 0.02 * W, -0.015 * H},
            {0.26 * W, 0.33 * H, 40, 1.3, 0.03 * W, 0.05 * H},
            {0.74 * W, 0.68 * H, -25, 0.8, -0.03 * W, -0.03 * H},
        };
        // Entry 0 is an unused placeholder so that the discs can be addressed by layer number;
        // every loop over discs starts at 1.
        const std::vector<Disc> inSource = {{}, {{0.26 * W, 0.33 * H}, R}, {{0.74 * W, 0.68 * H}, R}};
        std::vector<Disc> inTarget = inSource;
        // Turning, uniform scaling and shifting map a circle to a circle, so the moved centre and
        // scaled radius describe the disc in the target. At 400 x 300 disc 1 goes from (104, 99)
        // with radius 60 to (116, 114) with radius 78.
        for (int i = 1; i <= 2; ++i)
            inTarget[i] = {motion[i](inSource[i].centre), R * motion[i].scale};

        int wrongTruth = 0, wrongMask = 0, hidden = 0;
        std::vector<int> known(3, 0);
        // mapX and mapY hold each pixel's true match. The background maps hold where it would go
        // if it moved with layer 0, and serve as the deliberately wrong answer for the discs.
        cv::Mat1f mapX(size), mapY(size), backgroundX(size), backgroundY(size);
        // There is one mask per layer so that each motion is judged by itself; a small disc with
        // wrong colours could otherwise vanish in the average of the large background.
        std::vector<cv::Mat1b> clear(3);
        for (auto& m : clear) m = cv::Mat1b(size, uchar(0));
        for (int y = 0; y < c.height; ++y) {
            for (int x = 0; x < c.width; ++x) {
                const cv::Point2d p(x, y);
                const cv::Vec2f t = truth(y, x);
                // The mask must be 255 exactly where the truth is known and 0 elsewhere. The
                // second condition also catches in-between values on pixels with unknown truth,
                // which the first would let through.
                if ((mask.at<uchar>(y, x) == 255) != knownTruth(t) ||
                    (mask.at<uchar>(y, x) != 0 && mask.at<uchar>(y, x) != 255))
                    ++wrongMask;
                // Disc 2 is asked first because the higher layer lies on top. A pixel in neither
                // disc belongs to the background.
                const int layer = inSource[2].rim(p) <= 0 ? 2 : (inSource[1].rim(p) <= 0 ? 1 : 0);
                const cv::Point2d to = motion[layer](p);
                const cv::Point2d behind = motion[0](p);
                mapX(y, x) = static_cast<float>(to.x);
                mapY(y, x) = static_cast<float>(to.y);
                backgroundX(y, x) = static_cast<float>(behind.x);
                backgroundY(y, x) = static_cast<float>(behind.y);
                // Margin to every rim and border that decides this pixel, in the source and at its match.
                double margin = std::min({to.x, to.y, W - 1 - to.x, H - 1 - to.y});
                for (int i = 1; i <= 2; ++i) margin = std::min(margin, std::fabs(inSource[i].rim(p)));
                bool covered = false;
                // Only layers above the pixel's own can hide its match. Background pixels are
                // checked against both moved discs, disc 1 against disc 2, and disc 2 against
                // nothing.
                for (int i = layer + 1; i <= 2; ++i) {
                    margin = std::min(margin, std::fabs(inTarget[i].rim(to)));
                    covered = covered || inTarget[i].rim(to) <= 0;
                }
                const bool inside = to.x >= 0 && to.y >= 0 && to.x <= W - 1 && to.y <= H - 1;
                // The margin is negative when the match falls outside the target, hence the
                // absolute value: at -3 the pixel is clearly out and still checked, while at -0.2
                // it is too close to the border to decide.
                if (std::fabs(margin) < 0.5) continue;  // on a rim: either answer is right
                const bool expectKnown = inside && !covered;
                if (knownTruth(t) != expectKnown) {
                    ++wrongTruth;
                    continue;
                }
                // Counted only after the truth agreed that the pixel is unknown. The total later
                // proves that the scene really has occlusion, without which the covered branch
                // would go untested.
                if (covered) ++hidden;
                if (!expectKnown) continue;
                ++known[layer];
                if (std::fabs(x + t[0] - to.x) > 1e-3 || std::fabs(y + t[1] - to.y) > 1e-3) ++wrongTruth;
                // Colours are compared only well away from anything that changes the picture, in
                // the source and at the match. The limit W - 9 is 8 pixels before the last column,
                // W - 1.
                if (margin >= 8 && x >= 8 && y >= 8 && x <= W - 9 && y <= H - 9) clear[layer](y, x) = 255;
            }
        }
        EXPECT_EQ(wrongMask, 0);
        EXPECT_EQ(wrongTruth, 0);
        EXPECT_GT(hidden, 0.01 * W * H) << "background hidden under the discs";
        for (int layer = 0; layer <= 2; ++layer) {
            SCOPED_TRACE("layer " + std::to_string(layer));
            // A lower bound per layer. At 400 x 300 it is 9600 pixels, while a disc of radius 60
            // covers about 11300, so most of each disc has to be visible and known.
            EXPECT_GT(known[layer], 0.08 * W * H);
            // This has to hold before the means are taken, because cv::mean over an empty mask
            // returns zero and would satisfy the upper limit below.
            ASSERT_GT(cv::countNonZero(clear[layer]), 500);
            // The target holds the source colours where the truth points, and not
            // where the background's motion would have put a disc's pixels.
            const cv::Scalar right = sampledDifference(source, target, mapX, mapY, clear[layer]);
            for (int ch = 0; ch < 3; ++ch) EXPECT_LT(right[ch], 1.5) << "channel " << ch;
            // For the background the layer 0 map is the correct one, so there is no wrong map to
            // compare it with.
            if (layer == 0) continue;
            const cv::Scalar wrong = sampledDifference(source, target, backgroundX, backgroundY, clear[layer]);
            for (int ch = 0; ch < 3; ++ch) EXPECT_GT(wrong[ch], 5.0 * right[ch] + 5.0) << "channel " << ch;
        }
    }
}

TEST(MakeDemoPair, PhotoSourceIsTheCentreAndTheTargetIsThePhotoWarped)
{
    SKIP_UNLESS_BUILT("make_demo_pair");
    // A smooth photo, so that sampling it at any position is well defined.
    struct Case {
        int photoWidth, photoHeight;
        double angle, scale;
        std::string extra;  // besides --width 160 --height 120
    };
    const std::vector<Case> cases = {
        {240, 120, 30, 0.9, ""},     // the height fits: the source is columns 40..199
        {480, 240, -50, 0.7, ""},    // shrunk by 2: the source is 2 x 2 means of columns 80..399
        {100, 150, 135, 1.0, ""},    // enlarged by 1.6, rows cropped
        {240, 120, 0, 1.0, "--scene multi"},
    };
    // The output size is the same for all cases; only the photo's shape varies, which exercises
    // cropping at the original size, after shrinking and after enlarging.
    const int W = 160, H = 120;
    for (const Case& c : cases) {
        std::ostringstream args;
        args << "--image photo.png --width " << W << " --height " << H << ' ';
        // The multi scene refuses --angle and --scale, so those two fields of the case are not
        // passed on when extra options are given.
        if (c.extra.empty()) args << "--angle " << c.angle << " --scale " << c.scale;
        else args << c.extra;
        SCOPED_TRACE(args.str() + " on a " + std::to_string(c.photoWidth) + "x" + std::to_string(c.photoHeight) +
                     " photo");
        ScratchDir scratch("photo");
        cv::Mat3b photo(c.photoHeight, c.photoWidth);
        // The first two channels are slow waves and the third a ramp that tells left from right
        // and top from bottom. All values stay within 38 to 249, so nothing is clipped and the
        // pattern stays smooth.
        for (int y = 0; y < photo.rows; ++y)
            for (int x = 0; x < photo.cols; ++x)
                photo(y, x) = cv::Vec3b(cv::saturate_cast<uchar>(128 + 90 * std::sin(x / 9.0 + y / 23.0)),
                                        cv::saturate_cast<uchar>(128 + 90 * std::cos(y / 8.0 - x / 31.0)),
                                        cv::saturate_cast<uchar>(40 + x * 150 / photo.cols + y * 60 / photo.rows));
        // The photo goes into the scratch folder before the run, since the program is started
        // there and is given the bare name photo.png.
        ASSERT_TRUE(cv::imwrite(scratch.file("photo.png"), photo));
        const CommandResult run = runDemo(scratch.path(), args.str());
        ASSERT_EQ(run.exitCode, 0) << run.err;
        const cv::Mat3b source = cv::imread(scratch.file("source.png"), cv::IMREAD_COLOR);
        const cv::Mat3b target = cv::imread(scratch.file("target.png"), cv::IMREAD_COLOR);
        const cv::Mat2f truth = cv::readOpticalFlow(scratch.file("truth.flo"));
        ASSERT_EQ(source.size(), cv::Size(W, H));
        ASSERT_EQ(target.size(), cv::Size(W, H));

        // Source pixel (x, y) shows the photo at k = max(W / photo width, H / photo height)
        // times smaller distances from the centre.
        const double k = std::max(double(W) / c.photoWidth, double(H) / c.photoHeight);
        // Converts a source position to a photo position by going through the two centres. In the
        // first case pixel (0, 0) gives (-79.5 + 119.5, -59.5 + 59.5) = (40, 0), which is where
        // the crop begins.
        auto inPhoto = [&](cv::Point2d p) {
            return cv::Point2d((p.x - 0.5 * (W - 1)) / k + 0.5 * (c.photoWidth - 1),
                               (p.y - 0.5 * (H - 1)) / k + 0.5 * (c.photoHeight - 1));
        };
        // With --scene multi the documented discs hide the photo in the source.
        cv::Mat1b photoShown(source.size(), uchar(255));
        // The excluded discs are one pixel larger than drawn, which also removes pixels on the rim
        // where disc and photo may be blended.
        if (!c.extra.empty()) {
            const double R = 0.2 * std::min(W, H);
            for (int y = 0; y < H; ++y)
                for (int x = 0; x < W; ++x)
                    if (std::hypot(x - 0.26 * W, y - 0.33 * H) <= R + 1 ||
                        std::hypot(x - 0.74 * W, y - 0.68 * H) <= R + 1)
                        photoShown(y, x) = 0;
        }
        // Returns the worst difference over all channels and all pixels where the photo is
        // visible. The channels are reduced to their maximum first because minMaxLoc accepts a
        // mask only for single-channel images.
        auto largestDifference = [&](const cv::Mat& expected) {
            cv::Mat difference;
            cv::absdiff(source, expected, difference);
            cv::Mat channels[3];
            cv::split(difference, channels);
            const cv::Mat largestChannel = cv::max(cv::max(channels[0], channels[1]), channels[2]);
            double largest = 0.0;
            cv::minMaxLoc(largestChannel, nullptr, &largest, nullptr, nullptr, photoShown);
            return largest;
        };
        // Comparing doubles for equality works here because 120 / 120 and 120 / 240 are exactly
        // representable. At k = 1 no resampling is needed, so the source has to equal the crop
        // without tolerance.
        if (k == 1.0) {
            const cv::Point2d corner = inPhoto({0, 0});
            EXPECT_EQ(largestDifference(photo(cv::Rect(int(corner.x), int(corner.y), W, H))), 0.0);
        } else if (k == 0.5) {
            // Photo pixel i covers positions i - 0.5 .. i + 0.5.
            const cv::Point2d corner = inPhoto({-0.5, -0.5}) + cv::Point2d(0.5, 0.5);
            // For the 480 x 240 photo the corner is (80, 0) and the crop is 320 x 240. INTER_AREA
            // at exactly half size averages blocks of 2 x 2 pixels; the tolerance of 1 allows for
            // different rounding.
            cv::Mat expected;
            cv::resize(photo(cv::Rect(int(corner.x), int(corner.y), 2 * W, 2 * H)), expected, source.size(), 0, 0,
                       cv::INTER_AREA);
            EXPECT_LE(largestDifference(expected), 1.0);
        }
        if (!c.extra.empty()) continue;  // the multi scene's discs are covered above

        // Target pixel q shows the photo where the source position that moves to q
        // lies; beyond the photo it is flat grey. The truth is that motion.
        const Motion move{0.5 * (W - 1), 0.5 * (H - 1), c.angle, c.scale, 0, 0};
        // The opposite angle and reciprocal scale about the same centre undo the motion. This
        // holds only because the shift is zero.
        const Motion back{0.5 * (W - 1), 0.5 * (H - 1), -c.angle, 1.0 / c.scale, 0, 0};
        cv::Mat1f photoX(target.size()), photoY(target.size());
        cv::Mat1b inner(target.size(), uchar(0));
        // Counts of target pixels that show photo content lying outside the source crop, and of
        // those beyond the photo that are or are not the flat grey fill.
        int beyondCrop = 0, grey = 0, notGrey = 0;
        for (int y = 0; y < H; ++y) {
            for (int x = 0; x < W; ++x) {
                const cv::Point2d s = back(cv::Point2d(x, y));
                const cv::Point2d p = inPhoto(s);
                photoX(y, x) = static_cast<float>(p.x);
                photoY(y, x) = static_cast<float>(p.y);
                // Pixels are sorted into well inside the photo and clearly beyond it. The strip
                // between, from 3 pixels inside to 2 outside, is left out because interpolation
                // there may mix the photo with the fill.
                if (p.x >= 3 && p.y >= 3 && p.x <= c.photoWidth - 4 && p.y <= c.photoHeight - 4) {
                    inner(y, x) = 255;
                    // s is where the pixel came from in source coordinates. If it lies more than a
                    // pixel outside the source while p is in the photo, the target must have been
                    // drawn from the full photo and not from the cropped source.
                    if (s.x < -1 || s.y < -1 || s.x > W || s.y > H) ++beyondCrop;
                } else if (p.x < -2 || p.y < -2 || p.x > c.photoWidth + 1 || p.y > c.photoHeight + 1) {
                    // The conditional picks one of the two counters, and the increment applies to
                    // the one picked.
                    ++(target(y, x) == cv::Vec3b(128, 128, 128) ? grey : notGrey);
                }
            }
        }
        // Warps the full photo directly to the target in one step. The values outside the inner
        // mask are meaningless and are left out of the mean.
        cv::Mat expected, difference;
        cv::remap(photo, expected, photoX, photoY, cv::INTER_LINEAR);
        cv::absdiff(expected, target, difference);
        const cv::Scalar error = cv::mean(difference, inner);
        for (int ch = 0; ch < 3; ++ch) EXPECT_LT(error[ch], 1.0) << "channel " << ch;
        EXPECT_GT(beyondCrop, 100) << "no target pixel shows the photo beyond the source";
        // Makes the next check meaningful: without enough pixels beyond the photo, a count of zero
        // wrong ones would prove nothing.
        EXPECT_GT(grey, 100);
        EXPECT_EQ(notGrey, 0);

        // Photo content beyond the crop has no bearing on the truth, which is defined for source
        // pixels alone and is known wherever the moved pixel stays inside the target.
        int wrongTruth = 0;
        for (int y = 0; y < H; ++y) {
            for (int x = 0; x < W; ++x) {
                const cv::Point2d to = move(cv::Point2d(x, y));
                const bool inside = to.x >= 0 && to.y >= 0 && to.x <= W - 1 && to.y <= H - 1;
                const cv::Vec2f t = truth(y, x);
                if (knownTruth(t) != inside) ++wrongTruth;
                else if (inside && (std::fabs(x + t[0] - to.x) > 1e-3 || std::fabs(y + t[1] - to.y) > 1e-3))
                    ++wrongTruth;
            }
        }
        EXPECT_EQ(wrongTruth, 0);
    }
}

namespace {

// The homography of --scene plane as make_demo_pair's usage describes it: the tilt
// about the centre row seen by a pinhole camera of focal length max(W, H), then the
// turn and zoom about the centre.
cv::Point2d planeTruth(cv::Point2d p, cv::Size size, double tilt, double angle, double scale)
{
    // The focal length equals the longer side, 240 for the 240 x 180 scenes used below.
    const double cx = 0.5 * (size.width - 1), cy = 0.5 * (size.height - 1), f = std::max(size.width, size.height);
    const double t = tilt * CV_PI / 180.0, x = p.x - cx, y = p.y - cy;
    // Rows below the centre come nearer and rows above recede. With f = 240, tilt 30 and y = 89.5
    // the depth is 195.25, so x grows by about 1.23. Since y stays under half of f for pixels of
    // the picture, the depth is always positive.
    const double depth = f - std::sin(t) * y;
    // x and y are divided by the same depth; y is also shortened by the cosine of the tilt. At
    // tilt 0 the depth is f and the point is unchanged.
    const cv::Point2d tilted(cx + f * x / depth, cy + f * std::cos(t) * y / depth);
    // The turn and zoom act on the already tilted picture. The order matters, as a perspective
    // tilt and a rotation cannot be swapped.
    return Motion{cx, cy, angle, scale, 0, 0}(tilted);
}

}  // namespace

TEST(MakeDemoPair, NewScenesHaveExactTruth)
{
    SKIP_UNLESS_BUILT("make_demo_pair");
    // Each scene's truth, read back: where it is known the target shows the source's
    // colours there (blurred alike, away from rims); a nearby wrong map does not fit.
    struct Case {
        std::string args;
        cv::Size target;  // size of the target file
        bool mask;        // writes truth_mask.png
        double known;     // smallest fraction of source pixels with a known truth
        double right;     // largest mean colour difference along the truth
    };
    // The limits differ by scene. Clutter has truth for the object only and a target larger than
    // the source, hence the low known fraction; the JPEG case allows the largest colour error
    // because that compression alters the colours.
    const std::vector<Case> cases = {
        {"--scene plane --tilt 60 --angle 20", {240, 180}, false, 0.8, 2.0},
        {"--scene plane --tilt 30 --scale 1.2", {240, 180}, false, 0.6, 2.0},
        {"--scene small-parts", {240, 180}, true, 0.7, 2.0},
        {"--scene clutter --angle 40 --scale 0.5", {480, 360}, true, 0.4, 3.0},  // the object only
        {"--angle 100 --scale 0.9 --jpeg 40", {240, 180}, false, 0.5, 4.0},
    };
    for (const Case& c : cases) {
        const std::string args = c.args + " --width 240 --height 180";
        SCOPED_TRACE(args);
        ScratchDir scratch("scenes");
        ASSERT_EQ(runDemo(scratch.path(), args).exitCode, 0);
        ASSERT_EQ(runDemo(scratch.path(), "--out again " + args).exitCode, 0);
        for (const std::string name : {"source.png", "target.png", "truth.flo"})
            EXPECT_TRUE(readFile(scratch.file(name)) == readFile(scratch.file("again/" + name))) << name;
        // Checks both directions: the mask has to be written for scenes with hidden or undefined
        // pixels and must not appear for the others.
        EXPECT_EQ(fileExists(scratch.file("truth_mask.png")), c.mask);

        const cv::Mat source = cv::imread(scratch.file("source.png"), cv::IMREAD_COLOR);
        const cv::Mat target = cv::imread(scratch.file("target.png"), cv::IMREAD_COLOR);
        const cv::Mat2f truth = cv::readOpticalFlow(scratch.file("truth.flo"));
        ASSERT_EQ(source.size(), cv::Size(240, 180));
        ASSERT_EQ(truth.size(), source.size());
        ASSERT_EQ(target.size(), c.target);
        cv::Mat1b known(truth.size(), uchar(0));
        // The maps start at -100, far outside the target, so pixels without truth fail the border
        // test below and never enter the colour comparison.
        cv::Mat1f mapX(truth.size(), -100.0f), mapY(truth.size(), -100.0f), offX;
        for (int y = 0; y < truth.rows; ++y)
            for (int x = 0; x < truth.cols; ++x)
                if (knownTruth(truth(y, x))) {
                    known(y, x) = 255;
                    mapX(y, x) = x + truth(y, x)[0];
                    mapY(y, x) = y + truth(y, x)[1];
                }
        if (c.mask) {
            const cv::Mat mask = cv::imread(scratch.file("truth_mask.png"), cv::IMREAD_UNCHANGED);
            // The largest absolute difference being zero means that the two images agree in every
            // pixel: 255 where the truth is known and 0 elsewhere.
            EXPECT_EQ(cv::norm(mask, known, cv::NORM_INF), 0);
        }
        EXPECT_GT(cv::countNonZero(known), c.known * truth.total());
        // Clear of rims, borders and unknown pixels by 8 pixels, in the source and the target.
        cv::Mat1b clear;
        // An empty kernel means 3 x 3, so each of the 8 passes removes one more ring around
        // unknown pixels. The constant zero border treats everything outside the picture as
        // unknown, which trims its edges too.
        cv::erode(known, clear, cv::Mat(), cv::Point(-1, -1), 8, cv::BORDER_CONSTANT, cv::Scalar(0));
        for (int y = 0; y < truth.rows; ++y)
            for (int x = 0; x < truth.cols; ++x)
                if (mapX(y, x) < 8 || mapY(y, x) < 8 || mapX(y, x) > c.target.width - 9 ||
                    mapY(y, x) > c.target.height - 9)
                    clear(y, x) = 0;
        // Guards against an almost empty mask, for which the means would be zero or depend on a
        // handful of pixels.
        ASSERT_GT(cv::countNonZero(clear), 2000);
        const cv::Scalar right = sampledDifference(source, target, mapX, mapY, clear);
        // Three pixels off in x.
        cv::add(mapX, 3.0, offX);
        // The shifted map shows that the comparison can tell positions apart: if 3 pixels made
        // little difference, the small error along the truth would say nothing about its accuracy.
        const cv::Scalar wrong = sampledDifference(source, target, offX, mapY, clear);
        for (int ch = 0; ch < 3; ++ch) {
            EXPECT_LT(right[ch], c.right) << "channel " << ch;
            EXPECT_GT(wrong[ch], 2.0 * right[ch]) << "channel " << ch;
        }

        // The parameters are recovered by searching the case's own text, without the size options.
        // Values other than those searched for fall back to tilt 30, angle 0 and scale 1, so a new
        // plane case needs these lines extended.
        if (c.args.find("plane") != std::string::npos) {
            // The truth is the documented homography, exactly.
            const double tilt = c.args.find("60") != std::string::npos ? 60 : 30;
            const double angle = c.args.find("--angle 20") != std::string::npos ? 20 : 0;
            const double scale = c.args.find("--scale 1.2") != std::string::npos ? 1.2 : 1;
            // The worst pixel is judged, not the average, so a single wrong vector is enough to
            // fail.
            double worst = 0;
            for (int y = 0; y < truth.rows; ++y)
                for (int x = 0; x < truth.cols; ++x) {
                    if (!knownTruth(truth(y, x))) continue;
                    const cv::Point2d t = planeTruth({double(x), double(y)}, source.size(), tilt, angle, scale);
                    worst = std::max(worst, std::hypot(x + truth(y, x)[0] - t.x, y + truth(y, x)[1] - t.y));
                }
            EXPECT_LT(worst, 1e-3);
        }
    }
}

TEST(MakeDemoPair, RejectsBadOptions)
{
    SKIP_UNLESS_BUILT("make_demo_pair");
    ScratchDir scratch("demoopts");
    // An existing file that cannot be decoded, as a counterpart to missing.png, which does not
    // exist. Both have to give the same message.
    testsupport::writeFile(scratch.file("junk.png"), "not a picture");
    struct Case {
        std::string args;
        int exitCode;
        std::string message;  // expected on stderr besides the usage (exit 2)
    };
    // Exit code 2 stands for a faulty command line and comes with the usage text; 1 stands for an
    // input that cannot be read and comes without it. Names are matched with regard to case, as
    // --scene Multi shows.
    const std::vector<Case> cases = {
        {"--help", 0, ""}, {"--bogus", 2, "--bogus"}, {"--angle", 2, "needs a value"}, {"--angle abc", 2, "abc"},
        {"--scale 0", 2, "--scale"}, {"--width -5", 2, "--width"}, {"--height 1e3x", 2, "--height"},
        {"extra", 2, "extra"},
        {"--image", 2, "needs a value"}, {"--image ''", 2, "--image"},
        {"--scene", 2, "needs a value"}, {"--scene spiral", 2, "spiral"}, {"--scene Multi", 2, "Multi"},
        {"--scene multi --angle 10", 2, "do not apply"}, {"--scale 2 --scene multi", 2, "do not apply"},
        {"--image missing.png", 1, "cannot read image 'missing.png'"},
        {"--image junk.png --scene multi", 1, "cannot read image 'junk.png'"},
        {"--image .", 1, "cannot read image '.'"},
        {"--scene small-parts --angle 10", 2, "do not apply"}, {"--tilt 30", 2, "--scene plane only"},
        {"--scene plane --tilt 80", 2, "80"}, {"--scene plane --tilt -1", 2, "-1"},
        {"--jpeg 0", 2, "--jpeg"}, {"--jpeg 101", 2, "101"}, {"--jpeg high", 2, "high"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.args);
        // The output option comes first because some cases end in an option that lacks its value;
        // anything appended after it would be taken as that value.
        const CommandResult run = runDemo(scratch.path(), "--out out " + c.args);
        EXPECT_EQ(run.exitCode, c.exitCode);
        if (c.exitCode == 0) {
            EXPECT_NE(run.out.find("Usage"), std::string::npos);
        } else if (c.exitCode == 2) {
            EXPECT_NE(run.err.find("Usage"), std::string::npos);
        } else {
            EXPECT_EQ(run.err.find("Usage"), std::string::npos);
        }
        // The help case has an empty message, which find locates at position 0, so this check
        // passes for it whatever stderr holds.
        EXPECT_NE(run.err.find(c.message), std::string::npos) << run.err;
        // Looks in the working folder as well as the chosen one, so a run that ignored --out would
        // also be noticed. Not even the output folder may be created.
        EXPECT_FALSE(fileExists(scratch.file("source.png")));
        EXPECT_FALSE(fileExists(scratch.file("out"))) << "nothing is written on an error";
    }
}

// ---------------------------------------------------------------- brindle-score

TEST(BrindleScore, ScoresHandMadeFields)
{
    SKIP_UNLESS_BUILT("brindle-score");
    // One row of four pixels, truth zero. Field errors are 0, 5, 2 and 10 px.
    const float unknown = 1e10f;
    const float nan = std::nanf("");
    struct Case {
        std::string name;
        std::vector<cv::Vec2f> truth, field;
        std::vector<uchar> mask;  // empty: no mask
        // The expected score line, in units of pixels for mean and median and as fractions for the
        // within and covered values.
        double valid, mean, median, within1, within3, within5, covered;
    };
    const std::vector<cv::Vec2f> zero(4, cv::Vec2f(0, 0));
    const std::vector<cv::Vec2f> field = {{0, 0}, {3, 4}, {0, -2}, {-6, 8}};
    // With errors 0, 5, 2 and 10 the sorted order is 0, 2, 5, 10, so an even count takes the
    // median (2 + 5) / 2 = 3.5. Within5 is 0.75, so an error of exactly 5 counts. Any nonzero mask
    // value selects a pixel. Pixels whose field is unknown or not finite leave the mean and lower
    // covered: two of four give 0.5.
    const std::vector<Case> cases = {
        {"all pixels, even count", zero, field, {}, 4, 17.0 / 4, 3.5, 0.25, 0.5, 0.75, 1},
        {"unknown truth", {{0, 0}, {0, 0}, {0, 0}, {unknown, 0}}, field, {}, 3, 7.0 / 3, 2, 1.0 / 3, 2.0 / 3, 1, 1},
        {"truth beyond 1e9 in v", {{0, 0}, {0, 0}, {0, 2e9f}, {0, 0}}, field, {}, 3, 5, 5, 1.0 / 3, 1.0 / 3, 2.0 / 3, 1},
        {"masked", zero, field, {0, 1, 255, 7}, 3, 17.0 / 3, 5, 0, 1.0 / 3, 2.0 / 3, 1},
        {"non-finite field", zero, {{0, 0}, {nan, 4}, {0, -2}, {-6, 8}}, {}, 3, 4, 2, 1.0 / 3, 2.0 / 3, 2.0 / 3, 0.75},
        {"unknown field", zero, {{0, 0}, {3, 4}, {unknown, unknown}, {unknown, 0}}, {}, 2, 2.5, 2.5, 0.5, 0.5, 1,
         0.5},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ScratchDir scratch("score");
        // A matrix made from a vector is a single column, four rows high. The reshape keeps the
        // two channels and turns it into one row of four pixels.
        ASSERT_TRUE(cv::writeOpticalFlow(scratch.file("truth.flo"), cv::Mat2f(c.truth, true).reshape(2, 1)));
        ASSERT_TRUE(cv::writeOpticalFlow(scratch.file("field.flo"), cv::Mat2f(c.field, true).reshape(2, 1)));
        std::string args = "field.flo truth.flo";
        if (!c.mask.empty()) {
            ASSERT_TRUE(cv::imwrite(scratch.file("mask.png"), cv::Mat1b(c.mask, true).reshape(1, 1)));
            args += " --mask mask.png";
        }
        const CommandResult run = runScore(scratch.path(), args);
        ASSERT_EQ(run.exitCode, 0) << run.err;
        const auto score = scoreLine(run.out);
        // Seven values are expected without a certainty image; a certainty adds three more, as the
        // next test shows.
        ASSERT_EQ(score.size(), 7u) << run.out;
        // A pixel count, so it is compared exactly, while the others are printed fractions and get
        // a tolerance.
        EXPECT_EQ(score.at("valid"), c.valid);
        EXPECT_NEAR(score.at("mean"), c.mean, 1e-5);
        EXPECT_NEAR(score.at("median"), c.median, 1e-5);
        EXPECT_NEAR(score.at("within1"), c.within1, 1e-5);
        EXPECT_NEAR(score.at("within3"), c.within3, 1e-5);
        EXPECT_NEAR(score.at("within5"), c.within5, 1e-5);
        EXPECT_NEAR(score.at("covered"), c.covered, 1e-5);
    }
}

TEST(BrindleScore, CountsThePixelsACertaintyMarksSure)
{
    SKIP_UNLESS_BUILT("brindle-score");
    // Errors 0, 5, 2 and 10 px; certainties 0.9, 0.6, 0.2 and exactly 0.5: three sure
    // pixels, one of them right, holding one of the two right pixels.
    ScratchDir scratch("scorecertainty");
    const std::vector<cv::Vec2f> zero(4, cv::Vec2f(0, 0)), field = {{0, 0}, {3, 4}, {0, -2}, {-6, 8}};
    ASSERT_TRUE(cv::writeOpticalFlow(scratch.file("truth.flo"), cv::Mat2f(zero, true).reshape(2, 1)));
    ASSERT_TRUE(cv::writeOpticalFlow(scratch.file("field.flo"), cv::Mat2f(field, true).reshape(2, 1)));
    // Written as TIFF because that format stores 32-bit floats; PNG could not hold these values
    // unchanged.
    ASSERT_TRUE(cv::imwrite(scratch.file("certainty.tiff"), cv::Mat1f({0.9f, 0.6f, 0.2f, 0.5f}).reshape(1, 1)));
    const CommandResult run = runScore(scratch.path(), "field.flo truth.flo --certainty certainty.tiff");
    ASSERT_EQ(run.exitCode, 0) << run.err;
    const auto score = scoreLine(run.out);
    ASSERT_EQ(score.size(), 10u) << run.out;
    // The certainties 0.9, 0.6 and 0.5 count as sure, so 0.5 itself is included: 3 of 4. Of these
    // only the first pixel, with error 0, is right, giving 1/3. The right pixels have errors 0 and
    // 2, and one of them is sure, giving 1/2.
    EXPECT_NEAR(score.at("sure"), 0.75, 1e-5);
    EXPECT_NEAR(score.at("sureRight"), 1.0 / 3, 1e-5);
    EXPECT_NEAR(score.at("sureRecall"), 0.5, 1e-5);
    EXPECT_NEAR(score.at("within3"), 0.5, 1e-5);

    // A certainty of another size, or not one float channel, is refused.
    ASSERT_TRUE(cv::imwrite(scratch.file("short.tiff"), cv::Mat1f({0.9f, 0.6f, 0.2f}).reshape(1, 1)));
    // This one has the right size but 8-bit values, so it can be refused only for its type, just
    // as short.tiff can be refused only for its size.
    ASSERT_TRUE(cv::imwrite(scratch.file("bytes.png"), cv::Mat1b({9, 6, 2, 5}).reshape(1, 1)));
    for (const char* bad : {"short.tiff", "bytes.png"}) {
        const CommandResult refused = runScore(scratch.path(), std::string("field.flo truth.flo --certainty ") + bad);
        EXPECT_EQ(refused.exitCode, 1) << bad;
        EXPECT_NE(refused.err.find(bad), std::string::npos) << refused.err;
    }
}

TEST(BrindleScore, DemoTruthAgainstItselfAndAShiftedField)
{
    SKIP_UNLESS_BUILT("make_demo_pair");
    SKIP_UNLESS_BUILT("brindle-score");
    ScratchDir scratch("scoredemo");
    ASSERT_EQ(runDemo(scratch.path(), "").exitCode, 0);
    const cv::Mat2f truth = cv::readOpticalFlow(scratch.file("truth.flo"));
    int known = 0;
    // A clone is needed because copying a cv::Mat shares the pixels, and shifting them would then
    // change truth as well.
    cv::Mat2f shifted = truth.clone();
    for (auto it = shifted.begin(); it != shifted.end(); ++it) {
        // Counted before the shift is added, so the number refers to the original truth. Unknown
        // pixels are shifted too, which does not matter because the scores leave out pixels
        // without truth.
        if (knownTruth(*it)) ++known;
        *it += cv::Vec2f(3, 4);
    }
    // Without a known pixel the program reports an error instead of a score, and the comparisons
    // below would have nothing to check.
    ASSERT_GT(known, 0);
    ASSERT_TRUE(cv::writeOpticalFlow(scratch.file("shifted.flo"), shifted));

    const CommandResult self = runScore(scratch.path(), "truth.flo truth.flo");
    ASSERT_EQ(self.exitCode, 0) << self.err;
    auto score = scoreLine(self.out);
    ASSERT_EQ(score.size(), 7u) << self.out;
    EXPECT_EQ(score.at("valid"), known);
    // The demo truth has unknown pixels, yet a field with the same gaps reaches full coverage: the
    // fraction is taken over pixels with known truth, not over the whole picture.
    EXPECT_EQ(score.at("covered"), 1.0);
    EXPECT_EQ(score.at("mean"), 0.0);
    EXPECT_EQ(score.at("median"), 0.0);
    EXPECT_EQ(score.at("within1"), 1.0);

    const CommandResult moved = runScore(scratch.path(), "shifted.flo truth.flo");
    ASSERT_EQ(moved.exitCode, 0) << moved.err;
    score = scoreLine(moved.out);
    ASSERT_EQ(score.size(), 7u) << moved.out;
    EXPECT_EQ(score.at("valid"), known);
    // The shift (3, 4) has length 5 at every pixel, so mean and median agree. Adding it to 32-bit
    // floats rounds slightly, hence the tolerance; within5 is not compared because that rounding
    // can land on either side of 5.
    EXPECT_NEAR(score.at("mean"), 5.0, 1e-3);
    EXPECT_NEAR(score.at("median"), 5.0, 1e-3);
    EXPECT_EQ(score.at("within1"), 0.0);
    EXPECT_EQ(score.at("within3"), 0.0);
}

TEST(BrindleScore, ReportsUsageAndInputErrors)
{
    SKIP_UNLESS_BUILT("brindle-score");
    ScratchDir scratch("scoreerr");
    const float unknown = 1e10f;
    ASSERT_TRUE(cv::writeOpticalFlow(scratch.file("small.flo"), cv::Mat2f(3, 4, cv::Vec2f(1, 2))));
    // Rows and columns are swapped against small.flo, so both hold 12 vectors. Comparing only the
    // number of pixels would not reveal the mismatch.
    ASSERT_TRUE(cv::writeOpticalFlow(scratch.file("other.flo"), cv::Mat2f(4, 3, cv::Vec2f(1, 2))));
    ASSERT_TRUE(cv::writeOpticalFlow(scratch.file("unknown.flo"), cv::Mat2f(3, 4, cv::Vec2f(unknown, unknown))));
    ASSERT_TRUE(cv::imwrite(scratch.file("mask.png"), cv::Mat1b(3, 4, uchar(255))));
    ASSERT_TRUE(cv::imwrite(scratch.file("widemask.png"), cv::Mat1b(3, 5, uchar(255))));
    // Has the right size and type but selects nothing, so it leads to the same complaint about
    // valid pixels as a truth field that is unknown everywhere.
    ASSERT_TRUE(cv::imwrite(scratch.file("emptymask.png"), cv::Mat1b(3, 4, uchar(0))));
    testsupport::writeFile(scratch.file("junk.flo"), "not a flow file");

    struct Case {
        std::string args;
        int exitCode;
        std::string inErr;  // expected in stderr (stdout for exit 0)
    };
    // Command line mistakes give exit code 2 with the usage, and input problems give 1 with the
    // name of the offending file. The 3 x 4 field has 12 pixels, and the space after "valid=12"
    // keeps a longer number such as 120 from matching.
    const std::vector<Case> cases = {
        {"", 2, "Usage"},
        {"small.flo", 2, "Usage"},
        {"small.flo small.flo small.flo", 2, "Usage"},
        {"small.flo small.flo --bogus", 2, "Usage"},
        {"small.flo small.flo --mask", 2, "Usage"},
        {"--help", 0, "Usage"},
        {"small.flo small.flo --mask mask.png", 0, "score valid=12 "},
        {"missing.flo small.flo", 1, "missing.flo"},
        {"small.flo junk.flo", 1, "junk.flo"},
        {"small.flo other.flo", 1, "other.flo"},
        {"small.flo small.flo --mask widemask.png", 1, "widemask.png"},
        {"small.flo small.flo --mask nomask.png", 1, "nomask.png"},
        {"small.flo unknown.flo", 1, "valid"},
        {"small.flo small.flo --mask emptymask.png", 1, "valid"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.args);
        const CommandResult run = runScore(scratch.path(), c.args);
        EXPECT_EQ(run.exitCode, c.exitCode);
        // Successful runs, including --help, are checked on stdout and failures on stderr, so a
        // message sent to the wrong stream fails the test.
        const std::string& text = c.exitCode == 0 ? run.out : run.err;
        EXPECT_NE(text.find(c.inErr), std::string::npos) << "stdout: " << run.out << "\nstderr: " << run.err;
    }
}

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

#define SKIP_UNLESS_BUILT(name)                                                      \
    do {                                                                             \
        if (!fileExists(programPath(name))) GTEST_SKIP() << name << " is not built"; \
    } while (0)

CommandResult runDemo(const std::string& workDir, const std::string& args)
{
    return runIn(workDir, shellQuote(programPath("make_demo_pair")) + " " + args);
}

CommandResult runScore(const std::string& workDir, const std::string& args)
{
    return runIn(workDir, shellQuote(programPath("brindle-score")) + " " + args);
}

// key=value pairs of the "score ..." line; empty when the line is missing.
std::map<std::string, double> scoreLine(const std::string& out)
{
    std::map<std::string, double> values;
    std::istringstream lines(out);
    std::string line;
    while (std::getline(lines, line)) {
        if (line.rfind("score ", 0) != 0) continue;
        std::istringstream words(line.substr(6));
        std::string word;
        while (words >> word) {
            const size_t eq = word.find('=');
            if (eq == std::string::npos) continue;
            values[word.substr(0, eq)] = std::stod(word.substr(eq + 1));
        }
    }
    return values;
}

bool knownTruth(const cv::Vec2f& t) { return std::fabs(t[0]) <= 1e9f && std::fabs(t[1]) <= 1e9f; }

}  // namespace

// ---------------------------------------------------------------- make_demo_pair

TEST(MakeDemoPair, WritesFourFilesOfTheRightSizeAndIsDeterministic)
{
    SKIP_UNLESS_BUILT("make_demo_pair");
    struct Case {
        std::string args;
        int width, height;
        std::string region;
    };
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
        for (const std::string& name : names) {
            EXPECT_NE(first.out.find(name), std::string::npos) << "not reported: " << name;
            const std::string a = readFile(scratch.file("a/b/" + name));
            const std::string b = readFile(scratch.file(name));
            ASSERT_FALSE(a.empty()) << name;
            EXPECT_TRUE(a == b) << name << " differs between runs";
        }

        const cv::Mat source = cv::imread(scratch.file("source.png"), cv::IMREAD_UNCHANGED);
        const cv::Mat target = cv::imread(scratch.file("target.png"), cv::IMREAD_UNCHANGED);
        const cv::Mat truth = cv::readOpticalFlow(scratch.file("truth.flo"));
        ASSERT_EQ(source.type(), CV_8UC3);
        ASSERT_EQ(target.type(), CV_8UC3);
        ASSERT_EQ(truth.type(), CV_32FC2);
        EXPECT_EQ(source.size(), cv::Size(c.width, c.height));
        EXPECT_EQ(target.size(), cv::Size(c.width, c.height));
        EXPECT_EQ(truth.size(), cv::Size(c.width, c.height));
        EXPECT_EQ(readFile(scratch.file("TestingImages.txt")), "source.png\ntarget.png\n" + c.region + "\n");

        // Enough structure to match on: many distinct colours and strong local detail.
        std::set<int> colours;
        for (auto it = source.begin<cv::Vec3b>(); it != source.end<cv::Vec3b>(); ++it)
            colours.insert(((*it)[0] << 16) | ((*it)[1] << 8) | (*it)[2]);
        EXPECT_GT(colours.size(), source.total() / 4);
        cv::Mat grey, edges;
        cv::cvtColor(source, grey, cv::COLOR_BGR2GRAY);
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
    const double cx = 0.5 * (source.cols - 1), cy = 0.5 * (source.rows - 1);
    int known = 0, wrongTruth = 0, wrongColour = 0;
    for (int y = 0; y < source.rows; ++y) {
        for (int x = 0; x < source.cols; ++x) {
            const double tx = cx + (y - cy), ty = cy - (x - cx);
            const bool inside = tx >= 0 && ty >= 0 && tx <= source.cols - 1 && ty <= source.rows - 1;
            const cv::Vec2f t = truth(y, x);
            if (knownTruth(t) != inside) {
                ++wrongTruth;
                continue;
            }
            if (!inside) continue;
            ++known;
            if (std::fabs(x + t[0] - tx) > 1e-3 || std::fabs(y + t[1] - ty) > 1e-3) ++wrongTruth;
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
    const std::vector<Case> cases = {{30, 1.25}, {-50, 0.8}, {135, 1.1}};
    for (const Case& c : cases) {
        std::ostringstream args;
        args << "--angle " << c.angle << " --scale " << c.scale;
        SCOPED_TRACE(args.str());
        ScratchDir scratch("colour");
        const CommandResult run = runDemo(scratch.path(), args.str());
        ASSERT_EQ(run.exitCode, 0) << run.err;
        cv::Mat source = cv::imread(scratch.file("source.png"), cv::IMREAD_COLOR);
        cv::Mat target = cv::imread(scratch.file("target.png"), cv::IMREAD_COLOR);
        const cv::Mat2f truth = cv::readOpticalFlow(scratch.file("truth.flo"));
        // Blur away the fine noise so interpolation differences stay small.
        cv::GaussianBlur(source, source, cv::Size(0, 0), 2.0);
        cv::GaussianBlur(target, target, cv::Size(0, 0), 2.0 * c.scale);

        const double cx = 0.5 * (source.cols - 1), cy = 0.5 * (source.rows - 1);
        const double a = c.scale * std::cos(c.angle * CV_PI / 180.0);
        const double b = c.scale * std::sin(c.angle * CV_PI / 180.0);
        auto meanDifference = [&](bool mirrored) {
            cv::Mat1f mapX(truth.size()), mapY(truth.size());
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
            cv::remap(target, sampled, mapX, mapY, cv::INTER_LINEAR, cv::BORDER_CONSTANT);
            cv::absdiff(sampled, source, difference);
            return cv::mean(difference, use);
        };
        const cv::Scalar right = meanDifference(false);
        const cv::Scalar wrong = meanDifference(true);
        for (int ch = 0; ch < 3; ++ch) {
            EXPECT_LT(right[ch], 3.0) << "channel " << ch;
            EXPECT_GT(wrong[ch], 5.0 * right[ch] + 5.0) << "channel " << ch;
        }
    }
}

TEST(MakeDemoPair, RejectsBadOptions)
{
    SKIP_UNLESS_BUILT("make_demo_pair");
    ScratchDir scratch("demoopts");
    struct Case {
        std::string args;
        int exitCode;
    };
    const std::vector<Case> cases = {
        {"--help", 0}, {"--bogus", 2}, {"--angle", 2}, {"--angle abc", 2},
        {"--scale 0", 2}, {"--width -5", 2}, {"--height 1e3x", 2}, {"extra", 2},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.args);
        const CommandResult run = runDemo(scratch.path(), c.args);
        EXPECT_EQ(run.exitCode, c.exitCode);
        if (c.exitCode == 0) EXPECT_NE(run.out.find("Usage"), std::string::npos);
        else EXPECT_NE(run.err.find("Usage"), std::string::npos);
        EXPECT_FALSE(fileExists(scratch.file("source.png")));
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
        double valid, mean, median, within1, within3, within5, covered;
    };
    const std::vector<cv::Vec2f> zero(4, cv::Vec2f(0, 0));
    const std::vector<cv::Vec2f> field = {{0, 0}, {3, 4}, {0, -2}, {-6, 8}};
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
        ASSERT_EQ(score.size(), 7u) << run.out;
        EXPECT_EQ(score.at("valid"), c.valid);
        EXPECT_NEAR(score.at("mean"), c.mean, 1e-5);
        EXPECT_NEAR(score.at("median"), c.median, 1e-5);
        EXPECT_NEAR(score.at("within1"), c.within1, 1e-5);
        EXPECT_NEAR(score.at("within3"), c.within3, 1e-5);
        EXPECT_NEAR(score.at("within5"), c.within5, 1e-5);
        EXPECT_NEAR(score.at("covered"), c.covered, 1e-5);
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
    cv::Mat2f shifted = truth.clone();
    for (auto it = shifted.begin(); it != shifted.end(); ++it) {
        if (knownTruth(*it)) ++known;
        *it += cv::Vec2f(3, 4);
    }
    ASSERT_GT(known, 0);
    ASSERT_TRUE(cv::writeOpticalFlow(scratch.file("shifted.flo"), shifted));

    const CommandResult self = runScore(scratch.path(), "truth.flo truth.flo");
    ASSERT_EQ(self.exitCode, 0) << self.err;
    auto score = scoreLine(self.out);
    ASSERT_EQ(score.size(), 7u) << self.out;
    EXPECT_EQ(score.at("valid"), known);
    EXPECT_EQ(score.at("covered"), 1.0);
    EXPECT_EQ(score.at("mean"), 0.0);
    EXPECT_EQ(score.at("median"), 0.0);
    EXPECT_EQ(score.at("within1"), 1.0);

    const CommandResult moved = runScore(scratch.path(), "shifted.flo truth.flo");
    ASSERT_EQ(moved.exitCode, 0) << moved.err;
    score = scoreLine(moved.out);
    ASSERT_EQ(score.size(), 7u) << moved.out;
    EXPECT_EQ(score.at("valid"), known);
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
    ASSERT_TRUE(cv::writeOpticalFlow(scratch.file("other.flo"), cv::Mat2f(4, 3, cv::Vec2f(1, 2))));
    ASSERT_TRUE(cv::writeOpticalFlow(scratch.file("unknown.flo"), cv::Mat2f(3, 4, cv::Vec2f(unknown, unknown))));
    ASSERT_TRUE(cv::imwrite(scratch.file("mask.png"), cv::Mat1b(3, 4, uchar(255))));
    ASSERT_TRUE(cv::imwrite(scratch.file("widemask.png"), cv::Mat1b(3, 5, uchar(255))));
    ASSERT_TRUE(cv::imwrite(scratch.file("emptymask.png"), cv::Mat1b(3, 4, uchar(0))));
    testsupport::writeFile(scratch.file("junk.flo"), "not a flow file");

    struct Case {
        std::string args;
        int exitCode;
        std::string inErr;  // expected in stderr (stdout for exit 0)
    };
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
        const std::string& text = c.exitCode == 0 ? run.out : run.err;
        EXPECT_NE(text.find(c.inErr), std::string::npos) << "stdout: " << run.out << "\nstderr: " << run.err;
    }
}

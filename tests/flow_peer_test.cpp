// Tests of flow_peer, the runner of OpenCV's DeepFlow and DIS optical flow that the
// accuracy benchmark compares brindle with. It is built with the benchmarks and only
// where OpenCV's contrib modules are installed; elsewhere these tests skip.

#include "test_support.h"

#include <gtest/gtest.h>
#include <opencv2/core.hpp>
#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>
#include <opencv2/video.hpp>

#include <algorithm>
#include <cmath>
#include <string>
#include <vector>

using testsupport::CommandResult;
using testsupport::ScratchDir;
using testsupport::fileExists;
using testsupport::programPath;
using testsupport::runIn;
using testsupport::shellQuote;

namespace {

// Runs the flow_peer program on generated pictures and judges it from outside, by its exit code,
// its output and the .flo file it writes. The pictures are warped by a known shift or homography,
// so the right position of each source pixel can be calculated and compared with the flow read
// back. Every test begins with this macro, which has to be a macro because GTEST_SKIP returns from
// the function it stands in. Each run works in a scratch folder, and file names on the command
// line are relative to it.
#define SKIP_UNLESS_PEER_BUILT()                                                                    \
    do {                                                                                           \
        if (!fileExists(programPath("flow_peer"))) GTEST_SKIP() << "flow_peer is not built";       \
    } while (0)

// The program's path is quoted but args is added as it is, so one string can carry several
// arguments. A file name with spaces would need its own quoting.
CommandResult runPeer(const std::string& workDir, const std::string& args)
{
    return runIn(workDir, shellQuote(programPath("flow_peer")) + " " + args);
}

// A smooth random colour texture: matchable by any flow method.
cv::Mat3b texture(cv::Size size)
{
    cv::Mat3b noise(size);
    // The fixed seed gives the same picture in each run, so a failure can be repeated.
    cv::RNG rng(12345);
    // The upper bound is exclusive, so the noise covers 0 to 255.
    rng.fill(noise, cv::RNG::UNIFORM, 0, 256);
    cv::Mat3b smooth;
    // With a kernel size of 0 by 0, OpenCV works the size out from the sigma of 2.5.
    cv::GaussianBlur(noise, smooth, cv::Size(0, 0), 2.5);
    // Blurring pulls the values towards the middle, so the contrast is stretched back to the full
    // range to leave clear structure to match.
    cv::normalize(smooth, smooth, 0, 255, cv::NORM_MINMAX);
    return smooth;
}

// The values are taken by copy because nth_element reorders them. They must not be empty, and for
// an even count the upper middle value is returned: 1, 2, 3, 4 gives 3.
double median(std::vector<double> values)
{
    std::nth_element(values.begin(), values.begin() + values.size() / 2, values.end());
    return values[values.size() / 2];
}

}  // namespace

TEST(FlowPeer, FindsAKnownShiftInTheTargetsPixels)
{
    SKIP_UNLESS_PEER_BUILT();
    // The target shows the source moved by (3, -2) px, then resized by `zoom`:
    // source pixel (x, y) is at ((x + 3 + 0.5) zoom - 0.5, (y - 2 + 0.5) zoom - 0.5).
    struct Case {
        std::string args;
        double zoom;
    };
    const std::vector<Case> cases = {
        {"--method dis", 1.0},
        {"--method dis --preset ultrafast --threads 1", 1.0},
        {"--method dis --preset fast", 1.0},
        {"--method deepflow --threads 2", 1.0},
        {"--method dis", 2.0},
        {"--method deepflow", 0.75},
    };
    const cv::Size size(160, 120);
    const cv::Mat3b source = texture(size);
    cv::Mat3b moved;
    // The matrix is the forward mapping from source to target, since WARP_INVERSE_MAP is not set.
    // Source pixel (10, 10) therefore lands at (13, 8).
    cv::warpAffine(source, moved, cv::Matx23d(1, 0, 3, 0, 1, -2), size, cv::INTER_CUBIC, cv::BORDER_REFLECT_101);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.args + " at zoom " + std::to_string(c.zoom));
        ScratchDir scratch("peer");
        // This copy shares its pixels with moved. The resize below needs another size and so
        // allocates a new buffer, which leaves moved intact for the next case.
        cv::Mat3b target = moved;
        if (c.zoom != 1.0)
            cv::resize(moved, target, cv::Size(), c.zoom, c.zoom, c.zoom > 1 ? cv::INTER_CUBIC : cv::INTER_AREA);
        ASSERT_TRUE(cv::imwrite(scratch.file("source.png"), source));
        ASSERT_TRUE(cv::imwrite(scratch.file("target.png"), target));
        const CommandResult run = runPeer(scratch.path(), c.args + " source.png target.png out.flo");
        ASSERT_EQ(run.exitCode, 0) << run.err;
        ASSERT_EQ(run.out.rfind("seconds=", 0), 0u) << run.out;
        EXPECT_EQ(std::count(run.out.begin(), run.out.end(), '\n'), 1) << run.out;
        // The prefix "seconds=" is 8 characters long, so the number starts at index 8.
        EXPECT_GE(std::stod(run.out.substr(8)), 0.0);

        const cv::Mat2f flow = cv::readOpticalFlow(scratch.file("out.flo"));
        // The flow has one vector for each source pixel, so its size stays 160 by 120 even when
        // the target is 320 by 240.
        ASSERT_EQ(flow.size(), size);
        std::vector<double> errorX, errorY;
        // A 10 pixel margin is left out because near the edges the shift moves content out of the
        // picture and fills the gap with reflected pixels, which have no true match.
        for (int y = 10; y < size.height - 10; ++y) {
            for (int x = 10; x < size.width - 10; ++x) {
                // At zoom 2, source x = 10 belongs at (10 + 3.5) * 2 - 0.5 = 26.5, so the right
                // horizontal flow is 16.5. The flow is thus expected to include the resize, not
                // just the shift.
                errorX.push_back(x + flow(y, x)[0] - ((x + 3 + 0.5) * c.zoom - 0.5));
                errorY.push_back(y + flow(y, x)[1] - ((y - 2 + 0.5) * c.zoom - 0.5));
            }
        }
        // The median accepts some badly matched pixels but not a constant offset, such as half a
        // pixel from a mistaken centre convention.
        EXPECT_NEAR(median(errorX), 0.0, 0.2);
        EXPECT_NEAR(median(errorY), 0.0, 0.2);
    }
}

TEST(FlowPeer, RejectsBadUseAndUnreadableFiles)
{
    SKIP_UNLESS_PEER_BUILT();
    ScratchDir scratch("peererr");
    ASSERT_TRUE(cv::imwrite(scratch.file("a.png"), texture(cv::Size(64, 48))));
    // The file exists and has a picture's extension, so the failure has to come from decoding it,
    // unlike the case of the missing file.
    testsupport::writeFile(scratch.file("junk.png"), "not a picture");
    struct Case {
        std::string args;
        int exitCode;
        std::string message;  // on stderr (stdout for exit 0)
    };
    // Exit code 2 stands for wrong use of the command line and 1 for files that cannot be read or
    // written. Each message is a fragment that names the offending option, value or file.
    const std::vector<Case> cases = {
        {"--help", 0, "Usage"},
        {"a.png a.png out.flo", 2, "--method is required"},
        {"--method", 2, "needs a value"},
        {"--method lucas a.png a.png out.flo", 2, "lucas"},
        {"--method deepflow --preset fast a.png a.png out.flo", 2, "dis only"},
        {"--method dis --preset slow a.png a.png out.flo", 2, "slow"},
        {"--method dis --threads -1 a.png a.png out.flo", 2, "--threads"},
        {"--method dis --threads two a.png a.png out.flo", 2, "--threads"},
        {"--method dis a.png a.png", 2, "expected SOURCE TARGET OUT.flo"},
        {"--method dis --bogus a.png a.png out.flo", 2, "--bogus"},
        {"--method dis missing.png a.png out.flo", 1, "missing.png"},
        {"--method dis a.png junk.png out.flo", 1, "junk.png"},
        {"--method dis a.png a.png no/such/folder/out.flo", 1, "no/such/folder/out.flo"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.args);
        const CommandResult run = runPeer(scratch.path(), c.args);
        EXPECT_EQ(run.exitCode, c.exitCode);
        const std::string& text = c.exitCode == 0 ? run.out : run.err;
        EXPECT_NE(text.find(c.message), std::string::npos) << "stdout: " << run.out << "\nstderr: " << run.err;
        // Wrong use also prints the usage text on stderr, whereas a file error is not required to.
        if (c.exitCode == 2) {
            EXPECT_NE(run.err.find("Usage"), std::string::npos);
        }
        EXPECT_FALSE(fileExists(scratch.file("out.flo")));
    }
}

TEST(FlowPeer, HomographyRecoversAPerspectiveWarpTheSameWayOnAnyThreadCount)
{
    SKIP_UNLESS_PEER_BUILT();
    // The target is the source seen through a known homography, and a larger file.
    const cv::Size size(240, 180);
    const cv::Mat3b source = texture(size);
    // The small values in the last row make the mapping truly perspective, so no single shift or
    // affine map fits it. The source origin lands at (12, 20).
    const cv::Matx33d h(1.1, 0.15, 12, -0.1, 1.05, 20, 0.0004, -0.0002, 1);
    cv::Mat3b target;
    cv::warpPerspective(source, target, cv::Mat(h), cv::Size(300, 220), cv::INTER_CUBIC, cv::BORDER_REFLECT_101);
    ScratchDir scratch("peerh");
    ASSERT_TRUE(cv::imwrite(scratch.file("source.png"), source));
    ASSERT_TRUE(cv::imwrite(scratch.file("target.png"), target));
    for (const std::string threads : {"1", "2"}) {
        const CommandResult run = runPeer(scratch.path(), "--method homography --threads " + threads +
                                                              " source.png target.png out" + threads + ".flo");
        ASSERT_EQ(run.exitCode, 0) << run.err;
        ASSERT_EQ(run.out.rfind("seconds=", 0), 0u) << run.out;
    }
    // The files are compared byte for byte, so the thread count may not change even the last bit.
    // EXPECT_TRUE keeps a failure from printing two binary files.
    EXPECT_TRUE(testsupport::readFile(scratch.file("out1.flo")) == testsupport::readFile(scratch.file("out2.flo")));

    const cv::Mat2f flow = cv::readOpticalFlow(scratch.file("out1.flo"));
    ASSERT_EQ(flow.size(), size);
    std::vector<double> errors;
    for (int y = 0; y < size.height; ++y)
        for (int x = 0; x < size.width; ++x) {
            // Dividing by w is the perspective step. For the corner (239, 179), w is about 1.06,
            // which puts the pixel near (284.7, 173.7) in the target.
            const double w = h(2, 0) * x + h(2, 1) * y + h(2, 2);
            const double tx = (h(0, 0) * x + h(0, 1) * y + h(0, 2)) / w, ty = (h(1, 0) * x + h(1, 1) * y + h(1, 2)) / w;
            errors.push_back(std::hypot(x + flow(y, x)[0] - tx, y + flow(y, x)[1] - ty));
        }
    // The fit's error grows towards the corners, away from most keypoints.
    EXPECT_LT(median(errors), 0.5);
    // No margin is left out here, so this bounds the error of the worst pixel in the whole
    // picture, corners included.
    EXPECT_LT(*std::max_element(errors.begin(), errors.end()), 3.0);

    // A flat picture has no keypoints: an error naming the problem, and no file.
    ASSERT_TRUE(cv::imwrite(scratch.file("flat.png"), cv::Mat3b(size, cv::Vec3b(90, 90, 90))));
    // Only the source is flat. The target is the good picture from above, so the failure cannot
    // come from reading it.
    const CommandResult flat = runPeer(scratch.path(), "--method homography flat.png target.png flat.flo");
    EXPECT_EQ(flat.exitCode, 1);
    EXPECT_NE(flat.err.find("no homography"), std::string::npos) << flat.err;
    EXPECT_FALSE(fileExists(scratch.file("flat.flo")));
}

// flow_peer: dense optical flow by one of OpenCV's methods, written in the same
// form as brindle's exported field, so that both can be scored against a truth.
//
//   flow_peer --method deepflow|dis|homography [--preset ultrafast|fast|medium]
//             [--threads N] SOURCE TARGET OUT.flo
//
// Both images are read as grey. For the optical flows a target of another size
// than the source is resized to the source's size (area interpolation when shrunk,
// bilinear when enlarged); the flow is then expressed in the original target's
// pixels. The homography method is the classic feature-based peer: SIFT keypoints
// on both images as they are, Lowe's ratio test (0.75), a homography fitted by
// RANSAC (3 px reprojection threshold; OpenCV's RANSAC draws from its own fixed
// seed, so the result is deterministic), and the dense field of that homography,
// unknown where a pixel maps behind the camera. OUT.flo holds, per source pixel (x, y), u = target x - x and
// v = target y - y, where target x and y are positions in the target file as it is
// (pixel centres at whole numbers), the same convention as brindle's field.flo
// and make_demo_pair's truth.flo.
//
// Prints one line `seconds=<s>`: the time of the flow computation alone (no file
// reading, resizing or writing). --threads N calls cv::setNumThreads(N) first.
// Exit status: 0 done, 1 unreadable image or unwritable output, 2 usage error.

#include <opencv2/calib3d.hpp>
#include <opencv2/core.hpp>
#include <opencv2/features2d.hpp>
#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>
#include <opencv2/optflow.hpp>
#include <opencv2/video.hpp>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <iostream>
#include <string>
#include <vector>

namespace {

void printUsage(std::ostream& out)
{
    out << "Usage: flow_peer --method deepflow|dis|homography [--preset ultrafast|fast|medium]\n"
           "                 [--threads N] SOURCE TARGET OUT.flo\n"
           "Computes the flow from SOURCE to TARGET with OpenCV's DeepFlow or DIS, or from one\n"
           "homography fitted to SIFT matches, and writes it as a Middlebury .flo file: per\n"
           "source pixel, target position minus source position, in the target's own pixels\n"
           "(for the optical flows a target of another size is resized to the source's size,\n"
           "and the flow scaled back).\n"
           "  --method M   deepflow (cv::optflow::createOptFlow_DeepFlow), dis\n"
           "               (cv::DISOpticalFlow) or homography (cv::SIFT matches with the\n"
           "               ratio test 0.75, cv::findHomography by RANSAC with a 3 px\n"
           "               threshold; the field is the homography's, unknown (1e10) where\n"
           "               a pixel maps behind the camera; exit status 1 when fewer than\n"
           "               4 matches or no homography are found)\n"
           "  --preset P   DIS preset: ultrafast, fast or medium (default: medium; dis only)\n"
           "  --threads N  cv::setNumThreads(N), N = 0..1024 (0: no threading)\n"
           "Prints seconds=<s>, the time of the flow computation alone.\n";
}

int usageError(const std::string& message)
{
    std::cerr << "flow_peer: " << message << "\n";
    printUsage(std::cerr);
    return 2;
}

cv::Mat readGrey(const std::string& path)
{
    std::error_code error;
    if (!std::filesystem::is_regular_file(path, error)) return cv::Mat();
    try {
        return cv::imread(path, cv::IMREAD_GRAYSCALE);
    } catch (const cv::Exception&) {
        return cv::Mat();
    }
}

int writeFlow(const cv::Mat& flow, const std::string& outPath)
{
    bool written = false;
    try {
        written = cv::writeOpticalFlow(outPath, flow);
    } catch (const cv::Exception&) {
        written = false;
    }
    if (!written) {
        std::cerr << "flow_peer: cannot write '" << outPath << "'\n";
        return 1;
    }
    return 0;
}

// The dense field of one homography fitted to SIFT matches from `source` to
// `target`; empty (with `problem` set) when there are too few matches or no fit.
cv::Mat homographyFlow(const cv::Mat& source, const cv::Mat& target, std::string& problem)
{
    constexpr float kRatio = 0.75f;              // Lowe's ratio test
    constexpr double kReprojection = 3.0;        // RANSAC inlier threshold, pixels
    constexpr int kMaxIterations = 10000;        // RANSAC draws at most
    constexpr double kConfidence = 0.999;
    constexpr float kUnknown = 1e10f;

    cv::Ptr<cv::SIFT> sift = cv::SIFT::create();
    std::vector<cv::KeyPoint> sourcePoints, targetPoints;
    cv::Mat sourceDescriptors, targetDescriptors;
    sift->detectAndCompute(source, cv::noArray(), sourcePoints, sourceDescriptors);
    sift->detectAndCompute(target, cv::noArray(), targetPoints, targetDescriptors);
    std::vector<cv::Point2f> from, to;
    if (!sourceDescriptors.empty() && targetPoints.size() >= 2) {
        cv::BFMatcher matcher(cv::NORM_L2);
        std::vector<std::vector<cv::DMatch>> candidates;
        matcher.knnMatch(sourceDescriptors, targetDescriptors, candidates, 2);
        for (const std::vector<cv::DMatch>& pair : candidates) {
            if (pair.size() < 2 || pair[0].distance >= kRatio * pair[1].distance) continue;
            from.push_back(sourcePoints[pair[0].queryIdx].pt);
            to.push_back(targetPoints[pair[0].trainIdx].pt);
        }
    }
    if (from.size() < 4) {
        problem = "only " + std::to_string(from.size()) + " SIFT matches pass the ratio test, 4 are needed";
        return cv::Mat();
    }
    const cv::Mat fitted = cv::findHomography(from, to, cv::RANSAC, kReprojection, cv::noArray(), kMaxIterations,
                                              kConfidence);
    if (fitted.empty()) {
        problem = "RANSAC found none among " + std::to_string(from.size()) + " SIFT matches";
        return cv::Mat();
    }
    const cv::Matx33d h = fitted;
    cv::Mat2f flow(source.size());
    for (int y = 0; y < flow.rows; ++y)
        for (int x = 0; x < flow.cols; ++x) {
            const double w = h(2, 0) * x + h(2, 1) * y + h(2, 2);
            if (!(w > 1e-12)) {
                flow(y, x) = cv::Vec2f(kUnknown, kUnknown);
                continue;
            }
            const double tx = (h(0, 0) * x + h(0, 1) * y + h(0, 2)) / w;
            const double ty = (h(1, 0) * x + h(1, 1) * y + h(1, 2)) / w;
            flow(y, x) = cv::Vec2f(static_cast<float>(tx - x), static_cast<float>(ty - y));
        }
    return flow;
}

}  // namespace

int main(int argc, char** argv)
{
    std::string method, preset;
    int threads = -1;
    std::vector<std::string> files;
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        if (arg == "--help" || arg == "-h") {
            printUsage(std::cout);
            return 0;
        }
        if (arg == "--method" || arg == "--preset" || arg == "--threads") {
            if (i + 1 >= argc) return usageError(arg + " needs a value");
            const std::string value = argv[++i];
            if (arg == "--method") {
                if (value != "deepflow" && value != "dis" && value != "homography")
                    return usageError("bad value '" + value + "' for --method (deepflow, dis or homography)");
                method = value;
            } else if (arg == "--preset") {
                if (value != "ultrafast" && value != "fast" && value != "medium")
                    return usageError("bad value '" + value + "' for --preset (ultrafast, fast or medium)");
                preset = value;
            } else {
                char* end = nullptr;
                const long parsed = std::strtol(value.c_str(), &end, 10);
                if (value.empty() || *end != '\0' || parsed < 0 || parsed > 1024)
                    return usageError("bad value '" + value + "' for --threads (0..1024)");
                threads = static_cast<int>(parsed);
            }
        } else if (arg.size() > 1 && arg[0] == '-') {
            return usageError("unknown option '" + arg + "'");
        } else {
            files.push_back(arg);
        }
    }
    if (method.empty()) return usageError("--method is required");
    if (!preset.empty() && method != "dis") return usageError("--preset applies to --method dis only");
    if (files.size() != 3) return usageError("expected SOURCE TARGET OUT.flo");
    const std::string& sourcePath = files[0];
    const std::string& targetPath = files[1];
    const std::string& outPath = files[2];

    const cv::Mat source = readGrey(sourcePath);
    if (source.empty()) {
        std::cerr << "flow_peer: cannot read image '" << sourcePath << "'\n";
        return 1;
    }
    const cv::Mat original = readGrey(targetPath);
    if (original.empty()) {
        std::cerr << "flow_peer: cannot read image '" << targetPath << "'\n";
        return 1;
    }
    if (threads >= 0) cv::setNumThreads(threads);
    if (method == "homography") {
        cv::Mat flow;
        try {
            const std::int64_t start = cv::getTickCount();
            std::string problem;
            flow = homographyFlow(source, original, problem);
            if (flow.empty()) {
                std::cerr << "flow_peer: no homography: " << problem << "\n";
                return 1;
            }
            const double seconds = static_cast<double>(cv::getTickCount() - start) / cv::getTickFrequency();
            std::printf("seconds=%.3f\n", seconds);
        } catch (const cv::Exception& error) {
            std::cerr << "flow_peer: the homography failed: " << error.what() << "\n";
            return 1;
        }
        return writeFlow(flow, outPath);
    }

    cv::Mat target = original;
    const bool resized = original.size() != source.size();
    if (resized) {
        const bool shrink = original.total() > source.total();
        cv::resize(original, target, source.size(), 0.0, 0.0, shrink ? cv::INTER_AREA : cv::INTER_LINEAR);
    }
    cv::Ptr<cv::DenseOpticalFlow> flowMethod;
    if (method == "deepflow") {
        flowMethod = cv::optflow::createOptFlow_DeepFlow();
    } else {
        int dis = cv::DISOpticalFlow::PRESET_MEDIUM;
        if (preset == "ultrafast") dis = cv::DISOpticalFlow::PRESET_ULTRAFAST;
        else if (preset == "fast") dis = cv::DISOpticalFlow::PRESET_FAST;
        flowMethod = cv::DISOpticalFlow::create(dis);
    }

    cv::Mat flow;
    try {
        const std::int64_t start = cv::getTickCount();
        flowMethod->calc(source, target, flow);
        const double seconds = static_cast<double>(cv::getTickCount() - start) / cv::getTickFrequency();
        std::printf("seconds=%.3f\n", seconds);
    } catch (const cv::Exception& error) {
        std::cerr << "flow_peer: the flow failed: " << error.what() << "\n";
        return 1;
    }

    if (resized) {
        // Position x + u in the resized target is (x + u + 0.5) * sx - 0.5 in the original.
        const double sx = static_cast<double>(original.cols) / source.cols;
        const double sy = static_cast<double>(original.rows) / source.rows;
        cv::Mat2f field = flow;
        for (int y = 0; y < field.rows; ++y) {
            for (int x = 0; x < field.cols; ++x) {
                cv::Vec2f& d = field(y, x);
                d[0] = static_cast<float>((x + d[0] + 0.5) * sx - 0.5 - x);
                d[1] = static_cast<float>((y + d[1] + 0.5) * sy - 0.5 - y);
            }
        }
    }

    return writeFlow(flow, outPath);
}

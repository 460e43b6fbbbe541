// flow_peer: dense optical flow by one of OpenCV's methods, written in the same
// form as brindle's exported field, so that both can be scored against a truth.
//
//   flow_peer --method deepflow|dis [--preset ultrafast|fast|medium] [--threads N]
//             SOURCE TARGET OUT.flo
//
// Both images are read as grey. A target of another size than the source is
// resized to the source's size (area interpolation when shrunk, bilinear when
// enlarged) for the flow; the flow is then expressed in the original target's
// pixels: OUT.flo holds, per source pixel (x, y), u = target x - x and
// v = target y - y, where target x and y are positions in the target file as it is
// (pixel centres at whole numbers), the same convention as brindle's field.flo
// and make_demo_pair's truth.flo.
//
// Prints one line `seconds=<s>`: the time of the flow computation alone (no file
// reading, resizing or writing). --threads N calls cv::setNumThreads(N) first.
// Exit status: 0 done, 1 unreadable image or unwritable output, 2 usage error.

#include <opencv2/core.hpp>
#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>
#include <opencv2/optflow.hpp>
#include <opencv2/video.hpp>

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
    out << "Usage: flow_peer --method deepflow|dis [--preset ultrafast|fast|medium] [--threads N]\n"
           "                 SOURCE TARGET OUT.flo\n"
           "Computes the optical flow from SOURCE to TARGET with OpenCV's DeepFlow or DIS\n"
           "and writes it as a Middlebury .flo file: per source pixel, target position minus\n"
           "source position, in the target's own pixels (a target of another size is\n"
           "resized to the source's size for the flow, and the flow scaled back).\n"
           "  --method M   deepflow (cv::optflow::createOptFlow_DeepFlow) or dis\n"
           "               (cv::DISOpticalFlow)\n"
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
                if (value != "deepflow" && value != "dis")
                    return usageError("bad value '" + value + "' for --method (deepflow or dis)");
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
    cv::Mat target = original;
    const bool resized = original.size() != source.size();
    if (resized) {
        const bool shrink = original.total() > source.total();
        cv::resize(original, target, source.size(), 0.0, 0.0, shrink ? cv::INTER_AREA : cv::INTER_LINEAR);
    }
    if (threads >= 0) cv::setNumThreads(threads);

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

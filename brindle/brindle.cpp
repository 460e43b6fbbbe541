// The library's entry points: input checks, the run, and small conversions that
// every client needs.

#include "brindle/brindle.h"

#include "brindle/run.h"
#include "platform/parallel.h"

#include <opencv2/imgproc.hpp>

#include <cstdint>
#include <string>

namespace brindle {

namespace {

std::string depthName(int depth)
{
    switch (depth) {
    case CV_8U: return "8-bit unsigned";
    case CV_8S: return "8-bit signed";
    case CV_16U: return "16-bit unsigned";
    case CV_16S: return "16-bit signed";
    case CV_32S: return "32-bit signed";
    case CV_32F: return "32-bit float";
    case CV_64F: return "64-bit float";
    case CV_16F: return "16-bit float";
    default: return "depth " + std::to_string(depth);
    }
}

// The high byte of every 16-bit sample.
cv::Mat highBytes(const cv::Mat& image)
{
    // The result is a fresh matrix, so the caller's 16-bit pixels stay untouched.
    cv::Mat bytes(image.size(), CV_MAKETYPE(CV_8U, image.channels()));
    // Channels lie interleaved, so one flat loop covers a row: 100 BGRA pixels are 400 samples.
    const int samples = image.cols * image.channels();
    for (int y = 0; y < image.rows; ++y) {
        // Row pointers are fetched per row because the input may be a view with padding between
        // its rows.
        const std::uint16_t* in = image.ptr<std::uint16_t>(y);
        uchar* out = bytes.ptr<uchar>(y);
        // The shift truncates instead of rounding: 255 becomes 0, 256 becomes 1 and 65535 becomes
        // 255.
        for (int i = 0; i < samples; ++i) out[i] = static_cast<uchar>(in[i] >> 8);
    }
    return bytes;
}

}  // namespace

const char* version() { return BRINDLE_VERSION; }

// The defaults do nothing, so an observer overrides just the reports it wants.
void Observer::line(const std::string&) {}
void Observer::warning(const std::string&) {}
void Observer::picture(const std::string&, const cv::Mat&) {}

cv::Mat imageForRun(const cv::Mat& image, const std::string& which)
{
    const std::string name = "the " + which + " image";
    // Tested first because a default-constructed cv::Mat reports depth CV_8U and one channel, and
    // would pass both checks below.
    if (image.empty()) throw Error(name + " is empty");
    if (image.depth() != CV_8U && image.depth() != CV_16U)
        throw Error(name + " must have 8- or 16-bit unsigned samples, not " + depthName(image.depth()));
    const int channels = image.channels();
    if (channels != 1 && channels != 3 && channels != 4)
        throw Error(name + " must be grey (1 channel), BGR (3 channels) or BGRA (4 channels), not " +
                    std::to_string(channels) + " channels");
    // Depth is reduced before the colour conversion, so cvtColor below sees 8-bit samples whatever
    // came in. For 8-bit input this copies only the matrix header.
    cv::Mat bytes = image.depth() == CV_16U ? highBytes(image) : image;
    if (channels == 3) return bytes;
    cv::Mat bgr;
    // Three channels have already returned, so not being grey here means BGRA.
    cv::cvtColor(bytes, bgr, channels == 1 ? cv::COLOR_GRAY2BGR : cv::COLOR_BGRA2BGR);
    return bgr;
}

bool steersGradients(const Options& options)
{
    // An explicit false also counts as given: it turns steering off even in the accurate mode.
    return options.steerGradients.value_or(options.mode == Mode::Accurate);
}

bool densifies(const Options& options) { return options.densify.value_or(options.mode == Mode::Accurate); }

// A negative count would also select all cores here; match() rejects it beforehand through
// checkOptions.
int threadsOf(const Options& options) { return options.threads > 0 ? options.threads : availableCores(); }

void checkOptions(const Options& options)
{
    if (options.maxSide < 16 || options.maxSide > 8192)
        throw Error("the longest side must be 16..8192 pixels, not " + std::to_string(options.maxSide));
    if (options.threads < 0 || options.threads > kMaxThreads)
        throw Error("the thread count must be 0.." + std::to_string(kMaxThreads) + " (0: all cores), not " +
                    std::to_string(options.threads));
}

Result match(const cv::Mat& source, const cv::Mat& target, const Options& options, Observer* observer)
{
    // Both images are checked before the options, so with several faults the source's error is the
    // one thrown.
    const cv::Mat sourceImage = imageForRun(source, "source");
    const cv::Mat targetImage = imageForRun(target, "target");
    checkOptions(options);
    Run run(sourceImage, targetImage, options, observer);
    return run.execute();
}

cv::Mat toPicture8U(const cv::Mat& picture)
{
    // convertTo rounds and saturates each channel: 254.6 gives 255, 300 gives 255 and -3 gives 0.
    // The channel count stays, and 8-bit input is copied, not shared.
    cv::Mat bytes;
    picture.convertTo(bytes, CV_8U);
    return bytes;
}

cv::Mat flowOf(const cv::Mat& field)
{
    // A wrong type raises cv::Exception, not Error.
    CV_Assert(field.type() == CV_32FC4);
    cv::Mat flow(field.rows, field.cols, CV_32FC2);
    for (int y = 0; y < field.rows; ++y) {
        const cv::Vec4f* row = field.ptr<cv::Vec4f>(y);
        cv::Vec2f* out = flow.ptr<cv::Vec2f>(y);
        // At column 10, row 4, a target of (13.5, 2) gives (3.5, -2). Not-a-number coordinates
        // stay so through the subtraction.
        for (int x = 0; x < field.cols; ++x)
            out[x] = cv::Vec2f(row[x][0] - static_cast<float>(x), row[x][1] - static_cast<float>(y));
    }
    return flow;
}

}  // namespace brindle

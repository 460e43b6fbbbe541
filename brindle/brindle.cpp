// The library's entry points: input checks, the run, and small conversions that
// every client needs.

#include "brindle/brindle.h"

#include "brindle/run.h"

#include <opencv2/imgproc.hpp>

#include <string>

namespace brindle {

namespace {

void checkImage(const cv::Mat& image, const char* which)
{
    const std::string name = which;
    if (image.empty()) throw Error("the " + name + " image is empty");
    if (image.depth() != CV_8U)
        throw Error("the " + name + " image must have 8-bit samples (got depth " + std::to_string(image.depth()) +
                    ", e.g. 5 = 32-bit float)");
    if (image.channels() != 1 && image.channels() != 3)
        throw Error("the " + name + " image must be grey (1 channel) or BGR (3 channels), not " +
                    std::to_string(image.channels()) + " channels");
}

cv::Mat asBgr(const cv::Mat& image)
{
    if (image.channels() == 3) return image;
    cv::Mat bgr;
    cv::cvtColor(image, bgr, cv::COLOR_GRAY2BGR);
    return bgr;
}

}  // namespace

const char* version() { return BRINDLE_VERSION; }

void Observer::line(const std::string&) {}
void Observer::warning(const std::string&) {}
void Observer::picture(const std::string&, const cv::Mat&) {}

Result match(const cv::Mat& source, const cv::Mat& target, const Options& options, Observer* observer)
{
    checkImage(source, "source");
    checkImage(target, "target");
    if (options.maxSide < 16 || options.maxSide > 8192)
        throw Error("the longest side must be 16..8192 pixels, not " + std::to_string(options.maxSide));
    if (options.threads < 0) throw Error("the thread count must not be negative");
    Run run(asBgr(source), asBgr(target), options, observer);
    return run.execute();
}

cv::Mat toPicture8U(const cv::Mat& picture)
{
    cv::Mat bytes;
    picture.convertTo(bytes, CV_8U);
    return bytes;
}

cv::Mat flowOf(const cv::Mat& field)
{
    CV_Assert(field.type() == CV_32FC4);
    cv::Mat flow(field.rows, field.cols, CV_32FC2);
    for (int y = 0; y < field.rows; ++y) {
        const cv::Vec4f* row = field.ptr<cv::Vec4f>(y);
        cv::Vec2f* out = flow.ptr<cv::Vec2f>(y);
        for (int x = 0; x < field.cols; ++x)
            out[x] = cv::Vec2f(row[x][0] - static_cast<float>(x), row[x][1] - static_cast<float>(y));
    }
    return flow;
}

}  // namespace brindle

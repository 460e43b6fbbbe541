// The exported files of a run.
//
//   field.flo    displacement u = target x - column, v = target y - row of the
//                finest field (Middlebury flow format, cv::writeOpticalFlow)
//   field.tiff   the four field channels (target x, target y, scale index, angle
//                index) as 32-bit floats; cv::imread(..., IMREAD_UNCHANGED) gives
//                back the identical CV_32FC4 matrix. OpenCV stores a 4-channel
//                image as RGBA, so other TIFF readers see the samples in the order
//                scale index, target y, target x, angle index.
//   run.json     inputs, sizes, region, parameters, per-level figures, warnings
//   summary.png  the finest level at a glance: labelled tiles and a colour legend
//
// Every file is encoded in memory and handed to the caller's writer, which writes
// it whole or reports it by name.

#include "driver/exports.h"

#include "driver/float_tiff.h"

#include <opencv2/core.hpp>
#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>
#include <opencv2/video.hpp>

#include <algorithm>
#include <climits>
#include <limits>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

namespace brindle {

namespace {

// The .flo value of a pixel without a displacement: above 1e9, as readers expect.
constexpr float kUnknownFlow = 1e10f;

std::vector<uchar> encodeImage(const std::string& extension, const cv::Mat& image)
{
    std::vector<uchar> bytes;
    if (!cv::imencode(extension, image, bytes)) throw Error("the image library cannot encode a " + extension + " file");
    return bytes;
}

// ------------------------------------------------------------------ field files

// Middlebury .flo: the tag 202021.25 as a float, width and height as 32-bit
// integers, then u and v per pixel, row by row; all little-endian.
std::vector<uchar> encodeFlow(const cv::Mat& flow)
{
    CV_Assert(flow.type() == CV_32FC2);
    std::vector<uchar> bytes(12 + 8 * flow.total());
    const float tag = 202021.25f;
    const std::int32_t size[2] = {flow.cols, flow.rows};
    std::memcpy(bytes.data(), &tag, 4);
    std::memcpy(bytes.data() + 4, size, 8);
    uchar* out = bytes.data() + 12;
    for (int y = 0; y < flow.rows; ++y, out += 8 * flow.cols) std::memcpy(out, flow.ptr(y), 8 * flow.cols);
    return bytes;
}

// ------------------------------------------------------------------ run.json

void writeSize(cv::FileStorage& fs, const std::string& name, const cv::Size& size)
{
    fs << name << "{" << "width" << size.width << "height" << size.height << "}";
}

std::string runJson(const Result& result, const ExportPaths& paths)
{
    cv::FileStorage fs("run.json", cv::FileStorage::WRITE | cv::FileStorage::MEMORY |
                                       cv::FileStorage::FORMAT_JSON);
    fs << "program" << "brindle";
    fs << "version" << version();
    fs << "sourcePath" << paths.sourcePath;
    fs << "targetPath" << paths.targetPath;
    writeSize(fs, "sourceLoaded", result.sourceSize);
    writeSize(fs, "targetLoaded", result.targetSize);
    writeSize(fs, "sourceNormalised", result.normalisedSourceSize);
    writeSize(fs, "targetNormalised", result.normalisedTargetSize);
    // Normalised size / size as given: a source pixel x of the file is normalised
    // (x + 0.5) * sourceFactor - 0.5, and a normalised target position t is
    // (t + 0.5) / targetFactor - 0.5 in the target file.
    fs << "sourceFactor" << static_cast<double>(result.normalisedSourceSize.width) / result.sourceSize.width;
    fs << "targetFactor" << static_cast<double>(result.normalisedTargetSize.width) / result.targetSize.width;
    fs << "region" << "{";
    if (result.region)
        fs << "x0" << result.region->x0 << "x1" << result.region->x1 << "y0" << result.region->y0 << "y1"
           << result.region->y1;
    fs << "}";
    fs << "levels" << result.pyramidLevels;
    // The file format has 32-bit signed integers only: larger seeds are written as
    // (exact) real numbers.
    if (result.seed <= static_cast<std::uint32_t>(INT_MAX))
        fs << "seed" << static_cast<int>(result.seed);
    else
        fs << "seed" << static_cast<double>(result.seed);
    fs << "steerGradients" << (result.steerGradients ? 1 : 0);
    fs << "keepScale" << (result.keepScale ? 1 : 0);
    fs << "parameters" << "{";
    for (const auto& parameter : runParameters()) fs << parameter.first << parameter.second;
    fs << "}";
    fs << "levelRecords" << "[";
    for (const LevelRecord& level : result.levels) {
        fs << "{" << "level" << level.level << "edgeThreshold" << static_cast<double>(level.edgeThreshold)
           << "averageError" << level.averageError << "seconds" << level.seconds << "}";
    }
    fs << "]";
    fs << "stages" << "[";
    for (const StageTime& stage : result.stages)
        fs << "{" << "stage" << stage.stage << "seconds" << stage.seconds << "}";
    fs << "]";
    fs << "totalSeconds" << result.totalSeconds;
    fs << "reliablePixels" << result.reliablePixels;
    fs << "basisPoints" << result.basisPoints;
    fs << "densify" << (result.denseField.empty() ? 0 : 1);
    fs << "denseSeeds" << result.denseSeeds;
    fs << "denseSeconds" << result.denseSeconds;
    fs << "warnings" << "[";
    for (const std::string& warning : result.warnings) fs << warning;
    fs << "]";
    return fs.releaseAndGetString();
}

// A field for the .flo files: invalid pixels carry the format's unknown value.
std::vector<uchar> encodeFieldFlow(const cv::Mat& field, const cv::Mat& valid)
{
    cv::Mat flow = flowOf(field);
    flow.setTo(cv::Scalar(kUnknownFlow, kUnknownFlow), valid == 0);
    return encodeFlow(flow);
}

// A field for the TIFF files: every channel of an invalid pixel is not-a-number.
std::vector<uchar> encodeFieldTiff(const cv::Mat& field, const cv::Mat& valid)
{
    cv::Mat marked = field.clone();
    const float nan = std::numeric_limits<float>::quiet_NaN();
    marked.setTo(cv::Scalar(nan, nan, nan, nan), valid == 0);
    return encodeImage(".tiff", marked);
}

}  // namespace

void writeExports(const Result& result, const ExportPaths& paths, const ExportWriter& write)
{
    const cv::Size target = result.normalisedTargetSize;
    const cv::Mat valid = validMask(result.field, target, kUnmatchedBand);
    write("field.flo", encodeFieldFlow(result.field, valid));
    write("field.tiff", encodeFieldTiff(result.field, valid));
    const cv::Mat rawValid = validMask(result.rawField, target, kUnmatchedBand);
    write("raw.flo", encodeFieldFlow(result.rawField, rawValid));
    write("raw.tiff", encodeFieldTiff(result.rawField, rawValid));
    if (!result.denseField.empty()) {
        const cv::Mat denseValid = validMask(result.denseField, target, 0);
        write("dense.flo", encodeFieldFlow(result.denseField, denseValid));
        write("dense.tiff", encodeFieldTiff(result.denseField, denseValid));
    }
    write("valid.png", encodeImage(".png", valid));

    // Confidence: the reliability mask as 0..1 and the patch distance of the raw field.
    cv::Mat reliability;
    if (result.mask.empty())
        reliability = cv::Mat(result.field.size(), CV_32F, cv::Scalar(std::numeric_limits<float>::quiet_NaN()));
    else
        result.mask.convertTo(reliability, CV_32F, 1.0 / 255.0);
    cv::Mat confidence;
    cv::merge(std::vector<cv::Mat>{reliability, result.distances}, confidence);
    write("confidence.tiff", encodeFloatTiff(confidence));

    cv::Mat similarity = similarityOf(result.field);
    const float nan = std::numeric_limits<float>::quiet_NaN();
    similarity.setTo(cv::Scalar(nan, nan), valid == 0);
    write("similarity.tiff", encodeFloatTiff(similarity));

    // The final and the dense field in the pixels of the images as given.
    auto inputFlow = [&](const cv::Mat& field, const cv::Mat& fieldValid) {
        const cv::Mat positions = positionsInInputPixels(result, field, fieldValid);
        cv::Mat flow(positions.size(), CV_32FC2);
        for (int y = 0; y < positions.rows; ++y)
            for (int x = 0; x < positions.cols; ++x) {
                const cv::Vec2f p = positions.at<cv::Vec2f>(y, x);
                flow.at<cv::Vec2f>(y, x) = std::isfinite(p[0]) ? cv::Vec2f(p[0] - x, p[1] - y)
                                                              : cv::Vec2f(kUnknownFlow, kUnknownFlow);
            }
        return encodeFlow(flow);
    };
    write("field_input.flo", inputFlow(result.field, valid));
    if (!result.denseField.empty())
        write("dense_input.flo", inputFlow(result.denseField, validMask(result.denseField, target, 0)));

    const FieldPictures views = fieldPictures(result);
    write("angle.png", encodeImage(".png", views.angle));
    write("scale.png", encodeImage(".png", views.scale));
    write("flow.png", encodeImage(".png", views.flow));
    write("overlay.png", encodeImage(".png", views.overlay));

    const std::string json = runJson(result, paths);
    write("run.json", std::vector<uchar>(json.begin(), json.end()));
    write("summary.png", encodeImage(".png", summaryPicture(result, views)));
}

void writeSummary(const Result& result, const ExportWriter& write)
{
    write("summary.png", encodeImage(".png", summaryPicture(result, fieldPictures(result))));
}

}  // namespace brindle

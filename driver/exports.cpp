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
//   view.html    the run in a browser: brindle/view_page.h
//
// Every file is encoded in memory and handed to the caller's writer, which writes
// it whole or reports it by name.

#include "driver/exports.h"

#include "driver/field_pictures.h"
#include "driver/float_tiff.h"
#include "brindle/view_page.h"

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

// ------------------------------------------------------------------ summary.png

const cv::Scalar kBackground(40, 40, 40);
const cv::Scalar kText(235, 235, 235);
const int kFont = cv::FONT_HERSHEY_SIMPLEX;
const double kFontScale = 0.45;
const int kCaption = 22;  // height of a caption bar
const int kGap = 6;

// Any picture as 8-bit BGR: saturated, not-a-number shown black.
cv::Mat toBgr8(const cv::Mat& image)
{
    if (image.empty()) return cv::Mat();
    cv::Mat work = image;
    if (image.depth() == CV_32F || image.depth() == CV_64F) {
        image.convertTo(work, CV_32F);
        cv::patchNaNs(work, 0.0);
    }
    cv::Mat bytes;
    work.convertTo(bytes, CV_8U);
    cv::Mat bgr;
    if (bytes.channels() == 1) cv::cvtColor(bytes, bgr, cv::COLOR_GRAY2BGR);
    else if (bytes.channels() == 4) cv::cvtColor(bytes, bgr, cv::COLOR_BGRA2BGR);
    else bgr = bytes;
    return bgr;
}

void putCentredText(cv::Mat& canvas, const std::string& text, const cv::Rect& area)
{
    int baseline = 0;
    const cv::Size size = cv::getTextSize(text, kFont, kFontScale, 1, &baseline);
    const cv::Point origin(area.x + std::max(0, (area.width - size.width) / 2),
                           area.y + (area.height + size.height) / 2);
    cv::putText(canvas, text, origin, kFont, kFontScale, kText, 1, cv::LINE_AA);
}

// A caption bar and the picture fitted into `tile` (aspect kept, centred); a grey
// tile saying "not available" when the picture is empty.
void drawTile(cv::Mat& canvas, const cv::Rect& tile, const std::string& caption, const cv::Mat& picture)
{
    putCentredText(canvas, caption, cv::Rect(tile.x, tile.y, tile.width, kCaption));
    const cv::Rect body(tile.x, tile.y + kCaption, tile.width, tile.height - kCaption);
    const cv::Mat bgr = toBgr8(picture);
    if (bgr.empty()) {
        canvas(body).setTo(cv::Scalar(128, 128, 128));
        putCentredText(canvas, "not available", body);
        return;
    }
    const double factor = std::min(static_cast<double>(body.width) / bgr.cols,
                                   static_cast<double>(body.height) / bgr.rows);
    const cv::Size fitted(std::max(1, static_cast<int>(std::lround(bgr.cols * factor))),
                          std::max(1, static_cast<int>(std::lround(bgr.rows * factor))));
    cv::Mat resized;
    cv::resize(bgr, resized, fitted, 0, 0, factor < 1 ? cv::INTER_AREA : cv::INTER_NEAREST);
    const cv::Rect place(body.x + (body.width - fitted.width) / 2, body.y + (body.height - fitted.height) / 2,
                         fitted.width, fitted.height);
    resized.copyTo(canvas(place));
}

std::string number(double value)
{
    char text[32];
    std::snprintf(text, sizeof text, "%g", value);
    return text;
}

// The pictures of the field that the summary and the exports show: of the dense
// field when there is one, else of the final field.
struct FieldPictures {
    cv::Mat angle, scale, flow, overlay;
};

FieldPictures fieldPictures(const Result& result)
{
    const bool dense = !result.denseField.empty();
    const cv::Mat& field = dense ? result.denseField : result.field;
    const cv::Mat valid = validMask(field, result.normalisedTargetSize, dense ? 0 : kUnmatchedBand);
    const cv::Mat similarity = similarityOf(field);
    FieldPictures pictures;
    pictures.angle = anglePicture(similarity, valid);
    pictures.scale = scalePicture(similarity, valid);
    pictures.flow = flowPicture(flowOf(field), valid);
    pictures.overlay = overlayPicture(result.source, result.target, field, valid);
    return pictures;
}

cv::Mat summaryPicture(const Result& result, const FieldPictures& views)
{
    // Tiles share the aspect of the normalised source; the longer side is 256 pixels.
    const cv::Size source =
        result.normalisedSourceSize.area() > 0 ? result.normalisedSourceSize : cv::Size(256, 256);
    const int longer = std::max(source.width, source.height);
    const int tileWidth = std::max(160, static_cast<int>(std::lround(256.0 * source.width / longer)));
    const int tileHeight =
        kCaption + std::max(64, static_cast<int>(std::lround(256.0 * source.height / longer)));
    const int columns = 4, rows = 3;
    const int header = 26;
    const int legendRows = 3, legendRow = 20;
    const int legend = kCaption + legendRows * legendRow + kGap;
    const int width = columns * tileWidth + (columns + 1) * kGap;
    const int height = header + rows * tileHeight + (rows + 1) * kGap + legend;
    cv::Mat canvas(height, std::max(width, 560), CV_8UC3, kBackground);

    std::string title = std::string("brindle ") + version() + "   seed " + std::to_string(result.seed) +
                        "   L = " + std::to_string(result.pyramidLevels);
    if (result.region)
        title += "   region x " + std::to_string(result.region->x0) + ".." + std::to_string(result.region->x1) +
                 ", y " + std::to_string(result.region->y0) + ".." + std::to_string(result.region->y1);
    cv::Mat reconstruction = result.reconstruction;
    if (result.region) {
        reconstruction = result.reconstruction.clone();
        const Region& r = *result.region;
        cv::rectangle(reconstruction, cv::Point(r.x0, r.y0), cv::Point(r.x1, r.y1), cv::Scalar(0, 0, 255), 1,
                      cv::LINE_8, 0);
    }
    putCentredText(canvas, title, cv::Rect(0, 0, canvas.cols, header));

    const bool dense = !result.denseField.empty();
    const char* of = dense ? " (dense)" : "";
    struct Tile {
        std::string caption;
        const cv::Mat& picture;
    };
    const Tile tiles[] = {{"source", result.source},
                          {"target", result.target},
                          {"reconstruction", reconstruction},
                          {"field picture", result.fieldPicture},
                          {"reliability mask", result.mask},
                          {"superpixel contours", result.contours},
                          {"dense field picture", result.denseFieldPicture},
                          {std::string("target warped onto source") + of, views.overlay},
                          {std::string("displacement") + of, views.flow},
                          {std::string("angle") + of, views.angle},
                          {std::string("scale") + of, views.scale}};
    int i = 0;
    for (const Tile& tile : tiles) {
        const int column = i % columns, row = i / columns;
        const cv::Rect area(kGap + column * (tileWidth + kGap), header + kGap + row * (tileHeight + kGap),
                            tileWidth, tileHeight);
        drawTile(canvas, area, tile.caption, tile.picture);
        ++i;
    }

    // Legend of the field picture: one ramp per channel with its meaning and range.
    const int top = header + rows * (tileHeight + kGap) + kGap;
    cv::putText(canvas, "field picture colours (dark = 0, bright = the upper end):",
                cv::Point(kGap, top + kCaption - 7), kFont, kFontScale, kText, 1, cv::LINE_AA);
    const double maxScale = runParameter("maxScale");
    const struct {
        int channel;
        std::string text;
    } ramps[legendRows] = {
        {2, "red = target x, 0 .. " + std::to_string(result.normalisedTargetSize.width)},
        {1, "green = target y, 0 .. " + std::to_string(result.normalisedTargetSize.height)},
        {0, "blue = scale x cos(angle), 0 .. " + number(maxScale) + " (below 0 shown as 0)"},
    };
    const int rampWidth = 160;
    for (int r = 0; r < legendRows; ++r) {
        const int y = top + kCaption + r * legendRow;
        for (int x = 0; x < rampWidth; ++x) {
            cv::Scalar colour(0, 0, 0);
            colour[ramps[r].channel] = 255.0 * x / (rampWidth - 1);
            cv::line(canvas, cv::Point(kGap + x, y + 3), cv::Point(kGap + x, y + legendRow - 4), colour);
        }
        cv::putText(canvas, ramps[r].text, cv::Point(kGap + rampWidth + 10, y + legendRow - 6), kFont,
                    kFontScale, kText, 1, cv::LINE_AA);
    }
    return canvas;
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

    // The final field in the pixels of the images as given.
    const cv::Mat positions = positionsInInputPixels(result, result.field, valid);
    cv::Mat inputFlow(positions.size(), CV_32FC2);
    for (int y = 0; y < positions.rows; ++y)
        for (int x = 0; x < positions.cols; ++x) {
            const cv::Vec2f p = positions.at<cv::Vec2f>(y, x);
            inputFlow.at<cv::Vec2f>(y, x) = std::isfinite(p[0]) ? cv::Vec2f(p[0] - x, p[1] - y)
                                                               : cv::Vec2f(kUnknownFlow, kUnknownFlow);
        }
    write("field_input.flo", encodeFlow(inputFlow));

    const FieldPictures views = fieldPictures(result);
    write("angle.png", encodeImage(".png", views.angle));
    write("scale.png", encodeImage(".png", views.scale));
    write("flow.png", encodeImage(".png", views.flow));
    write("overlay.png", encodeImage(".png", views.overlay));

    const std::string json = runJson(result, paths);
    write("run.json", std::vector<uchar>(json.begin(), json.end()));
    write("summary.png", encodeImage(".png", summaryPicture(result, views)));
    const std::string view = viewPage(result, {paths.sourcePath, paths.targetPath});
    write("view.html", std::vector<uchar>(view.begin(), view.end()));
}

void writeSummary(const Result& result, const ExportWriter& write)
{
    write("summary.png", encodeImage(".png", summaryPicture(result, fieldPictures(result))));
}

}  // namespace brindle

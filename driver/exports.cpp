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
// Every file is encoded in memory first and then written in one go, so that a
// file that cannot be written is reported by name.

#include "driver/exports.h"

#include <opencv2/core.hpp>
#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>
#include <opencv2/video.hpp>

#include <algorithm>
#include <climits>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

namespace {

bool writeBytes(const std::string& path, const char* data, size_t size)
{
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    if (!out) return false;
    out.write(data, static_cast<std::streamsize>(size));
    out.close();
    return static_cast<bool>(out);
}

bool writeEncoded(const std::string& path, const std::string& extension, const cv::Mat& image)
{
    std::vector<uchar> bytes;
    try {
        if (!cv::imencode(extension, image, bytes)) return false;
    } catch (const cv::Exception&) {
        return false;
    }
    return writeBytes(path, reinterpret_cast<const char*>(bytes.data()), bytes.size());
}

// ------------------------------------------------------------------ field files

bool writeFlow(const cv::Mat& field, const std::string& path)
{
    cv::Mat2f flow(field.rows, field.cols);
    for (int y = 0; y < field.rows; ++y) {
        const cv::Vec4f* row = field.ptr<cv::Vec4f>(y);
        cv::Vec2f* out = flow.ptr<cv::Vec2f>(y);
        for (int x = 0; x < field.cols; ++x)
            out[x] = cv::Vec2f(row[x][0] - static_cast<float>(x), row[x][1] - static_cast<float>(y));
    }
    bool written = false;
    try {
        written = cv::writeOpticalFlow(path, flow);
    } catch (const cv::Exception&) {
        written = false;
    }
    if (!written) return false;
    // The writer does not report a short write: the header and the samples must all be there.
    std::error_code ec;
    const auto expected = 12u + 8u * static_cast<std::uintmax_t>(field.total());
    return std::filesystem::file_size(path, ec) == expected && !ec;
}

// ------------------------------------------------------------------ run.json

void writeSize(cv::FileStorage& fs, const std::string& name, const cv::Size& size)
{
    fs << name << "{" << "width" << size.width << "height" << size.height << "}";
}

std::string runJson(const RunRecord& record)
{
    cv::FileStorage fs("run.json", cv::FileStorage::WRITE | cv::FileStorage::MEMORY |
                                       cv::FileStorage::FORMAT_JSON);
    fs << "program" << "brindle";
    fs << "version" << record.version;
    fs << "sourcePath" << record.sourcePath;
    fs << "targetPath" << record.targetPath;
    writeSize(fs, "sourceLoaded", record.sourceLoaded);
    writeSize(fs, "targetLoaded", record.targetLoaded);
    writeSize(fs, "sourceNormalised", record.sourceSize);
    writeSize(fs, "targetNormalised", record.targetSize);
    fs << "region" << "{" << "x0" << record.roi[0] << "x1" << record.roi[1] << "y0" << record.roi[2]
       << "y1" << record.roi[3] << "}";
    fs << "levels" << record.levels;
    // The file format has 32-bit signed integers only: larger seeds are written as
    // (exact) real numbers.
    if (record.seed <= static_cast<unsigned int>(INT_MAX))
        fs << "seed" << static_cast<int>(record.seed);
    else
        fs << "seed" << static_cast<double>(record.seed);
    fs << "steerGradients" << (record.steerGradients ? 1 : 0);
    fs << "parameters" << "{";
    for (const auto& parameter : record.parameters) fs << parameter.first << parameter.second;
    fs << "}";
    fs << "levelRecords" << "[";
    for (const LevelRecord& level : record.levelRecords) {
        fs << "{" << "level" << level.level << "edgeThreshold" << static_cast<double>(level.edgeThreshold)
           << "averageError" << level.averageError << "seconds" << level.seconds << "}";
    }
    fs << "]";
    fs << "totalSeconds" << record.totalSeconds;
    fs << "controlPoints" << record.controlPoints;
    fs << "warnings" << "[";
    for (const std::string& warning : record.warnings) fs << warning;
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

double parameter(const RunRecord& record, const std::string& name, double fallback)
{
    for (const auto& p : record.parameters)
        if (p.first == name) return p.second;
    return fallback;
}

std::string number(double value)
{
    char text[32];
    std::snprintf(text, sizeof text, "%g", value);
    return text;
}

cv::Mat summaryPicture(const RunRecord& record)
{
    // Tiles share the aspect of the normalised source; the longer side is 256 pixels.
    const cv::Size source = record.sourceSize.area() > 0 ? record.sourceSize : cv::Size(256, 256);
    const int longer = std::max(source.width, source.height);
    const int tileWidth = std::max(160, static_cast<int>(std::lround(256.0 * source.width / longer)));
    const int tileHeight =
        kCaption + std::max(64, static_cast<int>(std::lround(256.0 * source.height / longer)));
    const int columns = 3, rows = 2;
    const int header = 26;
    const int legendRows = 3, legendRow = 20;
    const int legend = kCaption + legendRows * legendRow + kGap;
    const int width = columns * tileWidth + (columns + 1) * kGap;
    const int height = header + rows * tileHeight + (rows + 1) * kGap + legend;
    cv::Mat canvas(height, std::max(width, 560), CV_8UC3, kBackground);

    const std::string title = "brindle " + record.version + "   seed " + std::to_string(record.seed) +
                              "   L = " + std::to_string(record.levels) + "   region x " +
                              std::to_string(record.roi[0]) + ".." + std::to_string(record.roi[1]) + ", y " +
                              std::to_string(record.roi[2]) + ".." + std::to_string(record.roi[3]);
    putCentredText(canvas, title, cv::Rect(0, 0, canvas.cols, header));

    struct Tile {
        const char* caption;
        const cv::Mat& picture;
    };
    const Tile tiles[6] = {{"source", record.source},
                           {"target", record.target},
                           {"reconstruction", record.reconstruction},
                           {"field picture", record.fieldPicture},
                           {"reliability mask", record.mask},
                           {"superpixel contours", record.contours}};
    for (int i = 0; i < 6; ++i) {
        const int column = i % columns, row = i / columns;
        const cv::Rect tile(kGap + column * (tileWidth + kGap), header + kGap + row * (tileHeight + kGap),
                            tileWidth, tileHeight);
        drawTile(canvas, tile, tiles[i].caption, tiles[i].picture);
    }

    // Legend of the field picture: one ramp per channel with its meaning and range.
    const int top = header + rows * (tileHeight + kGap) + kGap;
    cv::putText(canvas, "field picture colours (dark = 0, bright = the upper end):",
                cv::Point(kGap, top + kCaption - 7), kFont, kFontScale, kText, 1, cv::LINE_AA);
    const double maxScale = parameter(record, "maxScale", 3.0);
    const struct {
        int channel;
        std::string text;
    } ramps[legendRows] = {
        {2, "red = target x, 0 .. " + std::to_string(record.targetSize.width)},
        {1, "green = target y, 0 .. " + std::to_string(record.targetSize.height)},
        {0, "blue = scale x cos(angle), 0 .. " + number(maxScale) + " (below 0 shown as 0)"},
    };
    const int rampWidth = 160;
    for (int i = 0; i < legendRows; ++i) {
        const int y = top + kCaption + i * legendRow;
        for (int x = 0; x < rampWidth; ++x) {
            cv::Scalar colour(0, 0, 0);
            colour[ramps[i].channel] = 255.0 * x / (rampWidth - 1);
            cv::line(canvas, cv::Point(kGap + x, y + 3), cv::Point(kGap + x, y + legendRow - 4), colour);
        }
        cv::putText(canvas, ramps[i].text, cv::Point(kGap + rampWidth + 10, y + legendRow - 6), kFont,
                    kFontScale, kText, 1, cv::LINE_AA);
    }
    return canvas;
}

}  // namespace

bool writeExports(const RunRecord& record, const std::string& prefix, std::string& error)
{
    std::vector<std::string> failed;
    auto check = [&](bool ok, const std::string& name, const std::string& why) {
        if (!ok) failed.push_back("cannot write \"" + prefix + name + "\"" + why);
    };

    const bool haveField = !record.field.empty() && record.field.type() == CV_32FC4;
    const std::string noField = haveField ? "" : " (the run has no 4-channel float field)";
    check(haveField && writeFlow(record.field, prefix + "field.flo"), "field.flo", noField);
    check(haveField && writeEncoded(prefix + "field.tiff", ".tiff", record.field), "field.tiff", noField);

    std::string json;
    try {
        json = runJson(record);
    } catch (const cv::Exception&) {
        json.clear();
    }
    check(!json.empty() && writeBytes(prefix + "run.json", json.data(), json.size()), "run.json", "");

    cv::Mat summary;
    try {
        summary = summaryPicture(record);
    } catch (const cv::Exception&) {
        summary.release();
    }
    check(!summary.empty() && writeEncoded(prefix + "summary.png", ".png", summary), "summary.png", "");

    if (failed.empty()) return true;
    error = failed[0];
    for (size_t i = 1; i < failed.size(); ++i) error += "; " + failed[i];
    return false;
}

// view.html: the page of a run, built in memory.
//
// The page is the template brindle/view/view.html with its script brindle/view/view.js
// (both embedded at build time) and one JSON record of the run. The record holds the
// two normalised images as data URIs and every per-pixel number the page shows as
// planes of one 16-bit grey PNG, stacked from top to bottom; the page inflates it
// with the browser's own DecompressionStream. A plane value of 0 means "not valid";
// a valid value v reads back as (v - 1) / quantum:
//   <field>.x, <field>.y   target position, quantum 65534 / (side - 1)
//   <field>.sa             1 + scale index * 360 + angle index (indices truncated)
//   distance               patch distance of the raw field, stored as 1 + 256 d
//   mask                   1 + reliability mask (0..255); only when the run has one
//   certainty              1 + 65534 c; only when a certainty is given
// PNG's row filters turn smooth fields into small numbers, so a dense field costs a
// fraction of its 6 bytes per pixel.

#include "brindle/view_page.h"

#include "brindle/parameters.h"
#include "brindle/view_template.h"

#include <opencv2/imgcodecs.hpp>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>
#include <utility>
#include <vector>

namespace brindle {

namespace {

// The page's size that PNG images may fill, with everything else; beyond it the
// images are embedded as JPEG (about a fifth of the size), so that a 512 x 384 run
// stays within about 3 MB.
constexpr size_t kPageBudget = 3000 * 1000;
// JPEG quality of images too large for PNG: no visible loss at the page's zoom.
constexpr int kJpegQuality = 92;
// Smallest side, in screen pixels, of the squares that mark a patch.
constexpr int kGlyphPixels = 28;

std::string base64(const std::vector<uchar>& bytes)
{
    static const char digits[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    std::string out;
    out.reserve((bytes.size() + 2) / 3 * 4);
    size_t i = 0;
    for (; i + 2 < bytes.size(); i += 3) {
        const unsigned v = (bytes[i] << 16) | (bytes[i + 1] << 8) | bytes[i + 2];
        out += digits[v >> 18];
        out += digits[(v >> 12) & 63];
        out += digits[(v >> 6) & 63];
        out += digits[v & 63];
    }
    if (i < bytes.size()) {
        const bool two = i + 1 < bytes.size();
        const unsigned v = (bytes[i] << 16) | (two ? bytes[i + 1] << 8 : 0);
        out += digits[v >> 18];
        out += digits[(v >> 12) & 63];
        out += two ? digits[(v >> 6) & 63] : '=';
        out += '=';
    }
    return out;
}

// A JSON string literal that is also safe inside an HTML <script> element.
std::string quoted(const std::string& text)
{
    std::string out = "\"";
    for (const char c : text) {
        const unsigned char u = static_cast<unsigned char>(c);
        switch (c) {
        case '"': out += "\\\""; break;
        case '\\': out += "\\\\"; break;
        case '\n': out += "\\n"; break;
        case '\r': out += "\\r"; break;
        case '\t': out += "\\t"; break;
        default:
            if (u < 0x20 || c == '<' || c == '>' || c == '&') {
                char escaped[8];
                std::snprintf(escaped, sizeof escaped, "\\u%04x", u);
                out += escaped;
            } else {
                out += c;
            }
        }
    }
    return out + "\"";
}

std::string number(double value)
{
    if (!std::isfinite(value)) return "null";
    char text[32];
    std::snprintf(text, sizeof text, "%.9g", value);
    return text;
}

std::string sizeJson(const cv::Size& size)
{
    return "{\"width\":" + std::to_string(size.width) + ",\"height\":" + std::to_string(size.height) + "}";
}

std::vector<uchar> encode(const std::string& extension, const cv::Mat& image, const std::vector<int>& parameters)
{
    std::vector<uchar> bytes;
    if (!cv::imencode(extension, image, bytes, parameters))
        throw Error("the image library cannot encode a " + extension + " image for the view");
    return bytes;
}

// The two images as data URIs: PNG when the page with them stays within
// kPageBudget (`otherBytes` being the rest of it), else JPEG.
std::pair<std::string, std::string> imageUris(const cv::Mat& source, const cv::Mat& target, size_t otherBytes)
{
    const std::vector<int> png{cv::IMWRITE_PNG_COMPRESSION, 9};
    std::vector<uchar> a = encode(".png", source, png), b = encode(".png", target, png);
    std::string type = "image/png";
    if (otherBytes + (a.size() + b.size()) / 3 * 4 > kPageBudget) {
        const std::vector<int> jpeg{cv::IMWRITE_JPEG_QUALITY, kJpegQuality};
        a = encode(".jpg", source, jpeg);
        b = encode(".jpg", target, jpeg);
        type = "image/jpeg";
    }
    return {"data:" + type + ";base64," + base64(a), "data:" + type + ";base64," + base64(b)};
}

// The planes of the record, one CV_16U matrix each, in the order of their names.
struct Planes {
    std::vector<std::string> names;
    std::vector<cv::Mat> values;

    int add(const std::string& name, const cv::Mat& plane)
    {
        names.push_back(name);
        values.push_back(plane);
        return static_cast<int>(values.size()) - 1;
    }
};

// 0 where not valid, else 1 + round(value * quantum) clamped to 16 bits.
uint16_t fixedPoint(double value, double quantum)
{
    return static_cast<uint16_t>(std::min(65535.0, std::max(1.0, 1.0 + std::round(value * quantum))));
}

struct FieldPlanes {
    int x, y, sa;
};

FieldPlanes addField(Planes& planes, const std::string& name, const cv::Mat& field, const cv::Mat& valid,
                     double quantumX, double quantumY)
{
    cv::Mat x(field.size(), CV_16U, cv::Scalar(0)), y = x.clone(), sa = x.clone();
    for (int r = 0; r < field.rows; ++r) {
        const cv::Vec4f* e = field.ptr<cv::Vec4f>(r);
        const uchar* ok = valid.ptr<uchar>(r);
        uint16_t *outX = x.ptr<uint16_t>(r), *outY = y.ptr<uint16_t>(r), *outSa = sa.ptr<uint16_t>(r);
        for (int c = 0; c < field.cols; ++c) {
            if (!ok[c]) continue;
            outX[c] = fixedPoint(e[c][0], quantumX);
            outY[c] = fixedPoint(e[c][1], quantumY);
            const int s = std::isfinite(e[c][2]) ? std::min(std::max(static_cast<int>(e[c][2]), 0), kScales - 1) : 0;
            const int a = std::isfinite(e[c][3]) ? std::min(std::max(static_cast<int>(e[c][3]), 0), kAngles - 1) : 0;
            outSa[c] = static_cast<uint16_t>(1 + s * kAngles + a);
        }
    }
    return {planes.add(name + ".x", x), planes.add(name + ".y", y), planes.add(name + ".sa", sa)};
}

std::string fieldJson(const std::string& name, const std::string& label, const FieldPlanes& p, int band)
{
    return "{\"name\":" + quoted(name) + ",\"label\":" + quoted(label) + ",\"x\":" + std::to_string(p.x) +
           ",\"y\":" + std::to_string(p.y) + ",\"sa\":" + std::to_string(p.sa) + ",\"band\":" +
           std::to_string(band) + "}";
}

// A plane of the values `value(row, column)`.
template <class Value>
cv::Mat plane(const cv::Size& size, Value value)
{
    cv::Mat out(size, CV_16U);
    for (int r = 0; r < size.height; ++r) {
        uint16_t* o = out.ptr<uint16_t>(r);
        for (int c = 0; c < size.width; ++c) o[c] = value(r, c);
    }
    return out;
}

bool sameMatrix(const cv::Mat& a, const cv::Mat& b)
{
    if (a.data == b.data && a.size() == b.size() && a.type() == b.type() && a.step == b.step) return true;
    if (a.size() != b.size() || a.type() != b.type()) return false;
    for (int r = 0; r < a.rows; ++r)
        if (std::memcmp(a.ptr(r), b.ptr(r), a.cols * a.elemSize()) != 0) return false;
    return true;
}

// The template with its two markers replaced, each once (the later one first, so
// that neither content is searched for the other marker).
std::string fillTemplate(const std::string& script, const std::string& run)
{
    std::string page = reinterpret_cast<const char*>(view_template::kPage);
    const std::string scriptMarker = "/*@SCRIPT@*/", runMarker = "/*@RUN@*/";
    const size_t s = page.find(scriptMarker), r = page.find(runMarker);
    CV_Assert(s != std::string::npos && r != std::string::npos);
    if (s > r) page.replace(s, scriptMarker.size(), script);
    page.replace(r, runMarker.size(), run);
    if (s < r) page.replace(s, scriptMarker.size(), script);
    return page;
}

}  // namespace

std::string viewPage(const Result& result, const ViewInputs& inputs, const cv::Mat& certainty)
{
    CV_Assert(!result.field.empty() && !result.source.empty() && !result.target.empty());
    const cv::Size size = result.field.size();
    CV_Assert(certainty.empty() || (certainty.type() == CV_32F && certainty.size() == size));
    const cv::Size target = result.normalisedTargetSize;
    const double quantumX = 65534.0 / std::max(1, target.width - 1);
    const double quantumY = 65534.0 / std::max(1, target.height - 1);

    Planes planes;
    std::vector<std::string> fields;
    const FieldPlanes finalPlanes = addField(planes, "final", result.field,
                                       validMask(result.field, target, kUnmatchedBand), quantumX, quantumY);
    fields.push_back(fieldJson("final", result.region ? "final (smoothed)" : "final", finalPlanes, kUnmatchedBand));
    // The raw field shares the final one's planes when nothing was smoothed.
    const FieldPlanes raw = sameMatrix(result.rawField, result.field)
                                ? finalPlanes
                                : addField(planes, "raw", result.rawField,
                                           validMask(result.rawField, target, kUnmatchedBand), quantumX, quantumY);
    fields.push_back(fieldJson("raw", "raw", raw, kUnmatchedBand));
    if (!result.denseField.empty()) {
        const FieldPlanes dense = addField(planes, "dense", result.denseField, validMask(result.denseField, target, 0),
                                           quantumX, quantumY);
        fields.push_back(fieldJson("dense", "dense", dense, 0));
    }

    cv::Mat distances(size, CV_32F, cv::Scalar(0));
    if (!result.distances.empty()) result.distances.convertTo(distances, CV_32F);
    const int distancePlane = planes.add("distance", plane(size, [&](int r, int c) {
        const float d = distances.at<float>(r, c);
        return static_cast<uint16_t>(std::isfinite(d) ? std::min(65535.0, 1.0 + std::round(std::max(0.f, d) * 256.0)) : 0);
    }));
    int maskPlane = -1, certaintyPlane = -1;
    if (!result.mask.empty())
        maskPlane = planes.add("mask", plane(size, [&](int r, int c) {
            return static_cast<uint16_t>(1 + result.mask.at<uchar>(r, c));
        }));
    if (!certainty.empty())
        certaintyPlane = planes.add("certainty", plane(size, [&](int r, int c) {
            const float v = certainty.at<float>(r, c);
            return static_cast<uint16_t>(std::isfinite(v) ? fixedPoint(std::min(1.f, std::max(0.f, v)), 65534.0) : 0);
        }));

    cv::Mat stacked;
    cv::vconcat(planes.values, stacked);
    const std::string planesPng = base64(encode(".png", stacked, {cv::IMWRITE_PNG_COMPRESSION, 9}));

    std::string scales, angles;
    for (int i = 0; i < kScales; ++i) scales += (i ? "," : "") + number(scaleFactor(i));
    for (int i = 0; i < kAngles; ++i) angles += (i ? "," : "") + number(angleDegrees(i));
    std::string names, fieldList, warnings;
    for (size_t i = 0; i < planes.names.size(); ++i) names += (i ? "," : "") + quoted(planes.names[i]);
    for (size_t i = 0; i < fields.size(); ++i) fieldList += (i ? "," : "") + fields[i];
    for (size_t i = 0; i < result.warnings.size(); ++i) warnings += (i ? "," : "") + quoted(result.warnings[i]);
    std::string region = "null";
    if (result.region)
        region = "[" + std::to_string(result.region->x0) + "," + std::to_string(result.region->x1) + "," +
                 std::to_string(result.region->y0) + "," + std::to_string(result.region->y1) + "]";

    std::string run = "{";
    run += "\"program\":\"brindle\",\"version\":" + quoted(version());
    run += ",\"sourceName\":" + quoted(inputs.sourceName) + ",\"targetName\":" + quoted(inputs.targetName);
    run += ",\"seed\":" + std::to_string(result.seed) + ",\"levels\":" + std::to_string(result.pyramidLevels);
    run += ",\"steerGradients\":" + std::string(result.steerGradients ? "true" : "false");
    run += ",\"densify\":" + std::string(result.denseField.empty() ? "false" : "true");
    run += ",\"region\":" + region + ",\"warnings\":[" + warnings + "]";
    run += ",\"source\":" + sizeJson(size) + ",\"target\":" + sizeJson(target);
    run += ",\"sourceFile\":" + sizeJson(result.sourceSize) + ",\"targetFile\":" + sizeJson(result.targetSize);
    run += ",\"patchSize\":" + std::to_string(kPatchSize) + ",\"glyphPixels\":" + std::to_string(kGlyphPixels);
    run += ",\"minScale\":" + number(kMinScale) + ",\"maxScale\":" + number(kMaxScale);
    run += ",\"scaleTable\":[" + scales + "],\"angleTable\":[" + angles + "]";
    run += ",\"angles\":" + std::to_string(kAngles);
    run += ",\"quantumX\":" + number(quantumX) + ",\"quantumY\":" + number(quantumY);
    run += ",\"fields\":[" + fieldList + "]";
    run += ",\"distance\":" + std::to_string(distancePlane) + ",\"mask\":" + std::to_string(maskPlane) +
           ",\"certainty\":" + std::to_string(certaintyPlane);
    run += ",\"planeNames\":[" + names + "],\"planes\":\"" + planesPng + "\"";
    const size_t otherBytes = run.size() + sizeof view_template::kPage + sizeof view_template::kScript;
    const auto images = imageUris(result.source, result.target, otherBytes);
    run += ",\"sourceImage\":\"" + images.first + "\",\"targetImage\":\"" + images.second + "\"";
    run += "}";

    return fillTemplate(reinterpret_cast<const char*>(view_template::kScript), run);
}

}  // namespace brindle

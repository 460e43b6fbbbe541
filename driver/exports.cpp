// The exported files of a run.
//
//   field.flo    displacement u = target x - column, v = target y - row of the
//                final field (Middlebury flow format, written by encodeFlow)
//   field.tiff   the four field channels (target x, target y, scale index, angle
//                index) as 32-bit floats; cv::imread(..., IMREAD_UNCHANGED) gives
//                back the identical CV_32FC4 matrix. OpenCV stores a 4-channel
//                image as RGBA, so other TIFF readers see the samples in the order
//                scale index, target y, target x, angle index.
//   field_input.flo, dense_input.flo
//                the final and the dense field as displacements in the pixels of
//                the images as given
//   result.npz   the run's arrays by name, for NumPy (numpy.load)
//   certainty.tiff  outside the classic mode: one float channel, the probability that
//                each pixel's match (of the dense field, else the final one) is right;
//                occluded.png marks the matches outside the target or hidden in it
//   run.json     inputs, sizes, region, parameters, per-level figures, warnings
//                (written by a JSON library: every string escaped by the rules)
//   summary.png  the finest level at a glance: labelled tiles and a colour legend
//   view.html    the run in a browser: brindle/view_page.h
//
// Every file is encoded in memory and handed to the caller's writer, which writes
// it whole or reports it by name.

#include "driver/exports.h"

#include "driver/float_tiff.h"
#include "driver/npz.h"
#include "brindle/view_page.h"

#include <nlohmann/json.hpp>

#include <opencv2/core.hpp>
#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>

#include <algorithm>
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

using Json = nlohmann::ordered_json;  // keys in the order written

Json sizeJson(const cv::Size& size) { return Json{{"width", size.width}, {"height", size.height}}; }

std::string runJson(const Result& result, const ExportPaths& paths)
{
    Json json;
    json["program"] = "brindle";
    json["version"] = version();
    json["sourcePath"] = paths.sourcePath;
    json["targetPath"] = paths.targetPath;
    json["sourceLoaded"] = sizeJson(result.sourceSize);
    json["targetLoaded"] = sizeJson(result.targetSize);
    json["sourceNormalised"] = sizeJson(result.normalisedSourceSize);
    json["targetNormalised"] = sizeJson(result.normalisedTargetSize);
    // Normalised size / size as given: a source pixel x of the file is normalised
    // (x + 0.5) * sourceFactor - 0.5, and a normalised target position t is
    // (t + 0.5) / targetFactor - 0.5 in the target file.
    json["sourceFactor"] = static_cast<double>(result.normalisedSourceSize.width) / result.sourceSize.width;
    json["targetFactor"] = static_cast<double>(result.normalisedTargetSize.width) / result.targetSize.width;
    json["region"] = nullptr;
    if (result.region)
        json["region"] = Json{{"x0", result.region->x0}, {"x1", result.region->x1}, {"y0", result.region->y0},
                              {"y1", result.region->y1}};
    json["levels"] = result.pyramidLevels;
    json["seed"] = result.seed;
    json["steerGradients"] = result.steerGradients ? 1 : 0;
    json["keepScale"] = result.keepScale ? 1 : 0;
    Json& parameters = json["parameters"] = Json::object();
    for (const auto& parameter : runParameters()) parameters[parameter.first] = parameter.second;
    Json& levels = json["levelRecords"] = Json::array();
    for (const LevelRecord& level : result.levels)
        levels.push_back(Json{{"level", level.level},
                              {"edgeThreshold", static_cast<double>(level.edgeThreshold)},
                              {"averageError", level.averageError},
                              {"seconds", level.seconds}});
    Json& stages = json["stages"] = Json::array();
    for (const StageTime& stage : result.stages)
        stages.push_back(Json{{"stage", stage.stage}, {"seconds", stage.seconds}});
    json["totalSeconds"] = result.totalSeconds;
    json["reliablePixels"] = result.reliablePixels;
    json["basisPoints"] = result.basisPoints;
    json["densify"] = result.denseField.empty() ? 0 : 1;
    json["denseSeeds"] = result.denseSeeds;
    json["denseSeconds"] = result.denseSeconds;
    json["warnings"] = result.warnings;
    // Paths are bytes: a name that is not UTF-8 keeps its valid parts, the rest
    // becomes U+FFFD. A number that is not finite (no JSON number) is written null.
    return json.dump(4, ' ', false, Json::error_handler_t::replace) + "\n";
}

// ------------------------------------------------------------------ result.npz

// Every channel not-a-number where `valid` is 0.
cv::Mat markInvalid(const cv::Mat& values, const cv::Mat& valid)
{
    cv::Mat marked = values.clone();
    marked.setTo(cv::Scalar::all(std::numeric_limits<float>::quiet_NaN()), valid == 0);
    return marked;
}

// A field as result.npz holds it: where it is valid, and the field, its
// displacement, scale factor, angle and displacement in the pixels of the images as
// given, each not-a-number where not valid.
struct FieldArrays {
    cv::Mat valid, field, flow, scale, angle, inputFlow;
};

FieldArrays fieldArrays(const Result& result, const cv::Mat& field, int band)
{
    FieldArrays arrays;
    arrays.valid = validMask(field, result.normalisedTargetSize, band);
    arrays.field = markInvalid(field, arrays.valid);
    arrays.flow = markInvalid(flowOf(field), arrays.valid);
    cv::Mat similarity[2];
    cv::split(markInvalid(similarityOf(field), arrays.valid), similarity);
    arrays.scale = similarity[0];
    arrays.angle = similarity[1];
    arrays.inputFlow = flowInInputPixels(result, field, arrays.valid);
    return arrays;
}

// The arrays of result.npz, named as the Python module's result names them.
std::vector<NpzArray> npzArrays(const Result& result, const FieldArrays& final, const FieldArrays* dense)
{
    std::vector<NpzArray> arrays = {{"field", final.field},
                                    {"flow", final.flow},
                                    {"valid", final.valid, true},
                                    {"scale", final.scale},
                                    {"angle", final.angle},
                                    {"flow_input", final.inputFlow}};
    const cv::Mat rawValid = validMask(result.rawField, result.normalisedTargetSize, kUnmatchedBand);
    arrays.push_back({"raw_field", markInvalid(result.rawField, rawValid)});
    if (dense) {
        arrays.push_back({"dense_field", dense->field});
        arrays.push_back({"dense_flow", dense->flow});
        arrays.push_back({"dense_valid", dense->valid, true});
        arrays.push_back({"dense_scale", dense->scale});
        arrays.push_back({"dense_angle", dense->angle});
        arrays.push_back({"dense_flow_input", dense->inputFlow});
    }
    if (!result.mask.empty()) arrays.push_back({"mask", result.mask});
    cv::Mat distances;
    result.distances.convertTo(distances, CV_32F);
    arrays.push_back({"distances", distances});
    if (!result.certainty.empty()) {
        arrays.push_back({"certainty", result.certainty});
        arrays.push_back({"occluded", result.occluded, true});
    }
    return arrays;
}

// A displacement for the .flo files: not-a-number becomes the format's unknown value.
std::vector<uchar> encodeKnownFlow(const cv::Mat& flow)
{
    cv::Mat marked = flow.clone();
    for (auto it = marked.begin<cv::Vec2f>(); it != marked.end<cv::Vec2f>(); ++it)
        if (std::isnan((*it)[0]) || std::isnan((*it)[1])) *it = cv::Vec2f(kUnknownFlow, kUnknownFlow);
    return encodeFlow(marked);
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
    if (!result.certainty.empty()) {
        write("certainty.tiff", encodeImage(".tiff", result.certainty));
        write("occluded.png", encodeImage(".png", result.occluded));
    }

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

    // The final and the dense field in the pixels of the images as given, and every
    // array for NumPy.
    const FieldArrays final = fieldArrays(result, result.field, kUnmatchedBand);
    write("field_input.flo", encodeKnownFlow(final.inputFlow));
    FieldArrays dense;
    if (!result.denseField.empty()) {
        dense = fieldArrays(result, result.denseField, 0);
        write("dense_input.flo", encodeKnownFlow(dense.inputFlow));
    }
    write("result.npz", encodeNpz(npzArrays(result, final, result.denseField.empty() ? nullptr : &dense)));

    const FieldPictures views = fieldPictures(result);
    write("angle.png", encodeImage(".png", views.angle));
    write("scale.png", encodeImage(".png", views.scale));
    write("flow.png", encodeImage(".png", views.flow));
    write("overlay.png", encodeImage(".png", views.overlay));

    const std::string json = runJson(result, paths);
    write("run.json", std::vector<uchar>(json.begin(), json.end()));
    write("summary.png", encodeImage(".png", summaryPicture(result, views)));
    const std::string view = viewPage(result, {paths.sourcePath, paths.targetPath}, result.certainty);
    write("view.html", std::vector<uchar>(view.begin(), view.end()));
}

void writeSummary(const Result& result, const ExportWriter& write)
{
    write("summary.png", encodeImage(".png", summaryPicture(result, fieldPictures(result))));
}

}  // namespace brindle

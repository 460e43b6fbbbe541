// The exported files of a run (the list is in exports.h). Every file is encoded in
// memory, in a fixed order, and handed to the caller's writer, which writes it whole
// or reports it by name. A field's invalid pixels are not-a-number in the TIFF and
// NumPy files and the format's unknown value (1e10) in the .flo files.

#include "driver/exports.h"

#include "driver/float_tiff.h"
#include "driver/npz.h"
#include "brindle/view_page.h"

#include <nlohmann/json.hpp>

#include <opencv2/core.hpp>
#include <opencv2/imgcodecs.hpp>

#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <optional>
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

// A displacement for the .flo files: not-a-number becomes the format's unknown value.
std::vector<uchar> encodeKnownFlow(const cv::Mat& flow)
{
    cv::Mat marked = flow.clone();
    for (auto it = marked.begin<cv::Vec2f>(); it != marked.end<cv::Vec2f>(); ++it)
        if (std::isnan((*it)[0]) || std::isnan((*it)[1])) *it = cv::Vec2f(kUnknownFlow, kUnknownFlow);
    return encodeFlow(marked);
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

// The arrays of result.npz, named as the Python module's result names them.
std::vector<NpzArray> npzArrays(const Result& result, const FieldReading& final, const cv::Mat& raw,
                                const FieldReading* dense)
{
    std::vector<NpzArray> arrays = {{"field", final.field},
                                    {"flow", final.flow},
                                    {"valid", final.valid, true},
                                    {"scale", final.scale},
                                    {"angle", final.angle},
                                    {"flow_input", final.inputFlow},
                                    {"raw_field", raw}};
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

}  // namespace

void writeExports(const Result& result, const ExportPaths& paths, const ExportWriter& write)
{
    // Every field blanked where it is not valid, as result.npz and Python hold it.
    const FieldReading final = readField(result, result.field, kUnmatchedBand);
    const cv::Mat rawValid = validMask(result.rawField, result.normalisedTargetSize, kUnmatchedBand);
    const cv::Mat raw = validOnly(result.rawField, rawValid);
    std::optional<FieldReading> dense;
    if (!result.denseField.empty()) dense = readField(result, result.denseField, 0);

    write("field.flo", encodeKnownFlow(final.flow));
    write("field.tiff", encodeImage(".tiff", final.field));
    write("raw.flo", encodeKnownFlow(validOnly(flowOf(result.rawField), rawValid)));
    write("raw.tiff", encodeImage(".tiff", raw));
    if (dense) {
        write("dense.flo", encodeKnownFlow(dense->flow));
        write("dense.tiff", encodeImage(".tiff", dense->field));
    }
    write("valid.png", encodeImage(".png", final.valid));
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

    cv::Mat similarity;
    cv::merge(std::vector<cv::Mat>{final.scale, final.angle}, similarity);
    write("similarity.tiff", encodeFloatTiff(similarity));

    // The final and the dense field in the pixels of the images as given, and every
    // array for NumPy.
    write("field_input.flo", encodeKnownFlow(final.inputFlow));
    if (dense) write("dense_input.flo", encodeKnownFlow(dense->inputFlow));
    write("result.npz", encodeNpz(npzArrays(result, final, raw, dense ? &*dense : nullptr)));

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

#include "brindle/level_images.h"

#include "superpixels/slic.h"

#include <opencv2/imgproc.hpp>

#include <chrono>
#include <string>

namespace brindle {

MatcherOptions matcherOptions(int iterations, bool steerGradients)
{
    MatcherOptions o;
    o.scales = kScales;
    o.minScale = kMinScale;
    o.maxScale = kMaxScale;
    o.angles = kAngles;
    o.minAngle = kMinAngle;
    o.maxAngle = kMaxAngle;
    o.patchSize = kPatchSize;
    o.iterations = iterations;
    o.minRadius = kMinRadius;
    o.maxRadius = kMaxRadius;
    o.radiusRatio = kRadiusRatio;
    o.samplesPerRadius = kSamplesPerRadius;
    o.steerGradients = steerGradients;
    return o;
}

int superpixelCount(const cv::Size& fullSource, float scale)
{
    const int q = (fullSource.height * fullSource.width) / kPixelsPerSuperpixel;
    const float v = q * scale * scale;
    return v < kMinSuperpixels ? kMinSuperpixels : static_cast<int>(v);
}

void drawRegion(cv::Mat& picture, const Region& region)
{
    cv::rectangle(picture, cv::Point(region.x0, region.y0), cv::Point(region.x1, region.y1),
                  cv::Scalar(0, 0, 255), 1, cv::LINE_8, 0);
}

namespace {

double secondsSince(std::chrono::steady_clock::time_point start)
{
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

}  // namespace

MappingImages makeMappingImages(const PatchMatch& patchMatch, const LevelData& d)
{
    const auto start = std::chrono::steady_clock::now();
    MappingImages out;
    const SimilarityTable& table = patchMatch.table();
    const int h = patchMatch.halfPatch();
    out.reconstruction = reconstructImage(d.field, d.sourceImage, d.targetImage, table, patchMatch.options().patchSize);
    if (!d.pictures) {
        out.seconds = secondsSince(start);
        return out;
    }

    EventBatch& events = out.events;
    const std::string level = std::to_string(d.level);
    cv::Mat reconImg = out.reconstruction;
    if (d.rectangle) {
        reconImg = out.reconstruction.clone();
        drawRegion(reconImg, *d.rectangle);
    }
    events.picture("output" + level, reconImg);
    events.picture("srcImg" + level, d.sourceImage);
    events.picture("trgImg" + level, d.targetImage);
    const ReverseField reverse = reverseField(d.field, d.distances, d.targetImage.size(), table, h);
    events.picture("NNF_s2t" + level, reverse.picture);
    const ReverseField back = reverseField(reverse.field, reverse.distances, d.sourceImage.size(), table, h);
    events.picture("NNF_s2tb" + level, back.picture);
    events.line("");
    out.seconds = secondsSince(start);
    return out;
}

Refinement refineLevel(const PatchMatch& patchMatch, const LevelData& d)
{
    const auto start = std::chrono::steady_clock::now();
    Refinement out;
    EventBatch& events = out.events;
    const std::string level = std::to_string(d.level);

    cv::Mat srcImglab;
    cv::cvtColor(d.sourceImage, srcImglab, cv::COLOR_BGR2Lab);
    Slic slics2t;
    slics2t.segment(srcImglab, d.superpixelCount, kColourNorm);
    const SimilarityTable& table = patchMatch.table();
    const SuperpixelRefinement refined =
        refineBySuperpixels(d.field, d.targetImage.size(), slics2t, table, kAgreement);
    out.mask = refined.mask;
    const cv::Mat refinedPicture = fieldPicture(refined.field, d.targetImage.size(), table, patchMatch.halfPatch());
    if (d.pictures) {
        events.picture("RP", refined.votes);
        events.picture("RNNFs2t" + level, refinedPicture);
        events.picture("Routputs2t" + level, reconstructImage(refined.field, d.sourceImage, d.targetImage, table,
                                                              patchMatch.options().patchSize));
    }
    refinedPicture.convertTo(out.contours, CV_8U, 1, 0);
    slics2t.paintBoundaries(out.contours, cv::Vec3b(0, 0, 255));
    if (d.pictures) {
        events.picture("contours_s2t" + level, out.contours);
        events.picture("Mask_s2t" + level, out.mask);
    }
    out.seconds = secondsSince(start);
    return out;
}

LevelImages makeLevelImages(const PatchMatch& patchMatch, const LevelData& data)
{
    LevelImages out;
    out.mapping = makeMappingImages(patchMatch, data);
    out.refinement = refineLevel(patchMatch, data);
    out.events = out.mapping.events;
    for (const Event& event : out.refinement.events.events) out.events.events.push_back(event);
    return out;
}

}  // namespace brindle

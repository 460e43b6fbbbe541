/*
 * Turns a matched level into its result images and a list of picture events, without changing the
 * level. makeMappingImages works from the field as matched, while refineLevel first segments the
 * source into superpixels and refines the field by them. Neither needs the other's result, and
 * makeLevelImages runs them in turn and joins their events. With pictures off, the reconstruction,
 * mask and contours are still made, but no events are recorded.
 */
#include "brindle/level_images.h"

#include "platform/parallel.h"
#include "superpixels/slic.h"

#include <opencv2/imgproc.hpp>

#include <chrono>
#include <string>
#include <vector>

namespace brindle {

int superpixelCount(const cv::Size& fullSource, float scale)
{
    // The scale counts twice because it shrinks both sides. At 100 pixels per superpixel, a 400 x
    // 300 source gives 1200; scale 0.25 makes that 75, and 0.125 makes it 18.75, which the minimum
    // of 30 replaces.
    const int q = (fullSource.height * fullSource.width) / kPixelsPerSuperpixel;
    const float v = q * scale * scale;
    return v < kMinSuperpixels ? kMinSuperpixels : static_cast<int>(v);
}

void drawRegion(cv::Mat& picture, const Region& region)
{
    // Draws into the picture's own pixels, so a caller that needs them unmarked must pass a clone.
    cv::rectangle(picture, cv::Point(region.x0, region.y0), cv::Point(region.x1, region.y1),
                  cv::Scalar(0, 0, 255), 1, cv::LINE_8, 0);
}

namespace {

double secondsSince(std::chrono::steady_clock::time_point start)
{
    // The steady clock keeps the elapsed time right when the system time is changed.
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

// The superpixels of a level's source, and the level's field refined by them.
struct SuperpixelsAndRefinement {
    Slic superpixels;
    SuperpixelRefinement refined;
};

SuperpixelsAndRefinement refineLevelField(const PatchMatch& patchMatch, const Level& level, int superpixelCount,
                                          int threads)
{
    SuperpixelsAndRefinement out;
    cv::Mat lab;
    cv::cvtColor(level.source, lab, cv::COLOR_BGR2Lab);
    // Segmentation has to come first, since the refinement reads the finished superpixels.
    out.superpixels.segment(lab, superpixelCount, kColourNorm, threads);
    out.refined =
        refineBySuperpixels(level.field, level.target.size(), out.superpixels, patchMatch.table(), kAgreement, threads);
    return out;
}

}  // namespace

cv::Mat reliabilityMask(const PatchMatch& patchMatch, const Level& level, int superpixelCount, int threads)
{
    // Does the whole refinement and keeps only the mask, so it matches the one from refineLevel
    // for the same level and superpixel count.
    return refineLevelField(patchMatch, level, superpixelCount, threads).refined.mask;
}

MappingImages makeMappingImages(const PatchMatch& patchMatch, const LevelData& d)
{
    const auto start = std::chrono::steady_clock::now();
    const Level& l = d.level;
    const SimilarityTable& table = patchMatch.table();
    const int h = patchMatch.halfPatch();
    MappingImages out;
    out.reconstruction = reconstructImage(l.field, l.source, l.target, table, patchMatch.options().patchSize);
    if (!d.pictures) {
        out.seconds = secondsSince(start);
        return out;
    }

    EventBatch& events = out.events;
    const std::string level = std::to_string(l.n);
    // Assigning a cv::Mat shares its pixels; the clone below keeps the rectangle out of the
    // returned reconstruction.
    cv::Mat reconImg = out.reconstruction;
    if (d.rectangle) {
        reconImg = out.reconstruction.clone();
        drawRegion(reconImg, *d.rectangle);
    }
    events.picture("output" + level, reconImg);
    events.picture("srcImg" + level, l.source);
    events.picture("trgImg" + level, l.target);
    // Inverts the field into the target's frame, then inverts that result back into the source's,
    // so each call takes the size of the image it maps into.
    const ReverseField reverse = reverseField(l.field, l.distances, l.target.size(), table, h);
    events.picture("NNF_s2t" + level, reverse.picture);
    const ReverseField back = reverseField(reverse.field, reverse.distances, l.source.size(), table, h);
    events.picture("NNF_s2tb" + level, back.picture);
    events.line("");
    out.seconds = secondsSince(start);
    return out;
}

Refinement refineLevel(const PatchMatch& patchMatch, const LevelData& d)
{
    const auto start = std::chrono::steady_clock::now();
    const Level& l = d.level;
    Refinement out;
    EventBatch& events = out.events;
    const std::string level = std::to_string(l.n);

    const SuperpixelsAndRefinement r = refineLevelField(patchMatch, l, d.superpixelCount, d.threads);
    const SimilarityTable& table = patchMatch.table();
    out.mask = r.refined.mask;
    // Side by side on two threads: the refined field's picture, and the superpixels'
    // borders that go on it (found from their labels alone).
    cv::Mat refinedPicture;
    std::vector<cv::Point> borders;
    // The two tasks only read r and each writes its own variable, so they need no lock; their
    // results are used once both are done.
    auto picture = [&] {
        refinedPicture = fieldPicture(r.refined.field, l.target.size(), table, patchMatch.halfPatch());
    };
    auto findBorders = [&] { borders = r.superpixels.boundaries(); };
    runSideBySide(d.threads, {picture, findBorders});
    if (d.pictures) {
        events.picture("RP", r.refined.votes);
        events.picture("RNNFs2t" + level, refinedPicture);
        events.picture("Routputs2t" + level, reconstructImage(r.refined.field, l.source, l.target, table,
                                                              patchMatch.options().patchSize));
    }
    // Converts into a separate matrix, so the borders painted next do not show in the refined
    // field's picture already recorded above.
    refinedPicture.convertTo(out.contours, CV_8U, 1, 0);
    for (const cv::Point& p : borders) out.contours.at<cv::Vec3b>(p) = cv::Vec3b(0, 0, 255);
    // Recorded only now, with the borders already painted.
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
    // The parts keep their own events as well, so a caller should replay either this joined list
    // or the parts' lists, or each picture appears twice.
    out.events = out.mapping.events;
    for (const Event& event : out.refinement.events.events) out.events.events.push_back(event);
    return out;
}

}  // namespace brindle

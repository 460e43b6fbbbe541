// The result images of one finer level, in two independent parts:
// - the mapping images: the reconstruction of the source from target colours, the
//   level's images, and the field inverted into the target and back;
// - the refinement: superpixels of the level's source and the superpixel-guided
//   refinement of the field, with its reliability mask, its picture, its
//   reconstruction and the superpixel borders.
//
// Nothing here draws random numbers or changes the level's data, so both parts can
// run on worker threads while the run goes on.
#pragma once

#include "brindle/brindle.h"
#include "brindle/event_order.h"
#include "brindle/level.h"
#include "brindle/parameters.h"
#include "matcher/patch_match.h"

#include <optional>

namespace brindle {

struct LevelData {
    Level level;                      // its images, features, field and distances (not changed)
    std::optional<Region> rectangle;  // drawn on the reconstruction when set
    int superpixelCount = kMinSuperpixels;
    bool pictures = true;  // false: only the matrices, no pictures
    int threads = 1;       // for the superpixels (the same clusters for any count)
};

struct MappingImages {
    EventBatch events;
    cv::Mat reconstruction;  // of the matched field, without any rectangle
    double seconds = 0;
};

struct Refinement {
    EventBatch events;
    cv::Mat mask;      // reliability mask of the level
    cv::Mat contours;  // refined field picture with superpixel borders, 8-bit
    double seconds = 0;
};

// Both parts of a level, for running them as one piece of work.
struct LevelImages {
    MappingImages mapping;
    Refinement refinement;
    EventBatch events;  // the two parts' events, in order
};

// The superpixel count of a level of scale s: one per 100 pixels of the level, at least 30.
int superpixelCount(const cv::Size& fullSource, float scale);

// The reliability mask of a level: 255 x the agreement of each pixel's superpixel
// (see refineBySuperpixels), with no picture made.
cv::Mat reliabilityMask(const PatchMatch& patchMatch, const Level& level, int superpixelCount, int threads = 1);

MappingImages makeMappingImages(const PatchMatch& patchMatch, const LevelData& data);
Refinement refineLevel(const PatchMatch& patchMatch, const LevelData& data);
LevelImages makeLevelImages(const PatchMatch& patchMatch, const LevelData& data);

// Draws a region on a picture as the reconstructions show it: red, one pixel wide.
void drawRegion(cv::Mat& picture, const Region& region);

}  // namespace brindle

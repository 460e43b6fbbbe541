// One run of the coarse-to-fine matching, in named stages:
//
//   set-up and normalisation -> pyramid plan -> coarsest level -> finer levels
//   (each followed by its result images) -> region smoothing -> densification ->
//   report
//
// The coarsest level is matched from a random field; every finer level starts from
// the previous level's field, enlarged bicubically, and searches again with an edge
// threshold that grows per level and a search radius of 10 / level scale pixels.
// After each finer level the field is turned into pictures (reconstruction, reverse
// mappings, superpixel-guided refinement with its reliability mask); a level's
// pictures are made on a worker thread while the next level matches. At the finest
// level the field may be smoothed inside a region of interest by two thin-plate
// splines fitted to the reliable pixels.
//
// Every random draw (binary tests, start field, search, spline basis) comes from the
// run's own generator, in one fixed order, so one seed and one pair always give the
// same run, whatever the thread count.
#pragma once

#include "brindle/brindle.h"
#include "brindle/event_order.h"
#include "brindle/level.h"
#include "brindle/level_images.h"
#include "brindle/motion_models.h"
#include "brindle/pyramid.h"
#include "matcher/glibc_random.h"
#include "matcher/patch_match.h"

#include <cstdint>
#include <future>
#include <memory>

namespace brindle {

class Run {
public:
    Run(const cv::Mat& source, const cv::Mat& target, const Options& options, Observer* observer);
    ~Run();
    Run(const Run&) = delete;
    Run& operator=(const Run&) = delete;

    Result execute();

private:
    void normaliseImages();
    void clipRegion();
    void planPyramid();
    void createMatcher();
    void matchLevel(int n);
    void recordLevel(Level& level, std::uint32_t start, const cv::Mat& direction);
    LevelData levelData(const Level& level) const;
    void startResultImages();
    void takeFinestLevel();
    void warnIfFewReliable();
    void smoothRegion();
    void densify();
    bool certifies() const;
    void certify();
    void finish();

    bool picturesAt(int level) const;

    const cv::Mat inputSource_, inputTarget_;
    const Options options_;
    int threads_ = 1;
    Result result_;
    EventOrder events_;
    GlibcRandom random_;
    std::unique_ptr<PatchMatch> patchMatch_;
    std::unique_ptr<GeometricEvidence> geometry_;  // accurate mode: keypoint matches and motion models

    // Set-up.
    NormalisedPair full_;            // normalised full-resolution images
    std::optional<Region> region_;   // after clipping
    PyramidPlan plan_;
    std::uint32_t runStart_ = 0;

    // The last level matched (the finest, once every level has run), and its picture.
    Level level_;
    cv::Mat fieldPicture_;

    // Result images of the finest level (levels below only report their pictures).
    std::shared_future<MappingImages> finestMapping_;
    std::shared_future<Refinement> finestRefinement_;
    std::vector<std::shared_future<LevelImages>> earlierLevels_;
};

}  // namespace brindle

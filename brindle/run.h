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
#include "brindle/level_images.h"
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
    void setUp();
    void planPyramid();
    void matchCoarsestLevel();
    void matchFinerLevel(int n);
    LevelData levelData(int n, const cv::Mat& field, const cv::Mat& distances) const;
    void startResultImages(int n, const cv::Mat& distances);
    void smoothRegion();
    void warnIfFewReliable();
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

    // Set-up.
    cv::Mat srcImg, trgImg;          // normalised full-resolution images
    std::optional<Region> region_;   // after clipping
    PyramidPlan plan_;
    std::uint32_t runStart_ = 0;

    // Level state.
    float s = 1.0f, sigma = 1.0f, b = 2.0f, edgeThre = 0.0f;
    cv::Mat srcImg_, trgImg_, srcImgf, trgImgf;
    cv::Mat anns2t, annds2t, finestDistances;
    cv::Mat fieldPicture_;

    // Result images of the finest level (levels below only report their pictures).
    std::shared_future<MappingImages> finestMapping_;
    std::shared_future<Refinement> finestRefinement_;
    std::vector<std::shared_future<LevelImages>> earlierLevels_;
};

}  // namespace brindle

// Fitted motion models: the few global motions that explain most of a pair.
//
// A scene is often one plane or a few rigid parts: a homography (a plane seen from
// two viewpoints) or an affinity (a small part, or a plane seen from afar) maps most
// of its pixels. Fitted robustly to point correspondences (keypoint matches and the
// field's reliable matches), such a model knows the true match where the images are
// ambiguous (repeated windows, flat paint, heavy compression) and where the search
// never looked. Models are fitted in sequence: the one with the most support first,
// then the next on the correspondences it leaves, so several motions each get one.
//
// The fit is RANSAC with local optimisation, drawing from its own copy of the run's
// generator (seeded from the run's seed), so the models are the same on every run of
// one seed and pair. Hypotheses are single correspondences (every correspondence is
// a whole similarity: position, scale and angle), which find small parts, and
// homographies through four correspondences drawn over the whole image. The
// inliers of each hypothesis are refitted: an affinity, or a similarity where the
// affinity's extra freedom does not pay for itself (few inliers on a small part bend an
// affinity to their noise) or where the inliers lie nearly along a line (across it,
// their noise alone would set the affinity's stretch), and a homography where they
// spread over enough of the image for one to be well conditioned. Hypotheses are
// compared by each correspondence's squared error, capped at the inlier limit (the
// cost of a correspondence a model does not explain), so that among models that
// explain the same points the close fit wins over a rough one that also catches a
// stray match at the limit's edge.
//
// A model predicts a whole field entry at any pixel: its position, and the scale and
// angle of the similarity closest to its Jacobian there.
//
// The choice between the models and the field's own matches (adoptModels) is made on
// the densification's seed grid by the support of the surrounding reliable matches,
// checked by the patch distance at the pixel: a pixel takes the model that most of
// the reliable matches around it agree with in position, when they are a clear
// majority, and then
// only if the images do not clearly prefer its own match. On repeated structure a
// wrong match can cost as little as the true one at its pixel, but it is a minority
// around it; where no model explains the scene (depth, non-rigid motion) the
// surrounding matches agree with no model, and a model's entry must cost hardly more
// than the pixel's own match. Where too few reliable matches are around to judge (an
// object small in a cluttered target can leave the mask nearly empty), or they give no
// model a clear majority (wrong matches on repeated structure, each a period off,
// split between the true motion and models fitted to their shifts), a model that
// enough keypoint matches hold stands in for their support, checked by the patch
// distance against the pixel's own match.
#pragma once

#include "brindle/keypoint_proposals.h"

#include <opencv2/core.hpp>

#include <cstdint>
#include <functional>
#include <vector>

namespace brindle {

constexpr int kMaxModels = 6;              // motions fitted in sequence, at most
constexpr int kMinSupport = 12;            // correspondences a model needs to be kept
constexpr int kMinKeypointSupport = 6;     // or this many keypoint matches (each already confirmed by others)
constexpr double kInlierPixels = 3.0;      // a correspondence fits a model within this, in pixels
constexpr int kPointHypotheses = 300;      // single-correspondence hypotheses per model
constexpr int kHomographyHypotheses = 200; // four-correspondence hypotheses per model
constexpr double kWideSpread = 0.3;        // inliers spanning this fraction of both sides get a homography
constexpr double kMinorSpread = 0.3;       // and an affinity or homography needs inliers this wide across as along
constexpr int kChoiceRadius = 4;           // the choice's window: (2r+1)^2 seed grid pixels
constexpr int kWideDivisor = 6;            // with too few reliable matches there, a window of 1/6 of the grid's side
constexpr int kMinWindowReliable = 5;      // reliable matches a window needs to judge a model
constexpr double kAgreePixels = 2.0;       // a reliable match votes for a model within this, in pixels;
constexpr int kAgreeScaleSteps = 5;        // it keeps its own entry when also within this many scale
constexpr int kAgreeDegrees = 10;          // indices (about 11 %) and this many degrees
constexpr double kMajority = 0.6;          // share of a window's reliable matches a model must hold
constexpr float kChoiceTolerance = 2.0f;   // a disagreeing reliable match yields to a model costing at most this more
constexpr float kUnreliableFactor = 2.0f;  // and fills an unreliable pixel at up to this times the median distance

// One correspondence: a source point, its target point (pixels of the normalised
// images) and the field's scale and angle indices there.
struct Correspondence {
    cv::Point2f source, target;
    float scaleIndex = 0, angleIndex = 0;
    bool keypoint = false;  // a keypoint match (else a reliable match of the field)
};

struct MotionModel {
    cv::Matx33d map;  // source pixel -> target pixel, homogeneous
    int support = 0;  // correspondences within kInlierPixels
    int keypointSupport = 0;  // of them, keypoint matches
};

// The correspondences of a field on a grid: entries whose mask value exceeds
// `threshold` and whose target lies inside `target`.
std::vector<Correspondence> fieldCorrespondences(const cv::Mat& field, const cv::Mat& mask, int threshold,
                                                 int step, const cv::Size& target);
std::vector<Correspondence> keypointCorrespondences(const std::vector<KeypointMatch>& matches);

// Models fitted in sequence, the lowest cost first, each holding at least kMinSupport
// correspondences or kMinKeypointSupport keypoint matches. `threads` share the
// hypotheses; the models are the same for any count.
std::vector<MotionModel> fitMotionModels(const std::vector<Correspondence>& points, const cv::Size& source,
                                         std::uint32_t seed, int threads = 1);

// The entry a model predicts at a source pixel (normalised images' pixels).
cv::Vec4f predictedEntry(const MotionModel& model, double x, double y);

// Every model's prediction on a grid of `step` pixels of a level, as candidates (model
// by model, in row order; the same for any number of `threads`).
std::vector<Candidate> modelCandidates(const std::vector<MotionModel>& models, const cv::Size& fullSource,
                                       const cv::Size& fullTarget, const cv::Size& levelSource,
                                       const cv::Size& levelTarget, int step, int threads = 1);

using GridDistances = std::function<std::vector<float>(const cv::Mat& field, const std::vector<cv::Point>& pixels)>;

// The raw field, its distances and its mask with the models adopted on the seed grid
// `grid` (a lattice in row order, as seedGrid gives it): adopted grid pixels take the
// model's entry and distance (or keep their own agreeing match) and the mask value 255.
// `threads` share the models' votes and the grid pixels' choices; the adoption is the
// same for any count.
struct Adoption {
    cv::Mat field, distances, mask;
    int adopted = 0;  // grid pixels
};
Adoption adoptModels(const std::vector<MotionModel>& models, const cv::Mat& field, const cv::Mat& distances,
                     const cv::Mat& mask, const std::vector<cv::Point>& grid, const cv::Size& target,
                     const GridDistances& distancesOf, int threads = 1);

constexpr int kModelGridStep = 3;  // model predictions are offered on every third pixel of a finer level

// The geometric evidence of one run: the keypoint matches of the normalised images,
// and motion models fitted to them (later refitted with the field's reliable matches).
class GeometricEvidence {
public:
    // `source`, `target`: the normalised 8-bit images; `seed`: the run's seed; `threads`:
    // the run's threads (the evidence is the same for any count).
    GeometricEvidence(const cv::Mat& source, const cv::Mat& target, std::uint32_t seed, int threads = 1);

    // Offers the keypoint matches to a level's field (at their pixels at the coarsest
    // level, around them at finer ones) and, at finer levels, the models' predictions.
    // `sourceOutcomes`: as offerCandidates takes them.
    void offer(bool coarsest, const PatchMatch& matcher, const cv::Mat& sourceFeatures,
               const cv::Mat& targetFeatures, cv::Mat& field, cv::Mat& distances,
               const cv::Mat& sourceOutcomes = cv::Mat()) const;

    // Refits the models to the keypoint matches and the finest field's reliable
    // matches, and adopts them on the seed grid where they win.
    Adoption adopt(const cv::Mat& field, const cv::Mat& distances, const cv::Mat& mask,
                   const std::vector<cv::Point>& grid, const GridDistances& distancesOf);

    const std::vector<KeypointMatch>& keypoints() const { return keypoints_; }
    const std::vector<MotionModel>& models() const { return models_; }

private:
    cv::Size source_, target_;
    std::uint32_t seed_;
    int threads_;
    std::vector<KeypointMatch> keypoints_;
    std::vector<MotionModel> models_;
};

}  // namespace brindle

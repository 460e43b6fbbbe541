// Certainty: per pixel of a field, how likely its match is right.
//
// A field is right in textured, unambiguous, visible places and arbitrary elsewhere
// (flat areas, occlusions, parts of the source outside the target). The certainty
// weighs evidence the run can get at the finest level:
//
//   - the forward-backward check: the target is matched back to the source, and a
//     pixel whose target point comes back to within a pixel or two of itself closes
//     its cycle. A match hidden in the target (occluded by another part) lands on a
//     place that another, visible source part wins, so its cycle stays open. The
//     backward field is the inverted field, searched briefly (propagation and a small
//     random search) only where its patch distance is well above the pair's median:
//     a good inverted match that is searched all the same mostly drifts along
//     ambiguous texture and opens the cycles of right matches;
//   - how many cycles close around the pixel;
//   - the patch distance of the field's entry, and of the backward entry, each as a
//     fraction of the pair's own median, alone and around the pixel. Both are
//     measured on every second pixel of every second row, each pixel taking the
//     distance of its grid pixel: a distance of every pixel adds nothing the model
//     uses, at four times the cost;
//   - the agreement of the field with the raw matches, alone and around the pixel,
//     the reliability mask, and the field's local roughness;
//   - the agreement of the field with the run's fitted motion models: a match that
//     one of the few global motions predicts is rarely a coincidence.
//
// A fixed logistic model (each channel and its square) turns the evidence into the
// certainty; its coefficients were fitted offline on 20 demo pairs of six kinds with
// two seeds each (bench/certainty_fit.py redoes the fit, prints them and measures the
// result on held-back pairs). Read it as the probability that the match is right,
// within 3 px of the true one: on held-back pairs about 99 % of the pixels at 0.9 or
// above are right; below 0.5 it is pessimistic. A match outside the target has
// certainty 0.
//
// Everything here is deterministic: the backward search draws from its own
// generator with a fixed seed, and no step depends on the thread count.
#pragma once

#include "brindle/motion_models.h"
#include "matcher/patch_match.h"
#include "platform/cpu_features.h"

#include <opencv2/core.hpp>

namespace brindle {

// The evidence channels, in order: 0 log(1 + cycle error), 1 and 8 the fraction of
// closed cycles in a 9 x 9 and a 21 x 21 window, 2 the patch distance / (the pair's
// median + 1), 3 its 9 x 9 mean, 4 log(1 + distance to the raw match), 5 the mask / 255,
// 6 log(1 + distance to the 5 x 5 median of the field), 7 the backward entry's distance
// at the match / (its median + 1), 9 log(1 + cycle error of the raw match), 10 and 11
// the fraction of raw matches within kCycleClosed of the field in 9 x 9 and 21 x 21,
// 12 (distance - raw distance) / (median + 1), 13 distance / 85, 14 log(1 + distance
// to the nearest motion model's prediction), capped at 5 px (and 5 without models). Other
// errors are in target pixels, capped at 50. Without raw matches to compare with (the field is the raw
// field), channels 4, 10, 11 and 12 say so: 4 as far as can be, the others 0.
constexpr int kEvidenceChannels = 15;
constexpr int kDistanceStep = 2;       // patch distances are measured on every second pixel of every second row
constexpr float kBackwardDoubt = 2.0f; // target pixels above this times (the median + 1) are searched back,
constexpr int kBackwardPasses = 4;     // in this many passes: the start is good where the field is
constexpr int kBackwardRadius = 8;     // first radius of its random search, in pixels,
constexpr float kBackwardEdge = 120;   // which runs where the target's edge strength exceeds this
constexpr float kCycleClosed = 2.0f;   // a cycle closes within this many target pixels
constexpr int kEvidenceWindow = 9;     // side of the window of the local evidence
constexpr int kWideWindow = 21;       // and of the wider one
constexpr float kOccludedCertainty = 0.5f;  // `occluded` marks open cycles below this certainty
// The distance to the nearest model's prediction is capped here (pixels): beyond, a match follows none.
constexpr float kModelFar = 5.0f;

struct Certainty {
    cv::Mat certainty;  // CV_32F in [0, 1]: probability that the match is within 3 px
    cv::Mat occluded;   // CV_8U 255 where the match is outside the target or its cycle stays
                        // open with a low certainty (hidden in the target), else 0
    cv::Mat evidence;   // CV_32FC(kEvidenceChannels): what the model weighed (for refitting)
};

// The certainty of `field` (CV_32FC4, finest level) with the run's `rawField`, its
// patch distances `rawDistances` (CV_32F), its reliability `mask` (CV_8U, or empty),
// the finest level's features of source and target, and the run's motion models
// (empty without geometric evidence). `matcher` searches the backward field; its
// iteration count, radius and thread count are restored afterwards. `threads` share
// the per-pixel work (with more than one, the backward search runs on a worker of its
// own beside the evidence that does not depend on it); the certainty is the same for
// any count. `sourceOutcomes`: the source's as PatchMatch::sourceOutcomes gives them,
// when the caller has them.
Certainty computeCertainty(PatchMatch& matcher, const cv::Mat& field, const cv::Mat& rawField,
                           const cv::Mat& rawDistances, const cv::Mat& mask, const cv::Mat& sourceFeatures,
                           const cv::Mat& targetFeatures, const std::vector<MotionModel>& models, int threads = 1,
                           const cv::Mat& sourceOutcomes = cv::Mat());

// Per pixel of `field`, the distance of its match to the nearest of the models'
// predictions, in target pixels, kModelFar where none is nearer (channel 14 is
// log(1 + it)); with the vector instructions of `path`, which give the same bits on
// every path.
cv::Mat modelDistances(const cv::Mat& field, const std::vector<MotionModel>& models, SimdPath path);

// The model alone: the certainty of given evidence (CV_32FC(kEvidenceChannels)).
cv::Mat certaintyOfEvidence(const cv::Mat& evidence, int threads = 1);

}  // namespace brindle

// Keypoint proposals: whole matches (position, scale and angle) from SIFT keypoints,
// offered to the search as candidates.
//
// The random start and the random search find a motion only where some pixel happens
// to draw it; a small part of the image with its own large rotation or scale may be
// missed whatever the seed. Keypoints matched between the two normalised images give
// such motions directly: a keypoint pair says where a source point lies in the target,
// the ratio of the keypoints' sizes is the local scale and the difference of their
// orientations the local angle. Matches are kept when they pass the ratio test in both
// directions, are each other's best (mutual check), and two other matches nearby
// follow the same motion (a false match, alone in its motion, would otherwise be
// carried by the propagation over a region it does not belong to).
//
// A candidate is an ordinary field entry at a pixel: it replaces the pixel's match
// only when its patch distance is strictly lower, and the search's propagation then
// carries it over the region it explains.
#pragma once

#include "matcher/patch_match.h"

#include <opencv2/core.hpp>

#include <vector>

namespace brindle {

constexpr double kKeypointRatio = 0.8;     // ratio test: best descriptor distance below 0.8 of the second
constexpr int kMaxKeypoints = 2000;         // keypoints per image: enough evidence, bounded cost
constexpr double kNeighbourhood = 0.1;      // a match is confirmed by others within 0.1 of the longer side
constexpr int kConfirmations = 2;           // by at least two of them
constexpr double kConfirmPixels = 3.0;      // carried to within 3 pixels (plus a tenth of their distance)
constexpr int kProposalRadius = 2;          // at finer levels each keypoint is offered to (2r+1)^2 pixels

// A matched keypoint pair, in pixels of the normalised images, with the field's
// scale and angle indices of the motion between them.
struct KeypointMatch {
    cv::Point2f source, target;
    float scaleIndex = 0, angleIndex = 0;
};

// A field entry offered at one pixel of a level.
struct Candidate {
    cv::Point pixel;
    cv::Vec4f entry;
};

// Ratio-tested, mutually best SIFT matches between two 8-bit BGR images, sorted by
// source position (the same list for any thread count; with more than one, the two
// images are worked on side by side).
std::vector<KeypointMatch> matchKeypoints(const cv::Mat& source, const cv::Mat& target, int threads = 1);

// The field indices of a scale factor and an angle in degrees (counter-clockwise as
// seen), rounded to the nearest entry of the tables.
float scaleIndexOf(double scale);
float angleIndexOf(double degrees);

// Factors from the full-size images to a level's: a level source pixel u is the
// full-size (u + 0.5) / sourceX - 0.5 (likewise y, and the target with targetX, targetY).
struct LevelFactors {
    double sourceX, sourceY, targetX, targetY;
};
LevelFactors levelFactors(const cv::Size& fullSource, const cv::Size& fullTarget, const cv::Size& levelSource,
                          const cv::Size& levelTarget);

// The matches as candidates at a level whose images are `levelSource` and
// `levelTarget` in size (the matches are in pixels of `fullSource`/`fullTarget`): at
// each keypoint's pixel, and with `radius` > 0 at the pixels around it, carried
// along the match's own axes.
std::vector<Candidate> keypointCandidates(const std::vector<KeypointMatch>& matches, const cv::Size& fullSource,
                                          const cv::Size& fullTarget, const cv::Size& levelSource,
                                          const cv::Size& levelTarget, int radius);

// Evaluates the candidates on the level's features and keeps each that is strictly
// better than the pixel's entry, in the list's order. Pixels outside the matched
// interior are skipped. Returns how many replaced an entry. `sourceOutcomes`: the
// source's as PatchMatch::sourceOutcomes gives them, when the caller has them. The
// matcher's threads share the pixels; the field is the same for any count.
int offerCandidates(const PatchMatch& matcher, const cv::Mat& sourceFeatures, const cv::Mat& targetFeatures,
                    const std::vector<Candidate>& candidates, cv::Mat& field, cv::Mat& distances,
                    const cv::Mat& sourceOutcomes = cv::Mat());

}  // namespace brindle

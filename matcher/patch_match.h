// PatchMatch: the generalized nearest-neighbour field between two colour images.
//
// Every source pixel is matched to a target patch that may be shifted, rotated
// (one of nAngles angles) and scaled (one of nScales log-spaced factors). Patches
// are compared on five float feature channels (Lab and the two Sobel derivatives of
// the lightness) by counting how many of 128 fixed random binary tests come out
// differently on the two patches. The search is PatchMatch: a random start,
// propagation of neighbours' matches along their rotated and scaled axes, and a
// random search in position, scale and angle at once. Around the search, free
// functions offer the field operations of the coarse-to-fine run: upsampling between
// levels, reconstruction, pictures, reverse mapping and a superpixel-guided
// refinement.
//
// The object draws its binary tests from the run's generator when it is built; the
// random start and the search continue that generator's sequence, so a run is
// reproducible from the seed and the images. Nothing here prints or writes files:
// every picture is returned to the caller.
//
// This header is the matcher's interface to the rest of the program. The operations
// are implemented by concern: the options, tables and object (patch_match.cpp), the
// binary-test distance (patch_distance.cpp), the search (field_search.cpp), the field
// operations and pictures (field_operations.cpp) and the superpixel-guided
// refinement (superpixel_refinement.cpp).
#pragma once

#include "matcher/glibc_random.h"
#include "platform/cpu_features.h"

#include <opencv2/core.hpp>

#include <cmath>
#include <memory>
#include <vector>

namespace brindle {

class Slic;
struct DistancePlan;

// One match: target position of the patch centre, scale index, angle index.
struct PatchCoe {
    double x;
    double y;
    int scaleIndex;
    int angleIndex;
};

// A transformed target patch: top-left pixel position and the step terms
// A = scale * cos(angle), B = scale * sin(angle). Patch pixel (row k, column l)
// lies at target column x0 + l*A + k*B, row y0 + k*A - l*B.
struct TargetCoe {
    double x0;
    double y0;
    double A;
    double B;
};

// floor(v + 0.5) as an int.
inline int roundHalfUp(double v) { return static_cast<int>(std::floor(v + 0.5)); }

// The matcher's settings. No defaults but the thread count: the run's values live
// with the run's other fixed parameters, and a setting left out fails the check.
struct MatcherOptions {
    int scales = 0;                // scale indices
    double minScale = 0;           // factor of scale index 0
    double maxScale = 0;           // the table's factors stay below this
    int angles = 0;                // angle indices
    double minAngle = 0;           // degrees of angle index 0
    double maxAngle = 0;           // the table's angles stay below this
    int patchSize = 0;             // patch side in pixels, 2..8
    int iterations = 0;            // search passes
    int minRadius = 0;             // the random search runs while its radius exceeds this
    int maxRadius = 0;             // its first radius (clamped to the target by the search)
    double radiusRatio = 0;        // each radius of the random search is the last times this
    int samplesPerRadius = 0;      // random candidates per radius
    bool steerGradients = false;   // rotate the gradient channels back by each candidate's angle
    int threads = 1;               // threads of the search and the distances: one starts none, any count gives the same bits

    // Throws std::invalid_argument naming the first setting that cannot work.
    void check() const;
};

// The scale factor and the angle of every index, as the matcher uses them and as a
// field's indices are read: factors log-spaced from minScale towards maxScale,
// angles in equal steps from minAngle towards maxAngle.
class SimilarityTable {
public:
    SimilarityTable(int scales, double minScale, double maxScale, int angles, double minAngle, double maxAngle);
    explicit SimilarityTable(const MatcherOptions& options);

    int scales() const { return scales_; }
    int angles() const { return angles_; }
    double minScale() const { return minScale_; }
    double maxScale() const { return maxScale_; }
    double minAngle() const { return minAngle_; }
    double maxAngle() const { return maxAngle_; }

    float scale(int i) const { return scaleTable_.ptr<float>(0)[i]; }
    float cosine(int i) const { return angleTable_.ptr<float>(0)[2 * i]; }
    float sine(int i) const { return angleTable_.ptr<float>(0)[2 * i + 1]; }
    double degrees(int i) const { return minAngle_ + i * ((maxAngle_ - minAngle_) / angles_); }

    // The tables as the distance kernel reads them: a factor per scale index, and
    // cosine and sine per angle index.
    const float* scaleData() const { return scaleTable_.ptr<float>(0); }
    const float* angleData() const { return angleTable_.ptr<float>(0); }

    // The same table with one entry replaced (tests use exact unit scales and quarter
    // turns, which the formulas miss by a rounding).
    SimilarityTable withScale(int i, float factor) const;
    SimilarityTable withAngle(int i, float cosine, float sine) const;

private:
    int scales_, angles_;
    double minScale_, maxScale_, minAngle_, maxAngle_;
    cv::Mat scaleTable_;  // scales x 1 CV_32F
    cv::Mat angleTable_;  // angles x 2 CV_32F: cos, sin
};

// The target patch of a match, for patches of side 2 * halfPatch + 1 (or 2 * halfPatch).
TargetCoe transformPatch(const PatchCoe& coe, const SimilarityTable& table, int halfPatch);

class PatchMatch {
public:
    // Checks the options and draws the 128 binary tests from `random`.
    PatchMatch(const MatcherOptions& options, GlibcRandom& random);
    // The same with a given table of scales and angles.
    PatchMatch(const MatcherOptions& options, const SimilarityTable& table, GlibcRandom& random);
    ~PatchMatch();
    PatchMatch(const PatchMatch&) = delete;
    PatchMatch& operator=(const PatchMatch&) = delete;

    const MatcherOptions& options() const { return options_; }
    const SimilarityTable& table() const { return table_; }
    int halfPatch() const { return options_.patchSize / 2; }
    // 128 x 4 CV_8U: p, q, t, channel per binary test, as drawn.
    const cv::Mat& randomTests() const { return randomTests_; }
    // The binary tests, decoded for the distance kernel.
    const DistancePlan& decodedTests() const { return *distancePlan_; }

    // Puts last in the distance's plan the tests on colour channels (L, a, b) that
    // hold one value throughout both feature images (the a and b of a grey pair): a
    // count may then stop before them (see DistancePlan). No distance changes; only
    // their speed does. Call before any distance is taken: kernels keep a reference
    // to the plan.
    void orderTestsFor(const cv::Mat& sourceFeatures, const cv::Mat& targetFeatures);

    void setIterations(int iterations);
    void setMaxRadius(int maxRadius);
    // Threads that searchNNF and computeANND share (at least 1; checked as the options).
    void setThreads(int threads);

    // With steering on, channels 3 and 4 of every interpolated target sample are
    // rotated back by the candidate's angle before the binary tests.
    void setSteerGradients(bool on) { options_.steerGradients = on; }
    bool steersGradients() const { return options_.steerGradients; }

    // By default the patch distance runs on the widest vector unit the processor
    // has; tests select each path in turn. An unsupported path is refused.
    void setDistancePath(SimdPath path);
    SimdPath distancePath() const { return distancePath_; }

    // 8-bit BGR image -> 5-channel float features (L, a, b, d/dx L, d/dy L).
    static void computeFeatures(const cv::Mat& image, cv::Mat& features);

    // --- Patch geometry and distance (patch_distance.cpp) ---------------------
    PatchCoe readPatchCoe(const cv::Mat& field, int x, int y) const;
    TargetCoe transformPatch(const PatchCoe& coe) const;
    // Number of differing binary tests (0..85), 128 when the footprint leaves the
    // target, or floor(bound) + 1 as soon as the count passes a positive bound.
    double patchDistance(const cv::Mat& source, int x, int y, const cv::Mat& target,
                         PatchCoe coe, double bound) const;

    // --- Search (field_search.cpp) --------------------------------------------
    void initializeNNF(const cv::Mat& source, const cv::Mat& target, cv::Mat& field,
                       GlibcRandom& random) const;
    void computeANND(const cv::Mat& source, const cv::Mat& target, const cv::Mat& field,
                     cv::Mat& distances) const;
    // The full distances of the field's entries at the given interior pixels only (on
    // the matcher's threads when there are many).
    std::vector<float> distancesAt(const cv::Mat& source, const cv::Mat& target, const cv::Mat& field,
                                   const std::vector<cv::Point>& pixels) const;
    // The binary tests' outcomes on the patch of every interior pixel of `source`
    // (CV_32SC4; on the matcher's threads), which computeANND, distancesAt and
    // searchNNF work from: where one source serves several calls, they take them
    // instead of finding them again. The results are the same.
    cv::Mat sourceOutcomes(const cv::Mat& source) const;
    void computeANND(const cv::Mat& source, const cv::Mat& target, const cv::Mat& field, cv::Mat& distances,
                     const cv::Mat& outcomes) const;
    std::vector<float> distancesAt(const cv::Mat& source, const cv::Mat& target, const cv::Mat& field,
                                   const std::vector<cv::Point>& pixels, const cv::Mat& outcomes) const;
    // `direction` receives, per source pixel, the step that last improved it
    // (0 none, 1 horizontal, 2 vertical propagation, 3 random search). The search
    // radius is clamped to the target's larger side, and stays so. The field, the
    // distances, the directions and the generator's state afterwards are the same
    // for any thread count.
    void searchNNF(const cv::Mat& source, const cv::Mat& target, cv::Mat& field, cv::Mat& distances,
                   float edgeThre, GlibcRandom& random, cv::Mat& direction);
    void searchNNF(const cv::Mat& source, const cv::Mat& target, cv::Mat& field, cv::Mat& distances,
                   float edgeThre, GlibcRandom& random, cv::Mat& direction, const cv::Mat& outcomes);

private:
    MatcherOptions options_;
    SimilarityTable table_;
    cv::Mat randomTests_;
    std::unique_ptr<const DistancePlan> distancePlan_;
    SimdPath distancePath_;
};

// --- Field operations and pictures (field_operations.cpp) -------------------------
// A field is CV_32FC4 over the source: target x, target y, scale index, angle index.

// Every channel as a fraction of its range (target width, height, scale and angle
// count): the form in which a field is resized between levels.
cv::Mat normalizedField(const cv::Mat& field, const cv::Size& target, const SimilarityTable& table);
// Back to a level's pixels and indices, clamped to [0, width], [0, height] and the tables.
cv::Mat denormalizedField(const cv::Mat& normalized, const cv::Size& target, const SimilarityTable& table);

// The source rebuilt from target colours (CV_64FC3): each interior pixel whose
// transformed patch fits the target gives the target colour at the patch's top-left
// corner to the top-left pixel of its source patch.
cv::Mat reconstructImage(const cv::Mat& field, const cv::Mat& sourceImage, const cv::Mat& targetImage,
                         const SimilarityTable& table, int patchSize);

// The field's colour picture (CV_32SC3): target x in red, y in green, scale x cos(angle)
// in blue.
cv::Mat fieldPicture(const cv::Mat& field, const cv::Size& target, const SimilarityTable& table, int halfPatch);

// The field inverted into the target: per target pixel, the closest source pixel
// that lands on it, with inverse scale and shifted angle.
struct ReverseField {
    cv::Mat field;      // CV_32FC4 over the target, x = -1 where no source pixel lands
    cv::Mat distances;  // CV_32F, 255 where none lands
    cv::Mat picture;    // CV_32FC3
};
ReverseField reverseField(const cv::Mat& field, const cv::Mat& distances, const cv::Size& target,
                          const SimilarityTable& table, int halfPatch);

// --- Superpixel-guided refinement (superpixel_refinement.cpp) -----------------------
struct SuperpixelRefinement {
    cv::Mat field;  // the field with the superpixels that disagree set to zero
    cv::Mat mask;   // CV_8U over the source: 255 x the agreement of each voting pixel
    cv::Mat votes;  // CV_32F over the target: the vote density
};
// Keeps a superpixel's entries when more than `agreement` of its pixels vote for
// one target cell. `threads` share the superpixels; the result is the same for any count.
SuperpixelRefinement refineBySuperpixels(const cv::Mat& field, const cv::Size& target, const Slic& superpixels,
                                         const SimilarityTable& table, double agreement, int threads = 1);

}  // namespace brindle

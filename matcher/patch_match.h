// PatchMatch: the generalized nearest-neighbour field between two colour images.
//
// Every source pixel is matched to a target patch that may be shifted, rotated
// (one of nAngles angles) and scaled (one of nScales log-spaced factors). Patches
// are compared on five float feature channels (Lab and the two Sobel derivatives of
// the lightness) by counting how many of 128 fixed random binary tests come out
// differently on the two patches. The search is PatchMatch: a random start,
// propagation of neighbours' matches along their rotated and scaled axes, and a
// random search in position, scale and angle at once. Around the search the object
// offers the field operations of the coarse-to-fine run: upsampling between
// levels, reconstruction, pictures, reverse mapping and a superpixel-guided
// refinement.
//
// The object draws its binary tests from the run's generator when it is built; the
// random start and the search continue that generator's sequence, so a run is
// reproducible from the seed and the images. Nothing here prints or writes files:
// every picture is returned to the caller.
//
// This header is the matcher's interface to the rest of the program. The operations
// are implemented by concern: the object and its tables (patch_match.cpp), the
// binary-test distance (patch_distance.cpp), the search (field_search.cpp), the field
// operations and pictures (field_operations.cpp) and the superpixel-guided
// refinement (superpixel_refinement.cpp).
#pragma once

#include "matcher/glibc_random.h"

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

// The instruction set the patch distance runs on. Every path gives the same bits.
enum class DistancePath { Plain, Avx2, Avx512 };

// floor(v + 0.5) as an int.
inline int roundHalfUp(double v) { return static_cast<int>(std::floor(v + 0.5)); }

class PatchMatch {
public:
    // Draws the 128 binary tests from `random`.
    PatchMatch(int nScales, int nAngles, double minAngle, double maxAngle, double minScale,
               double maxScale, int patchSize, int iterations, int minRadius, int maxRadius,
               double radiusRatio, int samplesPerRadius, GlibcRandom& random);
    ~PatchMatch();
    PatchMatch(const PatchMatch&) = delete;
    PatchMatch& operator=(const PatchMatch&) = delete;

    void initTables(double minScale, double maxScale, double minAngle, double maxAngle);
    void setIterations(int iterations);
    void setMaxRadius(int maxRadius);

    // With steering on, channels 3 and 4 of every interpolated target sample are
    // rotated back by the candidate's angle before the binary tests.
    void setSteerGradients(bool on) { steerGradients = on; }
    bool steersGradients() const { return steerGradients; }

    // By default the patch distance runs on the widest vector unit the processor
    // has; tests select each path in turn. An unsupported path is refused.
    void setDistancePath(DistancePath path);
    DistancePath distancePath() const { return distancePath_; }

    // 8-bit BGR image -> 5-channel float features (L, a, b, d/dx L, d/dy L).
    void computeFeatures(const cv::Mat& image, cv::Mat& features) const;

    // --- Patch geometry and distance (patch_distance.cpp) ---------------------
    PatchCoe readPatchCoe(const cv::Mat& field, int x, int y) const;
    TargetCoe transformPatch(const PatchCoe& coe) const;
    // Number of differing binary tests (0..85), 128 when the footprint leaves the
    // target, or bound + 1 as soon as the count passes a positive bound.
    double patchDistance(const cv::Mat& source, int x, int y, const cv::Mat& target,
                         PatchCoe coe, double bound) const;
    double candidateWeight(const cv::Mat& /*field*/, int /*x*/, int /*y*/, const PatchCoe& /*current*/) const
    {
        return 1.0;
    }

    // --- Search (field_search.cpp) --------------------------------------------
    void initializeNNF(const cv::Mat& source, const cv::Mat& target, cv::Mat& field,
                       GlibcRandom& random) const;
    void computeANND(const cv::Mat& source, const cv::Mat& target, const cv::Mat& field,
                     cv::Mat& distances) const;
    // The full distances of the field's entries at the given interior pixels only.
    std::vector<float> distancesAt(const cv::Mat& source, const cv::Mat& target, const cv::Mat& field,
                                   const std::vector<cv::Point>& pixels) const;
    // `direction` receives, per source pixel, the step that last improved it
    // (0 none, 1 horizontal, 2 vertical propagation, 3 random search).
    void searchNNF(const cv::Mat& source, const cv::Mat& target, cv::Mat& field, cv::Mat& distances,
                   float edgeThre, GlibcRandom& random, cv::Mat& direction);

    // --- Field operations and pictures (field_operations.cpp) -----------------
    void normalizeNNF(cv::Mat& field, const cv::Mat& target) const;
    void denormalizeNNF(cv::Mat& field, const cv::Mat& target) const;
    void reconstructImage(const cv::Mat& field, const cv::Mat& distances, const cv::Mat& sourceImage,
                          const cv::Mat& targetImage, cv::Mat& result) const;
    void visualizeNNF(const cv::Mat& field, const cv::Mat& source, const cv::Mat& target,
                      cv::Mat& picture) const;
    void reverseNNF(const cv::Mat& field, const cv::Mat& distances, const cv::Mat& first,
                    const cv::Mat& second, cv::Mat& reverse, cv::Mat& reverseDistances,
                    cv::Mat& picture) const;

    // --- Superpixel-guided refinement (superpixel_refinement.cpp) -------------
    // `votes` receives the target-sized vote density (CV_32F).
    void refineNNFBySuperpixels(const cv::Mat& source, const cv::Mat& target, cv::Mat& field,
                                const Slic& superpixels, cv::Mat& mask, cv::Mat& votes) const;

    // Parameters and tables, in declaration order.
    int maxRadius;
    cv::Mat randomTests;  // 128 x 4 CV_8U: p, q, t, channel
    cv::Mat angleTable;   // nAngles x 2 CV_32F: cos, sin
    cv::Mat scaleTable;   // nScales x 1 CV_32F
    int nAngles;
    int nScales;
    double minAngle;
    double maxAngle;
    double minScale;
    double maxScale;
    int patchSize;
    int halfPatch;
    int iterations;
    int minRadius;
    double radiusRatio;
    int samplesPerRadius;

    // The binary tests, decoded for the distance kernel.
    const DistancePlan& decodedTests() const { return *distancePlan; }

private:
    std::unique_ptr<const DistancePlan> distancePlan;
    bool steerGradients = false;
    DistancePath distancePath_;
};

}  // namespace brindle

// PatchMatch: the generalized nearest-neighbour field between two colour images.
//
// Every source pixel is matched to a target patch that may be shifted, rotated
// (one of nAngles angles) and scaled (one of nScales log-spaced factors). Patches
// are compared on five float feature channels (Lab and the two Sobel derivatives of
// the lightness) by counting how many of 128 fixed random binary tests come out
// differently on the two patches. The search is PatchMatch: a random start,
// propagation of neighbours' matches along their rotated and scaled axes, and a
// random search in position, scale and angle at once. Around the search the object
// offers the field operations of the coarse-to-fine driver: upsampling between
// levels, reconstruction, pictures, reverse mapping and a superpixel-guided
// refinement.
//
// The object seeds the C library generator once, in its constructor; the random
// tests, the initial field, the search and the driver's spline fit continue that one
// sequence, so a run is reproducible from the seed and the images.
#pragma once

#include <opencv2/core.hpp>

#include <memory>
#include <string>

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
int roundHalfUp(double v);

class PatchMatch {
public:
    // Seeds the C library generator with `seed` (by default the calendar time in
    // seconds) and draws the 128 binary tests.
    PatchMatch(int nScales, int nAngles, double minAngle, double maxAngle, double minScale,
               double maxScale, int patchSize, int iterations, int minRadius, int maxRadius,
               double radiusRatio, int samplesPerRadius, unsigned int seed = clockSeed());
    ~PatchMatch();
    PatchMatch(const PatchMatch&) = delete;
    PatchMatch& operator=(const PatchMatch&) = delete;

    static unsigned int clockSeed();

    void initTables(double minScale, double maxScale, double minAngle, double maxAngle);
    void setIterations(int iterations);
    void setMaxRadius(int maxRadius);

    // Folder (with trailing separator, or empty for the working directory) into
    // which the search and the refinement write "Direction.bmp" and "RP.bmp".
    void setOutputPrefix(const std::string& prefix) { outputPrefix = prefix; }

    // With steering on, channels 3 and 4 of every interpolated target sample are
    // rotated back by the candidate's angle before the binary tests.
    void setSteerGradients(bool on) { steerGradients = on; }
    bool steersGradients() const { return steerGradients; }

    // 8-bit BGR image -> 5-channel float features (L, a, b, d/dx L, d/dy L).
    void computeFeatures(const cv::Mat& image, cv::Mat& features) const;

    PatchCoe readPatchCoe(const cv::Mat& field, int x, int y) const;
    TargetCoe transformPatch(const PatchCoe& coe) const;
    // Number of differing binary tests (0..85), 128 when the footprint leaves the
    // target, or bound + 1 as soon as the count passes a positive bound.
    double patchDistance(const cv::Mat& source, int x, int y, const cv::Mat& target,
                         PatchCoe coe, double bound) const;
    double candidateWeight(const cv::Mat& field, int x, int y, const PatchCoe& current) const;

    void initializeNNF(cv::Mat source, cv::Mat target, cv::Mat& field);
    void computeANND(cv::Mat source, cv::Mat target, cv::Mat field, cv::Mat& distances);
    void searchNNF(cv::Mat source, cv::Mat target, cv::Mat& field, cv::Mat& distances,
                   float edgeThre);

    void normalizeNNF(cv::Mat& field, cv::Mat target);
    void denormalizeNNF(cv::Mat& field, cv::Mat target);

    void reconstructImage(cv::Mat field, cv::Mat distances, cv::Mat sourceImage,
                          cv::Mat targetImage, cv::Mat& result);
    void visualizeNNF(cv::Mat field, cv::Mat source, cv::Mat target, cv::Mat& picture);
    void reverseNNF(cv::Mat& field, cv::Mat& distances, cv::Mat first, cv::Mat second,
                    cv::Mat& reverse, cv::Mat& reverseDistances, cv::Mat& picture);
    void refineNNFBySuperpixels(cv::Mat source, cv::Mat target, cv::Mat& field, Slic superpixels,
                                cv::Mat& mask);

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

private:
    std::unique_ptr<const DistancePlan> distancePlan;  // the binary tests, decoded
    std::string outputPrefix;
    bool steerGradients = false;
};

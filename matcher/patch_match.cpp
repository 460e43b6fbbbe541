// The matcher object: its options and their check, the table of scales and angles,
// the 128 random binary tests, and the feature image every comparison works on.
//
// A match is a target position with a scale index and an angle index; the tables
// turn the indices into a factor (log-spaced from minScale towards maxScale) and a
// rotation (nAngles equal steps from minAngle). The binary tests are drawn once, from
// the run's generator, and then fix the distance for the whole run.

#include "matcher/patch_match.h"

#include "matcher/patch_distance.h"

#include <opencv2/imgproc.hpp>

#include <cmath>
#include <mutex>
#include <stdexcept>
#include <string>
#include <vector>

namespace brindle {

namespace {
// Turns checked options into the state that the distance and search code reads. Construction runs
// in a fixed order: check the options, build or accept the table, draw the tests, decode them into
// a plan, pick the vector path. The setters afterwards change only options or path, so table,
// tests and plan stay matched. Feature computation is static and uses none of this state.
constexpr int kTests = 128;
}

void MatcherOptions::check() const
{
    // Throws, so the first failing check ends the method and later ones can rely on it.
    auto refuse = [](const std::string& what) { throw std::invalid_argument("matcher options: " + what); };
    if (scales < 1) refuse("scales must be at least 1");
    // Written as a negated condition so that NaN is refused too. The table takes the logarithm of
    // both bounds, which needs them positive.
    if (!(minScale > 0 && maxScale > minScale)) refuse("scales need 0 < minScale < maxScale");
    if (angles < 1) refuse("angles must be at least 1");
    if (!(maxAngle > minAngle)) refuse("angles need minAngle < maxAngle");
    // A binary test compares two different samples of the patch.
    if (patchSize < 2 || patchSize > 8) refuse("patchSize must lie in 2..8");
    if (iterations < 1) refuse("iterations must be at least 1");
    if (minRadius < 0 || maxRadius < 1) refuse("radii need minRadius >= 0 and maxRadius >= 1");
    // A ratio of 1 would never shrink the search radius.
    if (!(radiusRatio > 0 && radiusRatio < 1)) refuse("radiusRatio must lie between 0 and 1");
    if (samplesPerRadius < 1) refuse("samplesPerRadius must be at least 1");
    if (threads < 1) refuse("threads must be at least 1");
}

SimilarityTable::SimilarityTable(int scales, double minScale, double maxScale, int angles, double minAngle,
                                 double maxAngle)
    : scales_(scales), angles_(angles), minScale_(minScale), maxScale_(maxScale), minAngle_(minAngle),
      maxAngle_(maxAngle), scaleTable_(scales, 1, CV_32F), angleTable_(angles, 2, CV_32F)
{
    const double a0 = minAngle * CV_PI / 180;
    // Dividing by the count leaves the upper end out: -180 to 180 degrees in 4 angles gives -180,
    // -90, 0 and 90, so a full circle holds no direction twice.
    const double delta = (maxAngle - minAngle) * CV_PI / 180 / angles;
    for (int i = 0; i < angles; ++i) {
        const double theta = a0 + i * delta;
        angleTable_.at<float>(i, 0) = static_cast<float>(std::cos(theta));
        angleTable_.at<float>(i, 1) = static_cast<float>(std::sin(theta));
    }
    const double l0 = std::log(minScale);
    const double l1 = std::log(maxScale);
    // Equals minScale * (maxScale / minScale)^(i / scales). With 0.5 to 2 in 4 steps: 0.5, 0.707,
    // 1, 1.414.
    for (int i = 0; i < scales; ++i)
        scaleTable_.at<float>(i, 0) = static_cast<float>(std::exp(l0 + (l1 - l0) * i / scales));
}

SimilarityTable::SimilarityTable(const MatcherOptions& o)
    : SimilarityTable(o.scales, o.minScale, o.maxScale, o.angles, o.minAngle, o.maxAngle)
{
}

SimilarityTable SimilarityTable::withScale(int i, float factor) const
{
    SimilarityTable copy = *this;
    // Copying a cv::Mat shares its pixels; without the clone the write below would also change
    // this table.
    copy.scaleTable_ = scaleTable_.clone();
    copy.scaleTable_.at<float>(i, 0) = factor;
    return copy;
}

SimilarityTable SimilarityTable::withAngle(int i, float cosine, float sine) const
{
    SimilarityTable copy = *this;
    copy.angleTable_ = angleTable_.clone();
    copy.angleTable_.at<float>(i, 0) = cosine;
    copy.angleTable_.at<float>(i, 1) = sine;
    return copy;
}

// The comma operator runs the check before the table is built, so bad counts or bounds never reach
// its divisions and logarithms.
PatchMatch::PatchMatch(const MatcherOptions& options, GlibcRandom& random)
    : PatchMatch(options, (options.check(), SimilarityTable(options)), random)
{
}

PatchMatch::PatchMatch(const MatcherOptions& options, const SimilarityTable& table, GlibcRandom& random)
    : options_(options), table_(table)
{
    options_.check();
    // Only the counts are compared, so a table with replaced entries is accepted.
    CV_Assert(table.scales() == options.scales && table.angles() == options.angles);
    const int samples = options_.patchSize * options_.patchSize;
    randomTests_.create(kTests, 4, CV_8U);
    for (int i = 0; i < kTests; ++i) {
        uchar* row = randomTests_.ptr<uchar>(i);
        // The order of draws, repeats for q included, decides both the tests and where the
        // generator stands afterwards; changing it changes every later random result.
        const int p = random.next() % samples;
        int q;
        do {
            // Ends because patchSize is at least 2, giving 4 or more samples.
            q = random.next() % samples;
        } while (q == p);
        const int t = random.next() % 10;
        // Selects one of the five channels that computeFeatures merges.
        const int c = random.next() % 5;
        row[0] = static_cast<uchar>(p);
        row[1] = static_cast<uchar>(q);
        row[2] = static_cast<uchar>(t);
        row[3] = static_cast<uchar>(c);
    }
    distancePlan_ = makeDistancePlan(randomTests_, options_.patchSize);
    distancePath_ = fastestSimdPath();
}

// Defined here, where DistancePlan is complete; the header only declares it, and unique_ptr needs
// the full type to delete it.
PatchMatch::~PatchMatch() = default;

namespace {

// Bit c for each of channels 0 .. 2 that holds one finite value throughout `features`
// (a NaN is never equal to it).
unsigned constantColourChannels(const cv::Mat& features)
{
    CV_Assert(features.type() == CV_32FC(5));
    if (features.empty()) return 0;
    const cv::Vec<float, 5> first = features.at<cv::Vec<float, 5>>(0, 0);
    unsigned constant = 0;
    for (int c = 0; c < 3; ++c) constant |= unsigned{std::isfinite(first[c])} << c;
    for (int y = 0; y < features.rows && constant != 0; ++y) {
        const cv::Vec<float, 5>* row = features.ptr<cv::Vec<float, 5>>(y);
        for (int x = 0; x < features.cols; ++x)
            for (int c = 0; c < 3; ++c)
                if (!(row[x][c] == first[c])) constant &= ~(1u << c);
    }
    return constant;
}

}  // namespace

void PatchMatch::orderTestsFor(const cv::Mat& sourceFeatures, const cv::Mat& targetFeatures)
{
    const unsigned constant = constantColourChannels(sourceFeatures) & constantColourChannels(targetFeatures);
    if (constant != distancePlan_->lastChannels)
        distancePlan_ = makeDistancePlan(randomTests_, options_.patchSize, constant);
}

void PatchMatch::setIterations(int value) { options_.iterations = value; }

void PatchMatch::setDistancePath(SimdPath path)
{
    CV_Assert(simdPathSupported(path));
    distancePath_ = path;
}

void PatchMatch::setMaxRadius(int value) { options_.maxRadius = value; }

void PatchMatch::setThreads(int value)
{
    // Checked on a copy, so a refused value leaves the options as they were.
    MatcherOptions changed = options_;
    changed.threads = value;
    changed.check();
    options_ = changed;
}

namespace {

// OpenCV fills its colour conversion tables on a process's first conversion, unguarded:
// two first conversions at once (two images, two runs) could read half-filled tables,
// and one set leaks. A pixel converted once, before any other conversion here, fills
// them; they are the same tables whatever converts them.
void fillConversionTables()
{
    static std::once_flag filled;
    std::call_once(filled, [] {
        const cv::Mat pixel(1, 1, CV_8UC3, cv::Scalar::all(0));
        cv::Mat lab;
        cv::cvtColor(pixel, lab, cv::COLOR_BGR2Lab);
    });
}

}  // namespace

void PatchMatch::computeFeatures(const cv::Mat& image, cv::Mat& features)
{
    fillConversionTables();
    cv::Mat Imglab;
    cv::cvtColor(image, Imglab, cv::COLOR_BGR2Lab);
    Imglab.convertTo(Imglab, CV_32F, 1, 0);
    std::vector<cv::Mat> planes;
    cv::split(Imglab, planes);
    std::vector<cv::Mat> channels{planes[0], planes[1], planes[2]};
    cv::Mat Img_x, Img_y;
    cv::Sobel(planes[0], Img_x, CV_32F, 1, 0, 3, 1, 0, cv::BORDER_REFLECT_101);
    channels.push_back(Img_x);
    cv::Sobel(planes[0], Img_y, CV_32F, 0, 1, 3, 1, 0, cv::BORDER_REFLECT_101);
    channels.push_back(Img_y);
    cv::Mat merged;
    cv::merge(channels, merged);
    features = merged;
}

}  // namespace brindle

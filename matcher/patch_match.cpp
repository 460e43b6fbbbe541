// The matcher object: parameters, the angle and scale tables, the 128 random
// binary tests, and the feature image every comparison works on.
//
// A match is a target position with a scale index and an angle index; the tables
// turn the indices into a factor (log-spaced from minScale towards maxScale) and a
// rotation (nAngles equal steps from minAngle). The binary tests are drawn once, from
// the run's generator, and then fix the distance for the whole run.

#include "matcher/patch_match.h"

#include "matcher/patch_distance.h"

#include <opencv2/imgproc.hpp>

#include <cmath>
#include <vector>

namespace brindle {

namespace {
constexpr int kTests = 128;
}

PatchMatch::PatchMatch(int nScales_, int nAngles_, double minAngle_, double maxAngle_, double minScale_,
                       double maxScale_, int patchSize_, int iterations_, int minRadius_, int maxRadius_,
                       double radiusRatio_, int samplesPerRadius_, GlibcRandom& random)
    : maxRadius(maxRadius_), nAngles(nAngles_), nScales(nScales_), minAngle(minAngle_),
      maxAngle(maxAngle_), minScale(minScale_), maxScale(maxScale_), patchSize(patchSize_),
      halfPatch(0), iterations(iterations_), minRadius(minRadius_), radiusRatio(radiusRatio_),
      samplesPerRadius(samplesPerRadius_)
{
    angleTable.create(nAngles, 2, CV_32F);
    scaleTable.create(nScales, 1, CV_32F);
    halfPatch = static_cast<int>(std::floor(patchSize / 2.0));

    const int samples = patchSize * patchSize;
    randomTests.create(kTests, 4, CV_8U);
    for (int i = 0; i < kTests; ++i) {
        uchar* row = randomTests.ptr<uchar>(i);
        const int p = random.next() % samples;
        int q;
        do {
            q = random.next() % samples;
        } while (q == p);
        const int t = random.next() % 10;
        const int c = random.next() % 5;
        row[0] = static_cast<uchar>(p);
        row[1] = static_cast<uchar>(q);
        row[2] = static_cast<uchar>(t);
        row[3] = static_cast<uchar>(c);
    }
    distancePlan = makeDistancePlan(randomTests, patchSize);
    distancePath_ = fastestDistancePath();
}

PatchMatch::~PatchMatch() = default;

void PatchMatch::initTables(double minScale_, double maxScale_, double minAngle_, double maxAngle_)
{
    const double a0 = minAngle_ * CV_PI / 180;
    const double delta = (maxAngle_ - minAngle_) * CV_PI / 180 / nAngles;
    for (int i = 0; i < nAngles; ++i) {
        const double theta = a0 + i * delta;
        angleTable.at<float>(i, 0) = static_cast<float>(std::cos(theta));
        angleTable.at<float>(i, 1) = static_cast<float>(std::sin(theta));
    }
    const double l0 = std::log(minScale_);
    const double l1 = std::log(maxScale_);
    for (int i = 0; i < nScales; ++i)
        scaleTable.at<float>(i, 0) = static_cast<float>(std::exp(l0 + (l1 - l0) * i / nScales));
}

void PatchMatch::setIterations(int value) { iterations = value; }

void PatchMatch::setDistancePath(DistancePath path)
{
    CV_Assert(distancePathSupported(path));
    distancePath_ = path;
}

void PatchMatch::setMaxRadius(int value) { maxRadius = value; }

void PatchMatch::computeFeatures(const cv::Mat& image, cv::Mat& features) const
{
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

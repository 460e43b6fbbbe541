// PatchMatch: tables, features, patch distance, random start, search and the
// field operations of the coarse-to-fine driver.
//
// The distance between a source patch and a rotated, scaled target patch counts
// how many of 128 random binary tests ("is channel c at sample q, plus t, above
// channel c at sample p?") come out differently on the two patches. The count is
// capped at 85, stops early once it passes the caller's bound, and a footprint that
// leaves the target costs 128, behind every patch that fits.
//
// Speed: the distance is the innermost operation. The source outcomes of the 128
// tests depend on the source pixel only and are computed once per pixel; target
// samples are interpolated lazily, only for the (sample, channel) pairs the tests
// reach before the early exit. Every value is computed with exactly the arithmetic
// of the straightforward algorithm (all 49 samples, all five channels), so the
// results are bit-identical to it.

#include "matcher/patch_match.h"

#include "superpixels/slic.h"

#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>

#include <algorithm>
#include <climits>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <ctime>
#include <vector>

namespace {

constexpr int kChannels = 5;
constexpr int kTests = 128;
constexpr int kCap = kTests * 2 / 3;  // 85

}  // namespace

// The binary tests decoded once: where each reads its two source samples, and the
// (sample, channel) values each needs on the target side, numbered in order of
// first use so that a distance computes them lazily, in that order, as the tests
// reach them.
struct DistancePlan {
    struct Test {
        int pRow, pCol, qRow, qCol;  // source offsets within the patch
        int channel;
        float offset;
        int slotP, slotQ;  // target values needed
        int slotsNeeded;   // values 0 .. slotsNeeded - 1 are needed by tests 0 .. this one
    };
    struct Slot {
        int sample;
        int channel;
    };
    std::vector<Test> tests;
    std::vector<Slot> slots;
};

namespace {

constexpr int kMaxSamples = 256;  // sample positions are stored in one byte

std::unique_ptr<const DistancePlan> makeDistancePlan(const cv::Mat& randomTests, int P)
{
    auto plan = std::make_unique<DistancePlan>();
    std::vector<int> slotOf(P * P * kChannels, -1);
    auto slotFor = [&](int sample, int channel) {
        int& slot = slotOf[sample * kChannels + channel];
        if (slot < 0) {
            slot = static_cast<int>(plan->slots.size());
            plan->slots.push_back({sample, channel});
        }
        return slot;
    };
    for (int i = 0; i < randomTests.rows; ++i) {
        const uchar* row = randomTests.ptr<uchar>(i);
        DistancePlan::Test t;
        t.pRow = row[0] / P;
        t.pCol = row[0] % P;
        t.qRow = row[1] / P;
        t.qCol = row[1] % P;
        t.offset = static_cast<float>(row[2]);
        t.channel = row[3];
        t.slotP = slotFor(row[0], t.channel);
        t.slotQ = slotFor(row[1], t.channel);
        t.slotsNeeded = static_cast<int>(plan->slots.size());
        plan->tests.push_back(t);
    }
    return plan;
}

// Evaluates patch distances of one source pixel against many candidates, with no
// allocation: the source outcomes are computed once per pixel, the target values
// once per candidate and only as far as the tests get before the early exit.
class DistanceKernel {
public:
    explicit DistanceKernel(const PatchMatch& matcher, const DistancePlan& plan)
        : pm_(matcher), plan_(plan), P_(matcher.patchSize), h_(matcher.halfPatch)
    {
    }

    // Outcomes of the tests on the source patch around (x, y).
    void setSource(const cv::Mat& source, int x, int y)
    {
        const int n = static_cast<int>(plan_.tests.size());
        for (int i = 0; i < n; ++i) {
            const DistancePlan::Test& t = plan_.tests[i];
            const float vp = source.ptr<float>(y - h_ + t.pRow)[(x - h_ + t.pCol) * kChannels + t.channel];
            const float vq = source.ptr<float>(y - h_ + t.qRow)[(x - h_ + t.qCol) * kChannels + t.channel];
            srcOutcome_[i] = vq + t.offset > vp;
        }
    }

    double distance(const cv::Mat& target, const PatchCoe& m, double bound)
    {
        return pm_.steersGradients() ? evaluate<true>(target, m, bound)
                                     : evaluate<false>(target, m, bound);
    }

private:
    template <bool Steer>
    double evaluate(const cv::Mat& target, const PatchCoe& m, double bound)
    {
        // Footprint test: the whole interpolation neighbourhood must lie in the target.
        const double s = pm_.scaleTable.at<float>(m.scaleIndex, 0);
        const double rho = s * std::sqrt(2.0) * h_ + 0.5;
        const int xl = roundHalfUp(m.x - rho);
        const int yl = roundHalfUp(m.y - rho);
        const int xh = roundHalfUp(m.x + rho);
        const int yh = roundHalfUp(m.y + rho);
        if (xh >= target.cols || yh >= target.rows || xl < 0 || yl < 0)
            return static_cast<double>(pm_.randomTests.rows);

        // Sample positions, carried incrementally as the sampling walks the patch.
        const TargetCoe tc = pm_.transformPatch(m);
        double rowX = tc.x0, rowY = tc.y0;
        int n = 0;
        for (int k = 0; k < P_; ++k) {
            double X = rowX, Y = rowY;
            for (int l = 0; l < P_; ++l, ++n) {
                posX_[n] = X;
                posY_[n] = Y;
                X += tc.A;
                Y -= tc.B;
            }
            rowX += tc.B;
            rowY += tc.A;
        }
        if (Steer) {
            cos_ = pm_.angleTable.at<float>(m.angleIndex, 0);
            sin_ = pm_.angleTable.at<float>(m.angleIndex, 1);
        }

        base_ = target.ptr<float>(0);
        rowStep_ = static_cast<std::ptrdiff_t>(target.step1());
        std::fill(std::begin(prepared_), std::end(prepared_), 0);
        // The count exits early once it passes a positive bound: for a whole count,
        // counter > bound exactly when counter > floor(bound).
        const int limit = bound > 0 && bound < INT_MAX ? static_cast<int>(std::floor(bound)) : INT_MAX;
        int computed = 0;
        int counter = 0;
        const int nTests = static_cast<int>(plan_.tests.size());
        for (int i = 0; i < nTests; ++i) {
            const DistancePlan::Test& t = plan_.tests[i];
            for (; computed < t.slotsNeeded; ++computed) {
                const DistancePlan::Slot& slot = plan_.slots[computed];
                if (Steer && slot.channel >= 3) {
                    const float ix = interpolate(slot.sample, 3);
                    const float iy = interpolate(slot.sample, 4);
                    value_[computed] = slot.channel == 3 ? ix * cos_ - iy * sin_ : ix * sin_ + iy * cos_;
                } else {
                    value_[computed] = interpolate(slot.sample, slot.channel);
                }
            }
            const bool targetOutcome = value_[t.slotQ] + t.offset > value_[t.slotP];
            counter += targetOutcome != srcOutcome_[i];
            if (counter > limit) return counter;
        }
        return std::min(kCap, counter);
    }

    // Bilinear value of one channel at one sample, summed in double as the four
    // weighted corners in order, stored as float.
    float interpolate(int sample, int channel)
    {
        const std::uint64_t bit = std::uint64_t{1} << (sample & 63);
        if (!(prepared_[sample >> 6] & bit)) {
            prepared_[sample >> 6] |= bit;
            const double X = posX_[sample], Y = posY_[sample];
            const double fx = floorInRange(X), fy = floorInRange(Y);
            Weights& w = weights_[sample];
            w.x0 = fx + 1 - X;
            w.x1 = X - fx;
            w.y0 = fy + 1 - Y;
            w.y1 = Y - fy;
            w.offset = static_cast<std::ptrdiff_t>(fy) * rowStep_ + static_cast<std::ptrdiff_t>(fx) * kChannels;
        }
        const Weights& w = weights_[sample];
        const float* t0 = base_ + w.offset + channel;
        const float* t1 = t0 + rowStep_;
        const double v = static_cast<double>(t0[0]) * w.y0 * w.x0 +
                         static_cast<double>(t0[kChannels]) * w.y0 * w.x1 +
                         static_cast<double>(t1[0]) * w.y1 * w.x0 +
                         static_cast<double>(t1[kChannels]) * w.y1 * w.x1;
        return static_cast<float>(v);
    }

    // floor() for the sample positions, which the footprint test keeps well inside
    // the int range; the same value as std::floor, without the library call.
    static double floorInRange(double v)
    {
        const double t = static_cast<double>(static_cast<std::int64_t>(v));
        return t > v ? t - 1 : t;
    }

    struct Weights {
        double x0, x1, y0, y1;
        std::ptrdiff_t offset;
    };

    const PatchMatch& pm_;
    const DistancePlan& plan_;
    const int P_, h_;
    bool srcOutcome_[kTests];
    double posX_[kMaxSamples];
    double posY_[kMaxSamples];
    float value_[2 * kTests];
    Weights weights_[kMaxSamples];
    std::uint64_t prepared_[kMaxSamples / 64];
    const float* base_ = nullptr;
    std::ptrdiff_t rowStep_ = 0;
    float cos_ = 1.0f, sin_ = 0.0f;
};

inline PatchCoe readEntry(const cv::Mat& field, int x, int y)
{
    const float* e = field.ptr<float>(y) + 4 * x;
    return PatchCoe{e[0], e[1], static_cast<int>(e[2]), static_cast<int>(e[3])};
}

}  // namespace

int roundHalfUp(double v) { return static_cast<int>(std::floor(v + 0.5)); }

// ---------------------------------------------------------------------------
// Object, tables

unsigned int PatchMatch::clockSeed() { return static_cast<unsigned int>(std::time(nullptr)); }

PatchMatch::PatchMatch(int nScales_, int nAngles_, double minAngle_, double maxAngle_,
                       double minScale_, double maxScale_, int patchSize_, int iterations_,
                       int minRadius_, int maxRadius_, double radiusRatio_, int samplesPerRadius_,
                       unsigned int seed)
    : maxRadius(maxRadius_), nAngles(nAngles_), nScales(nScales_), minAngle(minAngle_),
      maxAngle(maxAngle_), minScale(minScale_), maxScale(maxScale_), patchSize(patchSize_),
      halfPatch(0), iterations(iterations_), minRadius(minRadius_), radiusRatio(radiusRatio_),
      samplesPerRadius(samplesPerRadius_)
{
    angleTable.create(nAngles, 2, CV_32F);
    scaleTable.create(nScales, 1, CV_32F);
    halfPatch = static_cast<int>(std::floor(patchSize / 2.0));

    std::srand(seed);

    const int samples = patchSize * patchSize;
    randomTests.create(kTests, 4, CV_8U);
    for (int i = 0; i < kTests; ++i) {
        uchar* row = randomTests.ptr<uchar>(i);
        const int p = std::rand() % samples;
        int q;
        do {
            q = std::rand() % samples;
        } while (q == p);
        const int t = std::rand() % 10;
        const int c = std::rand() % 5;
        row[0] = static_cast<uchar>(p);
        row[1] = static_cast<uchar>(q);
        row[2] = static_cast<uchar>(t);
        row[3] = static_cast<uchar>(c);
    }
    distancePlan = makeDistancePlan(randomTests, patchSize);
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

void PatchMatch::setMaxRadius(int value) { maxRadius = value; }

// ---------------------------------------------------------------------------
// Features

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

// ---------------------------------------------------------------------------
// Patch geometry and distance

PatchCoe PatchMatch::readPatchCoe(const cv::Mat& field, int x, int y) const
{
    return readEntry(field, x, y);
}

TargetCoe PatchMatch::transformPatch(const PatchCoe& coe) const
{
    const double c = angleTable.at<float>(coe.angleIndex, 0);
    const double sn = angleTable.at<float>(coe.angleIndex, 1);
    const double s = scaleTable.at<float>(coe.scaleIndex, 0);
    TargetCoe t;
    t.A = c * s;
    t.B = sn * s;
    t.x0 = coe.x - halfPatch * (t.A + t.B);
    t.y0 = coe.y - halfPatch * (t.A - t.B);
    return t;
}

double PatchMatch::patchDistance(const cv::Mat& source, int x, int y, const cv::Mat& target,
                                 PatchCoe coe, double bound) const
{
    DistanceKernel kernel(*this, *distancePlan);
    kernel.setSource(source, x, y);
    return kernel.distance(target, coe, bound);
}

double PatchMatch::candidateWeight(const cv::Mat&, int, int, const PatchCoe&) const { return 1.0; }

// ---------------------------------------------------------------------------
// Random start and distance field

void PatchMatch::initializeNNF(cv::Mat source, cv::Mat target, cv::Mat& field)
{
    field = cv::Mat::zeros(source.rows, source.cols, CV_32FC4);
    const int h = halfPatch;
    for (int x = h; x < source.cols - h; ++x) {
        for (int y = h; y < source.rows - h; ++y) {
            float* e = field.ptr<float>(y) + 4 * x;
            e[0] = static_cast<float>(std::rand() % target.cols);
            e[1] = static_cast<float>(std::rand() % target.rows);
            e[2] = static_cast<float>(std::rand() % nScales);
            e[3] = static_cast<float>(std::rand() % nAngles);
        }
    }
}

void PatchMatch::computeANND(cv::Mat source, cv::Mat target, cv::Mat field, cv::Mat& distances)
{
    distances = cv::Mat::zeros(source.rows, source.cols, CV_32F);
    DistanceKernel kernel(*this, *distancePlan);
    const int h = halfPatch;
    for (int x = h; x < source.cols - h; ++x) {
        for (int y = h; y < source.rows - h; ++y) {
            kernel.setSource(source, x, y);
            distances.at<float>(y, x) =
                static_cast<float>(kernel.distance(target, readEntry(field, x, y), 0));
        }
    }
}

// ---------------------------------------------------------------------------
// Search

void PatchMatch::searchNNF(cv::Mat source, cv::Mat target, cv::Mat& field, cv::Mat& distances,
                           float edgeThre)
{
    const int largerSide = std::max(target.rows, target.cols);
    if (maxRadius > largerSide) maxRadius = largerSide;

    cv::Mat Direction = cv::Mat::zeros(source.rows, source.cols, CV_8U);

    // Edge strength of the source, once per call.
    std::vector<cv::Mat> planes;
    cv::split(source, planes);
    cv::Mat dxL, dyL, I_x, I_y, IG;
    cv::Sobel(planes[0], dxL, CV_32F, 1, 0, 3, 1, 0, cv::BORDER_REFLECT_101);
    cv::convertScaleAbs(dxL, I_x, 1, 0);
    cv::Sobel(planes[0], dyL, CV_32F, 0, 1, 3, 1, 0, cv::BORDER_REFLECT_101);
    cv::convertScaleAbs(dyL, I_y, 1, 0);
    cv::addWeighted(I_x, 0.5, I_y, 0.5, 0, IG);

    DistanceKernel kernel(*this, *distancePlan);
    const int h = halfPatch;
    const int W = source.cols, H = source.rows;
    const int tw = target.cols, th = target.rows;

    auto evaluate = [&](int x, int y, const PatchCoe& candidate, double bound) {
        return kernel.distance(target, candidate, bound) * candidateWeight(field, x, y, candidate);
    };

    for (int pass = 0; pass < iterations; ++pass) {
        const int mode = pass % 4;
        const bool colsForward = (mode == 0 || mode == 2);
        const bool rowsForward = (mode == 0 || mode == 3);
        const int dx = colsForward ? -1 : 1;
        const int dy = rowsForward ? -1 : 1;
        const int xStart = colsForward ? h : W - h - 1;
        const int yStart = rowsForward ? h : H - h - 1;
        const int xStep = colsForward ? 1 : -1;
        const int yStep = rowsForward ? 1 : -1;
        const int nCols = W - 2 * h, nRows = H - 2 * h;

        for (int yi = 0, y = yStart; yi < nRows; ++yi, y += yStep) {
            for (int xi = 0, x = xStart; xi < nCols; ++xi, x += xStep) {
                PatchCoe bestCoe = readEntry(field, x, y);
                double cost = distances.at<float>(y, x) * candidateWeight(field, x, y, bestCoe);
                if (cost == 0) continue;
                uchar code = Direction.at<uchar>(y, x);
                kernel.setSource(source, x, y);

                auto propagate = [&](const PatchCoe& candidate, uchar newCode) {
                    if (std::fabs(candidate.x - bestCoe.x) > 1 ||
                        std::fabs(candidate.y - bestCoe.y) > 1 ||
                        candidate.scaleIndex != bestCoe.scaleIndex ||
                        candidate.angleIndex != bestCoe.angleIndex) {
                        const double c = evaluate(x, y, candidate, cost);
                        if (c < cost) {
                            bestCoe = candidate;
                            cost = c;
                            code = newCode;
                        }
                    }
                };

                if (x + dx < W) {
                    const PatchCoe tempCoe_h = readEntry(field, x + dx, y);
                    const TargetCoe targetCoe = transformPatch(tempCoe_h);
                    propagate(PatchCoe{tempCoe_h.x - targetCoe.A * dx, tempCoe_h.y + targetCoe.B * dx,
                                       tempCoe_h.scaleIndex, tempCoe_h.angleIndex},
                              1);
                }
                if (y + dy < H) {
                    const PatchCoe tempCoe_v = readEntry(field, x, y + dy);
                    const TargetCoe targetCoe = transformPatch(tempCoe_v);
                    propagate(PatchCoe{tempCoe_v.x - targetCoe.B * dy, tempCoe_v.y - targetCoe.A * dy,
                                       tempCoe_v.scaleIndex, tempCoe_v.angleIndex},
                              2);
                }

                if (static_cast<float>(IG.at<uchar>(y, x)) > edgeThre) {
                    for (int w = maxRadius; w > minRadius; w = roundHalfUp(w * radiusRatio)) {
                        const int rs = (nScales * w / maxRadius) / 2;
                        const int ra = (nAngles * w / maxRadius) / 2;
                        for (int sample = 0; sample < samplesPerRadius; ++sample) {
                            const int xmin = static_cast<int>(std::max(bestCoe.x - w, 0.0));
                            const int xmax = static_cast<int>(std::min(bestCoe.x + w + 1, tw - 1.0));
                            const int ymin = static_cast<int>(std::max(bestCoe.y - w, 0.0));
                            const int ymax = static_cast<int>(std::min(bestCoe.y + w + 1, th - 1.0));
                            const int smin = std::max(bestCoe.scaleIndex - rs, 0);
                            const int smax = std::min(bestCoe.scaleIndex + rs + 1, nScales);
                            const int amin = std::max(bestCoe.angleIndex - ra, 0);
                            const int amax = std::min(bestCoe.angleIndex + ra + 1, nAngles);
                            PatchCoe tempCoe;
                            tempCoe.x = std::min(xmin + std::rand() % (xmax - xmin), tw - 1);
                            tempCoe.y = std::min(ymin + std::rand() % (ymax - ymin), th - 1);
                            tempCoe.scaleIndex = std::min(smin + std::rand() % (smax - smin), nScales - 1);
                            tempCoe.angleIndex = std::min(amin + std::rand() % (amax - amin), nAngles - 1);
                            if (tempCoe.x == bestCoe.x && tempCoe.y == bestCoe.y &&
                                tempCoe.scaleIndex == bestCoe.scaleIndex &&
                                tempCoe.angleIndex == bestCoe.angleIndex)
                                continue;
                            const double c = evaluate(x, y, tempCoe, cost);
                            if (c < cost) {
                                bestCoe = tempCoe;
                                cost = c;
                                code = 3;
                            }
                        }
                    }
                }

                float* e = field.ptr<float>(y) + 4 * x;
                e[0] = static_cast<float>(bestCoe.x);
                e[1] = static_cast<float>(bestCoe.y);
                e[2] = static_cast<float>(bestCoe.scaleIndex);
                e[3] = static_cast<float>(bestCoe.angleIndex);
                distances.at<float>(y, x) = static_cast<float>(cost);
                Direction.at<uchar>(y, x) = code;
            }
        }
    }

    cv::Mat shown = Direction * 50;
    cv::imwrite(outputPrefix + "Direction.bmp", shown);
}

// ---------------------------------------------------------------------------
// Upsampling between levels

void PatchMatch::normalizeNNF(cv::Mat& field, cv::Mat target)
{
    std::vector<cv::Mat> planes;
    cv::split(field, planes);
    planes[0].convertTo(planes[0], CV_32F, 1.0 / target.cols);
    planes[1].convertTo(planes[1], CV_32F, 1.0 / target.rows);
    planes[2].convertTo(planes[2], CV_32F, 1.0 / nScales);
    planes[3].convertTo(planes[3], CV_32F, 1.0 / nAngles);
    cv::merge(planes, field);
}

void PatchMatch::denormalizeNNF(cv::Mat& field, cv::Mat target)
{
    std::vector<cv::Mat> planes;
    cv::split(field, planes);
    planes[0].convertTo(planes[0], CV_32F, target.cols);
    planes[1].convertTo(planes[1], CV_32F, target.rows);
    planes[2].convertTo(planes[2], CV_32F, nScales);
    planes[3].convertTo(planes[3], CV_32F, nAngles);

    // Upper bound first (a not-a-number value takes the bound), then the lower.
    const float upper[4] = {static_cast<float>(target.cols), static_cast<float>(target.rows),
                            static_cast<float>(nScales - 1), static_cast<float>(nAngles - 1)};
    for (int y = 0; y < field.rows; ++y) {
        for (int x = 0; x < field.cols; ++x) {
            for (int c = 0; c < 4; ++c) {
                float& v = planes[c].at<float>(y, x);
                v = v < upper[c] ? v : upper[c];
                v = v < 0.0f ? 0.0f : v;
            }
        }
    }
    cv::merge(planes, field);
}

// ---------------------------------------------------------------------------
// Reconstruction

void PatchMatch::reconstructImage(cv::Mat field, cv::Mat /*distances*/, cv::Mat sourceImage,
                                  cv::Mat targetImage, cv::Mat& result)
{
    cv::Mat trg;
    targetImage.convertTo(trg, CV_32FC3);
    const int W = sourceImage.cols, H = sourceImage.rows;
    const int tw = targetImage.cols, th = targetImage.rows;
    cv::Mat sum = cv::Mat::zeros(H, W, CV_64FC3);
    cv::Mat counterImg = cv::Mat::zeros(H, W, CV_8U);
    const int h = halfPatch;
    const int last = patchSize - 1;

    auto inside = [&](int cx, int cy) { return cx >= 0 && cx <= tw - 1 && cy >= 0 && cy <= th - 1; };

    for (int i = h; i < W - h; ++i) {
        for (int j = h; j < H - h; ++j) {
            const TargetCoe t = transformPatch(readEntry(field, i, j));
            const int x0 = static_cast<int>(t.x0), y0 = static_cast<int>(t.y0);
            const int x1 = static_cast<int>(t.x0 + t.A * last), y1 = static_cast<int>(t.y0 - t.B * last);
            const int x2 = static_cast<int>(t.x0 + t.B * last), y2 = static_cast<int>(t.y0 + t.A * last);
            const int x3 = static_cast<int>(t.x0 + (t.A + t.B) * last);
            const int y3 = static_cast<int>(t.y0 + (t.A - t.B) * last);
            if (!inside(x0, y0) || !inside(x1, y1) || !inside(x2, y2) || !inside(x3, y3)) continue;
            const cv::Vec3f colour = trg.at<cv::Vec3f>(y0, x0);
            cv::Vec3d& acc = sum.at<cv::Vec3d>(j - h, i - h);
            for (int c = 0; c < 3; ++c) acc[c] += colour[c];
            counterImg.at<uchar>(j - h, i - h) += 1;
        }
    }

    for (int m = 0; m < W - h; ++m) {
        for (int n = 0; n < H - h; ++n) {
            cv::Vec3d& acc = sum.at<cv::Vec3d>(n, m);
            const double count = counterImg.at<uchar>(n, m);
            for (int c = 0; c < 3; ++c) acc[c] /= count;
        }
    }
    result = sum;
}

// ---------------------------------------------------------------------------
// Pictures

void PatchMatch::visualizeNNF(cv::Mat field, cv::Mat source, cv::Mat target, cv::Mat& picture)
{
    cv::Mat tempANN;
    field.convertTo(tempANN, CV_32SC4);
    std::vector<cv::Mat> planes;
    cv::split(tempANN, planes);
    cv::Mat& X = planes[0];
    cv::Mat& Y = planes[1];
    cv::Mat& S = planes[2];
    const cv::Mat& A = planes[3];

    const int h = halfPatch;
    for (int c = h; c < source.cols - h; ++c) {
        for (int r = h; r < source.rows - h; ++r) {
            int& s = S.at<int>(r, c);
            const float product =
                scaleTable.at<float>(s, 0) * 100.0f * angleTable.at<float>(A.at<int>(r, c), 0);
            s = static_cast<int>(product);
        }
    }

    X.convertTo(X, CV_32S, 255.0 / target.cols);
    Y.convertTo(Y, CV_32S, 255.0 / target.rows);
    S.convertTo(S, CV_32S, 255.0 / (maxScale * 100));
    std::vector<cv::Mat> channels{S, Y, X};
    cv::merge(channels, picture);
}

// ---------------------------------------------------------------------------
// Reverse mapping

void PatchMatch::reverseNNF(cv::Mat& field, cv::Mat& distances, cv::Mat first, cv::Mat second,
                            cv::Mat& reverse, cv::Mat& reverseDistances, cv::Mat& picture)
{
    cv::Mat tempANN;
    field.convertTo(tempANN, CV_32SC4);
    const int W1 = first.cols, H1 = first.rows;
    const int W2 = second.cols, H2 = second.rows;

    cv::Mat R(H2, W2, CV_32FC4, cv::Scalar(-1, 0, 0, 0));
    cv::Mat DR(H2, W2, CV_32F, cv::Scalar(255));

    const float angleStep = static_cast<float>((maxAngle - minAngle) / nAngles);
    const double Lmin = std::log(minScale);
    const double Lmax = std::log(maxScale);
    const int h = halfPatch;

    for (int i = h; i < W1 - h; ++i) {
        for (int j = h; j < H1 - h; ++j) {
            const int* e = tempANN.ptr<int>(j) + 4 * i;
            const int x = e[0], y = e[1];
            if (x < 0 || x >= W2 || y < 0 || y >= H2) continue;
            float* r = R.ptr<float>(y) + 4 * x;
            float& dr = DR.at<float>(y, x);
            const float d = distances.at<float>(j, i);
            if (r[0] != -1 && !(dr > d)) continue;
            // The second pass can round an inverse index to nScales: keep it in the table.
            const int s = std::min(std::max(e[2], 0), nScales - 1);
            const float inverseLog = std::log(1.0f / scaleTable.at<float>(s, 0));
            r[0] = static_cast<float>(i);
            r[1] = static_cast<float>(j);
            r[2] = static_cast<float>(nScales * (inverseLog - Lmin) / (Lmax - Lmin));
            r[3] = static_cast<float>(((360 - minAngle) + angleStep * static_cast<double>(e[3])) / angleStep);
            dr = d;
        }
    }

    std::vector<cv::Mat> planes_;
    cv::split(R, planes_);
    planes_[0].convertTo(planes_[0], CV_32F, 255.0 / W1);
    planes_[1].convertTo(planes_[1], CV_32F, 255.0 / H1);
    planes_[2].convertTo(planes_[2], CV_32F, 255.0 / nScales);
    std::vector<cv::Mat> channels{planes_[2], planes_[1], planes_[0]};
    cv::merge(channels, picture);
    reverse = R;
    reverseDistances = DR;
}

// ---------------------------------------------------------------------------
// Superpixel-guided refinement

void PatchMatch::refineNNFBySuperpixels(cv::Mat source, cv::Mat target, cv::Mat& field,
                                        Slic superpixels, cv::Mat& mask)
{
    const int Ws = source.cols, Hs = source.rows;
    const int Wt = target.cols, Ht = target.rows;
    cv::Mat RP = cv::Mat::zeros(Ht, Wt, CV_32F);
    mask = cv::Mat::zeros(Hs, Ws, CV_8U);

    struct Entry {
        cv::Vec4f transform;
        float ox, oy;
    };
    const size_t nCenters = superpixels.centers.size();
    std::vector<std::vector<Entry>> members(nCenters);
    for (int i = 0; i < Ws; ++i) {
        for (int j = 0; j < Hs; ++j) {
            const int p = superpixels.labels[i][j];
            if (p == -1) continue;
            members[p].push_back(Entry{field.at<cv::Vec4f>(j, i), static_cast<float>(i),
                                       static_cast<float>(j)});
        }
    }

    // Index of every voted target cell in the current superpixel's position list;
    // -1 where none. Reset cell by cell after each superpixel.
    cv::Mat cellIndex(Ht, Wt, CV_32S, cv::Scalar(-1));
    std::vector<cv::Point> refPosition;
    std::vector<float> refVote;
    std::vector<int> refLabel;

    for (size_t p = 0; p < nCenters; ++p) {
        const std::vector<Entry>& entries = members[p];
        if (entries.empty()) continue;
        const int cx = static_cast<int>(superpixels.centers[p][3]);
        const int cy = static_cast<int>(superpixels.centers[p][4]);
        refPosition.clear();
        refVote.clear();
        refLabel.assign(entries.size(), -1);

        for (size_t e = 0; e < entries.size(); ++e) {
            const cv::Vec4f& t = entries[e].transform;
            if (t[0] == 0 || t[1] == 0) continue;
            const double s = scaleTable.at<float>(static_cast<int>(t[2]), 0);
            const double c = angleTable.at<float>(static_cast<int>(t[3]), 0);
            const double sn = angleTable.at<float>(static_cast<int>(t[3]), 1);
            const double A = c * s, B = sn * s;
            const float dx = static_cast<float>(cx) - entries[e].ox;
            const float dy = static_cast<float>(cy) - entries[e].oy;
            const double X = t[0] + (A * dx + B * dy);
            const double Y = t[1] + (A * dy - B * dx);
            const int Xr = roundHalfUp(X), Yr = roundHalfUp(Y), r = roundHalfUp(s);
            for (int k = Xr - r; k < Xr + r; ++k) {
                for (int l = Yr - r; l < Yr + r; ++l) {
                    if (k < 0 || k >= Wt - 1 || l < 0 || l >= Ht - 1) continue;
                    RP.at<float>(l, k) += 1;
                    int& index = cellIndex.at<int>(l, k);
                    if (index >= 0) {
                        refVote[index] += 1;
                    } else {
                        index = static_cast<int>(refPosition.size());
                        refPosition.emplace_back(k, l);
                        refVote.push_back(0);
                    }
                    refLabel[e] = index;
                }
            }
        }

        float maxVal = 0;
        for (float v : refVote) maxVal = std::max(maxVal, v);
        const double ratio = maxVal / static_cast<double>(entries.size());
        const uchar maskValue = static_cast<uchar>(static_cast<int>(255 * std::min(1.0, ratio)));
        for (size_t e = 0; e < entries.size(); ++e) {
            const cv::Vec4f& t = entries[e].transform;
            if (t[0] != 0 && t[1] != 0 && refLabel[e] != -1)
                mask.at<uchar>(static_cast<int>(entries[e].oy), static_cast<int>(entries[e].ox)) = maskValue;
        }
        if (!(ratio > 0.6)) {
            for (const Entry& entry : entries)
                field.at<cv::Vec4f>(static_cast<int>(entry.oy), static_cast<int>(entry.ox)) = cv::Vec4f(0, 0, 0, 0);
        }
        for (const cv::Point& cell : refPosition) cellIndex.at<int>(cell.y, cell.x) = -1;
    }

    cv::imwrite(outputPrefix + "RP.bmp", RP);
}

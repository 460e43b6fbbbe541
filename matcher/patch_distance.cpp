// Patch geometry and the binary-test distance.
//
// The distance between a source patch and a rotated, scaled target patch counts
// how many of 128 random binary tests ("is channel c at sample q, plus t, above
// channel c at sample p?") come out differently on the two patches. The count is
// capped at 85, stops early once it passes the caller's bound, and a footprint that
// leaves the target costs 128, behind every patch that fits.
//
// Speed: the distance is the innermost operation of the run. The source outcomes of
// the 128 tests depend on the source pixel only and are computed once per pixel;
// target samples are interpolated lazily, only for the (sample, channel) pairs the
// tests reach before the early exit. Every value is computed with exactly the
// arithmetic of the straightforward algorithm (all 49 samples, all five channels),
// so the results are bit-identical to it.

#include "matcher/patch_distance.h"

#include <algorithm>
#include <climits>
#include <cmath>

namespace brindle {

namespace {

constexpr int kChannels = 5;
constexpr int kCap = 128 * 2 / 3;  // 85

// floor() for the sample positions, which the footprint test keeps well inside
// the int range; the same value as std::floor, without the library call.
inline double floorInRange(double v)
{
    const double t = static_cast<double>(static_cast<std::int64_t>(v));
    return t > v ? t - 1 : t;
}

}  // namespace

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

DistanceKernel::DistanceKernel(const PatchMatch& matcher, const DistancePlan& plan)
    : pm_(matcher), plan_(plan), P_(matcher.patchSize), h_(matcher.halfPatch),
      steer_(matcher.steersGradients())
{
}

void DistanceKernel::setSource(const cv::Mat& source, int x, int y)
{
    const int n = static_cast<int>(plan_.tests.size());
    for (int i = 0; i < n; ++i) {
        const DistancePlan::Test& t = plan_.tests[i];
        const float vp = source.ptr<float>(y - h_ + t.pRow)[(x - h_ + t.pCol) * kChannels + t.channel];
        const float vq = source.ptr<float>(y - h_ + t.qRow)[(x - h_ + t.qCol) * kChannels + t.channel];
        srcOutcome_[i] = vq + t.offset > vp;
    }
}

template <bool Steer>
double DistanceKernel::evaluate(const cv::Mat& target, const PatchCoe& m, double bound)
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
float DistanceKernel::interpolate(int sample, int channel)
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
    const double v = static_cast<double>(t0[0]) * w.y0 * w.x0 + static_cast<double>(t0[kChannels]) * w.y0 * w.x1 +
                     static_cast<double>(t1[0]) * w.y1 * w.x0 + static_cast<double>(t1[kChannels]) * w.y1 * w.x1;
    return static_cast<float>(v);
}

template double DistanceKernel::evaluate<true>(const cv::Mat&, const PatchCoe&, double);
template double DistanceKernel::evaluate<false>(const cv::Mat&, const PatchCoe&, double);

// ---------------------------------------------------------------------------
// The object's entry points

PatchCoe PatchMatch::readPatchCoe(const cv::Mat& field, int x, int y) const { return readEntry(field, x, y); }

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

double PatchMatch::patchDistance(const cv::Mat& source, int x, int y, const cv::Mat& target, PatchCoe coe,
                                 double bound) const
{
    DistanceKernel kernel(*this, *distancePlan);
    kernel.setSource(source, x, y);
    return kernel.distance(target, coe, bound);
}

double PatchMatch::candidateWeight(const cv::Mat&, int, int, const PatchCoe&) const { return 1.0; }

}  // namespace brindle

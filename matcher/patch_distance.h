// The binary-test patch distance, as the search evaluates it: decoded once into a
// plan, then evaluated by an allocation-free kernel per source pixel. Internal to
// the matcher.
#pragma once

#include "matcher/patch_match.h"

#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

namespace brindle {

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

std::unique_ptr<const DistancePlan> makeDistancePlan(const cv::Mat& randomTests, int patchSize);

// Evaluates patch distances of one source pixel against many candidates, with no
// allocation: the source outcomes are computed once per pixel, the target values
// once per candidate and only as far as the tests get before the early exit.
class DistanceKernel {
public:
    DistanceKernel(const PatchMatch& matcher, const DistancePlan& plan);

    // Outcomes of the tests on the source patch around (x, y).
    void setSource(const cv::Mat& source, int x, int y);

    // The distance of the current source patch to the target patch of `m`.
    double distance(const cv::Mat& target, const PatchCoe& m, double bound)
    {
        return steer_ ? evaluate<true>(target, m, bound) : evaluate<false>(target, m, bound);
    }

private:
    static constexpr int kTests = 128;
    static constexpr int kMaxSamples = 256;  // sample positions are stored in one byte

    template <bool Steer>
    double evaluate(const cv::Mat& target, const PatchCoe& m, double bound);
    float interpolate(int sample, int channel);

    struct Weights {
        double x0, x1, y0, y1;
        std::ptrdiff_t offset;
    };

    const PatchMatch& pm_;
    const DistancePlan& plan_;
    const int P_, h_;
    const bool steer_;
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

// The entry of `field` at column x, row y, its indices truncated toward zero.
inline PatchCoe readEntry(const cv::Mat& field, int x, int y)
{
    const float* e = field.ptr<float>(y) + 4 * x;
    return PatchCoe{e[0], e[1], static_cast<int>(e[2]), static_cast<int>(e[3])};
}

}  // namespace brindle

// The count of differing tests in steps, shared by the kernel's paths. Internal to
// the patch distance.
//
// A step interpolates the samples its tests need, then counts. The count can first
// pass the limit after limit + 1 - count more tests, so a step covers at least that
// many (no sample is interpolated that the test-by-test count would not have needed
// before its exit), and at least kMinStep: each look at the count is a hard-to-predict
// branch that waits for everything before it, which costs more than a few tests
// beyond the earliest possible exit. Since the count after a step may then pass the
// limit by more than one, the early exit returns limit + 1 itself.
#pragma once

#include "matcher/patch_distance.h"

#include <algorithm>
#include <cstdint>

namespace brindle {

constexpr int kMinStep = 16;

// The end of the step after tests 0 .. done - 1, `count` of them differing.
__attribute__((always_inline)) inline int stepEnd(const CandidateFrame& f, int done, int count)
{
    const int reach = std::max(kMinStep, f.limit + 1 - count);
    return reach >= DistancePlan::kTests - done ? DistancePlan::kTests : done + reach;
}

// Differing outcomes among tests first .. end - 1, whose samples are interpolated.
__attribute__((always_inline)) inline int countDifferingRange(const DistancePlan& plan, const CandidateFrame& f,
                                                              const DistanceScratch& s, int first, int end)
{
    int count = 0;
    for (int i = first; i < end; ++i) {
        const bool target = s.value[plan.valueQ[i]] + plan.offset[i] > s.value[plan.valueP[i]];
        count += target ^ f.srcOutcome[i];
    }
    return count;
}

}  // namespace brindle

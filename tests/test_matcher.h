// The matcher the unit tests share: the run's settings, a fixed seed. (Apart from
// test_support.h, whose users must not see the library's namespace.)
#pragma once

#include "brindle/level.h"
#include "matcher/patch_match.h"

#include <memory>

namespace testsupport {

// A matcher with the run's settings and `iterations` search passes, its binary tests
// drawn from a generator seeded with `seed`.
inline std::unique_ptr<brindle::PatchMatch> makeMatcher(unsigned int seed, int iterations = 4)
{
    brindle::GlibcRandom random(seed);
    return std::make_unique<brindle::PatchMatch>(brindle::matcherOptions(iterations, false), random);
}

}  // namespace testsupport

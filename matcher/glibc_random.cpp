#include "matcher/glibc_random.h"

namespace brindle {

void GlibcRandom::reseed(std::uint32_t seed)
{
    if (seed == 0) seed = 1;
    // The seed is taken as a signed 32-bit word; each following word is
    // 16807 * previous mod (2^31 - 1), by Schrage's method so nothing overflows.
    std::int32_t word = static_cast<std::int32_t>(seed);
    state_[0] = static_cast<std::uint32_t>(word);
    for (int i = 1; i < kDegree; ++i) {
        const std::int64_t hi = word / 127773;
        const std::int64_t lo = word % 127773;
        std::int64_t next = 16807 * lo - 2836 * hi;
        if (next < 0) next += 2147483647;
        word = static_cast<std::int32_t>(next);
        state_[i] = static_cast<std::uint32_t>(word);
    }
    front_ = kSeparation;
    rear_ = 0;
    // The first 310 outputs are discarded.
    for (int i = 0; i < 10 * kDegree; ++i) next();
}

}  // namespace brindle

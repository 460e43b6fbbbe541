// GlibcRandom: the C library's rand() sequence, owned by one run.
//
// A run draws its binary tests, its random start field, its random search and the
// spline's basis points from one sequence that starts at the run's seed. Reproducing
// glibc's generator (srand/rand: the additive feedback generator of random_r, type 3,
// x[i] = x[i-3] + x[i-31] over 32-bit words, output x[i] >> 1) as a value owned by the
// run keeps runs independent of each other within one process and gives the same
// numbers under any C library.
#pragma once

#include <cstdint>

namespace brindle {

class GlibcRandom {
public:
    static constexpr int kMax = 2147483647;  // RAND_MAX of glibc

    // As srand(seed); a seed of 0 acts as 1.
    explicit GlibcRandom(std::uint32_t seed = 1) { reseed(seed); }
    void reseed(std::uint32_t seed);

    // As rand(): the next number in 0..kMax.
    int next()
    {
        const std::uint32_t value = state_[front_] += state_[rear_];
        front_ = front_ == kDegree - 1 ? 0 : front_ + 1;
        rear_ = rear_ == kDegree - 1 ? 0 : rear_ + 1;
        return static_cast<int>(value >> 1);
    }
    int operator()() { return next(); }

private:
    static constexpr int kDegree = 31;
    static constexpr int kSeparation = 3;
    std::uint32_t state_[kDegree];
    int front_ = kSeparation;
    int rear_ = 0;
};

}  // namespace brindle

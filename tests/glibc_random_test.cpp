// The run's generator against the C library's own rand() on this machine (glibc):
// the same numbers for the same seed, over more than a million draws.

#include "matcher/glibc_random.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdlib>

using brindle::GlibcRandom;

class GlibcRandomSeed : public ::testing::TestWithParam<std::uint32_t> {};

TEST_P(GlibcRandomSeed, ReproducesTheCLibrarySequence)
{
    const std::uint32_t seed = GetParam();
    GlibcRandom random(seed);
    std::srand(seed);
    for (int i = 0; i < 1200000; ++i) ASSERT_EQ(random.next(), std::rand()) << "seed " << seed << ", draw " << i;
}

INSTANTIATE_TEST_SUITE_P(Seeds, GlibcRandomSeed,
                         ::testing::Values(0u, 1u, 2u, 1767225600u, 2147483647u, 2147483648u, 4294967295u));

TEST(GlibcRandom, SeedZeroActsAsOneAndReseedingRestarts)
{
    GlibcRandom zero(0), one(1);
    for (int i = 0; i < 1000; ++i) ASSERT_EQ(zero.next(), one.next());
    GlibcRandom random(77);
    const int first = random.next();
    for (int i = 0; i < 500; ++i) random.next();
    random.reseed(77);
    EXPECT_EQ(random.next(), first);
}

TEST(GlibcRandom, TwoGeneratorsDoNotShareState)
{
    GlibcRandom a(5), b(5);
    for (int i = 0; i < 100; ++i) a.next();  // b is untouched by a's draws
    GlibcRandom fresh(5);
    for (int i = 0; i < 100; ++i) ASSERT_EQ(b.next(), fresh.next());
}

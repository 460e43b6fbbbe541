// Large arrays (platform/large_array.h): every element can be written and read back,
// and moves hand the elements over.

#include "platform/large_array.h"

#include <gtest/gtest.h>

#include <cstddef>
#include <cstdint>

using brindle::LargeArray;

namespace {

// Writes every element's own index into it and checks them all.
bool holdsEveryIndex(LargeArray<std::uint32_t>& a, std::size_t count)
{
    for (std::size_t i = 0; i < count; ++i) a[i] = static_cast<std::uint32_t>(i);
    for (std::size_t i = 0; i < count; ++i)
        if (a[i] != static_cast<std::uint32_t>(i)) return false;
    return true;
}

}  // namespace

// Small sizes and sizes of megabytes (one of them with a remainder of a few
// elements): the last element too is writable, and distinct arrays do not overlap.
TEST(LargeArray, HoldsEveryElementAtAnySize)
{
    for (std::size_t count : {std::size_t(1), std::size_t(1000), std::size_t(1) << 19, (std::size_t(5) << 20) + 3}) {
        LargeArray<std::uint32_t> a(count), b(count);
        EXPECT_TRUE(holdsEveryIndex(a, count)) << count;
        for (std::size_t i = 0; i < count; ++i) b[i] = 7;
        EXPECT_EQ(a[count - 1], static_cast<std::uint32_t>(count - 1)) << count;
    }
}

TEST(LargeArray, MovesHandTheElementsOver)
{
    const std::size_t count = (std::size_t(3) << 20) + 11;
    LargeArray<std::uint32_t> a(count);
    ASSERT_TRUE(holdsEveryIndex(a, count));
    const std::uint32_t* elements = a.data();
    LargeArray<std::uint32_t> b(std::move(a));
    EXPECT_EQ(b.data(), elements);
    EXPECT_EQ(a.data(), nullptr);
    LargeArray<std::uint32_t> c(10);
    c = std::move(b);
    EXPECT_EQ(c.data(), elements);
    EXPECT_EQ(c[count - 1], static_cast<std::uint32_t>(count - 1));
}

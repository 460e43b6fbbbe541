// The threading of platform/parallel.h: the parallel regions run every body once,
// on the helpers of the thread's worker scope when it has one (the same threads from
// region to region), on threads of their own otherwise (other threads, nested regions,
// more threads than helpers); failures reach the caller and leave the pool usable; runs
// claimed in turn cover every item once.

#include "platform/parallel.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdint>
#include <mutex>
#include <set>
#include <stdexcept>
#include <thread>
#include <utility>
#include <vector>

using brindle::runOnThreads;
using brindle::WorkerScope;

namespace {

// The threads that ran body t = 0 .. threads - 1 of one region, each checked to run once.
std::vector<std::thread::id> threadsOfRegion(int threads)
{
    std::vector<std::thread::id> ids(threads);
    std::vector<std::atomic<int>> calls(threads);
    runOnThreads(threads, [&](int t) {
        ids[t] = std::this_thread::get_id();
        calls[t].fetch_add(1);
    });
    for (int t = 0; t < threads; ++t) EXPECT_EQ(calls[t].load(), 1) << "body " << t;
    return ids;
}

}  // namespace

// Region after region, the scope's helpers run bodies 1 .. threads - 1 (the caller
// body 0), the same threads every time; with fewer threads asked, the first helpers.
TEST(WorkerScope, RegionsShareTheScopesHelpers)
{
    const WorkerScope scope(3);
    const std::vector<std::thread::id> first = threadsOfRegion(3);
    EXPECT_EQ(first[0], std::this_thread::get_id());
    EXPECT_EQ(std::set<std::thread::id>(first.begin(), first.end()).size(), 3u);
    for (int region = 0; region < 50; ++region) ASSERT_EQ(threadsOfRegion(3), first) << "region " << region;
    const std::vector<std::thread::id> two = threadsOfRegion(2);
    EXPECT_EQ(two[0], first[0]);
    EXPECT_TRUE(two[1] == first[1] || two[1] == first[2]);
}

// Without a scope, from another thread than the scope's, with more threads than it
// has helpers, and from inside a region (the pool is busy): bodies run on threads
// started for the call, each once.
TEST(WorkerScope, OtherCallsStartThreadsOfTheirOwn)
{
    const std::vector<std::thread::id> unscoped = threadsOfRegion(2);
    EXPECT_NE(unscoped[0], unscoped[1]);

    const WorkerScope scope(2);
    const std::vector<std::thread::id> pooled = threadsOfRegion(2);
    std::vector<std::thread::id> fromOther;
    std::thread other([&] { fromOther = threadsOfRegion(2); });
    other.join();
    EXPECT_NE(fromOther[1], pooled[1]);

    const std::vector<std::thread::id> wider = threadsOfRegion(4);
    EXPECT_EQ(std::set<std::thread::id>(wider.begin(), wider.end()).size(), 4u);

    std::mutex mutex;
    std::vector<std::vector<std::thread::id>> nested;
    runOnThreads(2, [&](int) {
        std::vector<std::thread::id> inner = threadsOfRegion(2);
        std::lock_guard<std::mutex> lock(mutex);
        nested.push_back(inner);
    });
    ASSERT_EQ(nested.size(), 2u);
    for (const auto& inner : nested) EXPECT_NE(inner[0], inner[1]);
    EXPECT_EQ(threadsOfRegion(2), pooled);
}

// A body that throws, on the caller or on a helper: the first failure by t reaches
// the caller after every body has ended, and the next region runs on the same helpers.
TEST(WorkerScope, FailuresReachTheCallerAndThePoolGoesOn)
{
    const WorkerScope scope(2);
    const std::vector<std::thread::id> pooled = threadsOfRegion(2);
    for (int failing : {0, 1}) {
        std::atomic<int> ended{0};
        try {
            runOnThreads(2, [&](int t) {
                ++ended;
                if (t == failing) throw std::runtime_error("body " + std::to_string(t));
            });
            ADD_FAILURE() << "no exception";
        } catch (const std::runtime_error& e) {
            EXPECT_EQ(std::string(e.what()), "body " + std::to_string(failing));
        }
        EXPECT_EQ(ended.load(), 2);
        EXPECT_EQ(threadsOfRegion(2), pooled);
    }
}

// Many short regions, some after a pause long enough for the helpers to fall asleep:
// none is lost (a lost wake-up would hang here) and every body's work is seen by the
// caller once the region returns; scopes nest, the inner one holding while it lives.
TEST(WorkerScope, ShortAndSleepyRegionsAllComplete)
{
    const WorkerScope outer(2);
    const std::thread::id outerHelper = threadsOfRegion(2)[1];
    {
        const WorkerScope inner(3);
        std::vector<long> sums(3, 0);
        for (int region = 0; region < 20000; ++region) {
            if (region % 5000 == 0) std::this_thread::sleep_for(std::chrono::milliseconds(5));
            runOnThreads(3, [&](int t) { sums[t] += region; });
        }
        const long expected = 20000L * 19999 / 2;
        for (long sum : sums) EXPECT_EQ(sum, expected);
        EXPECT_NE(threadsOfRegion(2)[1], outerHelper);
    }
    EXPECT_EQ(threadsOfRegion(2)[1], outerHelper);
}

// Regions of different widths one after another (helpers left out of one region
// take part in the next): every body of every region runs exactly once.
TEST(WorkerScope, RegionsOfMixedWidthsRunEveryBodyOnce)
{
    const WorkerScope scope(4);
    std::vector<std::atomic<int>> calls(4);
    long expected[4] = {0, 0, 0, 0};
    for (int region = 0; region < 30000; ++region) {
        const int threads = 2 + (region * 7 + region / 3) % 3;
        runOnThreads(threads, [&](int t) { calls[t].fetch_add(1, std::memory_order_relaxed); });
        for (int t = 0; t < threads; ++t) ++expected[t];
    }
    for (int t = 0; t < 4; ++t) EXPECT_EQ(calls[t].load(), expected[t]) << "body " << t;
}

// Runs claimed in turn: over the threads, every item is claimed exactly once, in runs
// of the given length but the last, which ends at the count; a length below 1 counts
// as 1, and nothing is claimed of no items.
TEST(RunsInTurn, ClaimEveryItemOnce)
{
    for (const auto& [count, run] : std::vector<std::pair<std::int64_t, std::int64_t>>{
             {0, 4}, {1, 4}, {10, 3}, {1000, 7}, {5, 0}}) {
        brindle::RunsInTurn inTurn(count, run);
        std::vector<std::atomic<int>> claims(static_cast<size_t>(count));
        std::atomic<int> shortRuns{0};
        runOnThreads(4, [&](int) {
            for (std::int64_t begin, end; inTurn.claim(begin, end);) {
                if (end - begin != std::max<std::int64_t>(1, run)) {
                    EXPECT_EQ(end, count);
                    ++shortRuns;
                }
                for (std::int64_t i = begin; i < end; ++i) claims[i].fetch_add(1);
            }
        });
        for (std::int64_t i = 0; i < count; ++i) EXPECT_EQ(claims[i].load(), 1) << count << " / " << run << ": item " << i;
        EXPECT_LE(shortRuns.load(), 1);
    }
}

// The program's threading, on plain std::thread: one body run on a few threads, each
// taking its share of the items (runOnThreads, shareOf, runOnShares); a reusable barrier for bodies
// that advance in lockstep; and a piece of work run on a worker thread while the
// caller goes on (runOnWorker). Nothing here is shared between calls; with one thread
// no thread is started.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <exception>
#include <future>
#include <mutex>
#include <thread>
#include <utility>
#include <vector>

namespace brindle {

// Calls body(t) for t = 0 .. threads - 1, t = 0 on the calling thread, and returns
// when every call has returned. An exception from any call is rethrown here, after
// all of them have ended (the first one, by t).
template <class Body>
void runOnThreads(int threads, const Body& body)
{
    const int helpersWanted = threads > 1 ? threads - 1 : 0;
    std::vector<std::exception_ptr> failures(helpersWanted + 1);
    std::vector<std::thread> helpers;
    helpers.reserve(helpersWanted);
    for (int t = 1; t < threads; ++t) {
        helpers.emplace_back([&body, &failures, t] {
            try {
                body(t);
            } catch (...) {
                failures[t] = std::current_exception();
            }
        });
    }
    try {
        body(0);
    } catch (...) {
        failures[0] = std::current_exception();
    }
    for (std::thread& helper : helpers) {
        helper.join();
    }
    for (const std::exception_ptr& failure : failures) {
        if (failure) std::rethrow_exception(failure);
    }
}

// The half-open share [begin, end) of `count` items that part `part` of `parts` takes.
inline void shareOf(std::int64_t count, int part, int parts, std::int64_t& begin, std::int64_t& end)
{
    begin = count * part / parts;
    end = count * (part + 1) / parts;
}

// Splits `count` items into `parts` shares (shareOf) and calls body(part, begin, end)
// for each, part 0 on the calling thread, as runOnThreads does.
template <class Body>
void runOnShares(int parts, std::int64_t count, const Body& body)
{
    runOnThreads(parts, [&](int part) {
        std::int64_t begin, end;
        shareOf(count, part, parts, begin, end);
        body(part, begin, end);
    });
}

// Runs `work` on a worker thread when `onWorker`, else right away; the result (or the
// exception) is there to be collected either way.
template <class Work>
auto runOnWorker(bool onWorker, Work work) -> std::shared_future<decltype(work())>
{
    if (onWorker) return std::async(std::launch::async, std::move(work)).share();
    std::promise<decltype(work())> done;
    try {
        done.set_value(work());
    } catch (...) {
        done.set_exception(std::current_exception());
    }
    return done.get_future().share();
}

// Every participant waits in arriveAndWait() until all of them have arrived; then all
// go on and the barrier is ready for the next round.
class Barrier {
public:
    explicit Barrier(int participants) : participants_(participants) {}

    void arriveAndWait()
    {
        if (participants_ == 1) {
            return;
        }
        std::unique_lock<std::mutex> lock(mutex_);
        const std::uint64_t round = round_;
        if (++arrived_ == participants_) {
            arrived_ = 0;
            ++round_;
            lock.unlock();
            released_.notify_all();
            return;
        }
        released_.wait(lock, [&] { return round_ != round; });
    }

private:
    const int participants_;
    int arrived_ = 0;
    std::uint64_t round_ = 0;
    std::mutex mutex_;
    std::condition_variable released_;
};

}  // namespace brindle

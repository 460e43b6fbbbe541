// Plain std::thread helpers for the spline: run one body on a few threads, and a
// reusable barrier for bodies that advance in lockstep. Nothing here is shared between
// calls; with one thread no thread is started.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <thread>
#include <vector>

namespace brindle {

// Calls body(t) for t = 0 .. threads - 1, t = 0 on the calling thread, and returns
// when every call has returned.
template <class Body>
void runOnThreads(int threads, const Body& body)
{
    std::vector<std::thread> helpers;
    helpers.reserve(threads > 1 ? threads - 1 : 0);
    for (int t = 1; t < threads; ++t) {
        helpers.emplace_back([&body, t] { body(t); });
    }
    body(0);
    for (std::thread& helper : helpers) {
        helper.join();
    }
}

// The half-open share [begin, end) of `count` items that part `part` of `parts` takes.
inline void shareOf(std::int64_t count, int part, int parts, std::int64_t& begin, std::int64_t& end)
{
    begin = count * part / parts;
    end = count * (part + 1) / parts;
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

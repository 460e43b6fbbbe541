// The program's threading, on plain std::thread: the cores a process may use
// (availableCores); one body run on a few threads, each taking its share of the items
// or rows (runOnThreads, shareOf, runOnShares, runOnRowBands), or claiming runs of them
// in turn (RunsInTurn); independent steps side by side (runSideBySide); the helper threads a run
// keeps for all its parallel regions (WorkerPool, WorkerScope); a reusable barrier for
// bodies that advance in lockstep; where the threads of a wavefront wait for each
// other's progress (Progress, runWavefront); and a piece of work run on a worker
// thread while the caller goes on (runOnWorker). Nothing here is shared between calls
// (a pool lives as long as its scope); with one thread no thread is started.
#pragma once

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <exception>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <thread>
#include <utility>
#include <vector>

#if defined(__x86_64__) || defined(__i386__)
#include <immintrin.h>
#endif

#if defined(__linux__)
#include <sched.h>
#endif

namespace brindle {

// The cores this process may run on: those of its affinity mask (taskset, a batch
// system's allocation), not all the machine's, so that a run given two cores of many
// does not start a thread per core of the machine; at least 1.
inline int availableCores()
{
#if defined(__linux__)
    cpu_set_t set;
    if (sched_getaffinity(0, sizeof set, &set) == 0) return std::max(1, CPU_COUNT(&set));
#endif
    return std::max(1, static_cast<int>(std::thread::hardware_concurrency()));
}

namespace detail {
// One turn of a spin-wait: lets the core's other thread run meanwhile.
inline void relax()
{
#if defined(__x86_64__) || defined(__i386__)
    _mm_pause();
#endif
}
}  // namespace detail

// Helper threads kept for the parallel regions of one piece of work, such as a run:
// starting a thread and ending it cost about 35 us here, and a run has about a hundred
// regions. Between regions a helper spins briefly (most regions follow each other
// closely), then sleeps until the next. Only the thread that made the pool hands it
// work, one region at a time (see WorkerScope).
class WorkerPool {
public:
    explicit WorkerPool(int helpers)
    {
        helpers_.reserve(static_cast<size_t>(std::max(0, helpers)));
        for (int i = 0; i < helpers; ++i) helpers_.emplace_back([this, i] { serve(i); });
    }

    ~WorkerPool()
    {
        stopping_.store(true, std::memory_order_release);
        region_.fetch_add(kNextRegion);
        std::atomic_thread_fence(std::memory_order_seq_cst);
        {
            std::lock_guard<std::mutex> lock(mutex_);
            wake_.notify_all();
        }
        for (std::thread& helper : helpers_) helper.join();
    }

    WorkerPool(const WorkerPool&) = delete;
    WorkerPool& operator=(const WorkerPool&) = delete;

    int helpers() const { return static_cast<int>(helpers_.size()); }

    // Calls task(t) for t = 1 .. n on n of the helpers while the caller goes on, and
    // returns true; or returns false at once, with nothing started, when a region is
    // already running (a body that starts threads itself) or there are fewer helpers.
    // finish() waits for the calls. `task` must not throw, and must outlive finish().
    template <class Task>
    bool start(int n, const Task& task)
    {
        if (running_ || n > helpers()) return false;
        running_ = true;
        call_ = [](const void* f, int t) { (*static_cast<const Task*>(f))(t); };
        task_ = &task;
        pending_.store(n, std::memory_order_relaxed);
        const std::uint64_t last = region_.load(std::memory_order_relaxed);
        region_.store((last & ~kWidth) + kNextRegion + static_cast<std::uint64_t>(n), std::memory_order_release);
        std::atomic_thread_fence(std::memory_order_seq_cst);
        if (sleepers_.load(std::memory_order_relaxed) > 0) {
            std::lock_guard<std::mutex> lock(mutex_);
            wake_.notify_all();
        }
        return true;
    }

    void finish()
    {
        for (int i = 0; i < kSpins; ++i) {
            if (pending_.load(std::memory_order_acquire) == 0) break;
            detail::relax();
        }
        if (pending_.load(std::memory_order_acquire) != 0) {
            std::unique_lock<std::mutex> lock(mutex_);
            callerAsleep_ = true;
            done_.wait(lock, [&] { return pending_.load(std::memory_order_acquire) == 0; });
            callerAsleep_ = false;
        }
        running_ = false;
    }

private:
    static constexpr int kSpins = 4000;  // about 45 us of checks before a sleep
    // The current region as one word, so that a helper reads its number and its width
    // (how many helpers take part) together: a helper left out of a region must not
    // take the width of the next.
    static constexpr std::uint64_t kNextRegion = std::uint64_t{1} << 16;
    static constexpr std::uint64_t kWidth = kNextRegion - 1;

    void serve(int index)
    {
        std::uint64_t seen = 0;
        for (;;) {
            // The next region, or the end.
            std::uint64_t now = region_.load(std::memory_order_acquire);
            for (int i = 0; i < kSpins && now == seen; ++i) {
                detail::relax();
                now = region_.load(std::memory_order_acquire);
            }
            if (now == seen) {
                std::unique_lock<std::mutex> lock(mutex_);
                sleepers_.fetch_add(1);
                std::atomic_thread_fence(std::memory_order_seq_cst);
                wake_.wait(lock, [&] { return region_.load(std::memory_order_acquire) != seen; });
                sleepers_.fetch_sub(1);
                now = region_.load(std::memory_order_acquire);
            }
            seen = now;
            if (stopping_.load(std::memory_order_acquire)) return;
            // A helper of the region: the caller waits for it before the next one.
            if (static_cast<std::uint64_t>(index) >= (now & kWidth)) continue;
            call_(task_, index + 1);
            if (pending_.fetch_sub(1, std::memory_order_acq_rel) == 1) {
                std::lock_guard<std::mutex> lock(mutex_);
                if (callerAsleep_) done_.notify_one();
            }
        }
    }

    std::vector<std::thread> helpers_;
    std::mutex mutex_;
    std::condition_variable wake_, done_;
    std::atomic<std::uint64_t> region_{0};  // regions started times kNextRegion, plus the width
    std::atomic<int> pending_{0};
    std::atomic<int> sleepers_{0};
    std::atomic<bool> stopping_{false};
    bool callerAsleep_ = false;  // under mutex_
    // The region being run, written by the caller before region_ moves on.
    void (*call_)(const void*, int) = nullptr;
    const void* task_ = nullptr;
    bool running_ = false;  // the caller's own
};

// While a scope is alive, runOnThreads called on the thread that made it runs its
// bodies on the scope's pool of threads - 1 helpers; calls on other threads, and calls
// that find the pool busy, start threads of their own as before. Scopes nest; the
// innermost holds.
class WorkerScope {
public:
    explicit WorkerScope(int threads)
        : pool_(threads > 1 ? std::make_unique<WorkerPool>(threads - 1) : nullptr), outer_(current())
    {
        if (pool_) current() = pool_.get();
    }
    ~WorkerScope()
    {
        if (pool_) current() = outer_;
    }
    WorkerScope(const WorkerScope&) = delete;
    WorkerScope& operator=(const WorkerScope&) = delete;

    // The pool of the innermost scope alive on this thread, or null.
    static WorkerPool*& current()
    {
        thread_local WorkerPool* pool = nullptr;
        return pool;
    }

private:
    std::unique_ptr<WorkerPool> pool_;
    WorkerPool* outer_;
};

// Calls body(t) for t = 0 .. threads - 1, t = 0 on the calling thread, and returns
// when every call has returned: on the helpers of the thread's WorkerScope when it has
// enough free, else on threads started for the call. An exception from any call is
// rethrown here, after all of them have ended (the first one, by t).
template <class Body>
void runOnThreads(int threads, const Body& body)
{
    const int helpersWanted = threads > 1 ? threads - 1 : 0;
    std::vector<std::exception_ptr> failures(helpersWanted + 1);
    const auto guarded = [&body, &failures](int t) {
        try {
            body(t);
        } catch (...) {
            failures[t] = std::current_exception();
        }
    };
    WorkerPool* pool = helpersWanted > 0 ? WorkerScope::current() : nullptr;
    if (pool && pool->start(helpersWanted, guarded)) {
        guarded(0);
        pool->finish();
    } else {
        std::vector<std::thread> helpers;
        helpers.reserve(helpersWanted);
        for (int t = 1; t < threads; ++t) helpers.emplace_back([&guarded, t] { guarded(t); });
        guarded(0);
        for (std::thread& helper : helpers) helper.join();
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

// Items 0 .. count - 1 in runs of `run`, which threads claim in turn as they become
// free: for work whose cost varies from item to item, where fixed shares would leave
// one thread waiting for another. Each run goes to one thread.
class RunsInTurn {
public:
    RunsInTurn(std::int64_t count, std::int64_t run) : count_(count), run_(std::max<std::int64_t>(1, run)) {}

    // The next run not claimed yet, [begin, end); false once there is none.
    bool claim(std::int64_t& begin, std::int64_t& end)
    {
        begin = next_.fetch_add(run_, std::memory_order_relaxed);
        if (begin >= count_) return false;
        end = std::min(begin + run_, count_);
        return true;
    }

private:
    std::atomic<std::int64_t> next_{0};
    const std::int64_t count_, run_;
};

// Steps that do not depend on each other, each writing only its own results, taken in
// turn by whichever of `threads` is free (in order on one thread): steps that each run
// on one thread go side by side.
inline void runSideBySide(int threads, const std::vector<std::function<void()>>& steps)
{
    RunsInTurn inTurn(static_cast<std::int64_t>(steps.size()), 1);
    runOnThreads(std::max(1, std::min(threads, static_cast<int>(steps.size()))), [&](int) {
        for (std::int64_t step, end; inTurn.claim(step, end);) steps[step]();
    });
}

// Rows worked on alone, on bands of them: fewer rows than this per thread are not
// worth a thread.
constexpr int kRowsPerBand = 16;

// body(part, begin, end) for bands of rows 0 .. rows - 1, one per thread (as many as
// there are whole kRowsPerBand-row bands, at least one).
template <class Body>
void runOnRowBands(int threads, int rows, const Body& body)
{
    const int parts = std::max(1, std::min(threads, rows / kRowsPerBand));
    runOnShares(parts, rows, [&](int part, std::int64_t begin, std::int64_t end) {
        body(part, static_cast<int>(begin), static_cast<int>(end));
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

// Thrown inside a thread that waits (Progress::waitUntil) when another thread has
// failed: it stops too.
struct Abandoned {
};

// Where the threads of a wavefront wait for each other's progress, which each
// publishes with release stores of its own counters: spinning briefly, then asleep
// until a thread that made progress wakes them. A wait checks up to kMaxSpins times
// (about 45 us) before it sleeps: most waits are shorter than a few pixels' work. A
// thread whose partner is not running (more work than cores) gives up its core
// instead: each wait that ends asleep halves its spins, down to kMinSpins, and each
// that ends spinning doubles them. A thread that fails calls abandon(), so that the
// others stop waiting (they throw Abandoned) and the failure reaches the caller.
class Progress {
public:
    static constexpr int kMaxSpins = 4000;
    static constexpr int kMinSpins = 32;

    // Waits until ready() (which reads the progress with acquire loads); `spins` is
    // the calling thread's budget (start with kMaxSpins), adapted here.
    template <class Ready>
    void waitUntil(const Ready& ready, int& spins)
    {
        for (int i = 0; i < spins; ++i) {
            if (ready()) {
                spins = std::min(2 * spins, kMaxSpins);
                return;
            }
            detail::relax();
        }
        spins = std::max(spins / 2, kMinSpins);
        std::unique_lock<std::mutex> lock(mutex_);
        sleepers_.fetch_add(1);
        std::atomic_thread_fence(std::memory_order_seq_cst);
        while (!ready() && !abandoned_.load()) wake_.wait_for(lock, std::chrono::milliseconds(1));
        sleepers_.fetch_sub(1);
        if (!ready()) throw Abandoned();
    }

    // Called after a release store of progress; `wake` false leaves sleepers asleep.
    void published(bool wake = true)
    {
        if (!wake) return;
        std::atomic_thread_fence(std::memory_order_seq_cst);
        if (sleepers_.load(std::memory_order_relaxed) == 0) return;
        std::lock_guard<std::mutex> lock(mutex_);
        wake_.notify_all();
    }

    void abandon()
    {
        abandoned_.store(true);
        published();
    }

private:
    std::mutex mutex_;
    std::condition_variable wake_;
    std::atomic<int> sleepers_{0};
    std::atomic<bool> abandoned_{false};
};

// Calls body(t) on `threads` threads as runOnThreads does, for bodies that wait on
// `progress`: a body that fails abandons it, so that the others stop waiting, and a
// body stopped that way (Abandoned) ends quietly; the failure is rethrown here.
template <class Body>
void runWavefront(int threads, Progress& progress, const Body& body)
{
    runOnThreads(threads, [&](int t) {
        try {
            body(t);
        } catch (const Abandoned&) {
        } catch (...) {
            progress.abandon();
            throw;
        }
    });
}

}  // namespace brindle

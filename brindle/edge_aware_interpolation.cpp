#include "brindle/edge_aware_interpolation.h"

#include "platform/large_array.h"
#include "platform/parallel.h"

#include <opencv2/imgproc.hpp>

#include <immintrin.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <memory>
#include <numeric>
#include <utility>

namespace brindle {

namespace {

constexpr int kSamples = 2;          // random triplets per seed: the sweeps bring the rest
constexpr int kDraws = 8;            // draws for a triplet that is not on one line
constexpr int kStripes = 16;         // the sweeps run in this many stripes of seeds, side by side
constexpr int kBlock = 256;          // a thread for each this many seeds (rounded up), at most
constexpr float kMaxEps = 2.0f;      // inlier tolerance (L1, px) at most
constexpr float kMinEps = 1e-3f;     // and at least: a pure translation has a spread of 0
constexpr float kWeightFloor = 0.1f; // no neighbour weighs less than this times the nearest other one
constexpr float kEdgeNorm = 1020.f;  // |dx| + |dy| of one channel's 3 x 3 Sobel over this: 0 .. 2
const float kDiagonal = std::sqrt(2.0f);

// Four floats in one vector register (GCC's vector extension): the neighbours are
// weighed and scored four at a time.
typedef float Floats4 __attribute__((vector_size(16)));
typedef int Ints4 __attribute__((vector_size(16)));
// Eight of them, for the AVX2 paths.
#define BRINDLE_AVX2 __attribute__((target("avx2")))
typedef float Floats8 __attribute__((vector_size(32)));
typedef int Ints8 __attribute__((vector_size(32)));
// Two doubles: two seeds' sums side by side, one in each lane.
typedef double Doubles2 __attribute__((vector_size(16)));
typedef long long Longs2 __attribute__((vector_size(16)));

// A seed's match, source and target side by side: a neighbour's in one load.
struct Match {
    float px, py, qx, qy;
};

// x' = a[0] x + a[1] y + a[2], y' = a[3] x + a[4] y + a[5].
struct Affine {
    float a[6] = {1, 0, 0, 0, 1, 0};
};

// The cost of a step onto each pixel: (1000 - lambda) + lambda * edge; bands of rows
// on the threads.
cv::Mat stepCosts(const cv::Mat& image, float lambda, int threads)
{
    std::vector<cv::Mat> channels;
    cv::split(image, channels);
    std::vector<cv::Mat> dx(channels.size()), dy(channels.size());
    for (size_t i = 0; i < channels.size(); ++i) {
        cv::Sobel(channels[i], dx[i], CV_16S, 1, 0, 3);
        cv::Sobel(channels[i], dy[i], CV_16S, 0, 1, 3);
    }
    cv::Mat cost(image.size(), CV_32F);
    const float norm = kEdgeNorm * static_cast<float>(channels.size());
    runOnRowBands(threads, image.rows, [&](int, int begin, int end) {
        std::vector<int> sum(image.cols);
        for (int y = begin; y < end; ++y) {
            std::fill(sum.begin(), sum.end(), 0);
            for (size_t i = 0; i < channels.size(); ++i) {
                const short* gx = dx[i].ptr<short>(y);
                const short* gy = dy[i].ptr<short>(y);
                for (int x = 0; x < image.cols; ++x) sum[x] += std::abs(gx[x]) + std::abs(gy[x]);
            }
            float* c = cost.ptr<float>(y);
            for (int x = 0; x < image.cols; ++x)
                c[x] = (1000.f - lambda) + lambda * (static_cast<float>(sum[x]) / norm);
        }
    });
    return cost;
}

// Each pixel's geodesically nearest seed and its distance: one forward and one
// backward raster pass over the 8-neighbourhood (a step costs the mean of its two
// pixels' costs, times its length). Seeds are numbered in `pixels`' order.
//
// A pass takes two rows at a time, the second two pixels behind the first: a pixel
// needs its row up to the pixel before and the row before up to the pixel after, so
// every pixel sees what the plain raster order gives it, and the two rows' chains
// overlap. On threads the pairs of rows advance as a wavefront: thread t of T takes the
// pairs t, t + T, ... of the pass, and a pair goes only as far as the pair before lets
// it (its first row needs the pair before three steps ahead), so every pixel still sees
// what the raster order gives it; the backward pass begins once the forward one has
// ended.
constexpr int kRasterBlock = 64;         // steps of a pair of rows between reports of its progress
constexpr int kRasterWakeBlocks = 4;     // sleepers are woken every this many blocks
constexpr int kPairsPerThread = 8;       // fewer pairs of rows per thread are not worth a thread

void nearestSeeds(const cv::Mat& cost, const std::vector<cv::Point>& pixels, cv::Mat& labels, cv::Mat& distances,
                  int threads)
{
    const int W = cost.cols, H = cost.rows;
    labels.create(cost.size(), CV_32S);
    labels.setTo(-1);
    distances.create(cost.size(), CV_32F);
    distances.setTo(std::numeric_limits<float>::infinity());
    for (size_t i = 0; i < pixels.size(); ++i) {
        int& label = labels.at<int>(pixels[i]);
        if (label >= 0) CV_Error(cv::Error::StsBadArg, "two seeds of the interpolation on one pixel");
        label = static_cast<int>(i);
        distances.at<float>(pixels[i]) = 0;
    }
    const float* c = cost.ptr<float>();
    float* d = distances.ptr<float>();
    int* l = labels.ptr<int>();
    // Pixel p offered the seeds of its neighbours q (each over a step of its length), in
    // the pass's order: a neighbour's seed is taken when the path through it is shorter.
    struct Offers {
        const float *c, *d;
        const int* l;
        int p;
        float cp, dp;
        int lp;
        void from(int q, float length)
        {
            const float through = d[q] + 0.5f * (cp + c[q]) * length;
            const bool shorter = through < dp;
            dp = shorter ? through : dp;
            lp = shorter ? l[q] : lp;
        }
    };
    auto forward = [&](int y, int x) {
        const int p = y * W + x;
        Offers o{c, d, l, p, c[p], d[p], l[p]};
        if (x > 0) o.from(p - 1, 1);
        if (y > 0) {
            if (x > 0) o.from(p - W - 1, kDiagonal);
            o.from(p - W, 1);
            if (x + 1 < W) o.from(p - W + 1, kDiagonal);
        }
        d[p] = o.dp;
        l[p] = o.lp;
    };
    auto backward = [&](int y, int x) {
        const int p = y * W + x;
        Offers o{c, d, l, p, c[p], d[p], l[p]};
        if (x + 1 < W) o.from(p + 1, 1);
        if (y + 1 < H) {
            if (x + 1 < W) o.from(p + W + 1, kDiagonal);
            o.from(p + W, 1);
            if (x > 0) o.from(p + W - 1, kDiagonal);
        }
        d[p] = o.dp;
        l[p] = o.lp;
    };
    // Steps begin .. end - 1 of pair `pair` of a pass: step k visits the first row's
    // k-th pixel and the second row's (k - 2)-th, in the pass's direction.
    const int pairs = (H + 1) / 2, steps = W + 2;
    // An inner pixel p of a pass in direction `s` (+1 forward, -1 backward), the pixel
    // before it in its row (distance dl, seed ll) in registers. The offers taken in
    // turn when strictly shorter leave the least of them, the first of equal ones;
    // so the three of the row before are settled among themselves first, off the chain
    // from pixel to pixel, which then takes the one before and those three in turn.
    // Without branches, which the offers' order defeats: the shorter distance as the
    // min of the two (b < a ? b : a), its seed by a mask.
    auto take = [](float a, int la, float b, int lb, float& shorter, int& seed) __attribute__((always_inline)) {
        const int mask = -static_cast<int>(b < a);
        shorter = std::min(a, b);
        seed = (lb & mask) | (la & ~mask);
    };
    auto inner = [&](int p, int s, float& dl, int& ll) __attribute__((always_inline)) {
        const float cp = c[p];
        const int q2 = p - s * W - s, q3 = p - s * W, q4 = p - s * W + s;
        const float t2 = d[q2] + 0.5f * (cp + c[q2]) * kDiagonal, t3 = d[q3] + 0.5f * (cp + c[q3]) * 1;
        const float t4 = d[q4] + 0.5f * (cp + c[q4]) * kDiagonal;
        float u3, u, v1;
        int lu3, lu, lv1;
        take(t2, l[q2], t3, l[q3], u3, lu3);
        take(u3, lu3, t4, l[q4], u, lu);
        take(d[p], l[p], dl + 0.5f * (cp + c[p - s]) * 1, ll, v1, lv1);
        take(v1, lv1, u, lu, dl, ll);
        d[p] = dl;
        l[p] = ll;
    };
    auto visit = [&](bool forwardPass, int pair, int begin, int end) {
        const int y = forwardPass ? 2 * pair : H - 1 - 2 * pair;
        const bool both = forwardPass ? y + 1 < H : y - 1 >= 0;
        auto step = [&](int k) {
            if (forwardPass) {
                if (k < W) forward(y, k);
                if (both && k >= 2) forward(y + 1, k - 2);
            } else {
                const int x = W - 1 - k;
                if (x >= 0) backward(y, x);
                if (both && x + 2 < W) backward(y - 1, x + 2);
            }
        };
        // Steps 3 .. W - 2 of two rows with rows before them visit inner pixels only.
        const bool rowsBefore = both && (forwardPass ? y > 0 : y + 1 < H);
        const int innerBegin = rowsBefore ? std::clamp(3, begin, end) : end;
        const int innerEnd = rowsBefore ? std::clamp(W - 1, innerBegin, end) : end;
        for (int k = begin; k < innerBegin; ++k) step(k);
        if (innerBegin < innerEnd) {
            // Step k's pixels: p1 + s k in the first row, W - 2 further on in the second.
            const int s = forwardPass ? 1 : -1;
            const int p1 = forwardPass ? y * W : y * W + W - 1, p2 = p1 + s * (W - 2);
            float d1 = d[p1 + s * (innerBegin - 1)], d2 = d[p2 + s * (innerBegin - 1)];
            int l1 = l[p1 + s * (innerBegin - 1)], l2 = l[p2 + s * (innerBegin - 1)];
            for (int k = innerBegin; k < innerEnd; ++k) {
                inner(p1 + s * k, s, d1, l1);
                inner(p2 + s * k, s, d2, l2);
            }
        }
        for (int k = innerEnd; k < end; ++k) step(k);
    };
    const int parts = std::max(1, std::min(threads, pairs / kPairsPerThread));
    if (parts == 1) {
        for (int pass = 0; pass < 2; ++pass)
            for (int pair = 0; pair < pairs; ++pair) visit(pass == 0, pair, 0, steps);
        return;
    }
    // A pair's progress: passes before times the steps, plus the steps done in this pass.
    struct alignas(64) PairProgress {
        std::atomic<int> value{0};
    };
    std::vector<PairProgress> progress(static_cast<size_t>(pairs));
    std::atomic<int> pairsDone{0};
    Progress signal;
    runWavefront(parts, signal, [&](int t) {
        int spins = Progress::kMaxSpins;
        for (int pass = 0; pass < 2; ++pass) {
            const int base = pass * steps;
            for (int pair = t; pair < pairs; pair += parts) {
                const std::atomic<int>* before = pair > 0 ? &progress[pair - 1].value : nullptr;
                // The pair before's progress as last read: read again only once it is
                // not enough, since each read of it waits for its cache line to come
                // over from the other thread's core.
                int seen = 0;
                for (int begin = 0, block = 0; begin < steps; begin += kRasterBlock, ++block) {
                    const int end = std::min(begin + kRasterBlock, steps);
                    const int needed = base + std::min(end + 3, steps);
                    if (before && seen < needed)
                        signal.waitUntil([&] { return (seen = before->load(std::memory_order_acquire)) >= needed; },
                                         spins);
                    visit(pass == 0, pair, begin, end);
                    progress[pair].value.store(base + end, std::memory_order_release);
                    signal.published(end == steps || block % kRasterWakeBlocks == kRasterWakeBlocks - 1);
                }
                pairsDone.fetch_add(1, std::memory_order_acq_rel);
                signal.published();
            }
            // The backward pass starts from the forward pass's finished distances.
            const int all = (pass + 1) * pairs;
            signal.waitUntil([&] { return pairsDone.load(std::memory_order_acquire) >= all; }, spins);
        }
    });
}

using seed_search::SeedGraph;

constexpr int kGraphRowsPerThread = 16;  // fewer rows per thread are not worth a thread

// Per seed, its neighbours of higher number with the shortest border path so far, in
// the order they were first met: the first few in place, any more in a list of their own.
// On a cache line of its own, since each band's thread writes its range as it joins.
class alignas(64) HigherNeighbours {
public:
    explicit HigherNeighbours(int seeds) : slots_(seeds) {}

    void join(int a, int b, float length)
    {
        lowest_ = std::min(lowest_, a);
        highest_ = std::max(highest_, a);
        Slot& slot = slots_[a];
        const int inPlace = std::min(slot.count, kInPlace);
        for (int i = 0; i < inPlace; ++i)
            if (slot.seed[i] == b) {
                slot.length[i] = std::min(slot.length[i], length);
                return;
            }
        if (slot.count < kInPlace) {
            slot.seed[slot.count] = b;
            slot.length[slot.count++] = length;
            return;
        }
        if (slot.more < 0) {
            slot.more = static_cast<int>(more_.size());
            more_.emplace_back();
        }
        for (auto& [seed, shortest] : more_[slot.more])
            if (seed == b) {
                shortest = std::min(shortest, length);
                return;
            }
        more_[slot.more].emplace_back(b, length);
        ++slot.count;
    }

    // visit(b, length) for the neighbours of seed a, in order. Seeds outside the range
    // of those joined are not looked up: the bands' threads join the seeds of their own
    // rows, and another thread's slots would come from its core's cache.
    template <class Visit>
    void forEach(int a, const Visit& visit) const
    {
        if (a < lowest_ || a > highest_) return;
        const Slot& slot = slots_[a];
        for (int i = 0; i < std::min(slot.count, kInPlace); ++i) visit(slot.seed[i], slot.length[i]);
        if (slot.more >= 0)
            for (const auto& [b, length] : more_[slot.more]) visit(b, length);
    }

private:
    static constexpr int kInPlace = 8;  // about all the higher neighbours a seed has
    struct Slot {
        int count = 0, more = -1;
        int seed[kInPlace];
        float length[kInPlace];
    };
    std::vector<Slot> slots_;
    std::vector<std::vector<std::pair<int, float>>> more_;
    int lowest_ = std::numeric_limits<int>::max(), highest_ = -1;  // of the seeds joined
};

// Threads take bands of rows (a pixel's borders with its right and lower neighbours
// belong to its band), each finding the borders of its band; the bands' findings are
// joined in row order (a seed's neighbour first found in a later band comes after
// those of the earlier ones, and the shortest border path is the least of the bands'),
// which gives what one raster scan gives.
SeedGraph seedGraph(const cv::Mat& labels, const cv::Mat& distances, const cv::Mat& cost, int seeds, int threads)
{
    const int W = labels.cols, H = labels.rows;
    const int* l = labels.ptr<int>();
    const float* d = distances.ptr<float>();
    const float* c = cost.ptr<float>();
    const int parts = std::max(1, std::min(threads, H / kGraphRowsPerThread));
    std::vector<HigherNeighbours> bands;
    bands.reserve(parts);
    for (int part = 0; part < parts; ++part) bands.emplace_back(0);
    runOnShares(parts, H, [&](int part, std::int64_t begin, std::int64_t end) {
        // Made (and its pages first touched) by the thread that fills it.
        HigherNeighbours& higher = bands[part];
        higher = HigherNeighbours(seeds);
        auto border = [&](int p, int q, float step) __attribute__((always_inline)) {
            if (l[p] == l[q]) return;
            const int a = std::min(l[p], l[q]), b = std::max(l[p], l[q]);
            higher.join(a, b, d[p] + d[q] + 0.5f * (c[p] + c[q]) * step);
        };
        for (int y = static_cast<int>(begin); y < end; ++y)
            for (int x = 0; x < W; ++x) {
                const int p = y * W + x;
                if (x + 1 < W) border(p, p + 1, 1);
                if (y + 1 < H) {
                    border(p, p + W, 1);
                    if (x + 1 < W) border(p, p + W + 1, kDiagonal);
                    if (x > 0) border(p, p + W - 1, kDiagonal);
                }
            }
    });
    // With several bands, each seed's neighbours joined over the bands (shares of the
    // seeds on the threads), one list after another in seed order.
    std::vector<std::vector<std::pair<int, float>>> joined(parts > 1 ? parts : 0);
    std::vector<int> joinedCount(parts > 1 ? seeds : 0);
    if (parts > 1)
        runOnShares(parts, seeds, [&](int share, std::int64_t begin, std::int64_t end) {
            std::vector<std::pair<int, float>>& out = joined[share];
            for (std::int64_t a = begin; a < end; ++a) {
                const size_t start = out.size();
                for (int part = 0; part < parts; ++part)
                    bands[part].forEach(static_cast<int>(a), [&](int b, float length) {
                        for (size_t i = start; i < out.size(); ++i)
                            if (out[i].first == b) {
                                out[i].second = std::min(out[i].second, length);
                                return;
                            }
                        out.emplace_back(b, length);
                    });
                joinedCount[a] = static_cast<int>(out.size() - start);
            }
        });
    auto forEachEdge = [&](const auto& visit) {
        if (parts == 1) {
            for (int a = 0; a < seeds; ++a) bands[0].forEach(a, [&](int b, float length) { visit(a, b, length); });
            return;
        }
        for (int share = 0; share < parts; ++share) {
            std::int64_t begin, end;
            shareOf(seeds, share, parts, begin, end);
            size_t i = 0;
            for (int a = static_cast<int>(begin); a < end; ++a)
                for (const size_t last = i + joinedCount[a]; i < last; ++i)
                    visit(a, joined[share][i].first, joined[share][i].second);
        }
    };
    SeedGraph graph;
    graph.first.assign(seeds + 1, 0);
    forEachEdge([&](int a, int b, float) {
        ++graph.first[a + 1];
        ++graph.first[b + 1];
    });
    std::partial_sum(graph.first.begin(), graph.first.end(), graph.first.begin());
    graph.other.resize(graph.first.back());
    graph.length.resize(graph.first.back());
    std::vector<int> filled(graph.first.begin(), graph.first.end() - 1);
    forEachEdge([&](int a, int b, float length) {
        graph.other[filled[a]] = b;
        graph.length[filled[a]++] = length;
        graph.other[filled[b]] = a;
        graph.length[filled[b]++] = length;
    });
    return graph;
}

// body(begin, end) for the seeds begin .. end - 1, in one share per kBlock seeds
// (rounded up), at most one per thread.
template <class Body>
void parallelBlocks(int seeds, int threads, const Body& body)
{
    const int parts = std::max(1, std::min(threads, (seeds + kBlock - 1) / kBlock));
    runOnShares(parts, seeds, [&](int, std::int64_t begin, std::int64_t end) {
        body(static_cast<int>(begin), static_cast<int>(end));
    });
}

// Each seed's K nearest seeds over the graph (itself first) and their weights. The
// entries past a seed's count are never set: the arrays are not cleared first, and
// their pages are first touched by the threads that fill them.
struct Neighbours {
    int k = 0;
    LargeArray<int> index;     // seed s: index[s * k .. s * k + count[s] - 1]
    LargeArray<float> weight;  // exp(-sigma^2 * distance)
    std::vector<int> count;           // fewer than k only where fewer seeds are connected
    std::vector<float> eps;           // the inlier tolerance of the seed's fits (tolerances())
};

// v = exp(-rate * v) for v >= 0, to about 4e-6 relative, in plain float arithmetic,
// a vector F (of floats; I: of as many ints) at a time: the same bits on every
// processor and in any width. (By reference: 32-byte vectors passed by value would
// change the ABI.)
template <class F, class I>
inline __attribute__((always_inline)) void negativeExponential(F& v, float rate)
{
    const F one = 1.f + F{};
    F t = rate * v;
    t = (t < 87.f ? t : 87.f + F{}) * -1.44269504f;  // exp(-rate x) = 2^t, -125.6 < t <= 0
    const I truncated = __builtin_convertvector(t, I);
    const F back = __builtin_convertvector(truncated, F);
    const I whole = truncated + (back > t ? -1 : 0);
    const F y = (t - __builtin_convertvector(whole, F)) * 0.69314718f;  // 2^f = e^y, 0 <= f < 1
    const F p =
        one + y * (one + y * (0.5f + y * (1.f / 6 + y * (1.f / 24 + y * (1.f / 120 + y * (1.f / 720 + y * (1.f / 5040)))))));
    const I bits = (whole + 127) << 23;  // 2^whole (whole >= -126) as a float's exponent
    F scale;
    std::memcpy(&scale, &bits, sizeof scale);
    v = p * scale;
}

// x[i] = exp(-rate * x[i]) for i < n (the search calls it for K distances per seed),
// four at a time; `x` has room for n rounded up to whole vectors of eight.
void negativeExponentialsPlain(float* x, int n, float rate)
{
    for (int i = 0; i < n; i += 4) {
        Floats4 v;
        std::memcpy(&v, x + i, sizeof v);
        negativeExponential<Floats4, Ints4>(v, rate);
        std::memcpy(x + i, &v, sizeof v);
    }
}

// Eight at a time.
BRINDLE_AVX2 void negativeExponentialsAvx2(float* x, int n, float rate)
{
    for (int i = 0; i < n; i += 8) {
        Floats8 v;
        std::memcpy(&v, x + i, sizeof v);
        negativeExponential<Floats8, Ints8>(v, rate);
        std::memcpy(x + i, &v, sizeof v);
    }
}

// Each seed's K nearest seeds over the graph (seed_search::NearestSeeds) and their
// weights.
Neighbours nearestNeighbours(const SeedGraph& graph, int seeds, int k, float sigma, int threads, SimdPath path)
{
    Neighbours n;
    n.k = k;
    n.index = LargeArray<int>(static_cast<size_t>(seeds) * k);
    n.weight = LargeArray<float>(static_cast<size_t>(seeds) * k);
    n.count.assign(seeds, 0);
    const float rate = sigma * sigma;
    parallelBlocks(seeds, threads, [&](int begin, int end) {
        seed_search::NearestSeeds nearest(seeds, path);
        nearest(graph, begin, end, k, &n.index[static_cast<size_t>(begin) * k], &n.weight[static_cast<size_t>(begin) * k],
                &n.count[begin]);
        std::vector<float> exponentials((k + 7) / 8 * 8);
        float* e = exponentials.data();
        for (int s = begin; s < end; ++s) {
            float* weight = &n.weight[static_cast<size_t>(s) * k];
            const int count = n.count[s];
            std::copy(weight, weight + count, e);
            if (path == SimdPath::Plain)
                negativeExponentialsPlain(e, count, rate);
            else
                negativeExponentialsAvx2(e, count, rate);
            // No neighbour weighs less than a fraction of the nearest other one.
            if (count > 1) {
                const float floor = kWeightFloor * e[1];
                for (int j = 2; j < count; ++j) e[j] = std::max(e[j], floor);
            }
            std::copy(e, e + count, weight);
        }
    });
    return n;
}

Floats4 load4(const float* p)
{
    Floats4 v;
    std::memcpy(&v, p, sizeof v);
    return v;
}

void store4(float* p, Floats4 v) { std::memcpy(p, &v, sizeof v); }

// Half the mean L1 spread of seed s's neighbours' displacements about their mean,
// within kMinEps .. kMaxEps.
float tolerance(const Neighbours& n, int s, const std::vector<Match>& matches)
{
    const int count = n.count[s];
    const int* index = &n.index[static_cast<size_t>(s) * n.k];
    double mx = 0, my = 0;
    for (int j = 0; j < count; ++j) {
        const Match& m = matches[index[j]];
        mx += m.qx - m.px;
        my += m.qy - m.py;
    }
    mx /= count;
    my /= count;
    double spread = 0;
    for (int j = 0; j < count; ++j) {
        const Match& m = matches[index[j]];
        spread += std::abs(m.qx - m.px - mx) + std::abs(m.qy - m.py - my);
    }
    return std::clamp(static_cast<float>(0.5 * spread / count), kMinEps, kMaxEps);
}

// |v|, its sign cleared (a cast between vectors keeps the bits).
inline Doubles2 absolute2(Doubles2 v) { return (Doubles2)((Longs2)v & 0x7fffffffffffffffll); }

// Lanes 0, 1 and 2, 3 of v as doubles.
inline Doubles2 lowerDoubles(Floats4 v) { return __builtin_convertvector(__builtin_shufflevector(v, v, 0, 1), Doubles2); }
inline Doubles2 upperDoubles(Floats4 v) { return __builtin_convertvector(__builtin_shufflevector(v, v, 2, 3), Doubles2); }

// Every seed's tolerance(). Its sums run one term after another, so four seeds with
// as many neighbours are summed side by side, one in each lane (of two vectors of
// two doubles, which stay in registers), the same operations in each lane as
// tolerance()'s.
void tolerances(Neighbours& n, const std::vector<Match>& matches, int threads)
{
    const int seeds = static_cast<int>(n.count.size());
    n.eps.resize(seeds);
    parallelBlocks(seeds, threads, [&](int begin, int end) {
        // The four seeds' displacements of each neighbour, for the second sum.
        std::vector<Floats4> dx(n.k), dy(n.k);
        int s = begin;
        for (; s + 4 <= end; s += 4) {
            const int count = n.count[s];
            if (n.count[s + 1] != count || n.count[s + 2] != count || n.count[s + 3] != count) {
                for (int i = 0; i < 4; ++i) n.eps[s + i] = tolerance(n, s + i, matches);
                continue;
            }
            const int* index = &n.index[static_cast<size_t>(s) * n.k];
            const size_t k = n.k;
            Doubles2 mx0 = Doubles2{}, mx1 = Doubles2{}, my0 = Doubles2{}, my1 = Doubles2{};
            for (int j = 0; j < count; ++j) {
                // Each match's (qx - px, qy - py) in its first two lanes, then the
                // four seeds' x's and y's in a vector each.
                Floats4 d[4];
                for (int i = 0; i < 4; ++i) {
                    const Floats4 m = load4(&matches[index[i * k + j]].px);
                    d[i] = __builtin_shuffle(m, Ints4{2, 3, 2, 3}) - m;
                }
                const Floats4 low = __builtin_shuffle(d[0], d[1], Ints4{0, 4, 1, 5});
                const Floats4 high = __builtin_shuffle(d[2], d[3], Ints4{0, 4, 1, 5});
                dx[j] = __builtin_shuffle(low, high, Ints4{0, 1, 4, 5});
                dy[j] = __builtin_shuffle(low, high, Ints4{2, 3, 6, 7});
                mx0 += lowerDoubles(dx[j]);
                mx1 += upperDoubles(dx[j]);
                my0 += lowerDoubles(dy[j]);
                my1 += upperDoubles(dy[j]);
            }
            const double share = count;
            mx0 /= share;
            mx1 /= share;
            my0 /= share;
            my1 /= share;
            Doubles2 spread0 = Doubles2{}, spread1 = Doubles2{};
            for (int j = 0; j < count; ++j) {
                spread0 += absolute2(lowerDoubles(dx[j]) - mx0) + absolute2(lowerDoubles(dy[j]) - my0);
                spread1 += absolute2(upperDoubles(dx[j]) - mx1) + absolute2(upperDoubles(dy[j]) - my1);
            }
            const double spread[4] = {spread0[0], spread0[1], spread1[0], spread1[1]};
            for (int i = 0; i < 4; ++i)
                n.eps[s + i] = std::clamp(static_cast<float>(0.5 * spread[i] / count), kMinEps, kMaxEps);
        }
        for (; s < end; ++s) n.eps[s] = tolerance(n, s, matches);
    });
}

// A seed's neighbours side by side, padded with weightless entries to whole vectors.
struct Local {
    int count = 0, padded = 0;
    std::vector<float> px, py, qx, qy, w;
    float eps = 0;

    explicit Local(int k)
    {
        for (std::vector<float>* v : {&px, &py, &qx, &qy, &w}) v->assign((k + 3) / 4 * 4, 0.f);
    }

    void gather(const Neighbours& n, int s, const std::vector<Match>& matches)
    {
        count = n.count[s];
        padded = (count + 3) / 4 * 4;
        const int* index = &n.index[static_cast<size_t>(s) * n.k];
        const float* weight = &n.weight[static_cast<size_t>(s) * n.k];
        const Match* match = matches.data();
        // The arrays' own pointers: stores through them could change the vectors'.
        float *const x = px.data(), *const y = py.data(), *const u = qx.data(), *const v = qy.data();
        // Four matches at a time, turned from records into the four arrays.
        int j = 0;
        for (; j + 4 <= count; j += 4) {
            const Floats4 m0 = load4(&match[index[j]].px), m1 = load4(&match[index[j + 1]].px);
            const Floats4 m2 = load4(&match[index[j + 2]].px), m3 = load4(&match[index[j + 3]].px);
            const Floats4 low01 = __builtin_shuffle(m0, m1, Ints4{0, 4, 1, 5});   // px0 px1 py0 py1
            const Floats4 low23 = __builtin_shuffle(m2, m3, Ints4{0, 4, 1, 5});
            const Floats4 high01 = __builtin_shuffle(m0, m1, Ints4{2, 6, 3, 7});  // qx0 qx1 qy0 qy1
            const Floats4 high23 = __builtin_shuffle(m2, m3, Ints4{2, 6, 3, 7});
            store4(x + j, __builtin_shuffle(low01, low23, Ints4{0, 1, 4, 5}));
            store4(y + j, __builtin_shuffle(low01, low23, Ints4{2, 3, 6, 7}));
            store4(u + j, __builtin_shuffle(high01, high23, Ints4{0, 1, 4, 5}));
            store4(v + j, __builtin_shuffle(high01, high23, Ints4{2, 3, 6, 7}));
        }
        for (; j < count; ++j) {
            const Match& m = match[index[j]];
            x[j] = m.px, y[j] = m.py, u[j] = m.qx, v[j] = m.qy;
        }
        std::copy(weight, weight + count, w.begin());
        for (j = count; j < padded; ++j) x[j] = y[j] = u[j] = v[j] = w[j] = 0.f;
        eps = n.eps[s];
    }
};

// |v| in place, by clearing the sign: the sum |rx| + |ry| it feeds differs from the
// one of v < 0 ? -v : v only in the sign of a zero, which no comparison with eps
// tells. (By reference, as negativeExponential().)
template <class F>
inline __attribute__((always_inline)) void clearSign(F& v)
{
    typedef decltype(v < v) I;  // ints of the same width
    v = (F)((I)v & 0x7fffffff);
}

// in = the weight w of each neighbour (of a vector F of them) whose match motion `a`
// (its six coefficients, broadcast) predicts within `tolerance`, else 0.
template <class F>
inline __attribute__((always_inline)) void inliers(const F* a, const F& x, const F& y, const F& u, const F& v,
                                                   const F& w, const F& tolerance, F& in)
{
    F rx = a[0] * x + a[1] * y + a[2] - u;
    F ry = a[3] * x + a[4] * y + a[5] - v;
    clearSign(rx);
    clearSign(ry);
    in = rx + ry < tolerance ? w : F{};
}

// The weights of the neighbours whose match each of M motions predicts within eps,
// into weight[0 .. M - 1]: for each, four sums of the neighbours j = 0, 1, 2, 3 (mod
// 4) in turn, (s0 + s1) + (s2 + s3), and for each neighbour the same float steps as
//   |a0 x + a1 y + a2 - u| + |a3 x + a4 y + a5 - v| < eps.
// The motions share the loads of the neighbours, and their sums' chains overlap (the
// loops over the motions unrolled, so that the sums stay in registers).
template <int M>
inline __attribute__((always_inline)) void inlierWeightsPlain(const Local& n, const Affine* const* m, float* weight)
{
    Floats4 a[M][6], sum[M];
    for (int c = 0; c < M; ++c) {
        for (int i = 0; i < 6; ++i) a[c][i] = m[c]->a[i] + Floats4{};
        sum[c] = Floats4{};
    }
    const Floats4 tolerance = n.eps + Floats4{};
    for (int j = 0; j < n.padded; j += 4) {
        const Floats4 x = load4(&n.px[j]), y = load4(&n.py[j]), u = load4(&n.qx[j]), v = load4(&n.qy[j]);
        const Floats4 w = load4(&n.w[j]);
#pragma GCC unroll 4
        for (int c = 0; c < M; ++c) {
            Floats4 in;
            inliers(a[c], x, y, u, v, w, tolerance, in);
            sum[c] += in;
        }
    }
    for (int c = 0; c < M; ++c) weight[c] = (sum[c][0] + sum[c][1]) + (sum[c][2] + sum[c][3]);
}

BRINDLE_AVX2 inline __attribute__((always_inline)) Floats8 load8(const float* p)
{
    Floats8 v;
    std::memcpy(&v, p, sizeof v);
    return v;
}

// inlierWeightsPlain() eight neighbours at a time: the lower four's weights go to the
// sums before the upper four's, so each sum takes the same terms in the same order.
template <int M>
BRINDLE_AVX2 inline __attribute__((always_inline)) void inlierWeightsAvx2(const Local& n, const Affine* const* m,
                                                                         float* weight)
{
    Floats8 a[M][6];
    Floats4 sum[M];
    for (int c = 0; c < M; ++c) {
        for (int i = 0; i < 6; ++i) a[c][i] = m[c]->a[i] + Floats8{};
        sum[c] = Floats4{};
    }
    const Floats8 tolerance = n.eps + Floats8{};
    int j = 0;
    for (; j + 8 <= n.padded; j += 8) {
        const Floats8 x = load8(&n.px[j]), y = load8(&n.py[j]), u = load8(&n.qx[j]), v = load8(&n.qy[j]);
        const Floats8 w = load8(&n.w[j]);
#pragma GCC unroll 4
        for (int c = 0; c < M; ++c) {
            Floats8 in;
            inliers(a[c], x, y, u, v, w, tolerance, in);
            sum[c] += __builtin_shufflevector(in, in, 0, 1, 2, 3);
            sum[c] += __builtin_shufflevector(in, in, 4, 5, 6, 7);
        }
    }
    if (j < n.padded) {
        const Floats4 x = load4(&n.px[j]), y = load4(&n.py[j]), u = load4(&n.qx[j]), v = load4(&n.qy[j]);
        const Floats4 w = load4(&n.w[j]);
#pragma GCC unroll 4
        for (int c = 0; c < M; ++c) {
            Floats4 a4[6];
            for (int i = 0; i < 6; ++i) a4[i] = m[c]->a[i] + Floats4{};
            Floats4 in;
            inliers(a4, x, y, u, v, w, n.eps + Floats4{}, in);
            sum[c] += in;
        }
    }
    for (int c = 0; c < M; ++c) weight[c] = (sum[c][0] + sum[c][1]) + (sum[c][2] + sum[c][3]);
}

// The inlier weights of motions m[0 .. count - 1] (inlierWeightsPlain()), a few
// motions at a time: two in SSE's 16 registers, four in AVX2's.
constexpr int kMotionsAtOnce = 2;

void inlierWeightsPlain(const Local& n, const Affine* const* m, int count, float* weight)
{
    int c = 0;
    for (; c + kMotionsAtOnce <= count; c += kMotionsAtOnce) inlierWeightsPlain<kMotionsAtOnce>(n, m + c, weight + c);
    for (; c < count; ++c) inlierWeightsPlain<1>(n, m + c, weight + c);
}

BRINDLE_AVX2 void inlierWeightsAvx2(const Local& n, const Affine* const* m, int count, float* weight)
{
    int c = 0;
    for (; c + 4 <= count; c += 4) inlierWeightsAvx2<4>(n, m + c, weight + c);
    for (; c + 2 <= count; c += 2) inlierWeightsAvx2<2>(n, m + c, weight + c);
    for (; c < count; ++c) inlierWeightsAvx2<1>(n, m + c, weight + c);
}

// AVX-512 processors take the AVX2 path: sixteen neighbours at a time would not
// shorten the sums' chains.
void inlierWeights(const Local& n, const Affine* const* m, int count, float* weight, SimdPath path)
{
    if (path == SimdPath::Plain)
        inlierWeightsPlain(n, m, count, weight);
    else
        inlierWeightsAvx2(n, m, count, weight);
}

// The affinity through three matches; false when their sources are on one line.
bool affinityThrough(const Local& n, int i, int j, int k, Affine& m)
{
    const double x0 = n.px[i], y0 = n.py[i], x1 = n.px[j] - x0, y1 = n.py[j] - y0, x2 = n.px[k] - x0, y2 = n.py[k] - y0;
    const double det = x1 * y2 - x2 * y1;
    if (std::abs(det) < 1e-3) return false;
    for (int row = 0; row < 2; ++row) {
        const double v0 = row == 0 ? n.qx[i] : n.qy[i];
        const double v1 = (row == 0 ? n.qx[j] : n.qy[j]) - v0, v2 = (row == 0 ? n.qx[k] : n.qy[k]) - v0;
        const double a = (v1 * y2 - v2 * y1) / det, b = (x1 * v2 - x2 * v1) / det;
        m.a[3 * row] = static_cast<float>(a);
        m.a[3 * row + 1] = static_cast<float>(b);
        m.a[3 * row + 2] = static_cast<float>(v0 - a * x0 - b * y0);
    }
    return true;
}

// Weighted least squares over the inliers of `m`: false when they are (nearly) on
// one line. Sums run about the seed itself (the first neighbour), four at a time.
bool refit(const Local& n, Affine& m)
{
    const float ox = n.px[0], oy = n.py[0];
    Floats4 motion[6];
    for (int i = 0; i < 6; ++i) motion[i] = m.a[i] + Floats4{};
    const Floats4 tolerance = n.eps + Floats4{}, zero = Floats4{}, x0 = ox + Floats4{}, y0 = oy + Floats4{};
    Floats4 sw = zero, sx = zero, sy = zero, sxx = zero, sxy = zero, syy = zero;
    Floats4 su = zero, sxu = zero, syu = zero, sv = zero, sxv = zero, syv = zero;
    for (int j = 0; j < n.padded; j += 4) {
        const Floats4 px = load4(&n.px[j]), py = load4(&n.py[j]), qx = load4(&n.qx[j]), qy = load4(&n.qy[j]);
        Floats4 w;
        inliers(motion, px, py, qx, qy, load4(&n.w[j]), tolerance, w);
        const Floats4 x = px - x0, y = py - y0, u = qx - x0, v = qy - y0;
        const Floats4 wx = w * x, wy = w * y;
        sw += w, sx += wx, sy += wy, sxx += wx * x, sxy += wx * y, syy += wy * y;
        su += w * u, sxu += wx * u, syu += wy * u, sv += w * v, sxv += wx * v, syv += wy * v;
    }
    auto total = [](Floats4 v) { return static_cast<double>((v[0] + v[1]) + (v[2] + v[3])); };
    const double w = total(sw);
    if (!(w > 0)) return false;
    const double mx = total(sx) / w, my = total(sy) / w, mu = total(su) / w, mv = total(sv) / w;
    // Moments about the weighted centroid.
    const double cxx = total(sxx) - w * mx * mx, cxy = total(sxy) - w * mx * my, cyy = total(syy) - w * my * my;
    const double cxu = total(sxu) - w * mx * mu, cyu = total(syu) - w * my * mu;
    const double cxv = total(sxv) - w * mx * mv, cyv = total(syv) - w * my * mv;
    const double det = cxx * cyy - cxy * cxy;
    if (!(det > 1e-6 * (cxx + cyy) * (cxx + cyy))) return false;
    const double a = (cxu * cyy - cyu * cxy) / det, b = (cyu * cxx - cxu * cxy) / det;
    const double c = (cxv * cyy - cyv * cxy) / det, d = (cyv * cxx - cxv * cxy) / det;
    // u = a (x - mx) + b (y - my) + mu about the seed, back to image coordinates.
    m.a[0] = static_cast<float>(a), m.a[1] = static_cast<float>(b);
    m.a[2] = static_cast<float>(mu - a * mx - b * my + ox - a * ox - b * oy);
    m.a[3] = static_cast<float>(c), m.a[4] = static_cast<float>(d);
    m.a[5] = static_cast<float>(mv - c * mx - d * my + oy - c * ox - d * oy);
    return true;
}

// A seed's own generator (splitmix64): the same draws whichever thread asks.
class Draws {
public:
    explicit Draws(uint64_t seed) : state_(seed * 0x9E3779B97F4A7C15ull + 0xD1B54A32D192ED03ull) {}
    int below(int n)
    {
        uint64_t z = (state_ += 0x9E3779B97F4A7C15ull);
        z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
        z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
        return static_cast<int>(((z ^ (z >> 31)) >> 33) % static_cast<uint64_t>(n));
    }

private:
    uint64_t state_;
};

// The motion each seed holds, its inlier weight, and where it was drawn (to test a
// motion that several neighbours hold only once).
struct Motions {
    std::vector<Affine> affine;
    std::vector<float> weight;
    std::vector<int> origin;
};

// Random triplets of each seed's neighbours (not itself: its own match counts as an
// inlier of a proposal, not as part of one). With no triplet off a line, the seed's
// own translation.
void drawMotions(const Neighbours& n, const std::vector<Match>& matches, Motions& motions, int threads,
                 SimdPath path)
{
    const int seeds = static_cast<int>(matches.size());
    parallelBlocks(seeds, threads, [&](int begin, int end) {
        Local local(n.k);
        for (int s = begin; s < end; ++s) {
            local.gather(n, s, matches);
            Draws draws(static_cast<uint64_t>(s));
            const int lowest = local.count > 3 ? 1 : 0;
            const int choices = local.count - lowest;
            Affine& best = motions.affine[s];
            best = Affine{};
            best.a[2] = matches[s].qx - matches[s].px;
            best.a[5] = matches[s].qy - matches[s].py;
            motions.weight[s] = -1;
            motions.origin[s] = s * kSamples;
            // The samples' motions first, then scored together and taken in turn.
            Affine proposal[kSamples];
            const Affine* proposed[kSamples];
            int sampleOf[kSamples], proposals = 0;
            for (int sample = 0; sample < kSamples && choices >= 3; ++sample)
                for (int draw = 0; draw < kDraws; ++draw) {
                    const int i = lowest + draws.below(choices);
                    int j = lowest + draws.below(choices - 1), k = lowest + draws.below(choices - 2);
                    // Three distinct picks: j skips i, k skips both.
                    if (j >= i) ++j;
                    if (k >= std::min(i, j)) ++k;
                    if (k >= std::max(i, j)) ++k;
                    if (!affinityThrough(local, i, j, k, proposal[proposals])) continue;
                    proposed[proposals] = &proposal[proposals];
                    sampleOf[proposals++] = sample;
                    break;
                }
            float weight[kSamples];
            inlierWeights(local, proposed, proposals, weight, path);
            for (int p = 0; p < proposals; ++p)
                if (weight[p] > motions.weight[s]) {
                    best = proposal[p];
                    motions.weight[s] = weight[p];
                    motions.origin[s] = s * kSamples + sampleOf[p];
                }
            if (motions.weight[s] < 0) {
                const Affine* translation = &best;
                inlierWeights(local, &translation, 1, &motions.weight[s], path);
            }
        }
    });
}

// One sweep in `direction` (+1 or -1) through each stripe of seeds: each seed tries
// the motions of its graph neighbours, those in its stripe as the sweep left them,
// those in other stripes as they were before the sweep.
void sweep(const SeedGraph& graph, const Neighbours& n, const std::vector<Match>& matches, int direction,
           Motions& motions, std::vector<Affine>* refitted, int threads, SimdPath path)
{
    const int seeds = static_cast<int>(matches.size());
    const Motions before = motions;
    const int stripes = std::min(kStripes, seeds);
    runOnShares(std::max(1, std::min(threads, stripes)), stripes, [&](int, std::int64_t first, std::int64_t last) {
        Local local(n.k);
        // A seed's motions to try (the first holder of each origin) and their weights.
        std::vector<int> tried;
        std::vector<const Affine*> candidate;
        std::vector<float> weight;
        for (int stripe = static_cast<int>(first); stripe < last; ++stripe) {
            const int begin = static_cast<int>(static_cast<long long>(seeds) * stripe / stripes);
            const int end = static_cast<int>(static_cast<long long>(seeds) * (stripe + 1) / stripes);
            for (int step = 0; step < end - begin; ++step) {
                const int s = direction > 0 ? begin + step : end - 1 - step;
                // The neighbours' motions do not change during s's turn (no seed is its
                // own neighbour): they are scored together, then taken in turn.
                tried.assign(1, motions.origin[s]);
                candidate.clear();
                for (int e = graph.first[s]; e < graph.first[s + 1]; ++e) {
                    const int v = graph.other[e];
                    const Motions& holder = (v >= begin && v < end) ? motions : before;
                    const int origin = holder.origin[v];
                    if (std::find(tried.begin(), tried.end(), origin) != tried.end()) continue;
                    tried.push_back(origin);
                    candidate.push_back(&holder.affine[v]);
                }
                const bool gathered = !candidate.empty();
                if (gathered) {
                    local.gather(n, s, matches);
                    weight.resize(candidate.size());
                    inlierWeights(local, candidate.data(), static_cast<int>(candidate.size()), weight.data(), path);
                    for (size_t c = 0; c < candidate.size(); ++c)
                        if (weight[c] > motions.weight[s]) {
                            motions.affine[s] = *candidate[c];
                            motions.weight[s] = weight[c];
                            motions.origin[s] = tried[c + 1];
                        }
                }
                // In the last sweep a seed's motion is final after its turn.
                if (refitted) {
                    if (!gathered) local.gather(n, s, matches);
                    Affine m = motions.affine[s];
                    (*refitted)[s] = refit(local, m) ? m : motions.affine[s];
                }
            }
        }
    });
}

}  // namespace

namespace seed_search {

namespace {

// The frontier's keys are scanned in whole vectors of up to this many.
constexpr int kScanWidth = 16;
// Settled seeds' updates go to this many scratch places in turn: updates of one
// place would wait for each other.
constexpr int kScratch = 16;

#define BRINDLE_AVX512 __attribute__((target("avx512f")))

// A frontier place's key: its distance's bits above the place. Distances are never
// negative nor NaN (steps cost at least 0), so their bits rank as the distances do,
// and the least key is the nearest seed's, the first of equally near ones: the seed
// a scan that keeps the first strictly nearer one settles.
std::uint64_t keyOf(float distance, int slot)
{
    std::uint32_t bits;
    std::memcpy(&bits, &distance, sizeof bits);
    return static_cast<std::uint64_t>(bits) << 32 | static_cast<std::uint32_t>(slot);
}

float distanceOf(std::uint64_t key)
{
    const std::uint32_t bits = static_cast<std::uint32_t>(key >> 32);
    float distance;
    std::memcpy(&distance, &bits, sizeof distance);
    return distance;
}

// The least of the frontier's `size` keys (the keys after them, up to whole vectors,
// are +inf's).
struct PlainScan {
    static std::uint64_t least(const std::uint64_t* key, int size)
    {
        std::uint64_t least = key[0];
        for (int i = 1; i < size; ++i) least = std::min(least, key[i]);
        return least;
    }
};

struct Avx2Scan {
    BRINDLE_AVX2 static __m256i load(const std::uint64_t* p)
    {
        return _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p));
    }
    // The keys are below 2^63: signed comparisons rank them.
    BRINDLE_AVX2 static __m256i min(__m256i a, __m256i b) { return _mm256_blendv_epi8(a, b, _mm256_cmpgt_epi64(a, b)); }

    BRINDLE_AVX2 static std::uint64_t least(const std::uint64_t* key, int size)
    {
        __m256i m = load(key);
        for (int i = 4; i < size; i += 4) m = min(m, load(key + i));
        m = min(m, _mm256_permute4x64_epi64(m, _MM_SHUFFLE(1, 0, 3, 2)));
        m = min(m, _mm256_shuffle_epi32(m, _MM_SHUFFLE(1, 0, 3, 2)));
        return static_cast<std::uint64_t>(_mm_cvtsi128_si64(_mm256_castsi256_si128(m)));
    }
};

// GCC 12 takes the deliberately undefined upper parts inside some AVX-512 intrinsics
// for uninitialised values.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
struct Avx512Scan {
    BRINDLE_AVX512 static std::uint64_t least(const std::uint64_t* key, int size)
    {
        __m512i m = _mm512_loadu_si512(key);
        for (int i = 8; i < size; i += 8) m = _mm512_min_epu64(m, _mm512_loadu_si512(key + i));
        m = _mm512_min_epu64(m, _mm512_shuffle_i64x2(m, m, _MM_SHUFFLE(1, 0, 3, 2)));
        m = _mm512_min_epu64(m, _mm512_shuffle_i64x2(m, m, _MM_SHUFFLE(2, 3, 0, 1)));
        m = _mm512_min_epu64(m, _mm512_shuffle_epi32(m, _MM_PERM_BADC));
        return static_cast<std::uint64_t>(_mm_cvtsi128_si64(_mm512_castsi512_si128(m)));
    }
};

// One search's arrays and progress: `search` marks the seeds it reached, `scratch`
// is the first scratch place, past the frontier's vectors. A lane with an empty
// frontier or k settled seeds is done.
struct Search {
    NearestSeeds::Reach* reach;
    int* frontier;
    std::uint64_t* key;
    int search, scratch;
    int size, count;
    int* index;
    float* settled;
};

constexpr float kFar = std::numeric_limits<float>::infinity();

// One step of Dijkstra's search: the nearest seed of the frontier settled, its
// neighbours reached.
template <class Scan>
inline __attribute__((always_inline)) void settleNearest(const SeedGraph& graph, Search& a)
{
    const int* first = graph.first.data();
    const int* other = graph.other.data();
    const float* length = graph.length.data();
    NearestSeeds::Reach* reach = a.reach;
    int* frontier = a.frontier;
    std::uint64_t* key = a.key;
    const int search = a.search;
    int size = a.size, count = a.count;
    const std::uint64_t least = Scan::least(key, size);
    const int nearest = static_cast<int>(least & 0xffffffffu);
    const int u = frontier[nearest];
    const float d = distanceOf(least);
    // The last seed takes u's place.
    const int moved = frontier[--size];
    frontier[nearest] = moved;
    key[nearest] = keyOf(distanceOf(key[size]), nearest);
    reach[moved].slot = nearest;
    key[size] = keyOf(kFar, size);
    reach[u].slot = a.scratch + count % kScratch;
    a.index[count] = u;
    a.settled[count++] = d;
    for (int edge = first[u], last = first[u + 1]; edge < last; ++edge) {
        // Without branches: a new seed joins the frontier (whose keys past its end are
        // +inf's), a reached one may get shorter in its place, a settled one's update
        // goes to its scratch place.
        const int v = other[edge];
        const float through = d + length[edge];
        const NearestSeeds::Reach r = reach[v];
        const bool fresh = r.search != search;
        const int slot = fresh ? size : r.slot;
        key[slot] = std::min(key[slot], keyOf(through, slot));
        reach[v].search = search;
        reach[v].slot = slot;
        frontier[size] = v;
        size += fresh;
    }
    a.size = size;
    a.count = count;
}

// The lanes' searches to their ends, a step of each in turn.
template <class Scan>
inline __attribute__((always_inline)) void settleAll(const SeedGraph& graph, Search* lanes, int k)
{
    for (bool any = true; any;) {
        any = false;
        for (int i = 0; i < NearestSeeds::kLanes; ++i)
            if (lanes[i].size > 0 && lanes[i].count < k) {
                settleNearest<Scan>(graph, lanes[i]);
                any = true;
            }
    }
}

// Each path's searches, with its scan inlined.
__attribute__((flatten)) void settlePlain(const SeedGraph& graph, Search* lanes, int k)
{
    settleAll<PlainScan>(graph, lanes, k);
}

BRINDLE_AVX2 __attribute__((flatten)) void settleAvx2(const SeedGraph& graph, Search* lanes, int k)
{
    settleAll<Avx2Scan>(graph, lanes, k);
}

BRINDLE_AVX512 __attribute__((flatten)) void settleAvx512(const SeedGraph& graph, Search* lanes, int k)
{
    settleAll<Avx512Scan>(graph, lanes, k);
}
#pragma GCC diagnostic pop

}  // namespace

NearestSeeds::NearestSeeds(int seeds, SimdPath path) : path_(path)
{
    CV_Assert(simdPathSupported(path));
    const int places = (seeds + kScanWidth - 1) / kScanWidth * kScanWidth;
    for (Lane& lane : lanes_) {
        lane.reach.resize(seeds);
        lane.frontier.resize(places);
        lane.key.resize(places + kScratch);
        for (int i = 0; i < places + kScratch; ++i) lane.key[i] = keyOf(kFar, i);
    }
}

void NearestSeeds::operator()(const SeedGraph& graph, int begin, int end, int k, int* index, float* distance,
                              int* count)
{
    for (int s = begin; s < end; s += kLanes) {
        if (search_ == std::numeric_limits<int>::max()) {
            for (Lane& lane : lanes_) std::fill(lane.reach.begin(), lane.reach.end(), Reach{});
            search_ = -1;
        }
        ++search_;
        Search lanes[kLanes];
        for (int i = 0; i < kLanes; ++i) {
            Lane& lane = lanes_[i];
            const bool used = s + i < end;
            const size_t row = static_cast<size_t>(s - begin + i) * k;
            lanes[i] = {lane.reach.data(), lane.frontier.data(), lane.key.data(), search_,
                        static_cast<int>(lane.frontier.size()), used ? 1 : 0, 0,
                        used ? index + row : nullptr, used ? distance + row : nullptr};
            if (used) {
                lane.frontier[0] = s + i;
                lane.key[0] = keyOf(0, 0);
                lane.reach[s + i] = {search_, 0};
            }
        }
        switch (path_) {
        case SimdPath::Avx512: settleAvx512(graph, lanes, k); break;
        case SimdPath::Avx2: settleAvx2(graph, lanes, k); break;
        case SimdPath::Plain: settlePlain(graph, lanes, k); break;
        }
        for (int i = 0; i < kLanes && s + i < end; ++i) {
            for (int j = 0; j < lanes[i].size; ++j) lanes[i].key[j] = keyOf(kFar, j);
            count[s - begin + i] = lanes[i].count;
        }
    }
}

}  // namespace seed_search

EdgeAwareInterpolator::EdgeAwareInterpolator(const cv::Mat& image, const EdgeAwareOptions& options)
    : options_(options)
{
    CV_Assert(image.depth() == CV_8U && (image.channels() == 1 || image.channels() == 3));
    // Steps then cost at least 0, which the nearest seeds' search needs.
    CV_Assert(options.lambda >= 0 && options.lambda <= 1000);
    CV_Assert(simdPathSupported(options.path));
    cost_ = stepCosts(image, options.lambda, std::max(1, options.threads));
}

cv::Mat edgeAwareInterpolation(const cv::Mat& image, const std::vector<cv::Point2f>& from,
                               const std::vector<cv::Point2f>& to, const EdgeAwareOptions& options)
{
    return EdgeAwareInterpolator(image, options).interpolate(from, to);
}

cv::Mat EdgeAwareInterpolator::interpolate(const std::vector<cv::Point2f>& from, const std::vector<cv::Point2f>& to,
                                           const std::function<void()>& beside) const
{
    const EdgeAwareOptions& options = options_;
    const cv::Mat& cost = cost_;
    const cv::Size size = cost.size();
    CV_Assert(from.size() == to.size() && from.size() >= 3 && options.neighbours >= 3);
    const int seeds = static_cast<int>(from.size());

    // Seeds in row order of their pixels: the numbering that seeds the draws and
    // cuts the stripes, whatever the order given.
    std::vector<cv::Point> pixel(seeds);
    for (int i = 0; i < seeds; ++i) {
        pixel[i] = cv::Point(cvRound(from[i].x), cvRound(from[i].y));
        CV_Assert(pixel[i].inside(cv::Rect(0, 0, size.width, size.height)));
    }
    std::vector<int> order(seeds);
    std::iota(order.begin(), order.end(), 0);
    std::sort(order.begin(), order.end(), [&](int a, int b) {
        return pixel[a].y != pixel[b].y ? pixel[a].y < pixel[b].y : pixel[a].x < pixel[b].x;
    });
    std::vector<cv::Point> pixels(seeds);
    std::vector<Match> matches(seeds);
    for (int i = 0; i < seeds; ++i) {
        pixels[i] = pixel[order[i]];
        matches[i] = {from[order[i]].x, from[order[i]].y, to[order[i]].x, to[order[i]].y};
    }

    const int threads = std::max(1, options.threads);
    cv::Mat labels, distances;
    if (beside && threads > 1)
        runOnThreads(2, [&](int t) {
            if (t == 1)
                beside();
            else
                nearestSeeds(cost, pixels, labels, distances, threads - 1);
        });
    else {
        if (beside) beside();
        nearestSeeds(cost, pixels, labels, distances, threads);
    }
    const SeedGraph graph = seedGraph(labels, distances, cost, seeds, threads);
    Neighbours neighbours = nearestNeighbours(graph, seeds, std::min(options.neighbours, seeds), options.sigma, threads, options.path);
    tolerances(neighbours, matches, threads);

    Motions motions;
    motions.affine.resize(seeds);
    motions.weight.resize(seeds);
    motions.origin.resize(seeds);
    drawMotions(neighbours, matches, motions, threads, options.path);
    std::vector<Affine> fitted(seeds);
    sweep(graph, neighbours, matches, +1, motions, nullptr, threads, options.path);
    sweep(graph, neighbours, matches, -1, motions, &fitted, threads, options.path);

    cv::Mat flow(size, CV_32FC2);
    runOnShares(std::min(threads, size.height), size.height, [&](int, std::int64_t first, std::int64_t last) {
        for (int y = static_cast<int>(first); y < last; ++y) {
            const int* label = labels.ptr<int>(y);
            cv::Vec2f* out = flow.ptr<cv::Vec2f>(y);
            for (int x = 0; x < size.width; ++x) {
                const float* a = fitted[label[x]].a;
                const float fx = static_cast<float>(x), fy = static_cast<float>(y);
                out[x] = cv::Vec2f(a[0] * fx + a[1] * fy + a[2] - fx, a[3] * fx + a[4] * fy + a[5] - fy);
            }
        }
    });
    return flow;
}

}  // namespace brindle

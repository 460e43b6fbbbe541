// The edge-aware interpolation on synthetic images and matches: motions it must
// reproduce (an affinity, two motions split along an image edge, wrong matches among
// right ones), what its result must not depend on (thread count, order of the
// matches, channels of a grey image), and the matches it refuses; and the search of
// each seed's nearest seeds against a plain one, ties included.

#include "brindle/edge_aware_interpolation.h"
#include "test_support.h"

#include <gtest/gtest.h>
#include <opencv2/core/utility.hpp>
#include <opencv2/imgproc.hpp>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <functional>
#include <numeric>
#include <random>
#include <string>
#include <vector>

using namespace brindle;
using testsupport::sameBits;

namespace {

cv::Mat texture(int width, int height, int channels, uint64 state = 3)
{
    cv::Mat image(height, width, CV_8UC(channels));
    cv::RNG rng(state);
    rng.fill(image, cv::RNG::UNIFORM, 0, 256);
    cv::GaussianBlur(image, image, cv::Size(7, 7), 2.0);
    return image;
}

using Motion = std::function<cv::Point2f(float x, float y)>;

struct Matches {
    std::vector<cv::Point2f> from, to;
};

// Matches on every `step`-th pixel (from `border` in), moved by `motion`.
Matches gridMatches(const cv::Size& size, int step, int border, const Motion& motion)
{
    Matches m;
    for (int y = border; y < size.height - border; y += step)
        for (int x = border; x < size.width - border; x += step) {
            m.from.emplace_back(static_cast<float>(x), static_cast<float>(y));
            m.to.push_back(motion(static_cast<float>(x), static_cast<float>(y)));
        }
    return m;
}

// The largest end-point error of `flow` against `motion` over the pixels `where` accepts.
double worstError(const cv::Mat& flow, const Motion& motion, const std::function<bool(int, int)>& where)
{
    double worst = 0;
    for (int y = 0; y < flow.rows; ++y)
        for (int x = 0; x < flow.cols; ++x) {
            if (!where(x, y)) continue;
            const cv::Vec2f f = flow.at<cv::Vec2f>(y, x);
            const cv::Point2f t = motion(static_cast<float>(x), static_cast<float>(y));
            worst = std::max(worst, static_cast<double>(std::hypot(x + f[0] - t.x, y + f[1] - t.y)));
        }
    return worst;
}

const Motion kAffine = [](float x, float y) { return cv::Point2f(0.93f * x + 0.21f * y + 7.5f, -0.17f * x + 1.08f * y - 3.25f); };

// --- Motions it reproduces -------------------------------------------------------

struct AffineCase {
    std::string name;
    int channels, step, neighbours;
};

class AffineMotion : public ::testing::TestWithParam<AffineCase> {};

// Every pixel, also outside the seeds' hull, follows a single affinity exactly,
// whether the fits see the default 64 neighbours or fewer seeds than that.
TEST_P(AffineMotion, IsReproducedEverywhere)
{
    const AffineCase& c = GetParam();
    const cv::Mat image = texture(160, 120, c.channels);
    const Matches m = gridMatches(image.size(), c.step, 4, kAffine);
    EdgeAwareOptions options;
    options.neighbours = c.neighbours;
    const cv::Mat flow = edgeAwareInterpolation(image, m.from, m.to, options);
    ASSERT_EQ(flow.type(), CV_32FC2);
    ASSERT_EQ(flow.size(), image.size());
    EXPECT_LT(worstError(flow, kAffine, [](int, int) { return true; }), 1e-3);
}

INSTANTIATE_TEST_SUITE_P(Cases, AffineMotion,
                         ::testing::Values(AffineCase{"colour_grid3", 3, 3, 64}, AffineCase{"grey_grid3", 1, 3, 64},
                                           AffineCase{"colour_grid7_k16", 3, 7, 16},
                                           AffineCase{"few_seeds_k64", 3, 40, 64}),
                         [](const auto& info) { return info.param.name; });

// Two textured halves split by a strong vertical edge, each moving its own way: the
// edge keeps the motions apart, up to the pixels on either side of it. The seeds lie
// every 6 pixels, so that the columns just right of the edge are nearer (in the plane)
// to a seed on its left: only distances that pay for crossing the edge give them the
// right motion.
TEST(EdgeAwareInterpolation, KeepsAMotionBoundaryAlongAnImageEdge)
{
    cv::Mat image = texture(160, 120, 3);
    const int edge = 77;  // seeds at x = 75 and 81 on either side
    image.colRange(0, edge) *= 0.3;
    image.colRange(edge, image.cols) = image.colRange(edge, image.cols) * 0.3 + cv::Scalar(170, 170, 170);
    const Motion left = [](float x, float y) { return cv::Point2f(1.02f * x + 4.0f, y - 2.0f); };
    const Motion right = [](float x, float y) { return cv::Point2f(0.97f * x - 6.0f, 1.03f * y + 3.0f); };
    const Motion both = [&](float x, float y) { return x < edge ? left(x, y) : right(x, y); };
    const Matches m = gridMatches(image.size(), 6, 3, both);
    const cv::Mat flow = edgeAwareInterpolation(image, m.from, m.to);
    EXPECT_LT(worstError(flow, left, [&](int x, int) { return x < edge; }), 1e-2);
    EXPECT_LT(worstError(flow, right, [&](int x, int) { return x >= edge; }), 1e-2);
}

// Wrong matches scattered among right ones (one seed in twelve, a few of them side
// by side) take the motion of their neighbours: no pixel keeps a wrong motion.
TEST(EdgeAwareInterpolation, WrongSeedsAmongRightOnesTakeTheirNeighboursMotion)
{
    const cv::Mat image = texture(200, 150, 3);
    Matches m = gridMatches(image.size(), 3, 4, kAffine);
    std::mt19937 random(11);
    std::uniform_real_distribution<float> offset(-25.f, 25.f);
    for (size_t i = 0; i < m.to.size(); i += 12) {
        m.to[i] += cv::Point2f(offset(random), offset(random));
        if (i + 1 < m.to.size()) m.to[i + 1] = m.to[i] + cv::Point2f(3.f, 0.f);  // a wrong pair agrees
    }
    const cv::Mat flow = edgeAwareInterpolation(image, m.from, m.to);
    EXPECT_LT(worstError(flow, kAffine, [](int, int) { return true; }), 0.05);
}

// --- What the result does not depend on ----------------------------------------------

// Matches of two motions meeting along a curve, with noise, on every `step`-th pixel:
// a field whose fits differ from seed to seed, so that any dependence would show.
Matches noisyTwoMotions(const cv::Size& size, int step = 3)
{
    std::mt19937 random(5);
    std::normal_distribution<float> noise(0.f, 0.7f);
    Matches m = gridMatches(size, step, 3, [&](float x, float y) {
        const bool inner = std::hypot(x - 70, y - 60) < 35;
        const cv::Point2f t = inner ? cv::Point2f(1.1f * x - 9, 0.95f * y + 4) : kAffine(x, y);
        return t + cv::Point2f(noise(random), noise(random));
    });
    for (size_t i = 7; i < m.to.size(); i += 17) m.to[i] += cv::Point2f(20.f, -15.f);
    return m;
}

struct ThreadCase {
    std::string name;
    int width, height, step;
    int keepOneIn = 1;  // of the grid's matches, a random one in this many
};

class ThreadCount : public ::testing::TestWithParam<ThreadCase> {};

// Any thread count gives the same bits: an even and an odd number of rows (the
// nearest seeds' passes take rows two at a time, pairs of rows on the threads in
// turn), as few rows as still take two threads, seeds far apart (a verification
// round's ninth), whose regions reach far along the rows of other threads, and seeds
// scattered at random, whose regions differ in size and border many others. Work of
// the caller's beside the interpolation (which then has a thread fewer for its raster
// passes) runs once and changes nothing either.
TEST_P(ThreadCount, GivesTheSameFlow)
{
    const ThreadCase& c = GetParam();
    const cv::Mat image = texture(c.width, c.height, 3);
    const Matches all = noisyTwoMotions(image.size(), c.step);
    Matches m;
    std::mt19937 random(9);
    for (size_t i = 0; i < all.from.size(); ++i)
        if (random() % c.keepOneIn == 0) {
            m.from.push_back(all.from[i]);
            m.to.push_back(all.to[i]);
        }
    const cv::Mat one = edgeAwareInterpolation(image, m.from, m.to);
    for (int count : {2, 3, 8}) {
        EdgeAwareOptions options;
        options.threads = count;
        EXPECT_TRUE(sameBits(one, edgeAwareInterpolation(image, m.from, m.to, options))) << count << " threads";
    }
    for (int count : {1, 2, 3}) {
        EdgeAwareOptions options;
        options.threads = count;
        int calls = 0;
        const cv::Mat flow = EdgeAwareInterpolator(image, options).interpolate(m.from, m.to, [&] { ++calls; });
        EXPECT_TRUE(sameBits(one, flow)) << count << " threads, with work beside";
        EXPECT_EQ(calls, 1) << count << " threads";
    }
}

INSTANTIATE_TEST_SUITE_P(Cases, ThreadCount,
                         ::testing::Values(ThreadCase{"even_rows", 180, 140, 3}, ThreadCase{"odd_rows", 150, 133, 3},
                                           ThreadCase{"few_rows", 160, 35, 3},
                                           ThreadCase{"seeds_far_apart", 200, 151, 9},
                                           ThreadCase{"scattered_seeds", 200, 150, 3, 7}),
                         [](const auto& info) { return info.param.name; });

TEST(EdgeAwareInterpolation, IsTheSameForAnyOrderOfTheMatches)
{
    const cv::Mat image = texture(180, 140, 3);
    const Matches m = noisyTwoMotions(image.size());
    std::vector<size_t> order(m.from.size());
    std::iota(order.begin(), order.end(), size_t(0));
    std::shuffle(order.begin(), order.end(), std::mt19937(2));
    Matches shuffled;
    for (size_t i : order) {
        shuffled.from.push_back(m.from[i]);
        shuffled.to.push_back(m.to[i]);
    }
    EXPECT_TRUE(sameBits(edgeAwareInterpolation(image, m.from, m.to),
                         edgeAwareInterpolation(image, shuffled.from, shuffled.to)));
}

// The edges of a grey picture are the same in one channel or three.
TEST(EdgeAwareInterpolation, TakesAGreyImageInOneChannelOrThree)
{
    const cv::Mat grey = texture(180, 140, 1);
    cv::Mat colour;
    cv::cvtColor(grey, colour, cv::COLOR_GRAY2BGR);
    const Matches m = noisyTwoMotions(grey.size());
    EXPECT_TRUE(sameBits(edgeAwareInterpolation(grey, m.from, m.to), edgeAwareInterpolation(colour, m.from, m.to)));
}

// --- Its bits ------------------------------------------------------------------------

// FNV-1a over a matrix's bytes.
std::uint64_t fingerprint(const cv::Mat& m)
{
    std::uint64_t h = 0xcbf29ce484222325ull;
    for (const uchar* p = m.datastart; p < m.dataend; ++p) h = (h ^ *p) * 0x100000001b3ull;
    return h;
}

struct BitsCase {
    std::string name;
    int width, height, step;
    int keepOneIn;   // of the grid's matches, a random one in this many
    int neighbours;  // K
    float shift;     // added to every target (large: the tolerance's sums in large numbers)
    std::uint64_t bits;
};

class FlowBits : public ::testing::TestWithParam<BitsCase> {};

// The flow keeps the bits it had when its fits were written plainly (one motion
// scored at a time, four neighbours at a time, each seed's tolerance summed on its
// own), on every path: K a multiple of the vectors' width or not, seeds fewer than K (their neighbours fewer), scattered seeds
// (regions of any size), a pure translation (ties between motions everywhere), and
// targets far away.
TEST_P(FlowBits, AreThoseOfThePlainFits)
{
    const BitsCase& c = GetParam();
    const cv::Mat image = texture(c.width, c.height, 3);
    const Matches all = c.step > 0 ? noisyTwoMotions(image.size(), c.step)
                                   : gridMatches(image.size(), -c.step, 3, [](float x, float y) {
                                         return cv::Point2f(x + 2.5f, y - 1.25f);
                                     });
    Matches m;
    std::mt19937 random(4);
    for (size_t i = 0; i < all.from.size(); ++i)
        if (random() % c.keepOneIn == 0) {
            m.from.push_back(all.from[i]);
            m.to.push_back(all.to[i] + cv::Point2f(c.shift, -c.shift));
        }
    for (SimdPath path : {SimdPath::Plain, SimdPath::Avx2, SimdPath::Avx512}) {
        if (!simdPathSupported(path)) continue;
        EdgeAwareOptions options;
        options.neighbours = c.neighbours;
        options.path = path;
        EXPECT_EQ(fingerprint(edgeAwareInterpolation(image, m.from, m.to, options)), c.bits)
            << m.from.size() << " seeds, " << simdPathName(path);
    }
}

INSTANTIATE_TEST_SUITE_P(
    Cases, FlowBits,
    ::testing::Values(BitsCase{"k64", 180, 140, 3, 1, 64, 0.f, 11007445446467404291ull},
                      BitsCase{"k7", 180, 140, 3, 1, 7, 0.f, 16817049362695558374ull},
                      BitsCase{"k13_scattered", 180, 140, 3, 5, 13, 0.f, 4038258243810171428ull},
                      BitsCase{"k3", 120, 90, 3, 1, 3, 0.f, 2738283847821331130ull},
                      BitsCase{"fewer_seeds_than_k", 60, 50, 9, 3, 64, 0.f, 3598408175152077872ull},
                      BitsCase{"nine_seeds", 60, 50, 20, 1, 64, 0.f, 4642865969661110183ull},
                      BitsCase{"translation", 150, 120, -4, 1, 64, 0.f, 11212255784177914599ull},
                      BitsCase{"far_targets", 180, 140, 3, 2, 64, 30000.f, 11408172520154631511ull}),
    [](const auto& info) { return info.param.name; });

// --- Matches it refuses ----------------------------------------------------------------

TEST(EdgeAwareInterpolation, RefusesMatchesItCannotFit)
{
    const cv::Mat image = texture(40, 30, 3);
    const std::vector<cv::Point2f> two = {{5, 5}, {20, 10}}, three = {{5, 5}, {20, 10}, {10, 20}};
    const std::vector<cv::Point2f> onePixel = {{5, 5}, {20, 10}, {5.2f, 4.9f}}, outside = {{5, 5}, {20, 10}, {45, 10}};
    EXPECT_THROW(edgeAwareInterpolation(image, two, two), cv::Exception);
    EXPECT_THROW(edgeAwareInterpolation(image, three, two), cv::Exception);
    EXPECT_THROW(edgeAwareInterpolation(image, onePixel, onePixel), cv::Exception);
    EXPECT_THROW(edgeAwareInterpolation(image, outside, outside), cv::Exception);
    cv::Mat wide;
    image.convertTo(wide, CV_16U);
    EXPECT_THROW(edgeAwareInterpolation(wide, three, three), cv::Exception);
    EXPECT_NO_THROW(edgeAwareInterpolation(image, three, three));
}

// A step's cost must not be negative: the weight of the edges stays within 0 .. 1000.
TEST(EdgeAwareInterpolation, RefusesAnEdgeWeightOutsideItsRange)
{
    const cv::Mat image = texture(40, 30, 3);
    for (float lambda : {-1.f, 1000.5f, std::numeric_limits<float>::quiet_NaN()}) {
        EdgeAwareOptions options;
        options.lambda = lambda;
        EXPECT_THROW(EdgeAwareInterpolator(image, options), cv::Exception) << lambda;
    }
    for (float lambda : {0.f, 1000.f}) {
        EdgeAwareOptions options;
        options.lambda = lambda;
        EXPECT_NO_THROW(EdgeAwareInterpolator(image, options)) << lambda;
    }
}

// --- The nearest seeds' search ---------------------------------------------------------

using seed_search::NearestSeeds;
using seed_search::SeedGraph;

struct Edge {
    int a, b;
    float length;
};

// The graph of `seeds` seeds with these edges, each seed's in the order given.
SeedGraph graphOf(int seeds, const std::vector<Edge>& edges)
{
    SeedGraph g;
    g.first.assign(seeds + 1, 0);
    for (const Edge& e : edges) {
        ++g.first[e.a + 1];
        ++g.first[e.b + 1];
    }
    std::partial_sum(g.first.begin(), g.first.end(), g.first.begin());
    g.other.resize(g.first.back());
    g.length.resize(g.first.back());
    std::vector<int> filled(g.first.begin(), g.first.end() - 1);
    for (const Edge& e : edges) {
        g.other[filled[e.a]] = e.b;
        g.length[filled[e.a]++] = e.length;
        g.other[filled[e.b]] = e.a;
        g.length[filled[e.b]++] = e.length;
    }
    return g;
}

// Seeds on a width x height grid (row order), each joined to its 8 neighbours: what
// seeds on a regular grid over a flat image give, where many paths are equally long.
SeedGraph lattice(int width, int height, float straight, float diagonal)
{
    std::vector<Edge> edges;
    for (int y = 0; y < height; ++y)
        for (int x = 0; x < width; ++x) {
            const int s = y * width + x;
            if (x + 1 < width) edges.push_back({s, s + 1, straight});
            if (y + 1 < height) {
                edges.push_back({s, s + width, straight});
                if (x + 1 < width) edges.push_back({s, s + width + 1, diagonal});
                if (x > 0) edges.push_back({s, s + width - 1, diagonal});
            }
        }
    return graphOf(width * height, edges);
}

// Random edges (no pair twice), lengths from `lengths` distinct values (0: any), with
// one seed joined to a tenth of all (a frontier of many vectors) and the last few
// seeds joined only among themselves (fewer than K reachable from them).
SeedGraph randomGraph(int seeds, int edgesPerSeed, int lengths, unsigned state)
{
    std::mt19937 random(state);
    const int apart = 5;
    std::vector<Edge> edges;
    std::vector<std::pair<int, int>> seen;
    auto join = [&](int a, int b) {
        if (a == b) return;
        const std::pair<int, int> pair(std::min(a, b), std::max(a, b));
        if (std::find(seen.begin(), seen.end(), pair) != seen.end()) return;
        seen.push_back(pair);
        const float length = lengths > 0 ? static_cast<float>(1 + random() % lengths)
                                         : std::uniform_real_distribution<float>(0.f, 50.f)(random);
        edges.push_back({a, b, length});
    };
    const int main = seeds - apart;
    for (int i = 0; i < main * edgesPerSeed / 2; ++i) {
        const int a = static_cast<int>(random() % main);
        join(a, std::max(0, std::min(main - 1, a + static_cast<int>(random() % 41) - 20)));
    }
    for (int i = 0; i < main / 10; ++i) join(7, static_cast<int>(random() % main));
    for (int i = main; i + 1 < seeds; ++i) join(i, i + 1);
    return graphOf(seeds, edges);
}

// The search as it was first written: the frontier a list of seeds scanned for the
// first strictly nearer one, a settled seed's place taken by the last.
int plainNearestSeeds(const SeedGraph& graph, int s, int k, int* index, float* distance)
{
    const int seeds = static_cast<int>(graph.first.size()) - 1;
    std::vector<int> mark(seeds, -1), frontier(seeds + 1);
    std::vector<float> tentative(seeds);
    const int reached = 0, settled = 1;
    int size = 1, count = 0;
    frontier[0] = s;
    mark[s] = reached;
    tentative[s] = 0;
    while (size > 0 && count < k) {
        int nearest = 0;
        float least = tentative[frontier[0]];
        for (int i = 1; i < size; ++i)
            if (tentative[frontier[i]] < least) {
                nearest = i;
                least = tentative[frontier[i]];
            }
        const int u = frontier[nearest];
        frontier[nearest] = frontier[--size];
        mark[u] = settled;
        index[count] = u;
        distance[count++] = least;
        for (int edge = graph.first[u]; edge < graph.first[u + 1]; ++edge) {
            const int v = graph.other[edge];
            const float through = least + graph.length[edge];
            if (mark[v] < reached) {
                mark[v] = reached;
                tentative[v] = through;
                frontier[size++] = v;
            } else if (mark[v] == reached && through < tentative[v]) {
                tentative[v] = through;
            }
        }
    }
    return count;
}

struct SearchCase {
    std::string name;
    std::function<SeedGraph()> graph;
    int k;
};

void PrintTo(const SearchCase& c, std::ostream* os) { *os << c.name; }

class NearestSeedsSearch : public ::testing::TestWithParam<SearchCase> {};

// Every vector path finds the plain search's seeds in its order, with the same
// distances to the bit: all seeds at once (side by side) and one at a time in a random
// order, with one set of working arrays.
TEST_P(NearestSeedsSearch, FindsThePlainSearchsSeedsInItsOrder)
{
    const SearchCase& c = GetParam();
    const SeedGraph graph = c.graph();
    const int seeds = static_cast<int>(graph.first.size()) - 1, k = c.k;
    std::vector<int> expectedIndex(static_cast<size_t>(seeds) * k), expectedCount(seeds);
    std::vector<float> expectedDistance(expectedIndex.size());
    int shorter = 0;
    for (int s = 0; s < seeds; ++s) {
        expectedCount[s] = plainNearestSeeds(graph, s, k, &expectedIndex[s * k], &expectedDistance[s * k]);
        shorter += expectedCount[s] < k;
    }
    if (c.name.rfind("random", 0) == 0) {
        EXPECT_GT(shorter, 0) << "no seed with fewer than K reachable";
    }
    std::vector<int> order(seeds);
    std::iota(order.begin(), order.end(), 0);
    std::shuffle(order.begin(), order.end(), std::mt19937(4));
    for (SimdPath path : {SimdPath::Plain, SimdPath::Avx2, SimdPath::Avx512}) {
        if (!simdPathSupported(path)) continue;
        NearestSeeds search(seeds, path);
        for (const std::string pass : {"all at once", "one at a time"}) {
            std::vector<int> index(expectedIndex.size(), -1), count(seeds, -1);
            std::vector<float> distance(expectedIndex.size());
            if (pass == "all at once")
                search(graph, 0, seeds, k, index.data(), distance.data(), count.data());
            else
                for (int s : order) search(graph, s, s + 1, k, &index[s * k], &distance[s * k], &count[s]);
            for (int s = 0; s < seeds; ++s) {
                ASSERT_EQ(count[s], expectedCount[s]) << simdPathName(path) << ", " << pass << ", seed " << s;
                ASSERT_TRUE(std::equal(&index[s * k], &index[s * k] + count[s], &expectedIndex[s * k]))
                    << simdPathName(path) << ", " << pass << ", seed " << s;
                ASSERT_EQ(std::memcmp(&distance[s * k], &expectedDistance[s * k], count[s] * sizeof(float)), 0)
                    << simdPathName(path) << ", " << pass << ", seed " << s;
            }
        }
    }
}

INSTANTIATE_TEST_SUITE_P(
    Cases, NearestSeedsSearch,
    ::testing::Values(SearchCase{"flat_lattice", [] { return lattice(37, 23, 1.f, 1.f); }, 64},
                      SearchCase{"grid_lattice", [] { return lattice(40, 30, 3.f, 4.f); }, 64},
                      SearchCase{"rounded_lattice", [] { return lattice(33, 19, 6.f, 4.f + 2.f * std::sqrt(2.f)); }, 64},
                      SearchCase{"lattice_small_k", [] { return lattice(20, 17, 3.f, 4.f); }, 5},
                      SearchCase{"lattice_fewer_than_k", [] { return lattice(7, 5, 1.f, 1.f); }, 64},
                      SearchCase{"random_few_lengths", [] { return randomGraph(700, 6, 3, 1); }, 64},
                      SearchCase{"random_lengths", [] { return randomGraph(901, 8, 0, 2); }, 64},
                      SearchCase{"random_sparse", [] { return randomGraph(400, 2, 2, 3); }, 64},
                      SearchCase{"random_dense", [] { return randomGraph(333, 24, 4, 4); }, 100}),
    [](const auto& info) { return info.param.name; });

}  // namespace

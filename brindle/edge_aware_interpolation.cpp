#include "brindle/edge_aware_interpolation.h"

#include <opencv2/core/utility.hpp>
#include <opencv2/imgproc.hpp>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <functional>
#include <limits>
#include <numeric>
#include <utility>

namespace brindle {

namespace {

constexpr int kSamples = 2;          // random triplets per seed: the sweeps bring the rest
constexpr int kDraws = 8;            // draws for a triplet that is not on one line
constexpr int kStripes = 16;         // the sweeps run in this many stripes of seeds, side by side
constexpr int kBlock = 256;          // seeds per piece of parallel work
constexpr float kMaxEps = 2.0f;      // inlier tolerance (L1, px) at most
constexpr float kMinEps = 1e-3f;     // and at least: a pure translation has a spread of 0
constexpr float kEdgeNorm = 1020.f;  // |dx| + |dy| of one channel's 3 x 3 Sobel over this: 0 .. 2
constexpr int kLanes = 8;            // neighbours scored side by side
const float kDiagonal = std::sqrt(2.0f);

// x' = a[0] x + a[1] y + a[2], y' = a[3] x + a[4] y + a[5].
struct Affine {
    float a[6] = {1, 0, 0, 0, 1, 0};
};

// The cost of a step onto each pixel: (1000 - lambda) + lambda * edge.
cv::Mat stepCosts(const cv::Mat& image, float lambda)
{
    std::vector<cv::Mat> channels;
    cv::split(image, channels);
    cv::Mat sum = cv::Mat::zeros(image.size(), CV_32S);
    for (const cv::Mat& channel : channels) {
        cv::Mat dx, dy;
        cv::Sobel(channel, dx, CV_16S, 1, 0, 3);
        cv::Sobel(channel, dy, CV_16S, 0, 1, 3);
        for (int y = 0; y < image.rows; ++y) {
            const short* gx = dx.ptr<short>(y);
            const short* gy = dy.ptr<short>(y);
            int* s = sum.ptr<int>(y);
            for (int x = 0; x < image.cols; ++x) s[x] += std::abs(gx[x]) + std::abs(gy[x]);
        }
    }
    cv::Mat cost(image.size(), CV_32F);
    const float norm = kEdgeNorm * static_cast<float>(channels.size());
    for (int y = 0; y < image.rows; ++y) {
        const int* s = sum.ptr<int>(y);
        float* c = cost.ptr<float>(y);
        for (int x = 0; x < image.cols; ++x) c[x] = (1000.f - lambda) + lambda * (static_cast<float>(s[x]) / norm);
    }
    return cost;
}

// Each pixel's geodesically nearest seed and its distance: one forward and one
// backward raster pass over the 8-neighbourhood (a step costs the mean of its two
// pixels' costs, times its length). Seeds are numbered in `pixels`' order.
void nearestSeeds(const cv::Mat& cost, const std::vector<cv::Point>& pixels, cv::Mat& labels, cv::Mat& distances)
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
    // Offers pixel q's seed to pixel p over a step of length `length`.
    auto relax = [&](int p, int q, float length) {
        const float through = d[q] + 0.5f * (c[p] + c[q]) * length;
        if (through < d[p]) {
            d[p] = through;
            l[p] = l[q];
        }
    };
    for (int y = 0; y < H; ++y)
        for (int x = 0; x < W; ++x) {
            const int p = y * W + x;
            if (x > 0) relax(p, p - 1, 1);
            if (y > 0) {
                if (x > 0) relax(p, p - W - 1, kDiagonal);
                relax(p, p - W, 1);
                if (x + 1 < W) relax(p, p - W + 1, kDiagonal);
            }
        }
    for (int y = H - 1; y >= 0; --y)
        for (int x = W - 1; x >= 0; --x) {
            const int p = y * W + x;
            if (x + 1 < W) relax(p, p + 1, 1);
            if (y + 1 < H) {
                if (x + 1 < W) relax(p, p + W + 1, kDiagonal);
                relax(p, p + W, 1);
                if (x > 0) relax(p, p + W - 1, kDiagonal);
            }
        }
}

// Seeds whose regions touch (8-neighbourhood), each edge as long as the cheapest
// path through their common border: both pixels' distances and the step between.
struct SeedGraph {
    std::vector<int> first;  // edges of seed s: first[s] .. first[s + 1] - 1
    std::vector<int> other;
    std::vector<float> length;
};

SeedGraph seedGraph(const cv::Mat& labels, const cv::Mat& distances, const cv::Mat& cost, int seeds)
{
    const int W = labels.cols, H = labels.rows;
    const int* l = labels.ptr<int>();
    const float* d = distances.ptr<float>();
    const float* c = cost.ptr<float>();
    // Per seed, its neighbours of higher number with the shortest border path so far.
    std::vector<std::vector<std::pair<int, float>>> higher(seeds);
    auto border = [&](int p, int q, float step) {
        if (l[p] == l[q]) return;
        const int a = std::min(l[p], l[q]), b = std::max(l[p], l[q]);
        const float length = d[p] + d[q] + 0.5f * (c[p] + c[q]) * step;
        for (auto& [seed, shortest] : higher[a])
            if (seed == b) {
                shortest = std::min(shortest, length);
                return;
            }
        higher[a].emplace_back(b, length);
    };
    for (int y = 0; y < H; ++y)
        for (int x = 0; x < W; ++x) {
            const int p = y * W + x;
            if (x + 1 < W) border(p, p + 1, 1);
            if (y + 1 < H) {
                border(p, p + W, 1);
                if (x + 1 < W) border(p, p + W + 1, kDiagonal);
                if (x > 0) border(p, p + W - 1, kDiagonal);
            }
        }
    SeedGraph graph;
    graph.first.assign(seeds + 1, 0);
    for (int a = 0; a < seeds; ++a)
        for (const auto& edge : higher[a]) {
            ++graph.first[a + 1];
            ++graph.first[edge.first + 1];
        }
    std::partial_sum(graph.first.begin(), graph.first.end(), graph.first.begin());
    graph.other.resize(graph.first.back());
    graph.length.resize(graph.first.back());
    std::vector<int> filled(graph.first.begin(), graph.first.end() - 1);
    for (int a = 0; a < seeds; ++a)
        for (const auto& [b, length] : higher[a]) {
            graph.other[filled[a]] = b;
            graph.length[filled[a]++] = length;
            graph.other[filled[b]] = a;
            graph.length[filled[b]++] = length;
        }
    return graph;
}

// Each seed's K nearest seeds over the graph (itself first) and their weights.
struct Neighbours {
    int k = 0;
    std::vector<int> index;     // seed s: index[s * k .. s * k + count[s] - 1]
    std::vector<float> weight;  // exp(-sigma^2 * distance)
    std::vector<int> count;     // fewer than k only in a graph of fewer seeds
};

Neighbours nearestNeighbours(const SeedGraph& graph, int seeds, int k, float sigma)
{
    Neighbours n;
    n.k = k;
    n.index.assign(static_cast<size_t>(seeds) * k, 0);
    n.weight.assign(static_cast<size_t>(seeds) * k, 0.f);
    n.count.assign(seeds, 0);
    const float rate = sigma * sigma;
    const int blocks = (seeds + kBlock - 1) / kBlock;
    cv::parallel_for_(cv::Range(0, blocks), [&](const cv::Range& range) {
        // Dijkstra's search from each seed, stopped once k seeds are settled.
        std::vector<float> tentative(seeds);
        std::vector<int> reached(seeds, -1), settled(seeds, -1);
        std::vector<std::pair<float, int>> heap;
        const auto later = std::greater<std::pair<float, int>>();
        for (int block = range.start; block < range.end; ++block)
            for (int s = block * kBlock; s < std::min(seeds, (block + 1) * kBlock); ++s) {
                int* index = &n.index[static_cast<size_t>(s) * k];
                float* weight = &n.weight[static_cast<size_t>(s) * k];
                int count = 0;
                heap.assign(1, {0.f, s});
                reached[s] = s;
                tentative[s] = 0;
                while (!heap.empty() && count < k) {
                    std::pop_heap(heap.begin(), heap.end(), later);
                    const auto [distance, u] = heap.back();
                    heap.pop_back();
                    if (settled[u] == s) continue;
                    settled[u] = s;
                    index[count] = u;
                    weight[count++] = std::exp(-rate * distance);
                    for (int e = graph.first[u]; e < graph.first[u + 1]; ++e) {
                        const int v = graph.other[e];
                        const float through = distance + graph.length[e];
                        if (reached[v] != s || through < tentative[v]) {
                            reached[v] = s;
                            tentative[v] = through;
                            heap.emplace_back(through, v);
                            std::push_heap(heap.begin(), heap.end(), later);
                        }
                    }
                }
                n.count[s] = count;
            }
    });
    return n;
}

// A seed's neighbours side by side, padded with weightless entries to whole lanes.
struct Local {
    int count = 0, padded = 0;
    std::vector<float> px, py, qx, qy, w;
    float eps = 0;

    void gather(const Neighbours& n, int s, const std::vector<cv::Point2f>& from, const std::vector<cv::Point2f>& to)
    {
        count = n.count[s];
        padded = (count + kLanes - 1) / kLanes * kLanes;
        for (std::vector<float>* v : {&px, &py, &qx, &qy, &w}) v->assign(padded, 0.f);
        const int* index = &n.index[static_cast<size_t>(s) * n.k];
        const float* weight = &n.weight[static_cast<size_t>(s) * n.k];
        double mx = 0, my = 0;
        for (int j = 0; j < count; ++j) {
            const cv::Point2f& f = from[index[j]];
            const cv::Point2f& t = to[index[j]];
            px[j] = f.x, py[j] = f.y, qx[j] = t.x, qy[j] = t.y, w[j] = weight[j];
            mx += t.x - f.x;
            my += t.y - f.y;
        }
        mx /= count;
        my /= count;
        double spread = 0;
        for (int j = 0; j < count; ++j) spread += std::abs(qx[j] - px[j] - mx) + std::abs(qy[j] - py[j] - my);
        eps = std::clamp(static_cast<float>(0.5 * spread / count), kMinEps, kMaxEps);
    }

    bool inlier(const Affine& m, int j) const
    {
        const float rx = m.a[0] * px[j] + m.a[1] * py[j] + m.a[2] - qx[j];
        const float ry = m.a[3] * px[j] + m.a[4] * py[j] + m.a[5] - qy[j];
        return std::abs(rx) + std::abs(ry) < eps;
    }

    // The weight of the neighbours whose match `m` predicts within eps.
    float inlierWeight(const Affine& m) const
    {
        float lanes[kLanes] = {};
        for (int j = 0; j < padded; j += kLanes)
            for (int lane = 0; lane < kLanes; ++lane) lanes[lane] += inlier(m, j + lane) ? w[j + lane] : 0.f;
        float sum = 0;
        for (float lane : lanes) sum += lane;
        return sum;
    }
};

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

// Weighted least squares over the inliers of `m`, about their weighted centroid;
// false when they are (nearly) on one line.
bool refit(const Local& n, Affine& m)
{
    double sw = 0, mx = 0, my = 0;
    std::vector<int> inliers;
    for (int j = 0; j < n.count; ++j)
        if (n.inlier(m, j)) {
            inliers.push_back(j);
            sw += n.w[j];
            mx += n.w[j] * n.px[j];
            my += n.w[j] * n.py[j];
        }
    if (inliers.size() < 3 || !(sw > 0)) return false;
    mx /= sw;
    my /= sw;
    double sxx = 0, sxy = 0, syy = 0, tx = 0, ty = 0, sxu = 0, syu = 0, sxv = 0, syv = 0;
    for (int j : inliers) {
        const double w = n.w[j], x = n.px[j] - mx, y = n.py[j] - my;
        sxx += w * x * x, sxy += w * x * y, syy += w * y * y;
        tx += w * n.qx[j], ty += w * n.qy[j];
        sxu += w * x * n.qx[j], syu += w * y * n.qx[j], sxv += w * x * n.qy[j], syv += w * y * n.qy[j];
    }
    const double det = sxx * syy - sxy * sxy;
    if (!(det > 1e-6 * (sxx + syy) * (sxx + syy))) return false;
    // About the centroid the offsets separate from the linear part.
    const double a = (sxu * syy - syu * sxy) / det, b = (syu * sxx - sxu * sxy) / det;
    const double c = (sxv * syy - syv * sxy) / det, d = (syv * sxx - sxv * sxy) / det;
    const double u0 = tx / sw, v0 = ty / sw;
    m.a[0] = static_cast<float>(a), m.a[1] = static_cast<float>(b), m.a[2] = static_cast<float>(u0 - a * mx - b * my);
    m.a[3] = static_cast<float>(c), m.a[4] = static_cast<float>(d), m.a[5] = static_cast<float>(v0 - c * mx - d * my);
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

void parallelBlocks(int seeds, const std::function<void(int, int)>& body)
{
    cv::parallel_for_(cv::Range(0, (seeds + kBlock - 1) / kBlock), [&](const cv::Range& range) {
        for (int block = range.start; block < range.end; ++block)
            body(block * kBlock, std::min(seeds, (block + 1) * kBlock));
    });
}

// Random triplets of each seed's neighbours (not itself: its own match counts as an
// inlier of a proposal, not as part of one). With no triplet off a line, the seed's
// own translation.
void drawMotions(const Neighbours& n, const std::vector<cv::Point2f>& from, const std::vector<cv::Point2f>& to,
                 Motions& motions)
{
    const int seeds = static_cast<int>(from.size());
    parallelBlocks(seeds, [&](int begin, int end) {
        Local local;
        for (int s = begin; s < end; ++s) {
            local.gather(n, s, from, to);
            Draws draws(static_cast<uint64_t>(s));
            const int lowest = local.count > 3 ? 1 : 0;
            const int choices = local.count - lowest;
            Affine& best = motions.affine[s];
            best = Affine{};
            best.a[2] = to[s].x - from[s].x;
            best.a[5] = to[s].y - from[s].y;
            motions.weight[s] = -1;
            motions.origin[s] = s * kSamples;
            for (int sample = 0; sample < kSamples && choices >= 3; ++sample)
                for (int draw = 0; draw < kDraws; ++draw) {
                    const int i = lowest + draws.below(choices);
                    int j = lowest + draws.below(choices - 1), k = lowest + draws.below(choices - 2);
                    // Three distinct picks: j skips i, k skips both.
                    if (j >= i) ++j;
                    if (k >= std::min(i, j)) ++k;
                    if (k >= std::max(i, j)) ++k;
                    Affine m;
                    if (!affinityThrough(local, i, j, k, m)) continue;
                    const float weight = local.inlierWeight(m);
                    if (weight > motions.weight[s]) {
                        best = m;
                        motions.weight[s] = weight;
                        motions.origin[s] = s * kSamples + sample;
                    }
                    break;
                }
            if (motions.weight[s] < 0) motions.weight[s] = local.inlierWeight(best);
        }
    });
}

// One sweep in `direction` (+1 or -1) through each stripe of seeds: each seed tries
// the motions of its graph neighbours, those in its stripe as the sweep left them,
// those in other stripes as they were before the sweep.
void sweep(const SeedGraph& graph, const Neighbours& n, const std::vector<cv::Point2f>& from,
           const std::vector<cv::Point2f>& to, int direction, Motions& motions)
{
    const int seeds = static_cast<int>(from.size());
    const Motions before = motions;
    const int stripes = std::min(kStripes, seeds);
    cv::parallel_for_(cv::Range(0, stripes), [&](const cv::Range& range) {
        Local local;
        std::vector<int> tried;
        for (int stripe = range.start; stripe < range.end; ++stripe) {
            const int begin = static_cast<int>(static_cast<long long>(seeds) * stripe / stripes);
            const int end = static_cast<int>(static_cast<long long>(seeds) * (stripe + 1) / stripes);
            for (int step = 0; step < end - begin; ++step) {
                const int s = direction > 0 ? begin + step : end - 1 - step;
                bool gathered = false;
                tried.assign(1, motions.origin[s]);
                for (int e = graph.first[s]; e < graph.first[s + 1]; ++e) {
                    const int v = graph.other[e];
                    const Motions& holder = (v >= begin && v < end) ? motions : before;
                    const int origin = holder.origin[v];
                    if (std::find(tried.begin(), tried.end(), origin) != tried.end()) continue;
                    tried.push_back(origin);
                    if (!gathered) {
                        local.gather(n, s, from, to);
                        gathered = true;
                    }
                    const float weight = local.inlierWeight(holder.affine[v]);
                    if (weight > motions.weight[s]) {
                        motions.affine[s] = holder.affine[v];
                        motions.weight[s] = weight;
                        motions.origin[s] = origin;
                    }
                }
            }
        }
    });
}

}  // namespace

cv::Mat edgeAwareInterpolation(const cv::Mat& image, const std::vector<cv::Point2f>& from,
                               const std::vector<cv::Point2f>& to, const EdgeAwareOptions& options)
{
    CV_Assert(image.depth() == CV_8U && (image.channels() == 1 || image.channels() == 3));
    CV_Assert(from.size() == to.size() && from.size() >= 3 && options.neighbours >= 3);
    const int seeds = static_cast<int>(from.size());

    // Seeds in row order of their pixels: the numbering that seeds the draws and
    // cuts the stripes, whatever the order given.
    std::vector<cv::Point> pixel(seeds);
    for (int i = 0; i < seeds; ++i) {
        pixel[i] = cv::Point(cvRound(from[i].x), cvRound(from[i].y));
        CV_Assert(pixel[i].inside(cv::Rect(0, 0, image.cols, image.rows)));
    }
    std::vector<int> order(seeds);
    std::iota(order.begin(), order.end(), 0);
    std::sort(order.begin(), order.end(), [&](int a, int b) {
        return pixel[a].y != pixel[b].y ? pixel[a].y < pixel[b].y : pixel[a].x < pixel[b].x;
    });
    std::vector<cv::Point> pixels(seeds);
    std::vector<cv::Point2f> source(seeds), target(seeds);
    for (int i = 0; i < seeds; ++i) {
        pixels[i] = pixel[order[i]];
        source[i] = from[order[i]];
        target[i] = to[order[i]];
    }

    const cv::Mat cost = stepCosts(image, options.lambda);
    cv::Mat labels, distances;
    nearestSeeds(cost, pixels, labels, distances);
    const SeedGraph graph = seedGraph(labels, distances, cost, seeds);
    const Neighbours neighbours = nearestNeighbours(graph, seeds, std::min(options.neighbours, seeds), options.sigma);

    Motions motions;
    motions.affine.resize(seeds);
    motions.weight.resize(seeds);
    motions.origin.resize(seeds);
    drawMotions(neighbours, source, target, motions);
    sweep(graph, neighbours, source, target, +1, motions);
    sweep(graph, neighbours, source, target, -1, motions);
    parallelBlocks(seeds, [&](int begin, int end) {
        Local local;
        for (int s = begin; s < end; ++s) {
            local.gather(neighbours, s, source, target);
            Affine m = motions.affine[s];
            if (refit(local, m)) motions.affine[s] = m;
        }
    });

    cv::Mat flow(image.size(), CV_32FC2);
    cv::parallel_for_(cv::Range(0, image.rows), [&](const cv::Range& rows) {
        for (int y = rows.start; y < rows.end; ++y) {
            const int* label = labels.ptr<int>(y);
            cv::Vec2f* out = flow.ptr<cv::Vec2f>(y);
            for (int x = 0; x < image.cols; ++x) {
                const float* a = motions.affine[label[x]].a;
                const float fx = static_cast<float>(x), fy = static_cast<float>(y);
                out[x] = cv::Vec2f(a[0] * fx + a[1] * fy + a[2] - fx, a[3] * fx + a[4] * fy + a[5] - fy);
            }
        }
    });
    return flow;
}

}  // namespace brindle

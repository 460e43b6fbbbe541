// Edge-aware interpolation: a dense flow from sparse matches (seeds), spread along
// the image and stopped by its edges.
//
// Distances between places are geodesic: a step from one pixel to the next costs
// (1000 - lambda) + lambda * edge, where edge is the pixel's gradient (the 3 x 3
// Sobel responses |dx| + |dy| summed over the channels, over 1020 per channel), so
// with lambda = 999 a flat pixel costs 1 and a strong edge hundreds. Every pixel
// belongs to its geodesically nearest seed (one forward and one backward raster pass
// of the geodesic distance transform), seeds whose regions touch are neighbours in a
// graph (edge length: the cheapest path through their common border), and each seed
// takes its K nearest seeds over that graph (Dijkstra's search), itself first,
// weighted exp(-sigma^2 * distance): nearly alike across a flat area, vanishing across
// an edge. No neighbour weighs less than a tenth of the nearest other one: inside a
// texture every step is an edge, and weights that vanish within a few pixels would let
// a seed and its two or three nearest, often wrong together, outvote the dozens of
// right ones around them; across an image edge that bounds a motion, the far side
// still counts ten times less than the near one.
//
// Each seed then fits an affine motion to those neighbours' matches, robustly: two
// random triplets of its neighbours propose affinities, a forward and a backward sweep
// over the seeds (in row order, in fixed horizontal stripes) offer each seed the
// motions its graph neighbours hold, and a seed keeps the motion with the largest
// weight of inliers (neighbours whose match it predicts within eps, L1; eps is half
// the neighbours' mean L1 spread of displacements, at most 2 px). Only the best motion
// found is refitted, by weighted least squares over its inliers. So a seed does not
// search hard for the motion of a small group of neighbours: motions shared by many
// seeds reach it first, and wrong seeds inside an area of right ones take their
// neighbours' motion rather than their own. Every pixel takes the motion of its
// region's seed.
//
// The distances, weights and tolerance are those of OpenCV's EdgeAwareInterpolator
// (which the densification used before) as far as its results show; the search for
// the motions (a few draws and the sweeps) and the floor on the weights are ours.
//
// The result depends only on the inputs (each seed's draws come from its own
// generator, seeded by its place in row order; the sweeps run in fixed stripes), not
// on the thread count or the order of the seeds.
#pragma once

#include "platform/cpu_features.h"

#include <opencv2/core.hpp>

#include <cstdint>
#include <functional>
#include <vector>

namespace brindle {

struct EdgeAwareOptions {
    int neighbours = 64;   // K: seeds in each seed's fit (all of them, if fewer)
    float sigma = 0.05f;   // weights exp(-sigma^2 * geodesic distance)
    float lambda = 999.f;  // weight of the edges in a step's cost, 0 .. 1000
    int threads = 1;       // threads sharing the raster passes and the per-seed work; the flow is the same for any count
    SimdPath path = fastestSimdPath();  // vector instructions of the searches and fits; the flow is the same on any
};

// Interpolations over one image (8-bit, one or three channels), which share its step
// costs.
class EdgeAwareInterpolator {
public:
    explicit EdgeAwareInterpolator(const cv::Mat& image, const EdgeAwareOptions& options = {});

    // The flow (CV_32FC2: target minus source position) of every pixel of the image from
    // the matches from[i] -> to[i]: at least 3 of them, inside the image, no two on the
    // same pixel (positions are rounded). `beside`, when given, is work of the caller's
    // that runs meanwhile on one of the threads, while the raster passes of the nearest
    // seeds, which gain least from threads, take the others (with one thread, first).
    cv::Mat interpolate(const std::vector<cv::Point2f>& from, const std::vector<cv::Point2f>& to,
                        const std::function<void()>& beside = {}) const;

private:
    EdgeAwareOptions options_;
    cv::Mat cost_;  // CV_32F: the cost of a step onto each pixel
};

// One interpolation: EdgeAwareInterpolator(image, options).interpolate(from, to).
cv::Mat edgeAwareInterpolation(const cv::Mat& image, const std::vector<cv::Point2f>& from,
                               const std::vector<cv::Point2f>& to, const EdgeAwareOptions& options = {});

// The search of each seed's nearest seeds over the seed graph, open to the tests.
namespace seed_search {

// Seeds whose regions touch (8-neighbourhood), each edge as long as the cheapest
// path through their common border: both pixels' distances and the step between.
// A seed's edges are in a fixed order: those to lower seeds (ascending), then those to
// higher ones in the raster order of their first border pixel.
struct SeedGraph {
    std::vector<int> first;  // edges of seed s: first[s] .. first[s + 1] - 1
    std::vector<int> other;
    std::vector<float> length;
};

// One thread's working arrays for Dijkstra's search from one seed after another,
// stopped once K seeds are settled. The frontier is a list: a newly reached seed goes
// last, a settled seed's place takes the last one, and of equally near seeds the first
// in the list is settled first. The neighbours' order feeds the random draws, so
// every path (`path`: the vector instructions of the scan for the nearest) keeps it.
// The lengths are never negative nor NaN.
class NearestSeeds {
public:
    NearestSeeds(int seeds, SimdPath path);

    // The (up to) k nearest seeds of each seed s in begin .. end - 1, itself first,
    // into index[(s - begin) * k ...] and their distances into distance[] likewise,
    // their count into count[s - begin]: fewer than k only when fewer seeds are
    // connected to s.
    void operator()(const SeedGraph& graph, int begin, int end, int k, int* index, float* distance, int* count);

    // A seed's state: reached in search `search` (else not yet in this one) and its
    // place in the frontier, or a scratch place once settled.
    struct Reach {
        int search = -1;
        int slot = 0;
    };

    // Searches side by side, step by step: each one's steps wait on their loads one
    // after the other, and the other's fill the waits.
    static constexpr int kLanes = 2;

private:
    struct Lane {
        std::vector<Reach> reach;
        std::vector<int> frontier;
        // Beside the frontier's seeds, their distances and places in one key each,
        // +inf's past its end up to whole vectors, so that the scan for the nearest
        // reads them in a row; then the scratch places that settled seeds' updates
        // go to.
        std::vector<std::uint64_t> key;
    };
    SimdPath path_;
    int search_ = -1;
    Lane lanes_[kLanes];
};

}  // namespace seed_search

}  // namespace brindle

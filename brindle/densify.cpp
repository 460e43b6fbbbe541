#include "brindle/densify.h"

#include "brindle/edge_aware_interpolation.h"
#include "platform/parallel.h"

#include <opencv2/imgproc.hpp>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <string>
#include <utility>

namespace brindle {

namespace {

constexpr int kMinimumSeeds = 3;   // an affine fit needs three seeds

struct Seeds {
    std::vector<cv::Point2f> from, to;
    std::vector<cv::Vec2f> indices;  // scale index, angle index
    cv::Mat numbers;                 // CV_32S: seed number + 1 at seed pixels, else 0
    cv::Mat nearest;                 // CV_32S: every pixel's nearest seed's number + 1 (nearestSeed), once found
};

bool insideTarget(const cv::Vec4f& e, const cv::Size& target)
{
    return e[0] >= 0 && e[0] <= target.width - 1 && e[1] >= 0 && e[1] <= target.height - 1;
}

// The seed grid's step: 3, or the smallest that keeps the grid within kMaxSeeds.
int gridStep(const cv::Size& size)
{
    int step = kSeedGrid;
    auto points = [&](int s) {
        const auto along = [&](int n) { return n > 2 * kSeedBorder ? (n - 2 * kSeedBorder - 1) / s + 1 : 0; };
        return static_cast<long long>(along(size.width)) * along(size.height);
    };
    while (points(step) > kMaxSeeds) ++step;
    return step;
}

template <class Visit>
void forEachGridPixel(const cv::Size& size, Visit visit)
{
    const int step = gridStep(size);
    for (int y = kSeedBorder; y < size.height - kSeedBorder; y += step)
        for (int x = kSeedBorder; x < size.width - kSeedBorder; x += step) visit(x, y);
}

// The median patch distance of the reliable grid pixels whose match is inside the target.
float medianReliableDistance(const cv::Mat& field, const cv::Mat& distances, const cv::Mat& mask,
                             const cv::Size& target)
{
    std::vector<float> values;
    forEachGridPixel(field.size(), [&](int x, int y) {
        if (mask.at<uchar>(y, x) > kSeedMask && insideTarget(field.at<cv::Vec4f>(y, x), target))
            values.push_back(distances.at<float>(y, x));
    });
    if (values.empty()) return -1;
    std::nth_element(values.begin(), values.begin() + values.size() / 2, values.end());
    return values[values.size() / 2];
}

// Grid pixels that pass `keep`, with their matches.
template <class Keep>
Seeds chooseSeeds(const cv::Mat& field, const cv::Size& target, Keep keep)
{
    Seeds seeds;
    seeds.numbers = cv::Mat::zeros(field.size(), CV_32S);
    forEachGridPixel(field.size(), [&](int x, int y) {
        const cv::Vec4f& e = field.at<cv::Vec4f>(y, x);
        if (!insideTarget(e, target) || !keep(x, y)) return;
        seeds.from.emplace_back(static_cast<float>(x), static_cast<float>(y));
        seeds.to.emplace_back(e[0], e[1]);
        seeds.indices.emplace_back(e[2], e[3]);
        seeds.numbers.at<int>(y, x) = static_cast<int>(seeds.from.size());
    });
    return seeds;
}

// For every pixel, the number of the nearest seed (Euclidean) plus 1. The transform
// labels the seed pixels 1, 2, ... in scan order, the order in which chooseSeeds
// numbers the seeds: its labels are then the seeds' numbers plus 1 as they are. Should
// a transform label them otherwise, its labels are mapped to the seeds' numbers.
cv::Mat nearestSeed(const Seeds& seeds)
{
    const cv::Mat notSeed = seeds.numbers == 0;
    cv::Mat distance, labels;
    cv::distanceTransform(notSeed, distance, labels, cv::DIST_L2, cv::DIST_MASK_PRECISE, cv::DIST_LABEL_PIXEL);
    bool inOrder = true;
    for (size_t i = 0; i < seeds.from.size() && inOrder; ++i)
        inOrder = labels.at<int>(cv::Point(seeds.from[i])) == static_cast<int>(i) + 1;
    if (inOrder) return labels;
    std::vector<int> seedOfLabel(seeds.from.size() + 1, 0);
    for (int y = 0; y < labels.rows; ++y)
        for (int x = 0; x < labels.cols; ++x)
            if (const int number = seeds.numbers.at<int>(y, x)) seedOfLabel[labels.at<int>(y, x)] = number;
    for (int y = 0; y < labels.rows; ++y) {
        int* row = labels.ptr<int>(y);
        for (int x = 0; x < labels.cols; ++x) row[x] = seedOfLabel[row[x]];
    }
    return labels;
}

// The flow interpolated from the matches from -> to; meanwhile, unless known, every
// pixel's nearest of the `seeds`, whose transform runs on one thread: beside the
// interpolation's raster passes, which gain least from more.
cv::Mat flowOf(const std::vector<cv::Point2f>& from, const std::vector<cv::Point2f>& to, Seeds& seeds,
               const EdgeAwareInterpolator& interpolator)
{
    if (!seeds.nearest.empty()) return interpolator.interpolate(from, to);
    return interpolator.interpolate(from, to, [&] { seeds.nearest = nearestSeed(seeds); });
}

// The field of a flow: scale and angle indices of the nearest of the `seeds` (found
// by flowOf), whose motion also fills the pixels the flow leaves unknown (counted in
// `filled`).
cv::Mat fieldOfFlow(const cv::Mat& flow, const Seeds& seeds, int& filled, int threads)
{
    const cv::Mat& nearest = seeds.nearest;
    cv::Mat dense(flow.size(), CV_32FC4);
    std::vector<int> filledIn(std::max(1, threads), 0);
    runOnRowBands(threads, flow.rows, [&](int part, int begin, int end) {
        for (int y = begin; y < end; ++y) {
            const cv::Vec2f* f = flow.ptr<cv::Vec2f>(y);
            const int* n = nearest.ptr<int>(y);
            cv::Vec4f* out = dense.ptr<cv::Vec4f>(y);
            for (int x = 0; x < flow.cols; ++x) {
                const int seed = n[x] - 1;
                float tx = x + f[x][0], ty = y + f[x][1];
                if (!std::isfinite(tx) || !std::isfinite(ty)) {
                    tx = x + (seeds.to[seed].x - seeds.from[seed].x);
                    ty = y + (seeds.to[seed].y - seeds.from[seed].y);
                    ++filledIn[part];
                }
                out[x] = cv::Vec4f(tx, ty, seeds.indices[seed][0], seeds.indices[seed][1]);
            }
        }
    });
    filled = 0;
    for (int count : filledIn) filled += count;
    return dense;
}

// The dense field interpolated from all the seeds.
cv::Mat interpolate(Seeds& seeds, const EdgeAwareInterpolator& interpolator, int& filled, int threads)
{
    const cv::Mat flow = flowOf(seeds.from, seeds.to, seeds, interpolator);
    return fieldOfFlow(flow, seeds, filled, threads);
}

// Candidates for the verification: interpolated from the first seed (in row order)
// of every block of kCandidateBlock x kCandidateBlock grid cells, a ninth of the
// seeds at most, since the interpolator's cost is mostly its fits, one per seed.
// They only propose matches that the patch distance then takes or not; the field
// users get is interpolated from all the seeds. Scale and angle indices are those of
// the nearest of all the seeds. With fewer than three such seeds, from all of them.
cv::Mat candidates(Seeds& seeds, const cv::Size& size, const EdgeAwareInterpolator& interpolator, int threads)
{
    const int step = gridStep(size);
    const int blockSide = kCandidateBlock * step;
    const int blocksPerRow = size.width / blockSide + 1;
    std::vector<bool> taken(static_cast<size_t>(blocksPerRow) * (size.height / blockSide + 1), false);
    std::vector<cv::Point2f> from, to;
    for (size_t i = 0; i < seeds.from.size(); ++i) {
        const int column = (static_cast<int>(seeds.from[i].x) - kSeedBorder) / step;
        const int row = (static_cast<int>(seeds.from[i].y) - kSeedBorder) / step;
        const size_t block = static_cast<size_t>(row / kCandidateBlock) * blocksPerRow + column / kCandidateBlock;
        if (taken[block]) continue;
        taken[block] = true;
        from.push_back(seeds.from[i]);
        to.push_back(seeds.to[i]);
    }
    int filled = 0;
    if (static_cast<int>(from.size()) < kMinimumSeeds) return interpolate(seeds, interpolator, filled, threads);
    const cv::Mat flow = flowOf(from, to, seeds, interpolator);
    return fieldOfFlow(flow, seeds, filled, threads);
}

}  // namespace

std::vector<cv::Point> seedGrid(const cv::Size& size)
{
    std::vector<cv::Point> grid;
    forEachGridPixel(size, [&](int x, int y) { grid.emplace_back(x, y); });
    return grid;
}

DenseField densify(const cv::Mat& rawField, const cv::Mat& distances, const cv::Mat& mask, const cv::Mat& source,
                   const cv::Mat& target, const FieldDistances& distancesOf, int threads)
{
    CV_Assert(rawField.type() == CV_32FC4 && mask.type() == CV_8U && mask.size() == rawField.size() &&
              distances.type() == CV_32F && distances.size() == rawField.size() && source.size() == rawField.size());
    DenseField dense;
    const cv::Size targetSize = target.size();
    float limit = 0;
    // Reliable beyond doubt (mask above 230), or reliable and as close as most.
    const auto reliable = [&](int x, int y) {
        const uchar m = mask.at<uchar>(y, x);
        return m > kReliableMask || (m > kSeedMask && distances.at<float>(y, x) <= limit);
    };
    // The seeds, while another thread copies the field and distances that the
    // verification improves (some megabytes) and lists the grid.
    Seeds seeds;
    cv::Mat best, bestDistances;
    std::vector<cv::Point> grid;
    auto choose = [&] {
        limit = medianReliableDistance(rawField, distances, mask, targetSize);
        seeds = chooseSeeds(rawField, targetSize, reliable);
    };
    auto copy = [&] {
        best = rawField.clone();
        bestDistances = distances.clone();
        forEachGridPixel(rawField.size(), [&](int x, int y) { grid.emplace_back(x, y); });
    };
    runSideBySide(threads, {choose, copy});
    dense.seeds = static_cast<int>(seeds.from.size());
    if (dense.seeds < kMinimumSeeds) {
        dense.field = rawField.clone();
        dense.warnings.push_back("only " + std::to_string(dense.seeds) +
                                 " reliable seeds for the dense field; it is the raw field");
        return dense;
    }

    // Verification on the grid: each grid pixel's better match so far, and seeds from
    // those whose better match is as good as the reliable ones. The candidates of a
    // round come from the seeds so far; once hardly any grid pixel becomes a seed,
    // the field has settled and is interpolated from all the seeds.
    EdgeAwareOptions options;
    options.neighbours = kNeighbours;
    options.threads = threads;
    const EdgeAwareInterpolator interpolator(source, options);
    for (int round = 0; round < kVerifyRounds; ++round) {
        const cv::Mat proposed = candidates(seeds, source.size(), interpolator, threads);
        const std::vector<float> candidateDistances = distancesOf(proposed, grid);
        size_t improved = 0;
        for (size_t i = 0; i < grid.size(); ++i) {
            const cv::Vec4f& candidate = proposed.at<cv::Vec4f>(grid[i]);
            float& bestDistance = bestDistances.at<float>(grid[i]);
            if (candidateDistances[i] < bestDistance && insideTarget(candidate, targetSize)) {
                best.at<cv::Vec4f>(grid[i]) = candidate;
                improved += bestDistance > limit && candidateDistances[i] <= limit;
                bestDistance = candidateDistances[i];
            }
        }
        if (improved < grid.size() * kSettled) break;
        Seeds verified = chooseSeeds(
            best, targetSize, [&](int x, int y) { return reliable(x, y) || bestDistances.at<float>(y, x) <= limit; });
        if (static_cast<int>(verified.from.size()) < kMinimumSeeds) break;
        seeds = std::move(verified);
    }
    dense.seeds = static_cast<int>(seeds.from.size());
    // Unless the rounds ran out, these are the last round's seeds, whose nearest are known.
    int filled = 0;
    dense.field = interpolate(seeds, interpolator, filled, threads);
    if (filled > 0)
        dense.warnings.push_back("the dense field took " + std::to_string(filled) +
                                 " pixels from their nearest seed where the interpolator gave none");
    return dense;
}

}  // namespace brindle

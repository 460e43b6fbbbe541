// The search: a random start field, its distances, and the PatchMatch passes.
//
// A pass visits every interior pixel once and tries, in order, the match of the
// horizontal neighbour visited just before (carried one pixel along that match's
// rotated and scaled axes), the same for the vertical neighbour, and then random
// candidates in windows of shrinking radius around the current best match, in
// position, scale and angle at once. The random search runs only where the
// source's edge strength exceeds the caller's threshold. Passes alternate their
// scan direction, so matches flow from every side. A candidate replaces the current
// match only when it is strictly better; its distance is evaluated with the current
// cost as the bound, so a losing candidate stops as soon as it is known to lose.
//
// Speed: the source outcomes of the binary tests are computed once per call for
// every pixel, and a propagated candidate that comes back unchanged in a later pass
// (its neighbour's match was not replaced) takes its distance from the count it had
// last time (see RememberedCount) instead of being evaluated again; on a converged
// field most are. The candidates, their order and every random draw are those of the
// straightforward search.

#include "matcher/patch_match.h"

#include "matcher/patch_distance.h"

#include <opencv2/imgproc.hpp>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <vector>

namespace brindle {

void PatchMatch::initializeNNF(const cv::Mat& source, const cv::Mat& target, cv::Mat& field,
                               GlibcRandom& random) const
{
    field = cv::Mat::zeros(source.rows, source.cols, CV_32FC4);
    const int h = halfPatch();
    for (int x = h; x < source.cols - h; ++x) {
        for (int y = h; y < source.rows - h; ++y) {
            float* e = field.ptr<float>(y) + 4 * x;
            e[0] = static_cast<float>(random.next() % target.cols);
            e[1] = static_cast<float>(random.next() % target.rows);
            e[2] = static_cast<float>(random.next() % options_.scales);
            e[3] = static_cast<float>(random.next() % options_.angles);
        }
    }
}

void PatchMatch::computeANND(const cv::Mat& source, const cv::Mat& target, const cv::Mat& field,
                             cv::Mat& distances) const
{
    distances = cv::Mat::zeros(source.rows, source.cols, CV_32F);
    DistanceKernel kernel(*this, decodedTests());
    cv::Mat outcomes;
    kernel.computeSourceOutcomes(source, outcomes);
    const int h = halfPatch();
    // Each pixel's distance stands alone; rows in order keep the reads close together.
    for (int y = h; y < source.rows - h; ++y) {
        float* out = distances.ptr<float>(y);
        for (int x = h; x < source.cols - h; ++x) {
            kernel.setSourceOutcomes(outcomes, x, y);
            out[x] = static_cast<float>(kernel.distance(target, readEntry(field, x, y), 0));
        }
    }
}

std::vector<float> PatchMatch::distancesAt(const cv::Mat& source, const cv::Mat& target, const cv::Mat& field,
                                           const std::vector<cv::Point>& pixels) const
{
    std::vector<float> distances(pixels.size());
    DistanceKernel kernel(*this, decodedTests());
    for (size_t i = 0; i < pixels.size(); ++i) {
        const cv::Point& p = pixels[i];
        const int h = halfPatch();
        CV_Assert(p.x >= h && p.x < source.cols - h && p.y >= h && p.y < source.rows - h);
        kernel.setSource(source, p.x, p.y);
        distances[i] = static_cast<float>(kernel.distance(target, readEntry(field, p.x, p.y), 0));
    }
    return distances;
}

namespace {

// Edge strength of the source's lightness: the mean of the absolute Sobel
// derivatives, each rounded to 8 bits.
cv::Mat edgeStrength(const cv::Mat& source)
{
    cv::Mat lightness, dxL, dyL, absX, absY, strength;
    cv::extractChannel(source, lightness, 0);
    cv::Sobel(lightness, dxL, CV_32F, 1, 0, 3, 1, 0, cv::BORDER_REFLECT_101);
    cv::convertScaleAbs(dxL, absX, 1, 0);
    cv::Sobel(lightness, dyL, CV_32F, 0, 1, 3, 1, 0, cv::BORDER_REFLECT_101);
    cv::convertScaleAbs(dyL, absY, 1, 0);
    cv::addWeighted(absX, 0.5, absY, 0.5, 0, strength);
    return strength;
}

// One window of the random search: radius in pixels and half-ranges of scale and
// angle indices.
struct SearchWindow {
    int radius, scaleRange, angleRange;
};

struct AxisSteps {
    double A, B;
};

// What a propagated candidate cost when it was last evaluated at a pixel, coming
// from one neighbour. The candidate depends on the neighbour's match alone, so until
// that match is replaced the same candidate comes back in later passes, with the
// pixel's cost as bound, which never grows; its distance then follows from what the
// count was: an exact count k gives floor(bound) + 1 when k passes floor(bound),
// else min(85, k); a count known only to have reached k (it stopped early at a
// larger bound) gives floor(bound) + 1 as long as k passes it.
struct RememberedCount {
    enum Kind : std::int8_t { kNone, kExact, kAtLeast, kOutside };
    std::uint32_t neighbourChanges = 0;  // how often the neighbour's match had been replaced
    std::int16_t count = 0;
    Kind kind = kNone;
};

}  // namespace

void PatchMatch::searchNNF(const cv::Mat& source, const cv::Mat& target, cv::Mat& field, cv::Mat& distances,
                           float edgeThre, GlibcRandom& random, cv::Mat& direction)
{
    const int largerSide = std::max(target.rows, target.cols);
    int& maxRadius = options_.maxRadius;
    if (maxRadius > largerSide) maxRadius = largerSide;

    cv::Mat Direction = cv::Mat::zeros(source.rows, source.cols, CV_8U);
    const cv::Mat edges = edgeStrength(source);

    DistanceKernel kernel(*this, decodedTests());
    cv::Mat outcomes;
    kernel.computeSourceOutcomes(source, outcomes);
    const int h = halfPatch();
    const int W = source.cols, H = source.rows;
    const int tw = target.cols, th = target.rows;
    // The step terms of a match, as transformPatch gives them: A = cos * s, B = sin * s.
    const float* scales = table_.scaleData();
    const float* angles = table_.angleData();
    auto axisSteps = [&](const PatchCoe& m) {
        const double s = scales[m.scaleIndex];
        return AxisSteps{static_cast<double>(angles[2 * m.angleIndex]) * s,
                         static_cast<double>(angles[2 * m.angleIndex + 1]) * s};
    };

    // The shrinking windows of the random search, the same at every pixel.
    std::vector<SearchWindow> windows;
    for (int w = maxRadius; w > options_.minRadius; w = roundHalfUp(w * options_.radiusRatio))
        windows.push_back({w, (options_.scales * w / maxRadius) / 2, (options_.angles * w / maxRadius) / 2});

    // Per pixel, how often its match was replaced, and the last candidate carried
    // to it from each of its four neighbours.
    std::vector<std::uint32_t> changes(static_cast<size_t>(W) * H, 0);
    std::vector<RememberedCount> remembered(static_cast<size_t>(W) * H * 4);

    for (int pass = 0; pass < options_.iterations; ++pass) {
        const int mode = pass % 4;
        const bool colsForward = (mode == 0 || mode == 2);
        const bool rowsForward = (mode == 0 || mode == 3);
        const int dx = colsForward ? -1 : 1;
        const int dy = rowsForward ? -1 : 1;
        const int xStart = colsForward ? h : W - h - 1;
        const int yStart = rowsForward ? h : H - h - 1;
        const int xStep = colsForward ? 1 : -1;
        const int yStep = rowsForward ? 1 : -1;
        const int nCols = W - 2 * h, nRows = H - 2 * h;

        for (int yi = 0, y = yStart; yi < nRows; ++yi, y += yStep) {
            float* fieldRow = field.ptr<float>(y);
            float* distanceRow = distances.ptr<float>(y);
            uchar* directionRow = Direction.ptr<uchar>(y);
            const uchar* edgeRow = edges.ptr<uchar>(y);
            for (int xi = 0, x = xStart; xi < nCols; ++xi, x += xStep) {
                PatchCoe bestCoe = readEntry(field, x, y);
                double cost = distanceRow[x];
                if (cost == 0) continue;
                uchar code = directionRow[x];
                kernel.setSourceOutcomes(outcomes, x, y);

                bool replaced = false;
                auto consider = [&](const PatchCoe& candidate, double distance, uchar newCode) {
                    const double c = distance;
                    if (c < cost) {
                        bestCoe = candidate;
                        cost = c;
                        code = newCode;
                        replaced = true;
                    }
                };
                auto propagate = [&](const PatchCoe& candidate, RememberedCount& last, std::uint32_t neighbourChanges,
                                     uchar newCode) {
                    if (!(std::fabs(candidate.x - bestCoe.x) > 1 || std::fabs(candidate.y - bestCoe.y) > 1 ||
                          candidate.scaleIndex != bestCoe.scaleIndex || candidate.angleIndex != bestCoe.angleIndex))
                        return;
                    const int limit = DistanceKernel::limitOf(cost);
                    if (last.kind != RememberedCount::kNone && last.neighbourChanges == neighbourChanges) {
                        if (last.kind == RememberedCount::kOutside)
                            return consider(candidate, DistancePlan::kTests, newCode);
                        if (last.count > limit) return consider(candidate, limit + 1, newCode);
                        if (last.kind == RememberedCount::kExact)
                            return consider(candidate, std::min<int>(DistanceKernel::kCap, last.count), newCode);
                    }
                    const int count = kernel.countUpTo(target, candidate, limit);
                    last.neighbourChanges = neighbourChanges;
                    if (count == DistanceKernel::kOutside) {
                        last.kind = RememberedCount::kOutside;
                        return consider(candidate, DistancePlan::kTests, newCode);
                    }
                    last.count = static_cast<std::int16_t>(count);
                    last.kind = count > limit ? RememberedCount::kAtLeast : RememberedCount::kExact;
                    consider(candidate, count > limit ? count : std::min<int>(DistanceKernel::kCap, count), newCode);
                };

                // A neighbour's match carried one pixel along its own axes.
                const std::ptrdiff_t here = static_cast<std::ptrdiff_t>(y) * W + x;
                RememberedCount* lastHere = &remembered[here * 4];
                if (x + dx < W) {
                    const PatchCoe n = readEntry(field, x + dx, y);
                    const AxisSteps a = axisSteps(n);
                    propagate(PatchCoe{n.x - a.A * dx, n.y + a.B * dx, n.scaleIndex, n.angleIndex},
                              lastHere[dx < 0 ? 0 : 1], changes[here + dx], 1);
                }
                if (y + dy < H) {
                    const PatchCoe n = readEntry(field, x, y + dy);
                    const AxisSteps a = axisSteps(n);
                    propagate(PatchCoe{n.x - a.B * dy, n.y - a.A * dy, n.scaleIndex, n.angleIndex},
                              lastHere[dy < 0 ? 2 : 3], changes[here + dy * W], 2);
                }

                if (static_cast<float>(edgeRow[x]) > edgeThre) {
                    for (const SearchWindow& window : windows) {
                        const int w = window.radius;
                        for (int sample = 0; sample < options_.samplesPerRadius; ++sample) {
                            const int xmin = static_cast<int>(std::max(bestCoe.x - w, 0.0));
                            const int xmax = static_cast<int>(std::min(bestCoe.x + w + 1, tw - 1.0));
                            const int ymin = static_cast<int>(std::max(bestCoe.y - w, 0.0));
                            const int ymax = static_cast<int>(std::min(bestCoe.y + w + 1, th - 1.0));
                            const int smin = std::max(bestCoe.scaleIndex - window.scaleRange, 0);
                            const int smax = std::min(bestCoe.scaleIndex + window.scaleRange + 1, options_.scales);
                            const int amin = std::max(bestCoe.angleIndex - window.angleRange, 0);
                            const int amax = std::min(bestCoe.angleIndex + window.angleRange + 1, options_.angles);
                            PatchCoe tempCoe;
                            tempCoe.x = std::min(xmin + random.next() % (xmax - xmin), tw - 1);
                            tempCoe.y = std::min(ymin + random.next() % (ymax - ymin), th - 1);
                            tempCoe.scaleIndex = std::min(smin + random.next() % (smax - smin), options_.scales - 1);
                            tempCoe.angleIndex = std::min(amin + random.next() % (amax - amin), options_.angles - 1);
                            if (tempCoe.x == bestCoe.x && tempCoe.y == bestCoe.y &&
                                tempCoe.scaleIndex == bestCoe.scaleIndex && tempCoe.angleIndex == bestCoe.angleIndex)
                                continue;
                            consider(tempCoe, kernel.distance(target, tempCoe, cost), 3);
                        }
                    }
                }

                float* e = fieldRow + 4 * x;
                e[0] = static_cast<float>(bestCoe.x);
                e[1] = static_cast<float>(bestCoe.y);
                e[2] = static_cast<float>(bestCoe.scaleIndex);
                e[3] = static_cast<float>(bestCoe.angleIndex);
                distanceRow[x] = static_cast<float>(cost);
                directionRow[x] = code;
                changes[here] += replaced;
            }
        }
    }
    direction = Direction;
}

}  // namespace brindle

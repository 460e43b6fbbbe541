// Keypoint proposals: SIFT matches between the normalised images as field
// candidates (see keypoint_proposals.h).

#include "brindle/keypoint_proposals.h"

#include "brindle/parameters.h"
#include "matcher/patch_distance.h"
#include "platform/parallel.h"

#include <opencv2/features2d.hpp>
#include <opencv2/imgproc.hpp>

#include <algorithm>
#include <cmath>
#include <tuple>

namespace brindle {

namespace {

constexpr std::int64_t kOfferPixelsPerShare = 512;  // fewer pixels with candidates per thread are not worth one

struct Features {
    std::vector<cv::KeyPoint> keypoints;
    cv::Mat descriptors;
};

Features siftOf(const cv::Mat& image)
{
    cv::Mat grey;
    cv::cvtColor(image, grey, cv::COLOR_BGR2GRAY);
    Features f;
    cv::SIFT::create(kMaxKeypoints)->detectAndCompute(grey, cv::noArray(), f.keypoints, f.descriptors);
    return f;
}

// For every row of `from`, the index of its nearest row of `to` when it passes the
// ratio test, else -1.
std::vector<int> ratioMatches(const cv::Mat& from, const cv::Mat& to)
{
    std::vector<int> best(from.rows, -1);
    if (to.rows < 2) return best;
    std::vector<std::vector<cv::DMatch>> knn;
    cv::BFMatcher(cv::NORM_L2).knnMatch(from, to, knn, 2);
    for (const auto& pair : knn)
        if (pair.size() == 2 && pair[0].distance < kKeypointRatio * pair[1].distance)
            best[pair[0].queryIdx] = pair[0].trainIdx;
    return best;
}

// The entry a match gives at a source offset (du, dv) from its source keypoint.
cv::Vec4f carried(const KeypointMatch& m, double du, double dv, double toTargetX, double toTargetY)
{
    const double l0 = std::log(kMinScale), l1 = std::log(kMaxScale);
    const double s = std::exp(l0 + (l1 - l0) * static_cast<int>(m.scaleIndex) / kScales);
    const double a = static_cast<int>(m.angleIndex) * CV_PI / 180;
    const double c = std::cos(a), sn = std::sin(a);
    const double tx = m.target.x * toTargetX + s * (du * c + dv * sn);
    const double ty = m.target.y * toTargetY + s * (dv * c - du * sn);
    return cv::Vec4f(static_cast<float>(tx), static_cast<float>(ty), m.scaleIndex, m.angleIndex);
}

// A candidate within a pixel and one index step of the entry adds nothing the search
// does not try anyway.
bool closeTo(const cv::Vec4f& entry, const cv::Vec4f& candidate)
{
    const int da = std::abs(static_cast<int>(entry[3]) - static_cast<int>(candidate[3]));
    return std::fabs(entry[0] - candidate[0]) <= 1 && std::fabs(entry[1] - candidate[1]) <= 1 &&
           std::abs(static_cast<int>(entry[2]) - static_cast<int>(candidate[2])) <= 1 && (da <= 1 || da == kAngles - 1);
}

// The matches that at least kConfirmations others nearby confirm: the motion of the
// match carries their source keypoints to their target keypoints (within a few pixels
// and a tenth of the distance). A false match is seldom confirmed; a part of the
// scene is, by its other keypoints.
std::vector<KeypointMatch> consistentMatches(const std::vector<KeypointMatch>& matches, double radius)
{
    std::vector<KeypointMatch> kept;
    const double l0 = std::log(kMinScale), l1 = std::log(kMaxScale);
    for (const KeypointMatch& m : matches) {
        const double s = std::exp(l0 + (l1 - l0) * static_cast<int>(m.scaleIndex) / kScales);
        const double a = static_cast<int>(m.angleIndex) * CV_PI / 180;
        const double A = s * std::cos(a), B = s * std::sin(a);
        int confirmations = 0;
        for (const KeypointMatch& o : matches) {
            const double du = o.source.x - m.source.x, dv = o.source.y - m.source.y;
            const double distance = std::hypot(du, dv);
            if (&o == &m || distance > radius) continue;
            const double tx = m.target.x + A * du + B * dv, ty = m.target.y - B * du + A * dv;
            confirmations += std::hypot(tx - o.target.x, ty - o.target.y) <= kConfirmPixels + 0.1 * s * distance;
        }
        if (confirmations >= kConfirmations) kept.push_back(m);
    }
    return kept;
}

}  // namespace

float scaleIndexOf(double scale)
{
    const double l0 = std::log(kMinScale), l1 = std::log(kMaxScale);
    const double index = std::floor((std::log(scale) - l0) / (l1 - l0) * kScales + 0.5);
    return static_cast<float>(std::min(std::max(index, 0.0), kScales - 1.0));
}

float angleIndexOf(double degrees)
{
    double index = std::floor(degrees + 0.5);
    index = std::fmod(index, 360.0);
    if (index < 0) index += 360;
    return static_cast<float>(index);
}

std::vector<KeypointMatch> matchKeypoints(const cv::Mat& source, const cv::Mat& target, int threads)
{
    // The two images, and then the two directions, are independent: the target's
    // half on a worker when there is more than one thread.
    const bool worker = threads > 1;
    auto targetFeatures = runOnWorker(worker, [&target] { return siftOf(target); });
    const Features s = siftOf(source);
    const Features& t = targetFeatures.get();
    std::vector<KeypointMatch> matches;
    if (s.keypoints.size() < 2 || t.keypoints.size() < 2) return matches;
    auto backwardMatches = runOnWorker(worker, [&] { return ratioMatches(t.descriptors, s.descriptors); });
    const std::vector<int> forward = ratioMatches(s.descriptors, t.descriptors);
    const std::vector<int>& backward = backwardMatches.get();
    for (size_t i = 0; i < forward.size(); ++i) {
        const int j = forward[i];
        if (j < 0 || backward[j] != static_cast<int>(i)) continue;
        const cv::KeyPoint& a = s.keypoints[i];
        const cv::KeyPoint& b = t.keypoints[j];
        KeypointMatch m;
        m.source = a.pt;
        m.target = b.pt;
        m.scaleIndex = scaleIndexOf(b.size / a.size);
        // SIFT's orientations turn clockwise as seen; the field's angle counter-clockwise.
        m.angleIndex = angleIndexOf(a.angle - b.angle);
        matches.push_back(m);
    }
    matches = consistentMatches(matches, std::max(source.cols, source.rows) * kNeighbourhood);
    std::sort(matches.begin(), matches.end(), [](const KeypointMatch& a, const KeypointMatch& b) {
        return std::tie(a.source.y, a.source.x, a.target.y, a.target.x) <
               std::tie(b.source.y, b.source.x, b.target.y, b.target.x);
    });
    return matches;
}

LevelFactors levelFactors(const cv::Size& fullSource, const cv::Size& fullTarget, const cv::Size& levelSource,
                          const cv::Size& levelTarget)
{
    return {static_cast<double>(levelSource.width) / fullSource.width,
            static_cast<double>(levelSource.height) / fullSource.height,
            static_cast<double>(levelTarget.width) / fullTarget.width,
            static_cast<double>(levelTarget.height) / fullTarget.height};
}

std::vector<Candidate> keypointCandidates(const std::vector<KeypointMatch>& matches, const cv::Size& fullSource,
                                          const cv::Size& fullTarget, const cv::Size& levelSource,
                                          const cv::Size& levelTarget, int radius)
{
    const LevelFactors f = levelFactors(fullSource, fullTarget, levelSource, levelTarget);
    const double fx = f.sourceX, fy = f.sourceY, gx = f.targetX, gy = f.targetY;
    std::vector<Candidate> candidates;
    candidates.reserve(matches.size() * (2 * radius + 1) * (2 * radius + 1));
    for (const KeypointMatch& m : matches) {
        // Pixel centres: a level pixel u is the full-size (u + 0.5) / f - 0.5.
        const double x = (m.source.x + 0.5) * fx - 0.5, y = (m.source.y + 0.5) * fy - 0.5;
        KeypointMatch level = m;
        level.target = cv::Point2f(static_cast<float>((m.target.x + 0.5) * gx - 0.5),
                                   static_cast<float>((m.target.y + 0.5) * gy - 0.5));
        const int cx = static_cast<int>(std::floor(x + 0.5)), cy = static_cast<int>(std::floor(y + 0.5));
        for (int dv = -radius; dv <= radius; ++dv)
            for (int du = -radius; du <= radius; ++du) {
                const cv::Point p(cx + du, cy + dv);
                if (p.x < 0 || p.y < 0 || p.x >= levelSource.width || p.y >= levelSource.height) continue;
                candidates.push_back({p, carried(level, p.x - x, p.y - y, 1, 1)});
            }
    }
    return candidates;
}

// Each pixel's candidates are evaluated in the list's order, each against the entry
// its predecessors left: a candidate's distance depends on its own entry alone, so
// pixels are independent of each other. Threads take shares of the pixels (in the
// order of their first candidate, about as many candidates in each), and a thread
// follows two pixels' candidates at a time, their distances counted side by side.
int offerCandidates(const PatchMatch& matcher, const cv::Mat& sourceFeatures, const cv::Mat& targetFeatures,
                    const std::vector<Candidate>& candidates, cv::Mat& field, cv::Mat& distances,
                    const cv::Mat& sourceOutcomes)
{
    const int h = matcher.halfPatch();
    const cv::Rect interior(h, h, field.cols - 2 * h, field.rows - 2 * h);
    CV_Assert(sourceOutcomes.empty() ||
              (sourceOutcomes.type() == CV_32SC4 && sourceOutcomes.size() == sourceFeatures.size()));
    const cv::Mat outcomes = sourceOutcomes.empty() ? matcher.sourceOutcomes(sourceFeatures) : sourceOutcomes;
    // Per pixel, its candidates as a chain in the list's order: the first of each
    // pixel in `firsts`, then next[i] after candidate i (-1 at the end).
    const int count = static_cast<int>(candidates.size());
    std::vector<int> next(count, -1), firsts;
    cv::Mat last(field.size(), CV_32S, cv::Scalar(-1));
    int interiorCount = 0;
    for (int i = 0; i < count; ++i) {
        const cv::Point& p = candidates[i].pixel;
        if (!interior.contains(p)) continue;
        ++interiorCount;
        int& previous = last.at<int>(p);
        if (previous >= 0)
            next[previous] = i;
        else
            firsts.push_back(i);
        previous = i;
    }
    // The threads' shares of the pixels (on the matcher's threads) hold about as many
    // candidates each.
    const std::int64_t pixels = static_cast<std::int64_t>(firsts.size());
    const int parts = static_cast<int>(std::max<std::int64_t>(
        1, std::min<std::int64_t>(matcher.options().threads, pixels / kOfferPixelsPerShare)));
    std::vector<std::int64_t> shareStart(parts + 1, pixels);
    shareStart[0] = 0;
    for (std::int64_t k = 0, seen = 0, part = 1; k < pixels && part < parts; ++k) {
        while (part < parts && seen * parts >= static_cast<std::int64_t>(interiorCount) * part)
            shareStart[part++] = k;
        for (int i = firsts[k]; i >= 0; i = next[i]) ++seen;
    }
    std::vector<int> replaced(parts, 0);
    const DistanceKernel::TargetMagnitudes magnitudes =
        DistanceKernel(matcher, matcher.decodedTests()).magnitudesOf(targetFeatures);
    runOnThreads(parts, [&](int part) {
        const std::int64_t end = shareStart[part + 1];
        DistanceKernel kernel(matcher, matcher.decodedTests());
        kernel.setTarget(targetFeatures, magnitudes);
        auto coeOf = [](const cv::Vec4f& e) {
            return PatchCoe{e[0], e[1], static_cast<int>(e[2]), static_cast<int>(e[3])};
        };
        // Counted here, and into replaced[] at the end: its counts lie side by side.
        int replacedHere = 0;
        // A pixel's next candidate to evaluate (those close to its entry are not), or -1.
        std::int64_t taken = shareStart[part];
        auto due = [&](int i) {
            for (;;) {
                for (; i >= 0; i = next[i])
                    if (!closeTo(field.at<cv::Vec4f>(candidates[i].pixel), candidates[i].entry)) return i;
                if (taken == end) return -1;
                i = firsts[taken++];
            }
        };
        auto settle = [&](int i, double cost) {
            const cv::Point& p = candidates[i].pixel;
            float& current = distances.at<float>(p);
            const float c = static_cast<float>(cost);
            if (c < current) {
                current = c;
                field.at<cv::Vec4f>(p) = candidates[i].entry;
                ++replacedHere;
            }
            return next[i];
        };
        int a = due(-1), b = due(-1);
        for (;;) {
            if (a < 0) std::swap(a, b);
            if (a < 0) break;
            const cv::Point& pa = candidates[a].pixel;
            if (b < 0) {
                kernel.setSourceOutcomes(outcomes, pa.x, pa.y);
                a = due(settle(a, kernel.distance(targetFeatures, coeOf(candidates[a].entry), 0)));
                b = due(-1);
                continue;
            }
            const cv::Point& pb = candidates[b].pixel;
            double first, second;
            kernel.distancesAt(outcomes, pa.x, pa.y, coeOf(candidates[a].entry), pb.x, pb.y,
                               coeOf(candidates[b].entry), targetFeatures, 0, first, second);
            a = due(settle(a, first));
            b = due(settle(b, second));
        }
        replaced[part] = replacedHere;
    });
    int total = 0;
    for (int r : replaced) total += r;
    return total;
}

}  // namespace brindle

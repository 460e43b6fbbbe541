// Fitted motion models and the windowed choice between them and the field's own
// matches (see motion_models.h).

#include "brindle/motion_models.h"

#include "brindle/densify.h"
#include "brindle/parameters.h"
#include "matcher/glibc_random.h"
#include "platform/parallel.h"

#include <opencv2/calib3d.hpp>
#include <opencv2/imgproc.hpp>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <utility>

namespace brindle {

namespace {

constexpr std::uint32_t kFitStream = 0x9e3779b9u;  // the fit's generator: the run's seed mixed with this
constexpr int kRefits = 6;                          // local optimisation rounds, at most: they end once the cost stops falling
constexpr int kFieldStep = 6;                       // the refit takes reliable matches on every sixth pixel
constexpr int kFieldThreshold = kSeedMask;          // with a mask above this, as the densification's seeds
constexpr double kFitNoise = 0.5;                   // pixels: the error of a good correspondence (keypoint or grid match)

// The similarity of a field entry at its source point, as a map.
cv::Matx33d similarityAt(const Correspondence& c)
{
    const double l0 = std::log(kMinScale), l1 = std::log(kMaxScale);
    const double s = std::exp(l0 + (l1 - l0) * static_cast<int>(c.scaleIndex) / kScales);
    const double a = static_cast<int>(c.angleIndex) * CV_PI / 180;
    const double A = s * std::cos(a), B = s * std::sin(a);
    // Offset (u, v) goes to (A u + B v, -B u + A v).
    return cv::Matx33d(A, B, c.target.x - A * c.source.x - B * c.source.y, -B, A,
                       c.target.y + B * c.source.x - A * c.source.y, 0, 0, 1);
}

bool apply(const cv::Matx33d& m, const cv::Point2f& p, double& x, double& y)
{
    const double w = m(2, 0) * p.x + m(2, 1) * p.y + m(2, 2);
    if (!(w > 1e-8)) return false;
    x = (m(0, 0) * p.x + m(0, 1) * p.y + m(0, 2)) / w;
    y = (m(1, 0) * p.x + m(1, 1) * p.y + m(1, 2)) / w;
    return true;
}

// The squared distance of a correspondence's target from where `m` maps its source;
// false where `m` sends the source behind the camera.
bool squaredError(const cv::Matx33d& m, const Correspondence& c, double& error)
{
    double x, y;
    if (!apply(m, c.source, x, y)) return false;
    const double dx = x - c.target.x, dy = y - c.target.y;
    error = dx * dx + dy * dy;
    return true;
}

// Indices of the active points that `m` maps within kInlierPixels.
std::vector<int> inliersOf(const cv::Matx33d& m, const std::vector<Correspondence>& points,
                           const std::vector<int>& active)
{
    const double limit = kInlierPixels * kInlierPixels;
    std::vector<int> inliers;
    double error;
    for (int i : active)
        if (squaredError(m, points[i], error) && error <= limit) inliers.push_back(i);
    return inliers;
}

// The truncated cost of `m` (truncatedCost) and how many active points it maps within
// kInlierPixels, in one pass.
void scoreOf(const cv::Matx33d& m, const std::vector<Correspondence>& points, const std::vector<int>& active,
             double& cost, int& inliers)
{
    const double limit = kInlierPixels * kInlierPixels;
    cost = 0;
    inliers = 0;
    // Most hypotheses are similarities: their w is exactly 1, and dividing by it
    // changes nothing, so their errors are found without the two divisions.
    if (m(2, 0) == 0 && m(2, 1) == 0 && m(2, 2) == 1) {
        for (int i : active) {
            const Correspondence& c = points[i];
            const double dx = m(0, 0) * c.source.x + m(0, 1) * c.source.y + m(0, 2) - c.target.x;
            const double dy = m(1, 0) * c.source.x + m(1, 1) * c.source.y + m(1, 2) - c.target.y;
            const double error = dx * dx + dy * dy;
            const bool inside = error <= limit;
            cost += inside ? error : limit;
            inliers += inside;
        }
        return;
    }
    double error;
    for (int i : active) {
        const bool inside = squaredError(m, points[i], error) && error <= limit;
        cost += inside ? error : limit;
        inliers += inside;
    }
}

// The cost of a model on the active points: each point's squared error, capped at
// kInlierPixels squared (the cost of a point the model does not explain). Unlike the
// count of inliers within that loose limit, it prefers, among models that explain the
// same points, the one that fits them closely: a rough hypothesis that catches one
// more stray match at the limit's edge must not win over the close fit without it.
double truncatedCost(const cv::Matx33d& m, const std::vector<Correspondence>& points, const std::vector<int>& active)
{
    double cost;
    int inliers;
    scoreOf(m, points, active, cost, inliers);
    return cost;
}

// A RANSAC hypothesis: the correspondences it is drawn from, its map and how it scores.
struct Hypothesis {
    std::vector<int> members;
    cv::Matx33d map;
    bool valid = false;
    double cost = HUGE_VAL;
    int inliers = 0;
};
constexpr int kHypothesesPerShare = 32;  // fewer hypotheses per thread are not worth starting one
constexpr int kGridPerShare = 1024;      // nor fewer grid pixels

// The mean source point (x, y) and target point (u, v) of the members.
struct Centroids {
    double x = 0, y = 0, u = 0, v = 0;
};

Centroids centroidsOf(const std::vector<Correspondence>& points, const std::vector<int>& members)
{
    Centroids c;
    for (int i : members) {
        c.x += points[i].source.x;
        c.y += points[i].source.y;
        c.u += points[i].target.x;
        c.v += points[i].target.y;
    }
    const double n = static_cast<double>(members.size());
    c.x /= n, c.y /= n, c.u /= n, c.v /= n;
    return c;
}

// Least-squares affinity through the points; false when they are degenerate.
bool fitAffine(const std::vector<Correspondence>& points, const std::vector<int>& members, cv::Matx33d& out)
{
    if (members.size() < 3) return false;
    // Centred normal equations, one 3 x 3 system per output coordinate.
    const Centroids c = centroidsOf(points, members);
    const double mx = c.x, my = c.y, mu = c.u, mv = c.v;
    cv::Matx22d N(0, 0, 0, 0);
    cv::Vec2d bu(0, 0), bv(0, 0);
    for (int i : members) {
        const double x = points[i].source.x - mx, y = points[i].source.y - my;
        const double u = points[i].target.x - mu, v = points[i].target.y - mv;
        N(0, 0) += x * x, N(0, 1) += x * y, N(1, 1) += y * y;
        bu[0] += x * u, bu[1] += y * u, bv[0] += x * v, bv[1] += y * v;
    }
    N(1, 0) = N(0, 1);
    const double det = N(0, 0) * N(1, 1) - N(0, 1) * N(0, 1);
    if (!(det > 1e-6 * (N(0, 0) + N(1, 1)) * (N(0, 0) + N(1, 1)) && det > 0)) return false;
    const cv::Matx22d inv = N.inv();
    const cv::Vec2d a = inv * bu, b = inv * bv;
    // A map that folds or shrinks or grows beyond the searched scales is no motion.
    const double jacobian = a[0] * b[1] - a[1] * b[0];
    if (!(jacobian >= kMinScale * kMinScale && jacobian <= kMaxScale * kMaxScale)) return false;
    out = cv::Matx33d(a[0], a[1], mu - a[0] * mx - a[1] * my, b[0], b[1], mv - b[0] * mx - b[1] * my, 0, 0, 1);
    return true;
}

// Least-squares similarity through the points (offset (u, v) to (a u + b v, -b u + a v),
// as a field entry maps it); false when they are degenerate.
bool fitSimilarity(const std::vector<Correspondence>& points, const std::vector<int>& members, cv::Matx33d& out)
{
    if (members.size() < 2) return false;
    const Centroids c = centroidsOf(points, members);
    const double mx = c.x, my = c.y, mu = c.u, mv = c.v;
    double spread = 0, along = 0, across = 0;
    for (int i : members) {
        const double x = points[i].source.x - mx, y = points[i].source.y - my;
        const double u = points[i].target.x - mu, v = points[i].target.y - mv;
        spread += x * x + y * y;
        along += x * u + y * v;
        across += y * u - x * v;
    }
    if (!(spread > 1e-6)) return false;
    const double a = along / spread, b = across / spread;
    const double jacobian = a * a + b * b;
    if (!(jacobian >= kMinScale * kMinScale && jacobian <= kMaxScale * kMaxScale)) return false;
    out = cv::Matx33d(a, b, mu - a * mx - b * my, -b, a, mv + b * mx - a * my, 0, 0, 1);
    return true;
}

// Sum of squared distances of the members' targets from the map's points.
double squaredResiduals(const cv::Matx33d& m, const std::vector<Correspondence>& points,
                        const std::vector<int>& members)
{
    double sum = 0, error;
    for (int i : members) {
        if (!squaredError(m, points[i], error)) return HUGE_VAL;
        sum += error;
    }
    return sum;
}

// Least-squares homography through the points (normalised DLT), then checked: it
// must keep the source image in front (positive w) with a scale in the searched range.
bool fitHomography(const std::vector<Correspondence>& points, const std::vector<int>& members,
                   const cv::Size& source, cv::Matx33d& out)
{
    if (members.size() < 4) return false;
    std::vector<cv::Point2f> from, to;
    for (int i : members) {
        from.push_back(points[i].source);
        to.push_back(points[i].target);
    }
    cv::Mat h = members.size() == 4 ? cv::getPerspectiveTransform(from, to) : cv::findHomography(from, to, 0);
    if (h.empty()) return false;
    cv::Matx33d m(h.ptr<double>());
    if (!(std::fabs(m(2, 2)) > 1e-12)) return false;
    m *= 1.0 / m(2, 2);
    const cv::Point2f corners[4] = {{0, 0},
                                    {static_cast<float>(source.width - 1), 0},
                                    {0, static_cast<float>(source.height - 1)},
                                    {static_cast<float>(source.width - 1), static_cast<float>(source.height - 1)}};
    for (const cv::Point2f& c : corners) {
        const double w = m(2, 0) * c.x + m(2, 1) * c.y + m(2, 2);
        if (!(w > 0.2 && w < 5)) return false;
        const cv::Vec4f e = predictedEntry(MotionModel{m, 0}, c.x, c.y);
        if (!std::isfinite(e[0]) || e[2] <= 0 || e[2] >= kScales - 1) return false;
    }
    out = m;
    return true;
}

// A match agrees with a model's entry when its position, scale and angle are close.
bool agrees(const cv::Vec4f& match, const cv::Vec4f& model)
{
    const int turn = std::abs(static_cast<int>(match[3]) - static_cast<int>(model[3])) % kAngles;
    return std::hypot(match[0] - model[0], match[1] - model[1]) <= kAgreePixels &&
           std::abs(static_cast<int>(match[2]) - static_cast<int>(model[2])) <= kAgreeScaleSteps &&
           std::min(turn, kAngles - turn) <= kAgreeDegrees;
}

bool spreadsWide(const std::vector<Correspondence>& points, const std::vector<int>& members, const cv::Size& source)
{
    float x0 = 1e30f, x1 = -1e30f, y0 = 1e30f, y1 = -1e30f;
    for (int i : members) {
        x0 = std::min(x0, points[i].source.x), x1 = std::max(x1, points[i].source.x);
        y0 = std::min(y0, points[i].source.y), y1 = std::max(y1, points[i].source.y);
    }
    return x1 - x0 >= kWideSpread * source.width && y1 - y0 >= kWideSpread * source.height;
}

// Whether the members' source points spread in two directions: the narrower principal
// spread at least kMinorSpread of the wider.
bool spreadsTwoWays(const std::vector<Correspondence>& points, const std::vector<int>& members)
{
    if (members.size() < 3) return false;
    const Centroids c = centroidsOf(points, members);
    double xx = 0, xy = 0, yy = 0;
    for (int i : members) {
        const double x = points[i].source.x - c.x, y = points[i].source.y - c.y;
        xx += x * x, xy += x * y, yy += y * y;
    }
    const double half = 0.5 * (xx + yy), gap = std::sqrt(0.25 * (xx - yy) * (xx - yy) + xy * xy);
    const double wider = half + gap, narrower = half - gap;
    return wider > 0 && narrower >= kMinorSpread * kMinorSpread * wider;
}

// The refit of a model's inliers: a similarity, an affinity where the inliers spread
// in two directions, or a homography where they are also enough and spread wide over
// the image, whichever explains them best for its
// parameters: the squared residuals in units of a good correspondence's noise, plus
// log(2n) per parameter (the Bayesian information criterion at a known noise). A few
// inliers on a small part would bend an affinity (or a homography) to their noise, and
// its shear and stretch throw the predictions off by pixels away from them; a plane
// seen in perspective pays for a homography many times over.
bool refitInliers(const std::vector<Correspondence>& points, const std::vector<int>& inliers, const cv::Size& source,
                  cv::Matx33d& out)
{
    const double coordinates = 2.0 * inliers.size();
    double bestScore = HUGE_VAL;
    auto consider = [&](bool fitted, const cv::Matx33d& model, int parameters) {
        if (!fitted) return;
        const double score = squaredResiduals(model, points, inliers) / (kFitNoise * kFitNoise) +
                             parameters * std::log(coordinates);
        if (score < bestScore) bestScore = score, out = model;
    };
    cv::Matx33d similarity, affine, homography;
    consider(fitSimilarity(points, inliers, similarity), similarity, 4);
    if (!spreadsTwoWays(points, inliers)) return bestScore < HUGE_VAL;
    consider(fitAffine(points, inliers, affine), affine, 6);
    if (static_cast<int>(inliers.size()) >= kMinSupport && spreadsWide(points, inliers, source))
        consider(fitHomography(points, inliers, source, homography), homography, 8);
    return bestScore < HUGE_VAL;
}

// Local optimisation: the hypothesis is replaced by the refit of its inliers, which is
// refitted again while that lowers the cost.
cv::Matx33d refine(cv::Matx33d model, double& cost, const std::vector<Correspondence>& points,
                   const std::vector<int>& active, const cv::Size& source)
{
    for (int round = 0; round < kRefits; ++round) {
        const std::vector<int> inliers = inliersOf(model, points, active);
        cv::Matx33d next;
        if (!refitInliers(points, inliers, source, next)) break;
        const double nextCost = truncatedCost(next, points, active);
        if (round > 0 && !(nextCost < cost)) break;
        model = next;
        cost = nextCost;
    }
    return model;
}

}  // namespace

std::vector<Correspondence> fieldCorrespondences(const cv::Mat& field, const cv::Mat& mask, int threshold,
                                                 int step, const cv::Size& target)
{
    std::vector<Correspondence> points;
    for (int y = step; y < field.rows - step; y += step)
        for (int x = step; x < field.cols - step; x += step) {
            if (mask.at<uchar>(y, x) <= threshold) continue;
            const cv::Vec4f& e = field.at<cv::Vec4f>(y, x);
            if (!(e[0] >= 0 && e[0] <= target.width - 1 && e[1] >= 0 && e[1] <= target.height - 1)) continue;
            points.push_back({cv::Point2f(static_cast<float>(x), static_cast<float>(y)), cv::Point2f(e[0], e[1]),
                              e[2], e[3]});
        }
    return points;
}

std::vector<Correspondence> keypointCorrespondences(const std::vector<KeypointMatch>& matches)
{
    std::vector<Correspondence> points;
    for (const KeypointMatch& m : matches) points.push_back({m.source, m.target, m.scaleIndex, m.angleIndex, true});
    return points;
}

std::vector<MotionModel> fitMotionModels(const std::vector<Correspondence>& points, const cv::Size& source,
                                         std::uint32_t seed, int threads)
{
    GlibcRandom random(seed ^ kFitStream);
    std::vector<MotionModel> models;
    std::vector<int> active(points.size());
    for (size_t i = 0; i < points.size(); ++i) active[i] = static_cast<int>(i);

    const int fewest = std::min(kMinSupport, kMinKeypointSupport);
    while (static_cast<int>(models.size()) < kMaxModels && static_cast<int>(active.size()) >= fewest) {
        // The hypotheses, drawn in order: single correspondences, then four at a time.
        const int n = static_cast<int>(active.size());
        std::vector<Hypothesis> hypotheses(kPointHypotheses + kHomographyHypotheses);
        for (int k = 0; k < kPointHypotheses; ++k) hypotheses[k].members = {active[random.next() % n]};
        for (int k = kPointHypotheses; k < kPointHypotheses + kHomographyHypotheses; ++k) {
            std::vector<int>& sample = hypotheses[k].members;
            while (sample.size() < 4) {
                const int i = active[random.next() % n];
                if (std::find(sample.begin(), sample.end(), i) == sample.end()) sample.push_back(i);
            }
        }
        // Each one's map and cost stand alone: on the threads. Then the best in order,
        // each that beats the best so far refined, as one at a time would. The first
        // one refined is the first that can be (any beats no best at all): the calling
        // thread scores from the front until it meets it and refines it while the
        // others score the rest from the back (a refinement stands alone too).
        const int count = static_cast<int>(hypotheses.size());
        const int parts = std::max(1, std::min(threads, count / kHypothesesPerShare));
        auto score = [&](Hypothesis& h) {
            h.valid = h.members.size() == 1 ? (h.map = similarityAt(points[h.members[0]]), true)
                                            : fitHomography(points, h.members, source, h.map);
            if (h.valid) scoreOf(h.map, points, active, h.cost, h.inliers);
        };
        cv::Matx33d best;
        double bestCost = HUGE_VAL;
        auto refinable = [&](const Hypothesis& h) { return h.valid && h.cost < bestCost && h.inliers >= 3; };
        int first = -1;
        cv::Matx33d firstRefined;
        double firstCost = HUGE_VAL;
        std::vector<std::atomic<bool>> claimed(count);
        std::atomic<int> back{count};
        runOnThreads(parts, [&](int t) {
            if (t > 0) {
                for (int k = back.fetch_sub(1) - 1; k >= 0 && !claimed[k].exchange(true); k = back.fetch_sub(1) - 1)
                    score(hypotheses[k]);
                return;
            }
            for (int k = 0; k < count && !claimed[k].exchange(true); ++k) {
                Hypothesis& h = hypotheses[k];
                score(h);
                if (first >= 0 || !refinable(h)) continue;
                first = k;
                firstCost = h.cost;
                firstRefined = refine(h.map, firstCost, points, active, source);
            }
        });
        for (int k = 0; k < count; ++k) {
            const Hypothesis& h = hypotheses[k];
            if (!refinable(h)) continue;
            double cost = k == first ? firstCost : h.cost;
            const cv::Matx33d refined = k == first ? firstRefined : refine(h.map, cost, points, active, source);
            if (cost < bestCost) {
                best = refined;
                bestCost = cost;
            }
        }
        if (!(bestCost < HUGE_VAL)) break;
        const std::vector<int> taken = inliersOf(best, points, active);
        const int support = static_cast<int>(taken.size());
        const int keypoints = static_cast<int>(
            std::count_if(taken.begin(), taken.end(), [&](int i) { return points[i].keypoint; }));
        if (support < kMinSupport && keypoints < kMinKeypointSupport) break;
        models.push_back({best, support, keypoints});
        std::vector<int> rest;
        std::set_difference(active.begin(), active.end(), taken.begin(), taken.end(), std::back_inserter(rest));
        active.swap(rest);
    }
    return models;
}

cv::Vec4f predictedEntry(const MotionModel& model, double x, double y)
{
    const cv::Matx33d& m = model.map;
    const double w = m(2, 0) * x + m(2, 1) * y + m(2, 2);
    const double tx = (m(0, 0) * x + m(0, 1) * y + m(0, 2)) / w;
    const double ty = (m(1, 0) * x + m(1, 1) * y + m(1, 2)) / w;
    // Jacobian, and the similarity closest to it: A = s cos, B = s sin.
    const double a = (m(0, 0) - tx * m(2, 0)) / w, b = (m(0, 1) - tx * m(2, 1)) / w;
    const double c = (m(1, 0) - ty * m(2, 0)) / w, d = (m(1, 1) - ty * m(2, 1)) / w;
    const double scale = std::sqrt(std::fabs(a * d - b * c));
    const double degrees = std::atan2(b - c, a + d) * 180 / CV_PI;
    return cv::Vec4f(static_cast<float>(tx), static_cast<float>(ty), scaleIndexOf(scale), angleIndexOf(degrees));
}

std::vector<Candidate> modelCandidates(const std::vector<MotionModel>& models, const cv::Size& fullSource,
                                       const cv::Size& fullTarget, const cv::Size& levelSource,
                                       const cv::Size& levelTarget, int step, int threads)
{
    const LevelFactors f = levelFactors(fullSource, fullTarget, levelSource, levelTarget);
    const double fx = f.sourceX, fy = f.sourceY, gx = f.targetX, gy = f.targetY;
    const int columns = (levelSource.width + step - 1) / step, rows = (levelSource.height + step - 1) / step;
    // Model by model, row by row, each candidate in its place: rows on the threads.
    std::vector<Candidate> candidates(models.size() * rows * columns);
    const std::int64_t lines = static_cast<std::int64_t>(models.size()) * rows;
    const int parts = static_cast<int>(
        std::max<std::int64_t>(1, std::min<std::int64_t>(threads, lines * columns / kGridPerShare)));
    runOnShares(parts, lines, [&](int, std::int64_t begin, std::int64_t end) {
        for (std::int64_t line = begin; line < end; ++line) {
            const MotionModel& model = models[line / rows];
            const int y = static_cast<int>(line % rows) * step;
            Candidate* out = &candidates[line * columns];
            for (int x = 0; x < levelSource.width; x += step) {
                cv::Vec4f e = predictedEntry(model, (x + 0.5) / fx - 0.5, (y + 0.5) / fy - 0.5);
                e[0] = static_cast<float>((e[0] + 0.5) * gx - 0.5);
                e[1] = static_cast<float>((e[1] + 0.5) * gy - 0.5);
                *out++ = {cv::Point(x, y), e};
            }
        }
    });
    return candidates;
}

Adoption adoptModels(const std::vector<MotionModel>& models, const cv::Mat& field, const cv::Mat& distances,
                     const cv::Mat& mask, const std::vector<cv::Point>& grid, const cv::Size& target,
                     const GridDistances& distancesOf, int threads)
{
    // The copies that the adoption writes into (some megabytes), made on a thread of
    // their own while the reliable matches are counted.
    Adoption out;
    cv::Mat candidateField;
    auto copy = [&] {
        out.field = field.clone();
        out.distances = distances.clone();
        out.mask = mask.clone();
        candidateField = field.clone();
    };
    if (models.empty() || grid.size() < 2) {
        copy();
        return out;
    }
    // The grid as a lattice.
    const int x0 = grid.front().x, y0 = grid.front().y;
    const int step = grid[1].y == y0 ? grid[1].x - x0 : 1;
    const int cols = (grid.back().x - x0) / step + 1, rows = (grid.back().y - y0) / step + 1;
    auto cell = [&](const cv::Point& p) { return cv::Point((p.x - x0) / step, (p.y - y0) / step); };
    auto inside = [&](const cv::Vec4f& e) {
        return e[0] >= 0 && e[0] <= target.width - 1 && e[1] >= 0 && e[1] <= target.height - 1;
    };
    const int wide = std::max(kChoiceRadius, std::max(rows, cols) / kWideDivisor);
    auto windowSum = [&](const cv::Mat& values, int radius) {
        cv::Mat sums;
        cv::boxFilter(values, sums, CV_32F, cv::Size(2 * radius + 1, 2 * radius + 1), cv::Point(-1, -1), false,
                      cv::BORDER_CONSTANT);
        return sums;
    };

    // The reliable matches on the grid, and the median of their distances.
    cv::Mat reliable(rows, cols, CV_32F, cv::Scalar(0)), reliableNear, reliableWide;
    std::vector<float> reliableCosts;
    float median = 0;
    auto countReliable = [&] {
        for (const cv::Point& p : grid)
            if (mask.at<uchar>(p) > kSeedMask && inside(field.at<cv::Vec4f>(p))) {
                reliable.at<float>(cell(p)) = 1;
                reliableCosts.push_back(distances.at<float>(p));
            }
        if (!reliableCosts.empty()) {
            std::nth_element(reliableCosts.begin(), reliableCosts.begin() + reliableCosts.size() / 2,
                             reliableCosts.end());
            median = reliableCosts[reliableCosts.size() / 2];
        }
        reliableNear = windowSum(reliable, kChoiceRadius);
        reliableWide = windowSum(reliable, wide);
    };
    runSideBySide(threads, {countReliable, copy});

    // Each model's support: the reliable matches it predicts within kAgreePixels,
    // counted over the window and over the wide window. Each model stands alone, and so
    // does each grid pixel: the models on the threads where there are enough of them,
    // else shares of the grid.
    const size_t M = models.size();
    std::vector<cv::Mat> supportNear(M), supportWide(M);
    const std::int64_t count = static_cast<std::int64_t>(grid.size());
    const int modelParts = static_cast<int>(std::min<size_t>(std::max(threads, 1), M));
    const bool byModels = modelParts == threads;
    const int gridParts = byModels ? 1
                                   : static_cast<int>(std::max<std::int64_t>(
                                         1, std::min<std::int64_t>(threads, count / kGridPerShare)));
    auto agreement = [&](size_t m, cv::Mat& agree, std::int64_t begin, std::int64_t end) {
        for (std::int64_t i = begin; i < end; ++i) {
            const cv::Point& p = grid[i];
            if (reliable.at<float>(cell(p)) == 0) continue;
            // A vote is for the position: where a plane recedes, its strong, uneven
            // shrinking makes the search's nearest similarity differ from the one closest
            // to the model's Jacobian, at the right position all the same.
            const cv::Vec4f e = field.at<cv::Vec4f>(p), q = predictedEntry(models[m], p.x, p.y);
            agree.at<float>(cell(p)) = std::hypot(e[0] - q[0], e[1] - q[1]) <= kAgreePixels ? 1.0f : 0.0f;
        }
    };
    auto support = [&](size_t m) {
        cv::Mat agree(rows, cols, CV_32F, cv::Scalar(0));
        runOnShares(gridParts, count,
                    [&](int, std::int64_t begin, std::int64_t end) { agreement(m, agree, begin, end); });
        supportNear[m] = windowSum(agree, kChoiceRadius);
        supportWide[m] = windowSum(agree, wide);
    };
    if (byModels)
        runOnShares(modelParts, static_cast<std::int64_t>(M), [&](int, std::int64_t begin, std::int64_t end) {
            for (std::int64_t m = begin; m < end; ++m) support(static_cast<size_t>(m));
        });
    else
        for (size_t m = 0; m < M; ++m) support(m);

    // Per grid pixel, the model most of the surrounding reliable matches agree with,
    // when they are a clear majority; a pixel whose own reliable match agrees with it
    // just becomes a sure seed, the others are candidates for the model's entry.
    // Where too few reliable matches are around to judge, or they hold no clear
    // majority (on repeated structure the wrong ones, each a period off, split among
    // the true motion and models fitted to their shifts), the best supported model that
    // enough keypoint matches hold is the one offered, against the pixel's own match.
    int strong = -1;
    for (size_t m = 0; m < M && strong < 0; ++m)
        if (models[m].keypointSupport >= kMinKeypointSupport) strong = static_cast<int>(m);
    // Each grid pixel's choice stands alone too: shares of the grid on the threads, their
    // pixels left to the images joined in the grid's order.
    struct Choices {
        std::vector<cv::Point> pending;
        std::vector<char> judged;
        int adopted = 0;
    };
    const int choiceParts = static_cast<int>(
        std::max<std::int64_t>(1, std::min<std::int64_t>(threads, count / kGridPerShare)));
    std::vector<Choices> shares(choiceParts);
    runOnShares(choiceParts, count, [&](int part, std::int64_t begin, std::int64_t end) {
        // Filled here and handed over at the end: the shares' records lie side by side.
        Choices choices;
        for (std::int64_t i = begin; i < end; ++i) {
            const cv::Point& p = grid[i];
            const cv::Point c = cell(p);
            const bool near = reliableNear.at<float>(c) >= kMinWindowReliable;
            const std::vector<cv::Mat>& support = near ? supportNear : supportWide;
            const float around = near ? reliableNear.at<float>(c) : reliableWide.at<float>(c);
            int chosen = -1;
            float most = 0;
            for (size_t m = 0; m < M; ++m)
                if (support[m].at<float>(c) > most) most = support[m].at<float>(c), chosen = static_cast<int>(m);
            const bool judged = around >= kMinWindowReliable && most >= kMajority * around;
            if (!judged) chosen = strong;
            if (chosen < 0) continue;
            const cv::Vec4f e = predictedEntry(models[chosen], p.x, p.y);
            if (!inside(e)) continue;
            const cv::Vec4f& o = field.at<cv::Vec4f>(p);
            if (reliable.at<float>(c) > 0 && agrees(o, e)) {
                out.mask.at<uchar>(p) = 255;
                ++choices.adopted;
                continue;
            }
            candidateField.at<cv::Vec4f>(p) = e;
            choices.pending.push_back(p);
            choices.judged.push_back(judged);
        }
        shares[part] = std::move(choices);
    });
    std::vector<cv::Point> pending;
    std::vector<char> pendingJudged;
    for (const Choices& choices : shares) {
        pending.insert(pending.end(), choices.pending.begin(), choices.pending.end());
        pendingJudged.insert(pendingJudged.end(), choices.judged.begin(), choices.judged.end());
        out.adopted += choices.adopted;
    }

    // The images decide for the others: a model's entry replaces a reliable match (or,
    // where nothing judged it, any match) when it costs at most kChoiceTolerance more
    // (ties go to the model, which the surrounding matches support), and fills an
    // unreliable pixel when it costs at most kUnreliableFactor times the median
    // reliable distance.
    const std::vector<float> costs = distancesOf(candidateField, pending);
    for (size_t i = 0; i < pending.size(); ++i) {
        const cv::Point& p = pending[i];
        const float own = distances.at<float>(p), cost = costs[i];
        const bool againstOwn = !pendingJudged[i] || reliable.at<float>(cell(p)) > 0;
        const bool fits = againstOwn ? cost <= own + kChoiceTolerance : cost <= kUnreliableFactor * median;
        if (!fits) continue;
        out.field.at<cv::Vec4f>(p) = candidateField.at<cv::Vec4f>(p);
        // Counts as a typical reliable match.
        out.distances.at<float>(p) = reliableCosts.empty() ? cost : std::min(cost, median);
        out.mask.at<uchar>(p) = 255;
        ++out.adopted;
    }
    return out;
}

GeometricEvidence::GeometricEvidence(const cv::Mat& source, const cv::Mat& target, std::uint32_t seed, int threads)
    : source_(source.size()), target_(target.size()), seed_(seed), threads_(threads),
      keypoints_(matchKeypoints(source, target, threads))
{
    models_ = fitMotionModels(keypointCorrespondences(keypoints_), source_, seed_, threads_);
}

void GeometricEvidence::offer(bool coarsest, const PatchMatch& matcher, const cv::Mat& sourceFeatures,
                              const cv::Mat& targetFeatures, cv::Mat& field, cv::Mat& distances,
                              const cv::Mat& sourceOutcomes) const
{
    const cv::Size levelSource = sourceFeatures.size(), levelTarget = targetFeatures.size();
    std::vector<Candidate> candidates =
        keypointCandidates(keypoints_, source_, target_, levelSource, levelTarget, coarsest ? 0 : kProposalRadius);
    if (!coarsest) {
        const std::vector<Candidate> predicted =
            modelCandidates(models_, source_, target_, levelSource, levelTarget, kModelGridStep, threads_);
        candidates.insert(candidates.end(), predicted.begin(), predicted.end());
    }
    offerCandidates(matcher, sourceFeatures, targetFeatures, candidates, field, distances, sourceOutcomes);
}

Adoption GeometricEvidence::adopt(const cv::Mat& field, const cv::Mat& distances, const cv::Mat& mask,
                                  const std::vector<cv::Point>& grid, const GridDistances& distancesOf)
{
    std::vector<Correspondence> points = keypointCorrespondences(keypoints_);
    const std::vector<Correspondence> reliable = fieldCorrespondences(field, mask, kFieldThreshold, kFieldStep, target_);
    points.insert(points.end(), reliable.begin(), reliable.end());
    models_ = fitMotionModels(points, source_, seed_, threads_);
    return adoptModels(models_, field, distances, mask, grid, target_, distancesOf, threads_);
}

}  // namespace brindle

// The search: a random start field, its distances, and the PatchMatch passes.
//
// A pass visits every interior pixel once and tries, in order, the match of the
// horizontal neighbour visited just before (carried one pixel along that match's
// rotated and scaled axes), the same for the vertical neighbour, and then random
// candidates in windows of shrinking radius around the current best match, in
// position, scale and angle at once. The random search runs only where the
// source's edge strength exceeds the caller's threshold. Passes alternate their
// scan direction, so matches flow from every side. A candidate replaces the current
// match only when it is strictly better; its count stops as soon as it is known not
// to beat the current cost, so a losing candidate, or one that ties, stops early.
//
// Speed: the source outcomes of the binary tests are computed once per call for
// every pixel, and a propagated candidate that comes back unchanged in a later pass
// (its neighbour's match was not replaced) takes its distance from the count it had
// last time (see RememberedCount) instead of being evaluated again; on a converged
// field most are. Where the kernel counts pairs (DistanceKernel::countsPairs), the
// random candidates are counted two at a time, side by side: the second's numbers are
// drawn before the first is known, and when the first wins, which it rarely does, the
// second is made again from the same numbers around the new match. The distances of a whole
// field are counted two pixels at a time. The candidates, their order and every
// random draw are those of the straightforward search.
//
// Threads, with the same bits: within a pass a pixel reads only its own state and
// that of the two pixels visited just before it, (x + dx, y) in its own row and
// (x, y + dy) in the row before. The rows therefore advance as a wavefront: thread t
// of T takes the rows t, t + T, ... of the scan and goes along its row only as far as
// the row before has got (published every kBlock pixels); a pass ends for all before
// the next begins. The random draws are the other order to keep. A pixel draws a
// fixed count of numbers when its random search runs, and whether it runs (its
// distance before the pass is not 0, its edge passes the threshold) is known when
// its row begins, as only the pixel itself changes its distance. So each row, in scan
// order, takes the generator from the row before, draws all its pixels' numbers into
// its thread's buffer and hands the generator on; its pixels then read them in turn.
// Every pixel gets the numbers the one-thread search gives it, and the generator ends
// where that search leaves it. computeANND shares the rows between the threads.

#include "matcher/patch_match.h"

#include "matcher/patch_distance.h"
#include "platform/parallel.h"

#include <opencv2/imgproc.hpp>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdint>
#include <vector>

namespace brindle {

namespace {
constexpr std::int64_t kPixelsPerShare = 1024;  // fewer pixels per thread are not worth starting one
constexpr std::int64_t kPixelsPerClaim = 256;   // a thread's turn at the pixels of distancesAt
}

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

cv::Mat PatchMatch::sourceOutcomes(const cv::Mat& source) const
{
    cv::Mat outcomes;
    DistanceKernel(*this, decodedTests()).computeSourceOutcomes(source, outcomes, options_.threads);
    return outcomes;
}

void PatchMatch::computeANND(const cv::Mat& source, const cv::Mat& target, const cv::Mat& field,
                             cv::Mat& distances) const
{
    computeANND(source, target, field, distances, sourceOutcomes(source));
}

void PatchMatch::computeANND(const cv::Mat& source, const cv::Mat& target, const cv::Mat& field, cv::Mat& distances,
                             const cv::Mat& outcomes) const
{
    CV_Assert(outcomes.type() == CV_32SC4 && outcomes.size() == source.size());
    distances = cv::Mat::zeros(source.rows, source.cols, CV_32F);
    const int h = halfPatch();
    const int rows = std::max(0, source.rows - 2 * h);
    const int threads = std::max(1, std::min(options_.threads, rows));
    // Each pixel's distance stands alone: every thread takes a band of rows, in order
    // to keep the reads close together.
    const DistanceKernel::TargetMagnitudes magnitudes = DistanceKernel(*this, decodedTests()).magnitudesOf(target);
    runOnShares(threads, rows, [&](int, std::int64_t begin, std::int64_t end) {
        DistanceKernel kernel(*this, decodedTests());
        kernel.setTarget(target, magnitudes);
        for (int y = h + static_cast<int>(begin); y < h + end; ++y) {
            float* out = distances.ptr<float>(y);
            // Two pixels at a time, counted side by side.
            int x = h;
            for (; x + 1 < source.cols - h; x += 2) {
                double first, second;
                kernel.distancesAt(outcomes, x, y, readEntry(field, x, y), x + 1, y, readEntry(field, x + 1, y),
                                   target, 0, first, second);
                out[x] = static_cast<float>(first);
                out[x + 1] = static_cast<float>(second);
            }
            for (; x < source.cols - h; ++x) {
                kernel.setSourceOutcomes(outcomes, x, y);
                out[x] = static_cast<float>(kernel.distance(target, readEntry(field, x, y), 0));
            }
        }
    });
}

std::vector<float> PatchMatch::distancesAt(const cv::Mat& source, const cv::Mat& target, const cv::Mat& field,
                                           const std::vector<cv::Point>& pixels) const
{
    std::vector<float> distances(pixels.size());
    const std::int64_t count = static_cast<std::int64_t>(pixels.size());
    // Each pixel's distance stands alone; a thread takes a share of them, when there
    // are enough to be worth one.
    const int threads = static_cast<int>(std::max<std::int64_t>(
        1, std::min<std::int64_t>(options_.threads, count / kPixelsPerShare)));
    const DistanceKernel::TargetMagnitudes magnitudes = DistanceKernel(*this, decodedTests()).magnitudesOf(target);
    runOnShares(threads, count, [&](int, std::int64_t begin, std::int64_t end) {
        DistanceKernel kernel(*this, decodedTests());
        kernel.setTarget(target, magnitudes);
        const int h = halfPatch();
        for (std::int64_t i = begin; i < end; ++i) {
            const cv::Point& p = pixels[i];
            CV_Assert(p.x >= h && p.x < source.cols - h && p.y >= h && p.y < source.rows - h);
            kernel.setSource(source, p.x, p.y);
            distances[i] = static_cast<float>(kernel.distance(target, readEntry(field, p.x, p.y), 0));
        }
    });
    return distances;
}

std::vector<float> PatchMatch::distancesAt(const cv::Mat& source, const cv::Mat& target, const cv::Mat& field,
                                           const std::vector<cv::Point>& pixels, const cv::Mat& outcomes) const
{
    CV_Assert(outcomes.type() == CV_32SC4 && outcomes.size() == source.size());
    std::vector<float> distances(pixels.size());
    const std::int64_t count = static_cast<std::int64_t>(pixels.size());
    const int threads = static_cast<int>(std::max<std::int64_t>(
        1, std::min<std::int64_t>(options_.threads, count / kPixelsPerShare)));
    const int h = halfPatch();
    for (const cv::Point& p : pixels) CV_Assert(p.x >= h && p.x < source.cols - h && p.y >= h && p.y < source.rows - h);
    const DistanceKernel::TargetMagnitudes magnitudes = DistanceKernel(*this, decodedTests()).magnitudesOf(target);
    // The threads claim runs of pixels in turn rather than taking fixed shares: how long
    // a distance takes depends on its patches (an early exit, the footprint), and whole
    // areas of an image cost more than others.
    RunsInTurn inTurn(count, kPixelsPerClaim);
    runOnThreads(threads, [&](int) {
        DistanceKernel kernel(*this, decodedTests());
        kernel.setTarget(target, magnitudes);
        for (std::int64_t begin, end; inTurn.claim(begin, end);) {
            // Two pixels at a time, counted side by side.
            std::int64_t i = begin;
            for (; i + 1 < end; i += 2) {
                const cv::Point &a = pixels[i], &b = pixels[i + 1];
                double first, second;
                kernel.distancesAt(outcomes, a.x, a.y, readEntry(field, a.x, a.y), b.x, b.y,
                                   readEntry(field, b.x, b.y), target, 0, first, second);
                distances[i] = static_cast<float>(first);
                distances[i + 1] = static_cast<float>(second);
            }
            for (; i < end; ++i) {
                kernel.setSourceOutcomes(outcomes, pixels[i].x, pixels[i].y);
                distances[i] =
                    static_cast<float>(kernel.distance(target, readEntry(field, pixels[i].x, pixels[i].y), 0));
            }
        }
    });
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
// pixel's limit (DistanceKernel::limitToBeat), which never grows; whether it beats
// the cost then follows from what the count was: an exact count k gives limit + 1 (no
// better than the cost) when k passes the limit, else min(85, k); a count known only
// to have reached k (it stopped early at a larger limit) gives limit + 1 as long as
// k passes it.
struct RememberedCount {
    enum Kind : std::int8_t { kNone, kExact, kAtLeast, kOutside };
    std::uint32_t neighbourChanges = 0;  // how often the neighbour's match had been replaced
    std::int16_t count = 0;
    Kind kind = kNone;
};

// The order of one pass: columns and rows in visiting order, and the side of the two
// neighbours visited before a pixel, (x + dx, y) and (x, y + dy).
struct Scan {
    int dx, dy;
    int xStart, xStep, yStart, yStep;
    int columns, rows;
};

Scan scanOfPass(int pass, int W, int H, int h)
{
    const int mode = pass % 4;
    const bool colsForward = (mode == 0 || mode == 2);
    const bool rowsForward = (mode == 0 || mode == 3);
    Scan s;
    s.dx = colsForward ? -1 : 1;
    s.dy = rowsForward ? -1 : 1;
    s.xStart = colsForward ? h : W - h - 1;
    s.yStart = rowsForward ? h : H - h - 1;
    s.xStep = colsForward ? 1 : -1;
    s.yStep = rowsForward ? 1 : -1;
    s.columns = W - 2 * h;
    s.rows = H - 2 * h;
    return s;
}

// The state of one search call, and the visit of a stretch of a row, which every
// thread runs on its rows.
class SearchPasses {
public:
    SearchPasses(const PatchMatch& matcher, const cv::Mat& source, const cv::Mat& target, cv::Mat& field,
                 cv::Mat& distances, float edgeThre, const cv::Mat& outcomes)
        : options_(matcher.options()), target_(target), field_(field), distances_(distances),
          direction_(cv::Mat::zeros(source.rows, source.cols, CV_8U)), edges_(edgeStrength(source)),
          outcomes_(outcomes), edgeThre_(edgeThre), W_(source.cols), H_(source.rows),
          scales_(matcher.table().scaleData()), angles_(matcher.table().angleData()),
          changes_(static_cast<size_t>(source.cols) * source.rows, 0),
          remembered_(static_cast<size_t>(source.cols) * source.rows * 4),
          magnitudes_(DistanceKernel(matcher, matcher.decodedTests()).magnitudesOf(target))
    {
        CV_Assert(outcomes.type() == CV_32SC4 && outcomes.size() == source.size());
        // The shrinking windows of the random search, the same at every pixel, once
        // for each of their candidates.
        const int maxRadius = options_.maxRadius;
        for (int w = maxRadius; w > options_.minRadius; w = roundHalfUp(w * options_.radiusRatio))
            for (int k = 0; k < options_.samplesPerRadius; ++k)
                windows_.push_back({w, (options_.scales * w / maxRadius) / 2, (options_.angles * w / maxRadius) / 2});
    }

    const cv::Mat& direction() const { return direction_; }

    // A kernel for this search's target.
    void prepare(DistanceKernel& kernel) const { kernel.setTarget(target_, magnitudes_); }

    // The numbers a pixel draws when its random search runs: four per candidate.
    int drawsPerSearch() const { return 4 * static_cast<int>(windows_.size()); }

    // Whether the pixel's random search runs in the pass about to begin at it.
    bool searchesRandomly(int x, int y) const
    {
        return distances_.ptr<float>(y)[x] != 0 && static_cast<float>(edges_.ptr<uchar>(y)[x]) > edgeThre_;
    }

    // Visits the pixels xi = begin .. end - 1 of scan row y, in order; `draw()` gives
    // the random numbers in the generator's order.
    template <class Draw>
    void visitRow(DistanceKernel& kernel, const Scan& scan, int y, int begin, int end, Draw& draw);

private:
    const MatcherOptions& options_;
    const cv::Mat& target_;
    cv::Mat& field_;
    cv::Mat& distances_;
    cv::Mat direction_;
    const cv::Mat edges_;
    const cv::Mat outcomes_;
    const float edgeThre_;
    const int W_, H_;
    // The step terms of a match, as transformPatch gives them: A = cos * s, B = sin * s.
    const float* scales_;
    const float* angles_;
    std::vector<SearchWindow> windows_;  // per random candidate, in order
    // Per pixel, how often its match was replaced, and the last candidate carried
    // to it from each of its four neighbours.
    std::vector<std::uint32_t> changes_;
    std::vector<RememberedCount> remembered_;
    DistanceKernel::TargetMagnitudes magnitudes_;  // found once for the threads' kernels
};

template <class Draw>
void SearchPasses::visitRow(DistanceKernel& kernel, const Scan& scan, int y, int begin, int end, Draw& draw)
{
    const cv::Mat& field = field_;
    const cv::Mat& target = target_;
    const int W = W_, H = H_;
    const int tw = target.cols, th = target.rows;
    const int dx = scan.dx, dy = scan.dy;
    const int nScales = options_.scales, nAngles = options_.angles;
    auto axisSteps = [&](const PatchCoe& m) {
        const double s = scales_[m.scaleIndex];
        return AxisSteps{static_cast<double>(angles_[2 * m.angleIndex]) * s,
                         static_cast<double>(angles_[2 * m.angleIndex + 1]) * s};
    };
    float* fieldRow = field_.ptr<float>(y);
    float* distanceRow = distances_.ptr<float>(y);
    uchar* directionRow = direction_.ptr<uchar>(y);
    const uchar* edgeRow = edges_.ptr<uchar>(y);
    std::uint32_t* changes = changes_.data();
    // The horizontal neighbour is the pixel visited just before: its entry as the
    // field holds it, and its count of replacements, are carried over from its visit
    // rather than read back from where they were just stored.
    bool carried = false;
    PatchCoe carriedEntry{};
    std::uint32_t carriedChanges = 0;
    for (int xi = begin, x = scan.xStart + begin * scan.xStep; xi < end; ++xi, x += scan.xStep) {
        PatchCoe bestCoe = readEntry(field, x, y);
        double cost = distanceRow[x];
        if (cost == 0) {
            carried = false;
            continue;
        }
        // The counts' exit while the cost stands: a candidate only has to be known
        // not to beat it.
        int limit = DistanceKernel::limitToBeat(cost);
        uchar code = directionRow[x];
        kernel.setSourceOutcomes(outcomes_, x, y);

        bool replaced = false;
        auto consider = [&](const PatchCoe& candidate, double distance, uchar newCode) {
            const double c = distance;
            if (c < cost) {
                bestCoe = candidate;
                cost = c;
                limit = DistanceKernel::limitToBeat(c);
                code = newCode;
                replaced = true;
            }
        };
        auto propagate = [&](const PatchCoe& candidate, RememberedCount& last, std::uint32_t neighbourChanges,
                             uchar newCode) {
            // One branch for the four tests (| rather than ||): which of them decides
            // is hard to foretell.
            const bool away = (std::fabs(candidate.x - bestCoe.x) > 1) | (std::fabs(candidate.y - bestCoe.y) > 1) |
                              (candidate.scaleIndex != bestCoe.scaleIndex) |
                              (candidate.angleIndex != bestCoe.angleIndex);
            if (!away) return;
            if (last.kind != RememberedCount::kNone && last.neighbourChanges == neighbourChanges) {
                if (last.kind == RememberedCount::kOutside) return consider(candidate, DistancePlan::kTests, newCode);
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
        RememberedCount* lastHere = &remembered_[here * 4];
        if (x + dx < W) {
            const PatchCoe n = carried ? carriedEntry : readEntry(field, x + dx, y);
            const AxisSteps a = axisSteps(n);
            propagate(PatchCoe{n.x - a.A * dx, n.y + a.B * dx, n.scaleIndex, n.angleIndex}, lastHere[dx < 0 ? 0 : 1],
                      carried ? carriedChanges : changes[here + dx], 1);
        }
        if (y + dy < H) {
            const PatchCoe n = readEntry(field, x, y + dy);
            const AxisSteps a = axisSteps(n);
            propagate(PatchCoe{n.x - a.B * dy, n.y - a.A * dy, n.scaleIndex, n.angleIndex}, lastHere[dy < 0 ? 2 : 3],
                      changes[here + dy * W], 2);
        }

        if (static_cast<float>(edgeRow[x]) > edgeThre_) {
            // The candidate of window `window` from its four numbers, around the
            // current best match.
            auto candidateOf = [&](const SearchWindow& window, const int* numbers) {
                const int w = window.radius;
                const int xmin = static_cast<int>(std::max(bestCoe.x - w, 0.0));
                const int xmax = static_cast<int>(std::min(bestCoe.x + w + 1, tw - 1.0));
                const int ymin = static_cast<int>(std::max(bestCoe.y - w, 0.0));
                const int ymax = static_cast<int>(std::min(bestCoe.y + w + 1, th - 1.0));
                const int smin = std::max(bestCoe.scaleIndex - window.scaleRange, 0);
                const int smax = std::min(bestCoe.scaleIndex + window.scaleRange + 1, nScales);
                const int amin = std::max(bestCoe.angleIndex - window.angleRange, 0);
                const int amax = std::min(bestCoe.angleIndex + window.angleRange + 1, nAngles);
                PatchCoe c;
                c.x = std::min(xmin + numbers[0] % (xmax - xmin), tw - 1);
                c.y = std::min(ymin + numbers[1] % (ymax - ymin), th - 1);
                c.scaleIndex = std::min(smin + numbers[2] % (smax - smin), nScales - 1);
                c.angleIndex = std::min(amin + numbers[3] % (amax - amin), nAngles - 1);
                return c;
            };
            auto isBest = [&](const PatchCoe& c) {
                return c.x == bestCoe.x && c.y == bestCoe.y && c.scaleIndex == bestCoe.scaleIndex &&
                       c.angleIndex == bestCoe.angleIndex;
            };
            // The candidates in order, two at a time where both are to be evaluated:
            // the second is drawn around the best match before the first is known,
            // so when the first wins (only then do the best match and the bound
            // change), or when the second is the best match itself, the second is
            // taken again, from its numbers, as the next first. Every candidate,
            // bound and number is that of one candidate at a time.
            const int candidates = static_cast<int>(windows_.size());
            const bool pairs = kernel.countsPairs();
            int numbers[2][4];
            bool drawn = false;  // the numbers of candidate j are in numbers[1]
            for (int j = 0; j < candidates; ++j) {
                if (drawn)
                    std::copy(numbers[1], numbers[1] + 4, numbers[0]);
                else
                    for (int k = 0; k < 4; ++k) numbers[0][k] = draw();
                drawn = false;
                const PatchCoe first = candidateOf(windows_[j], numbers[0]);
                if (isBest(first)) continue;
                // Alone where a pair would be counted one after the other anyway: the
                // second's count would be lost whenever the first wins.
                if (j + 1 == candidates || !pairs) {
                    consider(first, DistanceKernel::distanceOf(kernel.countUpTo(target, first, limit), limit), 3);
                    continue;
                }
                for (int k = 0; k < 4; ++k) numbers[1][k] = draw();
                drawn = true;
                const PatchCoe second = candidateOf(windows_[j + 1], numbers[1]);
                if (isBest(second)) {
                    consider(first, DistanceKernel::distanceOf(kernel.countUpTo(target, first, limit), limit), 3);
                    continue;
                }
                const double before = cost;
                const int bound = limit;
                int counts[2];
                kernel.countUpTo(target, first, second, bound, counts, kernel.sourceOutcome());
                consider(first, DistanceKernel::distanceOf(counts[0], bound), 3);
                if (cost != before) continue;
                consider(second, DistanceKernel::distanceOf(counts[1], bound), 3);
                drawn = false;
                ++j;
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
        carried = true;
        carriedEntry = PatchCoe{e[0], e[1], bestCoe.scaleIndex, bestCoe.angleIndex};
        carriedChanges = changes[here];
    }
}

// The wavefront's settings. Progress is reported every kBlock pixels (fewer cost
// more stores and waits, more let the next row start later). A waiting thread spins
// briefly, then sleeps (see Progress); a sleeper is woken every kWakeBlocks blocks of a
// row, not every block, so that two threads sharing a core take turns by whole
// stretches of a row.
constexpr int kBlock = 16;
constexpr int kWakeBlocks = 8;

// A row's progress, on a cache line of its own: passes before times the columns,
// plus the columns done in the current pass, so that it only ever grows.
struct alignas(64) RowProgress {
    std::atomic<std::int64_t> value{0};
};

// The passes on `threads` threads (see the overview), each with its kernel and a
// buffer for one row's random numbers.
void searchOnThreads(const PatchMatch& matcher, SearchPasses& passes, int W, int H, int threads,
                     GlibcRandom& random)
{
    const int h = matcher.halfPatch();
    const int columns = W - 2 * h, rows = H - 2 * h;
    const int perSearch = passes.drawsPerSearch();
    std::vector<RowProgress> progress(static_cast<size_t>(rows));
    std::atomic<std::int64_t> generatorTurn{0};  // passes before times the rows, plus the row due to draw
    std::atomic<std::int64_t> rowsDone{0};
    Progress signal;
    runWavefront(threads, signal, [&](int t) {
        DistanceKernel kernel(matcher, matcher.decodedTests());
        passes.prepare(kernel);
        int spins = Progress::kMaxSpins;
        std::vector<int> numbers(static_cast<size_t>(columns) * perSearch);
        for (int pass = 0; pass < matcher.options().iterations; ++pass) {
            const Scan scan = scanOfPass(pass, W, H, h);
            const std::int64_t passBase = static_cast<std::int64_t>(pass) * columns;
            for (int yi = t; yi < rows; yi += threads) {
                const int y = scan.yStart + yi * scan.yStep;
                // The row's random numbers, drawn after those of the row before.
                const std::int64_t turn = static_cast<std::int64_t>(pass) * rows + yi;
                signal.waitUntil([&] { return generatorTurn.load(std::memory_order_acquire) == turn; }, spins);
                int* drawn = numbers.data();
                for (int xi = 0, x = scan.xStart; xi < columns; ++xi, x += scan.xStep)
                    if (passes.searchesRandomly(x, y))
                        for (int k = 0; k < perSearch; ++k) *drawn++ = random.next();
                generatorTurn.store(turn + 1, std::memory_order_release);
                signal.published();

                const int* next = numbers.data();
                auto draw = [&next] { return *next++; };
                const std::atomic<std::int64_t>* before = yi > 0 ? &progress[yi - 1].value : nullptr;
                for (int begin = 0; begin < columns; begin += kBlock) {
                    const int end = std::min(begin + kBlock, columns);
                    if (before)
                        signal.waitUntil(
                            [&] { return before->load(std::memory_order_acquire) >= passBase + end; }, spins);
                    passes.visitRow(kernel, scan, y, begin, end, draw);
                    progress[yi].value.store(passBase + end, std::memory_order_release);
                    signal.published(end == columns || (begin / kBlock) % kWakeBlocks == kWakeBlocks - 1);
                }
                rowsDone.fetch_add(1, std::memory_order_acq_rel);
                signal.published();
            }
            // The next pass starts from this one's finished field.
            const std::int64_t all = static_cast<std::int64_t>(pass + 1) * rows;
            signal.waitUntil([&] { return rowsDone.load(std::memory_order_acquire) >= all; }, spins);
        }
    });
}

}  // namespace

void PatchMatch::searchNNF(const cv::Mat& source, const cv::Mat& target, cv::Mat& field, cv::Mat& distances,
                           float edgeThre, GlibcRandom& random, cv::Mat& direction)
{
    searchNNF(source, target, field, distances, edgeThre, random, direction, sourceOutcomes(source));
}

void PatchMatch::searchNNF(const cv::Mat& source, const cv::Mat& target, cv::Mat& field, cv::Mat& distances,
                           float edgeThre, GlibcRandom& random, cv::Mat& direction, const cv::Mat& outcomes)
{
    const int largerSide = std::max(target.rows, target.cols);
    if (options_.maxRadius > largerSide) options_.maxRadius = largerSide;

    SearchPasses passes(*this, source, target, field, distances, edgeThre, outcomes);
    const int h = halfPatch();
    const int W = source.cols, H = source.rows;
    const int threads = W - 2 * h < 1 ? 1 : std::max(1, std::min(options_.threads, H - 2 * h));
    if (threads > 1) {
        searchOnThreads(*this, passes, W, H, threads, random);
    } else {
        DistanceKernel kernel(*this, decodedTests());
        passes.prepare(kernel);
        auto draw = [&random] { return random.next(); };
        for (int pass = 0; pass < options_.iterations; ++pass) {
            const Scan scan = scanOfPass(pass, W, H, h);
            for (int yi = 0, y = scan.yStart; yi < scan.rows; ++yi, y += scan.yStep)
                passes.visitRow(kernel, scan, y, 0, scan.columns, draw);
        }
    }
    direction = passes.direction();
}

}  // namespace brindle

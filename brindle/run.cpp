/*
 * Carries one pair of images from input to finished result. A fixed sequence normalises the pair,
 * plans the pyramid and matches it from the coarsest level up, each finer level starting from the
 * enlarged field of the one before. The level just matched stays in level_, from which the mask,
 * smoothing, densification and certainty then work, each adding its own part to result_ and
 * leaving the raw field as it was. Picture making may run on worker threads that use the matcher
 * and share the level matrices, so both must outlive those jobs. Random draws come from one
 * generator, so the order of steps is part of the outcome.
 */
#include "brindle/run.h"

#include "brindle/certainty.h"
#include "brindle/densify.h"
#include "brindle/parameters.h"
#include "brindle/region_smoothing.h"
#include "platform/parallel.h"

#include <opencv2/imgproc.hpp>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <ctime>
#include <iomanip>
#include <sstream>
#include <stdexcept>
#include <thread>

namespace brindle {

namespace {

// Millisecond counter truncated to 32 bits; only differences (mod 2^32) are used.
std::uint32_t milliseconds()
{
    // The steady clock never runs backwards, so a change of the system time during a run cannot
    // distort a duration.
    const auto now = std::chrono::steady_clock::now().time_since_epoch();
    return static_cast<std::uint32_t>(std::chrono::duration_cast<std::chrono::milliseconds>(now).count());
}

double secondsSince(std::uint32_t start)
{
    // Unsigned subtraction stays right when the counter wraps: a start of 4294967290 and a reading
    // of 10 give 16 ms. It holds for spans below 2^32 ms, about 49 days.
    const std::uint32_t elapsed = milliseconds() - start;
    return elapsed / 1000.0;
}

// Clears the outer `band` rows and columns of a distance field.
void clearBorderBand(cv::Mat& distances, int band)
{
    // row() and col() are views into the same matrix, so setTo writes through to it. The matrix
    // needs at least `band` rows and columns; the 7 x 7 minimum checked for the coarsest level
    // covers the band of 3 used here.
    for (int d = 0; d < band; ++d) {
        distances.row(d).setTo(0);
        distances.row(distances.rows - 1 - d).setTo(0);
        distances.col(d).setTo(0);
        distances.col(distances.cols - 1 - d).setTo(0);
    }
}

double averageError(const cv::Mat& distances, int channels)
{
    // The mean covers the whole matrix, so the cleared border band counts as zeros and lowers it a
    // little. Dividing by the patch's samples before the root gives an error per channel value:
    // with 3 channels a mean of 14700 is 14700 / 147 = 100, reported as 10.
    const double m = cv::mean(distances)[0];
    return std::sqrt(m / kPatchSize / kPatchSize / channels);
}

// A line of the report, formatted as the console shows it.
template <class... Parts>
std::string text(const Parts&... parts)
{
    // A fresh stream has the default number format of six significant digits, so a third is shown
    // as 0.333333.
    std::ostringstream out;
    (out << ... << parts);
    return out.str();
}

}  // namespace

const std::vector<std::pair<std::string, double>>& runParameters()
{
    // Built once, on the first call, so the returned reference stays valid between calls. Integer
    // constants are widened to double so that one list can hold them with the others.
    static const std::vector<std::pair<std::string, double>> parameters = {
        {"pyramidFactor", kPyramidFactor},
        {"nScales", kScales},
        {"nAngles", kAngles},
        {"minAngle", kMinAngle},
        {"maxAngle", kMaxAngle},
        {"minScale", kMinScale},
        {"maxScale", kMaxScale},
        {"patchSize", kPatchSize},
        {"minRadius", kMinRadius},
        {"maxRadius", kMaxRadius},
        {"radiusRatio", kRadiusRatio},
        {"samplesPerRadius", kSamplesPerRadius},
        {"reliabilityThreshold", kReliableMask},
        {"regularization", kSplineRegularization},
        {"sampleRatio", kBasisSampleRatio},
        {"colourNorm", kColourNorm}};
    return parameters;
}

double runParameter(const std::string& name)
{
    // A linear search, fit for a list this short. An unknown name throws instead of giving a
    // default, so a misspelt name cannot pass for a value.
    for (const auto& parameter : runParameters())
        if (parameter.first == name) return parameter.second;
    throw std::out_of_range("no run parameter \"" + name + "\"");
}

// events_ is handed the addresses of lists inside result_, so those must stay in place while
// events are reported. With keepPictures off it gets a null picture list.
Run::Run(const cv::Mat& source, const cv::Mat& target, const Options& options, Observer* observer)
    : inputSource_(source), inputTarget_(target), options_(options),
      events_(observer, options.keepPictures ? &result_.pictures : nullptr, &result_.warnings)
{
    threads_ = threadsOf(options);
}

Run::~Run()
{
    // Work on worker threads uses the matcher and the level data: when a run ends by
    // an exception, it must be over before they go.
    for (const auto& level : earlierLevels_) level.wait();
    // These futures are empty until the finest level has been matched, and stay so when the
    // pyramid has no finer level. Waiting on an empty future is undefined, hence the valid()
    // tests.
    if (finestMapping_.valid()) finestMapping_.wait();
    if (finestRefinement_.valid()) finestRefinement_.wait();
}

bool Run::picturesAt(int level) const
{
    // With Final, only the level numbered plan_.levels qualifies; in a pyramid without finer
    // levels that is level 0.
    return options_.pictures == Pictures::All || (options_.pictures == Pictures::Final && level == plan_.levels);
}

Result Run::execute()
{
    // The run's parallel regions share its helper threads.
    const WorkerScope workers(threads_);
    // The order is binding: the region is clipped against the normalised source, the plan needs
    // the normalised sizes, and the matcher is built with the plan's iteration count.
    normaliseImages();
    clipRegion();
    planPyramid();
    createMatcher();
    // The bound is inclusive, because levels counts the finer levels only: a plan with 2 matches
    // levels 0, 1 and 2.
    for (int n = 0; n <= plan_.levels; ++n) matchLevel(n);
    takeFinestLevel();
    // Smoothing needs the mask taken just before, densification the same mask, and the certainty
    // picks among the fields these steps leave behind.
    smoothRegion();
    densify();
    certify();
    finish();
    // result_ is a member, so without the move it would be copied. It is left moved-from, so a Run
    // serves a single execute().
    return std::move(result_);
}

// --- Set-up: normalisation, region, pyramid plan, matcher -------------------------

void Run::normaliseImages()
{
    full_ = normalisePair(inputSource_, inputTarget_, options_.maxSide, options_.keepScale);
    result_.sourceSize = inputSource_.size();
    result_.targetSize = inputTarget_.size();
    result_.normalisedSourceSize = full_.source.size();
    result_.normalisedTargetSize = full_.target.size();
    // cv::Mat assignment shares the pixels, so the result and full_ refer to the same images;
    // drawing into one would change the other.
    result_.source = full_.source;
    result_.target = full_.target;
    result_.steerGradients = steersGradients(options_);
    result_.keepScale = options_.keepScale;
}

void Run::clipRegion()
{
    if (!options_.region) return;
    const Region& r = *options_.region;
    // Tested before clipping, since clamping could turn a reversed region into an empty one and
    // hide the mistake. Equal bounds pass.
    if (r.x0 > r.x1 || r.y0 > r.y1)
        throw Error(text("impossible region of interest ", r.x0, " ", r.x1, " ", r.y0, " ", r.y1,
                         ": x0 must not exceed x1 nor y0 exceed y1"));
    const cv::Mat& source = full_.source;
    Region clipped = r;
    // The upper limit is the width or height itself, not one less: with 640 columns, x0 = -5
    // becomes 0 and x1 = 700 becomes 640.
    auto clip = [](int v, int limit) { return std::min(std::max(v, 0), limit); };
    clipped.x0 = clip(r.x0, source.cols);
    clipped.x1 = clip(r.x1, source.cols);
    clipped.y0 = clip(r.y0, source.rows);
    clipped.y1 = clip(r.y1, source.rows);
    if (clipped.x0 != r.x0 || clipped.x1 != r.x1 || clipped.y0 != r.y0 || clipped.y1 != r.y1)
        events_.warning(text("the region of interest reaches outside the ", source.cols, " x ", source.rows,
                             " source; clipped to x ", clipped.x0, "..", clipped.x1, ", y ", clipped.y0, "..",
                             clipped.y1));
    region_ = clipped;
    result_.region = clipped;
}

void Run::planPyramid()
{
    // With one normalisation factor the source may be much smaller than the target:
    // fewer levels then, so that its coarsest level keeps the pixels it needs.
    plan_ = brindle::planPyramid(full_.target.size(),
                                 options_.keepScale ? levelsKeeping(full_.source.size(), kMinCoarsestSide) : 1 << 30);
    // Must come before any level is built, since the levels rely on images that hold at least one
    // patch.
    checkCoarsestSize(full_, plan_);
    result_.pyramidLevels = plan_.levels;
    events_.line(text("Iterations:\t", plan_.levels, "\tscale:\t", plan_.scale));
    // The total time counts from here, so normalisation and region clipping are not part of it.
    runStart_ = milliseconds();
}

void Run::createMatcher()
{
    // Without a given seed the clock supplies one. It is recorded in the result either way, so the
    // run can be repeated with the same draws.
    result_.seed = options_.seed ? *options_.seed : static_cast<std::uint32_t>(std::time(nullptr));
    // Reseeding comes before the matcher is built, because the constructor receives this
    // generator.
    random_.reseed(result_.seed);
    patchMatch_ = std::make_unique<PatchMatch>(matcherOptions(plan_.iterations, steersGradients(options_)), random_);
    patchMatch_->setThreads(threads_);
    // Made only when gradients are steered and the field is densified; otherwise geometry_ stays
    // null and the later steps test for that. It takes the seed's value rather than random_, so
    // its fitting does not shift the search's random sequence.
    if (steersGradients(options_) && densifies(options_))
        geometry_ = std::make_unique<GeometricEvidence>(full_.source, full_.target, result_.seed, threads_);
}

// --- A level: build, match, record ----------------------------------------------

void Run::matchLevel(int n)
{
    PatchMatch& pm = *patchMatch_;
    const std::uint32_t start = milliseconds();
    events_.line(text("Level:\t", n, "\tIterations:\t", n == 0 ? plan_.iterations : kFinerIterations));
    Level level = buildLevel(n, plan_, full_, threads_);
    // The coarsest level starts from a field that draws on the run's generator. A finer one
    // enlarges the field in level_, which still holds the previous level here because it is
    // replaced only at the end of this method.
    if (n == 0) {
        pm.orderTestsFor(level.sourceFeatures, level.targetFeatures);
        pm.initializeNNF(level.sourceFeatures, level.targetFeatures, level.field, random_);
    } else {
        // The matcher was built with the coarsest level's pass count, 4^L, so the smaller count
        // must be set before a finer search.
        pm.setIterations(kFinerIterations);
        level.field = enlargedField(level_, level, plan_.levels, pm.table());
    }
    // The source's outcomes serve the distances, the offers and the search of the level,
    // and at the finest level the densification and the certainty.
    level.sourceOutcomes = pm.sourceOutcomes(level.sourceFeatures);
    // The distances must belong to the field before candidates are offered, because the offer and
    // then the search work on both together.
    pm.computeANND(level.sourceFeatures, level.targetFeatures, level.field, level.distances, level.sourceOutcomes);
    if (geometry_)
        geometry_->offer(n == 0, pm, level.sourceFeatures, level.targetFeatures, level.field, level.distances,
                         level.sourceOutcomes);
    if (n > 0) {
        events_.line(text("Edge Thre:\t", level.edgeThreshold));
        // The radius grows as the scale shrinks: a scale of 0.25 gives 40 pixels, a scale of 1
        // gives 10.
        pm.setMaxRadius(static_cast<int>(kFinerRadius / level.scale));
    }
    cv::Mat direction;
    pm.searchNNF(level.sourceFeatures, level.targetFeatures, level.field, level.distances, level.edgeThreshold,
                 random_, direction, level.sourceOutcomes);
    // Recording clears the border band in level.distances, so it must come before the level is
    // moved into level_ and shared with the picture jobs.
    recordLevel(level, start, direction);
    level_ = std::move(level);
    // startResultImages reads level_, hence after the move. The coarsest level gets no result
    // images, and so no mask.
    if (n > 0) startResultImages();
}

void Run::recordLevel(Level& level, std::uint32_t start, const cv::Mat& direction)
{
    const int n = level.n;
    const bool pictures = picturesAt(n);
    if (pictures) events_.picture("Direction", direction * kDirectionShade);
    // Cleared only after the search, which thus worked on the real values. From here on the
    // average error, the pictures and the result's distances all see zeros in the band.
    clearBorderBand(level.distances, kHalfPatch);
    LevelRecord record;
    record.level = n;
    record.edgeThreshold = level.edgeThreshold;
    record.averageError = averageError(level.distances, level.sourceFeatures.channels());
    // Taken before the field picture is made, so the level's time leaves that work out.
    record.seconds = secondsSince(start);
    result_.stages.push_back({"matching level " + std::to_string(n), record.seconds});
    result_.levels.push_back(record);
    // A coarser level's field picture is of use only as a picture.
    if (pictures || n == plan_.levels)
        fieldPicture_ = fieldPicture(level.field, level.target.size(), patchMatch_->table(), patchMatch_->halfPatch());

    const std::string timeLine = text("Time Elapse:", record.seconds, "\ts");
    const std::string errorLine = text("Average Error:\t", record.averageError);
    const std::string name = std::to_string(n);
    // The coarsest level reports its time before its error and ends with an empty
    // line; a finer level reports its error first, and its distances as a picture.
    if (n == 0) {
        events_.line(timeLine);
        if (pictures) events_.picture("NNF0", fieldPicture_);
        events_.line(errorLine);
        events_.line("");
        return;
    }
    events_.line(errorLine);
    events_.line(timeLine);
    if (pictures) {
        events_.picture("NNF" + name, fieldPicture_);
        events_.picture("Errors2t" + name, level.distances * kErrorShade);
    }
}

// --- Result images ----------------------------------------------------------------

LevelData Run::levelData(const Level& level) const
{
    LevelData data;
    data.level = level;
    // The count follows from the full source size and the level's scale, so a coarser level gets
    // fewer superpixels, down to a minimum.
    data.superpixelCount = superpixelCount(full_.source.size(), level.scale);
    data.pictures = picturesAt(level.n);
    return data;
}

void Run::startResultImages()
{
    const bool finest = level_.n == plan_.levels;
    // The level's matrices are shared, never changed: the next level and the
    // smoothing make new ones.
    LevelData data = levelData(level_);
    if (finest) data.rectangle = region_;
    // The jobs capture this plain pointer and a copy of the data, never the Run itself. The
    // pointer stays good because the destructor waits for the jobs before the matcher goes.
    const PatchMatch* pm = patchMatch_.get();
    const bool worker = threads_ > 1;

    if (!finest) {
        // Only the pictures of a lower level are of use; they are made while the next
        // level matches.
        if (!data.pictures) return;
        // Lower levels have pictures only under Pictures::All, so earlierLevels_ is either empty
        // or holds levels 1 to L - 1 in order. The report relies on this to number them.
        auto images = runOnWorker(worker, [pm, data] { return makeLevelImages(*pm, data); });
        events_.pending(images, &LevelImages::events);
        earlierLevels_.push_back(images);
        return;
    }
    // The lambda copies data before its thread count is set below, so this job keeps the default
    // count while the refinement gets the run's threads.
    finestMapping_ = runOnWorker(worker, [pm, data] { return makeMappingImages(*pm, data); });
    events_.pending(finestMapping_, &MappingImages::events);
    // The mask is needed next: made here, on all the run's threads.
    data.threads = threads_;
    finestRefinement_ = runOnWorker(false, [pm, data] { return refineLevel(*pm, data); });
    events_.pending(finestRefinement_, &Refinement::events);
}

// --- The finest level's field, mask and contours ----------------------------------

void Run::takeFinestLevel()
{
    // Shares the matrix with level_. The smoothing therefore works on a clone, which keeps this
    // the unsmoothed field.
    result_.rawField = level_.field;
    result_.distances = level_.distances;
    result_.fieldPicture = fieldPicture_;
    // With no finer level there was no refinement, so its future is empty and must not be read;
    // the mask and contours stay empty.
    if (plan_.levels == 0) return;
    // get() waits for the refinement and rethrows here whatever exception ended it.
    const Refinement& refinement = finestRefinement_.get();
    result_.mask = refinement.mask;
    result_.contours = refinement.contours;
    warnIfFewReliable();
}

// --- Region smoothing -------------------------------------------------------------

void Run::smoothRegion()
{
    const int L = plan_.levels;
    // Without a finer level there is no mask to choose control points from, so a region is then
    // left unsmoothed.
    if (L == 0 || !region_) return;

    const std::uint32_t start = milliseconds();
    // The mapping job may still be reading the level's field on a worker, and rawField shares it,
    // so the splines write into a copy.
    cv::Mat smoothed = level_.field.clone();
    // Draws from the generator the searches have already advanced, so an extra draw in any earlier
    // step would change the basis points.
    const SmoothingOutcome outcome = brindle::smoothRegion(smoothed, result_.mask, *region_, random_, threads_);
    result_.stages.push_back({"smoothing", secondsSince(start)});
    for (const std::string& line : outcome.lines) events_.line(line);
    for (size_t i = 1; i < outcome.lines.size(); ++i) result_.warnings.push_back("smoothing: " + outcome.lines[i]);
    result_.reliablePixels = outcome.reliablePixels;
    result_.basisPoints = outcome.basisPoints;
    result_.field = smoothed;

    const PatchMatch& pm = *patchMatch_;
    const cv::Mat reconImg = reconstructImage(smoothed, level_.source, level_.target, pm.table(), kPatchSize);
    result_.reconstruction = reconImg;
    fieldPicture_ = fieldPicture(smoothed, level_.target.size(), pm.table(), pm.halfPatch());
    result_.fieldPicture = fieldPicture_;
    if (picturesAt(L)) {
        // The rectangle is drawn on a copy, since reconImg shares its pixels with
        // result_.reconstruction.
        cv::Mat shown = reconImg.clone();
        drawRegion(shown, *region_);
        events_.picture("NNF" + std::to_string(L) + "_", fieldPicture_);
        events_.picture("output_" + std::to_string(L), shown);
    }
}

void Run::warnIfFewReliable()
{
    if (certifies()) return;  // decided by the certainty instead
    // Strictly above the threshold, so a mask value of exactly 230 does not count. The share is of
    // all pixels, the border band included.
    const double reliable = cv::countNonZero(result_.mask > kReliableMask) / static_cast<double>(result_.mask.total());
    if (reliable >= kFewReliable) return;
    std::ostringstream warning;
    warning << "few reliable matches: " << std::fixed << std::setprecision(1) << 100 * reliable
            << " % of the finest level's pixels are reliable (mask above " << kReliableMask << ")";
    if (!steersGradients(options_) && !densifies(options_))
        warning << "; the accurate mode (steered gradients and densification, --accurate) also matches "
                   "rotations beyond 45 degrees and fills unreliable areas";
    events_.warning(warning.str());
}

// --- Densification ----------------------------------------------------------------

void Run::densify()
{
    if (!densifies(options_)) return;
    const std::uint32_t start = milliseconds();
    // A local handle: a mask made or adopted below is used for the seeds only, and result_.mask
    // keeps what the refinement gave.
    cv::Mat mask = result_.mask;
    if (mask.empty()) {
        // Without a finer level there is no reliability mask yet: the coarsest level,
        // which is the full size then, gets one the same way.
        mask = reliabilityMask(*patchMatch_, level_, superpixelCount(full_.source.size(), level_.scale), threads_);
    }
    // The finest level's features: the distances of candidate fields, as the search measures them.
    const PatchMatch& matcher = *patchMatch_;
    const cv::Mat sourceFeatures = level_.sourceFeatures, targetFeatures = level_.targetFeatures;
    const cv::Mat outcomes = level_.sourceOutcomes;
    // Captures by reference, so it may be called only while this method runs. Passing the
    // precomputed source outcomes saves working them out again for each candidate field.
    const FieldDistances distancesOf = [&](const cv::Mat& field, const std::vector<cv::Point>& pixels) {
        return matcher.distancesAt(sourceFeatures, targetFeatures, field, pixels, outcomes);
    };
    cv::Mat seedField = result_.rawField, seedDistances = result_.distances;
    if (geometry_) {
        // This also refits the models with the field's reliable matches, and the certainty later
        // reads those refitted models; densification must therefore come first. The adopted
        // matrices replace the local handles, not the raw field in the result.
        Adoption adopted = geometry_->adopt(seedField, seedDistances, mask, seedGrid(full_.source.size()), distancesOf);
        seedField = adopted.field, seedDistances = adopted.distances, mask = adopted.mask;
    }
    DenseField dense =
        brindle::densify(seedField, seedDistances, mask, full_.source, full_.target, distancesOf, threads_);
    for (const std::string& warning : dense.warnings) events_.warning(warning);
    result_.denseField = dense.field;
    result_.denseSeeds = dense.seeds;
    // Read before the pictures are made, so the stage's time covers adoption and densification
    // alone.
    result_.denseSeconds = secondsSince(start);
    result_.stages.push_back({"densification", result_.denseSeconds});
    const int L = plan_.levels;
    result_.denseFieldPicture = fieldPicture(dense.field, level_.target.size(), matcher.table(), matcher.halfPatch());
    if (picturesAt(L)) {
        events_.picture("NNF" + std::to_string(L) + "_dense", result_.denseFieldPicture);
        events_.picture("output_dense", reconstructImage(dense.field, level_.source, level_.target, matcher.table(), kPatchSize));
    }
}

// --- Certainty --------------------------------------------------------------------

bool Run::certifies() const { return steersGradients(options_) || densifies(options_); }

void Run::certify()
{
    if (!certifies()) return;
    const std::uint32_t start = milliseconds();
    // The field users take: the dense one, else the smoothed one, else the raw one.
    const cv::Mat& field = !result_.denseField.empty() ? result_.denseField
                           : !result_.field.empty()    ? result_.field
                                                       : result_.rawField;
    // The raw field and its distances go along with the chosen field. Without geometry_ an empty
    // model list is passed, and the mask is empty when the pyramid had no finer level.
    Certainty certainty = computeCertainty(*patchMatch_, field, result_.rawField, result_.distances, result_.mask,
                                           level_.sourceFeatures, level_.targetFeatures,
                                           geometry_ ? geometry_->models() : std::vector<MotionModel>{}, threads_,
                                           level_.sourceOutcomes);
    result_.certainty = certainty.certainty;
    result_.occluded = certainty.occluded;
    result_.certaintyEvidence = certainty.evidence;
    result_.stages.push_back({"certainty", secondsSince(start)});
    // Here the limit itself counts: a certainty of exactly 0.5 is sure. Below 5 % of such pixels
    // the run warns, so 4000 sure pixels of 100000 bring the warning and 5000 do not.
    const double sure = cv::countNonZero(certainty.certainty >= kSureCertainty) / static_cast<double>(field.total());
    if (sure >= kFewReliable) return;
    std::ostringstream warning;
    warning << "few reliable matches: " << std::fixed << std::setprecision(1) << 100 * sure
            << " % of the pixels have a certainty of " << kSureCertainty << " or more";
    events_.warning(warning.str());
}

// --- Report -----------------------------------------------------------------------

void Run::finish()
{
    const PatchMatch& pm = *patchMatch_;
    // Without smoothing the final field is the raw one.
    if (result_.field.empty()) result_.field = result_.rawField;
    // Smoothing has already stored its own reconstruction. Otherwise the finest mapping job made
    // one, or, with no finer level and so no such job, it is made here.
    if (result_.reconstruction.empty()) {
        if (plan_.levels > 0)
            result_.reconstruction = finestMapping_.get().reconstruction;
        else
            result_.reconstruction = reconstructImage(level_.field, level_.source, level_.target, pm.table(), kPatchSize);
    }
    for (size_t i = 0; i < earlierLevels_.size(); ++i) {
        // Waits for the level's job if it is still running. Index 0 is level 1, because the
        // coarsest level starts no job.
        const LevelImages& images = earlierLevels_[i].get();
        const std::string level = std::to_string(i + 1);
        result_.stages.push_back({"pictures level " + level, images.mapping.seconds});
        result_.stages.push_back({"refinement level " + level, images.refinement.seconds});
    }
    if (plan_.levels > 0) {
        const std::string level = std::to_string(plan_.levels);
        result_.stages.push_back({"pictures level " + level, finestMapping_.get().seconds});
        result_.stages.push_back({"refinement level " + level, finestRefinement_.get().seconds});
    }
    // Must come before execute() moves result_ out, as events_ was given addresses inside it, and
    // before the closing lines so that these come last.
    events_.deliverAll();

    result_.totalSeconds = static_cast<std::uint32_t>(milliseconds() - runStart_) / 1000.0;
    events_.line("Finished Patch Matching!");
    events_.line(text("Time Elapse:", result_.totalSeconds, "\ts"));
}

}  // namespace brindle

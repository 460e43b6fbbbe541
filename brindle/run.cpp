#include "brindle/run.h"

#include "brindle/certainty.h"
#include "brindle/densify.h"
#include "brindle/parameters.h"
#include "brindle/region_smoothing.h"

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

constexpr double kFewReliable = 0.05;  // below this fraction of reliable pixels a run warns
constexpr float kSureCertainty = 0.5f;  // pixels at this certainty or above count as reliable

// Millisecond counter truncated to 32 bits; only differences (mod 2^32) are used.
std::uint32_t milliseconds()
{
    const auto now = std::chrono::steady_clock::now().time_since_epoch();
    return static_cast<std::uint32_t>(std::chrono::duration_cast<std::chrono::milliseconds>(now).count());
}

double secondsSince(std::uint32_t start)
{
    const std::uint32_t elapsed = milliseconds() - start;
    return elapsed / 1000.0;
}

// Clears the outer `band` rows and columns of a distance field.
void clearBorderBand(cv::Mat& distances, int band)
{
    for (int d = 0; d < band; ++d) {
        distances.row(d).setTo(0);
        distances.row(distances.rows - 1 - d).setTo(0);
        distances.col(d).setTo(0);
        distances.col(distances.cols - 1 - d).setTo(0);
    }
}

double averageError(const cv::Mat& distances, int channels)
{
    const double m = cv::mean(distances)[0];
    return std::sqrt(m / kPatchSize / kPatchSize / channels);
}

// A line of the report, formatted as the console shows it.
template <class... Parts>
std::string text(const Parts&... parts)
{
    std::ostringstream out;
    (out << ... << parts);
    return out.str();
}

// Runs `work` on a worker thread when the run has more than one, else right away.
template <class Work>
auto launch(bool onWorker, Work work) -> std::shared_future<decltype(work())>
{
    if (onWorker) return std::async(std::launch::async, std::move(work)).share();
    std::promise<decltype(work())> done;
    try {
        done.set_value(work());
    } catch (...) {
        done.set_exception(std::current_exception());
    }
    return done.get_future().share();
}

}  // namespace

const std::vector<std::pair<std::string, double>>& runParameters()
{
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
    for (const auto& parameter : runParameters())
        if (parameter.first == name) return parameter.second;
    throw std::out_of_range("no run parameter \"" + name + "\"");
}

Run::Run(const cv::Mat& source, const cv::Mat& target, const Options& options, Observer* observer)
    : inputSource_(source), inputTarget_(target), options_(options),
      events_(observer, options.keepPictures ? &result_.pictures : nullptr, &result_.warnings)
{
    threads_ = options.threads > 0 ? options.threads
                                   : std::max(1, static_cast<int>(std::thread::hardware_concurrency()));
}

Run::~Run()
{
    // Work on worker threads uses the matcher and the level data: when a run ends by
    // an exception, it must be over before they go.
    for (const auto& level : earlierLevels_) level.wait();
    if (finestMapping_.valid()) finestMapping_.wait();
    if (finestRefinement_.valid()) finestRefinement_.wait();
}

bool Run::picturesAt(int level) const
{
    return options_.pictures == Pictures::All || (options_.pictures == Pictures::Final && level == plan_.levels);
}

Result Run::execute()
{
    setUp();
    planPyramid();
    matchCoarsestLevel();
    for (int n = 1; n <= plan_.levels; ++n) matchFinerLevel(n);
    smoothRegion();
    densify();
    certify();
    finish();
    return std::move(result_);
}

// --- Set-up and normalisation ---------------------------------------------------

void Run::setUp()
{
    const NormalisedPair pair = normalisePair(inputSource_, inputTarget_, options_.maxSide, options_.keepScale);
    srcImg = pair.source;
    trgImg = pair.target;
    result_.sourceSize = inputSource_.size();
    result_.targetSize = inputTarget_.size();
    result_.normalisedSourceSize = srcImg.size();
    result_.normalisedTargetSize = trgImg.size();
    result_.source = srcImg;
    result_.target = trgImg;
    result_.steerGradients = options_.steerGradients;
    result_.keepScale = options_.keepScale;

    if (options_.region) {
        const Region& r = *options_.region;
        if (r.x0 > r.x1 || r.y0 > r.y1)
            throw Error(text("impossible region of interest ", r.x0, " ", r.x1, " ", r.y0, " ", r.y1,
                             ": x0 must not exceed x1 nor y0 exceed y1"));
        Region clipped = r;
        auto clip = [](int v, int limit) { return std::min(std::max(v, 0), limit); };
        clipped.x0 = clip(r.x0, srcImg.cols);
        clipped.x1 = clip(r.x1, srcImg.cols);
        clipped.y0 = clip(r.y0, srcImg.rows);
        clipped.y1 = clip(r.y1, srcImg.rows);
        if (clipped.x0 != r.x0 || clipped.x1 != r.x1 || clipped.y0 != r.y0 || clipped.y1 != r.y1)
            events_.warning(text("the region of interest reaches outside the ", srcImg.cols, " x ", srcImg.rows,
                                 " source; clipped to x ", clipped.x0, "..", clipped.x1, ", y ", clipped.y0, "..",
                                 clipped.y1));
        region_ = clipped;
        result_.region = clipped;
    }
}

// --- Pyramid plan and the matcher -------------------------------------------------

void Run::planPyramid()
{
    // With one normalisation factor the source may be much smaller than the target:
    // fewer levels then, so that its coarsest level keeps the 7 x 7 pixels it needs.
    plan_ = brindle::planPyramid(trgImg.size(), options_.keepScale ? levelsKeeping(srcImg.size(), 7) : 1 << 30);
    checkCoarsestSize(NormalisedPair{srcImg, trgImg}, plan_);
    result_.pyramidLevels = plan_.levels;
    s = plan_.scale;
    sigma = plan_.sigma;
    b = plan_.blurBase;

    events_.line(text("Iterations:\t", plan_.levels, "\tscale:\t", s));
    runStart_ = milliseconds();

    result_.seed = options_.seed ? *options_.seed : static_cast<std::uint32_t>(std::time(nullptr));
    random_.reseed(result_.seed);
    patchMatch_ = std::make_unique<PatchMatch>(kScales, kAngles, kMinAngle, kMaxAngle, kMinScale, kMaxScale,
                                               kPatchSize, plan_.iterations, kMinRadius, kMaxRadius, kRadiusRatio,
                                               kSamplesPerRadius, random_);
    patchMatch_->initTables(kMinScale, kMaxScale, kMinAngle, kMaxAngle);
    patchMatch_->setSteerGradients(options_.steerGradients);

    // Coarsest level images.
    const int k = static_cast<int>(b + 1);
    cv::Mat blurred;
    cv::GaussianBlur(srcImg, blurred, cv::Size(k, k), sigma, sigma);
    cv::resize(blurred, srcImg_, cv::Size(), s, s, cv::INTER_CUBIC);
    cv::GaussianBlur(trgImg, blurred, cv::Size(k, k), sigma, sigma);
    cv::resize(blurred, trgImg_, cv::Size(), s, s, cv::INTER_CUBIC);
    patchMatch_->computeFeatures(srcImg_, srcImgf);
    patchMatch_->computeFeatures(trgImg_, trgImgf);
    edgeThre = 0.0f;
}

// --- Coarsest level ---------------------------------------------------------------

void Run::matchCoarsestLevel()
{
    PatchMatch& pm = *patchMatch_;
    events_.line(text("Level:\t", 0, "\tIterations:\t", plan_.iterations));
    const std::uint32_t levelStart = milliseconds();
    pm.initializeNNF(srcImgf, trgImgf, anns2t, random_);
    pm.computeANND(srcImgf, trgImgf, anns2t, annds2t);
    cv::Mat direction;
    pm.searchNNF(srcImgf, trgImgf, anns2t, annds2t, edgeThre, random_, direction);
    const bool pictures = picturesAt(0);
    if (pictures) events_.picture("Direction", direction * 50);
    LevelRecord record;
    record.seconds = secondsSince(levelStart);
    result_.stages.push_back({"matching level 0", record.seconds});
    events_.line(text("Time Elapse:", record.seconds, "\ts"));
    pm.visualizeNNF(anns2t, srcImgf, trgImgf, fieldPicture_);
    if (pictures) events_.picture("NNF0", fieldPicture_);
    clearBorderBand(annds2t, kPatchSize / 2);
    record.averageError = averageError(annds2t, srcImgf.channels());
    events_.line(text("Average Error:\t", record.averageError));
    result_.levels.push_back(record);
    events_.line("");
    finestDistances = annds2t;
}

// --- A finer level ----------------------------------------------------------------

void Run::matchFinerLevel(int n)
{
    PatchMatch& pm = *patchMatch_;
    const int L = plan_.levels;
    const std::uint32_t levelStart = milliseconds();
    events_.line(text("Level:\t", n, "\tIterations:\t", 4));
    pm.setIterations(4);

    // The field of the previous level, enlarged: every channel as a fraction of its
    // range, resized bicubically, then back in the new level's units.
    cv::Mat field = anns2t;  // the result images hold their own copy
    pm.normalizeNNF(field, trgImgf);
    s = s * kPyramidFactor;
    sigma = static_cast<float>(sigma / std::sqrt(2.0));
    cv::Mat levelSource, levelTarget, sourceFeatures, targetFeatures, enlarged;
    if (n < L) {
        cv::resize(field, enlarged, cv::Size(), kPyramidFactor, kPyramidFactor, cv::INTER_CUBIC);
        b = b / 2;
        const int k = static_cast<int>(b + 1);
        cv::Mat blurred;
        cv::GaussianBlur(srcImg, blurred, cv::Size(k, k), sigma, sigma);
        cv::resize(blurred, levelSource, cv::Size(srcImgf.cols * 2, srcImgf.rows * 2), 0, 0, cv::INTER_CUBIC);
        cv::GaussianBlur(trgImg, blurred, cv::Size(k, k), sigma, sigma);
        cv::resize(blurred, levelTarget, cv::Size(trgImgf.cols * 2, trgImgf.rows * 2), 0, 0, cv::INTER_CUBIC);
        pm.computeFeatures(levelSource, sourceFeatures);
        pm.computeFeatures(levelTarget, targetFeatures);
    } else {
        cv::resize(field, enlarged, srcImg.size(), 0, 0, cv::INTER_CUBIC);
        pm.computeFeatures(srcImg, sourceFeatures);
        pm.computeFeatures(trgImg, targetFeatures);
        levelSource = srcImg;
        levelTarget = trgImg;
    }
    srcImg_ = levelSource;
    trgImg_ = levelTarget;
    srcImgf = sourceFeatures;
    trgImgf = targetFeatures;
    anns2t = enlarged;
    pm.denormalizeNNF(anns2t, trgImgf);

    cv::Mat annds2t_;
    pm.computeANND(srcImgf, trgImgf, anns2t, annds2t_);
    edgeThre = edgeThre + 20 * n;
    events_.line(text("Edge Thre:\t", edgeThre));
    pm.setMaxRadius(static_cast<int>(10 / s));
    cv::Mat direction;
    pm.searchNNF(srcImgf, trgImgf, anns2t, annds2t_, edgeThre, random_, direction);
    const bool pictures = picturesAt(n);
    if (pictures) events_.picture("Direction", direction * 50);
    clearBorderBand(annds2t_, kPatchSize / 2);
    LevelRecord record;
    record.level = n;
    record.edgeThreshold = edgeThre;
    record.averageError = averageError(annds2t_, srcImgf.channels());
    events_.line(text("Average Error:\t", record.averageError));
    record.seconds = secondsSince(levelStart);
    result_.stages.push_back({"matching level " + std::to_string(n), record.seconds});
    events_.line(text("Time Elapse:", record.seconds, "\ts"));
    result_.levels.push_back(record);
    // A new matrix for every level: the previous level's picture may still be held.
    fieldPicture_ = cv::Mat();
    pm.visualizeNNF(anns2t, srcImgf, trgImgf, fieldPicture_);
    if (pictures) {
        events_.picture("NNF" + std::to_string(n), fieldPicture_);
        events_.picture("Errors2t" + std::to_string(n), annds2t_ * 2.0);
    }
    finestDistances = annds2t_;
    startResultImages(n, annds2t_);
}

// --- Result images ----------------------------------------------------------------

LevelData Run::levelData(int n, const cv::Mat& field, const cv::Mat& distances) const
{
    LevelData data;
    data.level = n;
    data.field = field;
    data.distances = distances;
    data.coarsestDistances = annds2t;
    data.sourceImage = srcImg_;
    data.targetImage = trgImg_;
    data.sourceFeatures = srcImgf;
    data.targetFeatures = trgImgf;
    data.superpixelCount = superpixelCount(srcImg.size(), s);
    data.pictures = picturesAt(n);
    return data;
}

void Run::startResultImages(int n, const cv::Mat& distances)
{
    const bool finest = n == plan_.levels;
    // The next level enlarges its own copy of the field; this one stays.
    LevelData data = levelData(n, anns2t.clone(), distances);
    if (finest) data.rectangle = region_;
    const PatchMatch* pm = patchMatch_.get();
    const bool worker = threads_ > 1;

    if (!finest) {
        // Only the pictures of a lower level are of use; they are made while the next
        // level matches.
        if (!data.pictures) return;
        auto images = launch(worker, [pm, data] { return makeLevelImages(*pm, data); });
        events_.pending(images, &LevelImages::events);
        earlierLevels_.push_back(images);
        return;
    }
    finestMapping_ = launch(worker, [pm, data] { return makeMappingImages(*pm, data); });
    events_.pending(finestMapping_, &MappingImages::events);
    finestRefinement_ = launch(false, [pm, data] { return refineLevel(*pm, data); });
    events_.pending(finestRefinement_, &Refinement::events);
}

// --- Region smoothing -------------------------------------------------------------

void Run::smoothRegion()
{
    const int L = plan_.levels;
    result_.rawField = anns2t.clone();
    result_.distances = finestDistances;
    result_.fieldPicture = fieldPicture_;
    if (L == 0) return;

    const Refinement& refinement = finestRefinement_.get();
    result_.mask = refinement.mask;
    result_.contours = refinement.contours;
    warnIfFewReliable();
    if (!region_) return;

    const int roi[4] = {region_->x0, region_->x1, region_->y0, region_->y1};
    const std::uint32_t start = milliseconds();
    const SmoothingOutcome outcome = brindle::smoothRegion(anns2t, refinement.mask, roi, random_, threads_);
    result_.stages.push_back({"smoothing", secondsSince(start)});
    for (const std::string& line : outcome.lines) events_.line(line);
    for (size_t i = 1; i < outcome.lines.size(); ++i) result_.warnings.push_back("smoothing: " + outcome.lines[i]);
    result_.reliablePixels = outcome.reliablePixels;
    result_.basisPoints = outcome.basisPoints;

    PatchMatch& pm = *patchMatch_;
    cv::Mat reconImg;
    pm.reconstructImage(anns2t, finestDistances, srcImg_, trgImg_, reconImg);
    result_.reconstruction = reconImg;
    // Drawn into a new matrix: the picture "NNF" + L handed out above shares the old one.
    cv::Mat smoothedPicture;
    pm.visualizeNNF(anns2t, srcImgf, trgImgf, smoothedPicture);
    fieldPicture_ = smoothedPicture;
    result_.fieldPicture = fieldPicture_;
    if (picturesAt(L)) {
        cv::Mat shown = reconImg.clone();
        drawRegion(shown, *region_);
        events_.picture("NNF" + std::to_string(L) + "_", fieldPicture_);
        events_.picture("output_" + std::to_string(L), shown);
    }
}

void Run::warnIfFewReliable()
{
    if (certifies()) return;  // decided by the certainty instead
    const double reliable = cv::countNonZero(result_.mask > kReliableMask) / static_cast<double>(result_.mask.total());
    if (reliable >= kFewReliable) return;
    std::ostringstream warning;
    warning << "few reliable matches: " << std::fixed << std::setprecision(1) << 100 * reliable
            << " % of the finest level's pixels are reliable (mask above " << kReliableMask << ")";
    if (!options_.steerGradients && !options_.densify)
        warning << "; the accurate mode (steered gradients and densification, --accurate) also matches "
                   "rotations beyond 45 degrees and fills unreliable areas";
    events_.warning(warning.str());
}

// --- Densification ----------------------------------------------------------------

void Run::densify()
{
    if (!options_.densify) return;
    const std::uint32_t start = milliseconds();
    cv::Mat mask = result_.mask;
    if (mask.empty()) {
        // Without a finer level there is no reliability mask yet: the coarsest level,
        // which is the full size then, gets one the same way, just not as a picture.
        LevelData data = levelData(0, result_.rawField, finestDistances);
        data.pictures = false;
        mask = refineLevel(*patchMatch_, data).mask;
    }
    // The finest level's features: the distances of candidate fields, as the search measures them.
    const PatchMatch& matcher = *patchMatch_;
    const cv::Mat sourceFeatures = srcImgf, targetFeatures = trgImgf;
    const int threads = threads_;
    const FieldDistances distancesOf = [&](const cv::Mat& field, const std::vector<cv::Point>& pixels) {
        // Independent per pixel: split over the threads, each with its own share.
        const size_t parts = std::min<size_t>(threads, std::max<size_t>(1, pixels.size() / 1024));
        std::vector<std::future<std::vector<float>>> shares;
        for (size_t p = 1; p < parts; ++p) {
            const std::vector<cv::Point> share(pixels.begin() + pixels.size() * p / parts,
                                               pixels.begin() + pixels.size() * (p + 1) / parts);
            shares.push_back(std::async(std::launch::async, [&, share] {
                return matcher.distancesAt(sourceFeatures, targetFeatures, field, share);
            }));
        }
        std::vector<float> distances = matcher.distancesAt(
            sourceFeatures, targetFeatures, field,
            std::vector<cv::Point>(pixels.begin(), pixels.begin() + pixels.size() / parts));
        for (auto& share : shares) {
            const std::vector<float> more = share.get();
            distances.insert(distances.end(), more.begin(), more.end());
        }
        return distances;
    };
    DenseField dense = brindle::densify(result_.rawField, finestDistances, mask, srcImg, trgImg, distancesOf);
    for (const std::string& warning : dense.warnings) events_.warning(warning);
    result_.denseField = dense.field;
    result_.denseSeeds = dense.seeds;
    result_.denseSeconds = secondsSince(start);
    result_.stages.push_back({"densification", result_.denseSeconds});
    const int L = plan_.levels;
    PatchMatch& pm = *patchMatch_;
    pm.visualizeNNF(dense.field, srcImgf, trgImgf, result_.denseFieldPicture);
    if (picturesAt(L)) {
        cv::Mat reconstruction;
        events_.picture("NNF" + std::to_string(L) + "_dense", result_.denseFieldPicture);
        pm.reconstructImage(dense.field, finestDistances, srcImg_, trgImg_, reconstruction);
        events_.picture("output_dense", reconstruction);
    }
}

// --- Certainty --------------------------------------------------------------------

bool Run::certifies() const { return options_.steerGradients || options_.densify; }

void Run::certify()
{
    if (!certifies()) return;
    const std::uint32_t start = milliseconds();
    const cv::Mat& field = !result_.denseField.empty() ? result_.denseField
                           : result_.reliablePixels >= 0 ? anns2t
                                                         : result_.rawField;
    Certainty certainty = computeCertainty(*patchMatch_, field, result_.rawField, result_.distances, result_.mask, srcImgf, trgImgf);
    result_.certainty = certainty.certainty;
    result_.occluded = certainty.occluded;
    result_.certaintyEvidence = certainty.evidence;
    result_.stages.push_back({"certainty", secondsSince(start)});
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
    PatchMatch& pm = *patchMatch_;
    // Without smoothing the final field is the raw one.
    result_.field = result_.reliablePixels >= 0 ? anns2t : result_.rawField;
    if (result_.reconstruction.empty()) {
        if (plan_.levels > 0)
            result_.reconstruction = finestMapping_.get().reconstruction;
        else
            pm.reconstructImage(anns2t, finestDistances, srcImg_, trgImg_, result_.reconstruction);
    }
    for (size_t i = 0; i < earlierLevels_.size(); ++i) {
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
    events_.deliverAll();

    result_.totalSeconds = static_cast<std::uint32_t>(milliseconds() - runStart_) / 1000.0;
    events_.line("Finished Patch Matching!");
    events_.line(text("Time Elapse:", result_.totalSeconds, "\ts"));
}

}  // namespace brindle

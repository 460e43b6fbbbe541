// brindle: dense correspondence between two colour images under shift, rotation
// and scale, as a library.
//
//     brindle::Options options;
//     options.seed = 1;
//     brindle::Result result = brindle::match(source, target, options);
//     // result.field: CV_32FC4 per source pixel: target x, target y, scale index, angle index
//
// `match` runs the whole coarse-to-fine matching of one pair in memory. It never
// prints and never writes a file: the report lines, warnings and pictures of the run
// reach an optional Observer as they become available, in the run's order, on the
// calling thread. Every run owns its random generator, so runs in different threads
// are independent, and one seed with one pair always gives the same result.
#pragma once

#include "brindle/parameters.h"

#include <opencv2/core.hpp>

#include <cstdint>
#include <map>
#include <optional>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

namespace brindle {

// Version of the program and library ("3.0.0").
const char* version();

// The fixed parameters of every run, by name (for records of a run).
const std::vector<std::pair<std::string, double>>& runParameters();
// One of them ("minScale", "maxScale", ...); throws std::out_of_range for another name.
double runParameter(const std::string& name);

// Bad input: an empty, non-8-bit or wrongly shaped image, images too small for the
// pyramid, an impossible region, an option out of range. The message names the
// problem; the command line prints the same message.
class Error : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// Columns x0 .. x1 - 1 and rows y0 .. y1 - 1, in pixels of the normalised source:
// the region of interest of the list file, of --roi and of Python's roi.
struct Region {
    int x0 = 0, x1 = 0, y0 = 0, y1 = 0;
};

// How the field is matched.
enum class Mode {
    Classic,   // the original matching: neither of the two below
    Accurate,  // steered gradient features and a densified field (Result::denseField)
};

// Which pictures the run produces for its observer (and for Result::pictures).
enum class Pictures {
    None,   // only the result's own matrices
    Final,  // the finest level's pictures
    All,    // every level's pictures, as the command line writes them
};

// The most threads a run takes: far beyond the cores of one machine, and a typo
// such as 10000 is caught instead of starting that many threads.
constexpr int kMaxThreads = 256;

struct Options {
    // Seed of the run's generator; empty: the calendar time in seconds.
    std::optional<std::uint32_t> seed;
    // The matching; the two overrides below replace its choice when given.
    Mode mode = Mode::Classic;
    // Rotate the gradient features by each candidate's angle: needed for rotations
    // beyond about 45 degrees. Empty: as the mode says.
    std::optional<bool> steerGradients;
    // Fill a dense field from the reliable matches (Result::denseField). Empty: as
    // the mode says.
    std::optional<bool> densify;
    // Region smoothed by the two thin-plate splines at the finest level, clipped to
    // the normalised source (with a warning); empty: no smoothing.
    std::optional<Region> region;
    // Threads for the run's own work, 0..kMaxThreads; 0: all the cores the process may
    // run on (threadsOf). Every count gives the same result.
    int threads = 0;
    // Longer side of the source after normalisation (16..8192).
    int maxSide = 512;
    // Scale both images by one factor (the longer of their longest sides to maxSide,
    // never enlarged) instead of giving them a common size: an object keeps its true
    // scale in the other image.
    bool keepScale = false;
    // Pictures produced for the observer and kept in Result::pictures.
    Pictures pictures = Pictures::None;
    // Keep the produced pictures in Result::pictures.
    bool keepPictures = false;
};

// What one pyramid level reports.
struct LevelRecord {
    int level = 0;
    float edgeThreshold = 0;  // the random search ran where the edge strength exceeds this
    double averageError = 0;  // sqrt(mean patch distance / 49 / 5)
    double seconds = 0;       // matching time of the level
};

// Time of one stage of a run. Stages on worker threads overlap the matching.
struct StageTime {
    std::string stage;  // "matching level 2", "pictures level 2", "refinement level 2", "smoothing", "densification"
    double seconds = 0;
};

struct Result {
    // Finest level, in pixels of the normalised images. CV_32FC4 per source pixel:
    // target x, target y, scale index, angle index.
    cv::Mat field;       // final: smoothed inside the region where there is one
    cv::Mat rawField;    // before the smoothing
    cv::Mat denseField;  // densified from the reliable matches (only with Options::densify)
    cv::Mat distances;   // CV_32F patch distance of rawField; 0 in the border band
    cv::Mat mask;        // CV_8U reliability mask (above 230 = reliable); empty when L = 0
    // Outside the classic mode: per pixel of the dense field (of the final field when not
    // densified), the probability that its match is right, within 3 px (CV_32F, 0..1);
    // `occluded` (CV_8U, 255/0) marks matches outside the target or hidden in it; the
    // evidence the certainty weighs is kept for refitting its model.
    cv::Mat certainty, occluded, certaintyEvidence;

    cv::Mat source, target;  // the normalised 8-bit BGR images the field refers to
    cv::Mat reconstruction;  // CV_64FC3 source rebuilt from target colours along `field`
    cv::Mat fieldPicture;    // CV_32SC3 colour picture of `field`
    cv::Mat contours;        // 8-bit refined-field picture with superpixel borders; empty when L = 0
    cv::Mat denseFieldPicture;  // CV_32SC3 colour picture of `denseField`

    cv::Size sourceSize, targetSize;                     // as given
    cv::Size normalisedSourceSize, normalisedTargetSize;  // after normalisation
    int pyramidLevels = 0;                               // finer levels L
    std::uint32_t seed = 0;
    bool steerGradients = false;
    bool keepScale = false;        // both images normalised by one factor
    std::optional<Region> region;  // the smoothed region after clipping
    int reliablePixels = -1;       // mask above 230 inside the region; -1 without smoothing
    int basisPoints = -1;          // kernel centres of each spline; -1 without smoothing
    int denseSeeds = -1;           // seeds of the dense field; -1 without densifying
    double denseSeconds = 0;       // time the densification took
    std::vector<LevelRecord> levels;  // coarsest first
    std::vector<StageTime> stages;    // the matching of every level, then the rest
    double totalSeconds = 0;
    std::vector<std::string> warnings;
    std::map<std::string, cv::Mat> pictures;  // name -> picture, with Options::keepPictures
};

// Receives what a run reports, in order, on the thread that called match().
// An exception thrown here stops the run and leaves match() with it.
class Observer {
public:
    virtual ~Observer() = default;
    // One line of the console report, without its newline.
    virtual void line(const std::string& text);
    // A warning (also kept in Result::warnings).
    virtual void warning(const std::string& text);
    // A picture, by the name of its file without ".bmp" ("NNF1", "Direction"), as
    // the run holds it: any depth; written as an 8-bit file it is rounded and
    // saturated (see toPicture8U).
    virtual void picture(const std::string& name, const cv::Mat& image);
};

// --- What a run accepts ---------------------------------------------------------
//
// Images as cv::imread(path, cv::IMREAD_UNCHANGED) gives them: 8- or 16-bit unsigned
// samples, grey (1 channel), BGR (3) or BGRA (4). The run matches them as 8-bit BGR:
// a 16-bit sample keeps its high byte and alpha is dropped, as cv::imread(path,
// cv::IMREAD_COLOR) reads a 16-bit or BGRA PNG file, and grey becomes three equal
// channels. The command line reads files with cv::IMREAD_COLOR (the same bytes as
// this rule for PNG files; OpenCV's other readers bring 16-bit and float files to
// 8 bits in their own ways) and the Python module passes its arrays as they are.
//
// The image as the run matches it (8-bit BGR; shares `image`'s pixels when it is
// that already). Throws Error for anything else, naming the image by `which`
// ("source", "target").
cv::Mat imageForRun(const cv::Mat& image, const std::string& which);

// Whether a run with `options` steers the gradients and densifies: the mode's
// choice (both in the accurate mode, neither in the classic one) unless overridden.
bool steersGradients(const Options& options);
bool densifies(const Options& options);

// The threads a run with `options` takes: options.threads, or for 0 the cores of the
// process's affinity mask (taskset, a batch system's allocation), at least 1.
int threadsOf(const Options& options);

// Throws Error naming the first option out of its range: maxSide (16..8192),
// threads (0..kMaxThreads). match() checks the same.
void checkOptions(const Options& options);

// Matches `source` to `target` (any image imageForRun accepts). Throws Error on bad
// input.
Result match(const cv::Mat& source, const cv::Mat& target, const Options& options = {},
             Observer* observer = nullptr);

// A picture as its 8-bit file holds it: every value rounded to the nearest integer
// and saturated to 0..255, not-a-number shown as 0.
cv::Mat toPicture8U(const cv::Mat& picture);

// The displacement of a field: u = target x - column, v = target y - row (CV_32FC2).
cv::Mat flowOf(const cv::Mat& field);

// --- Reading a field -------------------------------------------------------------
//
// A field entry (x, y, s, a) maps the source patch around its pixel onto the target
// patch centred at (x, y), scaled by scaleFactor(s) (target size / source size) and
// rotated by angleDegrees(a) counter-clockwise as seen in the pictures (x to the
// right, y down). Indices are taken truncated, as the matching reads them:
//   scaleFactor(i)  = exp(ln 0.33 + (ln 3 - ln 0.33) * i / 100)   (0.33 .. 2.93)
//   angleDegrees(i) = i                                            (0 .. 359)
// An index outside its table (or not a number) gives not-a-number.
double scaleFactor(double scaleIndex);
double angleDegrees(double angleIndex);

// 255 where the entry lies inside the target image (0 <= x <= width - 1,
// 0 <= y <= height - 1) and, when `band` > 0, the pixel lies at least `band` pixels
// inside the source's edges (the band that the finest level never matches); else 0.
cv::Mat validMask(const cv::Mat& field, const cv::Size& target, int band);

// Scale factor and angle in degrees per pixel (CV_32FC2).
cv::Mat similarityOf(const cv::Mat& field);

// A copy of `values` (CV_32F, any channels) with every channel not-a-number where
// `valid` (CV_8U, same size) is 0: how every client hands out a field and its
// readings.
cv::Mat validOnly(const cv::Mat& values, const cv::Mat& valid);

// The field in the pixels of the images as given: for every pixel of the given
// source, the position in the given target, sampled bilinearly from the normalised
// field (pixel centres aligned as the resize aligns them). CV_32FC2 positions;
// not-a-number where a sampled neighbour is not valid.
cv::Mat positionsInInputPixels(const Result& result, const cv::Mat& field, const cv::Mat& valid);

// The same as displacements: position in the target file - source file pixel
// (CV_32FC2, u then v), not-a-number where the position is.
cv::Mat flowInInputPixels(const Result& result, const cv::Mat& field, const cv::Mat& valid);

// The width of the band along the source's edges that the finest level never matches:
// half a patch, since no patch centre lies closer to an edge.
constexpr int kUnmatchedBand = kHalfPatch;

// A field of a result as its users read it (the command line's result.npz, the
// Python result): where it is valid (validMask, CV_8U 255 / 0) and, not-a-number
// wherever it is not, the field itself (CV_32FC4), its displacement (flowOf,
// CV_32FC2), scale factor and angle in degrees (similarityOf, CV_32F each) and its
// displacement in the pixels of the images as given (flowInInputPixels).
struct FieldReading {
    cv::Mat valid, field, flow, scale, angle, inputFlow;
};
// `field` is one of `result`'s fields; `band` as for validMask: kUnmatchedBand for
// field and rawField, 0 for denseField, which fills the band. `threads` share the
// readings; they are the same for any count.
FieldReading readField(const Result& result, const cv::Mat& field, int band, int threads = 1);

// --- Pictures of a result ---------------------------------------------------------

// The field in physical terms, each 8-bit BGR with its legend on the right: the
// angle on a hue wheel, the scale on a colour bar, the displacement in the usual
// flow colour wheel, and the target warped onto the source and blended with it.
// Of the dense field when there is one, else of the final field; pixels that are
// not valid are black (the dimmed source in the overlay).
struct FieldPictures {
    cv::Mat angle, scale, flow, overlay;
};
FieldPictures fieldPictures(const Result& result);

// The run at a glance (8-bit BGR, the command line's summary.png): source, target,
// reconstruction, field picture, reliability mask, superpixel contours, dense
// field picture, the four field pictures and the certainty as labelled tiles ("not
// available" where the run has none), with a legend of the field picture's colours.
cv::Mat summaryPicture(const Result& result);
cv::Mat summaryPicture(const Result& result, const FieldPictures& views);

}  // namespace brindle

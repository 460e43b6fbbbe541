// The Python module `brindle`: brindle::match for NumPy images as cv2.imread gives
// them, and a result whose arrays own their memory.
//
//     import cv2, brindle
//     r = brindle.match(cv2.imread("source.png"), cv2.imread("target.png"), seed=3)
//     r.field        # H x W x 4 float32: target x, target y, scale index, angle index
//
// Everything the module checks itself is checked before the run; everything else is
// the library's own check, whose message (brindle::Error) reaches Python as
// brindle.Error, a ValueError. The run itself releases the interpreter lock.

#include "brindle/brindle.h"
#include "brindle/view_page.h"
#include "driver/file_output.h"

#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>
#include <pybind11/stl.h>

#include <opencv2/core.hpp>

#include <climits>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace py = pybind11;

namespace {

// The bare class name without its module, such as "float" or "ndarray", for the end of the
// TypeError messages below.
std::string typeName(py::handle object) { return py::str(py::type::handle_of(object).attr("__name__")); }

// --- Arguments ----------------------------------------------------------------------

// An integer (int or a NumPy integer; not bool, not float) within `low`..`high`;
// a TypeError for anything else, brindle::Error when out of range.
long long wholeNumber(py::handle object, const std::string& name, long long low, long long high,
                      const std::string& range)
{
    // bool is a subclass of int in Python and passes PyIndex_Check, so it is turned away first;
    // otherwise True would count as 1. A float has no `__index__`, so 3.0 is refused even though
    // its value is whole.
    if (PyBool_Check(object.ptr()) || !PyIndex_Check(object.ptr()))
        throw py::type_error(name + " must be an int, not " + typeName(object));
    // PyNumber_Index hands back a new reference, which the steal takes over without counting it
    // again. It turns a NumPy integer into a Python int, the type that the conversion below needs.
    const py::object index = py::reinterpret_steal<py::object>(PyNumber_Index(object.ptr()));
    // An `__index__` that raised has already set the Python error; throwing error_already_set
    // passes on that error instead of replacing it.
    if (!index) throw py::error_already_set();
    int overflow = 0;
    // An integer too large for long long sets `overflow` to 1 or -1 and raises nothing. A seed of
    // 2**70 therefore ends in the range message below, not in Python's OverflowError.
    const long long value = PyLong_AsLongLongAndOverflow(index.ptr(), &overflow);
    // -1 is both a legitimate value and the sign of a failed conversion; only a pending Python
    // error tells them apart.
    if (value == -1 && PyErr_Occurred()) throw py::error_already_set();
    // `overflow` has to be tested along with the bounds, because an overflowing integer comes back
    // as -1, which may lie within `low`..`high`. The message prints the Python integer and not
    // `value`, so that even such a number appears in full.
    if (overflow != 0 || value < low || value > high)
        throw brindle::Error(name + " must be " + range + ", not " + std::string(py::str(index)));
    return value;
}

// None, or a bool (Python's or NumPy's).
std::optional<bool> optionalFlag(py::handle object, const std::string& name)
{
    // An empty optional is not the same as false: it leaves the choice to the mode, whereas a bool
    // overrides it.
    if (object.is_none()) return std::nullopt;
    // Python has just one True object and one False object, so comparing the pointers is enough.
    if (PyBool_Check(object.ptr())) return object.ptr() == Py_True;
    // NumPy's bool is not a subclass of Python's, so the check above misses it; an element taken
    // from a bool array arrives here.
    if (py::isinstance(object, py::module_::import("numpy").attr("bool_"))) return object.cast<bool>();
    throw py::type_error(name + " must be None or a bool, not " + typeName(object));
}

// For arguments that have no "let the mode decide" state. None is refused before optionalFlag sees
// it, so the optional dereferenced at the end holds a value whenever optionalFlag returns.
bool flag(py::handle object, const std::string& name)
{
    if (object.is_none()) throw py::type_error(name + " must be a bool, not None");
    return *optionalFlag(object, name);
}

// The bounds passed to wholeNumber are exactly those of 32 unsigned bits, so the cast loses
// nothing: 4294967295 is kept and 4294967296 is refused, not wrapped round to 0.
std::optional<std::uint32_t> seedOf(py::handle object)
{
    if (object.is_none()) return std::nullopt;
    return static_cast<std::uint32_t>(wholeNumber(object, "seed", 0, 4294967295LL, "0..4294967295"));
}

// None, or four integers (x0, x1, y0, y1); the library checks their order.
std::optional<brindle::Region> regionOf(py::handle object)
{
    if (object.is_none()) return std::nullopt;
    // Python counts str and bytes as sequences, so they are excluded by name: "1234" would
    // otherwise pass as four values and fail only later, at its first character. Lists, tuples and
    // NumPy arrays go on; a generator or a set does not.
    if (PyUnicode_Check(object.ptr()) || PyBytes_Check(object.ptr()) || !PySequence_Check(object.ptr()))
        throw py::type_error("roi must be None or a sequence (x0, x1, y0, y1), not " + typeName(object));
    const py::sequence values = py::reinterpret_borrow<py::sequence>(object);
    // The length is checked before any item is read, since the loop below takes exactly four.
    if (values.size() != 4)
        throw brindle::Error("roi must hold four values (x0, x1, y0, y1), not " + std::to_string(values.size()));
    // Each value gets its own name for the messages of wholeNumber, so a float in third place is
    // reported as "roi y0 must be an int, not float".
    static const char* const names[4] = {"x0", "x1", "y0", "y1"};
    int v[4];
    // wholeNumber holds each value within INT_MIN..INT_MAX, so the cast to int cannot change it.
    // Negative values and reversed pairs pass through here.
    for (int k = 0; k < 4; ++k)
        v[k] = static_cast<int>(wholeNumber(values[k], std::string("roi ") + names[k], INT_MIN, INT_MAX,
                                            "within the range of a 32-bit int"));
    // The order x0, x1, y0, y1 is that of the Python tuple, and resultOf writes the clipped region
    // back in the same order; the two must change together.
    return brindle::Region{v[0], v[1], v[2], v[3]};
}

// OpenCV's depth of a NumPy sample type; -1 for one it has none for.
int depthOf(const py::dtype& dtype)
{
    // Kind and item size identify the type whatever name NumPy gives it. Byte order is not part of
    // either, so imageOf has to convert foreign byte orders before the samples are copied.
    const char kind = dtype.kind();
    const auto size = dtype.itemsize();
    if (kind == 'u' && size == 1) return CV_8U;
    if (kind == 'i' && size == 1) return CV_8S;
    if (kind == 'u' && size == 2) return CV_16U;
    if (kind == 'i' && size == 2) return CV_16S;
    if (kind == 'i' && size == 4) return CV_32S;
    if (kind == 'f' && size == 2) return CV_16F;
    if (kind == 'f' && size == 4) return CV_32F;
    if (kind == 'f' && size == 8) return CV_64F;
    // Reached by bool, complex, object and string samples, and by integers with no case above,
    // such as uint32 and int64. imageOf turns it into a TypeError that names the dtype.
    return -1;
}

// A copy of an image array as a cv::Mat of its own depth: H x W (grey) or
// H x W x C, any strides. Which depths and channel counts a run takes is the
// library's rule (brindle::imageForRun), so its message is the command line's; an
// empty array gives an empty matrix, which the library names.
cv::Mat imageOf(py::handle object, const std::string& which)
{
    // Only real arrays are taken. A nested list is refused, not converted, and so is None, which
    // cv2.imread returns for a file it cannot read.
    if (!py::isinstance<py::array>(object))
        throw py::type_error(which + " must be a NumPy array (as cv2.imread gives), not " + typeName(object));
    // This reference keeps the samples alive until the copy is done. If the byte order is
    // converted below, `array` holds the converted array instead, and everything after that must
    // read from `array`, not from `object`.
    py::array array = py::reinterpret_borrow<py::array>(object);
    // Samples in the other byte order (">u2") are read as numbers, not as bytes.
    if (!array.dtype().attr("isnative").cast<bool>())
        array = array.attr("astype")(array.dtype().attr("newbyteorder")("="));
    // Taken after the byte-order conversion, so that it describes the samples actually copied.
    const py::dtype dtype = array.dtype();
    const int depth = depthOf(dtype);
    if (depth < 0)
        throw py::type_error("the " + which +
                             " image must have image samples (uint8 or uint16, as cv2.imread gives), not " +
                             std::string(py::str(static_cast<py::handle>(dtype))));
    // Two dimensions mean grey and three carry a channel axis; the strides and shapes read below
    // exist only for these two cases.
    const auto ndim = array.ndim();
    if (ndim != 2 && ndim != 3)
        throw brindle::Error("the " + which + " image must be H x W (grey) or H x W x C (BGR, BGRA), not " +
                             std::to_string(ndim) + "-dimensional");
    // This comes after the checks of type and dimensions, so an empty array of a wrong sample type
    // still gets its TypeError. Returning here also means that rows, cols and channels are all at
    // least 1 from now on.
    if (array.size() == 0) return cv::Mat();
    // A missing channel axis counts as one channel, so H x W and H x W x 1 give the same matrix.
    const py::ssize_t rows = array.shape(0), cols = array.shape(1), channels = ndim == 3 ? array.shape(2) : 1;
    // CV_MAKETYPE packs the channel count into a few bits of the type, and a count above CV_CN_MAX
    // would not fit there. This check only protects that packing: 2 or 5 channels pass it and are
    // left to the library.
    if (channels > CV_CN_MAX)
        throw brindle::Error("the " + which + " image must be grey (1 channel), BGR (3 channels) or BGRA "
                             "(4 channels), not " + std::to_string(channels) + " channels");
    // cv::Mat counts rows and columns in int, so this has to come before the casts in its
    // constructor.
    if (rows > INT_MAX || cols > INT_MAX) throw brindle::Error("the " + which + " image is too large");

    // The matrix allocates its own memory. The run can therefore read it with the interpreter lock
    // released, whatever other Python threads do to the NumPy array meanwhile.
    cv::Mat image(static_cast<int>(rows), static_cast<int>(cols), CV_MAKETYPE(depth, static_cast<int>(channels)));
    const py::ssize_t sample = dtype.itemsize();
    const auto* base = static_cast<const unsigned char*>(array.data());
    // Strides are in bytes and signed. A flipped view such as image[::-1] has a negative row
    // stride, with the data pointer at its first row, so the offsets must stay in a signed type.
    const py::ssize_t rowStride = array.strides(0), colStride = array.strides(1);
    const py::ssize_t channelStride = ndim == 3 ? array.strides(2) : 0;
    // True when the samples of a row lie side by side, as in the matrix: for BGR uint8, a column
    // stride of 3 and a channel stride of 1. The row stride is left out because rows are copied
    // one by one, so a crop still counts as packed. image[:, :, ::-1] has a channel stride of -1
    // and takes the slow path. With one channel the channel stride is never stepped along, so its
    // value does not matter.
    const bool packedRows = colStride == channels * sample && (channels == 1 || channelStride == sample);
    for (py::ssize_t y = 0; y < rows; ++y) {
        unsigned char* out = image.ptr<unsigned char>(static_cast<int>(y));
        const unsigned char* row = base + y * rowStride;
        if (packedRows) {
            // Byte count of one row without any padding: 1920 BGR pixels of uint8 give 1920 * 3 *
            // 1 = 5760.
            std::memcpy(out, row, static_cast<size_t>(cols * channels * sample));
            continue;
        }
        // Here only the source position is computed from the strides; `out` moves on by one sample
        // per copy, which writes the channels interleaved as OpenCV keeps them. memcpy also copes
        // with samples that are not aligned for their type.
        for (py::ssize_t x = 0; x < cols; ++x)
            for (py::ssize_t c = 0; c < channels; ++c, out += sample)
                std::memcpy(out, row + x * colStride + c * channelStride, static_cast<size_t>(sample));
    }
    return image;
}

// --- Results ------------------------------------------------------------------------

template <class T>
py::array copyOut(const cv::Mat& m, bool channelAxis)
{
    // The rows are copied as raw bytes, so a `T` of another size would make the copy run past the
    // array or leave part of it unfilled. Only the size is compared; choosing the right type is up
    // to arrayOf.
    CV_Assert(m.elemSize1() == sizeof(T));
    // A single channel gets no third axis unless the caller asks for one, so that grey pictures
    // and scalar maps come out as H x W.
    std::vector<py::ssize_t> shape{m.rows, m.cols};
    if (channelAxis || m.channels() > 1) shape.push_back(m.channels());
    py::array_t<T> out(shape);
    // The new array is contiguous in row order, so this is also its row stride: a field 512 wide
    // with four float channels has rows of 512 * 16 = 8192 bytes.
    const size_t rowBytes = m.cols * m.elemSize();
    auto* data = reinterpret_cast<unsigned char*>(out.mutable_data());
    // Row by row, since the rows of a cv::Mat may have gaps between them, as those of a submatrix
    // do, while the array has none.
    for (int y = 0; y < m.rows; ++y) std::memcpy(data + y * rowBytes, m.ptr(y), rowBytes);
    return std::move(out);
}

// A matrix as an array that owns its memory: H x W for one channel (unless
// `channelAxis`), else H x W x C.
py::array arrayOf(const cv::Mat& m, bool channelAxis = false)
{
    switch (m.depth()) {
    case CV_8U: return copyOut<std::uint8_t>(m, channelAxis);
    case CV_32F: return copyOut<float>(m, channelAxis);
    case CV_32S: return copyOut<std::int32_t>(m, channelAxis);
    case CV_64F: return copyOut<double>(m, channelAxis);
    // The remaining depths are widened to double, which holds their values exactly, so a depth
    // without a case of its own changes the array's dtype but not its numbers.
    default: {
        cv::Mat converted;
        m.convertTo(converted, CV_64F);
        return copyOut<double>(converted, channelAxis);
    }
    }
}

// A CV_8U mask as an H x W bool array (built here: NumPy's own conversions may let
// the interpreter lock go, and building a result never does).
py::array boolArrayOf(const cv::Mat& mask)
{
    // CV_8U as a full type also means one channel, which the loop relies on: it reads one byte per
    // pixel.
    CV_Assert(mask.type() == CV_8U);
    py::array_t<bool> out({mask.rows, mask.cols});
    bool* data = out.mutable_data();
    for (int y = 0; y < mask.rows; ++y) {
        const uchar* row = mask.ptr<uchar>(y);
        // Any non-zero byte becomes True, so masks of 0/1 and of 0/255 read alike. `data` simply
        // runs on from row to row because the array is contiguous, while `row` is fetched anew for
        // each row of the matrix.
        for (int x = 0; x < mask.cols; ++x) *data++ = row[x] != 0;
    }
    return std::move(out);
}

// Width first, as OpenCV orders a size, which is the reverse of a NumPy shape: an array of shape
// (480, 640) has the size (640, 480).
py::tuple sizeOf(const cv::Size& size) { return py::make_tuple(size.width, size.height); }

// The result of one run; every attribute is read-only.
struct MatchResult {
    // These are Python objects, so a MatchResult may be created, copied or destroyed only while
    // the interpreter lock is held. resultOf sets every one of them, with None where the run has
    // nothing to show.
    py::object field, raw_field, dense_field, flow, dense_flow, valid, scale, angle, mask, distances;
    py::object certainty, occluded, certainty_evidence;
    py::object levels, seed, source_size, target_size, normalised_source_size, normalised_target_size;
    py::object region, reliable_pixels, basis_points, dense_seeds, warnings, total_seconds, pictures;
    py::object stages;
    std::string mode;  // the mode asked for, by name
    bool asModeSays = true;  // the run steered and densified as its mode does (no override changed it)
    bool steer_gradients = false, densify = false;
    // Const because summaryOf and writeView read it with the interpreter lock released, possibly
    // from several threads at once. match fills it in after resultOf, with the pictures already
    // removed.
    std::shared_ptr<const brindle::Result> run;  // the run itself: summary() and write_view draw from it
    // The dense field's readings and both fields in the files' pixels (see below).
    py::object dense_valid, dense_scale, dense_angle, flow_input, dense_flow_input;
};

// --- The dense field's readings, and the fields in the pixels of the images as given --

void defineDenseAndInputPixelArrays(py::class_<MatchResult>& result)
{
    result
        .def_readonly("dense_valid", &MatchResult::dense_valid,
                      "H x W bool: where dense_field is valid (its target position inside the target); None "
                      "when not densified")
        .def_readonly("dense_scale", &MatchResult::dense_scale,
                      "H x W float32 scale factor of dense_field; NaN where not valid; None when not densified")
        .def_readonly("dense_angle", &MatchResult::dense_angle,
                      "H x W float32 angle in degrees of dense_field; NaN where not valid; None when not densified")
        .def_readonly("flow_input", &MatchResult::flow_input,
                      "H' x W' x 2 float32, H' x W' the source as given: the displacement of field in the pixels "
                      "of the images as given (position in the target as given - pixel), as field_input.flo "
                      "holds it; NaN where unknown")
        .def_readonly("dense_flow_input", &MatchResult::dense_flow_input,
                      "the same for dense_field, as dense_input.flo holds it; None when not densified");
}

// Every array as the command line's result.npz holds it, under the same name.
MatchResult resultOf(const brindle::Result& r, const std::string& mode, const brindle::Options& options)
{
    MatchResult out;
    out.mode = mode;
    // Taken from the result and not from the options, so the two flags say what the run did even
    // when the caller left the choice to the mode.
    out.steer_gradients = r.steerGradients;
    out.densify = !r.denseField.empty();
    // Options with nothing but the mode set, so that steersGradients and densifies answer for the
    // mode itself. With "accurate" and densify=False they report a dense field that the run did
    // not make, and asModeSays becomes false; with densify=True the override agrees with the mode
    // and it stays true.
    brindle::Options modeAlone;
    modeAlone.mode = options.mode;
    out.asModeSays = brindle::steersGradients(modeAlone) == out.steer_gradients &&
                      brindle::densifies(modeAlone) == out.densify;

    // The readings on the run's threads.
    const int threads = brindle::threadsOf(options);
    // The border band counts as unmatched here, so pixels in it are not valid even if their target
    // position lies inside the target. The dense field below is read with a band of 0.
    const brindle::FieldReading final = brindle::readField(r, r.field, brindle::kUnmatchedBand, threads);
    out.field = arrayOf(final.field);
    out.flow = arrayOf(final.flow);
    out.valid = boolArrayOf(final.valid);
    out.scale = arrayOf(final.scale);
    out.angle = arrayOf(final.angle);
    out.flow_input = arrayOf(final.inputFlow);

    // The raw field gets the same validity rule as the final one but no derived readings: only its
    // invalid pixels are blanked.
    const cv::Mat rawValid = brindle::validMask(r.rawField, r.normalisedTargetSize, brindle::kUnmatchedBand);
    out.raw_field = arrayOf(brindle::validOnly(r.rawField, rawValid));
    // Without a dense field all six of its attributes become None together, so testing one of them
    // in Python is enough.
    if (r.denseField.empty()) {
        out.dense_field = out.dense_flow = out.dense_valid = out.dense_scale = out.dense_angle =
            out.dense_flow_input = py::none();
    } else {
        // The band is 0 because the dense field is judged by its target position alone, up to the
        // border of the source.
        const brindle::FieldReading dense = brindle::readField(r, r.denseField, 0, threads);
        out.dense_field = arrayOf(dense.field);
        out.dense_flow = arrayOf(dense.flow);
        out.dense_valid = boolArrayOf(dense.valid);
        out.dense_scale = arrayOf(dense.scale);
        out.dense_angle = arrayOf(dense.angle);
        out.dense_flow_input = arrayOf(dense.inputFlow);
    }
    // Both branches are wrapped as py::object because the conditional operator needs a common
    // type, and none and array are different ones.
    out.mask = r.mask.empty() ? py::object(py::none()) : py::object(arrayOf(r.mask));
    cv::Mat distances;
    // Converted explicitly so that the attribute is float32 whatever depth the library keeps;
    // arrayOf alone would pass the matrix's own depth on.
    r.distances.convertTo(distances, CV_32F);
    out.distances = arrayOf(distances);
    // The certainty decides for all three: the occlusion and the evidence are read only when it
    // exists, and are None otherwise.
    const bool certain = !r.certainty.empty();
    out.certainty = certain ? py::object(arrayOf(r.certainty)) : py::object(py::none());
    out.occluded = certain ? py::object(boolArrayOf(r.occluded)) : py::object(py::none());
    // The channel axis is kept even for a single channel, so that the shape stays H x W x C.
    out.certainty_evidence = certain ? py::object(arrayOf(r.certaintyEvidence, true)) : py::object(py::none());

    py::list levels;
    for (const brindle::LevelRecord& level : r.levels) {
        py::dict record;
        record["level"] = level.level;
        record["edge_threshold"] = static_cast<double>(level.edgeThreshold);
        record["average_error"] = level.averageError;
        record["seconds"] = level.seconds;
        levels.append(record);
    }
    // The records keep the order of the run's own list, and each is a plain dict, so nothing in
    // them refers back to `r`.
    out.levels = levels;
    out.seed = py::int_(r.seed);
    out.source_size = sizeOf(r.sourceSize);
    out.target_size = sizeOf(r.targetSize);
    out.normalised_source_size = sizeOf(r.normalisedSourceSize);
    out.normalised_target_size = sizeOf(r.normalisedTargetSize);
    out.region = r.region ? py::object(py::make_tuple(r.region->x0, r.region->x1, r.region->y0, r.region->y1))
                          : py::object(py::none());
    out.reliable_pixels = py::int_(r.reliablePixels);
    out.basis_points = py::int_(r.basisPoints);
    out.dense_seeds = py::int_(r.denseSeeds);
    py::list warnings;
    for (const std::string& warning : r.warnings) warnings.append(warning);
    out.warnings = warnings;
    out.total_seconds = py::float_(r.totalSeconds);
    py::list stages;
    for (const brindle::StageTime& stage : r.stages) {
        py::dict record;
        record["stage"] = stage.stage;
        record["seconds"] = stage.seconds;
        stages.append(record);
    }
    out.stages = stages;
    py::dict pictures;
    // Each picture is converted to 8 bits and copied into an array of its own, which is what lets
    // match drop the run's pictures afterwards.
    for (const auto& picture : r.pictures) pictures[py::str(picture.first)] = arrayOf(brindle::toPicture8U(picture.second));
    out.pictures = pictures;
    return out;
}

// For a run with seed 3 this gives, for example, "<brindle.Result source 640x480 -> target
// 800x600, normalised ... -> ..., seed 3, mode accurate>".
std::string describe(const MatchResult& r)
{
    auto size = [](const py::object& s) {
        const py::tuple t = s;
        return std::to_string(t[0].cast<int>()) + "x" + std::to_string(t[1].cast<int>());
    };
    std::string text = "<brindle.Result source " + size(r.source_size) + " -> target " + size(r.target_size) +
                       ", normalised " + size(r.normalised_source_size) + " -> " + size(r.normalised_target_size) +
                       ", seed " + std::string(py::str(r.seed)) + ", mode " + r.mode;
    // Added only when an override changed what the mode does: "accurate" with densify=False reads
    // "mode accurate (steered gradients on, densified off)".
    if (!r.asModeSays)
        text += std::string(" (steered gradients ") + (r.steer_gradients ? "on" : "off") + ", densified " +
                (r.densify ? "on" : "off") + ")";
    return text + ">";
}

// --- The run ------------------------------------------------------------------------

MatchResult match(py::handle source, py::handle target, py::handle seed, py::handle mode, py::handle steerGradients,
                  py::handle densify, py::handle roi, py::handle pictures, py::handle threads, py::handle maxSide,
                  py::handle keepScale)
{
    // The type is checked before the cast so that a mode that is no string gets a message naming
    // the argument.
    if (!PyUnicode_Check(mode.ptr())) throw py::type_error("mode must be a str, not " + typeName(mode));
    const std::string modeName = mode.cast<std::string>();
    if (modeName != "accurate" && modeName != "classic")
        throw brindle::Error("unknown mode \"" + modeName + "\": \"accurate\" or \"classic\"");

    brindle::Options options;
    options.seed = seedOf(seed);
    options.mode = modeName == "accurate" ? brindle::Mode::Accurate : brindle::Mode::Classic;
    options.steerGradients = optionalFlag(steerGradients, "steer_gradients");
    options.densify = optionalFlag(densify, "densify");
    options.region = regionOf(roi);
    // Two settings belong together here: one has the pictures made at all levels, the other keeps
    // them in the result, where resultOf looks for them.
    if (flag(pictures, "pictures")) {
        options.pictures = brindle::Pictures::All;
        options.keepPictures = true;
    }
    // Out of int range here; the library names its own limits.
    options.threads = static_cast<int>(wholeNumber(threads, "threads", INT_MIN, INT_MAX, "a 32-bit int"));
    options.maxSide = static_cast<int>(wholeNumber(maxSide, "max_side", INT_MIN, INT_MAX, "a 32-bit int"));
    options.keepScale = flag(keepScale, "keep_scale");

    // The images are copied last, so that a mistake in another argument is reported before any
    // large copy is made. The copying needs the interpreter lock, which is still held here.
    const cv::Mat sourceImage = imageOf(source, "source");
    const cv::Mat targetImage = imageOf(target, "target");

    // Declared outside the block so that it outlives the release of the lock.
    brindle::Result result;
    {
        // Until this object is destroyed no Python object may be touched; the run sees only the
        // two matrices and the options, which are plain C++ data. If the run throws, unwinding
        // takes the lock back before pybind11 turns the exception into a Python one.
        py::gil_scoped_release release;
        result = brindle::match(sourceImage, targetImage, options);
    }
    // This must come before the next two steps: it reads the pictures that are then cleared and
    // the result that is then moved away.
    MatchResult out = resultOf(result, modeName, options);
    // Frees the matrices, which would otherwise stay in memory beside their arrays for as long as
    // the Python result lives.
    result.pictures.clear();  // the result's pictures are arrays already
    out.run = std::make_shared<const brindle::Result>(std::move(result));
    return out;
}

// The command line's summary.png of the run, drawn on request.
py::array summaryOf(const MatchResult& r)
{
    // Declared outside the block because the drawing runs without the interpreter lock, while
    // turning the picture into an array needs it. Nothing is cached: each call draws the picture
    // again.
    cv::Mat picture;
    {
        py::gil_scoped_release release;
        picture = brindle::summaryPicture(*r.run);
    }
    return arrayOf(picture);
}

// --- The view -----------------------------------------------------------------------

// Result.write_view(path): view.html of the run, written whole or not at all, as the
// command line writes it; a file that cannot be written raises OSError naming it.
void writeView(const MatchResult& r, py::handle path, const std::string& sourceName, const std::string& targetName)
{
    // os.fsdecode takes str, bytes and os.PathLike alike and raises its own TypeError for anything
    // else.
    const py::object name = py::module_::import("os").attr("fsdecode")(path);
    const std::string file = name.cast<std::string>();
    std::string error;
    {
        py::gil_scoped_release release;
        try {
            // The whole page is built as an argument, before the writing starts, so a failure
            // while building it leaves the file untouched.
            brindle::writeFileAtomically(file, brindle::viewPage(*r.run, {sourceName, targetName}, r.run->certainty));
        } catch (const brindle::OutputError& e) {
            // Only the text is kept here: setting a Python error needs the interpreter lock, which
            // comes back at the end of this block. Exceptions of other types pass through.
            error = e.what();
        }
    }
    if (!error.empty()) {
        // Sets the error first and then throws error_already_set, which picks it up; this is how
        // the exact Python type, OSError, gets out.
        PyErr_SetString(PyExc_OSError, error.c_str());
        throw py::error_already_set();
    }
}

// The library's reading of an index, for any number or array of numbers;
// not-a-number for what is no index (not finite, beyond the range of int).
template <double (*read)(double)>
double safely(double index)
{
    // Converting a double outside the range of int to int is undefined in C++, so such values
    // never reach `read`. The bounds themselves are excluded too: 2147483647 gives NaN, while
    // 2147483646 is passed on.
    if (!std::isfinite(index) || index <= INT_MIN || index >= INT_MAX) return std::numeric_limits<double>::quiet_NaN();
    return read(index);
}

}  // namespace

PYBIND11_MODULE(brindle, m)
{
    m.doc() =
        "brindle: dense correspondence between two colour images under shift, rotation and scale.\n\n"
        "match(source, target, ...) runs the coarse-to-fine matching of one pair and returns a Result.";
    m.attr("__version__") = brindle::version();
    m.attr("UNMATCHED_BAND") = brindle::kUnmatchedBand;
    // Derived from ValueError, so Python code can catch either. The registration also makes
    // pybind11 translate every brindle::Error thrown by the functions below, whether by the checks
    // here or by the library.
    py::register_exception<brindle::Error>(m, "Error", PyExc_ValueError);

    // No constructor is bound, so Python code gets a Result only from match.
    py::class_<MatchResult> result(m, "Result",
                                   "The result of brindle.match. Fields are in pixels of the normalised images; "
                                   "NaN marks what is not valid.");
    // Read-only applies to the attribute, not to what it holds: each access returns the same
    // array, list or dict, so writing into it shows at the next access. reliable_pixels and
    // control_points are two names for one member.
    result
        .def_readonly("field", &MatchResult::field,
                      "H x W x 4 float32: target x, target y, scale index, angle index of the final field; "
                      "NaN in all four channels where it is not valid (as field.tiff holds it)")
        .def_readonly("raw_field", &MatchResult::raw_field, "the field before the smoothing, as raw.tiff holds it")
        .def_readonly("dense_field", &MatchResult::dense_field,
                      "the densified field, NaN where its target position lies outside the target (as "
                      "dense.tiff holds it); None when not densified")
        .def_readonly("flow", &MatchResult::flow,
                      "H x W x 2 float32 displacement of field: target x - column, target y - row; NaN where "
                      "not valid")
        .def_readonly("dense_flow", &MatchResult::dense_flow,
                      "the displacement of dense_field, NaN where not valid; None when not densified")
        .def_readonly("valid", &MatchResult::valid,
                      "H x W bool: where field is valid (target position inside the target, pixel outside "
                      "the unmatched border band)")
        .def_readonly("scale", &MatchResult::scale,
                      "H x W float32 scale factor (target size / source size) of field; NaN where not valid")
        .def_readonly("angle", &MatchResult::angle,
                      "H x W float32 angle in degrees, counter-clockwise as seen in the pictures, of field; "
                      "NaN where not valid")
        .def_readonly("mask", &MatchResult::mask,
                      "H x W uint8 reliability mask (above 230 = reliable); None when the run had no finer level")
        .def_readonly("distances", &MatchResult::distances,
                      "H x W float32 patch distance of raw_field; 0 in the border band")
        .def_readonly("certainty", &MatchResult::certainty,
                      "H x W float32 in 0..1: the probability that the match of dense_field (of field when not "
                      "densified) is right, within 3 px; None in the classic mode")
        .def_readonly("occluded", &MatchResult::occluded,
                      "H x W bool: the match of that field lies outside the target or is hidden in it; "
                      "None in the classic mode")
        .def_readonly("certainty_evidence", &MatchResult::certainty_evidence,
                      "H x W x C float32: the evidence the certainty weighs (for refitting its model, "
                      "bench/certainty_fit.py); None in the classic mode")
        .def_readonly("levels", &MatchResult::levels,
                      "one dict per pyramid level, coarsest first: level, edge_threshold, average_error, seconds")
        .def_readonly("seed", &MatchResult::seed, "the seed of the run's generator")
        .def_readonly("mode", &MatchResult::mode, "the mode asked for: \"accurate\" or \"classic\"")
        .def_readonly("steer_gradients", &MatchResult::steer_gradients, "whether the gradients were steered")
        .def_readonly("densify", &MatchResult::densify, "whether a dense field was made")
        .def_readonly("source_size", &MatchResult::source_size, "(width, height) of the source as given")
        .def_readonly("target_size", &MatchResult::target_size, "(width, height) of the target as given")
        .def_readonly("normalised_source_size", &MatchResult::normalised_source_size,
                      "(width, height) of the normalised source: the field's size")
        .def_readonly("normalised_target_size", &MatchResult::normalised_target_size,
                      "(width, height) of the normalised target, which the field's positions refer to")
        .def_readonly("region", &MatchResult::region,
                      "the smoothed region (x0, x1, y0, y1) after clipping, or None")
        .def_readonly("reliable_pixels", &MatchResult::reliable_pixels,
                      "reliable pixels inside the region; -1 without smoothing")
        .def_readonly("control_points", &MatchResult::reliable_pixels,
                      "the splines' control points: the reliable pixels inside the region; -1 without smoothing")
        .def_readonly("basis_points", &MatchResult::basis_points,
                      "kernel centres of each spline; -1 without smoothing")
        .def_readonly("dense_seeds", &MatchResult::dense_seeds, "seeds of the dense field; -1 without densifying")
        .def_readonly("warnings", &MatchResult::warnings, "the run's warnings (list of str)")
        .def_readonly("total_seconds", &MatchResult::total_seconds, "the run's time in seconds")
        .def_readonly("stages", &MatchResult::stages,
                      "one dict per stage of the run (stage, seconds), as run.json's stages: the matching of "
                      "every level, then the rest; stages on worker threads overlap the matching")
        .def_readonly("pictures", &MatchResult::pictures,
                      "with pictures=True: name -> uint8 array as the command line's NAME.bmp holds it; else {}")
        .def("summary", &summaryOf,
             "summary() -> H x W x 3 uint8 BGR picture of the run at a glance, as the command line's "
             "summary.png holds it (cv2.imwrite(\"summary.png\", result.summary()) writes that file)")
        .def("write_view", &writeView, py::arg("path"), py::kw_only(), py::arg("source_name") = "",
             py::arg("target_name") = "",
             "write_view(path, *, source_name=\"\", target_name=\"\")\n\n"
             "Writes view.html of the run to `path` (str or os.PathLike), as --export writes it: one\n"
             "self-contained page that shows the run interactively in a browser. The names are shown in its\n"
             "title. The file is written whole or not at all; OSError names a file that cannot be written.")
        .def("__repr__", &describe);
    defineDenseAndInputPixelArrays(result);

    // Everything after the two images is keyword-only. The defaults are Python objects like any
    // argument and go through the same checks in match; None for seed, steer_gradients, densify
    // and roi stands for "not given".
    m.def("match", &match, py::arg("source"), py::arg("target"), py::kw_only(), py::arg("seed") = py::none(),
          py::arg("mode") = "accurate", py::arg("steer_gradients") = py::none(), py::arg("densify") = py::none(),
          py::arg("roi") = py::none(), py::arg("pictures") = false, py::arg("threads") = 0,
          py::arg("max_side") = 512, py::arg("keep_scale") = false,
          "match(source, target, *, seed=None, mode=\"accurate\", steer_gradients=None, densify=None, roi=None,\n"
          "      pictures=False, threads=0, max_side=512, keep_scale=False) -> Result\n\n"
          "Matches every pixel of `source` to `target`. Both are arrays as cv2.imread gives them (also\n"
          "with cv2.IMREAD_UNCHANGED): uint8 or uint16, H x W x 3 BGR, H x W x 4 BGRA (alpha dropped) or\n"
          "H x W (or H x W x 1) grey; a 16-bit sample keeps its high byte, as the command line reads a\n"
          "16-bit file.\n\n"
          "seed: 0..4294967295, or None for the calendar time in seconds.\n"
          "mode: \"accurate\" (steered gradients and a densified field) or \"classic\" (neither);\n"
          "steer_gradients, densify: a bool overrides the mode's choice.\n"
          "roi: None (no smoothing) or (x0, x1, y0, y1) in pixels of the normalised source, smoothed by\n"
          "the thin-plate splines; clipped to the source with a warning.\n"
          "pictures: also return every level's pictures (Result.pictures).\n"
          "threads: threads of the run, 0..256, 0 = all cores (as --threads). max_side: the normalised\n"
          "source's longer side, 16..8192. keep_scale: scale both images by one factor (the longer of\n"
          "their longest sides to max_side) instead of giving them a common size, so that an object\n"
          "keeps its relative scale.\n\n"
          "Raises TypeError for arguments of the wrong type (an image that is not a NumPy array of numbers)\n"
          "and brindle.Error, a ValueError, with the command line's message for bad values (sample type,\n"
          "shape, size, region, seed, mode, threads, max_side).\n"
          "The run releases the interpreter lock: matches in several threads run side by side.");

    // The reading function is a template argument, so safely<...> is an ordinary double-to-double
    // function that py::vectorize can apply to a number or element by element to an array. An
    // index that cannot be read gives NaN in its own place and leaves the other elements alone.
    m.def("scale_factor", py::vectorize(&safely<brindle::scaleFactor>),
          "scale_factor(index): the scale factor (target size / source size) of a scale index, taken "
          "truncated; works on arrays too, NaN for NaN");
    m.def("angle_degrees", py::vectorize(&safely<brindle::angleDegrees>),
          "angle_degrees(index): the angle in degrees (counter-clockwise) of an angle index, taken truncated; "
          "works on arrays too, NaN for NaN");
}

// NumPy archives, encoded in memory.
//
// A ".npy" file is a 10-byte preamble (the magic "\x93NUMPY", the format version
// 1.0, the header's length as a little-endian 16-bit number), a header that is a
// Python dict literal naming the dtype, the order and the shape, padded with spaces
// and ended by a newline so that the data start at a multiple of 64 bytes, and then
// the samples in C order. An ".npz" file is a zip archive of such files, one per
// array; numpy.load gives each under its name without ".npy". The zip container is
// libzip's work: it writes into a memory buffer, whose bytes are then read back, so
// the caller writes the archive like any other file.

#include "driver/npz.h"

#include <zip.h>

#include <cstdint>
#include <cstring>
#include <ctime>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

namespace brindle {

namespace {

bool hostIsLittleEndian()
{
    const std::uint16_t one = 1;
    unsigned char first = 0;
    std::memcpy(&first, &one, 1);
    return first == 1;
}

std::string shapeText(const cv::Mat& values)
{
    std::string text = "(" + std::to_string(values.rows) + ", " + std::to_string(values.cols);
    if (values.channels() > 1) text += ", " + std::to_string(values.channels());
    return text + ")";
}

std::runtime_error zipFailure(const std::string& what, zip_error_t* error)
{
    return std::runtime_error("cannot build the NumPy archive: " + what + ": " + zip_error_strerror(error));
}

// Holds one reference to a zip source.
struct SourceReference {
    zip_source_t* source;
    ~SourceReference() { zip_source_free(source); }
};

}  // namespace

std::vector<uchar> encodeNpy(const cv::Mat& values, bool boolean)
{
    CV_Assert(values.dims == 2 && (values.depth() == CV_32F || values.depth() == CV_8U));
    CV_Assert(!boolean || values.depth() == CV_8U);
    const char* descr = boolean ? "|b1" : values.depth() == CV_8U ? "|u1" : "<f4";
    std::string header =
        std::string("{'descr': '") + descr + "', 'fortran_order': False, 'shape': " + shapeText(values) + ", }";
    constexpr std::size_t kPreamble = 10, kAlignment = 64;
    const std::size_t unpadded = kPreamble + header.size() + 1;
    header.append((kAlignment - unpadded % kAlignment) % kAlignment, ' ');
    header += '\n';
    CV_Assert(header.size() <= 0xffff);

    const std::size_t rowBytes = values.cols * values.elemSize();
    std::vector<uchar> bytes(kPreamble + header.size() + rowBytes * values.rows);
    const unsigned char preamble[kPreamble] = {0x93, 'N', 'U', 'M', 'P', 'Y', 1, 0,
                                               static_cast<unsigned char>(header.size() & 0xff),
                                               static_cast<unsigned char>(header.size() >> 8)};
    std::memcpy(bytes.data(), preamble, kPreamble);
    std::memcpy(bytes.data() + kPreamble, header.data(), header.size());

    uchar* out = bytes.data() + kPreamble + header.size();
    const bool swap = values.depth() == CV_32F && !hostIsLittleEndian();
    for (int y = 0; y < values.rows; ++y, out += rowBytes) {
        const uchar* row = values.ptr(y);
        if (boolean) {
            for (std::size_t i = 0; i < rowBytes; ++i) out[i] = row[i] != 0;
        } else if (swap) {
            for (std::size_t i = 0; i < rowBytes; i += 4)
                for (int b = 0; b < 4; ++b) out[i + b] = row[i + 3 - b];
        } else {
            std::memcpy(out, row, rowBytes);
        }
    }
    return bytes;
}

std::vector<uchar> encodeNpz(const std::vector<NpzArray>& arrays)
{
    // The .npy files must live until the archive is closed: libzip reads them then.
    std::vector<std::vector<uchar>> files;
    files.reserve(arrays.size());
    for (const NpzArray& array : arrays) files.push_back(encodeNpy(array.values, array.boolean));

    // A fixed time stamp (local midnight of 1 January 2000, which libzip stores as the
    // local date and time again).
    std::tm stamp{};
    stamp.tm_year = 100;
    stamp.tm_mday = 1;
    stamp.tm_isdst = -1;
    const std::time_t fixedTime = std::mktime(&stamp);

    zip_error_t error;
    zip_error_init(&error);
    zip_source_t* buffer = zip_source_buffer_create(nullptr, 0, 0, &error);
    if (!buffer) {
        const std::runtime_error failure = zipFailure("a memory buffer", &error);
        zip_error_fini(&error);
        throw failure;
    }
    SourceReference ours{buffer};  // one reference for reading the bytes after closing
    zip_source_keep(buffer);       // the other for the archive
    zip_t* archive = zip_open_from_source(buffer, ZIP_TRUNCATE, &error);
    if (!archive) {
        zip_source_free(buffer);  // not taken by the archive
        const std::runtime_error failure = zipFailure("opening it", &error);
        zip_error_fini(&error);
        throw failure;
    }
    zip_error_fini(&error);
    std::unique_ptr<zip_t, void (*)(zip_t*)> open(archive, zip_discard);

    for (std::size_t i = 0; i < arrays.size(); ++i) {
        const std::string name = arrays[i].name + ".npy";
        zip_source_t* entry = zip_source_buffer(archive, files[i].data(), files[i].size(), 0);
        if (!entry) throw zipFailure(name, zip_get_error(archive));
        const zip_int64_t index = zip_file_add(archive, name.c_str(), entry, ZIP_FL_ENC_UTF_8);
        if (index < 0) {
            zip_source_free(entry);
            throw zipFailure(name, zip_get_error(archive));
        }
        if (zip_set_file_compression(archive, index, ZIP_CM_STORE, 0) != 0 ||
            zip_file_set_mtime(archive, index, fixedTime, 0) != 0)
            throw zipFailure(name, zip_get_error(archive));
    }
    if (zip_close(archive) != 0) throw zipFailure("closing it", zip_get_error(archive));
    open.release();

    zip_stat_t status;
    zip_stat_init(&status);
    if (zip_source_stat(buffer, &status) != 0 || !(status.valid & ZIP_STAT_SIZE) ||
        zip_source_open(buffer) != 0)
        throw zipFailure("reading it back", zip_source_error(buffer));
    std::vector<uchar> bytes(status.size);
    const zip_int64_t read = zip_source_read(buffer, bytes.data(), bytes.size());
    zip_source_close(buffer);
    if (read < 0 || static_cast<zip_uint64_t>(read) != status.size)
        throw zipFailure("reading it back", zip_source_error(buffer));
    return bytes;
}

}  // namespace brindle

/*
 * Builds a whole TIFF file in memory from a float matrix: an 8-byte header, the pixel rows, the
 * directory, then the arrays too long for their directory entries. The entries are listed before
 * any byte is written, because their number fixes where those arrays begin. Offsets are computed
 * ahead of the writing, so the two must stay in step.
 */
#include "driver/float_tiff.h"

#include <cstdint>
#include <cstring>

namespace brindle {

namespace {

// Callers name T explicitly because it sets the width of the field: a deduced int would take four
// bytes where a SHORT needs two. Bytes go out in the host's order, which agrees with the "II" mark
// on a little-endian host.
template <class T>
void put(std::vector<uchar>& bytes, T value)
{
    uchar raw[sizeof(T)];
    std::memcpy(raw, &value, sizeof(T));
    bytes.insert(bytes.end(), raw, raw + sizeof(T));
}

// A directory entry: one LONG, or an array of SHORTs (stored in the entry when it
// fits in four bytes, else after the directory).
struct Entry {
    std::uint16_t tag;
    bool isLong;
    std::uint32_t longValue;
    std::vector<std::uint16_t> shorts;
};

Entry longEntry(std::uint16_t tag, std::uint32_t value) { return {tag, true, value, {}}; }
Entry shortEntry(std::uint16_t tag, std::vector<std::uint16_t> values) { return {tag, false, 0, std::move(values)}; }

}  // namespace

std::vector<uchar> encodeFloatTiff(const cv::Mat& image)
{
    CV_Assert(image.depth() == CV_32F && !image.empty());
    const std::uint32_t width = image.cols, height = image.rows;
    const int channels = image.channels();
    const std::uint32_t rowBytes = width * channels * 4;
    const std::uint32_t dataBytes = rowBytes * height;
    const std::uint32_t dataOffset = 8;

    // TIFF requires ascending tag numbers, so a new entry belongs at its place by number, not at
    // the end.
    std::vector<Entry> entries = {
        longEntry(256, width),                                           // ImageWidth
        longEntry(257, height),                                          // ImageLength
        shortEntry(258, std::vector<std::uint16_t>(channels, 32)),       // BitsPerSample
        shortEntry(259, {1}),                                            // Compression: none
        shortEntry(262, {1}),                                            // Photometric: min-is-black
        longEntry(273, dataOffset),                                      // StripOffsets
        shortEntry(277, {static_cast<std::uint16_t>(channels)}),         // SamplesPerPixel
        longEntry(278, height),                                          // RowsPerStrip
        longEntry(279, dataBytes),                                       // StripByteCounts
        shortEntry(284, {1}),                                            // PlanarConfig: interleaved
    };
    // Min-is-black accounts for one channel; the others are declared as extra samples of
    // unspecified meaning.
    if (channels > 1)
        entries.push_back(shortEntry(338, std::vector<std::uint16_t>(channels - 1, 0)));  // ExtraSamples
    entries.push_back(shortEntry(339, std::vector<std::uint16_t>(channels, 3)));          // SampleFormat: float

    std::uint32_t directoryOffset = dataOffset + dataBytes;
    directoryOffset += directoryOffset % 2;
    // Entry count (2 bytes), 12 bytes per entry, offset of the next directory (4). For 3 x 2
    // pixels with three channels: 8 + 72 = 80, then 80 + 2 + 12 * 12 + 4 = 230.
    std::uint32_t arrayOffset = directoryOffset + 2 + 12 * static_cast<std::uint32_t>(entries.size()) + 4;

    std::vector<uchar> bytes;
    bytes.reserve(arrayOffset + 8u * channels);
    bytes.push_back('I');
    bytes.push_back('I');
    put<std::uint16_t>(bytes, 42);
    put<std::uint32_t>(bytes, directoryOffset);
    for (int y = 0; y < image.rows; ++y) {
        // Copied row by row, since a matrix that is a view into a larger one has gaps between its
        // rows.
        const uchar* row = image.ptr<uchar>(y);
        bytes.insert(bytes.end(), row, row + rowBytes);
    }
    if (bytes.size() < directoryOffset) bytes.push_back(0);

    std::vector<const Entry*> external;
    put<std::uint16_t>(bytes, static_cast<std::uint16_t>(entries.size()));
    for (const Entry& e : entries) {
        put<std::uint16_t>(bytes, e.tag);
        if (e.isLong) {
            put<std::uint16_t>(bytes, 4);
            put<std::uint32_t>(bytes, 1);
            put<std::uint32_t>(bytes, e.longValue);
            continue;
        }
        put<std::uint16_t>(bytes, 3);
        put<std::uint32_t>(bytes, static_cast<std::uint32_t>(e.shorts.size()));
        if (e.shorts.size() <= 2) {
            for (size_t i = 0; i < 2; ++i) put<std::uint16_t>(bytes, i < e.shorts.size() ? e.shorts[i] : 0);
        } else {
            // In the three-channel example tag 258 gets offset 230 and tag 339 gets 236. The loop
            // after the directory must write the arrays in this same order.
            put<std::uint32_t>(bytes, arrayOffset);
            arrayOffset += 2 * static_cast<std::uint32_t>(e.shorts.size());
            external.push_back(&e);
        }
    }
    put<std::uint32_t>(bytes, 0);  // no further directory
    for (const Entry* e : external)
        for (std::uint16_t v : e->shorts) put<std::uint16_t>(bytes, v);
    return bytes;
}

}  // namespace brindle

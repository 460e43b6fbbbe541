// NumPy archives built in memory, read back with libzip: one stored entry per array,
// in order, each a .npy file whose header numpy accepts (magic, version 1.0, a dict
// padded so that the data start at a multiple of 64) followed by the samples in C
// order. The sanitizer pass runs this, so a lost or doubly freed zip source shows.

#include "driver/npz.h"

#include <gtest/gtest.h>
#include <opencv2/core.hpp>
#include <zip.h>

#include <algorithm>
#include <limits>
#include <string>
#include <vector>

using brindle::NpzArray;

namespace {

struct Entry {
    std::string name;
    std::vector<unsigned char> bytes;
    bool stored = false;
};

// An archive that cannot be opened is recorded as a failure and comes back as an empty list, so
// the caller must check the entry count before it indexes.
std::vector<Entry> readArchive(const std::vector<uchar>& archive)
{
    std::vector<Entry> entries;
    zip_error_t error;
    zip_error_init(&error);
    // The 0 leaves the buffer with the caller: libzip reads straight from the vector, which must
    // outlive the zip handle.
    zip_source_t* source = zip_source_buffer_create(archive.data(), archive.size(), 0, &error);
    zip_t* zip = source ? zip_open_from_source(source, ZIP_RDONLY | ZIP_CHECKCONS, &error) : nullptr;
    if (!zip) {
        ADD_FAILURE() << "libzip cannot open the archive: " << zip_error_strerror(&error);
        // Only a successful open takes over the source, so it is freed here and not on the path
        // below.
        if (source) zip_source_free(source);
        zip_error_fini(&error);
        return entries;
    }
    zip_error_fini(&error);
    for (zip_int64_t i = 0; i < zip_get_num_entries(zip, 0); ++i) {
        zip_stat_t status;
        zip_stat_index(zip, i, 0, &status);
        // The name belongs to the open archive, so it is copied into a string before the archive
        // is discarded.
        Entry entry{status.name, std::vector<unsigned char>(status.size), status.comp_method == ZIP_CM_STORE};
        zip_file_t* file = zip_fopen_index(zip, i, 0);
        EXPECT_NE(file, nullptr);
        if (file) {
            EXPECT_EQ(zip_fread(file, entry.bytes.data(), entry.bytes.size()),
                      static_cast<zip_int64_t>(entry.bytes.size()));
            zip_fclose(file);
        }
        entries.push_back(std::move(entry));
    }
    // Closes without writing anything back and releases the source along with the archive.
    zip_discard(zip);
    return entries;
}

}  // namespace

TEST(Npz, ArraysComeBackAsNpyFilesInOrder)
{
    cv::Mat field(3, 5, CV_32FC4);
    cv::randu(field, -100, 100);
    field.at<cv::Vec4f>(1, 2)[3] = std::numeric_limits<float>::quiet_NaN();
    cv::Mat mask = (cv::Mat_<uchar>(2, 3) << 0, 255, 7, 1, 0, 200);
    // Each row of the view holds 3 * 8 = 24 bytes but lies 6 * 8 = 48 bytes from the next, so an
    // encoder that copied one solid block would pick up samples outside the view.
    cv::Mat view = cv::Mat(4, 6, CV_32FC2, cv::Scalar(1, 2))(cv::Rect(1, 1, 3, 2));  // rows not contiguous
    struct Case {
        NpzArray array;
        std::string descr, shape;
        std::vector<unsigned char> data;  // expected samples
    };
    auto bytesOf = [](const cv::Mat& m) {
        std::vector<unsigned char> bytes;
        for (int y = 0; y < m.rows; ++y) bytes.insert(bytes.end(), m.ptr(y), m.ptr(y) + m.cols * m.elemSize());
        return bytes;
    };
    // The same mask goes in twice: with the flag set, 255, 7 and 200 all become 1 under type b1;
    // without it the bytes pass unchanged as u1. The samples are compared as bytes, so the NaN in
    // the first array can match itself.
    const std::vector<Case> cases = {
        {{"field", field}, "<f4", "(3, 5, 4)", bytesOf(field)},
        {{"valid", mask, true}, "|b1", "(2, 3)", {0, 1, 1, 1, 0, 1}},
        {{"mask", mask}, "|u1", "(2, 3)", bytesOf(mask)},
        {{"view", view}, "<f4", "(2, 3, 2)", bytesOf(view)},
    };
    std::vector<NpzArray> arrays;
    for (const Case& c : cases) arrays.push_back(c.array);
    const std::vector<uchar> archive = brindle::encodeNpz(arrays);
    EXPECT_EQ(brindle::encodeNpz(arrays), archive);  // the same bytes every time

    const std::vector<Entry> entries = readArchive(archive);
    ASSERT_EQ(entries.size(), cases.size());
    for (size_t i = 0; i < cases.size(); ++i) {
        const Case& c = cases[i];
        const Entry& e = entries[i];
        SCOPED_TRACE(c.array.name);
        EXPECT_EQ(e.name, c.array.name + ".npy");
        EXPECT_TRUE(e.stored);
        ASSERT_GT(e.bytes.size(), 10u);
        // The explicit length 8 keeps the final zero byte, at which a plain C string would end.
        EXPECT_EQ(std::string(e.bytes.begin(), e.bytes.begin() + 8), std::string("\x93NUMPY\x01\x00", 8));
        // The header length is little-endian: bytes 0x76 0x00 mean 118, and 10 + 118 = 128 is a
        // multiple of 64.
        const size_t headerLength = e.bytes[8] | (e.bytes[9] << 8);
        EXPECT_EQ((10 + headerLength) % 64, 0u);
        // Fatal on mismatch, because the iterators below rely on these lengths.
        ASSERT_EQ(e.bytes.size(), 10 + headerLength + c.data.size());
        const std::string header(e.bytes.begin() + 10, e.bytes.begin() + 10 + headerLength);
        EXPECT_EQ(header.substr(0, header.find('}') + 1),
                  "{'descr': '" + c.descr + "', 'fortran_order': False, 'shape': " + c.shape + ", }");
        EXPECT_EQ(header.back(), '\n');
        // After the dict come only spaces up to the newline, which is the last header byte.
        EXPECT_EQ(header.find_first_not_of(' ', header.find('}') + 1), headerLength - 1);
        EXPECT_TRUE(std::equal(c.data.begin(), c.data.end(), e.bytes.begin() + 10 + headerLength));
    }
}

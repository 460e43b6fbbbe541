// NumPy archives: named arrays in one ".npz" file that numpy.load reads with its
// defaults (no pickled objects), as numpy.savez writes them: an uncompressed zip
// archive holding one ".npy" file per array.
#pragma once

#include <opencv2/core.hpp>

#include <string>
#include <vector>

namespace brindle {

// One array of an archive. `values`: CV_8U or CV_32F, any channel count; stored as
// rows x cols for one channel, rows x cols x channels otherwise.
struct NpzArray {
    std::string name;  // the key numpy.load gives it; stored as "<name>.npy"
    cv::Mat values;
    bool boolean = false;  // CV_8U stored as bool: nonzero is True
};

// The ".npy" file of one array: format version 1.0, little-endian samples
// ("<f4", "|u1" or "|b1"), C order.
std::vector<uchar> encodeNpy(const cv::Mat& values, bool boolean = false);

// The ".npz" file of `arrays`, in their order, built in memory. Every entry carries
// the same fixed time stamp, so equal arrays give equal bytes. Throws
// std::runtime_error when the zip library fails.
std::vector<uchar> encodeNpz(const std::vector<NpzArray>& arrays);

}  // namespace brindle

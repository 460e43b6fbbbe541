// A minimal TIFF writer for float images of any channel count: one strip,
// uncompressed, little-endian, 32-bit IEEE samples, interleaved. The image
// library's own encoder takes only 1, 3 or 4 channels; two-channel results
// (scale and angle, mask and distance) are written with this one. TIFF readers
// such as libtiff, tifffile and ImageJ read them; OpenCV's reader does not.
#pragma once

#include <opencv2/core.hpp>

#include <vector>

namespace brindle {

// `image`: CV_32FC(n), n >= 1.
std::vector<uchar> encodeFloatTiff(const cv::Mat& image);

}  // namespace brindle

// view.html: one self-contained page that shows a run interactively in a browser,
// with no network: the source and the target side by side, the match of the pixel
// under the pointer as a turned, scaled square in the target with its numbers, the
// fields (final, raw, dense) and layers over the source, a slider that blends the
// source with the target warped onto it, and pins kept in the page's address.
#pragma once

#include "brindle/brindle.h"

#include <opencv2/core.hpp>

#include <string>

namespace brindle {

struct ViewInputs {
    // Names of the images as given (shown in the page's title); may be empty.
    std::string sourceName, targetName;
};

// The page as one UTF-8 HTML document. `certainty`: an optional CV_32F per pixel of
// the normalised source, 0..1 (not-a-number: unknown), shown as a layer and in the
// readout; empty: the page has no certainty. Images are embedded as data URIs and
// the fields as 16-bit fixed point in a PNG (positions to within 1/65534 of the
// target's side), so a 512 x 384 run stays within about 3 MB.
std::string viewPage(const Result& result, const ViewInputs& inputs = {}, const cv::Mat& certainty = cv::Mat());

}  // namespace brindle

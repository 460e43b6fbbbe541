// Pictures that show a field in physical terms, for the exports and summary.png:
// the rotation as a hue wheel, the scale on a colour bar, the displacement in the
// usual optical-flow colour wheel, and the target warped into the source's frame
// and blended with the source, so that misalignment shows at a glance. Pixels that
// are not valid are black (or, in the overlay, the dimmed source).
#pragma once

#include <opencv2/core.hpp>

namespace brindle {

// `similarity`: CV_32FC2 scale factor and angle in degrees; `valid`: CV_8U.
// Each picture carries its legend on the right.
cv::Mat anglePicture(const cv::Mat& similarity, const cv::Mat& valid);
cv::Mat scalePicture(const cv::Mat& similarity, const cv::Mat& valid);
// `flow`: CV_32FC2 displacement; the colour saturates at the 99th percentile of the
// valid displacements' lengths.
cv::Mat flowPicture(const cv::Mat& flow, const cv::Mat& valid);
// `field`: CV_32FC4 over the 8-bit `source`, positions in the 8-bit `target`.
cv::Mat overlayPicture(const cv::Mat& source, const cv::Mat& target, const cv::Mat& field, const cv::Mat& valid);

}  // namespace brindle

/*
 * Renders per-pixel angles, scale factors and displacements as colour images, and blends the
 * warped target with the source for an alignment check. The three colour pictures follow one path:
 * values become hue, saturation or a colour map index, pixels outside the valid mask turn black,
 * and withLegend widens the canvas by a panel in which a wheel or bar explains the colours. The
 * overlay has no legend and keeps the field's size.
 */
#include "brindle/field_pictures.h"

#include "brindle/brindle.h"

#include <opencv2/imgproc.hpp>

#include <algorithm>
#include <cmath>
#include <string>
#include <vector>

namespace brindle {

namespace {

const cv::Scalar kPanel(40, 40, 40);
const cv::Scalar kText(235, 235, 235);
constexpr int kFont = cv::FONT_HERSHEY_SIMPLEX;
constexpr double kFontScale = 0.4;

// A fully saturated colour of hue `degrees` (0..360), as BGR bytes.
cv::Vec3b hueColour(double degrees, double saturation = 1.0)
{
    // OpenCV stores 8-bit hue as half degrees so that it fits a byte. Adding 360 before fmod
    // brings the negative angles of atan2 into range: -90 becomes 270 and is stored as 135.
    const cv::Mat hsv(1, 1, CV_8UC3,
                      cv::Scalar(std::fmod(degrees + 360.0, 360.0) / 2.0, saturation * 255.0, 255.0));
    cv::Mat bgr;
    cv::cvtColor(hsv, bgr, cv::COLOR_HSV2BGR);
    return bgr.at<cv::Vec3b>(0, 0);
}

// The picture with a legend panel of `legendWidth` pixels on its right.
cv::Mat withLegend(const cv::Mat& picture, int legendWidth, cv::Mat& legend)
{
    // At least 150 rows, so that the wheel (rows 35 to 115) and the text under it fit beside a
    // very low picture; the space below such a picture keeps the panel colour.
    const int height = std::max(picture.rows, 150);
    cv::Mat canvas(height, picture.cols + legendWidth, CV_8UC3, kPanel);
    picture.copyTo(canvas(cv::Rect(0, 0, picture.cols, picture.rows)));
    // A view into the canvas, not a copy: what callers draw on the legend appears in the canvas
    // they return.
    legend = canvas(cv::Rect(picture.cols, 0, legendWidth, height));
    return canvas;
}

// A colour wheel (hue = direction counter-clockwise from the right) in the ring
// between `inner` and `radius`; the saturation grows towards the rim when asked.
void drawWheel(cv::Mat& legend, cv::Point centre, int radius, double inner, bool saturationByRadius)
{
    // Pixels are written without a bounds check, so the caller must place the whole square of
    // centre plus or minus radius inside the legend.
    for (int dy = -radius; dy <= radius; ++dy)
        for (int dx = -radius; dx <= radius; ++dx) {
            const double r = std::hypot(dx, dy);
            if (r > radius || r < inner) continue;
            // Rows grow downwards, so dy is negated to make angles run counter-clockwise: the
            // pixel straight above the centre has dy = -radius and gets 90 degrees.
            const double degrees = std::atan2(-dy, dx) * 180.0 / CV_PI;
            legend.at<cv::Vec3b>(centre.y + dy, centre.x + dx) =
                hueColour(degrees, saturationByRadius ? r / radius : 1.0);
        }
}

void label(cv::Mat& image, const std::string& text, cv::Point at)
{
    // putText takes the left end of the text's baseline, so the letters stand above the point
    // given.
    cv::putText(image, text, at, kFont, kFontScale, kText, 1, cv::LINE_AA);
}

}  // namespace

cv::Mat anglePicture(const cv::Mat& similarity, const cv::Mat& valid)
{
    cv::Mat picture(similarity.size(), CV_8UC3, cv::Scalar(0, 0, 0));
    for (int y = 0; y < similarity.rows; ++y)
        for (int x = 0; x < similarity.cols; ++x)
            if (valid.at<uchar>(y, x)) picture.at<cv::Vec3b>(y, x) = hueColour(similarity.at<cv::Vec2f>(y, x)[1]);

    // Legend: the wheel, angles counter-clockwise from the right as in the pictures.
    cv::Mat legend;
    cv::Mat canvas = withLegend(picture, 140, legend);
    const cv::Point centre(70, 75);
    const int radius = 40;
    // The ring starts at radius 16 (40 / 2.5) and is fully saturated throughout, because here only
    // the direction carries meaning.
    drawWheel(legend, centre, radius, radius / 2.5, false);
    label(legend, "angle", cv::Point(50, 18));
    label(legend, "0", cv::Point(centre.x + radius + 3, centre.y + 4));
    label(legend, "90", cv::Point(centre.x - 8, centre.y - radius - 4));
    label(legend, "180", cv::Point(centre.x - radius - 27, centre.y + 4));
    label(legend, "270", cv::Point(centre.x - 10, centre.y + radius + 14));
    return canvas;
}

cv::Mat scalePicture(const cv::Mat& similarity, const cv::Mat& valid)
{
    // Log scale from the smallest to the largest factor, on a colour map.
    const double l0 = std::log(runParameter("minScale")), l1 = std::log(runParameter("maxScale"));
    cv::Mat level(similarity.size(), CV_8U, cv::Scalar(0));
    for (int y = 0; y < similarity.rows; ++y)
        for (int x = 0; x < similarity.cols; ++x) {
            const double s = similarity.at<cv::Vec2f>(y, x)[0];
            // Equal ratios get equal colour steps: with limits of 1/3 and 3, a factor of 1 would
            // fall in the middle of the map. Factors beyond the limits saturate at 0 or 255.
            level.at<uchar>(y, x) = cv::saturate_cast<uchar>(255.0 * (std::log(s) - l0) / (l1 - l0));
        }
    cv::Mat picture;
    cv::applyColorMap(level, picture, cv::COLORMAP_VIRIDIS);
    // Blackened only after the colour map, which gives level 0 a colour of its own.
    picture.setTo(cv::Scalar(0, 0, 0), valid == 0);

    cv::Mat legend;
    cv::Mat canvas = withLegend(picture, 90, legend);
    // The legend has at least 150 rows, so the bar has at least 105; it starts at row 25 and
    // leaves 20 rows free below.
    const int top = 25, barHeight = std::max(60, legend.rows - 45);
    cv::Mat ramp(barHeight, 1, CV_8U);
    // The ramp runs from 255 at the top to 0 at the bottom, which puts the largest factor at the
    // upper end.
    for (int i = 0; i < barHeight; ++i) ramp.at<uchar>(i) = cv::saturate_cast<uchar>(255.0 * (barHeight - 1 - i) / (barHeight - 1));
    cv::Mat rampColours;
    cv::applyColorMap(ramp, rampColours, cv::COLORMAP_VIRIDIS);
    for (int x = 8; x < 24; ++x) rampColours.copyTo(legend(cv::Rect(x, top, 1, barHeight)));
    label(legend, "scale", cv::Point(8, 16));
    for (const double s : {3.0, 2.0, 1.0, 0.5, 0.33}) {
        // The same logarithmic mapping as for the pixels, turned upside down: the largest factor
        // falls on the bar's first row, the smallest on its last.
        const int y = top + static_cast<int>((barHeight - 1) * (l1 - std::log(s)) / (l1 - l0));
        cv::line(legend, cv::Point(24, y), cv::Point(29, y), kText);
        char text[16];
        std::snprintf(text, sizeof text, "%g", s);
        label(legend, text, cv::Point(32, y + 4));
    }
    return canvas;
}

cv::Mat flowPicture(const cv::Mat& flow, const cv::Mat& valid)
{
    std::vector<float> lengths;
    for (int y = 0; y < flow.rows; ++y)
        for (int x = 0; x < flow.cols; ++x)
            if (valid.at<uchar>(y, x)) {
                const cv::Vec2f d = flow.at<cv::Vec2f>(y, x);
                lengths.push_back(std::hypot(d[0], d[1]));
            }
    double saturation = 1.0;
    if (!lengths.empty()) {
        // The index stays below the size for any non-empty list: 200 lengths give 198, a single
        // one gives 0. A few stray long displacements thus cannot wash out the rest of the
        // picture.
        const size_t k = lengths.size() * 99 / 100;
        std::nth_element(lengths.begin(), lengths.begin() + k, lengths.end());
        // The floor of one pixel avoids a division by zero when nothing moves, and keeps tiny
        // displacements pale.
        saturation = std::max(1.0, static_cast<double>(lengths[k]));
    }
    cv::Mat hsv(flow.size(), CV_8UC3, cv::Scalar(0, 0, 0));
    for (int y = 0; y < flow.rows; ++y)
        for (int x = 0; x < flow.cols; ++x) {
            if (!valid.at<uchar>(y, x)) continue;
            const cv::Vec2f d = flow.at<cv::Vec2f>(y, x);
            const double degrees = std::atan2(-d[1], d[0]) * 180.0 / CV_PI;
            // The longest displacements are capped at full saturation. With a limit of 20 pixels,
            // a length of 5 gives 0.25, stored as 64; no displacement at all gives white.
            const double amount = std::min(1.0, std::hypot(d[0], d[1]) / saturation);
            hsv.at<cv::Vec3b>(y, x) =
                cv::Vec3b(cv::saturate_cast<uchar>(std::fmod(degrees + 360.0, 360.0) / 2.0),
                          cv::saturate_cast<uchar>(255.0 * amount), 255);
        }
    cv::Mat picture;
    cv::cvtColor(hsv, picture, cv::COLOR_HSV2BGR);
    picture.setTo(cv::Scalar(0, 0, 0), valid == 0);

    cv::Mat legend;
    cv::Mat canvas = withLegend(picture, 120, legend);
    const cv::Point centre(60, 75);
    const int radius = 40;
    // Filled to the centre, unlike the angle ring, since the pale middle stands for short
    // displacements; the rim stands for the length printed below.
    drawWheel(legend, centre, radius, 0, true);
    label(legend, "displacement", cv::Point(14, 18));
    char text[32];
    std::snprintf(text, sizeof text, "rim: %.3g px", saturation);
    label(legend, text, cv::Point(14, centre.y + radius + 18));
    return canvas;
}

cv::Mat overlayPicture(const cv::Mat& source, const cv::Mat& target, const cv::Mat& field, const cv::Mat& valid)
{
    cv::Mat mapX(field.size(), CV_32F), mapY(field.size(), CV_32F);
    for (int y = 0; y < field.rows; ++y)
        for (int x = 0; x < field.cols; ++x) {
            const cv::Vec4f& e = field.at<cv::Vec4f>(y, x);
            // remap asks, for each output pixel, where to read in its input, so the field's target
            // positions serve as the maps unchanged.
            mapX.at<float>(y, x) = e[0];
            mapY.at<float>(y, x) = e[1];
        }
    cv::Mat warped;
    cv::remap(target, warped, mapX, mapY, cv::INTER_LINEAR, cv::BORDER_CONSTANT, cv::Scalar(0, 0, 0));
    cv::Mat blended;
    cv::addWeighted(source, 0.5, warped, 0.5, 0, blended);
    // Where there is no valid match the blend is replaced by the source at 30 percent, so whatever
    // was warped there does not show.
    cv::Mat dimmed = source * 0.3;
    dimmed.copyTo(blended, valid == 0);
    return blended;
}

}  // namespace brindle

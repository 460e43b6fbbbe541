// The run at a glance (summary.png): the images, the reconstruction, the field's
// pictures, the reliability mask, the superpixel contours and the physical
// pictures of the field (angle, scale, displacement, overlay) as labelled tiles,
// with a legend of the field picture's colours. Both clients show the same
// picture: the command line writes it, Python returns it.

#include "brindle/brindle.h"

#include "brindle/field_pictures.h"

#include <opencv2/imgproc.hpp>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <string>

namespace brindle {

namespace {


// Composes one BGR canvas from a title line, a grid of twelve captioned tiles and a colour legend.
// fieldPictures chooses the dense field when the run has one, else the final field, and renders
// four views of it. summaryPicture sets those views among the pictures held in the Result and
// passes each to drawTile, which brings it to 8-bit BGR and scales it to fit. All positions derive
// from the tile size and the gap constants, so a change to the layout must keep the canvas height
// and the legend's start in step.
const cv::Scalar kBackground(40, 40, 40);
const cv::Scalar kText(235, 235, 235);
const int kFont = cv::FONT_HERSHEY_SIMPLEX;
const double kFontScale = 0.45;
const int kCaption = 22;  // height of a caption bar
const int kGap = 6;

// Any picture as 8-bit BGR: saturated, not-a-number shown black.
cv::Mat toBgr8(const cv::Mat& image)
{
    // An empty picture stays empty, which drawTile takes as its sign to write "not available".
    if (image.empty()) return cv::Mat();
    cv::Mat work = image;
    if (image.depth() == CV_32F || image.depth() == CV_64F) {
        image.convertTo(work, CV_32F);
        cv::patchNaNs(work, 0.0);
    }
    cv::Mat bytes;
    // Values are rounded and clamped but not rescaled: 300.0 becomes 255 and -5.0 becomes 0. A
    // picture in 0..1 would come out almost black, so it has to be multiplied by 255 beforehand,
    // as summaryPicture does for the certainty.
    work.convertTo(bytes, CV_8U);
    cv::Mat bgr;
    if (bytes.channels() == 1) cv::cvtColor(bytes, bgr, cv::COLOR_GRAY2BGR);
    else if (bytes.channels() == 4) cv::cvtColor(bytes, bgr, cv::COLOR_BGRA2BGR);
    else bgr = bytes;
    return bgr;
}

void putCentredText(cv::Mat& canvas, const std::string& text, const cv::Rect& area)
{
    int baseline = 0;
    const cv::Size size = cv::getTextSize(text, kFont, kFontScale, 1, &baseline);
    // putText takes the left end of the baseline, not the top corner, so half the text height is
    // added: text 10 high in a 22-high bar gets its baseline at 16. Text wider than the area
    // starts at the left edge and runs over on the right.
    const cv::Point origin(area.x + std::max(0, (area.width - size.width) / 2),
                           area.y + (area.height + size.height) / 2);
    cv::putText(canvas, text, origin, kFont, kFontScale, kText, 1, cv::LINE_AA);
}

// A caption bar and the picture fitted into `tile` (aspect kept, centred); a grey
// tile saying "not available" when the picture is empty.
void drawTile(cv::Mat& canvas, const cv::Rect& tile, const std::string& caption, const cv::Mat& picture)
{
    putCentredText(canvas, caption, cv::Rect(tile.x, tile.y, tile.width, kCaption));
    const cv::Rect body(tile.x, tile.y + kCaption, tile.width, tile.height - kCaption);
    const cv::Mat bgr = toBgr8(picture);
    if (bgr.empty()) {
        canvas(body).setTo(cv::Scalar(128, 128, 128));
        putCentredText(canvas, "not available", body);
        return;
    }
    // The smaller ratio makes both sides fit. A 512 x 256 picture in a 256 x 192 body has ratios
    // 0.5 and 0.75; 0.5 gives 256 x 128, leaving 32 rows above and below.
    const double factor = std::min(static_cast<double>(body.width) / bgr.cols,
                                   static_cast<double>(body.height) / bgr.rows);
    // A very thin picture could round to a side of 0, which cv::resize rejects, so each side is at
    // least 1.
    const cv::Size fitted(std::max(1, static_cast<int>(std::lround(bgr.cols * factor))),
                          std::max(1, static_cast<int>(std::lround(bgr.rows * factor))));
    cv::Mat resized;
    // Shrinking averages the covered pixels; enlarging repeats them, so no blended colours appear
    // that the picture does not hold.
    cv::resize(bgr, resized, fitted, 0, 0, factor < 1 ? cv::INTER_AREA : cv::INTER_NEAREST);
    const cv::Rect place(body.x + (body.width - fitted.width) / 2, body.y + (body.height - fitted.height) / 2,
                         fitted.width, fitted.height);
    // The copy reaches the canvas only because the view has the size and type of `resized`; on a
    // mismatch copyTo would allocate a new matrix and leave the canvas unchanged.
    resized.copyTo(canvas(place));
}

// %g drops trailing zeros, so 3.0 reads "3" where std::to_string would give "3.000000".
std::string number(double value)
{
    char text[32];
    std::snprintf(text, sizeof text, "%g", value);
    return text;
}

}  // namespace

FieldPictures fieldPictures(const Result& result)
{
    const bool dense = !result.denseField.empty();
    const cv::Mat& field = dense ? result.denseField : result.field;
    // The band goes with the field: kUnmatchedBand for the final one, 0 for the dense one. The
    // exports and the view page use the same pairing.
    const cv::Mat valid = validMask(field, result.normalisedTargetSize, dense ? 0 : kUnmatchedBand);
    const cv::Mat similarity = similarityOf(field);
    FieldPictures pictures;
    pictures.angle = anglePicture(similarity, valid);
    pictures.scale = scalePicture(similarity, valid);
    pictures.flow = flowPicture(flowOf(field), valid);
    pictures.overlay = overlayPicture(result.source, result.target, field, valid);
    return pictures;
}

// `views` must come from the same result: the "(dense)" captions are decided from
// result.denseField, not from the views.
cv::Mat summaryPicture(const Result& result, const FieldPictures& views)
{
    // Tiles share the aspect of the normalised source; the longer side is 256 pixels.
    const cv::Size source =
        result.normalisedSourceSize.area() > 0 ? result.normalisedSourceSize : cv::Size(256, 256);
    const int longer = std::max(source.width, source.height);
    // A 512 x 384 source gives tiles 256 wide and 22 + 192 = 214 high. The minimums keep room in
    // tiles of very narrow or flat sources; drawTile then centres the picture in the spare space.
    const int tileWidth = std::max(160, static_cast<int>(std::lround(256.0 * source.width / longer)));
    const int tileHeight =
        kCaption + std::max(64, static_cast<int>(std::lround(256.0 * source.height / longer)));
    const int columns = 4, rows = 3;
    const int header = 26;
    const int legendRows = 3, legendRow = 20;
    const int legend = kCaption + legendRows * legendRow + kGap;
    const int width = columns * tileWidth + (columns + 1) * kGap;
    const int height = header + rows * tileHeight + (rows + 1) * kGap + legend;
    cv::Mat canvas(height, std::max(width, 560), CV_8UC3, kBackground);

    std::string title = std::string("brindle ") + version() + "   seed " + std::to_string(result.seed) +
                        "   L = " + std::to_string(result.pyramidLevels);
    if (result.region)
        title += "   region x " + std::to_string(result.region->x0) + ".." + std::to_string(result.region->x1) +
                 ", y " + std::to_string(result.region->y0) + ".." + std::to_string(result.region->y1);
    cv::Mat reconstruction = result.reconstruction;
    if (result.region) {
        // Assigning a cv::Mat shares its pixels, so without the clone the red frame would be drawn
        // into the caller's result.
        reconstruction = result.reconstruction.clone();
        const Region& r = *result.region;
        cv::rectangle(reconstruction, cv::Point(r.x0, r.y0), cv::Point(r.x1, r.y1), cv::Scalar(0, 0, 255), 1,
                      cv::LINE_8, 0);
    }
    putCentredText(canvas, title, cv::Rect(0, 0, canvas.cols, header));

    const bool dense = !result.denseField.empty();
    const char* of = dense ? " (dense)" : "";
    cv::Mat certainty;  // black 0 .. white 1
    if (!result.certainty.empty()) result.certainty.convertTo(certainty, CV_8U, 255.0);
    struct Tile {
        std::string caption;
        const cv::Mat& picture;
    };
    // The order here is the place in the grid, filled row by row. The pictures are held by
    // reference, so the matrices named must outlive the loop below.
    const Tile tiles[] = {{"source", result.source},
                          {"target", result.target},
                          {"reconstruction", reconstruction},
                          {"field picture", result.fieldPicture},
                          {"reliability mask", result.mask},
                          {"superpixel contours", result.contours},
                          {"dense field picture", result.denseFieldPicture},
                          {std::string("target warped onto source") + of, views.overlay},
                          {std::string("displacement") + of, views.flow},
                          {std::string("angle") + of, views.angle},
                          {std::string("scale") + of, views.scale},
                          {std::string("certainty") + of + ", black 0 .. white 1", certainty}};
    int i = 0;
    for (const Tile& tile : tiles) {
        // With 256 x 214 tiles, index 6 falls in column 2, row 1, at x = 6 + 2 * 262 = 530 and y =
        // 32 + 220 = 252.
        const int column = i % columns, row = i / columns;
        const cv::Rect area(kGap + column * (tileWidth + kGap), header + kGap + row * (tileHeight + kGap),
                            tileWidth, tileHeight);
        drawTile(canvas, area, tile.caption, tile.picture);
        ++i;
    }

    // Legend of the field picture: one ramp per channel with its meaning and range.
    const int top = header + rows * (tileHeight + kGap) + kGap;
    cv::putText(canvas, "field picture colours (dark = 0, bright = the upper end):",
                cv::Point(kGap, top + kCaption - 7), kFont, kFontScale, kText, 1, cv::LINE_AA);
    const double maxScale = runParameter("maxScale");
    const struct {
        int channel;
        std::string text;
    } ramps[legendRows] = {
        {2, "red = target x, 0 .. " + std::to_string(result.normalisedTargetSize.width)},
        {1, "green = target y, 0 .. " + std::to_string(result.normalisedTargetSize.height)},
        {0, "blue = scale x cos(angle), 0 .. " + number(maxScale) + " (below 0 shown as 0)"},
    };
    const int rampWidth = 160;
    for (int r = 0; r < legendRows; ++r) {
        const int y = top + kCaption + r * legendRow;
        for (int x = 0; x < rampWidth; ++x) {
            cv::Scalar colour(0, 0, 0);
            // Dividing by rampWidth - 1 makes the last column, x = 159, reach the full 255.
            colour[ramps[r].channel] = 255.0 * x / (rampWidth - 1);
            cv::line(canvas, cv::Point(kGap + x, y + 3), cv::Point(kGap + x, y + legendRow - 4), colour);
        }
        cv::putText(canvas, ramps[r].text, cv::Point(kGap + rampWidth + 10, y + legendRow - 6), kFont,
                    kFontScale, kText, 1, cv::LINE_AA);
    }
    return canvas;
}

cv::Mat summaryPicture(const Result& result) { return summaryPicture(result, fieldPictures(result)); }

}  // namespace brindle

// Numeric results of a run, written on request (--export) next to the pictures.
// In the order written (the dense files only when the run densified):
//
//   field.flo, raw.flo, dense.flo
//                the final field, the field before the smoothing and the dense
//                field as displacements u = target x - column, v = target y - row
//                (Middlebury flow format; 1e10 where not valid)
//   field.tiff, raw.tiff, dense.tiff
//                the same fields' four channels (target x, target y, scale index,
//                angle index) as 32-bit floats, not-a-number where not valid;
//                cv::imread(..., IMREAD_UNCHANGED) gives back the CV_32FC4 matrix.
//                OpenCV stores a 4-channel image as RGBA, so other TIFF readers see
//                the samples in the order scale index, target y, target x, angle index
//   valid.png    where the final field is valid (255) or not (0)
//   certainty.tiff, occluded.png
//                outside the classic mode: one float channel, the probability that
//                each pixel's match (of the dense field, else the final one) is
//                right; the matches outside the target or hidden in it (255)
//   confidence.tiff
//                the reliability mask as 0..1 (not-a-number without a finer level)
//                and the patch distance of the raw field, two float channels
//   similarity.tiff
//                the final field's scale factor and angle in degrees
//   field_input.flo, dense_input.flo
//                the final and the dense field as displacements in the pixels of
//                the images as given
//   result.npz   the run's arrays by name, for NumPy (numpy.load), as the Python
//                result names them (certainty and occluded among them when made)
//   angle.png, scale.png, flow.png, overlay.png
//                angle, scale, displacement and warped target in colour, of the
//                dense field when there is one (brindle::fieldPictures)
//   run.json     inputs, sizes, region, parameters, per-level figures, warnings
//                (written by a JSON library: every string escaped by the rules)
//   summary.png  the finest level at a glance: labelled tiles and a colour legend
//   view.html    the run in a browser: brindle/view_page.h
#pragma once

#include "brindle/brindle.h"

#include <functional>
#include <string>
#include <vector>

namespace brindle {

struct ExportPaths {
    std::string sourcePath, targetPath;  // as given on the command line or in the list
};

// Writes one file, whole, or throws.
using ExportWriter = std::function<void(const std::string& name, const std::vector<uchar>& bytes)>;

// Encodes every export in memory and hands it to `write`, in the order above.
void writeExports(const Result& result, const ExportPaths& paths, const ExportWriter& write);

// Only "summary.png".
void writeSummary(const Result& result, const ExportWriter& write);

}  // namespace brindle

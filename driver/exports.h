// Numeric results of a run, written on request next to the pictures: the final, raw
// and (when densified) dense fields as flow (.flo) and as 32-bit float TIFF, the
// final and dense fields in the pixels of the images as given (*_input.flo),
// valid.png, confidence.tiff, similarity.tiff, the angle, scale, flow and overlay
// pictures, result.npz (every array for NumPy), run.json (a record of the run),
// summary.png (the finest level at a glance) and view.html. exports.cpp describes each.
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

// Encodes every export in memory and hands it to `write`, in a fixed order.
void writeExports(const Result& result, const ExportPaths& paths, const ExportWriter& write);

// Only "summary.png".
void writeSummary(const Result& result, const ExportWriter& write);

}  // namespace brindle

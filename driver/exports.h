// Numeric results of a run, written on request next to the pictures:
// "field.flo" (displacement in the Middlebury flow format), "field.tiff" (all four
// field channels as 32-bit floats), "field_input.flo" and "dense_input.flo" (in the
// pixels of the images as given), "result.npz" (every array for NumPy), "run.json"
// (a record of the run) and "summary.png" (the finest level at a glance).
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

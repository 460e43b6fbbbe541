// Numeric results of a run, written on request next to the pictures:
// "field.flo" (displacement in the Middlebury flow format), "field.tiff" (all four
// field channels as 32-bit floats), "run.json" (a record of the run) and
// "summary.png" (the finest level at a glance).
#pragma once

#include "driver/run_record.h"

#include <string>

// Writes the four files with `prefix` (a folder with trailing separator, or empty).
// Returns false with a message naming the file that could not be written.
bool writeExports(const RunRecord& record, const std::string& prefix, std::string& error);

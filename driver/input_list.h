// The input list: two image paths and the region of interest.
#pragma once

#include "brindle/brindle.h"

#include <string>

namespace brindle {

struct InputList {
    std::string sourcePath;
    std::string targetPath;
    Region region;  // smoothed by the splines
};

// Reads a list file: line 1 the source path, line 2 the target path (a trailing
// carriage return is dropped), then four integers x0 x1 y0 y1. Relative image paths
// are taken relative to `baseDir` when it is not empty. Returns false and sets
// `error` to a message naming the file or the missing item.
bool readInputList(const std::string& listPath, const std::string& baseDir, InputList& list,
                   std::string& error);

}  // namespace brindle

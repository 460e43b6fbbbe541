// One run of brindle: set-up, the coarse-to-fine level loop with its console
// report, the per-level result images, the region-of-interest smoothing at the
// finest level, and the closing lines.
#pragma once

#include <array>
#include <optional>
#include <string>

struct RunSettings {
    // Where the pair comes from: a list file, or two paths given directly.
    std::string listPath = "TestingImages.txt";
    bool pathsRelativeToList = false;  // resolve relative image paths against the list's folder
    std::string sourcePath;            // with targetPath: run without a list file
    std::string targetPath;
    std::optional<std::array<int, 4>> roi;  // x0, x1, y0, y1 for a direct pair

    std::string outDir;                 // empty: the working directory
    std::optional<unsigned int> seed;   // empty: the calendar time
    bool waitForKey = true;
    bool exportResults = false;
    bool steerGradients = false;
};

// Runs brindle; returns the exit status (0 on success, 1 on bad input).
int runBrindle(const RunSettings& settings);

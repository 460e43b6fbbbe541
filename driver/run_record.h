// What a run records for its exports: inputs, sizes, parameters, per-level
// figures, and the finest level's field and pictures.
#pragma once

#include <opencv2/core.hpp>

#include <string>
#include <utility>
#include <vector>

struct LevelRecord {
    int level = 0;
    float edgeThreshold = 0;
    double averageError = 0;
    double seconds = 0;
};

struct RunRecord {
    std::string version;
    std::string sourcePath, targetPath;
    cv::Size sourceLoaded, targetLoaded;  // as read from the files
    cv::Size sourceSize, targetSize;      // after the size normalisation
    int roi[4] = {0, 0, 0, 0};            // x0, x1, y0, y1 after clipping
    int levels = 0;                       // finer levels L
    unsigned int seed = 0;
    bool steerGradients = false;
    std::vector<std::pair<std::string, double>> parameters;  // the fixed run parameters
    std::vector<LevelRecord> levelRecords;                    // coarsest first
    double totalSeconds = 0;
    int controlPoints = -1;  // reliable pixels in the region; -1 when no smoothing ran
    std::vector<std::string> warnings;

    // Finest level. `field` is the 4-channel field after the smoothing; images are
    // 8-bit BGR unless noted; `mask` and `contours` are empty when L = 0.
    cv::Mat field;
    cv::Mat source, target;
    cv::Mat reconstruction;  // 3-channel 64-bit float (not-a-number where no vote)
    cv::Mat fieldPicture;    // 3-channel 32-bit int picture of the field
    cv::Mat mask;            // 8-bit reliability mask
    cv::Mat contours;        // 8-bit refined-field picture with superpixel borders
};

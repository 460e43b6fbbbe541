// The command line's options. Without arguments brindle reads the list file of the
// working directory, writes there, seeds from the clock and waits for a key; a
// direct pair SOURCE TARGET does not wait unless --wait asks for it.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace brindle {

// The matching: classic (the original matching), accurate (steered gradients and a
// densified field), or the default of the way the pair is given.
enum class Mode { Default, Classic, Accurate };
enum class PictureChoice { All, Final, None };

// What the command line asks for.
struct RunSettings {
    // Where the pair comes from: a list file, or two paths given directly.
    std::string listPath = "TestingImages.txt";
    bool pathsRelativeToList = false;  // resolve relative image paths against the list's folder
    std::string sourcePath;            // with targetPath: run without a list file
    std::string targetPath;
    std::optional<std::array<int, 4>> roi;  // x0, x1, y0, y1 for a direct pair

    std::string outDir;                   // empty: the working directory
    std::optional<std::uint32_t> seed;    // empty: the calendar time
    std::optional<bool> wait;             // wait for a key at the end; empty: only for a list file
    bool exportResults = false;
    Mode mode = Mode::Default;   // a direct pair is accurate, a list file classic
    bool steerGradients = false; // on top of the mode
    bool densify = false;        // on top of the mode
    PictureChoice pictures = PictureChoice::All;
    bool picturesGiven = false;  // --pictures was given
    int threads = 0;             // 0: all cores (the library's meaning and limit)
    int maxSide = 512;
    bool keepScale = false;      // one normalisation factor for both images
};

enum class ParseOutcome { Run, ExitSuccess, UsageError };

// Parses `args` (without the program name) into `settings`. For --help and
// --version `message` holds the text for standard output; for a usage error it
// holds the text for standard error.
ParseOutcome parseOptions(const std::vector<std::string>& args, RunSettings& settings, std::string& message);

}  // namespace brindle

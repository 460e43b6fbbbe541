// The command line's options. Without arguments brindle reads the list file of the
// working directory, writes its outputs there, seeds from the clock, matches in the
// classic mode and waits for a key at the end. A direct pair SOURCE TARGET is
// matched in the accurate mode and does not wait unless --wait asks for it.
#pragma once

#include "brindle/brindle.h"

#include <optional>
#include <string>
#include <vector>

namespace brindle {

// The library's defaults, with every level's pictures.
inline Options withEveryPicture()
{
    Options options;
    options.pictures = Pictures::All;
    return options;
}

// What the command line asks for.
struct RunSettings {
    // Where the pair comes from: a list file, or two paths given directly.
    std::string listPath = "TestingImages.txt";
    bool pathsRelativeToList = false;  // resolve relative image paths against the list's folder
    std::string sourcePath;            // with targetPath: run without a list file
    std::string targetPath;

    // What the library's run takes: the seed, the mode and its overrides, the region
    // (--roi, for a direct pair; a list file holds its own), the pictures, threads,
    // longest side and --keep-scale. The mode is the interface's default for the
    // way the pair is given unless --accurate or --classic chooses one; the
    // pictures are every level's unless --pictures says otherwise.
    Options options = withEveryPicture();

    std::string outDir;         // empty: the working directory
    std::optional<bool> wait;   // wait for a key at the end; empty: only for a list file
    bool exportResults = false;
    bool picturesGiven = false;  // --pictures was given
};

// The mode of a run whose pair is given directly (SOURCE TARGET) or by a list file,
// when neither --accurate nor --classic is given.
constexpr Mode kDirectPairMode = Mode::Accurate;
constexpr Mode kListFileMode = Mode::Classic;

enum class ParseOutcome { Run, ExitSuccess, UsageError };

// Parses `args` (without the program name) into `settings`. For --help and
// --version `message` holds the text for standard output; for a usage error it
// holds the text for standard error.
ParseOutcome parseOptions(const std::vector<std::string>& args, RunSettings& settings, std::string& message);

}  // namespace brindle

#include "driver/input_list.h"

#include <filesystem>
#include <fstream>

namespace brindle {

namespace {

void dropCarriageReturn(std::string& line)
{
    if (!line.empty() && line.back() == '\r') line.pop_back();
}

std::string resolve(const std::string& path, const std::string& baseDir)
{
    if (baseDir.empty() || path.empty() || std::filesystem::path(path).is_absolute()) return path;
    return (std::filesystem::path(baseDir) / path).string();
}

}  // namespace

bool readInputList(const std::string& listPath, const std::string& baseDir, InputList& list,
                   std::string& error)
{
    std::ifstream in(listPath);
    if (!in) {
        error = "cannot open the input list \"" + listPath + "\"";
        return false;
    }
    std::string source, target;
    if (!std::getline(in, source)) {
        error = "the input list \"" + listPath + "\" has no source image path (line 1)";
        return false;
    }
    if (!std::getline(in, target)) {
        error = "the input list \"" + listPath + "\" has no target image path (line 2)";
        return false;
    }
    dropCarriageReturn(source);
    dropCarriageReturn(target);
    if (source.empty()) {
        error = "the input list \"" + listPath + "\" has an empty source image path (line 1)";
        return false;
    }
    if (target.empty()) {
        error = "the input list \"" + listPath + "\" has an empty target image path (line 2)";
        return false;
    }
    static const char* const names[4] = {"x0", "x1", "y0", "y1"};
    for (int i = 0; i < 4; ++i) {
        if (!(in >> list.roi[i])) {
            error = "the input list \"" + listPath +
                    "\" needs four integers x0 x1 y0 y1 for the region of interest after the two "
                    "paths; " + names[i] + " is missing or not an integer";
            return false;
        }
    }
    list.sourcePath = resolve(source, baseDir);
    list.targetPath = resolve(target, baseDir);
    return true;
}

}  // namespace brindle

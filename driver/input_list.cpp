/*
 * Reads an input list: two lines with image paths, then four whitespace-separated integers for the
 * region. The paths are taken by line, so they may contain spaces, and the numbers by token, so
 * they may share a line or not. The first problem ends the reading with false and a message in the
 * caller's error string.
 */
#include "driver/input_list.h"

#include <climits>
#include <filesystem>
#include <fstream>

namespace brindle {

namespace {

void dropCarriageReturn(std::string& line)
{
    if (!line.empty() && line.back() == '\r') line.pop_back();
}

// An optional sign and digits, within the range of int.
bool parseInteger(const std::string& text, int& value)
{
    // A sign alone, such as "-", leaves no digits and is refused below.
    size_t i = (text[0] == '-' || text[0] == '+') ? 1 : 0;
    if (i == text.size()) return false;
    long long parsed = 0;
    for (; i < text.size(); ++i) {
        if (text[i] < '0' || text[i] > '9') return false;
        parsed = parsed * 10 + (text[i] - '0');
        // Checked after each digit, so a long run of digits cannot overflow. The limit is one
        // above INT_MAX to let "-2147483648" through; the same digits without the minus fail the
        // range check below.
        if (parsed > 2147483648LL) return false;
    }
    if (text[0] == '-') parsed = -parsed;
    if (parsed < INT_MIN || parsed > INT_MAX) return false;
    value = static_cast<int>(parsed);
    return true;
}

std::string resolve(const std::string& path, const std::string& baseDir)
{
    // With the base "lists", "a.png" becomes "lists/a.png", while an absolute path stays as it is.
    if (baseDir.empty() || path.empty() || std::filesystem::path(path).is_absolute()) return path;
    return (std::filesystem::path(baseDir) / path).string();
}

}  // namespace

bool readInputList(const std::string& listPath, const std::string& baseDir, InputList& list, std::string& error)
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
    // A byte order mark that some editors put at the start of a UTF-8 file.
    if (source.compare(0, 3, "\xEF\xBB\xBF") == 0) source.erase(0, 3);
    // getline strips only the newline, so a file with Windows line ends would keep a carriage
    // return in each path. This precedes the empty checks so that a blank line there counts as
    // empty.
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
    // The order is both x values, then both y values. Corners are stored as they are parsed, so a
    // failure at a later one leaves the earlier ones changed in the caller's list; the paths are
    // set only on success.
    int* const corners[4] = {&list.region.x0, &list.region.x1, &list.region.y0, &list.region.y1};
    const std::string needed = "the input list \"" + listPath +
                               "\" needs four integers x0 x1 y0 y1 for the region of interest after the two paths; ";
    std::string token;
    for (int i = 0; i < 4; ++i) {
        if (!(in >> token)) {
            error = needed + names[i] + " is missing";
            return false;
        }
        if (!parseInteger(token, *corners[i])) {
            error = needed + names[i] + " is \"" + token + "\", not a whole number";
            return false;
        }
    }
    // Trailing blanks and newlines are accepted, but any further token is refused.
    if (in >> token) {
        error = "the input list \"" + listPath + "\" has more than four integers after the two paths (\"" + token +
                "\" after y1)";
        return false;
    }
    list.sourcePath = resolve(source, baseDir);
    list.targetPath = resolve(target, baseDir);
    return true;
}

}  // namespace brindle

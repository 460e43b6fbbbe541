// The command line: a direct pair or a list file, the output folder, the seed and
// a few switches. Every option that takes a value accepts "--opt VALUE" and
// "--opt=VALUE"; "--roi" takes four values, written as "--roi X0 X1 Y0 Y1",
// "--roi=X0 X1 Y0 Y1" or "--roi=X0,X1,Y0,Y1". A lone "--" ends the options, so that
// image paths starting with "-" can be given.

#include "driver/options.h"

#include "brindle/brindle.h"

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <string>
#include <vector>

namespace brindle {

namespace {

// Serves two outlets: --help prints it on its own, and usageError appends it to each problem. The
// ranges and defaults in it are plain text, so they have to be changed by hand together with
// kMaxThreads, the checks and the default modes.
const char* const kUsage =
    "Usage: brindle [OPTIONS]                  pair and region from TestingImages.txt here\n"
    "       brindle [OPTIONS] --list FILE      pair and region from another list file\n"
    "       brindle [OPTIONS] SOURCE TARGET [--roi X0 X1 Y0 Y1]\n"
    "Dense correspondence between two colour images under shift, rotation and scale.\n"
    "\n"
    "Options:\n"
    "  --list FILE          list file (source path, target path, X0 X1 Y0 Y1); relative\n"
    "                       image paths in it are taken from the list file's folder\n"
    "  --roi X0 X1 Y0 Y1    region smoothed by the splines, for SOURCE TARGET (default: none)\n"
    "  --out DIR            folder for all outputs, created if missing (default: here)\n"
    "  --seed N             seed of the random generator, 0..4294967295 (default: clock)\n"
    "  --wait               wait for a key (Enter) at the end (default with a list file)\n"
    "  --no-wait            do not wait for a key at the end (default for SOURCE TARGET)\n"
    "  --export             also write the numeric results (field.flo, field.tiff, run.json,\n"
    "                       summary.png and more)\n"
    "  --accurate           steered gradients and a densified field (default for SOURCE TARGET)\n"
    "  --classic            neither (default with a list file)\n"
    "  --steer-gradients    rotate the gradient features by each candidate's angle\n"
    "  --densify            fill a dense field from the reliable matches\n"
    "  --pictures WHICH     all (default: every level's), final (the finest level's) or none;\n"
    "                       all and final write summary.png too\n"
    "  --threads N          threads to use, 0..256; 0 (the default): all cores\n"
    "  --max-side N         longest side after normalisation, 16..8192 (default: 512)\n"
    "  --keep-scale         scale both images by one factor (the longer of their longest\n"
    "                       sides to --max-side), keeping their relative scale\n"
    "  --help               show this help and exit\n"
    "  --version            show the version and exit\n"
    "Every option with a value also accepts --opt=VALUE (--roi=X0,X1,Y0,Y1).\n";

// Puts the problem first and the whole usage text after it, and hands back the outcome so that
// parseOptions can leave with a single return statement.
ParseOutcome usageError(const std::string& problem, std::string& message)
{
    message = "brindle: " + problem + "\n" + kUsage;
    return ParseOutcome::UsageError;
}

// A whole decimal number in 0..2^32-1: digits only, no sign, no spaces.
bool parseSeed(const std::string& text, unsigned int& value)
{
    // The length limit counts leading zeros too: twenty digits are still read, twenty-one are
    // refused whatever their value.
    if (text.empty() || text.size() > 20) return false;
    unsigned long long parsed = 0;
    for (char c : text) {
        if (c < '0' || c > '9') return false;
        parsed = parsed * 10 + static_cast<unsigned>(c - '0');
        // Testing after each digit keeps `parsed` far below the 64-bit limit. "4294967296" fails
        // at its last digit, where 429496729 * 10 + 6 is one more than 0xFFFFFFFF.
        if (parsed > 0xFFFFFFFFull) return false;
    }
    value = static_cast<unsigned int>(parsed);
    return true;
}

// Digits only, within the range of int.
bool parseWhole(const std::string& text, int& value)
{
    // Nine digits give at most 999999999, which fits an int, so the loop needs no overflow test.
    // Ten-digit numbers are refused, even those an int could hold.
    if (text.empty() || text.size() > 9) return false;
    // Written while parsing: "12x" returns false but leaves 12 in `value`, so the result counts
    // only after a true return.
    value = 0;
    for (char c : text) {
        if (c < '0' || c > '9') return false;
        value = value * 10 + (c - '0');
    }
    return true;
}

// A whole decimal number with an optional sign, within the range of int.
bool parseInt(const std::string& text, int& value)
{
    if (text.empty()) return false;
    const char first = text[0];
    // strtol skips leading white space, so " 5" has to be turned away here. A lone "-" passes this
    // test and fails below, where strtol has consumed nothing.
    if (!(first == '-' || first == '+' || (first >= '0' && first <= '9'))) return false;
    // strtol sets errno on overflow but does not clear it on success; a value left by an earlier
    // call would make a good number fail.
    errno = 0;
    char* end = nullptr;
    const long parsed = std::strtol(text.c_str(), &end, 10);
    // The test of *end catches trailing text, as in "12px". The int bounds matter where long has
    // 64 bits: 3000000000 then parses without an error but does not fit.
    if (errno != 0 || end == text.c_str() || *end != '\0' || parsed < INT_MIN || parsed > INT_MAX)
        return false;
    value = static_cast<int>(parsed);
    return true;
}

// Splits "a,b,c,d" at the commas.
std::vector<std::string> splitCommas(const std::string& text)
{
    // Empty pieces are kept: "1,,3,4" gives four parts with an empty second one, which parseInt
    // later refuses. Text without a comma gives one part.
    std::vector<std::string> parts;
    std::string::size_type start = 0;
    while (true) {
        const std::string::size_type comma = text.find(',', start);
        parts.push_back(text.substr(start, comma == std::string::npos ? std::string::npos : comma - start));
        if (comma == std::string::npos) break;
        start = comma + 1;
    }
    return parts;
}

// True for "--" followed by at least one more character. "-5" is therefore no option, which lets
// negative numbers follow --roi.
bool looksLikeOption(const std::string& arg) { return arg.size() > 2 && arg.compare(0, 2, "--") == 0; }

}  // namespace

ParseOutcome parseOptions(const std::vector<std::string>& args, RunSettings& settings, std::string& message)
{
    // All work goes into a copy that replaces `settings` at the very end; a usage error, --help or
    // --version leaves the caller's settings as they were.
    RunSettings parsed = settings;
    std::vector<std::string> positionals;
    bool haveList = false;
    bool haveRoi = false;
    bool haveMode = false;
    bool optionsEnded = false;
    Options& options = parsed.options;

    for (size_t i = 0; i < args.size(); ++i) {
        const std::string& arg = args[i];
        // A lone "-" and an empty argument count as image paths too; an empty path in a pair is
        // refused after the loop.
        if (optionsEnded || arg.size() < 2 || arg[0] != '-') {
            positionals.push_back(arg);
            continue;
        }
        if (arg == "--") {
            optionsEnded = true;
            continue;
        }
        if (arg.compare(0, 2, "--") != 0)
            return usageError("unknown option \"" + arg + "\"", message);

        // The first "=" separates name and value, so "--out=a=b" names the folder "a=b". Without
        // one, substr takes the whole argument as the name.
        const std::string::size_type eq = arg.find('=');
        const std::string name = arg.substr(0, eq);
        const bool attached = eq != std::string::npos;
        // `attached` is kept beside the value because "--out=" carries an empty value, while
        // "--out" takes its value from the next argument.
        const std::string attachedValue = attached ? arg.substr(eq + 1) : std::string();

        // Switches.
        if (name == "--help" || name == "--version" || name == "--wait" || name == "--no-wait" || name == "--export" ||
            name == "--keep-scale" ||
            name == "--steer-gradients" || name == "--densify" || name == "--accurate" || name == "--classic") {
            if (attached) return usageError("option " + name + " takes no value", message);
            // Ends the parsing at once: arguments after --help are not looked at, while a mistake
            // before it has already been reported. --version does the same.
            if (name == "--help") {
                message = kUsage;
                return ParseOutcome::ExitSuccess;
            }
            if (name == "--version") {
                message = std::string("brindle ") + BRINDLE_VERSION + "\n";
                return ParseOutcome::ExitSuccess;
            }
            // Of --wait and --no-wait the later one wins. When neither is given, `wait` keeps the
            // state it had on entry.
            if (name == "--wait") parsed.wait = true;
            else if (name == "--no-wait") parsed.wait = false;
            else if (name == "--export") parsed.exportResults = true;
            else if (name == "--steer-gradients") options.steerGradients = true;
            else if (name == "--densify") options.densify = true;
            else if (name == "--keep-scale") options.keepScale = true;
            else {
                // The later of --accurate and --classic wins. Neither clears steerGradients or
                // densify, so "--densify --classic" hands both requests on.
                options.mode = name == "--accurate" ? Mode::Accurate : Mode::Classic;
                haveMode = true;
            }
            continue;
        }

        // The chain of branches below relies on this list: its last branch takes whatever is left
        // as --out. A new option with a value needs an entry here and a branch of its own, or its
        // value would become the output folder.
        if (name != "--list" && name != "--out" && name != "--seed" && name != "--roi" && name != "--pictures" &&
            name != "--threads" && name != "--max-side")
            return usageError("unknown option \"" + name + "\"", message);

        // The values: one attached or following; four for --roi.
        std::vector<std::string> values;
        const size_t wanted = name == "--roi" ? 4 : 1;
        if (attached) {
            // A comma means that all four values are attached. Without one, as in "--roi=0 100 0
            // 50", the attached part is X0 alone and the loop below fetches the other three from
            // the following arguments.
            if (name == "--roi" && attachedValue.find(',') != std::string::npos) {
                values = splitCommas(attachedValue);
                if (values.size() != 4)
                    return usageError("option --roi needs four values X0 X1 Y0 Y1, got \"" + attachedValue +
                                          "\"",
                                      message);
            } else {
                values.push_back(attachedValue);
            }
        }
        // Stops at anything that looks like an option, so "--seed --wait" reports a missing value
        // instead of swallowing --wait. Advancing `i` here keeps the outer loop from reading the
        // values again as image paths.
        while (values.size() < wanted) {
            if (i + 1 >= args.size() || looksLikeOption(args[i + 1])) {
                const std::string what =
                    wanted == 1 ? "a value" : "four values X0 X1 Y0 Y1";
                return usageError("option " + name + " needs " + what, message);
            }
            values.push_back(args[++i]);
        }

        if (name == "--roi") {
            Region region;
            // The order on the command line is both x values, then both y values. Their order and
            // limits are not checked here; "--roi 9 3 0 5" parses.
            int* const corners[4] = {&region.x0, &region.x1, &region.y0, &region.y1};
            static const char* const names[4] = {"X0", "X1", "Y0", "Y1"};
            for (int k = 0; k < 4; ++k) {
                if (!parseInt(values[k], *corners[k]))
                    return usageError("bad value \"" + values[k] + "\" for " + names[k] +
                                          " of --roi: a whole number is needed",
                                      message);
            }
            // Stored once all four values have parsed; a repeated --roi replaces the earlier
            // region.
            options.region = region;
            haveRoi = true;
        } else if (name == "--seed") {
            unsigned int seed = 0;
            if (!parseSeed(values[0], seed))
                return usageError("bad value \"" + values[0] +
                                      "\" for --seed: a whole decimal number 0..4294967295 is needed",
                                  message);
            options.seed = seed;
        } else if (name == "--threads" || name == "--max-side") {
            // The ranges are the library's, checked by the library: Python's match()
            // takes the same values.
            const bool threads = name == "--threads";
            const std::string range = threads ? "0.." + std::to_string(kMaxThreads) : "16..8192";
            int value = 0;
            if (!parseWhole(values[0], value))
                return usageError("bad value \"" + values[0] + "\" for " + name + ": a whole number " + range +
                                      " is needed",
                                  message);
            // A fresh Options with just this one field changed, so a complaint from checkOptions
            // can concern nothing else the user has given.
            Options alone;
            (threads ? alone.threads : alone.maxSide) = value;
            try {
                checkOptions(alone);
            } catch (const Error& e) {
                return usageError("bad value \"" + values[0] + "\" for " + name + ": " + e.what(), message);
            }
            (threads ? options.threads : options.maxSide) = value;
        } else if (name == "--pictures") {
            // Needed beside the value itself: `pictures` may hold All by default, and the flag
            // tells that apart from an explicit "--pictures all".
            parsed.picturesGiven = true;
            if (values[0] == "all") options.pictures = Pictures::All;
            else if (values[0] == "final") options.pictures = Pictures::Final;
            else if (values[0] == "none") options.pictures = Pictures::None;
            else
                return usageError("bad value \"" + values[0] + "\" for --pictures: all, final or none is needed",
                                  message);
        } else if (values[0].empty()) {
            // --list and --out are the two options that can get here. An empty outDir stands for
            // the working directory, so "--out=" must not pass as a folder.
            return usageError("option " + name + " needs a non-empty value", message);
        } else if (name == "--list") {
            parsed.listPath = values[0];
            // Set even for "--list TestingImages.txt": naming the list file is what makes its
            // relative paths start from its folder.
            parsed.pathsRelativeToList = true;
            haveList = true;
        } else {
            parsed.outDir = values[0];
        }
    }

    // The paths are counted after the loop, so options may stand before, between or after them.
    if (positionals.size() == 1)
        return usageError("a TARGET image is needed after the SOURCE image \"" + positionals[0] + "\"",
                          message);
    if (positionals.size() > 2)
        return usageError("too many arguments: expected SOURCE TARGET, got " +
                              std::to_string(positionals.size()) + " (extra \"" + positionals[2] + "\")",
                          message);
    if (positionals.size() == 2) {
        if (haveList) return usageError("--list cannot be combined with SOURCE TARGET", message);
        if (positionals[0].empty() || positionals[1].empty())
            return usageError("SOURCE and TARGET must not be empty", message);
        parsed.sourcePath = positionals[0];
        parsed.targetPath = positionals[1];
    } else if (haveRoi) {
        return usageError("--roi needs a direct pair SOURCE TARGET (a list file holds its own region)",
                          message);
    }
    // The default depends on how the pair was given, which is known only now; haveMode keeps an
    // explicit choice from being overwritten.
    if (!haveMode) options.mode = positionals.size() == 2 ? kDirectPairMode : kListFileMode;

    settings = parsed;
    return ParseOutcome::Run;
}

}  // namespace brindle

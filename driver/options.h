// The command line. Without arguments brindle runs exactly as it always has: the
// list file of the working directory, outputs there, the clock seed, the key wait.
#pragma once

#include "driver/run.h"

#include <string>
#include <vector>

enum class ParseOutcome { Run, ExitSuccess, UsageError };

// Parses `args` (without the program name) into `settings`. For --help and
// --version `message` holds the text for standard output; for a usage error it
// holds the text for standard error.
ParseOutcome parseOptions(const std::vector<std::string>& args, RunSettings& settings, std::string& message);

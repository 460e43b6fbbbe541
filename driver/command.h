// The command line's run of one pair: a client of the library that prints the
// report, writes the pictures and the exports, and waits for a key at the end.
#pragma once

#include "driver/options.h"

namespace brindle {

// Runs brindle as the command line asks; returns the exit status (0 on success,
// 1 on bad input or an output that cannot be written).
int runCommand(const RunSettings& settings);

}  // namespace brindle

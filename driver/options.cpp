#include "driver/options.h"

ParseOutcome parseOptions(const std::vector<std::string>& args, RunSettings&, std::string& message)
{
    if (args.empty()) return ParseOutcome::Run;
    message = "brindle: options are not available yet\n";
    return ParseOutcome::UsageError;
}

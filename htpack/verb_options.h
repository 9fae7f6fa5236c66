// What the verbs verify and show share: the reading of their options and how they end.
#pragma once

#include <optional>
#include <span>
#include <string>
#include <vector>

#include "common/options.h"

namespace ht::htpack {

// The verb's options read against `table` (args[0] is the verb's name, "htpack verify"). nullopt
// when the run is over: the help text was asked for (status 0) or an option was wrong (2), with
// what goes to standard error written and `status` set.
std::optional<ParsedOptions> readVerbOptions(std::span<const OptionSpec> table, const std::vector<std::string>& args,
                                             int& status);

// An option error found after the reading: the message and the verb's help text on standard
// error; returns 2.
int optionError(std::span<const OptionSpec> table, const std::vector<std::string>& args, const std::string& text);

// The package is refused or can't be read: "htpack: <text>" on standard error; returns 1.
int refused(const std::string& text);

}  // namespace ht::htpack

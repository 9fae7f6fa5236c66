// What the verbs verify and show share: the reading of their options and how they end.
#pragma once

#include <functional>
#include <initializer_list>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "common/options.h"
#include "common/result.h"
#include "platform/fs.h"

namespace ht::htpack {

// The verb's options read against `table` (args[0] is the verb's name, "htpack verify"), each of
// `required` given a value. nullopt when the run is over: the help text was asked for (status 0)
// or an option was wrong or missing (2: "missing option: -<name>"), with what goes to standard
// error written and `status` set.
std::optional<ParsedOptions> readVerbOptions(std::span<const OptionSpec> table, const std::vector<std::string>& args,
                                             std::initializer_list<const char*> required, int& status);

// An option error found after the reading: the message and the verb's help text on standard
// error; returns 2.
int optionError(std::span<const OptionSpec> table, const std::vector<std::string>& args, const std::string& text);

// The package is refused or can't be read: "htpack: <text>" on standard error; returns 1.
int refused(const std::string& text);

// The verb's answer about the package `in`, opened so that no one may write to it while `about`
// reads it (on Windows): the text on standard output (status 0), or why it can't be given,
// "htpack: <the open's failure>" or "htpack: <in>: <reason>" (1).
int answer(platform::FileSystem& fs, const std::string& in,
           const std::function<Result<std::string>(platform::File&)>& about);

}  // namespace ht::htpack

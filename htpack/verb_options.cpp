#include "verb_options.h"

#include "platform/console.h"

namespace ht::htpack {

std::optional<ParsedOptions> readVerbOptions(std::span<const OptionSpec> table, const std::vector<std::string>& args,
                                             int& status) {
  OptionReading reading = readOptions(table, args);
  if (reading.outcome == OptionOutcome::Parsed) return std::move(reading.options);
  (void)platform::writeStderr(reading.stderrText);
  status = reading.exitStatus;
  return std::nullopt;
}

int optionError(std::span<const OptionSpec> table, const std::vector<std::string>& args, const std::string& text) {
  (void)platform::writeStderr(text + "\n" + helpText(args.empty() ? "htpack" : args[0], table));
  return 2;
}

int refused(const std::string& text) {
  (void)platform::writeStderr("htpack: " + text + "\n");
  return 1;
}

}  // namespace ht::htpack

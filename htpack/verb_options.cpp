/*
 * Turns how a verb ends into text on a standard stream and an exit status: 1 for a refusal, 2 for
 * an option error. A verb calls readVerbOptions() first and returns `status` if it gets no
 * options, then hands answer() the function that examines the opened package.
 */
#include "verb_options.h"

#include "platform/console.h"

namespace ht::htpack {

std::optional<ParsedOptions> readVerbOptions(std::span<const OptionSpec> table, const std::vector<std::string>& args,
                                             std::initializer_list<const char*> required, int& status) {
  OptionReading reading = readOptions(table, args);
  if (reading.outcome != OptionOutcome::Parsed) {
    (void)platform::writeStderr(reading.stderrText);
    status = reading.exitStatus;
    return std::nullopt;
  }
  for (const char* name : required) {
    // An empty value counts as missing, so -in "" ends like no -in at all.
    if (!reading.options.text(name).empty()) continue;
    status = optionError(table, args, std::string("missing option: -") + name);
    return std::nullopt;
  }
  return std::move(reading.options);
}

int optionError(std::span<const OptionSpec> table, const std::vector<std::string>& args, const std::string& text) {
  (void)platform::writeStderr(text + "\n" + helpText(args.empty() ? "htpack" : args[0], table));
  return 2;
}

int refused(const std::string& text) {
  (void)platform::writeStderr("htpack: " + text + "\n");
  return 1;
}

int answer(platform::FileSystem& fs, const std::string& in,
           const std::function<Result<std::string>(platform::File&)>& about) {
  auto package = fs.openReadDenyWrite(in);
  if (!package) return refused(package.error().text());
  // The text is complete before any of it is written, so a failure midway leaves standard output
  // empty.
  const Result<std::string> text = about(**package);
  if (!text) return refused(in + ": " + text.error().text());
  (void)platform::writeStdout(text.value());
  return 0;
}

}  // namespace ht::htpack

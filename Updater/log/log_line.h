// One line of the update log: the levels, how a logging call composes its message, and the
// line layout time="..." level=... msg=... ending in a single line feed.
#pragma once

#include <cstdint>
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>

#include "common/result.h"

namespace ht::updater {

// From most to least severe.
enum class Level { Panic, Fatal, Error, Warning, Info, Debug, Trace };

// The fixed threshold: a call less severe than info writes nothing and builds nothing.
constexpr Level kThreshold = Level::Info;
constexpr bool passesThreshold(Level level) { return level <= kThreshold; }

// The lower-case word of a level as a line shows it ("error", "info", ...).
std::string_view levelWord(Level level);

// An operand of the print form: a text, or an error shown by its description. It refers to
// the caller's text, so it lives only as long as the call.
class LogOperand {
 public:
  LogOperand(std::string_view text) : text_(text), isText_(true) {}  // NOLINT: implicit on purpose
  LogOperand(const char* text) : LogOperand(std::string_view(text)) {}  // NOLINT
  LogOperand(const std::string& text) : LogOperand(std::string_view(text)) {}  // NOLINT
  LogOperand(const Error& error) : text_(error.text()), isText_(false) {}  // NOLINT

  std::string_view rendered() const { return text_; }
  bool isText() const { return isText_; }

 private:
  std::string_view text_;
  bool isText_;
};

// Formatted form: `format` with each %s replaced by the next argument's text. A %s with no
// argument left stays as it is, and arguments without a %s are dropped; nothing else in the
// format is interpreted.
std::string formatMessage(std::string_view format, std::initializer_list<std::string_view> args);

// Print form: the operands in order, with one space between two neighbours only when neither
// is a text (text+error and text+text touch; error+error are one space apart).
std::string printMessage(std::initializer_list<LogOperand> operands);

// The RFC 3339 timestamp with whole seconds of `unixSeconds` at `offsetSeconds` from UTC:
// "2024-03-18T14:05:09+08:00", or "...Z" when the offset is zero or unknown (then UTC).
std::string formatTimestamp(int64_t unixSeconds, std::optional<int32_t> offsetSeconds);

// Appends `value` bare when it is empty or made only of [a-zA-Z0-9-._/@^+], otherwise between
// double quotes with the escapes of the quoting rule.
void appendLogValue(std::string& out, std::string_view value);

// The whole line: time="<timestamp>" level=<word>[ msg=<message>] and a line feed; the msg
// pair is left out when the message is empty.
std::string buildLogLine(std::string_view timestamp, Level level, std::string_view message);

}  // namespace ht::updater

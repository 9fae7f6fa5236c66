// The command-line option reader shared by both programs.
//
// Each program declares its options once, in a table of OptionSpec; the same table drives
// the reading and the help text. Rules: "-name value" or "-name=value"; two leading dashes
// work like one; a value is taken from the next argument whatever it begins with; any order;
// a repeated option keeps its last value. Reading stops at the first argument that is
// neither an option nor an option's value, and at "--" (which is dropped). "-h" and "-help"
// ask for the help text. Problems are recognised in argument order: the first one wins.
#pragma once

#include <cstdint>
#include <map>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "common/result.h"

namespace ht {

enum class OptionKind {
  String,  // any text; default empty
  Int,     // a signed 64-bit integer literal; default 0
  Bool,    // a switch: "-name" alone is true; "-name=<bool>" takes 1, t, T, TRUE, true, True and
           // 0, f, F, FALSE, false, False; it never takes the next argument; default false
};

struct OptionSpec {
  std::string name;  // without the dash
  OptionKind kind;
  std::string help;  // one line of help text
};

// The values read. An option that was not given reads as its default (empty text or 0).
struct OptionReading;

class ParsedOptions {
 public:
  const std::string& text(std::string_view name) const;
  int64_t integer(std::string_view name) const;
  // A Bool option's value.
  bool flag(std::string_view name) const;
  // Whether the option appeared on the command line.
  bool has(std::string_view name) const;
  // The arguments after the point where reading stopped ("--" itself dropped).
  const std::vector<std::string>& rest() const { return rest_; }

 private:
  friend OptionReading readOptions(std::span<const OptionSpec>, const std::vector<std::string>&);
  std::map<std::string, std::string, std::less<>> texts_;
  std::map<std::string, int64_t, std::less<>> integers_;
  std::vector<std::string> rest_;
};

enum class OptionOutcome {
  Parsed,  // `options` holds the values; the program goes on
  Help,    // the help request: write `stderrText`, end with `exitStatus` (0)
  Error,   // an option error: write `stderrText` (message line + help text), end with `exitStatus` (2)
};

struct OptionReading {
  OptionOutcome outcome = OptionOutcome::Parsed;
  ParsedOptions options;
  std::string stderrText;  // exactly what goes to standard error (empty when Parsed)
  int exitStatus = 0;      // 0 for Parsed and Help, 2 for Error
};

// Reads `args` (args[0] is the program name as invoked; the rest are the options) against
// `table`. Never fails in any other way than the Error outcome.
OptionReading readOptions(std::span<const OptionSpec> table, const std::vector<std::string>& args);

// "Usage of <program>:\n" then, per option in alphabetical order,
// "  -name type\n    \thelp\n" with type "string" or "int" ("  -name\n..." for a Bool).
std::string helpText(std::string_view program, std::span<const OptionSpec> table);

// Reads an integer literal: optional sign; decimal digits, or 0x/0o/0b (either case) for
// base 16/8/2, or a leading 0 for octal; single underscores between digits and after a
// prefix. Fails with the text "parse error" for anything else, or "value out of range"
// for a well-formed literal outside the signed 64-bit range.
Result<int64_t> parseIntLiteral(std::string_view s);

}  // namespace ht

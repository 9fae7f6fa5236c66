/*
 * Reads a command line in one pass against a table of declared options and builds the help and
 * error texts from that same table. readOptions looks up each name, then stores Int values in one
 * map and String and Bool values in another, where the accessors of ParsedOptions find them or
 * fall back to a default. The first problem or help request returns a fresh reading, so values
 * read before it don't reach the caller.
 */
#include "common/options.h"

#include <algorithm>
#include <limits>
#include <optional>

#include "common/text.h"

namespace ht {
namespace {

// text() returns a reference, so the value for a missing option has to outlive the call.
const std::string kEmpty;

char lower(char c) {
  return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
}

// The value of `c` as a digit in `base`, or -1.
int digitValue(char c, int base) {
  // A character that is no digit keeps -1, which is below every base and is returned as it is; '8'
  // in base 8 fails 8 < 8 and becomes -1 too.
  int d = -1;
  if (c >= '0' && c <= '9') {
    d = c - '0';
  } else if (lower(c) >= 'a' && lower(c) <= 'f') {
    d = lower(c) - 'a' + 10;
  }
  return d < base ? d : -1;
}

const OptionSpec* findOption(std::span<const OptionSpec> table, std::string_view name) {
  for (const OptionSpec& decl : table) {
    if (decl.name == name) return &decl;
  }
  return nullptr;
}

OptionReading helpOutcome(std::string_view program, std::span<const OptionSpec> table) {
  OptionReading r;
  r.outcome = OptionOutcome::Help;
  r.stderrText = helpText(program, table);
  r.exitStatus = 0;
  return r;
}

OptionReading errorOutcome(std::string_view program, std::span<const OptionSpec> table, const std::string& message) {
  OptionReading r;
  r.outcome = OptionOutcome::Error;
  r.stderrText = message + "\n" + helpText(program, table);
  r.exitStatus = 2;
  return r;
}

// A Bool option's value as written after '='.
std::optional<bool> boolValue(std::string_view s) {
  for (std::string_view yes : {"1", "t", "T", "TRUE", "true", "True"}) {
    if (s == yes) return true;
  }
  for (std::string_view no : {"0", "f", "F", "FALSE", "false", "False"}) {
    if (s == no) return false;
  }
  return std::nullopt;
}

}  // namespace

const std::string& ParsedOptions::text(std::string_view name) const {
  const auto it = texts_.find(name);
  return it == texts_.end() ? kEmpty : it->second;
}

int64_t ParsedOptions::integer(std::string_view name) const {
  const auto it = integers_.find(name);
  return it == integers_.end() ? 0 : it->second;
}

// Bools are stored as "true" or "false" whichever spelling was given, so one comparison is enough;
// a missing option reads as empty text and so as false.
bool ParsedOptions::flag(std::string_view name) const {
  return text(name) == "true";
}

bool ParsedOptions::has(std::string_view name) const {
  return texts_.find(name) != texts_.end() || integers_.find(name) != integers_.end();
}

Result<int64_t> parseIntLiteral(std::string_view s) {
  const Error parseError("parse error");
  bool negative = false;
  if (!s.empty() && (s[0] == '+' || s[0] == '-')) {
    negative = s[0] == '-';
    s.remove_prefix(1);
  }
  if (s.empty()) return parseError;

  int base = 10;
  size_t i = 0;
  // `sawDigit` tracks whether the previous character was a digit (or a base prefix), which
  // is what an underscore must follow; `sawUnderscore` whether it was an underscore, which
  // a digit must follow.
  bool sawDigit = false;
  // With three characters required, a bare "0x" goes to the octal branch and fails there, since
  // 'x' is no digit. The prefix counts as a digit, which lets "0x_1F" through.
  if (s[0] == '0' && s.size() >= 3 && (lower(s[1]) == 'x' || lower(s[1]) == 'o' || lower(s[1]) == 'b')) {
    base = lower(s[1]) == 'x' ? 16 : lower(s[1]) == 'o' ? 8 : 2;
    i = 2;
    sawDigit = true;
  } else if (s[0] == '0') {
    base = 8;  // a leading 0 is itself a digit of the octal number
  }

  constexpr uint64_t kMax = std::numeric_limits<uint64_t>::max();
  uint64_t magnitude = 0;
  bool overflow = false;
  bool sawUnderscore = false;
  for (; i < s.size(); ++i) {
    if (s[i] == '_') {
      if (!sawDigit) return parseError;
      sawDigit = false;
      sawUnderscore = true;
      continue;
    }
    const int d = digitValue(s[i], base);
    if (d < 0) return parseError;
    sawDigit = true;
    sawUnderscore = false;
    // Tells whether magnitude * base + d would pass the unsigned limit without computing it. In
    // base 10, 1844674407370955161 can still take a 5, but for a 6 the quotient drops to
    // 1844674407370955160 and the flag is set.
    if (magnitude > (kMax - static_cast<uint64_t>(d)) / static_cast<uint64_t>(base)) {
      // The loop goes on after an overflow, so a bad character further along still gives "parse
      // error" and not the range error.
      overflow = true;
    } else {
      magnitude = magnitude * static_cast<uint64_t>(base) + static_cast<uint64_t>(d);
    }
  }
  if (sawUnderscore) return parseError;

  const Error rangeError("value out of range");
  constexpr uint64_t kLimit = uint64_t{1} << 63;  // |INT64_MIN|
  if (overflow) return rangeError;
  // The negative side reaches one further: 9223372036854775808 is refused here but accepted with a
  // minus sign.
  if (!negative && magnitude >= kLimit) return rangeError;
  if (negative && magnitude > kLimit) return rangeError;
  if (negative) return static_cast<int64_t>(~magnitude + 1);  // two's complement, also for INT64_MIN
  return static_cast<int64_t>(magnitude);
}

std::string helpText(std::string_view program, std::span<const OptionSpec> table) {
  std::vector<const OptionSpec*> sorted;
  for (const OptionSpec& decl : table) sorted.push_back(&decl);
  std::sort(sorted.begin(), sorted.end(), [](const OptionSpec* a, const OptionSpec* b) { return a->name < b->name; });

  std::string out = "Usage of ";
  out += program;
  out += ":\n";
  for (const OptionSpec* decl : sorted) {
    out += "  -" + decl->name;
    if (decl->kind != OptionKind::Bool) out += decl->kind == OptionKind::Int ? " int" : " string";
    out += "\n";
    out += "    \t" + decl->help + "\n";
  }
  return out;
}

OptionReading readOptions(std::span<const OptionSpec> table, const std::vector<std::string>& args) {
  const std::string program = args.empty() ? std::string() : args[0];
  OptionReading reading;
  ParsedOptions& options = reading.options;
  size_t i = args.empty() ? 0 : 1;
  while (i < args.size()) {
    const std::string& arg = args[i];
    // "-" alone and anything not starting with a dash are not options: reading stops there.
    if (arg.size() < 2 || arg[0] != '-') break;
    size_t dashes = 1;
    if (arg[1] == '-') {
      dashes = 2;
      if (arg.size() == 2) {  // "--" ends the options and is dropped
        ++i;
        break;
      }
    }
    std::string name = arg.substr(dashes);
    // With the dashes cut, "---x" leaves "-x" and "-=5" leaves "=5"; neither can be a name.
    if (name.empty() || name[0] == '-' || name[0] == '=') {
      return errorOutcome(program, table, "bad flag syntax: " + arg);
    }
    ++i;

    bool hasValue = false;
    std::string value;
    // Only the first '=' splits, so "-a=b=c" has the value "b=c". "-a=" has an empty value, which
    // still keeps the next argument from being taken.
    if (const size_t eq = name.find('='); eq != std::string::npos) {
      value = name.substr(eq + 1);
      name.resize(eq);
      hasValue = true;
    }

    const OptionSpec* decl = findOption(table, name);
    if (decl == nullptr) {
      // The table is asked first, so a program that declares its own "h" or "help" gets that
      // option and not the help text.
      if (name == "h" || name == "help") return helpOutcome(program, table);
      return errorOutcome(program, table, "flag provided but not defined: -" + name);
    }
    if (decl->kind == OptionKind::Bool) {
      const auto truth = boolValue(hasValue ? value : "true");
      if (!truth) {
        return errorOutcome(program, table,
                            "invalid boolean value " + quote(value) + " for -" + name + ": parse error");
      }
      options.texts_[name] = *truth ? "true" : "false";
      continue;
    }
    if (!hasValue) {
      if (i >= args.size()) return errorOutcome(program, table, "flag needs an argument: -" + name);
      value = args[i++];
    }

    if (decl->kind == OptionKind::Int) {
      const Result<int64_t> n = parseIntLiteral(value);
      if (!n) {
        return errorOutcome(program, table,
                            "invalid value " + quote(value) + " for flag -" + name + ": " + n.error().text());
      }
      options.integers_[name] = n.value();
    } else {
      options.texts_[name] = value;
    }
  }
  // Here i is the first argument not consumed: the one that stopped the loop, the one after "--",
  // or the end, which leaves rest_ empty.
  options.rest_.assign(args.begin() + static_cast<std::ptrdiff_t>(i), args.end());
  return reading;
}

}  // namespace ht

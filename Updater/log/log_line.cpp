/*
 * Builds the text of one log line from its parts, without state or I/O of its own. A message comes
 * from a format with arguments or from a list of operands, and a timestamp from UTC seconds by
 * integer arithmetic alone. buildLogLine then joins timestamp, level and message as key=value
 * pairs, each value passing through appendLogValue, which decides whether it needs quotes.
 */
#include "log_line.h"

#include "common/text.h"

namespace ht::updater {
namespace {

// The ranges are spelled out so that the locale has no say, and bytes outside ASCII always force
// quotes. The colon is not in the list, so a timestamp such as 2024-03-18T14:05:09Z is quoted.
bool isBareChar(char c) {
  if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) return true;
  switch (c) {
    case '-': case '.': case '_': case '/': case '@': case '^': case '+':
      return true;
    default:
      return false;
  }
}

// Pads with zeros on the left and never cuts: 7 at width 2 gives "07", 12345 at width 4 stays
// whole. The value must not be negative, since the minus sign would count as a digit and follow
// the zeros.
void appendDigits(std::string& out, int64_t value, int width) {
  std::string digits = std::to_string(value);
  if (static_cast<int>(digits.size()) < width) out.append(static_cast<size_t>(width) - digits.size(), '0');
  out += digits;
}

struct CivilDate {
  int64_t year;
  int month;  // 1..12
  int day;    // 1..31
};

// Days since 1970-01-01 to a date of the proleptic Gregorian calendar (H. Hinnant's
// civil_from_days: eras of 400 years, years counted from March so leap days come last).
CivilDate civilFromDays(int64_t days) {
  // Moves day 0 to 0000-03-01. For 1970-01-01 this gives 719468: era 4, day of era 135080, year of
  // era 369, day of year 306, month index 10, hence January 1 of 369 + 1600 + 1 = 1970.
  days += 719468;
  const int64_t era = (days >= 0 ? days : days - 146096) / 146097;
  const int64_t dayOfEra = days - era * 146097;
  const int64_t yearOfEra = (dayOfEra - dayOfEra / 1460 + dayOfEra / 36524 - dayOfEra / 146096) / 365;
  const int64_t dayOfYear = dayOfEra - (365 * yearOfEra + yearOfEra / 4 - yearOfEra / 100);
  const int64_t monthIndex = (5 * dayOfYear + 2) / 153;  // 0 = March
  const int day = static_cast<int>(dayOfYear - (153 * monthIndex + 2) / 5 + 1);
  const int month = static_cast<int>(monthIndex < 10 ? monthIndex + 3 : monthIndex - 9);
  const int64_t year = yearOfEra + era * 400 + (month <= 2 ? 1 : 0);
  return {year, month, day};
}

// Rounds toward minus infinity, where C++ division rounds toward zero. One second before 1970 is
// thus day -1, second 86399, and not day 0 with a negative time.
int64_t floorDiv(int64_t a, int64_t b) { return a / b - ((a % b != 0 && (a < 0) != (b < 0)) ? 1 : 0); }

}  // namespace

std::string_view levelWord(Level level) {
  switch (level) {
    case Level::Panic: return "panic";
    case Level::Fatal: return "fatal";
    case Level::Error: return "error";
    case Level::Warning: return "warning";
    case Level::Info: return "info";
    case Level::Debug: return "debug";
    case Level::Trace: return "trace";
  }
  return "unknown";
}

std::string formatMessage(std::string_view format, std::initializer_list<std::string_view> args) {
  std::string out;
  out.reserve(format.size());
  auto next = args.begin();
  for (size_t i = 0; i < format.size(); ++i) {
    // An argument's text is copied without being scanned, so a %s inside it stays as it is.
    if (format[i] == '%' && i + 1 < format.size() && format[i + 1] == 's' && next != args.end()) {
      out += *next++;
      ++i;
    } else {
      out += format[i];
    }
  }
  return out;
}

std::string printMessage(std::initializer_list<LogOperand> operands) {
  std::string out;
  const LogOperand* previous = nullptr;
  for (const LogOperand& operand : operands) {
    if (previous != nullptr && !previous->isText() && !operand.isText()) out += ' ';
    out += operand.rendered();
    previous = &operand;
  }
  return out;
}

std::string formatTimestamp(int64_t unixSeconds, std::optional<int32_t> offsetSeconds) {
  const int32_t offset = offsetSeconds.value_or(0);
  // Shifts the moment and then reads it as if it were UTC: second 0 at offset 28800 becomes
  // 1970-01-01T08:00:00+08:00.
  const int64_t local = unixSeconds + offset;
  const int64_t days = floorDiv(local, 86400);
  const int64_t secondOfDay = local - days * 86400;
  const CivilDate date = civilFromDays(days);

  std::string out;
  if (date.year < 0) out += '-';
  appendDigits(out, date.year < 0 ? -date.year : date.year, 4);
  out += '-';
  appendDigits(out, date.month, 2);
  out += '-';
  appendDigits(out, date.day, 2);
  out += 'T';
  appendDigits(out, secondOfDay / 3600, 2);
  out += ':';
  appendDigits(out, secondOfDay / 60 % 60, 2);
  out += ':';
  appendDigits(out, secondOfDay % 60, 2);
  if (offset == 0) {
    out += 'Z';
    return out;
  }
  // The zone is written in whole minutes; seconds of an offset (old local mean times) are dropped.
  const int32_t minutes = (offset < 0 ? -offset : offset) / 60;
  // The sign comes from the offset and the digits from its absolute value: -19800 is 330 minutes,
  // written "-05:30".
  out += offset < 0 ? '-' : '+';
  appendDigits(out, minutes / 60, 2);
  out += ':';
  appendDigits(out, minutes % 60, 2);
  return out;
}

void appendLogValue(std::string& out, std::string_view value) {
  bool bare = true;
  for (const char c : value) {
    if (!isBareChar(c)) {
      bare = false;
      break;
    }
  }
  if (bare) {
    out += value;
    return;
  }
  out += '"';
  appendQuotedBody(out, value);
  out += '"';
}

std::string buildLogLine(std::string_view timestamp, Level level, std::string_view message) {
  std::string line;
  line.reserve(40 + message.size() + message.size() / 2);
  line += "time=";
  appendLogValue(line, timestamp);
  line += " level=";
  appendLogValue(line, levelWord(level));
  if (!message.empty()) {
    line += " msg=";
    appendLogValue(line, message);
  }
  line += '\n';
  return line;
}

}  // namespace ht::updater

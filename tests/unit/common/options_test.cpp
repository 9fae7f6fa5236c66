/*
 * Checks the option reader, its help text and the integer parser behind integer options, mostly
 * with tables of inputs. read() puts a program name in front of a row's arguments and parses them
 * against the shared kTable. The help and error tests then compare the complete error text with
 * kHelp, so the table and that text must change together. The switch test brings a table of its
 * own, and parseIntLiteral is also called directly for its accepted and rejected forms.
 */
#include "common/options.h"

#include <gtest/gtest.h>

#include <array>
#include <cstdint>
#include <limits>
#include <string>
#include <vector>

namespace ht {
namespace {

// A table like the updater's: two texts and one integer, declared out of order so the help
// text's sorting shows.
const std::array<OptionSpec, 3> kTable = {{
    {"zip", OptionKind::String, "安装包路径"},
    {"dir", OptionKind::String, "升级路径"},
    {"restart", OptionKind::Int, "是否重启"},
}};

// The order here is dir, restart, zip, by name, while kTable declares zip first. The heading holds
// "prog", so this text matches only when the first argument is that name, as read() makes it.
const std::string kHelp =
    "Usage of prog:\n"
    "  -dir string\n"
    "    \t升级路径\n"
    "  -restart int\n"
    "    \t是否重启\n"
    "  -zip string\n"
    "    \t安装包路径\n";

// Rows list only what follows the program name. readOptions takes the first element as that name
// and doesn't read it as an option, so without "prog" in front the first argument of each row
// would be lost.
OptionReading read(std::vector<std::string> rest) {
  std::vector<std::string> args = {"prog"};
  args.insert(args.end(), rest.begin(), rest.end());
  return readOptions(kTable, args);
}

TEST(HelpText, ListsOptionsSortedWithTypeWordAndTabbedHelp) {
  EXPECT_EQ(helpText("prog", kTable), kHelp);
}

// The name is printed whole, with its folder and extension. Its backslashes stay single, unlike
// those in a value quoted by an error message.
TEST(HelpText, StartsWithTheProgramNameAsGiven) {
  const std::array<OptionSpec, 1> one = {{{"method", OptionKind::String, "方法"}}};
  EXPECT_EQ(helpText("C:\\Program Files\\x\\kelvane.exe", one),
            "Usage of C:\\Program Files\\x\\kelvane.exe:\n  -method string\n    \t方法\n");
}

// What a successful reading must give. An option that was not given is expected as empty text or
// 0, so these fields can't tell it from one given as empty or zero; TellsWhichOptionsWereGiven
// covers that difference. `rest` holds what is left unread once reading has stopped.
struct ParsedCase {
  const char* name;
  std::vector<std::string> args;
  std::string dir;
  std::string zip;
  int64_t restart;
  std::vector<std::string> rest;
};

// Whether "--" ends the reading depends on where it stands. In "-dir a -- -zip z" the value of
// -dir is already taken, so "--" ends the options and is dropped: zip stays empty and rest is
// {"-zip", "z"}. In "-dir -- -zip z" it is the value of -dir, and reading goes on to set zip to
// "z". A plain word or a lone dash also ends the options, but stays in rest.
TEST(ReadOptions, ReadsValuesByTheRules) {
  const ParsedCase cases[] = {
      {"nothing", {}, "", "", 0, {}},
      {"separate value", {"-dir", "D:\\a"}, "D:\\a", "", 0, {}},
      {"value after equals", {"-dir=D:\\a"}, "D:\\a", "", 0, {}},
      {"two dashes like one", {"--dir", "x", "--zip=y"}, "x", "y", 0, {}},
      {"empty value after equals", {"-dir="}, "", "", 0, {}},
      {"empty next argument", {"-dir", ""}, "", "", 0, {}},
      {"equals inside the value kept", {"-dir=a=b"}, "a=b", "", 0, {}},
      {"next argument taken whatever it begins with", {"-dir", "-zip"}, "-zip", "", 0, {}},
      {"next argument may be --", {"-dir", "--", "-zip", "z"}, "--", "z", 0, {}},
      {"next argument may be -h", {"-dir", "-h"}, "-h", "", 0, {}},
      {"any order", {"-restart", "1", "-zip", "p.zip", "-dir", "d"}, "d", "p.zip", 1, {}},
      {"last repeat wins", {"-dir", "a", "-dir=b", "--dir", "c"}, "c", "", 0, {}},
      {"stops at a plain word", {"-dir", "a", "stray", "-zip", "z"}, "a", "", 0, {"stray", "-zip", "z"}},
      {"stops at a lone dash", {"-dir", "a", "-", "-zip", "z"}, "a", "", 0, {"-", "-zip", "z"}},
      {"stops at an empty argument", {"", "-zip", "z"}, "", "", 0, {"", "-zip", "z"}},
      {"double dash ends and is dropped", {"-dir", "a", "--", "-zip", "z"}, "a", "", 0, {"-zip", "z"}},
      {"nothing read after the end: no help", {"x", "-h"}, "", "", 0, {"x", "-h"}},
      {"nothing read after the end: no error", {"--", "-nope", "---"}, "", "", 0, {"-nope", "---"}},
      {"integer after equals", {"-restart=0x1F"}, "", "", 31, {}},
      {"negative integer as next argument", {"-restart", "-5"}, "", "", -5, {}},
      {"non-ASCII value", {"-dir", "D:\\安装\\目录"}, "D:\\安装\\目录", "", 0, {}},
  };
  for (const ParsedCase& c : cases) {
    // Adds the row's name to any failure below, which would otherwise show only the loop's line.
    SCOPED_TRACE(c.name);
    const OptionReading r = read(c.args);
    // An ASSERT, because the option values mean nothing after a failed reading. It leaves the
    // whole test, so later rows don't run; the streamed text shows why the reader refused the row.
    ASSERT_EQ(r.outcome, OptionOutcome::Parsed) << r.stderrText;
    EXPECT_EQ(r.exitStatus, 0);
    EXPECT_EQ(r.stderrText, "");
    EXPECT_EQ(r.options.text("dir"), c.dir);
    EXPECT_EQ(r.options.text("zip"), c.zip);
    EXPECT_EQ(r.options.integer("restart"), c.restart);
    EXPECT_EQ(r.options.rest(), c.rest);
  }
}

TEST(ReadOptions, TellsWhichOptionsWereGiven) {
  // Both values equal what an absent option reads as, empty text and 0, so only has() can show
  // that they were given.
  const OptionReading r = read({"-dir=", "-restart", "0"});
  EXPECT_TRUE(r.options.has("dir"));
  EXPECT_TRUE(r.options.has("restart"));
  EXPECT_FALSE(r.options.has("zip"));
}

// Has no expected values, since all rows must give the same outcome, status and text.
struct HelpCase {
  const char* name;
  std::vector<std::string> args;
};

// A help request ends the reading at once: in "-h -restart abc" the bad integer after it is not
// reported. The order matters, as the error table has the reverse, "-restart x -h", where the
// integer's error comes first and wins.
TEST(ReadOptions, HelpRequestGivesHelpTextAndStatusZero) {
  const HelpCase cases[] = {
      {"-h", {"-h"}},
      {"-help", {"-help"}},
      {"--h", {"--h"}},
      {"--help", {"--help"}},
      {"with a value after equals", {"-help=yes"}},
      {"empty value after equals", {"-h="}},
      {"after valid options", {"-dir", "d", "-h"}},
      {"before an unknown option", {"-h", "-nope"}},
      {"before bad syntax", {"-help", "---x"}},
      {"before a bad integer", {"-h", "-restart", "abc"}},
      {"before a missing value", {"-h", "-dir"}},
  };
  for (const HelpCase& c : cases) {
    SCOPED_TRACE(c.name);
    const OptionReading r = read(c.args);
    EXPECT_EQ(r.outcome, OptionOutcome::Help);
    EXPECT_EQ(r.exitStatus, 0);
    EXPECT_EQ(r.stderrText, kHelp);
  }
}

// `message` is the first line only, without its line break; the test appends that and the help
// text.
struct ErrorCase {
  const char* name;
  std::vector<std::string> args;
  std::string message;
};

// Messages name a known or unknown option with one dash and without its value, so "--nope=1" is
// reported as "-nope". Bad syntax instead repeats the argument as typed, such as "---dir". A
// refused integer value appears in quotes with escapes, which keeps the message on one line even
// when the value holds a line break. The value 9223372036854775808 is one above the largest 64-bit
// signed integer, hence "value out of range" and not "parse error".
TEST(ReadOptions, ErrorsGiveMessageLineThenHelpTextAndStatusTwo) {
  const ErrorCase cases[] = {
      {"unknown option", {"-nope"}, "flag provided but not defined: -nope"},
      {"unknown option with value", {"--nope=1"}, "flag provided but not defined: -nope"},
      {"other case is another name", {"-Dir", "x"}, "flag provided but not defined: -Dir"},
      {"other case of help", {"-H"}, "flag provided but not defined: -H"},
      {"unknown non-ASCII name", {"-目录"}, "flag provided but not defined: -目录"},
      {"missing value at the end", {"-dir"}, "flag needs an argument: -dir"},
      {"missing value with two dashes", {"-zip", "z", "--dir"}, "flag needs an argument: -dir"},
      {"missing integer value", {"-restart"}, "flag needs an argument: -restart"},
      {"three dashes", {"---dir", "x"}, "bad flag syntax: ---dir"},
      {"three dashes alone", {"---"}, "bad flag syntax: ---"},
      {"dash equals", {"-=x"}, "bad flag syntax: -=x"},
      {"dash equals alone", {"-="}, "bad flag syntax: -="},
      {"two dashes equals", {"--=x"}, "bad flag syntax: --=x"},
      {"integer not a number", {"-restart", "abc"}, "invalid value \"abc\" for flag -restart: parse error"},
      {"integer empty after equals", {"-restart="}, "invalid value \"\" for flag -restart: parse error"},
      {"integer too large",
       {"-restart=9223372036854775808"},
       "invalid value \"9223372036854775808\" for flag -restart: value out of range"},
      {"integer value quoted with escapes",
       {"-restart", "1\"\\\n"},
       "invalid value \"1\\\"\\\\\\n\" for flag -restart: parse error"},
      {"integer value with invalid UTF-8",
       {"-restart", "\xff"},
       "invalid value \"\\xff\" for flag -restart: parse error"},
      {"integer value with Chinese text", {"-restart", "一"}, "invalid value \"一\" for flag -restart: parse error"},
      {"first problem wins: unknown before missing", {"-nope", "-dir"}, "flag provided but not defined: -nope"},
      {"first problem wins: bad integer before help",
       {"-restart", "x", "-h"},
       "invalid value \"x\" for flag -restart: parse error"},
      {"first problem wins: syntax before unknown", {"-dir", "a", "---", "-nope"}, "bad flag syntax: ---"},
  };
  for (const ErrorCase& c : cases) {
    SCOPED_TRACE(c.name);
    const OptionReading r = read(c.args);
    EXPECT_EQ(r.outcome, OptionOutcome::Error);
    EXPECT_EQ(r.exitStatus, 2);
    // Comparing the complete text also proves that only one problem is reported and that nothing
    // follows the help.
    EXPECT_EQ(r.stderrText, c.message + "\n" + kHelp);
  }
}

// An empty argument list is no error: it parses with nothing given. An empty first element still
// counts as the program name, so "-h" after it is read as an option.
TEST(ReadOptions, WithoutProgramNameHelpHasEmptyName) {
  const OptionReading r = readOptions(kTable, {});
  EXPECT_EQ(r.outcome, OptionOutcome::Parsed);
  const OptionReading h = readOptions(kTable, {"", "-h"});
  // Eleven characters are exactly the heading with its line break, so the option list is left out
  // of the comparison.
  EXPECT_EQ(h.stderrText.substr(0, 11), "Usage of :\n");
}

// A switch beside a text: "-name" alone sets it and never takes the next argument as its value.
TEST(ReadOptions, ReadsASwitch) {
  // kTable has no option of kind Bool, so the switch needs its own table, again declared out of
  // order.
  const std::array<OptionSpec, 2> table = {{
      {"out", OptionKind::String, "where"},
      {"delta", OptionKind::Bool, "a switch"},
  }};
  // A switch shows no type word after its name, unlike "-out string".
  EXPECT_EQ(helpText("prog", table), "Usage of prog:\n  -delta\n    \ta switch\n  -out string\n    \twhere\n");
  // Only a value after equals can turn the switch off. In "-delta false" the switch is set to
  // true, and "false" is then a plain word that ends the options and lands in rest.
  const struct {
    const char* name;
    std::vector<std::string> args;
    bool delta;
    std::string out;
    std::vector<std::string> rest;
  } cases[] = {
      {"not given", {"-out", "o"}, false, "o", {}},
      {"alone, before another option", {"-delta", "-out", "o"}, true, "o", {}},
      {"two dashes, at the end", {"-out", "o", "--delta"}, true, "o", {}},
      {"the next word is not its value", {"-delta", "false"}, true, "", {"false"}},
      {"true after equals", {"-delta=T"}, true, "", {}},
      {"false after equals", {"-delta=0"}, false, "", {}},
      {"last repeat wins", {"-delta", "-delta=false"}, false, "", {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // read() is tied to kTable, so the program name is added here in the same way.
    std::vector<std::string> args = {"prog"};
    args.insert(args.end(), c.args.begin(), c.args.end());
    const OptionReading r = readOptions(table, args);
    ASSERT_EQ(r.outcome, OptionOutcome::Parsed) << r.stderrText;
    EXPECT_EQ(r.options.flag("delta"), c.delta);
    EXPECT_EQ(r.options.text("out"), c.out);
    EXPECT_EQ(r.options.rest(), c.rest);
  }
  const OptionReading bad = readOptions(table, {"prog", "-delta=yes"});
  EXPECT_EQ(bad.outcome, OptionOutcome::Error);
  // The wording differs from the integer message: "boolean" is named, and the word "flag" is
  // missing before the option.
  EXPECT_EQ(bad.stderrText, "invalid boolean value \"yes\" for -delta: parse error\n" + helpText("prog", table));
}

struct IntCase {
  const char* input;
  int64_t value;
};

// A prefix chooses the base, in either letter case, and a leading 0 alone means octal: "017" is
// 1*8 + 7 = 15. An underscore may stand between digits or right after the prefix, so "0x_1F" is 31
// and "0_7" is 7.
TEST(ParseIntLiteral, AcceptsTheIntegerLiteralSyntax) {
  // The negative range reaches one further than the positive one. "-9223372036854775808" must
  // therefore be accepted, although the same digits without the minus are out of range.
  constexpr int64_t kMin = std::numeric_limits<int64_t>::min();
  constexpr int64_t kMax = std::numeric_limits<int64_t>::max();
  const IntCase cases[] = {
      {"0", 0},
      {"1", 1},
      {"+1", 1},
      {"-1", -1},
      {"-0", 0},
      {"01", 1},
      {"0x1", 1},
      {"0b1", 1},
      {"0o1", 1},
      {"0X1f", 31},
      {"0xAb", 171},
      {"0B101", 5},
      {"0O17", 15},
      {"017", 15},
      {"00", 0},
      {"-0x10", -16},
      {"+0b11", 3},
      {"1_000", 1000},
      {"1_2_3", 123},
      {"0x_1F", 31},
      {"0b_1_0", 2},
      {"0_7", 7},
      {"0o_7", 7},
      {"9223372036854775807", kMax},
      {"-9223372036854775808", kMin},
      {"0x7fffffffffffffff", kMax},
      {"-0x8000000000000000", kMin},
      {"0777777777777777777777", kMax},
      {"0b111111111111111111111111111111111111111111111111111111111111111", kMax},
  };
  for (const IntCase& c : cases) {
    SCOPED_TRACE(c.input);
    const Result<int64_t> r = parseIntLiteral(c.input);
    // Stops before value() is asked of a failed result.
    ASSERT_TRUE(r.isOk()) << r.error().text();
    EXPECT_EQ(r.value(), c.value);
  }
}

// `reason` is the complete error text, the same words that end the reader's messages for a bad
// integer.
struct BadIntCase {
  const char* input;
  const char* reason;
};

// Malformed text gives "parse error"; well-formed numbers that don't fit give "value out of
// range". "08" is malformed because its leading 0 selects octal, which has no digit 8. The large
// values sit around limits: 18446744073709551615 still fits 64 unsigned bits but not the signed
// result, and the next number would wrap to 0 in an unsigned sum, so overflow has to be noticed
// while the digits are added up.
TEST(ParseIntLiteral, RejectsEverythingElse) {
  const BadIntCase cases[] = {
      {"", "parse error"},
      {"+", "parse error"},
      {"-", "parse error"},
      {"+-1", "parse error"},
      {"--1", "parse error"},
      {" 1", "parse error"},
      {"1 ", "parse error"},
      {"1.0", "parse error"},
      {"1e3", "parse error"},
      {"abc", "parse error"},
      {"0x", "parse error"},
      {"0b", "parse error"},
      {"0o", "parse error"},
      {"0x_", "parse error"},
      {"0xg", "parse error"},
      {"08", "parse error"},
      {"09", "parse error"},
      {"0b2", "parse error"},
      {"0o8", "parse error"},
      {"_1", "parse error"},
      {"1_", "parse error"},
      {"1__0", "parse error"},
      {"0x__1", "parse error"},
      {"0_x1", "parse error"},
      {"-_1", "parse error"},
      {"１", "parse error"},  // a full-width digit is not a digit
      {"0x1p4", "parse error"},
      {"9223372036854775808", "value out of range"},
      {"-9223372036854775809", "value out of range"},
      {"0x8000000000000000", "value out of range"},
      {"18446744073709551615", "value out of range"},
      {"18446744073709551616", "value out of range"},
      {"99999999999999999999999999", "value out of range"},
      {"-0x1_0000_0000_0000_0000", "value out of range"},
  };
  for (const BadIntCase& c : cases) {
    SCOPED_TRACE(c.input);
    const Result<int64_t> r = parseIntLiteral(c.input);
    // The error text is read only once the result is known to be a failure.
    ASSERT_FALSE(r.isOk());
    EXPECT_EQ(r.error().text(), c.reason);
  }
}

}  // namespace
}  // namespace ht

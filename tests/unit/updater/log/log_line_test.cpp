/*
 * Checks the text of a log line piece by piece, with tables of inputs and expected output and no
 * logger or file involved. formatTimestamp supplies the time, formatMessage or printMessage the
 * message, and buildLogLine joins them with the level, quoting the message where needed. The
 * expected strings are mostly written out literally, so a change in the format shows up here as a
 * failure.
 */
#include "log_line.h"

#include <gtest/gtest.h>

#include <string>

namespace ht::updater {
namespace {

constexpr int32_t kUtc8 = 8 * 3600;
const std::string kTime = "2024-03-18T14:05:09+08:00";

// The line of an info call with message `msg` at kTime.
std::string infoLine(std::string_view msg) { return buildLogLine(kTime, Level::Info, msg); }

TEST(LogLine, ExampleLines) {
  struct Case {
    const char* name;
    int64_t unixSeconds;
    Level level;
    std::string message;
    std::string expected;
  };
  // The later cases are offsets from the first time: 1710741990 is 81 seconds on, so 14:05:09
  // becomes 14:06:30, and 1710741940 is 31 seconds on, giving 14:05:40.
  const Case cases[] = {
      {"opening", 1710741909, Level::Info, "Success init log file",
       "time=\"2024-03-18T14:05:09+08:00\" level=info msg=\"Success init log file\"\n"},
      {"chinese", 1710741990, Level::Info, "升级系统成功",
       "time=\"2024-03-18T14:06:30+08:00\" level=info msg=\"升级系统成功\"\n"},
      {"path with backslashes", 1710741940, Level::Error,
       "复制文件出错:D:\\Apps\\Manager\\update\\unzip\\config.ini",
       "time=\"2024-03-18T14:05:40+08:00\" level=error "
       "msg=\"复制文件出错:D:\\\\Apps\\\\Manager\\\\update\\\\unzip\\\\config.ini\"\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(buildLogLine(formatTimestamp(c.unixSeconds, kUtc8), c.level, c.message), c.expected);
  }
}

// The pair goes together with the space before it, so the line ends right after the level word
// instead of with an empty msg=.
TEST(LogLine, EmptyMessageLeavesOutTheMsgPair) {
  EXPECT_EQ(infoLine(""), "time=\"2024-03-18T14:05:09+08:00\" level=info\n");
  EXPECT_EQ(buildLogLine(kTime, Level::Error, ""), "time=\"2024-03-18T14:05:09+08:00\" level=error\n");
}

TEST(LogLine, LevelWordsAreWrittenInFullAndBare) {
  struct Case {
    Level level;
    const char* word;
  };
  const Case cases[] = {{Level::Panic, "panic"}, {Level::Fatal, "fatal"},     {Level::Error, "error"},
                        {Level::Warning, "warning"}, {Level::Info, "info"}, {Level::Debug, "debug"},
                        {Level::Trace, "trace"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.word);
    EXPECT_EQ(buildLogLine(kTime, c.level, "x"),
              "time=\"2024-03-18T14:05:09+08:00\" level=" + std::string(c.word) + " msg=x\n");
  }
}

// Info is the lowest level that is written; Debug and Trace fall below it.
TEST(LogLine, ThresholdIsInfo) {
  EXPECT_TRUE(passesThreshold(Level::Panic));
  EXPECT_TRUE(passesThreshold(Level::Fatal));
  EXPECT_TRUE(passesThreshold(Level::Error));
  EXPECT_TRUE(passesThreshold(Level::Warning));
  EXPECT_TRUE(passesThreshold(Level::Info));
  EXPECT_FALSE(passesThreshold(Level::Debug));
  EXPECT_FALSE(passesThreshold(Level::Trace));
}

// The msg value as the line writes it: bare, or quoted with the escapes.
TEST(LogLine, MessageQuoting) {
  // The field written holds the value exactly as it appears after msg=, including the surrounding
  // quotes when there are any.
  struct Case {
    const char* name;
    std::string message;
    std::string written;
  };
  const Case cases[] = {
      {"bare letters", "abc", "abc"},
      {"every bare character", "azAZ09-._/@^+", "azAZ09-._/@^+"},
      {"a space quotes", "a b", "\"a b\""},
      {"a colon quotes", "a:b", "\"a:b\""},
      {"a comma quotes", "a,b", "\"a,b\""},
      {"an equals sign quotes", "k=v", "\"k=v\""},
      {"other ascii punctuation stays", "~!#$%&*()[]{}|;'<>?`", "\"~!#$%&*()[]{}|;'<>?`\""},
      {"double quote", "say \"hi\"", "\"say \\\"hi\\\"\""},
      {"backslash doubled", "D:\\Apps", "\"D:\\\\Apps\""},
      {"CR LF", "line1\r\nline2\r\n", "\"line1\\r\\nline2\\r\\n\""},
      {"C escapes", "\a\b\t\n\v\f\r", "\"\\a\\b\\t\\n\\v\\f\\r\""},
      {"NUL and ESC", std::string("\0\x1b", 2), "\"\\x00\\x1b\""},
      {"DEL", "\x7f", "\"\\x7f\""},
      {"C1 control", "\xc2\x85", "\"\\u0085\""},
      {"no-break space", "a\xc2\xa0" "b", "\"a\\u00a0b\""},
      {"inverted exclamation stays", "\xc2\xa1", "\"\xc2\xa1\""},
      {"y with diaeresis stays", "\xc3\xbf", "\"\xc3\xbf\""},
      {"soft hyphen", "\xc2\xad", "\"\\u00ad\""},
      {"ideographic space", "升级\xe3\x80\x80成功", "\"升级\\u3000成功\""},
      {"chinese and full-width punctuation", "备份目标文件夹:D:\\A，目标目录：x",
       "\"备份目标文件夹:D:\\\\A，目标目录：x\""},
      {"combining mark stays", "e\xcc\x81", "\"e\xcc\x81\""},
      {"zero width space", "\xe2\x80\x8b", "\"\\u200b\""},
      {"line separator", "\xe2\x80\xa8", "\"\\u2028\""},
      {"byte order mark", "\xef\xbb\xbf", "\"\\ufeff\""},
      {"emoji above U+FFFF stays", "\xf0\x9f\x98\x80", "\"\xf0\x9f\x98\x80\""},
      {"CJK extension B stays", "\xf0\xa0\x80\x80", "\"\xf0\xa0\x80\x80\""},
      {"language tag", "\xf3\xa0\x80\x81", "\"\\U000e0001\""},
      {"private use plane 15", "\xf3\xb0\x80\x80", "\"\\U000f0000\""},
      {"last code point", "\xf4\x8f\xbf\xbf", "\"\\U0010ffff\""},
      {"lone invalid byte", "a\xff" "b", "\"a\\xffb\""},
      {"truncated sequence, one escape per byte", "\xe4\xb8" "a", "\"\\xe4\\xb8a\""},
      {"truncated at the end", "ok\xe4", "\"ok\\xe4\""},
      {"overlong slash", "\xc0\xaf", "\"\\xc0\\xaf\""},
      {"encoded surrogate", "\xed\xa0\x80", "\"\\xed\\xa0\\x80\""},
      {"above U+10FFFF", "\xf4\x90\x80\x80", "\"\\xf4\\x90\\x80\\x80\""},
      // GBK "成功": B3 is a stray continuation byte, C9 B9 happens to be valid UTF-8 (U+0279, a
      // letter, shown as itself), A6 is stray again.
      {"code page bytes, printable by accident", "\xb3\xc9\xb9\xa6", "\"\\xb3\xc9\xb9\\xa6\""},
      // GBK "中文": every byte is a lead byte without its continuation.
      {"code page bytes, all stray", "\xd6\xd0\xce\xc4", "\"\\xd6\\xd0\\xce\\xc4\""},
      // D6 90 is valid UTF-8 for U+0590, which is unassigned, so it is escaped as a character.
      {"valid but unassigned", "\xd6\x90\xce", "\"\\u0590\\xce\""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(infoLine(c.message), "time=\"2024-03-18T14:05:09+08:00\" level=info msg=" + c.written + "\n");
  }
}

TEST(LogLine, BareOrQuotedValue) {
  struct Case {
    const char* name;
    std::string value;
    std::string written;
  };
  // Quoting and escaping are separate decisions: the colons force quotes around the timestamp, and
  // the accented letter is quoted yet written unchanged. An empty value adds nothing at all here;
  // leaving out the msg pair is up to buildLogLine.
  const Case cases[] = {
      {"empty is bare", "", ""},
      {"word", "info", "info"},
      {"timestamp always quoted", "2024-03-18T14:05:09Z", "\"2024-03-18T14:05:09Z\""},
      {"non-ascii letter quotes", "\xc3\xa9", "\"\xc3\xa9\""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Starts with text already in the string to show that appendLogValue adds to it and does not
    // replace it.
    std::string out = "k=";
    appendLogValue(out, c.value);
    EXPECT_EQ(out, "k=" + c.written);
  }
}

TEST(LogLine, FormattedForm) {
  // The views and the argument list do not own their data. The list's backing array lives as long
  // as the cases table because it is initialized in place, so a Case must not be copied out to
  // outlive the table.
  struct Case {
    const char* name;
    std::string_view format;
    std::initializer_list<std::string_view> args;
    std::string expected;
  };
  // Only %s is a placeholder, and arguments fill them from left to right. In "100% %d %%s" the
  // first two percent signs stay; in %%s the first percent stays and the %s after it takes x,
  // giving %x. Inserted text is not scanned again, so an argument containing %s keeps it, and a
  // count mismatch either leaves the placeholder or drops the surplus.
  const Case cases[] = {
      {"no placeholder", "升级系统成功", {}, "升级系统成功"},
      {"two placeholders", "备份目标文件夹:%s，目标目录%s", {"D:\\Apps", "D:\\Apps/update/backup"},
       "备份目标文件夹:D:\\Apps，目标目录D:\\Apps/update/backup"},
      {"argument inserted unchanged", "执行taskkill结果:%s", {"a%sb\r\n"}, "执行taskkill结果:a%sb\r\n"},
      {"empty argument", "结果:%s.", {""}, "结果:."},
      {"adjacent placeholders", "%s%s", {"a", "b"}, "ab"},
      {"missing argument keeps the placeholder", "%s and %s", {"a"}, "a and %s"},
      {"extra arguments are dropped", "%s", {"a", "b"}, "a"},
      {"other percent sequences stay", "100% %d %%s", {"x"}, "100% %d %x"},
      {"percent at the end", "50%", {"x"}, "50%"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(formatMessage(c.format, c.args), c.expected);
  }
}

TEST(LogLine, PrintFormJoining) {
  const Error e1("open D:\\x/update/update.log: The system cannot find the path specified.");
  const Error e2("exit status 1");
  struct Case {
    const char* name;
    std::initializer_list<LogOperand> operands;
    std::string expected;
  };
  // A space is added only between two errors that stand directly next to each other. Any text
  // between them, even an empty one, suppresses it, so {e2, "", e2} runs together while {e2, e2}
  // gets one space.
  const Case cases[] = {
      {"text then error: no space", {"Failed to open log file:", e1},
       "Failed to open log file:open D:\\x/update/update.log: The system cannot find the path specified."},
      {"error alone", {e2}, "exit status 1"},
      {"error then error: one space", {e2, e2}, "exit status 1 exit status 1"},
      {"text then text: nothing", {"a", "b"}, "ab"},
      {"error then text: no space", {e2, "!"}, "exit status 1!"},
      {"text between errors separates them", {e2, "-", e2}, "exit status 1-exit status 1"},
      {"three errors", {e2, e2, e2}, "exit status 1 exit status 1 exit status 1"},
      {"empty text still counts as a text", {e2, "", e2}, "exit status 1exit status 1"},
      {"nothing", {}, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(printMessage(c.operands), c.expected);
  }
}

TEST(LogLine, Timestamp) {
  struct Case {
    const char* name;
    int64_t unixSeconds;
    std::optional<int32_t> offset;
    std::string expected;
  };
  // The offset shifts the clock time and is then printed in hours and minutes, with Z for zero or
  // an unknown zone. With 8:05:43 the full offset moves 06:05:09 to 14:10:52, but the suffix reads
  // +08:05. The date has to follow the shifted time: at -09:30 the same second falls on the
  // previous day, and 01:29:59 UTC on New Year's Day is still 20:29:59 of the old year at -05:00.
  // Second -1 needs rounding down to the previous day, not towards zero.
  const Case cases[] = {
      {"utc", 1710741909, 0, "2024-03-18T06:05:09Z"},
      {"utc+8", 1710741909, kUtc8, "2024-03-18T14:05:09+08:00"},
      {"unknown zone is utc", 1710741909, std::nullopt, "2024-03-18T06:05:09Z"},
      {"west of utc", 1710741909, -5 * 3600, "2024-03-18T01:05:09-05:00"},
      {"half hour", 1710741909, 5 * 3600 + 1800, "2024-03-18T11:35:09+05:30"},
      {"three quarters", 1710741909, 5 * 3600 + 2700, "2024-03-18T11:50:09+05:45"},
      {"west half hour", 1710741909, -(9 * 3600 + 1800), "2024-03-17T20:35:09-09:30"},
      {"seconds of an offset are dropped", 1710741909, 8 * 3600 + 5 * 60 + 43, "2024-03-18T14:10:52+08:05"},
      {"epoch", 0, 0, "1970-01-01T00:00:00Z"},
      {"leap day", 951868799, 0, "2000-02-29T23:59:59Z"},
      {"new year at utc+8", 1735660800, kUtc8, "2025-01-01T00:00:00+08:00"},
      {"last second of the year at utc+8", 1735660799, kUtc8, "2024-12-31T23:59:59+08:00"},
      {"back over new year west of utc", 1704054600 + 5 * 3600 - 1, -5 * 3600, "2023-12-31T20:29:59-05:00"},
      {"before the epoch", -1, 0, "1969-12-31T23:59:59Z"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(formatTimestamp(c.unixSeconds, c.offset), c.expected);
  }
}

}  // namespace
}  // namespace ht::updater

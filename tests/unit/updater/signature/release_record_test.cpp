// The record of the installed release: only a plain number is taken.
#include "release_record.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "memory_fs.h"

namespace ht::updater {
namespace {

// What the refusal says after its first words: the bytes, then the way out.
std::string refusal(const std::string& path, const std::string& why) {
  return "the installed release record " + path + " is unreadable: " + why +
         "; every update is refused until the file is deleted (the built-in minimum release 5 then holds) or the "
         "maker's repair package writes it anew";
}

TEST(ReleaseRecord, WritesAndReadsTheNumber) {
  test::MemoryFs fs;
  fs.makeDirs("/app/update");
  auto none = readReleaseRecord(fs, "/app/update/installed.release", 5);
  ASSERT_TRUE(none.isOk());
  EXPECT_FALSE(none->has_value());
  ASSERT_TRUE(writeReleaseRecord(fs, "/app/update/installed.release", 18446744073709551615u).isOk());
  EXPECT_EQ(fs.content("/app/update/installed.release"), "18446744073709551615\n");
  auto read = readReleaseRecord(fs, "/app/update/installed.release", 5);
  ASSERT_TRUE(read.isOk());
  EXPECT_EQ(read->value_or(0), 18446744073709551615u);
}

// A Windows editor saves the line end as CR LF; that changes no number.
TEST(ReleaseRecord, TakesTheNumberWithEitherLineEnd) {
  const struct {
    std::string text;
    uint64_t release;
  } cases[] = {{"0\n", 0}, {"5\n", 5}, {"5\r\n", 5}, {"18446744073709551615\r\n", 18446744073709551615u}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    test::MemoryFs fs;
    fs.putFile("/r", c.text);
    auto read = readReleaseRecord(fs, "/r", 5);
    ASSERT_TRUE(read.isOk()) << read.error().text();
    EXPECT_EQ(read->value_or(1), c.release);
  }
}

// Anything else is refused, never taken as a missing record: an edited record must not let an
// older release in. The refusal shows the bytes, so a stray byte is seen.
TEST(ReleaseRecord, RefusesAnythingElseShowingItsBytes) {
  const struct {
    std::string text;
    std::string shown;
  } cases[] = {
      {"", R"("")"},
      {"\n", R"("\n")"},
      {"\r\n", R"("\r\n")"},
      {"7", R"("7")"},
      {"7\r", R"("7\r")"},
      {"7\r\r\n", R"("7\r\r\n")"},
      {"7\n\r", R"("7\n\r")"},
      {" 7\n", R"(" 7\n")"},
      {"7\t\n", R"("7\t\n")"},
      {"07\n", R"("07\n")"},
      {"-1\n", R"("-1\n")"},
      {"0x7\n", R"("0x7\n")"},
      {"18446744073709551616\n", R"("18446744073709551616\n")"},
      {"99999999999999999999\n", R"("99999999999999999999\n")"},
      {"7\n\n", R"("7\n\n")"},
      {std::string("7\0\n", 3), R"("7\x00\n")"},
      {"\xef\xbc\x95\n", R"("\xef\xbc\x95\n")"},  // a full-width 5
      {"\xef\xbb\xbf"
       "5\r\n",
       R"("\xef\xbb\xbf5\r\n")"},  // a UTF-8 byte-order mark
      {"\"5\\\n", R"("\"5\\\n")"},
      {std::string(64, '1') + "\n", "\"" + std::string(64, '1') + "\" and more"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.shown);
    test::MemoryFs fs;
    fs.putFile("/app/r", c.text);
    auto read = readReleaseRecord(fs, "/app/r", 5);
    ASSERT_FALSE(read.isOk());
    EXPECT_EQ(read.error().text(),
              refusal("/app/r", "it holds " + c.shown + ", not a release number in decimal digits and a line break"));
  }
}

TEST(ReleaseRecord, AReadFailureIsRefusedWithItsReason) {
  test::MemoryFs fs;
  fs.makeDirs("/app/r");  // no file: a folder
  auto read = readReleaseRecord(fs, "/app/r", 5);
  ASSERT_FALSE(read.isOk());
  EXPECT_EQ(read.error().text(), refusal("/app/r", "open /app/r: is a directory"));
}

}  // namespace
}  // namespace ht::updater

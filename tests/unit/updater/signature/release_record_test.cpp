// The record of the installed release: only a plain number is taken.
#include "release_record.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "memory_fs.h"

namespace ht::updater {
namespace {

TEST(ReleaseRecord, WritesAndReadsTheNumber) {
  testing::MemoryFs fs;
  fs.makeDirs("/app/update");
  auto none = readReleaseRecord(fs, "/app/update/installed.release");
  ASSERT_TRUE(none.isOk());
  EXPECT_FALSE(none->has_value());
  ASSERT_TRUE(writeReleaseRecord(fs, "/app/update/installed.release", 18446744073709551615u).isOk());
  EXPECT_EQ(fs.content("/app/update/installed.release"), "18446744073709551615\n");
  auto read = readReleaseRecord(fs, "/app/update/installed.release");
  ASSERT_TRUE(read.isOk());
  EXPECT_EQ(read->value_or(0), 18446744073709551615u);
}

TEST(ReleaseRecord, RefusesAnythingButANumberAndALineBreak) {
  for (const std::string& text :
       std::vector<std::string>{"", "\n", "7", " 7\n", "7 \n", "07\n", "-1\n", "0x7\n", "18446744073709551616\n",
                                "7\n\n", std::string("7\0\n", 3), "99999999999999999999\n"}) {
    SCOPED_TRACE(text);
    testing::MemoryFs fs;
    fs.putFile("/r", text);
    auto read = readReleaseRecord(fs, "/r");
    ASSERT_FALSE(read.isOk());
    EXPECT_EQ(read.error().text(), "the installed release record /r is unreadable");
  }
  testing::MemoryFs fs;
  fs.putFile("/r", "0\n");
  auto zero = readReleaseRecord(fs, "/r");
  ASSERT_TRUE(zero.isOk());
  EXPECT_EQ(zero->value_or(1), 0u);
}

}  // namespace
}  // namespace ht::updater

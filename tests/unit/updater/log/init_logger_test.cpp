/*
 * Runs initLogger and closeLogFile against real files in a temporary folder, checking what lands
 * in the file and what still reaches standard error. The fixture's logger has a fixed clock and
 * records its standard-error writes, so whole lines can be compared exactly. A successful
 * initLogger switches the logger to the file and writes an opening line, and closeLogFile takes
 * the returned file and switches back. A failed one reports the reason on standard error and
 * leaves the output there. The last test does the same with the process-wide logger, whose real
 * clock it can only bracket.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "logger.h"
#include "log_time.h"
#include "platform/clock.h"
#include "platform/fs.h"
#include "temp_dir.h"

namespace ht::updater {
namespace {

constexpr int64_t kAt = 1710741909;  // 2024-03-18T06:05:09Z
constexpr int32_t kUtc8 = 8 * 3600;
// The time of kAt at kUtc8: 06:05:09 plus 8 hours is 14:05:09. The three constants must change
// together.
const char* const kTime = "2024-03-18T14:05:09+08:00";

std::string lineAt(Level level, std::string_view message) { return buildLogLine(kTime, level, message); }

using logtest::isLocalTimeBetween;
using logtest::timeValue;

// initLogger over the real file system.
class InitLoggerTest : public ::testing::Test {
 protected:
  // Declared before log because log's sink appends to it; members are destroyed in reverse order,
  // so the list outlives the logger.
  std::vector<std::string> stderrWrites;
  Logger log{[] { return LogTime{kAt, kUtc8}; },
             [this](std::string_view bytes) {
               stderrWrites.emplace_back(bytes);
               return Status::ok();
             }};
  platform::FileSystem& fs = platform::realFileSystem();
  test::TempDir dir;
};

TEST_F(InitLoggerTest, AppendsToAnExistingLogAndStartsWithItsOwnLine) {
  // The run forms the path with '/' after the installation folder, whatever that holds.
  test::makeDir(dir.join("update"));
  const std::string path = dir.path() + "/update/update.log";
  test::writeFile(path, "earlier run\n");

  auto file = initLogger(log, fs, path);
  ASSERT_TRUE(file.isOk()) << file.error().text();
  log.infof("升级系统成功", {});
  // The file has to be closed before it is read back, and the next line shows that output has
  // returned to standard error.
  closeLogFile(log, std::move(file.value()));
  log.info({"after close"});

  // The earlier line at the front proves the file is appended to, not truncated.
  EXPECT_EQ(test::readFile(path), "earlier run\n" + lineAt(Level::Info, "Success init log file") +
                                      lineAt(Level::Info, "升级系统成功"));
  EXPECT_EQ(stderrWrites, std::vector<std::string>{lineAt(Level::Info, "after close")});
}

TEST_F(InitLoggerTest, CreatesAMissingLogFile) {
  const std::string path = dir.join("update.log");
  auto file = initLogger(log, fs, path);
  ASSERT_TRUE(file.isOk()) << file.error().text();
  closeLogFile(log, std::move(file.value()));
  EXPECT_EQ(test::readFile(path), lineAt(Level::Info, "Success init log file"));
  EXPECT_TRUE(stderrWrites.empty());
  auto info = fs.stat(path);
  ASSERT_TRUE(info.isOk());
  EXPECT_NE(info->mode & platform::mode::OwnerWrite, 0u);  // an ordinary file, not read-only
}

TEST_F(InitLoggerTest, MissingFolderLogsTheFailureToStandardErrorAndCreatesNothing) {
  const std::string path = dir.path() + "/update/update.log";
  auto file = initLogger(log, fs, path);
  ASSERT_FALSE(file.isOk());
  const std::string& description = file.error().text();
  // The text after this prefix comes from the system and varies by platform, so only the prefix is
  // compared exactly.
  const std::string shape = "open " + path + ": ";
  EXPECT_EQ(description.substr(0, shape.size()), shape);
  EXPECT_GT(description.size(), shape.size());  // followed by some reason
  EXPECT_NE(description.back(), '\n');

  // The label and the error are joined without a space, as the print form does for a text followed
  // by an error.
  EXPECT_EQ(stderrWrites, std::vector<std::string>{lineAt(Level::Error, "Failed to open log file:" + description)});
  EXPECT_FALSE(test::exists(dir.join("update")));

  log.info({"still here"});  // the output stays standard error
  EXPECT_EQ(stderrWrites.size(), 2u);
}

// Unlike the missing folder, this failure has a fixed reason text, so the whole message can be
// compared. The directory must survive, still empty.
TEST_F(InitLoggerTest, FolderNamedLikeTheLogIsADirectory) {
  const std::string path = dir.path() + "/update.log";
  test::makeDir(dir.join("update.log"));
  auto file = initLogger(log, fs, path);
  ASSERT_FALSE(file.isOk());
  EXPECT_EQ(file.error().text(), "open " + path + ": is a directory");
  EXPECT_EQ(stderrWrites,
            std::vector<std::string>{lineAt(Level::Error, "Failed to open log file:open " + path + ": is a directory")});
  auto info = fs.stat(path);
  ASSERT_TRUE(info.isOk());
  EXPECT_TRUE(info->isDir());
  auto entries = fs.readDir(path);
  ASSERT_TRUE(entries.isOk());
  EXPECT_TRUE(entries->empty());
}

TEST(InitLoggerProcessWide, SwitchesTheProcessLoggerToTheFileAndBack) {
  test::TempDir dir;
  const std::string path = dir.join("update.log");
  // The two clock readings enclose both log calls, so the opening line's time must be one of the
  // seconds from before to after.
  const int64_t before = platform::nowUnixSeconds();
  auto file = initLogger(platform::realFileSystem(), path);
  ASSERT_TRUE(file.isOk()) << file.error().text();
  logger().infof("回滚备份文件:%s，到路径:%s", {"a", "b"});
  const int64_t after = platform::nowUnixSeconds();
  closeLogFile(std::move(file.value()));

  const std::string content = test::readFile(path);
  // The +1 keeps the newline in the first line, as buildLogLine ends its lines with one.
  const size_t firstEnd = content.find('\n') + 1;
  const std::string first = content.substr(0, firstEnd);
  const std::string second = content.substr(firstEnd);
  EXPECT_TRUE(isLocalTimeBetween(timeValue(first), before, after)) << first;
  EXPECT_EQ(first, buildLogLine(timeValue(first), Level::Info, "Success init log file"));
  EXPECT_EQ(second, buildLogLine(timeValue(second), Level::Info, "回滚备份文件:a，到路径:b"));
}

}  // namespace
}  // namespace ht::updater

/*
 * Checks the logger's own behaviour: which levels are written, where the bytes go, what happens
 * when a write fails, and whether threads are kept apart. Most tests use a fixture with a fixed
 * clock and a recorded standard error, replacing the output where a file would be. The later ones
 * use the system clock, so they bracket each call between two clock readings or check the zone
 * suffix. A log call passes the threshold first, then takes the time, builds one line and hands it
 * to the current output.
 */
#include "logger.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <ctime>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "platform/clock.h"
#include "log_time.h"

namespace ht::updater {
namespace {

constexpr int64_t kAt = 1710741909;  // 2024-03-18T06:05:09Z
constexpr int32_t kUtc8 = 8 * 3600;
const char* const kTime = "2024-03-18T14:05:09+08:00";

std::string lineAt(Level level, std::string_view message) { return buildLogLine(kTime, level, message); }

// A logger with a fixed clock whose standard error is a list of the writes it received.
class LoggerTest : public ::testing::Test {
 protected:
  // Both members come before log because its two callbacks use them for as long as the logger
  // exists.
  std::vector<std::string> stderrWrites;
  int clockReads = 0;
  Logger log{[this] {
               ++clockReads;
               return LogTime{kAt, kUtc8};
             },
             [this](std::string_view bytes) {
               stderrWrites.emplace_back(bytes);
               return Status::ok();
             }};
};

TEST_F(LoggerTest, WritesToStandardErrorAtStart) {
  log.infof("解压压缩包%s,目标目录%s", {"C:\\pkg.zip", "D:\\Apps\\Manager/update/unzip"});
  log.errorf("升级系统失败:%s", {"exit status 1"});
  EXPECT_EQ(stderrWrites, (std::vector<std::string>{
                              lineAt(Level::Info, "解压压缩包C:\\pkg.zip,目标目录D:\\Apps\\Manager/update/unzip"),
                              lineAt(Level::Error, "升级系统失败:exit status 1"),
                          }));
  // Spelled out in full because lineAt goes through buildLogLine itself and could not reveal a
  // mistake in that function.
  EXPECT_EQ(stderrWrites[1],
            "time=\"2024-03-18T14:05:09+08:00\" level=error msg=\"升级系统失败:exit status 1\"\n");
}

TEST_F(LoggerTest, PrintFormJoinsOperands) {
  const Error openFailed("open D:\\x/update/update.log: Access is denied.");
  log.error({"Failed to open log file:", openFailed});
  log.info({"Success init log file"});
  log.error({openFailed, openFailed});
  EXPECT_EQ(stderrWrites,
            (std::vector<std::string>{
                "time=\"2024-03-18T14:05:09+08:00\" level=error "
                "msg=\"Failed to open log file:open D:\\\\x/update/update.log: Access is denied.\"\n",
                "time=\"2024-03-18T14:05:09+08:00\" level=info msg=\"Success init log file\"\n",
                lineAt(Level::Error, openFailed.text() + " " + openFailed.text()),
            }));
}

TEST_F(LoggerTest, EveryLevelFromInfoUpWritesAndBelowNothingIsBuilt) {
  log.logf(Level::Debug, "debug %s", {"x"});
  log.print(Level::Debug, {"debug"});
  log.logf(Level::Trace, "trace %s", {"x"});
  log.print(Level::Trace, {"trace"});
  EXPECT_TRUE(stderrWrites.empty());
  EXPECT_EQ(clockReads, 0);  // nothing was built: not even the time was taken

  // Panic and Fatal are only level words here: the calls return and the following lines are still
  // written.
  log.print(Level::Panic, {"p"});
  log.print(Level::Fatal, {"f"});
  log.logf(Level::Warning, "%s", {"w"});
  // An empty format still produces a line, just without the msg pair.
  log.logf(Level::Info, "", {});
  EXPECT_EQ(stderrWrites, (std::vector<std::string>{
                              lineAt(Level::Panic, "p"),
                              lineAt(Level::Fatal, "f"),
                              lineAt(Level::Warning, "w"),
                              "time=\"2024-03-18T14:05:09+08:00\" level=info\n",
                          }));
}

TEST_F(LoggerTest, ReplacedOutputTakesOneWritePerLine) {
  std::vector<std::string> fileWrites;
  log.setOutput([&](std::string_view bytes) {
    fileWrites.emplace_back(bytes);
    return Status::ok();
  });
  // The line breaks inside the argument are escaped, so one call remains one line and one write.
  log.infof("执行taskkill结果:%s", {"SUCCESS: line one\r\nline two\r\n"});
  log.info({"升级系统成功"});
  EXPECT_TRUE(stderrWrites.empty());
  EXPECT_EQ(fileWrites, (std::vector<std::string>{
                            "time=\"2024-03-18T14:05:09+08:00\" level=info "
                            "msg=\"执行taskkill结果:SUCCESS: line one\\r\\nline two\\r\\n\"\n",
                            lineAt(Level::Info, "升级系统成功"),
                        }));

  // From here on the local sink must receive nothing, which the unchanged count of two confirms.
  log.useStandardError();
  log.info({"after"});
  EXPECT_EQ(fileWrites.size(), 2u);
  EXPECT_EQ(stderrWrites, std::vector<std::string>{lineAt(Level::Info, "after")});
}

TEST_F(LoggerTest, FailedWriteLosesTheLineAndTellsStandardError) {
  int attempts = 0;
  log.setOutput([&](std::string_view) -> Status {
    ++attempts;
    return Error("write D:\\x/update/update.log: There is not enough space on the disk.");
  });
  log.info({"one"});
  log.errorf("two %s", {"x"});
  EXPECT_EQ(attempts, 2);  // no retry, and the next call writes as usual
  // The notice is plain text without time or level, followed by a newline. The lost line itself is
  // not repeated on standard error.
  const std::string notice =
      "Failed to write to log, write D:\\x/update/update.log: There is not enough space on the disk.\n";
  EXPECT_EQ(stderrWrites, (std::vector<std::string>{notice, notice}));
}

TEST_F(LoggerTest, LinesFromManyThreadsNeverInterleave) {
  std::string out;
  // exchange returns the old value, so a true result means another thread is already inside the
  // sink.
  std::atomic<bool> inside{false};
  std::atomic<bool> overlapped{false};
  // The sink appends to out without a lock of its own; it relies on the logger letting one write
  // finish before the next begins.
  log.setOutput([&](std::string_view bytes) {
    if (inside.exchange(true)) overlapped = true;
    for (const char c : bytes) {  // slowly, so an unlocked writer would be caught mid-line
      out += c;
      std::this_thread::yield();
    }
    inside = false;
    return Status::ok();
  });
  constexpr int kThreads = 4;
  constexpr int kLines = 50;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([this, t] {
      // Each thread and index pair gives a distinct message, such as t2-17, so a lost or doubled
      // line can be told apart later.
      for (int i = 0; i < kLines; ++i) log.infof("t%s-%s", {std::to_string(t), std::to_string(i)});
    });
  }
  for (auto& th : threads) th.join();

  EXPECT_FALSE(overlapped);
  std::map<std::string, int> seen;
  size_t start = 0;
  // Cuts out at each newline, keeping the newline with its line. start always points just past the
  // last complete line, so it equals out.size() afterwards only if no partial line is left over.
  for (size_t nl = out.find('\n'); nl != std::string::npos; nl = out.find('\n', start)) {
    ++seen[out.substr(start, nl + 1 - start)];
    start = nl + 1;
  }
  EXPECT_EQ(start, out.size());
  // Expects 4 * 50 = 200 distinct lines. This comes before the lookups below, since seen[...]
  // would insert a missing line and change the size. The order of lines between threads is left
  // open.
  ASSERT_EQ(seen.size(), static_cast<size_t>(kThreads * kLines));
  for (int t = 0; t < kThreads; ++t) {
    for (int i = 0; i < kLines; ++i) {
      const std::string message = formatMessage("t%s-%s", {std::to_string(t), std::to_string(i)});
      EXPECT_EQ(seen[lineAt(Level::Info, message)], 1) << message;
    }
  }
}

using logtest::isLocalTimeBetween;
using logtest::timeValue;

TEST(LoggerClock, SystemClockGivesTheLocalTimeOfTheCall) {
  std::vector<std::string> writes;
  Logger log(systemLogTime, [&](std::string_view bytes) {
    writes.emplace_back(bytes);
    return Status::ok();
  });
  const int64_t before = platform::nowUnixSeconds();
  log.info({"x"});
  const int64_t after = platform::nowUnixSeconds();
  ASSERT_EQ(writes.size(), 1u);
  EXPECT_TRUE(isLocalTimeBetween(timeValue(writes[0]), before, after)) << writes[0];
  // Rebuilding the line from its own time value checks the rest exactly without knowing which
  // second the clock gave.
  EXPECT_EQ(writes[0], buildLogLine(timeValue(writes[0]), Level::Info, "x"));
}

// The zone the host runs the tests in, when the test run names it (a second CTest run sets TZ
// for the whole process, which is the only way to change the system zone under Wine).
TEST(LoggerClock, TimestampCarriesTheOffsetOfTheSystemZone) {
  const char* expected = std::getenv("HT_TEST_UTC_OFFSET");
  if (expected == nullptr) GTEST_SKIP() << "HT_TEST_UTC_OFFSET not set for this run";
  // The variable holds seconds east of UTC, so 28800 stands for +08:00.
  const int32_t offset = std::atoi(expected);
  const int64_t now = platform::nowUnixSeconds();
  EXPECT_EQ(platform::localOffsetSeconds(now), std::optional<int32_t>(offset));

  std::vector<std::string> writes;
  Logger log(systemLogTime, [&](std::string_view bytes) {
    writes.emplace_back(bytes);
    return Status::ok();
  });
  log.info({"x"});
  ASSERT_EQ(writes.size(), 1u);
  const std::string time = timeValue(writes[0]);
  // Date and time take the first 19 characters, so the rest is the zone: formatTimestamp(0, 28800)
  // is 1970-01-01T08:00:00+08:00 and leaves +08:00.
  const std::string zone = offset == 0 ? "Z" : formatTimestamp(0, offset).substr(19);
  // Keeps the unsigned subtraction in the next line from wrapping around when the time value is
  // too short or empty.
  ASSERT_GT(time.size(), zone.size());
  EXPECT_EQ(time.substr(time.size() - zone.size()), zone) << writes[0];
}

#ifndef _WIN32
// Natively the zone follows TZ, so the process can switch it between lines.
TEST(LoggerClock, TimestampInUtcAndAtUtcPlus8) {
  const char* old = std::getenv("TZ");
  // Copies the text because setenv may invalidate the pointer getenv returned. The optional keeps
  // an unset TZ distinct from an empty one.
  const std::optional<std::string> saved = old ? std::optional<std::string>(old) : std::nullopt;
  struct Case {
    const char* tz;
    const char* zone;
  };
  // POSIX zone strings count the offset westwards, so CST-8 lies 8 hours east of UTC and EST5 lies
  // 5 hours west.
  const Case cases[] = {{"UTC0", "Z"}, {"CST-8", "+08:00"}, {"Asia/Shanghai", "+08:00"}, {"EST5", "-05:00"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.tz);
    setenv("TZ", c.tz, 1);
    // Makes the C library read the changed TZ before the logger asks for the local offset.
    tzset();
    std::vector<std::string> writes;
    Logger log(systemLogTime, [&](std::string_view bytes) {
      writes.emplace_back(bytes);
      return Status::ok();
    });
    const int64_t before = platform::nowUnixSeconds();
    log.info({"x"});
    const int64_t after = platform::nowUnixSeconds();
    ASSERT_EQ(writes.size(), 1u);
    const std::string time = timeValue(writes[0]);
    EXPECT_TRUE(isLocalTimeBetween(time, before, after)) << time;
    EXPECT_EQ(time.substr(19), c.zone);
  }
  // TZ belongs to the whole process, so the previous state is put back for the tests that follow;
  // a variable that was not set is removed again.
  if (saved) {
    setenv("TZ", saved->c_str(), 1);
  } else {
    unsetenv("TZ");
  }
  tzset();
}
#endif

TEST(LoggerProcessWide, OneLoggerOnTheSystemClock) {
  EXPECT_EQ(&logger(), &logger());
  const LogTime now = systemLogTime();
  // The offset must belong to the very second returned with it, which matters in zones where the
  // offset changes during the year.
  EXPECT_EQ(now.offsetSeconds, platform::localOffsetSeconds(now.unixSeconds));
}

}  // namespace
}  // namespace ht::updater

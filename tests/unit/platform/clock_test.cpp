/*
 * Checks the clock functions against what the C library tells: the current time is bracketed by
 * two readings of std::time, and the local offset is tested first for plausibility in whatever
 * zone the machine has. Outside Windows a fixture then sets TZ per case and compares exact
 * offsets, putting the old value back after the test.
 */
#include "platform/clock.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>
#include <optional>
#include <string>

namespace ht::platform {
namespace {

constexpr int64_t kJanuary2024 = 1705320000;  // 2024-01-15T12:00:00Z
constexpr int64_t kJuly2024 = 1721044800;     // 2024-07-15T12:00:00Z

TEST(Clock, NowIsTheSystemTimeInWholeSeconds) {
  // Reading before and after lets a second tick over between the calls without failing the test.
  const int64_t before = static_cast<int64_t>(std::time(nullptr));
  const int64_t now = nowUnixSeconds();
  const int64_t after = static_cast<int64_t>(std::time(nullptr));
  EXPECT_LE(before, now);
  EXPECT_LE(now, after);
}

TEST(Clock, LocalOffsetIsWholeMinutesWithinTheWorldsZones) {
  for (const int64_t t : {kJanuary2024, kJuly2024, nowUnixSeconds()}) {
    SCOPED_TRACE(t);
    const std::optional<int32_t> offset = localOffsetSeconds(t);
    ASSERT_TRUE(offset.has_value());
    EXPECT_EQ(*offset % 60, 0);
    EXPECT_LE(*offset, 14 * 3600);
    EXPECT_GE(*offset, -12 * 3600);
  }
}

#ifndef _WIN32
// The POSIX stand-in follows TZ; a changed TZ counts from the next call on.
class ClockWithTz : public ::testing::Test {
 protected:
  void SetUp() override {
    const char* old = std::getenv("TZ");
    // Copied into a string because a later setenv may invalidate the pointer from getenv.
    if (old != nullptr) saved_ = old;
  }
  void TearDown() override {
    if (saved_) {
      setenv("TZ", saved_->c_str(), 1);
    } else {
      unsetenv("TZ");
    }
    tzset();
  }
  static void useZone(const char* tz) {
    setenv("TZ", tz, 1);
    tzset();
  }

 private:
  // Empty means TZ was not set, which TearDown restores with unsetenv; a TZ set to an empty string
  // is kept apart.
  std::optional<std::string> saved_;
};

TEST_F(ClockWithTz, OffsetInForceAtThatMoment) {
  struct Case {
    const char* name;
    const char* tz;
    int64_t at;
    int32_t expected;
  };
  const Case cases[] = {
      {"utc", "UTC0", kJanuary2024, 0},
      {"utc+8", "CST-8", kJanuary2024, 8 * 3600},
      {"utc+8 by name", "Asia/Shanghai", kJuly2024, 8 * 3600},
      {"half hour", "IST-5:30", kJanuary2024, 5 * 3600 + 1800},
      {"west of utc, winter", "EST5EDT,M3.2.0,M11.1.0", kJanuary2024, -5 * 3600},
      {"west of utc, summer time", "EST5EDT,M3.2.0,M11.1.0", kJuly2024, -4 * 3600},
      {"south, summer time in january", "AEST-10AEDT,M10.1.0,M4.1.0/3", kJanuary2024, 11 * 3600},
      {"south, winter", "AEST-10AEDT,M10.1.0,M4.1.0/3", kJuly2024, 10 * 3600},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    useZone(c.tz);
    EXPECT_EQ(localOffsetSeconds(c.at), std::optional<int32_t>(c.expected));
  }
}
#endif

}  // namespace
}  // namespace ht::platform

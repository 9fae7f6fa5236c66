// System clock and the local time zone.
#pragma once

#include <cstdint>
#include <optional>

namespace ht::platform {

// Whole seconds since 1970-01-01 00:00:00 UTC (fraction dropped).
int64_t nowUnixSeconds();

// The local offset from UTC in seconds in force at `unixSeconds`, from the system's
// time-zone setting (Windows: the system setting, not the C runtime's TZ; POSIX: TZ or the
// local zone). nullopt when the setting can't be read.
std::optional<int32_t> localOffsetSeconds(int64_t unixSeconds);

}  // namespace ht::platform

namespace ht::platform {

// A monotonic clock that can wait: what a retry with backoff needs. Tests give their own, so
// nothing really waits.
class WaitClock {
 public:
  virtual ~WaitClock() = default;
  // Milliseconds since some fixed point; never goes back.
  virtual int64_t nowMs() = 0;
  virtual void sleepMs(int64_t ms) = 0;
};

// The machine's monotonic clock.
WaitClock& realWaitClock();

}  // namespace ht::platform

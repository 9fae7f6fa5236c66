// Reading the time value of a log line in tests.
#pragma once

#include <cstdint>
#include <string>

#include "log_line.h"
#include "platform/clock.h"

namespace ht::updater::logtest {

// The time value of a line: the text between time=" and the next quote.
inline std::string timeValue(const std::string& line) {
  const std::string key = "time=\"";
  if (line.rfind(key, 0) != 0) return "";
  return line.substr(key.size(), line.find('"', key.size()) - key.size());
}

// True when `time` is the timestamp of some second in [from, to] in the system's zone.
inline bool isLocalTimeBetween(const std::string& time, int64_t from, int64_t to) {
  for (int64_t t = from; t <= to; ++t) {
    if (time == formatTimestamp(t, platform::localOffsetSeconds(t))) return true;
  }
  return false;
}

}  // namespace ht::updater::logtest

#include "platform/clock.h"

#include <ctime>

namespace ht::platform {

int64_t nowUnixSeconds() {
  timespec ts{};
  if (clock_gettime(CLOCK_REALTIME, &ts) != 0) return static_cast<int64_t>(std::time(nullptr));
  return static_cast<int64_t>(ts.tv_sec);
}

std::optional<int32_t> localOffsetSeconds(int64_t unixSeconds) {
  // localtime_r need not look at TZ again after the first call; tzset makes a changed TZ count.
  tzset();
  const time_t t = static_cast<time_t>(unixSeconds);
  tm local{};
  if (localtime_r(&t, &local) == nullptr) return std::nullopt;
  return static_cast<int32_t>(local.tm_gmtoff);
}

}  // namespace ht::platform

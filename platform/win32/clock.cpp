#include "platform/clock.h"

#include "windows_api.h"

namespace ht::platform {
namespace {

// FILETIME counts 100-nanosecond ticks since 1601-01-01 UTC.
constexpr int64_t kTicksPerSecond = 10000000;
constexpr int64_t kUnixEpochTicks = 116444736000000000;

int64_t ticksOf(const FILETIME& ft) {
  return static_cast<int64_t>((static_cast<uint64_t>(ft.dwHighDateTime) << 32) | ft.dwLowDateTime);
}

FILETIME fileTimeOf(int64_t ticks) {
  FILETIME ft;
  ft.dwLowDateTime = static_cast<DWORD>(static_cast<uint64_t>(ticks) & 0xFFFFFFFFu);
  ft.dwHighDateTime = static_cast<DWORD>(static_cast<uint64_t>(ticks) >> 32);
  return ft;
}

}  // namespace

int64_t nowUnixSeconds() {
  FILETIME ft;
  GetSystemTimeAsFileTime(&ft);
  const int64_t ticks = ticksOf(ft) - kUnixEpochTicks;
  // Floor division, so a moment before 1970 still drops its fraction downwards.
  return ticks >= 0 ? ticks / kTicksPerSecond : -((-ticks + kTicksPerSecond - 1) / kTicksPerSecond);
}

std::optional<int32_t> localOffsetSeconds(int64_t unixSeconds) {
  // The system's own zone setting, not the C runtime's TZ variable. The zone's rules are taken
  // for the year of the moment, so the conversion uses the offset in force then (daylight
  // saving time included) rather than today's. (SystemTimeToTzSpecificLocalTimeEx would do
  // this in one call, but Wine does not implement it.)
  DYNAMIC_TIME_ZONE_INFORMATION zone{};
  if (GetDynamicTimeZoneInformation(&zone) == TIME_ZONE_ID_INVALID) return std::nullopt;

  const int64_t ticks = unixSeconds * kTicksPerSecond + kUnixEpochTicks;
  if (ticks < 0) return std::nullopt;
  const FILETIME utcFile = fileTimeOf(ticks);
  SYSTEMTIME utc;
  if (!FileTimeToSystemTime(&utcFile, &utc)) return std::nullopt;

  auto toLocal = [&](USHORT year) -> std::optional<int64_t> {
    TIME_ZONE_INFORMATION rules{};
    SYSTEMTIME local;
    FILETIME localFile;
    if (!GetTimeZoneInformationForYear(year, &zone, &rules)) return std::nullopt;
    if (!SystemTimeToTzSpecificLocalTime(&rules, &utc, &local)) return std::nullopt;
    if (!SystemTimeToFileTime(&local, &localFile)) return std::nullopt;
    return ticksOf(localFile);
  };
  std::optional<int64_t> localTicks = toLocal(utc.wYear);
  if (!localTicks) return std::nullopt;
  // Around New Year the local year may differ from UTC's; its own rules then apply.
  SYSTEMTIME local;
  const FILETIME localFile = fileTimeOf(*localTicks);
  if (FileTimeToSystemTime(&localFile, &local) && local.wYear != utc.wYear) {
    if (const auto again = toLocal(local.wYear)) localTicks = again;
  }
  return static_cast<int32_t>((*localTicks - ticks) / kTicksPerSecond);
}

}  // namespace ht::platform

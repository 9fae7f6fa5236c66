// The record of the installed release, update/installed.release in the installation folder:
// the release number in decimal digits and a line break. It is installed like a file of the
// package (journaled, put back by an undo), so it always belongs to the installed version.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "common/result.h"
#include "platform/fs.h"

namespace ht::updater {

constexpr const char* kReleaseRecordName = "installed.release";

// A release number written in plain decimal digits (1 to 20 of them, nothing else, no sign or
// prefix that could be misread), as the record and packsign's -release take it; nullopt for
// anything else or a number past 2^64 - 1.
std::optional<uint64_t> parseReleaseDigits(std::string_view digits);

// The recorded release; nullopt when there is no record. A record is the number as
// parseReleaseDigits reads it, without a leading zero, and a line end: LF, or CR LF as a Windows
// editor saves it. A record that can't be read or holds anything else is refused, never taken as
// missing (that would let an older release in): "the installed release record <path> is
// unreadable: <why>; every update is refused until the file is deleted (the built-in minimum
// release <minRelease> then holds) or the maker's repair package writes it anew", where <why> is
// the read failure's text or "it holds "<bytes>", not a release number in decimal digits and a
// line break" with its first 64 bytes escaped (printable ASCII as itself, \\ and \" escaped, \r \n
// \t, every other byte \xNN; " and more" after a longer file's).
Result<std::optional<uint64_t>> readReleaseRecord(platform::FileSystem& fs, const std::string& path,
                                                  uint64_t minRelease);

// Writes a record of `release` at `path` (a new file, flushed to the disk).
Status writeReleaseRecord(platform::FileSystem& fs, const std::string& path, uint64_t release);

}  // namespace ht::updater

// What the package says of each file it holds: the size and CRC-32 that its central directory
// declares (and that the extraction held every entry to). The install journal records them, so
// that a recovery can tell whether the extracted files are still the package's.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <unordered_map>

#include "common/result.h"
#include "journal.h"
#include "platform/fs.h"

namespace ht::updater {

class PackageFiles {
 public:
  // Reads the package's central directory. A package that can't be read gives an empty index:
  // the journal then records no CRC-32, and nothing can be completed from the extraction.
  static PackageFiles read(platform::FileSystem& fs, const std::string& zipPath);
  // The same for a package already open (read with readAt only); it stays open. With
  // `endRecordAt`, the archive's end record is the one there (ZipReader::open).
  static PackageFiles read(platform::FileSystem& fs, platform::File& package,
                           std::optional<uint64_t> endRecordAt = std::nullopt);

  // The file at `path` (relative, '/' between names, as the extraction folder spells it; letter
  // case ignored when the file system ignores it), with crcKnown false when the package does
  // not list it.
  PackageFile find(const std::string& path) const;

 private:
  bool ignoreCase_ = false;
  std::unordered_map<std::string, PackageFile> files_;  // by relative path (folded when ignoring case)
};

}  // namespace ht::updater

// What the package says of each file it holds: the size and CRC-32 that its central directory
// declares (and that the extraction held every entry to). The install journal records them, so
// that a recovery can tell whether the extracted files are still the package's.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "common/result.h"
#include "journal.h"
#include "platform/fs.h"

namespace ht::updater {

// Held in about 40 bytes a file (its name among all the names in one string, its size and
// CRC-32, a slot of the index), whatever the number of files.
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
  struct Listed {
    uint32_t nameAt = 0;  // in names_, up to the next file's (or the end)
    uint32_t crc = 0;
    uint64_t size = 0;
  };
  std::optional<size_t> indexOf(std::string_view folded) const;
  void add(const std::string& folded, uint64_t size, uint32_t crc);
  void grow();

  bool ignoreCase_ = false;
  uint64_t key_ = 0;
  std::string names_;            // every file's path, folded, one after another
  std::vector<Listed> files_;    // in the directory's order
  std::vector<uint32_t> slots_;  // open addressing: a file's index + 1, 0 where empty
};

}  // namespace ht::updater

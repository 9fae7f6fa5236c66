// The room an update takes on the volume of the installation folder, counted before anything is
// written for it: the backup links the installation's files (or copies those it can't link), the extraction writes the
// package beside it, and the install only renames. A package that declares more than the volume holds (a ZIP bomb, or
// an honest package on a nearly full disk) is then refused before the disk fills.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "platform/fs.h"

namespace ht::updater {

// Bytes of file content and the number of files and folders that hold them.
struct Footprint {
  uint64_t bytes = 0;
  uint64_t entries = 0;
};

// What one file or folder takes besides its content, at most: the unused end of its last
// cluster (4 KiB, the usual cluster of NTFS and ext4), its folder and metadata records and its
// line in the install journal.
inline constexpr uint64_t kRoomPerEntry = 4096;
// What the run itself writes besides the files (its log, the journal's fixed part) and a little
// room for the rest of the machine to go on working while the update runs.
inline constexpr uint64_t kRoomMargin = 16ull << 20;

// The tree below `dir` as the backup copies it (CopyFolder with `except` left out at the top):
// the sizes of its files (a link to a file counts with its target's size, as the copy reads
// through it) and how many files and folders there are. A link or junction to a folder counts as
// the folder it stands for, each folder once by its identity (a link to an ancestor adds
// nothing), as the backup holds it. Folders that can't be listed and files that can't be queried
// count as empty.
// With `linkVolume`, a file on that volume counts no bytes: the backup links it instead of
// copying it.
Footprint installationFootprint(platform::FileSystem& fs, const std::string& dir, const std::string& except,
                                std::optional<uint64_t> linkVolume = std::nullopt);

// The volume of the folder `dir` (FileId::volume) when it takes hard links of the installation's
// files: a file at the top of `installDir` is linked into `dir` and the link removed again.
// Nothing when that is refused, or there is no such file to try.
std::optional<uint64_t> volumeTakingLinks(platform::FileSystem& fs, const std::string& dir,
                                          const std::string& installDir);

// The package's entries and the sum of their declared uncompressed sizes, from its central
// directory; nullopt when the package can't be opened or its directory read.
std::optional<Footprint> packageFootprint(platform::FileSystem& fs, const std::string& zipPath);
// The same for a package already open; it stays open. With `endRecordAt`, the archive's end
// record is the one there (ZipReader::open).
std::optional<Footprint> packageFootprint(platform::File& package, std::optional<uint64_t> endRecordAt = std::nullopt);

// The bytes an update needs free: both footprints' bytes, kRoomPerEntry for each of their
// entries and kRoomMargin. Saturates at UINT64_MAX (a package may declare sizes up to 2^64 - 1
// each).
uint64_t roomNeeded(const Footprint& installation, const Footprint& package);

}  // namespace ht::updater

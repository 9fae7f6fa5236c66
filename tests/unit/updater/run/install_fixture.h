// What the tests of the whole install share: an old installation in the in-memory file system, a
// package that changes every kind of thing in it, and snapshots of the installation folder to
// compare with what an update should leave.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "memory_fs.h"
#include "zip_writer.h"

namespace ht::test {

inline const std::string kInstall = "/apps/manager";
inline const std::string kZip = "/downloads/package.zip";
inline const std::string kJournal = kInstall + "/update/install.journal";
inline const std::string kLog = kInstall + "/update/update.log";

inline constexpr uint32_t kReadOnlyFile = unixAttrs(0100444);

struct FileState {
  std::string content;  // "<dir>" for a folder
  bool readOnly = false;
  bool operator==(const FileState&) const = default;
};
using Snapshot = std::map<std::string, FileState>;

// The installation folder without the updater's own folder.
Snapshot installed(MemoryFs& fs);
std::string describe(const Snapshot& s);

// The old installation: a read-only file the package replaces, one it leaves alone, nested
// folders, a file larger than a copy block.
void makeOldInstallation(MemoryFs& fs);
// Replaces every old file but one, adds files, a nested new folder and a read-only file.
std::vector<EntryToWrite> firstPackage();
// What a successful update leaves: the old files overlaid with the package's.
Snapshot updated(Snapshot s, const std::vector<EntryToWrite>& package);

}  // namespace ht::test

// Installation trees and packages of some size for the tests that stop, starve or obstruct an
// install part-way, and the checks they share: every file whole (its old or its new version,
// never a mix of bytes), and the exact tree expected after a package.
#pragma once

#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "updater_fixture.h"
#include "zip_writer.h"

namespace ht::test {

// Files by '/'-joined relative path and content.
using Tree = std::map<std::string, std::string>;

// An installation of `folders` folders of `filesPerFolder` files each (a few KiB apiece, sizes
// varying with the name) and one larger file, every content marked with `version`.
Tree installationTree(const std::string& version, int folders, int filesPerFolder, size_t largeFile);

// A package over `installed`: every `replaceEvery`-th file of it in a new version (some shorter,
// some longer than before), and `added` new files in new folders and in existing ones.
Tree packageTree(const Tree& installed, const std::string& version, int replaceEvery, int added);

// Writes every file of `tree` below `dir`, making folders as needed.
void writeTree(const std::filesystem::path& dir, const Tree& tree);

// The package's entries (Deflate, in the map's order).
std::vector<test::EntryToWrite> entriesOf(const Tree& tree);

// `base` with the files of `package` put in (their folders too), as a whole install gives.
Snapshot applied(Snapshot base, const Tree& package);

// The entries of `now` that are neither as in `before` nor as in `after`: a file cut short, a
// mix of versions, or something that is in neither. Empty when every entry is whole.
std::vector<std::string> damagedEntries(const Snapshot& now, const Snapshot& before, const Snapshot& after);

// The paths where `got` and `want` differ (at most `limit` of them, then the count of the rest),
// for a failure message that a whole snapshot would drown.
std::string differences(const Snapshot& got, const Snapshot& want, size_t limit = 10);

// A folder for sandboxes whose runs are many and short: natively the memory volume (/dev/shm)
// where there is one, so that the flushes of the runs cost nothing; else the temporary folder.
std::filesystem::path memoryBackedTempFolder();

// A folder on another volume than `sandbox` (natively below /dev/shm or the temporary folder;
// under Wine below Z:\dev\shm, whose tmpfs Wine gives another volume serial number than a
// disk's), removed at the end of the scope: a folder of the installation linked there takes no
// file by rename from update/. Empty path when there is no such volume.
class FolderOnAnotherVolume {
 public:
  explicit FolderOnAnotherVolume(const std::filesystem::path& sandbox);
  ~FolderOnAnotherVolume();
  FolderOnAnotherVolume(const FolderOnAnotherVolume&) = delete;
  FolderOnAnotherVolume& operator=(const FolderOnAnotherVolume&) = delete;

  const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
};

// `path` as the programs of the build machine name it: natively the path itself, under Wine its
// Unix path (Wine starts Unix programs too). Nothing when Wine can't tell.
std::optional<std::string> hostPath(const std::filesystem::path& path);

// Makes `link` a symbolic link to `target` (a folder or a file). Natively the system's; under
// Wine, whose CreateSymbolicLinkW makes nothing, a Unix one made by the Unix `ln` (Wine starts
// Unix programs too), which Wine follows as the folder or file it leads to. Returns why it
// could not.
std::optional<std::string> makeSymbolicLink(const std::filesystem::path& target, const std::filesystem::path& link);

}  // namespace ht::test

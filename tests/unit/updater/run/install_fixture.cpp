/*
 * Builds the installation and the package that the install tests start from, and the snapshots
 * they compare. installed() records what the file system holds, while updated() works out from the
 * old snapshot and the package's entries what it should hold, without running the updater. Both
 * leave out the top "update" folder, so the two maps can be compared directly.
 */
#include "install_fixture.h"

#include <gtest/gtest.h>

#include "platform/fs.h"

namespace ht::test {
namespace {

// Returns nothing because gtest's ASSERT macros need a void function; the result grows in out
// through the recursion.
void collect(MemoryFs& fs, const std::string& dir, const std::string& rel, Snapshot& out) {
  auto entries = fs.readDir(dir);
  ASSERT_TRUE(entries) << entries.error().text();
  for (const auto& e : *entries) {
    // rel is empty only at the top, so a folder named "update" deeper down is still recorded.
    if (rel.empty() && e.name == "update") continue;
    const std::string path = dir + "/" + e.name;
    const std::string key = rel.empty() ? e.name : rel + "/" + e.name;
    auto info = fs.stat(path);
    ASSERT_TRUE(info);
    // Read-only means that the owner's write bit is missing.
    const bool readOnly = (info->mode & platform::mode::OwnerWrite) == 0;
    if (e.isDir) {
      out[key] = {"<dir>", readOnly};
      collect(fs, path, key, out);
    } else {
      out[key] = {fs.content(path), readOnly};
    }
  }
}

}  // namespace

Snapshot installed(MemoryFs& fs) {
  Snapshot s;
  collect(fs, kInstall, "", s);
  return s;
}

std::string describe(const Snapshot& s) {
  std::string out;
  for (const auto& [k, v] : s)
    out += "  " + k + (v.readOnly ? " (read-only)" : "") + ": " + v.content.substr(0, 30) + "\n";
  return out;
}

void makeOldInstallation(MemoryFs& fs) {
  fs.makeDirs(kInstall + "/update");
  fs.putFile(kInstall + "/harlowin.exe", "old manager");
  fs.putFile(kInstall + "/a.txt", "old a");
  fs.putFile(kInstall + "/big.bin", std::string(70000, 'o'));
  fs.putFile(kInstall + "/config/settings.ini", "old settings", true);
  fs.putFile(kInstall + "/config/keep.dat", "kept, read-only", true);
  fs.putFile(kInstall + "/plugins/net/lib.dll", "old lib");
  fs.putFile(kInstall + "/update/notes.txt", "old notes");
}

std::vector<EntryToWrite> firstPackage() {
  return {
      {.name = "a.txt", .content = "new a"},
      {.name = "big.bin", .content = std::string(70000, 'n')},
      {.name = "config/", .externalAttrs = unixAttrs(040755)},
      {.name = "config/settings.ini", .content = "new settings"},
      {.name = "docs/guide/intro.txt", .content = "added intro"},
      {.name = "harlowin.exe", .content = "new manager", .method = 0},
      {.name = "plugins/added.txt", .content = "added", .externalAttrs = kReadOnlyFile},
      {.name = "plugins/net/lib.dll", .content = "new lib"},
      {.name = "update/notes.txt", .content = "new notes"},
  };
}

Snapshot updated(Snapshot s, const std::vector<EntryToWrite>& package) {
  for (const auto& e : package) {
    std::string name = e.name;
    const bool dir = !name.empty() && name.back() == '/';
    if (dir) name.pop_back();
    // Adds each parent folder: "docs/guide/intro.txt" gives "docs", then "docs/guide". emplace
    // leaves a folder that is already there as it was.
    for (size_t p = name.find('/'); p != std::string::npos; p = name.find('/', p + 1)) {
      if (name.substr(0, p) != "update") s.emplace(name.substr(0, p), FileState{"<dir>", false});
    }
    if (name.rfind("update/", 0) == 0) continue;  // the working folder is left out of snapshots
    if (dir) {
      s.emplace(name, FileState{"<dir>", false});
    } else {
      // Replaces the old state whole, so config/settings.ini, read-only before, is expected to be
      // writable afterwards.
      s[name] = {e.content, e.externalAttrs == kReadOnlyFile};
    }
  }
  return s;
}

}  // namespace ht::test

// Where the install's paths are: the updater's folders for one installation folder, and the three
// places of one journaled path.
#pragma once

#include <string>

#include "platform/fs.h"

namespace ht::updater {

// The updater's folders for one installation folder, all made by the plain slash join.
struct InstallFolders {
  explicit InstallFolders(const std::string& installDir);
  std::string installDir;
  std::string updateDir;  // <installDir>/update
  std::string backupDir;  // update/backup: the backup, and the old files moved aside
  std::string unzipDir;   // update/unzip: the extracted package
  std::string journal;    // update/install.journal
  std::string heldDir;    // update/held: files a running program holds, moved out of the way
};

// The three places of one journaled path.
struct Places {
  std::string target;     // in the installation folder
  std::string extracted;  // in the extraction folder, or staged beside the target
  std::string aside;      // in the backup folder, or kept beside the target
};

// A path below `dir` as this file system writes paths: natively '/' throughout, as the rest of
// the log (a '\' there names no such path); on Windows by the system join.
std::string joinFor(const platform::FileSystem& fs, const std::string& dir, const std::string& rel);

// The places of the relative path `rel`; `beside`: its folder is on another volume than the
// extraction folder, so the new file is staged and the old one kept beside the target.
Places placesOf(const platform::FileSystem& fs, const InstallFolders& folders, const std::string& rel,
                bool beside = false);

}  // namespace ht::updater

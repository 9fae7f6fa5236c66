// Which files a release with a manifest drops from the installation, and the record of what a
// release installed that tells them next time.
//
// The record is update/installed.files, in the manifest's own text with the release's files and
// no removals; the run adds it to the extracted package, so it is installed, journaled, undone
// and recovered like any file of the package.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "manifest.h"
#include "places.h"
#include "platform/fs.h"
#include "release_files.h"

namespace ht::updater {

// The text of the record of `release`: its files, with their sizes and SHA-256, and its number.
std::string installedFilesText(const Manifest& release);

// The files that installing `release` removes, relative to the installation folder as spelled
// in the manifests, in byte order:
// - each file the record of the release before lists and `release` does not (names compared as
//   Windows compares them, letter case aside), while its content still has the recorded SHA-256;
// - each of `release`'s removals that is there, when its content has the given SHA-256 or it
//   gives none.
// A file whose content changed since (the user's edit, another program's) stays, logged as
// "保留已修改的文件:<path>". A record that can't be read, or breaks the manifest's rules, removes
// nothing and is logged as "已安装文件列表不可用:<why>". Files no manifest listed are never among
// them. Whether the install may remove each (a regular file below real folders) is the
// planning's to check (writeInstallJournal).
std::vector<std::string> droppedFiles(platform::FileSystem& fs, const InstallFolders& folders,
                                      const ReleaseManifest& release);

}  // namespace ht::updater

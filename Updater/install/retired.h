// The working folders of a finished install, taken out of the way so that the manager
// application can run again before they are gone.
//
// Once an install is done, its backup and extraction folders are renamed, one rename each and
// while the run still holds the folder's lock, into a folder of their own under update/retired
// (update/retired/1, /2, ...: the first number free). The run locks that folder, so a later run,
// which empties update/retired at its start, passes over it while this one removes it.
#pragma once

#include <memory>
#include <string>

#include "install.h"
#include "platform/fs.h"

namespace ht::updater {

// update/retired of an installation folder.
std::string retiredParentDir(const InstallFolders& folders);

// One run's retired working folders: the folder under update/retired, held locked until remove().
class RetiredFolders {
 public:
  // Makes a new locked folder under update/retired and renames update/backup and update/unzip
  // into it. Whatever can't be taken aside that way (no folder could be made or locked, a
  // rename refused because a running program holds a file below it) is removed where it is, at
  // once, as the run always did: the lock of the installation folder must still be held.
  static std::unique_ptr<RetiredFolders> takeAside(platform::FileSystem& fs, const InstallFolders& folders);

  // Removes the run's folder under update/retired with everything in it, and update/retired
  // itself when that leaves it empty; best effort: what resists removal is emptied by a later
  // run. Then lets the folder's lock go. Needs no lock of the installation folder.
  void remove();
  // Removes what it can of the run's folder under update/retired, keeping the folder's lock:
  // the pass made while the restarted application runs (a file it holds, such as the backup's
  // second name of its own program, which Windows deletes by no name while the program runs,
  // resists until remove() after it has ended).
  void removeWhileRunning();

  const std::string& path() const { return path_; }  // empty when nothing was taken aside

 private:
  RetiredFolders(platform::FileSystem& fs, std::string parent) : fs_(fs), parent_(std::move(parent)) {}
  platform::FileSystem& fs_;
  std::string parent_;
  std::string path_;
  std::unique_ptr<platform::FolderLock> lock_;
};

// Removes from update/retired whatever an earlier run left there (a run stopped before it was
// done, a file that resisted removal), passing over every folder that another run still holds
// locked; then update/retired itself when it is empty. Best effort, reports nothing.
void removeLeftRetired(platform::FileSystem& fs, const InstallFolders& folders);

}  // namespace ht::updater

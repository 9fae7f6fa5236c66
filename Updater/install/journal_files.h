// How the undo tells the files that a journal names, after any reboot: by their identities
// where those can be read against the journal's, and otherwise by their content.
//
// A record's ids were taken on the volume as it was when the journal was written. The journal
// names that volume (its number, its identity, whether its ids last), and lies on it: when the
// installation's volume comes back under another number (another loop device, disks found in
// another order, btrfs at every mount), an id it recorded there is looked up on the volume the
// installation is on now, whatever its number. Ids can't be read against the journal's where
// the volume doesn't keep them (FAT, exFAT, FUSE file systems: see VolumeInfo::idsLast), nor
// when the volume now is another one (another identity: the folder was copied elsewhere).
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "common/result.h"
#include "journal.h"
#include "platform/fs.h"

namespace ht::updater {

class JournalFiles {
 public:
  // For the journal at `journal`: its installation volume's line (for a journal of a version
  // before, which has none, the volume that its first record outside a linked folder names),
  // and the volume of `installDir` now. Fails as readJournal does.
  static Result<JournalFiles> read(platform::FileSystem& fs, const std::string& journal, const std::string& installDir);

  // Whether `now`, an id found on disk now, is the file the journal recorded as `recorded`.
  // Ids of the installation's volume match across its numbers where they can be read against
  // the journal's (never where they don't last); ids of another volume (a linked folder's
  // files) match as they are.
  bool sameFile(const platform::FileId& recorded, const platform::FileId& now) const;

  // Whether ids recorded on the installation's volume can be read against the disk at all.
  bool installIdsHold() const { return installIdsHold_; }

 private:
  std::optional<uint64_t> then_;  // the installation volume's number when the journal was written
  std::optional<platform::VolumeInfo> now_;
  bool installIdsHold_ = true;
};

}  // namespace ht::updater

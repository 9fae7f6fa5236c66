// How the undo tells the files that a journal names, after any reboot: by their identities
// where those can be read against the journal's and fit, and otherwise by their content (the
// size and CRC-32 the journal recorded).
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
#include <vector>

#include "common/result.h"
#include "journal.h"
#include "platform/fs.h"

namespace ht::updater {

// What the journal says of one file: its id, size and CRC-32 (where known).
struct RecordedFile {
  platform::FileId id;
  uint64_t size = 0;
  uint32_t crc = 0;
  bool crcKnown = false;
  // Whether an id that fits must come with the recorded size too: for the extracted file, which
  // a program may have rewritten in place since.
  bool sizeWithId = false;
};
RecordedFile oldFileOf(const JournalRecord& rec);
RecordedFile newFileOf(const JournalRecord& rec);

// The CRC-32 of the file at `path`, read whole.
Result<uint32_t> crcOfFile(platform::FileSystem& fs, const std::string& path);

// The volume that a journal without a volume line reads its ids against, as `rec` tells it: that
// of its file, for a record of a file outside a linked folder; none for the others.
std::optional<uint64_t> idVolumeOf(const JournalRecord& rec);

class JournalFiles {
 public:
  // For the journal at `journal`: its installation volume's line (for a journal of a version
  // before, which has none, the volume that its first record outside a linked folder names),
  // and the volume of `installDir` now. Fails as readJournal does.
  static Result<JournalFiles> read(platform::FileSystem& fs, const std::string& journal, const std::string& installDir);
  // The same for a journal read already: its volume line and, for a journal without one, the
  // volume of its first record that names one (see idVolumeOf).
  static JournalFiles of(platform::FileSystem& fs, const JournalVolume& volume, std::optional<uint64_t> firstId,
                         const std::string& installDir);

  // Whether `now`, an id found on disk now, is the file the journal recorded as `recorded`.
  // Ids of the installation's volume match across its numbers where they can be read against
  // the journal's (never where they don't last); ids of another volume (a linked folder's
  // files) match as they are.
  bool sameFile(const platform::FileId& recorded, const platform::FileId& now) const;

  // Whether `recorded` was taken on the installation's volume (not in a linked folder's).
  bool onInstallVolume(const platform::FileId& recorded) const { return then_ && recorded.volume == *then_; }

 private:
  std::optional<uint64_t> then_;  // the installation volume's number when the journal was written
  std::optional<platform::VolumeInfo> now_;
  bool installIdsHold_ = true;
};

// One path on disk, looked at once for as many recorded files as a decision needs: its id, size
// and CRC-32 are each read at most once, when first wanted.
class FileAt {
 public:
  FileAt(platform::FileSystem& fs, const JournalFiles& files, std::string path)
      : fs_(fs), files_(files), path_(std::move(path)) {}
  const std::string& path() const { return path_; }
  // Whether anything is there; a failure other than "not found" can't tell.
  Result<bool> present();
  // Whether the file there is `file`: its id fits (a linked folder's only where that volume keeps
  // its ids), with the size where `file.sizeWithId` says so; or else its size and CRC-32 are
  // the recorded ones. Never by content where the CRC-32 is not known.
  Result<bool> is(const RecordedFile& file);
  // The same by content alone.
  Result<bool> hasContentOf(const RecordedFile& file);

 private:
  Status look();

  platform::FileSystem& fs_;
  const JournalFiles& files_;
  std::string path_;
  bool looked_ = false;
  std::optional<platform::FileId> id_;  // nothing: nothing there
  uint64_t size_ = 0;
  bool isFile_ = false;
  std::optional<uint32_t> crc_;
  std::optional<bool> volumeKeepsIds_;
};

}  // namespace ht::updater

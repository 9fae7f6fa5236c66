// The install journal read once, whole and checked, before anything acts on it: every decision
// and every step of an install, an undo, a roll-forward or a recovery works from this one reading.
// The records are not held: the journal stays open, and each pass reads them again from it, one
// at a time, each the same bytes that the check read or the pass fails.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "common/result.h"
#include "journal.h"
#include "journal_files.h"
#include "places.h"
#include "platform/fs.h"

namespace ht::updater {

class LoadedJournal {
 public:
  using Visit = std::function<Status(const JournalRecord&)>;

  JournalFiles files;      // what tells the journal's files on disk now
  std::string stageToken;  // names the files beside their targets (see stagedName)

  // Hands each record to `visit`, in the journal's order or, `Reversed`, last first, each read
  // again from the open journal. The first failure ends the pass and is returned: `visit`'s own,
  // the journal's read error, or "<journal>: damaged record <n>" for a record that no longer
  // reads as the check read it (the file changed since). So a pass either sees every record
  // exactly as checked or fails; it never ends early without a word.
  enum class Order { Forward, Reversed };
  Status forEach(const Visit& visit, Order order = Order::Forward) const;

  // Lets the journal's file go (Windows removes no file that is open): every pass after it fails.
  void close();

 private:
  friend Result<LoadedJournal> loadJournal(platform::FileSystem& fs, const InstallFolders& folders);
  // Reads the journal's bytes from `from` to `to` into `window` (fewer where it ends before).
  Status readWindow(uint64_t from, uint64_t to, std::string& window) const;
  // Checks record `index`, read again as `bytes`, and hands it to `visit`.
  Status visitAt(size_t index, std::string_view bytes, const Visit& visit) const;

  std::string path_;
  std::unique_ptr<platform::File> file_;
  const JournalFormat* format_ = nullptr;
  std::vector<uint64_t> starts_;  // each record's first byte, and last where the trailer starts
  std::vector<uint32_t> crcs_;    // each record's CRC-32, as the check read it
};

// Reads the journal of `folders` whole. Fails as readJournal does: nothing of a journal that
// can't be read whole (cut short, damaged, of an unknown version) is acted on.
Result<LoadedJournal> loadJournal(platform::FileSystem& fs, const InstallFolders& folders);

// What a journal's end closes: its install (or the roll-forward that finished it), or its undo.
enum class JournalEnd { Installed, Undone };

// The end of an install, an undo or a roll-forward of `journal`: every change of a folder's
// entries that it made is on the disk before the journal that could still put it right goes. That
// is one flush of the installation's volume where one covers everything
// (FileSystem::syncsWholeVolume), otherwise a flush of each folder its records name; and the
// folders on other volumes, which no flush of the installation's volume reaches, each. A file
// moved from one folder to another is never lost between the two flushes: the folder it went to
// is flushed first (for an install the backup's folders, each up to update/, and update/held,
// which took the old files, before
// the installation's folders; for an undo the installation's folders only). Then the journal is
// closed, removed and its folder flushed. A journal that can't be read again for its folders
// stays, and that failure is returned.
Status removeJournal(platform::FileSystem& fs, const InstallFolders& folders, LoadedJournal& journal, JournalEnd end);

}  // namespace ht::updater

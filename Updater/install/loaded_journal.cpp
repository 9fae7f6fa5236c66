/*
 * Loads the journal into a small index, replays its records from the open file, and removes it at
 * the end. loadJournal checks the file once and keeps each record's offset and CRC-32, not its
 * content. forEach then reads the bytes again in windows, and visitAt checks each record before
 * the visitor sees it. removeJournal makes one such pass to collect the folders to flush, and must
 * do so before it closes the file, because no pass works after that.
 */
#include "loaded_journal.h"

#include <algorithm>
#include <optional>
#include <string>
#include <string_view>

#include "common/paths.h"

namespace ht::updater {

namespace {

// How much of the journal a pass reads at once: the records in it are then cut out one by one.
constexpr size_t kWindow = 64 * 1024;

}  // namespace

// Returns the error before anything is handed out, so a caller never gets a partly read journal.
Result<LoadedJournal> loadJournal(platform::FileSystem& fs, const InstallFolders& folders) {
  auto file = fs.openRead(folders.journal);
  if (!file) return file.error();
  LoadedJournal journal;
  journal.path_ = folders.journal;
  JournalVolume volume;
  std::optional<uint64_t> firstId;
  uint64_t end = 0;
  Status read = readJournalFile(
      **file, folders.journal,
      [&](const JournalRecord& rec, const RecordSpan& span) {
        journal.starts_.push_back(span.offset);
        journal.crcs_.push_back(span.crc);
        end = span.offset + span.bytes.size();
        // Without a volume line, the volume is taken from the first record that gives one, for
        // JournalFiles to work with.
        if (!volume.known && !firstId) firstId = idVolumeOf(rec);
        return Status::ok();
      },
      &volume, &journal.format_);
  if (!read) return read.error();
  // One more start than there are records, so that record i always ends at starts_[i + 1]. With no
  // records the list holds just this entry, and forEach does nothing.
  journal.starts_.push_back(end);
  journal.starts_.shrink_to_fit();
  journal.crcs_.shrink_to_fit();
  journal.files = JournalFiles::of(fs, volume, firstId, folders.installDir);
  journal.stageToken = volume.stageToken;
  journal.file_ = std::move(*file);
  return journal;
}

Status LoadedJournal::forEach(const Visit& visit, Order order) const {
  if (!file_) return Error(path_ + ": not open");
  std::string window;  // the journal's bytes from windowStart on
  uint64_t windowStart = 0;
  const size_t count = crcs_.size();
  for (size_t i = 0; i < count; ++i) {
    const size_t index = order == Order::Forward ? i : count - 1 - i;
    const uint64_t begin = starts_[index];
    const uint64_t end = starts_[index + 1];
    if (window.empty() || begin < windowStart || end > windowStart + window.size()) {
      // The next records of the pass are read with this one: after it going forward, before it
      // in reverse.
      uint64_t from = begin;
      // A record longer than the window widens it, so a record is never split between two reads.
      uint64_t to = std::max(end, std::min(starts_.back(), begin + kWindow));
      if (order == Order::Reversed) {
        // Reaches back up to 64 KiB from the record's end, but not before the first record. With
        // the first record at 50, an end of 100000 reads from 34464, and an end of 40000 reads
        // from 50.
        from = std::min(begin, end - std::min<uint64_t>(kWindow, end - starts_.front()));
        to = end;
      }
      if (Status st = readWindow(from, to, window); !st) return st;
      windowStart = from;
    }
    const size_t at = static_cast<size_t>(begin - windowStart);
    // After a short read the record may start beyond the window, where substr would throw; an
    // empty text goes to the check instead.
    const std::string_view bytes = at <= window.size()
                                       ? std::string_view(window).substr(at, static_cast<size_t>(end - begin))
                                       : std::string_view();
    if (Status st = visitAt(index, bytes, visit); !st) return st;
  }
  return Status::ok();
}

Status LoadedJournal::readWindow(uint64_t from, uint64_t to, std::string& window) const {
  window.resize(static_cast<size_t>(to - from));
  auto got = file_->readAt(window.data(), window.size(), from);
  if (!got) return got.error();
  // A journal cut shorter since: what is missing fails the record it cuts.
  window.resize(*got);
  return Status::ok();
}

Status LoadedJournal::visitAt(size_t index, std::string_view bytes, const Visit& visit) const {
  JournalRecord record;
  // Records are numbered from 1 in messages, by their place in the journal, whatever the order of
  // the pass.
  if (Status st = rereadRecord(bytes, crcs_[index], *format_, path_, index + 1, record); !st) return st;
  // The record lives only for this call, so a visitor must copy what it wants to keep.
  return visit(record);
}

void LoadedJournal::close() {
  file_.reset();
}

namespace {

void addOnce(std::vector<std::string>& dirs, std::string dir) {
  if (std::find(dirs.begin(), dirs.end(), dir) == dirs.end()) dirs.push_back(std::move(dir));
}

}  // namespace

Status removeJournal(platform::FileSystem& fs, const InstallFolders& folders, LoadedJournal& journal, JournalEnd end) {
  const bool whole = fs.syncsWholeVolume(folders.installDir);
  if (whole) (void)fs.syncVolume(folders.installDir);
  std::vector<std::string> asides;
  std::vector<std::string> targets;
  Status named = journal.forEach([&](const JournalRecord& rec) {
    // The volume flush above already covers this record; only folders on other volumes still need
    // their own.
    if (whole && !rec.beside) return Status::ok();
    const bool replaced = hasOldFile(rec);
    // A created file or a folder has no path on disk recorded, so its `path` is used.
    const Places at = placesOf(fs, folders, replaced ? rec.diskPath : rec.path, rec.beside);
    addOnce(targets, systemDir(at.target));
    if (!replaced || rec.beside) return Status::ok();
    // The backup's folders, made for this run, with the names of the old files in them: each up
    // to update/ itself.
    for (std::string dir = systemDir(at.aside); dir.size() > folders.updateDir.size(); dir = systemDir(dir)) {
      addOnce(asides, dir);
    }
    return Status::ok();
  });
  if (!named) return named;
  if (end == JournalEnd::Installed && !whole) {
    for (const auto& dir : asides) (void)fs.syncFolder(dir);
    if (fs.lstat(folders.heldDir)) (void)fs.syncFolder(folders.heldDir);
  }
  for (const auto& dir : targets) (void)fs.syncFolder(dir);
  journal.close();
  // If the removal fails, the journal is still on disk but `journal` is already closed and can't
  // be passed over again.
  if (Status st = fs.removeFile(folders.journal); !st) return st;
  (void)fs.syncFolder(folders.updateDir);
  return Status::ok();
}

}  // namespace ht::updater

#include "loaded_journal.h"

namespace ht::updater {

Result<LoadedJournal> loadJournal(platform::FileSystem& fs, const InstallFolders& folders) {
  std::vector<JournalRecord> records;
  JournalVolume volume;
  Status read = readJournal(
      fs, folders.journal,
      [&records](const JournalRecord& rec) {
        records.push_back(rec);
        return Status::ok();
      },
      &volume);
  if (!read) return read.error();
  JournalFiles files = JournalFiles::of(fs, volume, records, folders.installDir);
  return LoadedJournal{std::move(records), std::move(files), volume.stageToken};
}

}  // namespace ht::updater

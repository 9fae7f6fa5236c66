#include "loaded_journal.h"

namespace ht::updater {

Result<LoadedJournal> loadJournal(platform::FileSystem& fs, const InstallFolders& folders) {
  std::vector<JournalRecord> records;
  Status read = readJournal(fs, folders.journal, [&records](const JournalRecord& rec) {
    records.push_back(rec);
    return Status::ok();
  });
  if (!read) return read.error();
  auto files = JournalFiles::read(fs, folders.journal, folders.installDir);
  if (!files) return files.error();
  return LoadedJournal{std::move(records), std::move(*files)};
}

}  // namespace ht::updater

#include "journal_files.h"

namespace ht::updater {

Result<JournalFiles> JournalFiles::read(platform::FileSystem& fs, const std::string& journal,
                                        const std::string& installDir) {
  JournalFiles files;
  JournalVolume volume;
  std::optional<uint64_t> firstId;
  bool stopped = false;
  Status read = readJournal(
      fs, journal,
      [&](const JournalRecord& rec) -> Status {
        if (volume.known || (rec.kind != JournalRecord::Kind::CreateFolder && !rec.beside)) {
          if (!volume.known)
            firstId = rec.kind == JournalRecord::Kind::ReplaceFile ? rec.oldId.volume : rec.newId.volume;
          stopped = true;
          return Error("stop");
        }
        return Status::ok();
      },
      &volume);
  if (!read && !stopped) return read.error();
  files.then_ = volume.known ? std::optional<uint64_t>(volume.volume.number) : firstId;

  // A volume that can't be asked: the ids are read as they are, as the versions before did.
  auto now = fs.volumeInfo(installDir);
  if (!now) return files;
  files.now_ = *now;
  const bool lasted = !volume.known || volume.volume.idsLast;
  // Both identities known and different: the installation is on another volume than the one the
  // journal was written on, whose numbers say nothing of these files. An identity that either
  // side lacks can't tell; the journal lying in the installation stands for it.
  const bool sameVolume = !volume.known || volume.volume.identity.empty() || now->identity.empty() ||
                          volume.volume.identity == now->identity;
  files.installIdsHold_ = lasted && now->idsLast && sameVolume;
  return files;
}

bool JournalFiles::sameFile(const platform::FileId& recorded, const platform::FileId& now) const {
  if (!now_) return recorded == now;
  if (then_ && recorded.volume == *then_) {
    return installIdsHold_ && now.volume == now_->number && now.index == recorded.index &&
           now.indexHigh == recorded.indexHigh;
  }
  return recorded == now;
}

}  // namespace ht::updater

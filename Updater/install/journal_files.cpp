/*
 * Decides whether a path on disk still holds a file the journal recorded, by id first and by size
 * and CRC-32 when the id doesn't settle it. JournalFiles is built once per journal and holds the
 * volume's number then and now, and whether its ids still hold. FileAt keeps references to it and
 * to the file system, so both must outlive it, and caches what it finds: a path changed afterwards
 * needs a new FileAt.
 */
#include "journal_files.h"

#include <zlib.h>

namespace ht::updater {

RecordedFile oldFileOf(const JournalRecord& rec) {
  // The last value is sizeWithId: false lets a fitting id settle the old file whatever its size is
  // now.
  return RecordedFile{rec.oldId, rec.oldSize, rec.oldCrc, rec.oldCrcKnown, false};
}

RecordedFile newFileOf(const JournalRecord& rec) {
  return RecordedFile{rec.newId, rec.newFile.size, rec.newFile.crc, rec.newFile.crcKnown, true};
}

Result<uint32_t> crcOfFile(platform::FileSystem& fs, const std::string& path) {
  auto file = fs.openRead(path);
  if (!file) return file.error();
  std::string buf(256 * 1024, '\0');
  // The running CRC starts at 0 and takes in each piece in turn, so an empty file gives 0.
  uLong crc = ::crc32(0, nullptr, 0);
  for (;;) {
    auto got = (*file)->read(buf.data(), buf.size());
    if (!got) return got.error();
    if (*got == 0) break;
    crc = ::crc32(crc, reinterpret_cast<const Bytef*>(buf.data()), static_cast<uInt>(*got));
  }
  return static_cast<uint32_t>(crc);
}

std::optional<uint64_t> idVolumeOf(const JournalRecord& rec) {
  if (!hasFileId(rec) || rec.beside) return std::nullopt;
  return hasOldFile(rec) ? rec.oldId.volume : rec.newId.volume;
}

Result<JournalFiles> JournalFiles::read(platform::FileSystem& fs, const std::string& journal,
                                        const std::string& installDir) {
  JournalVolume volume;
  std::optional<uint64_t> firstId;
  bool stopped = false;
  Status read = readJournal(
      fs, journal,
      [&](const JournalRecord& rec) -> Status {
        if (!volume.known) firstId = idVolumeOf(rec);
        if (volume.known || firstId) {
          // The failure only ends the reading early; `stopped` tells it from a real one below. The
          // records after this one and the trailer stay unread, so success here doesn't show that
          // the journal is whole.
          stopped = true;
          return Error("stop");
        }
        return Status::ok();
      },
      &volume);
  if (!read && !stopped) return read.error();
  return of(fs, volume, firstId, installDir);
}

JournalFiles JournalFiles::of(platform::FileSystem& fs, const JournalVolume& volume, std::optional<uint64_t> firstId,
                              const std::string& installDir) {
  JournalFiles files;
  files.then_ = volume.known ? std::optional<uint64_t>(volume.volume.number) : firstId;

  // A volume that can't be asked: the ids are read as they are, as the versions before did.
  auto now = fs.volumeInfo(installDir);
  // With now_ left empty, sameFile compares whole ids, volume number included.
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
  // If the volume was 5 then and is 9 now, recorded 5/42 matches 9/42 on disk, while 7/42 from a
  // linked folder matches only 7/42.
  if (then_ && recorded.volume == *then_) {
    return installIdsHold_ && now.volume == now_->number && now.index == recorded.index &&
           now.indexHigh == recorded.indexHigh;
  }
  return recorded == now;
}

Status FileAt::look() {
  if (looked_) return Status::ok();
  auto id = fs_.fileId(path_);
  if (!id) {
    // Nothing there is an answer and is kept; another failure leaves looked_ false, so the next
    // call asks again.
    if (id.error().kind() != ErrorKind::NotFound && id.error().kind() != ErrorKind::NotDirectory) return id.error();
    looked_ = true;
    return Status::ok();
  }
  auto info = fs_.stat(path_);
  if (!info) return info.error();
  id_ = *id;
  size_ = info->size;
  isFile_ = !info->isDir();
  looked_ = true;
  return Status::ok();
}

Result<bool> FileAt::present() {
  if (Status st = look(); !st) return st.error();
  return id_.has_value();
}

Result<bool> FileAt::is(const RecordedFile& file) {
  if (Status st = look(); !st) return st.error();
  if (!id_) return false;
  bool trusted = true;
  if (!files_.onInstallVolume(file.id)) {
    // A linked folder's file: its volume's ids are read as they are, where they last.
    if (!volumeKeepsIds_) {
      auto volume = fs_.volumeInfo(path_);
      // A volume that can't be asked counts as one that doesn't keep its ids, which leaves the
      // decision to content.
      volumeKeepsIds_ = volume && volume->idsLast;
    }
    trusted = *volumeKeepsIds_;
  }
  if (trusted && files_.sameFile(file.id, *id_) && (!file.sizeWithId || size_ == file.size)) return true;
  return hasContentOf(file);
}

Result<bool> FileAt::hasContentOf(const RecordedFile& file) {
  if (Status st = look(); !st) return st.error();
  // These cheap checks come first, so a file of another size is never read whole.
  if (!id_ || !isFile_ || !file.crcKnown || size_ != file.size) return false;
  if (!crc_) {
    auto crc = crcOfFile(fs_, path_);
    if (!crc) return crc.error();
    crc_ = *crc;
  }
  return *crc_ == file.crc;
}

}  // namespace ht::updater

// The install journal: the list of every change an install is about to make to the installation
// folder, written whole before the first of them. It is what makes an install undoable after the
// updater was stopped at any point: the next run finds it and undoes what it names.
//
// It also records what tells the install's own files from anything else, so that the undo acts
// only on what the install did (the journal lies in a folder that more programs than the updater
// may write to, and its CRC-32 only detects damage): each file's identity where the volume keeps
// identities, and its size and CRC-32, which tell it wherever identities don't hold (another
// device number after a reboot, FAT and exFAT, FUSE file systems).
//
// On disk: the line "HTJOURNAL 4\n"; then the installation volume's line: 'V', '1' when its
// file ids last or '0', a space, its number (platform::VolumeInfo::number) in lower-case hex, a
// space, its identity (VolumeInfo::identity, or "-" when it has none) and a line break. Then
// records, each a kind byte ('R' a file replaced, 'C' a file created, 'D' a folder created), a
// flags digit (1: the replaced file's read-only attribute; 2: the file's folder is on another
// volume than update/, so the new file was staged beside its target and the old one is kept
// beside it, see JournalRecord::beside; 4: the backup holds a flushed copy of the replaced file,
// see JournalRecord::copied; '0' for 'D'), a space, then for 'R' and 'C' fields each followed
// by a space:
//   'R': <old id> <old size> <old crc> <new id> <new size> <new crc>
//   'C': <new id> <new size> <new crc>
// where an id is a file identity (platform::FileId) as "<volume>.<index>" in lower-case hex (a
// 128-bit index as its high half followed by its low half in 16 digits), sizes are decimal, and
// a crc is a CRC-32 in 8 lower-case hex digits or "-" when it is not known. The old file is the
// one the install replaces, the new one the extracted file that takes its place (a rename keeps
// its identity where the volume keeps identities). Then the path relative to the installation
// folder ('/' between names, as the package spells it) and a NUL byte; an 'R' record then has
// the old file's path as found on disk (its own letter case) and a NUL byte. Last a trailer
// 'E', the number of records in decimal, a space, the CRC-32 of the volume's line and all record
// bytes in 8 lower-case hex digits and a line break, and nothing after it. A journal without
// its exact header and trailer was not written whole (or by another version) and is never acted
// on. The journals of the versions before are read as well: "HTJOURNAL 3" (no volume line, flags
// '0' to '3', no old crc field) and "HTJOURNAL 2" (the same with flags '0' and '1' only).
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "common/result.h"
#include "platform/fs.h"

namespace ht::updater {

// The package's word on a new file: its size and CRC-32 (when known).
struct PackageFile {
  uint64_t size = 0;
  uint32_t crc = 0;
  bool crcKnown = false;
};

struct JournalRecord {
  enum class Kind : char { ReplaceFile = 'R', CreateFile = 'C', CreateFolder = 'D' };
  Kind kind = Kind::CreateFile;
  bool readOnly = false;   // ReplaceFile: the old file's read-only attribute
  std::string path;        // relative to the installation folder, '/' between names
  std::string diskPath;    // ReplaceFile: `path` as the old file's names are spelled on disk
  platform::FileId oldId;  // ReplaceFile: the old file
  uint64_t oldSize = 0;
  // ReplaceFile: the old file's CRC-32, where it was known without reading the file again (its
  // backup is a copy) or the volume keeps no identities that would tell it.
  uint32_t oldCrc = 0;
  bool oldCrcKnown = false;
  platform::FileId newId;  // ReplaceFile, CreateFile: the extracted file that the install moves in
  PackageFile newFile;     // its size and CRC-32 (the package's word, or read from the file)
  // ReplaceFile: the backup holds a copy of the old file (the volume takes no hard links), whole
  // and flushed before the journal was written, with the old size and CRC-32. The install then
  // replaces the old name with the new file in one rename, and the undo puts the copy back.
  bool copied = false;
  // ReplaceFile, CreateFile: the file's folder is on another volume than update/ (a linked
  // folder), which takes neither renames nor hard links from there. The new file was copied to
  // "<path>.ht-new" in its own folder before the journal was written, and the old one is kept
  // as "<diskPath>.ht-old" beside it instead of in the backup.
  bool beside = false;
};

// The names beside a target that a `beside` record uses.
inline constexpr std::string_view kStagedSuffix = ".ht-new";
inline constexpr std::string_view kKeptSuffix = ".ht-old";

// The installation's volume as the journal's writer found it, which the records' ids are read
// against. The journals of the versions before don't say (`known` false).
struct JournalVolume {
  bool known = false;
  platform::VolumeInfo volume;
};

// Writes a journal at `path` the way a file that matters is written: the records go to
// `<path>.tmp` as they come (nothing is held in memory), then finish() flushes it and renames
// it over `path`, and flushes the folder. Until finish() succeeds there is no journal at `path`;
// a failed finish() leaves the temporary file for discard(). `volume` is the installation's.
class JournalWriter {
 public:
  static Result<JournalWriter> create(platform::FileSystem& fs, const std::string& path,
                                      const platform::VolumeInfo& volume);
  Status add(const JournalRecord& record);
  Status finish();
  // Gives up a journal that will not be finished: closes and deletes the temporary file
  // (best effort: a leftover is replaced by the next journal).
  void discard();

 private:
  JournalWriter(platform::FileSystem& fs, std::string path, std::unique_ptr<platform::File> file)
      : fs_(&fs), path_(std::move(path)), file_(std::move(file)) {}
  Status flushBuffer();

  platform::FileSystem* fs_;
  std::string path_;
  std::unique_ptr<platform::File> file_;
  std::string buffer_;
  uint64_t count_ = 0;
  uint32_t crc_ = 0;
};

// The temporary name the writer uses beside `path`.
std::string journalTempPath(const std::string& path);

// Reads the journal at `path` from start to end in pieces, handing each record to `visit` (which
// may stop the reading by returning a failure). Every record's path must be a plain relative
// path inside the installation folder (no root, drive, stream, '..', device name or working
// folder of the updater). A journal that is cut short, has bytes after its trailer, a wrong
// count or CRC-32, or an unusable record fails with "<path>: <what is wrong>"; the records
// before that point have been visited, so check a journal with a visitor that does nothing
// before acting on it. With `volume`, the installation volume's line is put there before the
// first record is visited (a damaged one fails as "<path>: damaged volume line").
Status readJournal(platform::FileSystem& fs, const std::string& path,
                   const std::function<Status(const JournalRecord&)>& visit, JournalVolume* volume = nullptr);

}  // namespace ht::updater

// One record of the install journal: what it says (its fields), how its bytes are framed in the
// journal (where it ends), and the journal format's versions that decide which fields and flags
// a record may have. The framing knows nothing of the fields but the kind byte that starts a
// record; the fields are read from a record the framing has already cut out.
//
// A record is its text ended by a NUL byte: the kind byte ('R' a file replaced, 'C' a file
// created, 'D' a folder created, from version 6 'X' a file removed and 'Z' a folder removed
// that only removed files held), a flags digit (1: the
// replaced or removed file's read-only attribute;
// 2: the file's folder is on another volume than update/, see JournalRecord::beside; 4: the
// backup holds a flushed copy of the replaced file, see JournalRecord::copied; '0' for 'D' and 'Z'), a
// space, then for 'R', 'C' and 'X' fields each followed by a space:
//   'R': <old id> <old size> <old crc> <new id> <new size> <new crc>
//   'C': <new id> <new size> <new crc>
//   'X': <old id> <old size> <old crc>
// where an id is a file identity (platform::FileId) as "<volume>.<index>" in lower-case hex (a
// 128-bit index as its high half followed by its low half in 16 digits), sizes are decimal, and
// a crc is a CRC-32 in 8 lower-case hex digits or "-" when it is not known; then the path
// relative to the installation folder ('/' between names, as the package spells it). An 'R' or
// 'X' record has a second text, ended by a NUL byte too: the old file's path as found on disk (its
// own letter case). The journal's trailer starts with 'E', which starts no record.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "platform/fs.h"

namespace ht::updater {

// The package's word on a new file: its size and CRC-32 (when known).
struct PackageFile {
  uint64_t size = 0;
  uint32_t crc = 0;
  bool crcKnown = false;
};

struct JournalRecord {
  enum class Kind : char {
    ReplaceFile = 'R',
    CreateFile = 'C',
    CreateFolder = 'D',
    RemoveFile = 'X',
    RemoveFolder = 'Z'
  };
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

// Whether `record` names an old file of the installation: one it replaces or removes.
inline bool hasOldFile(const JournalRecord& record) {
  return record.kind == JournalRecord::Kind::ReplaceFile || record.kind == JournalRecord::Kind::RemoveFile;
}

// Whether `record` names a file by its identity: all but the folders'.
inline bool hasFileId(const JournalRecord& record) {
  return record.kind != JournalRecord::Kind::CreateFolder && record.kind != JournalRecord::Kind::RemoveFolder;
}

// The names beside a target that a `beside` record uses: "<name>~ht<token>.new" for the staged
// copy and "<name>~ht<token>.old" for the kept old file, where the token (16 lower-case hex
// digits) is the run's own, recorded in the journal (an empty token: the names of the journals
// before). A package may name no such file (see isStageName), so they never meet a package's
// file; and no run meets another's. The journals
// of the versions before, which have no token, used "<name>.ht-new" and "<name>.ht-old".
inline constexpr std::string_view kLegacyStagedSuffix = ".ht-new";
inline constexpr std::string_view kLegacyKeptSuffix = ".ht-old";
std::string stagedName(const std::string& target, std::string_view token);
std::string keptName(const std::string& target, std::string_view token);

// ---- versions ------------------------------------------------------------------------------

// A version of the journal's format, named by its header "HTJOURNAL <version>\n", and what it
// implies for the bytes after the header.
struct JournalFormat {
  int version = 0;
  bool volumeLine = false;  // the installation volume's line follows the header
  bool oldCrc = false;      // an 'R' record has the old file's CRC-32 field
  int highestFlags = 0;     // a record's flags digit goes from '0' to this
  bool stageToken = false;  // the volume line ends with the run's stage token (see stagedName)
  bool removals = false;    // 'X' and 'Z' records: files and emptied folders the install removes
};

// The version this build writes.
inline constexpr int kJournalVersion = 6;

// The versions this build reads, newest first: its own, and those that the updater's versions
// before wrote (an install they were stopped in is still undone).
inline constexpr JournalFormat kJournalFormats[] = {
    {6, true, true, 7, true, true},  // removed files ('X') and the folders they leave empty ('Z')
    {5, true, true, 7, true},        // the stage token that names the files beside their targets
    {4, true, true, 7},              // the volume line; the old file's CRC-32; flag 4 (a copy in the backup)
    {3, false, false, 3},            // no volume line, no old CRC-32; flag 2 (beside its target)
    {2, false, false, 1},            // the same with the read-only flag only
};

// Every header has the same length: one digit of version (the reader takes this many bytes to
// tell the version, so a version of two digits would need a header read otherwise).
inline constexpr size_t kJournalHeaderSize = 12;
static_assert([] {
  for (const JournalFormat& format : kJournalFormats) {
    if (format.version < 0 || format.version > 9) return false;
  }
  return kJournalFormats[0].version == kJournalVersion;
}());

// The header of `version`: "HTJOURNAL <version>\n".
std::string journalHeader(int version);

// The format whose header `header` (kJournalHeaderSize bytes) is; nullptr for a version this
// build doesn't read, or bytes that are no header at all.
const JournalFormat* journalFormatOf(std::string_view header);

// ---- framing -------------------------------------------------------------------------------

// The first byte of the journal's trailer, which starts no record.
inline constexpr char kTrailerMark = 'E';

// A record cut out of a journal's bytes by its framing.
struct RecordFrame {
  std::string_view text;      // its first text: kind, flags, fields and path, without the NUL
  std::string_view diskPath;  // an 'R' record's second text, without the NUL; empty otherwise
  std::string_view bytes;     // the whole record, its NUL bytes included
};

// What the bytes at a point of a journal after its header (and volume line) start with.
enum class Cut {
  Record,      // a whole record
  Trailer,     // the trailer (or what is left of it)
  Unfinished,  // a record whose end is not in the bytes yet
};

// Cuts what starts `bytes` (not empty): a record into `frame`, or tells the trailer or a record
// not yet whole.
Cut cutRecord(std::string_view bytes, RecordFrame& frame);

// Appends a record framed to `out`: its `text` (kind byte first) and a NUL byte, and for an 'R'
// record `diskPath` and a NUL byte.
void appendFramed(std::string& out, std::string_view text, std::string_view diskPath);

// ---- fields --------------------------------------------------------------------------------

// A record's first text, as the writer of kJournalVersion puts it: kind, flags, fields, path.
std::string recordText(const JournalRecord& record);
// The second text of an 'R' record: the old file's path on disk (`path` where none is known).
std::string_view recordDiskPath(const JournalRecord& record);

// Reads the record that `frame` holds, of a journal of `format`, into `record`; false when it is
// not one (a kind, flag or field that the version doesn't have, an old path on disk outside the
// installation folder). The record's path is not checked: see isInstallPath.
bool parseRecord(const RecordFrame& frame, const JournalFormat& format, JournalRecord& record);

// Whether `path` is a plain relative path inside the installation folder (no root, drive,
// stream, '..', device name or working folder of the updater): the same rules as a package
// entry's name, since a journal may name nothing that an extraction would not have made.
bool isInstallPath(const std::string& path);

}  // namespace ht::updater

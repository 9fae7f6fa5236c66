// The install journal's file: written the way a file that matters is written (a temporary file
// beside it, flushed, renamed over it, its folder flushed), and read back from start to end.
//
// On disk: the header of its version (see kJournalFormats); in version 4 the installation
// volume's line: 'V', '1' when its file ids last or '0', a space, its number
// (platform::VolumeInfo::number) in lower-case hex, a space, its identity
// (VolumeInfo::identity, or "-" when it has none), from version 5 a space and the run's stage
// token (16 lower-case hex digits, see stagedName), and a line break. Then the records (see
// journal_record.h). Last a trailer 'E', the number of records in decimal, a space, the CRC-32
// of the volume's line and all record bytes in 8 lower-case hex digits and a line break, and
// nothing after it. A journal without its exact header and trailer was not written whole (or by
// another version) and is never acted on.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "common/result.h"
#include "journal_record.h"
#include "platform/fs.h"

namespace ht::updater {

// The installation's volume as the journal's writer found it, which the records' ids are read
// against. The journals of the versions before don't say (`known` false).
struct JournalVolume {
  bool known = false;
  platform::VolumeInfo volume;
  std::string stageToken;  // the run's stage token (see stagedName); empty before version 5
};

// Writes a journal at `path` the way a file that matters is written: the records go to
// `<path>.tmp` as they come (nothing is held in memory), then finish() flushes it and renames
// it over `path`, and flushes the folder. Until finish() succeeds there is no journal at `path`;
// a failed finish() removes what it wrote, the temporary file or, when only the folder's flush
// failed, the journal at `path` (best effort: a leftover temporary file is replaced by the next
// journal). `volume` is the installation's; `stageToken` the run's (kStageTokenDigits lower-case
// hex digits).
class JournalWriter {
 public:
  static Result<JournalWriter> create(platform::FileSystem& fs, const std::string& path,
                                      const platform::VolumeInfo& volume, const std::string& stageToken);
  Status add(const JournalRecord& record);
  Status finish();
  // Gives up a journal that will not be finished: closes and deletes the temporary file
  // (best effort: a leftover is replaced by the next journal).
  void discard();

 private:
  JournalWriter(platform::FileSystem& fs, std::string path, std::unique_ptr<platform::File> file)
      : fs_(&fs), path_(std::move(path)), file_(std::move(file)) {}
  Status flushBuffer();
  Status store();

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
// path inside the installation folder (see isInstallPath). A journal that is cut short, has
// bytes after its trailer, a wrong count or CRC-32, or an unusable record fails with
// "<path>: <what is wrong>"; the records before that point have been visited, so check a
// journal with a visitor that does nothing before acting on it. With `volume`, the installation
// volume's line is put there before the first record is visited (a damaged one fails as
// "<path>: damaged volume line").
Status readJournal(platform::FileSystem& fs, const std::string& path,
                   const std::function<Status(const JournalRecord&)>& visit, JournalVolume* volume = nullptr);

// Where a record lies in its journal, as the reading found it.
struct RecordSpan {
  uint64_t offset = 0;     // of its first byte, from the journal's start
  std::string_view bytes;  // all of it, its NUL bytes included (for the visit's time only)
  uint32_t crc = 0;        // the CRC-32 of its bytes alone
};
using SpanVisit = std::function<Status(const JournalRecord&, const RecordSpan&)>;

// The reading of readJournal, from the start of the journal open as `file` (`path` names it in
// the failures; the file's position is not used): each record is handed with its span, and
// `format` gets the journal's format (nullptr until its header is read).
Status readJournalFile(platform::File& file, const std::string& path, const SpanVisit& visit, JournalVolume* volume,
                       const JournalFormat** format);

// Reads again record `number` (from 1) of a journal of `format` that the reading has checked:
// `bytes`, read from where its span was, must be exactly the record it found (`crc` the span's),
// whole and usable as that reading required. Otherwise fails as the reading does,
// "<path>: damaged record <number>": the journal changed since it was checked.
Status rereadRecord(std::string_view bytes, uint32_t crc, const JournalFormat& format, const std::string& path,
                    uint64_t number, JournalRecord& record);

}  // namespace ht::updater

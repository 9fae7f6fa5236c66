// The install journal: the list of every change an install is about to make to the installation
// folder, written whole before the first of them. It is what makes an install undoable after the
// updater was stopped at any point: the next run finds it and undoes what it names.
//
// On disk: records, each a kind byte ('R' a file replaced, 'C' a file created, 'D' a folder
// created), a byte '0' or '1' (the replaced file's read-only attribute), the path relative to the
// installation folder ('/' between names) and a NUL byte; then a trailer 'E', the number of
// records in decimal, a space, the CRC-32 of all record bytes in 8 lower-case hex digits and a
// line break, and nothing after it. A journal without its exact trailer was not written whole.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "common/result.h"
#include "platform/fs.h"

namespace ht::updater {

struct JournalRecord {
  enum class Kind : char { ReplaceFile = 'R', CreateFile = 'C', CreateFolder = 'D' };
  Kind kind = Kind::CreateFile;
  bool readOnly = false;  // ReplaceFile: the old file's read-only attribute
  std::string path;       // relative to the installation folder, '/' between names
};

// Writes a journal at `path` the way a file that matters is written: the records go to
// `<path>.tmp` as they come (nothing is held in memory), then finish() flushes it and renames
// it over `path`, and flushes the folder. Until finish() succeeds there is no journal at `path`;
// a failed finish() leaves the temporary file for discard().
class JournalWriter {
 public:
  static Result<JournalWriter> create(platform::FileSystem& fs, const std::string& path);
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
// before acting on it.
Status readJournal(platform::FileSystem& fs, const std::string& path,
                   const std::function<Status(const JournalRecord&)>& visit);

}  // namespace ht::updater

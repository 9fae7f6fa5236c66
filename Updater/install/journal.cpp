#include "journal.h"

#include <zlib.h>

#include <cstdio>

#include "common/paths.h"
#include "entry_name.h"

namespace ht::updater {
namespace {

constexpr size_t kPiece = 64 * 1024;

uint32_t crcOf(uint32_t crc, std::string_view bytes) {
  return static_cast<uint32_t>(::crc32(crc, reinterpret_cast<const Bytef*>(bytes.data()), static_cast<uInt>(bytes.size())));
}

std::string trailer(uint64_t count, uint32_t crc) {
  char hex[16];
  std::snprintf(hex, sizeof hex, "%08x", crc);
  std::string out(1, 'E');
  out += std::to_string(count);
  out += ' ';
  out += hex;
  out += '\n';
  return out;
}

// The same rules as a package entry's name, applied to a path relative to a stand-in folder:
// a journal may name nothing that an extraction would not have been allowed to make.
bool isInstallPath(const std::string& path) {
  if (path.empty()) return false;
  for (size_t start = 0;;) {
    const size_t end = path.find('/', start);
    const std::string_view seg = std::string_view(path).substr(start, end == std::string::npos ? std::string::npos : end - start);
    if (seg.empty() || seg == "." || seg == ".." || seg.find('\\') != std::string_view::npos) return false;
    if (end == std::string::npos) break;
    start = end + 1;
  }
  return isSafeEntryName("d", path, slashJoin({"d", path}));
}

}  // namespace

std::string journalTempPath(const std::string& path) { return path + ".tmp"; }

Result<JournalWriter> JournalWriter::create(platform::FileSystem& fs, const std::string& path) {
  const std::string temp = journalTempPath(path);
  // A temporary file left by a run stopped while writing it is of no use: it never became the
  // journal, so no change was made after it.
  (void)fs.removeFile(temp);
  auto file = fs.openWrite(temp, 0666);
  if (!file) return file.error();
  return JournalWriter(fs, path, std::move(*file));
}

Status JournalWriter::add(const JournalRecord& record) {
  const size_t start = buffer_.size();
  buffer_ += static_cast<char>(record.kind);
  buffer_ += record.readOnly ? '1' : '0';
  buffer_ += record.path;
  buffer_ += '\0';
  crc_ = crcOf(crc_, std::string_view(buffer_).substr(start));
  ++count_;
  return buffer_.size() >= kPiece ? flushBuffer() : Status::ok();
}

Status JournalWriter::flushBuffer() {
  Status written = file_->write(buffer_.data(), buffer_.size());
  buffer_.clear();
  return written;
}

Status JournalWriter::finish() {
  buffer_ += trailer(count_, crc_);
  if (Status st = flushBuffer(); !st) return st;
  if (Status st = file_->sync(); !st) return st;
  file_->close();
  const std::string temp = journalTempPath(path_);
  if (Status st = fs_->rename(temp, path_); !st) return st;
  return fs_->syncFolder(systemDir(path_));
}

void JournalWriter::discard() {
  file_->close();
  (void)fs_->removeFile(journalTempPath(path_));
}

Status readJournal(platform::FileSystem& fs, const std::string& path,
                   const std::function<Status(const JournalRecord&)>& visit) {
  auto file = fs.openRead(path);
  if (!file) return file.error();
  auto damaged = [&path](const std::string& what) { return Error(path + ": " + what); };

  std::string pending;  // bytes of a record not yet complete
  std::string piece(kPiece, '\0');
  uint64_t count = 0;
  uint32_t crc = 0;
  for (;;) {
    auto got = (*file)->read(piece.data(), piece.size());
    if (!got) return got.error();
    if (*got == 0) break;
    pending.append(piece.data(), *got);
    size_t pos = 0;
    while (pos < pending.size() && pending[pos] != 'E') {
      const size_t end = pending.find('\0', pos);
      if (end == std::string::npos) break;
      const std::string_view raw = std::string_view(pending).substr(pos, end + 1 - pos);
      JournalRecord record;
      const char kind = raw[0];
      if ((kind != 'R' && kind != 'C' && kind != 'D') || raw.size() < 3 || (raw[1] != '0' && raw[1] != '1')) {
        return damaged("damaged record " + std::to_string(count + 1));
      }
      record.kind = static_cast<JournalRecord::Kind>(kind);
      record.readOnly = raw[1] == '1';
      record.path.assign(raw.substr(2, raw.size() - 3));
      if (!isInstallPath(record.path)) return damaged("record " + std::to_string(count + 1) + " names a path outside the installation folder");
      crc = crcOf(crc, raw);
      ++count;
      if (Status st = visit(record); !st) return st;
      pos = end + 1;
    }
    pending.erase(0, pos);
    // Only the trailer may stay pending for long; a record never grows this large.
    if (pending.size() > 4 * kPiece) return damaged("damaged record " + std::to_string(count + 1));
  }
  if (pending != trailer(count, crc)) return damaged("not written whole");
  return Status::ok();
}

}  // namespace ht::updater

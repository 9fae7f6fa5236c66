#include "journal_file.h"

#include <zlib.h>

#include <cstdio>

#include "common/paths.h"
#include "entry_name.h"

namespace ht::updater {
namespace {

constexpr size_t kPiece = 64 * 1024;
// A volume line is far shorter: 'V', a digit, a 64-bit number and an identity of at most 64
// hex digits, and a stage token of 16.
constexpr size_t kLongestVolumeLine = 128;
// Only the trailer may stay unfinished for long; a record never grows this large.
constexpr size_t kLongestPending = 4 * kPiece;

uint32_t crcOf(uint32_t crc, std::string_view bytes) {
  return static_cast<uint32_t>(
      ::crc32(crc, reinterpret_cast<const Bytef*>(bytes.data()), static_cast<uInt>(bytes.size())));
}

std::string trailer(uint64_t count, uint32_t crc) {
  char hex[16];
  std::snprintf(hex, sizeof hex, "%08x", crc);
  std::string out(1, kTrailerMark);
  out += std::to_string(count);
  out += ' ';
  out += hex;
  out += '\n';
  return out;
}

std::string volumeLine(const platform::VolumeInfo& volume, const std::string& stageToken) {
  char number[20];
  std::snprintf(number, sizeof number, "%llx", static_cast<unsigned long long>(volume.number));
  std::string out = volume.idsLast ? "V1 " : "V0 ";
  out += number;
  out += ' ';
  out += volume.identity.empty() ? "-" : volume.identity;
  out += ' ';
  out += stageToken;
  out += '\n';
  return out;
}

bool isLowerHex(std::string_view text) {
  for (char c : text) {
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  }
  return !text.empty();
}

// Parses a volume line without its line break, of a journal of `format`; false when it is not one.
bool parseVolumeLine(std::string_view line, const JournalFormat& format, JournalVolume& read) {
  if (format.stageToken) {
    const size_t last = line.rfind(' ');
    if (last == std::string_view::npos) return false;
    const std::string_view token = line.substr(last + 1);
    if (token.size() != kStageTokenDigits || !isLowerHex(token)) return false;
    read.stageToken = std::string(token);
    line = line.substr(0, last);
  }
  platform::VolumeInfo& out = read.volume;
  if (line.size() < 6 || line[0] != 'V' || (line[1] != '0' && line[1] != '1') || line[2] != ' ') return false;
  const size_t space = line.find(' ', 3);
  if (space == std::string_view::npos) return false;
  const std::string_view number = line.substr(3, space - 3);
  const std::string_view identity = line.substr(space + 1);
  if (!isLowerHex(number) || number.size() > 16) return false;
  if (identity != "-" && (!isLowerHex(identity) || identity.size() > 64)) return false;
  out.idsLast = line[1] == '1';
  out.number = std::stoull(std::string(number), nullptr, 16);
  out.identity = identity == "-" ? "" : std::string(identity);
  return true;
}

Error damagedRecord(const std::string& path, uint64_t number) {
  return Error(path + ": damaged record " + std::to_string(number));
}

// The record that `frame` holds, record `number` of a journal of `format`, checked as each of a
// journal's records is: fields of that version, a path inside the installation folder.
Status recordOf(const RecordFrame& frame, const JournalFormat& format, const std::string& path, uint64_t number,
                JournalRecord& record) {
  if (!parseRecord(frame, format, record)) return damagedRecord(path, number);
  if (!isInstallPath(record.path)) {
    return Error(path + ": record " + std::to_string(number) + " names a path outside the installation folder");
  }
  return Status::ok();
}

// Reads a journal's bytes as they come, piece by piece: its header, its volume line, then each
// record as soon as it is whole; what is left at the end must be the trailer.
class JournalReader {
 public:
  JournalReader(const std::string& path, const SpanVisit& visit, JournalVolume* volume)
      : path_(path), visit_(visit), volume_(volume) {}

  // The journal's format, once its header is read.
  const JournalFormat* format() const { return format_; }

  Status take(std::string_view piece) {
    pending_.append(piece);
    size_t pos = 0;
    if (format_ == nullptr) {
      if (pending_.size() < kJournalHeaderSize) return Status::ok();
      format_ = journalFormatOf(std::string_view(pending_).substr(0, kJournalHeaderSize));
      if (format_ == nullptr) return damaged("not a journal of this updater");
      pos = kJournalHeaderSize;
      volumeRead_ = !format_->volumeLine;
    }
    if (!volumeRead_) {
      if (Status st = readVolumeLine(pos); !st || !volumeRead_) return st;
    }
    if (Status st = readRecords(pos); !st) return st;
    drop(pos);
    if (pending_.size() > kLongestPending) return damagedRecord(path_, count_ + 1);
    return Status::ok();
  }

  Status end() const {
    if (format_ == nullptr || !volumeRead_ || pending_ != trailer(count_, crc_)) return damaged("not written whole");
    return Status::ok();
  }

 private:
  Error damaged(const std::string& what) const { return Error(path_ + ": " + what); }

  // Lets go of the first `n` bytes pending, read.
  void drop(size_t n) {
    pending_.erase(0, n);
    start_ += n;
  }

  // Reads the volume line at `pos` once it is whole (volumeRead_), and moves `pos` past it.
  Status readVolumeLine(size_t& pos) {
    const size_t end = pending_.find('\n', pos);
    if (end == std::string::npos) {
      if (pending_.size() - pos > kLongestVolumeLine) return damaged("damaged volume line");
      drop(pos);
      pos = 0;
      return Status::ok();
    }
    JournalVolume read;
    read.known = true;
    if (!parseVolumeLine(std::string_view(pending_).substr(pos, end - pos), *format_, read)) {
      return damaged("damaged volume line");
    }
    if (volume_ != nullptr) *volume_ = read;
    crc_ = crcOf(crc_, std::string_view(pending_).substr(pos, end + 1 - pos));
    volumeRead_ = true;
    pos = end + 1;
    return Status::ok();
  }

  // Visits each whole record from `pos` on, and moves `pos` past them.
  Status readRecords(size_t& pos) {
    RecordFrame frame;
    while (pos < pending_.size() && cutRecord(std::string_view(pending_).substr(pos), frame) == Cut::Record) {
      JournalRecord record;
      if (Status st = recordOf(frame, *format_, path_, count_ + 1, record); !st) return st;
      crc_ = crcOf(crc_, frame.bytes);
      ++count_;
      const RecordSpan span{start_ + pos, frame.bytes, crcOf(0, frame.bytes)};
      if (Status st = visit_(record, span); !st) return st;
      pos += frame.bytes.size();
    }
    return Status::ok();
  }

  const std::string& path_;
  const SpanVisit& visit_;
  JournalVolume* volume_;
  std::string pending_;                    // bytes not yet read: a record, the volume line or the trailer unfinished
  uint64_t start_ = 0;                     // where pending_ starts in the journal
  const JournalFormat* format_ = nullptr;  // nullptr until the header is read
  bool volumeRead_ = false;
  uint64_t count_ = 0;
  uint32_t crc_ = 0;
};

}  // namespace

std::string journalTempPath(const std::string& path) {
  return path + ".tmp";
}

Result<JournalWriter> JournalWriter::create(platform::FileSystem& fs, const std::string& path,
                                            const platform::VolumeInfo& volume, const std::string& stageToken) {
  const std::string temp = journalTempPath(path);
  // A temporary file left by a run stopped while writing it is of no use: it never became the
  // journal, so no change was made after it.
  (void)fs.removeFile(temp);
  auto file = fs.openWrite(temp, 0666);
  if (!file) return file.error();
  JournalWriter writer(fs, path, std::move(*file));
  const std::string line = volumeLine(volume, stageToken);
  writer.buffer_ = journalHeader(kJournalVersion) + line;
  writer.crc_ = crcOf(0, line);
  return writer;
}

Status JournalWriter::add(const JournalRecord& record) {
  const size_t start = buffer_.size();
  appendFramed(buffer_, recordText(record), recordDiskPath(record));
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
  Status stored = flushBuffer();
  if (stored) stored = file_->sync();
  file_->close();
  const std::string temp = journalTempPath(path_);
  if (stored) stored = fs_->rename(temp, path_);
  if (!stored) {
    (void)fs_->removeFile(temp);
    return stored;
  }
  Status flushed = fs_->syncFolder(systemDir(path_));
  // The journal has its name but may not be on the disk with it. No change was made after it
  // yet, so it goes as its temporary file would have: a failed finish leaves no journal.
  if (!flushed) (void)fs_->removeFile(path_);
  return flushed;
}

void JournalWriter::discard() {
  file_->close();
  (void)fs_->removeFile(journalTempPath(path_));
}

Status readJournal(platform::FileSystem& fs, const std::string& path,
                   const std::function<Status(const JournalRecord&)>& visit, JournalVolume* volume) {
  auto file = fs.openRead(path);
  if (!file) return file.error();
  return readJournalFile(
      **file, path, [&visit](const JournalRecord& record, const RecordSpan&) { return visit(record); }, volume,
      nullptr);
}

Status readJournalFile(platform::File& file, const std::string& path, const SpanVisit& visit, JournalVolume* volume,
                       const JournalFormat** format) {
  if (volume != nullptr) *volume = JournalVolume{};
  JournalReader reader(path, visit, volume);
  std::string piece(kPiece, '\0');
  for (uint64_t at = 0;;) {
    auto got = file.readAt(piece.data(), piece.size(), at);
    if (!got) return got.error();
    if (*got == 0) break;
    at += *got;
    Status taken = reader.take(std::string_view(piece.data(), *got));
    if (format != nullptr) *format = reader.format();
    if (!taken) return taken;
  }
  return reader.end();
}

Status rereadRecord(std::string_view bytes, uint32_t crc, const JournalFormat& format, const std::string& path,
                    uint64_t number, JournalRecord& record) {
  RecordFrame frame;
  if (bytes.empty() || cutRecord(bytes, frame) != Cut::Record || frame.bytes.size() != bytes.size() ||
      crcOf(0, bytes) != crc) {
    return damagedRecord(path, number);
  }
  return recordOf(frame, format, path, number, record);
}

}  // namespace ht::updater

/*
 * Keeps a list of install changes on disk as a header, a volume line, records with NUL-ended paths
 * and a trailer holding the record count and a running CRC-32. The writer gathers records in
 * memory and writes them to a temporary file, which finish() renames to the journal's name; a run
 * that gives up calls discard() instead. readJournal takes the file in pieces, cuts out and parses
 * each record and hands it to the visitor at once. The trailer is compared only at the end, so a
 * visitor should just collect records, and nothing may act on them until readJournal has returned
 * ok.
 */
#include "journal.h"

#include <zlib.h>

#include <algorithm>
#include <cstdio>

#include "common/paths.h"
#include "entry_name.h"

namespace ht::updater {
namespace {

// Both the size of one read and the buffer size at which the writer flushes.
constexpr size_t kPiece = 64 * 1024;
constexpr std::string_view kHeader = "HTJOURNAL 4\n";
// The versions before: no volume line and no old crc; version 2 has no flag 2 either. Every
// header has the same length.
constexpr std::string_view kHeader3 = "HTJOURNAL 3\n";
// Equal length lets readJournal cut one slice of the file and compare it with each known header.
constexpr std::string_view kHeader2 = "HTJOURNAL 2\n";
// A volume line is far shorter: 'V', a digit, a 64-bit number and an identity of at most 64
// hex digits.
constexpr size_t kLongestVolumeLine = 96;

// Takes the checksum so far and continues it, so summing record by record gives the same value as
// summing the bytes in one go. That is why the writer and the reader may split the file
// differently.
uint32_t crcOf(uint32_t crc, std::string_view bytes) {
  return static_cast<uint32_t>(
      ::crc32(crc, reinterpret_cast<const Bytef*>(bytes.data()), static_cast<uInt>(bytes.size())));
}

// For 3 records and a checksum of 0x1a2b this gives "E3 00001a2b" and a line break. The reader
// builds the same text from its own count and checksum and compares bytes, so a change of format
// here changes what it accepts.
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
    const std::string_view seg =
        std::string_view(path).substr(start, end == std::string::npos ? std::string::npos : end - start);
    // An empty segment comes from a leading, doubled or trailing slash: "a/" gives "a" and then
    // "", and is refused.
    if (seg.empty() || seg == "." || seg == ".." || seg.find('\\') != std::string_view::npos) return false;
    if (end == std::string::npos) break;
    start = end + 1;
  }
  return isSafeEntryName("d", path, slashJoin({"d", path}));
}

std::string hex(uint64_t v) {
  char text[20];
  std::snprintf(text, sizeof text, "%llx", static_cast<unsigned long long>(v));
  return text;
}

// The space ends the field rather than separating two, so the last field before a path has one
// too; FieldReader::next depends on it.
void addField(std::string& out, const std::string& field) {
  out += field;
  out += ' ';
}

// Writes "volume.index" in hex. With a high half the low one is padded to 16 digits, or the reader
// could not tell where the halves meet: volume 1f, high 2, low ab becomes "1f.200000000000000ab".
void addId(std::string& out, const platform::FileId& id) {
  std::string index = hex(id.index);
  if (id.indexHigh != 0) {
    char low[20];
    std::snprintf(low, sizeof low, "%016llx", static_cast<unsigned long long>(id.index));
    index = hex(id.indexHigh) + low;
  }
  addField(out, hex(id.volume) + "." + index);
}

// An unknown checksum is written as "-", so that it can't be taken for a real one of zero. A known
// one has a fixed width of eight digits, which FieldReader::crc checks by the place of the space
// after it.
void addCrc(std::string& out, bool known, uint32_t crc) {
  if (!known) {
    addField(out, "-");
    return;
  }
  char text[16];
  std::snprintf(text, sizeof text, "%08x", crc);
  addField(out, text);
}

void addNewFile(std::string& out, const JournalRecord& record) {
  addId(out, record.newId);
  addField(out, std::to_string(record.newFile.size));
  addCrc(out, record.newFile.crcKnown, record.newFile.crc);
}

// The identity is the last thing on the line, so an empty one is written as "-" to keep the field
// from vanishing.
std::string volumeLine(const platform::VolumeInfo& volume) {
  std::string out = volume.idsLast ? "V1 " : "V0 ";
  out += hex(volume.number);
  out += ' ';
  out += volume.identity.empty() ? "-" : volume.identity;
  out += '\n';
  return out;
}

bool isLowerHex(std::string_view text) {
  for (char c : text) {
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  }
  return !text.empty();
}

// Parses a volume line without its line break; false when it is not one.
bool parseVolumeLine(std::string_view line, platform::VolumeInfo& out) {
  // The shortest valid line, such as "V1 0 -", has six characters.
  if (line.size() < 6 || line[0] != 'V' || (line[1] != '0' && line[1] != '1') || line[2] != ' ') return false;
  const size_t space = line.find(' ', 3);
  if (space == std::string_view::npos) return false;
  const std::string_view number = line.substr(3, space - 3);
  const std::string_view identity = line.substr(space + 1);
  // These checks must come before std::stoull, which throws on a value too large and accepts
  // signs, blanks and "0x". Sixteen hex digits just fill 64 bits.
  if (!isLowerHex(number) || number.size() > 16) return false;
  if (identity != "-" && (!isLowerHex(identity) || identity.size() > 64)) return false;
  out.idsLast = line[1] == '1';
  out.number = std::stoull(std::string(number), nullptr, 16);
  out.identity = identity == "-" ? "" : std::string(identity);
  return true;
}

// Reads the fields of one record, each ended by a space, from `raw` at `pos`.
class FieldReader {
 public:
  FieldReader(std::string_view raw, size_t pos) : raw_(raw), pos_(pos) {}
  size_t pos() const { return pos_; }

  // Leaves `out` alone on failure, though the position may already have moved past the field.
  // Signs, capitals and an empty field are refused.
  bool number(uint64_t& out, int base) {
    std::string_view field;
    if (!next(field) || field.empty() || field.size() > 20) return false;
    uint64_t value = 0;
    for (char c : field) {
      int digit = -1;
      if (c >= '0' && c <= '9') digit = c - '0';
      if (base == 16 && c >= 'a' && c <= 'f') digit = c - 'a' + 10;
      if (digit < 0 || digit >= base) return false;
      // Tests for overflow before multiplying. In base 10, with 1844674407370955161 read so far, a
      // next digit of 5 gives the largest 64-bit value and passes, while a 6 is refused.
      if (value > (UINT64_MAX - static_cast<uint64_t>(digit)) / static_cast<uint64_t>(base)) return false;
      value = value * static_cast<uint64_t>(base) + static_cast<uint64_t>(digit);
    }
    out = value;
    return true;
  }

  bool id(platform::FileId& out) {
    const size_t end = raw_.find(' ', pos_);
    const size_t dot = raw_.find('.', pos_);
    // A dot after the space belongs to a later field or to the path, not to this id.
    if (end == std::string_view::npos || dot == std::string_view::npos || dot > end) return false;
    const std::string_view index = raw_.substr(dot + 1, end - dot - 1);
    // Up to 16 digits: a 64-bit index; more: a 128-bit one, its low half in the last 16.
    const size_t lowDigits = std::min<size_t>(index.size(), 16);
    const std::string_view high = index.substr(0, index.size() - lowDigits);
    // The writer never puts a leading zero in the high half, so an index has one spelling there.
    if (index.size() > 32 || (!high.empty() && high[0] == '0')) return false;
    // Each part gets a reader of its own with a space added, because number() needs that space to
    // find the field's end.
    FieldReader volume(std::string(raw_.substr(pos_, dot - pos_)) + " ", 0);
    FieldReader low(std::string(index.substr(index.size() - lowDigits)) + " ", 0);
    FieldReader upper(std::string(high.empty() ? "0" : high) + " ", 0);
    if (!volume.number(out.volume, 16) || !low.number(out.index, 16) || !upper.number(out.indexHigh, 16)) return false;
    pos_ = end + 1;
    return true;
  }

  bool crc(uint32_t& out, bool& known) {
    if (raw_.substr(pos_, 2) == "- ") {
      pos_ += 2;
      known = false;
      return true;
    }
    uint64_t value = 0;
    // The length is tested first, since raw_[pos_ + 8] would otherwise reach past the end of the
    // view.
    if (raw_.substr(pos_, 9).size() != 9 || raw_[pos_ + 8] != ' ' || !number(value, 16) || value > UINT32_MAX) {
      return false;
    }
    out = static_cast<uint32_t>(value);
    known = true;
    return true;
  }

  bool newFile(PackageFile& out) { return number(out.size, 10) && crc(out.crc, out.crcKnown); }

 private:
  // Used for the parts of an id, whose text is a temporary string. raw_ views owned_, so owned_
  // must stay declared before raw_, and a reader made this way must not be copied or moved.
  FieldReader(std::string owned, size_t pos) : owned_(std::move(owned)), raw_(owned_), pos_(pos) {}
  bool next(std::string_view& field) {
    const size_t end = raw_.find(' ', pos_);
    if (end == std::string_view::npos) return false;
    field = raw_.substr(pos_, end - pos_);
    pos_ = end + 1;
    return true;
  }

  std::string owned_;
  std::string_view raw_;
  size_t pos_;
};

// Parses one whole record (its NUL bytes included) of a journal of `version`; false when it is
// not one.
bool parseRecord(std::string_view raw, JournalRecord& record, int version) {
  // `raw` must not be empty; readJournal passes at least the closing NUL.
  const char kind = raw[0];
  // The flags are added into one digit: 5 means read-only (1) and copied (4). Version 3 stops at
  // 3, so a 5 is damage there.
  const char highest = version == 2 ? '1' : version == 3 ? '3' : '7';
  if ((kind != 'R' && kind != 'C' && kind != 'D') || raw.size() < 4 || raw[1] < '0' || raw[1] > highest ||
      raw[2] != ' ') {
    return false;
  }
  const int flags = raw[1] - '0';
  record.kind = static_cast<JournalRecord::Kind>(kind);
  record.readOnly = (flags & 1) != 0;
  record.beside = (flags & 2) != 0;
  record.copied = (flags & 4) != 0;
  if (record.beside && kind == 'D') return false;
  // A copy in the backup is kept only of a replaced file in update/'s own volume.
  if (record.copied && (kind != 'R' || record.beside)) return false;
  FieldReader fields(raw, 3);
  // The fields are read in the order JournalWriter::add writes them; change both together.
  if (kind == 'R' && !(fields.id(record.oldId) && fields.number(record.oldSize, 10))) return false;
  if (kind == 'R' && version >= 4 && !fields.crc(record.oldCrc, record.oldCrcKnown)) return false;
  if (kind != 'D' && !(fields.id(record.newId) && fields.newFile(record.newFile))) return false;
  // The fields before this point accept no NUL, so the first one found from here ends the path.
  const size_t pathEnd = raw.find('\0', fields.pos());
  record.path.assign(raw.substr(fields.pos(), pathEnd - fields.pos()));
  if (kind == 'R') {
    // Drops the NUL between the two names and the one at the end. An empty name is refused below;
    // the writer puts `path` there when it has no disk spelling.
    record.diskPath.assign(raw.substr(pathEnd + 1, raw.size() - pathEnd - 2));
    if (!isInstallPath(record.diskPath)) return false;
  } else if (pathEnd + 1 != raw.size()) {
    return false;
  }
  return true;
}

}  // namespace

// The temporary file lies in the journal's own folder, so that finish() can put it in place with a
// rename.
std::string journalTempPath(const std::string& path) {
  return path + ".tmp";
}

Result<JournalWriter> JournalWriter::create(platform::FileSystem& fs, const std::string& path,
                                            const platform::VolumeInfo& volume) {
  const std::string temp = journalTempPath(path);
  // A temporary file left by a run stopped while writing it is of no use: it never became the
  // journal, so no change was made after it.
  (void)fs.removeFile(temp);
  auto file = fs.openWrite(temp, 0666);
  if (!file) return file.error();
  JournalWriter writer(fs, path, std::move(*file));
  const std::string line = volumeLine(volume);
  writer.buffer_ = std::string(kHeader) + line;
  // The header stays outside the checksum; readJournal likewise starts summing after it.
  writer.crc_ = crcOf(0, line);
  return writer;
}

Status JournalWriter::add(const JournalRecord& record) {
  // The buffer may still hold earlier records that are already summed, so only the bytes from here
  // on go into the checksum.
  const size_t start = buffer_.size();
  buffer_ += static_cast<char>(record.kind);
  buffer_ += static_cast<char>('0' + (record.readOnly ? 1 : 0) + (record.beside ? 2 : 0) + (record.copied ? 4 : 0));
  buffer_ += ' ';
  if (record.kind == JournalRecord::Kind::ReplaceFile) {
    addId(buffer_, record.oldId);
    addField(buffer_, std::to_string(record.oldSize));
    addCrc(buffer_, record.oldCrcKnown, record.oldCrc);
  }
  if (record.kind != JournalRecord::Kind::CreateFolder) addNewFile(buffer_, record);
  buffer_ += record.path;
  buffer_ += '\0';
  if (record.kind == JournalRecord::Kind::ReplaceFile) {
    buffer_ += record.diskPath.empty() ? record.path : record.diskPath;
    buffer_ += '\0';
  }
  crc_ = crcOf(crc_, std::string_view(buffer_).substr(start));
  ++count_;
  return buffer_.size() >= kPiece ? flushBuffer() : Status::ok();
}

// Empties the buffer even when the write fails. Those bytes are then gone, so a failed add() must
// be followed by discard(), not finish().
Status JournalWriter::flushBuffer() {
  Status written = file_->write(buffer_.data(), buffer_.size());
  buffer_.clear();
  return written;
}

Status JournalWriter::finish() {
  buffer_ += trailer(count_, crc_);
  if (Status st = flushBuffer(); !st) return st;
  // The content must reach the disk before the rename, or a power cut could leave the journal's
  // name on a file with missing bytes. Flushing the folder afterwards makes the rename itself
  // last; if that flush fails, the error is returned with the journal already under its name.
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
                   const std::function<Status(const JournalRecord&)>& visit, JournalVolume* volume) {
  auto file = fs.openRead(path);
  if (!file) return file.error();
  auto damaged = [&path](const std::string& what) { return Error(path + ": " + what); };

  std::string pending;  // bytes of a record not yet complete
  std::string piece(kPiece, '\0');
  uint64_t count = 0;
  uint32_t crc = 0;
  int version = 0;  // 0 until the header is read
  bool volumeRead = false;
  // Stays in this default state for versions 2 and 3, which have no volume line.
  if (volume != nullptr) *volume = JournalVolume{};
  for (;;) {
    auto got = (*file)->read(piece.data(), piece.size());
    if (!got) return got.error();
    if (*got == 0) break;
    pending.append(piece.data(), *got);
    size_t pos = 0;
    if (version == 0) {
      if (pending.size() < kHeader.size()) continue;
      const std::string_view header = std::string_view(pending).substr(0, kHeader.size());
      version = header == kHeader ? 4 : header == kHeader3 ? 3 : header == kHeader2 ? 2 : -1;
      if (version < 0) return damaged("not a journal of this updater");
      pos = kHeader.size();
      volumeRead = version < 4;
    }
    if (!volumeRead) {
      const size_t end = pending.find('\n', pos);
      if (end == std::string::npos) {
        if (pending.size() - pos > kLongestVolumeLine) return damaged("damaged volume line");
        // The header must go now: the next round starts at position 0 with the version already
        // known, and would take the header for the volume line.
        pending.erase(0, pos);
        continue;
      }
      platform::VolumeInfo read;
      if (!parseVolumeLine(std::string_view(pending).substr(pos, end - pos), read)) {
        return damaged("damaged volume line");
      }
      if (volume != nullptr) *volume = JournalVolume{true, read};
      crc = crcOf(crc, std::string_view(pending).substr(pos, end + 1 - pos));
      volumeRead = true;
      pos = end + 1;
    }
    while (pos < pending.size() && pending[pos] != 'E') {
      size_t end = pending.find('\0', pos);
      // A replaced file's record holds two names, so it ends at its second NUL. When that has not
      // arrived yet, the loop stops and the part waits in `pending` for the next piece.
      if (end != std::string::npos && pending[pos] == 'R') end = pending.find('\0', end + 1);
      if (end == std::string::npos) break;
      const std::string_view raw = std::string_view(pending).substr(pos, end + 1 - pos);
      JournalRecord record;
      if (!parseRecord(raw, record, version)) return damaged("damaged record " + std::to_string(count + 1));
      if (!isInstallPath(record.path))
        return damaged("record " + std::to_string(count + 1) + " names a path outside the installation folder");
      crc = crcOf(crc, raw);
      ++count;
      // An error from the visitor ends the reading and is returned as it is.
      if (Status st = visit(record); !st) return st;
      pos = end + 1;
    }
    pending.erase(0, pos);
    // Only the trailer may stay pending for long; a record never grows this large.
    if (pending.size() > 4 * kPiece) return damaged("damaged record " + std::to_string(count + 1));
  }
  // What is left must be exactly the trailer. A file cut off in the header, in the volume line or
  // inside a record fails here, and so do bytes after the trailer; a journal with no records
  // passes with a count of 0.
  if (version <= 0 || !volumeRead || pending != trailer(count, crc)) return damaged("not written whole");
  return Status::ok();
}

}  // namespace ht::updater

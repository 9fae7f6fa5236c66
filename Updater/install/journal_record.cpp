/*
 * Turns records of the install journal into bytes and back. For writing, recordText builds kind,
 * flags, fields and path, recordDiskPath gives the second text, and appendFramed ends each text
 * with a NUL byte. For reading, journalFormatOf picks the format from the header, cutRecord cuts
 * one record off the front of the bytes, and parseRecord reads the fields that format has. No
 * field carries a name, so writer and reader must keep the same field order.
 */
#include "journal_record.h"

#include <algorithm>
#include <cstdio>

#include "common/paths.h"
#include "entry_name.h"

namespace ht::updater {
namespace {

// The space belongs to the word: its 10 characters, one version digit and the newline make up the
// 12 bytes of kJournalHeaderSize.
constexpr std::string_view kHeaderWord = "HTJOURNAL ";

// How many NUL-ended texts a record has: a replaced or removed file's names its old file on disk
// too. The one rule of where a record ends, for the writer and the reader alike.
int textsOf(char kind) {
  return kind == static_cast<char>(JournalRecord::Kind::ReplaceFile) ||
                 kind == static_cast<char>(JournalRecord::Kind::RemoveFile)
             ? 2
             : 1;
}

std::string hex(uint64_t v) {
  char text[20];
  std::snprintf(text, sizeof text, "%llx", static_cast<unsigned long long>(v));
  return text;
}

void addField(std::string& out, const std::string& field) {
  out += field;
  out += ' ';
}

void addId(std::string& out, const platform::FileId& id) {
  std::string index = hex(id.index);
  // The low half is padded to 16 digits so that the reader can split the number from its end: high
  // 1 and low 0xab give "1" followed by "00000000000000ab", where an unpadded "1ab" would read
  // back as a plain 64-bit index.
  if (id.indexHigh != 0) {
    char low[20];
    std::snprintf(low, sizeof low, "%016llx", static_cast<unsigned long long>(id.index));
    index = hex(id.indexHigh) + low;
  }
  addField(out, hex(id.volume) + "." + index);
}

void addCrc(std::string& out, bool known, uint32_t crc) {
  // An unknown CRC still takes up a field, so the fields after it keep their places.
  if (!known) {
    addField(out, "-");
    return;
  }
  char text[16];
  std::snprintf(text, sizeof text, "%08x", crc);
  addField(out, text);
}

// Reads the fields of one record, each ended by a space, from `raw` at `pos`.
class FieldReader {
 public:
  FieldReader(std::string_view raw, size_t pos) : raw_(raw), pos_(pos) {}
  size_t pos() const { return pos_; }

  // Reads one unsigned number in lower-case digits of `base`. `out` is set only on success, but
  // pos_ may already have moved past a field that fails, so a caller gives up on the record then.
  bool number(uint64_t& out, int base) {
    std::string_view field;
    if (!next(field) || field.empty() || field.size() > 20) return false;
    uint64_t value = 0;
    for (char c : field) {
      int digit = -1;
      if (c >= '0' && c <= '9') digit = c - '0';
      if (base == 16 && c >= 'a' && c <= 'f') digit = c - 'a' + 10;
      if (digit < 0 || digit >= base) return false;
      // Tests for overflow before multiplying. In base 10, after 1844674407370955161 a last digit
      // of 5 still fits (it gives UINT64_MAX), while a 6 makes the limit 1844674407370955160 and
      // the number is refused.
      if (value > (UINT64_MAX - static_cast<uint64_t>(digit)) / static_cast<uint64_t>(base)) return false;
      value = value * static_cast<uint64_t>(base) + static_cast<uint64_t>(digit);
    }
    out = value;
    return true;
  }

  bool id(platform::FileId& out) {
    const size_t end = raw_.find(' ', pos_);
    const size_t dot = raw_.find('.', pos_);
    // The dot is searched for in all the remaining text, so one found after the closing space
    // belongs to a later field or the path, not to this id.
    if (end == std::string_view::npos || dot == std::string_view::npos || dot > end) return false;
    const std::string_view index = raw_.substr(dot + 1, end - dot - 1);
    // Up to 16 digits: a 64-bit index; more: a 128-bit one, its low half in the last 16.
    const size_t lowDigits = std::min<size_t>(index.size(), 16);
    const std::string_view high = index.substr(0, index.size() - lowDigits);
    // The writer puts a high half only when it is not zero and without leading zeros, so one that
    // starts with '0' is refused.
    if (index.size() > 32 || (!high.empty() && high[0] == '0')) return false;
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
    if (raw_.substr(pos_, 9).size() != 9 || raw_[pos_ + 8] != ' ' || !number(value, 16) || value > UINT32_MAX) {
      return false;
    }
    out = static_cast<uint32_t>(value);
    known = true;
    return true;
  }

  bool newFile(PackageFile& out) { return number(out.size, 10) && crc(out.crc, out.crcKnown); }

 private:
  // Owns its text, for the parts of an id, which need a space added before next() can find their
  // end. owned_ must stay declared before raw_: members are initialised in declaration order, and
  // raw_ is a view of owned_.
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

// Reads the kind and flags that start a record's text; false when the journal's version has
// no such kind or flags, or they don't go together.
bool parseKindAndFlags(std::string_view text, const JournalFormat& format, JournalRecord& record) {
  const char kind = text.empty() ? '\0' : text[0];
  const bool known = kind == 'R' || kind == 'C' || kind == 'D' || ((kind == 'X' || kind == 'Z') && format.removals);
  // The shortest start is kind, flags digit and space, which is why parseRecord reads the fields
  // from position 3. The digit's upper bound comes from the format: version 3 takes '0' to '3', so
  // flag 4 is refused there.
  if (!known || text.size() < 3 || text[1] < '0' || text[1] > '0' + format.highestFlags || text[2] != ' ') {
    return false;
  }
  const int flags = text[1] - '0';
  record.kind = static_cast<JournalRecord::Kind>(kind);
  record.readOnly = (flags & 1) != 0;
  record.beside = (flags & 2) != 0;
  record.copied = (flags & 4) != 0;
  if (kind == 'Z' && flags != 0) return false;
  if (record.beside && kind == 'D') return false;
  // A copy in the backup is kept only of a replaced file in update/'s own volume.
  return !(record.copied && (kind != 'R' || record.beside));
}

}  // namespace

std::string journalHeader(int version) {
  return std::string(kHeaderWord) + std::to_string(version) + "\n";
}

// The whole header must match, newline included. The pointer leads into the constant table, so it
// stays valid for the program's life and LoadedJournal can keep it.
const JournalFormat* journalFormatOf(std::string_view header) {
  for (const JournalFormat& format : kJournalFormats) {
    if (header == journalHeader(format.version)) return &format;
  }
  return nullptr;
}

// `bytes` must not be empty, as its first byte is read at once. The frame's views point into
// `bytes` and last only as long as that buffer; `frame` is set only for Cut::Record.
Cut cutRecord(std::string_view bytes, RecordFrame& frame) {
  if (bytes[0] == kTrailerMark) return Cut::Trailer;
  size_t end = bytes.find('\0');
  const size_t textEnd = end;
  // For a kind with two texts the record ends at the second NUL. If only the first is there, the
  // record counts as unfinished.
  if (end != std::string_view::npos && textsOf(bytes[0]) == 2) end = bytes.find('\0', end + 1);
  if (end == std::string_view::npos) return Cut::Unfinished;
  frame.text = bytes.substr(0, textEnd);
  frame.diskPath = textEnd == end ? std::string_view() : bytes.substr(textEnd + 1, end - textEnd - 1);
  frame.bytes = bytes.substr(0, end + 1);
  return Cut::Record;
}

// The counterpart of cutRecord: both ask textsOf about the first byte, so a change of the rule
// there moves both. `diskPath` is ignored for kinds with one text.
void appendFramed(std::string& out, std::string_view text, std::string_view diskPath) {
  out += text;
  out += '\0';
  if (!text.empty() && textsOf(text[0]) == 2) {
    out += diskPath;
    out += '\0';
  }
}

std::string recordText(const JournalRecord& record) {
  std::string out;
  out += static_cast<char>(record.kind);
  // The flags add up to one digit: read-only (1) with a copy in the backup (4) gives '5'.
  out += static_cast<char>('0' + (record.readOnly ? 1 : 0) + (record.beside ? 2 : 0) + (record.copied ? 4 : 0));
  out += ' ';
  if (record.kind == JournalRecord::Kind::ReplaceFile || record.kind == JournalRecord::Kind::RemoveFile) {
    addId(out, record.oldId);
    addField(out, std::to_string(record.oldSize));
    addCrc(out, record.oldCrcKnown, record.oldCrc);
  }
  if (record.kind == JournalRecord::Kind::CreateFile || record.kind == JournalRecord::Kind::ReplaceFile) {
    addId(out, record.newId);
    addField(out, std::to_string(record.newFile.size));
    addCrc(out, record.newFile.crcKnown, record.newFile.crc);
  }
  // The path comes last and without a closing space: it runs to the end of the text, so it may
  // hold spaces itself.
  out += record.path;
  return out;
}

// The view points into `record`, which must outlive it.
std::string_view recordDiskPath(const JournalRecord& record) {
  return record.diskPath.empty() ? record.path : record.diskPath;
}

// Reads the fields in the order recordText writes them. On false `record` may be partly filled, so
// it must not be used then.
bool parseRecord(const RecordFrame& frame, const JournalFormat& format, JournalRecord& record) {
  if (!parseKindAndFlags(frame.text, format, record)) return false;
  const char kind = frame.text[0];
  FieldReader fields(frame.text, 3);
  const bool old = kind == 'R' || kind == 'X';
  if (old && !(fields.id(record.oldId) && fields.number(record.oldSize, 10))) return false;
  // Formats without this field go straight on to the new file's id; reading a CRC there would take
  // that id for it.
  if (old && format.oldCrc && !fields.crc(record.oldCrc, record.oldCrcKnown)) return false;
  const bool newFile = kind == 'R' || kind == 'C';
  if (newFile && !(fields.id(record.newId) && fields.newFile(record.newFile))) return false;
  record.path.assign(frame.text.substr(fields.pos()));
  if (old) {
    record.diskPath.assign(frame.diskPath);
    if (!isInstallPath(record.diskPath)) return false;
  }
  return true;
}

bool isInstallPath(const std::string& path) {
  if (path.empty()) return false;
  for (size_t start = 0;;) {
    const size_t end = path.find('/', start);
    const std::string_view seg =
        std::string_view(path).substr(start, end == std::string::npos ? std::string::npos : end - start);
    // An empty segment means a leading, doubled or trailing slash: "a//b" gives "a" and then "",
    // and "a/" ends with "". Backslashes are refused because Windows takes them as separators too,
    // which would hide a ".." from this split.
    if (seg.empty() || seg == "." || seg == ".." || seg.find('\\') != std::string_view::npos) return false;
    if (end == std::string::npos) break;
    start = end + 1;
  }
  return isSafeEntryName("d", path, slashJoin({"d", path}));
}

// The name is worked out again from the journal's token whenever the file is looked for, so
// changing its form would leave files staged under the old form unfound.
std::string stagedName(const std::string& target, std::string_view token) {
  if (token.empty()) return target + std::string(kLegacyStagedSuffix);
  return target + std::string(kStageMark) + std::string(token) + ".new";
}

std::string keptName(const std::string& target, std::string_view token) {
  if (token.empty()) return target + std::string(kLegacyKeptSuffix);
  return target + std::string(kStageMark) + std::string(token) + ".old";
}

}  // namespace ht::updater

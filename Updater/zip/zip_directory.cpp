#include "zip_directory.h"

#include <algorithm>
#include <cstring>
#include <limits>
#include <optional>
#include <string>
#include <vector>

#include "entry_extents.h"
#include "zip_format.h"

namespace ht::updater {
namespace {

using namespace zipfmt;

constexpr size_t kBufferSize = 32 * 1024;
constexpr uint64_t kMaxOffset = std::numeric_limits<uint64_t>::max();

Error formatError() { return Error(kZipFormatError); }
Error eofError() { return Error(kUnexpectedEof); }

// The ZIP64 extra field holds, in this order, only those of the uncompressed size, compressed
// size and local header offset whose 32-bit fields are all ones. Other extra fields are not used.
Status applyZip64Extra(ZipEntry& e, const std::string& extra) {
  bool needUSize = e.uncompressedSize == 0xFFFFFFFFu;
  bool needCSize = e.compressedSize == 0xFFFFFFFFu;
  bool needOffset = e.headerOffset == 0xFFFFFFFFu;
  size_t pos = 0;
  while (extra.size() - pos >= 4) {
    uint16_t id = le16(extra.data() + pos);
    size_t len = le16(extra.data() + pos + 2);
    pos += 4;
    if (extra.size() - pos < len) break;  // a damaged extra area is ignored, as other readers do
    const char* field = extra.data() + pos;
    pos += len;
    if (id != kZip64ExtraId) continue;
    size_t at = 0;
    for (auto [need, value] : {std::pair{&needUSize, &e.uncompressedSize}, std::pair{&needCSize, &e.compressedSize},
                               std::pair{&needOffset, &e.headerOffset}}) {
      if (!*need) continue;
      if (len - at < 8) return formatError();
      *value = le64(field + at);
      at += 8;
      *need = false;
    }
  }
  // An uncompressed size of exactly 2^32-1 without a ZIP64 field is plausible in an old archive;
  // a compressed size or offset of all ones without one is not.
  if (needCSize || needOffset) return formatError();
  return Status::ok();
}

// Where the central directory lies, from the end record (and the ZIP64 end record).
struct DirectoryEnd {
  uint64_t records = 0;
  uint64_t size = 0;
  uint64_t offset = 0;
  uint64_t endOffset = 0;   // where the directory must end: the (ZIP64) end record
  bool exactCount = false;  // false: only the low 16 bits of the record count are reliable
};

// Scans the tail backwards for the end record. A signature whose comment would run past the end
// of the data is passed over (it may lie inside the real record's comment); when no candidate
// fits, the archive's comment length is at fault.
Result<DirectoryEnd> findDirectoryEnd(ByteSource& source) {
  uint64_t size = source.size();
  if (size < kEndLen) return formatError();
  size_t tailLen = static_cast<size_t>(std::min<uint64_t>(size, kEndLen + kMaxCommentLen));
  std::vector<char> tail(tailLen);
  uint64_t tailStart = size - tailLen;
  if (Status s = readFull(source, tail.data(), tailLen, tailStart); !s) return s.error();
  bool sawSignature = false;
  for (size_t i = tailLen - kEndLen + 1; i-- > 0;) {
    const char* p = tail.data() + i;
    if (le32(p) != kEndSig) continue;
    sawSignature = true;
    if (i + kEndLen + le16(p + 20) > tailLen) continue;
    DirectoryEnd d;
    d.records = le16(p + 10);
    d.size = le32(p + 12);
    d.offset = le32(p + 16);
    d.endOffset = tailStart + i;
    return d;
  }
  return sawSignature ? Error(kZipCommentError) : formatError();
}

// The end record the caller found at `at`, without a search: a record there, with its comment
// within the data, or the archive is refused.
Result<DirectoryEnd> directoryEndAt(ByteSource& source, uint64_t at) {
  const uint64_t size = source.size();
  if (at > size || size - at < kEndLen) return formatError();
  char p[kEndLen];
  if (Status s = readFull(source, p, sizeof p, at); !s) return s.error();
  if (le32(p) != kEndSig) return formatError();
  if (size - at - kEndLen < le16(p + 20)) return Error(kZipCommentError);
  DirectoryEnd d;
  d.records = le16(p + 10);
  d.size = le32(p + 12);
  d.offset = le32(p + 16);
  d.endOffset = at;
  return d;
}

// Finds the ZIP64 end record through its locator, which precedes the end record at `endOffset`.
// Returns the record's offset, or nullopt when there is no locator.
Result<std::optional<uint64_t>> findDirectoryEnd64(ByteSource& source, uint64_t endOffset) {
  if (endOffset < kEnd64LocatorLen) return std::optional<uint64_t>();
  const uint64_t locatorAt = endOffset - kEnd64LocatorLen;
  char loc[kEnd64LocatorLen];
  if (Status s = readFull(source, loc, sizeof loc, locatorAt); !s) return s.error();
  if (le32(loc) != kEnd64LocatorSig || le32(loc + 4) != 0 || le32(loc + 16) != 1) return std::optional<uint64_t>();
  const uint64_t at = le64(loc + 8);
  if (at > locatorAt || locatorAt - at < kEnd64Len) return formatError();
  char sig[4];
  if (Status s = readFull(source, sig, sizeof sig, at); !s) return s.error();
  if (le32(sig) == kEnd64Sig) return std::optional<uint64_t>(at);
  // Data put in front of the archive moves the record without changing the locator's offset.
  // Such archives (and the readers that open them) have the record right before the locator,
  // without an extensible data sector.
  const uint64_t moved = locatorAt - kEnd64Len;
  if (Status s = readFull(source, sig, sizeof sig, moved); !s) return s.error();
  if (le32(sig) != kEnd64Sig) return formatError();
  return std::optional<uint64_t>(moved);
}

// Replaces the 32-bit values by those of the ZIP64 end record when its locator precedes the
// end record. A missing locator leaves the 32-bit values in force.
Status readDirectoryEnd64(ByteSource& source, DirectoryEnd& d) {
  auto at = findDirectoryEnd64(source, d.endOffset);
  if (!at) return at.error();
  if (!*at) return Status::ok();
  char rec[kEnd64Len];
  if (Status s = readFull(source, rec, sizeof rec, **at); !s) return s;
  d.records = le64(rec + 32);
  d.size = le64(rec + 40);
  d.offset = le64(rec + 48);
  d.endOffset = **at;
  d.exactCount = true;
  return Status::ok();
}

Result<bool> centralHeaderAt(ByteSource& source, uint64_t offset) {
  char sig[4];
  auto got = readSome(source, sig, sizeof sig, offset);
  if (!got) return got.error();
  return *got == sizeof sig && le32(sig) == kCentralHeaderSig;
}

// How far the archive lies from the start of the source. The end record's offsets count from the
// archive's first byte; data put in front of it (a self-extractor stub, a signature block) moves
// everything without changing them. The directory really ends where the ZIP64 end record or,
// without one, the end record starts, so the difference between where it then starts and where
// it is said to start is what every offset must be moved by. It is taken only when no directory
// record is at the declared place and one really starts at the moved place: an archive whose
// directory is where it is said to be, and an archive that is simply damaged, keep the offsets
// as they are and meet the usual checks.
Result<uint64_t> baseOffset(ByteSource& source, const DirectoryEnd& d) {
  auto atDeclared = centralHeaderAt(source, d.offset);
  if (!atDeclared) return atDeclared.error();
  if (d.size > 0 && !*atDeclared) {
    uint64_t end = d.endOffset;
    if (!d.exactCount) {
      // A ZIP64 end record whose values were not needed still lies between directory and end
      // record. A damaged locator is no reason to refuse an archive whose 32-bit values suffice:
      // the end record then counts as the directory's end.
      auto end64 = findDirectoryEnd64(source, d.endOffset);
      if (end64 && *end64) end = **end64;
    }
    if (d.size <= end && end - d.size > d.offset) {
      auto atMoved = centralHeaderAt(source, end - d.size);
      if (!atMoved) return atMoved.error();
      if (*atMoved) return end - d.size - d.offset;
    }
  }
  // The directory must lie before the record that ends it.
  if (d.offset > d.endOffset || d.size > d.endOffset - d.offset) return formatError();
  return uint64_t{0};
}

// Whether any two entries overlap, or an entry runs into the directory. The entries come in the
// directory's order; when their local headers do too (every tool writes them so), one look at
// each decides; otherwise the records are read again for the sweep.
class OverlapCheck {
 public:
  // `directory`: the bytes from the first record to the end record, which no entry may enter.
  explicit OverlapCheck(Extent directory) : directory_(directory) {}

  void add(const ZipEntry& entry) {
    const Extent e = entryExtent(entry.headerOffset, entry.compressedSize);
    if (overlaps(e, directory_)) intoDirectory_ = true;
    ordered_.add(e);
  }

  // After every record was added: whether some overlap, reading `directory` again if needed.
  Result<bool> overlapFound(ByteSource& source, const CentralDirectory& directory) {
    if (intoDirectory_ || ordered_.overlapFound()) return true;
    if (ordered_.inOrder()) return false;
    OverlapSweep sweep(directory.records);
    do {
      RecordCursor cursor(source, directory);
      for (;;) {
        auto entry = cursor.next();
        if (!entry) return entry.error();
        if (*entry == nullptr) break;
        sweep.add(entryExtent((*entry)->headerOffset, (*entry)->compressedSize));
      }
    } while (!sweep.endPass());
    return sweep.overlapFound();
  }

 private:
  Extent directory_;
  bool intoDirectory_ = false;
  OrderedOverlapCheck ordered_;
};

uint64_t addCapped(uint64_t a, uint64_t b) { return b > kMaxOffset - a ? kMaxOffset : a + b; }

}  // namespace

Result<CentralDirectory> readCentralDirectory(ByteSource& source, std::optional<uint64_t> endRecordAt) {
  auto end = endRecordAt ? directoryEndAt(source, *endRecordAt) : findDirectoryEnd(source);
  if (!end) return end.error();
  DirectoryEnd& d = *end;
  if (d.records == 0xFFFF || d.size == 0xFFFFFFFFu || d.offset == 0xFFFFFFFFu) {
    if (Status s = readDirectoryEnd64(source, d); !s) return s.error();
  }
  auto base = baseOffset(source, d);
  if (!base) return base.error();
  CentralDirectory directory;
  directory.offset = d.offset + *base;
  directory.base = *base;
  // The directory runs to the (ZIP64) end record. An entry that starts after that (in the
  // comment, or past the end of the data) is not in its way; a local header past the end is
  // "unexpected EOF" when it is read, as before.
  OverlapCheck overlap({directory.offset, d.endOffset});
  RecordCursor cursor(source, d.offset + *base, *base, kMaxOffset);
  bool truncated = false;
  uint64_t count = 0;
  for (;;) {
    auto more = cursor.readRecord(truncated);
    if (!more) return more.error();
    if (!*more) break;
    ++count;
    directory.uncompressedTotal = addCapped(directory.uncompressedTotal, cursor.entry_.uncompressedSize);
    overlap.add(cursor.entry_);
  }
  // The 32-bit end record holds the count modulo 65536; archives with more entries and no
  // ZIP64 record still open when the low bits agree.
  bool agree = d.exactCount ? count == d.records : (count & 0xFFFF) == (d.records & 0xFFFF);
  if (!agree) return truncated ? eofError() : formatError();
  directory.records = count;
  // Overlaps are looked for last, so an archive that fails the checks above keeps its text.
  auto overlapping = overlap.overlapFound(source, directory);
  if (!overlapping) return overlapping.error();
  if (*overlapping) return formatError();
  return directory;
}

RecordCursor::RecordCursor(ByteSource& source, const CentralDirectory& directory)
    : RecordCursor(source, directory.offset, directory.base, directory.records) {}

RecordCursor::RecordCursor(ByteSource& source, uint64_t offset, uint64_t base, uint64_t records)
    : source_(&source),
      offset_(offset),
      base_(base),
      left_(records),
      buf_(std::make_unique_for_overwrite<char[]>(kBufferSize)) {}

Result<const ZipEntry*> RecordCursor::next() {
  if (left_ == 0) return static_cast<const ZipEntry*>(nullptr);
  bool truncated = false;
  auto more = readRecord(truncated);
  if (!more) return more.error();
  if (!*more) return truncated ? eofError() : formatError();
  --left_;
  return static_cast<const ZipEntry*>(&entry_);
}

Result<bool> RecordCursor::readRecord(bool& truncated) {
  char h[kCentralHeaderLen];
  auto got = read(h, sizeof h);
  if (!got) return got.error();
  truncated = *got < 4;
  if (truncated || le32(h) != kCentralHeaderSig) return false;
  if (*got != sizeof h) return eofError();
  ZipEntry& e = entry_;
  e.versionMadeBy = le16(h + 4);
  e.flags = le16(h + 8);
  e.method = le16(h + 10);
  e.crc32 = le32(h + 16);
  e.compressedSize = le32(h + 20);
  e.uncompressedSize = le32(h + 24);
  size_t nameLen = le16(h + 28);
  size_t extraLen = le16(h + 30);
  size_t commentLen = le16(h + 32);
  e.externalAttrs = le32(h + 38);
  e.headerOffset = le32(h + 42);
  e.name.resize(nameLen);
  extra_.resize(extraLen);
  if (Status s = readFull(e.name.data(), nameLen); !s) return s.error();
  if (Status s = readFull(extra_.data(), extraLen); !s) return s.error();
  if (Status s = readFull(nullptr, commentLen); !s) return s.error();
  if (Status s = applyZip64Extra(e, extra_); !s) return s.error();
  // An offset beyond any source stays beyond it: its local header is "unexpected EOF".
  e.headerOffset = addCapped(e.headerOffset, base_);
  return true;
}

Result<size_t> RecordCursor::read(char* out, size_t n) {
  size_t done = 0;
  while (done < n) {
    if (start_ == end_) {
      auto r = readSome(*source_, buf_.get(), kBufferSize, offset_);
      if (!r) return r.error();
      if (*r == 0) break;
      offset_ += *r;
      start_ = 0;
      end_ = *r;
    }
    size_t take = std::min(n - done, end_ - start_);
    if (out != nullptr) std::memcpy(out + done, buf_.get() + start_, take);
    start_ += take;
    done += take;
  }
  return done;
}

Status RecordCursor::readFull(char* out, size_t n) {
  auto r = read(out, n);
  if (!r) return r.error();
  return *r == n ? Status::ok() : Status(eofError());
}

}  // namespace ht::updater

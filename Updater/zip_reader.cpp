#include "zip_reader.h"

#include <zlib.h>

#include <algorithm>
#include <cstring>
#include <limits>
#include <optional>
#include <thread>

#include "entry_producers.h"

namespace ht::updater {
namespace {

constexpr size_t kBufferSize = 32 * 1024;

// Record signatures and fixed lengths of the ZIP format.
constexpr uint32_t kLocalHeaderSig = 0x04034b50;
constexpr uint32_t kCentralHeaderSig = 0x02014b50;
constexpr uint32_t kEndSig = 0x06054b50;
constexpr uint32_t kEnd64Sig = 0x06064b50;
constexpr uint32_t kEnd64LocatorSig = 0x07064b50;
constexpr uint32_t kDataDescriptorSig = 0x08074b50;
constexpr size_t kLocalHeaderLen = 30;
constexpr size_t kCentralHeaderLen = 46;
constexpr size_t kEndLen = 22;
constexpr size_t kEnd64Len = 56;
constexpr size_t kEnd64LocatorLen = 20;
constexpr uint16_t kZip64ExtraId = 0x0001;
constexpr size_t kMaxCommentLen = 0xFFFF;
constexpr uint64_t kMaxOffset = std::numeric_limits<uint64_t>::max();

Error formatError() { return Error(kZipFormatError); }
Error eofError() { return Error(kUnexpectedEof); }

uint16_t le16(const char* p) {
  const auto* b = reinterpret_cast<const unsigned char*>(p);
  return static_cast<uint16_t>(b[0] | (b[1] << 8));
}
uint32_t le32(const char* p) { return le16(p) | (static_cast<uint32_t>(le16(p + 2)) << 16); }
uint64_t le64(const char* p) { return le32(p) | (static_cast<uint64_t>(le32(p + 4)) << 32); }

// Reads exactly n bytes at `offset`; a short read is "unexpected EOF".
Status readFull(ByteSource& source, char* buf, size_t n, uint64_t offset) {
  auto r = readSome(source, buf, n, offset);
  if (!r) return r.error();
  if (*r != n) return eofError();
  return Status::ok();
}

// Sequential reading of the central directory through one 32 KiB buffer.
class DirectoryCursor {
 public:
  DirectoryCursor(ByteSource& source, uint64_t offset) : source_(source), offset_(offset), buf_(kBufferSize) {}

  // Copies up to n bytes (out == nullptr skips them); fewer only at the end of the source.
  Result<size_t> read(char* out, size_t n) {
    size_t done = 0;
    while (done < n) {
      if (start_ == end_) {
        auto r = readSome(source_, buf_.data(), buf_.size(), offset_);
        if (!r) return r.error();
        if (*r == 0) break;
        offset_ += *r;
        start_ = 0;
        end_ = *r;
      }
      size_t take = std::min(n - done, end_ - start_);
      if (out != nullptr) std::memcpy(out + done, buf_.data() + start_, take);
      start_ += take;
      done += take;
    }
    return done;
  }

  Status readFull(char* out, size_t n) {
    auto r = read(out, n);
    if (!r) return r.error();
    return *r == n ? Status::ok() : Status(eofError());
  }

 private:
  ByteSource& source_;
  uint64_t offset_;
  std::vector<char> buf_;
  size_t start_ = 0;
  size_t end_ = 0;
};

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

// Reads one central-directory record. Returns nullopt when the next bytes are not a record
// (the directory ends there), with `truncated` telling whether that is because the source ended.
Result<std::optional<ZipEntry>> readCentralHeader(DirectoryCursor& cursor, bool& truncated) {
  char h[kCentralHeaderLen];
  auto got = cursor.read(h, sizeof h);
  if (!got) return got.error();
  truncated = *got < 4;
  if (truncated || le32(h) != kCentralHeaderSig) return std::optional<ZipEntry>();
  if (*got != sizeof h) return eofError();
  ZipEntry e;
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
  std::string extra(extraLen, '\0');
  if (Status s = cursor.readFull(e.name.data(), nameLen); !s) return s.error();
  if (Status s = cursor.readFull(extra.data(), extraLen); !s) return s.error();
  if (Status s = cursor.readFull(nullptr, commentLen); !s) return s.error();
  if (Status s = applyZip64Extra(e, extra); !s) return s.error();
  return std::optional<ZipEntry>(std::move(e));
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

uint32_t crcUpdate(uint32_t crc, const char* buf, size_t n) {
  while (n > 0) {
    uInt take = static_cast<uInt>(std::min<size_t>(n, 1u << 30));
    crc = static_cast<uint32_t>(::crc32(crc, reinterpret_cast<const Bytef*>(buf), take));
    buf += take;
    n -= take;
  }
  return crc;
}

// What an entry leaves behind when it fails is fixed by reading in pieces of this size, one
// input block of this size at a time: every piece that ends within the declared size is
// delivered, the piece that crosses it is not, and a corrupt stream is reported with the
// input taken in at that point.
constexpr size_t kPieceSize = 32 * 1024;
// The bulk of an entry is read in larger steps.
constexpr size_t kFastInputSize = 128 * 1024;
// Large Deflate entries are inflated on a second thread, while the caller writes and checks.
constexpr uint64_t kPipelineFrom = 1 << 20;
constexpr size_t kPipelineOutputSize = 256 * 1024;

// Counting, CRC-32 and the end-of-content checks.
//
// The content is read with the caller's room and large input blocks. Delivery must still
// match reading in kPieceSize pieces when the entry fails, so the last kPieceSize bytes up to
// the declared size (the only ones a crossing piece can hold) wait until the end is known, no
// byte past the size is decoded, and on any fault while decoding the entry is read again from
// its start in pieces: the bytes already delivered are skipped and the rest follows exactly as
// the pieces give it, fault included.
class ContentReader final : public EntryReader {
 public:
  ContentReader(ByteSource& source, const ZipEntry& entry, uint64_t body, std::unique_ptr<Producer> producer)
      : source_(source),
        entry_(entry),
        body_(body),
        producer_(std::move(producer)),
        holdFrom_(entry.uncompressedSize >= kPieceSize ? entry.uncompressedSize - kPieceSize + 1 : 0) {}

  Result<std::span<const char>> next(char* room, size_t n) override {
    if (failure_) return *failure_;
    if (done_ || n == 0) return std::span<const char>();
    auto r = inPieces_ ? readPieces(n) : readFast(room, n);
    if (!r) failure_ = r.error();
    return r;
  }

 private:
  Result<std::span<const char>> readFast(char* room, size_t n) {
    for (;;) {
      if (ended_) {
        if (heldOut_ < held_.size()) return deliver(std::span<const char>(held_).subspan(heldOut_), n, heldOut_);
        if (Status s = finish(); !s) return s.error();
        done_ = true;
        return std::span<const char>();
      }
      // One byte past the declared size is enough to know the entry is too long.
      const uint64_t left = entry_.uncompressedSize - count_;
      const size_t want = left < n ? static_cast<size_t>(left) + 1 : n;
      auto r = producer_->produce(room, want);
      if (!r) return startPieces(n);
      if (r->empty()) {
        ended_ = true;
        continue;
      }
      crc_ = crcUpdate(crc_, r->data(), r->size());
      const uint64_t before = count_;
      count_ += r->size();
      if (count_ > entry_.uncompressedSize) return startPieces(n);
      const size_t direct =
          before >= holdFrom_ ? 0 : static_cast<size_t>(std::min<uint64_t>(r->size(), holdFrom_ - before));
      held_.append(r->data() + direct, r->size() - direct);
      if (direct > 0) {
        delivered_ += direct;
        return r->first(direct);
      }
    }
  }

  Result<std::span<const char>> startPieces(size_t n) {
    // A failed read of the package is not forgotten, even if the package reads well this time.
    auto producer = makeProducer(source_, entry_, body_, kPieceSize, producer_->readFailure());
    if (!producer) return producer.error();
    producer_ = std::move(*producer);
    piece_ = std::make_unique_for_overwrite<char[]>(kPieceSize);
    held_.clear();
    heldOut_ = 0;
    count_ = 0;
    crc_ = 0;
    ended_ = false;
    skip_ = delivered_;
    inPieces_ = true;
    return readPieces(n);
  }

  Result<std::span<const char>> readPieces(size_t n) {
    while (pieceAt_ == pieceBytes_.size()) {
      if (ended_) {
        if (Status s = finish(); !s) return s.error();
        done_ = true;
        return std::span<const char>();
      }
      auto r = producer_->produce(piece_.get(), kPieceSize);
      if (!r) return r.error();
      if (r->empty()) {
        ended_ = true;
        continue;
      }
      crc_ = crcUpdate(crc_, r->data(), r->size());
      count_ += r->size();
      if (count_ > entry_.uncompressedSize) return formatError();
      const size_t skip = static_cast<size_t>(std::min<uint64_t>(r->size(), skip_));
      skip_ -= skip;
      pieceBytes_ = *r;
      pieceAt_ = skip;
    }
    return deliver(pieceBytes_.subspan(pieceAt_), n, pieceAt_);
  }

  // At most n of the `available` bytes, moving `position` on.
  std::span<const char> deliver(std::span<const char> available, size_t n, size_t& position) {
    const size_t take = std::min(n, available.size());
    position += take;
    delivered_ += take;
    return available.first(take);
  }

  // The checks at the end of the content, on what the current reading produced.
  Status finish() {
    if (count_ != entry_.uncompressedSize) return eofError();
    if (entry_.hasDataDescriptor()) {
      // The descriptor follows the compressed data, with or without its signature. Its sizes
      // (32- or 64-bit) are not needed: the central directory's are authoritative.
      uint64_t at = body_ + entry_.compressedSize;
      if (at < body_) return eofError();
      char d[8];
      if (Status s = readFull(source_, d, 4, at); !s) return s;
      if (le32(d) == kDataDescriptorSig) {
        if (Status s = readFull(source_, d + 4, 4, at + 4); !s) return s;
      } else {
        std::memcpy(d + 4, d, 4);
      }
      if (le32(d + 4) != entry_.crc32) return Error(kZipChecksumError);
      if (crc_ != entry_.crc32) return Error(kZipChecksumError);
    } else if (entry_.crc32 != 0 && crc_ != entry_.crc32) {
      return Error(kZipChecksumError);
    }
    return Status::ok();
  }

  ByteSource& source_;
  ZipEntry entry_;
  uint64_t body_;
  std::unique_ptr<Producer> producer_;
  uint64_t holdFrom_;       // bytes from here on wait until the end of the content
  std::string held_;        // those bytes, in fast reading
  size_t heldOut_ = 0;      // how many of them went out
  uint64_t delivered_ = 0;  // bytes handed to the caller
  uint64_t count_ = 0;      // bytes produced, in the current reading
  uint32_t crc_ = 0;
  bool ended_ = false;  // the producer said it has no more
  bool inPieces_ = false;
  std::unique_ptr<char[]> piece_;     // room for the piece reading's producer
  std::span<const char> pieceBytes_;  // the current piece, wherever the producer made it
  size_t pieceAt_ = 0;                // how much of it went out
  uint64_t skip_ = 0;  // bytes of the piece reading already delivered by the fast one
  bool done_ = false;
  std::optional<Error> failure_;
};

}  // namespace

Result<size_t> EntryReader::read(char* buf, size_t n) {
  auto bytes = next(buf, n);
  if (!bytes) return bytes.error();
  if (!bytes->empty() && bytes->data() != buf) std::memcpy(buf, bytes->data(), bytes->size());
  return bytes->size();
}

Result<size_t> MemorySource::readAt(char* buf, size_t n, uint64_t offset) {
  if (offset >= data_.size()) return size_t{0};
  size_t take = std::min<size_t>(n, data_.size() - static_cast<size_t>(offset));
  std::memcpy(buf, data_.data() + offset, take);
  return take;
}

Result<std::unique_ptr<FileSource>> FileSource::open(platform::File& file) {
  auto size = file.size();
  if (!size) return size.error();
  return std::unique_ptr<FileSource>(new FileSource(file, *size));
}

Result<size_t> FileSource::readAt(char* buf, size_t n, uint64_t offset) {
  if (offset >= size_) return size_t{0};
  return file_.readAt(buf, static_cast<size_t>(std::min<uint64_t>(n, size_ - offset)), offset);
}

Result<ZipReader> ZipReader::open(ByteSource& source) {
  auto end = findDirectoryEnd(source);
  if (!end) return end.error();
  DirectoryEnd& d = *end;
  if (d.records == 0xFFFF || d.size == 0xFFFFFFFFu || d.offset == 0xFFFFFFFFu) {
    if (Status s = readDirectoryEnd64(source, d); !s) return s.error();
  }
  auto base = baseOffset(source, d);
  if (!base) return base.error();
  ZipReader reader(source);
  if (Status s = reader.readDirectory(d.offset + *base, *base, d.records, d.exactCount); !s) return s.error();
  return reader;
}

Status ZipReader::readDirectory(uint64_t offset, uint64_t base, uint64_t records, bool exactCount) {
  DirectoryCursor cursor(*source_, offset);
  bool truncated = false;
  for (;;) {
    auto e = readCentralHeader(cursor, truncated);
    if (!e) return e.error();
    if (!e->has_value()) break;
    ZipEntry& entry = **e;
    // An offset beyond any source stays beyond it: its local header is "unexpected EOF".
    entry.headerOffset = entry.headerOffset > kMaxOffset - base ? kMaxOffset : entry.headerOffset + base;
    entries_.push_back(std::move(entry));
  }
  // The 32-bit end record holds the count modulo 65536; archives with more entries and no
  // ZIP64 record still open when the low bits agree.
  uint64_t count = entries_.size();
  bool agree = exactCount ? count == records : (count & 0xFFFF) == (records & 0xFFFF);
  if (!agree) return truncated ? eofError() : formatError();
  return Status::ok();
}

Result<std::unique_ptr<EntryReader>> ZipReader::openEntry(const ZipEntry& entry) {
  char h[kLocalHeaderLen];
  if (Status s = readFull(*source_, h, sizeof h, entry.headerOffset); !s) return s.error();
  if (le32(h) != kLocalHeaderSig) return formatError();
  // The local header's own name and extra field are skipped; the central directory's values
  // are the ones used.
  uint64_t body = entry.headerOffset + kLocalHeaderLen + le16(h + 26) + le16(h + 28);
  if (body < entry.headerOffset) return formatError();
  if (entry.method != 0 && entry.method != 8) return Error(kZipAlgorithmError);
  if (entry.method == 8 && entry.uncompressedSize >= kPipelineFrom && std::thread::hardware_concurrency() > 1) {
    if (auto producer = makePipelinedInflate(CompressedBytes(*source_, body, entry.compressedSize), kFastInputSize,
                                             kPipelineOutputSize)) {
      return std::unique_ptr<EntryReader>(new ContentReader(*source_, entry, body, std::move(producer)));
    }
  }
  auto producer = makeProducer(*source_, entry, body, kFastInputSize);
  if (!producer) return producer.error();
  return std::unique_ptr<EntryReader>(new ContentReader(*source_, entry, body, std::move(*producer)));
}

}  // namespace ht::updater

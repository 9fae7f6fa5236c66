#include "zip_reader.h"

#include <zlib.h>

#include <algorithm>
#include <cstring>
#include <optional>
#include <thread>

#include "compression_methods.h"
#include "entry_producers.h"

namespace ht::updater {
namespace {

using namespace zipfmt;

Error formatError() { return Error(kZipFormatError); }
Error eofError() { return Error(kUnexpectedEof); }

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
    auto producer = makeProducer(
        entry_.method, CompressedBytes(source_, body_, entry_.compressedSize, producer_->readFailure()), kPieceSize);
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

Result<ZipReader> ZipReader::open(ByteSource& source, std::optional<uint64_t> endRecordAt) {
  auto directory = readCentralDirectory(source, endRecordAt);
  if (!directory) return directory.error();
  return ZipReader(source, *directory);
}

bool ZipReader::inflatesOnThread(const ZipEntry& entry) {
  return entry.method == zipmethod::kDeflate && entry.uncompressedSize >= kPipelineFrom &&
         std::thread::hardware_concurrency() > 1;
}

Result<std::unique_ptr<EntryReader>> ZipReader::openEntry(const ZipEntry& entry, bool mayUseThread) {
  char h[kLocalHeaderLen];
  if (Status s = readFull(*source_, h, sizeof h, entry.headerOffset); !s) return s.error();
  if (le32(h) != kLocalHeaderSig) return formatError();
  // The local header's own name and extra field are skipped; the central directory's values
  // are the ones used.
  uint64_t body = entry.headerOffset + kLocalHeaderLen + le16(h + 26) + le16(h + 28);
  if (body < entry.headerOffset) return formatError();
  if (findCompressionMethod(entry.method) == nullptr) return Error(kZipAlgorithmError);
  if (mayUseThread && inflatesOnThread(entry)) {
    if (auto producer = makePipelinedInflate(CompressedBytes(*source_, body, entry.compressedSize), kFastInputSize,
                                             kPipelineOutputSize)) {
      return std::unique_ptr<EntryReader>(new ContentReader(*source_, entry, body, std::move(producer)));
    }
  }
  auto producer = makeProducer(entry.method, CompressedBytes(*source_, body, entry.compressedSize), kFastInputSize);
  if (!producer) return producer.error();
  return std::unique_ptr<EntryReader>(new ContentReader(*source_, entry, body, std::move(*producer)));
}

}  // namespace ht::updater

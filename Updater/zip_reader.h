// The ZIP archive reader: the central directory (ZIP64 included) and the content of stored and
// Deflate entries, decompressed by zlib and verified by size and CRC-32 while it is read.
// It reads through a ByteSource, so the same code serves a file on disk and bytes in memory;
// content streams through buffers of a few hundred KiB (large Deflate entries are inflated on a
// second thread, a few buffers ahead) and nothing but the central directory's records is kept
// in memory. An archive behind other data (a self-extractor stub) opens too: when the
// central directory is not where the end record says but right before that record, every
// offset is moved by the difference, as other readers of the format do.
//
// Every failure of the format has a fixed text:
//   "zip: not a valid zip file"               no end record, damaged end record or central
//                                             directory, bad local header, more content bytes
//                                             than declared
//   "zip: invalid comment length"             the archive comment runs past the end of the data
//   "zip: unsupported compression algorithm"  a method other than 0 (stored) or 8 (Deflate)
//   "zip: checksum error"                     CRC-32 mismatch, computed or in the data descriptor
//   "unexpected EOF"                          archive, content or data descriptor ends early
//   "flate: corrupt input before offset N"    malformed Deflate data (N: see EntryReader)
// A failure of the ByteSource itself comes back with its own text.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "common/result.h"
#include "platform/fs.h"

namespace ht::updater {

inline constexpr const char* kZipFormatError = "zip: not a valid zip file";
inline constexpr const char* kZipCommentError = "zip: invalid comment length";
inline constexpr const char* kZipAlgorithmError = "zip: unsupported compression algorithm";
inline constexpr const char* kZipChecksumError = "zip: checksum error";
inline constexpr const char* kUnexpectedEof = "unexpected EOF";

// Random-access bytes of known size.
class ByteSource {
 public:
  virtual ~ByteSource() = default;
  virtual uint64_t size() const = 0;
  // Reads up to n bytes at `offset`; fewer only at the end of the data.
  virtual Result<size_t> readAt(char* buf, size_t n, uint64_t offset) = 0;
};

// Bytes held by the caller (tests, the fuzz target). The view must outlive the source.
class MemorySource : public ByteSource {
 public:
  explicit MemorySource(std::string_view data) : data_(data) {}
  uint64_t size() const override { return data_.size(); }
  Result<size_t> readAt(char* buf, size_t n, uint64_t offset) override;

 private:
  std::string_view data_;
};

// An open file; its size is taken once, when the source is made.
class FileSource : public ByteSource {
 public:
  static Result<std::unique_ptr<FileSource>> open(platform::File& file);
  uint64_t size() const override { return size_; }
  Result<size_t> readAt(char* buf, size_t n, uint64_t offset) override;

 private:
  FileSource(platform::File& file, uint64_t size) : file_(file), size_(size) {}
  platform::File& file_;
  uint64_t size_;
};

// One entry, from its central-directory record.
struct ZipEntry {
  std::string name;  // bytes as stored, whatever the language-encoding flag says
  uint16_t versionMadeBy = 0;  // upper byte: host-system code
  uint16_t flags = 0;
  uint16_t method = 0;
  uint32_t crc32 = 0;
  uint64_t compressedSize = 0;    // 64-bit values from the ZIP64 extra field where the
  uint64_t uncompressedSize = 0;  // 32-bit fields hold all ones
  uint32_t externalAttrs = 0;
  uint64_t headerOffset = 0;  // of the local header

  uint8_t hostSystem() const { return static_cast<uint8_t>(versionMadeBy >> 8); }
  bool hasDataDescriptor() const { return (flags & 0x0008) != 0; }
};

// The decompressed, verified content of one entry.
class EntryReader {
 public:
  virtual ~EntryReader() = default;
  // Reads up to n bytes (n > 0). Returns 0 only at the end of the content, once the byte count,
  // the data descriptor (when flag bit 3 is set) and the CRC-32 have been checked. A failure is
  // sticky: every later call returns it again.
  //
  // What is delivered before a failure does not depend on n: it is what reading in 32 KiB
  // pieces delivers. A piece ends where 32 KiB are full or where a 32 KiB block of compressed
  // input runs out; content past the declared size fails with the piece that crosses it, which
  // is not delivered, and everything decoded before any other fault is.
  //
  // The offset N of "flate: corrupt input before offset N" is the number of compressed bytes of
  // the entry that the decompressor had taken in when it found the fault, counted from the first
  // byte after the local header; bytes held in its bit buffer but not yet decoded count as taken.
  Result<size_t> read(char* buf, size_t n);

  // The same as read() without copying where it can be avoided: the bytes come in `room` (n
  // bytes) or where the reader holds them, and stay there until the next call. Empty only at
  // the end of the content.
  virtual Result<std::span<const char>> next(char* room, size_t n) = 0;
};

class ZipReader {
 public:
  // Finds the end record and reads the central directory, once. `source` must outlive the reader.
  static Result<ZipReader> open(ByteSource& source);

  const std::vector<ZipEntry>& entries() const { return entries_; }

  // Reads the entry's local header and starts its content. Errors: a bad local header, an
  // unsupported method.
  Result<std::unique_ptr<EntryReader>> openEntry(const ZipEntry& entry);

 private:
  explicit ZipReader(ByteSource& source) : source_(&source) {}
  Status readDirectory(uint64_t offset, uint64_t base, uint64_t records, bool exactCount);

  ByteSource* source_;
  std::vector<ZipEntry> entries_;
};

}  // namespace ht::updater

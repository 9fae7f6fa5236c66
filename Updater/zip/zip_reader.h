// The ZIP archive reader: the central directory (ZIP64 included) and the content of stored and
// Deflate entries, decompressed by zlib and verified by size and CRC-32 while it is read.
// It reads through a ByteSource, so the same code serves a file on disk and bytes in memory;
// content streams through buffers of a few hundred KiB (large Deflate entries are inflated on a
// second thread, a few buffers ahead), and the central directory is read from the source
// whenever it is gone through, so memory stays a few MiB whatever the package holds. An
// archive behind other data (a self-extractor stub) opens too: when the central directory is
// not where the end record says but right before that record, every offset is moved by the
// difference, as other readers of the format do.
//
// The reader's pieces, each built only on those before it: zip_format.h (fixed texts and
// fields), byte_source.h (where the bytes come from), entry_producers.h (an entry's
// compressed bytes made into its content), compression_methods.h (the table of methods that
// picks the producer), zip_directory.h (the central directory), and this file (the verified
// content of an entry, and the archive as a whole).
//
// Every failure of the format has a fixed text:
//   "zip: not a valid zip file"               no end record, damaged end record or central
//                                             directory, entries whose local header and data
//                                             overlap each other or the central directory, bad
//                                             local header, more content bytes than declared
//   "zip: invalid comment length"             the archive comment runs past the end of the data
//   "zip: unsupported compression algorithm"  a method not in compression_methods.h (there: 0
//                                             stored, 8 Deflate)
//   "zip: checksum error"                     CRC-32 mismatch, computed or in the data descriptor
//   "unexpected EOF"                          archive, content or data descriptor ends early
//   "flate: corrupt input before offset N"    malformed Deflate data (N: see EntryReader)
// A failure of the ByteSource itself comes back with its own text.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>

#include "byte_source.h"
#include "common/result.h"
#include "zip_directory.h"
#include "zip_format.h"

namespace ht::updater {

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
  // Finds the end record (or takes the one at `endRecordAt`) and reads the central directory
  // through once, with every check of readCentralDirectory (zip_directory.h): overlapping
  // entries are refused here, before any entry is read. `source` must outlive the reader and
  // the cursors it makes.
  static Result<ZipReader> open(ByteSource& source, std::optional<uint64_t> endRecordAt = std::nullopt);

  uint64_t entryCount() const { return directory_.records; }
  // The entries' uncompressed sizes added up, as their records declare them (at most 2^64-1);
  // an entry's content never exceeds its declared size.
  uint64_t uncompressedTotal() const { return directory_.uncompressedTotal; }

  // The entries in central-directory order, read from the source again as they are asked for:
  // the directory is not held in memory.
  RecordCursor entries() const { return RecordCursor(*source_, directory_); }

  // Reads the entry's local header and starts its content. Errors: a bad local header, an
  // unsupported method. Without `mayUseThread`, a large Deflate entry is inflated on the
  // calling thread too (the caller keeps the machine's processors busy otherwise).
  Result<std::unique_ptr<EntryReader>> openEntry(const ZipEntry& entry, bool mayUseThread = true);

  // Whether openEntry inflates `entry` on a second thread when it may.
  static bool inflatesOnThread(const ZipEntry& entry);

 private:
  ZipReader(ByteSource& source, const CentralDirectory& directory) : source_(&source), directory_(directory) {}

  ByteSource* source_;
  CentralDirectory directory_;
};

}  // namespace ht::updater

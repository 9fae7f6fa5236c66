// The central directory of a ZIP archive: where it lies (the end record, the ZIP64 end record,
// data put in front of the archive) and its records. Built on the byte source and the entries'
// extents; the entries' content is the entry reader's (zip_reader.h).
//
// The directory is never held in memory: it is read once through when the archive is opened,
// to check it whole before anything is extracted, and read again record by record as the
// entries are gone through. Its memory is a 32 KiB buffer and one record, whatever the number
// of records (and the overlap check's, see entry_extents.h).
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "byte_source.h"
#include "common/result.h"

namespace ht::updater {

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

// A central directory that readCentralDirectory found and checked.
struct CentralDirectory {
  uint64_t offset = 0;             // of the first record, in the source
  uint64_t base = 0;               // data in front of the archive: added to every local header offset
  uint64_t records = 0;            // how many there are
  uint64_t uncompressedTotal = 0;  // the entries' uncompressed sizes added up (at most 2^64-1)
};

// Finds the end record and reads the central directory through once: every record must read,
// their number must agree with the end record's, and no two entries' local header and data may
// overlap each other or run into the directory. Errors: the format's texts of zip_reader.h
// (overlapping entries are "zip: not a valid zip file", found only once the records are read),
// or the source's own.
//
// With `endRecordAt`, the end record is the one at that offset and is never searched for: a
// caller that verified where it lies (a signed package: right before its signature block) reads
// that very record, whatever bytes like one the archive holds elsewhere. No end record there
// is "zip: not a valid zip file"; its comment running past the data, "zip: invalid comment length".
Result<CentralDirectory> readCentralDirectory(ByteSource& source, std::optional<uint64_t> endRecordAt = std::nullopt);

// The records of a checked directory, read again from the source one by one, in their order.
class RecordCursor {
 public:
  RecordCursor(ByteSource& source, const CentralDirectory& directory);

  // The next entry, its local header offset moved by the base; it stays valid until the next
  // call. nullptr after the last. A record that no longer reads (the source failed, or changed
  // since the directory was checked) fails as it would have when the archive was opened.
  Result<const ZipEntry*> next();

 private:
  friend Result<CentralDirectory> readCentralDirectory(ByteSource& source, std::optional<uint64_t> endRecordAt);

  RecordCursor(ByteSource& source, uint64_t offset, uint64_t base, uint64_t records);
  // Reads the next record into entry_, whatever the count. False when the next bytes are not a
  // record (the directory ends there), with `truncated` telling whether the source ended.
  Result<bool> readRecord(bool& truncated);
  // Copies up to n bytes (out == nullptr skips them); fewer only at the end of the source.
  Result<size_t> read(char* out, size_t n);
  Status readFull(char* out, size_t n);

  ByteSource* source_;
  uint64_t offset_;  // of the next bytes to buffer
  uint64_t base_;
  uint64_t left_;  // records still to come
  std::unique_ptr<char[]> buf_;
  size_t start_ = 0;
  size_t end_ = 0;
  ZipEntry entry_;
  std::string extra_;
};

}  // namespace ht::updater

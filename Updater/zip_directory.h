// The central directory of a ZIP archive: where it lies (the end record, the ZIP64 end record,
// data put in front of the archive) and its records. Built on the byte source alone; the
// entries' content is the entry reader's (zip_reader.h).
#pragma once

#include <cstdint>
#include <string>
#include <vector>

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

// Finds the end record and reads every record of the central directory into `entries`, local
// header offsets moved by any data in front of the archive. Errors: the format's texts of
// zip_reader.h, or the source's own.
Status readCentralDirectory(ByteSource& source, std::vector<ZipEntry>& entries);

}  // namespace ht::updater

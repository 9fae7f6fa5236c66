// A tiny ZIP writer for tests: stored and Deflate entries (zlib; the methods' ids are the
// reader's, compression_methods.h), with every field that the extraction looks at under the
// test's control, and hooks to damage an archive on purpose.
//
//   auto zip = makeZip({{.name = "a.txt", .content = "hello"},
//                       {.name = "b.bin", .content = data, .method = 0, .zip64 = true}});
//   writeFile(path, zip.bytes);
//   writeFile(path, zip.bytes.substr(0, zip.dataOffsets[1] + 3));  // cut inside b.bin's data
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "compression_methods.h"

namespace ht::test {

// Version-made-by values: host-system code in the upper byte, format version 2.0 (4.5 for
// ZIP64 is set by the writer itself only in version-needed).
constexpr uint16_t kMadeByDos = 0x0014;
constexpr uint16_t kMadeByUnix = 0x0314;
constexpr uint16_t kMadeByNtfs = 0x0B14;
constexpr uint16_t kMadeByVfat = 0x0E14;
constexpr uint16_t kMadeByOsx = 0x1314;
constexpr uint16_t kMadeByTandem = 0x0A14;  // host code 10

// External attributes: a Unix mode in the upper 16 bits; DOS attributes in the low byte.
constexpr uint32_t unixAttrs(uint32_t mode) {
  return mode << 16;
}
constexpr uint32_t kDosReadOnly = 0x01;
constexpr uint32_t kDosDirectory = 0x10;
constexpr uint32_t kDosArchive = 0x20;

enum class Descriptor { None, WithSignature, WithoutSignature };

struct EntryToWrite {
  std::string name{};
  std::string content{};
  // The reader's ids (updater::zipmethod); a method the writer can't compress stores `content`
  // as it is.
  uint16_t method = updater::zipmethod::kDeflate;
  uint16_t versionMadeBy = kMadeByUnix;
  uint32_t externalAttrs = unixAttrs(0100644);
  uint16_t flags = 0;  // bit 3 is added when `descriptor` is not None
  Descriptor descriptor = Descriptor::None;
  // ZIP64 extra fields in the local and central headers, with the 32-bit sizes (and the
  // central header's offset) all ones; a descriptor then carries 64-bit sizes.
  bool zip64 = false;

  // Damage, all off by default.
  std::optional<std::string> data{};           // the entry's data bytes exactly, instead of `content` compressed
  bool flipCrc = false;                        // CRC-32 wrong everywhere it is written (local, central, descriptor)
  bool flipDescriptorCrc = false;              // CRC-32 wrong only in the data descriptor
  std::optional<uint32_t> crc{};               // declared CRC-32 (0 means "not set" to a reader)
  std::optional<uint64_t> uncompressedSize{};  // declared sizes
  std::optional<uint64_t> compressedSize{};
  // The central record names the local header of the entry with this index (written before
  // this one); this entry writes no local header and data of its own. A zip bomb's records
  // all share one.
  std::optional<size_t> sharesHeaderOf{};
};

struct ZipOptions {
  std::string comment{};
  std::optional<uint16_t> commentLength{};  // declared comment length, when it should lie
  // A ZIP64 end record and locator, with the 32-bit end record's count, size and offset all ones.
  bool zip64End = false;
  std::optional<uint64_t> records{};  // declared entry count
  // The entries' indexes in the order their central records are written (default: the
  // entries' order, as every tool writes them).
  std::vector<size_t> directoryOrder{};
  std::string prefix{};  // bytes before the first local header (offsets stay absolute)
  // Bytes put in front of the finished archive, its offsets left as they were (as
  // `cat stub archive` gives). The offsets in ZipArchive are positions in the result.
  std::string stub{};
};

struct ZipArchive {
  std::string bytes{};
  std::vector<uint64_t> localHeaders{};  // offset of each entry's local header (as named by its record)
  std::vector<uint64_t> dataOffsets{};   // offset of each entry's data (likewise)
  uint64_t centralDirectory = 0;         // offset of the first central header
  uint64_t endRecord = 0;                // offset of the (32-bit) end record
};

ZipArchive makeZip(const std::vector<EntryToWrite>& entries, const ZipOptions& options = {});

// Raw Deflate data of `content` (no zlib header or trailer).
std::string deflateRaw(std::string_view content, int level = 6);

// CRC-32 of the ZIP format.
uint32_t crc32Of(std::string_view content);

}  // namespace ht::test

/*
 * Loads a whole PE file into memory and collects the DLL names from its import and delay-load
 * tables. peImportedDlls checks the headers, then registers every section with Image, which must
 * happen before any RVA can be turned into a file offset. readTable then follows each table
 * through that mapping. Reads outside the file come back as empty optionals, which end as a text
 * in PeImports::error instead of a crash.
 */
#include "pe_imports.h"

#include <cstdint>
#include <cstring>
#include <fstream>
#include <iterator>
#include <optional>

#include "child_test_env.h"

namespace ht::test {
namespace {

// Bounds-checked little-endian reads and RVA mapping over the whole file's bytes.
class Image {
 public:
  explicit Image(std::string bytes) : bytes_(std::move(bytes)) {}

  std::optional<uint32_t> u16(uint64_t at) const { return le(at, 2); }
  std::optional<uint32_t> u32(uint64_t at) const { return le(at, 4); }

  // The file offset of the relative virtual address `rva`, through the section table.
  std::optional<uint64_t> offsetOf(uint32_t rva) const {
    for (const Section& s : sections_) {
      const uint32_t size = s.virtualSize > s.rawSize ? s.virtualSize : s.rawSize;
      // The first comparison keeps the unsigned subtraction from wrapping. Bytes past rawSize
      // exist only in memory: with address 0x1000, rawSize 0x200 and rawOffset 0x400, RVA 0x1010
      // maps to 0x410, but 0x1200 maps to nothing.
      if (rva >= s.address && rva - s.address < size && rva - s.address < s.rawSize) {
        return uint64_t{s.rawOffset} + (rva - s.address);
      }
    }
    return std::nullopt;
  }

  std::optional<std::string> cString(uint32_t rva) const {
    const auto at = offsetOf(rva);
    if (!at) return std::nullopt;
    // An offset beyond the file's end also gives npos, so substr is never called out of range.
    const size_t end = bytes_.find('\0', *at);
    if (end == std::string::npos) return std::nullopt;
    return bytes_.substr(*at, end - *at);
  }

  void addSection(uint32_t virtualSize, uint32_t address, uint32_t rawSize, uint32_t rawOffset) {
    sections_.push_back({virtualSize, address, rawSize, rawOffset});
  }

 private:
  struct Section {
    uint32_t virtualSize, address, rawSize, rawOffset;
  };
  std::optional<uint32_t> le(uint64_t at, int n) const {
    if (at + n > bytes_.size()) return std::nullopt;
    uint32_t v = 0;
    // Starts at the highest byte, so 4D 5A reads as 0x5A4D. The cast stops bytes from 0x80 up from
    // being sign-extended.
    for (int i = n - 1; i >= 0; --i) v = (v << 8) | static_cast<uint8_t>(bytes_[at + i]);
    return v;
  }

  std::string bytes_;
  std::vector<Section> sections_;
};

// Walks a table of `entrySize`-byte descriptors at `rva` whose DLL name RVA is at `nameField`,
// until an all-zero descriptor (its name field zero).
std::string readTable(const Image& image, uint32_t rva, uint32_t entrySize, uint32_t nameField, const char* what,
                      std::vector<std::string>& dlls) {
  // Returns an empty text on success, otherwise the reason; names found before a failure stay in
  // dlls.
  auto at = image.offsetOf(rva);
  if (!at) return std::string(what) + " table outside every section";
  // Only the returns end this loop. A table without a terminator runs on until a read passes the
  // file's end.
  for (uint64_t entry = *at;; entry += entrySize) {
    const auto nameRva = image.u32(entry + nameField);
    if (!nameRva) return std::string(what) + " table runs past the end of the file";
    if (*nameRva == 0) return "";
    const auto name = image.cString(*nameRva);
    if (!name) return std::string(what) + " table names a DLL outside every section";
    dlls.push_back(*name);
  }
}

}  // namespace

PeImports peImportedDlls(const std::string& path) {
  PeImports out;
  std::ifstream in(pathFromUtf8(path), std::ios::binary);
  if (!in) {
    out.error = "can't open " + path;
    return out;
  }
  Image image{std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>())};
  const auto pe = image.u32(0x3c);
  // An empty optional differs from every number, so a file too short for a field is rejected here
  // as well.
  if (image.u16(0) != 0x5a4du || !pe || image.u32(*pe) != 0x00004550u) {
    out.error = path + " is not a PE image";
    return out;
  }
  // The 20-byte COFF header follows the 4-byte signature.
  const uint64_t coff = *pe + 4;
  const auto sections = image.u16(coff + 2);
  const auto optionalSize = image.u16(coff + 16);
  const uint64_t optional = coff + 20;
  const auto magic = image.u16(optional);
  if (!sections || !optionalSize || (magic != 0x10bu && magic != 0x20bu)) {
    out.error = path + ": no PE32 or PE32+ optional header";
    return out;
  }
  // The data directories follow the optional header's fixed part (96 bytes in PE32, 112 in PE32+).
  const uint64_t directories = optional + (magic == 0x20bu ? 112 : 96);
  // The number of directories is the last field of the fixed part, right before the directories.
  const auto directoryCount = image.u32(directories - 4);
  for (uint32_t i = 0; i < *sections; ++i) {
    // The section table starts where the optional header's declared size ends, whatever the number
    // of directories.
    const uint64_t s = optional + *optionalSize + 40ull * i;
    const auto virtualSize = image.u32(s + 8), address = image.u32(s + 12), rawSize = image.u32(s + 16),
               rawOffset = image.u32(s + 20);
    if (!virtualSize || !address || !rawSize || !rawOffset) {
      out.error = path + ": the section table runs past the end of the file";
      return out;
    }
    image.addSection(*virtualSize, *address, *rawSize, *rawOffset);
  }
  // Directory 1: the import descriptors (20 bytes, name at 12); 13: the delay-load descriptors
  // (32 bytes, name at 4; RVAs in every image a current linker writes).
  struct Table {
    uint32_t index, entrySize, nameField;
    const char* what;
  };
  for (const Table& t : {Table{1, 20, 12, "the import"}, Table{13, 32, 4, "the delay-load import"}}) {
    // A table that is absent, here or through a zero RVA below, is normal and no error.
    if (!directoryCount || *directoryCount <= t.index) continue;
    // Directory entries take 8 bytes: number 13 of a PE32+ file lies 112 + 104 = 216 bytes into
    // the optional header.
    const auto rva = image.u32(directories + 8ull * t.index);
    if (!rva) {
      out.error = path + ": the data directories run past the end of the file";
      return out;
    }
    if (*rva == 0) continue;
    if (std::string why = readTable(image, *rva, t.entrySize, t.nameField, t.what, out.dlls); !why.empty()) {
      out.error = path + ": " + why;
      return out;
    }
  }
  return out;
}

}  // namespace ht::test

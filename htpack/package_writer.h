// The ZIP archive make writes, entry by entry, straight to its file: each entry Deflate (raw,
// level 9) where that is smaller than stored, otherwise stored; times fixed at 1980-01-01 00:00;
// no extra fields, no comment; a Unix mode in the external attributes (0644 or 0444 for a file,
// 0755 for a folder) with the DOS read-only and folder bits beside it. The same entries give the
// same bytes. Each content is read twice (once to learn its sizes, once to write it), so nothing
// is held in memory but a block; a content that changes between the two reads is refused.
// Sizes and offsets stay below 4 GiB and entries below 65535: larger ones are refused (no ZIP64).
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "common/result.h"
#include "platform/crypto.h"
#include "platform/fs.h"

namespace ht::htpack {

// Reads up to n bytes at `offset` into buf; fewer only at the end.
using ContentReader = std::function<Result<size_t>(char* buf, size_t n, uint64_t offset)>;

struct ContentFacts {
  uint64_t size = 0;
  platform::Sha256Digest sha256{};
};

class PackageWriter {
 public:
  explicit PackageWriter(platform::File& out) : out_(out) {}

  // A file entry `name` with the content `read` gives; `what` names it in errors.
  Result<ContentFacts> addFile(const std::string& name, const std::string& what, const ContentReader& read,
                               bool readOnly);
  // The same, always stored (method 0), whatever Deflate would make of it.
  Result<ContentFacts> addStored(const std::string& name, const std::string& what, const ContentReader& read,
                                 bool readOnly);
  // A folder entry; `name` ends in '/'.
  Status addFolder(const std::string& name);
  // The central directory and the end record, after the last entry.
  Status finish();

  uint64_t written() const { return written_; }

 private:
  struct Record {
    std::string name;
    uint16_t method = 0;
    uint32_t crc = 0;
    uint64_t compressed = 0;
    uint64_t size = 0;
    uint64_t offset = 0;
    uint32_t externalAttrs = 0;
  };
  Result<ContentFacts> add(const std::string& name, const std::string& what, const ContentReader& read, bool readOnly,
                           bool mayDeflate);
  Status put(std::string_view bytes);
  Status putLocalHeader(const Record& record);
  static void putCommonFields(std::string& out, const Record& record);

  platform::File& out_;
  uint64_t written_ = 0;
  std::vector<Record> records_;
};

// A reader over bytes in memory (the manifest's text).
ContentReader readerOf(std::string_view bytes);

// The bytes addFile would write of `content` after its local header (Deflate's or the content's
// own, whichever is fewer), or `enough` once that many are reached: the count stops there.
Result<uint64_t> entryDataSize(std::string_view content, uint64_t enough);

}  // namespace ht::htpack

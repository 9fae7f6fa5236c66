// Where the ZIP reader takes its bytes from: a file on disk or bytes in memory, read at any
// offset. Knows nothing of the archive's structure.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string_view>

#include "common/result.h"
#include "platform/fs.h"

namespace ht::updater {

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

// Reads until n bytes are in or the source ends; returns how many came. Offsets come from the
// archive and may be anything, so nothing is asked past the end of the source. On a failure,
// `failedLast` (when given) receives the offset of the last byte the failed read asked for.
Result<size_t> readSome(ByteSource& source, char* buf, size_t n, uint64_t offset, uint64_t* failedLast = nullptr);

// Reads exactly n bytes at `offset`; a short read is "unexpected EOF".
Status readFull(ByteSource& source, char* buf, size_t n, uint64_t offset);

}  // namespace ht::updater

/*
 * Keeps reads inside the source's size, and builds the exact read on a loop that gathers partial
 * ones.
 */
#include "byte_source.h"

#include <algorithm>
#include <cstring>

#include "zip_format.h"

namespace ht::updater {

Result<size_t> MemorySource::readAt(char* buf, size_t n, uint64_t offset) {
  if (offset >= data_.size()) return size_t{0};
  size_t take = std::min<size_t>(n, data_.size() - static_cast<size_t>(offset));
  std::memcpy(buf, data_.data() + offset, take);
  return take;
}

Result<size_t> readSome(ByteSource& source, char* buf, size_t n, uint64_t offset, uint64_t* failedLast) {
  if (offset >= source.size()) return size_t{0};
  // The subtraction can't wrap, as offset is below the size here; offset + n could. Size 100,
  // offset 90 and n 30 give n = 10.
  n = static_cast<size_t>(std::min<uint64_t>(n, source.size() - offset));
  size_t got = 0;
  while (got < n) {
    auto r = source.readAt(buf + got, n - got, offset + got);
    if (!r) {
      if (failedLast != nullptr) *failedLast = offset + n - 1;
      return r.error();
    }
    // Without this, a source that ends before its stated size would loop forever.
    if (*r == 0) break;
    got += *r;
  }
  return got;
}

Status readFull(ByteSource& source, char* buf, size_t n, uint64_t offset) {
  auto r = readSome(source, buf, n, offset);
  if (!r) return r.error();
  if (*r != n) return Error(kUnexpectedEof);
  return Status::ok();
}

}  // namespace ht::updater

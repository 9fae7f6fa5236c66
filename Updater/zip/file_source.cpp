// The byte source over an open file, apart from the others: it is the one that needs the
// platform layer (the fuzz target builds the reader without it).
#include <algorithm>

#include "byte_source.h"

namespace ht::updater {

Result<std::unique_ptr<FileSource>> FileSource::open(platform::File& file) {
  auto size = file.size();
  if (!size) return size.error();
  return std::unique_ptr<FileSource>(new FileSource(file, *size));
}

Result<size_t> FileSource::readAt(char* buf, size_t n, uint64_t offset) {
  if (offset >= size_) return size_t{0};
  return file_.readAt(buf, static_cast<size_t>(std::min<uint64_t>(n, size_ - offset)), offset);
}

}  // namespace ht::updater

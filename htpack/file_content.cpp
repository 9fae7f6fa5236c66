#include "file_content.h"

#include "platform/crypto.h"

namespace ht::htpack {

Result<updater::Sha256> sha256OfFile(platform::FileSystem& fs, const std::string& path) {
  auto file = fs.openReadDenyWrite(path);
  if (!file) return file.error();
  auto hash = platform::newSha256();
  if (!hash) return hash.error();
  char buf[1 << 14];
  for (uint64_t at = 0;;) {
    auto n = (*file)->readAt(buf, sizeof buf, at);
    if (!n) return n.error();
    if (*n == 0) break;
    (*hash)->update(buf, *n);
    at += *n;
  }
  return (*hash)->finish();
}

Result<updater::Sha256> sha256Of(std::string_view bytes) {
  auto hash = platform::newSha256();
  if (!hash) return hash.error();
  (*hash)->update(bytes.data(), bytes.size());
  return (*hash)->finish();
}

Result<std::string> contentOfFile(platform::FileSystem& fs, const std::string& path) {
  auto file = fs.openReadDenyWrite(path);
  if (!file) return file.error();
  auto size = (*file)->size();
  if (!size) return size.error();
  std::string content(*size, '\0');
  for (uint64_t at = 0; at < content.size();) {
    auto n = (*file)->readAt(content.data() + at, content.size() - at, at);
    if (!n) return n.error();
    if (*n == 0) return Error(path + ": shorter than its size while it was read");
    at += *n;
  }
  return content;
}

}  // namespace ht::htpack

/*
 * Reads files for hashing or into memory, and finds a path whose letter case may differ from the
 * one on disk. Reads go by explicit offset, and each may return fewer bytes than asked, so the
 * loops advance by what they got.
 */
#include "file_content.h"

#include <algorithm>

#include "common/text.h"
#include "platform/crypto.h"

namespace ht::htpack {

Result<updater::Sha256> sha256OfFile(platform::FileSystem& fs, const std::string& path) {
  auto file = fs.openReadDenyWrite(path);
  if (!file) return file.error();
  auto hash = platform::newSha256();
  if (!hash) return hash.error();
  char buf[1 << 14];
  // The end is a read of 0 bytes; the file's size is never asked.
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
    // Without this a file that ends early would keep the loop going forever, as `at` would no
    // longer move.
    if (*n == 0) return Error(path + ": shorter than its size while it was read");
    at += *n;
  }
  return content;
}

std::string findBelow(platform::FileSystem& fs, const std::string& dir, const std::string& path) {
  const std::string exact = dir + "/" + path;
  if (fs.lstat(exact)) return exact;
  std::string at = dir;
  // For "Bin/App.exe" the names are "bin" (0 to 3) and "app.exe" (4 to 11); then `from` is 12,
  // past the size of 11, and the loop ends.
  for (size_t from = 0; from <= path.size();) {
    size_t end = path.find('/', from);
    if (end == std::string::npos) end = path.size();
    const std::string name = asciiLower(path.substr(from, end - from));
    auto entries = fs.readDir(at);
    if (!entries) return exact;
    const auto match = std::find_if(entries->begin(), entries->end(),
                                    [&](const platform::DirEntry& e) { return asciiLower(e.name) == name; });
    if (match == entries->end()) return exact;
    // Takes the folder's own spelling, so the next readDir gets a name that exists. If several
    // names differ only in case, the first one listed wins.
    at += "/" + match->name;
    from = end + 1;
  }
  return at;
}

}  // namespace ht::htpack

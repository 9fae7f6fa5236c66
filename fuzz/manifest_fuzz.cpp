// Any bytes as a manifest's text, read by both readers: the one that holds it whole and the one
// that keeps a few bytes a file and reads the text back from a file. Both must accept or refuse
// it alike; an accepted text is canonical (written back byte for byte), and the second reader
// finds every file the first read. The same bytes as a delta's patch, decoded against a fixed
// base: any outcome but a crash, a hang or a sanitizer's report.
#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "manifest.h"
#include "patch_apply.h"
#include "release_files.h"

namespace {

using namespace ht;
using namespace ht::updater;

class TextFile final : public platform::File {
 public:
  explicit TextFile(std::string bytes) : bytes_(std::move(bytes)) {}
  Result<size_t> read(char*, size_t) override { return Error("read: not used"); }
  Result<size_t> readAt(char* buf, size_t n, uint64_t offset) override {
    if (offset >= bytes_.size()) return size_t{0};
    const size_t got = std::min<uint64_t>(n, bytes_.size() - offset);
    std::memcpy(buf, bytes_.data() + offset, got);
    return got;
  }
  Status write(const char*, size_t) override { return Error("write: not used"); }
  Status copyTo(platform::File&) override { return Error("copy: not used"); }
  Result<uint64_t> size() override { return static_cast<uint64_t>(bytes_.size()); }
  void close() override {}

 private:
  std::string bytes_;
};

// A patch entry's content in pieces of a few bytes, as a slow package would give it.
class Pieces final : public EntryReader {
 public:
  explicit Pieces(std::string_view bytes) : bytes_(bytes) {}
  Result<std::span<const char>> next(char*, size_t n) override {
    const size_t take = std::min({n, bytes_.size() - at_, size_t{7}});
    std::span<const char> piece(bytes_.data() + at_, take);
    at_ += take;
    return piece;
  }

 private:
  std::string_view bytes_;
  size_t at_ = 0;
};

void check(bool holds) {
  if (!holds) std::abort();
}

void readAsManifest(const std::string& text) {
  auto whole = parseManifest(text);
  auto kept = ReleaseFiles::read(std::make_unique<TextFile>(text));
  check(whole.isOk() == kept.isOk());
  if (!whole) return;
  check(manifestText(*whole) == text);
  check((*kept)->count() == whole->files.size());
  check((*kept)->release() == whole->release);
  for (size_t i = 0; i < whole->files.size(); ++i) {
    auto file = (*kept)->file(i);
    check(file.isOk() && file->path == whole->files[i].path && file->size == whole->files[i].size &&
          file->sha256 == whole->files[i].sha256);
    auto found = (*kept)->find(whole->files[i].path);
    check(found.isOk() && *found == std::optional<size_t>(i));
  }
}

void decodeAsPatch(const std::string& bytes) {
  static const std::string base = [] {
    std::string text;
    for (int i = 0; i < 400; ++i) text += "line " + std::to_string(i) + " of the base\n";
    return text;
  }();
  const auto size = patchedSizeOf(bytes);
  if (!size || *size > (1u << 20)) return;
  ManifestFile file{"a.bin", *size, {}};
  std::vector<char> out(static_cast<size_t>(*size));
  Pieces pieces(bytes);
  (void)decodePatch(base.data(), base.size(), pieces, file, out.data(), out.size());
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string bytes(reinterpret_cast<const char*>(data), size);
  readAsManifest(bytes);
  decodeAsPatch(bytes);
  return 0;
}

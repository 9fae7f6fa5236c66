// Test data and scratch folders for the benchmarks of the pieces.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

namespace ht::bench {

// `n` bytes of word-like text lines (compresses about 3:1 with Deflate), the same for a seed.
std::string textBytes(uint32_t seed, size_t n);
// `n` incompressible bytes, the same for a seed.
std::string randomBytes(uint32_t seed, size_t n);

// A fresh folder under the temp folder, removed with its contents at the end.
class ScratchFolder {
 public:
  ScratchFolder();
  ~ScratchFolder();
  ScratchFolder(const ScratchFolder&) = delete;
  ScratchFolder& operator=(const ScratchFolder&) = delete;

  const std::string& path() const { return path_; }
  std::string join(const std::string& name) const { return path_ + "/" + name; }

 private:
  std::string path_;
};

// Writes `content` to `path`, making its folders; aborts on failure (a benchmark has no
// way to report it).
void writeBytes(const std::string& path, const std::string& content);
// Removes `path` with everything below it.
void removeTree(const std::string& path);

}  // namespace ht::bench

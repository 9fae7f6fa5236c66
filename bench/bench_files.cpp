/*
 * Builds repeatable test data from seeded generators and keeps the folders the benchmarks write
 * into. The data depends on seed and length alone, so separate runs work on the same bytes. A
 * scratch folder is made in the constructor and handed to removeTree in the destructor. A failed
 * mkdtemp or write aborts the process, while a failed removal is ignored.
 */
#include "bench_files.h"

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>
#include <vector>

namespace ht::bench {

std::string textBytes(uint32_t seed, size_t n) {
  std::mt19937 rnd(seed);
  std::vector<std::string> words;
  for (int i = 0; i < 2000; ++i) {
    std::string w;
    const int len = 2 + static_cast<int>(rnd() % 9);
    for (int j = 0; j < len; ++j) w += static_cast<char>('a' + rnd() % 26);
    words.push_back(w);
  }
  std::string out;
  out.reserve(n + 64);
  while (out.size() < n) {
    const int perLine = 3 + static_cast<int>(rnd() % 12);
    for (int i = 0; i < perLine; ++i) {
      // Squaring a uniform draw favours the first words, as real text favours common ones.
      const double u = static_cast<double>(rnd()) / 4294967296.0;
      // u is below 1, so the index stays below 2000; u = 0.5 gives word 500, so half of the draws
      // land in the first quarter.
      out += words[static_cast<size_t>(u * u * static_cast<double>(words.size()))];
      out += i + 1 < perLine ? ' ' : '\n';
    }
  }
  out.resize(n);
  return out;
}

std::string randomBytes(uint32_t seed, size_t n) {
  std::mt19937_64 rnd(seed);
  std::string out(n, '\0');
  // Each draw fills eight bytes, lowest first; with n = 10 the second draw gives only its two
  // lowest.
  for (size_t i = 0; i < n; i += 8) {
    const uint64_t v = rnd();
    for (size_t j = 0; j < 8 && i + j < n; ++j) out[i + j] = static_cast<char>(v >> (8 * j));
  }
  return out;
}

ScratchFolder::ScratchFolder() {
  std::string pattern = (std::filesystem::temp_directory_path() / "ht-bench-XXXXXX").string();
  if (::mkdtemp(pattern.data()) == nullptr) {
    std::perror("mkdtemp");
    std::abort();
  }
  path_ = pattern;
}

ScratchFolder::~ScratchFolder() { removeTree(path_); }

void writeBytes(const std::string& path, const std::string& content) {
  std::filesystem::create_directories(std::filesystem::path(path).parent_path());
  std::ofstream out(path, std::ios::binary);
  out.write(content.data(), static_cast<std::streamsize>(content.size()));
  if (!out) {
    std::fprintf(stderr, "cannot write %s\n", path.c_str());
    std::abort();
  }
}

void removeTree(const std::string& path) {
  // With an error_code, file system errors don't throw, which matters because the destructor calls
  // this.
  std::error_code ec;
  std::filesystem::remove_all(path, ec);
}

}  // namespace ht::bench

// Bytes that no compressor makes smaller, the same for the same seed: content that only a patch
// against a near copy of it makes small.
#pragma once

#include <cstddef>
#include <random>
#include <string>

namespace ht::test {

inline std::string noise(size_t n, unsigned seed) {
  std::mt19937 random(seed);
  std::string out(n, '\0');
  for (char& c : out) c = static_cast<char>(random());
  return out;
}

}  // namespace ht::test

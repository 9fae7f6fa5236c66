/*
 * Turns arbitrary bytes into quoted, readable text and compares or hashes names without regard to
 * ASCII case. Quoting decodes one character at a time, and isPrintable decides whether it is
 * copied or escaped. Comparison and hashing share asciiLower, so they fold letters alike.
 */
#include "common/text.h"

#include <algorithm>
#include <array>
#include <cstdint>
#include <random>

#include "common/utf.h"

namespace ht {
namespace {

struct Range {
  char32_t lo;
  char32_t hi;
};

// The binary search in isPrintable needs these ranges in ascending order and free of overlaps.
constexpr Range kPrintableRanges[] = {
#include "printable_table.inc"
};

void appendHex(std::string& out, uint32_t v, int digits) {
  static constexpr char kHex[] = "0123456789abcdef";
  for (int i = digits - 1; i >= 0; --i) out += kHex[(v >> (4 * i)) & 0xF];
}

}  // namespace

bool isPrintable(char32_t r) {
  if (r < 0x100) return (r >= 0x20 && r <= 0x7E) || (r >= 0xA1 && r != 0xAD);
  const auto* end = std::end(kPrintableRanges);
  // Finds the first range that starts above r; only the range just before it can hold r. If there
  // is none before it, r lies below the whole table.
  const auto* it = std::upper_bound(std::begin(kPrintableRanges), end, r,
                                    [](char32_t v, const Range& range) { return v < range.lo; });
  if (it == std::begin(kPrintableRanges)) return false;
  --it;
  return r <= it->hi;
}

void appendQuotedBody(std::string& out, std::string_view s) {
  while (!s.empty()) {
    const DecodedRune d = decodeUtf8(s);
    // The flag is tested, not the rune, because a real U+FFFD in the input decodes to the same
    // rune as a broken byte.
    if (!d.valid) {
      out += "\\x";
      appendHex(out, static_cast<unsigned char>(s[0]), 2);
      s.remove_prefix(1);
      continue;
    }
    const char32_t r = d.rune;
    if (r == '"' || r == '\\') {
      out += '\\';
      out += static_cast<char>(r);
    } else if (isPrintable(r)) {
      out.append(s.data(), static_cast<size_t>(d.size));
    } else {
      switch (r) {
        case '\a':
          out += "\\a";
          break;
        case '\b':
          out += "\\b";
          break;
        case '\t':
          out += "\\t";
          break;
        case '\n':
          out += "\\n";
          break;
        case '\v':
          out += "\\v";
          break;
        case '\f':
          out += "\\f";
          break;
        case '\r':
          out += "\\r";
          break;
        default:
          if (r < 0x20 || r == 0x7F) {
            out += "\\x";
            appendHex(out, r, 2);
          } else if (r <= 0xFFFF) {
            out += "\\u";
            appendHex(out, r, 4);
          } else {
            out += "\\U";
            appendHex(out, r, 8);
          }
      }
    }
    s.remove_prefix(static_cast<size_t>(d.size));
  }
}

std::string quote(std::string_view s) {
  std::string out = "\"";
  appendQuotedBody(out, s);
  out += '"';
  return out;
}

char asciiLower(char c) {
  return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
}

std::string asciiLower(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = asciiLower(c);
  return out;
}

bool equalsIgnoringAsciiCase(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    if (asciiLower(a[i]) != asciiLower(b[i])) return false;
  }
  return true;
}

uint64_t nameHash(std::string_view name, uint64_t key, bool ignoreCase) {
  uint64_t h = key ^ 0xcbf29ce484222325ull;
  for (char c : name) {
    char folded = c == '\\' ? '/' : c;
    if (ignoreCase) folded = asciiLower(folded);
    // Without the unsigned cast, a byte from 0x80 up could be sign-extended and change the high
    // bits too.
    h = (h ^ static_cast<unsigned char>(folded)) * 0x100000001b3ull;
  }
  // The multiply-and-xor above spreads a byte's change upwards only: mixed whole at the end.
  h ^= key;
  // Each shift brings high bits down to the low ones. Every step here can be undone, so the mixing
  // adds no collisions.
  h ^= h >> 33;
  h *= 0xff51afd7ed558ccdull;
  h ^= h >> 33;
  h *= 0xc4ceb9fe1a85ec53ull;
  h ^= h >> 33;
  return h;
}

uint64_t randomHashKey() {
  std::random_device seed;
  return (static_cast<uint64_t>(seed()) << 32) ^ seed();
}

}  // namespace ht

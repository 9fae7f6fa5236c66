/*
 * Converts between UTF-8 and UTF-16 and repairs broken UTF-8. decodeUtf8 judges one character at a
 * time, and the loops over UTF-8 cut off the size it reports. A broken byte has size 1, so they
 * always move on and write one U+FFFD per bad byte.
 */
#include "common/utf.h"

#include <algorithm>

namespace ht {

DecodedRune decodeUtf8(std::string_view s) {
  if (s.empty()) return {kReplacementChar, 0, false};
  const auto b0 = static_cast<unsigned char>(s[0]);
  if (b0 < 0x80) return {b0, 1, true};
  int need;
  char32_t r;
  char32_t min;
  // 0xC0 and 0xC1 could only start overlong forms, and 0xF5 and up only values above U+10FFFF, so
  // they are refused with the stray continuation bytes.
  if (b0 >= 0xC2 && b0 <= 0xDF) {
    need = 1; r = b0 & 0x1F; min = 0x80;
  } else if (b0 >= 0xE0 && b0 <= 0xEF) {
    need = 2; r = b0 & 0x0F; min = 0x800;
  } else if (b0 >= 0xF0 && b0 <= 0xF4) {
    need = 3; r = b0 & 0x07; min = 0x10000;
  } else {
    return {kReplacementChar, 1, false};
  }
  if (s.size() < static_cast<size_t>(need) + 1) return {kReplacementChar, 1, false};
  for (int i = 1; i <= need; ++i) {
    const auto b = static_cast<unsigned char>(s[i]);
    if ((b & 0xC0) != 0x80) return {kReplacementChar, 1, false};
    // Each continuation byte adds six bits: E2 82 AC goes 0x2, 0x82, 0x20AC.
    r = (r << 6) | (b & 0x3F);
  }
  // `min` catches overlong forms: E0 80 80 decodes to 0, below 0x800.
  if (r < min || r > 0x10FFFF || (r >= 0xD800 && r <= 0xDFFF)) return {kReplacementChar, 1, false};
  return {r, need + 1, true};
}

void appendUtf8(std::string& out, char32_t r) {
  if (r < 0x80) {
    out += static_cast<char>(r);
  } else if (r < 0x800) {
    out += static_cast<char>(0xC0 | (r >> 6));
    out += static_cast<char>(0x80 | (r & 0x3F));
  } else if (r < 0x10000) {
    out += static_cast<char>(0xE0 | (r >> 12));
    out += static_cast<char>(0x80 | ((r >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (r & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (r >> 18));
    out += static_cast<char>(0x80 | ((r >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((r >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (r & 0x3F));
  }
}

std::u16string utf8ToUtf16(std::string_view s) {
  std::u16string out;
  // Enough for any input: no sequence yields more UTF-16 units than it has bytes.
  out.reserve(s.size());
  while (!s.empty()) {
    const DecodedRune d = decodeUtf8(s);
    char32_t r = d.rune;
    if (r >= 0x10000) {
      r -= 0x10000;
      // U+1F600 leaves 0xF600, which splits into D83D and DE00.
      out += static_cast<char16_t>(0xD800 + (r >> 10));
      out += static_cast<char16_t>(0xDC00 + (r & 0x3FF));
    } else {
      out += static_cast<char16_t>(r);
    }
    s.remove_prefix(static_cast<size_t>(d.size));
  }
  return out;
}

std::string utf16ToUtf8(std::u16string_view s) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size(); ++i) {
    char32_t u = s[i];
    if (u >= 0xD800 && u <= 0xDBFF && i + 1 < s.size() && s[i + 1] >= 0xDC00 && s[i + 1] <= 0xDFFF) {
      u = 0x10000 + ((u - 0xD800) << 10) + (s[i + 1] - 0xDC00);
      // Skips the low half, which would otherwise be read again as an unpaired surrogate.
      ++i;
    } else if (u >= 0xD800 && u <= 0xDFFF) {
      u = kReplacementChar;
    }
    appendUtf8(out, u);
  }
  return out;
}

std::string sanitizeUtf8(std::string_view s) {
  // Plain ASCII, the common case for paths, is valid as it stands; the file-system layer of
  // the POSIX build sanitizes every path it is given.
  if (std::all_of(s.begin(), s.end(), [](char c) { return static_cast<unsigned char>(c) < 0x80; })) {
    return std::string(s);
  }
  std::string out;
  out.reserve(s.size());
  while (!s.empty()) {
    const DecodedRune d = decodeUtf8(s);
    // Valid characters come out byte for byte, but a bad byte grows to three, so the result can be
    // longer than the input.
    appendUtf8(out, d.rune);
    s.remove_prefix(static_cast<size_t>(d.size));
  }
  return out;
}

}  // namespace ht

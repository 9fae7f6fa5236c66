// UTF-8 / UTF-16 conversion at the OS boundary, and UTF-8 decoding as the text rules need it.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace ht {

constexpr char32_t kReplacementChar = 0xFFFD;

struct DecodedRune {
  char32_t rune;  // kReplacementChar for an invalid sequence
  int size;       // bytes consumed: 1 for an invalid byte, 0 only for empty input
  bool valid;     // false when the byte at the start is not part of a valid UTF-8 sequence
};

// Decodes the first character of `s` with the strict rules (no overlongs, no surrogates, max U+10FFFF).
DecodedRune decodeUtf8(std::string_view s);

// Appends the UTF-8 form of `r` (which must be a valid scalar value).
void appendUtf8(std::string& out, char32_t r);

// UTF-8 to UTF-16: each invalid byte becomes U+FFFD.
std::u16string utf8ToUtf16(std::string_view s);

// UTF-16 to UTF-8: each unpaired surrogate becomes U+FFFD.
std::string utf16ToUtf8(std::u16string_view s);

// Same as utf8ToUtf16 with each invalid byte replaced by U+FFFD, but as UTF-8.
std::string sanitizeUtf8(std::string_view s);

}  // namespace ht

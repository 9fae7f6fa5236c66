/*
 * Encodes names as file names and back, byte by byte, and separately derives a key for comparing
 * them. A name survives the round trip because escape also encodes '%' itself, so each '%' in its
 * output begins an escape that unescape can decode. fold knows nothing of escapes and so needs the
 * plain name; its result loses the original case and can't be turned back.
 */
#include "registry_names.h"

#include "common/utf.h"

namespace ht::platform::regnames {
namespace {

int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// The position matters: with a leading '.' escaped, the names "." and ".." become "%2E" and
// "%2E.", which no longer mean the current and parent folder.
bool needsEscape(unsigned char c, bool first) {
  if (c == '%' || c == '/' || c < 0x20 || c == 0x7F) return true;
  return first && (c == '.' || c == kValuePrefix);
}

// Simple upper-case mapping of one UTF-16 unit, covering the scripts a key or value name is
// likely to hold; the registry itself compares with a full table.
char16_t upcase(char16_t c) {
  if (c < 0x80) return (c >= 'a' && c <= 'z') ? char16_t(c - 0x20) : c;
  if (c < 0x100) {
    if (c >= 0xE0 && c <= 0xFE && c != 0xF7) return char16_t(c - 0x20);
    return c == 0xFF ? char16_t(0x178) : c;
  }
  if (c < 0x180) {
    // Latin Extended-A alternates upper and lower case, with the pairs shifted by one in
    // 0x139..0x148 and 0x179..0x17E.
    bool oddPairs = (c >= 0x139 && c <= 0x148) || (c >= 0x179 && c <= 0x17E);
    // Without this line the parity rule would turn 0x131 into 0x130, 0x149 into 0x148 and 0x17F
    // into 0x17E.
    if (c == 0x131 || c == 0x138 || c == 0x149 || c == 0x17F) return c;
    bool lower = oddPairs ? (c % 2 == 0) : (c % 2 == 1);
    return lower ? char16_t(c - 1) : c;
  }
  // Final sigma 0x3C2 shares the capital 0x3A3 with 0x3C3, so both compare equal.
  if (c >= 0x3B1 && c <= 0x3CB) return c == 0x3C2 ? char16_t(0x3A3) : char16_t(c - 0x20);
  if (c == 0x3AC) return 0x386;
  if (c >= 0x3AD && c <= 0x3AF) return char16_t(c - 0x25);
  if (c == 0x3CC) return 0x38C;
  if (c == 0x3CD || c == 0x3CE) return char16_t(c - 0x3F);
  if (c >= 0x430 && c <= 0x44F) return char16_t(c - 0x20);
  if (c >= 0x450 && c <= 0x45F) return char16_t(c - 0x50);
  if (c >= 0xFF41 && c <= 0xFF5A) return char16_t(c - 0x20);
  return c;
}

}  // namespace

std::string escape(std::string_view name) {
  static const char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(name.size());
  for (size_t i = 0; i < name.size(); ++i) {
    auto c = static_cast<unsigned char>(name[i]);
    if (!needsEscape(c, i == 0)) {
      out += static_cast<char>(c);
      continue;
    }
    out += '%';
    out += kHex[c >> 4];
    out += kHex[c & 0xF];
  }
  return out;
}

std::string unescape(std::string_view fileName) {
  std::string out;
  out.reserve(fileName.size());
  for (size_t i = 0; i < fileName.size(); ++i) {
    if (fileName[i] == '%' && i + 2 < fileName.size() && hexValue(fileName[i + 1]) >= 0 &&
        hexValue(fileName[i + 2]) >= 0) {
      out += static_cast<char>(hexValue(fileName[i + 1]) * 16 + hexValue(fileName[i + 2]));
      // Skipping both digits keeps a decoded '%' from being read again: "%2541" gives "%41", not
      // "A".
      i += 2;
      continue;
    }
    out += fileName[i];
  }
  return out;
}

std::u16string fold(std::string_view name) {
  std::u16string units = utf8ToUtf16(name);
  for (char16_t& c : units) c = upcase(c);
  return units;
}

}  // namespace ht::platform::regnames

/*
 * Converts between registry bytes and the program's UTF-8 texts and integers, putting units
 * together byte by byte so the host's byte order doesn't matter. The read helpers query a value
 * and hand it to the matching decoder, so a failed query and a wrong type both reach the caller as
 * an error.
 */
#include "reg_value.h"

#include "common/utf.h"

namespace ht::kelvane {

std::string regSzData(const std::string& text) {
  std::u16string units = utf8ToUtf16(text);
  units.push_back(u'\0');
  std::string data;
  data.reserve(units.size() * 2);
  for (char16_t u : units) {
    // Low byte first: "A" (U+0041) gives 41 00, followed by 00 00 for the NUL unit.
    data += static_cast<char>(u & 0xFF);
    data += static_cast<char>(u >> 8);
  }
  return data;
}

Result<std::string> textOf(const platform::RegValue& value) {
  if (value.type != platform::regtype::Sz && value.type != platform::regtype::ExpandSz) {
    return Error("registry value is not a text");
  }
  std::u16string units;
  for (size_t i = 0; i + 1 < value.data.size(); i += 2) {
    // The casts to unsigned char keep a byte of 0x80 or more from sign-extending over the other
    // half of the unit.
    auto unit = static_cast<char16_t>(static_cast<unsigned char>(value.data[i]) |
                                      (static_cast<unsigned char>(value.data[i + 1]) << 8));
    if (unit == 0) break;
    units.push_back(unit);
  }
  return utf16ToUtf8(units);
}

Result<uint64_t> integerOf(const platform::RegValue& value) {
  size_t width = 0;
  if (value.type == platform::regtype::Dword) width = 4;
  if (value.type == platform::regtype::Qword) width = 8;
  if (width == 0) return Error("registry value is not an integer");
  if (value.data.size() != width) return Error("registry integer of the wrong length");
  uint64_t n = 0;
  // Runs from the last byte to the first, so the lowest ends up last: 2C 01 00 00 gives 0x12C,
  // which is 300.
  for (size_t i = width; i-- > 0;) n = (n << 8) | static_cast<unsigned char>(value.data[i]);
  return n;
}

Result<std::string> readText(platform::Registry& reg, platform::RegKey& key, const std::string& name) {
  auto value = reg.queryValue(key, name);
  if (!value) return value.error();
  return textOf(*value);
}

Result<uint64_t> readInteger(platform::Registry& reg, platform::RegKey& key, const std::string& name) {
  auto value = reg.queryValue(key, name);
  if (!value) return value.error();
  return integerOf(*value);
}

}  // namespace ht::kelvane

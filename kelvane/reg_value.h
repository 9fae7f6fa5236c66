// Registry values as the query tool reads and writes them.
#pragma once

#include <cstdint>
#include <string>

#include "common/result.h"
#include "platform/registry.h"

namespace ht::kelvane {

// A text as REG_SZ data: its UTF-16 little-endian units and one NUL unit (an empty text is the
// NUL unit alone; characters above U+FFFF take a surrogate pair).
std::string regSzData(const std::string& text);

// A text value: REG_SZ or REG_EXPAND_SZ (never expanded), UTF-16 little-endian units up to the
// first NUL unit or the end of the data (an odd last byte ignored, zero bytes the empty text),
// unpaired surrogates as U+FFFD, handed on as UTF-8. Any other type fails.
Result<std::string> textOf(const platform::RegValue& value);

// An integer value: REG_DWORD of exactly 4 bytes (widened) or REG_QWORD of exactly 8 bytes,
// little-endian. Any other type or length fails.
Result<uint64_t> integerOf(const platform::RegValue& value);

// Queries `name` in `key` and applies the rules above.
Result<std::string> readText(platform::Registry& reg, platform::RegKey& key, const std::string& name);
Result<uint64_t> readInteger(platform::Registry& reg, platform::RegKey& key, const std::string& name);

}  // namespace ht::kelvane

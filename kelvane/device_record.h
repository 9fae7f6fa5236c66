// The device record: where an installed product keeps its device id.
//
// The record is the INI file "device.ini" in the product's installation folder (joined by the
// system join). The product's section is its product code ("[RT410]") and the key is
// "DeviceId". Section and key names compare case-insensitively after trimming spaces; lines
// whose first non-space character is ';' or '#' are comments; the file is UTF-8 (with or
// without a byte-order mark) or UTF-16LE with a byte-order mark. The first DeviceId in the
// product's section counts, trimmed of surrounding spaces.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "platform/fs.h"

namespace ht::kelvane {

// Files larger than this are not device records.
constexpr size_t kMaxDeviceRecordSize = 64 * 1024;

// The device id of `productCode` installed in `installFolder`, or the empty text when the
// folder is empty or not absolute by the path rules of `fs` (relative to the current folder or
// drive: "x", "C:x", and on Windows "\x"; nothing is read from there), the file is missing,
// unreadable or larger than kMaxDeviceRecordSize, or the section, the key or the value is
// missing or empty. Never fails otherwise.
std::string lookupDeviceId(platform::FileSystem& fs, const std::string& productCode, const std::string& installFolder);

// The DeviceId of `productCode` in the bytes of a device record, or the empty text.
std::string deviceIdFromRecord(std::string_view bytes, std::string_view productCode);

}  // namespace ht::kelvane

#include "release_record.h"

#include <string>

namespace ht::updater {
namespace {

// Larger than any record: 20 digits and a line break. A longer file is shown by its first bytes.
constexpr size_t kMaxRecord = 64;

// Printable ASCII as itself (with \\ and \" escaped), \r, \n and \t by name, every other byte as
// \xNN: a record that looks like a number but holds a full-width digit or a stray NUL shows it.
std::string escapedBytes(std::string_view bytes) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  for (char c : bytes) {
    const auto b = static_cast<uint8_t>(c);
    if (c == '\\' || c == '"') {
      out += '\\';
      out += c;
    } else if (c == '\r') {
      out += "\\r";
    } else if (c == '\n') {
      out += "\\n";
    } else if (c == '\t') {
      out += "\\t";
    } else if (b >= 0x20 && b < 0x7f) {
      out += c;
    } else {
      out += "\\x";
      out += kDigits[b >> 4];
      out += kDigits[b & 15];
    }
  }
  return out;
}

// The refusal: what is wrong, then what ends it. Every signed package is refused while the record
// stands, so the text says how to get out.
Error unreadable(const std::string& path, const std::string& why, uint64_t minRelease) {
  return Error("the installed release record " + path + " is unreadable: " + why +
               "; every update is refused until the file is deleted (the built-in minimum release " +
               std::to_string(minRelease) + " then holds) or the maker's repair package writes it anew");
}

// The number and a line end: LF as the updater writes it, or CR LF as a Windows editor saves it.
// Nothing else, and no leading zero: the record is what the updater wrote, give or take the CR.
std::optional<uint64_t> parseRecord(std::string_view text) {
  if (text.empty() || text.back() != '\n') return std::nullopt;
  text.remove_suffix(1);
  if (!text.empty() && text.back() == '\r') text.remove_suffix(1);
  if (text.size() > 1 && text[0] == '0') return std::nullopt;
  return parseReleaseDigits(text);
}

}  // namespace

std::optional<uint64_t> parseReleaseDigits(std::string_view digits) {
  if (digits.empty() || digits.size() > 20) return std::nullopt;
  uint64_t value = 0;
  for (char c : digits) {
    if (c < '0' || c > '9') return std::nullopt;
    const uint64_t digit = static_cast<uint64_t>(c - '0');
    if (value > (UINT64_MAX - digit) / 10) return std::nullopt;
    value = value * 10 + digit;
  }
  return value;
}

Result<std::optional<uint64_t>> readReleaseRecord(platform::FileSystem& fs, const std::string& path,
                                                  uint64_t minRelease) {
  auto file = fs.openRead(path);
  if (!file) {
    if (file.error().kind() == ErrorKind::NotFound) return std::optional<uint64_t>();
    return unreadable(path, file.error().text(), minRelease);
  }
  std::string text(kMaxRecord + 1, '\0');
  size_t got = 0;
  while (got < text.size()) {
    auto n = (*file)->read(text.data() + got, text.size() - got);
    if (!n) return unreadable(path, n.error().text(), minRelease);
    if (*n == 0) break;
    got += *n;
  }
  text.resize(got);
  const auto release = text.size() <= kMaxRecord ? parseRecord(text) : std::nullopt;
  if (!release) {
    const bool longer = text.size() > kMaxRecord;
    const std::string shown = escapedBytes(std::string_view(text).substr(0, kMaxRecord));
    return unreadable(path,
                      "it holds \"" + shown + "\"" + (longer ? " and more" : "") +
                          ", not a release number in decimal digits and a line break",
                      minRelease);
  }
  return std::optional<uint64_t>(*release);
}

Status writeReleaseRecord(platform::FileSystem& fs, const std::string& path, uint64_t release) {
  auto file = fs.openWrite(path, 0666);
  if (!file) return file.error();
  const std::string text = std::to_string(release) + "\n";
  if (Status written = (*file)->write(text.data(), text.size()); !written) return written;
  if (Status synced = (*file)->sync(); !synced) return synced;
  (*file)->close();
  return Status::ok();
}

}  // namespace ht::updater

#include "release_record.h"

#include <string>

namespace ht::updater {
namespace {

// Larger than any record: 20 digits and a line break.
constexpr size_t kMaxRecord = 64;

Error unreadable(const std::string& path, const std::string& why) {
  std::string text = "the installed release record " + path + " is unreadable";
  if (!why.empty()) text += ": " + why;
  return Error(text);
}

std::optional<uint64_t> parseRecord(std::string_view text) {
  if (text.size() < 2 || text.back() != '\n') return std::nullopt;
  text.remove_suffix(1);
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

Result<std::optional<uint64_t>> readReleaseRecord(platform::FileSystem& fs, const std::string& path) {
  auto file = fs.openRead(path);
  if (!file) {
    if (file.error().kind() == ErrorKind::NotFound) return std::optional<uint64_t>();
    return unreadable(path, file.error().text());
  }
  std::string text(kMaxRecord, '\0');
  size_t got = 0;
  while (got < text.size()) {
    auto n = (*file)->read(text.data() + got, text.size() - got);
    if (!n) return unreadable(path, n.error().text());
    if (*n == 0) break;
    got += *n;
  }
  text.resize(got);
  const auto release = parseRecord(text);
  if (!release) return unreadable(path, "");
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

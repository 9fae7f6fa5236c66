#include "manifest_check.h"

#include <algorithm>

#include "common/text.h"
#include "common/utf.h"

namespace ht::updater {
namespace {

// The name as a listing is found by: '\' (a separator to Windows) as '/', a folder's trailing
// '/' dropped.
std::string lookupName(std::string_view name) {
  std::string key(name);
  std::replace(key.begin(), key.end(), '\\', '/');
  while (!key.empty() && key.back() == '/') key.pop_back();
  return key;
}

Error manifestError(std::string_view path, std::string_view what) {
  return Error("manifest: " + std::string(path) + ": " + std::string(what));
}

Result<std::string> readWhole(ZipReader& zip, const ZipEntry& entry) {
  if (entry.uncompressedSize > kMostManifestBytes) return Error("manifest: over 64 MiB");
  auto content = zip.openEntry(entry, false);
  if (!content) return content.error();
  std::string text;
  text.reserve(static_cast<size_t>(entry.uncompressedSize));
  char room[32 * 1024];
  for (;;) {
    // The reader delivers no more than the entry declares.
    auto bytes = (*content)->next(room, sizeof room);
    if (!bytes) return bytes.error();
    if (bytes->empty()) return text;
    text.append(bytes->data(), bytes->size());
  }
}

}  // namespace

size_t ManifestCheck::NameHash::operator()(std::string_view name) const {
  size_t h = 14695981039346656037ull;
  for (char c : name) h = (h ^ static_cast<unsigned char>(asciiLower(c))) * 1099511628211ull;
  return h;
}

bool ManifestCheck::NameEqual::operator()(std::string_view a, std::string_view b) const {
  return equalsIgnoringAsciiCase(a, b);
}

ManifestCheck::ManifestCheck(Manifest manifest) : manifest_(std::move(manifest)), given_(manifest_.files.size()) {
  files_.reserve(manifest_.files.size());
  for (size_t i = 0; i < manifest_.files.size(); ++i) {
    const std::string_view path = manifest_.files[i].path;
    files_.emplace(path, i);
  }
}

Result<size_t> ManifestCheck::listedFile(std::string_view name, uint64_t size) const {
  const auto found = files_.find(lookupName(name));
  if (found == files_.end()) return manifestError(name, "not listed");
  const uint64_t listed = manifest_.files[found->second].size;
  if (size != listed) {
    return manifestError(name, "size " + std::to_string(size) + " differs from the listed " + std::to_string(listed));
  }
  return found->second;
}

Status ManifestCheck::folder(std::string_view name) const {
  // A manifest lists files; a folder of the release, empty or not, is no content to check. Only
  // a folder where the release has a file is not the release's.
  if (files_.count(lookupName(name)) != 0) return manifestError(name, "not listed");
  return Status::ok();
}

Status ManifestCheck::written(size_t listing, std::string_view name, const Sha256& digest) {
  if (digest != manifest_.files[listing].sha256) return manifestError(name, "SHA-256 differs from the listed one");
  given_[listing].store(true, std::memory_order_relaxed);
  return Status::ok();
}

Status ManifestCheck::complete() const {
  for (size_t i = 0; i < given_.size(); ++i) {
    if (!given_[i].load(std::memory_order_relaxed)) {
      return manifestError(manifest_.files[i].path, "listed but not in the package");
    }
  }
  return Status::ok();
}

Result<std::unique_ptr<ManifestCheck>> readManifestCheck(ZipReader& zip) {
  // The directory is gone through once more, for the names alone: the manifest decides how
  // every entry is extracted, wherever in the package it lies.
  RecordCursor cursor = zip.entries();
  std::optional<ZipEntry> manifestEntry;
  for (;;) {
    auto entry = cursor.next();
    if (!entry) return entry.error();
    if (*entry == nullptr) break;
    if (!isManifestEntry(sanitizeUtf8((*entry)->name))) continue;
    if (manifestEntry) return Error("manifest: more than one in the package");
    manifestEntry = **entry;
  }
  if (!manifestEntry) return std::unique_ptr<ManifestCheck>();
  auto text = readWhole(zip, *manifestEntry);
  if (!text) return text.error();
  auto manifest = parseManifest(*text);
  if (!manifest) return manifest.error();
  return std::make_unique<ManifestCheck>(std::move(*manifest));
}

}  // namespace ht::updater

/*
 * Reads a package's entries through the updater's ZipReader and compares their content with the
 * manifest. forEachEntry opens the archive and walks it, stopping at the first failure; manifestOf
 * and checkManifest each give it a callback and get content through readEntry. These are two
 * separate walks: the first yields the manifest, which the caller then hands to the second.
 */
#include "manifest_check.h"

#include <functional>
#include <map>
#include <memory>

#include "byte_source.h"
#include "platform/crypto.h"
#include "zip_reader.h"

namespace ht::htpack {
namespace {

// More than the longest manifest the parser takes would need for a reasonable release.
constexpr uint64_t kLargestManifest = 512ull << 20;

}  // namespace

// Streams the content in pieces of up to 32 KiB, so a large entry takes little memory unless
// `text` is given, which then grows by the whole content. The size returned counts the bytes read
// rather than repeating the declared figure.
Result<EntryContent> readEntry(updater::ZipReader& zip, const updater::ZipEntry& entry, std::string* text) {
  auto reader = zip.openEntry(entry);
  if (!reader) return reader.error();
  auto hash = platform::newSha256();
  if (!hash) return hash.error();
  EntryContent content;
  const auto buf = std::make_unique_for_overwrite<char[]>(1 << 15);
  for (;;) {
    auto n = (*reader)->read(buf.get(), 1 << 15);
    if (!n) return n.error();
    if (*n == 0) break;
    (*hash)->update(buf.get(), *n);
    content.size += *n;
    if (text) text->append(buf.get(), *n);
  }
  auto digest = (*hash)->finish();
  if (!digest) return digest.error();
  content.sha256 = *digest;
  return content;
}

Status forEachEntry(platform::File& package, std::optional<uint64_t> endRecordAt,
                    const std::function<Status(updater::ZipReader&, const updater::ZipEntry&)>& each) {
  auto source = updater::FileSource::open(package);
  if (!source) return source.error();
  auto zip = updater::ZipReader::open(**source, endRecordAt);
  if (!zip) return zip.error();
  auto cursor = zip->entries();
  for (;;) {
    auto entry = cursor.next();
    if (!entry) return entry.error();
    // A null entry marks the end, so an archive without entries succeeds and `each` isn't called.
    if (*entry == nullptr) return Status::ok();
    if (Status st = each(*zip, **entry); !st) return st;
  }
}

namespace {

Error wrong(const std::string& path, const std::string& what) {
  return Error("manifest: " + path + ": " + what);
}

}  // namespace

Result<std::optional<updater::Manifest>> manifestOf(platform::File& package, std::optional<uint64_t> endRecordAt) {
  // Optional, so that an empty manifest, which still goes to the parser, differs from none at all.
  std::optional<std::string> text;
  Status read = forEachEntry(package, endRecordAt, [&](updater::ZipReader& zip, const updater::ZipEntry& entry) {
    if (!updater::isManifestEntry(entry.name)) return Status::ok();
    // The walk goes on after the manifest is found, to the last entry, which is how a second one
    // comes to light.
    if (text) return Status(Error("manifest: the package holds more than one"));
    // Judged by the declared size, before the content is read into memory.
    if (entry.uncompressedSize > kLargestManifest) return Status(Error("manifest: larger than 512 MiB"));
    text.emplace();
    auto content = readEntry(zip, entry, &*text);
    return content ? Status::ok() : Status(content.error());
  });
  if (!read) return read.error();
  if (!text) return std::optional<updater::Manifest>();
  auto manifest = updater::parseManifest(*text);
  if (!manifest) return manifest.error();
  return std::optional<updater::Manifest>(std::move(*manifest));
}

Status checkManifest(platform::File& package, std::optional<uint64_t> endRecordAt, const updater::Manifest& manifest) {
  // The map points into manifest.files, which must not change during the walk. Names have to match
  // exactly, letter case included.
  std::map<std::string, const updater::ManifestFile*, std::less<>> listed;
  for (const updater::ManifestFile& file : manifest.files) listed.emplace(file.path, &file);
  // Serves both directions of the check: a name already here is a repeated entry, and a listed
  // name still lacking after the walk has no entry. With a and b listed, the entries a, a fail at
  // the second a, while a alone fails on b at the end.
  std::map<std::string, bool, std::less<>> seen;
  Status each = forEachEntry(package, endRecordAt, [&](updater::ZipReader& zip, const updater::ZipEntry& entry) {
    if (updater::isManifestEntry(entry.name) || (!entry.name.empty() && entry.name.back() == '/')) return Status::ok();
    const auto at = listed.find(entry.name);
    if (at == listed.end()) return Status(wrong(entry.name, "an entry the manifest doesn't list"));
    if (!seen.emplace(entry.name, true).second) return Status(wrong(entry.name, "an entry twice in the package"));
    auto content = readEntry(zip, entry, nullptr);
    if (!content) return Status(content.error());
    const updater::ManifestFile& file = *at->second;
    // The size comes first, so a file of the wrong length is reported by its lengths rather than
    // by two digests.
    if (content->size != file.size) {
      return Status(
          wrong(entry.name, std::to_string(content->size) + " bytes, listed with " + std::to_string(file.size)));
    }
    if (content->sha256 != file.sha256) {
      return Status(wrong(entry.name, "SHA-256 " + updater::sha256Text(content->sha256) + ", listed with " +
                                          updater::sha256Text(file.sha256)));
    }
    return Status::ok();
  });
  if (!each) return each;
  for (const updater::ManifestFile& file : manifest.files) {
    if (!seen.contains(file.path)) return wrong(file.path, "listed, but not in the package");
  }
  return Status::ok();
}

}  // namespace ht::htpack

#include "dropped_files.h"

#include <algorithm>
#include <optional>
#include <unordered_set>

#include "common/text.h"
#include "file_steps.h"
#include "logger.h"
#include "messages.h"
#include "platform/crypto.h"

namespace ht::updater {

using platform::FileSystem;

namespace {

// A record far beyond any release is not read.
constexpr uint64_t kLongestRecord = 256ull * 1024 * 1024;

// Whether the file at `path` is a file of `size` bytes whose SHA-256 is `digest`.
bool hasContent(FileSystem& fs, const std::string& path, std::optional<uint64_t> size, const Sha256& digest) {
  auto info = fs.stat(path);
  if (!info || info->isDir() || (size && info->size != *size)) return false;
  auto file = fs.openRead(path);
  auto hash = platform::newSha256();
  if (!file || !hash) return false;
  char piece[64 * 1024];
  for (;;) {
    auto got = (*file)->read(piece, sizeof piece);
    if (!got) return false;
    if (*got == 0) break;
    (*hash)->update(piece, *got);
  }
  auto done = (*hash)->finish();
  return done && std::equal(done->begin(), done->end(), digest.begin());
}

}  // namespace

std::string installedFilesText(const Manifest& release) {
  Manifest record;
  record.release = release.release;
  record.files = release.files;
  return manifestText(std::move(record));
}

std::vector<std::string> droppedFiles(FileSystem& fs, const InstallFolders& folders, const Manifest& release) {
  std::unordered_set<std::string> kept;  // the new release's files, in lower case
  for (const ManifestFile& file : release.files) kept.insert(asciiLower(file.path));
  std::vector<std::string> out;
  auto drop = [&](const std::string& path, std::optional<uint64_t> size, const std::optional<Sha256>& digest) {
    const std::string target = placesOf(fs, folders, path).target;
    auto there = fs.lstat(target);
    if (!there) return;
    if (!digest || hasContent(fs, target, size, *digest)) {
      out.push_back(path);
    } else {
      logger().infof(msg::kKeptChanged, {target});
    }
  };
  const std::string recordPath = placesOf(fs, folders, std::string(kInstalledFiles)).target;
  if (auto exists = fs.lstat(recordPath); exists) {
    auto text = readWholeFile(fs, recordPath, kLongestRecord, recordPath + ": larger than any record");
    auto before = text ? parseManifest(*text) : Result<Manifest>(text.error());
    if (!before) {
      logger().infof(msg::kInstalledFilesUnusable, {before.error().text()});
    } else {
      for (const ManifestFile& file : before->files) {
        if (!kept.count(asciiLower(file.path))) drop(file.path, file.size, file.sha256);
      }
    }
  }
  for (const ManifestRemoval& removal : release.removals) {
    if (std::find(out.begin(), out.end(), removal.path) == out.end()) drop(removal.path, std::nullopt, removal.sha256);
  }
  std::sort(out.begin(), out.end());
  return out;
}

}  // namespace ht::updater

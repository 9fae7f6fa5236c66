#include "dropped_files.h"

#include <algorithm>
#include <optional>

#include "common/text.h"
#include "file_steps.h"
#include "logger.h"
#include "messages.h"
#include "platform/crypto.h"

namespace ht::updater {

using platform::FileSystem;

namespace {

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

namespace {

// The files the record of the release before lists and `release` does not, with what the record
// says of them; nothing, with its line in the log, when the record can't be used.
std::vector<ManifestFile> filesGone(FileSystem& fs, const std::string& recordPath, const ReleaseManifest& release) {
  auto unusable = [](const Error& why) {
    logger().infof(msg::kInstalledFilesUnusable, {why.text()});
    return std::vector<ManifestFile>();
  };
  auto info = fs.lstat(recordPath);
  if (!info) return {};
  auto text = fs.openRead(recordPath);
  if (!text) return unusable(text.error());
  auto before = ReleaseFiles::read(std::move(*text));
  if (!before) return unusable(before.error());
  std::vector<ManifestFile> gone;
  for (size_t i = 0; i < (*before)->count(); ++i) {
    auto file = (*before)->file(i);
    if (!file) return unusable(file.error());
    auto kept = release.files->find(file->path);
    if (!kept) return unusable(kept.error());
    if (!*kept) gone.push_back(std::move(*file));
  }
  return gone;
}

}  // namespace

std::vector<std::string> droppedFiles(FileSystem& fs, const InstallFolders& folders, const ReleaseManifest& release) {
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
  // The record is gone through whole before anything of it counts.
  for (const ManifestFile& file : filesGone(fs, recordPath, release)) drop(file.path, file.size, file.sha256);
  for (const ManifestRemoval& removal : release.removals) {
    if (std::find(out.begin(), out.end(), removal.path) == out.end()) drop(removal.path, std::nullopt, removal.sha256);
  }
  std::sort(out.begin(), out.end());
  return out;
}

}  // namespace ht::updater

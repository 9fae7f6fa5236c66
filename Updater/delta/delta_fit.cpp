#include "delta_fit.h"

#include <optional>

#include "common/paths.h"
#include "patch_apply.h"

namespace ht::updater {
namespace {

// Whether the file at `path` has `size` bytes with the SHA-256 `digest`; false when it can't be
// read.
bool installedAs(platform::FileSystem& fs, const std::string& path, uint64_t size, const Sha256& digest) {
  auto mapped = fs.mapForReading(path);
  if (!mapped || (*mapped)->size() != size) return false;
  auto hash = sha256Of((*mapped)->data(), (*mapped)->size());
  return hash && *hash == digest;
}

// The record of the installed release, when there is one that reads.
std::unique_ptr<ReleaseFiles> installedRecord(platform::FileSystem& fs, const std::string& installDir) {
  auto text = fs.openRead(slashJoin({installDir, std::string(kInstalledFiles)}));
  if (!text) return nullptr;
  auto record = ReleaseFiles::read(std::move(*text));
  return record ? std::move(*record) : nullptr;
}

// Whether `record` lists `file` with its size and SHA-256.
bool recordedAs(const ReleaseFiles* record, const ManifestFile& file) {
  if (record == nullptr) return false;
  auto found = record->find(file.path);
  if (!found || !*found) return false;
  auto listed = record->file(**found);
  return listed && listed->size == file.size && listed->sha256 == file.sha256;
}

}  // namespace

Status checkDeltaFits(platform::FileSystem& fs, const std::string& installDir, const ReleaseManifest& manifest,
                      const std::vector<bool>& whole) {
  const std::unique_ptr<ReleaseFiles> record = installedRecord(fs, installDir);
  if (record && manifest.base && *manifest.base != 0 && record->release() != *manifest.base) {
    return doesNotFit(kInstalledFiles);
  }
  auto patch = manifest.patches.begin();
  for (size_t i = 0; i < manifest.files->count(); ++i) {
    auto file = manifest.files->file(i);
    if (!file) return file.error();
    const std::string installed = slashJoin({installDir, file->path});
    // Both lists are in byte order of their paths, each patch spelled as its file.
    if (patch != manifest.patches.end() && patch->path == file->path) {
      if (!installedAs(fs, installed, patch->baseSize, patch->baseSha256)) return doesNotFit(file->path);
      ++patch;
      continue;
    }
    if (whole[i] || recordedAs(record.get(), *file)) continue;
    if (!installedAs(fs, installed, file->size, file->sha256)) return doesNotFit(file->path);
  }
  return Status::ok();
}

}  // namespace ht::updater

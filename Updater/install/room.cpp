#include "room.h"

#include "common/paths.h"
#include "common/utf.h"
#include "manifest.h"
#include "patch_apply.h"
#include "remove_tree.h"
#include "tree_walk.h"
#include "zip_reader.h"

namespace ht::updater {
namespace {

uint64_t addSaturating(uint64_t a, uint64_t b) {
  return b > UINT64_MAX - a ? UINT64_MAX : a + b;
}

uint64_t multiplySaturating(uint64_t a, uint64_t b) {
  return a != 0 && b > UINT64_MAX / a ? UINT64_MAX : a * b;
}

// Whether the backup will link `file` rather than copy it: a file (not a symbolic link, which is
// copied through) on the volume that takes links.
bool linksHere(platform::FileSystem& fs, const std::string& file, uint64_t linkVolume) {
  auto own = fs.lstat(file);
  if (!own || (own->mode & platform::mode::Symlink) != 0) return false;
  auto id = fs.fileId(file);
  return id && id->volume == linkVolume;
}

}  // namespace

std::optional<uint64_t> volumeTakingLinks(platform::FileSystem& fs, const std::string& dir,
                                          const std::string& installDir) {
  auto volume = fs.fileId(dir);
  if (!volume) return std::nullopt;
  auto entries = fs.readDir(installDir);
  if (!entries) return std::nullopt;
  for (const auto& entry : *entries) {
    if (entry.isDir) continue;
    const std::string sample = systemJoin(installDir, entry.name);
    auto own = fs.lstat(sample);
    if (!own || (own->mode & platform::mode::Symlink) != 0) continue;
    const std::string probe = systemJoin(dir, "link-probe");
    if (!fs.link(sample, probe)) return std::nullopt;
    (void)removeFileClearingReadOnly(fs, probe);
    return volume->volume;
  }
  return std::nullopt;
}

Footprint installationFootprint(platform::FileSystem& fs, const std::string& dir, const std::string& except,
                                std::optional<uint64_t> linkVolume) {
  Footprint total;
  // The walk the backup's copy takes: links to folders entered, each folder once.
  TreeWalk walk(fs, dir, {.followFolderLinks = true, .except = except});
  if (!walk.start()) return total;
  for (auto step = walk.next(); step != TreeWalk::Step::Done; step = walk.next()) {
    if (step == TreeWalk::Step::Leave) continue;
    total.entries = addSaturating(total.entries, 1);
    if (walk.kind() != EntryKind::File) {
      (void)walk.descend();  // a folder that can't be listed counts as empty
      continue;
    }
    // Followed, as the copy reads through a link to a file.
    auto info = fs.stat(walk.path());
    if (!info || info->isDir()) continue;
    if (linkVolume && linksHere(fs, walk.path(), *linkVolume)) continue;
    total.bytes = addSaturating(total.bytes, info->size);
  }
  return total;
}

std::optional<Footprint> packageFootprint(platform::FileSystem& fs, const std::string& zipPath) {
  auto file = fs.openRead(zipPath);
  if (!file) return std::nullopt;
  const auto total = packageFootprint(**file);
  (*file)->close();
  return total;
}

std::optional<Footprint> packageFootprint(platform::File& package, std::optional<uint64_t> endRecordAt) {
  auto source = FileSource::open(package);
  if (!source) return std::nullopt;
  auto zip = ZipReader::open(**source, endRecordAt);
  if (!zip) return std::nullopt;
  // The declared sizes are the ones the extraction holds every entry to: content beyond its
  // declared size fails the entry, so these bytes are the most the package can write.
  Footprint footprint{zip->uncompressedTotal(), zip->entryCount()};
  // A delta's patch makes a file of the size its frame declares (and its manifest lists: the
  // extraction holds it to both), not of the patch's own.
  RecordCursor entries = zip->entries();
  for (;;) {
    auto entry = entries.next();
    if (!entry || *entry == nullptr) break;
    if (!patchedPathOf(sanitizeUtf8((*entry)->name))) continue;
    auto content = zip->openEntry(**entry, false);
    auto head = content ? patchHead(**content) : Result<std::string>(content.error());
    const auto size = head ? patchedSizeOf(*head) : std::nullopt;
    if (size && *size > (*entry)->uncompressedSize) {
      footprint.bytes = addSaturating(footprint.bytes, *size - (*entry)->uncompressedSize);
    }
  }
  return footprint;
}

uint64_t roomNeeded(const Footprint& installation, const Footprint& package) {
  const uint64_t entries = addSaturating(installation.entries, package.entries);
  uint64_t needed = addSaturating(installation.bytes, package.bytes);
  needed = addSaturating(needed, multiplySaturating(entries, kRoomPerEntry));
  return addSaturating(needed, kRoomMargin);
}

}  // namespace ht::updater

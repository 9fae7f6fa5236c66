/*
 * Holds a delta's entries against its manifest in two steps. Every entry first goes through
 * entry(), which sorts it into manifest, folder, patch or whole file and notes in given_ the path
 * it covers. Then end() goes through the manifest for patches that never came and files that were
 * left out, so it is right only once the pass over the entries is complete. With an empty oldDir
 * nothing of the release before is read: patches are then judged by their frame and not applied.
 */
#include "delta_check.h"

#include <map>
#include <set>

#include "file_content.h"
#include "manifest_check.h"
#include "patch_apply.h"
#include "platform/mapped_access.h"
#include "zstd_patch.h"

namespace ht::htpack {
namespace {

Error wrong(std::string_view path, const std::string& what) {
  return Error("manifest: " + std::string(path) + ": " + what);
}

std::string sizeAndSha(uint64_t size, const updater::Sha256& sha) {
  return std::to_string(size) + " bytes, SHA-256 " + updater::sha256Text(sha);
}

Error notTheFile(const std::string& at, const std::string& role, const std::string& found, uint64_t size,
                 const updater::Sha256& sha) {
  return Error(at + ": not " + role + " (" + found + "; it must have " + sizeAndSha(size, sha) + ")");
}

// The file `path` of the release before, which must have `size` bytes and the SHA-256 `sha`
// (`role` says why).
Status oldFile(platform::FileSystem& fs, const std::string& oldDir, const std::string& path, uint64_t size,
               const updater::Sha256& sha, const std::string& role) {
  const std::string at = findBelow(fs, oldDir, path);
  auto info = fs.stat(at);
  if (!info) return Error(at + ": " + info.error().text() + " (" + role + ")");
  // The size comes from stat, so a file of the wrong size is refused without reading its content
  // for the SHA-256.
  if (info->size != size) return notTheFile(at, role, std::to_string(info->size) + " bytes", size, sha);
  auto digest = sha256OfFile(fs, at);
  if (!digest) return Error(at + ": " + digest.error().text());
  if (*digest != sha) return notTheFile(at, role, "SHA-256 " + updater::sha256Text(*digest), size, sha);
  return Status::ok();
}

// The same for the file a patch is made against, mapped read-only as the updater maps it (its
// content is never copied): the mapping, held to the size and SHA-256 of the patch line.
Result<std::unique_ptr<platform::MappedRead>> mappedBase(platform::FileSystem& fs, const std::string& oldDir,
                                                         const updater::ManifestPatch& line) {
  const std::string role = "the file its patch is made against";
  const std::string at = findBelow(fs, oldDir, line.path);
  auto mapped = fs.mapForReading(at);
  if (!mapped) return Error(at + ": " + mapped.error().text() + " (" + role + ")");
  // Size first, as in oldFile: a base of another length is refused before its bytes are hashed.
  if ((*mapped)->size() != line.baseSize) {
    return notTheFile(at, role, std::to_string((*mapped)->size()) + " bytes", line.baseSize, line.baseSha256);
  }
  auto digest = updater::sha256Of((*mapped)->data(), (*mapped)->size());
  if (!digest) return Error(at + ": " + digest.error().text());
  if (*digest != line.baseSha256) {
    return notTheFile(at, role, "SHA-256 " + updater::sha256Text(*digest), line.baseSize, line.baseSha256);
  }
  return std::move(*mapped);
}

class DeltaCheck {
 public:
  // The maps hold pointers into the manifest's own vectors, and the manifest and oldDir are kept
  // by reference. Both must outlive this object, and no file or patch line may be added meanwhile,
  // as a vector that grows would leave the pointers dangling. Of two lines with one path, emplace
  // keeps the first.
  DeltaCheck(platform::FileSystem& fs, const updater::Manifest& manifest, const std::string& oldDir)
      : fs_(fs), manifest_(manifest), oldDir_(oldDir) {
    for (const updater::ManifestFile& file : manifest.files) files_.emplace(file.path, &file);
    for (const updater::ManifestPatch& patch : manifest.patches) patches_.emplace(patch.path, &patch);
  }

  Status entry(updater::ZipReader& zip, const updater::ZipEntry& entry) {
    // Passed over before the lookups below, since wholeEntry refuses any name that has no file
    // line.
    if (updater::isManifestEntry(entry.name)) return Status::ok();
    // A trailing slash marks a folder. The path rules apply to the name without it, so "bin/" is
    // checked as "bin". Folders don't go into given_, which is about files only.
    if (entry.name.ends_with('/')) {
      if (!updater::isManifestPath(entry.name.substr(0, entry.name.size() - 1)))
        return wrong(entry.name, "a folder name the updater would refuse");
      return Status::ok();
    }
    // Asked before the whole-file case: a patch entry's name is the prefix plus the path, which as
    // it stands would be looked up as a file. The path without the prefix is what the patch lines
    // are keyed by.
    if (auto patched = updater::patchedPathOf(entry.name)) return patchEntry(zip, entry, *patched);
    return wholeEntry(zip, entry);
  }

  // Once every entry was read: the patches without their entry, the files left out.
  Result<DeltaFindings> end() {
    // wholeEntry refuses a patched path before it notes it, so a patched path found in given_ can
    // only have come from patchEntry.
    for (const updater::ManifestPatch& patch : manifest_.patches) {
      if (!given_.contains(patch.path)) return wrong(patch.path, "patched, but its patch is not in the package");
    }
    DeltaFindings findings{manifest_.patches.size(), 0};
    for (const updater::ManifestFile& file : manifest_.files) {
      if (given_.contains(file.path)) continue;
      // Counted with or without oldDir; only the look at the old file depends on it. With 10 files
      // listed, 3 of them whole in the package and 2 patched, unchanged ends at 5.
      ++findings.unchanged;
      if (oldDir_.empty()) continue;
      if (Status there = oldFile(fs_, oldDir_, file.path, file.size, file.sha256, "the file the package leaves out");
          !there) {
        return there.error();
      }
    }
    return findings;
  }

 private:
  Status wholeEntry(updater::ZipReader& zip, const updater::ZipEntry& entry) {
    const auto listed = files_.find(entry.name);
    if (listed == files_.end()) return wrong(entry.name, "an entry the manifest doesn't list");
    if (patches_.contains(entry.name)) return wrong(entry.name, "whole in the package, and patched");
    // insert reports false when the path is there already, so one set lookup both notes the file
    // and catches a second entry of the same name.
    if (!given_.insert(entry.name).second) return wrong(entry.name, "an entry twice in the package");
    // No buffer is passed: the size and SHA-256 are enough to judge a whole file, while patchEntry
    // needs the bytes themselves.
    auto content = readEntry(zip, entry, nullptr);
    if (!content) return content.error();
    const updater::ManifestFile& file = *listed->second;
    if (content->size != file.size || content->sha256 != file.sha256) {
      return wrong(entry.name,
                   sizeAndSha(content->size, content->sha256) + ", listed with " + sizeAndSha(file.size, file.sha256));
    }
    return Status::ok();
  }

  Status patchEntry(updater::ZipReader& zip, const updater::ZipEntry& entry, std::string_view path) {
    const auto patch = patches_.find(path);
    if (patch == patches_.end()) return wrong(entry.name, "a patch the manifest doesn't list");
    // Method 0 is the zip format's "stored", with no compression.
    if (entry.method != 0) return wrong(entry.name, "a patch that is not stored");
    if (!given_.emplace(path).second) return wrong(entry.name, "a patch twice in the package");
    std::string bytes;
    auto content = readEntry(zip, entry, &bytes);
    if (!content) return content.error();
    // at() throws for a path without a file line, so each patch line of the manifest must have a
    // file line of the same path.
    const updater::ManifestFile& file = *files_.at(patch->first);
    auto frame = patchFrameOf(bytes);
    if (!frame) return wrong(entry.name, frame.error().text());
    // The size the frame records must match the listed one before anything is decoded, because
    // file.size is what applyPatch gets as the size to make. A frame that records 1200 bytes for a
    // file listed with 1000 is refused here, even without oldDir.
    if (frame->contentSize != file.size) {
      return wrong(entry.name, "makes " + std::to_string(frame->contentSize) + " bytes, the file is listed with " +
                                   std::to_string(file.size));
    }
    if (oldDir_.empty()) return Status::ok();
    const updater::ManifestPatch& line = *patch->second;
    auto base = mappedBase(fs_, oldDir_, line);
    if (!base) return base.error();
    // A file of the release before cut short while mapped is an error, not the end of the tool.
    Result<std::string> made = Error("");
    // Two outcomes are kept apart. The lambda itself returns ok, so a failed `decoded` means that
    // access to the mapping failed, while `made` carries applyPatch's own result. Only the latter
    // is reported against the entry's name.
    Status decoded = platform::guardMappedAccess([&]() -> Status {
      made = applyPatch(std::string_view((*base)->data(), (*base)->size()), bytes, file.size);
      return Status::ok();
    });
    if (!decoded) return decoded.error();
    if (!made) return wrong(entry.name, made.error().text());
    auto sha = sha256Of(*made);
    if (!sha) return sha.error();
    // The right size doesn't prove the right content, so the bytes made are hashed too. The base's
    // own SHA-256 was checked in mappedBase, so a mismatch here comes from the patch or the file
    // line and not from a different old file.
    if (*sha != file.sha256) {
      return wrong(entry.name,
                   "makes SHA-256 " + updater::sha256Text(*sha) + ", listed with " + updater::sha256Text(file.sha256));
    }
    return Status::ok();
  }

  platform::FileSystem& fs_;
  const updater::Manifest& manifest_;
  const std::string& oldDir_;
  // std::less<> lets find and contains take a string_view, such as the path patchEntry is given,
  // without building a string first.
  std::map<std::string, const updater::ManifestFile*, std::less<>> files_;
  std::map<std::string, const updater::ManifestPatch*, std::less<>> patches_;
  std::set<std::string, std::less<>> given_;  // the files whole or patched in the package
};

}  // namespace

Result<DeltaFindings> checkDelta(platform::FileSystem& fs, platform::File& package, std::optional<uint64_t> endRecordAt,
                                 const updater::Manifest& manifest, const std::string& oldDir) {
  DeltaCheck check(fs, manifest, oldDir);
  Status each = forEachEntry(package, endRecordAt, [&](updater::ZipReader& zip, const updater::ZipEntry& entry) {
    return check.entry(zip, entry);
  });
  // A failed pass ends here without end(), which would otherwise report files as left out merely
  // because their entries were never reached.
  if (!each) return each.error();
  return check.end();
}

}  // namespace ht::htpack

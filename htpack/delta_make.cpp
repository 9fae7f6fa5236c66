/*
 * Picks the cheapest way to carry one file in a delta and records it in the manifest. Cheap tests
 * come first: equal sizes lead to a comparison of hashes, too large a file goes whole, and only
 * then are both contents loaded and a patch made. Manifest lines are added once the entry is
 * written, so a failure leaves the manifest as it was.
 */
#include "delta_make.h"

#include "file_content.h"
#include "zstd_patch.h"

namespace ht::htpack {
namespace {

// Whether the two files of one size hold the same bytes; `sha` is the new one's SHA-256.
Result<bool> sameContent(platform::FileSystem& fs, const DeltaFile& file, updater::Sha256& sha) {
  // `sha` is set once both files were read, whether or not they match; on an error it keeps its
  // old value.
  auto before = sha256OfFile(fs, file.oldPath);
  if (!before) return before.error();
  auto after = sha256OfFile(fs, file.newPath);
  if (!after) return after.error();
  sha = *after;
  return *before == *after;
}

}  // namespace

Result<DeltaWay> addDeltaFile(platform::FileSystem& fs, PackageWriter& writer, const DeltaFile& file,
                              updater::Manifest& manifest) {
  auto oldInfo = fs.stat(file.oldPath);
  if (!oldInfo) return oldInfo.error();
  auto newInfo = fs.stat(file.newPath);
  if (!newInfo) return newInfo.error();
  // Files of different sizes can't be equal, so neither is hashed.
  if (oldInfo->size == newInfo->size) {
    updater::Sha256 sha{};
    auto same = sameContent(fs, file, sha);
    if (!same) return same.error();
    if (*same) {
      manifest.files.push_back({file.name, newInfo->size, sha});
      return DeltaWay::Unchanged;
    }
  }
  // The manifest line takes the size and SHA-256 that addFile returns, not those of the earlier
  // stat.
  const auto whole = [&](const ContentReader& read) -> Result<DeltaWay> {
    auto facts = writer.addFile(file.name, file.newPath, read, file.readOnly);
    if (!facts) return facts.error();
    manifest.files.push_back({file.name, facts->size, facts->sha256});
    return DeltaWay::Whole;
  };
  if (oldInfo->size > kMostPatchedFile || newInfo->size > kMostPatchedFile) {
    auto opened = fs.openReadDenyWrite(file.newPath);
    if (!opened) return opened.error();
    // A reference into `opened`, which lives until whole() has returned, so the reader can use it
    // throughout.
    platform::File& content = **opened;
    return whole([&content](char* buf, size_t n, uint64_t offset) { return content.readAt(buf, n, offset); });
  }
  auto before = contentOfFile(fs, file.oldPath);
  if (!before) return before.error();
  auto after = contentOfFile(fs, file.newPath);
  if (!after) return after.error();
  auto patch = makePatch(*before, *after);
  if (!patch) return Error(file.newPath + ": " + patch.error().text());
  // Counted up to one byte past the patch: enough to tell which is fewer.
  auto wholeBytes = entryDataSize(*after, patch->size() + 1);
  if (!wholeBytes) return Error(file.newPath + ": " + wholeBytes.error().text());
  // A tie goes to the whole file, which needs no base. With a patch of 500 bytes the count may run
  // to 501: 501 means the patch is smaller, 500 or less sends the file whole.
  if (patch->size() >= *wholeBytes) return whole(readerOf(*after));
  auto stored = writer.addStored(std::string(updater::kPatchEntryPrefix) + file.name, file.newPath + " (its patch)",
                                 readerOf(*patch), file.readOnly);
  if (!stored) return stored.error();
  auto newSha = sha256Of(*after);
  if (!newSha) return newSha.error();
  auto oldSha = sha256Of(*before);
  if (!oldSha) return oldSha.error();
  manifest.files.push_back({file.name, after->size(), *newSha});
  manifest.patches.push_back({file.name, before->size(), *oldSha});
  return DeltaWay::Patched;
}

}  // namespace ht::htpack

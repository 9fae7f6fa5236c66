// The files a manifest lists, held in a few bytes each (an offset, a fingerprint and a slot of
// the index), whatever the number: their lines stay in the manifest's text in a file, read back
// when a file is looked up. A release of 20,000 files costs under 300 KiB here, where its lines
// would take about 2 MiB.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string_view>
#include <vector>

#include "common/result.h"
#include "manifest.h"
#include "platform/fs.h"

namespace ht::updater {

// The text that `read` gives piece by piece (0 bytes: its end), gone through line by line:
// `each(number, offset, text)` with the line's number from 1, its offset and its text without the
// line feed. Errors: "manifest: over <mostBytes / MiB> MiB", "manifest: not whole (no line feed
// at its end)", "manifest: more than <kMostManifestLines> lines", a line longer than any path
// may be ("manifest: line <n>: longer than 65536 bytes"), `read`'s and `each`'s own.
using ReadPiece = std::function<Result<size_t>(char* buf, size_t n)>;
using EachLine = std::function<Status(size_t number, uint64_t offset, std::string_view text)>;
Status forEachManifestLine(const ReadPiece& read, uint64_t mostBytes, const EachLine& each);

class ReleaseFiles {
 public:
  // Reads the manifest text in `text` through, every line checked by ManifestLines and every
  // file's name against those before it as Windows compares names ("manifest: line <n>: named
  // twice: '<path>'"), and indexes its files. The file stays open, and must stay as it is: a
  // line that reads otherwise later is "manifest: changed since it was read". Each removal goes
  // to `removals` when given; one that names a file of the release fails ("manifest: line <n>:
  // removes a file of the release: '<path>'"), as does a second removal of one name.
  // `shift` is added to the number of each line after the release line in what a failure says:
  // the record of a delta's release leaves the manifest's base line out.
  static Result<std::unique_ptr<ReleaseFiles>> read(std::unique_ptr<platform::File> text,
                                                    std::vector<ManifestRemoval>* removals = nullptr, size_t shift = 0);

  uint64_t release() const { return release_; }
  size_t count() const { return starts_.empty() ? 0 : starts_.size() - 1; }
  // The listed file named `path` (letter case aside, '\' as '/'), by its index in the
  // manifest's order. Several threads may look up at once.
  Result<std::optional<size_t>> find(std::string_view path) const;
  // The file of index `i` (< count()), read back from the text.
  Result<ManifestFile> file(size_t i) const;
  // The rules of `removals`, the lines from `firstLine` on that follow the files: none names a
  // file of the release ("manifest: line <n>: removes a file of the release: '<path>'"), none a
  // name another has named ("manifest: line <n>: named twice: '<path>'"), letter case aside.
  Status checkRemovals(const std::vector<ManifestRemoval>& removals, size_t firstLine) const;
  // The same for a delta's patches, the lines from `firstLine` on: each names a file of the
  // release, spelled as its file line spells it ("manifest: line <n>: patches a file the release
  // does not list: '<path>'").
  Status checkPatches(const std::vector<ManifestPatch>& patches, size_t firstLine) const;

 private:
  explicit ReleaseFiles(std::unique_ptr<platform::File> text);
  uint64_t hashOf(std::string_view path) const;
  Status add(size_t number, uint64_t offset, const std::string& path);
  void grow();

  std::unique_ptr<platform::File> text_;
  uint64_t release_ = 0;
  uint64_t key_ = 0;              // this run's own, so no package can choose names that collide
  std::vector<uint32_t> starts_;  // each file line's offset, then the end of the last one
  std::vector<uint32_t> prints_;  // each file's fingerprint: the low half of its name's hash
  std::vector<uint32_t> slots_;   // open addressing: a file's index + 1, 0 where empty
};

// What a package's manifest says of its release, for the run's steps after the extraction. Its
// files stay in the record of the release written into the extraction (kInstalledFiles there),
// read back as they are looked up; `files` holds that file open, so it is let go before the
// install moves the record into place.
struct ReleaseManifest {
  uint64_t release = 0;
  std::optional<uint64_t> base;  // a delta's (manifest.h)
  std::unique_ptr<ReleaseFiles> files;
  std::vector<ManifestPatch> patches;     // in byte order of their paths
  std::vector<ManifestRemoval> removals;  // in byte order of their paths
};

}  // namespace ht::updater

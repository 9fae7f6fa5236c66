// The check of a package against the manifest it carries (manifest.h), made while the package is
// extracted: every file entry listed with its size and SHA-256, every listed file in the package.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "common/result.h"
#include "manifest.h"
#include "zip_reader.h"

namespace ht::updater {

// The largest manifest entry the extraction reads; a larger one is refused unread.
inline constexpr uint64_t kMostManifestBytes = 64ull * 1024 * 1024;

// The listed files of one manifest, found by a package entry's name as Windows compares names
// (ASCII letter case aside, '\' as '/'). Its calls may come from several extraction workers at
// once. Every failure reads "manifest: <path>: ...", the path as the package or the manifest
// spells it.
class ManifestCheck {
 public:
  explicit ManifestCheck(Manifest manifest);
  ManifestCheck(const ManifestCheck&) = delete;
  ManifestCheck& operator=(const ManifestCheck&) = delete;

  // The listing of the file entry `name` of `size` bytes. Errors: "manifest: <name>: not
  // listed", "manifest: <name>: size <size> differs from the listed <listed size>".
  Result<size_t> listedFile(std::string_view name, uint64_t size) const;
  // Whether the folder entry `name` may be extracted: any folder, a release's empty folders
  // included (a manifest lists files, and the name rules have passed it), but one named as a
  // listed file. Error: "manifest: <name>: not listed".
  Status folder(std::string_view name) const;
  // The file of `listing` (from listedFile) was written with `digest`; it counts as in the
  // package when that is the listed one. Error: "manifest: <name>: SHA-256 differs from the
  // listed one".
  Status written(size_t listing, std::string_view name, const Sha256& digest);
  // Once every entry was extracted: "manifest: <path>: listed but not in the package" for the
  // first such file in the manifest's order.
  Status complete() const;

  // The manifest, for the run's later steps; the check is spent.
  Manifest take() { return std::move(manifest_); }

 private:
  struct NameHash {
    size_t operator()(std::string_view name) const;
  };
  struct NameEqual {
    bool operator()(std::string_view a, std::string_view b) const;
  };

  Manifest manifest_;
  // Views of the paths in manifest_: by path, the index of its file.
  std::unordered_map<std::string_view, size_t, NameHash, NameEqual> files_;
  std::vector<std::atomic<bool>> given_;  // by file: an entry gave it, with its listed content
};

// The manifest of the package `zip`, read (bounded by kMostManifestBytes) and parsed, as the check
// of its extraction; nothing when the package carries none. Errors: the reader's, the parser's
// ("manifest: line <n>: ..."), "manifest: over 64 MiB", "manifest: more than one in the package".
Result<std::unique_ptr<ManifestCheck>> readManifestCheck(ZipReader& zip);

}  // namespace ht::updater

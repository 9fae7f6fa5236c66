// The check of a package against the manifest it carries (manifest.h), made while the package is
// extracted: every file entry listed with its size and SHA-256, every listed file in the package.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "common/result.h"
#include "manifest.h"
#include "platform/fs.h"
#include "release_files.h"
#include "zip_reader.h"

namespace ht::updater {

// The listed files of one manifest, found by a package entry's name as Windows compares names
// (ASCII letter case aside, '\' as '/'). Its calls may come from several extraction workers at
// once. Every failure reads "manifest: <path>: ...", the path as the package or the manifest
// spells it.
class ManifestCheck {
 public:
  explicit ManifestCheck(ReleaseManifest manifest);
  ManifestCheck(const ManifestCheck&) = delete;
  ManifestCheck& operator=(const ManifestCheck&) = delete;

  // A file entry's listing: which file of the manifest it is, and the SHA-256 it must have.
  struct Listing {
    size_t index = 0;
    Sha256 sha256{};
  };
  // The listing of the file entry `name` of `size` bytes. Errors: "manifest: <name>: not
  // listed", "manifest: <name>: size <size> differs from the listed <listed size>".
  Result<Listing> listedFile(std::string_view name, uint64_t size) const;
  // Whether the folder entry `name` may be extracted: any folder, a release's empty folders
  // included (a manifest lists files, and the name rules have passed it), but one named as a
  // listed file. Error: "manifest: <name>: not listed".
  Status folder(std::string_view name) const;
  // The file of `listing` was written with `digest`; it counts as in the package when that is
  // the listed one. Error: "manifest: <name>: SHA-256 differs from the listed one".
  Status written(const Listing& listing, std::string_view name, const Sha256& digest);
  // Once every entry was extracted: "manifest: <path>: listed but not in the package" for the
  // first such file in the manifest's order (in a delta, a file it neither holds whole nor patches
  // is the installed one, which checkDeltaFits holds to its listing).
  Status complete() const;

  // A delta's (manifest.h): whether it is one, which files the package holds whole (by their
  // index), and the patch that the patch entry `name` holds with the file it makes. Error:
  // "manifest: <name>: not listed".
  bool isDelta() const { return manifest_.base.has_value(); }
  const std::vector<bool>& wholeFiles() const { return whole_; }
  const ReleaseManifest& manifest() const { return manifest_; }
  struct PatchListing {
    Listing listing;
    const ManifestPatch* patch = nullptr;
    ManifestFile file;
  };
  Result<PatchListing> patchFor(std::string_view name) const;

  // A delta's entries gone through: which files the package holds whole, and a patch entry for
  // every patch line. Errors: "manifest: <path>: both whole and patched", "manifest: <path>:
  // patch not in the package", "manifest: <name>: not listed" for a patch entry without its line.
  Status noteEntries(ZipReader& zip);

  // The manifest, for the run's later steps; the check is spent.
  ReleaseManifest take() { return std::move(manifest_); }

 private:
  ReleaseManifest manifest_;
  std::vector<std::atomic<bool>> given_;  // by file: an entry gave it, with its listed content
  std::vector<bool> whole_;               // by file: the package has an entry of it
};

// The manifest of the package `zip`, as the check of its extraction into `dest`; nothing when
// the package carries none. The manifest is gone through as it is inflated, every line checked,
// and its header, release and files written to `dest`'s kInstalledFiles (flushed), the record of
// the release that the install moves into place; that file is then read back and indexed
// (ReleaseFiles). Errors: the reader's, the file system's, the rules' ("manifest: line <n>:
// ..."), "manifest: over 64 MiB", "manifest: more than one in the package".
Result<std::unique_ptr<ManifestCheck>> readManifestCheck(platform::FileSystem& fs, ZipReader& zip,
                                                         const std::string& dest);

}  // namespace ht::updater

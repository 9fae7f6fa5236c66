// The manifest a package may carry: the release's every file with its size and SHA-256, the
// release number, and the files the release drops. It is the package's entry named
// kManifestEntry, never installed as a file. Its text, UTF-8 with a line feed after each line:
//
//   HTMANIFEST 1
//   release <N>
//   base <M>                                  a delta only: the release it patches (0: unnamed)
//   file <size> <sha256> <path>               one per file of the release
//   patch <base size> <base sha256> <path>    a delta only: one per file the package patches
//   remove <sha256 or -> <path>               one per file the release drops
//
// <N>, <M> and the sizes are decimal (no sign, no leading zero but for 0 itself), a <sha256> is 64
// lower-case hex digits ("-": the removal takes the file whatever its content), and <path> runs
// to the end of the line: the file's path in the installation folder, names joined by '/', as
// a package entry names it. The files come first, then the patches, then the removals, each in
// byte order of their paths. Every path passes the package entry rules (isSafePackageEntryName:
// no root, drive, stream, device name, '..', the updater's working folder), holds no '', no
// empty, '.' or '..' name and no line break, and names a file, never a folder. No two files nor two
// removals are the same as Windows compares names (letter case aside), a removal never names a
// file of the release, and a patch always names one, spelled as the file line spells it.
//
// A package with a base line is a delta: each of its files is whole in the package, a patch
// (the stored entry kPatchEntryPrefix + <path>: a zstd frame made against the installed file of
// that path, which must have the base size and SHA-256), or not in the package at all (the
// installed file must then have the listed size and SHA-256 already). Without a base line every
// listed file is whole in the package.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/result.h"

namespace ht::updater {

// The package entry that holds the manifest (compared as Windows compares names).
inline constexpr std::string_view kManifestEntry = "update/release.manifest";
bool isManifestEntry(std::string_view name);

// The largest manifest read; a larger one is refused unread.
inline constexpr uint64_t kMostManifestBytes = 64ull * 1024 * 1024;

// The record of what a release with a manifest installed, in the installation folder: the
// manifest's own text with its header, release and files and no removals (installedFilesText).
inline constexpr std::string_view kInstalledFiles = "update/installed.files";

using Sha256 = std::array<uint8_t, 32>;

struct ManifestFile {
  std::string path;
  uint64_t size = 0;
  Sha256 sha256{};
};

struct ManifestRemoval {
  std::string path;
  std::optional<Sha256> sha256;  // nothing: whatever its content
};

// A file that a delta patches, and the installed file the patch is made against.
struct ManifestPatch {
  std::string path;
  uint64_t baseSize = 0;
  Sha256 baseSha256{};
};

// The entry of a patch: this prefix, then the patched file's path.
inline constexpr std::string_view kPatchEntryPrefix = "update/patch/";
// The path of the file that the package entry `name` patches, or nothing when `name` is no patch
// entry (the prefix compared as Windows compares names).
std::optional<std::string_view> patchedPathOf(std::string_view name);

struct Manifest {
  Manifest() = default;
  // A full package's manifest (no base, no patches).
  Manifest(uint64_t release_, std::vector<ManifestFile> files_, std::vector<ManifestRemoval> removals_ = {})
      : release(release_), files(std::move(files_)), removals(std::move(removals_)) {}

  uint64_t release = 0;
  std::optional<uint64_t> base;           // a delta's: the release it patches (0: unnamed)
  std::vector<ManifestFile> files;        // in byte order of their paths
  std::vector<ManifestPatch> patches;     // in byte order of their paths
  std::vector<ManifestRemoval> removals;  // in byte order of their paths
};

// A manifest far beyond any release is refused rather than read.
inline constexpr size_t kMostManifestLines = 4'000'000;
// No line is longer: no path is (Windows takes 32,767 UTF-16 units at most).
inline constexpr size_t kLongestManifestLine = 64 * 1024;

// One line of a manifest, read by ManifestLines.
struct ManifestLine {
  enum class Kind { Header, Release, Base, File, Patch, Removal };
  Kind kind = Kind::Header;
  uint64_t release = 0;     // Release, Base
  ManifestFile file;        // File
  ManifestPatch patch;      // Patch
  ManifestRemoval removal;  // Removal
};

// The rules of a manifest's lines, one line after another (its number from 1, its text without
// the line feed), for a reader that goes through a manifest without holding it: every rule
// above but those that need every name seen before: names that repeat in another letter case
// and a patch's file (parseManifest keeps them; ReleaseFiles finds them in the text on disk).
class ManifestLines {
 public:
  // `out` is the line read; a line that breaks a rule fails with "manifest: line <n>: ...".
  Status line(size_t number, std::string_view text, ManifestLine& out);
  // After the last of `lines` lines: "manifest: no release line" when there were fewer than 2.
  Status end(size_t lines) const;

 private:
  Status path(size_t number, std::string_view path, std::string& before);
  Status fileLine(size_t number, std::string_view rest, ManifestLine& out);
  Status patchLine(size_t number, std::string_view rest, ManifestLine& out);
  // "<size> <sha256> <path>", the path after `lastPath` in byte order (which it becomes).
  Status sizedLine(size_t number, std::string_view rest, uint64_t& size, Sha256& sha256, std::string& lastPath,
                   std::string& path);
  Status removalLine(size_t number, std::string_view rest, ManifestLine& out);

  // Where the lines have come to: each section follows the one before.
  enum class Section { Header, Release, Base, Files, Patches, Removals };
  Section section_ = Section::Header;
  bool delta_ = false;
  std::string lastFile_;     // the path of the file line before, for the order
  std::string lastPatch_;    // the same for the patches
  std::string lastRemoval_;  // and for the removals
};

// "manifest: line <line>: <what>".
Error manifestLineError(size_t line, const std::string& what);

// The manifest `text` holds; a text that breaks any rule above fails with
// "manifest: line <n>: <what is wrong>" (or "manifest: <what>" for the whole).
Result<Manifest> parseManifest(std::string_view text);

// The text of `manifest`, its files and removals put in byte order of their paths. It parses
// back to the same manifest when every rule above holds.
std::string manifestText(Manifest manifest);

// Whether `path` is one a manifest may name (the path rules above, one path alone).
bool isManifestPath(std::string_view path);

// 64 lower-case hex digits.
std::string sha256Text(const Sha256& digest);

}  // namespace ht::updater

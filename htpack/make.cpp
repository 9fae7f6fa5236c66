#include "make.h"

#include <array>
#include <set>

#include "common/paths.h"
#include "common/text.h"
#include "extraction_check.h"
#include "manifest.h"
#include "package_writer.h"
#include "packsign_run.h"
#include "platform/console.h"
#include "release_record.h"
#include "release_tree.h"
#include "verb_options.h"

namespace ht::htpack {
namespace {

const std::array<OptionSpec, 5> kOptions = {{
    {"new", OptionKind::String, "the release folder to pack (symbolic links in it are refused)"},
    {"out", OptionKind::String, "where to write the package"},
    {"old", OptionKind::String, "the release folder before: its files that -new lacks become removals"},
    {"release", OptionKind::String, "the release number, 0 to 18446744073709551615 (default 0; required with -key)"},
    {"key", OptionKind::String, "sign the package with this ECDSA P-256 private key PEM file"},
}};

ContentReader readerOfFile(platform::File& file) {
  return [&file](char* buf, size_t n, uint64_t offset) { return file.readAt(buf, n, offset); };
}

Result<updater::Sha256> sha256OfFile(platform::FileSystem& fs, const std::string& path) {
  auto file = fs.openReadDenyWrite(path);
  if (!file) return file.error();
  auto hash = platform::newSha256();
  if (!hash) return hash.error();
  char buf[1 << 14];
  for (uint64_t at = 0;;) {
    auto n = (*file)->readAt(buf, sizeof buf, at);
    if (!n) return n.error();
    if (*n == 0) break;
    (*hash)->update(buf, *n);
    at += *n;
  }
  return (*hash)->finish();
}

// Every file of the old folder that the new one lacks, letter case aside.
Result<std::vector<updater::ManifestRemoval>> removalsFrom(platform::FileSystem& fs, const std::string& old,
                                                           const std::vector<TreeItem>& release) {
  auto before = releaseTree(fs, old);
  if (!before) return before.error();
  std::set<std::string> kept;
  for (const TreeItem& item : release) {
    if (!item.folder) kept.insert(asciiLower(item.path));
  }
  std::vector<updater::ManifestRemoval> removals;
  for (const TreeItem& item : *before) {
    if (item.folder || kept.contains(asciiLower(item.path))) continue;
    auto digest = sha256OfFile(fs, pathIn(old, item));
    if (!digest) return digest.error();
    removals.push_back({item.path, *digest});
  }
  return removals;
}

// Writes the package of `tree` to `out` (the manifest's removals and release already in `manifest`).
Status writePackage(platform::FileSystem& fs, const std::string& dir, const std::vector<TreeItem>& tree,
                    updater::Manifest& manifest, platform::File& out) {
  PackageWriter writer(out);
  for (const TreeItem& item : tree) {
    if (item.folder) {
      if (Status st = writer.addFolder(item.path); !st) return st;
      continue;
    }
    const std::string path = pathIn(dir, item);
    auto file = fs.openReadDenyWrite(path);
    if (!file) return file.error();
    auto facts = writer.addFile(item.path, path, readerOfFile(**file), item.readOnly);
    if (!facts) return facts.error();
    manifest.files.push_back({item.path, facts->size, facts->sha256});
  }
  const std::string text = updater::manifestText(manifest);
  if (auto back = updater::parseManifest(text); !back) return back.error();
  auto facts = writer.addFile(std::string(updater::kManifestEntry), "the manifest", readerOf(text), false);
  if (!facts) return facts.error();
  if (Status st = writer.finish(); !st) return st;
  if (Status st = out.sync(); !st) return st;
  if (Status st = updater::checkExtraction(out); !st)
    return Error("the updater would refuse the package: " + st.error().text());
  return Status::ok();
}

// The package made in a new file beside `out`; its path.
Result<std::string> madeBeside(platform::FileSystem& fs, const std::string& dir, const std::vector<TreeItem>& tree,
                               const std::string& out, updater::Manifest& manifest) {
  auto temp = packsign::createBeside(fs, out);
  if (!temp) return temp.error();
  Status made = writePackage(fs, dir, tree, manifest, *temp->file);
  temp->file->close();
  if (!made) {
    (void)fs.removeFile(temp->path);
    return made.error();
  }
  return temp->path;
}

struct Placed {
  std::string sha256;
  std::string signedBy;  // ", signed by key <id>" or nothing
};

Result<Placed> putInPlace(platform::FileSystem& fs, const std::string& temp, const std::string& out,
                          const std::string& keyPath, uint64_t release) {
  if (!keyPath.empty()) {
    auto signedFile = packsign::signFile(fs, keyPath, temp, out, release);
    (void)fs.removeFile(temp);
    if (!signedFile) return signedFile.error();
    return Placed{signedFile->sha256, ", signed by key " + signedFile->keyId};
  }
  auto file = fs.openRead(temp);
  if (!file) return file.error();
  auto sha256 = packsign::sha256Hex(**file);
  (*file)->close();
  if (!sha256) return sha256.error();
  if (Status moved = fs.rename(temp, out); !moved) {
    (void)fs.removeFile(temp);
    return Error("can't put the package in place of " + out + ": " + moved.error().text());
  }
  (void)fs.syncFolder(systemDir(out));
  return Placed{*sha256, ""};
}

}  // namespace

// Whether `out` lies in the folder `dir` or below it: a package written there would be part of
// the next package made of that folder.
bool liesInside(platform::FileSystem& fs, const std::string& dir, const std::string& out) {
  auto dirId = fs.fileId(dir);
  if (!dirId) return false;
  for (std::string parent = systemDir(out); !parent.empty();) {
    if (auto id = fs.fileId(parent); id && *id == *dirId) return true;
    const std::string up = systemDir(parent);
    if (up == parent) break;
    parent = up;
  }
  return false;
}

int runMake(const std::vector<std::string>& args, platform::FileSystem& fs) {
  int status = 0;
  const auto options = readVerbOptions(kOptions, args, {"new", "out"}, status);
  if (!options) return status;
  const std::string& keyPath = options->text("key");
  if (!keyPath.empty() && options->text("release").empty())
    return optionError(kOptions, args, "missing option: -release (a signed package names its release)");
  updater::Manifest manifest;
  if (!options->text("release").empty()) {
    const auto release = updater::parseReleaseDigits(options->text("release"));
    if (!release) {
      return optionError(kOptions, args,
                         "invalid value \"" + options->text("release") +
                             "\" for flag -release: not a release number from 0 to "
                             "18446744073709551615");
    }
    manifest.release = *release;
  }
  const std::string& dir = options->text("new");
  const std::string& out = options->text("out");
  if (liesInside(fs, dir, out)) return refused("-out lies inside the release folder: " + out);
  auto tree = releaseTree(fs, dir);
  if (!tree) return refused(tree.error().text());
  if (!options->text("old").empty()) {
    auto removals = removalsFrom(fs, options->text("old"), *tree);
    if (!removals) return refused(removals.error().text());
    manifest.removals = std::move(*removals);
  }
  auto temp = madeBeside(fs, dir, *tree, out, manifest);
  if (!temp) return refused(temp.error().text());
  auto placed = putInPlace(fs, *temp, out, keyPath, manifest.release);
  if (!placed) return refused(placed.error().text());
  auto size = fs.stat(out);
  if (!size) return refused(size.error().text());
  (void)platform::writeStdout("made: " + std::to_string(manifest.files.size()) + " files, " +
                              std::to_string(manifest.removals.size()) + " removals, release " +
                              std::to_string(manifest.release) + ", " + std::to_string(size->size) + " bytes, sha256 " +
                              placed->sha256 + placed->signedBy + "\n");
  return 0;
}

}  // namespace ht::htpack

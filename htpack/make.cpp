/*
 * Turns a release folder into a package that is made whole in a temporary file beside the target
 * and only then signed or renamed to it. runMake settles the options and gathers a Sources and a
 * Manifest; madeBeside has writePackage stream the tree through a PackageWriter, and putInPlace
 * produces the target. The Manifest is the shared state: its release, base and removals are set
 * before writing and its files are listed as they are packed, so its own entry comes last. Whether
 * manifest.base is set decides throughout between a whole package and a delta.
 */
#include "make.h"

#include <array>
#include <map>
#include <optional>
#include <set>

#include "common/paths.h"
#include "common/text.h"
#include "delta_make.h"
#include "extraction_check.h"
#include "file_content.h"
#include "manifest.h"
#include "package_writer.h"
#include "packsign_run.h"
#include "platform/console.h"
#include "release_record.h"
#include "release_tree.h"
#include "verb_options.h"

namespace ht::htpack {
namespace {

const std::array<OptionSpec, 7> kOptions = {{
    {"new", OptionKind::String, "the release folder to pack (symbolic links in it are refused)"},
    {"out", OptionKind::String, "where to write the package"},
    {"old", OptionKind::String, "the release folder before: its files that -new lacks become removals"},
    {"delta", OptionKind::Bool,
     "make a delta of -old to -new: unchanged files left out, changed ones as patches where smaller"},
    {"old-release", OptionKind::String, "a delta's base: the release number of -old (default 0, unnamed)"},
    {"release", OptionKind::String, "the release number, 0 to 18446744073709551615 (default 0; required with -key)"},
    {"key", OptionKind::String, "sign the package with this ECDSA P-256 private key PEM file"},
}};

// The reader keeps a reference to the file, which must stay open for as long as the reader is
// used.
ContentReader readerOfFile(platform::File& file) {
  return [&file](char* buf, size_t n, uint64_t offset) { return file.readAt(buf, n, offset); };
}

// Every file of the old folder that the new one lacks, letter case aside.
Result<std::vector<updater::ManifestRemoval>> removalsFrom(platform::FileSystem& fs, const std::string& old,
                                                           const std::vector<TreeItem>& before,
                                                           const std::vector<TreeItem>& release) {
  // Paths are compared in lower case, so an old Data/A.txt is no removal when the release has
  // data/a.txt. Folders enter neither the set nor the removals.
  std::set<std::string> kept;
  for (const TreeItem& item : release) {
    if (!item.folder) kept.insert(asciiLower(item.path));
  }
  std::vector<updater::ManifestRemoval> removals;
  for (const TreeItem& item : before) {
    if (item.folder || kept.contains(asciiLower(item.path))) continue;
    auto digest = sha256OfFile(fs, pathIn(old, item));
    if (!digest) return digest.error();
    // The removal keeps the old folder's own spelling; lower case serves the comparison alone.
    removals.push_back({item.path, *digest});
  }
  return removals;
}

// What a package is made of: the release folder and its tree, and for a delta the release before.
struct Sources {
  std::string dir;
  std::vector<TreeItem> tree;
  std::string oldDir;
  std::map<std::string, std::string> oldFiles;  // a delta's: the old files' paths by their names in lower case
  size_t unchanged = 0;                         // counted as the package is written
};

// Adds the file `item` of the release, whole or, in a delta, its way (delta_make.h).
Status addReleaseFile(platform::FileSystem& fs, PackageWriter& writer, Sources& sources, const TreeItem& item,
                      updater::Manifest& manifest) {
  const std::string path = pathIn(sources.dir, item);
  if (manifest.base) {
    // The lookup is in lower case, yet the old file is opened under its own spelling, which a
    // case-sensitive volume needs. A file the old release lacks falls through and is packed whole,
    // in a delta too.
    if (auto old = sources.oldFiles.find(asciiLower(item.path)); old != sources.oldFiles.end()) {
      auto way =
          addDeltaFile(fs, writer, {item.path, path, sources.oldDir + "/" + old->second, item.readOnly}, manifest);
      if (!way) return way.error();
      if (*way == DeltaWay::Unchanged) ++sources.unchanged;
      return Status::ok();
    }
  }
  // The writer reads the content twice and fails when the two readings differ, hence an open that
  // denies writing in between.
  auto file = fs.openReadDenyWrite(path);
  if (!file) return file.error();
  auto facts = writer.addFile(item.path, path, readerOfFile(**file), item.readOnly);
  if (!facts) return facts.error();
  // Size and digest are those of the bytes the writer read, not of a separate look at the file, so
  // the manifest and the entry agree.
  manifest.files.push_back({item.path, facts->size, facts->sha256});
  return Status::ok();
}

// Writes the package of `sources` to `out` (the manifest's removals, release and base already in
// `manifest`).
Status writePackage(platform::FileSystem& fs, Sources& sources, updater::Manifest& manifest, platform::File& out) {
  PackageWriter writer(out);
  for (const TreeItem& item : sources.tree) {
    const Status added =
        item.folder ? writer.addFolder(item.path) : addReleaseFile(fs, writer, sources, item, manifest);
    if (!added) return added;
  }
  // The text can be made only now that each file has been added. It goes through the updater's
  // parser before it is packed, so a manifest the parser refuses ends the run here.
  const std::string text = updater::manifestText(manifest);
  if (auto back = updater::parseManifest(text); !back) return back.error();
  // readerOf only views the text, which therefore has to live until addFile returns.
  auto facts = writer.addFile(std::string(updater::kManifestEntry), "the manifest", readerOf(text), false);
  if (!facts) return facts.error();
  // The order matters: the archive needs its directory before it can be checked, and the check
  // comes before the file gets its final name, so a refused package doesn't reach the target.
  if (Status st = writer.finish(); !st) return st;
  if (Status st = out.sync(); !st) return st;
  if (Status st = updater::checkExtraction(out); !st)
    return Error("the updater would refuse the package: " + st.error().text());
  return Status::ok();
}

// The package made in a new file beside `out`; its path.
Result<std::string> madeBeside(platform::FileSystem& fs, Sources& sources, const std::string& out,
                               updater::Manifest& manifest) {
  auto temp = packsign::createBeside(fs, out);
  if (!temp) return temp.error();
  // The file is closed on success and failure alike before its path is used again: Windows
  // commonly refuses to remove or rename an open file, and putInPlace opens it anew.
  Status made = writePackage(fs, sources, manifest, *temp->file);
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
                          const std::string& keyPath, const updater::Manifest& manifest) {
  // With a key, signFile makes the target from the temporary file, which has then served its
  // purpose and is removed whether or not the signing worked.
  if (!keyPath.empty()) {
    auto signedFile = packsign::signFile(fs, keyPath, temp, out, manifest.release);
    (void)fs.removeFile(temp);
    if (!signedFile) return signedFile.error();
    return Placed{signedFile->sha256, ", signed by key " + signedFile->keyId};
  }
  // Hashed before the rename, so that a read failure still leaves the target as it was.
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
  // Folders are compared by file identity, not by spelling, so a path that leads in through a link
  // is caught as well. With the folder rel and the output rel/sub/p.zip, the walk tries rel/sub,
  // then rel, and matches there.
  auto dirId = fs.fileId(dir);
  // A folder without an identity counts as no match; runMake goes on to releaseTree, which has to
  // read the same folder.
  if (!dirId) return false;
  for (std::string parent = systemDir(out); !parent.empty();) {
    // A parent whose identity can't be read is passed over, and the walk goes on above it.
    if (auto id = fs.fileId(parent); id && *id == *dirId) return true;
    const std::string up = systemDir(parent);
    // At a root, going up changes nothing; without this test the loop would not end there.
    if (up == parent) break;
    parent = up;
  }
  return false;
}

namespace {

// The release number in the option `name`, when given; nullopt after an option error (`status` set).
std::optional<std::optional<uint64_t>> releaseOption(const ParsedOptions& options, const std::vector<std::string>& args,
                                                     const char* name, int& status) {
  // The two layers of optional tell three cases apart: the outer one is empty after an error, the
  // inner one when no number was given. So "7" yields 7, and an absent option yields an inner
  // nullopt, which runMake turns into 0.
  const std::string& text = options.text(name);
  if (text.empty()) return std::optional<uint64_t>();
  const auto release = updater::parseReleaseDigits(text);
  if (release) return std::optional<uint64_t>(*release);
  status = optionError(kOptions, args,
                       "invalid value \"" + text + "\" for flag -" + name +
                           ": not a release number from 0 to "
                           "18446744073709551615");
  return std::nullopt;
}

// The release before: the removals, and for a delta its files by name.
Status readOld(platform::FileSystem& fs, Sources& sources, updater::Manifest& manifest) {
  // Needs sources.tree already filled, since the removals are what that tree lacks, and
  // manifest.base already settled, since it decides whether the old names are kept for
  // addReleaseFile.
  auto before = releaseTree(fs, sources.oldDir);
  if (!before) return before.error();
  auto removals = removalsFrom(fs, sources.oldDir, *before, sources.tree);
  if (!removals) return removals.error();
  manifest.removals = std::move(*removals);
  if (!manifest.base) return Status::ok();
  for (const TreeItem& item : *before) {
    // Old names that differ only in letter case share one key, and emplace keeps the first in the
    // tree's order.
    if (!item.folder) sources.oldFiles.emplace(asciiLower(item.path), item.path);
  }
  return Status::ok();
}

std::string madeLine(const updater::Manifest& manifest, const Sources& sources, uint64_t bytes, const Placed& placed) {
  std::string line = "made: " + std::to_string(manifest.files.size()) + " files, ";
  if (manifest.base) {
    line += std::to_string(manifest.patches.size()) + " patches, " + std::to_string(sources.unchanged) + " unchanged, ";
  }
  line += std::to_string(manifest.removals.size()) + " removals, release " + std::to_string(manifest.release);
  if (manifest.base) line += ", base " + std::to_string(*manifest.base);
  return line + ", " + std::to_string(bytes) + " bytes, sha256 " + placed.sha256 + placed.signedBy + "\n";
}

}  // namespace

int runMake(const std::vector<std::string>& args, platform::FileSystem& fs) {
  int status = 0;
  const auto options = readVerbOptions(kOptions, args, {"new", "out"}, status);
  if (!options) return status;
  const std::string& keyPath = options->text("key");
  // These combinations are checked before a folder is read or a file made, so an option error
  // leaves the disk untouched.
  if (!keyPath.empty() && options->text("release").empty())
    return optionError(kOptions, args, "missing option: -release (a signed package names its release)");
  const bool delta = options->flag("delta");
  if (delta && options->text("old").empty())
    return optionError(kOptions, args, "missing option: -old (a delta is made against the release before)");
  if (!delta && options->has("old-release"))
    return optionError(kOptions, args, "missing option: -delta (-old-release names a delta's base)");
  updater::Manifest manifest;
  const auto release = releaseOption(*options, args, "release", status);
  if (!release) return status;
  manifest.release = release->value_or(0);
  const auto base = releaseOption(*options, args, "old-release", status);
  if (!base) return status;
  // A delta without -old-release gets base 0. That still marks it as a delta, because the code
  // tests whether base is present, not whether it is other than zero.
  if (delta) manifest.base = base->value_or(0);
  Sources sources{options->text("new"), {}, options->text("old"), {}, 0};
  const std::string& out = options->text("out");
  // Comes before madeBeside, whose temporary file lies beside the output and would land in the
  // release folder too.
  if (liesInside(fs, sources.dir, out)) return refused("-out lies inside the release folder: " + out);
  auto tree = releaseTree(fs, sources.dir);
  if (!tree) return refused(tree.error().text());
  sources.tree = std::move(*tree);
  if (!sources.oldDir.empty()) {
    if (Status old = readOld(fs, sources, manifest); !old) return refused(old.error().text());
  }
  auto temp = madeBeside(fs, sources, out, manifest);
  if (!temp) return refused(temp.error().text());
  auto placed = putInPlace(fs, *temp, out, keyPath, manifest);
  if (!placed) return refused(placed.error().text());
  // Measured at the target, since a signed package is longer than the temporary file it came from.
  auto size = fs.stat(out);
  if (!size) return refused(size.error().text());
  (void)platform::writeStdout(madeLine(manifest, sources, size->size, *placed));
  return 0;
}

}  // namespace ht::htpack

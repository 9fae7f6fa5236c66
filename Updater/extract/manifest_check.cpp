/*
 * Holds a package's entries to the manifest it carries. readManifestCheck finds the manifest
 * entry, streams its text through readThrough into the record file, and reads that record back as
 * the list of files; base, patches and removals stay in memory. For a delta, noteEntries then
 * marks which files come whole and that each patch is there. After that, listedFile or patchFor
 * looks an entry up, written compares its digest and marks the file as given, and complete, called
 * last, finds listed files that never came.
 */
#include "manifest_check.h"

#include <algorithm>
#include <optional>

#include "common/paths.h"
#include "common/utf.h"
#include "make_folders.h"

namespace ht::updater {
namespace {

// The name as a listing is found by: a folder's trailing '/' (or '\') dropped.
std::string_view lookupName(std::string_view name) {
  while (!name.empty() && (name.back() == '/' || name.back() == '\\')) name.remove_suffix(1);
  return name;
}

Error manifestError(std::string_view path, std::string_view what) {
  return Error("manifest: " + std::string(path) + ": " + std::string(what));
}

// Lines gathered into pieces of this size before they are written.
constexpr size_t kWritePiece = 64 * 1024;

// The manifest entry's text gone through as it is inflated: every line checked, the header,
// release and file lines written to `record`, the base, the patches and the removals kept.
Status readThrough(ZipReader& zip, const ZipEntry& entry, platform::File& record, ReleaseManifest& manifest) {
  // The declared size is checked before the entry is opened, so an oversized manifest is refused
  // without inflating any of it.
  if (entry.uncompressedSize > kMostManifestBytes) return Error("manifest: over 64 MiB");
  auto content = zip.openEntry(entry, false);
  if (!content) return content.error();
  // The reader delivers no more than the entry declares.
  auto read = [&](char* buf, size_t n) -> Result<size_t> {
    auto bytes = (*content)->next(buf, n);
    if (!bytes) return bytes.error();
    // The entry's reader may answer with a view of its own memory instead of filling `buf`, and
    // the line splitter expects the bytes in `buf`.
    if (bytes->data() != buf && !bytes->empty()) std::copy(bytes->begin(), bytes->end(), buf);
    return bytes->size();
  };
  ManifestLines lines;
  ManifestLine line;
  std::string out;
  size_t number = 0;
  Status st = forEachManifestLine(read, kMostManifestBytes, [&](size_t n, uint64_t, std::string_view text) {
    number = n;
    if (Status ok = lines.line(n, text, line); !ok) return ok;
    // Base, patch and removal lines return from the switch and so never reach `out`. The record
    // therefore holds the release's own lines alone, the same for a delta as for a full package.
    switch (line.kind) {
      case ManifestLine::Kind::Base:
        manifest.base = line.release;
        return Status::ok();
      case ManifestLine::Kind::Patch:
        manifest.patches.push_back(std::move(line.patch));
        return Status::ok();
      case ManifestLine::Kind::Removal:
        manifest.removals.push_back(std::move(line.removal));
        return Status::ok();
      default:
        break;
    }
    out.append(text);
    out += '\n';
    if (out.size() < kWritePiece) return Status::ok();
    Status written = record.write(out.data(), out.size());
    out.clear();
    return written;
  });
  if (!st) return st;
  if (Status ended = lines.end(number); !ended) return ended;
  // Whatever is gathered since the last full piece is still in `out`; a manifest under 64 KiB is
  // written here in one go.
  if (Status written = record.write(out.data(), out.size()); !written) return written;
  return record.sync();
}

}  // namespace

// given_ gets one flag per listed file, counted from manifest_ because the parameter has been
// moved from by then. manifest_ must therefore be declared before given_, and its files must be
// set.
ManifestCheck::ManifestCheck(ReleaseManifest manifest)
    : manifest_(std::move(manifest)), given_(manifest_.files->count()) {}

Result<ManifestCheck::Listing> ManifestCheck::listedFile(std::string_view name, uint64_t size) const {
  auto found = manifest_.files->find(lookupName(name));
  if (!found) return found.error();
  if (!*found) return manifestError(name, "not listed");
  auto file = manifest_.files->file(**found);
  if (!file) return file.error();
  if (size != file->size) {
    return manifestError(name,
                         "size " + std::to_string(size) + " differs from the listed " + std::to_string(file->size));
  }
  return Listing{**found, file->sha256};
}

Status ManifestCheck::folder(std::string_view name) const {
  // A manifest lists files; a folder of the release, empty or not, is no content to check. Only
  // a folder where the release has a file is not the release's.
  auto found = manifest_.files->find(lookupName(name));
  if (!found) return found.error();
  if (*found) return manifestError(name, "not listed");
  return Status::ok();
}

// The flag is set only after the digest matches, so a file with the wrong content never counts as
// given. Its store is atomic, and relaxed order is enough because the flag publishes no other
// data.
Status ManifestCheck::written(const Listing& listing, std::string_view name, const Sha256& digest) {
  if (digest != listing.sha256) return manifestError(name, "SHA-256 differs from the listed one");
  given_[listing.index].store(true, std::memory_order_relaxed);
  return Status::ok();
}

Result<ManifestCheck::PatchListing> ManifestCheck::patchFor(std::string_view name) const {
  const auto path = patchedPathOf(lookupName(name));
  const auto& patches = manifest_.patches;
  // The binary search relies on the patches being in byte order of their paths. A name that is no
  // patch name gives end(), and the test after it then stops before `*path` is touched.
  const auto patch = !path ? patches.end()
                           : std::lower_bound(patches.begin(), patches.end(), *path,
                                              [](const ManifestPatch& p, std::string_view at) { return p.path < at; });
  if (patch == patches.end() || patch->path != *path) return manifestError(name, "not listed");
  auto found = manifest_.files->find(patch->path);
  if (!found) return found.error();
  if (!*found) return manifestError(name, "not listed");
  auto file = manifest_.files->file(**found);
  if (!file) return file.error();
  // The result points into manifest_.patches, so that vector must not change while a PatchListing
  // is in use.
  return PatchListing{{**found, file->sha256}, &*patch, std::move(*file)};
}

Status ManifestCheck::noteEntries(ZipReader& zip) {
  whole_.assign(manifest_.files->count(), false);
  std::vector<bool> patchFound(manifest_.patches.size(), false);
  RecordCursor cursor = zip.entries();
  for (;;) {
    auto entry = cursor.next();
    if (!entry) return entry.error();
    if (*entry == nullptr) break;
    const std::string name = sanitizeUtf8((*entry)->name);
    if (isManifestEntry(name) || name.empty() || name.back() == '/' || name.back() == '\\') continue;
    if (patchedPathOf(name)) {
      auto listing = patchFor(name);
      if (!listing) return listing.error();
      // The pointer's distance from the start of the vector is the patch's index: the third patch
      // gives 2.
      patchFound[static_cast<size_t>(listing->patch - manifest_.patches.data())] = true;
      continue;
    }
    auto found = manifest_.files->find(lookupName(name));
    if (!found) return found.error();
    // A whole file that the manifest doesn't list is passed over here; listedFile is what reports
    // it as not listed.
    if (*found) whole_[**found] = true;
  }
  for (size_t j = 0; j < manifest_.patches.size(); ++j) {
    if (!patchFound[j]) return manifestError(manifest_.patches[j].path, "patch not in the package");
    auto found = manifest_.files->find(manifest_.patches[j].path);
    if (!found) return found.error();
    if (*found && whole_[**found]) return manifestError(manifest_.patches[j].path, "both whole and patched");
  }
  return Status::ok();
}

// For a delta, noteEntries has to run first: it gives whole_ its size, and whole_[i] is read here
// for each listed file.
Status ManifestCheck::complete() const {
  for (size_t i = 0; i < given_.size(); ++i) {
    // A delta's file that is neither whole nor patched stays as it is installed.
    if (isDelta() && !whole_[i]) continue;
    if (!given_[i].load(std::memory_order_relaxed)) {
      auto file = manifest_.files->file(i);
      if (!file) return file.error();
      return manifestError(file->path, "listed but not in the package");
    }
  }
  return Status::ok();
}

Result<std::unique_ptr<ManifestCheck>> readManifestCheck(platform::FileSystem& fs, ZipReader& zip,
                                                         const std::string& dest) {
  // The directory is gone through once more, for the names alone: the manifest decides how
  // every entry is extracted, wherever in the package it lies.
  RecordCursor cursor = zip.entries();
  std::optional<ZipEntry> manifestEntry;
  for (;;) {
    auto entry = cursor.next();
    if (!entry) return entry.error();
    if (*entry == nullptr) break;
    if (!isManifestEntry(sanitizeUtf8((*entry)->name))) continue;
    if (manifestEntry) return Error("manifest: more than one in the package");
    manifestEntry = **entry;
  }
  // A package without a manifest is no error: the caller gets a null pointer, and no record has
  // been written.
  if (!manifestEntry) return std::unique_ptr<ManifestCheck>();

  const std::string recordPath = slashJoin({dest, std::string(kInstalledFiles)});
  if (Status made = mkdirAll(fs, systemDir(recordPath), 0777); !made) return made.error();
  ReleaseManifest manifest;
  {
    auto record = fs.openWrite(recordPath, 0666);
    if (!record) return record.error();
    if (Status st = readThrough(zip, *manifestEntry, **record, manifest); !st) return st.error();
    (*record)->close();
  }
  auto text = fs.openRead(recordPath);
  if (!text) return text.error();
  // The record leaves a delta's base line out.
  const size_t baseLines = manifest.base ? 1 : 0;
  auto files = ReleaseFiles::read(std::move(*text), nullptr, baseLines);
  if (!files) return files.error();
  const size_t patchesFrom = 3 + baseLines + (*files)->count();
  if (Status st = (*files)->checkPatches(manifest.patches, patchesFrom); !st) return st.error();
  if (Status st = (*files)->checkRemovals(manifest.removals, patchesFrom + manifest.patches.size()); !st)
    return st.error();
  // The release number has to be taken before the next line moves the file list away.
  manifest.release = (*files)->release();
  manifest.files = std::move(*files);
  auto check = std::make_unique<ManifestCheck>(std::move(manifest));
  if (check->isDelta()) {
    if (Status noted = check->noteEntries(zip); !noted) return noted.error();
  }
  return check;
}

}  // namespace ht::updater

#include "unzip.h"

#include <algorithm>
#include <memory>
#include <optional>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

#include "common/paths.h"
#include "common/text.h"
#include "common/utf.h"
#include "delta_fit.h"
#include "entry_queue.h"
#include "make_folders.h"
#include "manifest_check.h"
#include "patch_apply.h"
#include "platform/crypto.h"

namespace ht::updater {
namespace {

// Large steps: fewer calls into zlib and fewer writes. What a failing entry leaves does not
// depend on this size.
constexpr size_t kCopyBufferSize = 256 * 1024;

uint32_t unixMode(uint32_t m) {
  namespace mode = platform::mode;
  uint32_t result = m & mode::Perm;
  switch (m & 0xF000) {
    case 0x4000:
      result |= mode::Dir;
      break;
    case 0xA000:
      result |= mode::Symlink;
      break;
    case 0x1000:
      result |= mode::NamedPipe;
      break;
    case 0x2000:
      result |= mode::Device | mode::CharDevice;
      break;
    case 0x6000:
      result |= mode::Device;
      break;
    case 0xC000:
      result |= mode::Socket;
      break;
    default:
      break;
  }
  if (m & 0x800) result |= mode::Setuid;
  if (m & 0x400) result |= mode::Setgid;
  if (m & 0x200) result |= mode::Sticky;
  return result;
}

// Copies the content to `dst`; with `hash`, it takes in every byte as it is written.
Status copyContent(EntryReader& content, platform::File& dst, char* buf, platform::Sha256* hash) {
  for (;;) {
    auto bytes = content.next(buf, kCopyBufferSize);
    if (!bytes) return bytes.error();
    if (bytes->empty()) return Status::ok();
    if (hash != nullptr) hash->update(bytes->data(), bytes->size());
    if (Status s = dst.write(bytes->data(), bytes->size()); !s) return s;
  }
}

// An entry of a package that carries a manifest: where it is listed (and the hash of its content
// then), or nothing for a package without one.
struct ListedEntry {
  ManifestCheck::Listing listing;
  std::unique_ptr<platform::Sha256> hash;
};

Result<std::optional<ListedEntry>> listingOf(ManifestCheck* check, const std::string& name, uint64_t size) {
  if (check == nullptr) return std::optional<ListedEntry>();
  auto listing = check->listedFile(name, size);
  if (!listing) return listing.error();
  auto hash = platform::newSha256();
  if (!hash) return hash.error();
  return std::optional<ListedEntry>(ListedEntry{*listing, std::move(*hash)});
}

Status checkWritten(ManifestCheck* check, std::optional<ListedEntry>& listed, const std::string& name) {
  if (!listed) return Status::ok();
  auto digest = listed->hash->finish();
  if (!digest) return digest.error();
  return check->written(listed->listing, name, *digest);
}

// A delta's patch entry: the patched file made from the installed one, or, for a check that has
// no installation (an empty `installDir`), the patch's frame header checked.
Status extractPatch(platform::FileSystem& fs, ZipReader& zip, const ZipEntry& entry, const std::string& name,
                    const ExtractPlaces& places, ExtractFlush flush, ManifestCheck& check) {
  auto listing = check.patchFor(name);
  if (!listing) return listing.error();
  auto content = zip.openEntry(entry, false);
  if (!content) return content.error();
  if (places.installDir.empty()) {
    auto head = patchHead(**content);
    if (!head) return head.error();
    if (Status st = checkPatchFrame(*head, listing->file); !st) return st;
    return check.written(listing->listing, name, listing->file.sha256);
  }
  const std::string filePath = slashJoin({places.dest, listing->file.path});
  if (Status s = mkdirAll(fs, systemDir(filePath), 0777); !s) return s;
  const std::string basePath = slashJoin({places.installDir, listing->file.path});
  if (Status st = applyPatch(fs, basePath, *listing->patch, listing->file, **content, filePath,
                             entryMode(entry) & platform::mode::Perm, flush == ExtractFlush::EachFile);
      !st) {
    return st;
  }
  return check.written(listing->listing, name, listing->file.sha256);
}

Status extractEntry(platform::FileSystem& fs, ZipReader& zip, const ZipEntry& entry, const ExtractPlaces& places,
                    ExtractFlush flush, char* buf, bool mayUseThread, ManifestCheck* check) {
  const std::string& dest = places.dest;
  // Names are UTF-8 whatever the entry's flags say. A stray byte becomes U+FFFD here, which is
  // what the Windows file system layer would make of it, so both builds name files alike.
  std::string name = sanitizeUtf8(entry.name);
  // The manifest itself is read before the extraction and never written.
  if (check != nullptr && isManifestEntry(name)) return Status::ok();
  if (check != nullptr && check->isDelta() && patchedPathOf(name)) {
    return extractPatch(fs, zip, entry, name, places, flush, *check);
  }
  std::string filePath = slashJoin({dest, name});
  if (!isSafePackageEntryName(dest, name, filePath)) return Error("zip: unsafe entry name " + quote(entry.name));

  uint32_t mode = entryMode(entry);
  if (mode & platform::mode::Dir) {
    if (check != nullptr) {
      if (Status s = check->folder(name); !s) return s;
    }
    // A folder that can't be created is passed over; a file below it fails later on its own.
    (void)mkdirAll(fs, filePath, 0777);
    return Status::ok();
  }
  // Checked before anything is made for the entry: a refused entry leaves nothing behind.
  auto listed = listingOf(check, name, entry.uncompressedSize);
  if (!listed) return listed.error();
  if (Status s = mkdirAll(fs, systemDir(filePath), 0777); !s) return s;
  auto dst = fs.openWrite(filePath, mode & platform::mode::Perm);
  if (!dst) return dst.error();
  // The method is checked here, after the file was created: an unsupported entry leaves it empty.
  auto content = zip.openEntry(entry, mayUseThread);
  if (!content) return content.error();
  if (Status s = copyContent(**content, **dst, buf, *listed ? (*listed)->hash.get() : nullptr); !s) return s;
  if (Status s = checkWritten(check, *listed, name); !s) return s;
  if (flush == ExtractFlush::EachFile) {
    if (Status s = (*dst)->sync(); !s) return s;
  } else {
    // The extraction ends with one flush of the volume; what the disk already holds by then
    // makes that flush short. Starting a large file's writeback now lets the disk work while
    // the rest of the package is inflated. For small files the extra request per file costs
    // more than it saves (20,000 files of 2 KiB: the extraction took 1.8 s instead of 0.7 s
    // for 0.5 s less flush).
    constexpr uint64_t kWritebackFrom = 256 * 1024;
    if (entry.uncompressedSize >= kWritebackFrom) (*dst)->startWriteback();
  }
  (*dst)->close();
  return Status::ok();
}

}  // namespace

uint32_t entryMode(const ZipEntry& entry) {
  namespace mode = platform::mode;
  uint32_t result = 0;
  switch (entry.hostSystem()) {
    case 0:     // MS-DOS and OS/2 FAT
    case 11:    // NTFS
    case 14: {  // VFAT
      uint32_t dos = entry.externalAttrs & 0xFF;
      result = (dos & 0x10) ? (mode::Dir | 0777) : 0666;
      if (dos & 0x01) result &= ~0222u;
      break;
    }
    case 3:   // Unix
    case 19:  // OS X (Darwin)
      result = unixMode(entry.externalAttrs >> 16);
      break;
    default:  // no attributes we understand: no permission bits at all, hence read-only
      break;
  }
  if (!entry.name.empty() && entry.name.back() == '/') result |= mode::Dir;
  return result;
}

ExtractFlush durableFlushFor(platform::FileSystem& fs, const std::string& dest) {
  return fs.syncsWholeVolume(dest) ? ExtractFlush::WholeVolume : ExtractFlush::EachFile;
}

Status unzip(platform::FileSystem& fs, const std::string& zipPath, const ExtractPlaces& places, ExtractFlush flush,
             int workers, std::optional<ReleaseManifest>* manifest) {
  auto file = fs.openRead(zipPath);
  if (!file) return file.error();
  if (Status extracted = unzip(fs, **file, places, flush, workers, std::nullopt, manifest); !extracted)
    return extracted;
  (*file)->close();
  return Status::ok();
}

Status unzip(platform::FileSystem& fs, platform::File& package, const ExtractPlaces& places, ExtractFlush flush,
             int workers, std::optional<uint64_t> endRecordAt, std::optional<ReleaseManifest>* manifest) {
  const std::string& dest = places.dest;
  auto source = FileSource::open(package);
  if (!source) return source.error();
  auto zip = ZipReader::open(**source, endRecordAt);
  if (!zip) return zip.error();
  auto check = readManifestCheck(fs, *zip, dest);
  if (!check) return check.error();
  // A delta that doesn't fit the installed files is refused before any entry is extracted.
  if (*check && (*check)->isDelta() && !places.installDir.empty()) {
    if (Status fits = checkDeltaFits(fs, places.installDir, (*check)->manifest(), (*check)->wholeFiles()); !fits)
      return fits;
  }
  EntryQueue queue(zip->entries(), std::max(workers, 1));
  auto work = [&](int worker) {
    // Not zero-filled: only bytes just produced are written.
    const auto buf = std::make_unique_for_overwrite<char[]>(kCopyBufferSize);
    while (auto taken = queue.take(worker)) {
      Status s = extractEntry(fs, *zip, taken->entry, places, flush, buf.get(), taken->mayUseThread, check->get());
      queue.done(worker, taken->index, s);
    }
  };
  std::vector<std::thread> helpers;
  for (int w = 1; w < queue.workers(); ++w) {
    try {
      helpers.emplace_back(work, w);
    } catch (const std::system_error&) {
      break;  // no thread to be had: fewer workers do it all
    }
  }
  work(0);
  for (auto& t : helpers) t.join();
  if (Status s = queue.outcome(); !s) return s;
  if (*check) {
    if (Status s = (*check)->complete(); !s) return s;
    if (manifest != nullptr) *manifest = (*check)->take();
  }
  if (flush == ExtractFlush::WholeVolume) return fs.syncVolume(dest);
  return Status::ok();
}

int extractionWorkers() {
  return std::thread::hardware_concurrency() > 1 ? 2 : 1;
}

}  // namespace ht::updater

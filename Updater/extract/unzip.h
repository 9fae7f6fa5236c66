// The extraction of the update package into a folder.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "common/result.h"
#include "entry_name.h"
#include "manifest_check.h"
#include "platform/fs.h"
#include "zip_reader.h"

namespace ht::updater {

// How the extraction makes the content of the files it wrote last through a power cut before it
// returns.
enum class ExtractFlush {
  None,         // left to the system
  EachFile,     // each file flushed (File::sync) as it is written
  WholeVolume,  // one flush of the volume (FileSystem::syncVolume) once every file is written
};

// The cheaper of the two flushes that `fs` can do for files written below `dest`: one flush of
// the volume where it reaches every file (FileSystem::syncsWholeVolume), each file otherwise.
ExtractFlush durableFlushFor(platform::FileSystem& fs, const std::string& dest);

// Extracts the archive at `zipPath` into `dest`, entries in central-directory order, each to the
// plain slash join of `dest` and its name, and flushes what it wrote as `flush` says. Returns at
// the first failure with its text exactly ("open <path>: <reason>", "mkdir <path>: <reason>",
// "zip: checksum error", a failed flush "sync <path>: <reason>", ...; a refused entry name reads
// "zip: unsafe entry name <quoted name>"); what was extracted before stays. Only a directory
// entry whose folder can't be created is passed over. The caller ends the process on failure.
//
// With `workers` above 1, that many threads extract different entries at once (`fs` and the
// package's readAt must then allow calls from several threads, as the real file system does).
// The entries are still taken in order, two entries that name the same file or a folder of the
// other's (letter case aside) never run at once, and the failure returned is the one of the
// earliest failing entry, as one worker would have met it; entries taken after it may be
// extracted as well.
//
// A package that carries a manifest (the entry kManifestEntry, manifest_check.h) is extracted
// against it: the manifest is read first and never extracted as it is; its header, release and
// files become the record of the release, kInstalledFiles in `dest`. Every file entry must be
// listed with its size before anything is made for it, and the SHA-256 of what is written must be
// the listed one; a folder entry may not be named as a listed file; every listed file must be in
// the package. Its failures read "manifest: ..." (ManifestCheck, readManifestCheck); on success
// what the manifest says goes to `manifest` when given. A package without one is extracted as
// ever, and `manifest` is left as it is.
// Where an extraction writes (`dest`), and the installation a delta package patches (none: a
// check that writes nothing, which holds a delta's patches to their frame headers only).
struct ExtractPlaces {
  ExtractPlaces(const std::string& dest_, std::string installDir_ = {})
      : dest(dest_), installDir(std::move(installDir_)) {}
  ExtractPlaces(const char* dest_) : dest(dest_) {}  // NOLINT: implicit, as a plain destination
  std::string dest;
  std::string installDir;
};

Status unzip(platform::FileSystem& fs, const std::string& zipPath, const ExtractPlaces& places,
             ExtractFlush flush = ExtractFlush::None, int workers = 1,
             std::optional<ReleaseManifest>* manifest = nullptr);
// The same for a package already open (read with readAt only); it stays open. With
// `endRecordAt`, the archive's end record is the one there (ZipReader::open).
Status unzip(platform::FileSystem& fs, platform::File& package, const ExtractPlaces& places,
             ExtractFlush flush = ExtractFlush::None, int workers = 1,
             std::optional<uint64_t> endRecordAt = std::nullopt, std::optional<ReleaseManifest>* manifest = nullptr);

// The workers an extraction on this machine uses: two where it has more than one processor.
int extractionWorkers();

// The file mode of an entry (platform::mode bits) from its host-system code, external
// attributes and name: DOS hosts (0, 11, 14) 0666/0444, folders 0777/0555; Unix hosts (3, 19)
// the Unix mode's permission bits and kind; any other host 0. A name ending in '/' is a folder.
uint32_t entryMode(const ZipEntry& entry);

}  // namespace ht::updater

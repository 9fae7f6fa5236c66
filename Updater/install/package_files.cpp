#include "package_files.h"

#include "byte_source.h"
#include "common/paths.h"
#include "common/text.h"
#include "common/utf.h"
#include "zip_reader.h"

namespace ht::updater {
namespace {

std::string folded(std::string path, bool ignoreCase) {
  for (char& c : path) {
    if (c == '\\') c = '/';
    if (ignoreCase) c = asciiLower(c);
  }
  return path;
}

}  // namespace

PackageFiles PackageFiles::read(platform::FileSystem& fs, const std::string& zipPath) {
  auto file = fs.openRead(zipPath);
  if (!file) {
    PackageFiles index;
    index.ignoreCase_ = fs.pathRules() == platform::PathRules::Windows;
    return index;
  }
  PackageFiles index = read(fs, **file);
  (*file)->close();
  return index;
}

PackageFiles PackageFiles::read(platform::FileSystem& fs, platform::File& package,
                                std::optional<uint64_t> endRecordAt) {
  PackageFiles index;
  index.ignoreCase_ = fs.pathRules() == platform::PathRules::Windows;
  auto source = FileSource::open(package);
  if (!source) return index;
  auto zip = ZipReader::open(**source, endRecordAt);
  if (!zip) return index;
  RecordCursor entries = zip->entries();
  for (;;) {
    auto entry = entries.next();
    if (!entry || *entry == nullptr) break;
    const ZipEntry& e = **entry;
    if (!e.name.empty() && e.name.back() == '/') continue;
    // The extraction's own naming: a later entry of the same name is the file that stays.
    const std::string path = folded(slashClean(sanitizeUtf8(e.name)), index.ignoreCase_);
    index.files_[path] = PackageFile{e.uncompressedSize, e.crc32, true};
  }
  return index;
}

PackageFile PackageFiles::find(const std::string& path) const {
  auto it = files_.find(folded(path, ignoreCase_));
  return it == files_.end() ? PackageFile{} : it->second;
}

}  // namespace ht::updater

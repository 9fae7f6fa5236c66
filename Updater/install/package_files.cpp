/*
 * Indexes a zip's central directory in memory and answers lookups of a path's size and CRC-32 from
 * it. Reading folds each file entry's name and appends it to one shared string, with a record in
 * the file table and a slot in a hash table. A lookup folds the asked path the same way, so both
 * sides meet on one spelling. Records are only appended, so a name ends where the next one begins.
 * A package that can't be opened leaves the tables empty, and lookups then find nothing.
 */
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
  index.key_ = randomHashKey();
  auto source = FileSource::open(package);
  if (!source) return index;
  auto zip = ZipReader::open(**source, endRecordAt);
  if (!zip) return index;
  RecordCursor entries = zip->entries();
  for (;;) {
    auto entry = entries.next();
    // An entry that fails to read ends the loop just as the directory's end does; the files added
    // before it stay findable.
    if (!entry || *entry == nullptr) break;
    const ZipEntry& e = **entry;
    if (!e.name.empty() && e.name.back() == '/') continue;
    // The extraction's own naming: a later entry of the same name is the file that stays.
    const std::string path = folded(slashClean(sanitizeUtf8(e.name)), index.ignoreCase_);
    index.add(path, e.uncompressedSize, e.crc32);
  }
  index.names_.shrink_to_fit();
  index.files_.shrink_to_fit();
  return index;
}

std::optional<size_t> PackageFiles::indexOf(std::string_view folded) const {
  // Without slots the mask would wrap to the largest size_t and the probe would read outside the
  // vector.
  if (slots_.empty()) return std::nullopt;
  const size_t mask = slots_.size() - 1;
  // The slot count is a power of two, so the mask wraps the probe round; a quarter of the slots
  // stays empty, so it ends.
  for (size_t at = nameHash(folded, key_, false) & mask; slots_[at] != 0; at = (at + 1) & mask) {
    const size_t i = slots_[at] - 1;
    const size_t end = i + 1 < files_.size() ? files_[i + 1].nameAt : names_.size();
    if (std::string_view(names_).substr(files_[i].nameAt, end - files_[i].nameAt) == folded) return i;
  }
  return std::nullopt;
}

void PackageFiles::grow() {
  std::vector<uint32_t> slots(slots_.empty() ? 1024 : slots_.size() * 2, 0);
  const size_t mask = slots.size() - 1;
  for (size_t i = 0; i < files_.size(); ++i) {
    const size_t end = i + 1 < files_.size() ? files_[i + 1].nameAt : names_.size();
    size_t at = nameHash(std::string_view(names_).substr(files_[i].nameAt, end - files_[i].nameAt), key_, false) & mask;
    while (slots[at] != 0) at = (at + 1) & mask;
    slots[at] = static_cast<uint32_t>(i + 1);
  }
  slots_ = std::move(slots);
}

void PackageFiles::add(const std::string& folded, uint64_t size, uint32_t crc) {
  if (auto there = indexOf(folded)) {
    files_[*there].size = size;
    files_[*there].crc = crc;
    return;
  }
  // A directory whose names come to 4 GiB is no package the updater extracted.
  if (names_.size() + folded.size() > UINT32_MAX) return;
  files_.push_back({static_cast<uint32_t>(names_.size()), crc, size});
  names_ += folded;
  // Tested after the push, so grow places the new file too and nothing is left to insert. With
  // 1024 slots the 769th file gives 3076 > 3072 and doubles the table.
  if (files_.size() * 4 > slots_.size() * 3) {
    grow();
    return;
  }
  const size_t mask = slots_.size() - 1;
  size_t at = nameHash(folded, key_, false) & mask;
  while (slots_[at] != 0) at = (at + 1) & mask;
  slots_[at] = static_cast<uint32_t>(files_.size());
}

PackageFile PackageFiles::find(const std::string& path) const {
  const auto i = indexOf(folded(path, ignoreCase_));
  if (!i) return PackageFile{};
  return PackageFile{files_[*i].size, files_[*i].crc, true};
}

}  // namespace ht::updater

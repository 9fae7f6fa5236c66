/*
 * Goes through a manifest's text in pieces and builds an index of its file lines that stays small,
 * because paths, sizes and digests are left in the open text and read back on demand. A single
 * pass checks each line by the manifest's rules and adds the file lines to a hash table of
 * fingerprints and offsets. Patches and removals are collected on the way and checked against that
 * table after the pass. A lookup follows the fingerprint to a line and compares the name there, so
 * the text must stay unchanged as long as the index is used.
 */
#include "release_files.h"

#include <string>
#include <unordered_set>

#include "common/text.h"

namespace ht::updater {
namespace {

// The path of a file line already checked: what follows "file <size> <sha256> ".
std::string_view filePathOf(std::string_view line) {
  // Stops after the third space, so spaces in the path itself survive: "file 5 <sha256> a b.txt"
  // gives "a b.txt".
  size_t at = 0;
  for (int field = 0; field < 3 && at != std::string_view::npos; ++field) {
    at = line.find(' ', at);
    if (at != std::string_view::npos) ++at;
  }
  return at == std::string_view::npos ? std::string_view() : line.substr(at);
}

Error changed() {
  return Error("manifest: changed since it was read");
}

}  // namespace

// Cuts whole lines out of each piece and keeps the unfinished rest in `carry` for the next. The
// text handed to `each` points into `piece` or `carry`, so it holds only during that call.
Status forEachManifestLine(const ReadPiece& read, uint64_t mostBytes, const EachLine& each) {
  std::string carry;    // the line begun in the piece before
  uint64_t offset = 0;  // of carry's first byte
  size_t number = 0;
  char piece[32 * 1024];
  for (;;) {
    auto got = read(piece, sizeof piece);
    if (!got) return got.error();
    if (*got == 0) break;
    // `offset` plus `carry` is all that was read before this piece, so the sum is the total so
    // far, checked before any line of the piece is handed on.
    if (offset + carry.size() + *got > mostBytes) {
      return Error("manifest: over " + std::to_string(mostBytes / (1024 * 1024)) + " MiB");
    }
    std::string_view rest(piece, *got);
    for (size_t lf; (lf = rest.find('\n')) != std::string_view::npos; rest.remove_prefix(lf + 1)) {
      if (++number > kMostManifestLines) {
        return Error("manifest: more than " + std::to_string(kMostManifestLines) + " lines");
      }
      std::string_view text = rest.substr(0, lf);
      if (!carry.empty()) {
        carry.append(text);
        text = carry;
      }
      if (Status st = each(number, offset, text); !st) return st;
      // The 1 is the line feed: a first line of 12 bytes puts the second at offset 13. This must
      // come before `carry` is cleared, as `text` may point into it.
      offset += text.size() + 1;
      carry.clear();
    }
    carry.append(rest);
    // Keeps `carry` from growing up to the whole text when no line feed comes.
    if (carry.size() > kLongestManifestLine) return manifestLineError(number + 1, "longer than 65536 bytes");
  }
  // An empty text fails here too, as does a last line cut short.
  if (number == 0 || !carry.empty()) return Error("manifest: not whole (no line feed at its end)");
  return Status::ok();
}

ReleaseFiles::ReleaseFiles(std::unique_ptr<platform::File> text) : text_(std::move(text)), key_(randomHashKey()) {}

uint64_t ReleaseFiles::hashOf(std::string_view path) const {
  return nameHash(path, key_, true);
}

// The size starts at 1024 and doubles, so it stays a power of two and `size - 1` works as a mask.
// The entries are placed anew from their fingerprints, without reading the text.
void ReleaseFiles::grow() {
  std::vector<uint32_t> slots(slots_.empty() ? 1024 : slots_.size() * 2, 0);
  const size_t mask = slots.size() - 1;
  for (uint32_t slot : slots_) {
    if (slot == 0) continue;
    size_t at = prints_[slot - 1] & mask;
    while (slots[at] != 0) at = (at + 1) & mask;
    slots[at] = slot;
  }
  slots_ = std::move(slots);
}

// Linear probing that ends at an empty slot; `add` keeps a quarter of the slots free, so there is
// one to meet.
Result<std::optional<size_t>> ReleaseFiles::find(std::string_view path) const {
  if (slots_.empty()) return std::optional<size_t>();
  const uint32_t print = static_cast<uint32_t>(hashOf(path));
  const size_t mask = slots_.size() - 1;
  std::string line;
  for (size_t at = print & mask; slots_[at] != 0; at = (at + 1) & mask) {
    const size_t i = slots_[at] - 1;
    // Only an equal fingerprint costs a read of the text, and the name then decides, since two
    // names may share a fingerprint.
    if (prints_[i] != print) continue;
    line.resize(starts_[i + 1] - starts_[i]);
    auto got = text_->readAt(line.data(), line.size(), starts_[i]);
    if (!got) return got.error();
    if (*got != line.size() || line.back() != '\n') return changed();
    line.pop_back();
    std::string_view name = filePathOf(line);
    // A name in the manifest has no '\'; the one looked for may (a separator to Windows).
    if (name.size() == path.size()) {
      bool same = true;
      for (size_t k = 0; k < name.size() && same; ++k) {
        const char c = path[k] == '\\' ? '/' : path[k];
        same = asciiLower(c) == asciiLower(name[k]);
      }
      if (same) return std::optional<size_t>(i);
    }
  }
  return std::optional<size_t>();
}

Result<ManifestFile> ReleaseFiles::file(size_t i) const {
  std::string line(starts_[i + 1] - starts_[i], '\0');
  auto got = text_->readAt(line.data(), line.size(), starts_[i]);
  if (!got) return got.error();
  if (*got != line.size() || line.back() != '\n') return changed();
  line.pop_back();
  // Read again by the rules, as a file line after the header and the release.
  ManifestLines lines;
  ManifestLine parsed;
  if (!lines.line(1, "HTMANIFEST 1", parsed) || !lines.line(2, "release 0", parsed) || !lines.line(3, line, parsed) ||
      parsed.kind != ManifestLine::Kind::File || static_cast<uint32_t>(hashOf(parsed.file.path)) != prints_[i]) {
    return changed();
  }
  return std::move(parsed.file);
}

// The lookup may read earlier lines back, so the end of the line added before must already be set
// in `starts_`.
Status ReleaseFiles::add(size_t number, uint64_t offset, const std::string& path) {
  auto there = find(path);
  if (!there) return there.error();
  if (*there) return manifestLineError(number, "named twice: " + quote(path));
  // Grows before the table is over three quarters full: 1024 slots take 768 files, and the 769th
  // doubles them. It also makes the first table, so the mask is taken after it.
  if ((prints_.size() + 1) * 4 > slots_.size() * 3) grow();
  const uint32_t print = static_cast<uint32_t>(hashOf(path));
  const size_t mask = slots_.size() - 1;
  size_t at = print & mask;
  while (slots_[at] != 0) at = (at + 1) & mask;
  slots_[at] = static_cast<uint32_t>(prints_.size() + 1);
  prints_.push_back(print);
  if (starts_.empty()) starts_.push_back(static_cast<uint32_t>(offset));
  // The end of the file line before gives way to this line's start, the same offset because file
  // lines follow one another. Offsets fit 32 bits as the text is at most 64 MiB.
  starts_.back() = static_cast<uint32_t>(offset);
  starts_.push_back(0);  // the end, set by the caller once the line is known
  return Status::ok();
}

Status ReleaseFiles::checkRemovals(const std::vector<ManifestRemoval>& removals, size_t firstLine) const {
  std::unordered_set<std::string> removed;  // the removals' paths in lower case
  for (size_t j = 0; j < removals.size(); ++j) {
    const std::string& path = removals[j].path;
    auto there = find(path);
    if (!there) return there.error();
    if (*there) return manifestLineError(firstLine + j, "removes a file of the release: " + quote(path));
    // Byte order alone would not show such a pair: "A" and "a" may stand with other names between
    // them.
    if (!removed.insert(asciiLower(path)).second)
      return manifestLineError(firstLine + j, "named twice: " + quote(path));
  }
  return Status::ok();
}

Status ReleaseFiles::checkPatches(const std::vector<ManifestPatch>& patches, size_t firstLine) const {
  for (size_t j = 0; j < patches.size(); ++j) {
    const std::string& path = patches[j].path;
    auto there = find(path);
    if (!there) return there.error();
    std::optional<ManifestFile> file;
    if (*there) {
      auto read = this->file(**there);
      if (!read) return read.error();
      file = std::move(*read);
    }
    // The lookup ignores letter case, so the spelling is compared here: a patch of "Bin/a" fails
    // when the file line says "bin/a".
    if (!file || file->path != path) {
      return manifestLineError(firstLine + j, "patches a file the release does not list: " + quote(path));
    }
  }
  return Status::ok();
}

Result<std::unique_ptr<ReleaseFiles>> ReleaseFiles::read(std::unique_ptr<platform::File> text,
                                                         std::vector<ManifestRemoval>* removals, size_t shift) {
  std::unique_ptr<ReleaseFiles> files(new ReleaseFiles(std::move(text)));
  ManifestLines lines;
  ManifestLine line;
  std::vector<ManifestRemoval> ownRemovals;
  // `removals` is appended to, and must come empty for the line numbers in failures to be right.
  std::vector<ManifestRemoval>& kept = removals != nullptr ? *removals : ownRemovals;
  uint64_t at = 0;
  auto read = [&](char* buf, size_t n) -> Result<size_t> {
    auto got = files->text_->readAt(buf, n, at);
    if (got) at += *got;
    return got;
  };
  std::vector<ManifestPatch> patches;
  size_t baseLines = 0;
  size_t number = 0;
  Status st = forEachManifestLine(read, kMostManifestBytes, [&](size_t n, uint64_t offset, std::string_view t) {
    number = n;
    if (Status ok = lines.line(n > 2 ? n + shift : n, t, line); !ok) return ok;
    if (line.kind == ManifestLine::Kind::Release) files->release_ = line.release;
    if (line.kind == ManifestLine::Kind::Base) {
      shift = 0;  // the text has its base line: numbered as it stands
      baseLines = 1;
    }
    if (line.kind == ManifestLine::Kind::Patch) patches.push_back(std::move(line.patch));
    if (line.kind == ManifestLine::Kind::Removal) kept.push_back(std::move(line.removal));
    if (line.kind != ManifestLine::Kind::File) return Status::ok();
    if (Status added = files->add(n + shift, offset, line.file.path); !added) return added;
    // Sets the end past the line feed, before the next `add` can read this line back.
    files->starts_.back() = static_cast<uint32_t>(offset + t.size() + 1);
    return Status::ok();
  });
  if (!st) return st.error();
  if (Status ended = lines.end(number); !ended) return ended.error();
  files->starts_.shrink_to_fit();
  files->prints_.shrink_to_fit();
  const size_t patchesFrom = 3 + shift + baseLines + files->count();
  if (Status ok = files->checkPatches(patches, patchesFrom); !ok) return ok.error();
  if (Status ok = files->checkRemovals(kept, patchesFrom + patches.size()); !ok) return ok.error();
  return files;
}

}  // namespace ht::updater

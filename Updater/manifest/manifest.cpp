/*
 * Reads and writes the line-based text that lists a release's files, patches and removals.
 * ManifestLines checks one line at a time and remembers the section it is in and the last path of
 * each kind, so lines must be fed in order, with end called after the last. parseManifest drives
 * it over a whole text and adds the checks that need earlier entries, such as names that clash.
 * manifestText writes the same layout from a Manifest, sorted as the reader demands.
 */
#include "manifest.h"

#include <algorithm>
#include <charconv>
#include <cstdio>
#include <unordered_map>

#include "common/paths.h"
#include "common/text.h"
#include "entry_name.h"

namespace ht::updater {
namespace {

constexpr std::string_view kHeader = "HTMANIFEST 1";

// Accepts one spelling per number: "0" and "42" pass, while "", "007" and "+7" do not. A value too
// large for 64 bits fails in from_chars.
bool parseDecimal(std::string_view text, uint64_t& out) {
  if (text.empty() || (text.size() > 1 && text[0] == '0')) return false;
  for (char c : text) {
    if (c < '0' || c > '9') return false;
  }
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), out);
  return ec == std::errc() && end == text.data() + text.size();
}

// Upper-case digits are refused, so a digest has a single spelling, the one sha256Text writes.
int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return -1;
}

// Two digits make a byte, the high one first: "a5" is 10 * 16 + 5 = 165. On false, `out` may be
// partly filled.
bool parseSha256(std::string_view text, Sha256& out) {
  if (text.size() != 64) return false;
  for (size_t i = 0; i < out.size(); ++i) {
    const int hi = hexValue(text[2 * i]);
    const int lo = hexValue(text[2 * i + 1]);
    if (hi < 0 || lo < 0) return false;
    out[i] = static_cast<uint8_t>(hi * 16 + lo);
  }
  return true;
}

// The next field of `rest`, up to a space; false when there is none.
bool takeField(std::string_view& rest, std::string_view& field) {
  // Cuts at the first space only, so a path, which comes last on its line, may hold spaces itself.
  // Two spaces in a row give an empty field, which the number and digest parsers then refuse.
  const size_t space = rest.find(' ');
  if (space == std::string_view::npos) return false;
  field = rest.substr(0, space);
  rest = rest.substr(space + 1);
  return true;
}

Error lineError(size_t line, const std::string& what) {
  return Error("manifest: line " + std::to_string(line) + ": " + what);
}

}  // namespace

Status ManifestLines::line(size_t number, std::string_view text, ManifestLine& out) {
  // Clears what the line before left, so a caller can reuse one ManifestLine and move its contents
  // out.
  out = ManifestLine{};
  if (text.size() > kLongestManifestLine) return lineError(number, "longer than 65536 bytes");
  if (section_ == Section::Header) {
    // The section advances before the text is checked, so a line that failed can't be fed again to
    // the same object.
    section_ = Section::Release;
    out.kind = ManifestLine::Kind::Header;
    return text == kHeader ? Status::ok() : lineError(number, "not a manifest of this updater");
  }
  if (section_ == Section::Release) {
    section_ = Section::Base;
    out.kind = ManifestLine::Kind::Release;
    if (!text.starts_with("release ") || !parseDecimal(text.substr(8), out.release)) {
      return lineError(number, "the release is not a number");
    }
    return Status::ok();
  }
  if (text.starts_with("base ")) {
    out.kind = ManifestLine::Kind::Base;
    // A base is accepted only directly after the release line. Moving on to Files refuses a second
    // one, and delta_ is what later lets patch lines in.
    if (section_ != Section::Base) return lineError(number, "a base after the files");
    section_ = Section::Files;
    delta_ = true;
    if (!parseDecimal(text.substr(5), out.release)) return lineError(number, "the base is not a number");
    return Status::ok();
  }
  if (text.starts_with("file ")) return fileLine(number, text.substr(5), out);
  if (text.starts_with("patch ")) return patchLine(number, text.substr(6), out);
  if (text.starts_with("remove ")) return removalLine(number, text.substr(7), out);
  return lineError(number, "neither a file nor a removal");
}

Status ManifestLines::path(size_t number, std::string_view path, std::string& before) {
  if (!isManifestPath(path)) return lineError(number, "unsafe path " + quote(path));
  // The order is strict and by bytes, so "B" comes before "a" and the same path twice in a row
  // fails as well. Each kind of line passes its own `before`, so files, patches and removals are
  // ordered separately.
  if (!before.empty() && !(before < path)) return lineError(number, "out of order: " + quote(path));
  before.assign(path);
  return Status::ok();
}

Status ManifestLines::sizedLine(size_t number, std::string_view rest, uint64_t& size, Sha256& sha256,
                                std::string& lastPath, std::string& path) {
  std::string_view sizeText, shaText;
  if (!takeField(rest, sizeText) || !parseDecimal(sizeText, size)) return lineError(number, "the size is not a number");
  if (!takeField(rest, shaText) || !parseSha256(shaText, sha256))
    return lineError(number, "the SHA-256 is not 64 hex digits");
  // The parameter `path` hides the method of that name, hence this->.
  if (Status st = this->path(number, rest, lastPath); !st) return st;
  path = std::string(rest);
  return Status::ok();
}

Status ManifestLines::fileLine(size_t number, std::string_view rest, ManifestLine& out) {
  out.kind = ManifestLine::Kind::File;
  if (section_ == Section::Removals) return lineError(number, "a file after the removals");
  if (section_ == Section::Patches) return lineError(number, "a file after the patches");
  // Also closes the place for a base when the release line is followed directly by a file.
  section_ = Section::Files;
  return sizedLine(number, rest, out.file.size, out.file.sha256, lastFile_, out.file.path);
}

Status ManifestLines::patchLine(size_t number, std::string_view rest, ManifestLine& out) {
  out.kind = ManifestLine::Kind::Patch;
  if (!delta_) return lineError(number, "a patch in a package that is no delta");
  if (section_ == Section::Removals) return lineError(number, "a patch after the removals");
  // Since no file may follow a patch, the file list is complete at the first patch;
  // parseManifest's search depends on that.
  section_ = Section::Patches;
  return sizedLine(number, rest, out.patch.baseSize, out.patch.baseSha256, lastPatch_, out.patch.path);
}

Status ManifestLines::removalLine(size_t number, std::string_view rest, ManifestLine& out) {
  out.kind = ManifestLine::Kind::Removal;
  // Removals may start after any earlier section, even with no files listed, and nothing but
  // further removals can follow them.
  section_ = Section::Removals;
  std::string_view sha;
  if (!takeField(rest, sha)) return lineError(number, "the SHA-256 is not 64 hex digits");
  // A "-" stands for no recorded digest and leaves the optional empty; anything else must be a
  // full digest.
  if (sha != "-") {
    Sha256 digest;
    if (!parseSha256(sha, digest)) return lineError(number, "the SHA-256 is not 64 hex digits");
    out.removal.sha256 = digest;
  }
  if (Status st = path(number, rest, lastRemoval_); !st) return st;
  out.removal.path = std::string(rest);
  return Status::ok();
}

Status ManifestLines::end(size_t lines) const {
  if (lines < 2) return Error("manifest: no release line");
  return Status::ok();
}

Error manifestLineError(size_t line, const std::string& what) {
  return lineError(line, what);
}

std::optional<std::string_view> patchedPathOf(std::string_view name) {
  // A name that is just the prefix has no path behind it and gives nullopt. The prefix matches in
  // either ASCII case, while the path keeps its spelling. The result points into `name` and must
  // not outlive it.
  if (name.size() <= kPatchEntryPrefix.size() ||
      !equalsIgnoringAsciiCase(name.substr(0, kPatchEntryPrefix.size()), kPatchEntryPrefix)) {
    return std::nullopt;
  }
  return name.substr(kPatchEntryPrefix.size());
}

bool isManifestEntry(std::string_view name) {
  return equalsIgnoringAsciiCase(name, kManifestEntry);
}

bool isManifestPath(std::string_view path) {
  if (path.empty() || path.back() == '/' || path.find('\\') != std::string_view::npos) return false;
  // The length 3 is given because a view built from the bare literal would stop before the NUL. A
  // line feed in a path would split its manifest line in two.
  if (path.find_first_of(std::string_view("\n\r\0", 3)) != std::string_view::npos) return false;
  size_t start = 0;
  for (;;) {
    const size_t end = path.find('/', start);
    const std::string_view name =
        path.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start);
    // Empty names catch a leading slash and a doubled one: "/a" splits into "" and "a", "a//b"
    // into "a", "" and "b".
    if (name.empty() || name == "." || name == "..") return false;
    if (end == std::string_view::npos) break;
    start = end + 1;
  }
  // The manifest can't list an entry under its own name, in whatever ASCII case.
  if (isManifestEntry(path)) return false;
  // The entry-name check takes a destination and the joined path, so "a/b" is tested as "/m/a/b".
  // The folder is only a text here; nothing is looked up on disk.
  const std::string dest = "/m";
  return isSafePackageEntryName(dest, path, slashJoin({dest, std::string(path)}));
}

Result<Manifest> parseManifest(std::string_view text) {
  // With a line feed at the very end, the find in the loop below always succeeds, so `end` is
  // never npos.
  if (text.empty() || text.back() != '\n') return Error("manifest: not whole (no line feed at its end)");
  Manifest out;
  ManifestLines lines;
  ManifestLine line;
  // Files and removals share this map, so "App.dll" and "app.dll" clash even across the two kinds.
  // The order check can't see that, as it compares exact bytes within one kind. Patches stay out
  // of it, since they must name a listed file.
  std::unordered_map<std::string, bool> seen;  // by the path in lower case: whether a file's
  size_t number = 0;
  for (size_t pos = 0; pos < text.size();) {
    const size_t end = text.find('\n', pos);
    if (++number > kMostManifestLines) {
      return Error("manifest: more than " + std::to_string(kMostManifestLines) + " lines");
    }
    if (Status st = lines.line(number, text.substr(pos, end - pos), line); !st) return st.error();
    pos = end + 1;
    if (line.kind == ManifestLine::Kind::Release) out.release = line.release;
    if (line.kind == ManifestLine::Kind::Base) out.base = line.release;
    if (line.kind == ManifestLine::Kind::Patch) {
      // The binary search needs out.files sorted by bytes, which the strict order of file lines
      // ensures. The match is exact: a patch for "app.dll" does not find "App.dll".
      const auto listed = std::lower_bound(out.files.begin(), out.files.end(), line.patch.path,
                                           [](const ManifestFile& f, const std::string& p) { return f.path < p; });
      if (listed == out.files.end() || listed->path != line.patch.path) {
        return lineError(number, "patches a file the release does not list: " + quote(line.patch.path));
      }
      out.patches.push_back(std::move(line.patch));
    }
    if (line.kind == ManifestLine::Kind::File) {
      if (!seen.emplace(asciiLower(line.file.path), true).second) {
        return lineError(number, "named twice: " + quote(line.file.path));
      }
      out.files.push_back(std::move(line.file));
    }
    if (line.kind == ManifestLine::Kind::Removal) {
      const auto [it, added] = seen.emplace(asciiLower(line.removal.path), false);
      // The stored flag is true when the earlier entry was a file, which picks the message.
      if (!added) {
        return lineError(number, it->second ? "removes a file of the release: " + quote(line.removal.path)
                                            : "named twice: " + quote(line.removal.path));
      }
      out.removals.push_back(std::move(line.removal));
    }
  }
  if (Status st = lines.end(number); !st) return st.error();
  return out;
}

std::string sha256Text(const Sha256& digest) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(64);
  for (uint8_t b : digest) {
    // The high half of the byte goes first: 165 gives 10 and 5, "a5".
    out += kHex[b >> 4];
    out += kHex[b & 15];
  }
  return out;
}

std::string manifestText(Manifest manifest) {
  // The manifest was taken by value, so sorting leaves the caller's own order alone. These
  // comparisons match the order ManifestLines::path demands; paths and duplicates are not checked
  // here.
  std::sort(manifest.files.begin(), manifest.files.end(),
            [](const ManifestFile& a, const ManifestFile& b) { return a.path < b.path; });
  std::sort(manifest.patches.begin(), manifest.patches.end(),
            [](const ManifestPatch& a, const ManifestPatch& b) { return a.path < b.path; });
  std::sort(manifest.removals.begin(), manifest.removals.end(),
            [](const ManifestRemoval& a, const ManifestRemoval& b) { return a.path < b.path; });
  std::string out = std::string(kHeader) + "\nrelease " + std::to_string(manifest.release) + "\n";
  // Tests whether a base is set, not its value, so base 0 is written too.
  if (manifest.base) out += "base " + std::to_string(*manifest.base) + "\n";
  for (const ManifestFile& file : manifest.files) {
    out += "file " + std::to_string(file.size) + " " + sha256Text(file.sha256) + " " + file.path + "\n";
  }
  for (const ManifestPatch& patch : manifest.patches) {
    out += "patch " + std::to_string(patch.baseSize) + " " + sha256Text(patch.baseSha256) + " " + patch.path + "\n";
  }
  for (const ManifestRemoval& removal : manifest.removals) {
    out += "remove " + (removal.sha256 ? sha256Text(*removal.sha256) : std::string("-")) + " " + removal.path + "\n";
  }
  return out;
}

}  // namespace ht::updater

#include "entry_name.h"

#include <array>
#include <initializer_list>
#include <string>
#include <vector>

#include "common/text.h"

namespace ht::updater {
namespace {

bool isSeparator(char c) {
  return c == '/' || c == '\\';
}

template <typename Fn>
void forEachSegment(std::string_view path, Fn fn) {
  size_t pos = 0;
  while (pos <= path.size()) {
    size_t end = pos;
    while (end < path.size() && !isSeparator(path[end])) ++end;
    fn(path.substr(pos, end - pos));
    pos = end + 1;
  }
}

// A path as the system resolves it lexically: both separators, '.' dropped, '..' cancelling the
// segment before it (kept at the start of a relative path, dropped at the root).
struct ResolvedPath {
  bool rooted = false;
  std::vector<std::string_view> segments;
};

ResolvedPath resolve(std::string_view path) {
  ResolvedPath r;
  r.rooted = !path.empty() && isSeparator(path.front());
  forEachSegment(path, [&r](std::string_view seg) {
    if (seg.empty() || seg == ".") return;
    if (seg == "..") {
      if (!r.segments.empty() && r.segments.back() != "..") {
        r.segments.pop_back();
      } else if (!r.rooted) {
        r.segments.push_back(seg);
      }
      return;
    }
    r.segments.push_back(seg);
  });
  return r;
}

// A segment as Windows stores it: trailing dots and spaces dropped ("a." and "a " name "a").
std::string_view windowsSegment(std::string_view segment) {
  const size_t end = segment.find_last_not_of(". ");
  return end == std::string_view::npos ? std::string_view{} : segment.substr(0, end + 1);
}

bool isDeviceName(std::string_view segment) {
  // Windows reads a device from the part before the first dot, trailing spaces dropped, and
  // ignores any extension: "nul", "NUL.txt" and "Nul .tar.gz" all open the null device.
  std::string_view base = segment.substr(0, segment.find('.'));
  base = base.substr(0, base.find_last_not_of(' ') + 1);
  static constexpr std::array<std::string_view, 6> kPlain = {"con", "prn", "aux", "nul", "conin$", "conout$"};
  for (std::string_view device : kPlain) {
    if (equalsIgnoringAsciiCase(base, device)) return true;
  }
  if (base.size() < 4) return false;
  const std::string_view port = base.substr(0, 3);
  if (!equalsIgnoringAsciiCase(port, "com") && !equalsIgnoringAsciiCase(port, "lpt")) return false;
  const std::string_view digit = base.substr(3);
  if (digit.size() == 1) return digit[0] >= '0' && digit[0] <= '9';
  // The superscript digits ¹ ² ³ (U+00B9, U+00B2, U+00B3) count as port numbers too.
  return digit == "\xC2\xB9" || digit == "\xC2\xB2" || digit == "\xC2\xB3";
}

// A character no Windows file name may hold: a control character, or one of < > " | ? * (the
// ':' is refused for the whole name).
bool hasForbiddenCharacter(std::string_view segment) {
  for (char c : segment) {
    const auto u = static_cast<unsigned char>(c);
    if (u < 0x20 || c == '<' || c == '>' || c == '"' || c == '|' || c == '?' || c == '*') return true;
  }
  return false;
}

// A segment that Windows turns into something other than a file of that name, or refuses.
bool isRefusedSegment(std::string_view segment) {
  if (segment == "." || segment == "..") return false;  // resolved lexically, like any path
  if (hasForbiddenCharacter(segment)) return true;
  // A name made only of dots and spaces ("...", ". .") is trimmed to nothing.
  return isDeviceName(segment) || isStageName(segment) || (!segment.empty() && windowsSegment(segment).empty());
}

// The updater's working folder inside the installation folder, whose top level is the top level
// of the package: its log, its install journal (and the journal's temporary name), the verified
// copy of a signed package, its rollback source, the folder being extracted to and installed
// from, where files held by a running program are moved aside, and where a finished run's
// working folders wait for their removal.
bool isWorkingFolderTarget(const std::vector<std::string_view>& relative) {
  if (relative.size() < 2 || !equalsIgnoringAsciiCase(windowsSegment(relative[0]), "update")) return false;
  const std::string_view second = windowsSegment(relative[1]);
  for (std::string_view reserved : {"update.log", "install.journal", "install.journal.tmp", "install.staged",
                                    "package.copy", "backup", "unzip", "held", "retired"}) {
    if (equalsIgnoringAsciiCase(second, reserved)) return true;
  }
  return false;
}

}  // namespace

bool isStageName(std::string_view segment) {
  const std::string_view name = windowsSegment(segment);
  constexpr size_t kTail = kStageMark.size() + kStageTokenDigits + 4;  // "~ht", the token, ".new"
  if (name.size() < kTail) return false;
  const std::string_view tail = name.substr(name.size() - kTail);
  if (!equalsIgnoringAsciiCase(tail.substr(0, kStageMark.size()), kStageMark)) return false;
  for (char c : tail.substr(kStageMark.size(), kStageTokenDigits)) {
    const char lower = asciiLower(c);
    if (!((lower >= '0' && lower <= '9') || (lower >= 'a' && lower <= 'f'))) return false;
  }
  const std::string_view end = tail.substr(kTail - 4);
  return equalsIgnoringAsciiCase(end, ".new") || equalsIgnoringAsciiCase(end, ".old");
}

bool isSafeEntryName(std::string_view dest, std::string_view name, std::string_view filePath) {
  if (!name.empty() && isSeparator(name.front())) return false;
  if (name.find(':') != std::string_view::npos) return false;
  bool refused = false;
  forEachSegment(name, [&refused](std::string_view seg) { refused = refused || isRefusedSegment(seg); });
  if (refused) return false;

  const ResolvedPath base = resolve(dest);
  const ResolvedPath target = resolve(filePath);
  if (base.rooted != target.rooted || target.segments.size() < base.segments.size()) return false;
  for (size_t i = 0; i < base.segments.size(); ++i) {
    if (target.segments[i] != base.segments[i]) return false;
  }
  // Past `dest`, a leftover '..' (possible only when `dest` is relative) climbs out of it.
  const std::vector<std::string_view> relative(target.segments.begin() + base.segments.size(), target.segments.end());
  for (std::string_view seg : relative) {
    if (seg == "..") return false;
  }
  return !isWorkingFolderTarget(relative);
}

bool isSafePackageEntryName(std::string_view dest, std::string_view name, std::string_view filePath) {
  if (!isSafeEntryName(dest, name, filePath)) return false;
  // Accepted: the target lies below `dest`.
  const ResolvedPath base = resolve(dest);
  const ResolvedPath target = resolve(filePath);
  if (target.segments.size() != base.segments.size() + 2) return true;
  if (!equalsIgnoringAsciiCase(windowsSegment(target.segments[base.segments.size()]), "update")) return true;
  const std::string_view last = windowsSegment(target.segments[base.segments.size() + 1]);
  return !equalsIgnoringAsciiCase(last, "installed.release") && !equalsIgnoringAsciiCase(last, "installed.files");
}

}  // namespace ht::updater

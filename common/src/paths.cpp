// Lexical path rules. The system join follows the Windows rules on every build: '/' and '\'
// are both separators, a drive ("C:") or share ("\\server\share") prefix stays in front.
#include "common/paths.h"

namespace ht {
namespace {

bool isSlash(char c) { return c == '/'; }
bool isWinSep(char c) { return c == '/' || c == '\\'; }
bool isLetter(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }

// The lexical clean shared by both joins: `isSep` tells separators, `sep` is written.
template <typename IsSep>
std::string cleanBody(std::string_view path, IsSep isSep, char sep) {
  const size_t n = path.size();
  const bool rooted = n > 0 && isSep(path[0]);
  std::string out;
  size_t r = 0;
  size_t dotdot = 0;  // out[:dotdot] can't be backtracked over
  if (rooted) {
    out += sep;
    r = 1;
    dotdot = 1;
  }
  while (r < n) {
    if (isSep(path[r])) {
      ++r;
    } else if (path[r] == '.' && (r + 1 == n || isSep(path[r + 1]))) {
      ++r;
    } else if (path[r] == '.' && path[r + 1] == '.' && (r + 2 == n || isSep(path[r + 2]))) {
      r += 2;
      if (out.size() > dotdot) {
        size_t w = out.size() - 1;
        while (w > dotdot && out[w] != sep) --w;
        out.resize(w);
      } else if (!rooted) {
        if (!out.empty()) out += sep;
        out += "..";
        dotdot = out.size();
      }
    } else {
      if ((rooted && out.size() != 1) || (!rooted && !out.empty())) out += sep;
      for (; r < n && !isSep(path[r]); ++r) out += path[r];
    }
  }
  if (out.empty()) out.push_back('.');
  return out;
}

// Length of the drive ("C:") or share ("\\server\share") prefix, 0 when there is none.
size_t volumeLength(std::string_view p) {
  if (p.size() >= 2 && p[1] == ':' && isLetter(p[0])) return 2;
  const size_t n = p.size();
  if (n >= 5 && isWinSep(p[0]) && isWinSep(p[1]) && !isWinSep(p[2]) && p[2] != '.') {
    for (size_t i = 3; i < n - 1; ++i) {
      if (!isWinSep(p[i])) continue;
      ++i;  // past the separator after the server name
      if (isWinSep(p[i]) || p[i] == '.') return 0;
      while (i < n && !isWinSep(p[i])) ++i;
      return i;
    }
  }
  return 0;
}

std::string backslashes(std::string s) {
  for (char& c : s) {
    if (c == '/') c = '\\';
  }
  return s;
}

bool isShare(std::string_view p) { return volumeLength(p) > 2; }

}  // namespace

std::string slashClean(std::string_view path) { return cleanBody(path, isSlash, '/'); }

std::string slashJoin(std::initializer_list<std::string_view> parts) {
  std::string joined;
  bool any = false;
  for (std::string_view part : parts) {
    if (part.empty()) continue;
    if (any) joined += '/';
    joined += part;
    any = true;
  }
  if (!any) return "";
  return slashClean(joined);
}

std::string systemClean(std::string_view path) {
  const size_t vol = volumeLength(path);
  const std::string_view volume = path.substr(0, vol);
  const std::string_view rest = path.substr(vol);
  if (rest.empty()) {
    // A bare share stays as it is; a bare drive means its current folder.
    if (vol > 2) return backslashes(std::string(volume));
    return std::string(volume) + ".";
  }
  std::string body = cleanBody(rest, isWinSep, '\\');
  // A relative result whose first element holds ':' would read as a drive prefix.
  if (vol == 0 && body[0] != '\\') {
    const size_t firstEnd = body.find('\\');
    if (body.substr(0, firstEnd).find(':') != std::string::npos) body = ".\\" + body;
  }
  return backslashes(std::string(volume)) + body;
}

std::string systemJoin(std::string_view a, std::string_view b) {
  if (a.empty()) return b.empty() ? "" : systemClean(b);
  if (b.empty()) return systemClean(a);
  // "C:" + "x" stays relative to the drive's current folder: "C:x".
  if (a.size() == 2 && a[1] == ':' && isLetter(a[0])) return systemClean(std::string(a) + std::string(b));
  std::string joined = systemClean(std::string(a) + '\\' + std::string(b));
  // Joining must not make a share out of parts that were not one ("\" + "\server\share").
  if (!isShare(joined)) return joined;
  const std::string head = systemClean(a);
  if (isShare(head)) return joined;
  const std::string tail = systemClean(b);
  if (head.back() == '\\') return head + tail;
  return head + '\\' + tail;
}

std::string systemDir(std::string_view path) {
  const size_t vol = volumeLength(path);
  size_t i = path.size();
  while (i > vol && !isWinSep(path[i - 1])) --i;
  const std::string dir = cleanBody(path.substr(vol, i - vol), isWinSep, '\\');
  const std::string volume = backslashes(std::string(path.substr(0, vol)));
  if (dir == "." && vol > 2) return volume;  // a share's own folder
  return volume + dir;
}

}  // namespace ht

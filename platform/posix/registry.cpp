// The registry stand-in: a folder tree that holds keys and values the way the registry does.
//
// Layout, under ${XDG_CONFIG_HOME:-$HOME/.config}/winreg/ (XDG_CONFIG_HOME counts only when
// it is an absolute path; the root is looked up on every operation):
//   HKEY_CURRENT_USER/ and HKEY_LOCAL_MACHINE/   one folder per hive
//   <hive>/SOFTWARE/Varnholt/...                 one folder per key, named after the key
//   <key folder>/@<value name>                   one file per value: the type as 4 bytes,
//                                                little-endian, then the data bytes exactly
//                                                as the registry holds them
//   <key folder>/@                               the key's default value (the empty name)
// Names are stored in the case they were created with and compared case-insensitively. In
// file names '%', '/', bytes below 0x20 and 0x7F, and a leading '.' or '@' are written as
// '%' and two upper-case hex digits, so any name round-trips, a key folder never starts with
// '@' (so a value and a sub-key of the same name live side by side) and nothing of ours starts
// with '.' except the temporary files of a value being replaced (".tmp-..."), which are
// renamed over the value file once written whole. There are no access rules: the access mask
// given to create and open is kept with the open key and checked for setting and querying
// values only.
#include "platform/registry.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <vector>

#include "registry_names.h"

namespace ht::platform {
namespace {

constexpr size_t kMaxFileName = 255;

ErrorKind kindOf(int err) {
  switch (err) {
    case ENOENT: return ErrorKind::NotFound;
    case EACCES:
    case EPERM: return ErrorKind::AccessDenied;
    case ENOTDIR: return ErrorKind::NotDirectory;
    case EEXIST: return ErrorKind::Exists;
    case ENOTEMPTY: return ErrorKind::NotEmpty;
    case ENAMETOOLONG: return ErrorKind::InvalidPath;
    default: return ErrorKind::Other;
  }
}

Error sysError(const std::string& op, const std::string& path, int err) {
  return pathError(op, path, std::strerror(err), kindOf(err));
}

const char* hiveName(Hive hive) {
  return hive == Hive::CurrentUser ? "HKEY_CURRENT_USER" : "HKEY_LOCAL_MACHINE";
}

std::string displayPath(const std::string& base, const std::string& subPath) {
  if (subPath.empty()) return base;
  return base + "\\" + subPath;
}

Result<std::string> storeRoot() {
  const char* xdg = std::getenv("XDG_CONFIG_HOME");
  if (xdg != nullptr && xdg[0] == '/') return std::string(xdg) + "/winreg";
  const char* home = std::getenv("HOME");
  if (home != nullptr && home[0] == '/') return std::string(home) + "/.config/winreg";
  return Error("registry: neither XDG_CONFIG_HOME nor HOME is an absolute folder", ErrorKind::NotFound);
}

// The key names of a sub-path; trailing backslashes name the same key. A leading backslash or
// an empty name between two backslashes is refused.
std::optional<std::vector<std::string>> splitKeyPath(const std::string& subPath) {
  std::string_view rest = subPath;
  while (!rest.empty() && rest.back() == '\\') rest.remove_suffix(1);
  std::vector<std::string> names;
  if (rest.empty()) return names;
  size_t start = 0;
  for (;;) {
    size_t end = rest.find('\\', start);
    std::string_view name = rest.substr(start, end == std::string_view::npos ? rest.npos : end - start);
    if (name.empty()) return std::nullopt;
    names.emplace_back(name);
    if (end == std::string_view::npos) return names;
    start = end + 1;
  }
}

bool isDirEntry(const std::string& dir, const dirent& e) {
  if (e.d_type == DT_DIR) return true;
  if (e.d_type != DT_UNKNOWN) return false;
  struct stat st{};
  return ::stat((dir + "/" + e.d_name).c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

enum class EntryKind { Key, Value };

// The file name in `dir` of the key folder or value file called `name`, compared as the
// registry compares names; an exact match wins, otherwise the smallest matching file name.
Result<std::optional<std::string>> findEntry(const std::string& dir, const std::string& name, EntryKind kind) {
  DIR* d = ::opendir(dir.c_str());
  if (d == nullptr) return sysError("open", dir, errno);
  const std::u16string wanted = regnames::fold(name);
  std::optional<std::string> found;
  while (const dirent* e = ::readdir(d)) {
    std::string_view file = e->d_name;
    if (file.empty() || file[0] == '.') continue;
    bool isValue = file[0] == regnames::kValuePrefix;
    if (isValue != (kind == EntryKind::Value)) continue;
    if (isDirEntry(dir, *e) != (kind == EntryKind::Key)) continue;
    std::string decoded = regnames::unescape(isValue ? file.substr(1) : file);
    if (decoded == name) {
      found = std::string(file);
      break;
    }
    if (regnames::fold(decoded) == wanted && (!found || file < *found)) found = std::string(file);
  }
  ::closedir(d);
  return found;
}

class StandInKey : public RegKey {
 public:
  StandInKey(std::string dir, std::string display, uint32_t access)
      : dir_(std::move(dir)), display_(std::move(display)), access_(access) {}
  void close() override { open_ = false; }

  const std::string& dir() const { return dir_; }
  const std::string& display() const { return display_; }
  uint32_t access() const { return access_; }
  bool isOpen() const { return open_; }

 private:
  std::string dir_;
  std::string display_;
  uint32_t access_;
  bool open_ = true;
};

Status makeFolder(const std::string& path) {
  if (::mkdir(path.c_str(), 0700) == 0 || errno == EEXIST) return Status::ok();
  return sysError("mkdir", path, errno);
}

// Walks down from `dir` through `names`, creating each missing key when `create` is set.
Result<std::string> walk(std::string dir, const std::vector<std::string>& names, bool create) {
  for (const std::string& name : names) {
    auto entry = findEntry(dir, name, EntryKind::Key);
    if (!entry) return entry.error();
    if (entry->has_value()) {
      dir += "/" + **entry;
      continue;
    }
    if (!create) return Error("key not found", ErrorKind::NotFound);
    std::string file = regnames::escape(name);
    if (file.size() > kMaxFileName) return Error("key name too long", ErrorKind::InvalidPath);
    dir += "/" + file;
    if (Status made = makeFolder(dir); !made) return made.error();
  }
  return dir;
}

Result<std::string> hiveFolder(Hive hive, bool create) {
  auto root = storeRoot();
  if (!root) return root.error();
  std::string dir = *root + "/" + hiveName(hive);
  if (create) {
    std::string parent = *root;
    parent.resize(parent.rfind('/'));
    for (const std::string& folder : {parent, *root, dir}) {
      if (Status made = makeFolder(folder); !made) return made.error();
    }
  }
  return dir;
}

Result<std::unique_ptr<RegKey>> reach(const std::string& op, const std::string& base, const std::string& subPath,
                                      uint32_t access, bool create, Result<std::string> startDir) {
  const std::string display = displayPath(base, subPath);
  if (!startDir) return pathError(op, display, startDir.error().text(), startDir.error().kind());
  auto names = splitKeyPath(subPath);
  if (!names) return pathError(op, display, "invalid key path", ErrorKind::InvalidPath);
  struct stat st{};
  if (::stat(startDir->c_str(), &st) != 0) return pathError(op, display, "key not found", ErrorKind::NotFound);
  auto dir = walk(*startDir, *names, create);
  if (!dir) return pathError(op, display, dir.error().text(), dir.error().kind());
  return std::unique_ptr<RegKey>(new StandInKey(*dir, display, access));
}

Result<std::string> readWhole(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return sysError("open", path, errno);
  std::string bytes;
  char buf[65536];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      int err = errno;
      ::close(fd);
      return sysError("read", path, err);
    }
    if (n == 0) break;
    bytes.append(buf, static_cast<size_t>(n));
  }
  ::close(fd);
  return bytes;
}

Status writeAll(int fd, const std::string& bytes, const std::string& path) {
  size_t done = 0;
  while (done < bytes.size()) {
    ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return sysError("write", path, errno);
    done += static_cast<size_t>(n);
  }
  return Status::ok();
}

// Writes `bytes` to a temporary file beside `path` and renames it over `path`, so a reader
// sees the old value or the new one, never a part.
Status replaceFile(const std::string& dir, const std::string& path, const std::string& bytes) {
  static std::atomic<unsigned> counter{0};
  const std::string temp =
      dir + "/.tmp-" + std::to_string(::getpid()) + "-" + std::to_string(counter.fetch_add(1));
  int fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  if (fd < 0) return sysError("open", temp, errno);
  Status written = writeAll(fd, bytes, temp);
  if (written && ::fsync(fd) != 0) written = sysError("sync", temp, errno);
  if (::close(fd) != 0 && written) written = sysError("close", temp, errno);
  if (written && ::rename(temp.c_str(), path.c_str()) != 0) written = sysError("rename", temp, errno);
  if (!written) ::unlink(temp.c_str());
  return written;
}

std::string littleEndian32(uint32_t v) {
  std::string out(4, '\0');
  for (int i = 0; i < 4; ++i) out[i] = static_cast<char>((v >> (8 * i)) & 0xFF);
  return out;
}

class StandInRegistry : public Registry {
 public:
  Result<std::unique_ptr<RegKey>> createKey(Hive hive, const std::string& subPath, uint32_t access) override {
    return reach("regcreate", hiveName(hive), subPath, access, true, hiveFolder(hive, true));
  }

  Result<std::unique_ptr<RegKey>> createKey(RegKey& parent, const std::string& subPath, uint32_t access) override {
    auto* key = dynamic_cast<StandInKey*>(&parent);
    if (key == nullptr || !key->isOpen()) {
      return pathError("regcreate", subPath, "invalid key handle", ErrorKind::Other);
    }
    return reach("regcreate", key->display(), subPath, access, true, key->dir());
  }

  Result<std::unique_ptr<RegKey>> openKey(Hive hive, const std::string& subPath, uint32_t access) override {
    return reach("regopen", hiveName(hive), subPath, access, false, hiveFolder(hive, false));
  }

  Status setValue(RegKey& key, const std::string& name, uint32_t type, const std::string& data) override {
    auto* k = dynamic_cast<StandInKey*>(&key);
    if (k == nullptr || !k->isOpen()) return pathError("regset", name, "invalid key handle", ErrorKind::Other);
    const std::string display = k->display() + "\\" + name;
    if ((k->access() & regaccess::SetValue) == 0) {
      return pathError("regset", display, "access denied", ErrorKind::AccessDenied);
    }
    auto existing = findEntry(k->dir(), name, EntryKind::Value);
    if (!existing) return pathError("regset", display, existing.error().text(), existing.error().kind());
    // An existing value keeps the case of its name, as in the registry.
    std::string file = existing->value_or(regnames::kValuePrefix + regnames::escape(name));
    if (file.size() > kMaxFileName) return pathError("regset", display, "value name too long", ErrorKind::InvalidPath);
    Status replaced = replaceFile(k->dir(), k->dir() + "/" + file, littleEndian32(type) + data);
    if (!replaced) return pathError("regset", display, replaced.error().text(), replaced.error().kind());
    return Status::ok();
  }

  Result<RegValue> queryValue(RegKey& key, const std::string& name) override {
    auto* k = dynamic_cast<StandInKey*>(&key);
    if (k == nullptr || !k->isOpen()) return pathError("regquery", name, "invalid key handle", ErrorKind::Other);
    const std::string display = k->display() + "\\" + name;
    if ((k->access() & regaccess::QueryValue) == 0) {
      return pathError("regquery", display, "access denied", ErrorKind::AccessDenied);
    }
    auto file = findEntry(k->dir(), name, EntryKind::Value);
    if (!file) return pathError("regquery", display, file.error().text(), file.error().kind());
    if (!file->has_value()) return pathError("regquery", display, "value not found", ErrorKind::NotFound);
    auto bytes = readWhole(k->dir() + "/" + **file);
    if (!bytes) return pathError("regquery", display, bytes.error().text(), bytes.error().kind());
    if (bytes->size() < 4) return pathError("regquery", display, "value file shorter than its type", ErrorKind::Other);
    RegValue value;
    for (int i = 3; i >= 0; --i) value.type = (value.type << 8) | static_cast<unsigned char>((*bytes)[i]);
    value.data = bytes->substr(4);
    return value;
  }

  Status deleteKey(Hive hive, const std::string& subPath) override {
    const std::string display = displayPath(hiveName(hive), subPath);
    auto names = splitKeyPath(subPath);
    if (!names || names->empty()) return pathError("regdelete", display, "invalid key path", ErrorKind::InvalidPath);
    auto start = hiveFolder(hive, false);
    if (!start) return pathError("regdelete", display, start.error().text(), start.error().kind());
    struct stat st{};
    if (::stat(start->c_str(), &st) != 0) return pathError("regdelete", display, "key not found", ErrorKind::NotFound);
    auto dir = walk(*start, *names, false);
    if (!dir) return pathError("regdelete", display, dir.error().text(), dir.error().kind());
    Status removed = removeKeyFolder(*dir);
    if (!removed) return pathError("regdelete", display, removed.error().text(), removed.error().kind());
    return Status::ok();
  }

 private:
  // Removes a key folder with its value files; a folder holding a sub-key stays whole.
  static Status removeKeyFolder(const std::string& dir) {
    DIR* d = ::opendir(dir.c_str());
    if (d == nullptr) return sysError("open", dir, errno);
    std::vector<std::string> files;
    bool hasSubKey = false;
    while (const dirent* e = ::readdir(d)) {
      std::string_view name = e->d_name;
      if (name == "." || name == "..") continue;
      if (isDirEntry(dir, *e)) hasSubKey = true;
      files.emplace_back(name);
    }
    ::closedir(d);
    if (hasSubKey) return Error("key has sub-keys", ErrorKind::AccessDenied);
    for (const std::string& file : files) {
      std::string path = dir + "/" + file;
      if (::unlink(path.c_str()) != 0 && errno != ENOENT) return sysError("remove", path, errno);
    }
    if (::rmdir(dir.c_str()) != 0) return sysError("remove", dir, errno);
    return Status::ok();
  }
};

}  // namespace

Registry& realRegistry() {
  static StandInRegistry registry;
  return registry;
}

}  // namespace ht::platform

/*
 * Keeps a registry in one map from folded full path to values. The handles it gives out hold only
 * a path and the access asked for, and the data is looked up again through that path at each use.
 * Both ways of creating a key end in the same private function. An operation is logged before its
 * outcome is decided, so refused and failed ones appear in the log too; only calls with a closed
 * or foreign handle return before that.
 */
#include "fake_registry.h"

#include <cstdio>

namespace ht::test {
namespace {

using platform::Hive;

std::string trimmed(std::string path) {
  while (!path.empty() && path.back() == '\\') path.pop_back();
  return path;
}

// Upper-cases ASCII letters only ('a' is 97, 'A' is 65). Other UTF-8 bytes stay as they are, so
// non-ASCII letters match only in the same case.
std::string fold(std::string s) {
  for (char& c : s) {
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 32);
  }
  return s;
}

std::string hivePrefix(Hive hive) { return hive == Hive::CurrentUser ? "HKCU" : "HKLM"; }

// An empty sub path gives the base itself, so a hive root never gains a trailing backslash: "HKCU"
// with "" stays "HKCU", and with "Software\" becomes "HKCU\Software".
std::string joined(const std::string& base, const std::string& sub) {
  std::string rest = trimmed(sub);
  return rest.empty() ? base : base + "\\" + rest;
}

std::string hex(uint32_t n) {
  char buf[16];
  std::snprintf(buf, sizeof buf, "0x%x", n);
  return buf;
}

}  // namespace

// An open handle. It keeps the caller's spelling for the log and the granted access for the checks
// in setValue and queryValue. Its destructor writes to the registry's log and count, so the
// registry must outlive every handle.
class FakeKey : public platform::RegKey {
 public:
  FakeKey(FakeRegistry& reg, std::string display, uint32_t access)
      : reg_(reg), display_(std::move(display)), access_(access) {
    ++reg_.openKeys;
  }
  ~FakeKey() override { close(); }
  void close() override {
    // Makes closing repeatable: an explicit close followed by the destructor lowers openKeys and
    // logs only once.
    if (!open_) return;
    open_ = false;
    --reg_.openKeys;
    reg_.log.push_back("close " + display_);
  }
  const std::string& display() const { return display_; }
  uint32_t access() const { return access_; }
  bool isOpen() const { return open_; }

 private:
  FakeRegistry& reg_;
  std::string display_;
  uint32_t access_;
  bool open_ = true;
};

void FakeRegistry::seedKey(Hive hive, const std::string& path) {
  // Every key on the way exists too.
  const std::string full = joined(hivePrefix(hive), path);
  // For "HKCU\A\B" the separators at 4 and 6 give "HKCU" and "HKCU\A"; the full path is added
  // after the loop.
  for (size_t sep = full.find('\\'); sep != std::string::npos; sep = full.find('\\', sep + 1)) {
    // operator[] adds a missing key and leaves the values of an existing one alone.
    keys_[fold(full.substr(0, sep))];
  }
  keys_[fold(full)];
}

void FakeRegistry::seedValue(Hive hive, const std::string& path, const std::string& name, uint32_t type,
                             const std::string& data) {
  seedKey(hive, path);
  keys_[fold(joined(hivePrefix(hive), path))].values[fold(name)] = platform::RegValue{type, data};
}

bool FakeRegistry::hasKey(Hive hive, const std::string& path) const {
  return keys_.count(fold(joined(hivePrefix(hive), path))) != 0;
}

// Looks without logging, so a test's own checks don't disturb the log it compares.
std::optional<platform::RegValue> FakeRegistry::value(Hive hive, const std::string& path,
                                                      const std::string& name) const {
  auto key = keys_.find(fold(joined(hivePrefix(hive), path)));
  if (key == keys_.end()) return std::nullopt;
  auto v = key->second.values.find(fold(name));
  if (v == key->second.values.end()) return std::nullopt;
  return v->second;
}

Result<std::unique_ptr<platform::RegKey>> FakeRegistry::create(const std::string& display, uint32_t access) {
  log.push_back("create " + display + " " + hex(access));
  // Both hive names have four letters, so five characters are cut with the backslash; a bare
  // "HKCU" gives an empty path.
  const std::string hiveRelative = display.size() > 5 ? display.substr(5) : std::string();
  // Compared without folding, so the set must hold the path in the caller's case and without
  // trailing backslashes. The failure comes before seedKey, so no key is left behind.
  if (failCreateAt.count(trimmed(hiveRelative)) != 0) return Error("regcreate " + display + ": injected failure");
  // Creating a key that exists keeps its values, as seedKey only adds what is missing.
  seedKey(display.rfind("HKCU", 0) == 0 ? Hive::CurrentUser : Hive::LocalMachine, hiveRelative);
  return std::unique_ptr<platform::RegKey>(new FakeKey(*this, display, access));
}

Result<std::unique_ptr<platform::RegKey>> FakeRegistry::createKey(Hive hive, const std::string& subPath,
                                                                  uint32_t access) {
  return create(joined(hivePrefix(hive), subPath), access);
}

Result<std::unique_ptr<platform::RegKey>> FakeRegistry::createKey(platform::RegKey& parent,
                                                                  const std::string& subPath, uint32_t access) {
  auto* p = dynamic_cast<FakeKey*>(&parent);
  if (p == nullptr || !p->isOpen()) return Error("regcreate: invalid key handle");
  // The parent's display begins with its hive, so the child's full path and hive both follow from
  // it.
  return create(joined(p->display(), subPath), access);
}

Result<std::unique_ptr<platform::RegKey>> FakeRegistry::openKey(Hive hive, const std::string& subPath,
                                                                uint32_t access) {
  const std::string display = joined(hivePrefix(hive), subPath);
  log.push_back("open " + display + " " + hex(access));
  if (keys_.count(fold(display)) == 0) return Error("regopen " + display + ": not found", ErrorKind::NotFound);
  // Refuses when any requested bit lies outside the limit. With a limit of 0x20019, a request for
  // 0x20019 passes, while 0xf003f leaves 0xd0026 and is refused. A missing key has already been
  // reported as NotFound by then.
  if (hive == Hive::LocalMachine && (access & ~localMachineAccessLimit) != 0) {
    return Error("regopen " + display + ": access denied", ErrorKind::AccessDenied);
  }
  return std::unique_ptr<platform::RegKey>(new FakeKey(*this, display, access));
}

Status FakeRegistry::setValue(platform::RegKey& key, const std::string& name, uint32_t type,
                              const std::string& data) {
  auto* k = dynamic_cast<FakeKey*>(&key);
  if (k == nullptr || !k->isOpen()) return Error("regset: invalid key handle");
  log.push_back("set " + k->display() + " " + name);
  // Access is checked before the injected failure, so a handle without SetValue gets "access
  // denied" even for a name in failSetOf.
  if ((k->access() & platform::regaccess::SetValue) == 0) return Error("regset: access denied");
  if (failSetOf.count(name) != 0) return Error("regset " + name + ": injected failure");
  keys_[fold(k->display())].values[fold(name)] = platform::RegValue{type, data};
  return Status::ok();
}

Result<platform::RegValue> FakeRegistry::queryValue(platform::RegKey& key, const std::string& name) {
  auto* k = dynamic_cast<FakeKey*>(&key);
  if (k == nullptr || !k->isOpen()) return Error("regquery: invalid key handle");
  log.push_back("query " + k->display() + " " + name);
  if ((k->access() & platform::regaccess::QueryValue) == 0) return Error("regquery: access denied");
  auto& values = keys_[fold(k->display())].values;
  auto v = values.find(fold(name));
  if (v == values.end()) return Error("regquery " + name + ": not found", ErrorKind::NotFound);
  return v->second;
}

Status FakeRegistry::deleteKey(Hive hive, const std::string& subPath) {
  const std::string display = joined(hivePrefix(hive), subPath);
  log.push_back("delete " + display);
  const std::string full = fold(display);
  auto key = keys_.find(full);
  if (key == keys_.end()) return Error("regdelete " + display + ": not found", ErrorKind::NotFound);
  // Sub-keys sort directly from this prefix on, so looking at the first entry is enough. The added
  // backslash keeps a sibling such as "HKCU\AB" from counting as a sub-key of "HKCU\A".
  auto sub = keys_.lower_bound(full + "\\");
  if (sub != keys_.end() && sub->first.rfind(full + "\\", 0) == 0) {
    return Error("regdelete " + display + ": has sub-keys", ErrorKind::AccessDenied);
  }
  keys_.erase(key);
  return Status::ok();
}

}  // namespace ht::test

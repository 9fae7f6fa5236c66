// In-memory stand-ins for the registry and the file system, for the query tool's frame tests.
#pragma once

#include <map>
#include <memory>
#include <string>
#include <vector>

#include "platform/fs.h"
#include "platform/registry.h"

namespace ht::kelvane::fakes {

// Keys are named "HKCU\a\b" (no trailing backslash); every call is counted.
class MemoryRegistry : public platform::Registry {
 public:
  // A handle is just the full path of its key. It holds no values, so two handles to one path see
  // the same data through the registry's map.
  struct Key : platform::RegKey {
    explicit Key(std::string p) : path(std::move(p)) {}
    // Nothing is released or counted here, so these fakes can't show a key left open.
    void close() override {}
    std::string path;
  };

  // Full key path to value name to value. An empty inner map is a key that exists without values;
  // a key that is absent from the outer map can't be opened.
  std::map<std::string, std::map<std::string, platform::RegValue>> keys;
  int calls = 0;

  Result<std::unique_ptr<platform::RegKey>> createKey(platform::Hive hive, const std::string& sub,
                                                      uint32_t) override {
    ++calls;
    return create(join(root(hive), sub));
  }
  Result<std::unique_ptr<platform::RegKey>> createKey(platform::RegKey& parent, const std::string& sub,
                                                      uint32_t) override {
    ++calls;
    // The cast is unchecked: the parent must be a handle this registry gave out, since its path is
    // the base for the new one. The same holds for the handles passed to setValue and queryValue.
    return create(join(static_cast<Key&>(parent).path, sub));
  }
  Result<std::unique_ptr<platform::RegKey>> openKey(platform::Hive hive, const std::string& sub,
                                                    uint32_t) override {
    ++calls;
    const std::string path = join(root(hive), sub);
    // Opening does not create the key, unlike createKey. The access mask is ignored, so no open
    // fails for lack of rights.
    if (keys.count(path) == 0) return Error("open " + path + ": not found", ErrorKind::NotFound);
    return std::unique_ptr<platform::RegKey>(new Key(path));
  }
  Status setValue(platform::RegKey& key, const std::string& name, uint32_t type, const std::string& data) override {
    ++calls;
    // Replaces both type and data of an existing value, and creates the value or even the key when
    // it is absent.
    keys[static_cast<Key&>(key).path][name] = platform::RegValue{type, data};
    return Status::ok();
  }
  Result<platform::RegValue> queryValue(platform::RegKey& key, const std::string& name) override {
    ++calls;
    // Indexing creates an empty entry if the key was deleted while its handle was held. Such a
    // query still answers NotFound, but the key exists again afterwards.
    const auto& values = keys[static_cast<Key&>(key).path];
    const auto it = values.find(name);
    if (it == values.end()) return Error("query " + name + ": not found", ErrorKind::NotFound);
    return it->second;
  }
  Status deleteKey(platform::Hive hive, const std::string& sub) override {
    ++calls;
    // Erases the one exact path. Keys below it are separate entries of the map and stay, and their
    // presence does not make the delete fail.
    if (keys.erase(join(root(hive), sub)) == 0) return Error("delete: not found", ErrorKind::NotFound);
    return Status::ok();
  }

 private:
  // Any hive other than CurrentUser is named HKLM.
  static std::string root(platform::Hive hive) { return hive == platform::Hive::CurrentUser ? "HKCU" : "HKLM"; }
  // Drops trailing backslashes so that one key has one name: "HKCU" with "a\b\" gives "HKCU\a\b".
  // An empty sub, or one made of backslashes, names the parent itself. Letter case is kept, so
  // paths must match exactly.
  static std::string join(const std::string& parent, std::string sub) {
    while (!sub.empty() && sub.back() == '\\') sub.pop_back();
    return sub.empty() ? parent : parent + "\\" + sub;
  }
  Result<std::unique_ptr<platform::RegKey>> create(const std::string& path) {
    // Indexing the map is what creates the key. An existing key keeps its values, and parent keys
    // do not get entries of their own.
    keys[path];
    return std::unique_ptr<platform::RegKey>(new Key(path));
  }
};

// A file system on which every call fails; counts the calls.
class NoFileSystem : public platform::FileSystem {
 public:
  int calls = 0;

  // Answers without counting, so asking for the rules does not disturb a test that expects zero
  // calls.
  platform::PathRules pathRules() const override { return platform::PathRules::Windows; }
  Result<platform::FileInfo> stat(const std::string& p) override { return fail("stat", p); }
  Result<std::vector<platform::DirEntry>> readDir(const std::string& p) override { return fail("open", p); }
  Status mkdir(const std::string& p, uint32_t) override { return fail("mkdir", p); }
  Status removeFile(const std::string& p) override { return fail("remove", p); }
  Status removeDir(const std::string& p) override { return fail("remove", p); }
  Result<std::unique_ptr<platform::File>> openRead(const std::string& p) override { return fail("open", p); }
  Result<std::unique_ptr<platform::File>> openWrite(const std::string& p, uint32_t) override {
    return fail("open", p);
  }
  Result<std::unique_ptr<platform::File>> openAppend(const std::string& p) override { return fail("open", p); }
  Status chmod(const std::string& p, uint32_t) override { return fail("chmod", p); }
  Result<bool> sameFile(const std::string& p, const std::string&) override { return fail("stat", p); }

 private:
  // The one place where calls are counted. The error kind is NotFound whatever the operation, so
  // callers see a disk on which nothing exists.
  Error fail(const std::string& op, const std::string& path) {
    ++calls;
    return pathError(op, path, "not found", ErrorKind::NotFound);
  }
};

}  // namespace ht::kelvane::fakes

#include "extraction_check.h"

#include <algorithm>
#include <memory>
#include <unordered_map>

#include "common/text.h"
#include "unzip.h"

namespace ht::updater {
namespace {

// A file the check "writes": its bytes go nowhere.
class DiscardedFile final : public platform::File {
 public:
  Result<size_t> read(char*, size_t) override { return size_t{0}; }
  Result<size_t> readAt(char*, size_t, uint64_t) override { return size_t{0}; }
  Status write(const char*, size_t n) override {
    size_ += n;
    return Status::ok();
  }
  Status copyTo(platform::File&) override { return Status::ok(); }
  Result<uint64_t> size() override { return size_; }
  void close() override {}

 private:
  uint64_t size_ = 0;
};

// The one file the check keeps: the record of a manifest package's release, which the
// extraction writes and reads back (manifest_check.h).
class KeptFile final : public platform::File {
 public:
  explicit KeptFile(std::shared_ptr<std::string> bytes) : bytes_(std::move(bytes)) {}
  Result<size_t> read(char* buf, size_t n) override {
    auto got = readAt(buf, n, at_);
    at_ += *got;
    return got;
  }
  Result<size_t> readAt(char* buf, size_t n, uint64_t offset) override {
    if (offset >= bytes_->size()) return size_t{0};
    const size_t got = std::min<uint64_t>(n, bytes_->size() - offset);
    std::copy_n(bytes_->data() + offset, got, buf);
    return got;
  }
  Status write(const char* buf, size_t n) override {
    bytes_->append(buf, n);
    return Status::ok();
  }
  Status copyTo(platform::File&) override { return Status::ok(); }
  Result<uint64_t> size() override { return static_cast<uint64_t>(bytes_->size()); }
  void close() override {}

 private:
  std::shared_ptr<std::string> bytes_;
  uint64_t at_ = 0;
};

// The extraction folder as names only: the folders and files the extraction made, by their key
// (a path relative to the folder, '/'-separated, each name in the form Windows compares it). The
// extraction calls only stat, mkdir and openWrite, and openRead for the record it wrote;
// everything else is refused.
class NamesOnlyFs final : public platform::FileSystem {
 public:
  NamesOnlyFs() {
    kinds_[""] = true;  // the extraction folder itself
    kinds_["update"] = true;
  }

  platform::PathRules pathRules() const override { return platform::PathRules::Windows; }

  Result<platform::FileInfo> stat(const std::string& path) override {
    const auto found = kinds_.find(key(path));
    if (found == kinds_.end()) return notFound("stat", path);
    return platform::FileInfo{found->second ? (platform::mode::Dir | 0777) : 0666u, 0};
  }
  Status mkdir(const std::string& path, uint32_t) override {
    const std::string k = key(path);
    if (kinds_.count(k) != 0) return pathError("mkdir", path, "file exists", ErrorKind::Exists);
    if (Status parent = parentFolder("mkdir", path, k); !parent) return parent;
    kinds_[k] = true;
    return Status::ok();
  }
  Result<std::unique_ptr<platform::File>> openWrite(const std::string& path, uint32_t) override {
    const std::string k = key(path);
    const auto found = kinds_.find(k);
    if (found != kinds_.end() && found->second)
      return pathError("open", path, "is a directory", ErrorKind::IsDirectory);
    if (Status parent = parentFolder("open", path, k); !parent) return parent.error();
    kinds_[k] = false;
    if (k == kRecordKey) {
      record_ = std::make_shared<std::string>();
      return std::unique_ptr<platform::File>(std::make_unique<KeptFile>(record_));
    }
    return std::unique_ptr<platform::File>(std::make_unique<DiscardedFile>());
  }
  Result<std::unique_ptr<platform::File>> openRead(const std::string& path) override {
    if (key(path) != kRecordKey || !record_) return refused("open", path);
    return std::unique_ptr<platform::File>(std::make_unique<KeptFile>(record_));
  }

  Result<std::vector<platform::DirEntry>> readDir(const std::string& path) override { return refused("list", path); }
  Status removeFile(const std::string& path) override { return refused("remove", path); }
  Status removeDir(const std::string& path) override { return refused("remove", path); }
  Result<std::unique_ptr<platform::File>> openAppend(const std::string& path) override { return refused("open", path); }
  Status chmod(const std::string& path, uint32_t) override { return refused("chmod", path); }
  Result<bool> sameFile(const std::string& a, const std::string&) override { return refused("stat", a); }

 private:
  static Error notFound(const std::string& op, const std::string& path) {
    return pathError(op, path, "no such file or directory", ErrorKind::NotFound);
  }
  static Error refused(const std::string& op, const std::string& path) {
    return pathError(op, path, "not part of an extraction check", ErrorKind::NotSupported);
  }

  // The folder that holds the entry `k` must be there, and a folder.
  Status parentFolder(const std::string& op, const std::string& path, const std::string& k) {
    const size_t slash = k.rfind('/');
    const auto found = kinds_.find(slash == std::string::npos ? std::string() : k.substr(0, slash));
    if (found == kinds_.end()) return notFound(op, path);
    if (!found->second) return pathError(op, path, "not a directory", ErrorKind::NotDirectory);
    return Status::ok();
  }

  // `path` below the extraction folder (relative: the check extracts to ""), cleaned as the
  // system would: both separators, '.' dropped, '..' taking the name before it back (the
  // entry-name rules let none climb out), each name's trailing dots and spaces dropped and its
  // ASCII letters in lower case.
  static std::string key(const std::string& path) {
    std::vector<std::string> names;
    size_t at = 0;
    while (at <= path.size()) {
      size_t end = path.find_first_of("/\\", at);
      if (end == std::string::npos) end = path.size();
      std::string name = path.substr(at, end - at);
      at = end + 1;
      if (name.empty() || name == ".") continue;
      if (name == "..") {
        if (!names.empty()) names.pop_back();
        continue;
      }
      while (!name.empty() && (name.back() == '.' || name.back() == ' ')) name.pop_back();
      names.push_back(asciiLower(name));
    }
    std::string joined;
    for (const std::string& name : names) {
      if (!joined.empty()) joined += '/';
      joined += name;
    }
    return joined;
  }

  static constexpr std::string_view kRecordKey = kInstalledFiles;

  std::unordered_map<std::string, bool> kinds_;  // by key: true for a folder
  std::shared_ptr<std::string> record_;          // what was written as kInstalledFiles
};

}  // namespace

Status checkExtraction(platform::File& package, std::optional<uint64_t> endRecordAt) {
  NamesOnlyFs names;
  return unzip(names, package, "", ExtractFlush::None, 1, endRecordAt);
}

}  // namespace ht::updater

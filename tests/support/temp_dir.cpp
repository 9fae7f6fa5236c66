/*
 * Makes and removes a test's folder, and wraps the real file system in helpers that report to
 * gtest. A failure is recorded with ADD_FAILURE, which doesn't end the test: the helper returns
 * what it has (readFile the bytes read so far) and the test's next lines run.
 */
#include "temp_dir.h"

#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <random>

#include "platform/fs.h"

namespace ht::test {
namespace {

platform::FileSystem& fs() { return platform::realFileSystem(); }

// The random number keeps processes apart that share the temp folder, the atomic counter the
// folders of one process, even if two draws are equal.
std::string uniqueName() {
  static std::atomic<unsigned> counter{0};
  std::random_device rd;
  return "ht-test-" + std::to_string(rd()) + "-" + std::to_string(counter++);
}

// Removes a tree, clearing read-only attributes on the way, without the updater's code.
void removeTree(const std::string& path) {
  auto entries = fs().readDir(path);
  // Errors are passed over all the way down: a folder that can't be listed is still tried itself,
  // and what can't be removed stays without failing the test.
  if (entries) {
    for (const auto& e : *entries) {
      const std::string child = path + kSep + e.name;
      if (e.isDir) {
        removeTree(child);
      } else {
        (void)fs().chmod(child, 0666);
        (void)fs().removeFile(child);
      }
    }
  }
  (void)fs().chmod(path, platform::mode::Dir | 0777);
  (void)fs().removeDir(path);
}

}  // namespace

TempDir::TempDir() {
  std::error_code ec;
  const auto base = std::filesystem::temp_directory_path(ec);
  if (ec) {
    ADD_FAILURE() << "no temp folder: " << ec.message();
    // path_ stays empty, which the destructor takes as nothing to remove.
    return;
  }
  const auto u8 = base.u8string();
  // Copied char by char because u8string() gives a std::string in C++17 but a std::u8string in
  // C++20.
  std::string root(u8.begin(), u8.end());
  while (!root.empty() && (root.back() == '/' || root.back() == '\\')) root.pop_back();
  path_ = root + kSep + uniqueName();
  const Status st = fs().mkdir(path_, 0777);
  if (!st) ADD_FAILURE() << st.error().text();
}

TempDir::~TempDir() {
  if (!path_.empty()) removeTree(path_);
}

std::string TempDir::join(std::string_view name) const {
  std::string out = path_;
  out += kSep;
  for (char c : name) out += (c == '/' ? kSep : c);
  return out;
}

void writeFile(const std::string& path, std::string_view content) {
  auto f = fs().openWrite(path, 0666);
  if (!f) {
    ADD_FAILURE() << f.error().text();
    return;
  }
  const Status st = (*f)->write(content.data(), content.size());
  if (!st) ADD_FAILURE() << st.error().text();
  (*f)->close();
}

std::string readFile(const std::string& path) {
  auto f = fs().openRead(path);
  if (!f) {
    ADD_FAILURE() << f.error().text();
    return {};
  }
  std::string out;
  char buf[4096];
  for (;;) {
    auto n = (*f)->read(buf, sizeof buf);
    if (!n) {
      ADD_FAILURE() << n.error().text();
      break;
    }
    if (*n == 0) break;
    out.append(buf, *n);
  }
  return out;
}

void makeDir(const std::string& path) {
  const Status st = fs().mkdir(path, 0777);
  if (!st) ADD_FAILURE() << st.error().text();
}

bool exists(const std::string& path) { return fs().stat(path).isOk(); }

bool isReadOnly(const std::string& path) {
  auto info = fs().stat(path);
  if (!info) {
    ADD_FAILURE() << info.error().text();
    return false;
  }
  return (info->mode & platform::mode::OwnerWrite) == 0;
}

void setReadOnly(const std::string& path, bool readOnly) {
  auto info = fs().stat(path);
  // A failed stat isn't reported here: kind is then 0 and the chmod below decides whether the test
  // fails.
  const uint32_t kind = info && info->isDir() ? platform::mode::Dir : 0;
  const Status st = fs().chmod(path, kind | (readOnly ? 0444 : 0666));
  if (!st) ADD_FAILURE() << st.error().text();
}

}  // namespace ht::test

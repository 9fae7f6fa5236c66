// A release's files read from a manifest's text in a file and found again by name, as Windows
// compares names, with only a few bytes a file held.
#include "release_files.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <string>

#include "memory_fs.h"

namespace ht::updater {
namespace {

// One hash serves for all files, because these tests tell files apart by path and size.
const std::string kA(64, 'a');

std::string fileLine(uint64_t size, const std::string& path) {
  return "file " + std::to_string(size) + " " + kA + " " + path + "\n";
}

// The caller passes the file system in because the reader keeps the open file and goes back to it
// in file() and find(), so fs must outlive the result.
Result<std::unique_ptr<ReleaseFiles>> readText(test::MemoryFs& fs, const std::string& text,
                                               std::vector<ManifestRemoval>* removals = nullptr) {
  fs.putFile("/m", text);
  auto file = fs.openRead("/m");
  if (!file) return file.error();
  return ReleaseFiles::read(std::move(*file), removals);
}

TEST(ReleaseFiles, FindsEachFileAsWindowsComparesNames) {
  // Enough files for the index to grow several times.
  std::string text = "HTMANIFEST 1\nrelease 9\n";
  std::vector<std::string> paths;
  for (int i = 0; i < 5000; ++i) {
    // Makes 50 folders of 100 files; i = 4999 gives "Dir49/File4999.dll".
    std::string path = "Dir" + std::to_string(i / 100) + "/File" + std::to_string(i) + ".dll";
    paths.push_back(path);
  }
  // The reader refuses files out of byte order, and counting order is not that: "Dir10/" sorts
  // before "Dir2/".
  std::sort(paths.begin(), paths.end());
  // Each file's size is its place in the sorted list, so the number find() gives and the size
  // file() gives can both be checked against i.
  for (size_t i = 0; i < paths.size(); ++i) text += fileLine(i, paths[i]);
  text += "remove - old/gone.dll\n";
  test::MemoryFs fs;
  std::vector<ManifestRemoval> removals;
  auto files = readText(fs, text, &removals);
  ASSERT_TRUE(files) << files.error().text();
  EXPECT_EQ((*files)->release(), 9u);
  ASSERT_EQ((*files)->count(), paths.size());
  ASSERT_EQ(removals.size(), 1u);
  EXPECT_EQ(removals[0].path, "old/gone.dll");

  for (size_t i = 0; i < paths.size(); i += 7) {
    std::string other = paths[i];
    // Turns "Dir0/File0.dll" into "dir0\file0.dll", which is the same file to Windows. The cast to
    // unsigned char is needed because std::tolower is undefined for negative values.
    for (char& c : other) c = c == '/' ? '\\' : static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    for (const std::string& name : {paths[i], other}) {
      auto found = (*files)->find(name);
      // Two layers: the outer result fails when the text can't be read, the inner optional is
      // empty when no file has that name.
      ASSERT_TRUE(found);
      ASSERT_TRUE(found->has_value()) << name;
      EXPECT_EQ(**found, i);
    }
    auto file = (*files)->file(i);
    ASSERT_TRUE(file);
    EXPECT_EQ(file->path, paths[i]);
    EXPECT_EQ(file->size, i);
  }
  // A name cut by one letter, a file used as a folder, a path that is only removed and an empty
  // name must all give an empty answer, not an error.
  for (const std::string& absent :
       {std::string("Dir0/File0.dl"), std::string("Dir0/File0.dll/x"), std::string("old/gone.dll"), std::string("")}) {
    auto found = (*files)->find(absent);
    ASSERT_TRUE(found);
    EXPECT_FALSE(found->has_value()) << absent;
  }
}

// A text that the test changes under the reader, as another writer would.
class ChangingText final : public platform::File {
 public:
  // The string is shared with the test, which assigns new text to it while the reader holds this
  // file.
  explicit ChangingText(std::shared_ptr<std::string> bytes) : bytes_(std::move(bytes)) {}
  Result<size_t> read(char*, size_t) override { return Error("read: not used"); }
  Result<size_t> readAt(char* buf, size_t n, uint64_t offset) override {
    // Without this check the subtraction below would wrap round for an offset past the end, which
    // happens once the test has shortened the text.
    if (offset >= bytes_->size()) return size_t{0};
    // Near the end the count is short: 4 bytes asked at offset 8 of 10 give 2.
    const size_t got = std::min<uint64_t>(n, bytes_->size() - offset);
    std::copy_n(bytes_->data() + offset, got, buf);
    return got;
  }
  Status write(const char*, size_t) override { return Error("write: not used"); }
  Status copyTo(platform::File&) override { return Error("copy: not used"); }
  Result<uint64_t> size() override { return static_cast<uint64_t>(bytes_->size()); }
  void close() override {}

 private:
  std::shared_ptr<std::string> bytes_;
};

// One reader, indexed from the first text, serves all cases. Changed lines keep their length, so
// the other line stays where the index expects it.
TEST(ReleaseFiles, ATextChangedSinceItWasReadIsNotTrusted) {
  const std::string head = "HTMANIFEST 1\nrelease 1\n";
  auto bytes = std::make_shared<std::string>(head + fileLine(5, "a.dll") + fileLine(6, "b.dll"));
  auto files = ReleaseFiles::read(std::make_unique<ChangingText>(bytes));
  ASSERT_TRUE(files) << files.error().text();
  const struct {
    const char* name;
    std::string text;
    bool firstChanged;  // otherwise the second
  } cases[] = {
      {"another name of the same length", head + "file 5 " + kA + " a.dl_\n" + fileLine(6, "b.dll"), true},
      {"cut short", head + fileLine(5, "a.dll"), false},
      {"a line that no longer reads", head + "file 5 " + std::string(64, 'X') + " a.dll\n" + fileLine(6, "b.dll"),
       true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    *bytes = c.text;
    auto first = (*files)->file(0);
    auto second = (*files)->find("b.dll");
    const bool firstChanged = !first && first.error().text() == "manifest: changed since it was read";
    const bool secondChanged = !second && second.error().text() == "manifest: changed since it was read";
    // Just one of the two lookups may fail in each case: a change to one line must not spoil the
    // answer for the other.
    EXPECT_EQ(firstChanged, c.firstChanged);
    EXPECT_EQ(secondChanged, !c.firstChanged);
  }
}

TEST(ReleaseFiles, ALineWithoutEndIsRefusedOnceNoPathCouldBeThatLong) {
  test::MemoryFs fs;
  // This text also lacks its last line feed, but the length is reported, so the reader gives up at
  // the limit instead of looking for an end through all 200 KiB.
  auto files = readText(fs, "HTMANIFEST 1\nrelease 1\nfile 1 " + kA + " " + std::string(200 * 1024, 'x'));
  ASSERT_FALSE(files);
  EXPECT_EQ(files.error().text(), "manifest: line 3: longer than 65536 bytes");
}

}  // namespace
}  // namespace ht::updater

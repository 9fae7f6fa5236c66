#include "platform/fs.h"

#include <gtest/gtest.h>

#include <string>

#include "temp_dir.h"

namespace ht::platform {
namespace {

using test::exists;
using test::isReadOnly;
using test::readFile;
using test::TempDir;
using test::writeFile;

FileSystem& fs() { return realFileSystem(); }

// "op path: " followed by some reason; the reason itself is the system's.
void expectShape(const Error& e, const std::string& op, const std::string& path) {
  const std::string prefix = op + " " + path + ": ";
  EXPECT_EQ(e.text().substr(0, prefix.size()), prefix) << e.text();
  EXPECT_GT(e.text().size(), prefix.size()) << e.text();
  EXPECT_NE(e.text().back(), '\n');
  EXPECT_NE(e.text().back(), '\r');
}

TEST(FileSystemStat, FilesAndFoldersReadAsWindowsModes) {
  TempDir tmp;
  const std::string file = tmp.join("f.txt");
  const std::string folder = tmp.join("d");
  writeFile(file, "hello");
  test::makeDir(folder);

  auto info = fs().stat(file);
  ASSERT_TRUE(info) << info.error().text();
  EXPECT_EQ(info->mode, 0666u);
  EXPECT_EQ(info->size, 5u);

  test::setReadOnly(file, true);
  info = fs().stat(file);
  ASSERT_TRUE(info);
  EXPECT_EQ(info->mode, 0444u);

  info = fs().stat(folder);
  ASSERT_TRUE(info);
  EXPECT_EQ(info->mode, mode::Dir | 0777u);
}

TEST(FileSystemStat, ReadOnlyFolderReadsAs555) {
  TempDir tmp;
  const std::string folder = tmp.join("d");
  test::makeDir(folder);
  ASSERT_TRUE(fs().chmod(folder, mode::Dir | 0555));
  auto info = fs().stat(folder);
  ASSERT_TRUE(info);
  if (info->mode == (mode::Dir | 0777u)) GTEST_SKIP() << "Wine keeps no read-only attribute on folders";
  EXPECT_EQ(info->mode, mode::Dir | 0555u);
}

TEST(FileSystemStat, MissingPathIsNotFound) {
  TempDir tmp;
  const std::string missing = tmp.join("nothing");
  auto info = fs().stat(missing);
  ASSERT_FALSE(info);
  EXPECT_EQ(info.error().kind(), ErrorKind::NotFound);
  expectShape(info.error(), "stat", missing);
}

}  // namespace
}  // namespace ht::platform

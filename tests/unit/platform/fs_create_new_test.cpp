// A file made new for the run: never anything that was already there, never through a link.
#include <gtest/gtest.h>

#include <string>

#include "platform/fs.h"
#include "temp_dir.h"

#ifndef _WIN32
#include <sys/stat.h>
#include <unistd.h>
#endif

namespace ht::platform {
namespace {

FileSystem& fs() {
  return realFileSystem();
}

TEST(CreateNew, MakesAFileThatReadsBackWhatWasWritten) {
  test::TempDir tmp;
  for (NewFile kind : {NewFile::Private, NewFile::Shared}) {
    const std::string path = tmp.join(kind == NewFile::Private ? "private" : "shared");
    auto f = fs().createNew(path, kind);
    ASSERT_TRUE(f.isOk()) << f.error().text();
    ASSERT_TRUE((*f)->write("package bytes", 13).isOk());
    char buf[7];
    auto n = (*f)->readAt(buf, sizeof buf, 0);
    ASSERT_TRUE(n.isOk());
    EXPECT_EQ(std::string(buf, *n), "package");
    (*f)->close();
    EXPECT_EQ(test::readFile(path), "package bytes");
  }
}

TEST(CreateNew, AnExistingFileIsRefusedAndKept) {
  test::TempDir tmp;
  const std::string path = tmp.join("copy");
  test::writeFile(path, "kept");
  auto f = fs().createNew(path, NewFile::Private);
  ASSERT_FALSE(f.isOk());
  EXPECT_EQ(f.error().kind(), ErrorKind::Exists) << f.error().text();
  EXPECT_EQ(f.error().text().rfind("open " + path + ": ", 0), 0u) << f.error().text();
  EXPECT_EQ(test::readFile(path), "kept");
}

TEST(CreateNew, TruncateCutsTheFileThroughItsHandle) {
  test::TempDir tmp;
  const std::string path = tmp.join("copy");
  auto f = fs().createNew(path, NewFile::Private);
  ASSERT_TRUE(f.isOk()) << f.error().text();
  ASSERT_TRUE((*f)->write("0123456789", 10).isOk());
  ASSERT_TRUE((*f)->truncate(4).isOk());
  auto size = (*f)->size();
  ASSERT_TRUE(size.isOk());
  EXPECT_EQ(*size, 4u);
  ASSERT_TRUE((*f)->truncate(0).isOk());
  (*f)->close();
  EXPECT_EQ(test::readFile(path), "");
}

#ifdef _WIN32
TEST(CreateNew, NoOneElseMayWriteRenameOrDeleteWhileTheHandleIsOpen) {
  test::TempDir tmp;
  const std::string path = tmp.join("copy");
  auto f = fs().createNew(path, NewFile::Private);
  ASSERT_TRUE(f.isOk()) << f.error().text();
  EXPECT_FALSE(fs().openAppend(path).isOk());
  EXPECT_FALSE(fs().rename(path, tmp.join("moved")).isOk());
  EXPECT_FALSE(fs().removeFile(path).isOk());
  EXPECT_TRUE(fs().openRead(path).isOk()) << "readers are welcome";
  (*f)->close();
  EXPECT_TRUE(fs().removeFile(path).isOk());
}
#else
TEST(CreateNew, ALinkAtThePathIsRefusedAndNeverFollowed) {
  test::TempDir tmp;
  const std::string target = tmp.join("target");
  test::writeFile(target, "target");
  const std::string toFile = tmp.join("link-to-file");
  const std::string dangling = tmp.join("dangling");
  ASSERT_EQ(::symlink(target.c_str(), toFile.c_str()), 0);
  ASSERT_EQ(::symlink(tmp.join("planted").c_str(), dangling.c_str()), 0);
  for (const std::string& link : {toFile, dangling}) {
    SCOPED_TRACE(link);
    auto f = fs().createNew(link, NewFile::Shared);
    ASSERT_FALSE(f.isOk());
    EXPECT_EQ(f.error().kind(), ErrorKind::Exists) << f.error().text();
  }
  EXPECT_EQ(test::readFile(target), "target");
  struct stat st {};
  EXPECT_NE(::lstat(tmp.join("planted").c_str(), &st), 0) << "the dangling link's target was created";
}

TEST(CreateNew, APrivateFileIsTheOwnersOnly) {
  test::TempDir tmp;
  const mode_t old = ::umask(0);
  auto priv = fs().createNew(tmp.join("private"), NewFile::Private);
  auto shared = fs().createNew(tmp.join("shared"), NewFile::Shared);
  ::umask(old);
  ASSERT_TRUE(priv.isOk() && shared.isOk());
  struct stat st {};
  ASSERT_EQ(::stat(tmp.join("private").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  ASSERT_EQ(::stat(tmp.join("shared").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0666u);
}
#endif

}  // namespace
}  // namespace ht::platform

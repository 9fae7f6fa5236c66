// The stand-in's removal walk while the tree changes under it. It keeps only the deepest folders
// open and finds the others again on the way back up: a folder found again must be the one at
// its place in the tree (when the tree moved, ".." of the folder below leads elsewhere). And it
// goes down into folders only, never through a link.
#ifndef _WIN32
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>

#include "common/paths.h"
#include "platform/fs.h"
#include "temp_dir.h"

namespace ht::platform {
namespace {

using test::exists;
using test::makeDir;
using test::TempDir;
using test::writeFile;

int openDescriptors() {
  int n = 0;
  for (int fd = 0; fd < 4096; ++fd) {
    if (::fcntl(fd, F_GETFD) != -1) ++n;
  }
  return n;
}

TEST(PosixRemovalWalk, FindsAFolderAgainOnlyWhereItStillIs) {
  constexpr int kDepth = 40;
  TempDir tmp;
  const std::string root = tmp.join("work");
  std::string folder = root;  // as the walk names them
  std::string c9;
  std::string c10;
  std::string c10OnDisk = "work";
  makeDir(root);
  for (int i = 0; i < kDepth; ++i) {
    folder = systemJoin(folder, "c" + std::to_string(i));
    makeDir(folder);
    if (i <= 10) c10OnDisk += "/c" + std::to_string(i);
    if (i == 9) c9 = folder;
    if (i == 10) c10 = folder;
  }
  writeFile(systemJoin(c9, "z"), "in the tree");
  makeDir(tmp.join("elsewhere"));
  writeFile(tmp.join("elsewhere/z"), "outside");

  const int before = openDescriptors();
  auto walk = realFileSystem().walkForRemoval(root);
  ASSERT_TRUE(walk->list());
  for (int i = 0; i < kDepth; ++i) {
    walk->enter("c" + std::to_string(i));
    ASSERT_TRUE(walk->list());
  }
  EXPECT_LT(openDescriptors() - before, kDepth) << "fewer open folders than levels";

  // c10 and everything below it, the walk's current folder included, leave the tree.
  ASSERT_EQ(std::rename(tmp.join(c10OnDisk).c_str(), tmp.join("elsewhere/c10").c_str()), 0) << std::strerror(errno);
  for (int i = kDepth - 1; i > 10; --i) {
    Status removed = walk->removeCurrent();
    EXPECT_TRUE(removed) << removed.error().text();
    walk->leave();
  }
  // c10's parent is now "elsewhere": the walk goes back to c9 by its path instead.
  Status moved = walk->removeCurrent();
  ASSERT_FALSE(moved);
  EXPECT_EQ(moved.error().text(), "remove " + c10 + ": " + std::strerror(ENOENT));
  walk->leave();
  Status z = walk->removeFile("z");
  EXPECT_TRUE(z) << z.error().text();
  for (int i = 9; i >= 0; --i) {
    Status removed = walk->removeCurrent();
    EXPECT_TRUE(removed) << removed.error().text();
    walk->leave();
  }
  EXPECT_TRUE(walk->removeCurrent());
  walk.reset();

  EXPECT_FALSE(exists(root));
  EXPECT_EQ(test::readFile(tmp.join("elsewhere/z")), "outside");
  EXPECT_TRUE(exists(tmp.join("elsewhere/c10")));
  EXPECT_EQ(openDescriptors(), before);
}

TEST(PosixRemovalWalk, NeverGoesThroughALinkThatTookAFoldersPlace) {
  TempDir tmp;
  const std::string root = tmp.join("work");
  makeDir(root);
  makeDir(tmp.join("work/sub"));
  makeDir(tmp.join("outside"));
  writeFile(tmp.join("outside/keep"), "outside");

  auto walk = realFileSystem().walkForRemoval(root);
  for (int time = 0; time < 2; ++time) {
    auto listed = walk->list();
    ASSERT_TRUE(listed);
    ASSERT_EQ(listed->size(), 1u) << "listed " << time + 1 << " times";
    EXPECT_TRUE((*listed)[0].isDir);
  }
  // Between the listing and the way down, the folder becomes a link to one outside the tree.
  ASSERT_EQ(::rmdir(tmp.join("work/sub").c_str()), 0);
  ASSERT_EQ(::symlink(tmp.join("outside").c_str(), tmp.join("work/sub").c_str()), 0);
  walk->enter("sub");
  auto below = walk->list();
  ASSERT_FALSE(below);
  EXPECT_EQ(below.error().text(), "open " + systemJoin(root, "sub") + ": " + std::strerror(ENOTDIR));
  Status link = walk->removeCurrent();
  EXPECT_FALSE(link) << "a link is not a folder to remove";
  walk->leave();
  EXPECT_TRUE(walk->removeFile("sub"));
  EXPECT_EQ(test::readFile(tmp.join("outside/keep")), "outside");
}

}  // namespace
}  // namespace ht::platform
#endif

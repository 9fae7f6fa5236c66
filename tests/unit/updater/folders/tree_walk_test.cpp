// The one walk of a folder tree: the order of its steps, the folders a caller leaves out or
// doesn't enter, listings that fail, and links to folders followed once or not at all.
#include "tree_walk.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "faulty_fs.h"
#include "memory_fs.h"
#include "temp_dir.h"

namespace ht::updater {
namespace {

using test::FaultyFileSystem;
using test::FsOp;
using test::MemoryFs;

// Each test builds a small folder tree, walks it with a TreeWalk and has trace() turn each step
// into a line of text, so one vector comparison checks order, depth and omissions together.
// trace() drives the walk as a caller would: start() once, then next() until Done, with descend()
// called on the folders it wants entered. The first two tests run in memory, the second behind
// injected read failures, and the last uses real symbolic links.
const char* kindWord(EntryKind kind) {
  switch (kind) {
    case EntryKind::File:
      return "file";
    case EntryKind::Folder:
      return "folder";
    case EntryKind::FolderLink:
      return "folder-link";
  }
  return "?";
}

// Walks to the end, entering every folder but those named `keepOut`; one line per step:
// "<kind> <relative> @<depth>" for an entry, "leave <folder> @<depth>" for a folder left, and
// "unlisted <relative>" after a descend() that failed.
std::vector<std::string> trace(TreeWalk& walk, const std::string& keepOut = "") {
  std::vector<std::string> steps;
  // A failed start() doesn't end the trace: the root then counts as an empty folder, and next()
  // still gives its leave step.
  if (!walk.start()) steps.push_back("unlisted root");
  for (auto step = walk.next(); step != TreeWalk::Step::Done; step = walk.next()) {
    if (step == TreeWalk::Step::Leave) {
      // At a leave step depth() is still that of the folder's entries, one more than the folder's
      // own line: M is listed at @1 and left at @2.
      steps.push_back("leave " + walk.folder() + " @" + std::to_string(walk.depth()));
      continue;
    }
    steps.push_back(std::string(kindWord(walk.kind())) + " " + walk.relative() + " @" + std::to_string(walk.depth()));
    // The order of these tests matters: descend() is tried last, so files and the folder kept out
    // don't reach it. Only a failed descend() adds a line, and the loop then goes on.
    if (walk.kind() != EntryKind::File && walk.name() != keepOut && !walk.descend()) {
      steps.push_back("unlisted " + walk.relative());
    }
  }
  return steps;
}

TEST(TreeWalk, StepsComeDepthFirstInByteOrderWithALeaveForEachFolderEntered) {
  // Ignoring case lets the exception "update" match the folder "Update" on disk.
  MemoryFs fs(/*ignoreCase=*/true);
  // The files are put in out of order, b before a, so the sorted result must come from the listing
  // or the walk. Byte order puts capitals first: M (0x4D) comes before a (0x61).
  for (const char* file : {"C:\\r\\b", "C:\\r\\a", "C:\\r\\M\\z", "C:\\r\\M\\N\\y", "C:\\r\\skip\\inner",
                           "C:\\r\\Update\\left", "C:\\r\\M\\update\\kept"}) {
    fs.putFile(file, "x");
  }
  TreeWalk walk(fs, "C:\\r", {.followFolderLinks = false, .except = "update"});
  EXPECT_EQ(trace(walk, "skip"), (std::vector<std::string>{
                                     "folder M @1",
                                     "folder M/N @2",
                                     "file M/N/y @3",
                                     "leave C:\\r\\M\\N @3",
                                     "folder M/update @2",  // only the top-level one is left out
                                     "file M/update/kept @3",
                                     "leave C:\\r\\M\\update @3",
                                     "file M/z @2",
                                     "leave C:\\r\\M @2",
                                     "file a @1",
                                     "file b @1",
                                     "folder skip @1",  // reported, never entered
                                     "leave C:\\r @1",
                                 }));
  // Done is lasting: asking again after the end gives Done once more.
  EXPECT_EQ(walk.next(), TreeWalk::Step::Done);
}

TEST(TreeWalk, AFolderThatCantBeListedIsEnteredEmptyAndTheWalkGoesOn) {
  MemoryFs memory;
  memory.putFile("/r/a/x", "x");
  memory.putFile("/r/b", "b");
  {
    FaultyFileSystem fs(memory);
    // The child's path has backslashes, as its leave step shows, while the root keeps the spelling
    // the caller gave, "/r".
    fs.failPath(FsOp::ReadDir, "\\r\\a");
    TreeWalk walk(fs, "/r");
    EXPECT_EQ(trace(walk),
              (std::vector<std::string>{"folder a @1", "unlisted a", "leave \\r\\a @2", "file b @1", "leave /r @1"}));
  }
  FaultyFileSystem fs(memory);
  fs.failPath(FsOp::ReadDir, "/r");
  TreeWalk walk(fs, "/r");
  EXPECT_EQ(trace(walk), (std::vector<std::string>{"unlisted root", "leave /r @1"}));
}

// On a real file system with symbolic links.
TEST(TreeWalk, LinksToFoldersAreEnteredOnceWhenFollowedAndAreEntriesOtherwise) {
  namespace stdfs = std::filesystem;
  test::TempDir root;
  test::makeDir(root.join("r"));
  test::makeDir(root.join("r/update"));
  test::makeDir(root.join("elsewhere"));
  test::writeFile(root.join("elsewhere/e"), "e");
  std::error_code failed;
  stdfs::create_directory_symlink(root.join("elsewhere"), root.join("r/l1"), failed);
  // Each link is tried only if the one before was made, so a later success can't clear the error
  // that the skip reports.
  if (!failed) stdfs::create_directory_symlink(root.join("elsewhere"), root.join("r/l2"), failed);
  if (!failed) stdfs::create_directory_symlink(root.join("r"), root.join("r/loop"), failed);
  if (!failed) stdfs::create_directory_symlink(root.join("r/update"), root.join("r/work"), failed);
  if (failed) GTEST_SKIP() << "this system can't make symbolic links here: " << failed.message();
  platform::FileSystem& fs = platform::realFileSystem();

  // Of the four links only l1 gives steps: l2 has the same target, loop leads back to the root
  // being walked, and work leads to the folder left out.
  TreeWalk followed(fs, root.join("r"), {.followFolderLinks = true, .except = "update"});
  std::vector<std::string> steps = trace(followed);
  // Leave lines carry the temporary folder's path, which differs from run to run, so they are
  // removed before comparing.
  steps.erase(std::remove_if(steps.begin(), steps.end(), [](const std::string& s) { return s.starts_with("leave"); }),
              steps.end());
  EXPECT_EQ(steps, (std::vector<std::string>{"folder-link l1 @1", "file l1/e @2"}));

  // Unfollowed links come as files, so trace() doesn't descend into them. Even work is listed,
  // though its target is the excepted folder.
  TreeWalk plain(fs, root.join("r"), {.followFolderLinks = false, .except = "update"});
  steps = trace(plain);
  steps.erase(std::remove_if(steps.begin(), steps.end(), [](const std::string& s) { return s.starts_with("leave"); }),
              steps.end());
  EXPECT_EQ(steps, (std::vector<std::string>{"file l1 @1", "file l2 @1", "file loop @1", "file work @1"}));
}

}  // namespace
}  // namespace ht::updater

// The end of a successful run: the manager application is started again before the old working
// folders are removed, and the run waits for it. The installation lives in memory; only the
// stand-in manager application is a real program on the disk, at the same path, so the moment
// it starts can be compared with the moment the removal begins.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <thread>

#include "child_test_env.h"
#include "common/paths.h"
#include "faulty_fs.h"
#include "held_file.h"
#include "memory_fs.h"
#include "stepping_clock.h"
#include "temp_dir.h"
#include "update_run.h"
#include "zip_writer.h"

namespace ht::updater {
namespace {

using test::FaultyFileSystem;
using test::FsOp;
using test::MemoryFs;

// Waits up to `ms` for a file on the real disk; true when it appeared.
bool appears(const std::string& path, int ms) {
  for (int waited = 0; waited < ms; waited += 10) {
    if (test::exists(path)) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return test::exists(path);
}

class RunEnd : public ::testing::Test {
 protected:
  void SetUp() override {
    test::makeDir(install_);
    test::makeDir(root_.join("nothing-on-path"));
    // taskkill is looked up on PATH: an empty folder keeps the run from starting one.
    path_.emplace("PATH", root_.join("nothing-on-path"));
    const std::string standIn = test::programPath(HT_PROGRAMS_DIR, "harlowin");
    // A copy keeps the program's permission to run.
    std::filesystem::copy_file(standIn, slashJoin({install_, "harlowin.exe"}));
    memory_.makeDirs(slashJoin({install_, "update"}));
    memory_.putFile(slashJoin({install_, "a.txt"}), "old a");
    memory_.putFile(slashJoin({install_, "sub/b.txt"}), "old b");
    memory_.makeDirs("/downloads");
    memory_.putFile(kZip, test::makeZip({{.name = "a.txt", .content = "new a"}}).bytes);
  }

  int run(platform::FileSystem& fs, const std::string& restart) {
    return runUpdater({"updater", "-zip", kZip, "-dir", install_, "-restart", restart}, fs, clock_);
  }
  std::string started() const { return slashJoin({install_, "harlowin.started"}); }

  const std::string kZip = "/downloads/package.zip";
  test::TempDir root_;
  const std::string install_ = root_.join("install");
  std::optional<test::ScopedEnvironmentVariable> path_;
  MemoryFs memory_;
  test::SteppingClock clock_;
};

TEST_F(RunEnd, TheApplicationStartsBeforeTheOldFilesAreRemovedAndTheRunWaitsForIt) {
  // The stand-in stays up a while, so an updater that did not wait would end first.
  test::writeFile(slashJoin({install_, "harlowin.wait-ms"}), "300");
  FaultyFileSystem fs(memory_);
  // Called when the old a.txt, taken aside with the backup, is removed: not failed, only watched.
  std::optional<bool> startedFirst;
  const std::string oldA = systemJoin(slashJoin({install_, "update/retired/1/backup"}), "a.txt");
  fs.failWhile(FsOp::RemoveFile, oldA, ErrorKind::Other, [&] {
    if (!startedFirst) startedFirst = appears(started(), 20000);
    return false;
  });

  ASSERT_EQ(run(fs, "1"), 0) << memory_.content(slashJoin({install_, "update/update.log"}));

  ASSERT_TRUE(startedFirst.has_value()) << "the old files were never removed from update/retired";
  EXPECT_TRUE(*startedFirst) << "the old files were removed before the manager application was started";
  EXPECT_TRUE(test::readFile(started()).ends_with("\nended\n")) << "the run ended before the manager application";
  EXPECT_EQ(memory_.content(slashJoin({install_, "a.txt"})), "new a");
  auto left = memory_.readDir(slashJoin({install_, "update"}));
  ASSERT_TRUE(left);
  ASSERT_EQ(left->size(), 1u) << "only update.log stays";
  EXPECT_EQ(left->front().name, "update.log");
}

TEST_F(RunEnd, WithoutARestartTheOldFilesAreGoneWhenTheRunEnds) {
  ASSERT_EQ(run(memory_, "0"), 0) << memory_.content(slashJoin({install_, "update/update.log"}));

  EXPECT_FALSE(test::exists(started()));
  auto left = memory_.readDir(slashJoin({install_, "update"}));
  ASSERT_TRUE(left);
  ASSERT_EQ(left->size(), 1u) << "only update.log stays";
  EXPECT_EQ(left->front().name, "update.log");
}

// A folder under update/retired that another run holds locked is not touched by a run's start;
// one that nobody holds is emptied.
TEST_F(RunEnd, ARunEmptiesWhatEarlierRunsLeftButNotWhatAnotherRunStillRemoves) {
  const std::string retired = slashJoin({install_, "update/retired"});
  memory_.putFile(slashJoin({retired, "1/backup/x.txt"}), "another run's");
  memory_.putFile(slashJoin({retired, "2/backup/y.txt"}), "left behind");
  auto held = memory_.lockFolder(slashJoin({retired, "1"}));
  ASSERT_TRUE(held);

  ASSERT_EQ(run(memory_, "0"), 0) << memory_.content(slashJoin({install_, "update/update.log"}));

  EXPECT_EQ(memory_.content(slashJoin({retired, "1/backup/x.txt"})), "another run's");
  EXPECT_FALSE(memory_.exists(slashJoin({retired, "2"})));
  EXPECT_FALSE(memory_.exists(slashJoin({retired, "3"}))) << "the run's own folder is gone";
}

}  // namespace
}  // namespace ht::updater

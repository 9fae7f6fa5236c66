// The room check before the backup: the installation's size and the package's declared content,
// against the free space of the installation folder's volume. A run without room ends before
// anything of the backup or the package is written; one that can't tell goes on as before.
#include <gtest/gtest.h>

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "faulty_fs.h"
#include "held_file.h"
#include "memory_fs.h"
#include "platform/clock.h"
#include "stepping_clock.h"
#include "temp_dir.h"
#include "update_run.h"
#include "zip_writer.h"

namespace ht::updater {
namespace {

using test::FaultyFileSystem;
using test::FsOp;
using test::MemoryFs;

const std::string kInstall = "/apps/manager";
const std::string kZip = "/downloads/package.zip";
const std::string kLog = kInstall + "/update/update.log";
const std::string kBackup = kInstall + "/update/backup";

using FakeClock = test::SteppingClock;

// The installation: 3 files and folders with 23 bytes of content, besides the working folder,
// which holds what an earlier run left.
void makeInstallation(MemoryFs& fs) {
  fs.putFile(kInstall + "/harlowin.exe", "old manager");
  fs.putFile(kInstall + "/config/settings.ini", "old settings");
  fs.putFile(kInstall + "/update/notes.txt", "old notes");
  fs.putFile(kInstall + "/update/backup/stale.bin", std::string(1000, 's'));
  fs.putFile(kInstall + "/update/unzip/stale.bin", std::string(1000, 'u'));
}

// 2 entries with 16 bytes of content.
std::vector<test::EntryToWrite> package() {
  return {{.name = "a.txt", .content = "new a"}, {.name = "harlowin.exe", .content = "new manager"}};
}

// Both trees' bytes, 4 KiB for each of their 5 files and folders, and 16 MiB.
constexpr uint64_t kNeeded = (23 + 16) + 5 * 4096 + 16 * 1024 * 1024;

// The tree below `dir` as "path: content" lines, folders as "path/".
std::string tree(MemoryFs& fs, const std::string& dir) {
  std::string out;
  auto entries = fs.readDir(dir);
  if (!entries) return "<" + entries.error().text() + ">";
  std::map<std::string, bool> sorted;
  for (const auto& e : *entries) sorted[e.name] = e.isDir;
  for (const auto& [name, isDir] : sorted) {
    const std::string path = dir + "/" + name;
    out += isDir ? path + "/\n" + tree(fs, path) : path + ": " + fs.content(path) + "\n";
  }
  return out;
}

// The log's lines without their time value: "level=info msg=...".
std::vector<std::string> logLines(MemoryFs& fs) {
  std::vector<std::string> lines;
  const std::string text = fs.content(kLog);
  size_t start = 0;
  for (size_t end; (end = text.find('\n', start)) != std::string::npos; start = end + 1) {
    const std::string line = text.substr(start, end - start);
    const size_t level = line.find(" level=");
    lines.push_back(level == std::string::npos ? line : line.substr(level + 1));
  }
  return lines;
}

std::string noRoomLine(uint64_t needed, uint64_t free) {
  return "level=error msg=\"not enough free space for the update: needs " + std::to_string(needed) + " bytes, " +
         std::to_string(free) + " are free on the volume of /apps/manager\"";
}

class RoomCheck : public ::testing::Test {
 protected:
  void SetUp() override {
    // taskkill is looked up on PATH: an empty folder keeps every run from starting a program.
    test::makeDir(root_.join("nothing-on-path"));
    path_.emplace("PATH", root_.join("nothing-on-path"));
  }
  void fresh(const std::string& zipBytes = test::makeZip(package()).bytes) {
    fs_.emplace();
    makeInstallation(*fs_);
    fs_->putFile(kZip, zipBytes);
  }
  int run(platform::FileSystem& fs) { return runUpdater({"updater", "-zip", kZip, "-dir", kInstall}, fs, clock_); }
  int run() { return run(*fs_); }

  // Installed: the package's files over the old ones, the working folders emptied.
  void expectInstalled() {
    EXPECT_EQ(fs_->content(kInstall + "/a.txt"), "new a");
    EXPECT_EQ(fs_->content(kInstall + "/harlowin.exe"), "new manager");
    EXPECT_EQ(fs_->content(kInstall + "/config/settings.ini"), "old settings");
    EXPECT_FALSE(fs_->exists(kBackup));
  }

  test::TempDir root_;
  std::optional<test::ScopedEnvironmentVariable> path_;
  std::optional<MemoryFs> fs_;
  FakeClock clock_;
};

TEST_F(RoomCheck, FreeSpaceDecidesBeforeTheBackupWritesAnything) {
  struct Case {
    const char* name;
    uint64_t free;
    int status;
  };
  const Case cases[] = {
      {"room to spare", kNeeded + 1, 0},
      {"exactly the room needed", kNeeded, 0},
      {"one byte short", kNeeded - 1, 2},
      {"nothing free", 0, 2},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fresh();
    fs_->setFreeSpace(c.free);
    const std::string installed = tree(*fs_, kInstall + "/config") + fs_->content(kInstall + "/harlowin.exe");
    FaultyFileSystem recorder(*fs_);
    ASSERT_EQ(run(recorder), c.status) << fs_->content(kLog);
    if (c.status == 0) {
      expectInstalled();
      continue;
    }
    EXPECT_EQ(logLines(*fs_),
              (std::vector<std::string>{"level=info msg=\"Success init log file\"", noRoomLine(kNeeded, c.free)}));
    // The installation as it was; of the working folder only the earlier run's leftovers went,
    // and the backup folder is there, empty.
    EXPECT_EQ(tree(*fs_, kInstall + "/config") + fs_->content(kInstall + "/harlowin.exe"), installed);
    EXPECT_FALSE(fs_->exists(kInstall + "/a.txt"));
    EXPECT_EQ(tree(*fs_, kInstall + "/update"),
              "/apps/manager/update/backup/\n"
              "/apps/manager/update/notes.txt: old notes\n"
              "/apps/manager/update/update.log: " +
                  fs_->content(kLog) + "\n");
    // Nothing but the log and the empty backup folder was written.
    EXPECT_EQ(recorder.pathsOf(FsOp::Mkdir), std::vector<std::string>{kBackup});
    EXPECT_TRUE(recorder.pathsOf(FsOp::OpenWrite).empty());
    EXPECT_TRUE(recorder.pathsOf(FsOp::Rename).empty());
    EXPECT_TRUE(recorder.pathsOf(FsOp::Chmod).empty());
    for (const std::string& written : recorder.pathsOf(FsOp::Write)) EXPECT_EQ(written, kLog);
  }
}

// On a volume with hard links the backup links the installation's files: their bytes need no
// room, only their entries do.
TEST_F(RoomCheck, FilesTheBackupLinksNeedNoRoom) {
  constexpr uint64_t kInstallationBytes = 23;
  const uint64_t linkedNeeds = kNeeded - kInstallationBytes;
  struct Case {
    const char* name;
    bool links;
    uint64_t free;
    int status;
    uint64_t needs;
  };
  const Case cases[] = {
      {"links, room for all but copies", true, kNeeded - 1, 0, 0},
      {"links, exactly the room needed", true, linkedNeeds, 0, 0},
      {"links, one byte short", true, linkedNeeds - 1, 2, linkedNeeds},
      {"no links, copies need their room", false, kNeeded - 1, 2, kNeeded},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fresh();
    fs_->setLinks(c.links);
    fs_->setFreeSpace(c.free);
    ASSERT_EQ(run(), c.status) << fs_->content(kLog);
    if (c.status == 0) {
      expectInstalled();
    } else {
      EXPECT_EQ(logLines(*fs_),
                (std::vector<std::string>{"level=info msg=\"Success init log file\"", noRoomLine(c.needs, c.free)}));
      EXPECT_EQ(tree(*fs_, kBackup), "") << "the check's link is gone";
    }
  }
}

// What a package declares counts, whatever its content: a bomb is refused by its directory, and
// declared sizes that add up past 2^64 do not wrap around to a small number.
TEST_F(RoomCheck, DeclaredSizesCountAndDoNotWrapAround) {
  struct Case {
    const char* name;
    std::vector<test::EntryToWrite> entries;
    uint64_t free;
    uint64_t needed;
  };
  const uint64_t huge = 1ull << 63;
  const Case cases[] = {
      {"100 GB declared by one entry of 5 bytes",
       {{.name = "a.txt", .content = "new a", .zip64 = true, .uncompressedSize = 100'000'000'000ull}},
       1ull << 30,
       23 + 100'000'000'000ull + 4 * 4096 + (16ull << 20)},
      {"two entries of 2^63 bytes",
       {{.name = "a.txt", .content = "new a", .zip64 = true, .uncompressedSize = huge},
        {.name = "b.txt", .content = "new b", .zip64 = true, .uncompressedSize = huge}},
       UINT64_MAX - 1,
       UINT64_MAX},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fresh(test::makeZip(c.entries).bytes);
    fs_->setFreeSpace(c.free);
    ASSERT_EQ(run(), 2) << fs_->content(kLog);
    EXPECT_EQ(logLines(*fs_).back(), noRoomLine(c.needed, c.free));
    EXPECT_FALSE(fs_->exists(kInstall + "/a.txt"));
    EXPECT_FALSE(fs_->exists(kInstall + "/update/unzip"));
  }
}

// Where the check can't be made the run goes on as it did before there was one: without a free
// space figure it installs; a package that can't be read fails in the extraction, with the same
// log and status as when the volume is empty.
TEST_F(RoomCheck, RunGoesOnWhenTheCheckCannotBeMade) {
  fresh();
  fs_->setFreeSpace(0);
  FaultyFileSystem noFigure(*fs_);
  noFigure.failNth(FsOp::FreeSpace, 1);
  ASSERT_EQ(run(noFigure), 0) << fs_->content(kLog);
  expectInstalled();

  struct Case {
    const char* name;
    std::optional<std::string> zip;  // nullopt: no package at all
  };
  const test::ZipArchive good = test::makeZip(package());
  const Case cases[] = {
      {"not a zip file", std::string("this is not a zip file")},
      {"the directory cut short", good.bytes.substr(0, good.centralDirectory + 10)},
      {"no package", std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::string> logs[2];
    for (uint64_t free : {UINT64_MAX - 1, uint64_t{0}}) {
      fresh(c.zip.value_or(""));
      if (!c.zip) {
        ASSERT_TRUE(fs_->removeFile(kZip));
      }
      fs_->setFreeSpace(free);
      ASSERT_EQ(run(), 2) << fs_->content(kLog);
      EXPECT_EQ(fs_->content(kInstall + "/harlowin.exe"), "old manager");
      logs[free == 0] = logLines(*fs_);
    }
    EXPECT_EQ(logs[1], logs[0]);
    EXPECT_EQ(logs[1].size(), 3u) << "the log, the backup and the extraction";
  }
}

// An earlier run's leftovers in the working folder are removed before the room is counted: a
// volume that holds them and has not room besides still takes the update.
TEST_F(RoomCheck, LeftoversOfAnEarlierRunCountAsFree) {
  fresh();
  fs_->putFile(kInstall + "/update/unzip/stale.bin", std::string(20 << 20, 'u'));
  // The files that stay (23 bytes installed, 9 of notes, the package), the room needed, and
  // 4 KiB for the log.
  fs_->setCapacity(23 + 9 + fs_->content(kZip).size() + kNeeded + 4096);
  ASSERT_LT(*fs_->freeSpace(kInstall), kNeeded);
  ASSERT_EQ(run(), 0) << fs_->content(kLog);
  expectInstalled();
}

// Each call of the check failing in turn: the check is passed over or counts less, and the
// update goes through.
TEST_F(RoomCheck, FailureAtEachCallOfTheCheckLetsTheUpdateThrough) {
  fresh();
  fs_->setFreeSpace(kNeeded);
  FaultyFileSystem probe(*fs_);
  ASSERT_EQ(run(probe), 0);
  // The check's calls lie between the free space query and the backup's first mkdir.
  const std::vector<test::FsCall> calls = probe.calls();
  size_t first = 0;
  while (first < calls.size() && calls[first].op != FsOp::FreeSpace) ++first;
  ASSERT_LT(first, calls.size());
  size_t last = first;
  while (last < calls.size() && !(calls[last].op == FsOp::Mkdir && calls[last].path != kBackup)) ++last;
  ASSERT_GT(last - first, 5u);
  std::map<FsOp, int> seen;
  for (size_t k = 0; k < last; ++k) {
    const int nth = ++seen[calls[k].op];
    if (k < first) continue;
    SCOPED_TRACE("call " + std::to_string(k + 1) + ": " + test::opWord(calls[k].op) + " " + calls[k].path);
    fresh();
    fs_->setFreeSpace(kNeeded);
    FaultyFileSystem fs(*fs_);
    fs.failNth(calls[k].op, nth);
    ASSERT_EQ(run(fs), 0) << fs_->content(kLog);
    expectInstalled();
  }
}

}  // namespace
}  // namespace ht::updater

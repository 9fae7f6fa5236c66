// The built updater on an installation whose disk fills up: before the run, while the backup is
// made, while the manager application is stopped (so the install meets a full disk), and during
// the undo of an install that failed late. Natively the installation folder is a small tmpfs of
// its own (mounting one takes root; elsewhere the tests are skipped). Whatever the moment, the
// run ends with 0 and the new files, 1 and exactly the old installation, 2 with the installation
// untouched, or 3; never with a file cut short. Once the disk has room again, the next run
// installs exactly.
#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <future>
#include <iostream>
#include <string>
#include <vector>

#include "expected_log.h"
#include "install_trees.h"
#include "platform/fs.h"
#include "updater_fixture.h"

#ifndef _WIN32
#include <sys/mount.h>
#endif

namespace fs = std::filesystem;
using namespace ht::test;

namespace {

#ifndef _WIN32

constexpr int64_t kTimeoutMs = 60000;

// What the files of `tree` take on a tmpfs: whole pages.
uint64_t bytesOf(const Tree& tree) {
  uint64_t n = 0;
  for (const auto& [path, content] : tree) n += (content.size() + 4095) / 4096 * 4096;
  return n;
}

// Writes zeros to `path` until at most `leaveFree` bytes stay free on its volume.
void fillVolume(const std::string& path, uint64_t leaveFree) {
  ht::platform::FileSystem& pfs = ht::platform::realFileSystem();
  auto file = pfs.openWrite(path, 0666);
  ASSERT_TRUE(file) << file.error().text();
  const std::string block(1 << 20, '\0');
  for (;;) {
    auto free = pfs.freeSpace(path);
    ASSERT_TRUE(free) << free.error().text();
    if (*free <= leaveFree) break;
    const uint64_t want = std::min<uint64_t>(block.size(), *free - leaveFree);
    if (!(*file)->write(block.data(), static_cast<size_t>(want))) break;
  }
  (*file)->close();
}

// When the disk fills up.
enum class Fill {
  BeforeTheRun,        // before the run, with room for part of the backup only
  AsTheBackupStarts,   // by the test as soon as the log says the backup begins
  AtTaskkill,          // by the taskkill stand-in: the install meets a full disk
  AtTaskkillRoomLeft,  // the same with 64 KiB left, room for the journal
};

struct Case {
  const char* name;
  Fill fill;
  bool lateFailure;               // the package's last file can't be moved in, so the undo runs
  std::vector<int64_t> statuses;  // the ones the case allows
};

class FullDisk : public ::testing::Test {
 protected:
  void SetUp() override {
    // The tmpfs holds the installation and the updater's working folder: room for both trees
    // twice over (backup, extraction) and the stand-in manager application, a page for every
    // file besides and 24 MiB to spare, so that a run that checks for room first finds enough
    // (until the test fills the disk).
    const uint64_t program = fs::file_size(box.install() / "harlowin.exe");
    const uint64_t entries = old.size() + package.size() + next.size();
    const uint64_t size = 3 * (bytesOf(old) + program) + 2 * bytesOf(package) + 4096 * 2 * entries + (24 << 20);
    fs::remove_all(box.install());
    fs::create_directories(box.install());
    const std::string options = "size=" + std::to_string(size / 1024 + 1) + "k";
    if (::mount("tmpfs", box.install().c_str(), "tmpfs", MS_NOSUID | MS_NODEV, options.c_str()) != 0) {
      GTEST_SKIP() << "can't mount a small tmpfs for the installation (" << std::strerror(errno)
                   << "); the full-disk tests need root";
    }
    mounted = true;
  }

  void TearDown() override {
    if (mounted) ::umount2(box.install().c_str(), MNT_DETACH);
  }

  std::string filler() const { return utf8(box.install() / "update" / "fill.bin"); }

  UpdaterSandbox box;
  // Many small files besides, so that the backup takes a while to fill the disk in.
  const Tree old = [] {
    Tree t = installationTree("v1", 10, 40, 1 << 20);
    for (int i = 0; i < 1000; ++i) t["cache/" + std::to_string(i) + ".txt"] = "cached " + std::to_string(i);
    return t;
  }();
  const Tree package = packageTree(old, "v2", 2, 60);
  const Tree next = packageTree(old, "v3", 3, 20);
  bool mounted = false;
};

TEST_F(FullDisk, EveryRunEndsWholeAndTheNextRunWithRoomInstallsExactly) {
  const Case cases[] = {
      {"full before the run", Fill::BeforeTheRun, false, {2}},
      {"filled as the backup starts", Fill::AsTheBackupStarts, false, {0, 1, 2, 3}},
      {"filled at taskkill: no room for the journal", Fill::AtTaskkill, false, {1}},
      {"filled at taskkill, 64 KiB left", Fill::AtTaskkillRoomLeft, false, {0}},
      {"filled at taskkill, 64 KiB left, a late failure: the undo on a full disk", Fill::AtTaskkillRoomLeft, true, {1}},
  };
  const std::string dir = box.installArg();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case starts from the old installation (the previous case's next run changed it).
    for (const auto& entry : fs::directory_iterator(box.install())) fs::remove_all(entry.path());
    fs::create_directories(box.install() / "update");
    copyProgram(pathFromUtf8(programPath(HT_PROGRAMS_DIR, "harlowin")), box.install() / "harlowin.exe");
    writeTree(box.install(), old);
    Tree first = package;
    if (c.lateFailure) {
      // The package's last file, new in a new folder, meets a disk error as it is moved in.
      first["zz/late.dll"] = "late";
      box.failRenamesOnto(box.install() / "zz" / "late.dll");
    }
    const Snapshot before = snapshot(box.install(), "update");
    const Snapshot installed = applied(before, first);
    const std::string zip = box.package("v2.zip", entriesOf(first));

    ht::platform::ProcessOutcome outcome;
    switch (c.fill) {
      case Fill::BeforeTheRun:
        fillVolume(filler(), bytesOf(old) / 2);
        outcome = box.run({"-zip", zip, "-dir", dir});
        break;
      case Fill::AsTheBackupStarts: {
        auto run = std::async(std::launch::async, [&] { return box.run({"-zip", zip, "-dir", dir}); });
        const fs::path log = box.install() / "update" / "update.log";
        const bool started = waitUntil(
            [&] {
              return run.wait_for(std::chrono::seconds(0)) == std::future_status::ready ||
                     readFile(log).find(fixedStart(msg::kBackup)) != std::string::npos;
            },
            kTimeoutMs);
        const bool running = run.wait_for(std::chrono::seconds(0)) != std::future_status::ready;
        if (started && running) fillVolume(filler(), 0);
        outcome = run.get();
        // How far the backup got: the files it holds whole.
        size_t whole = 0;
        if (fs::exists(box.install() / "update" / "backup")) {
          for (const auto& [path, state] : snapshot(box.install() / "update" / "backup")) {
            const auto b = before.find(path);
            whole += b != before.end() && b->second == state && state.content != "<dir>" ? 1 : 0;
          }
        }
        std::cout << "[ disk     ] " << c.name << ": "
                  << (running ? "filled while the run went on" : "the run had ended") << "; status " << outcome.exitCode
                  << "; " << whole << " of " << old.size() + 1 << " files whole in the backup" << std::endl;
        break;
      }
      case Fill::AtTaskkill:
      case Fill::AtTaskkillRoomLeft:
        writeFile(box.taskkillHook(".fill"), filler() + (c.fill == Fill::AtTaskkill ? " 0" : " 65536"));
        outcome = box.run({"-zip", zip, "-dir", dir});
        break;
    }
    fs::remove(box.taskkillHook(".fill"));
    box.failRenamesOnto({});

    EXPECT_NE(std::find(c.statuses.begin(), c.statuses.end(), outcome.exitCode), c.statuses.end())
        << "status " << outcome.exitCode << ": " << outcome.err;
    const Snapshot now = snapshot(box.install(), "update");
    EXPECT_TRUE(damagedEntries(now, before, installed).empty())
        << ::testing::PrintToString(damagedEntries(now, before, installed));
    if (c.lateFailure) {
      // The install had moved the package's files in before it failed: they are gone from the
      // extraction folder, so the undo had them all to put back.
      EXPECT_FALSE(fs::exists(box.install() / "update" / "unzip" / "data.pak"));
    }
    if (outcome.exitCode == 0) {
      EXPECT_TRUE(now == installed) << differences(now, installed);
    } else if (outcome.exitCode == 1 || outcome.exitCode == 2) {
      EXPECT_TRUE(now == before) << differences(now, before);
    }

    // Room again: the next run (with another package) ends with 0 and exactly the installation
    // the failed run left whole, with that package over it.
    fs::remove(filler());
    const Snapshot base = outcome.exitCode == 0 ? installed : before;
    const auto again = box.run({"-zip", box.package("v3.zip", entriesOf(next)), "-dir", dir});
    EXPECT_EQ(again.exitCode, 0) << again.err;
    const Snapshot after = snapshot(box.install(), "update");
    EXPECT_TRUE(after == applied(base, next)) << differences(after, applied(base, next));
    EXPECT_EQ(lastRunLines(box.log()).back(), logs::succeeded());
  }
}

#else

TEST(FullDisk, FullDiskTestsAreNative) {
  GTEST_SKIP() << "the full-disk tests mount a small tmpfs natively; Wine has no such volume to give";
}

#endif

}  // namespace

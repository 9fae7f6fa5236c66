// The update run with trusted keys, over the in-memory file system: a package it refuses changes
// nothing but the log, and the installed release is recorded with the install and undone with it.
#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "common/paths.h"
#include "faulty_fs.h"
#include "held_file.h"
#include "memory_fs.h"
#include "package_key.h"
#include "signed_package.h"
#include "stepping_clock.h"
#include "temp_dir.h"
#include "update_run.h"
#include "zip_writer.h"

namespace ht::updater {
namespace {

using test::FaultyFileSystem;
using test::FsOp;
using test::MemoryFs;
using test::signedZip;
using test::testKeyText;

const std::string kInstall = "/apps/manager";
const std::string kZip = "/downloads/package.zip";
const std::string kLog = kInstall + "/update/update.log";
const std::string kRecord = kInstall + "/update/installed.release";
const std::string kCopy = kInstall + "/update/package.copy";

// Every file and folder below `dir` with its content ("<dir>" for folders), the log left out.
void collect(MemoryFs& fs, const std::string& dir, std::map<std::string, std::string>& out) {
  auto entries = fs.readDir(dir);
  ASSERT_TRUE(entries) << entries.error().text();
  for (const auto& e : *entries) {
    const std::string path = (dir == "/" ? "" : dir) + "/" + e.name;
    if (path == kLog) continue;
    out[path] = e.isDir ? "<dir>" : fs.content(path);
    if (e.isDir) collect(fs, path, out);
  }
}

std::map<std::string, std::string> everything(MemoryFs& fs) {
  std::map<std::string, std::string> all;
  collect(fs, "/", all);
  return all;
}

std::string package(const std::string& version) {
  return test::makeZip(
             {{.name = "app.exe", .content = "app " + version}, {.name = "data/z.txt", .content = "z " + version}})
      .bytes;
}

class SignedRun : public ::testing::Test {
 protected:
  void SetUp() override {
    // taskkill is looked up on PATH: an empty folder keeps every run from starting a program.
    path_.emplace("PATH", root_.join("nothing-on-path"));
    test::makeDir(root_.join("nothing-on-path"));
    auto trust = trustFromPems({testKeyText("trusted-1.pub.pem"), testKeyText("trusted-2.pub.pem")}, 5);
    ASSERT_TRUE(trust.isOk()) << trust.error().text();
    trust_ = *trust;
    fs_.putFile(kInstall + "/app.exe", "app v1");
    fs_.putFile(kInstall + "/data/z.txt", "z v1");
    fs_.putFile(kLog, "");
    // An earlier run's leftovers, which a refused run must not empty either.
    fs_.putFile(kInstall + "/update/backup/old.txt", "old backup");
    fs_.putFile(kInstall + "/update/unzip/old.txt", "old extraction");
    fs_.makeDirs("/downloads");
  }

  int run(platform::FileSystem& fs) {
    return runUpdater({"updater", "-zip", kZip, "-dir", kInstall}, fs, clock_, trust_);
  }
  std::string log() { return fs_.content(kLog); }

  test::TempDir root_;
  std::optional<test::ScopedEnvironmentVariable> path_;
  // The in-memory file system, as a volume that one flush makes whole when asked.
  class Volume : public MemoryFs {
   public:
    bool syncsWholeVolume(const std::string&) override { return flushesWholeVolume; }
    bool flushesWholeVolume = false;
  };
  Volume fs_;
  test::SteppingClock clock_;
  PackageTrust trust_;
};

TEST_F(SignedRun, ARefusedPackageChangesNothingButTheLog) {
  auto foreign = publicKeyFromPem(testKeyText("foreign.pub.pem"));
  ASSERT_TRUE(foreign.isOk());
  std::string changed = signedZip(package("v2"), "trusted-1", 7);
  changed[40] = static_cast<char>(changed[40] ^ 1);
  const struct {
    const char* name;
    std::string bytes;
    std::string reason;
  } cases[] = {
      {"unsigned", package("v2"), "the package is not signed"},
      {"foreign key", signedZip(package("v2"), "foreign", 7),
       "the package is signed with an unknown key " + keyIdText(*keyIdOf(*foreign))},
      {"changed byte", changed, "the signature does not match the package"},
      {"below the minimum", signedZip(package("v2"), "trusted-1", 4), "release 4 is below the minimum release 5"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs_.putFile(kLog, "");
    fs_.putFile(kZip, c.bytes);
    const auto before = everything(fs_);
    FaultyFileSystem watched(fs_);
    EXPECT_EQ(run(watched), 2) << log();
    EXPECT_EQ(everything(fs_), before);
    // The package was read into its copy, which went again with the refusal.
    EXPECT_EQ(watched.pathsOf(FsOp::CreateNew), std::vector<std::string>{kCopy});
    for (FsOp op : {FsOp::OpenWrite, FsOp::Mkdir, FsOp::RemoveDir, FsOp::Rename, FsOp::Chmod}) {
      EXPECT_EQ(watched.count(op), 0) << test::opWord(op);
    }
    for (const std::string& removed : watched.pathsOf(FsOp::RemoveFile)) EXPECT_EQ(removed, kCopy);
    const std::string lines = log();
    EXPECT_NE(lines.find("level=info msg=\"Success init log file\"\n"), std::string::npos) << lines;
    EXPECT_NE(lines.find("level=error msg=\"package signature: " + c.reason + "\"\n"), std::string::npos) << lines;
    EXPECT_EQ(lines.find("备份目标文件夹"), std::string::npos) << lines;
  }
}

TEST_F(SignedRun, TheReleaseIsRecordedWithTheInstallAndUndoneWithIt) {
  fs_.putFile(kZip, signedZip(package("v7"), "trusted-1", 7));
  ASSERT_EQ(run(fs_), 0) << log();
  EXPECT_EQ(fs_.content(kInstall + "/app.exe"), "app v7");
  EXPECT_EQ(fs_.content(kRecord), "7\n");

  // The install of release 8 fails after the record was moved into place: the undo puts the
  // record of release 7 back with the files of release 7.
  fs_.putFile(kZip, signedZip(package("v8"), "trusted-2", 8));
  FaultyFileSystem failing(fs_);
  failing.failPath(FsOp::Rename, systemJoin(kInstall + "/update/unzip", "data/z.txt"));
  ASSERT_EQ(run(failing), 1) << log();
  EXPECT_EQ(fs_.content(kInstall + "/app.exe"), "app v7");
  EXPECT_EQ(fs_.content(kRecord), "7\n");

  // Older: refused. The same release again: a repair, accepted.
  fs_.putFile(kZip, signedZip(package("v6"), "trusted-1", 6));
  EXPECT_EQ(run(fs_), 2) << log();
  EXPECT_NE(log().find("msg=\"package signature: release 6 is older than the installed release 7\""),
            std::string::npos);
  fs_.putFile(kInstall + "/app.exe", "damaged");
  fs_.putFile(kZip, signedZip(package("v7"), "trusted-2", 7));
  ASSERT_EQ(run(fs_), 0) << log();
  EXPECT_EQ(fs_.content(kInstall + "/app.exe"), "app v7");
  EXPECT_EQ(fs_.content(kRecord), "7\n");
}

TEST_F(SignedRun, APackageCannotShipItsOwnReleaseRecord) {
  const std::string zip =
      test::makeZip({{.name = "app.exe", .content = "app v9"}, {.name = "Update/Installed.Release.", .content = "1\n"}})
          .bytes;
  fs_.putFile(kZip, signedZip(zip, "trusted-1", 9));
  EXPECT_EQ(run(fs_), 2) << log();
  EXPECT_EQ(fs_.content(kInstall + "/app.exe"), "app v1");
  EXPECT_FALSE(fs_.exists(kRecord));
}

// The run reads the package once, into its copy, and from then on only the copy, which is cut and
// gone before the volume is flushed: nothing of it is ever written to the disk for the flush.
TEST_F(SignedRun, ThePackageIsReadOnceAndItsCopyGoesBeforeTheVolumeIsFlushed) {
  fs_.putFile(kZip, signedZip(package("v7"), "trusted-1", 7));
  fs_.flushesWholeVolume = true;
  FaultyFileSystem watched(fs_);
  ASSERT_EQ(run(watched), 0) << log();
  EXPECT_EQ(fs_.content(kInstall + "/app.exe"), "app v7");
  EXPECT_EQ(fs_.content(kInstall + "/data/z.txt"), "z v7");
  EXPECT_FALSE(fs_.exists(kCopy));

  const auto& calls = watched.calls();
  auto first = [&](FsOp op, const std::string& path) {
    return std::find_if(calls.begin(), calls.end(), [&](const auto& c) { return c.op == op && c.path == path; });
  };
  EXPECT_EQ(
      std::count_if(calls.begin(), calls.end(), [](const auto& c) { return c.op == FsOp::Read && c.path == kZip; }), 1);
  const auto madeCopy = first(FsOp::CreateNew, kCopy);
  const auto readPackage = first(FsOp::Read, kZip);
  const auto cut = first(FsOp::Truncate, kCopy);
  const auto removed =
      std::find_if(cut, calls.end(), [](const auto& c) { return c.op == FsOp::RemoveFile && c.path == kCopy; });
  const auto flushed = first(FsOp::Sync, kInstall + "/update/unzip");
  const auto journal = first(FsOp::OpenWrite, kInstall + "/update/install.journal.tmp");
  ASSERT_NE(flushed, calls.end());
  EXPECT_LT(madeCopy, readPackage);
  EXPECT_LT(cut, removed);
  EXPECT_LT(removed, flushed);
  EXPECT_LT(flushed, journal);
  EXPECT_EQ(first(FsOp::Sync, kCopy), calls.end());
}

TEST_F(SignedRun, NoRoomForTheCopyOrAFullDiskWhileCopyingIsTheRoomCheckRefusal) {
  const std::string bytes = signedZip(package("v7"), "trusted-1", 7);
  fs_.putFile(kZip, bytes);
  const auto before = everything(fs_);
  // The copy's room: its bytes, one entry's and the margin.
  auto refusal = [&](uint64_t free) {
    return "level=error msg=\"not enough free space for the update: needs " +
           std::to_string(bytes.size() + 4096 + (16 << 20)) + " bytes, " + std::to_string(free) +
           " are free on the volume of " + kInstall + "\"\n";
  };

  fs_.setFreeSpace(16 << 20);
  FaultyFileSystem small(fs_);
  EXPECT_EQ(run(small), 2) << log();
  EXPECT_EQ(small.count(FsOp::CreateNew), 0);
  EXPECT_NE(log().find(refusal(16 << 20)), std::string::npos) << log();
  EXPECT_EQ(everything(fs_), before);

  fs_.putFile(kLog, "");
  fs_.setFreeSpace(1ull << 30);
  FaultyFileSystem full(fs_);
  full.failPath(FsOp::Write, kCopy, ErrorKind::NoSpace);
  EXPECT_EQ(run(full), 2) << log();
  EXPECT_EQ(full.pathsOf(FsOp::CreateNew), std::vector<std::string>{kCopy});
  EXPECT_NE(log().find(refusal(1ull << 30)), std::string::npos) << log();
  EXPECT_EQ(log().find("备份目标文件夹"), std::string::npos) << log();
  EXPECT_EQ(everything(fs_), before);
}

// A copy that a killed run left, whatever it is now, goes as it is and a new one is made.
TEST_F(SignedRun, WhatAKilledRunLeftAtTheCopysNameIsReplaced) {
  for (const bool folder : {false, true}) {
    SCOPED_TRACE(folder ? "a folder" : "a read-only file");
    if (folder) {
      fs_.putFile(kCopy + "/x", "left");
    } else {
      fs_.putFile(kCopy, "left", true);
    }
    fs_.putFile(kZip, signedZip(package(folder ? "v8" : "v7"), "trusted-1", folder ? 8 : 7));
    ASSERT_EQ(run(fs_), 0) << log();
    EXPECT_EQ(fs_.content(kInstall + "/app.exe"), folder ? "app v8" : "app v7");
    EXPECT_FALSE(fs_.exists(kCopy));
  }
}

// Without keys the run is as it always was: signed and unsigned packages install, no record.
TEST_F(SignedRun, WithoutKeysEveryPackageInstalls) {
  trust_ = PackageTrust{};
  fs_.putFile(kZip, package("v2"));
  ASSERT_EQ(run(fs_), 0) << log();
  EXPECT_EQ(fs_.content(kInstall + "/app.exe"), "app v2");
  fs_.putFile(kZip, signedZip(package("v3"), "foreign", 1));
  ASSERT_EQ(run(fs_), 0) << log();
  EXPECT_EQ(fs_.content(kInstall + "/app.exe"), "app v3");
  EXPECT_FALSE(fs_.exists(kRecord));
}

}  // namespace
}  // namespace ht::updater

// What the room check counts: the installation's files as the backup copies them, and the
// package's declared content.
#include "room.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <string>
#include <system_error>

#include "copy_tree.h"
#include "delta_package.h"
#include "faulty_fs.h"
#include "held_file.h"
#include "memory_fs.h"
#include "platform/clock.h"
#include "stepping_clock.h"
#include "temp_dir.h"
#include "windows_sized_stack.h"
#include "zip_writer.h"

namespace ht::updater {
namespace {

using test::MemoryFs;

TEST(InstallationFootprint, CountsWhatTheBackupCopies) {
  MemoryFs fs(/*ignoreCase=*/true);
  fs.putFile("C:\\app\\a.bin", std::string(1000, 'a'));
  fs.putFile("C:\\app\\empty.txt", "");
  fs.putFile("C:\\app\\sub\\update\\b.bin", std::string(300, 'b'));  // not the working folder
  fs.putFile("C:\\app\\update2\\c.bin", std::string(20, 'c'));
  fs.putFile("C:\\app\\Update\\unzip\\left.bin", std::string(5000, 'x'));  // the working folder
  const Footprint got = installationFootprint(fs, "C:\\app", "update");
  EXPECT_EQ(got.bytes, 1320u);
  EXPECT_EQ(got.entries, 7u) << "a.bin, empty.txt, sub, sub/update, b.bin, update2, c.bin";

  EXPECT_EQ(installationFootprint(fs, "C:\\missing", "update").entries, 0u);
}

// A tree as deep as a Windows path allows, walked on the stack Windows gives a program.
TEST(InstallationFootprint, WalksTheDeepestTreeWithoutRunningOutOfStack) {
  MemoryFs fs;
  constexpr int kDepth = 16000;
  std::string deep = "C:\\app";
  for (int i = 0; i < kDepth; ++i) deep += "\\d";
  fs.putFile(deep + "\\bottom.txt", "at the bottom");
  Footprint got;
  test::onWindowsSizedStack([&] { got = installationFootprint(fs, "C:\\app", "update"); });
  EXPECT_EQ(got.entries, static_cast<uint64_t>(kDepth) + 1);
  EXPECT_EQ(got.bytes, 13u);
}

// On a real file system, the room is for what the backup will hold: a link to a folder outside
// counts as that folder, once however many links lead there; a link to an ancestor, or to the
// working folder, adds nothing; a link to a file counts with its target's size (the backup
// copies its content).
TEST(InstallationFootprint, LinkedFoldersCountAsTheBackupHoldsThem) {
  namespace stdfs = std::filesystem;
  test::TempDir root;
  test::makeDir(root.join("app"));
  test::makeDir(root.join("app/update"));
  test::makeDir(root.join("elsewhere"));
  test::writeFile(root.join("app/a.bin"), std::string(10, 'a'));
  test::writeFile(root.join("app/update/left.bin"), std::string(7000, 'u'));
  test::writeFile(root.join("elsewhere/big.bin"), std::string(1000, 'b'));
  test::writeFile(root.join("target.bin"), std::string(500, 't'));
  std::error_code failed;
  stdfs::create_directory_symlink(root.join("elsewhere"), root.join("app/folder-link"), failed);
  if (!failed) stdfs::create_directory_symlink(root.join("elsewhere"), root.join("app/second-link"), failed);
  if (!failed) stdfs::create_directory_symlink(root.join("app"), root.join("app/ancestor-link"), failed);
  if (!failed) stdfs::create_directory_symlink(root.join("app/update"), root.join("app/work-link"), failed);
  if (!failed) stdfs::create_symlink(root.join("target.bin"), root.join("app/file-link"), failed);
  if (failed) {
    GTEST_SKIP() << "this system can't make symbolic links here: " << failed.message();
  }
  const Footprint got = installationFootprint(platform::realFileSystem(), root.join("app"), "update");
  EXPECT_EQ(got.bytes, 1510u) << "a.bin, big.bin once, target.bin";
  EXPECT_EQ(got.entries, 4u) << "a.bin, file-link, folder-link, folder-link/big.bin";

  // What the backup holds of it.
  ASSERT_TRUE(CopyFolder(platform::realFileSystem(), root.join("app"), root.join("backup"),
                         {.strict = true, .except = "update"}));
  uint64_t bytes = 0;
  uint64_t entries = 0;
  for (const auto& held : stdfs::recursive_directory_iterator(root.join("backup"))) {
    ++entries;
    if (held.is_regular_file()) bytes += held.file_size();
  }
  EXPECT_EQ(bytes, got.bytes);
  EXPECT_EQ(entries, got.entries);
}

TEST(PackageFootprint, SumsTheDeclaredSizesOrSaysItCannot) {
  MemoryFs fs;
  fs.putFile("/p.zip", test::makeZip({{.name = "a/", .externalAttrs = test::unixAttrs(040755)},
                                      {.name = "a/b.txt", .content = std::string(3000, 'b')},
                                      {.name = "c.txt", .content = "c", .uncompressedSize = 70000}})
                           .bytes);
  const auto got = packageFootprint(fs, "/p.zip");
  ASSERT_TRUE(got);
  EXPECT_EQ(got->bytes, 73000u);
  EXPECT_EQ(got->entries, 3u);

  fs.putFile("/bad.zip", "not a zip");
  EXPECT_FALSE(packageFootprint(fs, "/bad.zip"));
  EXPECT_FALSE(packageFootprint(fs, "/missing.zip"));
}

// A delta's patch entry counts as the file it makes, whose size its frame declares.
TEST(PackageFootprint, CountsAPatchAtTheSizeOfTheFileItMakes) {
  const std::string base(200000, 'o');
  std::string target = base;
  target[1000] = 'n';
  const test::EntryToWrite patch = test::patchEntry("big.bin", base, target);
  ASSERT_LT(patch.content.size(), 1000u);
  MemoryFs fs;
  fs.putFile("/p.zip", test::makeZip({patch, {.name = "c.txt", .content = "c"}}).bytes);
  const auto got = packageFootprint(fs, "/p.zip");
  ASSERT_TRUE(got);
  EXPECT_EQ(got->bytes, target.size() + 1);
  EXPECT_EQ(got->entries, 2u);
}

}  // namespace
}  // namespace ht::updater

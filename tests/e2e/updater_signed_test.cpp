// The updater built with trusted keys (the test build `updater_signed`: the throwaway keys
// trusted-1 and trusted-2, minimum release 5), run as the manager application runs it.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "common/paths.h"
#include "expected_log.h"
#include "install_trees.h"
#include "package_key.h"
#include "platform/crypto.h"
#include "platform/fs.h"
#include "signature_block.h"
#include "signed_package.h"
#include "updater_fixture.h"

namespace fs = std::filesystem;
using namespace ht::test;
using ht::test::EntryToWrite;

namespace {

std::string zipOf(const std::string& version) {
  return ht::test::makeZip({{.name = "app.txt", .content = "app " + version},
                            {.name = "lib/core.dll", .content = "core " + version, .method = 0}})
      .bytes;
}

class SignedUpdater : public ::testing::Test {
 protected:
  void SetUp() override {
    writeFile(box.install() / "app.txt", "app v1");
    fs::create_directories(box.install() / "lib");
    writeFile(box.install() / "lib" / "core.dll", "core v1");
    writeFile(box.install() / "update" / "update.log", "");
  }
  ht::platform::ProcessOutcome run(const std::string& name, const std::string& bytes) {
    const std::string zip = box.packageBytes(name, bytes);
    return box.runProgram(HT_SIGNED_UPDATER_EXE, {"-zip", zip, "-dir", box.installArg()},
                          box.pathWithStandInTaskkill());
  }
  // The installation folder with the working folder, its log left out.
  Snapshot everything() {
    Snapshot s = snapshot(box.install());
    s.erase("update/update.log");
    return s;
  }

  UpdaterSandbox box;
};

TEST_F(SignedUpdater, InstallsPackagesSignedByEitherTrustedKeyAndRecordsTheRelease) {
  auto first = run("v7.zip", signedZip(zipOf("v7"), "trusted-1", 7));
  ASSERT_EQ(first.exitCode, 0) << first.err;
  EXPECT_EQ(readFile(box.install() / "app.txt"), "app v7");
  EXPECT_EQ(readFile(box.install() / "update" / "installed.release"), "7\n");
  auto second = run("v9.zip", signedZip(zipOf("v9"), "trusted-2", 9));
  ASSERT_EQ(second.exitCode, 0) << second.err;
  EXPECT_EQ(readFile(box.install() / "lib" / "core.dll"), "core v9");
  EXPECT_EQ(readFile(box.install() / "update" / "installed.release"), "9\n");
  EXPECT_FALSE(fs::exists(box.install() / "update" / "unzip"));
  EXPECT_FALSE(fs::exists(box.install() / "update" / "backup"));
}

// Every refusal: status 2, its reason on standard error and in the log, nothing else changed,
// and taskkill never run.
TEST_F(SignedUpdater, RefusesEveryPackageThatIsNotExactlyWhatATrustedKeySigned) {
  // An earlier run's leftovers, which a refused run must not empty either.
  writeFile(box.install() / "update" / "backup" / "old.txt", "old backup");
  writeFile(box.install() / "update" / "unzip" / "old.txt", "old extraction");
  auto firstRun = run("v7.zip", signedZip(zipOf("v7"), "trusted-1", 7));
  ASSERT_EQ(firstRun.exitCode, 0) << firstRun.err;
  writeFile(box.install() / "update" / "backup" / "old.txt", "old backup");

  const std::string good = signedZip(zipOf("v8"), "trusted-1", 8);
  const std::string other = signedZip(zipOf("v9"), "trusted-1", 8);
  // The signature's other encoding, s replaced by n - s: valid ECDSA, and refused all the same.
  ht::platform::P256Signature signature{};
  std::copy_n(good.end() - 64, 64, signature.begin());
  const ht::platform::P256Signature twin = ht::platform::withOtherS(signature);
  const std::string otherEncoding = good.substr(0, good.size() - 64) + std::string(twin.begin(), twin.end());
  std::string malformed = good;
  malformed[malformed.size() - ht::updater::kBlockSize - 2] = 87;
  auto foreign = ht::updater::publicKeyFromPem(testKeyText("foreign.pub.pem"));
  ASSERT_TRUE(foreign.isOk());
  const std::string foreignId = ht::updater::keyIdText(*ht::updater::keyIdOf(*foreign));
  const std::string bad = "the signature does not match the package";
  struct Case {
    std::string name;
    std::string bytes;
    std::string reason;
  };
  std::vector<Case> cases = {
      {"unsigned", zipOf("v8"), "the package is not signed"},
      {"foreign key", signedZip(zipOf("v8"), "foreign", 8), "the package is signed with an unknown key " + foreignId},
      {"malformed block", malformed, "the signature block is malformed"},
      {"cut", good.substr(0, good.size() - 30), "the package is not signed"},
      {"appended", good + "tail", "the package is not signed"},
      {"another package's block", good.substr(0, good.size() - 64) + other.substr(other.size() - 64), bad},
      {"the other encoding of s", otherEncoding, bad},
      {"older release", signedZip(zipOf("v6"), "trusted-2", 6), "release 6 is older than the installed release 7"},
  };
  // A sample of single-byte changes through the whole file (every byte: the unit tests).
  for (size_t at :
       {size_t{0}, size_t{14}, size_t{40}, good.size() / 2, good.size() - 100, good.size() - 60, good.size() - 1}) {
    std::string changed = good;
    changed[at] = static_cast<char>(changed[at] ^ 0x20);
    cases.push_back({"byte " + std::to_string(at), changed, bad});
  }
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    writeFile(box.taskkillHook(".ran"), "");
    writeFile(box.install() / "update" / "update.log", "");
    const Snapshot before = everything();
    const auto outcome = run("refused.zip", c.bytes);
    EXPECT_EQ(outcome.exitCode, 2);
    EXPECT_EQ(outcome.err, "package signature: " + c.reason + "\n");
    const Snapshot after = everything();
    EXPECT_EQ(after, before) << describe(after);
    EXPECT_EQ(readFile(box.taskkillHook(".ran")), "") << "taskkill was run";
    EXPECT_EQ(box.log(),
              (std::vector<std::string>{logs::opened(), logLine("error", "package signature: " + c.reason)}));
  }
}

TEST_F(SignedUpdater, TheSameReleaseRepairsAndTheMinimumHoldsWithoutARecord) {
  auto below = run("v4.zip", signedZip(zipOf("v4"), "trusted-1", 4));
  EXPECT_EQ(below.exitCode, 2);
  EXPECT_EQ(below.err, "package signature: release 4 is below the minimum release 5\n");
  EXPECT_EQ(readFile(box.install() / "app.txt"), "app v1");
  auto atMinimum = run("v5.zip", signedZip(zipOf("v5"), "trusted-1", 5));
  ASSERT_EQ(atMinimum.exitCode, 0) << atMinimum.err;
  writeFile(box.install() / "app.txt", "damaged");
  auto repair = run("v5b.zip", signedZip(zipOf("v5"), "trusted-2", 5));
  ASSERT_EQ(repair.exitCode, 0) << repair.err;
  EXPECT_EQ(readFile(box.install() / "app.txt"), "app v5");
  // Deleting the record does not open the way below the minimum.
  fs::remove(box.install() / "update" / "installed.release");
  auto again = run("v4.zip", signedZip(zipOf("v4"), "trusted-1", 4));
  EXPECT_EQ(again.exitCode, 2);
}

// A record saved by a Windows editor (CR LF) still holds its number; a record that holds anything
// else blocks every update, and the refusal says what it holds and what ends the block.
TEST_F(SignedUpdater, ARecordWithACrLfCountsAndADamagedOneSaysWhatToDo) {
  const fs::path record = box.install() / "update" / "installed.release";
  writeFile(record, "7\r\n");
  auto older = run("v6.zip", signedZip(zipOf("v6"), "trusted-1", 6));
  EXPECT_EQ(older.exitCode, 2);
  EXPECT_EQ(older.err, "package signature: release 6 is older than the installed release 7\n");
  auto same = run("v7.zip", signedZip(zipOf("v7"), "trusted-1", 7));
  ASSERT_EQ(same.exitCode, 0) << same.err;
  EXPECT_EQ(readFile(record), "7\n");

  writeFile(record, std::string("7\0\n", 3));
  writeFile(box.install() / "update" / "update.log", "");
  const std::string reason = "package signature: the installed release record " +
                             ht::slashJoin({box.installArg(), "update", "installed.release"}) +
                             " is unreadable: it holds \"7\\x00\\n\", not a release number in decimal digits and a "
                             "line break; every update is refused until the file is deleted (the built-in minimum "
                             "release 5 then holds) or the maker's repair package writes it anew";
  auto blocked = run("v8.zip", signedZip(zipOf("v8"), "trusted-1", 8));
  EXPECT_EQ(blocked.exitCode, 2);
  EXPECT_EQ(blocked.err, reason + "\n");
  EXPECT_EQ(box.log(), (std::vector<std::string>{logs::opened(), logLine("error", reason)}));
  EXPECT_EQ(readFile(box.install() / "app.txt"), "app v7");

  // What the text says: without the file the minimum holds, and the update goes through.
  fs::remove(record);
  auto below = run("v4.zip", signedZip(zipOf("v4"), "trusted-1", 4));
  EXPECT_EQ(below.exitCode, 2);
  auto after = run("v8.zip", signedZip(zipOf("v8"), "trusted-1", 8));
  ASSERT_EQ(after.exitCode, 0) << after.err;
  EXPECT_EQ(readFile(box.install() / "app.txt"), "app v8");
  EXPECT_EQ(readFile(record), "8\n");
}

// The release is stored in the signature block, right after an end record: a release whose
// bytes are an end record's signature ("PK\5\6") puts a second one there. Signed until that one
// would fit where it stands (its comment length, from the signature's bytes, within the file),
// as the record that a search from the end takes first; the run reads the verified one.
TEST_F(SignedUpdater, AReleaseThatReadsAsAnEndRecordInstallsExactly) {
  constexpr uint64_t kRelease = 0x06054b50;
  std::string bytes;
  for (int attempt = 0; attempt < 200000 && bytes.empty(); ++attempt) {
    std::string candidate = signedZip(zipOf("v8"), "trusted-1", kRelease);
    const size_t fake = candidate.size() - ht::updater::kBlockSize + 16;
    ASSERT_EQ(candidate.compare(fake, 4, "PK\x05\x06"), 0);
    const size_t comment =
        static_cast<uint8_t>(candidate[fake + 20]) | (static_cast<uint8_t>(candidate[fake + 21]) << 8);
    if (fake + ht::updater::kEndRecordSize + comment <= candidate.size()) bytes = std::move(candidate);
  }
  ASSERT_FALSE(bytes.empty()) << "no signature gave a second end record that fits";
  const Snapshot before = everything();
  auto outcome = run("v8.zip", bytes);
  ASSERT_EQ(outcome.exitCode, 0) << outcome.err;
  Snapshot expected = before;
  expected["app.txt"] = {"app v8"};
  expected["lib/core.dll"] = {"core v8"};
  expected["update/installed.release"] = {std::to_string(kRelease) + "\n"};
  EXPECT_EQ(everything(), expected) << describe(everything());
}

// A link planted where the run makes its copy (or a copy a killed run left) goes as a link: the
// file it leads to is never written through, and the update installs.
TEST_F(SignedUpdater, ALinkAtTheCopysNameIsReplacedNeverWrittenThrough) {
#ifdef _WIN32
  GTEST_SKIP() << "Wine 8 makes no Windows link (CreateSymbolicLinkW makes nothing), and a Unix link to a file is the "
                  "file itself to it: its deletion deletes what it leads to";
#endif
  writeFile(box.root() / "victim.txt", "precious");
  if (auto why = makeSymbolicLink(box.root() / "victim.txt", box.install() / "update" / "package.copy")) {
    GTEST_SKIP() << "no symbolic link: " << *why;
  }
  auto outcome = run("v8.zip", signedZip(zipOf("v8"), "trusted-1", 8));
  ASSERT_EQ(outcome.exitCode, 0) << outcome.err;
  EXPECT_EQ(readFile(box.install() / "app.txt"), "app v8");
  EXPECT_EQ(readFile(box.root() / "victim.txt"), "precious");
  EXPECT_FALSE(fs::exists(fs::symlink_status(box.install() / "update" / "package.copy")));
}

// A refused package leaves nothing of the installation path that the run made for its lock.
TEST_F(SignedUpdater, ARefusedPackageLeavesNoFolderTheRunMade) {
  const fs::path missing = box.root() / "new" / "apps" / "manager";
  const std::string zip = box.packageBytes("unsigned.zip", zipOf("v8"));
  auto outcome = box.runProgram(HT_SIGNED_UPDATER_EXE, {"-zip", zip, "-dir", utf8(missing)});
  EXPECT_EQ(outcome.exitCode, 2);
  // With no working folder to log in, the log's lines come first on standard error.
  EXPECT_TRUE(outcome.err.ends_with("\npackage signature: the package is not signed\n")) << outcome.err;
  EXPECT_FALSE(fs::exists(box.root() / "new"));
}

// The updater without keys (the program as built by default) installs any package as before.
TEST_F(SignedUpdater, ABuildWithoutKeysInstallsSignedAndUnsignedPackages) {
  const std::string unsignedZip = box.packageBytes("plain.zip", zipOf("v2"));
  auto plain = box.run({"-zip", unsignedZip, "-dir", box.installArg()});
  ASSERT_EQ(plain.exitCode, 0) << plain.err;
  EXPECT_EQ(readFile(box.install() / "app.txt"), "app v2");
  const std::string signedPackage = box.packageBytes("signed.zip", signedZip(zipOf("v3"), "foreign", 1));
  auto withBlock = box.run({"-zip", signedPackage, "-dir", box.installArg()});
  ASSERT_EQ(withBlock.exitCode, 0) << withBlock.err;
  EXPECT_EQ(readFile(box.install() / "app.txt"), "app v3");
  EXPECT_FALSE(fs::exists(box.install() / "update" / "installed.release"));
}

// While the run reads the package into its copy, no one may open the package for writing: the
// handle shares read only (and the copy's keeps writers out of the copy until the extraction
// has read it).
TEST_F(SignedUpdater, APackageCannotBeOpenedForWritingWhileTheRunReadsIt) {
#ifndef _WIN32
  GTEST_SKIP() << "the POSIX stand-in can't deny writers (its locks are advisory)";
#else
  // Stored, so that the package itself is large enough that reading it takes a while.
  const std::string bytes =
      signedZip(ht::test::makeZip({{.name = "big.bin", .content = std::string(96 << 20, 'b'), .method = 0},
                                   {.name = "app.txt", .content = "app v8"}})
                    .bytes,
                "trusted-1", 8);
  const std::string zip = box.packageBytes("big.zip", bytes);
  std::atomic<bool> done{false};
  std::atomic<int> refused{0};
  std::atomic<int> opened{0};
  std::thread writer([&] {
    // Not before the run has opened the package: a writer that holds it at that moment makes the
    // run refuse it (the other half of the same rule). The open follows the log's first line.
    const fs::path log = box.install() / "update" / "update.log";
    while (!done && readFile(log).find(fixedStart(msg::kLogOpened)) == std::string::npos) {
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    while (!done) {
      auto file = ht::platform::realFileSystem().openAppend(zip);
      if (file) {
        ++opened;
      } else if (file.error().kind() == ht::ErrorKind::Busy) {
        ++refused;
      }
    }
  });
  const auto outcome = box.runProgram(HT_SIGNED_UPDATER_EXE, {"-zip", zip, "-dir", box.installArg()});
  done = true;
  writer.join();
  ASSERT_EQ(outcome.exitCode, 0) << outcome.err;
  EXPECT_EQ(readFile(box.install() / "app.txt"), "app v8");
  EXPECT_GT(refused.load(), 0) << "no open for writing met a sharing violation";
  EXPECT_EQ(readFile(fs::path(ht::test::pathFromUtf8(zip))), bytes);
#endif
}

}  // namespace

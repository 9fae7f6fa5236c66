// packsign run as a maker runs it: what it signs installs, it says what it signed, and it never
// destroys its key or a file it was pointed at.
#include <gtest/gtest.h>

#include <filesystem>
#include <set>
#include <string>
#include <vector>

#include "install_trees.h"
#include "package_check.h"
#include "package_key.h"
#include "platform/crypto.h"
#include "platform/fs.h"
#include "signature_block.h"
#include "signed_package.h"
#include "updater_fixture.h"

namespace fs = std::filesystem;
using namespace ht::test;

namespace {

std::string sha256Hex(const std::string& bytes) {
  auto hash = ht::platform::newSha256();
  EXPECT_TRUE(hash.isOk());
  if (!hash) return "";
  (*hash)->update(bytes.data(), bytes.size());
  auto digest = (*hash)->finish();
  EXPECT_TRUE(digest.isOk());
  if (!digest) return "";
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string hex;
  for (uint8_t b : *digest) {
    hex += kDigits[b >> 4];
    hex += kDigits[b & 15];
  }
  return hex;
}

// The release the updater would read from the package at `path`, or why it would refuse it.
std::string verdict(const fs::path& path) {
  auto trust = ht::updater::trustFromPems({testKeyText("trusted-1.pub.pem")}, 0);
  EXPECT_TRUE(trust.isOk());
  auto file = ht::platform::realFileSystem().openRead(utf8(path));
  if (!file) return file.error().text();
  auto release = ht::updater::verifiedRelease(**file, *trust);
  return release ? "release " + std::to_string(*release) : release.error().text();
}

std::set<std::string> namesIn(const fs::path& dir) {
  std::set<std::string> names;
  for (const auto& entry : fs::directory_iterator(dir)) names.insert(utf8(entry.path().filename()));
  return names;
}

class PacksignTool : public ::testing::Test {
 protected:
  void SetUp() override {
    fs::create_directories(folder());
    // A copy of a test key: a test that went wrong must not damage the build's own.
    copyProgram(pathFromUtf8(std::string(HT_TEST_KEYS_DIR) + "/trusted-1.pem"), key());
  }
  fs::path folder() const { return box.root() / "maker"; }
  fs::path key() const { return folder() / "maker.pem"; }
  std::string plain(const std::string& version) {
    return box.package(version + ".zip", {{.name = "app.txt", .content = "app " + version}});
  }
  ht::platform::ProcessOutcome sign(const std::string& release, const std::string& in, const fs::path& out) {
    return box.runProgram(HT_PACKSIGN_EXE, {"-key", utf8(key()), "-release", release, "-in", in, "-out", utf8(out)});
  }

  UpdaterSandbox box;
};

TEST_F(PacksignTool, SaysWhatItSignedAndTheUpdaterInstallsIt) {
  writeFile(box.install() / "app.txt", "app v1");
  writeFile(box.install() / "update" / "update.log", "");
  const fs::path out = folder() / "signed.zip";
  const auto signing = sign("8", plain("v8"), out);
  ASSERT_EQ(signing.exitCode, 0) << signing.err;
  auto publicKey = ht::updater::publicKeyFromPem(testKeyText("trusted-1.pub.pem"));
  ASSERT_TRUE(publicKey.isOk());
  const std::string keyId = ht::updater::keyIdText(*ht::updater::keyIdOf(*publicKey));
  EXPECT_EQ(signing.out, "signed: key " + keyId + ", release 8, sha256 " + sha256Hex(readFile(out)) + "\n");
  EXPECT_EQ(signing.err, "");
  EXPECT_EQ(namesIn(folder()), (std::set<std::string>{"maker.pem", "signed.zip"}));

  const auto installed = box.runProgram(HT_SIGNED_UPDATER_EXE, {"-zip", utf8(out), "-dir", box.installArg()},
                                        box.pathWithStandInTaskkill());
  ASSERT_EQ(installed.exitCode, 0) << installed.err;
  EXPECT_EQ(readFile(box.install() / "app.txt"), "app v8");
}

TEST_F(PacksignTool, NeverDestroysItsKeyOrTheOutputItReplaces) {
  const std::string keyText = readFile(key());
  const auto ontoKey = sign("8", plain("v8"), key());
  EXPECT_EQ(ontoKey.exitCode, 1);
  EXPECT_EQ(ontoKey.err, "packsign: -out names the signing key's file: " + utf8(key()) + "\n");
  EXPECT_EQ(readFile(key()), keyText);

  const fs::path out = folder() / "signed.zip";
  ASSERT_EQ(sign("7", plain("v7"), out).exitCode, 0);
  const std::string before = readFile(out);
  const std::string damaged =
      box.package("damaged.zip", {{.name = "app.txt", .content = std::string(5000, 'x'), .flipCrc = true}});
  const auto refused = sign("8", damaged, out);
  EXPECT_EQ(refused.exitCode, 1);
  EXPECT_EQ(refused.err, "packsign: " + damaged + ": the updater would refuse this package: zip: checksum error\n");
  EXPECT_EQ(refused.out, "");
  EXPECT_EQ(readFile(out), before);

  // A folder in the output's place is never replaced; the new file beside it goes again.
  const fs::path taken = folder() / "taken.zip";
  fs::create_directories(taken / "inside");
  EXPECT_EQ(sign("8", plain("v8"), taken).exitCode, 1);
  EXPECT_TRUE(fs::is_directory(taken / "inside"));
  EXPECT_EQ(namesIn(folder()), (std::set<std::string>{"maker.pem", "signed.zip", "taken.zip"}));
}

// An output that is a symbolic link is replaced by the signed package; what it led to stays.
TEST_F(PacksignTool, ReplacesALinkAsOutputAndNeverWritesThroughIt) {
  const fs::path elsewhere = box.root() / "elsewhere.txt";
  writeFile(elsewhere, "a file of someone else's");
  const fs::path out = folder() / "signed.zip";
  if (auto why = makeSymbolicLink(elsewhere, out)) GTEST_SKIP() << *why;
  const auto signing = sign("8", plain("v8"), out);
  ASSERT_EQ(signing.exitCode, 0) << signing.err;
  EXPECT_EQ(readFile(elsewhere), "a file of someone else's");
  EXPECT_EQ(verdict(out), "release 8");
#ifndef _WIN32
  EXPECT_FALSE(fs::is_symlink(out));
#endif
}

}  // namespace

// htpack keygen run as a maker runs it: the key pair it writes signs with htpack sign and
// verifies with htpack verify, openssl reads both files, the private one is its owner's alone,
// and nothing is ever overwritten.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "package_key.h"
#include "updater_fixture.h"
#include "zip_writer.h"

#ifndef _WIN32
#include <sys/stat.h>
#endif

namespace fs = std::filesystem;
using namespace ht::test;

namespace {

class HtpackKeygen : public ::testing::Test {
 protected:
  void SetUp() override { fs::create_directories(folder()); }
  fs::path folder() const { return box.root() / "maker"; }
  std::string name(const std::string& base) const { return utf8(folder() / base); }
  ht::platform::ProcessOutcome htpack(const std::vector<std::string>& args) const {
    return box.runProgram(HT_HTPACK_EXE, args);
  }
  // The key id of a public key file, as packsign and verify print it.
  static std::string keyIdOf(const std::string& publicKeyFile) {
    auto key = ht::updater::publicKeyFromPem(readFile(pathFromUtf8(publicKeyFile)));
    EXPECT_TRUE(key.isOk()) << publicKeyFile;
    if (!key) return "<no key>";
    auto id = ht::updater::keyIdOf(*key);
    return id ? ht::updater::keyIdText(*id) : "<no id>";
  }

  UpdaterSandbox box;
};

TEST_F(HtpackKeygen, MakesAKeyPairThatSignsAndVerifies) {
  const std::string maker = name("maker");
  const auto made = htpack({"keygen", "-out", maker});
  ASSERT_EQ(made.exitCode, 0) << made.err;
  EXPECT_EQ(made.err, "");
  const std::string id = keyIdOf(maker + ".pub.pem");
  EXPECT_EQ(id.size(), 16u);
  EXPECT_EQ(made.out, "key id " + id + "\nprivate key: " + maker + ".pem\npublic key: " + maker + ".pub.pem\n");
  EXPECT_EQ(readFile(pathFromUtf8(maker + ".pem")).rfind("-----BEGIN PRIVATE KEY-----\n", 0), 0u);
  EXPECT_EQ(readFile(pathFromUtf8(maker + ".pub.pem")).rfind("-----BEGIN PUBLIC KEY-----\n", 0), 0u);
  EXPECT_EQ(std::distance(fs::directory_iterator(folder()), fs::directory_iterator()), 2)
      << "no temporary file is left";

  const std::string in = box.package("plain.zip", {{.name = "app.txt", .content = "app v3", .method = 0}});
  const std::string out = name("signed.zip");
  const auto signing = htpack({"sign", "-key", maker + ".pem", "-release", "3", "-in", in, "-out", out});
  ASSERT_EQ(signing.exitCode, 0) << signing.err;
  EXPECT_EQ(signing.out.rfind("signed: key " + id + ", release 3, sha256 ", 0), 0u) << signing.out;
  const auto verified = htpack({"verify", "-in", out, "-keys", maker + ".pub.pem"});
  EXPECT_EQ(verified.exitCode, 0) << verified.err;
  EXPECT_EQ(verified.out, "verified: 1 files, 6 bytes; signed by key " + id + ", release 3\n");
}

TEST_F(HtpackKeygen, TwoRunsMakeTwoKeys) {
  ASSERT_EQ(htpack({"keygen", "-out", name("one")}).exitCode, 0);
  ASSERT_EQ(htpack({"keygen", "-out", name("two")}).exitCode, 0);
  EXPECT_NE(keyIdOf(name("one.pub.pem")), keyIdOf(name("two.pub.pem")));
  EXPECT_NE(readFile(folder() / "one.pem"), readFile(folder() / "two.pem"));
}

// A second run to the same name, or to a name with only one of the two files, writes nothing.
TEST_F(HtpackKeygen, NeverOverwritesAKeyFile) {
  const std::string maker = name("maker");
  ASSERT_EQ(htpack({"keygen", "-out", maker}).exitCode, 0);
  const std::string privateKey = readFile(pathFromUtf8(maker + ".pem"));
  const std::string publicKey = readFile(pathFromUtf8(maker + ".pub.pem"));
  const auto again = htpack({"keygen", "-out", maker});
  EXPECT_EQ(again.exitCode, 1);
  EXPECT_EQ(again.out, "");
  EXPECT_EQ(again.err, "htpack: " + maker + ".pem already exists\n");
  EXPECT_EQ(readFile(pathFromUtf8(maker + ".pem")), privateKey);
  EXPECT_EQ(readFile(pathFromUtf8(maker + ".pub.pem")), publicKey);

  fs::copy_file(folder() / "maker.pub.pem", folder() / "half.pub.pem");
  const auto half = htpack({"keygen", "-out", name("half")});
  EXPECT_EQ(half.exitCode, 1);
  EXPECT_EQ(half.err, "htpack: " + name("half") + ".pub.pem already exists\n");
  EXPECT_FALSE(fs::exists(folder() / "half.pem"));
  EXPECT_EQ(readFile(folder() / "half.pub.pem"), publicKey);
  EXPECT_EQ(std::distance(fs::directory_iterator(folder()), fs::directory_iterator()), 3);
}

TEST_F(HtpackKeygen, HelpAndOptionErrors) {
  const auto help = htpack({"keygen", "-h"});
  EXPECT_EQ(help.exitCode, 0);
  EXPECT_EQ(help.err.rfind("Usage of htpack keygen:\n  -out string\n", 0), 0u) << help.err;
  const auto missing = htpack({"keygen"});
  EXPECT_EQ(missing.exitCode, 2);
  EXPECT_EQ(missing.err.rfind("missing option: -out\nUsage of htpack keygen:\n", 0), 0u) << missing.err;
  const auto general = htpack({"-h"});
  EXPECT_NE(general.err.find("\n  keygen  makes a signing key pair: -out NAME (NAME.pem, NAME.pub.pem)\n"),
            std::string::npos)
      << general.err;
  EXPECT_TRUE(fs::is_empty(folder()));
}

#ifndef _WIN32
// openssl on the PATH, or "" when there is none.
std::string openssl() {
  const char* path = std::getenv("PATH");
  std::string dirs = path != nullptr ? path : "";
  for (size_t at = 0; at <= dirs.size();) {
    size_t end = dirs.find(':', at);
    if (end == std::string::npos) end = dirs.size();
    const fs::path candidate = fs::path(dirs.substr(at, end - at)) / "openssl";
    if (end > at && ::access(candidate.c_str(), X_OK) == 0) return candidate.string();
    at = end + 1;
  }
  return "";
}

TEST_F(HtpackKeygen, OpensslReadsBothFilesAndThePrivateOneIsTheOwners) {
  const std::string maker = name("maker");
  ASSERT_EQ(htpack({"keygen", "-out", maker}).exitCode, 0);
  struct stat st {};
  ASSERT_EQ(::stat((maker + ".pem").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0600u);

  const std::string tool = openssl();
  if (tool.empty()) GTEST_SKIP() << "no openssl on the PATH to read the key files with";
  const auto privateKey = box.runProgram(tool, {"pkey", "-in", maker + ".pem", "-noout"});
  EXPECT_EQ(privateKey.exitCode, 0) << privateKey.err;
  const auto publicKey = box.runProgram(tool, {"pkey", "-pubin", "-in", maker + ".pub.pem", "-noout"});
  EXPECT_EQ(publicKey.exitCode, 0) << publicKey.err;
  // The public file is the private key's own public half.
  const auto derived = box.runProgram(tool, {"pkey", "-in", maker + ".pem", "-pubout"});
  EXPECT_EQ(derived.exitCode, 0) << derived.err;
  EXPECT_EQ(derived.out, readFile(pathFromUtf8(maker + ".pub.pem")));
}
#endif

}  // namespace

// packsign over the in-memory file system: what it writes verifies, and its errors are clear.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "faulty_fs.h"
#include "memory_fs.h"
#include "package_check.h"
#include "packsign_run.h"
#include "signed_package.h"
#include "zip_writer.h"

namespace ht::packsign {
namespace {

using test::MemoryFs;
using test::testKeyText;

// Holds two signing keys, a public key and a small zip with a comment of its own, all in memory.
// Tests sign with sign and read the result back with verify, which goes through the updater's own
// check.
class Packsign : public ::testing::Test {
 protected:
  void SetUp() override {
    fs_.putFile("/keys/one.pem", testKeyText("trusted-1.pem"));
    fs_.putFile("/keys/two.pem", testKeyText("trusted-2.pem"));
    fs_.putFile("/keys/one.pub.pem", testKeyText("trusted-1.pub.pem"));
    fs_.putFile("/in.zip", test::makeZip({{.name = "a.txt", .content = "a"}}, {.comment = "an old comment"}).bytes);
  }
  int sign(const std::string& key, const std::string& release, const std::string& in = "/in.zip",
           const std::string& out = "/out.zip") {
    return runPacksign({"packsign", "-key", key, "-release", release, "-in", in, "-out", out}, fs_);
  }
  // Gives the release number in decimal, or the error text when the package doesn't open or
  // verify, so a failed comparison shows the reason. Both public keys are trusted, which lets it
  // check packages signed with either key.
  std::string verify(const std::string& path) {
    auto trust = updater::trustFromPems({testKeyText("trusted-1.pub.pem"), testKeyText("trusted-2.pub.pem")}, 0);
    EXPECT_TRUE(trust.isOk());
    auto file = fs_.openRead(path);
    if (!file) return file.error().text();
    auto release = updater::verifiedRelease(**file, *trust);
    return release ? std::to_string(*release) : release.error().text();
  }

  MemoryFs fs_;
};

TEST_F(Packsign, SignsWithEitherKeyFormReplacingTheComment) {
  ASSERT_EQ(sign("/keys/one.pem", "12"), 0);
  EXPECT_EQ(verify("/out.zip"), "12");
  const std::string out = fs_.content("/out.zip");
  EXPECT_EQ(out.find("an old comment"), std::string::npos);
  // Signing a signed package again replaces its block.
  ASSERT_EQ(sign("/keys/two.pem", "18446744073709551615", "/out.zip", "/again.zip"), 0);
  EXPECT_EQ(verify("/again.zip"), "18446744073709551615");
  // Equal sizes show that the old block is gone rather than kept beside the new one, and that a
  // 20-digit release takes no more room than the 2-digit one.
  EXPECT_EQ(fs_.content("/again.zip").size(), out.size());
}

TEST_F(Packsign, RefusesBadOptionsKeysAndArchives) {
  fs_.putFile("/not.zip", "just text, no archive");
  // Status 2 is for options that can't be used: a missing -key, or a release that is negative,
  // hexadecimal or 2^64, one past the largest 64-bit number. Status 1 means the options could be
  // read but the files they name can't be used that way.
  const struct {
    const char* name;
    std::vector<std::string> args;
    int status;
  } cases[] = {
      {"missing key", {"-release", "1", "-in", "/in.zip", "-out", "/out.zip"}, 2},
      {"release negative", {"-key", "/keys/one.pem", "-release", "-1", "-in", "/in.zip", "-out", "/o.zip"}, 2},
      {"release too large",
       {"-key", "/keys/one.pem", "-release", "18446744073709551616", "-in", "/in.zip", "-out", "/o.zip"},
       2},
      {"release in hex", {"-key", "/keys/one.pem", "-release", "0x10", "-in", "/in.zip", "-out", "/o.zip"}, 2},
      {"no key file", {"-key", "/keys/none.pem", "-release", "1", "-in", "/in.zip", "-out", "/o.zip"}, 1},
      {"a public key", {"-key", "/keys/one.pub.pem", "-release", "1", "-in", "/in.zip", "-out", "/o.zip"}, 1},
      {"not a zip", {"-key", "/keys/one.pem", "-release", "1", "-in", "/not.zip", "-out", "/o.zip"}, 1},
      {"out is in", {"-key", "/keys/one.pem", "-release", "1", "-in", "/in.zip", "-out", "/in.zip"}, 1},
      {"out is in, spelled otherwise",
       {"-key", "/keys/one.pem", "-release", "1", "-in", "/in.zip", "-out", "//./in.zip"},
       1},
      {"out is the key", {"-key", "/keys/one.pem", "-release", "1", "-in", "/in.zip", "-out", "/keys/one.pem"}, 1},
      {"out is another name of the key",
       {"-key", "/keys/one.pem", "-release", "1", "-in", "/in.zip", "-out", "/keys/one-link.pem"},
       1},
      {"out is another name of in",
       {"-key", "/keys/one.pem", "-release", "1", "-in", "/in.zip", "-out", "/in-link.zip"},
       1},
  };
  // The last cases need second names for the key and the input, so both links exist before the
  // loop. With them, comparing the text of the paths isn't enough to notice that -out would
  // overwrite the key or the input.
  fs_.setLinks(true);
  ASSERT_TRUE(fs_.link("/keys/one.pem", "/keys/one-link.pem").isOk());
  ASSERT_TRUE(fs_.link("/in.zip", "/in-link.zip").isOk());
  const std::string key = fs_.content("/keys/one.pem");
  const std::string in = fs_.content("/in.zip");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::string> args{"packsign"};
    args.insert(args.end(), c.args.begin(), c.args.end());
    EXPECT_EQ(runPacksign(args, fs_), c.status);
    EXPECT_FALSE(fs_.exists("/o.zip"));
    EXPECT_EQ(fs_.content("/in.zip"), in);
    EXPECT_EQ(fs_.content("/keys/one.pem"), key);
  }
}

// Whatever the updater would refuse to extract is not signed.
TEST_F(Packsign, RefusesPackagesTheUpdaterWouldRefuse) {
  // The last case needs lib to be both a file and the folder of lib/b.dll, which can't be
  // extracted, though each entry is fine by itself.
  const struct {
    const char* name;
    std::vector<test::EntryToWrite> entries;
  } cases[] = {
      {"a CRC-32 error", {{.name = "a.txt", .content = "a", .flipCrc = true}}},
      {"BZip2", {{.name = "a.txt", .content = "a", .method = 12}}},
      {"Deflate64", {{.name = "a.txt", .content = "a", .method = 9}}},
      {"an unsafe name", {{.name = "../a.txt", .content = "a"}}},
      {"the release record", {{.name = "update/installed.release", .content = "99\n"}}},
      {"a file where a folder is needed", {{.name = "lib", .content = "a"}, {.name = "lib/b.dll", .content = "b"}}},
  };
  fs_.putFile("/out.zip", "the package signed before");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs_.putFile("/bad.zip", test::makeZip(c.entries).bytes);
    // Counted after bad.zip is stored, because the first pass adds that file; any growth from here
    // comes from packsign.
    const size_t files = fs_.count();
    EXPECT_EQ(sign("/keys/one.pem", "3", "/bad.zip"), 1);
    EXPECT_EQ(fs_.content("/out.zip"), "the package signed before");
    EXPECT_EQ(fs_.count(), files) << "a file was left behind";
  }
}

// The package is written to a new file beside the output and renamed over it only once it is
// whole and checked: a failure at any step leaves the output as it was and nothing beside it.
TEST_F(Packsign, AFailureLeavesTheOutputAsItWas) {
  fs_.putFile("/out.zip", "the package signed before");
  const size_t files = fs_.count();
  // A fresh wrapper in each pass makes the first call of that kind fail, while the fs_ below it
  // carries over, so damage from one pass would still show in the next.
  for (const test::FsOp op : {test::FsOp::CreateNew, test::FsOp::Write, test::FsOp::Sync, test::FsOp::Rename}) {
    SCOPED_TRACE(test::opWord(op));
    test::FaultyFileSystem faulty(fs_);
    faulty.failNth(op, 1);
    EXPECT_EQ(runPacksign({"packsign", "-key", "/keys/one.pem", "-release", "3", "-in", "/in.zip", "-out", "/out.zip"},
                          faulty),
              1);
    EXPECT_EQ(fs_.content("/out.zip"), "the package signed before");
    EXPECT_EQ(fs_.count(), files) << "a file was left behind";
  }
  // The same run without a fault replaces it, through the new file.
  test::FaultyFileSystem watched(fs_);
  ASSERT_EQ(runPacksign({"packsign", "-key", "/keys/one.pem", "-release", "3", "-in", "/in.zip", "-out", "/out.zip"},
                        watched),
            0);
  EXPECT_EQ(verify("/out.zip"), "3");
  // The new file sits in the output's own folder, so the rename needs no copy from another volume.
  EXPECT_EQ(watched.pathsOf(test::FsOp::CreateNew), std::vector<std::string>{"/out.zip.packsign-0.tmp"});
  EXPECT_EQ(watched.pathsOf(test::FsOp::Rename), std::vector<std::string>{"/out.zip.packsign-0.tmp"});
  // No existing file is opened for writing, so /out.zip holds the old package until the rename
  // puts the whole new one in its place.
  EXPECT_EQ(watched.count(test::FsOp::OpenWrite), 0);
  EXPECT_EQ(fs_.count(), files);
}

// A file an earlier, killed run left beside the output is passed over and kept.
TEST_F(Packsign, PassesOverALeftoverTemporaryFile) {
  fs_.putFile("/out.zip.packsign-0.tmp", "left by a killed run");
  ASSERT_EQ(sign("/keys/one.pem", "4"), 0);
  EXPECT_EQ(verify("/out.zip"), "4");
  EXPECT_EQ(fs_.content("/out.zip.packsign-0.tmp"), "left by a killed run");
  // The leftover holds number 0, so the run has to use another name; number 1 must not remain
  // either, or the run would have left a file of its own.
  EXPECT_FALSE(fs_.exists("/out.zip.packsign-1.tmp"));
}

}  // namespace
}  // namespace ht::packsign

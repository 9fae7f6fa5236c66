// packsign over the in-memory file system: what it writes verifies, and its errors are clear.
#include <gtest/gtest.h>

#include <string>

#include "memory_fs.h"
#include "package_check.h"
#include "packsign_run.h"
#include "signed_package.h"
#include "zip_writer.h"

namespace ht::packsign {
namespace {

using testing::MemoryFs;
using testing::testKeyText;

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
  EXPECT_EQ(fs_.content("/again.zip").size(), out.size());
}

TEST_F(Packsign, RefusesBadOptionsKeysAndArchives) {
  fs_.putFile("/not.zip", "just text, no archive");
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
  };
  const std::string in = fs_.content("/in.zip");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::string> args{"packsign"};
    args.insert(args.end(), c.args.begin(), c.args.end());
    EXPECT_EQ(runPacksign(args, fs_), c.status);
    EXPECT_FALSE(fs_.exists("/o.zip"));
    EXPECT_EQ(fs_.content("/in.zip"), in);
  }
}

}  // namespace
}  // namespace ht::packsign

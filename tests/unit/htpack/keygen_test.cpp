// htpack keygen over the in-memory file system: the key pair it writes signs and verifies, it
// never overwrites, and a run that fails leaves nothing behind.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "faulty_fs.h"
#include "htpack_run.h"
#include "memory_fs.h"
#include "package_key.h"
#include "zip_writer.h"

namespace ht::htpack {
namespace {

using test::FaultyFileSystem;
using test::FsOp;
using test::MemoryFs;

// Starts with two entries in the file system, the folder /keys and a small package to sign. The
// helpers take the file system as an argument, so a test can run the tool on this one, on a fresh
// one or on one that is made to fail.
class Keygen : public ::testing::Test {
 protected:
  void SetUp() override {
    fs_.makeDirs("/keys");
    fs_.putFile("/plain.zip", test::makeZip({{.name = "app.exe", .content = "app", .method = 0}}).bytes);
  }
  static int run(std::vector<std::string> args, platform::FileSystem& fs) {
    args.insert(args.begin(), "htpack");
    return runHtpack(args, fs);
  }
  // The value of -out is the start of both names, not a file: /keys/maker gives maker.pem for the
  // private key and maker.pub.pem for the public one.
  int keygen(platform::FileSystem& fs) { return run({"keygen", "-out", "/keys/maker"}, fs); }

  MemoryFs fs_;
};

// With hard links and without (a rename after a last look), the same two files and nothing else.
TEST_F(Keygen, WritesAKeyPairThatSignsAndVerifies) {
  for (const bool links : {true, false}) {
    SCOPED_TRACE(links ? "with links" : "without links");
    fs_.setLinks(links);
    (void)fs_.removeFile("/keys/maker.pem");
    (void)fs_.removeFile("/keys/maker.pub.pem");
    // Counted after the old pair is removed and before signing. In the second round /signed.zip is
    // already there, so a count taken once before the loop would be wrong.
    const size_t files = fs_.count();
    ASSERT_EQ(keygen(fs_), 0);
    EXPECT_EQ(fs_.count(), files + 2) << "no temporary file is left";
    auto privateKey = updater::privateKeyFromPem(fs_.content("/keys/maker.pem"));
    auto publicKey = updater::publicKeyFromPem(fs_.content("/keys/maker.pub.pem"));
    ASSERT_TRUE(privateKey.isOk()) << privateKey.error().text();
    ASSERT_TRUE(publicKey.isOk()) << publicKey.error().text();
    EXPECT_EQ(privateKey->xy, publicKey->xy);
    ASSERT_EQ(
        run({"sign", "-key", "/keys/maker.pem", "-release", "3", "-in", "/plain.zip", "-out", "/signed.zip"}, fs_), 0);
    EXPECT_EQ(run({"verify", "-in", "/signed.zip", "-keys", "/keys/maker.pub.pem"}, fs_), 0);
  }
}

TEST_F(Keygen, TwoRunsMakeTwoKeys) {
  ASSERT_EQ(run({"keygen", "-out", "/keys/one"}, fs_), 0);
  ASSERT_EQ(run({"keygen", "-out", "/keys/two"}, fs_), 0);
  EXPECT_NE(fs_.content("/keys/one.pem"), fs_.content("/keys/two.pem"));
  EXPECT_NE(fs_.content("/keys/one.pub.pem"), fs_.content("/keys/two.pub.pem"));
  // Different text alone would not prove different keys, so a package signed with the first key
  // must also be refused with the second.
  ASSERT_EQ(run({"sign", "-key", "/keys/one.pem", "-release", "3", "-in", "/plain.zip", "-out", "/signed.zip"}, fs_),
            0);
  EXPECT_EQ(run({"verify", "-in", "/signed.zip", "-keys", "/keys/two.pub.pem"}, fs_), 1);
}

TEST_F(Keygen, NeverOverwritesEitherFile) {
  for (const char* there : {"/keys/maker.pem", "/keys/maker.pub.pem"}) {
    SCOPED_TRACE(there);
    // Only one file of the pair exists in each round. When it is the public one, the unchanged
    // count shows that no private key was left beside it.
    MemoryFs fs;
    fs.putFile(there, "the maker's own key");
    const size_t files = fs.count();
    EXPECT_EQ(keygen(fs), 1);
    EXPECT_EQ(fs.content(there), "the maker's own key");
    EXPECT_EQ(fs.count(), files) << "nothing written";
  }
}

// Each step that can fail, the second file's included, and a name taken between the first look
// and the placing: status 1, and the folder as it was.
TEST_F(Keygen, AFailedRunLeavesNothing) {
  // The number picks which call of the operation fails: 1 is the private file's and 2 the public
  // file's, as the private file is handled first. Without links the files are placed by a rename,
  // so the last case turns links off to reach that call.
  const struct {
    const char* name;
    bool links;
    FsOp op;
    int nth;
    ErrorKind kind;
  } cases[] = {
      {"the private file can't be made", true, FsOp::CreateNew, 1, ErrorKind::AccessDenied},
      {"the public file can't be made", true, FsOp::CreateNew, 2, ErrorKind::AccessDenied},
      {"the private file can't be written", true, FsOp::Write, 1, ErrorKind::NoSpace},
      {"the public file can't be flushed", true, FsOp::Sync, 2, ErrorKind::Other},
      {"the public name was taken meanwhile", true, FsOp::Link, 2, ErrorKind::Exists},
      {"the private name was taken meanwhile", true, FsOp::Link, 1, ErrorKind::Exists},
      {"the public file can't be renamed", false, FsOp::Rename, 2, ErrorKind::AccessDenied},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    MemoryFs memory;
    memory.makeDirs("/keys");
    memory.setLinks(c.links);
    // The faults are injected in a wrapper, while the result is read from the memory file system
    // underneath, which shows what was really left.
    FaultyFileSystem faulty(memory);
    faulty.failNth(c.op, c.nth, c.kind);
    EXPECT_EQ(keygen(faulty), 1);
    // When the public file fails at its link or rename, the private one already has its final
    // name, so it must be taken away again to get back to the folder alone.
    EXPECT_EQ(memory.count(), 1u) << "only the folder";
  }
}

TEST_F(Keygen, OptionErrorsAndHelp) {
  EXPECT_EQ(run({"keygen"}, fs_), 2);
  EXPECT_EQ(run({"keygen", "-out", ""}, fs_), 2);
  EXPECT_EQ(run({"keygen", "-out", "/keys/maker", "-key", "x"}, fs_), 2);
  EXPECT_EQ(run({"keygen", "-h"}, fs_), 0);
  // The two are /keys and /plain.zip from SetUp.
  EXPECT_EQ(fs_.count(), 2u) << "nothing written";
}

}  // namespace
}  // namespace ht::htpack

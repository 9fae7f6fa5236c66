// htpack over the in-memory file system: which packages verify refuses, what sign writes, and
// that the tool never writes where it only reads.
#include <gtest/gtest.h>

#include <algorithm>
#include <iostream>
#include <string>
#include <vector>

#include "held_file.h"
#include "htpack_run.h"
#include "memory_fs.h"
#include "package_check.h"
#include "packsign_run.h"
#include "signature_block.h"
#include "signed_package.h"
#include "stepping_clock.h"
#include "temp_dir.h"
#include "update_run.h"
#include "zip_writer.h"

namespace ht::htpack {
namespace {

using test::MemoryFs;
using test::testKeyText;

// Gives each test its own in-memory file system with key files, an unsigned package and the same
// package signed with the trusted-1 key for release 9. The tests run the whole tool through run()
// and judge it by its exit status: 0 for success, 1 for a package or key that is refused, 2 for a
// mistake in the options.
class Htpack : public ::testing::Test {
 protected:
  void SetUp() override {
    fs_.putFile("/keys/one.pem", testKeyText("trusted-1.pem"));
    fs_.putFile("/keys/one.pub.pem", testKeyText("trusted-1.pub.pem"));
    fs_.putFile("/keys/two.pub.pem", testKeyText("trusted-2.pub.pem"));
    fs_.putFile("/keys/foreign.pub.pem", testKeyText("foreign.pub.pem"));
    fs_.putFile("/plain.zip", plain_.bytes);
    fs_.putFile("/signed.zip", test::signedZip(plain_.bytes, "trusted-1", 9));
  }
  // The tool expects the program's name as its first argument, as in argv, so it is put in front
  // here and the tests write only what follows it.
  int run(std::vector<std::string> args) {
    args.insert(args.begin(), "htpack");
    return runHtpack(args, fs_);
  }
  int verify(const std::string& in, const std::string& keys) { return run({"verify", "-in", in, "-keys", keys}); }

  // The order of the entries matters: the byte-change test takes dataOffsets[1] to reach the data
  // of lib/a.dll, which is index 1 because the folder lib/ comes first.
  const test::ZipArchive plain_ = test::makeZip({{.name = "lib/", .content = ""},
                                                 {.name = "lib/a.dll", .content = std::string(3000, 'a')},
                                                 {.name = "app.exe", .content = "app", .method = 0}});
  MemoryFs fs_;
};

TEST_F(Htpack, VerifiesGoodPackagesAndWritesNothing) {
  // The count is compared again after all the runs, so a file left behind by any of them, even by
  // one that ends with an option error, fails the test.
  const size_t files = fs_.count();
  EXPECT_EQ(run({"verify", "-in", "/plain.zip"}), 0);
  EXPECT_EQ(run({"verify", "-in", "/signed.zip"}), 0);
  EXPECT_EQ(verify("/signed.zip", "/keys/one.pub.pem"), 0);
  // The list of keys is split at semicolons, and one match is enough wherever it stands: here the
  // first key did not sign the package and the second did.
  EXPECT_EQ(verify("/signed.zip", "/keys/two.pub.pem;/keys/one.pub.pem"), 0);
  // A verb written with dashes is not a verb, so this is an option error with status 2 and not a
  // run of verify.
  EXPECT_EQ(run({"--verify"}), 2);
  EXPECT_EQ(run({"show", "-in", "/plain.zip"}), 0);
  EXPECT_EQ(run({"show", "-in=/signed.zip"}), 0);
  EXPECT_EQ(fs_.count(), files);
}

TEST_F(Htpack, RefusesWhatTheUpdaterWouldRefuse) {
  const auto damaged = [](std::vector<test::EntryToWrite> entries) { return test::makeZip(entries).bytes; };
  fs_.putFile("/crc.zip", damaged({{.name = "a.txt", .content = "a", .flipCrc = true}}));
  fs_.putFile("/unsafe.zip", damaged({{.name = "../a.txt", .content = "a"}}));
  fs_.putFile("/device.zip", damaged({{.name = "lib/con.txt", .content = "a"}}));
  fs_.putFile("/method.zip", damaged({{.name = "a.txt", .content = "a", .method = 12}}));
  // The two names clash only when case is ignored: lib is a file, while LIB/b.dll needs a folder
  // of the same name.
  fs_.putFile("/clash.zip", damaged({{.name = "lib", .content = "a"}, {.name = "LIB/b.dll", .content = "b"}}));
  // The CRC is spoiled before signing, so the signature covers the bad archive and the key
  // matches. The refusal has to come from the check of the entries, which a good signature must
  // not replace.
  fs_.putFile("/signed-crc.zip",
              test::signedZip(damaged({{.name = "a.txt", .content = "a", .flipCrc = true}}), "trusted-1", 9));
  fs_.putFile("/not.zip", "just text");
  const struct {
    const char* name;
    std::vector<std::string> args;
  } cases[] = {
      {"a CRC-32 error", {"verify", "-in", "/crc.zip"}},
      {"an unsafe name", {"verify", "-in", "/unsafe.zip"}},
      {"a device name", {"verify", "-in", "/device.zip"}},
      {"an unsupported method", {"verify", "-in", "/method.zip"}},
      {"a file where a folder is needed", {"verify", "-in", "/clash.zip"}},
      {"signed, with a CRC-32 error", {"verify", "-in", "/signed-crc.zip", "-keys", "/keys/one.pub.pem"}},
      {"not an archive", {"verify", "-in", "/not.zip"}},
      {"no such package", {"verify", "-in", "/none.zip"}},
      {"a plain package with keys", {"verify", "-in", "/plain.zip", "-keys", "/keys/one.pub.pem"}},
      {"another key", {"verify", "-in", "/signed.zip", "-keys", "/keys/foreign.pub.pem;/keys/two.pub.pem"}},
      {"a private key as a key", {"verify", "-in", "/signed.zip", "-keys", "/keys/one.pem"}},
      {"no such key file", {"verify", "-in", "/signed.zip", "-keys", "/keys/one.pub.pem;/keys/none.pem"}},
      {"show of no archive", {"show", "-in", "/not.zip"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The status must be exactly 1. A 2 would mean that the options were rejected and the package
    // was never judged.
    EXPECT_EQ(run(c.args), 1);
  }
}

// Any byte of a signed package changed, whatever it belongs to, and the signature check fails.
TEST_F(Htpack, RefusesASignedPackageWithAnyByteChanged) {
  const std::string good = fs_.content("/signed.zip");
  // The signed package ends in a tail of fixed size: the end record first, then the signature
  // block. The positions below count from here, with the block's tag at its start, the key id 8
  // bytes in, the release 16 bytes in and the signature running to the last byte of the file.
  const size_t end = good.size() - updater::kSignedTailSize;
  const struct {
    const char* name;
    size_t at;
  } positions[] = {
      {"the first local header", 0},
      {"an entry's data", plain_.dataOffsets[1] + 10},
      {"the central directory", plain_.centralDirectory + 46},
      {"the end record", end + 10},
      {"the block's tag", end + updater::kEndRecordSize},
      {"the key id", end + updater::kEndRecordSize + 8},
      {"the release", end + updater::kEndRecordSize + 16},
      {"the signature's last byte", good.size() - 1},
  };
  for (const auto& p : positions) {
    SCOPED_TRACE(p.name);
    std::string changed = good;
    // XOR with 1 flips the lowest bit, so the new byte differs from the old one whatever its value
    // was.
    changed[p.at] = static_cast<char>(changed[p.at] ^ 0x01);
    fs_.putFile("/changed.zip", changed);
    EXPECT_EQ(verify("/changed.zip", "/keys/one.pub.pem"), 1);
  }
  // The unchanged bytes go through the same file name and key as the changed ones. Without this, a
  // package that never verified would make every case above pass.
  fs_.putFile("/changed.zip", good);
  EXPECT_EQ(verify("/changed.zip", "/keys/one.pub.pem"), 0) << "the positions' package itself must verify";
}

// A small package as the maker makes and signs it: one changed byte anywhere (every position
// natively, every seventh under Wine, where each check takes longer) and verify refuses it.
TEST_F(Htpack, RefusesAMadeAndSignedPackageWithAnyByteChanged) {
  fs_.putFile("/release/app.exe", "the application");
  fs_.putFile("/release/docs/readme.txt", std::string(300, 'r'));
  ASSERT_EQ(run({"make", "-new", "/release", "-out", "/made.zip", "-release", "9", "-key", "/keys/one.pem"}), 0);
  const std::string good = fs_.content("/made.zip");
  // The loop below counts a refusal as success, so the untouched package has to verify first or
  // the loop would prove nothing.
  ASSERT_EQ(verify("/made.zip", "/keys/one.pub.pem"), 0);
#ifdef _WIN32
  const size_t step = 7;
#else
  const size_t step = 1;
#endif
  // Positions are collected instead of failing one at a time, so a single run reports every byte
  // whose change went unnoticed.
  std::vector<size_t> accepted;
  for (size_t at = 0; at < good.size(); at += step) {
    std::string changed = good;
    // Flipping 0x20 turns an ASCII letter into its other case, for example a into A, which is the
    // kind of change in a name that a loose comparison would miss.
    changed[at] = static_cast<char>(changed[at] ^ 0x20);
    fs_.putFile("/changed.zip", changed);
    // Anything but 1 counts as accepted, so a status of 2 is reported too and not taken for a
    // refusal.
    if (verify("/changed.zip", "/keys/one.pub.pem") != 1) accepted.push_back(at);
  }
  EXPECT_TRUE(accepted.empty()) << "changes accepted at " << ::testing::PrintToString(accepted) << " of "
                                << good.size();
}

// Without keys, a changed byte may leave a package that still reads (a byte of a name's case, of
// a time, of an attribute the updater ignores): whatever verify accepts, the updater installs
// exactly the release's files, their content as made, and never the manifest.
TEST_F(Htpack, EveryChangeVerifyAcceptsWithoutKeysInstallsExactlyTheRelease) {
  const std::string app = "the application";
  const std::string readme(300, 'r');
  fs_.putFile("/release/app.exe", app);
  fs_.putFile("/release/docs/readme.txt", readme);
  ASSERT_EQ(run({"make", "-new", "/release", "-out", "/made.zip", "-release", "4"}), 0);
  const std::string good = fs_.content("/made.zip");
  test::TempDir empty;  // taskkill is looked up on PATH: nothing there to start
  test::ScopedEnvironmentVariable path("PATH", empty.path());
#ifdef _WIN32
  const size_t step = 7;
#else
  const size_t step = 1;
#endif
  size_t acceptedChanges = 0;
  for (size_t at = 0; at < good.size(); at += step) {
    std::string changed = good;
    changed[at] = static_cast<char>(changed[at] ^ 0x20);
    fs_.putFile("/changed.zip", changed);
    // A refused change needs no more checking here. Only the packages that verify lets through go
    // on to the updater.
    if (run({"verify", "-in", "/changed.zip"}) != 0) continue;
    ++acceptedChanges;
    SCOPED_TRACE("byte " + std::to_string(at) + " changed");
    // Each accepted package is installed into a new, empty file system, so files from an earlier
    // round can't stand in for ones that this package failed to install.
    MemoryFs target;
    target.makeDirs("/apps/manager");
    target.makeDirs("/downloads");
    target.putFile("/downloads/p.zip", changed);
    test::SteppingClock clock;
    ASSERT_EQ(updater::runUpdater({"updater", "-zip", "/downloads/p.zip", "-dir", "/apps/manager"}, target, clock), 0);
    EXPECT_EQ(target.content("/apps/manager/app.exe"), app);
    EXPECT_EQ(target.content("/apps/manager/docs/readme.txt"), readme);
    EXPECT_FALSE(target.exists("/apps/manager/update/release.manifest"));
    auto top = target.readDir("/apps/manager");
    ASSERT_TRUE(top);
    std::vector<std::string> names;
    for (const auto& entry : *top) names.push_back(entry.name);
    // Sorted so that the comparison doesn't depend on the order in which readDir lists the folder.
    std::sort(names.begin(), names.end());
    // The whole top level is compared, so an extra file or a name in another case fails as well as
    // a missing one. The update folder is expected there beside the release's own app.exe and
    // docs.
    EXPECT_EQ(names, (std::vector<std::string>{"app.exe", "docs", "update"}));
    // The EXPECT checks above let the loop go on, so it stops here after the first bad byte;
    // otherwise thousands of positions could repeat the same failure.
    if (::testing::Test::HasFailure()) return;
  }
  // The division rounds up to give the number of positions tried. With 100 bytes and a step of 7
  // it is 106 / 7 = 15, for the positions 0, 7 and so on to 98.
  std::cout << "[ changes  ] " << acceptedChanges << " of " << (good.size() + step - 1) / step
            << " one-byte changes verify without keys" << std::endl;
}

TEST_F(Htpack, OptionErrorsAndHelp) {
  // Help gives 0 with one dash or two, before or after a verb, and without the options the verb
  // needs. Some mistakes are close to valid input: a list of only semicolons names no key, -key
  // belongs to sign while verify takes -keys, and a release is not read as hex.
  const struct {
    const char* name;
    std::vector<std::string> args;
    int status;
  } cases[] = {
      {"no verb", {}, 2},
      {"an unknown verb", {"unpack", "-in", "/plain.zip"}, 2},
      {"an option for a verb", {"-in", "/plain.zip"}, 2},
      {"the general help", {"-h"}, 0},
      {"the general help, two dashes", {"--help"}, 0},
      {"a verb's help", {"verify", "-h"}, 0},
      {"show's help", {"show", "--h"}, 0},
      {"sign's help", {"sign", "-help"}, 0},
      {"verify without -in", {"verify", "-keys", "/keys/one.pub.pem"}, 2},
      {"verify with no key named", {"verify", "-in", "/signed.zip", "-keys", ";;"}, 2},
      {"verify with an unknown option", {"verify", "-in", "/plain.zip", "-key", "/keys/one.pub.pem"}, 2},
      {"show without -in", {"show"}, 2},
      {"sign without -out", {"sign", "-key", "/keys/one.pem", "-release", "1", "-in", "/plain.zip"}, 2},
      {"sign with a release in hex",
       {"sign", "-key", "/keys/one.pem", "-release", "0x1", "-in", "/plain.zip", "-out", "/out.zip"},
       2},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(run(c.args), c.status);
  }
  // Of the cases above, the release in hex is the one that names an output file, so this shows
  // that the option error came before anything was written there.
  EXPECT_FALSE(fs_.exists("/out.zip"));
}

// sign is packsign's signing: the same covered bytes (the signature itself differs from one
// signing to the next), the same block head, and both verify.
TEST_F(Htpack, SignWritesWhatPacksignWrites) {
  ASSERT_EQ(run({"sign", "-key", "/keys/one.pem", "-release", "12", "-in", "/plain.zip", "-out", "/htpack.zip"}), 0);
  ASSERT_EQ(
      packsign::runPacksign(
          {"packsign", "-key", "/keys/one.pem", "-release", "12", "-in", "/plain.zip", "-out", "/packsign.zip"}, fs_),
      0);
  const std::string ours = fs_.content("/htpack.zip");
  const std::string theirs = fs_.content("/packsign.zip");
  // Equal sizes come first because the comparison below cuts the signature off by counting back
  // from each file's end.
  ASSERT_EQ(ours.size(), theirs.size());
  // Everything before the signature must be the same, which takes in the archive and the head of
  // the block with its key id and release. The signature is left out because two signings of the
  // same bytes differ.
  EXPECT_EQ(ours.substr(0, ours.size() - updater::kSignatureSize),
            theirs.substr(0, theirs.size() - updater::kSignatureSize));
  for (const char* path : {"/htpack.zip", "/packsign.zip"}) {
    SCOPED_TRACE(path);
    EXPECT_EQ(verify(path, "/keys/one.pub.pem"), 0);
  }
  // A package the updater would refuse is not signed, under either name.
  fs_.putFile("/bad.zip", test::makeZip({{.name = "a.txt", .content = "a", .flipCrc = true}}).bytes);
  // The archive is checked before it is signed: a wrong CRC gives status 1, and the output file
  // must not exist afterwards.
  EXPECT_EQ(run({"sign", "-key", "/keys/one.pem", "-release", "1", "-in", "/bad.zip", "-out", "/bad-signed.zip"}), 1);
  EXPECT_FALSE(fs_.exists("/bad-signed.zip"));
}

}  // namespace
}  // namespace ht::htpack

// htpack run as a maker runs it: its help and option errors, sign as packsign signs, verify as
// the updater would check a package, show's facts.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "package_key.h"
#include "signature_block.h"
#include "signed_package.h"
#include "updater_fixture.h"
#include "zip_writer.h"

namespace fs = std::filesystem;
using namespace ht::test;

namespace {

// The help cases expect this text at the start of standard error, and the unknown-verb case
// expects it right after its own message. A change to the tool's wording or spacing has to be made
// here too.
const std::string kGeneralHelp =
    "Usage: htpack <verb> [options]\n"
    "  sign    signs a package: -key PRIVATE.pem -release N -in P.zip -out S.zip\n"
    "  verify  checks a package as the updater would: -in P.zip [-keys \"A.pub.pem;B.pub.pem\"] [-old DIR]\n"
    "  show    tells what a package holds: -in P.zip\n"
    "  make    packs a release folder with its manifest: -new DIR -out P.zip [-old DIR [-delta [-old-release N]]]\n"
    "          [-release N] [-key K.pem]\n"
    "  keygen  makes a signing key pair: -out NAME (NAME.pem, NAME.pub.pem)\n"
    "\"htpack <verb> -h\" prints the options of a verb.\n";

// Works out the key id from the public key file through the updater's own functions, so the
// expected messages follow the test keys instead of a fixed id. A key that can't be parsed is
// recorded as a failure and gives "", because gtest's ASSERT macros can't stand in a function that
// returns a value.
std::string keyIdOf(const std::string& publicKeyFile) {
  auto key = ht::updater::publicKeyFromPem(testKeyText(publicKeyFile));
  EXPECT_TRUE(key.isOk());
  if (!key) return "";
  auto id = ht::updater::keyIdOf(*key);
  return id ? ht::updater::keyIdText(*id) : "";
}

// GoogleTest builds a new fixture object for each test, so each has its own UpdaterSandbox and
// SetUp copies the keys again. trusted-1 is the one key copied with its private half, so the
// packages here are signed with it.
class HtpackTool : public ::testing::Test {
 protected:
  void SetUp() override {
    fs::create_directories(folder());
    // Copies of the test keys: a test that went wrong must not damage the build's own.
    for (const char* name : {"trusted-1.pem", "trusted-1.pub.pem", "trusted-2.pub.pem", "foreign.pub.pem"}) {
      copyProgram(pathFromUtf8(std::string(HT_TEST_KEYS_DIR) + "/" + name), folder() / name);
    }
  }
  fs::path folder() const { return box.root() / "maker"; }
  std::string key(const std::string& name) const { return utf8(folder() / name); }
  // Two files (one compressed, one stored) and a folder.
  std::string plain(const std::string& name = "plain.zip") { return box.packageBytes(name, makeZip(kEntries).bytes); }
  // The file names are fixed, so a second call within a test writes the same signed.zip again. The
  // release is passed as text, which lets a test give the largest 64-bit value just as a maker
  // would type it. A failed signing is recorded, but the path is still returned and the test goes
  // on.
  std::string signedPackage(const std::string& release = "8") {
    const std::string out = utf8(folder() / "signed.zip");
    const auto signing =
        htpack({"sign", "-key", key("trusted-1.pem"), "-release", release, "-in", plain(), "-out", out});
    EXPECT_EQ(signing.exitCode, 0) << signing.err;
    return out;
  }
  ht::platform::ProcessOutcome htpack(const std::vector<std::string>& args) const {
    return box.runProgram(HT_HTPACK_EXE, args);
  }
  // The key that signs stands second, so a verify that looked at just the first key of the list
  // would fail the tests.
  std::string trustedKeys() const { return key("trusted-2.pub.pem") + ";" + key("trusted-1.pub.pem"); }

  // The expected totals come from these entries: 6 bytes of "app v8" and 3000 of 'a' make 3006
  // bytes in 2 files, while "lib/" is the 1 folder and adds no bytes. The offsets changed in the
  // refusal test depend on them as well.
  const std::vector<EntryToWrite> kEntries = {{.name = "app.txt", .content = "app v8", .method = 0},
                                              {.name = "lib/", .content = "", .method = 0},
                                              {.name = "lib/a.dll", .content = std::string(3000, 'a')}};
  UpdaterSandbox box;
};

TEST_F(HtpackTool, HelpAndOptionErrors) {
  const struct {
    const char* name;
    std::vector<std::string> args;
    // 0 when help was asked for, 2 when the command line is wrong. Exit status 1 is what the tests
    // below expect for a package or key that is refused.
    int status;
    std::string errStart;
  } cases[] = {
      {"no verb", {}, 2, kGeneralHelp},
      {"the general help", {"-h"}, 0, kGeneralHelp},
      {"the general help, two dashes", {"--help"}, 0, kGeneralHelp},
      {"an unknown verb", {"unpack", "-in", "x.zip"}, 2, "unknown verb: unpack\n" + kGeneralHelp},
      {"verify's help", {"verify", "-h"}, 0, "Usage of htpack verify:\n  -in string\n"},
      {"show's help", {"show", "--help"}, 0, "Usage of htpack show:\n  -in string\n"},
      {"sign's help", {"sign", "-h"}, 0, "Usage of htpack sign:\n  -in string\n"},
      {"verify without -in", {"verify"}, 2, "missing option: -in\nUsage of htpack verify:\n"},
      {"verify naming no key",
       {"verify", "-in=x.zip", "-keys", ";"},
       2,
       "invalid value \";\" for flag -keys: no key file named\nUsage of htpack verify:\n"},
      {"an option verify doesn't have",
       {"verify", "-in", "x.zip", "-key", "k.pem"},
       2,
       "flag provided but not defined"},
      {"show without -in", {"show"}, 2, "missing option: -in\nUsage of htpack show:\n"},
      {"sign without -key",
       {"sign", "-release", "1", "-in", "x.zip", "-out", "y.zip"},
       2,
       "missing option: -key\nUsage of htpack sign:\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto outcome = htpack(c.args);
    EXPECT_EQ(outcome.exitCode, c.status);
    // Help goes to standard error even when it was asked for, so nothing is expected on standard
    // output.
    EXPECT_EQ(outcome.out, "");
    // Compares as many characters as errStart has, so the options listed after the first lines of
    // a verb's help can change freely. If the tool prints less than that, substr gives the shorter
    // text and the check fails.
    EXPECT_EQ(outcome.err.substr(0, c.errStart.size()), c.errStart) << outcome.err;
  }
}

// sign is packsign: the same status and line, the same bytes but for the signature (ECDSA
// signs differently each time), the same failures but for the tool's name before them.
TEST_F(HtpackTool, SignGivesWhatPacksignGives) {
  const std::string in = plain();
  // packsign has no verb, so its options start at once; otherwise they are the ones given to
  // htpack sign.
  const auto signWith = [&](const std::string& program, const std::string& name, const std::string& package) {
    return box.runProgram(program, {"-key", key("trusted-1.pem"), "-release", "8", "-in", package, "-out", name});
  };
  const std::string ours = utf8(folder() / "htpack.zip");
  const std::string theirs = utf8(folder() / "packsign.zip");
  const auto htpackSigned = htpack({"sign", "-key", key("trusted-1.pem"), "-release", "8", "-in", in, "-out", ours});
  const auto packsignSigned = signWith(HT_PACKSIGN_EXE, theirs, in);
  ASSERT_EQ(htpackSigned.exitCode, 0) << htpackSigned.err;
  ASSERT_EQ(packsignSigned.exitCode, 0) << packsignSigned.err;
  // The line is compared word for word up to the digest. The digest covers bytes that differ from
  // run to run, so the two lines are then compared by length alone.
  const std::string head = "signed: key " + keyIdOf("trusted-1.pub.pem") + ", release 8, sha256 ";
  EXPECT_EQ(htpackSigned.out.substr(0, head.size()), head);
  EXPECT_EQ(htpackSigned.out.size(), packsignSigned.out.size());
  EXPECT_EQ(packsignSigned.out.substr(0, head.size()), head);
  EXPECT_EQ(htpackSigned.err, packsignSigned.err);
  const std::string a = readFile(pathFromUtf8(ours));
  const std::string b = readFile(pathFromUtf8(theirs));
  ASSERT_EQ(a.size(), b.size());
  EXPECT_EQ(a.substr(0, a.size() - ht::updater::kSignatureSize), b.substr(0, b.size() - ht::updater::kSignatureSize));

  // flipCrc gives the entry a checksum that doesn't fit its content, so the signer has to unpack
  // the file to notice; the list of entries alone looks sound.
  const std::string damaged =
      box.package("damaged.zip", {{.name = "app.txt", .content = std::string(5000, 'x'), .flipCrc = true}});
  // The output path is the good package signed above, which lets the last check show that a
  // refused signing leaves an existing file as it was.
  const auto htpackRefused =
      htpack({"sign", "-key", key("trusted-1.pem"), "-release", "8", "-in", damaged, "-out", ours});
  const auto packsignRefused = signWith(HT_PACKSIGN_EXE, theirs, damaged);
  EXPECT_EQ(htpackRefused.exitCode, 1);
  EXPECT_EQ(packsignRefused.exitCode, 1);
  EXPECT_EQ(htpackRefused.err, "htpack: " + damaged + ": the updater would refuse this package: zip: checksum error\n");
  // Cuts "htpack: " off one message and puts "packsign: " before the rest. This works because both
  // tools were given the same damaged path.
  EXPECT_EQ(packsignRefused.err, "packsign: " + htpackRefused.err.substr(std::string("htpack: ").size()));
  EXPECT_EQ(readFile(pathFromUtf8(ours)), a);
}

TEST_F(HtpackTool, VerifyAcceptsAGoodPackageAndASignedOneWithItsKey) {
  // Without -keys the contents are still unpacked and counted, and the output says that the
  // signature was not looked at.
  const auto unsignedRun = htpack({"verify", "-in", plain()});
  EXPECT_EQ(unsignedRun.exitCode, 0) << unsignedRun.err;
  EXPECT_EQ(unsignedRun.out, "verified: 2 files, 3006 bytes; signature not checked\n");
  EXPECT_EQ(unsignedRun.err, "");

  const std::string signedZip = signedPackage("8");
  const auto signedRun = htpack({"verify", "-in", signedZip, "-keys", trustedKeys()});
  EXPECT_EQ(signedRun.exitCode, 0) << signedRun.err;
  EXPECT_EQ(signedRun.out,
            "verified: 2 files, 3006 bytes; signed by key " + keyIdOf("trusted-1.pub.pem") + ", release 8\n");
  EXPECT_EQ(signedRun.err, "");
}

TEST_F(HtpackTool, VerifyRefusesWhatTheUpdaterWouldRefuse) {
  const std::string signedZip = signedPackage("8");
  const std::string good = readFile(pathFromUtf8(signedZip));
  // The signature block is the end of the file. The cases below rely on its layout: the tag at its
  // first byte, the release 16 bytes in, and the signature running to the last byte of the
  // package.
  const size_t block = good.size() - ht::updater::kBlockSize;
  // Flips one bit, so the byte is sure to change, and puts the offset in the file name so that the
  // variants don't overwrite each other. Offset 40 lies in the data of app.txt: a 30-byte local
  // header and the 7-byte name end at 37, and the byte 3 places on is the space of "app v8".
  const auto changedAt = [&](size_t at) {
    std::string bytes = good;
    bytes[at] = static_cast<char>(bytes[at] ^ 0x20);
    return box.packageBytes("changed-" + std::to_string(at) + ".zip", bytes);
  };
  const std::string noMatch = "the signature does not match the package";
  // A changed byte before the block, in the release or in the signature gives a mismatch. A
  // changed tag gives "not signed" instead, since the block is then no longer recognised as one.
  const struct {
    const char* name;
    std::string in;
    std::string keys;
    std::string reason;
  } cases[] = {
      {"a byte of the first local header changed", changedAt(2), trustedKeys(), noMatch},
      {"a byte of a file's data changed", changedAt(40), trustedKeys(), noMatch},
      {"a byte of the central directory changed", changedAt(block - 40), trustedKeys(), noMatch},
      {"the release changed", changedAt(block + 16), trustedKeys(), noMatch},
      {"the signature's last byte changed", changedAt(good.size() - 1), trustedKeys(), noMatch},
      {"the block's tag changed", changedAt(block), trustedKeys(), "the package is not signed"},
      {"another key", signedZip, key("foreign.pub.pem") + ";" + key("trusted-2.pub.pem"),
       "the package is signed with an unknown key " + keyIdOf("trusted-1.pub.pem")},
      {"a plain package where a signed one is expected", plain("plain-2.zip"), trustedKeys(),
       "the package is not signed"},
      {"a damaged entry",
       box.package("crc.zip", {{.name = "app.txt", .content = std::string(5000, 'x'), .flipCrc = true}}), "",
       "zip: checksum error"},
      {"an unsafe name", box.package("unsafe.zip", {{.name = "../app.txt", .content = "a"}}), "",
       "zip: unsafe entry name \"../app.txt\""},
      {"a name Windows keeps for a device", box.package("device.zip", {{.name = "lib/aux.dll", .content = "a"}}), "",
       "zip: unsafe entry name \"lib/aux.dll\""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::string> args{"verify", "-in", c.in};
    // Cases with no keys leave the option out, so the refusal must come from the zip checks and
    // not from a missing signature.
    if (!c.keys.empty()) args.insert(args.end(), {"-keys", c.keys});
    const auto outcome = htpack(args);
    EXPECT_EQ(outcome.exitCode, 1);
    EXPECT_EQ(outcome.out, "");
    EXPECT_EQ(outcome.err, "htpack: " + c.in + ": " + c.reason + "\n");
  }
  // A private key is refused where a public one is expected, and the message names the key file,
  // not the package.
  const auto privateKey = htpack({"verify", "-in", signedZip, "-keys", key("trusted-1.pem")});
  EXPECT_EQ(privateKey.exitCode, 1);
  EXPECT_EQ(privateKey.err, "htpack: key " + key("trusted-1.pem") + ": not an ECDSA P-256 public key\n");
}

TEST_F(HtpackTool, ShowTellsWhatAPackageHolds) {
  // The stored size is 6 bytes for app.txt, kept as it is, plus whatever deflateRaw makes of the
  // 3000 bytes, so no compressed length is written into the test.
  const std::string stored = std::to_string(6 + deflateRaw(std::string(3000, 'a')).size());
  const auto plainRun = htpack({"show", "-in", plain()});
  EXPECT_EQ(plainRun.exitCode, 0) << plainRun.err;
  EXPECT_EQ(plainRun.out, "kind: plain\nfiles: 2\nfolders: 1\nstored: " + stored + " bytes\nunpacked: 3006 bytes\n");

  // This release is 2^64 - 1, the largest an unsigned 64-bit number holds; read as a signed one it
  // would come out as -1. The option is spelled with two dashes here to cover that form too.
  const auto signedRun = htpack({"show", "--in", signedPackage("18446744073709551615")});
  EXPECT_EQ(signedRun.exitCode, 0) << signedRun.err;
  // The stored size is the same as for the plain package: the signature block is not counted.
  EXPECT_EQ(signedRun.out, "kind: signed\nkey: " + keyIdOf("trusted-1.pub.pem") +
                               "\nrelease: 18446744073709551615\nfiles: 2\nfolders: 1\nstored: " + stored +
                               " bytes\nunpacked: 3006 bytes\n");

  const std::string text = box.packageBytes("text.zip", "just text");
  const auto notZip = htpack({"show", "-in", text});
  EXPECT_EQ(notZip.exitCode, 1);
  EXPECT_EQ(notZip.err, "htpack: " + text + ": zip: not a valid zip file\n");
}

}  // namespace

// htpack make -delta, show and verify -old run as a maker runs them: a delta of a small release
// pair, its line, the same bytes every time, what show tells of it, and verify against the
// release before, which refuses a changed base by its name.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "manifest_package.h"
#include "noise.h"
#include "package_key.h"
#include "signed_package.h"
#include "updater_fixture.h"

namespace fs = std::filesystem;
using namespace ht::test;

namespace {

std::string hexSha256(const std::string& bytes) {
  return ht::updater::hexText(ht::test::sha256Of(bytes));
}

class HtpackDelta : public ::testing::Test {
 protected:
  void SetUp() override {
    fs::create_directories(oldDir() / "lib");
    fs::create_directories(newDir() / "lib");
    writeFile(oldDir() / "app.exe", app_);
    writeFile(newDir() / "app.exe", newApp_);
    writeFile(oldDir() / "lib" / "same.dll", "same");
    writeFile(newDir() / "lib" / "same.dll", "same");
    writeFile(oldDir() / "notes.txt", "a");
    writeFile(newDir() / "notes.txt", "b");
    writeFile(newDir() / "added.txt", "added");
    writeFile(oldDir() / "gone.txt", "gone");
    copyProgram(pathFromUtf8(std::string(HT_TEST_KEYS_DIR) + "/trusted-1.pem"), box.root() / "trusted-1.pem");
    copyProgram(pathFromUtf8(std::string(HT_TEST_KEYS_DIR) + "/trusted-1.pub.pem"), box.root() / "trusted-1.pub.pem");
  }
  fs::path oldDir() const { return box.root() / "release-41"; }
  fs::path newDir() const { return box.root() / "release-42"; }
  std::string out(const std::string& name) const { return utf8(box.root() / name); }
  ht::platform::ProcessOutcome htpack(const std::vector<std::string>& args) const {
    return box.runProgram(HT_HTPACK_EXE, args);
  }
  ht::platform::ProcessOutcome makeDelta(const std::string& name, std::vector<std::string> more = {}) const {
    std::vector<std::string> args{"make", "-new", utf8(newDir()), "-old", utf8(oldDir()), "-delta", "-out", out(name)};
    args.insert(args.end(), more.begin(), more.end());
    return htpack(args);
  }

  const std::string app_ = noise(30000, 5);
  const std::string newApp_ = app_.substr(0, 15000) + "the new part" + app_.substr(15000);
  UpdaterSandbox box;
};

TEST_F(HtpackDelta, MakesADeltaThatVerifiesAgainstTheReleaseBefore) {
  const auto made = makeDelta("d.zip", {"-old-release", "41", "-release", "42"});
  ASSERT_EQ(made.exitCode, 0) << made.err;
  const std::string bytes = readFile(pathFromUtf8(out("d.zip")));
  EXPECT_EQ(made.out, "made: 4 files, 1 patches, 1 unchanged, 1 removals, release 42, base 41, " +
                          std::to_string(bytes.size()) + " bytes, sha256 " + hexSha256(bytes) + "\n");
  EXPECT_EQ(made.err, "");
  // A patch of 30 KB of noise with a few bytes put in is a few dozen bytes: far below the file.
  EXPECT_LT(bytes.size(), 3000u);
  ASSERT_EQ(makeDelta("again.zip", {"-old-release", "41", "-release", "42"}).exitCode, 0);
  EXPECT_EQ(readFile(pathFromUtf8(out("again.zip"))), bytes);

  const auto shown = htpack({"show", "-in", out("d.zip")});
  EXPECT_EQ(shown.exitCode, 0) << shown.err;
  EXPECT_EQ(shown.out.substr(0, shown.out.find("patch bytes: ")),
            "kind: delta\nmanifest release: 42\nbase: 41\nmanifest files: 4\nmanifest patches: 1\n");
  EXPECT_NE(shown.out.find("\nmanifest removals: 1\nfiles: 4\nfolders: 0\n"), std::string::npos) << shown.out;

  // The entries: added.txt, the patch, notes.txt and the manifest.
  const auto checked = htpack({"verify", "-in", out("d.zip")});
  EXPECT_EQ(checked.exitCode, 0) << checked.err;
  const std::string files = "verified: 4 files, ";
  EXPECT_EQ(checked.out.substr(0, files.size()), files);
  const std::string unpacked = checked.out.substr(files.size(), checked.out.find(' ', files.size()) - files.size());
  EXPECT_EQ(checked.out, files + unpacked +
                             " bytes; delta of base 41: 1 patches' frames checked, 1 unchanged files not looked for "
                             "(no -old); signature not checked\n");
  const auto applied = htpack({"verify", "-in", out("d.zip"), "-old", utf8(oldDir())});
  EXPECT_EQ(applied.exitCode, 0) << applied.err;
  EXPECT_EQ(applied.out, files + unpacked + " bytes; delta of base 41: 1 patches applied, 1 unchanged files found in " +
                             utf8(oldDir()) + "; signature not checked\n");
}

// The release before as verify -old finds it, changed one way at a time: each refusal names the file.
TEST_F(HtpackDelta, VerifyRefusesAReleaseBeforeThatIsNotTheBase) {
  ASSERT_EQ(makeDelta("d.zip").exitCode, 0);
  std::string oneByte = app_;
  oneByte[20000] = static_cast<char>(oneByte[20000] ^ 0x01);
  const struct {
    const char* name;
    fs::path file;
    std::string content;
    std::string error;
  } cases[] = {
      {"a base with one byte changed", oldDir() / "app.exe", oneByte,
       utf8(oldDir()) + "/app.exe: not the file its patch is made against (SHA-256 " + hexSha256(oneByte) +
           "; it must have 30000 bytes, SHA-256 " + hexSha256(app_) + ")"},
      {"an unchanged file changed", oldDir() / "lib" / "same.dll", "Same",
       utf8(oldDir()) + "/lib/same.dll: not the file the package leaves out (SHA-256 " + hexSha256("Same") +
           "; it must have 4 bytes, SHA-256 " + hexSha256("same") + ")"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string before = readFile(c.file);
    writeFile(c.file, c.content);
    const auto run = htpack({"verify", "-in", out("d.zip"), "-old", utf8(oldDir())});
    EXPECT_EQ(run.exitCode, 1);
    EXPECT_EQ(run.out, "");
    EXPECT_EQ(run.err, "htpack: " + out("d.zip") + ": " + c.error + "\n");
    writeFile(c.file, before);
  }
  EXPECT_EQ(htpack({"verify", "-in", out("d.zip"), "-old", utf8(oldDir())}).exitCode, 0)
      << "the release before itself must pass";
}

TEST_F(HtpackDelta, ASignedDeltaVerifiesWithItsKey) {
  const auto made = makeDelta("s.zip", {"-release", "42", "-key", utf8(box.root() / "trusted-1.pem")});
  ASSERT_EQ(made.exitCode, 0) << made.err;
  EXPECT_NE(made.out.find(", release 42, base 0, "), std::string::npos) << made.out;
  const auto run =
      htpack({"verify", "-in", out("s.zip"), "-keys", utf8(box.root() / "trusted-1.pub.pem"), "-old", utf8(oldDir())});
  EXPECT_EQ(run.exitCode, 0) << run.err;
  EXPECT_NE(run.out.find("; delta of base 0: 1 patches applied, 1 unchanged files found in " + utf8(oldDir()) +
                         "; signed by key "),
            std::string::npos)
      << run.out;
  EXPECT_EQ(htpack({"show", "-in", out("s.zip")}).out.substr(0, 25), "kind: delta, signed\nkey: ");
}

TEST_F(HtpackDelta, OptionErrors) {
  const std::string newText = utf8(newDir());
  const std::string oldText = utf8(oldDir());
  const struct {
    const char* name;
    std::vector<std::string> args;
    std::string message;
  } cases[] = {
      {"-delta without -old",
       {"make", "-new", newText, "-delta", "-out", out("x.zip")},
       "missing option: -old (a delta is made against the release before)"},
      {"-old-release without -delta",
       {"make", "-new", newText, "-old", oldText, "-old-release", "4", "-out", out("x.zip")},
       "missing option: -delta (-old-release names a delta's base)"},
      {"-old-release not a number",
       {"make", "-new", newText, "-old", oldText, "-delta", "-old-release", "4a", "-out", out("x.zip")},
       "invalid value \"4a\" for flag -old-release: not a release number from 0 to 18446744073709551615"},
      {"-delta with a value it can't read",
       {"make", "-new", newText, "-old", oldText, "-delta=yes", "-out", out("x.zip")},
       "invalid boolean value \"yes\" for -delta: parse error"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto run = htpack(c.args);
    EXPECT_EQ(run.exitCode, 2);
    EXPECT_EQ(run.out, "");
    EXPECT_EQ(run.err.substr(0, c.message.size() + 1), c.message + "\n");
    EXPECT_NE(run.err.find("  -delta\n"), std::string::npos) << "the help text follows";
    EXPECT_FALSE(fs::exists(box.root() / "x.zip"));
  }
}

}  // namespace

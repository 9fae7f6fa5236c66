// htpack make run as a maker runs it: a release folder packed with its manifest, the same bytes
// every time, refused names, removals from the release before, signing; and verify reading the
// manifest against the entries it lists.
#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "byte_source.h"
#include "package_key.h"
#include "platform/crypto.h"
#include "read_package.h"
#include "signature_block.h"
#include "signed_package.h"
#include "updater_fixture.h"
#include "zip_reader.h"
#include "zip_writer.h"

namespace fs = std::filesystem;
using namespace ht::test;

namespace {

const std::string kManifestName = "update/release.manifest";

using ReadEntry = ht::test::ReadEntry;

std::vector<ReadEntry> entriesOf(const std::string& bytes) {
  return ht::test::readEntries(bytes);
}

std::string contentOf(const std::vector<ReadEntry>& entries, const std::string& name) {
  for (const ReadEntry& e : entries) {
    if (e.name == name) return e.content;
  }
  ADD_FAILURE() << "no entry " << name;
  return "";
}

class HtpackMake : public ::testing::Test {
 protected:
  void SetUp() override {
    fs::create_directories(release() / "lib");
    fs::create_directories(release() / "docs" / "empty");
    writeFile(release() / "app.txt", "app v9");
    writeFile(release() / "lib" / "a.dll", std::string(5000, 'a'));
    writeFile(release() / "notes.txt", "read me");
    fs::permissions(release() / "notes.txt", fs::perms::owner_write | fs::perms::group_write | fs::perms::others_write,
                    fs::perm_options::remove);
    copyProgram(pathFromUtf8(std::string(HT_TEST_KEYS_DIR) + "/trusted-1.pem"), box.root() / "trusted-1.pem");
    copyProgram(pathFromUtf8(std::string(HT_TEST_KEYS_DIR) + "/trusted-1.pub.pem"), box.root() / "trusted-1.pub.pem");
  }
  void TearDown() override {
    // The read-only file would keep the sandbox from being removed on Windows.
    fs::permissions(release() / "notes.txt", fs::perms::owner_write, fs::perm_options::add);
  }
  fs::path release() const { return box.root() / "release"; }
  std::string out(const std::string& name) const { return utf8(box.root() / name); }
  ht::platform::ProcessOutcome htpack(const std::vector<std::string>& args) const {
    return box.runProgram(HT_HTPACK_EXE, args);
  }
  ht::platform::ProcessOutcome make(const std::string& name, std::vector<std::string> more = {}) const {
    std::vector<std::string> args{"make", "-new", utf8(release()), "-out", out(name)};
    args.insert(args.end(), more.begin(), more.end());
    return htpack(args);
  }
  UpdaterSandbox box;
};

std::string sha256Of(const std::string& bytes) {
  auto hash = ht::platform::newSha256();
  EXPECT_TRUE(hash.isOk());
  if (!hash) return "";
  (*hash)->update(bytes.data(), bytes.size());
  auto digest = (*hash)->finish();
  return digest ? ht::updater::hexText(*digest) : "";
}

TEST_F(HtpackMake, PacksTheFolderWithItsManifestTheSameEveryTime) {
  const auto first = make("first.zip", {"-release", "9"});
  ASSERT_EQ(first.exitCode, 0) << first.err;
  const auto second = make("second.zip", {"-release", "9"});
  ASSERT_EQ(second.exitCode, 0) << second.err;
  const std::string bytes = readFile(pathFromUtf8(out("first.zip")));
  EXPECT_EQ(readFile(pathFromUtf8(out("second.zip"))), bytes);
  EXPECT_EQ(first.out, "made: 3 files, 0 removals, release 9, " + std::to_string(bytes.size()) + " bytes, sha256 " +
                           sha256Of(bytes) + "\n");
  EXPECT_EQ(first.err, "");

  const auto entries = entriesOf(bytes);
  std::vector<std::string> names;
  for (const ReadEntry& e : entries) names.push_back(e.name);
  EXPECT_EQ(names, (std::vector<std::string>{"app.txt", "docs/empty/", "lib/a.dll", "notes.txt", kManifestName}));
  EXPECT_EQ(contentOf(entries, "lib/a.dll"), std::string(5000, 'a'));
  EXPECT_EQ(contentOf(entries, kManifestName),
            "HTMANIFEST 1\nrelease 9\n"
            "file 6 " +
                sha256Of("app v9") +
                " app.txt\n"
                "file 5000 " +
                sha256Of(std::string(5000, 'a')) +
                " lib/a.dll\n"
                "file 7 " +
                sha256Of("read me") + " notes.txt\n");
  // The read-only file carries the bit the updater reads; the others are writable.
  for (const ReadEntry& e : entries) {
    SCOPED_TRACE(e.name);
    EXPECT_EQ((e.externalAttrs >> 16) & 0222, e.name == "notes.txt" ? 0u : 0200u);
  }
  // The package is one the updater would take, and its manifest matches it.
  const auto verified = htpack({"verify", "-in", out("first.zip")});
  EXPECT_EQ(verified.exitCode, 0) << verified.err;
  const auto shown = htpack({"show", "-in", out("first.zip")});
  EXPECT_EQ(shown.exitCode, 0) << shown.err;
  EXPECT_EQ(shown.out.substr(0, shown.out.find("stored: ")),
            "kind: manifest\nmanifest release: 9\nmanifest files: 3\nmanifest removals: 0\nfiles: 4\nfolders: 1\n");
}

// A package written into the release folder would be part of the next one made of it.
TEST_F(HtpackMake, RefusesAnOutputInsideTheReleaseFolder) {
  for (const fs::path& inside : {release() / "p.zip", release() / "lib" / "p.zip"}) {
    SCOPED_TRACE(utf8(inside));
    const auto made = htpack({"make", "-new", utf8(release()), "-out", utf8(inside)});
    EXPECT_EQ(made.exitCode, 1);
    EXPECT_EQ(made.err, "htpack: -out lies inside the release folder: " + utf8(inside) + "\n");
    EXPECT_FALSE(fs::exists(inside));
  }
}

TEST_F(HtpackMake, TheReleaseBeforeGivesTheRemovals) {
  const fs::path old = box.root() / "old";
  fs::create_directories(old / "plugins");
  writeFile(old / "APP.txt", "app v8");  // kept: the same name to Windows
  writeFile(old / "plugins" / "gone.dll", "gone");
  writeFile(old / "old.txt", "old");
  const auto made = make("p.zip", {"-old", utf8(old), "-release", "9"});
  ASSERT_EQ(made.exitCode, 0) << made.err;
  EXPECT_EQ(made.out.substr(0, 37), "made: 3 files, 2 removals, release 9,");
  const std::string manifest = contentOf(entriesOf(readFile(pathFromUtf8(out("p.zip")))), kManifestName);
  EXPECT_NE(
      manifest.find("\nremove " + sha256Of("old") + " old.txt\nremove " + sha256Of("gone") + " plugins/gone.dll\n"),
      std::string::npos)
      << manifest;
  EXPECT_EQ(manifest.find("APP.txt"), std::string::npos) << manifest;
  EXPECT_EQ(htpack({"verify", "-in", out("p.zip")}).exitCode, 0);
}

TEST_F(HtpackMake, RefusesANameTheUpdaterWouldRefuse) {
  struct Case {
    const char* name;
    fs::path file;
    std::string path;  // as the error names it, below the folder
  };
  std::vector<Case> cases = {
      {"a working folder of the updater", fs::path("update") / "backup" / "x", "update/backup"},
      {"the manifest itself", fs::path("update") / "release.manifest", "update/release.manifest"},
  };
#ifndef _WIN32
  // Names Windows can't hold at all; a POSIX folder can.
  cases.push_back({"a device name", "aux.txt", "aux.txt"});
  cases.push_back({"a backslash", "a\\b.txt", "a\\b.txt"});
  cases.push_back({"two names Windows takes for one", "App.txt", "app.txt"});
#endif
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fs::create_directories((release() / c.file).parent_path());
    writeFile(release() / c.file, "x");
    const auto run = make("refused.zip");
    EXPECT_EQ(run.exitCode, 1);
    EXPECT_EQ(run.out, "");
    EXPECT_EQ(run.err.substr(0, 8 + utf8(release()).size() + 1 + c.path.size()),
              "htpack: " + utf8(release()) + "/" + c.path)
        << run.err;
    EXPECT_FALSE(fs::exists(box.root() / "refused.zip"));
    fs::remove_all(release() / *c.file.begin());
  }
  // Nothing of a refused run stays beside the output.
  for (const auto& entry : fs::directory_iterator(box.root())) {
    EXPECT_EQ(entry.path().filename().string().find("refused.zip"), std::string::npos);
  }
}

#ifndef _WIN32
TEST_F(HtpackMake, RefusesASymbolicLink) {
  fs::create_symlink("app.txt", release() / "link.txt");
  const auto run = make("p.zip");
  EXPECT_EQ(run.exitCode, 1);
  EXPECT_EQ(run.err, "htpack: " + utf8(release()) + "/link.txt: a symbolic link (make takes files and folders only)\n");
  EXPECT_FALSE(fs::exists(box.root() / "p.zip"));
}
#endif

TEST_F(HtpackMake, SignsWithAKeyAndThenNeedsTheRelease) {
  const std::string key = utf8(box.root() / "trusted-1.pem");
  const auto unnumbered = make("s.zip", {"-key", key});
  EXPECT_EQ(unnumbered.exitCode, 2);
  EXPECT_EQ(unnumbered.err.substr(0, 24), "missing option: -release");
  EXPECT_FALSE(fs::exists(box.root() / "s.zip"));

  const auto made = make("s.zip", {"-key", key, "-release", "12"});
  ASSERT_EQ(made.exitCode, 0) << made.err;
  const std::string bytes = readFile(pathFromUtf8(out("s.zip")));
  auto publicKey = ht::updater::publicKeyFromPem(testKeyText("trusted-1.pub.pem"));
  ASSERT_TRUE(publicKey.isOk());
  auto keyId = ht::updater::keyIdOf(*publicKey);
  ASSERT_TRUE(keyId.isOk());
  const std::string id = ht::updater::keyIdText(*keyId);
  EXPECT_EQ(made.out, "made: 3 files, 0 removals, release 12, " + std::to_string(bytes.size()) + " bytes, sha256 " +
                          sha256Of(bytes) + ", signed by key " + id + "\n");
  const auto verified = htpack({"verify", "-in", out("s.zip"), "-keys", utf8(box.root() / "trusted-1.pub.pem")});
  EXPECT_EQ(verified.exitCode, 0) << verified.err;
  EXPECT_EQ(verified.out, "verified: 4 files, " +
                              std::to_string(5000 + 6 + 7 + contentOf(entriesOf(bytes), kManifestName).size()) +
                              " bytes; signed by key " + id + ", release 12\n");
  const auto shown = htpack({"show", "-in", out("s.zip")});
  EXPECT_EQ(shown.out.substr(0, 28 + id.size()), "kind: manifest, signed\nkey: " + id);
}

// A signature's release is the one the manifest names; sign alone can't tell, verify does.
TEST_F(HtpackMake, VerifyRefusesASignatureOfAnotherRelease) {
  ASSERT_EQ(make("p.zip", {"-release", "3"}).exitCode, 0);
  const std::string key = utf8(box.root() / "trusted-1.pem");
  const std::string keys = utf8(box.root() / "trusted-1.pub.pem");
  for (const char* release : {"3", "4"}) {
    SCOPED_TRACE(release);
    const auto signing = htpack({"sign", "-key", key, "-release", release, "-in", out("p.zip"), "-out", out("s.zip")});
    ASSERT_EQ(signing.exitCode, 0) << signing.err;
    const auto run = htpack({"verify", "-in", out("s.zip"), "-keys", keys});
    EXPECT_EQ(run.exitCode, release == std::string("3") ? 0 : 1);
    EXPECT_EQ(run.err, release == std::string("3")
                           ? ""
                           : "htpack: " + out("s.zip") + ": manifest: release 3, signed as release 4\n");
  }
}

// A package whose manifest and entries disagree, written by hand from a made one.
TEST_F(HtpackMake, VerifyRefusesAManifestThatDoesNotMatch) {
  ASSERT_EQ(make("p.zip", {"-release", "3"}).exitCode, 0);
  const auto made = entriesOf(readFile(pathFromUtf8(out("p.zip"))));
  const auto rewritten = [&](const std::function<void(std::vector<EntryToWrite>&)>& change) {
    std::vector<EntryToWrite> entries;
    for (const ReadEntry& e : made) {
      entries.push_back({.name = e.name, .content = e.content, .method = uint16_t(e.name.ends_with('/') ? 0 : 8)});
    }
    change(entries);
    return box.packageBytes("changed.zip", makeZip(entries).bytes);
  };
  const auto at = [](std::vector<EntryToWrite>& entries, const std::string& name) -> EntryToWrite& {
    for (EntryToWrite& e : entries) {
      if (e.name == name) return e;
    }
    throw std::runtime_error("no entry " + name);
  };
  const struct {
    const char* name;
    std::function<void(std::vector<EntryToWrite>&)> change;
    std::string error;
  } cases[] = {
      {"another content, the same size", [&](auto& e) { at(e, "app.txt").content = "app v0"; },
       "manifest: app.txt: SHA-256 differs from the listed one"},
      {"another size", [&](auto& e) { at(e, "notes.txt").content = "read me!"; },
       "manifest: notes.txt: size 8 differs from the listed 7"},
      {"an entry it doesn't list",
       [](auto& e) { e.insert(e.begin(), EntryToWrite{.name = "extra.txt", .content = "x"}); },
       "manifest: extra.txt: not listed"},
      {"a listed entry missing", [](auto& e) { e.erase(e.begin()); },
       "manifest: app.txt: listed but not in the package"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string package = rewritten(c.change);
    const auto run = htpack({"verify", "-in", package});
    EXPECT_EQ(run.exitCode, 1);
    EXPECT_EQ(run.out, "");
    EXPECT_EQ(run.err, "htpack: " + package + ": " + c.error + "\n");
  }
  // The same entries unchanged verify: the failures above are the changes'.
  EXPECT_EQ(htpack({"verify", "-in", rewritten([](auto&) {})}).exitCode, 0);
}

}  // namespace

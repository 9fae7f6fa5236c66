// The built updater, run as the manager application runs it, on a sample installation.
#include <gtest/gtest.h>

#include <filesystem>
#include <future>
#include <string>
#include <vector>

#include "common/paths.h"
#include "expected_log.h"
#include "updater_fixture.h"

namespace fs = std::filesystem;
using namespace ht::test;
using ht::test::EntryToWrite;

namespace {

// Comparing from position 0 can't throw, and a string shorter than the prefix counts as unequal:
// "time" doesn't start with "time=".
bool startsWith(const std::string& s, const std::string& prefix) { return s.compare(0, prefix.size(), prefix) == 0; }

// Takes its first list by value, so it can append to its own copy and hand that back; the caller's
// list stays as it was.
std::vector<std::string> concat(std::vector<std::string> a, const std::vector<std::string>& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

// The lines of standard error that the logger wrote (taskkill's own messages pass through too).
std::vector<std::string> logLinesIn(const std::string& stderrText) {
  std::vector<std::string> lines;
  // Masking runs over the whole text before the filter, so what is kept can be compared with the
  // expected lines from logs::. Messages without "time=", such as the final "open : ..." of a
  // failed run, are dropped here; a test that needs them uses maskedLogLines directly.
  for (auto& line : withTaskkillOutputMasked(maskedLogLines(stderrText))) {
    if (startsWith(line, "time=")) lines.push_back(line);
  }
  return lines;
}

// Compared byte for byte, so the four spaces and the tab before each description count. `program`
// has to be the path exactly as the updater prints it, which is why the callers pass
// HT_UPDATER_EXE and not a bare file name.
std::string helpText(const std::string& program) {
  return "Usage of " + program +
         ":\n  -dir string\n    \t升级路径\n  -restart int\n    \t是否重启\n  -zip string\n    \t安装包路径\n";
}

// Googletest builds a new fixture for each test, so every test starts with its own sandbox. Rounds
// of a loop inside one test share that sandbox, its log and its leftovers unless they make another
// one.
class UpdaterRun : public ::testing::Test {
 protected:
  // Creates missing parent folders first, so "a.txt/inside.txt" makes a folder called a.txt, which
  // one test below depends on.
  void installFile(const std::string& rel, const std::string& content) {
    const fs::path p = box.install() / pathFromUtf8(rel);
    fs::create_directories(p.parent_path());
    writeFile(p, content);
  }

  UpdaterSandbox box;
  // Initialized from `box`, so it must stay declared after it: members are built in the order of
  // their declaration.
  const std::string dir = box.installArg();
};

TEST_F(UpdaterRun, InstallsThePackageLeavesOtherFilesAndCleansUp) {
  installFile("a.txt", "old a");
  installFile("keep.txt", "keep");
  installFile("sub/old.txt", "old sub");
  // A line already in the log shows that the run appends to the file and doesn't start it afresh.
  writeFile(box.install() / "update" / "update.log", "an earlier run's line\n");
  // The update folder is left out because the run writes its log and working folders there; it is
  // checked on its own further down.
  const Snapshot before = snapshot(box.install(), "update");
  const std::string zip = box.package("v2.zip", {
                                                    {.name = "a.txt", .content = "new a\r\n"},
                                                    {.name = "sub/new.txt", .content = "new sub", .method = 0},
                                                    {.name = "emptydir/"},
                                                    {.name = "newdir/c.bin", .content = std::string(70000, '\x01')},
                                                });

  const auto outcome = box.run({"-zip", zip, "-dir", dir});

  EXPECT_EQ(outcome.exitCode, 0) << outcome.err;
  EXPECT_EQ(outcome.out, "");
  // Starting from the earlier state means that keep.txt and sub/old.txt are checked too, without
  // being named: a lost or changed file makes the maps differ. "newdir" has no entry of its own in
  // the package, so the install has to make it for c.bin.
  Snapshot expected = before;
  expected["a.txt"] = {"new a\r\n"};
  expected["sub/new.txt"] = {"new sub"};
  expected["emptydir"] = {"<dir>"};
  expected["newdir"] = {"<dir>"};
  expected["newdir/c.bin"] = {std::string(70000, '\x01')};
  const Snapshot after = snapshot(box.install(), "update");
  EXPECT_EQ(after, expected) << describe(after);
  EXPECT_EQ(snapshot(box.install() / "update").size(), 1u) << "only update.log stays: " << describe(snapshot(box.install() / "update"));
  EXPECT_EQ(box.log(), concat({"an earlier run's line"}, logs::successfulRun(dir, zip)));
  EXPECT_TRUE(box.managerStarts().empty());
  // Once the log file could be opened, the logger must write nothing to standard error.
  EXPECT_TRUE(logLinesIn(outcome.err).empty()) << outcome.err;
}

TEST_F(UpdaterRun, InstallsAPackageCarriedBehindOtherData) {
  // A self-extractor's stub before the archive, whose offsets count from the archive's own start.
  installFile("a.txt", "old a");
  const Snapshot before = snapshot(box.install(), "update");
  // The stub is 2 + 5000 = 5002 bytes long, so an offset recorded as 0 means byte 5002 of the
  // file. A reader that took the recorded offsets as file positions would land inside the stub.
  const auto archive = ht::test::makeZip(
      {{.name = "a.txt", .content = "new a"}, {.name = "sub/b.bin", .content = std::string(50000, 'b')}},
      {.stub = "MZ" + std::string(5000, '\x90')});
  const std::string zip = box.packageBytes("v2.exe", archive.bytes);

  const auto outcome = box.run({"-zip", zip, "-dir", dir});

  EXPECT_EQ(outcome.exitCode, 0) << outcome.err;
  EXPECT_EQ(outcome.out, "");
  Snapshot expected = before;
  expected["a.txt"] = {"new a"};
  // The package lists just sub/b.bin, so the folder is expected as a result of installing that
  // file.
  expected["sub"] = {"<dir>"};
  expected["sub/b.bin"] = {std::string(50000, 'b')};
  const Snapshot after = snapshot(box.install(), "update");
  EXPECT_EQ(after, expected) << describe(after);
  EXPECT_EQ(box.log(), logs::successfulRun(dir, zip));
}

TEST_F(UpdaterRun, AFailedInstallLeavesTheInstallationExactlyAsBeforeAndEndsWithStatus1) {
  // The package brings 0added.txt and 0first.txt ahead of the a.txt that can't be installed. Had
  // either been put in place before the failure, the snapshots at the end would differ.
  installFile("0first.txt", "old first");
  // The snapshot records the read-only state next to the content, so a run that restored the text
  // but lost the attribute would fail the comparison.
  setReadOnly(box.install() / "0first.txt", true);
  // A folder (with a file in it) where the package has a file: nothing the install can do
  // about it, so it fails before it moves anything.
  installFile("a.txt/inside.txt", "a folder's file");
  installFile("keep.txt", "keep");
  const Snapshot before = snapshot(box.install(), "update");
  const std::string zip = box.package("v2.zip", {
                                                    {.name = "0added.txt", .content = "added"},
                                                    {.name = "0first.txt", .content = "new first"},
                                                    {.name = "a.txt", .content = "new a"},
                                                    {.name = "newdir/z.txt", .content = "z"},
                                                });

  // A restart is asked for on purpose: the empty list of starts below then shows that the failure
  // held it back, not a missing option.
  const auto outcome = box.run({"-zip", zip, "-dir", dir, "-restart", "1"});

  EXPECT_EQ(outcome.exitCode, 1) << outcome.err;
  // Exactly as before: the same files and folders, contents and read-only attributes, and
  // nothing of the package.
  const Snapshot after = snapshot(box.install(), "update");
  EXPECT_EQ(after, before) << describe(after);
  // No clean-up, no restart.
  EXPECT_TRUE(fs::is_directory(box.install() / "update" / "unzip"));
  // The extracted package and the backup stay after a failure, while a journal left behind would
  // mean that the install was not brought to an end.
  EXPECT_TRUE(fs::is_directory(box.install() / "update" / "backup"));
  EXPECT_FALSE(fs::exists(box.install() / "update" / "install.journal"));
  EXPECT_TRUE(box.managerStarts().empty());

  const std::string unzipDir = dir + "/update/unzip";
  // The expected failure names a.txt in both places: as the file being installed and as the target
  // of the rename that met a folder.
  EXPECT_EQ(box.log(), logs::failedRun(dir, zip, installPath(unzipDir, "a.txt"),
                                       "rename " + installPath(dir, "a.txt") + ": is a directory"));
}

// A read-only file is replaced like any other, and the package's own read-only state is what
// the installed file gets: an entry without owner-write is installed read-only, and the next
// package still updates it.
#ifndef _WIN32
constexpr int64_t kStartTimeoutMs = 120000;

// Looks at the owner's write bit alone: mode 0444 and mode 0464 count as read-only, 0644 does not.
bool readOnly(const fs::path& p) { return (fs::status(p).permissions() & fs::perms::owner_write) == fs::perms::none; }

// On a volume with hard links the backup is the installed files under second names: the same
// files (device and inode), no content copied. A read-only file the package leaves alone stays
// read-only through the backup and its removal; one it replaces is replaced.
TEST_F(UpdaterRun, TheBackupIsSecondNamesOfTheInstalledFiles) {
  installFile("a.txt", "old a");
  setReadOnly(box.install() / "a.txt", true);
  installFile("keep.txt", "kept");
  setReadOnly(box.install() / "keep.txt", true);
  installFile("sub/b.txt", "old b");
  const std::string zip =
      box.package("v2.zip", {{.name = "a.txt", .content = "a v2"}, {.name = "c.txt", .content = "c"}});
  const std::string path = box.pathWithStandInTaskkill();
  writeFile(box.taskkillHook(".ran"), "");
  writeFile(box.taskkillHook(".wait-ms"), "300000");
  // box.run returns only when the updater has ended, so it needs a thread of its own while this
  // one looks at the held state. The lambda refers to locals of the test, which is fine as long as
  // run.get() comes before they go out of scope.
  auto run = std::async(std::launch::async, [&] { return box.run({"-zip", zip, "-dir", dir}, path); });
  const bool stopped = waitUntil([&] { return !readFile(box.taskkillHook(".ran")).empty(); }, kStartTimeoutMs);
  for (const char* rel : {"a.txt", "keep.txt", "sub/b.txt"}) {
    // Without the stop there is no fixed moment to compare at, so the checks are skipped, but the
    // release and the get below still have to happen.
    if (!stopped) break;
    std::error_code ec;
    // The error code overload turns a missing backup file into a failed check with its reason; the
    // other overload would throw and leave the updater waiting.
    EXPECT_TRUE(fs::equivalent(box.install() / rel, box.install() / "update" / "backup" / rel, ec))
        << rel << " " << ec.message();
  }
  // Must come before run.get(), which would otherwise sit through the rest of the five minutes.
  writeFile(box.taskkillHook(".release"), "");
  const auto outcome = run.get();
  // Asserted only after the get: leaving the test earlier would block in the future's destructor,
  // since a future from std::async waits for its thread.
  ASSERT_TRUE(stopped) << "the run never reached taskkill";
  EXPECT_EQ(outcome.exitCode, 0) << outcome.err;
  EXPECT_EQ(readFile(box.install() / "a.txt"), "a v2");
  // The old a.txt was read-only and its replacement is not: the package's entry decides, not the
  // file it replaces.
  EXPECT_FALSE(readOnly(box.install() / "a.txt"));
  EXPECT_EQ(readFile(box.install() / "keep.txt"), "kept");
  // Both names share one inode and so one set of permissions. Making the backup name writable in
  // order to delete it would make the installed file writable too.
  EXPECT_TRUE(readOnly(box.install() / "keep.txt")) << "the backup's removal left the attribute";
  EXPECT_FALSE(fs::exists(box.install() / "update" / "backup"));
  setReadOnly(box.install() / "keep.txt", false);
}
#endif

TEST_F(UpdaterRun, ReadOnlyFilesAreReplacedAndTheNextPackageUpdatesTheOnesItInstalledReadOnly) {
  installFile("a.txt", "old a");
  setReadOnly(box.install() / "a.txt", true);
  installFile("b.txt", "old b");
  // Taken once, before both packages, and used as the base for each of them.
  const Snapshot before = snapshot(box.install(), "update");
  const struct {
    const char* name;
    std::vector<EntryToWrite> entries;
    // The difference from the state before v2, not from the previous round. That is why v3 lists
    // a.txt with "a v2" although its package doesn't contain that file. The second value in a
    // state is the read-only flag, so {"b v2", true} becomes {"b v3"} when v3 arrives.
    Snapshot changes;
  } packages[] = {
      {"v2: over a read-only file, and a file of its own read-only",
       {{.name = "a.txt", .content = "a v2"},
        {.name = "b.txt", .content = "b v2", .externalAttrs = ht::test::unixAttrs(0100444)},
        {.name = "c.txt",
         .content = "c v2",
         .versionMadeBy = ht::test::kMadeByDos,
         .externalAttrs = ht::test::kDosReadOnly | ht::test::kDosArchive}},
       {{"a.txt", {"a v2"}}, {"b.txt", {"b v2", true}}, {"c.txt", {"c v2", true}}}},
      {"v3: over the files v2 installed read-only",
       {{.name = "b.txt", .content = "b v3"}, {.name = "c.txt", .content = "c v3"}},
       {{"a.txt", {"a v2"}}, {"b.txt", {"b v3"}}, {"c.txt", {"c v3"}}}},
  };
  // The order matters: v3 has to meet the read-only b.txt and c.txt that v2 left behind.
  for (const auto& p : packages) {
    SCOPED_TRACE(p.name);
    const std::string zip = box.package("p.zip", p.entries);

    const auto outcome = box.run({"-zip", zip, "-dir", dir});

    EXPECT_EQ(outcome.exitCode, 0) << outcome.err;
    Snapshot expected = before;
    for (const auto& [name, state] : p.changes) expected[name] = state;
    const Snapshot after = snapshot(box.install(), "update");
    EXPECT_EQ(after, expected) << describe(after);
    // The log holds the lines of both runs by the second round, so just the last one is compared.
    EXPECT_EQ(box.log().back(), logs::succeeded());
    // The old read-only files the install moved out of its way go with the clean-up.
    EXPECT_FALSE(std::filesystem::exists(box.install() / "update" / "held"));
  }
}

TEST_F(UpdaterRun, RestartsTheManagerApplicationOnlyForRestart1AndWaitsForIt) {
  // The first four spell the number 1 in different ways, as decimal, with a leading zero, as
  // hexadecimal and with a sign, and also vary the option's form: one dash or two, a separate
  // value or one after "=". The values 2 and -1 show that being nonzero is not enough.
  const struct {
    const char* name;
    std::vector<std::string> restart;
    bool restarts;
  } cases[] = {
      {"1", {"-restart", "1"}, true},       {"01", {"-restart", "01"}, true},
      {"0x1", {"-restart=0x1"}, true},      {"+1", {"--restart", "+1"}, true},
      {"0", {"-restart", "0"}, false},      {"2", {"-restart", "2"}, false},
      {"-1", {"-restart", "-1"}, false},    {"absent", {}, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string("-restart ") + c.name);
    // A sandbox for each case, so that the log and the recorded starts of one case can't be
    // counted in the next.
    UpdaterSandbox sandbox;
    const std::string installDir = sandbox.installArg();
    // The stand-in stays up a while, so an updater that did not wait would end first.
    writeFile(sandbox.install() / "harlowin.wait-ms", "400");
    const std::string zip = sandbox.package("v2.zip", {{.name = "v2.txt", .content = "2"}});
    std::vector<std::string> args = {"-zip", zip, "-dir", installDir};
    args.insert(args.end(), c.restart.begin(), c.restart.end());

    const auto outcome = sandbox.run(args);

    EXPECT_EQ(outcome.exitCode, 0) << outcome.err;
    EXPECT_EQ(sandbox.log(), logs::successfulRun(installDir, zip, c.restarts));
    const std::vector<std::string> starts = sandbox.managerStarts();
    if (!c.restarts) {
      // The message is evaluated only when the check fails, that is when the list has an element,
      // so front() is never called on an empty list.
      EXPECT_TRUE(starts.empty()) << starts.front();
      continue;
    }
    // Started once, with no arguments, nothing on standard input, in the updater's folder, and
    // it had ended before the updater did.
    ASSERT_EQ(starts.size(), 2u) << ::testing::PrintToString(starts);
    const std::string prefix = "args=0 stdin=0 cwd=";
    // An assertion, because the substr below needs a line at least as long as the prefix.
    ASSERT_TRUE(startsWith(starts[0], prefix)) << starts[0];
    // Compared as folders, not as text, because one folder can be spelled in more than one way.
    EXPECT_TRUE(fs::equivalent(pathFromUtf8(starts[0].substr(prefix.size())), sandbox.work())) << starts[0];
    EXPECT_EQ(starts[1], "ended");
    // The old working folders were removed while it ran: only the log stays.
    const Snapshot working = snapshot(sandbox.install() / "update");
    EXPECT_EQ(working.size(), 1u) << describe(working);
    // Its standard output and error went to the null device, not to the updater's streams.
    EXPECT_EQ(outcome.out, "");
    EXPECT_EQ(outcome.err.find("harlowin stand-in"), std::string::npos) << outcome.err;
  }
}

TEST_F(UpdaterRun, APackageThatCantBeExtractedEndsWithStatus2BeforeTaskkill) {
  installFile("a.txt", "old a");
  const Snapshot before = snapshot(box.install(), "update");
  const struct {
    const char* name;
    // The packages are written while the table is being built, in the same sandbox that all the
    // cases share.
    std::string zip;
    std::string stderrStart;  // the whole standard error when `exact`
    // False where the line goes on with the reason the file couldn't be opened, which is not
    // pinned down here.
    bool exact;
  } cases[] = {
      {"not a ZIP archive", box.packageBytes("bad.zip", "this is no archive"), "zip: not a valid zip file\n", true},
      {"checksum", box.packageBytes("crc.zip", ht::test::makeZip({{.name = "a.txt", .content = "new", .flipCrc = true}}).bytes),
       "zip: checksum error\n", true},
      {"missing package", utf8(box.root() / "packages" / "missing.zip"),
       "open " + utf8(box.root() / "packages" / "missing.zip") + ": ", false},
      {"empty -zip", "", "open : ", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto outcome = box.run({"-zip", c.zip, "-dir", dir, "-restart", "1"});

    EXPECT_EQ(outcome.exitCode, 2);
    EXPECT_EQ(outcome.out, "");
    if (c.exact) {
      EXPECT_EQ(outcome.err, c.stderrStart);
    } else {
      EXPECT_TRUE(startsWith(outcome.err, c.stderrStart)) << outcome.err;
      // There must be more than the line feed after the fixed start: "open : " has 7 characters,
      // so at least 9 are needed, one for a reason and one for the line feed.
      EXPECT_GT(outcome.err.size(), c.stderrStart.size() + 1) << "a reason follows";
      // The first line feed has to be the last character. A missing one fails as well, since find
      // then returns npos.
      EXPECT_EQ(outcome.err.find('\n'), outcome.err.size() - 1) << "one line: " << outcome.err;
    }
    // The backup was taken; taskkill never ran; nothing in the installation folder changed.
    EXPECT_EQ(snapshot(box.install() / "update" / "backup"), before);
    EXPECT_EQ(snapshot(box.install(), "update"), before);
    const std::vector<std::string> log = box.log();
    // Guards the iterator arithmetic below, which would reach before the start of a shorter log.
    ASSERT_GE(log.size(), 3u);
    // The log grows from case to case, so its end is compared. The extraction step being the very
    // last line is what shows that taskkill was not reached.
    EXPECT_EQ(std::vector<std::string>(log.end() - 3, log.end()),
              (std::vector<std::string>{logs::opened(), logs::backup(dir), logs::unzip(c.zip, dir)}));
    EXPECT_TRUE(box.managerStarts().empty());
  }
}

TEST_F(UpdaterRun, AFirstRunWithoutAnUpdateFolderLogsToStandardError) {
  // Without the folder the log file can't be opened when the run begins; the working folders are
  // made only later.
  fs::remove_all(box.install() / "update");
  installFile("a.txt", "old a");
  const std::string zip = box.package("v2.zip", {{.name = "a.txt", .content = "new a"}});

  const auto outcome = box.run({"-zip", zip, "-dir", dir});

  EXPECT_EQ(outcome.exitCode, 0) << outcome.err;
  EXPECT_EQ(outcome.out, "");
  EXPECT_EQ(readFile(box.install() / "a.txt"), "new a");
  const std::vector<std::string> lines = logLinesIn(outcome.err);
  ASSERT_FALSE(lines.empty()) << outcome.err;
  // Just the start of the line is compared, up to the colon after the path, because the reason
  // that follows is left open.
  EXPECT_TRUE(startsWith(lines[0],
                         logLineStart("error", filledIn(msg::kLogOpenFailed) + "open " + dir + "/update/update.log: ")))
      << lines[0];
  // A log that can't be opened doesn't stop the run: all the usual steps follow on standard error,
  // up to the success line.
  EXPECT_EQ(std::vector<std::string>(lines.begin() + 1, lines.end()),
            concat(logs::stepsUpToInstall(dir, zip), {logs::succeeded()}));
  // The working folders were made (and removed after the install); no log file was created.
  EXPECT_TRUE(fs::is_directory(box.install() / "update"));
  EXPECT_TRUE(fs::is_empty(box.install() / "update"));
}

TEST_F(UpdaterRun, AnEmptyDirWorksRelativeToTheCurrentFolderAndFailsTheInstall) {
  installFile("a.txt", "old a");
  // The whole installation this time, update folder included: nothing in it may change, because
  // every path of this run starts at the current folder.
  const Snapshot before = snapshot(box.install());
  const std::string zip = box.package("v2.zip", {{.name = "a.txt", .content = "new a"}});

  const auto outcome = box.run({"-zip", zip, "-dir", "", "-restart", "1"});

  // The install can't make the empty destination, so the run rolls back (which fails the same way).
  EXPECT_EQ(outcome.exitCode, 1) << outcome.err;
  const std::vector<std::string> lines = logLinesIn(outcome.err);
  // One line for the log that couldn't be opened, six steps up to the install, the failed install
  // and the rollback: 1 + 6 + 1 + 1 = 9. The fixed positions below rely on this count.
  ASSERT_EQ(lines.size(), 9u) << outcome.err;
  EXPECT_TRUE(startsWith(lines[0], logLineStart("error", filledIn(msg::kLogOpenFailed) + "open update/update.log: ")))
      << lines[0];
  EXPECT_EQ(std::vector<std::string>(lines.begin() + 1, lines.begin() + 7), logs::stepsUpToInstall("", zip));
  EXPECT_TRUE(startsWith(lines[7], logLineStart("error", fixedStart(msg::kInstallFailed)))) << lines[7];
  EXPECT_EQ(lines[8], logs::rollback(""));
  EXPECT_EQ(snapshot(box.install()), before);
  // The extraction itself worked, below the current folder, so it is the install step that failed.
  EXPECT_EQ(readFile(box.work() / "update" / "unzip" / "a.txt"), "new a");
  // The backup folder was made, but nothing was copied into it.
  EXPECT_TRUE(fs::is_empty(box.work() / "update" / "backup"));
  EXPECT_TRUE(box.managerStarts().empty());
}

TEST_F(UpdaterRun, APackageWithNoEntriesCountsAsSuccess) {
  installFile("a.txt", "old a");
  const Snapshot before = snapshot(box.install(), "update");
  const std::string zip = box.package("empty.zip", {});

  const auto outcome = box.run({"-zip", zip, "-dir", dir, "-restart", "1"});

  EXPECT_EQ(outcome.exitCode, 0) << outcome.err;
  EXPECT_EQ(box.log(), logs::successfulRun(dir, zip, true));
  // Two lines stand for a single start: its beginning and its end.
  EXPECT_EQ(box.managerStarts().size(), 2u);
  EXPECT_FALSE(fs::exists(box.install() / "update" / "unzip"));
  EXPECT_FALSE(fs::exists(box.install() / "update" / "backup"));
  Snapshot after = snapshot(box.install(), "update");
  after.erase("harlowin.started");
  EXPECT_EQ(after, before);
}

TEST_F(UpdaterRun, OptionsAfterAStrayArgumentKeepTheirDefaults) {
  installFile("a.txt", "old a");
  const Snapshot before = snapshot(box.install());
  const std::string zip = box.package("v2.zip", {{.name = "a.txt", .content = "new a"}});

  // Reading of options stops at the first argument that isn't one. Everything after "stray" is
  // ignored, so the run has an empty -zip and an empty -dir and asks for no restart.
  const auto outcome = box.run({"stray", "-zip", zip, "-dir", dir, "-restart", "1"});

  // With an empty -zip the extraction fails: status 2, the installation folder never touched.
  EXPECT_EQ(outcome.exitCode, 2) << outcome.err;
  // The final message doesn't come from the logger and has no "time=", so logLinesIn would have
  // dropped it.
  const std::vector<std::string> lines = maskedLogLines(outcome.err);
  ASSERT_FALSE(lines.empty());
  EXPECT_TRUE(startsWith(lines.back(), "open : ")) << outcome.err;
  // Both paths are empty in the logged step, which shows that the given -zip and -dir had no
  // effect.
  EXPECT_EQ(logLinesIn(outcome.err).back(), logs::unzip("", ""));
  EXPECT_EQ(snapshot(box.install()), before);
  EXPECT_TRUE(box.managerStarts().empty());
}

TEST_F(UpdaterRun, OptionErrorsAndTheHelpRequestDoNothingElse) {
  // Each case names a real installation folder, so a run that went on in spite of the option error
  // would leave a log or a backup there. Asking for help ends with status 0; the two errors print
  // their own line before the same help text and end with 2.
  const struct {
    const char* name;
    std::vector<std::string> args;
    int64_t status;
    std::string err;
  } cases[] = {
      {"help", {"-h", "-dir", dir}, 0, helpText(HT_UPDATER_EXE)},
      {"not an integer", {"-dir", dir, "-restart", "abc"}, 2,
       "invalid value \"abc\" for flag -restart: parse error\n" + helpText(HT_UPDATER_EXE)},
      {"unknown option", {"-dir", dir, "-force"}, 2, "flag provided but not defined: -force\n" + helpText(HT_UPDATER_EXE)},
  };
  // One snapshot serves all the cases, because none of them may change anything.
  const Snapshot before = snapshot(box.install());
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto outcome = box.run(c.args);
    EXPECT_EQ(outcome.exitCode, c.status);
    EXPECT_EQ(outcome.out, "");
    EXPECT_EQ(outcome.err, c.err);
    EXPECT_EQ(snapshot(box.install()), before) << "no log, no backup";
  }
}

TEST_F(UpdaterRun, NeverRunsATaskkillFromTheCurrentFolderOrARelativePathEntry) {
  // Copies of the stand-in manager application named taskkill report into taskkill.started
  // when run.
  const std::string name = std::string("taskkill") + exeSuffix();
  const fs::path harlowin = pathFromUtf8(programPath(HT_PROGRAMS_DIR, "harlowin"));
  fs::create_directories(box.work() / "rel");
  // A copy in the current folder and one in "rel" cover both kinds of relative entry that the
  // cases put on the path.
  copyProgram(harlowin, box.work() / name);
  copyProgram(harlowin, box.work() / "rel" / name);
#ifdef _WIN32
  const char sep = ';';
  const std::string systemPath = getEnv("PATH").value_or("C:\\windows\\system32");
#else
  const char sep = ':';
  // The second case needs a taskkill that can be found here and that ends with status 128.
  const std::string systemPath = utf8(box.root() / "bin") + ":" + getEnv("PATH").value_or("/usr/bin:/bin");
#endif
  const struct {
    const char* name;
    // The first path ends with a separator, as in ".:rel:", which leaves an empty last entry.
    // POSIX reads an empty entry as the current folder, so that spelling must not lead to the copy
    // there either.
    std::string path;
    std::string taskkillLine;
    bool found;
  } cases[] = {
      {"only relative entries", std::string(".") + sep + "rel" + sep,
       logLine("error", "exec: \"taskkill\": executable file not found in %PATH%"), false},
      {"relative entries before the system's", std::string(".") + sep + "rel" + sep + systemPath,
       logLine("error", "exit status 128"), true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Puts the old content back in each round, so that the second one doesn't pass on what the
    // first installed.
    installFile("a.txt", "old a");
    const std::string zip = box.package("v2.zip", {{.name = "a.txt", .content = "new a"}});

    const auto outcome = box.run({"-zip", zip, "-dir", dir}, c.path);

    // Neither a missing taskkill nor one that fails stops the install: both are logged as errors
    // and the run goes on to success.
    EXPECT_EQ(outcome.exitCode, 0) << outcome.err;
    EXPECT_FALSE(fs::exists(box.work() / "taskkill.started"));
    EXPECT_FALSE(fs::exists(box.work() / "rel" / "taskkill.started"));
    const std::vector<std::string> log = box.log();
    ASSERT_GE(log.size(), 5u);
    // Of the last five lines the first three belong to taskkill: the command, how it ended and
    // what it printed. The two after them belong to the install.
    EXPECT_EQ(std::vector<std::string>(log.end() - 5, log.end() - 2),
              (std::vector<std::string>{logs::taskkillCommand(), c.taskkillLine, logs::taskkillResult()}));
    // When a taskkill was found, its captured output is its own wording, so the exact checks below
    // are for the other case.
    if (c.found) continue;
    // The unmasked log is needed here, as masking would hide whether any output was captured.
    // Third from the end is the same result line that was compared above.
    EXPECT_EQ(box.rawLog()[box.rawLog().size() - 3], logs::taskkillResult("")) << "nothing ran, nothing captured";
    EXPECT_EQ(log.back(), logs::succeeded());
    EXPECT_EQ(readFile(box.install() / "a.txt"), "new a");
  }
}

#ifdef _WIN32
TEST(WindowsResources, BothProgramsEmbedTheManifestAndVersionInformation) {
  const struct {
    const char* name;
    const char* path;
    std::u16string originalName;
  } cases[] = {{"updater", HT_UPDATER_EXE, u"updater.exe"}, {"kelvane", HT_KELVANE_EXE, u"kelvane.exe"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The whole program is read as bytes and searched: the manifest is embedded as plain text, the
    // version information as UTF-16.
    const std::string image = readFile(pathFromUtf8(c.path));
    // A program named "update..." must never ask for elevation: the manifest says asInvoker.
    EXPECT_NE(image.find("<requestedExecutionLevel level=\"asInvoker\" uiAccess=\"false\"/>"), std::string::npos);
    EXPECT_NE(image.find("<supportedOS Id=\"{8e0f7a12-bfb3-4fe8-b9a5-48fd50a15a9a}\"/>"), std::string::npos);
    EXPECT_NE(image.find(">true</longPathAware>"), std::string::npos);
    EXPECT_EQ(image.find("activeCodePage"), std::string::npos);
    // Takes the characters as raw bytes, two for each and without a terminator: "updater.exe" has
    // 11 characters and gives 22 bytes. Windows stores UTF-16 in the same little-endian order in
    // the program, so a plain search finds it.
    const std::string utf16(reinterpret_cast<const char*>(c.originalName.data()), c.originalName.size() * 2);
    EXPECT_NE(image.find(utf16), std::string::npos) << "OriginalFilename in the version information";
  }
}
#endif

}  // namespace

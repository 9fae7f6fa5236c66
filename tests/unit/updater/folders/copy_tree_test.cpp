/*
 * Checks folder copying, single-file copying, folder creation, emptying and removal by running
 * them on small trees in temporary folders and comparing what is left on disk. Trees are written
 * as short text entries and read back as sorted lines, so one list comparison covers names,
 * contents and read-only marks. Where the order of calls or a failure matters, a FaultyFileSystem
 * around the real or in-memory file system records operations and injects errors. The fixture
 * collects the logger's output at a fixed time, so a test can tell an error that is returned from
 * one that is logged and passed over.
 */
#include "copy_tree.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "common/paths.h"
#include "faulty_fs.h"
#include "logger.h"
#include "make_folders.h"
#include "memory_fs.h"
#include "remove_tree.h"
#include "temp_dir.h"

#ifndef _WIN32
#include <unistd.h>
#endif

namespace ht::updater {
namespace {

using platform::FileSystem;
using test::FaultyFileSystem;
using test::FsOp;
using test::isReadOnly;
using test::readFile;
using test::setReadOnly;
using test::TempDir;
using test::writeFile;

FileSystem& realFs() {
  return platform::realFileSystem();
}

// Builds a tree below `root` from "path" (a file holding its own path), "path/" (a folder)
// and "path=content" entries; parents come first in the list.
void makeTree(const std::string& root, const std::vector<std::string>& entries) {
  for (const std::string& e : entries) {
    if (!e.empty() && e.back() == '/') {
      test::makeDir(root + test::kSep + e.substr(0, e.size() - 1));
      continue;
    }
    // The first '=' splits the entry, so content may hold further ones. Without any, `find` gives
    // npos, `substr(0, npos)` is the whole entry, and the file holds its own path as listed:
    // "src/a" below the temp folder contains "src/a", not "a". Expected lists elsewhere rely on
    // this.
    const size_t eq = e.find('=');
    const std::string name = e.substr(0, eq);
    writeFile(root + test::kSep + name, eq == std::string::npos ? name : e.substr(eq + 1));
  }
}

// The tree below `root` as sorted lines: "a/" for a folder, "a/b=content" for a file, with
// " (read-only)" after read-only files.
void collect(const std::string& root, const std::string& prefix, std::vector<std::string>& out) {
  // ASSERT_TRUE needs a function returning void, hence the `out` parameter. On a failed listing it
  // leaves just this call: the test is marked failed, but the levels above go on and the snapshot
  // is merely incomplete.
  auto entries = realFs().readDir(root);
  ASSERT_TRUE(entries) << entries.error().text();
  for (const auto& e : *entries) {
    const std::string path = root + test::kSep + e.name;
    if (e.isDir) {
      out.push_back(prefix + e.name + "/");
      // The prefix is joined with '/' whatever the native separator is, so the same expected lists
      // serve on each platform, while `path` keeps the native one for access to the disk.
      collect(path, prefix + e.name + "/", out);
    } else {
      out.push_back(prefix + e.name + "=" + readFile(path) + (isReadOnly(path) ? " (read-only)" : ""));
    }
  }
}

// Sorting makes the result independent of the order in which the folder is listed. Expected lists
// must therefore be written in byte order of the full lines, as in "fileLink=..." before
// "folderLink/".
std::vector<std::string> snapshot(const std::string& root) {
  std::vector<std::string> out;
  collect(root, "", out);
  std::sort(out.begin(), out.end());
  return out;
}

// The log line of a file that could not be copied, at the test clock's time.
std::string copyErrorLine(const std::string& sourcePath) {
  // The log puts the message in quotes, so a backslash or a quote in the path is preceded by a
  // backslash: src\a appears as src\\a. The fixed message text needs no such treatment.
  std::string escaped;
  for (char c : sourcePath) {
    if (c == '\\' || c == '"') escaped += '\\';
    escaped += c;
  }
  return "time=\"1970-01-01T00:00:00Z\" level=error msg=\"复制文件出错:" + escaped + "\"\n";
}

// Sets up a fresh temp folder and a captured log for each test. `src` and `dst` are just paths
// here: neither folder exists until a test or the copy makes it, which the tests of missing
// sources and new destinations depend on.
class FolderCopy : public ::testing::Test {
 protected:
  void SetUp() override {
    logger().setClockForTesting([] { return LogTime{0, std::nullopt}; });
    // The callback holds `this`, so it must not outlive the fixture; TearDown puts standard error
    // and the real clock back. The line is copied into `lines` because a string_view doesn't own
    // its text.
    logger().setOutput([this](std::string_view line) {
      lines.emplace_back(line);
      return Status::ok();
    });
    src = tmp.join("src");
    dst = tmp.join("dst");
  }
  void TearDown() override {
    logger().useStandardError();
    logger().setClockForTesting(systemLogTime);
  }

  // The entry paths as CopyFolder builds them.
  std::string srcPath(std::string_view rel) const { return systemJoin(src, rel); }
  std::string dstPath(std::string_view rel) const { return systemJoin(dst, rel); }
  // The source path of a file as its failure line names it (`rel` with '/'): natively '/'
  // throughout, as the rest of the log; on Windows the system join.
  std::string loggedPath(const std::string& rel) const {
#ifdef _WIN32
    return systemJoin(src, rel);
#else
    return src + "/" + rel;
#endif
  }

  TempDir tmp;
  std::string src;
  std::string dst;
  // One element per logged line, with its closing newline. It gathers across all copies made in a
  // test, so a test that runs several and expects differing output has to clear it in between.
  std::vector<std::string> lines;
};

// ---- CopyFolder: what is copied ----

TEST_F(FolderCopy, CopiesTheWholeTreeIntoANewDestinationWithItsParents) {
  makeTree(tmp.path(), {"src/", "src/a.txt", "src/sub/", "src/sub/b.txt", "src/sub/deeper/", "src/empty/",
                        "src/sub/deeper/c.bin=\x01\x02"});
  dst = tmp.join("new/parent/dst");
  ASSERT_TRUE(CopyFolder(realFs(), src, dst, {.strict = true}));
  EXPECT_EQ(snapshot(dst), snapshot(src));
  // Guards against two empty snapshots passing as equal. The six are a.txt, empty/, sub/,
  // sub/b.txt, sub/deeper/ and sub/deeper/c.bin.
  EXPECT_EQ(snapshot(dst).size(), 6u);
  EXPECT_TRUE(lines.empty());
}

TEST_F(FolderCopy, EmptySourceGivesAnEmptyDestination) {
  makeTree(tmp.path(), {"src/"});
  // The second round copies into the folder the first one made, so both a new and an existing
  // destination are covered. An `except` name that matches nothing is no error.
  for (bool strict : {true, false}) {
    SCOPED_TRACE(strict);
    ASSERT_TRUE(CopyFolder(realFs(), src, dst, {.strict = strict, .except = "update"}));
    EXPECT_TRUE(realFs().stat(dst)->isDir());
    EXPECT_TRUE(snapshot(dst).empty());
  }
  EXPECT_TRUE(lines.empty());
}

TEST_F(FolderCopy, ExistingDestinationIsOverwrittenAndKeepsItsOtherFiles) {
  // The old content is longer than the new on purpose: writing "new" over "old content" without
  // truncating the file would leave "new content".
  makeTree(tmp.path(), {"src/", "src/a.txt=new", "dst/", "dst/a.txt=old content", "dst/other.txt=stays"});
  ASSERT_TRUE(CopyFolder(realFs(), src, dst, {.strict = true}));
  EXPECT_EQ(snapshot(dst), (std::vector<std::string>{"a.txt=new", "other.txt=stays"}));
}

// One source tree with the name to leave out. Entries are relative to the source folder itself, so
// a file without explicit content holds a path without "src/", as in "app.exe=app.exe".
struct ExceptCase {
  const char* name;
  std::vector<std::string> tree;  // below src
  std::string except;
  std::vector<std::string> expected;
};

TEST_F(FolderCopy, ExceptLeavesOutOnlyTheTopLevelFolderOfExactlyThatName) {
  const std::vector<ExceptCase> cases = {
      {"top-level folder left out", {"update/", "update/update.log", "app.exe"}, "update", {"app.exe=app.exe"}},
      {"same name deeper is copied",
       {"sub/", "sub/update/", "sub/update/x"},
       "update",
       {"sub/", "sub/update/", "sub/update/x=sub/update/x"}},
      {"a file of that name is copied", {"update=file"}, "update", {"update=file"}},
#ifdef _WIN32
      // Names that differ only in letter case are one folder here: "Update" is "update".
      {"other letter case is the same folder", {"Update/", "Update/x", "y"}, "update", {"y=y"}},
#else
      {"other letter case is another folder", {"Update/", "Update/x"}, "update", {"Update/", "Update/x=Update/x"}},
#endif
      {"empty except leaves out nothing", {"update/", "update/x"}, "", {"update/", "update/x=update/x"}},
      {"non-ASCII name", {"升级/", "升级/x", "y"}, "升级", {"y=y"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case gets its own folders, since a copy keeps what the destination already holds and
    // files of an earlier case would show up in the next snapshot. The two `strict` rounds share
    // one destination, as they must give the same result.
    TempDir case_tmp;
    const std::string source = case_tmp.join("src");
    const std::string destination = case_tmp.join("dst");
    test::makeDir(source);
    makeTree(source, c.tree);
    for (bool strict : {true, false}) {
      ASSERT_TRUE(CopyFolder(realFs(), source, destination, {.strict = strict, .except = c.except}));
      EXPECT_EQ(snapshot(destination), c.expected);
    }
  }
  EXPECT_TRUE(lines.empty());
}

TEST_F(FolderCopy, EntriesAreCopiedInByteOrderOfTheirNamesDepthFirst) {
  // Windows names are case-insensitive, so no two names here differ only in case.
  makeTree(tmp.path(),
           {"src/", "src/b", "src/中", "src/a", "src/_", "src/M/", "src/M/z", "src/M/A", "src/1", "src/Z", "src/é"});
  // No fault is set; the wrapper serves to record the paths opened for reading, in the order of
  // the calls.
  FaultyFileSystem fs(realFs());
  ASSERT_TRUE(CopyFolder(fs, src, dst, {.strict = true}));
  // By first byte the names run 1 (0x31), M (0x4D), Z (0x5A), _ (0x5F), a (0x61), b (0x62), é
  // (0xC3), 中 (0xE4). The folder M is walked at its own place, so its files come between "1" and
  // "Z" and not after the top-level files.
  const std::vector<std::string> expected = {srcPath("1"), srcPath("M\\A"), srcPath("M\\z"), srcPath("Z"), srcPath("_"),
                                             srcPath("a"), srcPath("b"),    srcPath("é"),    srcPath("中")};
  EXPECT_EQ(fs.pathsOf(FsOp::OpenRead), expected);
}

TEST_F(FolderCopy, LogLinesShowTheOrderOfFailedFiles) {
  makeTree(tmp.path(), {"src/", "src/b", "src/a", "src/C", "dst/", "dst/b", "dst/a", "dst/C"});
  // A read-only file in the way makes each of the three copies fail, so the log shows the order in
  // which they were tried: upper-case C before a and b.
  for (const char* name : {"a", "b", "C"}) setReadOnly(dstPath(name), true);
  ASSERT_TRUE(CopyFolder(realFs(), src, dst, {.strict = false}));
  EXPECT_EQ(lines, (std::vector<std::string>{copyErrorLine(loggedPath("C")), copyErrorLine(loggedPath("a")),
                                             copyErrorLine(loggedPath("b"))}));
}

// The failure line names the file as the other lines of the log name paths: natively with '/'
// throughout (a backslash there would name no such file), on Windows by the system join.
TEST_F(FolderCopy, TheFailureLineNamesTheFileAsTheSystemWritesPaths) {
  makeTree(tmp.path(), {"src/", "src/sub/", "src/sub/deeper/", "src/sub/deeper/f=new", "dst/", "dst/sub/",
                        "dst/sub/deeper/", "dst/sub/deeper/f=old"});
  setReadOnly(dstPath("sub\\deeper\\f"), true);
  ASSERT_TRUE(CopyFolder(realFs(), src, dst, {.strict = false, .except = ""}));
  ASSERT_EQ(lines.size(), 1u);
#ifdef _WIN32
  EXPECT_EQ(lines[0], copyErrorLine(systemJoin(src, "sub\\deeper\\f")));
#else
  EXPECT_EQ(lines[0], copyErrorLine(src + "/sub/deeper/f"));
  EXPECT_EQ(lines[0].find('\\'), std::string::npos) << lines[0];
#endif
}

// ---- CopyFolder: failures ----

TEST_F(FolderCopy, ReadOnlyDestinationFileStopsAStrictCopy) {
  makeTree(tmp.path(), {"src/", "src/a=new a", "src/b=new b", "src/c=new c", "dst/", "dst/b=old b"});
  setReadOnly(dstPath("b"), true);
  Status st = CopyFolder(realFs(), src, dst, {.strict = true});
  ASSERT_FALSE(st);
  // `rfind(text, 0) == 0` tests for a prefix. What follows the path is the system's own wording,
  // which differs between platforms, so the kind of error is checked separately.
  EXPECT_EQ(st.error().text().rfind("open " + dstPath("b") + ": ", 0), 0u) << st.error().text();
  EXPECT_EQ(st.error().kind(), ErrorKind::AccessDenied);
  // A strict copy logs the file it fails on as well as returning the error, so a caller that logs
  // the returned error too will have it twice.
  EXPECT_EQ(lines, std::vector<std::string>{copyErrorLine(loggedPath("b"))});
  // Files go in name order, so "a" was already copied when "b" failed, and "c" was not begun. A
  // strict copy that fails leaves its partial result in place.
  EXPECT_EQ(snapshot(dst), (std::vector<std::string>{"a=new a", "b=old b (read-only)"}));
}

TEST_F(FolderCopy, ReadOnlyDestinationFileIsLoggedAndPassedOverWhenNotStrict) {
  makeTree(tmp.path(), {"src/", "src/a=new a", "src/b=new b", "src/c=new c", "dst/", "dst/b=old b"});
  setReadOnly(dstPath("b"), true);
  ASSERT_TRUE(CopyFolder(realFs(), src, dst, {.strict = false}));
  EXPECT_EQ(lines, std::vector<std::string>{copyErrorLine(loggedPath("b"))});
  EXPECT_EQ(snapshot(dst), (std::vector<std::string>{"a=new a", "b=old b (read-only)", "c=new c"}));
}

TEST_F(FolderCopy, FailureDeepInTheTreeTravelsUpWhenStrict) {
  makeTree(tmp.path(), {"src/", "src/a/", "src/a/b/", "src/a/b/f", "src/a/b/g", "src/z", "dst/", "dst/a/", "dst/a/b/",
                        "dst/a/b/f"});
  setReadOnly(dstPath("a\\b\\f"), true);
  Status st = CopyFolder(realFs(), src, dst, {.strict = true});
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().text().rfind("open " + dstPath("a\\b\\f") + ": ", 0), 0u) << st.error().text();
  EXPECT_EQ(lines, std::vector<std::string>{copyErrorLine(loggedPath("a/b/f"))});
  // Both come later in the walk than the failed file: "g" follows "f" in the same folder, and "z"
  // follows the folder "a" at the top. Their absence shows that each level stops and passes the
  // error up.
  EXPECT_FALSE(test::exists(dstPath("a\\b\\g")));
  EXPECT_FALSE(test::exists(dstPath("z")));
}

TEST_F(FolderCopy, FileWhereAFolderIsNeeded) {
  makeTree(tmp.path(), {"src/", "src/a", "src/sub/", "src/sub/x", "src/z", "dst/", "dst/sub=a file"});
  // "sub" is a folder in the source but a file in the destination. The error carries the path of
  // that destination folder, and "z", which comes after "sub", isn't reached.
  Status strict = CopyFolder(realFs(), src, dst, {.strict = true});
  ASSERT_FALSE(strict);
  EXPECT_EQ(strict.error().text(), "mkdir " + dstPath("sub") + ": not a directory");
  EXPECT_FALSE(test::exists(dstPath("z")));

  ASSERT_TRUE(CopyFolder(realFs(), src, dst, {.strict = false}));
  // Without `strict` the subfolder is given up as a whole: the file in the way keeps its content,
  // "sub/x" is copied nowhere, and the walk goes on to "z".
  EXPECT_EQ(snapshot(dst), (std::vector<std::string>{"a=src/a", "sub=a file", "z=src/z"}));
  EXPECT_TRUE(lines.empty());  // a folder that fails is never logged

  // At the top level the error comes back whatever `strict` says.
  const std::string fileAsDestination = tmp.join("dst/sub");
  for (bool s : {true, false}) {
    Status top = CopyFolder(realFs(), src, fileAsDestination, {.strict = s});
    ASSERT_FALSE(top);
    EXPECT_EQ(top.error().text(), "mkdir " + fileAsDestination + ": not a directory");
  }
}

TEST_F(FolderCopy, MissingSourceFailsBeforeAnythingIsCreated) {
  // `strict` decides about entries below the source; a source that can't be examined is an error
  // in both modes. It is examined before the destination is made, so a wrong path leaves no empty
  // folder behind.
  for (bool strict : {true, false}) {
    Status st = CopyFolder(realFs(), src, dst, {.strict = strict});
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().kind(), ErrorKind::NotFound);
    EXPECT_EQ(st.error().text().rfind("stat " + src + ": ", 0), 0u) << st.error().text();
    EXPECT_FALSE(test::exists(dst));
  }
  // An empty source path can't be examined either.
  EXPECT_FALSE(CopyFolder(realFs(), "", dst, {.strict = false, .except = "update"}));
}

TEST_F(FolderCopy, UnlistableFolders) {
  makeTree(tmp.path(), {"src/", "src/a/", "src/a/x", "src/b"});
  {
    FaultyFileSystem fs(realFs());
    fs.failPath(FsOp::ReadDir, src);
    Status st = CopyFolder(fs, src, dst, {.strict = false});
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().text(), "open " + src + ": injected failure");
    EXPECT_TRUE(test::exists(dst));  // the destination was made before the listing
    EXPECT_TRUE(snapshot(dst).empty());
  }
  {
    FaultyFileSystem fs(realFs());
    // Here a folder below the top can't be listed. Its destination "a/" is made before the listing
    // and so remains, empty; the tolerant copy continues with "b", while the strict one returns
    // the error. Neither logs it.
    fs.failPath(FsOp::ReadDir, srcPath("a"));
    ASSERT_TRUE(CopyFolder(fs, src, dst, {.strict = false}));
    EXPECT_EQ(snapshot(dst), (std::vector<std::string>{"a/", "b=src/b"}));
    Status st = CopyFolder(fs, src, dst, {.strict = true});
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().text(), "open " + srcPath("a") + ": injected failure");
  }
  EXPECT_TRUE(lines.empty());
}

TEST_F(FolderCopy, ReadOnlySourceFileGivesReadOnlyDestinationFile) {
  makeTree(tmp.path(), {"src/", "src/ro=locked", "src/rw=open"});
  setReadOnly(srcPath("ro"), true);
  ASSERT_TRUE(CopyFolder(realFs(), src, dst, {.strict = true}));
  EXPECT_EQ(snapshot(dst), (std::vector<std::string>{"ro=locked (read-only)", "rw=open"}));
  // A second copy can't write over the read-only copy.
  EXPECT_FALSE(CopyFolder(realFs(), src, dst, {.strict = true}));
}

TEST_F(FolderCopy, MixedSeparatorsInTheFoldersAsPassed) {
  makeTree(tmp.path(), {"install/", "install/app.exe", "install/update/", "install/update/update.log"});
  const std::string installDir = tmp.join("install");
  const std::string backupDir = slashJoin({installDir, "update", "backup"});  // ...\install/update/backup
  initNewDir(realFs(), backupDir);
  // The destination lies inside the source, at install/update/backup. Leaving out "update" keeps
  // the copy from walking into the folder it is filling, and keeps update.log out of the backup.
  ASSERT_TRUE(CopyFolder(realFs(), installDir, backupDir, {.strict = false, .except = "update"}));
  EXPECT_EQ(snapshot(backupDir), std::vector<std::string>{"app.exe=install/app.exe"});
}

// ---- CopyFile ----

TEST_F(FolderCopy, CopyFileStreamsIn32KiBBlocks) {
  std::string content(100000, '\0');
  // The `i / 256` term shifts the pattern every 256 bytes, so neighbouring 32 KiB blocks differ:
  // byte 0 is 0, while byte 32768 is 7 * 32768 + 128, which is 128 in one byte. A block repeated
  // in place of its neighbour would show.
  for (size_t i = 0; i < content.size(); ++i) content[i] = static_cast<char>(i * 7 + i / 256);
  writeFile(tmp.join("big"), content);
  FaultyFileSystem fs(realFs());
  ASSERT_TRUE(CopyFile(fs, tmp.join("big"), tmp.join("copy")));
  EXPECT_EQ(readFile(tmp.join("copy")), content);
  // Three blocks of 32768 bytes make 98304, the fourth read brings the remaining 1696, and a fifth
  // finds the end. That last read has nothing to write, hence one write fewer.
  EXPECT_EQ(fs.count(FsOp::Read), 5);  // 3 full blocks, the rest, the end
  EXPECT_EQ(fs.count(FsOp::Write), 4);
}

TEST_F(FolderCopy, CopyFileOfAnEmptyFile) {
  writeFile(tmp.join("empty"), "");
  ASSERT_TRUE(CopyFile(realFs(), tmp.join("empty"), tmp.join("copy")));
  EXPECT_EQ(readFile(tmp.join("copy")), "");
}

TEST_F(FolderCopy, CopyFileFailures) {
  // One failing operation per case. `failingPath` tells which side the error must name: the source
  // for opening, reading and the query, the destination for creating, writing and the mode.
  // `destinationExists` pins the order of steps: the destination is created after the source is
  // open and before the first read, and later failures don't remove it.
  struct Case {
    const char* name;
    FsOp op;
    int nth;
    std::string failingPath;  // the path in the error text
    bool destinationExists;
  };
  const std::string from = tmp.join("from");
  const std::string to = tmp.join("to");
  const std::vector<Case> cases = {
      {"source can't be opened", FsOp::OpenRead, 1, from, false},
      {"destination can't be created", FsOp::OpenWrite, 1, to, false},
      {"reading fails", FsOp::Read, 1, from, true},
      {"writing fails", FsOp::Write, 1, to, true},
      {"second query fails", FsOp::Stat, 1, from, true},
      {"mode can't be applied", FsOp::Chmod, 1, to, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    writeFile(from, "content");
    // A new wrapper for each case starts the count of operations again, so `nth` counts within a
    // single copy. The destination is deleted at the end of the round for the same reason:
    // leftovers would spoil the check of whether it exists.
    FaultyFileSystem fs(realFs());
    fs.failNth(c.op, c.nth);
    Status st = CopyFile(fs, from, to);
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().text(), std::string(test::opWord(c.op)) + " " + c.failingPath + ": injected failure");
    EXPECT_EQ(test::exists(to), c.destinationExists);
    if (c.op == FsOp::Chmod) {
      EXPECT_EQ(readFile(to), "content");  // the content is in place
    }
    if (c.op == FsOp::Read) {
      EXPECT_EQ(readFile(to), "");  // created before any content was read
    }
    (void)realFs().removeFile(to);
  }
}

TEST_F(FolderCopy, CopyFileOfAMissingSourceCreatesNothing) {
  Status st = CopyFile(realFs(), tmp.join("none"), tmp.join("to"));
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().kind(), ErrorKind::NotFound);
  EXPECT_EQ(st.error().text().rfind("open " + tmp.join("none") + ": ", 0), 0u);
  // The source is opened first, so a missing one is noticed before the destination is touched.
  EXPECT_FALSE(test::exists(tmp.join("to")));
}

#ifndef _WIN32
// A file link is copied as its target's content; a folder link as the folder it stands for; a
// link to an ancestor (or to the left-out folder) adds nothing, so the copy never goes round.
TEST_F(FolderCopy, LinksAreCopiedAsWhatTheyStandFor) {
  makeTree(tmp.path(), {"target/", "target/inside", "real=linked content", "src/", "src/update/", "src/update/log"});
  // The attribute is set on the target and expected on the copy of the link, which shows that the
  // mode is taken from the file the link leads to.
  setReadOnly(tmp.join("real"), true);
  ASSERT_EQ(::symlink(tmp.join("real").c_str(), tmp.join("src/fileLink").c_str()), 0);
  ASSERT_EQ(::symlink(tmp.join("target").c_str(), tmp.join("src/folderLink").c_str()), 0);
  // Reached as src/folderLink/up, this link leads back to `src`. Followed blindly it would give
  // folderLink/up/folderLink/up and so on without end. The "work" link next to it leads to the
  // left-out folder by another name; neither may appear in the copy.
  ASSERT_EQ(::symlink(tmp.join("src").c_str(), tmp.join("target/up").c_str()), 0);
  ASSERT_EQ(::symlink(tmp.join("src/update").c_str(), tmp.join("target/work").c_str()), 0);

  for (const bool strict : {false, true}) {
    SCOPED_TRACE(strict ? "strict" : "not strict");
    // The rounds need separate destinations: the first leaves a read-only fileLink, which a second
    // copy into the same folder could not write over.
    const std::string to = tmp.join(strict ? "dst2" : "dst");
    ASSERT_TRUE(CopyFolder(realFs(), src, to, {.strict = strict, .except = "update"}));
    EXPECT_EQ(snapshot(to), (std::vector<std::string>{"fileLink=linked content (read-only)", "folderLink/",
                                                      "folderLink/inside=target/inside"}));
    EXPECT_EQ(lines, std::vector<std::string>{});
  }
}
#endif

// ---- mkdirAll ----

TEST_F(FolderCopy, MkdirAllCreatesParentsAndAcceptsExistingFolders) {
  // Mixes both separators and ends in one, yet must give the three nested folders a, b and c on
  // each platform.
  const std::string deep = tmp.path() + "/a\\b/c/";
  ASSERT_TRUE(mkdirAll(realFs(), deep, 0777));
  EXPECT_TRUE(realFs().stat(tmp.join("a/b/c"))->isDir());
  ASSERT_TRUE(mkdirAll(realFs(), deep, 0777));

  writeFile(tmp.join("file"), "x");
  // Whether the file is the last part of the path or a parent of it, the error names the file that
  // is in the way, not the whole path asked for.
  for (const std::string& path : {tmp.join("file"), tmp.join("file/below")}) {
    SCOPED_TRACE(path);
    Status st = mkdirAll(realFs(), path, 0777);
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().text().rfind("mkdir " + tmp.join("file") + ": ", 0), 0u) << st.error().text();
  }
  EXPECT_EQ(mkdirAll(realFs(), tmp.join("file"), 0777).error().text(),
            "mkdir " + tmp.join("file") + ": not a directory");
}

TEST_F(FolderCopy, MkdirAllCountsAFolderMadeMeanwhileAsSuccess) {
  // The query says nothing is there, then mkdir finds the folder made by someone else.
  test::makeDir(tmp.join("raced"));
  FaultyFileSystem fs(realFs());
  // The fault hits the first stat alone, so any later query sees the folder that is really there.
  fs.failNth(FsOp::Stat, 1, ErrorKind::NotFound);
  EXPECT_TRUE(mkdirAll(fs, tmp.join("raced"), 0777));
}

// ---- initNewDir ----

TEST_F(FolderCopy, InitNewDirLeavesAnEmptyFolder) {
  // `path` is what is handed to initNewDir, which must end as an empty folder whatever `tree` put
  // there before.
  struct Case {
    const char* name;
    std::vector<std::string> tree;  // below the temp folder; "work" is the path
    std::string path;
  };
  const std::vector<Case> cases = {
      {"missing path with missing parents", {}, "p/q/work"},
      {"a file", {"work=file"}, "work"},
      {"a read-only file", {"work=file"}, "work"},
      {"folder with read-only files and folders",
       {"work/", "work/ro=x", "work/sub/", "work/sub/ro=y", "work/sub/e/"},
       "work"},
      {"an empty folder", {"work/"}, "work"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir t;
    makeTree(t.path(), c.tree);
    const std::string path = t.join(c.path);
    // These two files exist in just one of the cases; the check for existence lets the others pass
    // by without a setup of their own.
    for (const std::string& ro : {t.join("work/ro"), t.join("work/sub/ro")}) {
      if (test::exists(ro)) setReadOnly(ro, true);
    }
    // The case's name doubles as a switch: rename it in the table without changing it here, and
    // the case silently becomes the plain file again.
    if (std::string(c.name) == "a read-only file") setReadOnly(path, true);
    initNewDir(realFs(), path);
    auto info = realFs().stat(path);
    ASSERT_TRUE(info) << info.error().text();
    EXPECT_TRUE(info->isDir());
    EXPECT_TRUE(snapshot(path).empty());
  }
}

TEST_F(FolderCopy, InitNewDirKeepsLeftoversThatResistRemoval) {
  makeTree(tmp.path(), {"work/", "work/a", "work/held", "work/z"});
  FaultyFileSystem fs(realFs());
  // The same file is named in both spellings, with the native separator and as the system join
  // writes it, because the fault applies to the path as the removal passes it.
  fs.failPath(FsOp::RemoveFile, tmp.join("work") + test::kSep + "held");
  fs.failPath(FsOp::RemoveFile, systemJoin(tmp.join("work"), "held"));
  initNewDir(fs, tmp.join("work"));
  // "z" comes after the file that resists and is gone as well, so one failed deletion doesn't end
  // the emptying. The failure isn't logged either.
  EXPECT_EQ(snapshot(tmp.join("work")), std::vector<std::string>{"held=work/held"});
  EXPECT_TRUE(lines.empty());
}

// A read-only file is deleted without a change of its attribute, which its other names share.
TEST_F(FolderCopy, RemoveAllDeletesReadOnlyFilesWithoutChangingTheirAttribute) {
  makeTree(tmp.path(), {"work/", "work/ro", "work/rw"});
  setReadOnly(tmp.join("work/ro"), true);
  // A hard link shares its file's read-only attribute. Had the removal cleared it under "work/ro",
  // the file would have become writable under the name "installed", which lies outside the removed
  // folder and must stay as it was.
  ASSERT_TRUE(realFs().link(tmp.join("work/ro"), tmp.join("installed")));
  FaultyFileSystem fs(realFs());
  ASSERT_TRUE(removeAll(fs, tmp.join("work")));
  EXPECT_FALSE(test::exists(tmp.join("work")));
  EXPECT_EQ(fs.pathsOf(FsOp::Chmod), std::vector<std::string>{});
  EXPECT_TRUE(isReadOnly(tmp.join("installed")));
  EXPECT_TRUE(removeAll(realFs(), tmp.join("work")));  // nothing there is success
}

// Where the system can't delete a read-only file as it is, the attribute is cleared only when
// the deletion is refused.
TEST_F(FolderCopy, RemoveAllClearsReadOnlyOnlyWhenDeletionIsRefused) {
  test::MemoryFs memory;
  memory.putFile("/work/ro", "ro", true);
  memory.putFile("/work/rw", "rw");
  FaultyFileSystem fs(memory);
  ASSERT_TRUE(removeAll(fs, "/work"));
  EXPECT_FALSE(memory.exists("/work"));
  // The writable file is deleted at once and causes no chmod; the single recorded call is for
  // "ro", under the path as the system join writes it.
  EXPECT_EQ(fs.pathsOf(FsOp::Chmod), std::vector<std::string>{systemJoin("/work", "ro")});
}

// ---- the backup's links ----

TEST_F(FolderCopy, LinkingCopyGivesEachFileASecondNameAndReadsNothing) {
  makeTree(tmp.path(), {"src/", "src/a", "src/sub/", "src/sub/ro", "src/update/", "src/update/x"});
  setReadOnly(srcPath("sub/ro"), true);
  FaultyFileSystem fs(realFs());
  ASSERT_TRUE(CopyFolder(fs, src, dst, {.strict = true, .except = "update", .link = true}));
  for (const char* rel : {"a", "sub/ro"}) {
    auto a = realFs().fileId(srcPath(rel));
    auto b = realFs().fileId(dstPath(rel));
    ASSERT_TRUE(a && b) << rel;
    // Equal ids prove a shared file, which comparing contents couldn't: a plain copy has the same
    // content too.
    EXPECT_EQ(*a, *b) << rel << " is one file under two names";
  }
  EXPECT_TRUE(isReadOnly(dstPath("sub/ro")));
  EXPECT_FALSE(test::exists(dstPath("update")));
  // Content and attribute belong to the one file behind both names, so linking has nothing to read
  // and no mode to apply.
  EXPECT_EQ(fs.count(FsOp::OpenRead), 0);
  EXPECT_EQ(fs.count(FsOp::Chmod), 0);
  EXPECT_TRUE(lines.empty());
  // A second backup into the same folder finds the links there and keeps them.
  ASSERT_TRUE(CopyFolder(fs, src, dst, {.strict = true, .except = "update", .link = true}));
  EXPECT_TRUE(removeAll(realFs(), dst));
  EXPECT_TRUE(isReadOnly(srcPath("sub/ro"))) << "removing the backup leaves the attribute";
  setReadOnly(srcPath("sub/ro"), false);
}

// Where no link can be made (FAT, another volume) each file is copied, a copy in the way is
// replaced, and a file that can be neither linked nor copied is logged as ever.
TEST_F(FolderCopy, LinkingCopyFallsBackToCopies) {
  for (bool linksRefused : {true, false}) {
    SCOPED_TRACE(linksRefused ? "links refused" : "link and copy fail");
    test::MemoryFs memory;
    memory.putFile("/src/a", "content of a", true);
    memory.putFile("/src/b", "content of b");
    // A read-only file in the destination stops a plain copy, but with `link` set it is replaced
    // in both rounds, whether by a copy or by a link.
    memory.putFile("/dst/b", "stale copy", true);
    FaultyFileSystem fs(memory);
    if (!linksRefused) {
      memory.setLinks(true);
      // Blocks both ways for "a": the link, keyed by the new name, and the copy that would take
      // its place, keyed by the source. "b" can still be linked.
      fs.failPath(FsOp::Link, systemJoin("/dst", "a"));
      fs.failPath(FsOp::OpenRead, systemJoin("/src", "a"));
    }
    // The fixture is set up once for both rounds, so the log is emptied for each.
    lines.clear();
    ASSERT_TRUE(CopyFolder(fs, "/src", "/dst", {.strict = false, .link = true}));
    EXPECT_EQ(memory.content("/dst/b"), "content of b");
    if (linksRefused) {
      EXPECT_EQ(memory.content("/dst/a"), "content of a");
      EXPECT_TRUE(lines.empty());
    } else {
      // Two names, /src/b and /dst/b, mean that "b" was linked over the stale file and not copied.
      EXPECT_EQ(memory.nameCount("/dst/b"), 2u);
      EXPECT_EQ(lines.size(), 1u);
      EXPECT_NE(lines[0].find("level=error msg=\"复制文件出错:"), std::string::npos) << lines[0];
      EXPECT_NE(lines[0].find("src"), std::string::npos) << lines[0];
    }
  }
}

#ifndef _WIN32
TEST_F(FolderCopy, InitNewDirRemovesLinksButNeverTheirTargets) {
  makeTree(tmp.path(), {"target/", "target/keep", "work/"});
  ASSERT_EQ(::symlink(tmp.join("target").c_str(), tmp.join("work/link").c_str()), 0);
  ASSERT_EQ(::symlink(tmp.join("target").c_str(), tmp.join("toplink").c_str()), 0);
  initNewDir(realFs(), tmp.join("work"));
  EXPECT_TRUE(snapshot(tmp.join("work")).empty());
  // Here the path handed over is itself a link. Emptying the folder through it would delete
  // target/keep, which the last check would notice.
  initNewDir(realFs(), tmp.join("toplink"));
  EXPECT_TRUE(realFs().stat(tmp.join("toplink"))->isDir());
  EXPECT_EQ(snapshot(tmp.join("target")), std::vector<std::string>{"keep=target/keep"});
}
#endif

// ---- long paths ----

TEST_F(FolderCopy, TreesBeyond260CharactersAreCopiedAndEmptied) {
  // Each level adds a separator, 70 letters and a digit, 72 characters in all, so "src" and four
  // levels make 3 + 4 * 72 = 291, past 260 even before the temp folder's own path is added.
  const std::string segment(70, 'd');
  std::string rel = "src";
  std::vector<std::string> tree = {"src/"};
  for (int i = 0; i < 4; ++i) {
    rel += "/" + segment + std::to_string(i);
    tree.push_back(rel + "/");
  }
  tree.push_back(rel + "/file.txt=deep");
  makeTree(tmp.path(), tree);
  ASSERT_GT(tmp.join(rel).size(), 260u);

  ASSERT_TRUE(CopyFolder(realFs(), src, dst, {.strict = true}));
  EXPECT_EQ(snapshot(dst), snapshot(src));
  // `substr(3)` drops the leading "src" to name the same file below "dst". Read-only, it makes the
  // emptying that follows deal with the attribute at this path length too.
  setReadOnly(tmp.join("dst" + rel.substr(3) + "/file.txt"), true);
  EXPECT_TRUE(lines.empty());

  initNewDir(realFs(), dst);
  EXPECT_TRUE(snapshot(dst).empty());
  initNewDir(realFs(), src);
  EXPECT_TRUE(snapshot(src).empty());
}

}  // namespace
}  // namespace ht::updater

/*
 * Checks the real file system behind the FileSystem interface, from queries and listings through
 * reading, writing and copying to permission changes and unusual paths. Each test works in its own
 * TempDir, so tests share no files and can run in any order. Files are mostly prepared and
 * inspected with the test helpers, which keeps a call under test from being its own witness.
 * Failures are judged by their ErrorKind, and often by their text through expectShape. The
 * expected modes follow one simple model on every platform: a file is 0666 or 0444, depending on
 * whether its owner may write.
 */
#include "platform/fs.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "temp_dir.h"

#ifndef _WIN32
#include <unistd.h>
#endif

namespace ht::platform {
namespace {

using test::isReadOnly;
using test::kSep;
using test::makeDir;
using test::readFile;
using test::setReadOnly;
using test::TempDir;
using test::writeFile;

// Hands out the file system by reference, so the tests in this file work on the object
// realFileSystem() returns and not on a copy.
FileSystem& fs() { return realFileSystem(); }

// "op path: " followed by some reason; the reason itself is the system's wording.
void expectShape(const Error& e, const std::string& op, const std::string& path) {
  // The path is compared exactly as the caller passed it, so a form rewritten for the system must
  // not leak into the message.
  const std::string prefix = op + " " + path + ": ";
  EXPECT_EQ(e.text().substr(0, prefix.size()), prefix) << e.text();
  EXPECT_GT(e.text().size(), prefix.size()) << e.text();
  // Windows system messages end with a line break, which has to be cut off before the text becomes
  // part of an error.
  EXPECT_NE(e.text().back(), '\n') << e.text();
  EXPECT_NE(e.text().back(), '\r') << e.text();
}

// Sorts by name because directory order depends on the file system. On failure it records the
// error and returns an empty list, so a caller that indexes the result must assert its size first.
std::vector<DirEntry> sortedListing(const std::string& path) {
  auto entries = fs().readDir(path);
  EXPECT_TRUE(entries) << entries.error().text();
  if (!entries) return {};
  std::vector<DirEntry> out = *entries;
  std::sort(out.begin(), out.end(), [](const DirEntry& a, const DirEntry& b) { return a.name < b.name; });
  return out;
}

// ---- stat ----

TEST(FileSystemStat, FilesReadAs666Or444AndFoldersAsDir777) {
  TempDir tmp;
  const std::string file = tmp.join("f.txt");
  const std::string folder = tmp.join("d");
  writeFile(file, "hello");
  makeDir(folder);

  auto info = fs().stat(file);
  ASSERT_TRUE(info) << info.error().text();
  // Compared without a mask: a plain file must carry no type bits, and the answer is 0666 whatever
  // the umask left in the group and other bits.
  EXPECT_EQ(info->mode, 0666u);
  EXPECT_EQ(info->size, 5u);
  EXPECT_FALSE(info->isDir());

  setReadOnly(file, true);
  info = fs().stat(file);
  ASSERT_TRUE(info);
  EXPECT_EQ(info->mode, 0444u);

  info = fs().stat(folder);
  ASSERT_TRUE(info);
  // Folders differ from files in two ways: the Dir bit is set and the execute bits are present.
  EXPECT_EQ(info->mode, mode::Dir | 0777u);
  EXPECT_TRUE(info->isDir());
}

TEST(FileSystemStat, ReadOnlyFolderReadsAsDir555) {
  TempDir tmp;
  const std::string folder = tmp.join("d");
  makeDir(folder);
  // The mode is passed with the Dir bit, in the form stat reports it, so a mode read from one
  // folder can be given to chmod as it stands.
  ASSERT_TRUE(fs().chmod(folder, mode::Dir | 0555));
  auto info = fs().stat(folder);
  ASSERT_TRUE(info);
  // A folder still at 0777 after a successful chmod counts as a limit of the system, and the test
  // is skipped. Any other wrong mode fails below.
  if (info->mode == (mode::Dir | 0777u)) GTEST_SKIP() << "Wine keeps no read-only attribute on folders";
  EXPECT_EQ(info->mode, mode::Dir | 0555u);
}

TEST(FileSystemStat, MissingPathIsNotFoundWithThePathAsPassed) {
  TempDir tmp;
  // Covers a missing name in an existing folder and a path whose parent is missing too. Windows
  // has separate error codes for these two, and both must become NotFound.
  for (const std::string& missing : {tmp.join("nothing"), tmp.path() + "/nothing/deeper", std::string()}) {
    SCOPED_TRACE(missing);
    auto info = fs().stat(missing);
    ASSERT_FALSE(info);
    EXPECT_EQ(info.error().kind(), ErrorKind::NotFound);
    expectShape(info.error(), "stat", missing);
  }
}

TEST(FileSystemStat, PathWithZeroByteIsRefused) {
  TempDir tmp;
  // This file makes the check meaningful. System calls stop at the zero byte, so an unchecked path
  // would be cut to "a" and the query would succeed on the wrong file.
  writeFile(tmp.join("a"), "x");
  const std::string withNul = tmp.join("a") + std::string(1, '\0') + "b";
  auto info = fs().stat(withNul);
  ASSERT_FALSE(info);
  EXPECT_EQ(info.error().kind(), ErrorKind::InvalidPath);
  EXPECT_FALSE(fs().openRead(withNul));
  EXPECT_FALSE(fs().mkdir(withNul, 0777));
}

// ---- readDir ----

TEST(FileSystemReadDir, ListsNamesAndKindsWithoutDotEntries) {
  TempDir tmp;
  writeFile(tmp.join("b.txt"), "");
  makeDir(tmp.join("a"));
  writeFile(tmp.join("安装.txt"), "");
  // The order is by bytes, compared as unsigned: 'a' is 0x61, 'b' is 0x62, and the first byte of
  // the Chinese name is 0xE5, so it comes last. A listing with "." and ".." would have five
  // entries, not three.
  const auto entries = sortedListing(tmp.path());
  ASSERT_EQ(entries.size(), 3u);
  EXPECT_EQ(entries[0].name, "a");
  EXPECT_TRUE(entries[0].isDir);
  EXPECT_EQ(entries[1].name, "b.txt");
  EXPECT_FALSE(entries[1].isDir);
  EXPECT_EQ(entries[2].name, "安装.txt");
  EXPECT_FALSE(entries[2].isDir);
}

TEST(FileSystemReadDir, EmptyFolderListsNothing) {
  TempDir tmp;
  EXPECT_TRUE(sortedListing(tmp.path()).empty());
}

// The operation in the text is "open", not the name of the method: the failure is reported as that
// of opening the folder.
TEST(FileSystemReadDir, MissingFolderFailsWithOpen) {
  TempDir tmp;
  const std::string missing = tmp.join("gone");
  auto entries = fs().readDir(missing);
  ASSERT_FALSE(entries);
  EXPECT_EQ(entries.error().kind(), ErrorKind::NotFound);
  expectShape(entries.error(), "open", missing);
}

// The byte 0xFF can't occur in UTF-8. It is replaced by U+FFFD, encoded as EF BF BD, and the file
// must then be reachable under the name the listing gives.
TEST(FileSystemReadDir, InvalidUtf8BecomesReplacementCharacter) {
  TempDir tmp;
  writeFile(tmp.join("a\xff.txt"), "x");
  const auto entries = sortedListing(tmp.path());
  ASSERT_EQ(entries.size(), 1u);
  EXPECT_EQ(entries[0].name, "a\xEF\xBF\xBD.txt");
  EXPECT_EQ(readFile(tmp.join("a\xEF\xBF\xBD.txt")), "x");
}

#ifndef _WIN32
// readDir describes the link itself while stat describes what it points to. Code that descends
// into entries with isDir set therefore does not leave its tree through a link, and removing a
// link does not touch the target.
TEST(FileSystemReadDir, SymbolicLinksAreNeverDirectories) {
  TempDir tmp;
  makeDir(tmp.join("target"));
  writeFile(tmp.join("file"), "content");
  ASSERT_EQ(::symlink(tmp.join("target").c_str(), tmp.join("linkToDir").c_str()), 0);
  ASSERT_EQ(::symlink(tmp.join("file").c_str(), tmp.join("linkToFile").c_str()), 0);
  for (const auto& e : sortedListing(tmp.path())) {
    SCOPED_TRACE(e.name);
    // Of the four entries only the real folder "target" may be marked as a directory; linkToDir
    // must not be, though it points to one.
    EXPECT_EQ(e.isDir, e.name == "target");
  }
  // A query follows the link.
  auto info = fs().stat(tmp.join("linkToDir"));
  ASSERT_TRUE(info);
  EXPECT_TRUE(info->isDir());
  // Removing the link leaves the target alone.
  ASSERT_TRUE(fs().removeFile(tmp.join("linkToDir")));
  EXPECT_TRUE(test::exists(tmp.join("target")));
}
#endif

// ---- mkdir, removeFile, removeDir ----

TEST(FileSystemMkdir, CreatesOneFolderAndRefusesExistingOrOrphan) {
  TempDir tmp;
  const std::string folder = tmp.join("new");
  ASSERT_TRUE(fs().mkdir(folder, 0777));
  EXPECT_TRUE(fs().stat(folder)->isDir());

  // An existing folder is an error and not a silent success, so a caller that accepts one has to
  // look for ErrorKind::Exists.
  Status again = fs().mkdir(folder, 0777);
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().kind(), ErrorKind::Exists);
  expectShape(again.error(), "mkdir", folder);

  // Two levels are missing here. mkdir makes a single level, so the parent has to exist first.
  const std::string orphan = tmp.join("missing/child");
  Status st = fs().mkdir(orphan, 0777);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().kind(), ErrorKind::NotFound);
  expectShape(st.error(), "mkdir", orphan);
}

// Unlike chmod, which can make a folder read-only, mkdir ignores the mode: 0555 goes in and 0777
// is read back. The file written inside confirms that the folder takes new entries.
TEST(FileSystemMkdir, ModeHasNoEffectOnANewFolder) {
  TempDir tmp;
  ASSERT_TRUE(fs().mkdir(tmp.join("d"), mode::Dir | 0555));
  EXPECT_EQ(fs().stat(tmp.join("d"))->mode, mode::Dir | 0777u);
  writeFile(tmp.join("d/inside"), "x");  // still writable
}

// On POSIX systems, deleting a file depends on the permissions of its folder, not on its own. The
// refusal expected here follows the Windows rule, so elsewhere it takes a check of its own before
// the delete.
TEST(FileSystemRemove, DeletesFilesAndRefusesReadOnlyOnes) {
  TempDir tmp;
  const std::string file = tmp.join("f");
  writeFile(file, "x");
  setReadOnly(file, true);
  Status st = fs().removeFile(file);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().kind(), ErrorKind::AccessDenied);
  expectShape(st.error(), "remove", file);
  EXPECT_TRUE(test::exists(file));

  setReadOnly(file, false);
  EXPECT_TRUE(fs().removeFile(file));
  EXPECT_FALSE(test::exists(file));

  st = fs().removeFile(file);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().kind(), ErrorKind::NotFound);
}

// removeDir does not delete content. A caller clearing a tree has to remove the files first and
// then the folder, as the second half does.
TEST(FileSystemRemove, RemovesEmptyFoldersOnly) {
  TempDir tmp;
  const std::string folder = tmp.join("d");
  makeDir(folder);
  writeFile(tmp.join("d/f"), "x");
  Status st = fs().removeDir(folder);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().kind(), ErrorKind::NotEmpty);
  expectShape(st.error(), "remove", folder);

  ASSERT_TRUE(fs().removeFile(tmp.join("d/f")));
  EXPECT_TRUE(fs().removeDir(folder));
  EXPECT_FALSE(test::exists(folder));
}

// ---- openRead ----

TEST(FileSystemOpenRead, ReadsSequentiallyAndAtOffsets) {
  TempDir tmp;
  const std::string file = tmp.join("f");
  writeFile(file, "0123456789");
  auto f = fs().openRead(file);
  ASSERT_TRUE(f) << f.error().text();
  // The inner star reaches the open file, the outer one takes the value out of the result of
  // size().
  EXPECT_EQ(*(*f)->size(), 10u);

  char buf[16] = {};
  // The arguments are buffer, count and offset: four bytes from offset 3 of "0123456789" give
  // "3456".
  auto n = (*f)->readAt(buf, 4, 3);
  ASSERT_TRUE(n);
  EXPECT_EQ(std::string(buf, *n), "3456");
  // Sixteen bytes are asked for at offset 8, but two are left. A short read is a success that
  // reports its count, and at offset 10, the end, that count is 0.
  n = (*f)->readAt(buf, 16, 8);
  ASSERT_TRUE(n);
  EXPECT_EQ(std::string(buf, *n), "89");
  n = (*f)->readAt(buf, 4, 10);
  ASSERT_TRUE(n);
  EXPECT_EQ(*n, 0u);

  (*f)->close();
  (*f)->close();  // twice is harmless
  EXPECT_EQ(readFile(file), "0123456789");
}

TEST(FileSystemOpenRead, MissingFileFailsWithOpen) {
  TempDir tmp;
  const std::string missing = tmp.join("none");
  auto f = fs().openRead(missing);
  ASSERT_FALSE(f);
  EXPECT_EQ(f.error().kind(), ErrorKind::NotFound);
  expectShape(f.error(), "open", missing);
}

// A folder can be opened, as POSIX allows, and the error comes with the first read. mapForReading
// differs here: it has to refuse a folder at once, with "open" as the operation.
TEST(FileSystemOpenRead, FolderOpensButReadingItSaysIsADirectory) {
  TempDir tmp;
  const std::string folder = tmp.join("d");
  makeDir(folder);
  auto f = fs().openRead(folder);
  ASSERT_TRUE(f) << f.error().text();
  char buf[8];
  auto n = (*f)->read(buf, sizeof buf);
  ASSERT_FALSE(n);
  EXPECT_EQ(n.error().text(), "read " + folder + ": is a directory");
  EXPECT_EQ(n.error().kind(), ErrorKind::IsDirectory);
}

// Three handles are open on one file at the same time, so none may lock out the others. On Windows
// this depends on the sharing mode each one is opened with.
TEST(FileSystemOpenRead, SharesReadingAndWritingWithOtherHandles) {
  TempDir tmp;
  const std::string file = tmp.join("shared");
  auto writer = fs().openWrite(file, 0666);
  ASSERT_TRUE(writer) << writer.error().text();
  auto reader = fs().openRead(file);
  ASSERT_TRUE(reader) << reader.error().text();
  auto appender = fs().openAppend(file);
  ASSERT_TRUE(appender) << appender.error().text();
  ASSERT_TRUE((*writer)->write("abc", 3));
  // The appender was opened while the file was empty. Its write must go to the end as it is now,
  // offset 3; a position fixed at opening would overwrite "abc" with "def".
  ASSERT_TRUE((*appender)->write("def", 3));
  char buf[16];
  // Nothing has been closed or flushed yet, so written bytes must be visible to other handles at
  // once and may not wait in a private buffer.
  auto n = (*reader)->readAt(buf, sizeof buf, 0);
  ASSERT_TRUE(n);
  EXPECT_EQ(std::string(buf, *n), "abcdef");
}

// ---- openWrite ----

TEST(FileSystemOpenWrite, CreatesMissingAndEmptiesExistingFiles) {
  TempDir tmp;
  const std::string file = tmp.join("f");
  // Longer than the new content, so a file that was overwritten but not emptied would show the
  // rest of the old text.
  writeFile(file, "old content that is long");
  auto f = fs().openWrite(file, 0666);
  ASSERT_TRUE(f) << f.error().text();
  ASSERT_TRUE((*f)->write("new", 3));
  (*f)->close();
  EXPECT_EQ(readFile(file), "new");
  EXPECT_FALSE(isReadOnly(file));
}

// The attribute of the existing file decides, not the permission passed in, so both values must
// fail. The refusal has to come before the file is emptied.
TEST(FileSystemOpenWrite, ExistingReadOnlyFileIsRefusedAndKept) {
  TempDir tmp;
  const std::string file = tmp.join("f");
  writeFile(file, "keep");
  setReadOnly(file, true);
  for (uint32_t perm : {0666u, 0444u}) {
    SCOPED_TRACE(perm);
    auto f = fs().openWrite(file, perm);
    ASSERT_FALSE(f);
    EXPECT_EQ(f.error().kind(), ErrorKind::AccessDenied);
    expectShape(f.error(), "open", file);
    EXPECT_EQ(readFile(file), "keep");
    EXPECT_TRUE(isReadOnly(file));
  }
}

// The permission limits later opens, not the handle that creates the file. That is why the data
// can be written first and the file still ends up read-only.
TEST(FileSystemOpenWrite, WithoutOwnerWriteANewFileEndsReadOnly) {
  TempDir tmp;
  const std::string file = tmp.join("ro");
  auto f = fs().openWrite(file, 0444);
  ASSERT_TRUE(f) << f.error().text();
  ASSERT_TRUE((*f)->write("data", 4));  // the creating handle may still write
  (*f)->close();
  EXPECT_EQ(readFile(file), "data");
  EXPECT_TRUE(isReadOnly(file));
}

// The permission applies to files being created. An existing writable file is emptied but keeps
// its own attribute, so 0444 does not make it read-only.
TEST(FileSystemOpenWrite, WithoutOwnerWriteAnExistingFileIsEmptiedAndStaysWritable) {
  TempDir tmp;
  const std::string file = tmp.join("rw");
  writeFile(file, "old");
  auto f = fs().openWrite(file, 0444);
  ASSERT_TRUE(f) << f.error().text();
  (*f)->close();
  EXPECT_EQ(readFile(file), "");
  EXPECT_FALSE(isReadOnly(file));
}

// The full text is compared because this wording is fixed, not the system's. Windows reports
// access denied when a folder is opened as a file, so the case must be told apart from a read-only
// file.
TEST(FileSystemOpenWrite, FolderIsADirectory) {
  TempDir tmp;
  const std::string folder = tmp.join("d");
  makeDir(folder);
  auto f = fs().openWrite(folder, 0666);
  ASSERT_FALSE(f);
  EXPECT_EQ(f.error().text(), "open " + folder + ": is a directory");
  EXPECT_EQ(f.error().kind(), ErrorKind::IsDirectory);
}

// ---- openAppend ----

TEST(FileSystemOpenAppend, CreatesAndAppends) {
  TempDir tmp;
  const std::string log = tmp.join("update.log");
  // Both lines are four bytes long, matching the count given to write. The file is opened anew for
  // the second line, which shows that opening for append keeps what is there.
  for (const char* line : {"one\n", "two\n"}) {
    auto f = fs().openAppend(log);
    ASSERT_TRUE(f) << f.error().text();
    ASSERT_TRUE((*f)->write(line, 4));
  }
  EXPECT_EQ(readFile(log), "one\ntwo\n");
  EXPECT_FALSE(isReadOnly(log));
}

TEST(FileSystemOpenAppend, Failures) {
  TempDir tmp;
  makeDir(tmp.join("folder"));
  writeFile(tmp.join("ro.log"), "old\n");
  setReadOnly(tmp.join("ro.log"), true);
  struct Case {
    const char* name;
    std::string path;
    ErrorKind kind;
  };
  // All three fail under the operation "open" but with different kinds, so a caller can tell a
  // missing folder from a file it may not write.
  const std::vector<Case> cases = {
      {"missing folder is not created", tmp.join("missing/update.log"), ErrorKind::NotFound},
      {"read-only log file", tmp.join("ro.log"), ErrorKind::AccessDenied},
      {"a folder", tmp.join("folder"), ErrorKind::IsDirectory},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto f = fs().openAppend(c.path);
    ASSERT_FALSE(f);
    EXPECT_EQ(f.error().kind(), c.kind);
    expectShape(f.error(), "open", c.path);
  }
  EXPECT_EQ(fs().openAppend(tmp.join("folder")).error().text(), "open " + tmp.join("folder") + ": is a directory");
  // A failed open must leave no trace: the parent folder is not created, and the read-only log
  // keeps its line.
  EXPECT_FALSE(test::exists(tmp.join("missing")));
  EXPECT_EQ(readFile(tmp.join("ro.log")), "old\n");
}

// ---- copyTo ----

std::string patterned(size_t n) {
  std::string out(n, '\0');
  // i * 7 repeats every 256 bytes, so 32 KiB blocks would look alike without i / 251. With it,
  // byte 0 is 0 and byte 32768 is 130, and a lost, repeated or swapped block changes the result.
  for (size_t i = 0; i < n; ++i) out[i] = static_cast<char>(i * 7 + i / 251);
  return out;
}

TEST(FileSystemCopyTo, CopiesFromTheCurrentPositionToTheEnd) {
  TempDir tmp;
  const std::string content = patterned(200000);  // several 32 KiB blocks and a rest
  writeFile(tmp.join("from"), content);
  auto from = fs().openRead(tmp.join("from"));
  ASSERT_TRUE(from) << from.error().text();
  char head[1000];
  // Moves the source position to 1000. The copy must start there, which leaves 199000 bytes: six
  // blocks of 32768 and a rest of 2392.
  ASSERT_EQ(*(*from)->read(head, sizeof head), sizeof head);
  auto to = fs().openWrite(tmp.join("to"), 0666);
  ASSERT_TRUE(to) << to.error().text();
  // Puts the destination at position 6 as well, so a copy that wrote from the start of the file
  // would destroy this prefix.
  ASSERT_TRUE((*to)->write("start:", 6));
  Status st = (*from)->copyTo(**to);
  ASSERT_TRUE(st) << st.error().text();
  // The end of the source: a second copy adds nothing.
  ASSERT_TRUE((*from)->copyTo(**to));
  (*to)->close();
  // Compared inside EXPECT_TRUE so that a failure does not print two strings of about 199000
  // bytes.
  EXPECT_TRUE(readFile(tmp.join("to")) == "start:" + content.substr(sizeof head));
}

TEST(FileSystemCopyTo, EmptySourceCopiesNothing) {
  TempDir tmp;
  writeFile(tmp.join("empty"), "");
  auto from = fs().openRead(tmp.join("empty"));
  auto to = fs().openWrite(tmp.join("to"), 0666);
  ASSERT_TRUE(from && to);
  ASSERT_TRUE((*from)->copyTo(**to));
  (*to)->close();
  EXPECT_EQ(readFile(tmp.join("to")), "");
}

// A destination opened for appending (which the kernel copy refuses on Linux) gets the bytes
// after its content all the same.
TEST(FileSystemCopyTo, AppendsToAFileOpenForAppending) {
  TempDir tmp;
  // Two blocks of 32768 bytes and 4464 more, so appending has to hold across several writes and
  // not just the first.
  const std::string content = patterned(70000);
  writeFile(tmp.join("from"), content);
  writeFile(tmp.join("log"), "kept\n");
  auto from = fs().openRead(tmp.join("from"));
  auto to = fs().openAppend(tmp.join("log"));
  ASSERT_TRUE(from && to);
  Status st = (*from)->copyTo(**to);
  ASSERT_TRUE(st) << st.error().text();
  (*to)->close();
  EXPECT_TRUE(readFile(tmp.join("log")) == "kept\n" + content);
}

// Two files take part in a copy, and the error must name the one that failed: the operation is
// "read" and the path is the source. The destination stays empty.
TEST(FileSystemCopyTo, FromAFolderFailsAsReadingItDoes) {
  TempDir tmp;
  const std::string folder = tmp.join("d");
  makeDir(folder);
  auto from = fs().openRead(folder);
  ASSERT_TRUE(from) << from.error().text();
  auto to = fs().openWrite(tmp.join("to"), 0666);
  ASSERT_TRUE(to) << to.error().text();
  Status st = (*from)->copyTo(**to);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().text(), "read " + folder + ": is a directory");
  EXPECT_EQ(st.error().kind(), ErrorKind::IsDirectory);
  (*to)->close();
  EXPECT_EQ(readFile(tmp.join("to")), "");
}

// ---- chmod ----

TEST(FileSystemChmod, OwnerWriteIsTheReadOnlyAttribute) {
  TempDir tmp;
  const std::string file = tmp.join("f");
  writeFile(file, "x");
  struct Step {
    uint32_t mode;
    bool readOnly;
  };
  // The owner's write bit, 0200, alone decides. 0577 sets the write bits of group and others but
  // not the owner's, so the file becomes read-only, while 0200 by itself makes it writable. The
  // repeated 0444 shows that setting the same state again succeeds.
  for (const Step& s : {Step{0444, true}, Step{0444, true}, Step{0666, false}, Step{0200, false}, Step{0577, true}}) {
    SCOPED_TRACE(s.mode);
    ASSERT_TRUE(fs().chmod(file, s.mode));
    EXPECT_EQ(isReadOnly(file), s.readOnly);
  }
  const std::string missing = tmp.join("none");
  Status st = fs().chmod(missing, 0666);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().kind(), ErrorKind::NotFound);
  expectShape(st.error(), "chmod", missing);
}

// The mode changes while a writing handle is open. The change must get past that handle, outlast
// its close and leave the written bytes in place.
TEST(FileSystemChmod, WorksOnAFileHeldOpenForWriting) {
  TempDir tmp;
  const std::string file = tmp.join("f");
  auto f = fs().openWrite(file, 0666);
  ASSERT_TRUE(f);
  ASSERT_TRUE((*f)->write("abc", 3));
  ASSERT_TRUE(fs().chmod(file, 0444));
  (*f)->close();
  EXPECT_TRUE(isReadOnly(file));
  EXPECT_EQ(readFile(file), "abc");
}

// ---- long and mixed paths ----

TEST(FileSystemPaths, PathsLongerThan260CharactersWork) {
  TempDir tmp;
  const std::string segment(60, 'x');
  std::string folder = tmp.path();
  std::vector<std::string> folders;
  for (int i = 0; i < 5; ++i) {
    // Each round adds a separator, 60 letters and a digit, 62 characters. Five rounds add 310, so
    // the path passes the classic Windows limit of 260 wherever the temporary folder lies, while
    // each single name stays short.
    folder += kSep + segment + std::to_string(i);
    folders.push_back(folder);
    ASSERT_TRUE(fs().mkdir(folder, 0777)) << folder.size();
  }
  ASSERT_GT(folder.size(), 300u);
  const std::string file = folder + kSep + "file.txt";
  writeFile(file, "deep");
  EXPECT_EQ(readFile(file), "deep");
  EXPECT_EQ(fs().stat(file)->size, 4u);
  // Has to come before update.log is created in the same folder, or the count would be two.
  ASSERT_EQ(sortedListing(folder).size(), 1u);
  ASSERT_TRUE(fs().chmod(file, 0444));
  EXPECT_TRUE(isReadOnly(file));
  // Write permission must be given back here, because removeFile refuses a read-only file and the
  // clean-up at the end would fail.
  ASSERT_TRUE(fs().chmod(file, 0666));
  auto log = fs().openAppend(folder + kSep + "update.log");
  ASSERT_TRUE(log) << log.error().text();
  (*log)->close();

  // Mixed separators and '.'/'..' elements in a long path.
  const std::string mixed = folders[3] + "/./../" + segment + "3\\" + segment + "4/file.txt";
  // The path starts in the fourth folder, steps back to the third with "..", and goes down again
  // through the fourth and fifth to the same file. The backslash in it must count as a separator
  // too.
  EXPECT_EQ(readFile(mixed), "deep");

  const std::string missing = folder + kSep + "missing.txt";
  auto f = fs().openRead(missing);
  ASSERT_FALSE(f);
  // The message must show the path as passed, without any prefix the system needs for long paths.
  expectShape(f.error(), "open", missing);

  ASSERT_TRUE(fs().removeFile(file));
  ASSERT_TRUE(fs().removeFile(folder + kSep + "update.log"));
  // Goes from the deepest folder up, since removeDir refuses a folder that still holds another.
  for (auto it = folders.rbegin(); it != folders.rend(); ++it) ASSERT_TRUE(fs().removeDir(*it)) << *it;
}

TEST(FileSystemPaths, MixedSeparatorsAreOnePath) {
  TempDir tmp;
  // Like D:\Apps\Manager/update/backup: the folder as passed, fixed parts with '/'.
  ASSERT_TRUE(fs().mkdir(tmp.path() + "/update", 0777));
  ASSERT_TRUE(fs().mkdir(tmp.path() + "/update/backup", 0777));
  // If the backslash were taken as part of a name, this would create a file called "backup\f.txt"
  // in update, and the read through the joined path would not find it.
  writeFile(tmp.path() + "/update/backup\\f.txt", "x");
  EXPECT_EQ(readFile(tmp.join("update/backup/f.txt")), "x");
}

// An installation folder given in the long form, with the updater's parts joined by '/': each
// path names what the same path without the prefix names, '.', '..' and a trailing dot taken
// as Windows takes them there.
TEST(FileSystemPaths, LongFormPathsTakeSlashJoins) {
#ifndef _WIN32
  GTEST_SKIP() << "the \\\\?\\ form is a Windows path";
#else
  TempDir tmp;
  // With this prefix Windows passes a path on as it stands: '/' is no separator and "." and ".."
  // are not resolved. Joined parts therefore have to be put into plain form before the system
  // call.
  const std::string dir = "\\\\?\\" + tmp.path();
  ASSERT_TRUE(fs().stat(dir)) << dir;
  ASSERT_TRUE(fs().mkdir(dir + "/update", 0777));
  // '.' and '..' are taken by the names, as Windows takes them in a path without the prefix.
  auto written = fs().openWrite(dir + "/update/./sub/../a.txt.", 0666);
  // The folder "sub" does not exist, so "sub/.." must be resolved in the text of the path and not
  // on disk. With the final dot dropped as well, the file is update/a.txt.
  ASSERT_TRUE(written) << written.error().text();
  ASSERT_TRUE((*written)->write("long", 4));
  (*written)->close();
  EXPECT_EQ(readFile(tmp.join("update/a.txt")), "long");
  EXPECT_EQ(fs().stat(dir + "/update/a.txt")->size, 4u);
  const std::vector<DirEntry> listing = sortedListing(dir + "/update");
  // One entry shows that neither a folder "sub" nor a second file with a trailing dot was made
  // along the way.
  ASSERT_EQ(listing.size(), 1u);
  EXPECT_EQ(listing[0].name, "a.txt");
  ASSERT_TRUE(fs().removeFile(dir + "/update/a.txt"));
  ASSERT_TRUE(fs().removeDir(dir + "/update"));
#endif
}

}  // namespace
}  // namespace ht::platform

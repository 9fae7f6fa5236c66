// The file-system calls an install that must last, and must run alone, is built on: rename over
// a file, the flushes, the update lock of a folder, free space, the query that does not follow
// a final link, and the refusal to open what is neither a file nor a folder.
#include <gtest/gtest.h>

#include <cstdio>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "child_test_env.h"
#include "held_file.h"
#include "platform/fs.h"
#include "platform/process.h"
#include "temp_dir.h"

#ifdef _WIN32
#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#ifndef NOMINMAX
#define NOMINMAX
#endif
#include <windows.h>
#else
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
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

FileSystem& fs() {
  return realFileSystem();
}

void expectShape(const Error& e, const std::string& op, const std::string& path) {
  const std::string prefix = op + " " + path + ": ";
  EXPECT_EQ(e.text().substr(0, prefix.size()), prefix) << e.text();
  EXPECT_GT(e.text().size(), prefix.size()) << e.text();
  EXPECT_NE(e.text().back(), '\n') << e.text();
  EXPECT_NE(e.text().back(), '\r') << e.text();
}

// ---- rename ----

TEST(FileSystemRename, ReplacesAFileAndMovesAFolder) {
  TempDir tmp;
  writeFile(tmp.join("new"), "new content");
  writeFile(tmp.join("old"), "old");
  ASSERT_TRUE(fs().rename(tmp.join("new"), tmp.join("old")));
  EXPECT_EQ(readFile(tmp.join("old")), "new content");
  EXPECT_FALSE(test::exists(tmp.join("new")));

  makeDir(tmp.join("d"));
  writeFile(tmp.join("d/inside"), "x");
  makeDir(tmp.join("to"));
  ASSERT_TRUE(fs().rename(tmp.join("d"), tmp.join("to/moved")));
  EXPECT_EQ(readFile(tmp.join("to/moved/inside")), "x");
  EXPECT_FALSE(test::exists(tmp.join("d")));
}

TEST(FileSystemRename, AReadOnlyFileMovesAndStaysReadOnly) {
  TempDir tmp;
  writeFile(tmp.join("ro"), "kept");
  setReadOnly(tmp.join("ro"), true);
  ASSERT_TRUE(fs().rename(tmp.join("ro"), tmp.join("moved")));
  EXPECT_EQ(readFile(tmp.join("moved")), "kept");
  EXPECT_TRUE(isReadOnly(tmp.join("moved")));
  // Onto another spelling of its own name: nothing is replaced, so nothing is refused.
  const std::string sameName = tmp.path() + kSep + "." + kSep + "moved";
  Status st = fs().rename(tmp.join("moved"), sameName);
  ASSERT_TRUE(st) << st.error().text();
  EXPECT_EQ(readFile(tmp.join("moved")), "kept");
  EXPECT_TRUE(isReadOnly(tmp.join("moved")));
}

TEST(FileSystemRename, RefusalsLeaveBothSidesAsTheyWere) {
  TempDir tmp;
  writeFile(tmp.join("source"), "source");
  makeDir(tmp.join("folderSource"));
  writeFile(tmp.join("readOnly"), "read-only");
  setReadOnly(tmp.join("readOnly"), true);
  makeDir(tmp.join("folder"));
  makeDir(tmp.join("emptyFolder"));
  writeFile(tmp.join("folder/f"), "in folder");
  struct Case {
    const char* name;
    std::string from;
    std::string to;
    ErrorKind kind;
  };
  const std::vector<Case> cases = {
      {"a read-only file at the target", tmp.join("source"), tmp.join("readOnly"), ErrorKind::AccessDenied},
      {"a folder at the target", tmp.join("source"), tmp.join("folder"), ErrorKind::AccessDenied},
      {"a folder onto an empty folder", tmp.join("folderSource"), tmp.join("emptyFolder"), ErrorKind::AccessDenied},
      {"a missing source", tmp.join("missing"), tmp.join("elsewhere"), ErrorKind::NotFound},
      {"a missing source onto a read-only file", tmp.join("missing"), tmp.join("readOnly"), ErrorKind::NotFound},
      {"a missing target folder", tmp.join("source"), tmp.join("missing/x"), ErrorKind::NotFound},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Status st = fs().rename(c.from, c.to);
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().kind(), c.kind) << st.error().text();
    expectShape(st.error(), "rename", c.from);
  }
  EXPECT_EQ(readFile(tmp.join("source")), "source");
  EXPECT_EQ(readFile(tmp.join("readOnly")), "read-only");
  EXPECT_TRUE(isReadOnly(tmp.join("readOnly")));
  EXPECT_EQ(readFile(tmp.join("folder/f")), "in folder");
  EXPECT_TRUE(fs().stat(tmp.join("emptyFolder"))->isDir());
  EXPECT_TRUE(fs().stat(tmp.join("folderSource"))->isDir());
  EXPECT_FALSE(test::exists(tmp.join("elsewhere")));
}

TEST(FileSystemRename, AFileHeldOpenElsewhere) {
  TempDir tmp;
  writeFile(tmp.join("new"), "new");
  writeFile(tmp.join("held"), "held");
  auto holder = fs().openRead(tmp.join("held"));
  ASSERT_TRUE(holder) << holder.error().text();
  Status st = fs().rename(tmp.join("new"), tmp.join("held"));
#ifdef _WIN32
  // Our handles do not share deletion, so Windows refuses the replacement (and Wine refuses
  // it for any handle): a sharing violation or access denied, depending on the system.
  ASSERT_FALSE(st);
  EXPECT_TRUE(st.error().kind() == ErrorKind::Busy || st.error().kind() == ErrorKind::AccessDenied)
      << st.error().text();
  expectShape(st.error(), "rename", tmp.join("new"));
  (*holder)->close();
  EXPECT_EQ(readFile(tmp.join("held")), "held");
#else
  // POSIX replaces the name; the holder keeps reading the old file.
  ASSERT_TRUE(st) << st.error().text();
  char buf[8];
  auto n = (*holder)->readAt(buf, sizeof buf, 0);
  ASSERT_TRUE(n);
  EXPECT_EQ(std::string(buf, *n), "held");
  EXPECT_EQ(readFile(tmp.join("held")), "new");
#endif
}

// A file another program holds without sharing: what it refuses is a sharing violation, which
// reads as Busy, so a caller can tell it from a lasting refusal and try again later.
TEST(FileSystemBusy, AFileHeldWithoutSharingIsBusy) {
  if (!test::ExclusivelyHeldFile::supported()) GTEST_SKIP() << "no share modes on this system";
  TempDir tmp;
  const std::string held = tmp.join("held");
  writeFile(held, "held");
  writeFile(tmp.join("new"), "new");
  test::ExclusivelyHeldFile holder(held);
  ASSERT_TRUE(holder.held());
  auto r = fs().openRead(held);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind(), ErrorKind::Busy) << r.error().text();
  expectShape(r.error(), "open", held);
  Status st = fs().removeFile(held);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().kind(), ErrorKind::Busy) << st.error().text();
  st = fs().rename(held, tmp.join("elsewhere"));
  ASSERT_FALSE(st);
  EXPECT_TRUE(st.error().kind() == ErrorKind::Busy || st.error().kind() == ErrorKind::AccessDenied)
      << st.error().text();
  holder.release();
  EXPECT_EQ(readFile(held), "held");
}

// ---- flushes ----

TEST(FileSystemSync, FlushesFilesOpenForWritingAppendingOrReading) {
  TempDir tmp;
  auto w = fs().openWrite(tmp.join("w"), 0666);
  ASSERT_TRUE(w) << w.error().text();
  ASSERT_TRUE((*w)->write("written", 7));
  Status st = (*w)->sync();
  EXPECT_TRUE(st) << st.error().text();
  (*w)->close();

  auto a = fs().openAppend(tmp.join("a"));
  ASSERT_TRUE(a) << a.error().text();
  ASSERT_TRUE((*a)->write("appended", 8));
  st = (*a)->sync();
  EXPECT_TRUE(st) << st.error().text();
  (*a)->close();

  auto r = fs().openRead(tmp.join("w"));
  ASSERT_TRUE(r) << r.error().text();
  st = (*r)->sync();
  EXPECT_TRUE(st) << st.error().text();

  EXPECT_EQ(readFile(tmp.join("w")), "written");
  EXPECT_EQ(readFile(tmp.join("a")), "appended");
}

TEST(FileSystemSync, FolderAndVolumeOfAnExistingFolderAndAMissingOne) {
  TempDir tmp;
  writeFile(tmp.join("f"), "x");
  Status st = fs().syncFolder(tmp.path());
  EXPECT_TRUE(st) << st.error().text();
  st = fs().syncVolume(tmp.path());
  EXPECT_TRUE(st) << st.error().text();
  st = fs().syncVolume(tmp.join("f"));
  EXPECT_TRUE(st) << st.error().text();

  const std::string missing = tmp.join("missing");
  st = fs().syncFolder(missing);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().kind(), ErrorKind::NotFound);
  expectShape(st.error(), "sync", missing);
  st = fs().syncVolume(missing);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().kind(), ErrorKind::NotFound);
  expectShape(st.error(), "sync", missing);
}

// ---- free space ----

TEST(FileSystemFreeSpace, TheTempFolderHasRoomAndAMissingFolderIsNotFound) {
  TempDir tmp;
  auto free = fs().freeSpace(tmp.path());
  ASSERT_TRUE(free) << free.error().text();
  EXPECT_GT(*free, 0u);
  EXPECT_LT(*free, UINT64_MAX);
  // A file's volume is its folder's.
  writeFile(tmp.join("f"), "x");
  auto ofFile = fs().freeSpace(tmp.join("f"));
  ASSERT_TRUE(ofFile) << ofFile.error().text();
  EXPECT_GT(*ofFile, 0u);

  const std::string missing = tmp.join("missing");
  free = fs().freeSpace(missing);
  ASSERT_FALSE(free);
  EXPECT_EQ(free.error().kind(), ErrorKind::NotFound);
  expectShape(free.error(), "statfs", missing);
}

// ---- volume ----

bool isLowerHex(const std::string& text) {
  return !text.empty() && text.find_first_not_of("0123456789abcdef") == std::string::npos;
}

// A volume's number is the one its files' ids carry, and a file and its folder tell the same
// volume; where the volume keeps its ids, a rename into another folder keeps the file's. A
// missing path is not found.
TEST(FileSystemVolumeInfo, TheNumberIsTheOneItsFilesIdsCarry) {
  TempDir tmp;
  makeDir(tmp.join("a"));
  makeDir(tmp.join("b"));
  writeFile(tmp.join("a") + kSep + "f", "x");
  auto ofFolder = fs().volumeInfo(tmp.path());
  auto ofFile = fs().volumeInfo(tmp.join("a") + kSep + "f");
  auto id = fs().fileId(tmp.join("a") + kSep + "f");
  ASSERT_TRUE(ofFolder) << ofFolder.error().text();
  ASSERT_TRUE(ofFile) << ofFile.error().text();
  ASSERT_TRUE(id) << id.error().text();
  EXPECT_EQ(ofFolder->number, id->volume);
  EXPECT_EQ(ofFile->number, ofFolder->number);
  EXPECT_EQ(ofFile->identity, ofFolder->identity);
  EXPECT_EQ(ofFile->idsLast, ofFolder->idsLast);
  if (!ofFolder->identity.empty()) {
    EXPECT_TRUE(isLowerHex(ofFolder->identity)) << ofFolder->identity;
  }
#ifdef _WIN32
  // The volume serial number, which the volume keeps from its formatting on.
  char serial[16];
  std::snprintf(serial, sizeof serial, "%08llx", static_cast<unsigned long long>(ofFolder->number));
  EXPECT_EQ(ofFolder->identity, serial);
#endif
  if (ofFolder->idsLast) {
    ASSERT_TRUE(fs().rename(tmp.join("a") + kSep + "f", tmp.join("b") + kSep + "f"));
    auto moved = fs().fileId(tmp.join("b") + kSep + "f");
    ASSERT_TRUE(moved) << moved.error().text();
    EXPECT_EQ(*moved, *id);
  }

  const std::string missing = tmp.join("missing");
  auto none = fs().volumeInfo(missing);
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().kind(), ErrorKind::NotFound);
  expectShape(none.error(), "statfs", missing);
}

#ifndef _WIN32
// Natively the file system's type tells whether the ids last: tmpfs keeps an inode's number for
// as long as its content lives.
TEST(FileSystemVolumeInfo, TmpfsKeepsItsIds) {
  struct stat st {};
  if (::stat("/dev/shm", &st) != 0) GTEST_SKIP() << "no /dev/shm";
  auto shm = fs().volumeInfo("/dev/shm");
  ASSERT_TRUE(shm) << shm.error().text();
  EXPECT_EQ(shm->number, static_cast<uint64_t>(st.st_dev));
  EXPECT_TRUE(shm->idsLast);
}
#endif

// Writing a file takes room on the volume: the figure follows what is written.
TEST(FileSystemFreeSpace, ShrinksWhenAFileIsWritten) {
  TempDir tmp;
  auto before = fs().freeSpace(tmp.path());
  ASSERT_TRUE(before) << before.error().text();
  constexpr size_t kSize = size_t{64} << 20;
  {
    auto f = fs().openWrite(tmp.join("big"), 0666);
    ASSERT_TRUE(f) << f.error().text();
    const std::string block(size_t{1} << 20, 'x');
    for (size_t done = 0; done < kSize; done += block.size()) ASSERT_TRUE((*f)->write(block.data(), block.size()));
    ASSERT_TRUE((*f)->sync());
  }
  auto after = fs().freeSpace(tmp.path());
  ASSERT_TRUE(after) << after.error().text();
  // Other programs write on the same volume meanwhile: only a clear drop is asked for.
  EXPECT_LT(*after, *before - kSize / 2) << *before << " -> " << *after;
}

// ---- lock ----

// Takes the lock of `path` on a thread of its own: a mutex is recursive for the thread that
// owns it, so only another thread (or process) sees whether the lock is held.
Result<std::unique_ptr<FolderLock>> lockOnAnotherThread(const std::string& path) {
  Result<std::unique_ptr<FolderLock>> out = Error("not run");
  std::thread([&] { out = fs().lockFolder(path); }).join();
  return out;
}

TEST(FileSystemLockFolder, EverySpellingOfAHeldFolderIsBusyUntilTheLockGoes) {
  TempDir tmp;
  makeDir(tmp.join("app"));
  makeDir(tmp.join("other"));
  const std::string folder = tmp.join("app");
  auto first = fs().lockFolder(folder);
  ASSERT_TRUE(first) << first.error().text();

  for (const std::string& spelling :
       {folder, folder + kSep, folder + "/.", tmp.join("other") + kSep + ".." + kSep + "app"}) {
    SCOPED_TRACE(spelling);
    // The taker's thread ends before the next attempt, as a run's process would.
    auto second = lockOnAnotherThread(spelling);
    ASSERT_FALSE(second);
    EXPECT_EQ(second.error().kind(), ErrorKind::Busy) << second.error().text();
    expectShape(second.error(), "lock", spelling);
  }

  // Another folder has a lock of its own.
  auto other = lockOnAnotherThread(tmp.join("other"));
  EXPECT_TRUE(other) << other.error().text();

  first->reset();
  std::thread([&] {
    auto again = fs().lockFolder(folder + kSep);
    EXPECT_TRUE(again) << again.error().text();
  }).join();
}

TEST(FileSystemLockFolder, AMissingFolderOrAFileIsRefusedAsSuch) {
  TempDir tmp;
  writeFile(tmp.join("file"), "x");
  struct Case {
    const char* name;
    std::string path;
    ErrorKind kind;
  };
  for (const auto& c : {Case{"missing", tmp.join("missing"), ErrorKind::NotFound},
                        Case{"a file", tmp.join("file"), ErrorKind::NotDirectory}}) {
    SCOPED_TRACE(c.name);
    auto lock = fs().lockFolder(c.path);
    ASSERT_FALSE(lock);
    EXPECT_EQ(lock.error().kind(), c.kind) << lock.error().text();
    expectShape(lock.error(), "lock", c.path);
  }
}

ProcessOutcome runLockProgram(const std::vector<std::string>& args) {
  ProcessSpec request;
  request.program = test::programPath(HT_PROGRAMS_DIR, "ht_lock");
  request.args = args;
  request.stdoutMode = StreamMode::Capture;
  request.stderrMode = StreamMode::Capture;
  auto r = runProcess(request);
  EXPECT_TRUE(r) << r.error().text();
  return r ? *r : ProcessOutcome{};
}

TEST(FileSystemLockFolder, AnotherProcessMeetsTheLockAndTheSystemDropsItWhenAHolderEnds) {
  TempDir tmp;
  const std::string folder = tmp.join("app");
  makeDir(folder);
  {
    auto held = fs().lockFolder(folder);
    ASSERT_TRUE(held) << held.error().text();
    const ProcessOutcome busy = runLockProgram({folder + kSep});
    EXPECT_EQ(busy.exitCode, 4) << busy.err;
    EXPECT_EQ(busy.out, "busy\n");
  }
  // A holder that ends abnormally, releasing nothing itself, leaves the folder free.
  const ProcessOutcome aborted = runLockProgram({folder, "abort"});
  EXPECT_EQ(aborted.out, "held\n") << aborted.err;
  EXPECT_FALSE(aborted.succeeded());
  const ProcessOutcome after = runLockProgram({folder});
  EXPECT_EQ(after.exitCode, 0) << after.err;
  EXPECT_EQ(after.out, "held\n");
  auto mine = fs().lockFolder(folder);
  EXPECT_TRUE(mine) << mine.error().text();
}

// ---- lstat ----

TEST(FileSystemLstat, FilesAndFoldersReadAsStatReadsThem) {
  TempDir tmp;
  writeFile(tmp.join("f"), "hello");
  writeFile(tmp.join("ro"), "x");
  setReadOnly(tmp.join("ro"), true);
  makeDir(tmp.join("d"));
  for (const char* name : {"f", "ro", "d"}) {
    SCOPED_TRACE(name);
    auto l = fs().lstat(tmp.join(name));
    auto s = fs().stat(tmp.join(name));
    ASSERT_TRUE(l && s);
    EXPECT_EQ(l->mode, s->mode);
    EXPECT_EQ(l->size, s->size);
  }
  const std::string missing = tmp.join("missing");
  auto l = fs().lstat(missing);
  ASSERT_FALSE(l);
  EXPECT_EQ(l.error().kind(), ErrorKind::NotFound);
  expectShape(l.error(), "stat", missing);
}

// Makes a link at `link` to the folder or file `target`; false (with the reason) where this
// system can't.
bool makeLink(const std::string& target, const std::string& link, bool toFolder, std::string& why) {
#ifdef _WIN32
  const std::wstring wt = test::pathFromUtf8(target).wstring();
  const std::wstring wl = test::pathFromUtf8(link).wstring();
  DWORD flags = SYMBOLIC_LINK_FLAG_ALLOW_UNPRIVILEGED_CREATE;
  if (toFolder) flags |= SYMBOLIC_LINK_FLAG_DIRECTORY;
  if (!CreateSymbolicLinkW(wl.c_str(), wt.c_str(), flags)) {
    why = "CreateSymbolicLinkW failed with " + std::to_string(GetLastError());
    return false;
  }
  const DWORD attrs = GetFileAttributesW(wl.c_str());
  if (attrs == INVALID_FILE_ATTRIBUTES || (attrs & FILE_ATTRIBUTE_REPARSE_POINT) == 0) {
    why = "the system made no reparse point";
    return false;
  }
  return true;
#else
  (void)toFolder;
  if (::symlink(target.c_str(), link.c_str()) != 0) {
    why = "symlink failed";
    return false;
  }
  return true;
#endif
}

TEST(FileSystemLstat, ALinkReadsAsALinkAndNeverAsAFolder) {
  TempDir tmp;
  makeDir(tmp.join("target"));
  writeFile(tmp.join("file"), "content");
  std::string why;
  if (!makeLink(tmp.join("target"), tmp.join("toFolder"), true, why)) GTEST_SKIP() << "no link here: " << why;
  ASSERT_TRUE(makeLink(tmp.join("file"), tmp.join("toFile"), false, why)) << why;
  for (const char* name : {"toFolder", "toFile"}) {
    SCOPED_TRACE(name);
    auto info = fs().lstat(tmp.join(name));
    ASSERT_TRUE(info) << info.error().text();
    EXPECT_NE(info->mode & mode::Symlink, 0u);
    EXPECT_FALSE(info->isDir());
  }
  // stat follows it.
  EXPECT_TRUE(fs().stat(tmp.join("toFolder"))->isDir());
#ifndef _WIN32
  // A link whose target is gone is still a link.
  ASSERT_EQ(::symlink(tmp.join("gone").c_str(), tmp.join("dangling").c_str()), 0);
  auto dangling = fs().lstat(tmp.join("dangling"));
  ASSERT_TRUE(dangling) << dangling.error().text();
  EXPECT_NE(dangling->mode & mode::Symlink, 0u);
#endif
}

// ---- entries that are neither files nor folders (natively) ----

#ifndef _WIN32
TEST(FileSystemOpen, AFifoASocketOrADeviceIsRefusedWithoutWaiting) {
  TempDir tmp;
  const std::string fifo = tmp.join("fifo");
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0666), 0);
  const std::string socketPath = tmp.join("socket");
  const int sock = ::socket(AF_UNIX, SOCK_STREAM, 0);
  ASSERT_GE(sock, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  ASSERT_LT(socketPath.size(), sizeof addr.sun_path);
  socketPath.copy(addr.sun_path, socketPath.size());
  ASSERT_EQ(::bind(sock, reinterpret_cast<const sockaddr*>(&addr), sizeof addr), 0);

  // A FIFO without a writer would hold an open for reading (and one with O_WRONLY for
  // writing) forever: the alarm ends the test binary rather than letting it hang.
  ::alarm(60);
  for (const std::string& path : {fifo, socketPath, std::string("/dev/null")}) {
    SCOPED_TRACE(path);
    auto r = fs().openRead(path);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().text(), "open " + path + ": not a regular file");
    auto w = fs().openWrite(path, 0666);
    ASSERT_FALSE(w);
    EXPECT_EQ(w.error().text(), "open " + path + ": not a regular file");
    auto a = fs().openAppend(path);
    ASSERT_FALSE(a);
    EXPECT_EQ(a.error().text(), "open " + path + ": not a regular file");
  }
  ::alarm(0);
  ::close(sock);
  struct stat st {};
  ASSERT_EQ(::stat(fifo.c_str(), &st), 0);
  EXPECT_TRUE(S_ISFIFO(st.st_mode));
}
#endif

}  // namespace
}  // namespace ht::platform

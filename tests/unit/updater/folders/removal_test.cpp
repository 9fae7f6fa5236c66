// removeAll on the real file system, through the system's own removal walk (on the POSIX
// stand-in: relative to open folders), set beside the walk by full paths that every other file
// system gets: the default of FileSystem::walkForRemoval, reached here through a FaultyFileSystem
// that injects nothing and passes each call on. Both must leave the same entries behind and
// return the same failure, but where the walk by paths went through a link.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "common/paths.h"
#include "faulty_fs.h"
#include "remove_tree.h"
#include "temp_dir.h"
#include "windows_sized_stack.h"

#ifndef _WIN32
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <functional>
#endif

namespace ht::updater {
namespace {

namespace stdfs = std::filesystem;
using test::FaultyFileSystem;
using test::kSep;
using test::TempDir;

platform::FileSystem& realFs() {
  return platform::realFileSystem();
}

// Builds entries below `root`, parents first: "a/" a folder, "a=content" a file, "a -> target"
// a symbolic link, "a => b" a second name of the file `root`/b. A mark after a folder or file
// is applied once all entries are made: " (read-only)" the read-only attribute, " (no access)"
// no permissions at all.
void makeTree(const std::string& root, const std::vector<std::string>& entries) {
  std::vector<std::pair<std::string, std::string>> marked;  // (path, mark), in the order made
  for (std::string e : entries) {
    std::string mark;
    for (const char* m : {" (read-only)", " (no access)"}) {
      const size_t at = e.size() > std::strlen(m) ? e.size() - std::strlen(m) : 0;
      if (at > 0 && e.compare(at, std::string::npos, m) == 0) {
        mark = m;
        e.resize(at);
      }
    }
    std::string path;
    if (const size_t twin = e.find(" => "); twin != std::string::npos) {
      path = root + "/" + e.substr(0, twin);
      stdfs::create_hard_link(root + "/" + e.substr(twin + 4), path);
    } else if (const size_t arrow = e.find(" -> "); arrow != std::string::npos) {
      path = root + "/" + e.substr(0, arrow);
      stdfs::create_symlink(e.substr(arrow + 4), path);
    } else if (e.back() == '/') {
      path = root + "/" + e.substr(0, e.size() - 1);
      stdfs::create_directory(path);
    } else {
      const size_t eq = e.find('=');
      path = root + "/" + e.substr(0, eq);
      std::ofstream(path, std::ios::binary) << e.substr(eq + 1);
    }
    if (!mark.empty()) marked.emplace_back(path, mark);
  }
  // Deepest first, so a folder still takes what goes below it.
  for (auto it = marked.rbegin(); it != marked.rend(); ++it) {
    if (it->second == " (read-only)") {
      test::setReadOnly(it->first, true);
    } else {
      stdfs::permissions(it->first, stdfs::perms::none);
    }
  }
}

// Gives every folder below `root` its permissions back, so the test's folder can go.
void unlock(const std::string& root) {
  std::vector<stdfs::path> folders{stdfs::path(root)};
  while (!folders.empty()) {
    const stdfs::path folder = folders.back();
    folders.pop_back();
    std::error_code ec;
    stdfs::permissions(folder, stdfs::perms::owner_all, stdfs::perm_options::add, ec);
    for (stdfs::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) {
      if (it->is_directory() && !it->is_symlink()) folders.push_back(it->path());
    }
  }
}

// The tree below `root` in makeTree's notation, sorted; a folder that can't be listed shows as
// "a/ (unlisted)".
std::vector<std::string> snapshot(const std::string& root) {
  std::vector<std::string> out;
  std::vector<stdfs::path> folders{stdfs::path(root)};
  while (!folders.empty()) {
    const stdfs::path folder = folders.back();
    folders.pop_back();
    std::error_code ec;
    for (stdfs::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) {
      const stdfs::path& p = it->path();
      const std::string rel = p.lexically_relative(root).generic_string();
      const stdfs::file_status st = stdfs::symlink_status(p);
      const bool ro = (st.permissions() & stdfs::perms::owner_write) == stdfs::perms::none;
      std::string line;
      if (stdfs::is_symlink(st)) {
        line = rel + " -> " + stdfs::read_symlink(p).generic_string();
      } else if (stdfs::is_directory(st)) {
        line = rel + "/";
        folders.push_back(p);
        std::error_code listed;
        stdfs::directory_iterator probe(p, listed);
        if (listed) line += " (unlisted)";
      } else {
        std::ifstream in(p, std::ios::binary);
        line = rel + "=" + std::string(std::istreambuf_iterator<char>(in), {});
      }
      if (ro && !stdfs::is_symlink(st)) line += " (read-only)";
      out.push_back(line);
    }
  }
  std::sort(out.begin(), out.end());
  return out;
}

struct RemovalCase {
  const char* name;
  std::vector<std::string> tree;   // below each copy's folder; "work" is the one removed
  std::string error;               // "" for success; <work> stands for the removed folder's path
  std::vector<std::string> after;  // each copy's folder afterwards
};

std::string replaceAll(std::string s, const std::string& from, const std::string& to) {
  for (size_t at = s.find(from); at != std::string::npos; at = s.find(from, at + to.size())) {
    s.replace(at, from.size(), to);
  }
  return s;
}

// Removes "work" from two copies of the case's tree, one by the system's walk and one by the
// walk by full paths, and checks both against the case and against each other.
void checkCase(const RemovalCase& c) {
  SCOPED_TRACE(c.name);
  TempDir tmp;
  const std::string byPath = tmp.join("by-path");
  const std::string native = tmp.join("native");
  stdfs::create_directory(byPath);
  stdfs::create_directory(native);
  makeTree(byPath, c.tree);
  makeTree(native, c.tree);
  const std::string byPathWork = byPath + kSep + "work";
  const std::string nativeWork = native + kSep + "work";

  FaultyFileSystem passOn(realFs());
  const Status byPathResult = removeAll(passOn, byPathWork);
  const Status nativeResult = removeAll(realFs(), nativeWork);

  // A failure names the removed folder as given, or below it as the system join writes it.
  auto shown = [](const Status& st, const std::string& work) {
    return st ? "" : replaceAll(replaceAll(st.error().text(), systemClean(work), "<work>"), work, "<work>");
  };
  const std::string byPathText = shown(byPathResult, byPathWork);
  const std::string nativeText = shown(nativeResult, nativeWork);
  EXPECT_EQ(nativeText, c.error);
  EXPECT_EQ(nativeText, byPathText);
  if (!nativeResult && !byPathResult) {
    EXPECT_EQ(nativeResult.error().kind(), byPathResult.error().kind());
  }
  EXPECT_EQ(snapshot(native), c.after);
  EXPECT_EQ(snapshot(native), snapshot(byPath));
  unlock(byPath);
  unlock(native);
}

TEST(NativeRemoval, RemovesReadOnlyFilesAndFoldersAsTheWalkByPathsDoes) {
  const std::vector<RemovalCase> cases = {
      {"plain tree with an empty folder",
       {"work/", "work/a=1", "work/sub/", "work/sub/b=2", "work/sub/deeper/", "work/sub/deeper/c=3", "work/empty/"},
       "",
       {}},
      {"read-only files",
       {"work/", "work/ro=1 (read-only)", "work/rw=2", "work/sub/", "work/sub/ro=3 (read-only)"},
       "",
       {}},
      {"empty read-only folders", {"work/", "work/sub/", "work/sub/locked/ (read-only)", "work/f=1"}, "", {}},
      {"the removed folder read-only and empty", {"work/ (read-only)"}, "", {}},
      {"a read-only file, not a folder", {"work=just a file (read-only)"}, "", {}},
      {"nothing there", {"other=kept"}, "", {"other=kept"}},
  };
  for (const auto& c : cases) checkCase(c);
}

// A read-only folder's entries go on Windows; on the stand-in the missing write bit stops all
// but root (see LeavesWhatPermissionsKeepAsTheWalkByPathsDoes).
TEST(NativeRemoval, RemovesWhatReadOnlyFoldersHold) {
#ifndef _WIN32
  if (::geteuid() != 0) GTEST_SKIP() << "without privileges a folder's write bit guards its entries";
#endif
  const std::vector<RemovalCase> cases = {
      {"read-only folders, one holding a read-only file",
       {"work/", "work/locked/ (read-only)", "work/locked/ro=1 (read-only)", "work/locked/inner/ (read-only)",
        "work/locked/inner/f=2"},
       "",
       {}},
      {"the removed folder read-only", {"work/ (read-only)", "work/f=1", "work/sub/"}, "", {}},
  };
  for (const auto& c : cases) checkCase(c);
}

#ifndef _WIN32
std::string reason(int err) {
  return std::strerror(err);
}

TEST(NativeRemoval, RemovesLinksAndNeverWhatTheyPointAt) {
  const std::vector<RemovalCase> cases = {
      {"link to a folder outside the tree",
       {"target/", "target/keep=1", "work/", "work/link -> ../target", "work/sub/", "work/sub/up -> ../../target"},
       "",
       {"target/", "target/keep=1"}},
      {"link to a read-only file outside the tree",
       {"target=kept (read-only)", "work/", "work/link -> ../target"},
       "",
       {"target=kept (read-only)"}},
      {"link to a folder inside the tree",
       {"work/", "work/sub/", "work/sub/f=1", "work/link -> sub", "work/sub/self -> ."},
       "",
       {}},
      {"link to nothing", {"work/", "work/dangling -> ../missing"}, "", {}},
      // Deleting the name refused, the file lost its read-only attribute: under every name.
      {"second name of a read-only file outside the tree: its attribute stays",
       {"outside=kept (read-only)", "work/", "work/twin => outside"},
       "",
       {"outside=kept (read-only)"}},
      {"the removed path is a link to a folder",
       {"target/", "target/keep=1", "work -> target"},
       "",
       {"target/", "target/keep=1"}},
  };
  for (const auto& c : cases) checkCase(c);
}

// Names the walk by paths reads as other paths: a '\' separates there, and a byte outside UTF-8
// becomes U+FFFD. The entry can't be found by its path, so it stays, even for root; the
// system's walk must fail the same way, not remove it by its real name.
TEST(NativeRemoval, FailsOnNamesThePathsReadOtherwiseAsTheWalkByPathsDoes) {
  const std::string notFound = reason(ENOENT);
  const std::vector<RemovalCase> cases = {
      {"a file name holding a backslash",
       {"work/", "work/a\\b=1", "work/ok=2", "work/sub/", "work/sub/f=3"},
       "remove <work>\\a\\b: " + notFound,
       {"work/", "work/a\\b=1"}},
      {"a file name that is not UTF-8",
       {"work/", "work/bad\xff=1", "work/sub/", "work/sub/f=2"},
       "remove <work>\\bad\xff: " + notFound,
       {"work/", "work/bad\xff=1"}},
      {"a folder name holding a backslash, deeper down",
       {"work/", "work/sub/", "work/sub/x\\y/", "work/sub/x\\y/f=1", "work/sub/g=2"},
       "open <work>\\sub\\x\\y: " + notFound,
       {"work/", "work/sub/", "work/sub/x\\y/", "work/sub/x\\y/f=1"}},
  };
  for (const auto& c : cases) checkCase(c);
}

// Permission bits stop only a user without privileges: root lists and deletes anything.
TEST(NativeRemoval, LeavesWhatPermissionsKeepAsTheWalkByPathsDoes) {
  if (::geteuid() == 0) GTEST_SKIP() << "root is not stopped by permission bits";
  const std::string denied = reason(EACCES);
  const std::vector<RemovalCase> cases = {
      // The folder without permissions can't be listed; it refuses removal as read-only, gets
      // owner-write and is still not empty.
      {"a folder that can't be listed",
       {"work/", "work/locked/ (no access)", "work/locked/f=1", "work/other=2"},
       "open <work>\\locked: " + denied,
       {"work/", "work/locked/ (unlisted)"}},
      // A read-only folder's files can't be deleted; the folder loses its read-only
      // attribute, as on Windows, and stays with them.
      {"a read-only folder whose files can't be deleted",
       {"work/", "work/keep/ (read-only)", "work/keep/f=1", "work/other=2"},
       "remove <work>\\keep\\f: " + denied,
       {"work/", "work/keep/", "work/keep/f=1"}},
  };
  for (const auto& c : cases) checkCase(c);
}

// The one place the walks part: asked to remove a link to a folder that can't be deleted
// itself, the walk by full paths went through it and emptied the folder outside the tree; the
// system's walk does not go through links.
TEST(NativeRemoval, ALinkThatCantBeDeletedLeavesWhatItPointsAtWhole) {
  if (::geteuid() == 0) GTEST_SKIP() << "root deletes a link from any folder";
  TempDir tmp;
  makeTree(tmp.path(), {"target/", "target/keep=1", "locked/ (read-only)", "locked/link -> ../target"});
  const std::string link = tmp.join("locked/link");
  Status removed = removeAll(realFs(), link);
  ASSERT_FALSE(removed);
  EXPECT_EQ(removed.error().text(), "open " + link + ": " + reason(ENOTDIR));
  EXPECT_EQ(snapshot(tmp.path()),
            (std::vector<std::string>{"locked/ (read-only)", "locked/link -> ../target", "target/", "target/keep=1"}));
  unlock(tmp.path());
}

// ---- deep trees ----

// About the deepest tree of one-letter folders a Windows path (32,767 characters) can hold: far
// beyond what the system takes as one path here, and beyond the default descriptor limit.
constexpr int kDeepest = 16000;

using test::onWindowsSizedStack;

// Makes `depth` folders "d" below `root`, each in the one before, one step at a time from the
// folder above (the whole path is too long for the system); `atLevel(folder, level)` runs in
// each, from 1 down to the deepest.
void makeChain(const std::string& root, int depth, const std::function<void(int, int)>& atLevel) {
  int fd = ::open(root.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  ASSERT_GE(fd, 0) << root;
  for (int level = 1; level <= depth; ++level) {
    const int made = ::mkdirat(fd, "d", 0777);
    const int next = ::openat(fd, "d", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    ::close(fd);
    ASSERT_EQ(made, 0);
    ASSERT_GE(next, 0);
    fd = next;
    atLevel(fd, level);
  }
  ::close(fd);
}

// The deepest folder of a chain made by makeChain, open; -1 when the chain is broken.
int openBottom(const std::string& root, int depth) {
  int fd = ::open(root.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  for (int level = 1; level <= depth && fd >= 0; ++level) {
    const int next = ::openat(fd, "d", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    ::close(fd);
    fd = next;
  }
  return fd;
}

void makeFileAt(int folder, const char* name, mode_t perm) {
  const int fd = ::openat(folder, name, O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, perm);
  ASSERT_GE(fd, 0) << name;
  ::close(fd);
}

int openDescriptors() {
  int n = 0;
  for (int fd = 0; fd < 4096; ++fd) {
    if (::fcntl(fd, F_GETFD) != -1) ++n;
  }
  return n;
}

// The soft descriptor limit lowered for as long as it lives.
class DescriptorLimit {
 public:
  explicit DescriptorLimit(rlim_t soft) {
    ::getrlimit(RLIMIT_NOFILE, &saved_);
    rlimit lowered = saved_;
    lowered.rlim_cur = std::min<rlim_t>(soft, saved_.rlim_max);
    ::setrlimit(RLIMIT_NOFILE, &lowered);
  }
  ~DescriptorLimit() { ::setrlimit(RLIMIT_NOFILE, &saved_); }

 private:
  rlimit saved_{};
};

TEST(NativeRemoval, RemovesATreeDeeperThanThePathLimitWithinTheDefaultDescriptorLimit) {
  TempDir tmp;
  const std::string root = tmp.join("work");
  const std::string target = tmp.join("target");
  makeTree(tmp.path(), {"work/", "target/", "target/keep=1"});
  makeChain(root, kDeepest, [&](int folder, int level) {
    if (level % 4000 != 0) return;
    ASSERT_EQ(::symlinkat(target.c_str(), folder, "link"), 0);
    makeFileAt(folder, "ro", 0444);
    ASSERT_EQ(::mkdirat(folder, "ro-dir", 0555), 0);
  });

  const int before = openDescriptors();
  Status removed;
  {
    DescriptorLimit limit(1024);
    onWindowsSizedStack([&] { removed = removeAll(realFs(), root); });
  }
  EXPECT_TRUE(removed) << removed.error().text().substr(0, 200);
  EXPECT_FALSE(stdfs::exists(stdfs::symlink_status(root)));
  EXPECT_EQ(snapshot(tmp.path()), (std::vector<std::string>{"target/", "target/keep=1"}));
  EXPECT_EQ(openDescriptors(), before);
}

TEST(NativeRemoval, AFailureDeepDownTravelsUpAndTheRestGoesOnceItIsGone) {
  TempDir tmp;
  const std::string root = tmp.join("work");
  makeTree(tmp.path(), {"work/"});
  makeChain(root, kDeepest, [](int folder, int level) {
    if (level != kDeepest) return;
    // A name the walk by paths reads as "x/y": the walk goes below it by path, as far as the
    // system takes paths, and fails there.
    ASSERT_EQ(::mkdirat(folder, "x\\y", 0777), 0);
    makeFileAt(folder, "z", 0666);
  });

  Status removed;
  onWindowsSizedStack([&] { removed = removeAll(realFs(), root); });
  ASSERT_FALSE(removed);
  std::string odd = systemClean(root);
  for (int i = 0; i < kDeepest; ++i) odd += "\\d";
  odd += "\\x\\y";
  EXPECT_EQ(removed.error().text(), "open " + odd + ": " + reason(ENAMETOOLONG));
  EXPECT_EQ(removed.error().kind(), ErrorKind::InvalidPath);

  // Everything but the way down to the odd folder is gone; without it the rest goes too.
  const int bottom = openBottom(root, kDeepest);
  ASSERT_GE(bottom, 0) << "the folders above the failure stay";
  struct stat st {};
  EXPECT_EQ(::fstatat(bottom, "x\\y", &st, AT_SYMLINK_NOFOLLOW), 0);
  EXPECT_NE(::fstatat(bottom, "z", &st, AT_SYMLINK_NOFOLLOW), 0);
  EXPECT_EQ(::unlinkat(bottom, "x\\y", AT_REMOVEDIR), 0);
  ::close(bottom);
  onWindowsSizedStack([&] { removed = removeAll(realFs(), root); });
  EXPECT_TRUE(removed) << removed.error().text().substr(0, 200);
  EXPECT_FALSE(stdfs::exists(stdfs::symlink_status(root)));
}
#endif

}  // namespace
}  // namespace ht::updater

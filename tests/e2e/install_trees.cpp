/*
 * Builds file trees in memory, puts them on disk or turns them into zip entries, and compares what
 * an install left behind with what it should have left. A test makes an installation tree, derives
 * a package tree from it, and works out the expected snapshot by laying the package over the
 * snapshot taken before. The actual snapshot is then checked against that one alone, or against
 * both when the install was stopped part-way. The rest prepares awkward surroundings, a folder on
 * another volume and symbolic links, with separate code for Windows builds, which lean on Wine for
 * it.
 */
#include "install_trees.h"

#include <iostream>
#include <random>
#include <system_error>

#include "platform/fs.h"
#include "platform/process.h"

#ifdef _WIN32
#include "../../platform/win32/windows_api.h"
#else
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>
#endif

namespace fs = std::filesystem;

namespace ht::test {
namespace {

// Content of a given size that names its file and version throughout, so a file of one version
// can't pass for another and a cut shows.
std::string contentOf(const std::string& path, const std::string& version, size_t size) {
  // The line is repeated until the size is reached or passed, and the surplus is cut off. The
  // reserve leaves room for that last line, so the string grows without a new allocation.
  const std::string line = version + " " + path + "\n";
  std::string content;
  content.reserve(size + line.size());
  while (content.size() < size) content += line;
  content.resize(size);
  return content;
}

// Gives a size from base to 2 * base - 1, for 4096 that is 4096 to 8191, which depends on the path
// alone and so is the same on each run. Overflow of h just wraps, as size_t is unsigned; base must
// not be 0.
size_t sizeFor(const std::string& path, size_t base) {
  size_t h = 0;
  for (unsigned char c : path) h = h * 131 + c;
  return base + h % base;
}

}  // namespace

Tree installationTree(const std::string& version, int folders, int filesPerFolder, size_t largeFile) {
  Tree tree;
  for (int f = 0; f < folders; ++f) {
    for (int i = 0; i < filesPerFolder; ++i) {
      const std::string path = "lib" + std::to_string(f) + "/part" + std::to_string(i) + ".dll";
      tree[path] = contentOf(path, version, sizeFor(path, 4096));
    }
  }
  tree["data.pak"] = contentOf("data.pak", version, largeFile);
  tree["settings.ini"] = contentOf("settings.ini", version, 300);
  return tree;
}

Tree packageTree(const Tree& installed, const std::string& version, int replaceEvery, int added) {
  Tree tree;
  int n = 0;
  for (const auto& [path, old] : installed) {
    // Counts in the map's sorted order: with replaceEvery 3 the files at positions 0, 3, 6 and so
    // on are replaced. Zero would divide by zero.
    if (n++ % replaceEvery != 0) continue;
    // Every other replaced file shrinks, the rest grow.
    const size_t size = n % 2 == 0 ? old.size() / 2 + 1 : old.size() + 3000;
    tree[path] = contentOf(path, version, size);
  }
  // A third of the new files go into lib0 to lib6, the others into plugin folders. For i = 9 the
  // path is lib2/<version>-added9.dll, for i = 1 it is <version>-plugins/p1/added1.dll. The number
  // in the name keeps the paths apart.
  for (int i = 0; i < added; ++i) {
    const std::string path =
        i % 3 == 0 ? "lib" + std::to_string(i % 7) + "/" + version + "-added" + std::to_string(i) + ".dll"
                   : version + "-plugins/p" + std::to_string(i % 5) + "/added" + std::to_string(i) + ".dll";
    tree[path] = contentOf(path, version, sizeFor(path, 3000));
  }
  return tree;
}

void writeTree(const fs::path& dir, const Tree& tree) {
  for (const auto& [path, content] : tree) {
    const fs::path p = dir / pathFromUtf8(path);
    fs::create_directories(p.parent_path());
    writeFile(p, content);
  }
}

std::vector<test::EntryToWrite> entriesOf(const Tree& tree) {
  std::vector<test::EntryToWrite> entries;
  for (const auto& [path, content] : tree) entries.push_back({.name = path, .content = content});
  return entries;
}

// Takes base by value, so the caller's snapshot stays as it was. Entries that the package doesn't
// name are kept.
Snapshot applied(Snapshot base, const Tree& package) {
  for (const auto& [path, content] : package) {
    // Adds each parent folder of the file: "a/b/c.dll" gives "a" and "a/b". "<dir>" has to be the
    // same mark that the snapshots use for a folder, or each folder would show as a difference.
    for (size_t slash = path.find('/'); slash != std::string::npos; slash = path.find('/', slash + 1)) {
      base[path.substr(0, slash)] = {"<dir>"};
    }
    base[path] = {content};
  }
  return base;
}

// Looks just at what is there now, so a file that has vanished is not reported here; differences
// does report missing paths.
std::vector<std::string> damagedEntries(const Snapshot& now, const Snapshot& before, const Snapshot& after) {
  std::vector<std::string> damaged;
  for (const auto& [path, state] : now) {
    const auto b = before.find(path);
    const auto a = after.find(path);
    const bool whole = (b != before.end() && b->second == state) || (a != after.end() && a->second == state);
    if (!whole) damaged.push_back(path + " (" + std::to_string(state.content.size()) + " bytes)");
  }
  return damaged;
}

// Returns an empty text when the snapshots match. All differences are gathered before the cut, so
// the count of the rest is exact: 12 lines with a limit of 10 end in "... and 2 more".
std::string differences(const Snapshot& got, const Snapshot& want, size_t limit) {
  std::vector<std::string> lines;
  for (const auto& [path, state] : got) {
    const auto w = want.find(path);
    if (w == want.end()) {
      lines.push_back("unexpected " + path);
    } else if (!(w->second == state)) {
      lines.push_back("differs " + path + " (" + std::to_string(state.content.size()) + " bytes, wanted " +
                      std::to_string(w->second.content.size()) +
                      (state.readOnly != w->second.readOnly ? ", read-only bit" : "") + ")");
    }
  }
  for (const auto& [path, state] : want) {
    if (got.find(path) == got.end()) lines.push_back("missing " + path);
  }
  std::string text;
  for (size_t i = 0; i < lines.size() && i < limit; ++i) text += lines[i] + "\n";
  if (lines.size() > limit) text += "... and " + std::to_string(lines.size() - limit) + " more\n";
  return text;
}

fs::path memoryBackedTempFolder() {
#ifndef _WIN32
  if (::access("/dev/shm", W_OK) == 0) return "/dev/shm";
#endif
  return fs::temp_directory_path();
}

FolderOnAnotherVolume::FolderOnAnotherVolume(const fs::path& sandbox) {
#ifndef _WIN32
  struct stat here {};
  if (::stat(sandbox.c_str(), &here) != 0) return;
  // Takes the first candidate whose device number differs from the sandbox's. If the sandbox is
  // itself in /dev/shm, that one is passed over and the temporary folder is tried.
  for (const fs::path& candidate : {fs::path("/dev/shm"), fs::temp_directory_path()}) {
    struct stat there {};
    if (::stat(candidate.c_str(), &there) != 0 || there.st_dev == here.st_dev) continue;
    // mkdtemp writes the final name over the X's, so it needs a string it can change.
    std::string name = utf8(candidate / "ht-e2e-XXXXXX");
    if (::mkdtemp(name.data()) == nullptr) continue;
    path_ = name;
    return;
  }
#else
  ht::platform::FileSystem& pfs = ht::platform::realFileSystem();
  auto here = pfs.fileId(utf8(sandbox));
  auto there = pfs.fileId("Z:\\dev\\shm");
  if (!here || !there || there->volume == here->volume) return;
  const fs::path name = fs::path("Z:\\dev\\shm") / ("ht-e2e-" + std::to_string(std::random_device()()));
  std::error_code failed;
  // create_directory returns false for a folder that already exists. path_ then stays empty, and
  // the destructor can't remove a folder that wasn't made here.
  if (fs::create_directory(name, failed)) path_ = name;
#endif
}

#ifdef _WIN32
namespace {

// The Unix path of a path under Wine; nothing elsewhere.
std::optional<std::string> unixPathOf(const fs::path& path) {
  using UnixName = char*(CDECL*)(const wchar_t*);
  const auto name = reinterpret_cast<UnixName>(
      reinterpret_cast<void*>(GetProcAddress(GetModuleHandleW(L"kernel32.dll"), "wine_get_unix_file_name")));
  // The function is exported by Wine's kernel32 and not by that of Windows, so a null pointer here
  // means that there is no Unix path to give.
  if (name == nullptr) return std::nullopt;
  char* found = name(path.wstring().c_str());
  if (found == nullptr) return std::nullopt;
  std::string out = found;
  // Wine allocates the name on the process heap and leaves it to the caller to free, so it is
  // copied first.
  HeapFree(GetProcessHeap(), 0, found);
  return out;
}

}  // namespace
#endif

std::optional<std::string> hostPath(const fs::path& path) {
#ifdef _WIN32
  return unixPathOf(path);
#else
  return utf8(path);
#endif
}

// An empty result means success; a value is the text of the failure.
std::optional<std::string> makeSymbolicLink(const fs::path& target, const fs::path& link) {
#ifdef _WIN32
  const auto unixTarget = unixPathOf(target);
  const auto unixLink = unixPathOf(link);
  if (!unixTarget || !unixLink) return "not under Wine: no Unix path to link";
  ht::platform::ProcessSpec request;
  request.program = "Z:\\bin\\ln";
  request.args = {"-s", *unixTarget, *unixLink};
  request.stderrMode = ht::platform::StreamMode::Capture;
  auto made = ht::platform::runProcess(request);
  if (!made) return made.error().text();
  if (!made->succeeded()) return "ln: " + made->failureText() + " " + made->err;
#else
  std::error_code failed;
  if (fs::is_directory(target)) {
    fs::create_directory_symlink(target, link, failed);
  } else {
    fs::create_symlink(target, link, failed);
  }
  if (failed) return failed.message();
#endif
  std::error_code missing;
  // exists follows the link, so a link whose target is missing counts as a failure. The target has
  // to be made before the link.
  if (!fs::exists(link, missing)) return "no link that leads to its target was made";
  return std::nullopt;
}

FolderOnAnotherVolume::~FolderOnAnotherVolume() {
  if (path_.empty()) return;
  std::error_code ec;
  // Read-only files (the tests make some) become writable first: Windows deletes none.
  for (auto it = fs::recursive_directory_iterator(path_, ec); !ec && it != fs::recursive_directory_iterator();
       it.increment(ec)) {
    // nofollow keeps the change off files that a link points to. An error here doesn't end the
    // walk, because increment sets ec anew before the loop tests it.
    fs::permissions(it->path(), fs::perms::owner_all, fs::perm_options::add | fs::perm_options::nofollow, ec);
  }
  fs::remove_all(path_, ec);
  if (ec) std::cerr << "can't remove " << utf8(path_) << ": " << ec.message() << std::endl;
}

}  // namespace ht::test

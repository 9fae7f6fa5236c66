/*
 * Walks a release folder depth first into one flat list of files and empty folders. walk() reads a
 * folder, checks each name and type, and either descends or hands the item to add(), which refuses
 * a path already seen in ASCII lower case. releaseTree() starts one walk at the top and then has
 * take() sort the result. The first refusal or read failure ends the whole walk, so no partial
 * list is returned.
 */
#include "release_tree.h"

#include <algorithm>
#include <map>

#include "common/text.h"
#include "manifest.h"

namespace ht::htpack {
namespace {

class TreeWalk {
 public:
  TreeWalk(platform::FileSystem& fs, const std::string& dir) : fs_(fs), dir_(dir) {}

  // Adds what lies below the folder `rel` ("" for the top one).
  Status walk(const std::string& rel) {
    auto entries = fs_.readDir(rel.empty() ? dir_ : dir_ + "/" + rel);
    if (!entries) return entries.error();
    // The trailing '/' marks the item as a folder. An empty top folder adds nothing, so its list
    // is simply empty.
    if (entries->empty() && !rel.empty()) return add({rel + "/", true, false});
    // In byte order, so that of two names Windows takes for one, the later is the one refused.
    std::sort(entries->begin(), entries->end(),
              [](const platform::DirEntry& a, const platform::DirEntry& b) { return a.name < b.name; });
    for (const platform::DirEntry& entry : *entries) {
      const std::string path = rel.empty() ? entry.name : rel + "/" + entry.name;
      // Checked before the name is used in a path: a '\' would read as a separator.
      if (!updater::isManifestPath(path)) return refuse(path, "a name the updater would refuse");
      // lstat describes a link itself and not its target; the link test comes before isDir() so
      // that no link is ever walked into.
      auto info = fs_.lstat(dir_ + "/" + path);
      if (!info) return info.error();
      if (info->mode & platform::mode::Symlink)
        return refuse(path, "a symbolic link (make takes files and folders only)");
      if (info->isDir()) {
        if (Status st = walk(path); !st) return st;
        continue;
      }
      constexpr uint32_t kOther =
          platform::mode::Device | platform::mode::NamedPipe | platform::mode::Socket | platform::mode::CharDevice;
      if (info->mode & kOther) return refuse(path, "neither a file nor a folder");
      if (Status st = add({path, false, (info->mode & platform::mode::OwnerWrite) == 0}); !st) return st;
    }
    return Status::ok();
  }

  std::vector<TreeItem> take() {
    // The walk's order is not the byte order of full paths: it gives "a/b" before "a.txt", but '.'
    // sorts before '/', so "a.txt" must come first. The items are moved out, so the walker is
    // spent afterwards.
    std::sort(items_.begin(), items_.end(), [](const TreeItem& a, const TreeItem& b) { return a.path < b.path; });
    return std::move(items_);
  }

 private:
  Status refuse(const std::string& path, const std::string& why) const { return Error(dir_ + "/" + path + ": " + why); }

  Status add(TreeItem item) {
    // Without its '/', an empty folder "Docs/" gets the key "docs" and collides with a file
    // "docs". The map keeps the first spelling for the message.
    std::string key = asciiLower(item.folder ? item.path.substr(0, item.path.size() - 1) : item.path);
    auto [at, fresh] = seen_.emplace(std::move(key), item.path);
    if (!fresh) return refuse(item.path, "the same name as " + at->second + " to Windows (letter case aside)");
    items_.push_back(std::move(item));
    return Status::ok();
  }

  platform::FileSystem& fs_;
  const std::string& dir_;
  std::vector<TreeItem> items_;
  std::map<std::string, std::string> seen_;
};

}  // namespace

Result<std::vector<TreeItem>> releaseTree(platform::FileSystem& fs, const std::string& dir) {
  TreeWalk walk(fs, dir);
  if (Status st = walk.walk(""); !st) return st.error();
  return walk.take();
}

std::string pathIn(const std::string& dir, const TreeItem& item) {
  return dir + "/" + item.path;
}

}  // namespace ht::htpack

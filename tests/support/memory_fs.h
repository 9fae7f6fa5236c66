// A file system in memory for tests of the folder walks: a tree of folders and files with the
// Windows view of modes (read-only attribute), optionally ignoring ASCII letter case in names
// as NTFS does, and as deep as a test likes (no path length limit). Paths are split at '/' and
// '\'; empty and '.' segments are skipped and '..' goes up, so every path is taken from the one
// root. Lookups start from the last path resolved, so a walk down a deep tree costs each step
// its own name, not the whole path.
//
// It also keeps what a power cut would leave: per file its content and attribute at its last
// flush, per folder its entries at its last flush, as the platform's contracts promise them (a
// file's flush makes its content last but not its name; a folder's flush its entries; a volume's
// flush everything, but only where syncsWholeVolume() says so). cut() turns the tree into one of
// the images a cut could leave. Nothing of this shows until a test cuts.
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/fs.h"

namespace ht::test {

class MemoryFs : public platform::FileSystem {
 public:
  explicit MemoryFs(bool ignoreCase = false);

  // What a file's id (fileId) and the volume's number (volumeInfo) do when the volume is
  // mounted again, and on a rename.
  enum class Ids {
    Lasting,  // kept through renames and remounts, as on NTFS and ext4: the default
    // As Lasting, but each remount gives the volume another number, as another loop device, a
    // reboot that orders the disks anew or btrfs at every mount do.
    DeviceChangesAtRemount,
    // A file's id changes when it is renamed into another folder, and every id at a remount
    // (numbered anew in the order of a walk of the tree, from the same first number, so an old
    // id may well be another file's now), as on FAT and exFAT; volumeInfo says the ids don't
    // last.
    ChangeLikeFat,
  };
  void setIds(Ids ids) { ids_ = ids; }
  // The volume mounted again (after a reboot): contents, names and attributes stay; ids and the
  // volume's number do what setIds() says. Nothing else happens with Lasting.
  void remount();

  // Test helpers: create a folder with its parents, write a file (parents made), read one.
  void makeDirs(const std::string& path);
  void putFile(const std::string& path, const std::string& content, bool readOnly = false);
  // The content of a file, or "<missing>" / "<dir>".
  std::string content(const std::string& path);
  bool exists(const std::string& path);
  // How many files and folders there are, the root left out.
  size_t count() const;

  Result<platform::FileInfo> stat(const std::string& path) override;
  Result<std::vector<platform::DirEntry>> readDir(const std::string& path) override;
  Status mkdir(const std::string& path, uint32_t perm) override;
  Status removeFile(const std::string& path) override;
  Status removeDir(const std::string& path) override;
  Result<std::unique_ptr<platform::File>> openRead(const std::string& path) override;
  Result<std::unique_ptr<platform::File>> openWrite(const std::string& path, uint32_t perm) override;
  Result<std::unique_ptr<platform::File>> createNew(const std::string& path, platform::NewFile kind) override;
  Result<std::unique_ptr<platform::File>> openAppend(const std::string& path) override;
  Status chmod(const std::string& path, uint32_t mode) override;
  // A copy of the file's bytes, taken now: what is written to the file afterwards doesn't show.
  Result<std::unique_ptr<platform::MappedRead>> mapForReading(const std::string& path) override;
  // The file made or emptied as openWrite makes it, `size` zero bytes long, written through a
  // buffer of its own: the file gets the buffer's bytes at flush() (which also makes them last,
  // as File::sync does) and at close(). One open mapping per file, please: the last to write wins.
  Result<std::unique_ptr<platform::MappedWrite>> createMapped(const std::string& path, uint64_t size,
                                                              uint32_t perm) override;
  Result<bool> sameFile(const std::string& a, const std::string& b) override;
  // A file's identity: its node's number, new for a file made anew (and see setIds()).
  Result<platform::FileId> fileId(const std::string& path) override;
  // The volume's number, an identity that stays through remounts, and whether ids last.
  Result<platform::VolumeInfo> volumeInfo(const std::string& path) override;
  platform::PathRules pathRules() const override { return platform::PathRules::Windows; }
  // As Windows: a file or folder moves within the tree; a file at `to` is replaced unless it is
  // read-only (AccessDenied); a folder at `to` is refused (AccessDenied).
  Status rename(const std::string& from, const std::string& to) override;
  // Hard links, off by default: link() then refuses with NotSupported, as FAT does, and
  // removeKeepingAttributes() too (the caller clears the attribute itself). On: a link is a
  // second name of the very file (content, attribute and identity shared), and a rename from
  // one name of a file to another of the same file does nothing, as POSIX rename does.
  void setLinks(bool on) { links_ = on; }
  Status link(const std::string& existing, const std::string& newName) override;
  Status removeKeepingAttributes(const std::string& path) override;
  // How many names the file at `path` has (0 when missing).
  size_t nameCount(const std::string& path);
  // One holder per folder path (as normalised, letter case folded when ignoring case).
  Result<std::unique_ptr<platform::FolderLock>> lockFolder(const std::string& path) override;
  Result<uint64_t> freeSpace(const std::string& path) override;
  // What freeSpace() answers (nothing is counted against it).
  void setFreeSpace(uint64_t bytes) { freeSpace_ = bytes; }
  // A volume of `bytes`: freeSpace() answers them less the content of every file there is (none
  // when that is more). Writes are not refused when it is full.
  void setCapacity(uint64_t bytes) { capacity_ = bytes; }

  // Flushes: File::sync makes the file's content and attribute last (its name, as fsync, not);
  // syncFolder the folder's entries (created, renamed in or out, removed, linked); syncVolume
  // everything, when syncsWholeVolume() is on, and nothing otherwise (Windows for a user who
  // may not open the volume, sync() that need not wait, FUSE). Off by default.
  Status syncFolder(const std::string& path) override;
  Status syncVolume(const std::string& path) override;
  bool syncsWholeVolume(const std::string& path) override;
  void setSyncsWholeVolume(bool on) { syncsWholeVolume_ = on; }
  // Everything there is now is on the disk, as after a long quiet time: the state a test sets
  // up before the run it cuts.
  void flushEverything();
  // What the disk holds after a power cut.
  enum class Cut {
    DropUnflushed,      // every write and every folder change since its last flush is lost
    KeepAll,            // everything made it to the disk, the file being written as far as it got
    KeepFolderChanges,  // every folder change made it, in order; contents since their flush lost
  };
  // The power is cut and comes back: the tree becomes that image, all of it on the disk now, and
  // the volume is mounted again (remount()). No file may be open.
  void cut(Cut kind);

  struct Node {
    std::string name;  // as created
    bool dir = false;
    bool readOnly = false;
    bool alive = true;
    size_t parent = 0;
    size_t body = 0;                         // the node whose content, attribute and identity this name shares: itself
                                             // unless it is a hard link
    std::string data;                        // (of the body)
    uint64_t id = 0;                         // what fileId() says (of the body)
    std::map<std::string, size_t> children;  // by key (folded name when ignoring case)
    // At the last flush: the content and attribute (of the body), the entries (of a folder).
    std::string flushedData;
    bool flushedReadOnly = false;
    struct Entry {
      std::string name;
      size_t node;
    };
    std::map<std::string, Entry> flushedChildren;
  };

 private:
  struct Lookup {
    size_t parent;     // the deepest existing folder on the way
    size_t node;       // the node itself, or npos when missing
    std::string name;  // the last segment
    bool parentMissing = false;
  };
  Lookup find(const std::string& path);
  std::string key(const std::string& name) const;
  void forget(size_t node);
  void detach(size_t node);
  size_t add(size_t parent, const std::string& name, bool dir);
  Node& body(size_t node) { return nodes_[nodes_[node].body]; }
  void flushFolder(Node& folder);
  // The image of the folder `from` below the folder `to` of `image` (see cut()).
  void copyImage(Cut kind, size_t from, std::deque<Node>& image, size_t to, std::map<size_t, size_t>& bodies,
                 std::vector<size_t>& path) const;

  bool ignoreCase_;
  std::deque<Node> nodes_;  // a deque: open files keep references to their nodes
  // Recently resolved paths (normalised, '/'-joined), each with the node at the end of each of
  // its segments: a copy walks its source and its destination side by side.
  struct Walk {
    std::string path;
    std::vector<std::pair<size_t, size_t>> chain;  // (end offset in path, node)
    size_t lastUse = 0;
  };
  std::vector<Walk> walks_;
  size_t uses_ = 0;
  std::shared_ptr<std::vector<std::string>> locks_ = std::make_shared<std::vector<std::string>>();
  uint64_t freeSpace_ = UINT64_MAX;
  std::optional<uint64_t> capacity_;
  bool links_ = false;
  bool syncsWholeVolume_ = false;
  Ids ids_ = Ids::Lasting;
  uint64_t volume_ = 1;
  static constexpr uint64_t kFirstId = 1000;
  uint64_t nextId_ = kFirstId;
};

}  // namespace ht::test

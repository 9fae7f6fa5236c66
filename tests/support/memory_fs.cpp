/*
 * Keeps a whole file system in memory, as a tree of nodes in nodes_ with the root at slot 0. A
 * path goes through normalise() and find(), which give the node's index, or the parent and name
 * under which add() can create it. Content, the read-only flag and the file id belong to the slot
 * a node's body names, so hard links share them. Open handles refer to that slot directly, so
 * nodes_ has to keep its elements in place as it grows, and forget() marks a slot dead instead of
 * erasing it. find() caches recent walks, so a node must be unhooked through detach().
 */
#include "memory_fs.h"

#include <algorithm>
#include <cstring>

namespace ht::test {
namespace {

// Stands for "no such node" in a Lookup; 0 can't serve, since it is the root's index.
constexpr size_t kNone = static_cast<size_t>(-1);

bool isSep(char c) {
  return c == '/' || c == '\\';
}

// The path as '/'-joined segments, each after a '/', with '.' and empty ones dropped and '..'
// applied. Most paths have none of those and are only copied with '\' turned into '/'.
std::string normalise(const std::string& path) {
  // The root comes out as the empty string, not "/", so a result is either empty or starts with
  // '/' and doesn't end with one. find() relies on this to step from slash to slash.
  std::string out;
  out.reserve(path.size() + 1);
  if (path.empty() || !isSep(path[0])) out += '/';
  out += path;
  std::replace(out.begin(), out.end(), '\\', '/');
  bool plain = out.size() > 1 && out.back() != '/';
  // A '.' right after a '/' is enough to leave the quick way, so "/.git" takes the slow one too
  // and comes out unchanged.
  for (size_t i = 1; i < out.size() && plain; ++i) plain = out[i - 1] != '/' || (out[i] != '/' && out[i] != '.');
  if (plain) return out;

  // Rebuilds from the original path, one segment at a time: "a/./b/../c" grows to "/a", "/a/b", is
  // cut back to "/a" by the "..", and ends as "/a/c".
  out.clear();
  size_t pos = 0;
  while (pos < path.size()) {
    size_t end = pos;
    while (end < path.size() && !isSep(path[end])) ++end;
    const std::string_view seg(path.data() + pos, end - pos);
    pos = end + 1;
    if (seg.empty() || seg == ".") continue;
    if (seg == "..") {
      const size_t cut = out.rfind('/');
      // A ".." at the root has nothing left to cut and stays at the root.
      out.resize(cut == std::string::npos ? 0 : cut);
      continue;
    }
    out += '/';
    out += seg;
  }
  return out;
}

// Uses the Windows wording for a missing file; callers that need to tell the case apart have
// ErrorKind::NotFound.
Error notFound(const char* op, const std::string& path) {
  return pathError(op, path, "The system cannot find the file specified.", ErrorKind::NotFound);
}

// A handle with its own position over a node's shared data: what one handle writes, another on the
// same file reads at once, without a flush.
class NodeFile final : public platform::File {
 public:
  NodeFile(MemoryFs::Node& node, bool writable, bool append) : node_(node), writable_(writable) {
    // The position is set to the end once, at opening. Later writes go on from pos_ and don't look
    // for the end again.
    if (append) pos_ = node.data.size();
  }
  Result<size_t> read(char* buf, size_t n) override {
    auto got = readAt(buf, n, pos_);
    if (got) pos_ += *got;
    return got;
  }
  Result<size_t> readAt(char* buf, size_t n, uint64_t offset) override {
    // At or past the end a read succeeds with 0 bytes, which also keeps the subtraction below from
    // wrapping.
    if (offset >= node_.data.size()) return size_t{0};
    const size_t count = std::min<size_t>(n, node_.data.size() - offset);
    std::memcpy(buf, node_.data.data() + offset, count);
    return count;
  }
  Status write(const char* buf, size_t n) override {
    if (!writable_) return Error("write: not open for writing");
    // Overwrites what lies under the new bytes and extends the file with the rest: with 6 bytes,
    // pos_ 4 and n 4, two bytes are replaced and the size becomes 8. pos_ must not be beyond the
    // end of the data, or replace() throws.
    node_.data.replace(pos_, std::min(n, node_.data.size() - pos_), buf, n);
    pos_ += n;
    return Status::ok();
  }
  Status copyTo(platform::File& destination) override { return platform::copyByBlocks(*this, destination); }
  Result<uint64_t> size() override { return static_cast<uint64_t>(node_.data.size()); }
  Status sync() override {
    // data is what readers see now; flushedData and flushedReadOnly hold the state as of the last
    // flush. A plain write or chmod leaves the flushed pair alone, so the two can differ until
    // this runs.
    node_.flushedData = node_.data;
    node_.flushedReadOnly = node_.readOnly;
    return Status::ok();
  }
  Status truncate(uint64_t size) override {
    if (!writable_) return Error("truncate: not open for writing");
    // Growing pads with zero bytes and leaves the position where it was; shrinking pulls pos_ back
    // to the new end, as write() needs.
    node_.data.resize(size);
    pos_ = std::min<size_t>(pos_, size);
    return Status::ok();
  }
  // Writes go straight into the node, so there is nothing to hand over here, and closing does not
  // count as a flush.
  void close() override {}

 private:
  MemoryFs::Node& node_;
  bool writable_;
  size_t pos_ = 0;
};

// Holds a copy of the content taken when the file was mapped, so later writes to the file don't
// show in it. An empty file maps to a null pointer and size 0.
class CopyMappedRead final : public platform::MappedRead {
 public:
  explicit CopyMappedRead(std::string bytes) : bytes_(std::move(bytes)) {}
  const char* data() const override { return bytes_.empty() ? nullptr : bytes_.data(); }
  size_t size() const override { return bytes_.size(); }

 private:
  std::string bytes_;
};

// Changes made through data() stay in buffer_ until flush() or close() copies them to the node;
// until then the file reads as zero bytes of the full size, or as the last flush left it.
class BufferMappedWrite final : public platform::MappedWrite {
 public:
  BufferMappedWrite(MemoryFs::Node& node, size_t size) : node_(&node), buffer_(size, '\0') { node.data = buffer_; }
  ~BufferMappedWrite() override { close(); }
  char* data() override { return node_ == nullptr || buffer_.empty() ? nullptr : buffer_.data(); }
  size_t size() const override { return buffer_.size(); }
  Status flush() override {
    if (node_ == nullptr) return Error("sync: mapping closed");
    node_->data = buffer_;
    // Only flush() moves the flushed state forward; close() updates data alone, as a mapping
    // closed without a sync.
    node_->flushedData = node_->data;
    node_->flushedReadOnly = node_->readOnly;
    return Status::ok();
  }
  void close() override {
    if (node_ != nullptr) node_->data = buffer_;
    // The null marks the mapping as closed: the destructor's second close() then can't overwrite
    // what was written to the file since, data() gives null and flush() fails.
    node_ = nullptr;
  }

 private:
  MemoryFs::Node* node_;
  std::string buffer_;
};

}  // namespace

// The root has to exist before the first lookup, since find() starts from slot 0, and walks_ must
// hold at least one entry, because find() takes walks_[0] as its first candidate.
MemoryFs::MemoryFs(bool ignoreCase) : ignoreCase_(ignoreCase) {
  nodes_.push_back(Node{});
  nodes_[0].dir = true;
  walks_.resize(4);
}

// The form under which a name is stored in its parent's children. Every lookup, insert and erase
// there must go through it, while Node::name keeps the spelling given. Only ASCII letters are
// folded, so names that differ in the case of other letters stay distinct.
std::string MemoryFs::key(const std::string& name) const {
  if (!ignoreCase_) return name;
  std::string k = name;
  for (char& c : k) {
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  }
  return k;
}

// How far `a` and `b` agree, cut back to a whole number of segments.
size_t commonSegments(const std::string& a, const std::string& b) {
  const size_t limit = std::min(a.size(), b.size());
  size_t common = 0;
  // Skips equal stretches a block at a time; the byte loop after it finds the exact place of the
  // difference.
  constexpr size_t kBlock = 64;
  while (common + kBlock <= limit && std::memcmp(a.data() + common, b.data() + common, kBlock) == 0) common += kBlock;
  while (common < limit && a[common] == b[common]) ++common;
  // The match counts whole only if both paths end or have a '/' there. "/ab/cd" and "/ab/ce" agree
  // for 5 characters but are cut back to 3, "/ab"; "/ab" and "/abc" are cut back to 0.
  const bool atBoundary = (common == a.size() || a[common] == '/') && (common == b.size() || b[common] == '/');
  if (atBoundary) return common;
  const size_t cut = a.rfind('/', common);
  return cut == std::string::npos ? 0 : cut;
}

// A walk's chain holds, for each segment of its path, the offset where the segment ends and the
// node reached there. The two must stay in step, as the offsets are used to cut both.
MemoryFs::Lookup MemoryFs::find(const std::string& path) {
  const std::string norm = normalise(path);
  // Start from the cached walk that shares the longest prefix with this path.
  Walk* walk = &walks_[0];
  size_t common = 0;
  for (Walk& w : walks_) {
    const size_t c = commonSegments(norm, w.path);
    // On a tie the walk unused for longest is taken, because the chosen one is overwritten below
    // and the recent ones are worth keeping.
    if (c > common || (c == common && w.lastUse < walk->lastUse)) {
      walk = &w;
      common = c;
    }
  }
  walk->lastUse = ++uses_;
  auto& chain = walk->chain;
  // Keeps the steps that end within the shared prefix: for a cached "/a/b/c" with ends 2, 4, 6 and
  // a shared length of 4, the first two stay and the search goes on from b.
  auto it = std::upper_bound(chain.begin(), chain.end(), common,
                             [](size_t value, const std::pair<size_t, size_t>& e) { return value < e.first; });
  chain.erase(it, chain.end());
  size_t node = chain.empty() ? 0 : chain.back().second;
  size_t pos = chain.empty() ? 0 : chain.back().first;

  Lookup result{0, kNone, "", false};
  // pos always stands on the '/' before the next segment, or at the end of the path.
  while (pos < norm.size()) {
    const size_t end = std::min(norm.find('/', pos + 1), norm.size());
    const std::string name = norm.substr(pos + 1, end - pos - 1);
    const bool last = end == norm.size();
    auto child = nodes_[node].children.find(key(name));
    if (!nodes_[node].dir || child == nodes_[node].children.end()) {
      result.parent = node;
      // True when the name can't be created yet: more segments follow the missing one, or the node
      // above is a file. With only "/a" present, "/a/b" leaves it false and "/a/b/c" sets it.
      result.parentMissing = !last || !nodes_[node].dir;
      result.name = name;
      // The cached walk ends at the last node found. A missing name is not remembered, so creating
      // it later needs no change to the cache.
      walk->path = norm.substr(0, pos);
      return result;
    }
    result.parent = node;
    result.name = name;
    node = child->second;
    chain.push_back({end, node});
    pos = end;
  }
  result.node = node;
  // A path that the cached walk covers whole was not stepped through: its parent and last name
  // come from the walk.
  if (!chain.empty() && chain.back().first == norm.size()) {
    result.parent = chain.size() >= 2 ? chain[chain.size() - 2].second : 0;
    result.name = norm.substr(norm.rfind('/') + 1);
  }
  walk->path = norm;
  return result;
}

// The caller must have checked that the name is free and the parent is a folder. A new node is its
// own body; link() redirects that afterwards.
size_t MemoryFs::add(size_t parent, const std::string& name, bool dir) {
  Node n;
  n.name = name;
  n.dir = dir;
  n.parent = parent;
  nodes_.push_back(std::move(n));
  const size_t id = nodes_.size() - 1;
  nodes_[id].body = id;
  nodes_[id].id = nextId_++;
  nodes_[parent].children[key(name)] = id;
  return id;
}

// The slot stays, with its data, because open handles and other hard links may still refer to it.
void MemoryFs::forget(size_t node) {
  detach(node);
  nodes_[node].alive = false;
}

// Takes the node out of its folder and out of every cached walk that goes through it.
void MemoryFs::detach(size_t node) {
  Node& n = nodes_[node];
  // Looks the entry up by the node's current parent and name, so a caller that changes these must
  // do so after this call.
  nodes_[n.parent].children.erase(key(n.name));
  for (Walk& w : walks_) {
    for (size_t i = 0; i < w.chain.size(); ++i) {
      if (w.chain[i].second != node) continue;
      // Cuts the walk back to the step before the node: with b detached, a cached "/a/b/c" becomes
      // "/a". Walks to anything below the node pass through it and are cut as well.
      w.path.resize(i == 0 ? 0 : w.chain[i - 1].first);
      w.chain.resize(i);
      break;
    }
  }
}

void MemoryFs::makeDirs(const std::string& path) {
  const std::string norm = normalise(path);
  size_t pos = 0;
  while (pos < norm.size()) {
    // Makes each prefix in turn, "/a" and then "/a/b". A folder that is already there makes
    // mkdir() fail with Exists, which is ignored.
    const size_t end = std::min(norm.find('/', pos + 1), norm.size());
    (void)mkdir(norm.substr(0, end), 0777);
    pos = end;
  }
}

void MemoryFs::putFile(const std::string& path, const std::string& content, bool readOnly) {
  const std::string norm = normalise(path);
  makeDirs(norm.substr(0, norm.rfind('/')));
  // A read-only file or a folder already at the path makes this fail, and it is then left as it
  // was. The chmod at the end is needed for an existing file, whose flag openWrite() doesn't
  // change.
  auto file = openWrite(norm, 0666);
  if (!file) return;
  (void)(*file)->write(content.data(), content.size());
  (void)chmod(norm, readOnly ? 0444 : 0666);
}

std::string MemoryFs::content(const std::string& path) {
  const Lookup l = find(path);
  if (l.node == kNone) return "<missing>";
  if (nodes_[l.node].dir) return "<dir>";
  return body(l.node).data;
}

bool MemoryFs::exists(const std::string& path) {
  return find(path).node != kNone;
}

size_t MemoryFs::count() const {
  // Skips the root and counts names, so a file with two hard links counts twice.
  return static_cast<size_t>(std::count_if(nodes_.begin() + 1, nodes_.end(), [](const Node& n) { return n.alive; }));
}

Result<platform::FileInfo> MemoryFs::stat(const std::string& path) {
  const Lookup l = find(path);
  if (l.node == kNone) return notFound("stat", path);
  const Node& n = body(l.node);
  platform::FileInfo info;
  if (n.dir) {
    info.mode = platform::mode::Dir | (n.readOnly ? 0555u : 0777u);
  } else {
    info.mode = n.readOnly ? 0444u : 0666u;
    info.size = n.data.size();
  }
  return info;
}

Result<std::vector<platform::DirEntry>> MemoryFs::readDir(const std::string& path) {
  const Lookup l = find(path);
  if (l.node == kNone) return notFound("open", path);
  if (!nodes_[l.node].dir) return pathError("open", path, "The directory name is invalid.", ErrorKind::NotDirectory);
  std::vector<platform::DirEntry> out;
  // Lists the spelling each entry was created or renamed with, not the folded key.
  for (const auto& [k, id] : nodes_[l.node].children) out.push_back({nodes_[id].name, nodes_[id].dir});
  return out;
}

Status MemoryFs::mkdir(const std::string& path, uint32_t) {
  const Lookup l = find(path);
  if (l.node != kNone)
    return pathError("mkdir", path, "Cannot create a file when that file already exists.", ErrorKind::Exists);
  if (l.parentMissing) return notFound("mkdir", path);
  add(l.parent, l.name, true);
  return Status::ok();
}

Status MemoryFs::removeFile(const std::string& path) {
  const Lookup l = find(path);
  if (l.node == kNone) return notFound("remove", path);
  // The flag is read from the body, so a file made read-only through one name can't be removed
  // here through another.
  if (nodes_[l.node].dir || body(l.node).readOnly) {
    return pathError("remove", path, "Access is denied.", ErrorKind::AccessDenied);
  }
  forget(l.node);
  return Status::ok();
}

// Unlike removeFile(), takes away a name even when the file is read-only, and leaves the flag as
// it is for the file's other names.
Status MemoryFs::removeKeepingAttributes(const std::string& path) {
  if (!links_) return pathError("remove", path, "not supported", ErrorKind::NotSupported);
  const Lookup l = find(path);
  if (l.node == kNone) return notFound("remove", path);
  if (nodes_[l.node].dir) return pathError("remove", path, "Access is denied.", ErrorKind::AccessDenied);
  forget(l.node);
  return Status::ok();
}

Status MemoryFs::link(const std::string& existing, const std::string& newName) {
  if (!links_) return pathError("link", newName, "not supported", ErrorKind::NotSupported);
  const Lookup e = find(existing);
  if (e.node == kNone) return notFound("link", newName);
  if (nodes_[e.node].dir) return pathError("link", newName, "Access is denied.", ErrorKind::AccessDenied);
  // Takes the body and not the node found, so a link made from a link still points at the slot
  // with the content. If b in slot 2 is a link to a in slot 1, a link to b also gets body 1.
  const size_t file = nodes_[e.node].body;
  const Lookup n = find(newName);
  if (n.parentMissing) return notFound("link", newName);
  if (n.node != kNone) {
    return pathError("link", newName, "Cannot create a file when that file already exists.", ErrorKind::Exists);
  }
  const size_t id = add(n.parent, n.name, false);
  nodes_[id].body = file;
  return Status::ok();
}

size_t MemoryFs::nameCount(const std::string& path) {
  const Lookup l = find(path);
  if (l.node == kNone) return 0;
  const size_t file = nodes_[l.node].body;
  // Removed names keep their body index, so the alive check is what leaves them out.
  return static_cast<size_t>(
      std::count_if(nodes_.begin(), nodes_.end(), [file](const Node& n) { return n.alive && n.body == file; }));
}

Status MemoryFs::removeDir(const std::string& path) {
  const Lookup l = find(path);
  if (l.node == kNone) return notFound("remove", path);
  const Node& n = nodes_[l.node];
  if (!n.dir) return pathError("remove", path, "The directory name is invalid.", ErrorKind::NotDirectory);
  if (n.readOnly) return pathError("remove", path, "Access is denied.", ErrorKind::AccessDenied);
  if (!n.children.empty()) return pathError("remove", path, "The directory is not empty.", ErrorKind::NotEmpty);
  forget(l.node);
  return Status::ok();
}

Result<std::unique_ptr<platform::File>> MemoryFs::openRead(const std::string& path) {
  const Lookup l = find(path);
  if (l.node == kNone) return notFound("open", path);
  if (nodes_[l.node].dir) return pathError("open", path, "is a directory", ErrorKind::IsDirectory);
  return std::unique_ptr<platform::File>(std::make_unique<NodeFile>(body(l.node), false, false));
}

Result<std::unique_ptr<platform::File>> MemoryFs::openWrite(const std::string& path, uint32_t perm) {
  const Lookup l = find(path);
  if (l.node == kNone) {
    if (l.parentMissing) return notFound("open", path);
    const size_t id = add(l.parent, l.name, false);
    // The flag affects later openings only: the handle returned here can write even to a file
    // created read-only.
    nodes_[id].readOnly = (perm & platform::mode::OwnerWrite) == 0;
    return std::unique_ptr<platform::File>(std::make_unique<NodeFile>(nodes_[id], true, false));
  }
  Node& n = body(l.node);
  if (n.dir) return pathError("open", path, "is a directory", ErrorKind::IsDirectory);
  if (n.readOnly) return pathError("open", path, "Access is denied.", ErrorKind::AccessDenied);
  // Empties what readers see but not flushedData, which keeps the last flushed content until the
  // next sync.
  n.data.clear();
  return std::unique_ptr<platform::File>(std::make_unique<NodeFile>(n, true, false));
}

Result<std::unique_ptr<platform::MappedRead>> MemoryFs::mapForReading(const std::string& path) {
  const Lookup l = find(path);
  if (l.node == kNone) return notFound("open", path);
  if (nodes_[l.node].dir) return pathError("open", path, "is a directory", ErrorKind::IsDirectory);
  return std::unique_ptr<platform::MappedRead>(std::make_unique<CopyMappedRead>(body(l.node).data));
}

Result<std::unique_ptr<platform::MappedWrite>> MemoryFs::createMapped(const std::string& path, uint64_t size,
                                                                      uint32_t perm) {
  // openWrite's refusals, and the node it makes or empties.
  auto file = openWrite(path, perm);
  if (!file) return file.error();
  // Looked up again because openWrite() returns only a handle; it has just succeeded, so the node
  // is there.
  Node& n = body(find(path).node);
  return std::unique_ptr<platform::MappedWrite>(std::make_unique<BufferMappedWrite>(n, static_cast<size_t>(size)));
}

Result<std::unique_ptr<platform::File>> MemoryFs::createNew(const std::string& path, platform::NewFile /*kind*/) {
  const Lookup l = find(path);
  // Anything at the path is refused, a folder included, so existing content is never emptied as
  // openWrite() would do.
  if (l.node != kNone) return pathError("open", path, "The file exists.", ErrorKind::Exists);
  if (l.parentMissing) return notFound("open", path);
  const size_t id = add(l.parent, l.name, false);
  return std::unique_ptr<platform::File>(std::make_unique<NodeFile>(nodes_[id], true, false));
}

Result<std::unique_ptr<platform::File>> MemoryFs::openAppend(const std::string& path) {
  const Lookup l = find(path);
  if (l.node == kNone) {
    if (l.parentMissing) return notFound("open", path);
    const size_t id = add(l.parent, l.name, false);
    return std::unique_ptr<platform::File>(std::make_unique<NodeFile>(nodes_[id], true, true));
  }
  Node& n = body(l.node);
  if (n.dir) return pathError("open", path, "is a directory", ErrorKind::IsDirectory);
  if (n.readOnly) return pathError("open", path, "Access is denied.", ErrorKind::AccessDenied);
  return std::unique_ptr<platform::File>(std::make_unique<NodeFile>(n, true, true));
}

Status MemoryFs::chmod(const std::string& path, uint32_t mode) {
  const Lookup l = find(path);
  if (l.node == kNone) return notFound("chmod", path);
  // Only the owner's write bit matters, and the result applies to all names of the file.
  body(l.node).readOnly = (mode & platform::mode::OwnerWrite) == 0;
  return Status::ok();
}

Result<platform::FileId> MemoryFs::fileId(const std::string& path) {
  const Lookup l = find(path);
  if (l.node == kNone) return notFound("stat", path);
  // The id comes from the body, so hard links report the same one.
  return platform::FileId{volume_, body(l.node).id};
}

Result<platform::VolumeInfo> MemoryFs::volumeInfo(const std::string& path) {
  if (find(path).node == kNone) return notFound("statfs", path);
  platform::VolumeInfo info;
  info.number = volume_;
  info.identity = "00c0ffee";
  info.idsLast = ids_ != Ids::ChangeLikeFat;
  return info;
}

void MemoryFs::remount() {
  // Every FileId changes through its volume part, while the ids of the files themselves stay.
  if (ids_ == Ids::DeviceChangesAtRemount) ++volume_;
  if (ids_ != Ids::ChangeLikeFat) return;
  // A walk of the tree, names in order, each file and folder numbered as it is met.
  nextId_ = kFirstId;
  std::vector<size_t> pending = {0};
  while (!pending.empty()) {
    const size_t node = pending.back();
    pending.pop_back();
    nodes_[node].id = nextId_++;
    // Pushed in reverse so that the first name is popped first, and a folder's content is numbered
    // before its next sibling. With A holding x, and B beside it, the order is root, A, x, B.
    for (auto it = nodes_[node].children.rbegin(); it != nodes_[node].children.rend(); ++it)
      pending.push_back(it->second);
  }
}

Result<bool> MemoryFs::sameFile(const std::string& a, const std::string& b) {
  const Lookup la = find(a);
  if (la.node == kNone) return notFound("stat", a);
  const Lookup lb = find(b);
  if (lb.node == kNone) return notFound("stat", b);
  // Comparing bodies makes this true for hard links as well as for two spellings of one path.
  return nodes_[la.node].body == nodes_[lb.node].body;
}

Status MemoryFs::rename(const std::string& from, const std::string& to) {
  const Lookup f = find(from);
  if (f.node == kNone) return notFound("rename", from);
  const size_t moving = f.node;
  const Lookup t = find(to);
  if (t.parentMissing) return notFound("rename", from);
  if (t.node == moving) return Status::ok();
  if (t.node != kNone && nodes_[t.node].body == nodes_[moving].body) return Status::ok();  // two names of one file
  if (t.node != kNone) {
    if (nodes_[t.node].dir || body(t.node).readOnly)
      return pathError("rename", from, "Access is denied.", ErrorKind::AccessDenied);
  }
  // A folder can't move below itself.
  for (size_t up = t.parent; up != 0; up = nodes_[up].parent) {
    if (up == moving)
      return pathError("rename", from,
                       "The process cannot access the file because it is being used by another process.",
                       ErrorKind::Busy);
  }
  // The old target goes only after all refusals, so a failed rename leaves the tree unchanged.
  if (t.node != kNone) forget(t.node);
  // FAT makes an id from the folder's first cluster and the entry's place in it.
  if (ids_ == Ids::ChangeLikeFat && t.parent != nodes_[moving].parent) body(moving).id = nextId_++;
  // Has to come before the new name and parent are set, since detach() finds the old entry by
  // them. Nodes below a moved folder need no change, as they refer to it by index.
  detach(moving);
  nodes_[moving].name = t.name;
  nodes_[moving].parent = t.parent;
  nodes_[t.parent].children[key(t.name)] = moving;
  return Status::ok();
}

namespace {

// Owns one entry in the list of held locks for as long as it lives. The list is shared, so a lock
// can still be released after the file system object is gone.
class MemoryLock final : public platform::FolderLock {
 public:
  MemoryLock(std::shared_ptr<std::vector<std::string>> held, std::string key)
      : held_(std::move(held)), key_(std::move(key)) {
    held_->push_back(key_);
  }
  ~MemoryLock() override { held_->erase(std::find(held_->begin(), held_->end(), key_)); }

 private:
  std::shared_ptr<std::vector<std::string>> held_;
  std::string key_;
};

}  // namespace

Result<std::unique_ptr<platform::FolderLock>> MemoryFs::lockFolder(const std::string& path) {
  const Lookup l = find(path);
  if (l.node == kNone) return notFound("lock", path);
  // The node's index serves as the lock's key, so different spellings of a folder's path meet the
  // same lock, and it still holds after the folder is renamed.
  const std::string id = std::to_string(l.node);
  if (std::find(locks_->begin(), locks_->end(), id) != locks_->end()) {
    return pathError("lock", path,
                     "The process cannot access the file because another process has locked a portion of the file.",
                     ErrorKind::Busy);
  }
  return std::unique_ptr<platform::FolderLock>(std::make_unique<MemoryLock>(locks_, id));
}

Result<uint64_t> MemoryFs::freeSpace(const std::string& path) {
  if (find(path).node == kNone) return notFound("statfs", path);
  // Without a capacity the answer is the fixed freeSpace_, whatever the files hold.
  if (!capacity_) return freeSpace_;
  uint64_t used = 0;
  std::vector<bool> counted(nodes_.size());
  for (const Node& node : nodes_) {
    // Counts a file's bytes once however many names it has: with a capacity of 100, a 30-byte file
    // under two names leaves 70. The size is read from the body, which may belong to a name
    // already removed.
    if (!node.alive || node.dir || counted[node.body]) continue;
    counted[node.body] = true;
    used += nodes_[node.body].data.size();
  }
  // Files can outgrow the capacity, as writing doesn't check it; 0 is given then, since the
  // unsigned subtraction would wrap.
  return used >= *capacity_ ? 0 : *capacity_ - used;
}

}  // namespace ht::test

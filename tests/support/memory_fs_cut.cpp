// The flushes of the in-memory file system and the images a power cut leaves of it.
#include <algorithm>
#include <cstddef>

#include "memory_fs.h"

namespace ht::test {
namespace {

constexpr size_t kNoNode = static_cast<size_t>(-1);

}  // namespace

void MemoryFs::flushFolder(Node& folder) {
  folder.flushedChildren.clear();
  for (const auto& [k, id] : folder.children) folder.flushedChildren[k] = {nodes_[id].name, id};
}

Status MemoryFs::syncFolder(const std::string& path) {
  const Lookup l = find(path);
  if (l.node == kNoNode)
    return pathError("sync", path, "The system cannot find the file specified.", ErrorKind::NotFound);
  if (!nodes_[l.node].dir) return Status::ok();  // nothing of a folder to flush
  flushFolder(nodes_[l.node]);
  return Status::ok();
}

Status MemoryFs::syncVolume(const std::string& path) {
  if (find(path).node == kNoNode)
    return pathError("sync", path, "The system cannot find the file specified.", ErrorKind::NotFound);
  if (syncsWholeVolume_) flushEverything();
  return Status::ok();
}

bool MemoryFs::syncsWholeVolume(const std::string& /*path*/) {
  return syncsWholeVolume_;
}

void MemoryFs::flushEverything() {
  for (Node& node : nodes_) {
    if (!node.alive) continue;
    if (node.dir) flushFolder(node);
    Node& file = nodes_[node.body];
    file.flushedData = file.data;
    file.flushedReadOnly = file.readOnly;
  }
}

void MemoryFs::copyImage(Cut kind, size_t from, std::deque<Node>& image, size_t to, std::map<size_t, size_t>& bodies,
                         std::vector<size_t>& path) const {
  std::vector<Node::Entry> entries;
  if (kind == Cut::DropUnflushed) {
    for (const auto& [k, entry] : nodes_[from].flushedChildren) entries.push_back(entry);
  } else {
    for (const auto& [k, id] : nodes_[from].children) entries.push_back({nodes_[id].name, id});
  }
  const bool lateContent = kind == Cut::KeepAll;
  path.push_back(from);
  for (const Node::Entry& entry : entries) {
    const Node& old = nodes_[entry.node];
    // A folder moved below itself only by flushes of different folders: its second place is left out.
    if (old.dir && std::find(path.begin(), path.end(), entry.node) != path.end()) continue;
    Node n;
    n.name = entry.name;
    n.dir = old.dir;
    n.parent = to;
    image.push_back(std::move(n));
    const size_t id = image.size() - 1;
    image[to].children[key(entry.name)] = id;
    const auto shared = bodies.find(old.body);
    // Another name of a file already met: where the volume takes hard links, the same file. On
    // one without (FAT), a file moved between two folders of which only one was flushed shows
    // in both, each entry with its own attribute, as a FAT directory entry holds it.
    if (!old.dir && shared != bodies.end() && links_) {
      image[id].body = shared->second;
      continue;
    }
    const Node& body = nodes_[old.body];
    image[id].body = id;
    image[id].id = body.id;
    image[id].data = lateContent ? body.data : body.flushedData;
    image[id].readOnly = lateContent ? body.readOnly : body.flushedReadOnly;
    if (old.dir) {
      copyImage(kind, entry.node, image, id, bodies, path);
    } else {
      bodies[old.body] = id;
    }
  }
  path.pop_back();
}

void MemoryFs::cut(Cut kind) {
  std::deque<Node> image;
  image.push_back(Node{});
  image[0].dir = true;
  image[0].id = nodes_[0].id;
  std::map<size_t, size_t> bodies;
  std::vector<size_t> path;
  copyImage(kind, 0, image, 0, bodies, path);
  nodes_ = std::move(image);
  for (Walk& w : walks_) w = Walk{};
  flushEverything();
  remount();
}

}  // namespace ht::test

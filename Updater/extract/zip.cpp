#include "zip.h"

#include <algorithm>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

#include "common/paths.h"
#include "common/text.h"
#include "common/utf.h"
#include "make_folders.h"

namespace ht::updater {
namespace {

// Large steps: fewer calls into zlib and fewer writes. What a failing entry leaves does not
// depend on this size.
constexpr size_t kCopyBufferSize = 256 * 1024;

uint32_t unixMode(uint32_t m) {
  namespace mode = platform::mode;
  uint32_t result = m & mode::Perm;
  switch (m & 0xF000) {
    case 0x4000: result |= mode::Dir; break;
    case 0xA000: result |= mode::Symlink; break;
    case 0x1000: result |= mode::NamedPipe; break;
    case 0x2000: result |= mode::Device | mode::CharDevice; break;
    case 0x6000: result |= mode::Device; break;
    case 0xC000: result |= mode::Socket; break;
    default: break;
  }
  if (m & 0x800) result |= mode::Setuid;
  if (m & 0x400) result |= mode::Setgid;
  if (m & 0x200) result |= mode::Sticky;
  return result;
}

Status copyContent(EntryReader& content, platform::File& dst, char* buf) {
  for (;;) {
    auto bytes = content.next(buf, kCopyBufferSize);
    if (!bytes) return bytes.error();
    if (bytes->empty()) return Status::ok();
    if (Status s = dst.write(bytes->data(), bytes->size()); !s) return s;
  }
}

Status extractEntry(platform::FileSystem& fs, ZipReader& zip, const ZipEntry& entry, const std::string& dest,
                    ExtractFlush flush, char* buf, bool mayUseThread) {
  // Names are UTF-8 whatever the entry's flags say. A stray byte becomes U+FFFD here, which is
  // what the Windows file system layer would make of it, so both builds name files alike.
  std::string name = sanitizeUtf8(entry.name);
  std::string filePath = slashJoin({dest, name});
  if (!isSafePackageEntryName(dest, name, filePath)) return Error("zip: unsafe entry name " + quote(entry.name));

  uint32_t mode = entryMode(entry);
  if (mode & platform::mode::Dir) {
    // A folder that can't be created is passed over; a file below it fails later on its own.
    (void)mkdirAll(fs, filePath, 0777);
    return Status::ok();
  }
  if (Status s = mkdirAll(fs, systemDir(filePath), 0777); !s) return s;
  auto dst = fs.openWrite(filePath, mode & platform::mode::Perm);
  if (!dst) return dst.error();
  // The method is checked here, after the file was created: an unsupported entry leaves it empty.
  auto content = zip.openEntry(entry, mayUseThread);
  if (!content) return content.error();
  if (Status s = copyContent(**content, **dst, buf); !s) return s;
  if (flush == ExtractFlush::EachFile) {
    if (Status s = (*dst)->sync(); !s) return s;
  } else {
    // The extraction ends with one flush of the volume; what the disk already holds by then
    // makes that flush short. Starting a large file's writeback now lets the disk work while
    // the rest of the package is inflated. For small files the extra request per file costs
    // more than it saves (20,000 files of 2 KiB: the extraction took 1.8 s instead of 0.7 s
    // for 0.5 s less flush).
    constexpr uint64_t kWritebackFrom = 256 * 1024;
    if (entry.uncompressedSize >= kWritebackFrom) (*dst)->startWriteback();
  }
  (*dst)->close();
  return Status::ok();
}

// The entry's name as it decides which entries may run at once: letter case and a folder's
// trailing '/' set aside.
std::string conflictKey(const std::string& name) {
  std::string key = sanitizeUtf8(name);
  while (!key.empty() && key.back() == '/') key.pop_back();
  for (char& c : key) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return key;
}

bool hasNonAscii(const std::string& s) {
  for (char c : s) {
    if (static_cast<unsigned char>(c) >= 0x80) return true;
  }
  return false;
}

// Whether two entries must not be extracted at once: the same file or a folder of the other's.
// Letter case beyond ASCII is left to the file system, so two names that both have other
// letters are kept apart as well.
bool meet(const std::string& a, const std::string& b) {
  if (hasNonAscii(a) && hasNonAscii(b)) return true;
  const std::string& shorter = a.size() <= b.size() ? a : b;
  const std::string& longer = a.size() <= b.size() ? b : a;
  if (longer.compare(0, shorter.size(), shorter) != 0) return false;
  return longer.size() == shorter.size() || longer[shorter.size()] == '/';
}

// Hands the entries out in the central directory's order to the workers that extract them, and
// keeps the failure of the earliest failing entry. After a failure nothing more is handed out.
class EntryQueue {
 public:
  struct Taken {
    uint64_t index;
    ZipEntry entry;
    bool mayUseThread;  // the one entry at a time that may be inflated on a thread of its own
  };

  EntryQueue(RecordCursor cursor, int workers)
      : cursor_(std::move(cursor)), workers_(workers), busy_(static_cast<size_t>(workers)) {}
  int workers() const { return workers_; }

  // The next entry for `worker`; nothing once every entry was handed out or one failed. Waits
  // while the next entry meets one that another worker extracts.
  std::optional<Taken> take(int worker) {
    std::unique_lock<std::mutex> lock(mutex_);
    for (;;) {
      if (failure_) return std::nullopt;
      if (!pending_) {
        if (ended_) return std::nullopt;
        auto entry = cursor_.next();
        if (!entry) {
          fail(next_, entry.error());
          return std::nullopt;
        }
        if (*entry == nullptr) {
          ended_ = true;
          return std::nullopt;
        }
        pending_ = Taken{next_++, **entry, false};
        pendingKey_ = conflictKey(pending_->entry.name);
      }
      if (!meetsBusy(worker)) break;
      changed_.wait(lock);
    }
    Taken taken = std::move(*pending_);
    pending_.reset();
    // One inflating thread at most beside the workers: it bounds the memory (its buffers are
    // the largest), and more threads than processors gain nothing.
    taken.mayUseThread = threadFree_ && ZipReader::inflatesOnThread(taken.entry);
    if (taken.mayUseThread) threadFree_ = false;
    busy_[static_cast<size_t>(worker)] = {std::move(pendingKey_), taken.mayUseThread};
    changed_.notify_all();  // a worker that waited for this entry reads the next one
    return taken;
  }

  void done(int worker, uint64_t index, const Status& st) {
    std::lock_guard<std::mutex> lock(mutex_);
    auto& busy = busy_[static_cast<size_t>(worker)];
    if (busy && busy->second) threadFree_ = true;
    busy.reset();
    if (!st) fail(index, st.error());
    changed_.notify_all();
  }

  // After every worker has stopped.
  Status outcome() const {
    if (failure_) return failure_->second;
    return Status::ok();
  }

 private:
  bool meetsBusy(int worker) const {
    for (size_t w = 0; w < busy_.size(); ++w) {
      if (static_cast<int>(w) != worker && busy_[w] && meet(busy_[w]->first, pendingKey_)) return true;
    }
    return false;
  }
  void fail(uint64_t index, const Error& e) {
    if (!failure_ || index < failure_->first) failure_.emplace(index, e);
  }

  std::mutex mutex_;
  std::condition_variable changed_;
  RecordCursor cursor_;
  int workers_;
  uint64_t next_ = 0;  // the index of the next entry to read from the directory
  bool ended_ = false;  // the directory has no more entries
  std::optional<Taken> pending_;
  std::string pendingKey_;
  bool threadFree_ = true;
  // By worker: the key of the entry it extracts, and whether that one may use the thread.
  std::vector<std::optional<std::pair<std::string, bool>>> busy_;
  std::optional<std::pair<uint64_t, Error>> failure_;
};

}  // namespace

uint32_t entryMode(const ZipEntry& entry) {
  namespace mode = platform::mode;
  uint32_t result = 0;
  switch (entry.hostSystem()) {
    case 0:    // MS-DOS and OS/2 FAT
    case 11:   // NTFS
    case 14: {  // VFAT
      uint32_t dos = entry.externalAttrs & 0xFF;
      result = (dos & 0x10) ? (mode::Dir | 0777) : 0666;
      if (dos & 0x01) result &= ~0222u;
      break;
    }
    case 3:    // Unix
    case 19:   // OS X (Darwin)
      result = unixMode(entry.externalAttrs >> 16);
      break;
    default:  // no attributes we understand: no permission bits at all, hence read-only
      break;
  }
  if (!entry.name.empty() && entry.name.back() == '/') result |= mode::Dir;
  return result;
}

ExtractFlush durableFlushFor(platform::FileSystem& fs, const std::string& dest) {
  return fs.syncsWholeVolume(dest) ? ExtractFlush::WholeVolume : ExtractFlush::EachFile;
}

Status unzip(platform::FileSystem& fs, const std::string& zipPath, const std::string& dest, ExtractFlush flush,
             int workers) {
  auto file = fs.openRead(zipPath);
  if (!file) return file.error();
  if (Status extracted = unzip(fs, **file, dest, flush, workers); !extracted) return extracted;
  (*file)->close();
  return Status::ok();
}

Status unzip(platform::FileSystem& fs, platform::File& package, const std::string& dest, ExtractFlush flush,
             int workers, std::optional<uint64_t> endRecordAt) {
  auto source = FileSource::open(package);
  if (!source) return source.error();
  auto zip = ZipReader::open(**source, endRecordAt);
  if (!zip) return zip.error();
  EntryQueue queue(zip->entries(), std::max(workers, 1));
  auto work = [&](int worker) {
    // Not zero-filled: only bytes just produced are written.
    const auto buf = std::make_unique_for_overwrite<char[]>(kCopyBufferSize);
    while (auto taken = queue.take(worker)) {
      Status s = extractEntry(fs, *zip, taken->entry, dest, flush, buf.get(), taken->mayUseThread);
      queue.done(worker, taken->index, s);
    }
  };
  std::vector<std::thread> helpers;
  for (int w = 1; w < queue.workers(); ++w) {
    try {
      helpers.emplace_back(work, w);
    } catch (const std::system_error&) {
      break;  // no thread to be had: fewer workers do it all
    }
  }
  work(0);
  for (auto& t : helpers) t.join();
  if (Status s = queue.outcome(); !s) return s;
  if (flush == ExtractFlush::WholeVolume) return fs.syncVolume(dest);
  return Status::ok();
}

int extractionWorkers() { return std::thread::hardware_concurrency() > 1 ? 2 : 1; }

}  // namespace ht::updater

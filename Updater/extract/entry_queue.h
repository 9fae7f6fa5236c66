// The entry queue between the ZIP reader and the workers of an extraction: it hands the
// archive's entries out in central-directory order and keeps the failure of the earliest
// failing entry.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "common/result.h"
#include "zip_directory.h"

namespace ht::updater {

// Hands the entries out in the central directory's order to the workers that extract them, and
// keeps the failure of the earliest failing entry. After a failure nothing more is handed out.
// Two entries that name the same file or a folder of the other's (letter case aside) are never
// out at once. Workers are numbered 0 to `workers` - 1.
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

  // The next entry for `worker`; nothing once every entry was handed out or one failed (a
  // directory that can't be read fails as the entry it would have given). Waits while the next
  // entry meets one that another worker extracts.
  std::optional<Taken> take(int worker);

  // `worker` is done with the entry of `index`, with the outcome `st`.
  void done(int worker, uint64_t index, const Status& st);

  // After every worker has stopped: the failure of the earliest failing entry, if any.
  Status outcome() const;

 private:
  bool meetsBusy(int worker) const;
  void fail(uint64_t index, const Error& e);

  std::mutex mutex_;
  std::condition_variable changed_;
  RecordCursor cursor_;
  int workers_;
  uint64_t next_ = 0;   // the index of the next entry to read from the directory
  bool ended_ = false;  // the directory has no more entries
  std::optional<Taken> pending_;
  std::string pendingKey_;
  bool threadFree_ = true;
  // By worker: the key of the entry it extracts, and whether that one may use the thread.
  std::vector<std::optional<std::pair<std::string, bool>>> busy_;
  std::optional<std::pair<uint64_t, Error>> failure_;
};

}  // namespace ht::updater

#include "entry_queue.h"

#include "common/text.h"
#include "common/utf.h"
#include "zip_reader.h"

namespace ht::updater {
namespace {

// The entry's name as it decides which entries may run at once: letter case and a folder's
// trailing '/' set aside.
std::string conflictKey(const std::string& name) {
  std::string key = sanitizeUtf8(name);
  while (!key.empty() && key.back() == '/') key.pop_back();
  return asciiLower(key);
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

}  // namespace

std::optional<EntryQueue::Taken> EntryQueue::take(int worker) {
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

void EntryQueue::done(int worker, uint64_t index, const Status& st) {
  std::lock_guard<std::mutex> lock(mutex_);
  auto& busy = busy_[static_cast<size_t>(worker)];
  if (busy && busy->second) threadFree_ = true;
  busy.reset();
  if (!st) fail(index, st.error());
  changed_.notify_all();
}

Status EntryQueue::outcome() const {
  if (failure_) return failure_->second;
  return Status::ok();
}

bool EntryQueue::meetsBusy(int worker) const {
  for (size_t w = 0; w < busy_.size(); ++w) {
    if (static_cast<int>(w) != worker && busy_[w] && meet(busy_[w]->first, pendingKey_)) return true;
  }
  return false;
}

void EntryQueue::fail(uint64_t index, const Error& e) {
  if (!failure_ || index < failure_->first) failure_.emplace(index, e);
}

}  // namespace ht::updater

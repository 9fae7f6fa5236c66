// Three stages over a ring of blocks: the reads fill a block, then the hash and the write each
// take it, and it is filled again once both let it go. The hash of a large package costs about
// as much as its copy, so running them side by side takes the hash off the run's time.
#include "hashing_copy.h"

#include <algorithm>
#include <array>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>
#include <system_error>
#include <thread>

namespace ht::updater {
namespace {

constexpr size_t kBlock = 1 << 20;
constexpr size_t kBlocks = 4;

Error cutShort() {
  return Error("the signature does not match the package");
}

class HashingCopy {
 public:
  HashingCopy(platform::File& source, uint64_t size, uint64_t hashed, platform::File& destination,
              std::unique_ptr<platform::Sha256> hash)
      : source_(source),
        destination_(destination),
        size_(size),
        hashed_(hashed),
        hash_(std::move(hash)),
        count_((size + kBlock - 1) / kBlock) {
    for (auto& block : blocks_) block = std::make_unique_for_overwrite<char[]>(kBlock);
  }

  Result<platform::Sha256Digest> run(bool readAhead) {
    std::thread hasher;
    std::thread reader;
    try {
      hasher = std::thread([this] { hashAll(); });
      if (readAhead) reader = std::thread([this] { readAll(); });
    } catch (const std::system_error&) {
      stop(Error("copy: no thread for the hash"));
    }
    if (readAhead && reader.joinable()) {
      writeAll(false);
    } else if (!failure_) {
      writeAll(true);
    }
    if (reader.joinable()) reader.join();
    if (hasher.joinable()) hasher.join();
    if (failure_) return *failure_;
    return hash_->finish();
  }

 private:
  size_t lengthOf(uint64_t block) const {
    return static_cast<size_t>(std::min<uint64_t>(kBlock, size_ - block * kBlock));
  }

  void stop(Error e) {
    {
      std::lock_guard lock(mutex_);
      if (!failure_) failure_ = std::move(e);
    }
    changed_.notify_all();
  }

  // Waits until `ready` holds or a stage failed; false on a failure.
  template <typename Ready>
  bool waitFor(Ready ready) {
    std::unique_lock lock(mutex_);
    changed_.wait(lock, [&] { return failure_.has_value() || ready(); });
    return !failure_;
  }

  void advance(uint64_t& counter) {
    {
      std::lock_guard lock(mutex_);
      ++counter;
    }
    changed_.notify_all();
  }

  // Fills block `i` from the source; false when it failed (and the others were told).
  bool fill(uint64_t i) {
    if (!waitFor([&] { return i < std::min(hashedCount_, writtenCount_) + kBlocks; })) return false;
    char* data = blocks_[i % kBlocks].get();
    const size_t want = lengthOf(i);
    for (size_t done = 0; done < want;) {
      auto got = source_.read(data + done, want - done);
      if (!got) {
        stop(got.error());
        return false;
      }
      if (*got == 0) {
        stop(cutShort());
        return false;
      }
      done += *got;
    }
    advance(readCount_);
    return true;
  }

  void readAll() {
    for (uint64_t i = 0; i < count_; ++i) {
      if (!fill(i)) return;
    }
  }

  void hashAll() {
    for (uint64_t i = 0; i < count_; ++i) {
      if (!waitFor([&] { return readCount_ > i; })) return;
      const uint64_t at = i * kBlock;
      if (at < hashed_) {
        hash_->update(blocks_[i % kBlocks].get(), static_cast<size_t>(std::min<uint64_t>(lengthOf(i), hashed_ - at)));
      }
      advance(hashedCount_);
    }
  }

  void writeAll(bool reads) {
    for (uint64_t i = 0; i < count_; ++i) {
      if (reads && !fill(i)) return;
      if (!waitFor([&] { return readCount_ > i; })) return;
      if (Status written = destination_.write(blocks_[i % kBlocks].get(), lengthOf(i)); !written) {
        stop(written.error());
        return;
      }
      advance(writtenCount_);
    }
  }

  platform::File& source_;
  platform::File& destination_;
  const uint64_t size_;
  const uint64_t hashed_;
  std::unique_ptr<platform::Sha256> hash_;
  const uint64_t count_;
  std::array<std::unique_ptr<char[]>, kBlocks> blocks_;

  std::mutex mutex_;
  std::condition_variable changed_;
  uint64_t readCount_ = 0;  // blocks filled, hashed and written so far
  uint64_t hashedCount_ = 0;
  uint64_t writtenCount_ = 0;
  std::optional<Error> failure_;
};

}  // namespace

Result<platform::Sha256Digest> copyHashing(platform::File& source, uint64_t size, uint64_t hashed,
                                           platform::File& destination, bool readAhead) {
  auto hash = platform::newSha256();
  if (!hash) return hash.error();
  HashingCopy copy(source, size, std::min(hashed, size), destination, std::move(*hash));
  return copy.run(readAhead);
}

}  // namespace ht::updater

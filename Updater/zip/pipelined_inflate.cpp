// Inflating on a second thread. The inflating thread fills output buffers and hands them over
// in order; the calling thread hands out their bytes, and reads the package: a few blocks ahead
// of the inflating thread at the start, and one more whenever it hands out a buffer that ends
// where the inflating thread finished a block. Both points depend on the data alone, so the
// file system sees the same calls in the same order on every run, whatever the timing. The
// blocks read ahead keep the inflating thread going while the caller writes what came before.
#include <zlib.h>

#include <algorithm>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <system_error>
#include <thread>
#include <vector>

#include "entry_producers.h"

namespace ht::updater {
namespace {

// Buffers in flight: enough to keep both threads busy, few enough to bound the memory and the
// work done ahead of a caller that stops early.
constexpr size_t kOutputBuffers = 3;
constexpr size_t kInputBlocks = 3;

class PipelinedInflate final : public Producer {
 public:
  PipelinedInflate(CompressedBytes input, size_t inputSize, size_t outputSize)
      : input_(std::move(input)), inputSize_(inputSize), outputSize_(outputSize) {
    for (auto& block : blocks_) block.data = std::make_unique_for_overwrite<char[]>(inputSize_);
    for (size_t i = 0; i < kOutputBuffers; ++i) free_.push_back(std::make_unique_for_overwrite<char[]>(outputSize_));
  }

  ~PipelinedInflate() override {
    {
      std::lock_guard lock(mutex_);
      stop_ = true;
    }
    changed_.notify_all();
    if (worker_.joinable()) worker_.join();
    if (initialized_) inflateEnd(&stream_);
  }

  bool start() {
    // Negative window bits: raw Deflate data, no zlib header or trailer.
    if (inflateInit2(&stream_, -MAX_WBITS) != Z_OK) return false;
    initialized_ = true;
    try {
      worker_ = std::thread([this] { inflateAll(); });
    } catch (const std::system_error&) {
      return false;
    }
    return true;
  }

  const std::optional<ReadFailure>& readFailure() const override { return input_.failure(); }

  // Lends the bytes from the buffer handed over; it goes back to the inflating thread on the
  // call after its last byte went out.
  Result<std::span<const char>> produce(char* /*room*/, size_t n) override {
    if (!current_ && ended_) return std::span<const char>();
    if (!current_ && failure_) return *failure_;
    if (!fed_) {
      fed_ = true;
      for (size_t i = 0; i < kInputBlocks; ++i) readAhead();
    }
    while (!current_ || currentAt_ == current_->size) {
      if (current_) {
        releaseCurrent();
        if (ended_) return std::span<const char>();
        if (failure_) return *failure_;
      }
      Item item;
      {
        std::unique_lock lock(mutex_);
        changed_.wait(lock, [this] { return !ready_.empty(); });
        item = std::move(ready_.front());
        ready_.pop_front();
      }
      if (item.endsInput) readAhead();
      ended_ = item.streamEnded;
      failure_ = std::move(item.failure);
      current_ = std::move(item);
      currentAt_ = 0;
    }
    const size_t take = std::min(n, current_->size - currentAt_);
    const std::span<const char> bytes(current_->data.get() + currentAt_, take);
    currentAt_ += take;
    return bytes;
  }

 private:
  // One read of the package: its bytes, or the end of the data, or its failure.
  struct Block {
    std::unique_ptr<char[]> data;
    size_t size = 0;
    std::optional<Error> failure;
  };

  // Output handed over, in order, with what became of the stream after it.
  struct Item {
    std::unique_ptr<char[]> data;
    size_t size = 0;
    bool endsInput = false;        // the inflating thread finished a block here
    bool streamEnded = false;      // the data ended after these bytes
    std::optional<Error> failure;  // the stream failed after these bytes
  };

  // Calling thread: reads the next block into the slot the inflating thread is done with, and
  // gives it over. Nothing more is read after the end of the data or a failed read.
  void readAhead() {
    if (inputStopped_) return;
    Block& block = blocks_[nextSlot_];
    nextSlot_ = (nextSlot_ + 1) % kInputBlocks;
    block.failure.reset();
    auto r = input_.read(block.data.get(), inputSize_);
    if (r) {
      block.size = *r;
    } else {
      block.size = 0;
      block.failure = r.error();
    }
    inputStopped_ = block.failure || block.size == 0;
    {
      std::lock_guard lock(mutex_);
      given_.push_back(&block);
    }
    changed_.notify_all();
  }

  void releaseCurrent() {
    {
      std::lock_guard lock(mutex_);
      free_.push_back(std::move(current_->data));
    }
    changed_.notify_all();
    current_.reset();
  }

  // Inflating thread: the whole stream, buffer by buffer.
  void inflateAll() {
    std::unique_ptr<char[]> out;
    bool inputEnded = false;
    for (;;) {
      if (!out) {
        std::unique_lock lock(mutex_);
        changed_.wait(lock, [this] { return stop_ || !free_.empty(); });
        if (stop_) return;
        out = std::move(free_.back());
        free_.pop_back();
        stream_.next_out = reinterpret_cast<Bytef*>(out.get());
        stream_.avail_out = static_cast<uInt>(outputSize_);
      }
      if (stream_.avail_in == 0 && !inputEnded) {
        const Block* block = nullptr;
        {
          std::unique_lock lock(mutex_);
          changed_.wait(lock, [this] { return stop_ || !given_.empty(); });
          if (stop_) return;
          block = given_.front();
          given_.pop_front();
        }
        if (block->failure) {
          finish(std::move(out), false, block->failure);
          return;
        }
        if (block->size == 0) inputEnded = true;
        stream_.next_in = reinterpret_cast<Bytef*>(block->data.get());
        stream_.avail_in = static_cast<uInt>(block->size);
      }
      const uInt inBefore = stream_.avail_in;
      const uInt roomBefore = stream_.avail_out;
      const int rc = inflate(&stream_, Z_NO_FLUSH);
      const bool progress = stream_.avail_out != roomBefore || stream_.avail_in != inBefore;
      if (rc == Z_STREAM_END) {
        finish(std::move(out), true, std::nullopt);
        return;
      }
      // Without progress, zlib needs input that is not there or finds input it can't use.
      if (rc == Z_DATA_ERROR || rc == Z_NEED_DICT || rc == Z_STREAM_ERROR || rc == Z_MEM_ERROR ||
          (!progress && (stream_.avail_in > 0 || inputEnded))) {
        // The caller reads such an entry again on its own to tell what the fault was.
        finish(std::move(out), false, Error("flate: corrupt input"));
        return;
      }
      const bool full = stream_.avail_out == 0;
      const bool needInput = stream_.avail_in == 0 && !inputEnded;
      if (full || needInput) {
        Item item;
        item.size = outputSize_ - stream_.avail_out;
        item.data = std::move(out);
        item.endsInput = needInput;
        push(std::move(item));
      }
    }
  }

  // Inflating thread: the last buffer, with how the stream ended.
  void finish(std::unique_ptr<char[]> out, bool streamEnded, std::optional<Error> failure) {
    Item last;
    last.size = outputSize_ - stream_.avail_out;
    last.data = std::move(out);
    last.streamEnded = streamEnded;
    last.failure = std::move(failure);
    push(std::move(last));
  }

  void push(Item item) {
    {
      std::lock_guard lock(mutex_);
      ready_.push_back(std::move(item));
    }
    changed_.notify_all();
  }

  CompressedBytes input_;  // calling thread only
  size_t inputSize_;
  size_t outputSize_;
  z_stream stream_{};  // inflating thread only, once started
  bool initialized_ = false;
  std::thread worker_;

  // Calling thread only, but for the blocks given over.
  Block blocks_[kInputBlocks];
  size_t nextSlot_ = 0;  // the slot the next block is read into
  bool inputStopped_ = false;
  bool fed_ = false;
  std::optional<Item> current_;
  size_t currentAt_ = 0;
  bool ended_ = false;
  std::optional<Error> failure_;

  // Shared, under mutex_.
  std::mutex mutex_;
  std::condition_variable changed_;
  bool stop_ = false;
  std::deque<const Block*> given_;  // blocks given over and not yet taken, in order
  std::deque<Item> ready_;
  std::vector<std::unique_ptr<char[]>> free_;
};

}  // namespace

std::unique_ptr<Producer> makePipelinedInflate(CompressedBytes input, size_t inputSize, size_t outputSize) {
  auto producer = std::make_unique<PipelinedInflate>(std::move(input), inputSize, outputSize);
  if (!producer->start()) return nullptr;
  return producer;
}

}  // namespace ht::updater

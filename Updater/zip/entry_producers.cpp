#include "entry_producers.h"

#include <zlib.h>

#include <algorithm>
#include <string>

#include "zip_format.h"

namespace ht::updater {
namespace {

class StoredProducer final : public Producer {
 public:
  explicit StoredProducer(CompressedBytes input) : input_(std::move(input)) {}
  Result<std::span<const char>> produce(char* room, size_t n) override {
    auto r = input_.read(room, n);
    if (!r) return r.error();
    return std::span<const char>(room, *r);
  }
  const std::optional<ReadFailure>& readFailure() const override { return input_.failure(); }

 private:
  CompressedBytes input_;
};

// Inflates raw Deflate data taken in blocks of `inputSize` compressed bytes. A call returns as
// soon as zlib has produced something: when the room is full or when an input block runs out.
class DeflateProducer final : public Producer {
 public:
  DeflateProducer(CompressedBytes input, size_t inputSize)
      : input_(std::move(input)), inputSize_(inputSize), buffer_(std::make_unique_for_overwrite<char[]>(inputSize)) {}
  ~DeflateProducer() override {
    if (initialized_) inflateEnd(&stream_);
  }

  Status init() {
    // Negative window bits: raw Deflate data, no zlib header or trailer.
    if (inflateInit2(&stream_, -MAX_WBITS) != Z_OK) return Error("flate: out of memory");
    initialized_ = true;
    return Status::ok();
  }

  const std::optional<ReadFailure>& readFailure() const override { return input_.failure(); }

  Result<std::span<const char>> produce(char* room, size_t n) override {
    auto r = inflateInto(room, n);
    if (!r) return r.error();
    return std::span<const char>(room, *r);
  }

 private:
  Result<size_t> inflateInto(char* buf, size_t n) {
    if (pending_) return *pending_;
    if (streamEnded_) return size_t{0};
    uInt room = static_cast<uInt>(std::min<size_t>(n, 1u << 30));
    stream_.next_out = reinterpret_cast<Bytef*>(buf);
    stream_.avail_out = room;
    for (;;) {
      if (stream_.avail_in == 0 && !inputEnded_) {
        auto r = input_.read(buffer_.get(), inputSize_);
        if (!r) return r.error();
        if (*r == 0) inputEnded_ = true;
        stream_.next_in = reinterpret_cast<Bytef*>(buffer_.get());
        stream_.avail_in = static_cast<uInt>(*r);
        fed_ += *r;
      }
      uInt inBefore = stream_.avail_in;
      int rc = inflate(&stream_, Z_NO_FLUSH);
      size_t produced = room - stream_.avail_out;
      if (rc == Z_STREAM_END) {
        streamEnded_ = true;
        return produced;
      }
      std::optional<Error> error;
      if (rc == Z_DATA_ERROR || rc == Z_NEED_DICT || rc == Z_STREAM_ERROR) {
        error = corrupt();
      } else if (rc == Z_MEM_ERROR) {
        error = Error("flate: out of memory");
      } else if (produced == 0 && stream_.avail_in == 0 && inputEnded_) {
        error = Error(kUnexpectedEof);
      } else if (produced == 0 && stream_.avail_in > 0 && stream_.avail_in == inBefore) {
        // No progress with input and room available: zlib never does this for valid data.
        error = corrupt();
      }
      if (error) {
        // The bytes decoded before the fault are still delivered; the fault comes next.
        if (produced > 0) {
          pending_ = *error;
          return produced;
        }
        return *error;
      }
      if (produced > 0) return produced;
    }
  }

  // Compressed bytes zlib has taken in so far (total_in is 32-bit on Windows).
  Error corrupt() const {
    return Error("flate: corrupt input before offset " + std::to_string(fed_ - stream_.avail_in));
  }

  CompressedBytes input_;
  size_t inputSize_;
  z_stream stream_{};
  uint64_t fed_ = 0;
  bool initialized_ = false;
  std::unique_ptr<char[]> buffer_;  // not zero-filled: zlib reads only what was read into it
  bool inputEnded_ = false;
  bool streamEnded_ = false;
  std::optional<Error> pending_;
};

}  // namespace

Result<size_t> CompressedBytes::read(char* buf, size_t n) {
  size_t want = static_cast<size_t>(std::min<uint64_t>(n, remaining_));
  if (want == 0) return size_t{0};
  if (failure_ && failure_->last >= offset_ && failure_->last - offset_ < want) return failure_->error;
  uint64_t failedLast = offset_;
  auto r = readSome(*source_, buf, want, offset_, &failedLast);
  if (!r) {
    failure_ = ReadFailure{failedLast, r.error()};
    return r.error();
  }
  offset_ += *r;
  remaining_ -= *r;
  if (*r < want) remaining_ = 0;  // the source ended early
  return *r;
}

Result<std::unique_ptr<Producer>> makeStoredProducer(CompressedBytes input, size_t /*inputSize*/) {
  return std::unique_ptr<Producer>(new StoredProducer(std::move(input)));
}

Result<std::unique_ptr<Producer>> makeDeflateProducer(CompressedBytes input, size_t inputSize) {
  // No larger than the data: small entries are the common case.
  inputSize = static_cast<size_t>(std::clamp<uint64_t>(input.remaining(), 1, inputSize));
  auto deflate = std::make_unique<DeflateProducer>(std::move(input), inputSize);
  if (Status s = deflate->init(); !s) return s.error();
  return std::unique_ptr<Producer>(std::move(deflate));
}

}  // namespace ht::updater

// What makes the uncompressed bytes of one entry's data: the compressed bytes read in order
// from the package, copied as they are (stored) or inflated, on the calling thread or on a
// second one. The counting and checking around them is the entry reader's (zip_reader.cpp),
// which is built on these; they know only the bytes they are given.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>

#include "byte_source.h"
#include "common/result.h"

namespace ht::updater {

// A read of the package that failed: the last byte it asked for, and how it failed.
struct ReadFailure {
  uint64_t last;
  Error error;
};

// The compressed bytes of one entry, in order, never past its declared compressed size.
class CompressedBytes {
 public:
  // `known`: a read of the same data that failed before. Reading again, a read that would take
  // in the last byte it asked for fails with its error without asking the source, so a failure
  // that does not come back still ends the entry, and one that does fails where it lies.
  CompressedBytes(ByteSource& source, uint64_t body, uint64_t size, std::optional<ReadFailure> known = {})
      : source_(&source), offset_(body), remaining_(size), failure_(std::move(known)) {}

  // At most n bytes; 0 at the end of the compressed data or of the source.
  Result<size_t> read(char* buf, size_t n);

  const std::optional<ReadFailure>& failure() const { return failure_; }
  // Compressed bytes not read yet.
  uint64_t remaining() const { return remaining_; }

 private:
  ByteSource* source_;
  uint64_t offset_;     // next compressed byte
  uint64_t remaining_;  // compressed bytes left
  std::optional<ReadFailure> failure_;
};

// Makes the uncompressed bytes of one entry: produce() returns nothing only at the end of the
// data. Bytes decoded before a fault are delivered first; the fault comes with the next call.
class Producer {
 public:
  virtual ~Producer() = default;
  // At most n bytes: made in `room` (n bytes), or lent from the producer's own buffers, where
  // they stay until the next call.
  virtual Result<std::span<const char>> produce(char* room, size_t n) = 0;
  // The read of the package that failed, if one did.
  virtual const std::optional<ReadFailure>& readFailure() const = 0;
};

// The producers of each compression method on the calling thread; the table of methods
// (compression_methods.h) picks one by an entry's method.
//
// Stored data: the compressed bytes as they are, read with the caller's room (`inputSize` is
// not used).
Result<std::unique_ptr<Producer>> makeStoredProducer(CompressedBytes input, size_t inputSize);
// Deflate data, read in blocks of `inputSize` compressed bytes (fewer when the data is smaller);
// a call returns as soon as zlib has produced something: when the room is full or when an input
// block runs out.
Result<std::unique_ptr<Producer>> makeDeflateProducer(CompressedBytes input, size_t inputSize);

// A producer that inflates Deflate data on a second thread into buffers of `outputSize` bytes
// while the caller goes on with what came before; nothing when no thread can be started. The
// package is still read on the calling thread only, and at points fixed by the data alone, so
// the calls to the file system come in the same order on every run. Where it ends its pieces
// and the text of a fault are its own: what is delivered before a fault is not.
std::unique_ptr<Producer> makePipelinedInflate(CompressedBytes input, size_t inputSize, size_t outputSize);

}  // namespace ht::updater

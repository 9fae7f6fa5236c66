// The compression methods the reader knows, one row each: the method's id in the ZIP headers,
// its name, and what makes the content of an entry of that method. The reader's method check
// and the producer factory both read this table, so a method is added with one row here (and
// its producer in entry_producers.h); the tests' ZIP writer takes its ids from here as well.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>

#include "common/result.h"
#include "entry_producers.h"

namespace ht::updater {

// The ids of the methods in the table, as the local and central headers carry them.
namespace zipmethod {
inline constexpr uint16_t kStored = 0;
inline constexpr uint16_t kDeflate = 8;
}  // namespace zipmethod

// Makes the producer of one entry's content from its compressed bytes, read in blocks of at most
// `inputSize` bytes where the method reads in blocks.
using ProducerFactory = Result<std::unique_ptr<Producer>> (*)(CompressedBytes input, size_t inputSize);

struct CompressionMethod {
  uint16_t id;
  const char* name;
  ProducerFactory makeProducer;
};

// Every method the reader knows, in the order of their ids.
std::span<const CompressionMethod> compressionMethods();

// The row of `id`; nothing for a method the reader does not know.
const CompressionMethod* findCompressionMethod(uint16_t id);

// A producer for data of `method` on the calling thread, made by the method's row; "zip:
// unsupported compression algorithm" for a method not in the table.
Result<std::unique_ptr<Producer>> makeProducer(uint16_t method, CompressedBytes input, size_t inputSize);

}  // namespace ht::updater

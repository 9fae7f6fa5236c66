/*
 * Finds a method's row by a linear search of one constant table and has that row's factory build
 * the producer from the compressed input.
 */
#include "compression_methods.h"

#include <algorithm>
#include <iterator>

#include "zip_format.h"

namespace ht::updater {
namespace {

// Keep the rows in ascending id order, which compressionMethods() promises; the search works in
// any order.
constexpr CompressionMethod kMethods[] = {
    {zipmethod::kStored, "stored", makeStoredProducer},
    {zipmethod::kDeflate, "Deflate", makeDeflateProducer},
};

}  // namespace

std::span<const CompressionMethod> compressionMethods() {
  return kMethods;
}

const CompressionMethod* findCompressionMethod(uint16_t id) {
  auto row = std::find_if(std::begin(kMethods), std::end(kMethods), [id](const auto& m) { return m.id == id; });
  // Points into the static table, so it stays valid and the caller must not free it.
  return row == std::end(kMethods) ? nullptr : &*row;
}

Result<std::unique_ptr<Producer>> makeProducer(uint16_t method, CompressedBytes input, size_t inputSize) {
  const CompressionMethod* row = findCompressionMethod(method);
  if (row == nullptr) return Error(kZipAlgorithmError);
  return row->makeProducer(std::move(input), inputSize);
}

}  // namespace ht::updater

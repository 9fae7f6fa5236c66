// A copy of a file that hashes what it copies, in one sequential read of the source.
#pragma once

#include <cstdint>

#include "common/result.h"
#include "platform/crypto.h"
#include "platform/fs.h"

namespace ht::updater {

// Copies the first `size` bytes of `source`, from its current position, to `destination` with
// read() and write(), and returns the SHA-256 of the first `hashed` of them (hashed <= size):
// exactly the bytes written. A source that ends before `size` fails with "the signature does
// not match the package"; a read or write failure is returned as it is. The hash runs on a
// thread of its own; with `readAhead`, so do the reads, a few blocks ahead of the writes (for
// file systems that take calls from several threads). Without it every call of the two files is
// made by the calling thread, in the same order on every run.
Result<platform::Sha256Digest> copyHashing(platform::File& source, uint64_t size, uint64_t hashed,
                                           platform::File& destination, bool readAhead);

}  // namespace ht::updater

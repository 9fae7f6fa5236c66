// The plain copy between two open files, the same on every system.
#include <memory>

#include "platform/fs.h"

namespace ht::platform {

Status copyByBlocks(File& source, File& destination) {
  constexpr size_t kBlock = 32 * 1024;
  // Not zero-filled: only bytes just read are written. Per file, the fill cost as much as
  // copying a small file.
  const auto block = std::make_unique_for_overwrite<char[]>(kBlock);
  for (;;) {
    auto got = source.read(block.get(), kBlock);
    if (!got) return got.error();
    if (*got == 0) return Status::ok();
    if (Status st = destination.write(block.get(), *got); !st) return st;
  }
}

}  // namespace ht::platform

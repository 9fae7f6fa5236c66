// Copying one file: by its content, counting what was copied, or by a second name.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "common/result.h"
#include "platform/fs.h"

namespace ht::updater {

// The size and CRC-32 of a copy, counted from the bytes as they were copied.
struct CopiedFile {
  uint64_t size = 0;
  uint32_t crc = 0;
};

// Gives the file `source` the second name `destination` (a hard link; what is at `destination`
// goes first unless it already is that file); where that fails, or `source` is a symbolic link,
// CopyFile. With `copied`, a copy is made by CopyFileCounting (flushed with `durable`) and what
// it counted is put there; a link leaves it empty.
Status LinkOrCopyFile(platform::FileSystem& fs, const std::string& source, const std::string& destination,
                      std::optional<CopiedFile>* copied = nullptr, bool durable = false);

// Copies one file's content in 32 KiB blocks and carries its read-only attribute over.
// The destination is created when missing and emptied when present; an existing
// read-only, hidden or system destination is refused. A failure after the destination was
// created leaves it empty or partly written. With `durable`, the destination's content is
// flushed to the disk before the copy succeeds.
Status CopyFile(platform::FileSystem& fs, const std::string& source, const std::string& destination,
                bool durable = false);

// CopyFile through our own blocks, which also counts the size and CRC-32 of the bytes copied:
// what tells the copy's content later, at no cost but the copy.
Result<CopiedFile> CopyFileCounting(platform::FileSystem& fs, const std::string& source, const std::string& destination,
                                    bool durable);

}  // namespace ht::updater

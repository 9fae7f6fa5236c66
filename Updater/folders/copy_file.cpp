#include "copy_file.h"

#include <zlib.h>

#include <memory>

#include "remove_tree.h"

namespace ht::updater {

using platform::FileSystem;

Status LinkOrCopyFile(FileSystem& fs, const std::string& source, const std::string& destination,
                      std::optional<CopiedFile>* copied, bool durable) {
  // A symbolic link is copied through, as ever: a hard link would be one of the link itself.
  auto own = fs.lstat(source);
  if (own && (own->mode & platform::mode::Symlink) == 0) {
    // Nothing may be at the new name; a copy from an earlier backup there is no longer wanted
    // (its own file: its attribute is nobody else's).
    if (auto there = fs.lstat(destination); there) {
      auto same = fs.sameFile(source, destination);
      if (same && *same) return Status::ok();
      (void)removeFileClearingReadOnly(fs, destination);
    }
    if (fs.link(source, destination)) return Status::ok();
  }
  if (copied == nullptr) return CopyFile(fs, source, destination);
  auto counted = CopyFileCounting(fs, source, destination, durable);
  if (!counted) return counted.error();
  *copied = *counted;
  return Status::ok();
}

Status CopyFile(FileSystem& fs, const std::string& source, const std::string& destination, bool durable) {
  auto src = fs.openRead(source);
  if (!src) return src.error();
  auto dst = fs.openWrite(destination, 0666);
  if (!dst) return dst.error();  // `src` closes as it goes out of scope

  if (Status st = (*src)->copyTo(**dst); !st) return st;
  if (durable) {
    if (Status st = (*dst)->sync(); !st) return st;
  }

  auto sourceInfo = fs.stat(source);
  if (!sourceInfo) return sourceInfo.error();
  // By path while the destination is open: the attribute is set on the file that was written.
  Status applied = fs.chmod(destination, sourceInfo->mode);
  (*dst)->close();
  (*src)->close();
  return applied;
}

Result<CopiedFile> CopyFileCounting(FileSystem& fs, const std::string& source, const std::string& destination,
                                    bool durable) {
  auto src = fs.openRead(source);
  if (!src) return src.error();
  auto dst = fs.openWrite(destination, 0666);
  if (!dst) return dst.error();

  constexpr size_t kBlock = 256 * 1024;
  const auto block = std::make_unique_for_overwrite<char[]>(kBlock);
  CopiedFile counted;
  uLong crc = ::crc32(0, nullptr, 0);
  for (;;) {
    auto got = (*src)->read(block.get(), kBlock);
    if (!got) return got.error();
    if (*got == 0) break;
    if (Status st = (*dst)->write(block.get(), *got); !st) return st.error();
    crc = ::crc32(crc, reinterpret_cast<const Bytef*>(block.get()), static_cast<uInt>(*got));
    counted.size += *got;
  }
  counted.crc = static_cast<uint32_t>(crc);
  if (durable) {
    if (Status st = (*dst)->sync(); !st) return st.error();
  }
  auto sourceInfo = fs.stat(source);
  if (!sourceInfo) return sourceInfo.error();
  Status applied = fs.chmod(destination, sourceInfo->mode);
  (*dst)->close();
  (*src)->close();
  if (!applied) return applied.error();
  return counted;
}

}  // namespace ht::updater

/*
 * Carries out steps on single files through the given FileSystem and hands each failure back to
 * the caller. Lookups count a missing path as an answer, so "nothing there" stays apart from
 * "can't tell". Refusals that isHeld recognizes are what HeldFileWait retries, and its deadline is
 * the only state kept from one call to the next.
 */
#include "file_steps.h"

#include <algorithm>

#include "logger.h"
#include "make_folders.h"
#include "messages.h"
#include "remove_tree.h"

namespace ht::updater {

using platform::FileSystem;

namespace {
constexpr uint32_t kWritable = 0666;
constexpr uint32_t kReadOnly = 0444;
}  // namespace

Status HeldFileWait::run(const std::function<Status()>& step) {
  int64_t pause = 10;
  for (;;) {
    Status st = step();
    if (!isHeld(st)) return st;
    const int64_t now = clock_.nowMs();
    // Set at the first refusal and never reset, so later runs on this object share what is left.
    // Once it has passed, a step still gets one try.
    if (deadline_ < 0) deadline_ = now + budgetMs_;
    if (now >= deadline_) return st;
    // Pauses go 10, 20, 40 up to 320, then 500 ms; the last is cut so that the final try comes at
    // the deadline.
    clock_.sleepMs(std::min(pause, deadline_ - now));
    pause = std::min<int64_t>(pause * 2, 500);
  }
}

bool isHeld(const Status& st) {
  return !st && (st.error().kind() == ErrorKind::AccessDenied || st.error().kind() == ErrorKind::Busy);
}

bool surely(const Result<bool>& answer) {
  return answer.isOk() && answer.value();
}

Result<bool> exists(FileSystem& fs, const std::string& path) {
  auto info = fs.lstat(path);
  if (info) return true;
  // NotDirectory means that a parent in the path is a file, so nothing can be below it.
  if (info.error().kind() == ErrorKind::NotFound || info.error().kind() == ErrorKind::NotDirectory) return false;
  return info.error();
}

Status deleteFile(FileSystem& fs, const std::string& path) {
  Status removed = removeFileClearingReadOnly(fs, path);
  if (!removed && removed.error().kind() == ErrorKind::NotFound) return Status::ok();
  return removed;
}

Status makeWritable(FileSystem& fs, const std::string& path) {
  auto info = fs.lstat(path);
  if (!info) return info.error();
  if ((info->mode & (platform::mode::OwnerWrite | platform::mode::Symlink)) != 0) return Status::ok();
  return fs.chmod(path, kWritable);
}

Status restoreAttribute(FileSystem& fs, const std::string& path, bool readOnly) {
  auto info = fs.lstat(path);
  if (!info) return info.error();
  if ((info->mode & platform::mode::Symlink) != 0) return Status::ok();
  // Mode 0444 lacks the owner's write bit: with `readOnly` true both sides agree and no chmod is
  // made.
  if (((info->mode & platform::mode::OwnerWrite) == 0) == readOnly) return Status::ok();
  return fs.chmod(path, readOnly ? kReadOnly : kWritable);
}

Result<std::optional<platform::FileId>> idAt(FileSystem& fs, const std::string& path) {
  auto id = fs.fileId(path);
  if (id) return std::optional<platform::FileId>(*id);
  if (id.error().kind() == ErrorKind::NotFound || id.error().kind() == ErrorKind::NotDirectory) {
    return std::optional<platform::FileId>();
  }
  return id.error();
}

Result<std::string> readWholeFile(FileSystem& fs, const std::string& path, uint64_t mostBytes,
                                  const std::string& tooLarge) {
  auto file = fs.openRead(path);
  if (!file) return file.error();
  std::string out;
  char piece[64 * 1024];
  for (;;) {
    auto got = (*file)->read(piece, sizeof piece);
    if (!got) return got.error();
    if (*got == 0) return out;
    out.append(piece, *got);
    // Checked after the append: exactly `mostBytes` passes, and `out` may exceed it by up to one
    // piece before the refusal.
    if (out.size() > mostBytes) return Error(tooLarge);
  }
}

Status moveAside(FileSystem& fs, const InstallFolders& folders, const std::string& path) {
  if (Status st = mkdirAll(fs, folders.heldDir, platform::mode::Perm); !st) return st;
  // Without a separator, npos + 1 wraps to 0 and the whole path is the name.
  const std::string name = path.substr(path.find_last_of("/\\") + 1);
  for (int n = 1;; ++n) {
    const std::string to = joinFor(fs, folders.heldDir, std::to_string(n) + "." + name);
    auto taken = exists(fs, to);
    if (!taken) return taken.error();
    // With "1.app.exe" taken, the file becomes "2.app.exe", so files held earlier are kept.
    if (!*taken) return fs.rename(path, to);
  }
}

void skipRecord(const std::string& path) {
  logger().infof(msg::kSkippedRecord, {path});
}

}  // namespace ht::updater

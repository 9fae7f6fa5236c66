/*
 * Sends whole byte strings straight to standard output or error, unbuffered, stopping at the first
 * real failure.
 */
#include "platform/console.h"

#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace ht::platform {
namespace {

Status writeAll(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return Error(std::string("write: ") + std::strerror(errno));
    }
    // A pipe may take only part: 4 of 10 bytes written leaves 6 for the next pass.
    bytes.remove_prefix(static_cast<size_t>(n));
  }
  return Status::ok();
}

}  // namespace

Status writeStdout(std::string_view bytes) { return writeAll(STDOUT_FILENO, bytes); }
Status writeStderr(std::string_view text) { return writeAll(STDERR_FILENO, text); }

}  // namespace ht::platform

// Reading and writing mapped files without dying of a fault. A file mapped natively may be cut
// short by another program while it is mapped; touching a page past its new end then raises
// SIGBUS, and so does a page of a file mapped for writing that the disk has no room for. Windows
// keeps that from happening: a file mapped for reading is opened denying writers, and no one
// can cut a mapped file short.
#pragma once

#include <functional>

#include "common/result.h"

namespace ht::platform {

// The error guardMappedAccess returns when `work` was stopped by such a fault.
inline constexpr const char* kMappedAccessFailed =
    "a mapped file could not be read or written: it was cut short by another program, or its disk is full";

// Runs `work`, which reads or writes mapped memory, and returns its status. Natively a SIGBUS
// raised on this thread while `work` runs stops it where it is and this returns
// Error(kMappedAccessFailed): what `work` was doing is abandoned without running its
// destructors, so it should keep what it makes in objects the caller owns and take nothing it
// must give back (locks, allocations of its own) around the mapped accesses. A SIGBUS outside
// every guard (or on another thread) kills the process as it would have; SIGSEGV is left
// alone. Guards may nest; the innermost one returns. Any thread may call it. Windows: `work`
// just runs (see above; MinGW has no structured exception handling to catch a page fault).
Status guardMappedAccess(const std::function<Status()>& work);

}  // namespace ht::platform

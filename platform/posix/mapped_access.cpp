// A SIGBUS handler, installed once for the process, that takes a guarded thread back to the
// start of its guard. Whether this thread is guarded, and where to go back to, are the thread's
// own (thread_local), so a fault on one thread never stops the work of another.
#include "platform/mapped_access.h"

#include <csetjmp>
#include <csignal>
#include <mutex>

namespace ht::platform {
namespace {

thread_local sigjmp_buf* tJump = nullptr;
thread_local volatile sig_atomic_t tArmed = 0;

struct sigaction gPrevious {};

// A SIGBUS outside any guard is none of ours: the disposition from before comes back (the
// default: the process ends with the signal) and the signal is raised again. It is blocked
// while the handler runs, so it arrives as the handler returns; a fault that raised it would
// anyway raise it again when the instruction runs once more.
void onBus(int sig, siginfo_t*, void*) {
  if (tArmed != 0 && tJump != nullptr) {
    tArmed = 0;
    siglongjmp(*tJump, 1);
  }
  ::sigaction(SIGBUS, &gPrevious, nullptr);
  ::raise(sig);
}

void installHandler() {
  struct sigaction action {};
  action.sa_sigaction = onBus;
  action.sa_flags = SA_SIGINFO;
  sigemptyset(&action.sa_mask);
  ::sigaction(SIGBUS, &action, &gPrevious);
}

}  // namespace

Status guardMappedAccess(const std::function<Status()>& work) {
  static std::once_flag installed;
  std::call_once(installed, installHandler);
  // Neither changes after sigsetjmp, so both hold their values when the fault comes back here.
  sigjmp_buf* const outer = tJump;
  const sig_atomic_t outerArmed = tArmed;
  sigjmp_buf jump;
  // The signal mask is saved and restored: SIGBUS is blocked in the handler we jump out of.
  if (sigsetjmp(jump, 1) != 0) {
    tJump = outer;
    tArmed = outerArmed;
    return Error(kMappedAccessFailed);
  }
  tJump = &jump;
  tArmed = 1;
  Status status = work();
  tArmed = outerArmed;
  tJump = outer;
  return status;
}

}  // namespace ht::platform

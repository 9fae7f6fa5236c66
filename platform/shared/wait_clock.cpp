// The monotonic clock and the wait of the standard library serve both systems alike.
#include <chrono>
#include <thread>

#include "platform/clock.h"

namespace ht::platform {
namespace {

class SteadyWaitClock final : public WaitClock {
 public:
  int64_t nowMs() override {
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now().time_since_epoch())
        .count();
  }
  void sleepMs(int64_t ms) override {
    if (ms > 0) std::this_thread::sleep_for(std::chrono::milliseconds(ms));
  }
};

}  // namespace

WaitClock& realWaitClock() {
  static SteadyWaitClock clock;
  return clock;
}

}  // namespace ht::platform

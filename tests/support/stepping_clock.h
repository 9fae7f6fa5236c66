// A wait clock that only moves when the code under test waits, so retries with pauses run at
// once and a test can read how long they would have waited.
#pragma once

#include <cstdint>

#include "platform/clock.h"

namespace ht::test {

class SteppingClock final : public platform::WaitClock {
 public:
  int64_t nowMs() override { return now; }
  void sleepMs(int64_t ms) override { now += ms; }
  int64_t now = 0;
};

}  // namespace ht::test

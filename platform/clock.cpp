/*
 * Sleeps and measures elapsed time on the steady clock, which setting the host's date does not
 * move; only the wall time comes from the system clock.
 */
#include "platform/clock.h"

#include <chrono>
#include <thread>

namespace dos {
namespace {

class HostClockImpl : public Clock {
 public:
  void SleepMs(std::uint32_t ms) override {
    std::this_thread::sleep_for(std::chrono::milliseconds(ms));
  }
  std::uint64_t NowMs() override {
    return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                          std::chrono::steady_clock::now().time_since_epoch())
                                          .count());
  }
};

}  // namespace

Clock& HostClock() {
  // Built on the first call and kept until exit, so a System may hold its address.
  static HostClockImpl clock;
  return clock;
}

std::int64_t HostWallTimeUs() {
  return std::chrono::duration_cast<std::chrono::microseconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

}  // namespace dos

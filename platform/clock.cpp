#include "platform/clock.h"

#include <poll.h>

#include <cerrno>
#include <chrono>
#include <thread>

#include "platform/terminal.h"

namespace dos {
namespace {

class HostClockImpl : public Clock {
 public:
  // A pause is for the caller to read the screen: it ends when the caller's line goes.
  void SleepMs(std::uint32_t ms) override {
    const int gone = HeldLineGoneDescriptor();
    if (gone < 0) {
      std::this_thread::sleep_for(std::chrono::milliseconds(ms));
      return;
    }
    const std::uint64_t end = NowMs() + ms;
    for (std::uint64_t now = NowMs(); now < end; now = NowMs()) {
      pollfd p{gone, POLLIN, 0};
      int r = poll(&p, 1, static_cast<int>(end - now));
      if (r > 0 || (r < 0 && errno != EINTR)) return;
    }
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

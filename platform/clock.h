// The replaceable clock behind Pause: tests use a fake one and never sleep for real.
#pragma once

#include <cstdint>

namespace dos {

class Clock {
 public:
  virtual ~Clock() = default;
  virtual void SleepMs(std::uint32_t ms) = 0;
  virtual std::uint64_t NowMs() = 0;  // monotonic
};

Clock& HostClock();

// The host's wall-clock time in microseconds since 1970, for names that must differ from one
// moment to the next (a Maildir message's) and for the age of what one run keeps for the next
// (a daemon's passed probes); never for a verdict.
std::int64_t HostWallTimeUs();

// A clock that only counts: SleepMs advances NowMs.
class FakeClock : public Clock {
 public:
  void SleepMs(std::uint32_t ms) override {
    now_ += ms;
    slept_ += ms;
    ++sleeps_;
  }
  std::uint64_t NowMs() override { return now_; }
  std::uint64_t slept_ms() const { return slept_; }
  int sleeps() const { return sleeps_; }

 private:
  std::uint64_t now_ = 0;
  std::uint64_t slept_ = 0;
  int sleeps_ = 0;
};

}  // namespace dos

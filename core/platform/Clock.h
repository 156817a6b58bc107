#pragma once
// Elapsed time, time-outs and timers run on the monotonic clock. Classes with timing
// rules take a Clock so that tests can drive time by hand.
#include <atomic>
#include <cstdint>

namespace vistrel {

// Milliseconds of CLOCK_MONOTONIC (the replacement of GetTickCount, without wrap).
int64_t MonotonicMs();

class Clock {
 public:
  virtual ~Clock() = default;
  virtual int64_t NowMs() const = 0;
};

// The process-wide real monotonic clock.
Clock& RealClock();

// A clock that moves only when told to; for tests.
class ManualClock : public Clock {
 public:
  explicit ManualClock(int64_t startMs = 1000000) : now_(startMs) {}
  int64_t NowMs() const override { return now_.load(); }
  void Advance(int64_t ms) { now_ += ms; }
  void Set(int64_t ms) { now_ = ms; }

 private:
  std::atomic<int64_t> now_;
};

}  // namespace vistrel

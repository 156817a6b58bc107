#pragma once
// Elapsed time, time-outs and timers run on the monotonic clock. Classes with timing
// rules take a Clock so that tests can drive time by hand.
#include <atomic>
#include <cstdint>
#include <functional>
#include <mutex>
#include <utility>
#include <vector>

namespace vistrel {

// Milliseconds of CLOCK_MONOTONIC (the replacement of GetTickCount, without wrap).
int64_t MonotonicMs();

class Clock {
 public:
  virtual ~Clock() = default;
  virtual int64_t NowMs() const = 0;
  // A clock that moves by jumps (a test's) calls its watchers after each move, so
  // that a thread asleep until a time on it looks again; the real clock moves on its
  // own and has none. The key removes the watcher again.
  using Watcher = std::function<void()>;
  virtual void AddWatcher(const void* /*key*/, const Watcher& /*watcher*/) const {}
  virtual void RemoveWatcher(const void* /*key*/) const {}
};

// The process-wide real monotonic clock.
Clock& RealClock();

// A clock that moves only when told to; for tests.
class ManualClock : public Clock {
 public:
  explicit ManualClock(int64_t startMs = 1000000) : now_(startMs) {}
  int64_t NowMs() const override { return now_.load(); }
  void Advance(int64_t ms) {
    now_ += ms;
    Moved();
  }
  void Set(int64_t ms) {
    now_ = ms;
    Moved();
  }
  void AddWatcher(const void* key, const Watcher& watcher) const override;
  void RemoveWatcher(const void* key) const override;

 private:
  void Moved() const;

  std::atomic<int64_t> now_;
  mutable std::mutex watchersLock_;
  mutable std::vector<std::pair<const void*, Watcher>> watchers_;
};

}  // namespace vistrel

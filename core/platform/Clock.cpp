/*
 * Reads monotonic time in milliseconds and keeps the watchers that a manual clock calls when it
 * has moved.
 */
#include "core/platform/Clock.h"

#include <time.h>

namespace vistrel {

int64_t MonotonicMs() {
  timespec ts{};
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<int64_t>(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000;
}

namespace {
class RealMonotonicClock : public Clock {
 public:
  int64_t NowMs() const override { return MonotonicMs(); }
};
}  // namespace

void ManualClock::AddWatcher(const void* key, const Watcher& watcher) const {
  std::lock_guard<std::mutex> g(watchersLock_);
  watchers_.emplace_back(key, watcher);
}

void ManualClock::RemoveWatcher(const void* key) const {
  std::lock_guard<std::mutex> g(watchersLock_);
  std::erase_if(watchers_, [key](const auto& w) { return w.first == key; });
}

void ManualClock::Moved() const {
  // The list is copied under the lock and called outside it, so a watcher may add or remove
  // watchers without a deadlock; such a change counts from the next round.
  std::vector<std::pair<const void*, Watcher>> call;
  {
    std::lock_guard<std::mutex> g(watchersLock_);
    call = watchers_;
  }
  for (const auto& w : call) w.second();
}

Clock& RealClock() {
  static RealMonotonicClock clock;
  return clock;
}

}  // namespace vistrel

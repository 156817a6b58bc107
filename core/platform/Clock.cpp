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

Clock& RealClock() {
  static RealMonotonicClock clock;
  return clock;
}

}  // namespace vistrel

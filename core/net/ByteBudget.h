#pragma once
// Bytes that the connections of one service may hold together (received data,
// unfinished frames, payload copies, replies waiting to go out). Each holder takes
// its share before it grows and gives it back when it lets go, so a crowd of peers
// cannot push the process past its memory limit: the one that would pass the limit
// is refused instead.
#include <atomic>
#include <cstdint>

namespace vistrel {

class TByteBudget {
 public:
  explicit TByteBudget(int64_t limit) : limit_(limit) {}
  // Takes the bytes when they fit under the limit; false (nothing taken) otherwise.
  bool Take(int64_t bytes);
  void Give(int64_t bytes);
  int64_t Used() const { return used_.load(); }
  // The most ever held at once.
  int64_t Peak() const { return peak_.load(); }
  int64_t Limit() const { return limit_; }

 private:
  const int64_t limit_;
  std::atomic<int64_t> used_{0};
  std::atomic<int64_t> peak_{0};
};

}  // namespace vistrel

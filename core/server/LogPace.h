#pragma once
// A log line that outside peers can cause (a failed login, a refused command, a
// connection that never logged in) is written at most once an interval; the lines
// held back meanwhile are counted and the next line written says how many.
#include <cstdint>
#include <mutex>
#include <string>

namespace vistrel {

class TLogPace {
 public:
  explicit TLogPace(int64_t intervalMs = 60000) : intervalMs_(intervalMs) {}
  // The line to write now: the text, followed by " (<n> more <what> not logged)"
  // when lines were held back; empty when this one is held back.
  std::string Next(int64_t nowMs, const std::string& text, const std::string& what);

 private:
  std::mutex mutex_;
  int64_t intervalMs_;
  bool any_ = false;
  int64_t lastMs_ = 0;
  int64_t held_ = 0;
};

}  // namespace vistrel

/*
 * Lets a test inspect or await log output: the callback appends text and kind to a list under the
 * mutex and wakes the waiters, and the queries read that list under the same mutex.
 */
#pragma once
// Collects the lines a module gives its log callback, from any thread.
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "core/base/LogCallback.h"

namespace vistrel::testing {

class LogSink {
 public:
  TCameraLogCallback Callback() {
    // Captures this, so the sink must outlive every copy of the callback.
    return [this](TCommonCamera*, const std::string& text, int kind) {
      std::lock_guard<std::mutex> guard(mutex_);
      lines_.emplace_back(text, kind);
      added_.notify_all();
    };
  }
  std::vector<std::pair<std::string, int>> Lines() const {
    std::lock_guard<std::mutex> guard(mutex_);
    return lines_;
  }
  int Count(const std::string& text, int kind) const {
    std::lock_guard<std::mutex> guard(mutex_);
    int n = 0;
    for (const auto& [t, k] : lines_) n += (t == text && k == kind) ? 1 : 0;
    return n;
  }
  // Waits until the line has come `count` times; false when timeoutMs ran out.
  bool WaitFor(const std::string& text, int kind, int count, int timeoutMs) const {
    std::unique_lock<std::mutex> guard(mutex_);
    // Recounts the whole list at the start and after each wake-up, so lines logged before the call
    // count too, unless Clear removed them.
    return added_.wait_for(guard, std::chrono::milliseconds(timeoutMs), [&] {
      int n = 0;
      for (const auto& [t, k] : lines_) n += (t == text && k == kind) ? 1 : 0;
      return n >= count;
    });
  }
  void Clear() {
    std::lock_guard<std::mutex> guard(mutex_);
    lines_.clear();
  }

 private:
  mutable std::mutex mutex_;
  mutable std::condition_variable added_;
  std::vector<std::pair<std::string, int>> lines_;
};

}  // namespace vistrel::testing

#pragma once
// Collects the lines a module gives its log callback, from any thread.
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "core/base/LogCallback.h"

namespace vistrel::testing {

class LogSink {
 public:
  TCameraLogCallback Callback() {
    return [this](TCommonCamera*, const std::string& text, int kind) {
      std::lock_guard<std::mutex> guard(mutex_);
      lines_.emplace_back(text, kind);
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
  void Clear() {
    std::lock_guard<std::mutex> guard(mutex_);
    lines_.clear();
  }

 private:
  mutable std::mutex mutex_;
  std::vector<std::pair<std::string, int>> lines_;
};

}  // namespace vistrel::testing

#pragma once
// Collects what the platform layer logs during a test, and restores stderr after.
#include <mutex>
#include <string>
#include <vector>

#include "core/platform/PlatformLog.h"

namespace vistrel::testing {

class LogCapture {
 public:
  LogCapture() {
    SetPlatformLogger([this](const std::string& line) {
      std::lock_guard<std::mutex> lock(mutex_);
      lines_.push_back(line);
    });
  }
  ~LogCapture() { SetPlatformLogger(nullptr); }
  std::vector<std::string> Lines() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return lines_;
  }

 private:
  mutable std::mutex mutex_;
  std::vector<std::string> lines_;
};

}  // namespace vistrel::testing

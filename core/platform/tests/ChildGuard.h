#pragma once
// Kills a child process that a failing test left running.
#include <signal.h>

#include "core/platform/Process.h"

namespace vistrel::testing {

class ChildGuard {
 public:
  explicit ChildGuard(pid_t pid) : pid_(pid) {}
  ~ChildGuard() {
    if (pid_ > 0 && ProcessExists(pid_)) {
      kill(pid_, SIGKILL);
      WaitProcess(pid_, 5000);
    }
  }
  ChildGuard(const ChildGuard&) = delete;
  ChildGuard& operator=(const ChildGuard&) = delete;

 private:
  pid_t pid_;
};

}  // namespace vistrel::testing

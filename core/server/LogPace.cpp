/*
 * Paces a log line under a mutex: held calls leave lastMs_ alone, so a steady flood still yields a
 * line once intervalMs_ has passed.
 */
#include "core/server/LogPace.h"

namespace vistrel {

std::string TLogPace::Next(int64_t nowMs, const std::string& text, const std::string& what) {
  std::lock_guard<std::mutex> g(mutex_);
  if (any_ && nowMs - lastMs_ < intervalMs_) {
    ++held_;
    return {};
  }
  std::string line = text;
  if (held_ > 0) line += " (" + std::to_string(held_) + " more " + what + " not logged)";
  any_ = true;
  lastMs_ = nowMs;
  held_ = 0;
  return line;
}

}  // namespace vistrel

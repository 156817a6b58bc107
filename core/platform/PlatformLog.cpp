#include "core/platform/PlatformLog.h"

#include <cstdio>
#include <exception>
#include <memory>
#include <mutex>

namespace vistrel {

namespace {
std::mutex& LoggerMutex() {
  static std::mutex m;
  return m;
}
std::shared_ptr<PlatformLogger>& LoggerSlot() {
  static std::shared_ptr<PlatformLogger> slot;
  return slot;
}
}  // namespace

void SetPlatformLogger(PlatformLogger logger) {
  auto next = logger ? std::make_shared<PlatformLogger>(std::move(logger)) : nullptr;
  std::lock_guard<std::mutex> lock(LoggerMutex());
  LoggerSlot() = std::move(next);
}

void PlatformLog(const std::string& line) {
  std::shared_ptr<PlatformLogger> sink;
  {
    std::lock_guard<std::mutex> lock(LoggerMutex());
    sink = LoggerSlot();
  }
  // The sink is called outside the lock: it may log again or take its own locks.
  if (sink) {
    try {
      (*sink)(line);
      return;
    } catch (...) {
    }
  }
  std::fprintf(stderr, "%s\n", line.c_str());
}

void RunLoggingErrors(const std::string& operation, const std::function<void()>& body) {
  try {
    body();
  } catch (const std::exception& e) {
    PlatformLog(operation + ": " + e.what());
  } catch (...) {
    PlatformLog(operation + ": unknown error");
  }
}

}  // namespace vistrel

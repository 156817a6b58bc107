/*
 * Carries log lines and errors from code that has nobody to throw to. An error goes to the hook,
 * and becomes a log line when no hook is set or the hook throws; a log line goes to the sink and
 * falls back to stderr in the same way. Both slots share one mutex.
 */
#include "core/platform/PlatformLog.h"

#include <cstdio>
#include <exception>
#include <memory>
#include <mutex>

namespace vistrel {

namespace {
// Function-local statics are built on first use, so code that logs from a static initialiser finds
// them ready.
std::mutex& LoggerMutex() {
  static std::mutex m;
  return m;
}
std::shared_ptr<PlatformLogger>& LoggerSlot() {
  static std::shared_ptr<PlatformLogger> slot;
  return slot;
}
std::shared_ptr<PlatformErrorHook>& HookSlot() {
  static std::shared_ptr<PlatformErrorHook> slot;
  return slot;
}

void WriteLine(const std::string& line) {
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

}  // namespace

void SetPlatformLogger(PlatformLogger logger) {
  // An empty function becomes a null pointer, which is what the readers of the slot test for.
  auto next = logger ? std::make_shared<PlatformLogger>(std::move(logger)) : nullptr;
  std::lock_guard<std::mutex> lock(LoggerMutex());
  LoggerSlot() = std::move(next);
}

void PlatformLog(const std::string& line) { WriteLine(line); }

void SetPlatformErrorHook(PlatformErrorHook hook) {
  auto next = hook ? std::make_shared<PlatformErrorHook>(std::move(hook)) : nullptr;
  std::lock_guard<std::mutex> lock(LoggerMutex());
  HookSlot() = std::move(next);
}

void PlatformError(TErrorSender sender, const std::string& line) {
  std::shared_ptr<PlatformErrorHook> hook;
  {
    std::lock_guard<std::mutex> lock(LoggerMutex());
    // The copied pointer keeps the hook alive during the call, even if another thread replaces it
    // meanwhile.
    hook = HookSlot();
  }
  if (hook) {
    try {
      (*hook)(sender, line);
      return;
    } catch (...) {
    }
  }
  WriteLine(line);
}

void RunLoggingErrors(const std::string& operation, const std::function<void()>& body) {
  try {
    body();
  } catch (const std::exception& e) {
    PlatformError(TErrorSender::Program, operation + ": " + e.what());
  } catch (...) {
    PlatformError(TErrorSender::Program, operation + ": unknown error");
  }
}

}  // namespace vistrel

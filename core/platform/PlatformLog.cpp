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

// The message loop reports the error of a handler as "Message 0x<number>: <message>",
// or "Timer <id>: <message>" for a timer.
bool IsHandlerErrorLine(const std::string& line) {
  if (line.rfind("Message 0x", 0) == 0) return true;
  if (line.rfind("Timer ", 0) != 0) return false;
  size_t i = 6;
  while (i < line.size() && line[i] >= '0' && line[i] <= '9') ++i;
  return i > 6 && line.compare(i, 2, ": ") == 0;
}
}  // namespace

void SetPlatformLogger(PlatformLogger logger) {
  auto next = logger ? std::make_shared<PlatformLogger>(std::move(logger)) : nullptr;
  std::lock_guard<std::mutex> lock(LoggerMutex());
  LoggerSlot() = std::move(next);
}

void PlatformLog(const std::string& line) {
  if (IsHandlerErrorLine(line)) {
    PlatformError(TErrorSender::Program, line);
    return;
  }
  WriteLine(line);
}

void SetPlatformErrorHook(PlatformErrorHook hook) {
  auto next = hook ? std::make_shared<PlatformErrorHook>(std::move(hook)) : nullptr;
  std::lock_guard<std::mutex> lock(LoggerMutex());
  HookSlot() = std::move(next);
}

void PlatformError(TErrorSender sender, const std::string& line) {
  std::shared_ptr<PlatformErrorHook> hook;
  {
    std::lock_guard<std::mutex> lock(LoggerMutex());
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

// The helpers of Tools.h that stand on the platform layer's folders, processes and
// message loop.
#include <algorithm>
#include <cerrno>

#include "core/base/Tools.h"
#include "core/platform/Clock.h"
#include "core/platform/Errors.h"
#include "core/platform/Folders.h"
#include "core/platform/MessageLoop.h"
#include "core/platform/Process.h"
#include "core/platform/UniqueFd.h"

namespace vistrel {

namespace {
constexpr int kNoProcessFdSliceMs = 10;
}  // namespace

std::string GetTempDir() { return DataDir() + "/"; }

void RunProcess(const std::string& program, const std::vector<std::string>& args, bool wait, bool /*show*/,
                TProcessInformation& info, int* exitCode) {
  info = StartProcess(program, args);
  if (!wait) return;
  errno = 0;
  if (!WaitProcess(info.processId, INFINITE, exitCode)) throw EOSError(errno ? errno : ECHILD);
}

int WaitForHandleWithMessages(const TWaitHandle& handle, int timeoutMs) {
  if (!MessageLoop::IsMainThread()) return handle(timeoutMs < 0 ? INFINITE : timeoutMs) ? WAIT_OBJECT_0 : WAIT_TIMEOUT;
  return MessageLoop::Current().WaitWithMessages([&] { return handle(0); }, timeoutMs < 0 ? INFINITE : timeoutMs);
}

int WaitForHandleWithMessages(TEvent& event, int timeoutMs) {
  return WaitForHandleWithMessages([&event](int ms) { return event.Wait(ms); }, timeoutMs);
}

int WaitForHandleWithMessages(pid_t process, int timeoutMs) {
  if (!MessageLoop::IsMainThread()) return WaitProcess(process, timeoutMs) ? WAIT_OBJECT_0 : WAIT_TIMEOUT;
  // The process's end wakes the loop through its descriptor; a system without one
  // leaves only a look every few milliseconds.
  TUniqueFd ended(OpenProcessFd(process));
  MessageLoop& loop = MessageLoop::Current();
  const auto done = [process] { return WaitProcess(process, 0); };
  if (ended.Get() >= 0) return loop.WaitWithMessages(done, timeoutMs < 0 ? INFINITE : timeoutMs, WatchFd{ended.Get()});
  const int64_t deadline = timeoutMs < 0 ? -1 : MonotonicMs() + timeoutMs;
  for (;;) {
    const int left = deadline < 0 ? kNoProcessFdSliceMs
                                  : static_cast<int>(std::min<int64_t>(deadline - MonotonicMs(), kNoProcessFdSliceMs));
    const int result = loop.WaitWithMessages(done, std::max(left, 0));
    if (result != WAIT_TIMEOUT || (deadline >= 0 && MonotonicMs() >= deadline)) return result;
  }
}

bool ProcessMessagesSafe(const std::function<void(const std::exception&)>& onError) {
  if (!MessageLoop::IsMainThread()) return true;
  // Without a handler the loop logs a failing message handler itself, so nothing
  // crosses the message boundary; with one, the failure goes to it.
  if (!onError) return MessageLoop::Current().PumpMessages();
  return MessageLoop::Current().PumpMessages(onError);
}

void InitProcessMemoryInfo() {}

uint32_t GetProcessWorkingSet() { return GetResidentSetSize(); }

}  // namespace vistrel

// The helpers of Tools.h that stand on the platform layer's folders, processes and
// message loop.
#include <cerrno>

#include "core/base/Tools.h"
#include "core/platform/Errors.h"
#include "core/platform/Folders.h"
#include "core/platform/MessageLoop.h"

namespace vistrel {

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
  return WaitForHandleWithMessages([process](int ms) { return WaitProcess(process, ms); }, timeoutMs);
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

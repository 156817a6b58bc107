// The helpers of Tools.h that stand on the platform layer's folders, processes and
// message loop.
#include <cerrno>

#include "core/base/Tools.h"
#include "core/platform/Errors.h"
#include "core/platform/Folders.h"
#include "core/platform/MessageLoop.h"
#include "core/platform/Process.h"

namespace vistrel {

std::string GetTempDir() { return DataDir() + "/"; }

void RunProcess(const std::string& program, const std::vector<std::string>& args, bool wait, bool /*show*/,
                TProcessInformation& info, int* exitCode) {
  info = StartProcess(program, args);
  if (!wait) return;
  errno = 0;
  if (!WaitProcess(info.processId, INFINITE, exitCode)) throw EOSError(errno ? errno : ECHILD);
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

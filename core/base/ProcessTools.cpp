/*
 * Starts a child program and can block until it ends; the memory calls only forward or do nothing.
 */
#include "core/base/ProcessTools.h"

#include <cerrno>

#include "core/platform/Errors.h"
#include "core/platform/MessageLoop.h"

namespace vistrel {

void RunProcess(const std::string& program, const std::vector<std::string>& args, bool wait, bool /*show*/,
                TProcessInformation& info, int* exitCode) {
  info = StartProcess(program, args);
  if (!wait) return;
  // A failed wait that leaves errno at 0 is reported as ECHILD, not as an older error.
  errno = 0;
  if (!WaitProcess(info.processId, INFINITE, exitCode)) throw EOSError(errno ? errno : ECHILD);
}

void InitProcessMemoryInfo() {}

uint32_t GetProcessWorkingSet() { return GetResidentSetSize(); }

}  // namespace vistrel

#include "core/platform/ChildProcess.h"

#include <signal.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include "core/platform/Process.h"
#include "core/platform/UniqueFd.h"

namespace vistrel {

bool KillChildProcess(pid_t pid) {
  if (pid <= 0) return false;
  TUniqueFd pidfd(static_cast<int>(syscall(SYS_pidfd_open, pid, 0)));
  if (pidfd.Get() < 0) return false;
  // Asked after the pidfd is open: an unreaped child keeps its id, so when it is still
  // unreaped now the pidfd names it and no other process.
  if (!ProcessExists(pid)) return false;
  return syscall(SYS_pidfd_send_signal, pidfd.Get(), SIGKILL, nullptr, 0) == 0;
}

bool ProcessRunsProgram(pid_t pid, const std::string& programPath) {
  if (pid <= 0 || programPath.empty()) return false;
  struct stat running {
  }, program{};
  const std::string exe = "/proc/" + std::to_string(pid) + "/exe";
  if (stat(exe.c_str(), &running) != 0 || stat(programPath.c_str(), &program) != 0) return false;
  return running.st_dev == program.st_dev && running.st_ino == program.st_ino;
}

}  // namespace vistrel

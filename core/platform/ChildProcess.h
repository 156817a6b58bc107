#pragma once
// What a watchdog needs beyond starting and waiting: ending a child at once without
// ever signalling a process that got its id since, and telling which program a
// process of ours runs.
#include <sys/types.h>

#include <string>

namespace vistrel {

// Kills (SIGKILL) `pid`, which must be a child started with StartProcess. The signal
// goes through a pidfd opened while the child is known to be unreaped, so it reaches
// that child or nobody. False when the child had ended already (or is no child of ours).
bool KillChildProcess(pid_t pid);

// Does the process run the program file `programPath` (the same file: device and
// inode of /proc/<pid>/exe)? False when either cannot be looked at.
bool ProcessRunsProgram(pid_t pid, const std::string& programPath);

}  // namespace vistrel

#pragma once
// Processes: started with posix_spawn and an argument vector (never a shell), every
// descriptor close-on-exec; only our own children are signalled.
#include <sys/types.h>

#include <cstdint>
#include <string>
#include <vector>

namespace vistrel {

struct TProcessInformation {
  pid_t processId = 0;
};

// Starts program with args (argv[1..]); raises EOSError when it cannot start.
TProcessInformation StartProcess(const std::string& program, const std::vector<std::string>& args);
// Waits up to timeoutMs (-1 = no limit) for our child; true and its exit code when it
// ended (128 + the signal when a signal ended it). Another process can be waited for
// too; its exit code is unknown and reads -1.
bool WaitProcess(pid_t pid, int timeoutMs, int* exitCode = nullptr);
// A descriptor that becomes readable when the process ends (a pidfd), for waits that
// also serve messages; -1 when the system cannot give one. The caller closes it.
int OpenProcessFd(pid_t pid);
// Is the process alive (for our child: not yet reaped)?
bool ProcessExists(pid_t pid);
// SIGTERM, then SIGKILL after graceMs; reaps the child. Does nothing to a process that
// is not our running child: its id may by now belong to anyone.
void KillProcess(pid_t pid, int graceMs = 2000);
pid_t CurrentProcessId();
// A program name without "/" as exec finds it: the first executable regular file of
// that name in the folders of $PATH (default "/usr/local/bin:/usr/bin:/bin"). A
// name with "/", or one not found, comes back as it is.
std::string FindProgramInPath(const std::string& program);

// Resident set size from /proc/self/statm in bytes, saturated to 32 bits; 0 on failure.
uint32_t GetResidentSetSize();
// The same from the text of a statm file: its second number (pages) times the page size.
uint32_t ResidentBytesFromStatm(const std::string& statm, long pageSize);

}  // namespace vistrel

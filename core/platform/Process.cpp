#include "core/platform/Process.h"

#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <limits>
#include <mutex>
#include <thread>
#include <unordered_map>

#include "core/platform/Clock.h"
#include "core/platform/Errors.h"

extern char** environ;

namespace vistrel {

namespace {

// The children we started: only these are ever signalled, and their exit codes are
// kept after they are reaped so that a later wait still answers.
struct Child {
  bool reaped = false;
  int exitCode = 0;
};
std::mutex childMutex;
std::unordered_map<pid_t, Child> children;

int ExitCodeOf(int status) {
  if (WIFEXITED(status)) return WEXITSTATUS(status);
  if (WIFSIGNALED(status)) return 128 + WTERMSIG(status);  // as shells report it
  return -1;
}

// Under childMutex: reaps the child when it has ended. True when it is gone (now or before).
bool ReapLocked(pid_t pid, Child& child) {
  if (!child.reaped) {
    int status = 0;
    pid_t r = waitpid(pid, &status, WNOHANG);
    if (r == 0) return false;
    child.reaped = true;
    child.exitCode = r == pid ? ExitCodeOf(status) : -1;  // -1: reaped elsewhere
  }
  return true;
}

// Reaps our child when it has ended. True when it is gone (now or before).
bool TryReap(pid_t pid, int* exitCode) {
  std::lock_guard<std::mutex> lock(childMutex);
  auto it = children.find(pid);
  if (it == children.end() || !ReapLocked(pid, it->second)) return false;
  if (exitCode) *exitCode = it->second.exitCode;
  return true;
}

// Signals our child unless it has ended. The check and the signal are one step
// under the lock that every reap takes, so a wait on another thread cannot reap the
// child in between and leave its id free for some other process to get.
bool SignalOurRunningChild(pid_t pid, int signal) {
  std::lock_guard<std::mutex> lock(childMutex);
  auto it = children.find(pid);
  if (it == children.end() || ReapLocked(pid, it->second)) return false;
  kill(pid, signal);
  return true;
}

bool IsOurChild(pid_t pid) {
  std::lock_guard<std::mutex> lock(childMutex);
  return children.count(pid) != 0;
}

// For a process that is not our child. A pidfd tells an ended process (even one
// that is still a zombie of its parent) from a running one.
bool Ended(pid_t pid) {
  int pidfd = static_cast<int>(syscall(SYS_pidfd_open, pid, 0));
  if (pidfd < 0) return errno == ESRCH || (kill(pid, 0) != 0 && errno != EPERM);
  pollfd p{pidfd, POLLIN, 0};
  bool ended = poll(&p, 1, 0) == 1;
  close(pidfd);
  return ended;
}

}  // namespace

TProcessInformation StartProcess(const std::string& program, const std::vector<std::string>& args) {
  std::vector<char*> argv;
  argv.push_back(const_cast<char*>(program.c_str()));
  for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);

  // The child starts with every signal at its default and none blocked: our threads
  // block signals for the signal thread, and that must not be inherited.
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  sigset_t none, all;
  sigemptyset(&none);
  sigfillset(&all);
  posix_spawnattr_setsigmask(&attr, &none);
  posix_spawnattr_setsigdefault(&attr, &all);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);

  pid_t pid = 0;
  // Without a "/" the program is looked up in PATH (as exec does, no shell involved).
  int rc = program.find('/') == std::string::npos
               ? posix_spawnp(&pid, program.c_str(), nullptr, &attr, argv.data(), environ)
               : posix_spawn(&pid, program.c_str(), nullptr, &attr, argv.data(), environ);
  posix_spawnattr_destroy(&attr);
  if (rc != 0) throw EOSError(rc);
  {
    std::lock_guard<std::mutex> lock(childMutex);
    children[pid] = Child{};
  }
  return TProcessInformation{pid};
}

bool WaitProcess(pid_t pid, int timeoutMs, int* exitCode) {
  if (pid <= 0) return false;
  const int64_t deadline = timeoutMs < 0 ? std::numeric_limits<int64_t>::max() : MonotonicMs() + timeoutMs;
  const bool ours = IsOurChild(pid);
  // A pidfd becomes readable when the process ends, ours or not.
  int pidfd = static_cast<int>(syscall(SYS_pidfd_open, pid, 0));
  bool ended = false;
  for (;;) {
    if (ours ? TryReap(pid, exitCode) : Ended(pid)) {
      ended = true;
      break;
    }
    int64_t now = MonotonicMs();
    if (now >= deadline) break;
    int slice = static_cast<int>(std::min<int64_t>(deadline - now, pidfd >= 0 ? 1000 : 10));
    if (pidfd >= 0) {
      pollfd p{pidfd, POLLIN, 0};
      poll(&p, 1, slice);
    } else {
      std::this_thread::sleep_for(std::chrono::milliseconds(slice));
    }
  }
  if (pidfd >= 0) close(pidfd);
  if (ended && !ours && exitCode) *exitCode = -1;  // not our child: its exit code is not ours to know
  return ended;
}

int OpenProcessFd(pid_t pid) {
  if (pid <= 0) return -1;
  return static_cast<int>(syscall(SYS_pidfd_open, pid, 0));
}

bool ProcessExists(pid_t pid) {
  if (pid <= 0) return false;
  if (IsOurChild(pid)) return !TryReap(pid, nullptr);
  return !Ended(pid);
}

void KillProcess(pid_t pid, int graceMs) {
  // A process id that is not our running child may by now belong to anyone.
  if (!SignalOurRunningChild(pid, SIGTERM)) return;
  if (WaitProcess(pid, graceMs)) return;
  SignalOurRunningChild(pid, SIGKILL);
  WaitProcess(pid, -1);
}

pid_t CurrentProcessId() { return getpid(); }

std::string FindProgramInPath(const std::string& program) {
  if (program.empty() || program.find('/') != std::string::npos) return program;
  const char* env = std::getenv("PATH");
  const std::string path = env && *env ? env : "/usr/local/bin:/usr/bin:/bin";
  size_t start = 0;
  while (start <= path.size()) {
    size_t colon = path.find(':', start);
    if (colon == std::string::npos) colon = path.size();
    const std::string dir = path.substr(start, colon - start);
    start = colon + 1;
    if (dir.empty()) continue;
    std::string candidate = (dir.back() == '/' ? dir : dir + "/") + program;
    struct stat st {};
    if (stat(candidate.c_str(), &st) == 0 && S_ISREG(st.st_mode) && access(candidate.c_str(), X_OK) == 0)
      return candidate;
  }
  return program;
}

uint32_t ResidentBytesFromStatm(const std::string& statm, long pageSize) {
  unsigned long long size = 0, resident = 0;
  if (pageSize <= 0 || std::sscanf(statm.c_str(), "%llu %llu", &size, &resident) != 2) return 0;
  constexpr unsigned long long kMax = std::numeric_limits<uint32_t>::max();
  if (resident > kMax / static_cast<unsigned long long>(pageSize)) return static_cast<uint32_t>(kMax);
  return static_cast<uint32_t>(std::min(kMax, resident * static_cast<unsigned long long>(pageSize)));
}

uint32_t GetResidentSetSize() {
  FILE* f = std::fopen("/proc/self/statm", "re");
  if (!f) return 0;
  char buf[256];
  size_t n = std::fread(buf, 1, sizeof buf - 1, f);
  std::fclose(f);
  return ResidentBytesFromStatm(std::string(buf, n), sysconf(_SC_PAGESIZE));
}

}  // namespace vistrel

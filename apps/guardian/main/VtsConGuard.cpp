// vtsconguard: the console guardian. The console program hands over to it; it runs
// vtscon, keeps it alive and writes its log lines to standard output. It accepts any
// command line and ignores it.
#include <cstdio>
#include <mutex>
#include <string>

#include "apps/guardian/WdgMain.h"
#include "core/base/MessageWait.h"
#include "core/platform/ConsoleControl.h"
#include "core/platform/MessageLoop.h"

namespace {

using namespace vistrel;

Tdm_wdg_main* g_core = nullptr;
std::mutex g_coreMutex;

// Ctrl+C, Ctrl+Break, the console closed, shutdown: the watched program is asked to
// end (or ended when it is silent), then the guardian ends.
bool WdgConCtrlHandler(int event) {
  switch (event) {
    case CTRL_C_EVENT:
    case CTRL_BREAK_EVENT:
    case CTRL_CLOSE_EVENT:
    case CTRL_SHUTDOWN_EVENT: {
      std::lock_guard<std::mutex> guard(g_coreMutex);
      if (g_core) g_core->Stop();
      return true;
    }
    default:
      return false;
  }
}

void WdgConLogToConsole(const std::string& line) {
  const std::string out = line + "\n";
  // One call per line: lines of the worker thread never interleave with ours.
  std::fwrite(out.data(), 1, out.size(), stdout);
  std::fflush(stdout);
  ProcessMessagesSafe();
}

}  // namespace

int main() {
  try {
    MessageLoop::SetMainThread();
    Tdm_wdg_main core;
    {
      std::lock_guard<std::mutex> guard(g_coreMutex);
      g_core = &core;
    }
    bool ok = false;
    {
      // Before the guardian starts any thread, so that every thread leaves the
      // signals to the signal thread.
      TConsoleControl control(WdgConCtrlHandler);
      ok = core.Run("vtscon", WdgConLogToConsole);
    }
    {
      std::lock_guard<std::mutex> guard(g_coreMutex);
      g_core = nullptr;
    }
    return ok ? 0 : 1;
  } catch (...) {
    return 1;
  }
}

// vtsguard: the guardian with a tray icon and a log window. The main program hands
// over to it; it runs vistrel, keeps it alive and shows its log lines. It accepts any
// command line and ignores it.
#include <QApplication>
#include <cstdlib>
#include <memory>
#include <string>

#include "apps/guardian/WdgMain.h"
#include "apps/guardian/main/WdgFmMain.h"
#include "core/platform/MessageLoop.h"
#include "ui/QtMessageBridge.h"
#include "ui/UiProbe.h"

// The desktop libraries that Qt loads (D-Bus, fontconfig) keep caches for the life of
// the process, which LeakSanitizer reports in a sanitizer build.
// NOLINTNEXTLINE(bugprone-reserved-identifier): the sanitizer's own hook
extern "C" const char* __lsan_default_suppressions() { return "leak:libdbus-1.so\nleak:libfontconfig.so\n"; }

namespace {

using namespace vistrel;

// The guardian's waits can be shortened for the end-to-end tests, which cannot wait a
// minute for a silent program: "silence=<ms>,start=<ms>,pass=<ms>,show=<ms>,stop=<ms>,condemn=<ms>".
// Unset (as always outside the tests) the real values hold.
TWdgOptions OptionsFromEnvironment() {
  TWdgOptions options;
  const char* text = std::getenv("VISTREL_WDG_TIMINGS");
  if (!text) return options;
  std::string rest = text;
  while (!rest.empty()) {
    const size_t comma = rest.find(',');
    const std::string item = rest.substr(0, comma);
    rest = comma == std::string::npos ? std::string() : rest.substr(comma + 1);
    const size_t eq = item.find('=');
    if (eq == std::string::npos) continue;
    const std::string key = item.substr(0, eq);
    const int value = std::atoi(item.c_str() + eq + 1);
    if (value <= 0) continue;
    if (key == "silence") options.silenceLimitMs = value;
    if (key == "start") options.startSleepMs = value;
    if (key == "pass") options.passMs = value;
    if (key == "show") options.showLimitMs = value;
    if (key == "stop") options.stopWaitMs = value;
    if (key == "condemn") options.condemnSleepMs = value;
  }
  return options;
}

}  // namespace

int main(int argc, char** argv) {
  try {
    MessageLoop::SetMainThread();
    QApplication app(argc, argv);
    QApplication::setApplicationName("Vistrel Guardian");
    QApplication::setApplicationDisplayName("Vistrel Guardian");
    // The window only hides; the program lives as long as the guardian core.
    QApplication::setQuitOnLastWindowClosed(false);
    TQtMessageBridge bridge;
    Tdm_wdg_main core(OptionsFromEnvironment());
    bool ok = false;
    {
      Tfm_wdg_main form(core);
      form.AddTrayIcon();
      const std::unique_ptr<TUiProbe> probe = TUiProbe::FromEnvironment();
      // The program runs inside the core: its waits run the windows' events.
      ok = core.Run("vistrel", [&form](const std::string& line) { form.WdgLogToList(line); });
    }
    return ok ? 0 : 1;
  } catch (...) {
    return 1;
  }
}

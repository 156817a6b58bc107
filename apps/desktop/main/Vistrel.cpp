// vistrel: the main program with windows. It runs the server core like the console
// server and shows the video sources, the cameras' pictures and the log; its tray icon
// stays while the window is hidden.
#include <QApplication>
#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "apps/desktop/VistrelMain.h"
#include "core/platform/ConsoleControl.h"
#include "core/platform/MessageLoop.h"
#include "ui/UiProbe.h"

// The desktop libraries that Qt loads (D-Bus, fontconfig, the sound back-end) keep
// caches for the life of the process, which LeakSanitizer reports in a sanitizer build.
extern "C" const char* __lsan_default_suppressions() {
  return "leak:libdbus-1.so\nleak:libfontconfig.so\nleak:libpulse\nleak:libQt6Multimedia\nleak:libgst\n";
}

int main(int argc, char** argv) {
  using namespace vistrel;
  try {
    MessageLoop::SetMainThread();
    // Before any other thread starts, so that every thread inherits the blocked signals.
    TConsoleControl controlEvents(VistrelCtrlHandler);
    QApplication app(argc, argv);
    const std::vector<std::string> params(argv + 1, argv + argc);
    const std::unique_ptr<TUiProbe> probe = TUiProbe::FromEnvironment();
    try {
      return RunVistrel(params);
    } catch (const std::exception& e) {
      ShowStartupError(e.what());
      return 1;
    }
  } catch (const std::exception& e) {
    std::fprintf(stderr, "Vistrel: %s\n", e.what());
    return 1;
  }
}

// vtsviewer: the record viewer program.
#include <QApplication>
#include <memory>
#include <string>
#include <vector>

#include "apps/viewer/ViewerMain.h"
#include "core/platform/ConsoleControl.h"
#include "core/platform/MessageLoop.h"
#include "core/platform/NamedMutex.h"

// The desktop libraries that Qt loads (D-Bus, fontconfig) keep caches for the life of
// the process, which LeakSanitizer reports in a sanitizer build.
// NOLINTNEXTLINE(bugprone-reserved-identifier): the sanitizer's own hook
extern "C" const char* __lsan_default_suppressions() { return "leak:libdbus-1.so\nleak:libfontconfig.so\n"; }

// Under ThreadSanitizer the accesses made inside Qt (not instrumented, its
// synchronisation invisible) are left out, as in the window tests (ui/tests/QtTestMain.cpp).
// NOLINTNEXTLINE(bugprone-reserved-identifier): the sanitizer's own hook
extern "C" const char* __tsan_default_options() { return "ignore_noninstrumented_modules=1"; }

int main(int argc, char** argv) {
  try {
    vistrel::MessageLoop::SetMainThread();
    vistrel::MessageLoop& mainLoop = vistrel::MessageLoop::Current();
    // The end of the session and Ctrl+C end the viewer as closing its window does; the
    // signal thread is made before any other thread.
    const vistrel::TConsoleControl consoleControl([&mainLoop](int event) {
      if (event != vistrel::CTRL_C_EVENT && event != vistrel::CTRL_SHUTDOWN_EVENT) return false;
      vistrel::RequestViewerEnd(mainLoop);
      return true;
    });
    // A second viewer ends silently, before it needs a display.
    const std::unique_ptr<vistrel::TNamedMutex> instance = vistrel::TakeViewerInstance();
    if (!instance) return 0;
    QApplication app(argc, argv);
    QApplication::setApplicationName("Vistrel Viewer");
    QApplication::setApplicationDisplayName("Vistrel Viewer");
    std::vector<std::string> arguments(argv + 1, argv + argc);
    return vistrel::RunVtsViewer(arguments);
  } catch (...) {
    return 1;
  }
}

// vtsviewer: the record viewer program.
#include <QApplication>
#include <memory>
#include <string>
#include <vector>

#include "apps/viewer/ViewerMain.h"
#include "core/platform/MessageLoop.h"
#include "core/platform/NamedMutex.h"

// The desktop libraries that Qt loads (D-Bus, fontconfig) keep caches for the life of
// the process, which LeakSanitizer reports in a sanitizer build.
// NOLINTNEXTLINE(bugprone-reserved-identifier): the sanitizer's own hook
extern "C" const char* __lsan_default_suppressions() { return "leak:libdbus-1.so\nleak:libfontconfig.so\n"; }

int main(int argc, char** argv) {
  try {
    vistrel::MessageLoop::SetMainThread();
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

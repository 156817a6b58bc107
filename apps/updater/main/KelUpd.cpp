// kelupd: the updater. A program that wants to be updated (the camera server) placed
// signed update packages in a folder, started kelupd with six arguments and ended:
//   kelupd "<program file>" "<package folder>" <object name> <language> <UCL1|UCL2|UCL3> <package id>
// kelupd waits until the program has gone, installs the first suitable package,
// keeps the old file as "<program>.old" and starts the program again.
#include <QApplication>
#include <memory>
#include <string>
#include <vector>

#include "apps/updater/UpdInstall.h"
#include "apps/updater/main/UpdFmMain.h"
#include "core/platform/MessageLoop.h"
#include "core/platform/PlatformLog.h"
#include "ui/DialogLook.h"
#include "ui/QtMessageBridge.h"
#include "ui/UiProbe.h"

// The desktop libraries that Qt loads (D-Bus, fontconfig) keep caches for the life of
// the process, which LeakSanitizer reports in a sanitizer build.
// NOLINTNEXTLINE(bugprone-reserved-identifier): the sanitizer's own hook
extern "C" const char* __lsan_default_suppressions() { return "leak:libdbus-1.so\nleak:libfontconfig.so\n"; }

int main(int argc, char** argv) {
  using namespace vistrel;
  try {
    MessageLoop::SetMainThread();
    QApplication app(argc, argv);
    QApplication::setApplicationName("kelupd");
    QApplication::setQuitOnLastWindowClosed(false);
    TQtMessageBridge bridge;
    Tdm_update_lang texts(0);
    Tdm_UpdVersionManager manager;
    manager.SetClientInfo(&texts, "");
    const std::vector<std::string> args(argv + 1, argv + argc);
    Tfm_main form;
    const std::unique_ptr<TUiProbe> probe = TUiProbe::FromEnvironment();
    CenterOnScreen(form);
    form.show();
    int code = 0;
    try {
      manager.Install(
          args, [&form](const std::string& caption) { form.setWindowTitle(QString::fromStdString(caption)); }, nullptr,
          [&form](const std::string& text, int64_t value) { form.Progress(text, value); });
    } catch (const std::exception& e) {
      PlatformLog(std::string("kelupd: ") + e.what());
      form.hide();
      ShowUpdateMessage(manager.GetText(utServiceMessage), e.what(), 0);
      code = 1;
    }
    form.hide();
    return code;
  } catch (const std::exception& e) {
    PlatformLog(std::string("kelupd: ") + e.what());
    return 1;
  }
}

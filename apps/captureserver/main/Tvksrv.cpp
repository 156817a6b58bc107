// tvksrv: the network camera server. It captures from one local video device and
// serves its newest picture to surveillance installations over the packet protocol
// (port 5431 unless the options say otherwise). It lives in the tray; its window
// shows the preview, the state, the connected client and the events.
#include <QApplication>
#include <QPointer>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>

#include "apps/captureserver/TvkDialogs.h"
#include "apps/captureserver/TvkFmMain.h"
#include "apps/captureserver/TvkOptions.h"
#include "core/base/DateUtils.h"
#include "core/base/QvLang.h"
#include "core/platform/CaptionReply.h"
#include "core/platform/ConsoleControl.h"
#include "core/platform/Folders.h"
#include "core/platform/InstanceRequest.h"
#include "core/platform/MessageLoop.h"
#include "core/platform/NamedMutex.h"
#include "ui/ProgramMessage.h"
#include "ui/ProgressDialog.h"
#include "ui/QtMessageBridge.h"
#include "ui/UiProbe.h"

// The desktop libraries that Qt loads (D-Bus, fontconfig) keep caches for the life of
// the process, which LeakSanitizer reports in a sanitizer build. The name is the one
// the sanitizer's runtime looks for.
extern "C" const char* __lsan_default_suppressions() {  // NOLINT(bugprone-reserved-identifier)
  return "leak:libdbus-1.so\nleak:libfontconfig.so\n";
}

namespace {

using namespace vistrel;

constexpr char kInstanceMutex[] = "TVKSRVINSTMTX";
constexpr char kInstanceRequests[] = "TVKSRVINSTSBUFF";

// Set while the application exists: a signal then closes the window on its thread.
std::atomic<bool> g_appReady{false};
QPointer<Tfm_tvksrv_main> g_form;
// A signal asked the program to end: set on the window's thread, where every step of
// the start looks at it after a modal window.
bool g_signalled = false;

// A signal's end: the window closes as the session's end closes it (serving stopped,
// clients told), and every Qt loop ends, a modal window's included.
void EndOnSignal() {
  g_signalled = true;
  if (g_form) g_form->EndBySignal();
  QCoreApplication::exit(0);
}

}  // namespace

int main(int argc, char** argv) {
  // Outside the try: an error of the start is shown while the application still exists.
  std::unique_ptr<QApplication> app;
  std::unique_ptr<TUiProbe> probe;
  try {
    MessageLoop::SetMainThread();
    // The end of the session (SIGTERM) and Ctrl+C end the program as closing its
    // window does: serving stopped, clients told. Made before any other thread.
    TConsoleControl consoleControl([](int) {
      if (!g_appReady) return false;
      QMetaObject::invokeMethod(
          qApp, [] { EndOnSignal(); }, Qt::QueuedConnection);
      return true;
    });
    bool alreadyRunning = false;
    const std::unique_ptr<TNamedMutex> instance = TNamedMutex::Create(kInstanceMutex, alreadyRunning);
    if (alreadyRunning) {
      // The running one shows its window (after its password) and this one ends,
      // before it needs a display of its own.
      SendInstanceRequest(kInstanceRequests, TInstanceRequest::Show);
      return 0;
    }
    app = std::make_unique<QApplication>(argc, argv);
    g_appReady = true;
    // Signals go to the application only while it exists, whichever way main ends.
    struct TAppReadyEnd {
      ~TAppReadyEnd() { g_appReady = false; }
    } appReadyEnd;
    QApplication::setApplicationName("Tarvik Server");
    QApplication::setApplicationDisplayName("Tarvik Server");
    // The window only hides; the program ends from its menu or when the window closes.
    QApplication::setQuitOnLastWindowClosed(false);
    TQtMessageBridge bridge;
    // The probe of the end-to-end tests sees the windows of the start too.
    probe = TUiProbe::FromEnvironment();

    Tfm_tvksrv_main::TSetup setup;
    setup.ProgramPath = ProgramPath();
    // The service listens on every address; tests keep it to loopback.
    if (const char* bind = std::getenv("VISTREL_TVKSRV_BIND")) setup.Limits.BindAddress = bind;
    Tfm_tvksrv_main form(std::move(setup));
    g_form = &form;
    TInstanceRequestServer requests(kInstanceRequests, [&form](TInstanceRequest request) {
      if (request == TInstanceRequest::Caption) return form.windowTitle().toStdString();
      form.ShowFromInstanceRequest();
      return std::string();
    });
    if (argc > 1 && IsCaptionRequest(argv[1])) {
      // Asked for the main window's caption (by the updater): answered, and the program
      // ends without serving.
      SendCaptionReply(argc > 2 ? argv[2] : "", kTvkCaptionReplyCode, form.windowTitle().toStdString());
      return 0;
    }

    std::string error;
    if (!form.CreateDeviceManager(error)) {
      ShowProgramMessage(error);
      return 1;
    }
    // The language: asked for at the first start, then kept in the options.
    TTvkOptionValues values = form.Options().Load();
    if (!values.HasLanguage) {
      int32_t language = qvlCzech;
      if (SelectTvkLanguage(language)) {
        form.Options().SaveLanguage(language);
        values.Language = language;
      }
      if (g_signalled) return 0;
    }
    LangManager().SetLanguage(values.Language == qvlEnglish ? qvlEnglish : qvlCzech);

    form.AddTrayIcon();
    form.PostEvent(form.Text(13) + " " + FormatDateTime("dd.mm.yyyy hh:nn:ss", Now()));
    form.ReportReplacedValues(values);
    if (values.AutoScan) {
      try {
        form.StartStopServing();
      } catch (const std::exception& e) {
        ShowProgramMessage(e.what(), &form);
      }
    }
    // A signal during a modal window of the start ended that window's loop only.
    if (g_signalled) return 0;
    const int code = bridge.Exec();
    FreeProgressDialog();
    return code;
  } catch (const std::exception& e) {
    if (app) {
      ShowProgramMessage(e.what());
    } else {
      std::fprintf(stderr, "tvksrv: %s\n", e.what());
    }
    return 1;
  }
}

#include "apps/desktop/VistrelMain.h"

#include <QApplication>
#include <QPainter>
#include <QScreen>
#include <QSplashScreen>
#include <cstdio>
#include <filesystem>
#include <mutex>

#include "apps/desktop/FullScreen.h"
#include "core/base/FileTools.h"
#include "core/base/StringTools.h"
#include "core/platform/CaptionReply.h"
#include "core/platform/ConsoleControl.h"
#include "core/platform/CopyData.h"
#include "core/platform/Folders.h"
#include "core/platform/InstanceRequest.h"
#include "core/platform/MessageLoop.h"
#include "core/platform/NamedMutex.h"
#include "core/platform/Process.h"
#include "ui/FormLanguage.h"
#include "ui/QtMessageBridge.h"

namespace vistrel {

namespace {

// The main window's message target for the signal handler; 0 while there is none.
std::mutex g_ctrlLock;
HWND g_window = 0;
TExitState g_pendingEnd = esRunning;

void SetEndTarget(HWND window) {
  std::lock_guard<std::mutex> guard(g_ctrlLock);
  g_window = window;
  if (window != 0 && g_pendingEnd != esRunning) {
    PostMessage(window, WM_VCAM_ENDPROGRAM, g_pendingEnd);
    g_pendingEnd = esRunning;
  }
}

// The splash: the program's name on a calm gradient, 430 x 301.
QPixmap SplashPicture() {
  QPixmap pixmap(430, 301);
  QPainter p(&pixmap);
  QLinearGradient gradient(0, 0, 0, 301);
  gradient.setColorAt(0, QColor(235, 240, 250));
  gradient.setColorAt(1, QColor(150, 180, 225));
  p.fillRect(pixmap.rect(), gradient);
  p.setPen(QColor(0, 0, 128));
  QFont font = p.font();
  font.setPixelSize(44);
  font.setBold(true);
  p.setFont(font);
  p.drawText(pixmap.rect().adjusted(0, 0, 0, -40), Qt::AlignCenter, "Vistrel");
  font.setPixelSize(14);
  font.setBold(false);
  p.setFont(font);
  p.drawText(pixmap.rect().adjusted(0, 70, 0, 0), Qt::AlignCenter, QString::fromUtf8("Kamerový dohled"));
  p.setPen(QColor(60, 90, 150));
  p.drawRect(pixmap.rect().adjusted(0, 0, -1, -1));
  return pixmap;
}

bool IsGuardianRunning() { return TNamedMutex::Exists(kVistrelGuardianMutex); }

}  // namespace

bool ShouldHandOverToGuardian(const std::vector<std::string>& params, bool guardianRunning, bool guardianFileExists) {
  return params.empty() && !guardianRunning && guardianFileExists;
}

TStartShow StartShowMode(bool startInTray, bool trayAdded, bool startedFromGuardian) {
  if (!startInTray) return TStartShow::Shown;
  return trayAdded || startedFromGuardian ? TStartShow::Hidden : TStartShow::Minimised;
}

bool VistrelCtrlHandler(int event) {
  TExitState state;
  switch (event) {
    case CTRL_C_EVENT:
    case CTRL_BREAK_EVENT:
    case CTRL_CLOSE_EVENT:
      state = esEnded;
      break;
    case CTRL_SHUTDOWN_EVENT:
      state = esSessionEnd;
      break;
    default:
      return false;
  }
  std::lock_guard<std::mutex> guard(g_ctrlLock);
  if (g_window != 0) {
    PostMessage(g_window, WM_VCAM_ENDPROGRAM, state);
  } else if (g_pendingEnd == esRunning) {
    g_pendingEnd = state;
  }
  return true;
}

int RunVistrel(const std::vector<std::string>& params, TVistrelEnv env) {
  if (env.programDir.empty()) env.programDir = ProgramDir();
  QApplication::setApplicationName("Vistrel");
  QApplication::setApplicationDisplayName("Vistrel");
  // The window hides into the tray; the program ends only through its own ways.
  QApplication::setQuitOnLastWindowClosed(false);

  bool exists = false;
  std::unique_ptr<TNamedMutex> instance = TNamedMutex::Create(kVistrelInstanceMutex, exists);
  if (exists) {
    // The running instance shows itself (its login rules apply). A console server
    // holds the same lock but has no window to show.
    if (!SendInstanceRequest(kVistrelInstanceSocket, TInstanceRequest::Show)) {
      std::fputs("Vistrel: another server of this user runs and has no window to show\n", stderr);
    }
    return 0;
  }
  std::error_code error;
  if (ShouldHandOverToGuardian(params, IsGuardianRunning(),
                               std::filesystem::exists(JoinPath(env.programDir, kVistrelGuardianProgram), error))) {
    // The guardian tests the instance lock itself: it must be gone first.
    instance.reset();
    try {
      StartProcess(JoinPath(env.programDir, kVistrelGuardianProgram), {"/c"});
    } catch (const std::exception& e) {
      std::fprintf(stderr, "%s\n", e.what());
      return 1;
    }
    return 0;
  }

  int code = 0;
  {
    TQtMessageBridge bridge;
    Tfm_vcam_main window(env.windowEnv);
    std::unique_ptr<QSplashScreen> splash;
    if (env.splash) {
      splash = std::make_unique<QSplashScreen>(SplashPicture(), Qt::WindowStaysOnTopHint);
      splash->setObjectName("fm_vcam_intro");
      splash->show();
      ProcessMessages();
    }
    std::unique_ptr<TInstanceRequestServer> requests;
    try {
      requests = std::make_unique<TInstanceRequestServer>(kVistrelInstanceSocket, [&window](TInstanceRequest r) {
        if (r == TInstanceRequest::Caption) return StdStr(window.windowTitle());
        window.OnInstanceShowRequest();
        return std::string();
      });
    } catch (const std::exception& e) {
      // Optional: without it a second start only finds nothing to show.
      std::fprintf(stderr, "Vistrel: %s\n", e.what());
    }
    if (params.size() > 0 && IsCaptionRequest(params[0])) {
      ProcessMessages();
      SendCaptionReply(params.size() > 1 ? params[1] : std::string(), kCaptionReplyCode, StdStr(window.windowTitle()));
      ProcessMessages();
      window.SetTerminateFlag();
    }
    std::unique_ptr<Tdm_vcam_init> core;
    std::unique_ptr<Tfm_vts_fullscreen> fullScreen;
    if (!window.NoRun()) {
      ProcessMessages();
      TVcamInitEnv coreEnv = env.coreEnv;
      coreEnv.params = params;
      core = std::make_unique<Tdm_vcam_init>(std::move(coreEnv));
      window.StartCore(*core);
      SetEndTarget(window.Handle());
      const bool startHidden = core->Config()->ReadBool("RK_VTS_RMM", false);
      fullScreen = std::make_unique<Tfm_vts_fullscreen>();
      if (QScreen* screen = QGuiApplication::primaryScreen()) fullScreen->setGeometry(screen->geometry());
      window.SetFullScreenView(fullScreen.get());
      window.LoadState();
      window.AddTrayIcon();
      switch (StartShowMode(startHidden, window.TrayAdded(), core->StartedFromGuardian())) {
        case TStartShow::Shown:
          window.show();
          break;
        case TStartShow::Minimised:
          window.showMinimized();
          break;
        case TStartShow::Hidden:
          window.hide();  // the tray without a tray shows it: it goes back
          break;
      }
    }
    if (splash) splash->finish(&window);
    splash.reset();
    if (!window.NoRun()) {
      code = bridge.Exec();
      // However the loop ended (the core's own end included), the window's ending
      // runs once.
      window.EndProgram(esTerminated);
    }
    SetEndTarget(0);
    window.SetFullScreenView(nullptr);
    fullScreen.reset();
    requests.reset();
    window.ForgetCore();
    core.reset();
  }
  instance.reset();
  return code;
}

}  // namespace vistrel

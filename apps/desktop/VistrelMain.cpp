#include "apps/desktop/VistrelMain.h"

#include <QApplication>
#include <QPainter>
#include <QPointer>
#include <QScreen>
#include <QSplashScreen>
#include <QTimer>
#include <cstdio>
#include <filesystem>
#include <mutex>

#include "apps/desktop/FullScreen.h"
#include "apps/desktop/VcamFmAbout.h"
#include "apps/desktop/VcamFmConfig.h"
#include "apps/desktop/VcamFmEditvsource.h"
#include "apps/desktop/VcamFmLogview.h"
#include "apps/desktop/VcamFmRly.h"
#include "apps/desktop/VcamFmWizardNewvsource.h"
#include "apps/desktop/VtsFmCameraopts.h"
#include "apps/desktop/VtsFmKeyboard.h"
#include "apps/desktop/VtsFmNewcamwizard.h"
#include "apps/desktop/VtsFmSelectlang.h"
#include "core/base/FileTools.h"
#include "core/base/MachineInfo.h"
#include "core/base/StringTools.h"
#include "core/capture/VcamLog.h"
#include "core/capture/VideoSourceManager.h"
#include "core/media/Jpeg.h"
#include "core/platform/CaptionReply.h"
#include "core/platform/ConsoleControl.h"
#include "core/platform/CopyData.h"
#include "core/platform/Errors.h"
#include "core/platform/Folders.h"
#include "core/platform/InstanceRequest.h"
#include "core/platform/MessageLoop.h"
#include "core/platform/NamedMutex.h"
#include "core/platform/Process.h"
#include "ui/FormLanguage.h"
#include "ui/ProgramMessage.h"
#include "ui/QtMessageBridge.h"
#include "ui/RecordViewer.h"
#include "ui/VtsFmMotionSensitivity.h"
#include "ui/WindowFree.h"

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

// The windows that the main window's commands open on the running core: each exists at
// most once, and every one is gone before the core is freed.
class TVistrelWindows {
 public:
  explicit TVistrelWindows(std::string relayHost) : relayHost_(std::move(relayHost)) {
    // The motion dialog trains its own detector on the camera's pictures: it gets each
    // new one as the preview does.
    feeder_.setInterval(kMotionPictureMs);
    QObject::connect(&feeder_, &QTimer::timeout, [this] { FeedMotionDialog(); });
  }
  ~TVistrelWindows() { CloseAll(); }
  TVistrelWindows(const TVistrelWindows&) = delete;
  TVistrelWindows& operator=(const TVistrelWindows&) = delete;

  void SetCore(Tdm_vcam_init* core) {
    core_ = core;
    folders_ = {};
  }
  // The recorders and the event-log server take their folders once, as the core
  // starts: until the next start the windows name and read these.
  // The event log view is made here, with the main window, and stays hidden until
  // asked for.
  void CoreStarted(Tfm_vcam_main& window) {
    if (TVRavUvefig* config = core_ ? core_->Config() : nullptr)
      folders_ = {config->GetStorageDir2(), config->GetBackupDir2()};
    CreateLogView(window);
  }

  TVcamMainDialogHooks Hooks() {
    TVcamMainDialogHooks hooks;
    hooks.openConfig = [this](Tfm_vcam_main& window) { OpenConfig(window); };
    hooks.openMotionSensitivity = [this](Tfm_vcam_main& window, int32_t uix) { OpenMotionDialog(window, uix); };
    hooks.newCameraWizard = [this](Tfm_vcam_main& window) { OpenWizard(window); };
    hooks.showLog = [this](Tfm_vcam_main& window) { ShowLog(window); };
    hooks.newVideoSource = [this](Tfm_vcam_main& window) -> TVideoSourcePtr {
      TVideoSourceManager* sources = CoreRunning() ? core_->SourceManager() : nullptr;
      if (!sources) return nullptr;
      std::string error;
      // The core may have ended while the wizard was open: then nothing is made.
      TVideoSourcePtr source = RunNewVideoSourceWizard(
          *sources, &window, &error, [this](TVideoSourceManager& manager, int type, int model) -> TVideoSourcePtr {
            return CoreRunning() ? MakeNewVideoSource(manager, type, model) : nullptr;
          });
      if (!error.empty() && CoreRunning()) core_->LogMsg("New video source: " + error, claiWarning);
      return source;
    };
    hooks.editVideoSource = [this](Tfm_vcam_main& window, TVideoSource& source) {
      TVideoSourceManager* sources = CoreRunning() ? core_->SourceManager() : nullptr;
      return sources && EditVideoSource(*sources, source, &window);
    };
    hooks.editCameraOptions = [this](Tfm_vcam_main& window, int32_t uix) {
      TVideoSourceManager* sources = CoreRunning() ? core_->SourceManager() : nullptr;
      return sources && EditCameraOptions(*sources, uix, &window);
    };
    hooks.selectLanguage = [](Tfm_vcam_main& window, int32_t& languageId) {
      return SelectLanguage(languageId, &window);
    };
    hooks.relayAccount = [this](Tfm_vcam_main& window) {
      if (CoreRunning()) Keep(ShowRelayAccount(*core_, &window));
    };
    hooks.about = [this](Tfm_vcam_main& window) {
      if (CoreRunning()) Keep(ShowAbout(&window, core_->Config()));
    };
    hooks.showKeypad = [](Tfm_vcam_main& window, int32_t keypad) { ShowKeypad(keypad, &window); };
    hooks.foldersInUse = [this] { return folders_; };
    return hooks;
  }

  // Frees every window now, outside their handlers: the end of the program.
  void CloseAll() {
    feeder_.stop();
    delete NewCamWizard();
    delete motion_.data();
    delete log_.data();
    delete viewer_.data();
    for (const QPointer<QWidget>& w : kept_) delete w.data();
    kept_.clear();
  }

 private:
  static constexpr int kMotionPictureMs = 100;

  bool CoreRunning() const { return core_ && !core_->IsTerminating(); }
  // A window that frees itself when closed but reads the core while open: freed at the
  // end with the others, if still there.
  void Keep(QWidget* window) {
    std::erase_if(kept_, [](const QPointer<QWidget>& w) { return w.isNull(); });
    if (window) kept_.emplace_back(window);
  }

  void OpenConfig(Tfm_vcam_main& window) {
    if (!CoreRunning()) return;
    // The store reloads after the save and the core reconfigures its services from it.
    if (ExecuteConfigDialog(ConfigDialogEnvOf(*core_, relayHost_), &window)) {
      PostMessage(window.Handle(), WM_VCAM_THUMBREPAINT, 1);
      TVRavUvefig* config = core_->Config();
      if (config && std::make_pair(config->GetStorageDir2(), config->GetBackupDir2()) != folders_) {
        std::string text = window.Text(MAINTXT_RECORDFOLDERNEXTSTART) + "\n" + folders_.first;
        if (!folders_.second.empty() && folders_.second != folders_.first) text += "\n" + folders_.second;
        ShowProgramMessage(text, &window);
      }
    }
  }

  void OpenMotionDialog(Tfm_vcam_main& window, int32_t uix) {
    TVideoSourceManager* sources = CoreRunning() ? core_->SourceManager() : nullptr;
    if (!sources) return;
    if (!motion_) {
      TCameraStatusRec camera;
      try {
        sources->CameraInfoByUniix(uix, camera);
      } catch (const std::exception&) {
        camera.Valid = false;
      }
      if (!camera.Valid) {
        ShowProgramMessage(window.Text(MAINTXT_CAMERANOTFOUND), &window);
        return;
      }
      motion_ = new Tfm_vts_motionsensitivity(MotionDialogEnvOf(*sources));
      motion_->LoadCamera(uix, window.Handle());
      motion_->setWindowTitle(QString::fromStdString(window.Text(MAINTXT_MOTIONSETUP) + " " + camera.Name));
      window.RememberWindow(kVcamWindowMotionSensitivity, motion_);
      lastFrameTime_ = -1;
    }
    motion_->show();
    motion_->raise();
    motion_->activateWindow();
    feeder_.start();
    FeedMotionDialog();
  }

  void FeedMotionDialog() {
    TVideoSourceManager* sources = CoreRunning() ? core_->SourceManager() : nullptr;
    if (!motion_ || !sources) {
      feeder_.stop();
      return;
    }
    const int32_t uix = motion_->CameraUix();
    TMemoryStream frame;
    TCameraFrameInfo info;
    TPicture picture;
    try {
      if (!sources->CameraFrameByUniix(uix, frame, info) || frame.GetSize() <= 0) return;
      const int64_t stamp = static_cast<int64_t>(info.FrameTime * 86400000.0);
      if (stamp == lastFrameTime_) return;
      lastFrameTime_ = stamp;
      DecodeJpeg(frame.Memory(), static_cast<size_t>(frame.GetSize()), picture);
    } catch (const std::exception&) {
      return;  // the dialog keeps its last picture
    }
    motion_->OnPicture(uix, picture);
  }

  void OpenWizard(Tfm_vcam_main& window) {
    if (!CoreRunning()) return;
    TNewCamWizardEnv env;
    env.onConnectionChecked = [this](TCommonCamera* camera, const std::string& text, TCameraLogAdvancedInfo kind) {
      if (Tdm_vcam_log* log = core_ ? core_->LogModule() : nullptr) {
        log->AddLogMsg(text, camera ? camera->GetName() : std::string(), Now(), kind);
      }
    };
    env.editCameraOptions = [&window](int32_t uix) {
      const TVcamMainDialogHooks& hooks = VcamMainDialogHooks();
      return hooks.editCameraOptions && hooks.editCameraOptions(window, uix);
    };
    env.onCameraChanged = [&window](TVideoSource* source, int32_t kind, uint32_t uix) {
      window.OnCameraChanged(source, kind, uix);
    };
    env.openMotionSensitivity = [this, &window](int32_t uix) { OpenMotionDialog(window, uix); };
    OpenNewCamWizard(*core_, std::move(env));
  }

  void CreateLogView(Tfm_vcam_main& window) {
    Tdm_vcam_log* log = CoreRunning() ? core_->LogModule() : nullptr;
    if (!log || log_) return;
    TLogViewEnv env;
    env.folders = [this] { return folders_; };
    log_ = new Tfm_vcam_logview(log->VrmServer(), *core_->Config(), std::move(env));
    log_->OnOpenMotionDialog = [this, &window](const TCameraInfo& entry) {
      OpenMotionDialog(window, entry.GetCameraIndex());
    };
    log_->OnShowRecord = [this, &window](const TMotionLogInfo& entry, int directory) {
      ShowRecord(window, entry, directory);
    };
    log_->MainClosing = [&window] { return window.Closing(); };
    window.RememberWindow(kVcamWindowLogView, log_);
  }

  // Hidden, the view let go of its events: it shows an empty list until the user
  // queries an hour (the newest events are one click away).
  void ShowLog(Tfm_vcam_main& window) {
    CreateLogView(window);
    if (!log_) return;
    log_->show();
    log_->raise();
    log_->activateWindow();
  }

  // The record of a motion entry in the record viewer window, at the entry's moment.
  void ShowRecord(Tfm_vcam_main& window, const TMotionLogInfo& entry, int directory) {
    Tdm_vcam_log* log = CoreRunning() ? core_->LogModule() : nullptr;
    if (!log) return;
    // The file being written is closed first, so that the viewer finds it whole.
    log->CloseRecordFiles();
    const int mode = directory == 1 ? vsmFolderB : vsmFolderA;
    const TViewerModule::TMessageCallback message = [this](const std::string& text, TCameraLogAdvancedInfo kind) {
      if (core_) core_->LogMsg(text, kind);
    };
    if (!viewer_) {
      TViewerWindowOptions options;
      TVRavUvefig* config = core_->Config();
      options.folders = [this] { return folders_; };
      options.logError = [this](const std::string& text) {
        if (core_) core_->LogMsg(text, claiException);
      };
      options.version = GetProgramVersion();
      viewer_ = new Tfm_vts_viewer(std::move(options));
      window.RememberWindow(kVcamWindowRecordViewer, viewer_);
      viewer_->show();
      viewer_->OpenRecords(window.Handle(), mode, config->ReadScrambled("RK_VTS_FSPS"), message, true);
    }
    viewer_->OpenRecordAt(mode, entry.GetPictureName(),
                          entry.GetCameraName() + "-" + std::to_string(entry.GetCameraIndex()), entry.GetTime());
    viewer_->raise();
    viewer_->activateWindow();
  }

  const std::string relayHost_;
  Tdm_vcam_init* core_ = nullptr;
  QTimer feeder_;
  int64_t lastFrameTime_ = -1;
  QPointer<Tfm_vts_motionsensitivity> motion_;
  QPointer<Tfm_vcam_logview> log_;
  QPointer<Tfm_vts_viewer> viewer_;
  std::vector<QPointer<QWidget>> kept_;
  std::pair<std::string, std::string> folders_;
};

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

void ShowStartupError(const std::string& text) {
  std::fprintf(stderr, "Vistrel: %s\n", text.c_str());
  // The desktop user sees it too; nothing shows where nobody could close it.
  const QString platform = QGuiApplication::platformName();
  if (QApplication::instance() && platform != "offscreen" && platform != "minimal") ShowProgramMessage(text);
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
    // The running instance shows itself (its login rules apply): this start waits
    // until it has, however long its login dialog stays open; an instance that ends
    // meanwhile closes the connection, which ends the wait. A console server holds the
    // same lock but has no socket to answer on.
    if (!SendInstanceRequest(kVistrelInstanceSocket, TInstanceRequest::Show, nullptr, -1)) {
      std::fputs("Vistrel: another server of this user runs and has no window to show\n", stderr);
    }
    return 0;
  }
  std::error_code error;
  if (ShouldHandOverToGuardian(params, IsGuardianRunning(),
                               std::filesystem::exists(JoinPath(env.programDir, kVistrelGuardianProgram), error))) {
    // The guardian tests the instance lock itself: it must be gone first.
    instance.reset();
    // A guardian that cannot be started is an error of the start-up (the caller shows
    // it); the program does not run unguarded instead.
    const std::string guardian = JoinPath(env.programDir, kVistrelGuardianProgram);
    try {
      StartProcess(guardian, {"/c"});
    } catch (const std::exception& e) {
      throw Exception(guardian + ": " + e.what());
    }
    return 0;
  }

  int code = 0;
  {
    TQtMessageBridge bridge;
    // The hooks are read when the window makes its commands.
    TVistrelWindows windows(env.coreEnv.defaultRelayHost);
    SetVcamMainDialogHooks(windows.Hooks());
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
      windows.SetCore(core.get());
      window.StartCore(*core);
      windows.CoreStarted(window);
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
    windows.CloseAll();
    windows.SetCore(nullptr);
    window.ForgetCore();
    core.reset();
    SetVcamMainDialogHooks({});
  }
  instance.reset();
  return code;
}

}  // namespace vistrel

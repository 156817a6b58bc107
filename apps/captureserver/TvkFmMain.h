#pragma once
// The camera server's main window: the preview of the newest picture, the capture
// state and rate, the connected client, the toolbar, the event lines and the tray
// icon. It owns the device manager and the serving core; the core's calls from the
// connection threads and the capture thread are posted to the window's thread, which
// alone changes what the window shows.
#include <QWidget>
#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "apps/captureserver/TvkMainLogic.h"
#include "apps/captureserver/TvkOptions.h"
#include "apps/captureserver/TvkServer.h"
#include "core/capture/VideoDeviceManager.h"

class QLabel;
class QListWidget;
class QMenu;
class QTimer;
class QToolButton;
class QAction;

namespace vistrel {

class TQtFormLanguage;
class TTrayIcon;

class Tfm_tvksrv_main : public QWidget, public ITvkServerHost {
  Q_OBJECT

 public:
  // 0 running, 1 closing by the session's end or a close, 2 ended from the menu,
  // 3 the session asks whether it may end, 4 the application terminates.
  enum TEndState : uint8_t { esRunning = 0, esClosing = 1, esMenu = 2, esSessionQuery = 3, esTerminating = 4 };

  struct TSetup {
    std::string OptionsFile = TTvkOptions::DefaultFileName();
    std::string ProgramPath;
    // The capture backends (the machine's by default).
    std::vector<std::shared_ptr<TCaptureBackend>> Backends = DefaultCaptureBackends();
    const Clock* ActivityClock = &RealClock();
    TTvkServerLimits Limits;
    // The private data folder: the error file, the updater and the update packages
    // (the program's data folder when empty).
    std::string DataFolder;
    // Tests: what starting the updater does instead of starting it (program, arguments).
    std::function<void(const std::string&, const std::vector<std::string>&)> StartUpdater;
    // Tests: whether a tray icon stands for the window (else: whether one was added).
    std::function<bool()> HasTray;
  };

  explicit Tfm_tvksrv_main(TSetup setup, QWidget* parent = nullptr);
  ~Tfm_tvksrv_main() override;

  // The device manager; false (with the error text) when it cannot be made.
  bool CreateDeviceManager(std::string& error);
  void AddTrayIcon();

  // Toggles serving, or only stops it when stopRequest. A failed start shows the
  // stopped texts and raises the composed message unless quiet.
  void StartStopServing(bool stopRequest = false, bool quiet = false);
  bool Serving() const { return !currentDevice_.empty(); }

  // ITvkServerHost (any thread).
  std::string Text(int number) override;
  void PostEvent(const std::string& text) override;
  void ShowClient(const std::string& address) override;

  // The commands of the toolbar and the tray menu.
  void ToggleVisible();
  void ShowOptions();
  void ShowEvents();
  void EndProgram();
  void OpenDownloadPage();
  // Stops serving and installs a newer version when the maker's server has one and the
  // user confirms it: the updater is started and the window closes, so that the
  // updater can replace the program. Otherwise serving resumes as it was.
  void InstallUpdate();
  // The end of the program asked by a signal (the session ends): no questions.
  void EndBySignal();

  // The error file and its reports to the maker.
  std::string DataFolder() const;
  std::string ErrorFileName() const;
  // "Exception: " + text into the event lines and the error file; the error flag.
  void WriteErrorLog(const std::string& text);
  void HandleException(const std::exception& e) { WriteErrorLog(e.what()); }
  bool ErrorFlag() const { return errorFlag_; }
  // Sends the error file to the maker's report script; the flag clears when it went whole.
  void SendErrorReports();
  // True when the window is visible, no password is set or the login confirms it.
  bool AskPassword();
  // Asked by a second start of the program: show the window after the password.
  void ShowFromInstanceRequest();
  // Hides the window when it was left alone long enough (the timer's check), but only
  // where a tray icon leads back to it.
  void CheckIdleHide();
  bool HasTray() const;
  // One event line for each stored value that could not be used (the file, the key,
  // the stored value and the one used instead).
  void ReportReplacedValues(const TTvkOptionValues& values);
  void TouchActivity();

  TTvkServer& Server() { return *server_; }
  TVideoDeviceManager* DeviceManager() { return manager_.get(); }
  TTvkOptions& Options() { return options_; }
  const TTvkEventLines& EventLines() const { return events_; }
  TEndState EndState() const { return endState_; }
  void SetExitFlag() { exitFlag_ = true; }

 protected:
  void closeEvent(QCloseEvent* event) override;
  void showEvent(QShowEvent* event) override;

 private:
  void CreateControls();
  void AddEventLine(const std::string& text);
  void ShowStoppedText();
  void StartServing();
  void StopServing();
  void DrawPreview();
  void DeviceFrame(TVideoDevice* device);
  void ApplyLanguage();
  // The title and the state texts in the current language.
  void ShowLanguageTexts();

  TSetup setup_;
  TTvkOptions options_;
  std::unique_ptr<TTvkServer> server_;
  std::unique_ptr<TVideoDeviceManager> manager_;
  std::string currentDevice_;
  // Read by the capture thread: frames count only while serving.
  std::atomic<bool> capturing_{false};
  TTvkEventLines events_;
  TEndState endState_ = esRunning;
  bool ending_ = false;
  bool exitFlag_ = false;
  std::atomic<bool> errorFlag_{false};
  bool updateConfirmed_ = false;
  int64_t lastActivity_ = 0;
  std::atomic<bool> previewPending_{false};
  // The client shown ("" for none), for the texts of a new language.
  std::string shownClient_;
  int intervalMs_ = 0;

  QToolButton* ToolButton1 = nullptr;
  QToolButton* ToolButton2 = nullptr;
  QToolButton* ToolButton3 = nullptr;
  QToolButton* ToolButton4 = nullptr;
  QToolButton* ToolButton6 = nullptr;
  QToolButton* ToolButton5 = nullptr;
  QLabel* Image1 = nullptr;  // the preview
  QLabel* LabelState = nullptr;
  QLabel* LabelRate = nullptr;
  QLabel* LabelConnection = nullptr;
  QLabel* LabelAddress = nullptr;
  QLabel* Label5 = nullptr;
  QListWidget* ListBox1 = nullptr;
  QMenu* PopupMenu1 = nullptr;
  QTimer* Timer1 = nullptr;
  std::unique_ptr<TTrayIcon> tray_;
  std::unique_ptr<TQtFormLanguage> language_;
};

}  // namespace vistrel

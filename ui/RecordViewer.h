#pragma once
// The record viewer window: the record files of a folder (or of a server), the cameras
// of the chosen file, the picture with its time, the transport controls, the speed and
// position bars, stepping to the next motion, the camera's motion mask, export of the
// file and of the picture. The main program opens it for the record of an event; the
// viewer program is built around it. The player (TViewerModule, or TViewerRemoteModule
// for a server's records) runs its own thread and reaches the window only through the
// window's hidden message target (0x432 file list, 0x433 file list for a record,
// 0x434 command done).
#include <QImage>
#include <QWidget>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <utility>

#include "core/base/DateUtils.h"
#include "core/base/QvLangTable.h"
#include "core/platform/MessageLoop.h"
#include "core/records/ViewerModule.h"
#include "core/server/RemoteRecords.h"

class QLabel;
class QListWidget;
class QMenu;
class QSlider;
class QTimer;

namespace vistrel {

class TQtFormLanguage;
class TRwcClient;
class TVTSButton;

const TQvLangTable& vs_vts_lg_viewer();

// ---- the window's rules, without a screen --------------------------------------------

// Source modes.
enum TViewerSourceMode : int { vsmFolderA = 0, vsmFolderB = 1, vsmRemote = 2, vsmNone = 3 };

// The playback interval of a speed-bar position (1..980): 1000 - position ms.
int ViewerIntervalMs(int speedPosition);
// "0.00" of 1000 / interval with the locale's decimal separator, a blank and the unit.
std::string ViewerSpeedText(int intervalMs, const std::string& unit);

struct TViewerPictureRect {
  int Left = 0, Top = 1, Width = 0, Height = 0;
};
// The picture of w x h fitted into an area of areaW x areaH: at top 1, centred.
TViewerPictureRect FitViewerPicture(int w, int h, int areaW, int areaH);

// What the file list shows for an entry: in a folder its file date (when the file
// exists and the entry carries one), from a server the date and time in its name.
std::string ViewerFileEntryText(int mode, const std::string& folder, const TRecordFileItem& item);

// A name of a record file of the log ("*.jfw" while it was written) as the closed file.
std::string ViewerRecordFileName(const std::string& logFileName);

// What the hosting program supplies.
struct TViewerWindowOptions {
  // The viewer program's log (the main program writes none).
  std::function<void(const std::string& line)> writeLogLine;
  // Folder A and B (the record folders of the configuration); none: both empty.
  std::function<std::pair<std::string, std::string>()> folders;
  // Errors of the window's own handlers (main program: the core's log).
  std::function<void(const std::string& text)> logError;
  // The program's handler of those errors, given their own message (viewer program:
  // its log and a message to the user); playback errors only pause and reach neither.
  std::function<void(const std::string& message)> appException;
  std::string version;
  // Dialogs, replaced by the tests: a file to open, a file to save into ("" when
  // cancelled), a number asked for.
  std::function<std::string(const std::string& filter, const std::string& suggested)> openFileName;
  std::function<std::string(const std::string& filter, const std::string& suggested)> saveFileName;
  std::function<bool(const std::string& caption, const std::string& prompt, std::string& value)> inputQuery;
  // How long remote requests wait.
  TRemoteRecordTimeouts remoteTimeouts;
};

class Tfm_vts_viewer : public QWidget {
  Q_OBJECT

 public:
  explicit Tfm_vts_viewer(TViewerWindowOptions options = {}, QWidget* parent = nullptr);
  ~Tfm_vts_viewer() override;

  // Plays the records of a folder (modes 0, 1) with a new player.
  void OpenRecords(HWND owner, int sourceMode, const std::string& password, TViewerModule::TMessageCallback onMessage,
                   bool noListing);
  // Plays the records of the server that the launch argument names. An empty host
  // plays the local folders instead. A malformed argument raises its error.
  void OpenRemoteSource(HWND owner, bool noListing, const std::string& argument, const std::string& password,
                        TViewerModule::TMessageCallback onMessage);
  // Opens the record of a log entry: the closed file of that name in the mode's
  // folder, with the camera entry selected.
  void OpenRecordAt(int sourceMode, const std::string& recordFile, const std::string& camera, TDateTime time);
  void SetSourceMode(int mode);
  void ListRecords();
  // The player's message callback of the viewer program: a message box.
  void ShowErrorText(const std::string& text);
  // The server core's broadcast (main program): code 1, the cleaning of old files has
  // finished, lists the folder again; other codes change nothing.
  void OnRecordsChanged(int32_t code);
  // The first listing, 1000 ms after the window is shown.
  void StartListTimer();

  // ---- the controls' commands ----
  void Play(bool noStart = false);
  void PlayForward();
  void PlayBackward();
  void Pause();
  void StepForward();
  void StepBack();
  void GotoFirst();
  void GotoLast();
  void MotionStep();
  void SetSpeedPosition(int position);
  void SetPositionBar(int position);
  void SelectFile(int index);
  void SelectCameraEntry(int index);
  void GotoPictureNumber();
  void OpenRecordFile();
  void ExportRecord();
  void SavePicture();
  void ShowMotionMask();
  void ToggleMaximized();

  // ---- what the tests look at ----
  TViewerModule* Player() { return player_.get(); }
  int SourceMode() const { return mode_; }
  const std::string& Folder() const { return folder_; }
  const std::string& CurrentFile() const { return currentFile_; }
  bool Playing() const;
  int IntervalMs() const;
  bool Busy() const { return busy_; }
  bool Opened() const { return opened_; }
  const QImage& Picture() const { return picture_; }
  TViewerPictureRect PictureRect() const { return pictureRect_; }
  std::string TimeText() const;
  std::string SpeedText() const;
  std::string StateText() const;
  std::string NumberText() const;
  std::string LoadingText() const;
  bool MotionButtonVisible() const;
  std::string RemoteHost() const { return remoteHost_; }
  HWND Handle() const { return hidden_->Handle(); }

 protected:
  void closeEvent(QCloseEvent* event) override;
  void resizeEvent(QResizeEvent* event) override;
  void showEvent(QShowEvent* event) override;
  void hideEvent(QHideEvent* event) override;
  bool eventFilter(QObject* watched, QEvent* event) override;

 private:
  void CreateControls();
  intptr_t WindowProc(TMessage& m);
  void WMShowFrame();
  void WMFileList(std::unique_ptr<TRecordFileList> list);
  void WMFileListForRecord(std::unique_ptr<TRecordFileList> list);
  void WMCommandDone(int command);
  void WMMessage(const std::string& text);
  void NewPlayer(std::unique_ptr<TViewerModule> player, TViewerModule::TMessageCallback onMessage);
  void OpenCurrentFile();
  // Has the player go to the first frame at or after the log entry's moment.
  void SeekTarget();
  // Lists the folder once the player is idle.
  void ListFolder();
  void TimerTick();
  void UpdateLabels();
  void UpdateStateText();
  void UpdatePositionBar();
  void FitPicture();
  void LayoutButtons();
  void ShowSourceMenu();
  void Cleanup();
  void EndLog();
  void LogError(const std::string& where, const std::exception& e);
  std::pair<std::string, std::string> Folders() const;
  std::string Text(int n) const;
  void RefreshCaption();

  TViewerWindowOptions options_;
  mutable std::recursive_mutex lock_;
  std::unique_ptr<MessageTarget> hidden_;
  std::unique_ptr<TRwcClient> client_;
  std::unique_ptr<TViewerModule> player_;
  TViewerModule::TMessageCallback onMessage_;
  int mode_ = vsmFolderA;
  std::string folder_;
  std::string currentFile_;
  std::string password_;
  std::string remoteHost_;
  HWND owner_ = 0;
  bool closing_ = false;
  bool opened_ = false;
  bool forward_ = true;
  bool fitMode_ = false;
  bool updating_ = false;
  bool busy_ = false;
  bool cleanedUp_ = false;
  bool endLogged_ = false;
  bool listReceived_ = false;  // the current listing handed a list
  std::string targetFile_;
  std::string targetCamera_;
  TDateTime targetTime_ = 0;
  // The moment of a log entry the player is still to go to; 0 when none.
  TDateTime seekTime_ = 0;
  QImage picture_;
  TViewerPictureRect pictureRect_;

  QWidget* Panel1 = nullptr;  // the picture area
  QWidget* Image1 = nullptr;
  QWidget* TransportBar = nullptr;
  QListWidget* ListBox1 = nullptr;
  QListWidget* ListBox2 = nullptr;
  QSlider* TrackBar1 = nullptr;
  QSlider* TrackBar2 = nullptr;
  QTimer* Timer1 = nullptr;
  QTimer* Timer2 = nullptr;
  QLabel* Label1 = nullptr;
  QLabel* Label2 = nullptr;
  QLabel* Label3 = nullptr;
  QLabel* Label5 = nullptr;
  QLabel* Label9 = nullptr;
  QLabel* Label10 = nullptr;
  QMenu* PopupMenu1 = nullptr;
  QMenu* PopupMenu2 = nullptr;
  TVTSButton* VTSButton1 = nullptr;
  TVTSButton* VTSButton2 = nullptr;
  TVTSButton* VTSButton3 = nullptr;
  TVTSButton* VTSButton4 = nullptr;
  TVTSButton* VTSButton5 = nullptr;
  TVTSButton* VTSButton6 = nullptr;
  TVTSButton* VTSButton7 = nullptr;
  TVTSButton* VTSButton8 = nullptr;
  TVTSButton* VTSButton9 = nullptr;
  TVTSButton* VTSButton10 = nullptr;
  TVTSButton* VTSButton11 = nullptr;
  TVTSButton* VTSButton12 = nullptr;
  TVTSButton* VTSButton13 = nullptr;
  TVTSButton* VTSButton14 = nullptr;
  TVTSButton* VTSButton15 = nullptr;
  TVTSButton* VTSButton16 = nullptr;
  std::unique_ptr<TQtFormLanguage> language_;
};

}  // namespace vistrel

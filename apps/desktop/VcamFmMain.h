#pragma once
// The main program's window: the tree of video sources and their cameras, the strip
// of camera thumbnails, the large preview of one camera, the status line with the
// log, the menus, the tray icon and the four alarm zones.
//
// The core's threads reach it only through its callbacks: each queues an event object
// under the window's lock and posts (for removals: sends) a private message to the
// window's hidden message target, whose handler runs on the main thread, takes the
// object out and frees it.
//
// Ending: closing the window (title bar, Alt+F4) only hides it (and only where an icon
// leads back to it; elsewhere it stays shown). Every way the program
// really ends (the operator's "Ukončit" / Alt+X, a SIGINT or SIGTERM, the session's
// end, the core's own end) runs EndProgram, which saves the window state and closes
// the core (its shutdown and the stop of its services) exactly once.
#include <QImage>
#include <QMainWindow>
#include <QPointer>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "apps/desktop/FullScreen.h"
#include "core/base/DateUtils.h"
#include "core/base/LogKind.h"
#include "core/base/QvLangTable.h"
#include "core/media/CameraRecords.h"
#include "core/platform/MessageLoop.h"
#include "core/platform/Process.h"

class QAction;
class QActionGroup;
class QLabel;
class QMenu;
class QSplitter;
class QTimer;
class QTreeWidget;
class QTreeWidgetItem;

namespace vistrel {

class Tdm_vcam_init;
class TVideoSource;
class TCommonCamera;
class TStream;
class TAlarmSound;
class TZoneControl;
class TQtFormLanguage;
class TTrayIcon;
class TThumbStrip;
class TPreviewBox;
class TBannerPanel;
class Tfm_vts_hddgraps;
class TZoomImage;
class TMainBanner;
struct TMainBannerEnv;

const TQvLangTable& vcam_fm_main_lgd();
enum TVcamMainText : int32_t {
  MAINTXT_WILLSTART = 90,
  MAINTXT_LOADERROR = 91,
  MAINTXT_SAVEERROR = 92,
  MAINTXT_DELETEQUESTION = 93,
  MAINTXT_WAIT = 94,
  MAINTXT_MOTIONSETUP = 95,
  MAINTXT_CAMERANOTFOUND = 96,
  MAINTXT_INVALIDZONE = 97,
  MAINTXT_FULLVIEW = 98,
  MAINTXT_DEFAULTVIEW = 99,
  MAINTXT_MISSINGDETECTOR = 100,
  MAINTXT_SOURCESAVEERROR = 107,
  MAINTXT_RECORDFOLDERNEXTSTART = 108,
};

// Private messages of the window's hidden target (their Windows values).
constexpr uint32_t WM_VCAM_CAMERASHOWN = 0x401;
constexpr uint32_t WM_VCAM_FORGETWINDOW = 0x403;
constexpr uint32_t WM_VCAM_FULLVIEW = 0x405;
constexpr uint32_t WM_VCAM_SHOWLOG = 0x406;
constexpr uint32_t WM_VCAM_SOURCECHANGE = 0x407;
constexpr uint32_t WM_VCAM_CAMERACHANGE = 0x408;
constexpr uint32_t WM_VCAM_KEYPAD = 0x40A;
constexpr uint32_t WM_VCAM_VIEWER = 0x40C;
constexpr uint32_t WM_VCAM_THUMBREPAINT = 0x40D;
constexpr uint32_t WM_VCAM_CAMERAREMOVED = 0x40E;
constexpr uint32_t WM_VCAM_PREVIEWCHANGE = 0x40F;
constexpr uint32_t WM_VCAM_PREVIEWCLEARED = 0x410;
constexpr uint32_t WM_VCAM_BANNER = 0x41A;
constexpr uint32_t WM_VCAM_WRITECONFIG = 0x41B;
constexpr uint32_t WM_VCAM_READCONFIG = 0x41C;
constexpr uint32_t WM_VCAM_ALARMSOUND = 0x41D;
// Ends the program from another thread (signals): wParam = the exit state.
constexpr uint32_t WM_VCAM_ENDPROGRAM = 0x420;

// The windows that tell the main window when they close (0x403, wParam).
constexpr int32_t kVcamWindowMotionSensitivity = 1;
constexpr int32_t kVcamWindowReserved = 2;
constexpr int32_t kVcamWindowRecordViewer = 3;
// The event log view (remembered by the program, hidden with the main window).
constexpr int32_t kVcamWindowLogView = 4;

// The program the record viewer command starts, looked for in the program's folder.
constexpr const char* kVcamViewerProgram = "vtsviewer";

// A worker thread's configuration string through the main window's thread: the write
// is posted, the read is sent and waits for the value ("" when the window is gone).
// Sends are served before posts, so a read may overtake the same thread's write.
bool PostConfigString(HWND window, const std::string& name, const std::string& value);
std::string SendConfigStringRead(HWND window, const std::string& name);

// How the program came to end; moves only forward from esRunning.
enum TExitState : uint8_t {
  esRunning = 0,     // closing the window only hides it
  esEnded = 1,       // ended by a close request (SIGINT, SIGHUP)
  esOperator = 2,    // ended by the operator ("Ukončit", Alt+X)
  esSessionEnd = 3,  // the desktop session or the system is ending (SIGTERM)
  esTerminated = 4,  // the application was terminated (the core ended the loop)
};

// Source and camera change kinds.
constexpr int32_t kChangeAdded = 0;
constexpr int32_t kChangeRemoved = 1;
constexpr int32_t kChangeChanged = 2;

// The windows the main window opens, set by the program (tests set their own): each
// action stays disabled while its hook is empty.
struct TVcamMainDialogHooks {
  std::function<void(class Tfm_vcam_main& window)> openConfig;                          // ac_config, Ctrl+O
  std::function<void(class Tfm_vcam_main& window, int32_t uix)> openMotionSensitivity;  // ac_camera_motiondetector
  std::function<void(class Tfm_vcam_main& window)> newCameraWizard;  // ac_vsource_newcamwizard, Ctrl+Ins, first run
  // ac_vsource_add: the new-video-source wizard; the source it created (not yet in the
  // manager), or null when it was cancelled or failed.
  std::function<std::shared_ptr<TVideoSource>(class Tfm_vcam_main& window)> newVideoSource;
  // ac_vsource_edit (and after ac_vsource_add): the source editor; true when confirmed.
  std::function<bool(class Tfm_vcam_main& window, TVideoSource& source)> editVideoSource;
  // ac_camera_edit: the camera options dialog; true when confirmed (and applied).
  std::function<bool(class Tfm_vcam_main& window, int32_t uix)> editCameraOptions;
  // ac_language: the language selection; true with the chosen id when confirmed.
  std::function<bool(class Tfm_vcam_main& window, int32_t& languageId)> selectLanguage;
  std::function<void(class Tfm_vcam_main& window)> relayAccount;  // ac_rlyinfo
  std::function<void(class Tfm_vcam_main& window)> about;         // ac_about
  // 0x406: shows the event log view when it is not visible.
  std::function<void(class Tfm_vcam_main& window)> showLog;
  // 0x40A: hides both keypads, then shows keypad 1 or 2.
  std::function<void(class Tfm_vcam_main& window, int32_t keypad)> showKeypad;
  // The record folders the recorders took at the core's start (storage, backup); the
  // configured ones apply from the next start. The configured ones when empty.
  std::function<std::pair<std::string, std::string>()> foldersInUse;
};
void SetVcamMainDialogHooks(TVcamMainDialogHooks hooks);
const TVcamMainDialogHooks& VcamMainDialogHooks();

// What tests replace.
struct TVcamMainEnv {
  // The login dialog (caption, stored user, stored password): ExecuteLogin when empty.
  std::function<bool(const std::string&, const std::string&, const std::string&)> login;
  // Plays the alarm sound's file; Qt Multimedia when empty.
  std::function<void(const std::string& path)> alarmPlayer;
  // How often the large preview fetches the preview camera's current picture while
  // the window is visible (our capture has no renderer of its own); 0: only with the
  // thumbnails.
  int previewRefreshMs = 500;
  // The delayed starts of the sources that ran at the last end.
  int32_t firstRestoreDelayMs = 5000;
  int32_t restoreStepMs = 2000;
  // The screen size the saved position is checked against; the primary screen's when
  // empty.
  QSize screenSize;
  // Where the record viewer program is looked for; the program's folder when empty.
  std::string programDir;
  // The yes/no question (true: yes); AskYesNo when empty.
  std::function<bool(const std::string& question)> askYesNo;
};

// The status line's text of a log line: its time ("dd.mm.yyyy  hh:nn:ss:zzz"), " - "
// and the text without the text log's own time stamp.
std::string StatusLineText(const std::string& text, TDateTime time);

// The width the thumbnail strip gets out of the room it shares with the large preview:
// at most the wanted width and the tiles per row at full size, and never so much that
// the preview would be narrower than a tile.
int StripWidthFor(int perRow, int centreAndStrip, int wanted);

// The tree node's data role holding the number of its picture.
constexpr int kNodeIconRole = Qt::UserRole + 2;

// One camera shown in the tree and the strip.
struct TCameraControlsInfo {
  QTreeWidgetItem* node = nullptr;        // the camera's tree node
  QTreeWidgetItem* sourceNode = nullptr;  // its source's node
  TVideoSource* source = nullptr;
  int32_t uix = 0;
  bool shown = false;
  QRect tile;  // in the strip
  std::string name;
  bool supports2 = false, supports3 = false, supports4 = false, supports0 = false, ptz = false;
  bool active = false;
  std::string title;
  bool livePreview = false;
  uint8_t statusIcon = 0;
  bool recording = false;
  bool detecting = false;
  QImage thumbnail;
};

class Tfm_vcam_main : public QMainWindow {
  Q_OBJECT

 public:
  explicit Tfm_vcam_main(TVcamMainEnv env = {});
  ~Tfm_vcam_main() override;

  // ---- The core ----
  // Starts the core with the window's callbacks and its log line.
  void StartCore(Tdm_vcam_init& core);
  // Before the core is freed: the window reaches it no more.
  void ForgetCore();
  // The window's hidden message target.
  HWND Handle() const;

  // The core's callbacks (any thread).
  void OnSourceChanged(TVideoSource* source, int32_t kind);
  void OnCameraChanged(TVideoSource* source, int32_t kind, uint32_t uix);
  void OnCameraRemoved(TVideoSource* source, TCommonCamera* camera);
  void OnLongOperationStarted(int32_t value);
  void OnLongOperationEnded(int32_t value);
  void OnStatusLine(const std::string& text, TCameraLogAdvancedInfo kind, TDateTime time);
  // The guardian asked the program to show itself.
  void OnShowRequest();
  // The thumbnail of a camera (main thread).
  void OnThumbnail(TVideoSource* source, int32_t uix, TStream& thumbnail);

  // ---- Start-up and state ----
  // The caption request: the core is never created.
  void SetTerminateFlag();
  bool NoRun() const { return noRun_; }
  void LoadState();
  void SaveState();
  void AddTrayIcon();
  bool TrayAdded() const;
  // An icon stands for the hidden window (the tray's, or the guardian's).
  bool HasWayBack() const;
  // The login gate of the tray and of a second start.
  bool CheckLogin();
  // A second start asked this one to show itself.
  void OnInstanceShowRequest();

  // ---- Ending ----
  // The one ending: the state saved, the core closed (once), the loop told to end.
  void EndProgram(TExitState state);
  // The session manager asks to save before the session ends (it may still cancel).
  void OnCommitDataRequest();
  TExitState ExitState() const;
  bool Closing() const;
  int SaveCount() const { return saveCount_; }

  // ---- Views ----
  int32_t PreviewCamera() const;
  void SelectPreviewCamera(int32_t uix);
  const QImage& PreviewImage() const;
  // The preview camera's picture as the preview shows it (zoomed).
  QImage PreviewShown() const;
  std::vector<TCameraControlsInfo> Tiles() const;
  int PendingEventCount() const;
  bool FullViewOn() const { return fullViewOn_; }
  void SetFullView(bool on);
  Tfm_vts_fullscreen* FullScreenView() const { return fullScreen_; }
  void SetFullScreenView(Tfm_vts_fullscreen* view);
  TZoneControl& Zones() { return *zones_; }
  TMainBanner& Banner() { return *banner_; }
  TAlarmSound& AlarmSound() { return *alarmSound_; }
  QMenu* TrayMenu() const { return pm_tray; }
  QMenu* CameraMenu() const { return pm_camera; }
  QString StatusText() const;
  std::string Text(int32_t id);
  // The windows the main window keeps a reference to until they say they closed
  // (kVcamWindow...); a freed window reads as null anyway.
  void RememberWindow(int32_t which, QWidget* window);
  QWidget* OpenWindow(int32_t which) const;
  // The record viewers started so far that still run.
  std::vector<pid_t> ViewerProcesses();

  // The commands.
  void ShowMainForm();       // ac_showmainform
  void HideMainForm();       // ac_hidemainform
  void Shutdown();           // ac_shutdown
  void AddVideoSource();     // ac_vsource_add
  void EditVideoSource();    // ac_vsource_edit
  void DeleteVideoSource();  // ac_vsource_delete
  void EditCamera();         // ac_camera_edit
  void SelectLanguage();     // ac_language
  void ShowHddGraphs();      // ac_show_hddgraphs
  void OpenOnlineManual();   // ac_onlinedoc

  // ---- The selection the commands act on ----
  // The source of the selected tree node (a camera node's source), or null.
  std::shared_ptr<TVideoSource> SelectedSource();
  // The uix of the selected camera node; 0 when no camera node is selected.
  int32_t SelectedCamera() const;
  void SelectCameraNode(int32_t uix);
  void SelectSourceNode(TVideoSource* source);
  QMenu* TreeMenu() const { return pm_tree; }
  // The pop-ups set up for the current selection (run as they are about to show).
  void PrepareCameraMenu();
  void PrepareTreeMenu();

 protected:
  void closeEvent(QCloseEvent* event) override;
  void showEvent(QShowEvent* event) override;
  void hideEvent(QHideEvent* event) override;
  void resizeEvent(QResizeEvent* event) override;

 private:
  struct TPendingEvent;
  friend class TThumbStrip;

  void CreateControls();
  void CreateActions();
  intptr_t HandleMessage(TMessage& message);
  void Queue(std::unique_ptr<TPendingEvent> event, uint32_t msg, bool send);
  std::unique_ptr<TPendingEvent> TakeEvent(uintptr_t id);
  void WMSourceChange(TPendingEvent& event);
  void WMCameraChange(TPendingEvent& event);
  void WMCameraRemoved(TPendingEvent& event);
  void WMCameraShown(int32_t uix, bool shown);
  // Places the shown tiles row by row and repaints the strip.
  void LayoutTiles();
  // Narrows the strip where it would leave the preview smaller than a tile; then
  // LayoutTiles.
  void BalanceStrip();
  void ShowFullView();
  void UpdateZoneChecks();
  void UpdateZoneHints();
  void SetNodePicture(TCameraControlsInfo& tile);
  // The source node's picture: connected or not (its number kept in kNodeIconRole).
  void SetSourceIcon(QTreeWidgetItem* node, TVideoSource& source);
  void DrawPreview();
  void RefreshPreview();
  void ClearPreview();
  void ShowPreviewImage();
  void OnTileClicked(int32_t uix, Qt::MouseButton button, QPoint global);
  void OnTreeSelection();
  void ScheduleRestarts();
  void PlayAlarmSound();
  void ZoneAction(bool activate, uint8_t bit);
  void StartViewer();
  void ReapWhenEnded(pid_t child);
  void ShowPreviewBox();
  // Runs a command; an error is logged as the program's own ("Vistrel: ...").
  void RunCommand(const std::function<void()>& body);
  // A numbered camera command through the manager; nothing for uix 0.
  void CameraCommand(int32_t uix, int32_t code);
  // Every source with its cameras' status records, for the commands on all sources.
  void ForEachSourceCamera(
      const std::function<void(TVideoSource& source, const std::vector<TCameraStatusRec>& cameras)>& fn);
  void StopSource(TVideoSource& source);
  // Writes the video-source file whole; a failure is logged and leaves the old file.
  bool SaveVideoSources();
  void CreateTreeMenu();
  TMainBannerEnv BannerEnv();
  QAction* ActionByName(const char* name) const;
  bool eventFilter(QObject* watched, QEvent* event) override;
  TCameraControlsInfo* FindTile(int32_t uix);
  Tdm_vcam_init* Core() const;
  int TilesPerRow();

  TVcamMainEnv env_;
  mutable std::recursive_mutex lock_;  // the main lock
  TExitState exitState_ = esRunning;
  bool closing_ = false;
  bool noRun_ = false;
  bool fullViewAtStart_ = false;
  bool fullViewOn_ = false;
  bool firstShowDone_ = false;
  bool sessionEnding_ = false;
  int saveCount_ = 0;
  // The panel widths LoadState gave, saved as they are while the window was never shown.
  bool laidOut_ = false;
  int loadedStripWidth_ = 320;
  int loadedTreeWidth_ = 178;
  Tdm_vcam_init* core_ = nullptr;
  std::vector<std::unique_ptr<TPendingEvent>> pending_;
  uintptr_t nextEventId_ = 1;
  std::vector<TCameraControlsInfo> tiles_;
  int32_t previewCamera_ = 0;
  QImage previewImage_;
  std::unique_ptr<TZoomImage> zoom_;
  int64_t previewFrameTime_ = 0;
  std::unique_ptr<MessageTarget> window_;
  std::unique_ptr<TZoneControl> zones_;
  std::unique_ptr<TAlarmSound> alarmSound_;
  std::unique_ptr<TTrayIcon> tray_;
  std::unique_ptr<TMainBanner> banner_;
  std::unique_ptr<TQtFormLanguage> language_;
  QPointer<Tfm_vts_fullscreen> fullScreen_;
  QPointer<Tfm_vts_hddgraps> hddGraphs_;
  QTimer* previewTimer_ = nullptr;
  QPointer<QWidget> windows_[5];
  std::vector<pid_t> viewers_;

  // Controls, by their form names.
  QWidget* pn_left = nullptr;
  QWidget* pn_top = nullptr;
  TBannerPanel* pn_caption = nullptr;
  QTreeWidget* tv_sources = nullptr;
  QSplitter* sp_main = nullptr;
  TThumbStrip* pb_thumbs = nullptr;
  TPreviewBox* pb_preview = nullptr;
  QLabel* lb_status = nullptr;
  QMenu* pm_tray = nullptr;
  QMenu* pm_camera = nullptr;
  QMenu* pm_tree = nullptr;
  QMenu* mi_resolution = nullptr;
  QAction* pm_tree_title = nullptr;
  // The tree pop-up's items stand for actions: their visibility is the pop-up's own.
  std::vector<std::pair<QAction*, QAction*>> treeItems_;
  std::vector<QAction*> treeCameraItems_, treeSourceItems_;
  QAction* ac_showmainform = nullptr;
  QAction* ac_hidemainform = nullptr;
  QAction* ac_shutdown = nullptr;
  QAction* ac_view_fullscreen = nullptr;
  QAction* ac_config = nullptr;
  QAction* ac_onlinedoc = nullptr;
  QAction* ac_vsource_newcamwizard = nullptr;
  QAction* ac_camera_motiondetector = nullptr;
  QAction* ac_log_quickview = nullptr;
  QAction* ac_viewer_open = nullptr;
  QAction* ac_keyboard1 = nullptr;
  QAction* ac_keyboard2 = nullptr;
  QAction* ac_camera_pan[4] = {};    // left, right, bottom, top
  QAction* ac_camera_ri[5] = {};     // by the camera's status number
  QAction* ac_zone_leaving[5] = {};  // [0] all, [1..4] zones
  QAction* ac_zone_disable[5] = {};
  QAction* pm_camera_title = nullptr;
};

}  // namespace vistrel

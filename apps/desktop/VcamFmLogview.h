#pragma once
// The event log view: the logged events of one hour of one day, read from the event
// files of the storage or the backup folder by the event-log server, in an
// owner-drawn list with wrapped lines, and the details of the selected event (the
// motion picture, the first and last picture of an alarm). From an event it opens the
// motion dialog of its camera or the record at that moment through hooks that the
// main window sets. It hides itself after ten minutes without activity.
#include <QWidget>
#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "core/base/DateUtils.h"
#include "core/base/QvLangTable.h"
#include "core/platform/Clock.h"
#include "core/records/BaseLogInfo.h"

class QCalendarWidget;
class QComboBox;
class QLabel;
class QListWidget;
class QMenu;
class QStackedWidget;
class QTimer;

namespace vistrel {

class Tdm_vrm_server;
class TQtFormLanguage;
class Tfm_vts_taskbarinfo;
class TVRavUvefig;
class TVTSButton;

const TQvLangTable& vcam_fm_logview_lgd();

// The view hides after this long without activity (ms), checked once a second.
constexpr int64_t kLogViewHideMs = 600000;
constexpr int kLogViewHideCheckMs = 1000;

// What tests replace: the monotonic clock of the activity and the local time of
// "newest events".
struct TLogViewEnv {
  Clock* clock = nullptr;          // the real clock when null
  std::function<TDateTime()> now;  // the local time when empty
  // The storage and backup folders the event-log server reads (those of the program's
  // start, until the next start); the configuration's when empty.
  std::function<std::pair<std::string, std::string>()> folders;
};

class Tfm_vcam_logview : public QWidget {
  Q_OBJECT

 public:
  Tfm_vcam_logview(Tdm_vrm_server& server, TVRavUvefig& config, TLogViewEnv env = {}, QWidget* parent = nullptr);
  ~Tfm_vcam_logview() override;

  // ---- What the main window sets ----------------------------------------------------
  // Opens the motion sensitivity dialog of the entry's camera.
  std::function<void(const TCameraInfo& entry)> OnOpenMotionDialog;
  // Opens the record viewer at the entry's moment in the folder (0 storage, 1 backup).
  std::function<void(const TMotionLogInfo& entry, int directory)> OnShowRecord;
  // The view was shown (the main window clears its log-view flag).
  std::function<void()> OnShown;
  // True while the main window closes: the view then leaves the server alone.
  std::function<bool()> MainClosing;

  // Runs a query for one day (its integer part) and the time-of-day range.
  void QueryEvents(TDateTime date, TDateTime from, TDateTime to);
  // Newest events: unless the hour list asked, today and the current hour; then the
  // calendar's day with the selected hour.
  void VTSButton3Click(bool fromHourList = false);
  // The directory menu's choice: 0 storage folder, 1 backup folder; then newest events.
  void ChooseDirectory(int choice);
  int DirectoryChoice() const { return directory_; }
  // The result of a query (message 0x432): progress below 100, else the list.
  void WMRemoteLogResult(int value, std::unique_ptr<TLogInfoList> list);
  // The auto-hide timer's tick.
  void CheckAutoHide();
  void MarkActivity();

  int EventCount() const { return static_cast<int>(events_.size()); }
  TBaseLogInfo* Event(int index) const;
  // Selects the row (-1: none) and shows its details, as a click in the list does.
  void SelectEvent(int row);
  TBaseLogInfo* SelectedEvent() const;
  // The wrapped lines of an event's text for the list's current width.
  std::vector<std::string> ItemLines(int row) const;
  // The picture of the detail page's image (Image2, Image3, Image4).
  QImage Picture(const char* imageName) const;
  // Writes the picture of the image as a JPEG file.
  bool SavePicture(const char* imageName, const std::string& fileName) const;
  QCalendarWidget* Calendar() const { return calendar_; }
  // The notice pop-up above the taskbar, made with the view and freed with it.
  Tfm_vts_taskbarinfo* Notice() const { return notice_.get(); }
  // Hides the notice (the main window does when it is shown).
  void HideNotice();

 protected:
  void showEvent(QShowEvent* e) override;
  void hideEvent(QHideEvent* e) override;
  void closeEvent(QCloseEvent* e) override;
  void keyPressEvent(QKeyEvent* e) override;
  bool eventFilter(QObject* watched, QEvent* event) override;

 private:
  struct TResultPost;

  void CreateControls();
  void ClearEvents();
  void HideCalendar();
  void ShowDetails();
  void SettingsClick();
  void RecordClick();
  void PictureClick(const char* imageName);
  void FillCaption();
  std::string DirectoryName(int choice);
  TDateTime LocalNow() const;
  int64_t NowMs() const;
  void SetImage(QLabel* label, const QImage& image);
  void ShowPicture(QLabel* label, const void* bytes, int64_t size);

  Tdm_vrm_server& server_;
  TVRavUvefig& config_;
  TLogViewEnv env_;
  std::shared_ptr<TResultPost> post_;
  std::unique_ptr<TQtFormLanguage> lang_;
  // A window of its own, not a child: the view's language driver would otherwise
  // take the notice's controls for its own.
  std::unique_ptr<Tfm_vts_taskbarinfo> notice_;

  std::vector<std::unique_ptr<TBaseLogInfo>> events_;  // one per row of ListBox1
  int directory_ = 0;
  int64_t lastActivityMs_ = 0;
  int32_t selectedValue_ = 0;
  bool queryRunning_ = false;

  QTimer* hideTimer_ = nullptr;
  QCalendarWidget* calendar_ = nullptr;
  QMenu* directoryMenu_ = nullptr;
  QListWidget* ListBox1 = nullptr;
  QComboBox* ComboBox1 = nullptr;
  TVTSButton* VTSButton1 = nullptr;
  TVTSButton* VTSButton3 = nullptr;
  TVTSButton* VTSButton5 = nullptr;
  TVTSButton* VTSButton6 = nullptr;
  TVTSButton* VTSButton7 = nullptr;
  TVTSButton* VTSButton8 = nullptr;
  TVTSButton* VTSButton9 = nullptr;
  QStackedWidget* Notebook2 = nullptr;
  QLabel* Label5 = nullptr;
  QLabel* Label6 = nullptr;
  QLabel* Label7 = nullptr;
  QLabel* Label8 = nullptr;
  QLabel* Label14 = nullptr;
  QLabel* Label15 = nullptr;
  QLabel* Label17 = nullptr;
  QLabel* Label19 = nullptr;
  QLabel* Label21 = nullptr;
  QLabel* Label23 = nullptr;
  QLabel* Image2 = nullptr;
  QLabel* Image3 = nullptr;
  QLabel* Image4 = nullptr;
};

}  // namespace vistrel

#include "apps/desktop/VcamFmMain.h"

#include <QAction>
#include <QApplication>
#include <QCloseEvent>
#include <QDesktopServices>
#include <QGridLayout>
#include <QGuiApplication>
#include <QHBoxLayout>
#include <QLabel>
#include <QMenu>
#include <QMenuBar>
#include <QMouseEvent>
#include <QPainter>
#include <QScreen>
#include <QSplitter>
#include <QStatusBar>
#include <QTimer>
#include <QTreeWidget>
#include <QUrl>
#include <QVBoxLayout>
#include <algorithm>

#include "apps/desktop/AlarmSound.h"
#include "apps/desktop/FullScreen.h"
#include "apps/desktop/Zones.h"
#include "core/base/FileTools.h"
#include "core/base/Scrambler.h"
#include "core/capture/CommonCamera.h"
#include "core/capture/VcamLog.h"
#include "core/capture/VideoSource.h"
#include "core/capture/VideoSourceManager.h"
#include "core/media/Picture.h"
#include "core/media/ThumbnailData.h"
#include "core/platform/File.h"
#include "core/platform/Folders.h"
#include "core/platform/Process.h"
#include "core/server/SourceRestore.h"
#include "core/server/VcamInit.h"
#include "ui/Banner.h"
#include "ui/CropImage.h"
#include "ui/DialogLook.h"
#include "ui/FormLanguage.h"
#include "ui/LoginDialog.h"
#include "ui/ProgressDialog.h"
#include "ui/QtMessageBridge.h"
#include "ui/TrayIcon.h"
#include "ui/ViewerLaunchParam.h"
#include "ui/VtsControls.h"

namespace vistrel {

namespace {

TVcamMainDialogHooks& Hooks() {
  static TVcamMainDialogHooks hooks;
  return hooks;
}

constexpr int kTileMaxWidth = 160;
constexpr int kMinWidth = 620;
constexpr int kMinHeight = 400;
constexpr int kLeftPanelWidth = 161;
constexpr int kDelayedStartTimer = 4096;
// The maker's on-line manual, by language.
constexpr const char* kManualCz = "https://www.vistrel.cz/manual/";
constexpr const char* kManualEn = "https://www.vistrel.cz/en/manual/";

// Node pictures: sources connected or not, cameras by state.
QIcon NodeIcon(int index) {
  switch (index) {
    case 10:
      return MakeRoundIcon(QColor(40, 160, 60));  // source connected
    case 4:
      return MakeRoundIcon(QColor(150, 150, 150));  // source not connected
    case 11:
      return MakeRoundIcon(QColor(120, 120, 120));  // camera not active
    case 28:
      return MakeRoundIcon(QColor(210, 40, 40));  // recording
    case 27:
      return MakeRoundIcon(QColor(230, 150, 30));  // detecting
    default:
      return MakeRoundIcon(QColor(40, 110, 200));  // active
  }
}

// The picture fitted into the box keeping its aspect ratio, centred.
QRect FitInto(const QSize& picture, const QRect& box) {
  if (picture.isEmpty() || box.isEmpty()) return QRect();
  QSize size = picture.scaled(box.size(), Qt::KeepAspectRatio);
  return QRect(box.x() + (box.width() - size.width()) / 2, box.y() + (box.height() - size.height()) / 2, size.width(),
               size.height());
}

}  // namespace

// A configuration string handed to the main thread; the read's value comes back in
// the shared slot, which outlives a sender that gave up.
struct TConfigStringWrite {
  std::string name, value;
};
struct TConfigStringRead {
  std::string name;
  std::shared_ptr<std::string> value;
};

bool PostConfigString(HWND window, const std::string& name, const std::string& value) {
  return PostMessage(window, WM_VCAM_WRITECONFIG, 0, 0, MakePayload(TConfigStringWrite{name, value}));
}

std::string SendConfigStringRead(HWND window, const std::string& name) {
  auto value = std::make_shared<std::string>();
  SendMessage(window, WM_VCAM_READCONFIG, 0, 0, MakePayload(TConfigStringRead{name, value}));
  return *value;
}

void SetVcamMainDialogHooks(TVcamMainDialogHooks hooks) { Hooks() = std::move(hooks); }
const TVcamMainDialogHooks& VcamMainDialogHooks() { return Hooks(); }

const TQvLangTable& vcam_fm_main_lgd() {
  static const TQvLangTable table(
      "vcam_fm_main_lgd", 1, 110,
      {
          {1, "fm_vcam_main.fm_vcam_main", "Vistrel", "Vistrel"},
          {2, "fm_vcam_main.bt_newconnection", "Nové připojení", "New connection"},
          {3, "fm_vcam_main.bt_connectionoptions", "Vlastnosti připojení", "Connection options"},
          {4, "fm_vcam_main.bt_deleteconnection", "Smazat připojení", "Delete connection"},
          {5, "fm_vcam_main.lb_zoneon", "Aktivovat zónu", "Activate zone"},
          {6, "fm_vcam_main.lb_zoneoff", "Deaktivovat zónu", "Deactivate zone"},
          {7, "fm_vcam_main.ac_showmainform", "Zobrazit Vistrel", "Show Vistrel"},
          {8, "fm_vcam_main.ac_hidemainform", "Skrýt Vistrel", "Hide Vistrel"},
          {9, "fm_vcam_main.ac_shutdown", "Ukončit Vistrel", "End Vistrel"},
          {10, "fm_vcam_main.ac_view_fullscreen", "Celá plocha", "Full view"},
          {11, "fm_vcam_main.ac_config", "Konfigurace...", "Configuration..."},
          {12, "fm_vcam_main.ac_onlinedoc", "Příručka on-line...", "On-line manual..."},
          {13, "fm_vcam_main.ac_vsource_newcamwizard", "Nová kamera...", "New camera..."},
          {14, "fm_vcam_main.ac_camera_motiondetector", "Citlivost detektoru pohybu...",
           "Motion detector sensitivity..."},
          {15, "fm_vcam_main.ac_zone_leaving_all", "Aktivovat všechny zóny", "Activate all zones"},
          {16, "fm_vcam_main.ac_zone_leaving_1", "Aktivovat zónu 1", "Activate zone 1"},
          {17, "fm_vcam_main.ac_zone_leaving_2", "Aktivovat zónu 2", "Activate zone 2"},
          {18, "fm_vcam_main.ac_zone_leaving_3", "Aktivovat zónu 3", "Activate zone 3"},
          {19, "fm_vcam_main.ac_zone_leaving_4", "Aktivovat zónu 4", "Activate zone 4"},
          {20, "fm_vcam_main.ac_zone_disable_all", "Deaktivovat všechny zóny", "Deactivate all zones"},
          {21, "fm_vcam_main.ac_zone_disable_1", "Deaktivovat zónu 1", "Deactivate zone 1"},
          {22, "fm_vcam_main.ac_zone_disable_2", "Deaktivovat zónu 2", "Deactivate zone 2"},
          {23, "fm_vcam_main.ac_zone_disable_3", "Deaktivovat zónu 3", "Deactivate zone 3"},
          {24, "fm_vcam_main.ac_zone_disable_4", "Deaktivovat zónu 4", "Deactivate zone 4"},
          {25, "fm_vcam_main.pm_tray_title", "Vistrel", "Vistrel"},
          {77, "fm_vcam_main.mi_camera", "Kamera", "Camera"},
          {78, "fm_vcam_main.mi_zone", "Zóna", "Zone"},
          {79, "fm_vcam_main.mi_view", "Zobrazení", "View"},
          {80, "fm_vcam_main.mi_connection", "Připojení", "Connection"},
          {81, "fm_vcam_main.mi_program", "Ovládání programu", "Program control"},
          {90, "fm_vcam_main.lgs_willstart", "bude spuštěn za", "will started at"},
          {91, "fm_vcam_main.lgs_loaderror", "Chyba při načítání plochy", "Desktop loading error"},
          {92, "fm_vcam_main.lgs_saveerror", "Chyba při ukládání plochy", "Desktop saving error"},
          {94, "fm_vcam_main.lgs_wait", "Čekejte prosím...", "Wait a moment please..."},
          {95, "fm_vcam_main.lgs_motionsetup", "Nastavení detektoru pohybu kamery", "A camera motion detector setup"},
          {96, "fm_vcam_main.lgs_cameranotfound", "Kamera nebyla v seznamu nalezena",
           "The camera was not found in the list"},
          {97, "fm_vcam_main.lgs_invalidzone", "Neplatné číslo zóny", "Invalid zone id"},
          {98, "fm_vcam_main.lgs_fullview", "", ""},
          {99, "fm_vcam_main.lgs_defaultview", "Výchozí zobrazení", "Default view"},
          {100, "fm_vcam_main.lgs_missingdetector", "Chybí nastavení detektoru pohybu",
           "Missing a motion detector setup"},
          {103, "fm_vcam_main.mi_zones", "Zóny", "Zones"},
      });
  return table;
}

// ---- The strip and the preview -------------------------------------------------------------

// The thumbnail strip: the window's tiles, drawn from their latest thumbnails.
class TThumbStrip : public QWidget {
 public:
  explicit TThumbStrip(Tfm_vcam_main& owner, QWidget* parent) : QWidget(parent), owner_(owner) {
    setObjectName("pb_thumbs");
    setMouseTracking(true);
    setMinimumWidth(80);
  }

 protected:
  void paintEvent(QPaintEvent*) override {
    QPainter p(this);
    p.fillRect(rect(), palette().color(QPalette::Window));
    std::lock_guard<std::recursive_mutex> guard(owner_.lock_);
    for (const TCameraControlsInfo& tile : owner_.tiles_) {
      if (!tile.shown || tile.tile.isEmpty()) continue;
      const QRect box = tile.tile.adjusted(1, 1, -1, -1);
      p.fillRect(box, Qt::black);
      if (!tile.thumbnail.isNull()) {
        p.setRenderHint(QPainter::SmoothPixmapTransform);
        p.drawImage(FitInto(tile.thumbnail.size(), box), tile.thumbnail);
      }
      // The recording and detecting marks, 5 pixels inside the corner, 3 apart.
      int x = box.x() + 5;
      const int y = box.y() + 5;
      p.setPen(Qt::white);
      if (tile.recording) {
        p.setBrush(QColor(210, 30, 30));
        p.drawEllipse(x, y, 10, 10);
        x += 13;
      }
      if (tile.detecting) {
        p.setBrush(QColor(240, 170, 20));
        p.drawRect(x, y, 10, 10);
      }
      if (tile.uix == owner_.previewCamera_) {
        p.setBrush(Qt::NoBrush);
        p.setPen(QPen(palette().color(QPalette::Highlight), 2));
        p.drawRect(box.adjusted(1, 1, -1, -1));
      }
    }
  }
  void mousePressEvent(QMouseEvent* event) override {
    const int32_t uix = UixAt(event->position().toPoint());
    if (uix == 0) return;
    owner_.OnTileClicked(uix, event->button(), event->globalPosition().toPoint());
  }
  void mouseMoveEvent(QMouseEvent* event) override {
    const int32_t uix = UixAt(event->position().toPoint());
    bool active = false;
    {
      std::lock_guard<std::recursive_mutex> guard(owner_.lock_);
      if (TCameraControlsInfo* tile = owner_.FindTile(uix)) active = tile->active;
    }
    setCursor(active ? Qt::PointingHandCursor : Qt::ArrowCursor);
  }
  void resizeEvent(QResizeEvent*) override { owner_.LayoutTiles(); }

 private:
  int32_t UixAt(QPoint point) {
    std::lock_guard<std::recursive_mutex> guard(owner_.lock_);
    for (const TCameraControlsInfo& tile : owner_.tiles_) {
      if (tile.shown && tile.tile.contains(point)) return tile.uix;
    }
    return 0;
  }

  Tfm_vcam_main& owner_;
};

// The large preview: the preview camera's picture fitted into the box less 20 pixels.
class TPreviewBox : public QWidget {
 public:
  explicit TPreviewBox(QWidget* parent) : QWidget(parent) {
    setObjectName("pb_preview");
    setMinimumSize(160, 120);
  }
  void SetImage(const QImage& image) {
    image_ = image;
    update();
  }

 protected:
  void paintEvent(QPaintEvent*) override {
    QPainter p(this);
    p.fillRect(rect(), QColor(32, 32, 32));
    if (image_.isNull()) return;
    p.setRenderHint(QPainter::SmoothPixmapTransform);
    p.drawImage(FitInto(image_.size(), rect().adjusted(10, 10, -10, -10)), image_);
  }

 private:
  QImage image_;
};

// ---- Pending events ------------------------------------------------------------------------

struct Tfm_vcam_main::TPendingEvent {
  uintptr_t id = 0;
  bool camera = false;  // TCameraChangeEventInfo, else TVdsChangeEventInfo
  TVideoSource* source = nullptr;
  int32_t kind = 0;
  int32_t uix = 0;
  bool recording = false;
  bool detectorActive = false;
  std::string name;
  TCameraStatusRec status;
};

// ---- Creation and destruction --------------------------------------------------------------

Tfm_vcam_main::Tfm_vcam_main(TVcamMainEnv env) : QMainWindow(nullptr), env_(std::move(env)) {
  setObjectName("fm_vcam_main");
  setWindowTitle("Vistrel");
  window_ = std::make_unique<MessageTarget>([this](TMessage& m) { return HandleMessage(m); });
  TZoneEnv zoneEnv;
  zoneEnv.sources = [this]() -> TVideoSourceManager* {
    Tdm_vcam_init* core = Core();
    return core && !core->IsTerminating() ? core->SourceManager() : nullptr;
  };
  zoneEnv.timers = [this]() -> Tdm_threadtimer* {
    Tdm_vcam_init* core = Core();
    return core && !core->IsTerminating() ? core->TimerModule1() : nullptr;
  };
  zoneEnv.alarmDelayMs = [this]() -> int64_t {
    Tdm_vcam_init* core = Core();
    TVRavUvefig* config = core ? core->Config() : nullptr;
    return config ? config->GetAlarmDelayMs() : 0;
  };
  zoneEnv.log = [this](TCommonCamera* camera, const std::string& text, TCameraLogAdvancedInfo kind) {
    Tdm_vcam_init* core = Core();
    if (TVideoSourceManager* sources = core ? core->SourceManager() : nullptr) sources->LogMessage(text, camera, kind);
  };
  zoneEnv.missingDetectorText = [this] { return Text(MAINTXT_MISSINGDETECTOR); };
  zoneEnv.statesChanged = [this] { UpdateZoneChecks(); };
  zones_ = std::make_unique<TZoneControl>(std::move(zoneEnv));
  alarmSound_ = std::make_unique<TAlarmSound>(
      [this]() -> std::string {
        Tdm_vcam_init* core = Core();
        TVRavUvefig* config = core ? core->Config() : nullptr;
        return config ? config->GetDataDir() : std::string();
      },
      env_.alarmPlayer);
  CreateActions();
  CreateControls();
  language_ = std::make_unique<TQtFormLanguage>(this, "lg_vcam_main", vcam_fm_main_lgd());
  language_->Translate();
  setMinimumSize(kMinWidth, kMinHeight);
  resize(826, 500);
  previewTimer_ = new QTimer(this);
  connect(previewTimer_, &QTimer::timeout, this, [this] { RefreshPreview(); });
  // The session manager may still cancel the end of the session: nothing is stopped
  // here; the signal that ends the program afterwards does that.
  connect(qApp, &QGuiApplication::commitDataRequest, this, [this](QSessionManager&) { OnCommitDataRequest(); });
}

Tfm_vcam_main::~Tfm_vcam_main() {
  {
    std::lock_guard<std::recursive_mutex> guard(lock_);
    closing_ = true;
  }
  if (Tdm_vcam_init* core = Core()) {
    if (TVideoSourceManager* sources = core->SourceManager()) {
      for (const TCameraControlsInfo& tile : Tiles()) sources->RemoveThumbHandler(tile.uix, this);
    }
  }
  zones_.reset();
  tray_.reset();
  window_.reset();
}

void Tfm_vcam_main::CreateActions() {
  auto action = [this](const char* name, const char* caption, QKeySequence key = {}) {
    auto* a = new QAction(QString::fromUtf8(caption), this);
    a->setObjectName(name);
    if (!key.isEmpty()) {
      a->setShortcut(key);
      a->setShortcutContext(Qt::ApplicationShortcut);
    }
    addAction(a);
    return a;
  };
  ac_showmainform = action("ac_showmainform", "Zobrazit Vistrel");
  connect(ac_showmainform, &QAction::triggered, this, [this] { ShowMainForm(); });
  ac_hidemainform = action("ac_hidemainform", "Skrýt Vistrel");
  connect(ac_hidemainform, &QAction::triggered, this, [this] { HideMainForm(); });
  ac_shutdown = action("ac_shutdown", "Ukončit Vistrel", QKeySequence(Qt::ALT | Qt::Key_X));
  connect(ac_shutdown, &QAction::triggered, this, [this] { Shutdown(); });
  ac_view_fullscreen = action("ac_view_fullscreen", "Celá plocha", QKeySequence(Qt::Key_F11));
  connect(ac_view_fullscreen, &QAction::triggered, this, [this] { SetFullView(!fullViewOn_); });
  ac_onlinedoc = action("ac_onlinedoc", "Příručka on-line...");
  connect(ac_onlinedoc, &QAction::triggered, this, [this] {
    const bool english = TQvLangManager::Instance().CurrentLanguage() == qvlEnglish;
    QDesktopServices::openUrl(QUrl(QString::fromLatin1(english ? kManualEn : kManualCz)));
  });
  // Opened by the windows of other changes: disabled while nobody fills the hook.
  ac_config = action("ac_config", "Konfigurace...", QKeySequence(Qt::CTRL | Qt::Key_O));
  ac_config->setEnabled(static_cast<bool>(Hooks().openConfig));
  connect(ac_config, &QAction::triggered, this, [this] {
    if (Hooks().openConfig) Hooks().openConfig(*this);
  });
  ac_vsource_newcamwizard =
      action("ac_vsource_newcamwizard", "Nová kamera...", QKeySequence(Qt::CTRL | Qt::Key_Insert));
  ac_vsource_newcamwizard->setEnabled(static_cast<bool>(Hooks().newCameraWizard));
  connect(ac_vsource_newcamwizard, &QAction::triggered, this, [this] {
    if (Hooks().newCameraWizard) Hooks().newCameraWizard(*this);
  });
  ac_camera_motiondetector = action("ac_camera_motiondetector", "Citlivost detektoru pohybu...");
  ac_camera_motiondetector->setEnabled(static_cast<bool>(Hooks().openMotionSensitivity));
  connect(ac_camera_motiondetector, &QAction::triggered, this, [this] {
    const int32_t uix = PreviewCamera();
    if (Hooks().openMotionSensitivity && uix != 0) Hooks().openMotionSensitivity(*this, uix);
  });
  ac_log_quickview = action("ac_log_quickview", "Rychlý náhled do logu", QKeySequence(Qt::CTRL | Qt::Key_E));
  ac_log_quickview->setEnabled(static_cast<bool>(Hooks().showLog));
  connect(ac_log_quickview, &QAction::triggered, this, [this] { PostMessage(Handle(), WM_VCAM_SHOWLOG); });
  ac_viewer_open = action("ac_viewer_open", "Prohlížeč záznamů", QKeySequence(Qt::CTRL | Qt::Key_W));
  connect(ac_viewer_open, &QAction::triggered, this, [this] { PostMessage(Handle(), WM_VCAM_VIEWER); });
  ac_keyboard1 = action("ac_keyboard1", "Klávesnice 1", QKeySequence(Qt::CTRL | Qt::Key_A));
  ac_keyboard1->setEnabled(static_cast<bool>(Hooks().showKeypad));
  connect(ac_keyboard1, &QAction::triggered, this, [this] { PostMessage(Handle(), WM_VCAM_KEYPAD, 1); });
  // Ctrl+D belongs to the preview camera's detector: a key given to two actions runs
  // neither.
  ac_keyboard2 = action("ac_keyboard2", "Klávesnice 2");
  ac_keyboard2->setEnabled(static_cast<bool>(Hooks().showKeypad));
  connect(ac_keyboard2, &QAction::triggered, this, [this] { PostMessage(Handle(), WM_VCAM_KEYPAD, 2); });
  static const char* const leavingNames[5] = {"ac_zone_leaving_all", "ac_zone_leaving_1", "ac_zone_leaving_2",
                                              "ac_zone_leaving_3", "ac_zone_leaving_4"};
  static const char* const disableNames[5] = {"ac_zone_disable_all", "ac_zone_disable_1", "ac_zone_disable_2",
                                              "ac_zone_disable_3", "ac_zone_disable_4"};
  for (int i = 0; i < 5; ++i) {
    const uint8_t bit = i == 0 ? 0 : static_cast<uint8_t>(1 << (i - 1));
    ac_zone_leaving[i] = action(leavingNames[i], leavingNames[i]);
    if (i > 0) ac_zone_leaving[i]->setCheckable(true);
    connect(ac_zone_leaving[i], &QAction::triggered, this, [this, bit, i] {
      ZoneAction(true, bit);
      if (i > 0) UpdateZoneChecks();  // the check mark follows the state, not the click
    });
    ac_zone_disable[i] = action(disableNames[i], disableNames[i]);
    connect(ac_zone_disable[i], &QAction::triggered, this, [this, bit] { ZoneAction(false, bit); });
  }
}

void Tfm_vcam_main::CreateControls() {
  // Menus.
  auto menu = [this](const char* name, const char* title) {
    QMenu* m = menuBar()->addMenu(QString::fromUtf8(title));
    m->setObjectName(QString(name) + "_menu");
    m->menuAction()->setObjectName(name);
    return m;
  };
  QMenu* connection = menu("mi_connection", "Připojení");
  connection->addAction(ac_vsource_newcamwizard);
  QMenu* camera = menu("mi_camera", "Kamera");
  camera->addAction(ac_camera_motiondetector);
  QMenu* zone = menu("mi_zone", "Zóna");
  zone->addAction(ac_zone_leaving[0]);
  for (int i = 1; i < 5; ++i) zone->addAction(ac_zone_leaving[i]);
  zone->addSeparator();
  zone->addAction(ac_zone_disable[0]);
  for (int i = 1; i < 5; ++i) zone->addAction(ac_zone_disable[i]);
  QMenu* view = menu("mi_view", "Zobrazení");
  view->addAction(ac_view_fullscreen);
  view->addSeparator();
  view->addAction(ac_config);
  view->addAction(ac_onlinedoc);
  view->addSeparator();
  view->addAction(ac_hidemainform);
  view->addAction(ac_shutdown);

  // The tray menu: a title, the manual, show and end.
  pm_tray = new QMenu(this);
  pm_tray->setObjectName("pm_tray");
  QAction* title = pm_tray->addAction("Vistrel");
  title->setObjectName("pm_tray_title");
  QFont bold = title->font();
  bold.setBold(true);
  title->setFont(bold);
  pm_tray->addSeparator();
  pm_tray->addAction(ac_onlinedoc);
  pm_tray->addAction(ac_showmainform);
  pm_tray->addAction(ac_shutdown);

  // The camera menu of the strip.
  pm_camera = new QMenu(this);
  pm_camera->setObjectName("pm_camera");
  pm_camera_title = pm_camera->addAction(QString());
  pm_camera_title->setObjectName("pm_camera_title");
  pm_camera_title->setFont(bold);
  pm_camera->addSeparator();
  pm_camera->addAction(ac_camera_motiondetector);

  // The left panel: connection buttons, the tree, the zone buttons.
  auto button = [](QWidget* parent, const char* name, const char* caption) {
    TVTSButton* b = MakeBarButton(parent, name, caption);
    b->SetAlwaysShowBorder(true);
    return b;
  };
  pn_left = new QWidget(this);
  pn_left->setObjectName("pn_left");
  pn_left->setMinimumWidth(kLeftPanelWidth);
  pn_left->setMaximumWidth(3 * kLeftPanelWidth);
  auto* left = new QVBoxLayout(pn_left);
  left->setContentsMargins(4, 4, 4, 4);
  left->setSpacing(4);
  // The source wizard and editor come with their own windows; until they are there
  // the buttons are not shown (a greyed button would only promise).
  for (auto [name, caption] :
       {std::pair{"bt_newconnection", "Nové připojení"}, std::pair{"bt_connectionoptions", "Vlastnosti připojení"},
        std::pair{"bt_deleteconnection", "Smazat připojení"}}) {
    TVTSButton* b = button(pn_left, name, caption);
    const bool isNew = std::string(name) == "bt_newconnection";
    if (isNew) b->SetOnClick([this] { ac_vsource_newcamwizard->trigger(); });
    b->setVisible(isNew && static_cast<bool>(Hooks().newCameraWizard));
    left->addWidget(b);
  }
  tv_sources = new QTreeWidget(pn_left);
  tv_sources->setObjectName("tv_sources");
  tv_sources->setHeaderHidden(true);
  tv_sources->setIndentation(14);
  left->addWidget(tv_sources, 1);
  connect(tv_sources, &QTreeWidget::itemSelectionChanged, this, [this] { OnTreeSelection(); });
  for (int row = 0; row < 2; ++row) {
    auto* label = new QLabel(row == 0 ? "Aktivovat zónu" : "Deaktivovat zónu", pn_left);
    label->setObjectName(row == 0 ? "lb_zoneon" : "lb_zoneoff");
    left->addWidget(label);
    auto* line = new QHBoxLayout;
    line->setSpacing(3);
    for (int i = 1; i <= 4; ++i) {
      const std::string name = std::string(row == 0 ? "bt_zoneon" : "bt_zoneoff") + std::to_string(i);
      TVTSButton* b = button(pn_left, name.c_str(), std::to_string(i).c_str());
      QAction* zoneAction = row == 0 ? ac_zone_leaving[i] : ac_zone_disable[i];
      b->SetOnClick([zoneAction] { zoneAction->trigger(); });
      b->SetHint(StdStr(zoneAction->text()));
      b->SetTextAlign(taCenter);
      b->setFixedHeight(22);
      line->addWidget(b);
    }
    left->addLayout(line);
  }

  // The centre: the caption panel over the preview.
  auto* centre = new QWidget(this);
  centre->setObjectName("pn_centre");
  auto* column = new QVBoxLayout(centre);
  column->setContentsMargins(0, 0, 0, 0);
  column->setSpacing(0);
  pn_caption = new TBannerPanel(centre);
  pn_caption->setObjectName("pn_caption");
  pn_caption->SetGradType(gtVSingle);
  pn_caption->SetColor(RGB(225, 232, 245));
  pn_caption->SetGradColor(RGB(170, 190, 225));
  pn_caption->SetBevelOuter(bvNone);
  pn_caption->setFixedHeight(26);
  column->addWidget(pn_caption);
  pb_preview = new TPreviewBox(centre);
  column->addWidget(pb_preview, 1);

  pb_thumbs = new TThumbStrip(*this, this);

  sp_main = new QSplitter(Qt::Horizontal, this);
  sp_main->setObjectName("sp_main");
  sp_main->addWidget(pn_left);
  sp_main->addWidget(centre);
  sp_main->addWidget(pb_thumbs);
  sp_main->setStretchFactor(1, 1);
  sp_main->setCollapsible(0, false);
  sp_main->setCollapsible(1, false);
  sp_main->setChildrenCollapsible(false);
  connect(sp_main, &QSplitter::splitterMoved, this, [this] {
    // The strip is never wider than its tiles per row at full size.
    const int limit = TilesPerRow() * kTileMaxWidth;
    if (pb_thumbs->width() > limit) {
      QList<int> sizes = sp_main->sizes();
      sizes[1] += sizes[2] - limit;
      sizes[2] = limit;
      sp_main->setSizes(sizes);
    }
    LayoutTiles();
  });
  setCentralWidget(sp_main);

  lb_status = new QLabel(this);
  lb_status->setObjectName("lb_status");
  lb_status->setTextInteractionFlags(Qt::TextSelectableByMouse);
  statusBar()->addWidget(lb_status, 1);
  statusBar()->setObjectName("sb_status");
}

// ---- The core ------------------------------------------------------------------------------

Tdm_vcam_init* Tfm_vcam_main::Core() const {
  std::lock_guard<std::recursive_mutex> guard(lock_);
  return core_;
}

void Tfm_vcam_main::ForgetCore() {
  std::lock_guard<std::recursive_mutex> guard(lock_);
  core_ = nullptr;
}

HWND Tfm_vcam_main::Handle() const { return window_ ? window_->Handle() : 0; }

std::string Tfm_vcam_main::Text(int32_t id) { return language_ ? language_->Text(id) : std::string(); }

void Tfm_vcam_main::StartCore(Tdm_vcam_init& core) {
  {
    std::lock_guard<std::recursive_mutex> guard(lock_);
    core_ = &core;
  }
  core.Start([this](TVideoSource* source, int32_t code) { OnSourceChanged(source, code); },
             [this](TVideoSource* source, int32_t event, uint32_t uix) { OnCameraChanged(source, event, uix); },
             [this](TVideoSource* source, TCommonCamera* camera) { OnCameraRemoved(source, camera); },
             [this](int32_t v) { OnLongOperationStarted(v); }, [this](int32_t v) { OnLongOperationEnded(v); });
  core.SetStatusCallback(
      [this](const std::string& text, TCameraLogAdvancedInfo kind, TDateTime time) { OnStatusLine(text, kind, time); });
}

void Tfm_vcam_main::Queue(std::unique_ptr<TPendingEvent> event, uint32_t msg, bool send) {
  uintptr_t id;
  {
    std::lock_guard<std::recursive_mutex> guard(lock_);
    id = nextEventId_++;
    event->id = id;
    pending_.push_back(std::move(event));
  }
  if (send) {
    SendMessage(Handle(), msg, id);
  } else {
    PostMessage(Handle(), msg, id);
  }
}

std::unique_ptr<Tfm_vcam_main::TPendingEvent> Tfm_vcam_main::TakeEvent(uintptr_t id) {
  std::lock_guard<std::recursive_mutex> guard(lock_);
  for (auto it = pending_.begin(); it != pending_.end(); ++it) {
    if ((*it)->id != id) continue;
    std::unique_ptr<TPendingEvent> event = std::move(*it);
    pending_.erase(it);
    return event;
  }
  return nullptr;
}

int Tfm_vcam_main::PendingEventCount() const {
  std::lock_guard<std::recursive_mutex> guard(lock_);
  return static_cast<int>(pending_.size());
}

void Tfm_vcam_main::OnSourceChanged(TVideoSource* source, int32_t kind) {
  auto event = std::make_unique<TPendingEvent>();
  event->source = source;
  event->kind = kind;
  // A removal is sent: the source still exists while the window forgets it.
  Queue(std::move(event), WM_VCAM_SOURCECHANGE, kind == kChangeRemoved);
}

void Tfm_vcam_main::OnCameraChanged(TVideoSource* source, int32_t kind, uint32_t uix) {
  auto event = std::make_unique<TPendingEvent>();
  event->camera = true;
  event->source = source;
  event->kind = kind;
  event->uix = static_cast<int32_t>(uix);
  // The status is fetched outside the window's lock.
  if (Tdm_vcam_init* core = Core()) {
    if (TVideoSourceManager* sources = core->SourceManager()) {
      try {
        sources->CameraInfoByUniix(static_cast<int32_t>(uix), event->status);
      } catch (const std::exception&) {
        event->status.Clear();
      }
    }
  }
  Queue(std::move(event), WM_VCAM_CAMERACHANGE, false);
}

void Tfm_vcam_main::OnCameraRemoved(TVideoSource* source, TCommonCamera* camera) {
  if (!camera) return;
  auto event = std::make_unique<TPendingEvent>();
  event->camera = true;
  event->source = source;
  event->kind = kChangeRemoved;
  event->uix = camera->GetUix();
  event->recording = camera->IsRecording();
  std::shared_ptr<TMotionDetector> detector = camera->GetMotionDetector();
  event->detectorActive = detector && camera->IsDetectorActive();
  event->name = camera->GetName();
  Queue(std::move(event), WM_VCAM_CAMERAREMOVED, true);
}

void Tfm_vcam_main::OnLongOperationStarted(int32_t) { ShowProgressDialog(Text(MAINTXT_WAIT)); }

void Tfm_vcam_main::OnLongOperationEnded(int32_t) { CloseProgressDialog(true); }

void Tfm_vcam_main::OnStatusLine(const std::string& text, TCameraLogAdvancedInfo kind, TDateTime time) {
  if (kind == claiDebug) return;
  const std::string line = FormatDateTime("dd.mm.yyyy  hh:nn:ss:zzz", time) + " - " + text;
  // Any thread: the line goes to the label on the main thread.
  QMetaObject::invokeMethod(
      lb_status,
      [label = QPointer<QLabel>(lb_status), line] {
        if (label) label->setText(QStr(line));
      },
      Qt::AutoConnection);
  if (kind == claiAlarm || kind == claiAlarmFrameSequence) {
    Tdm_vcam_init* core = Core();
    TVRavUvefig* config = core ? core->Config() : nullptr;
    if (config && config->GetAlarmSoundEnabled()) PostMessage(Handle(), WM_VCAM_ALARMSOUND);
  }
}

QString Tfm_vcam_main::StatusText() const { return lb_status->text(); }

void Tfm_vcam_main::OnShowRequest() {
  QMetaObject::invokeMethod(this, [this] {
    if (isHidden()) ShowMainForm();
  });
}

// ---- Messages ------------------------------------------------------------------------------

intptr_t Tfm_vcam_main::HandleMessage(TMessage& m) {
  try {
    switch (m.msg) {
      case WM_VCAM_SOURCECHANGE:
      case WM_VCAM_CAMERACHANGE:
      case WM_VCAM_CAMERAREMOVED: {
        Tdm_vcam_init* core = Core();
        // Not while the core ends: the object stays queued and goes with the window.
        if (m.msg == WM_VCAM_CAMERACHANGE && (!core || core->IsTerminating())) return 0;
        std::unique_ptr<TPendingEvent> event = TakeEvent(m.wParam);
        if (!event) return 0;
        try {
          if (m.msg == WM_VCAM_SOURCECHANGE) WMSourceChange(*event);
          if (m.msg == WM_VCAM_CAMERACHANGE) WMCameraChange(*event);
          if (m.msg == WM_VCAM_CAMERAREMOVED) WMCameraRemoved(*event);
        } catch (const std::exception& e) {
          if (core) core->LogMsg(std::string("WMCameraChange: ") + e.what(), claiWarning);
        }
        return 0;
      }
      case WM_VCAM_CAMERASHOWN:
        if (!Closing() && m.wParam != 0) WMCameraShown(static_cast<int32_t>(m.wParam), m.lParam > 0);
        return 0;
      case WM_VCAM_FULLVIEW:
        ShowFullView();
        return 0;
      case WM_VCAM_THUMBREPAINT:
        LayoutTiles();
        return 0;
      case WM_VCAM_ALARMSOUND:
        PlayAlarmSound();
        return 0;
      case WM_VCAM_ENDPROGRAM:
        EndProgram(static_cast<TExitState>(m.wParam));
        return 0;
      case WM_VCAM_FORGETWINDOW:
        if (m.wParam < std::size(windows_)) windows_[m.wParam] = nullptr;
        return 0;
      case WM_VCAM_SHOWLOG:
        if (Hooks().showLog && !Closing()) Hooks().showLog(*this);
        return 0;
      case WM_VCAM_KEYPAD:
        if (Hooks().showKeypad && !Closing() && (m.wParam == 1 || m.wParam == 2)) {
          Hooks().showKeypad(*this, static_cast<int32_t>(m.wParam));
        }
        return 0;
      case WM_VCAM_VIEWER:
        if (!Closing()) StartViewer();
        return 0;
      case WM_VCAM_PREVIEWCHANGE:
        ShowPreviewBox();
        return 0;
      case WM_VCAM_PREVIEWCLEARED:
      case WM_VCAM_BANNER:  // the banner is never shown in this program
        return 0;
      case WM_VCAM_WRITECONFIG: {
        Tdm_vcam_init* core = Core();
        TVRavUvefig* config = core && !Closing() ? core->Config() : nullptr;
        const auto* write = m.PayloadAs<TConfigStringWrite>();
        if (config && write && !write->name.empty()) config->WriteString(write->name, write->value);
        return 0;
      }
      case WM_VCAM_READCONFIG: {
        Tdm_vcam_init* core = Core();
        TVRavUvefig* config = core && !Closing() ? core->Config() : nullptr;
        const auto* read = m.PayloadAs<TConfigStringRead>();
        if (!config || !read || read->name.empty() || !read->value) return 0;
        *read->value = config->ReadString(read->name, "");
        return read->value->empty() ? 0 : 1;
      }
      default:
        return 0;
    }
  } catch (const std::exception& e) {
    if (Tdm_vcam_init* core = Core()) core->LogMsg(std::string("Vistrel: ") + e.what(), claiException);
  }
  return 0;
}

void Tfm_vcam_main::WMSourceChange(TPendingEvent& event) {
  Tdm_vcam_init* core = Core();
  TVideoSourceManager* sources = core ? core->SourceManager() : nullptr;
  // A posted change may arrive after the source was removed (the removal is sent and
  // overtakes it): only a source still listed is looked at.
  TVideoSourcePtr source = sources ? sources->SharedSource(event.source) : nullptr;
  auto nodeOf = [this](TVideoSource* s) -> QTreeWidgetItem* {
    for (int i = 0; i < tv_sources->topLevelItemCount(); ++i) {
      QTreeWidgetItem* node = tv_sources->topLevelItem(i);
      if (node->data(0, Qt::UserRole).value<quintptr>() == reinterpret_cast<quintptr>(s)) return node;
    }
    return nullptr;
  };
  switch (event.kind) {
    case kChangeAdded: {
      if (!source || nodeOf(event.source)) return;
      auto* node = new QTreeWidgetItem(tv_sources, {QStr(source->GetName())});
      node->setData(0, Qt::UserRole, QVariant::fromValue(reinterpret_cast<quintptr>(event.source)));
      node->setIcon(0, NodeIcon(source->IsConnected() ? 10 : 4));
      node->setExpanded(true);
      return;
    }
    case kChangeRemoved: {
      if (Closing()) return;  // the tree goes with the window
      delete nodeOf(event.source);
      std::lock_guard<std::recursive_mutex> guard(lock_);
      std::erase_if(tiles_, [&](const TCameraControlsInfo& t) { return t.source == event.source; });
      if (!FindTile(previewCamera_)) ClearPreview();
      LayoutTiles();
      return;
    }
    default: {
      QTreeWidgetItem* node = nodeOf(event.source);
      if (!source || !node) return;
      node->setText(0, QStr(source->GetName()));
      node->setIcon(0, NodeIcon(source->IsConnected() ? 10 : 4));
      return;
    }
  }
}

TCameraControlsInfo* Tfm_vcam_main::FindTile(int32_t uix) {
  for (TCameraControlsInfo& tile : tiles_) {
    if (tile.uix == uix && uix != 0) return &tile;
  }
  return nullptr;
}

std::vector<TCameraControlsInfo> Tfm_vcam_main::Tiles() const {
  std::lock_guard<std::recursive_mutex> guard(lock_);
  return tiles_;
}

int Tfm_vcam_main::TilesPerRow() {
  Tdm_vcam_init* core = Core();
  TVRavUvefig* config = core ? core->Config() : nullptr;
  return std::max(1, config ? config->ReadInteger("RK_VTS_THC", 2) : 2);
}

void Tfm_vcam_main::SetNodePicture(TCameraControlsInfo& tile) {
  if (!tile.node) return;
  int index = 32;
  if (!tile.active) {
    index = 11;
  } else if (tile.recording) {
    index = 28;
  } else if (tile.detecting) {
    index = 27;
  }
  tile.node->setIcon(0, NodeIcon(index));
}

void Tfm_vcam_main::WMCameraChange(TPendingEvent& event) {
  Tdm_vcam_init* core = Core();
  TVideoSourceManager* sources = core ? core->SourceManager() : nullptr;
  if (!sources) return;
  const TCameraStatusRec& st = event.status;
  std::unique_lock<std::recursive_mutex> guard(lock_);
  TCameraControlsInfo* tile = FindTile(event.uix);
  switch (event.kind) {
    case kChangeAdded: {
      if (tile || !st.Valid) return;
      TVideoSourcePtr source = sources->SharedSource(event.source);
      if (!source) return;
      QTreeWidgetItem* sourceNode = nullptr;
      for (int i = 0; i < tv_sources->topLevelItemCount(); ++i) {
        QTreeWidgetItem* node = tv_sources->topLevelItem(i);
        if (node->data(0, Qt::UserRole).value<quintptr>() == reinterpret_cast<quintptr>(event.source))
          sourceNode = node;
      }
      if (!sourceNode) {
        sourceNode = new QTreeWidgetItem(tv_sources, {QStr(source->GetName())});
        sourceNode->setData(0, Qt::UserRole, QVariant::fromValue(reinterpret_cast<quintptr>(event.source)));
        sourceNode->setIcon(0, NodeIcon(source->IsConnected() ? 10 : 4));
      }
      TCameraControlsInfo info;
      info.sourceNode = sourceNode;
      info.source = event.source;
      info.uix = event.uix;
      info.shown = true;
      info.name = st.Name;
      info.title = st.Title;
      info.active = st.Active;
      info.recording = st.Recording;
      info.detecting = st.DetectorDetecting;
      info.livePreview = st.Preview;
      info.statusIcon = st.StatusIcon;
      info.supports0 = st.SupportsReboot;
      info.supports2 = st.SupportsRequest2;
      info.supports3 = st.SupportsRequest3;
      info.supports4 = st.SupportsRequest4;
      info.ptz = st.HasPtz;
      info.node = new QTreeWidgetItem(sourceNode, {QStr(st.Name)});
      info.node->setData(0, Qt::UserRole + 1, event.uix);
      sourceNode->setExpanded(true);
      SetNodePicture(info);
      tiles_.push_back(info);
      guard.unlock();
      sources->AddThumbHandler(
          event.uix,
          [this](void*, TVideoSource* s, int32_t uix, TStream& thumbnail) { OnThumbnail(s, uix, thumbnail); }, this);
      if (fullScreen_) {
        fullScreen_->AddTile(event.uix, st.Name, source->GetNumberText(), st.Preview);
      }
      LayoutTiles();
      return;
    }
    case kChangeRemoved: {
      if (!tile) return;
      delete tile->node;
      std::erase_if(tiles_, [&](const TCameraControlsInfo& t) { return t.uix == event.uix; });
      if (previewCamera_ == event.uix) {
        previewCamera_ = tiles_.empty() ? 0 : tiles_.front().uix;
        if (previewCamera_ == 0) ClearPreview();
      }
      LayoutTiles();
      return;
    }
    default: {
      if (!tile || !st.Valid) return;
      tile->name = st.Name;
      tile->title = st.Title;
      tile->livePreview = st.Preview;
      tile->active = st.Active;
      tile->recording = st.Recording;
      tile->detecting = st.DetectorDetecting;
      tile->statusIcon = st.StatusIcon;
      if (tile->node && tile->node->text(0) != QStr(st.Name)) tile->node->setText(0, QStr(st.Name));
      if (TVideoSourcePtr source = sources->SharedSource(tile->source)) {
        if (tile->sourceNode && tile->sourceNode->text(0) != QStr(source->GetName())) {
          tile->sourceNode->setText(0, QStr(source->GetName()));
        }
      }
      SetNodePicture(*tile);
      PostMessage(Handle(), WM_VCAM_CAMERASHOWN, static_cast<uintptr_t>(event.uix), st.Active ? 1 : 0);
      if (previewCamera_ == 0) previewCamera_ = event.uix;
      if (previewCamera_ == event.uix) {
        if (st.Active) {
          pn_caption->SetCaption(st.Title);
        } else {
          pn_caption->SetCaption("");
          ClearPreview();
        }
      }
      guard.unlock();
      if (fullScreen_) fullScreen_->UpdateTile(event.uix, st.Name, st.Preview);
      pb_thumbs->update();
      return;
    }
  }
}

void Tfm_vcam_main::WMCameraRemoved(TPendingEvent& event) {
  Tdm_vcam_init* core = Core();
  if (TVideoSourceManager* sources = core ? core->SourceManager() : nullptr) {
    sources->RemoveThumbHandler(event.uix, this);
  }
  {
    std::lock_guard<std::recursive_mutex> guard(lock_);
    if (TCameraControlsInfo* tile = FindTile(event.uix)) delete tile->node;
    std::erase_if(tiles_, [&](const TCameraControlsInfo& t) { return t.uix == event.uix; });
    if (previewCamera_ == event.uix) {
      // The first remaining camera takes the preview, with its picture at once.
      previewCamera_ = tiles_.empty() ? 0 : tiles_.front().uix;
      pn_caption->SetCaption(tiles_.empty() ? std::string() : tiles_.front().title);
      ClearPreview();
      RefreshPreview();
      PostMessage(Handle(), WM_VCAM_PREVIEWCHANGE);
    }
  }
  LayoutTiles();
  if (fullScreen_) fullScreen_->RemoveTile(event.uix);
}

void Tfm_vcam_main::WMCameraShown(int32_t uix, bool shown) {
  {
    std::lock_guard<std::recursive_mutex> guard(lock_);
    if (TCameraControlsInfo* tile = FindTile(uix)) tile->shown = shown;
  }
  PostMessage(Handle(), WM_VCAM_THUMBREPAINT, 0);
}

void Tfm_vcam_main::LayoutTiles() {
  const int perRow = TilesPerRow();
  const int width = std::min(pb_thumbs->width(), perRow * kTileMaxWidth);
  const int tileWidth = std::max(1, width / perRow);
  const int tileHeight = tileWidth / 4 * 3;
  {
    std::lock_guard<std::recursive_mutex> guard(lock_);
    int n = 0;
    for (TCameraControlsInfo& tile : tiles_) {
      if (!tile.shown) continue;
      tile.tile = QRect((n % perRow) * tileWidth, (n / perRow) * tileHeight, tileWidth, tileHeight);
      ++n;
    }
  }
  pb_thumbs->update();
}

// ---- Pictures ------------------------------------------------------------------------------

void Tfm_vcam_main::OnThumbnail(TVideoSource*, int32_t uix, TStream& thumbnail) {
  if (Closing()) return;
  QImage image;
  try {
    TPicture picture;
    ReadThumbnailData(thumbnail, picture);
    image = PictureToImage(picture);
  } catch (const std::exception&) {
    return;  // a thumbnail that cannot be read is not drawn
  }
  if (fullScreen_) fullScreen_->Picture(uix, image);
  bool preview = false;
  {
    std::lock_guard<std::recursive_mutex> guard(lock_);
    if (TCameraControlsInfo* tile = FindTile(uix)) {
      tile->thumbnail = image;
      preview = uix == previewCamera_;
    }
  }
  if (isVisible()) pb_thumbs->update();
  if (preview) RefreshPreview();
}

int32_t Tfm_vcam_main::PreviewCamera() const {
  std::lock_guard<std::recursive_mutex> guard(lock_);
  return previewCamera_;
}

const QImage& Tfm_vcam_main::PreviewImage() const { return previewImage_; }

void Tfm_vcam_main::RefreshPreview() {
  Tdm_vcam_init* core = Core();
  TVideoSourceManager* sources = core && !core->IsTerminating() ? core->SourceManager() : nullptr;
  const int32_t uix = PreviewCamera();
  if (!sources || uix == 0 || Closing()) return;
  TMemoryStream frame;
  TCameraFrameInfo info;
  bool got = false;
  try {
    got = sources->CameraFrameByUniix(uix, frame, info) && frame.GetSize() > 0;
  } catch (const std::exception&) {
    got = false;
  }
  if (!got) return;
  const int64_t stamp = static_cast<int64_t>(info.FrameTime * 86400000.0);
  if (stamp == previewFrameTime_ && !previewImage_.isNull()) return;
  QImage image;
  if (!image.loadFromData(frame.Memory(), static_cast<int>(frame.GetSize()))) return;
  previewFrameTime_ = stamp;
  previewImage_ = image;
  pb_preview->SetImage(image);
}

void Tfm_vcam_main::ClearPreview() {
  previewImage_ = QImage();
  previewFrameTime_ = 0;
  pb_preview->SetImage(QImage());
}

void Tfm_vcam_main::SelectPreviewCamera(int32_t uix) {
  std::string title;
  {
    std::lock_guard<std::recursive_mutex> guard(lock_);
    TCameraControlsInfo* tile = FindTile(uix);
    if (!tile) return;
    previewCamera_ = uix;
    title = tile->title;
    if (tile->node) {
      const QSignalBlocker block(tv_sources);
      tv_sources->setCurrentItem(tile->node);
    }
  }
  pn_caption->SetCaption(title);
  ClearPreview();
  RefreshPreview();
  pb_thumbs->update();
  PostMessage(Handle(), WM_VCAM_PREVIEWCHANGE);
}

void Tfm_vcam_main::OnTileClicked(int32_t uix, Qt::MouseButton button, QPoint global) {
  if (button == Qt::LeftButton && QGuiApplication::keyboardModifiers() == Qt::NoModifier) {
    SelectPreviewCamera(uix);
  } else if (button == Qt::RightButton) {
    std::string name;
    {
      std::lock_guard<std::recursive_mutex> guard(lock_);
      if (TCameraControlsInfo* tile = FindTile(uix)) {
        name = tile->name;
        if (tile->node) tv_sources->setCurrentItem(tile->node);
      }
    }
    pm_camera_title->setText(QStr("[" + name + "]"));
    pm_camera->popup(global);
  }
}

void Tfm_vcam_main::OnTreeSelection() {
  QTreeWidgetItem* item = tv_sources->currentItem();
  if (!item) return;
  const QVariant uix = item->data(0, Qt::UserRole + 1);
  if (uix.isValid()) SelectPreviewCamera(uix.toInt());
}

// ---- Saved state ---------------------------------------------------------------------------

void Tfm_vcam_main::LoadState() {
  Tdm_vcam_init* core = Core();
  if (!core) return;
  try {
    core->SetRestartCallback([this] { OnShowRequest(); });
    LoadCoreVideoSources(*core);
    ScheduleRestarts();
    TVRavUvefig& config = *core->Config();
    const int perRow = std::max(1, config.ReadInteger("RK_VTS_THC", 2));
    const int stripWidth = std::min(config.ReadInteger("RK_VTS_TWNW", perRow * kTileMaxWidth), perRow * kTileMaxWidth);
    const int treeWidth = config.ReadInteger("RK_VTS_TRW", 178);
    int width = std::max(kMinWidth, config.ReadInteger("RK_VTS_MFWD", 826));
    int height = std::max(kMinHeight, config.ReadInteger("RK_VTS_MFHG", 500));
    int top = config.ReadInteger("RK_VTS_MFTP", 0);
    int left = config.ReadInteger("RK_VTS_MFLF", 0);
    const int state = config.ReadInteger("RK_VTS_MFWST", 0);
    fullViewAtStart_ = fullViewOn_ = config.ReadBool("RK_VTS_FSC", false);
    QSize screen = env_.screenSize;
    if (screen.isEmpty()) {
      if (QScreen* s = QGuiApplication::primaryScreen()) screen = s->availableGeometry().size();
    }
    if (!screen.isEmpty()) {
      if (top + height >= screen.height()) top = 0;
      if (left + width > screen.width()) left = 0;
    }
    resize(width, height);
    move(left, top);
    if (state == 2) {
      setWindowState(Qt::WindowMaximized);
    } else if (state == 1) {
      setWindowState(Qt::WindowMinimized);
    }
    // The splitter: the tree panel, the preview, the strip.
    const int tree = std::max(kLeftPanelWidth, treeWidth);
    sp_main->setSizes({tree, std::max(160, width - tree - stripWidth), stripWidth});
    tv_sources->expandAll();
  } catch (const std::exception& e) {
    core->LogMsg(Text(MAINTXT_LOADERROR) + ": " + e.what(), claiException);
  }
}

void Tfm_vcam_main::ScheduleRestarts() {
  Tdm_vcam_init* core = Core();
  TSourceRestorePlan plan;
  plan.firstDelayMs = env_.firstRestoreDelayMs;
  plan.stepMs = env_.restoreStepMs;
  plan.firstTimerId = kDelayedStartTimer;
  plan.timerIdStep = 1;
  plan.line = [this](const std::string& name, int32_t seconds) {
    return "VDS " + name + " " + Text(MAINTXT_WILLSTART) + " " + std::to_string(seconds) + " sec.";
  };
  ScheduleSourceRestarts(*core, plan);
}

void Tfm_vcam_main::SaveState() {
  ++saveCount_;
  Tdm_vcam_init* core = Core();
  TVRavUvefig* config = core ? core->Config() : nullptr;
  if (!config) return;
  try {
    config->IniFile().EraseSection(TVRavUvefig::SectionName(TVRavUvefig::SK_VISTREL_CW));
    config->IniFile().EraseSection(TVRavUvefig::SectionName(TVRavUvefig::SK_VISTREL_CWM));
    config->WriteInteger("RK_VTS_TWNW", pb_thumbs->width());
    config->WriteInteger("RK_VTS_TRW", pn_left->width());
    const Qt::WindowStates states = windowState();
    const bool normal = !(states & (Qt::WindowMinimized | Qt::WindowMaximized | Qt::WindowFullScreen));
    // Size and position only in the normal state: a maximised window keeps its last
    // normal size.
    // The position of the frame and the size of the window, as LoadState sets them.
    if (normal) {
      config->WriteInteger("RK_VTS_MFWD", width());
      config->WriteInteger("RK_VTS_MFHG", height());
      config->WriteInteger("RK_VTS_MFTP", pos().y());
      config->WriteInteger("RK_VTS_MFLF", pos().x());
    }
    config->WriteInteger("RK_VTS_MFWST", (states & Qt::WindowMinimized) ? 1 : (states & Qt::WindowMaximized) ? 2 : 0);
    config->WriteBool("RK_VTS_FSC", fullViewOn_);
  } catch (const std::exception& e) {
    core->LogMsg(Text(MAINTXT_SAVEERROR) + ": " + e.what(), claiException);
  }
}

// ---- Views ---------------------------------------------------------------------------------

void Tfm_vcam_main::SetFullView(bool on) {
  fullViewOn_ = on;
  if (on) {
    PostMessage(Handle(), WM_VCAM_FULLVIEW);
  } else {
    pn_left->show();
    pn_caption->show();
    menuBar()->show();
    ac_view_fullscreen->setText(QStr(Text(MAINTXT_FULLVIEW).empty() ? "Celá plocha" : Text(MAINTXT_FULLVIEW)));
    if (language_) language_->Translate();
  }
}

void Tfm_vcam_main::ShowFullView() {
  if (!fullViewOn_) return;
  pn_left->hide();
  pn_caption->hide();
  ac_view_fullscreen->setText(QStr(Text(MAINTXT_DEFAULTVIEW)));
  LayoutTiles();
}

void Tfm_vcam_main::SetFullScreenView(Tfm_vts_fullscreen* view) {
  fullScreen_ = view;
  if (!view) return;
  view->onExitFullScreen = [this] { SetFullView(!fullViewOn_); };
  view->onTileClicked = [this](int32_t uix, QPoint where) { OnTileClicked(uix, Qt::RightButton, where); };
}

void Tfm_vcam_main::showEvent(QShowEvent* event) {
  QMainWindow::showEvent(event);
  if (fullScreen_) fullScreen_->hide();
  if (fullViewAtStart_) {
    fullViewAtStart_ = false;
    fullViewOn_ = true;
    PostMessage(Handle(), WM_VCAM_FULLVIEW);
  }
  if (!firstShowDone_) {
    firstShowDone_ = true;
    Tdm_vcam_init* core = Core();
    TVideoSourceManager* sources = core ? core->SourceManager() : nullptr;
    if (sources && sources->SourceCount() == 0 && Hooks().newCameraWizard) Hooks().newCameraWizard(*this);
  }
  if (env_.previewRefreshMs > 0) previewTimer_->start(env_.previewRefreshMs);
  LayoutTiles();
}

void Tfm_vcam_main::hideEvent(QHideEvent* event) {
  QMainWindow::hideEvent(event);
  previewTimer_->stop();
  if (fullScreen_) fullScreen_->hide();
}

// ---- Tray and login ------------------------------------------------------------------------

void Tfm_vcam_main::AddTrayIcon() {
  Tdm_vcam_init* core = Core();
  if (core && core->StartedFromGuardian()) return;  // the guardian's icon stands for us
  if (!tray_) {
    tray_ = std::make_unique<TTrayIcon>(this, pm_tray);
    connect(tray_.get(), &TTrayIcon::doubleClicked, this, [this] { ShowMainForm(); });
  }
  tray_->Add(MakeRoundIcon(QColor(200, 60, 40)), windowTitle().left(63));
}

bool Tfm_vcam_main::TrayAdded() const { return tray_ && tray_->Added(); }

bool Tfm_vcam_main::CheckLogin() {
  if (noRun_) return true;
  if (isVisible() || (fullScreen_ && fullScreen_->isVisible())) return true;
  Tdm_vcam_init* core = Core();
  TVRavUvefig* config = core ? core->Config() : nullptr;
  // The stored values are only compared, never logged or shown.
  const std::string password = config ? config->ReadScrambled("RK_VTS_URP") : std::string();
  const std::string user = config ? config->ReadScrambled("RK_VTS_URA") : std::string();
  if (env_.login) return env_.login("Login", user, password);
  return ExecuteLogin("Login", user, password, nullptr);
}

void Tfm_vcam_main::OnInstanceShowRequest() {
  if (!isVisible() && !(fullScreen_ && fullScreen_->isVisible()) && CheckLogin()) {
    showNormal();
  }
  raise();
  activateWindow();
}

void Tfm_vcam_main::ShowMainForm() {
  if (isVisible()) {
    hide();
  } else if (CheckLogin()) {
    showNormal();
    raise();
    activateWindow();
  }
  if (fullScreen_) fullScreen_->hide();
}

void Tfm_vcam_main::HideMainForm() {
  if (isVisible() || (fullScreen_ && fullScreen_->isVisible())) {
    hide();
    if (fullScreen_) fullScreen_->hide();
  }
}

// ---- Other windows and programs -------------------------------------------------------------

void Tfm_vcam_main::RememberWindow(int32_t which, QWidget* window) {
  if (which >= 0 && static_cast<size_t>(which) < std::size(windows_)) windows_[which] = window;
}

QWidget* Tfm_vcam_main::OpenWindow(int32_t which) const {
  if (which < 0 || static_cast<size_t>(which) >= std::size(windows_)) return nullptr;
  return windows_[which].data();
}

std::vector<pid_t> Tfm_vcam_main::ViewerProcesses() {
  // Viewers that ended are reaped here, so that none lingers as a zombie.
  std::erase_if(viewers_, [](pid_t pid) { return WaitProcess(pid, 0); });
  return viewers_;
}

void Tfm_vcam_main::StartViewer() {
  Tdm_vcam_init* core = Core();
  // The viewer reads the record files: the current ones are closed first so that it
  // finds them whole.
  if (Tdm_vcam_log* log = core ? core->LogModule() : nullptr) log->CloseRecordFiles();
  const std::string folder = env_.programDir.empty() ? ProgramDir() : env_.programDir;
  const std::string program = JoinPath(folder, kVcamViewerProgram);
  if (!FileExists(program)) return;
  const std::string argument =
      BuildViewerLaunchParam("", "", "", 0, static_cast<int32_t>(TQvLangManager::Instance().CurrentLanguage()));
  ViewerProcesses();
  try {
    viewers_.push_back(StartProcess(program, {argument}).processId);
  } catch (const std::exception& e) {
    if (core) core->LogMsg(program + ": " + e.what(), claiWarning);
  }
}

void Tfm_vcam_main::ShowPreviewBox() { pb_preview->setVisible(PreviewCamera() != 0); }

// ---- Zones and the alarm sound ---------------------------------------------------------------

void Tfm_vcam_main::ZoneAction(bool activate, uint8_t bit) {
  try {
    if (activate) {
      zones_->Activate(bit);
    } else {
      zones_->Deactivate(bit);
    }
  } catch (const std::exception& e) {
    if (Tdm_vcam_init* core = Core()) core->LogMsg(std::string("Vistrel: ") + e.what(), claiException);
  }
}

void Tfm_vcam_main::UpdateZoneChecks() {
  for (int i = 1; i <= 4; ++i) {
    if (ac_zone_leaving[i]) ac_zone_leaving[i]->setChecked(zones_ && zones_->State(i) == zsArmed);
  }
}

void Tfm_vcam_main::PlayAlarmSound() {
  if (Closing()) return;
  alarmSound_->Play();
}

// ---- Ending --------------------------------------------------------------------------------

void Tfm_vcam_main::SetTerminateFlag() { noRun_ = true; }

TExitState Tfm_vcam_main::ExitState() const {
  std::lock_guard<std::recursive_mutex> guard(lock_);
  return exitState_;
}

bool Tfm_vcam_main::Closing() const {
  std::lock_guard<std::recursive_mutex> guard(lock_);
  return closing_;
}

void Tfm_vcam_main::Shutdown() {
  if (!CheckLogin()) return;
  hide();
  EndProgram(esOperator);
}

void Tfm_vcam_main::OnCommitDataRequest() {
  // Only noted: a session end that is cancelled leaves everything running. When the
  // session does end, the signal (or quit) that follows ends the program as one.
  std::lock_guard<std::recursive_mutex> guard(lock_);
  sessionEnding_ = true;
}

void Tfm_vcam_main::EndProgram(TExitState state) {
  Tdm_vcam_init* core;
  {
    std::lock_guard<std::recursive_mutex> guard(lock_);
    if (closing_) return;
    if (sessionEnding_ && state != esOperator) state = esSessionEnd;
    if (state > exitState_) exitState_ = state;
    closing_ = true;
    core = core_;
  }
  previewTimer_->stop();
  hide();
  if (fullScreen_) fullScreen_->hide();
  SaveState();
  // Shutdown and the stop of the services, once, however the end came (the core may
  // have ended by itself already); it ends the main loop too.
  if (core) {
    core->CloseOnce();
  } else if (MessageLoop* main = MessageLoop::Main()) {
    main->PostQuit(0);
  }
}

void Tfm_vcam_main::closeEvent(QCloseEvent* event) {
  if (ExitState() == esRunning && !Closing()) {
    // The close box only hides the window: the server goes on.
    event->ignore();
    hide();
    return;
  }
  event->accept();
}

}  // namespace vistrel

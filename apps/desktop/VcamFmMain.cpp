/*
 * Runs the main window of a camera surveillance server: camera tree, thumbnail strip, large
 * preview, menus, tray icon, zone buttons and the end of the program. The core reports through
 * callbacks; camera and source changes are queued under lock_ and announced to the window's
 * message target by id, and HandleMessage takes them out and updates tree, tiles and preview. The
 * same lock_ guards the core pointer, the preview camera and the closing flags. The dialog hooks
 * must be set before the window is constructed, then StartCore comes before LoadState; EndProgram
 * saves the state before it closes the core.
 */
#include "apps/desktop/VcamFmMain.h"

#include <QAction>
#include <QActionGroup>
#include <QApplication>
#include <QCloseEvent>
#include <QGridLayout>
#include <QGuiApplication>
#include <QHBoxLayout>
#include <QLabel>
#include <QMenu>
#include <QMenuBar>
#include <QMouseEvent>
#include <QPainter>
#include <QScreen>
#include <QSocketNotifier>
#include <QSplitter>
#include <QStatusBar>
#include <QTimer>
#include <QTreeWidget>
#include <QUrl>
#include <QVBoxLayout>
#include <algorithm>
#include <cerrno>
#include <cstring>
#include <regex>

#include "apps/desktop/AlarmSound.h"
#include "apps/desktop/FullScreen.h"
#include "apps/desktop/MainBanner.h"
#include "apps/desktop/VtsFmSelectlang.h"
#include "apps/desktop/Zones.h"
#include "core/base/FileTools.h"
#include "core/base/Scrambler.h"
#include "core/capture/CommonCamera.h"
#include "core/capture/VcamLog.h"
#include "core/capture/VideoSource.h"
#include "core/capture/VideoSourceManager.h"
#include "core/media/CommonImgFilter.h"
#include "core/media/Picture.h"
#include "core/media/ThumbnailData.h"
#include "core/net/VersionManager.h"
#include "core/platform/Errors.h"
#include "core/platform/File.h"
#include "core/platform/Folders.h"
#include "core/platform/Process.h"
#include "core/platform/UniqueFd.h"
#include "core/server/SourceRestore.h"
#include "core/server/VcamInit.h"
#include "ui/Banner.h"
#include "ui/CropImage.h"
#include "ui/DialogLook.h"
#include "ui/FormLanguage.h"
#include "ui/HddGraphs.h"
#include "ui/LoginDialog.h"
#include "ui/ProgressDialog.h"
#include "ui/QtMessageBridge.h"
#include "ui/QtTranslations.h"
#include "ui/TrayIcon.h"
#include "ui/ViewerLaunchParam.h"
#include "ui/VtsControls.h"
#include "ui/WebLink.h"
#include "ui/WindowFree.h"
#include "ui/YesNoDialog.h"

namespace vistrel {

namespace {

// The one set of hooks for the whole process, built on first use. SetVcamMainDialogHooks replaces
// its contents, and the command handlers read it again at each call.
TVcamMainDialogHooks& Hooks() {
  static TVcamMainDialogHooks hooks;
  return hooks;
}

// The full width of a strip tile in pixels. With the 4:3 shape that LayoutTiles gives, a full tile
// is 160 x 120, and the strip is at most this value times the tiles per row.
constexpr int kTileMaxWidth = 160;
// The large preview draws its picture this far inside its box.
constexpr int kPreviewInset = 10;
constexpr int kMinWidth = 620;
constexpr int kMinHeight = 400;
constexpr int kLeftPanelWidth = 161;
// First timer id for the delayed restart of sources. ScheduleRestarts passes it with a step of 1,
// so the ids from 4096 upward must stay free of other uses in the core's timer module.
constexpr int kDelayedStartTimer = 4096;
// The maker's on-line manual, by language: settings with these defaults.
constexpr const char* kManualKeyCz = "RK_VTS_MANUALURL";
constexpr const char* kManualKeyEn = "RK_VTS_MANUALURL_EN";
constexpr const char* kManualCz = "https://www.vistrel.cz/manual/";
constexpr const char* kManualEn = "https://www.vistrel.cz/en/manual/";
// A source stopped by the operator waits this long for its thread.
constexpr int32_t kOperatorStopMs = 10000;

// Node pictures: sources connected or not, cameras by state.
constexpr int kIconSourceConnected = 10;
constexpr int kIconSourceNotConnected = 4;

// Maps the picture numbers used by SetSourceIcon and SetNodePicture to coloured dots. A number
// without a case of its own falls to the blue "active" dot; SetNodePicture relies on that with its
// 32.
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
  // An empty picture or box gives a null rectangle instead of a scaling by zero. Otherwise the
  // tighter side decides: a 640 x 480 picture in a 200 x 100 box becomes 133 x 100 and starts 33
  // pixels from the left edge of the box.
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
  // Shared by the sender and the message payload. Whichever lets go last frees the string, so the
  // handler can write into it even when the sender no longer waits.
  std::shared_ptr<std::string> value;
};

// Hands the write to the thread of the window and returns at once; the result tells only whether
// the message was posted. The handler drops the write when the window is closing, when there is no
// configuration or when the name is empty.
bool PostConfigString(HWND window, const std::string& name, const std::string& value) {
  return PostMessage(window, WM_VCAM_WRITECONFIG, 0, 0, MakePayload(TConfigStringWrite{name, value}));
}

// Waits for the window's answer and then reads the shared slot, not the message result. An empty
// string can therefore mean a setting without a value, a missing configuration or a window that is
// closing; a caller cannot tell these apart.
std::string SendConfigStringRead(HWND window, const std::string& name) {
  auto value = std::make_shared<std::string>();
  SendMessage(window, WM_VCAM_READCONFIG, 0, 0, MakePayload(TConfigStringRead{name, value}));
  return *value;
}

// Call it before the main window is constructed: CreateActions looks at the hooks once to decide
// which actions are enabled, and a hook filled later does not enable its action by itself.
void SetVcamMainDialogHooks(TVcamMainDialogHooks hooks) { Hooks() = std::move(hooks); }
const TVcamMainDialogHooks& VcamMainDialogHooks() { return Hooks(); }

// The window's texts in Czech and English, built once on first use. The ids are what Text() is
// asked for through the MAINTXT_ constants, so a text may change but its id must not. The
// numbering has gaps, for example 101 and 102, within the range 1 to 110 given at the top.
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
          {26, "fm_vcam_main.ac_vsource_add", "Nové připojení...", "New connection..."},
          {27, "fm_vcam_main.ac_vsource_edit", "Vlastnosti připojení...", "Connection options..."},
          {28, "fm_vcam_main.ac_vsource_delete", "Smazat připojení", "Delete connection"},
          {29, "fm_vcam_main.ac_vsource_startstop", "Spustit/zastavit připojení", "Start/stop connection"},
          {30, "fm_vcam_main.ac_vsource_connect", "Připojit", "Connect"},
          {31, "fm_vcam_main.ac_vsource_disconnect", "Odpojit", "Disconnect"},
          {32, "fm_vcam_main.ac_vsource_visible_start", "Spustit zobrazená připojení", "Start visible connections"},
          {33, "fm_vcam_main.ac_vsource_visible_recordstart", "Nahrávat na spuštěných připojeních",
           "Record on running connections"},
          {34, "fm_vcam_main.ac_vsource_all_start", "Nahrávat na všech kamerách", "Record on all cameras"},
          {35, "fm_vcam_main.ac_vsource_all_stop", "Zastavit všechna připojení", "Stop all connections"},
          {36, "fm_vcam_main.ac_vsource_all_recordstart", "Spustit všechna připojení a nahrávat",
           "Start all connections and record"},
          {37, "fm_vcam_main.ac_vsource_all_recordstop", "Zastavit všechna nahrávání", "Stop all recording"},
          {38, "fm_vcam_main.ac_vsource_all_detector_start", "Zapnout všechny detektory pohybu",
           "Switch all motion detectors on"},
          {39, "fm_vcam_main.ac_vsource_all_detector_stop", "Vypnout všechny detektory pohybu",
           "Switch all motion detectors off"},
          {40, "fm_vcam_main.ac_camera_start", "Spustit kameru", "Start camera"},
          {41, "fm_vcam_main.ac_camera_stop", "Zastavit kameru", "Stop camera"},
          {42, "fm_vcam_main.ac_camera_recordstart", "Spustit nahrávání", "Start recording"},
          {43, "fm_vcam_main.ac_camera_record_startstop", "Nahrávání zapnout/vypnout", "Recording on/off"},
          {44, "fm_vcam_main.ac_camera_detector_startstop", "Detektor pohybu zapnout/vypnout",
           "Motion detector on/off"},
          {45, "fm_vcam_main.ac_camera_reboot", "Restartovat kameru", "Reboot camera"},
          {46, "fm_vcam_main.ac_camera_panleft", "Otočit vlevo", "Pan left"},
          {47, "fm_vcam_main.ac_camera_panright", "Otočit vpravo", "Pan right"},
          {48, "fm_vcam_main.ac_camera_panbottom", "Naklonit dolů", "Tilt down"},
          {49, "fm_vcam_main.ac_camera_pantop", "Naklonit nahoru", "Tilt up"},
          {50, "fm_vcam_main.ac_camera_ri_playonly", "Pouze snímat", "Capture only"},
          {51, "fm_vcam_main.ac_camera_ri_detonly", "Detekce bez nahrávání", "Detection without recording"},
          {52, "fm_vcam_main.ac_camera_ri_recondet", "Nahrávat při pohybu", "Recording on motion"},
          {53, "fm_vcam_main.ac_camera_ri_recpermanent", "Trvalé nahrávání bez detekce",
           "Permanent recording without detection"},
          {54, "fm_vcam_main.ac_camera_ri_recpermanentanddet", "Trvalé nahrávání s detekcí",
           "Permanent recording with detection"},
          {55, "fm_vcam_main.ac_camera_edit", "Vlastnosti kamery...", "Camera options..."},
          {56, "fm_vcam_main.ac_camera_winopen", "Otevřít v okně", "Open in a window"},
          {57, "fm_vcam_main.ac_camera_textintoimage", "Text do obrazu...", "Text into the picture..."},
          {58, "fm_vcam_main.ac_camera_scheduler", "Plánovač kamery...", "Camera scheduler..."},
          {59, "fm_vcam_main.ac_prevcam_start", "Spustit kameru náhledu", "Start the preview camera"},
          {60, "fm_vcam_main.ac_prevcam_stop", "Zastavit kameru náhledu", "Stop the preview camera"},
          {61, "fm_vcam_main.ac_prevcam_startstop", "Spustit kameru náhledu", "Start the preview camera"},
          {62, "fm_vcam_main.ac_prevcam_recordstartstop", "Nahrávání kamery náhledu zapnout/vypnout",
           "Preview camera recording on/off"},
          {63, "fm_vcam_main.ac_prevcam_detectorstartstop", "Detektor kamery náhledu zapnout/vypnout",
           "Preview camera detector on/off"},
          {64, "fm_vcam_main.ac_prevcam_panleft", "Otočit vlevo", "Pan left"},
          {65, "fm_vcam_main.ac_prevcam_panright", "Otočit vpravo", "Pan right"},
          {66, "fm_vcam_main.ac_prevcam_pantop", "Naklonit nahoru", "Tilt up"},
          {67, "fm_vcam_main.ac_prevcam_panbottom", "Naklonit dolů", "Tilt down"},
          {68, "fm_vcam_main.ac_prevcam_zoomin", "Přiblížit", "Zoom in"},
          {69, "fm_vcam_main.ac_prevcam_zoomout", "Oddálit", "Zoom out"},
          {70, "fm_vcam_main.ac_prevcam_zoomorig", "Celý obraz", "Whole picture"},
          {71, "fm_vcam_main.ac_prevcam_zoomleft", "Posunout vlevo", "Move left"},
          {72, "fm_vcam_main.ac_prevcam_zoomright", "Posunout vpravo", "Move right"},
          {73, "fm_vcam_main.ac_prevcam_zoomtop", "Posunout nahoru", "Move up"},
          {74, "fm_vcam_main.ac_prevcam_zoombottom", "Posunout dolů", "Move down"},
          {75, "fm_vcam_main.ac_prevcam_next", "Další kamera", "Next camera"},
          {76, "fm_vcam_main.ac_prevcam_prev", "Předchozí kamera", "Previous camera"},
          {77, "fm_vcam_main.mi_camera", "Kamera", "Camera"},
          {78, "fm_vcam_main.mi_zone", "Zóna", "Zone"},
          {79, "fm_vcam_main.mi_view", "Zobrazení", "View"},
          {80, "fm_vcam_main.mi_connection", "Připojení", "Connection"},
          {81, "fm_vcam_main.mi_program", "Ovládání programu", "Program control"},
          {82, "fm_vcam_main.ac_keyboard1", "Klávesnice 1...", "Keypad 1..."},
          {83, "fm_vcam_main.ac_keyboard2", "Klávesnice 2...", "Keypad 2..."},
          {84, "fm_vcam_main.ac_log_quickview", "Záznam událostí...", "Event log..."},
          {85, "fm_vcam_main.ac_viewer_open", "Prohlížeč záznamů...", "Record viewer..."},
          {86, "fm_vcam_main.ac_show_hddgraphs", "Grafy disků...", "Disk graphs..."},
          {87, "fm_vcam_main.ac_about", "O programu...", "About..."},
          {88, "fm_vcam_main.mi_resolution", "Rozlišení", "Resolution"},
          {89, "fm_vcam_main.bt_shutdown", "Ukončit", "End"},
          {90, "fm_vcam_main.lgs_willstart", "bude spuštěn za", "will started at"},
          {91, "fm_vcam_main.lgs_loaderror", "Chyba při načítání plochy", "Desktop loading error"},
          {92, "fm_vcam_main.lgs_saveerror", "Chyba při ukládání plochy", "Desktop saving error"},
          {93, "fm_vcam_main.lgs_deletequestion", "Opravdu chcete smazat připojení",
           "Do you really want to delelete the connection"},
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
          {104, "fm_vcam_main.ac_rlyinfo", "Vzdálený dohled...", "Remote surveillance..."},
          {106, "fm_vcam_main.ac_language", "Jazyk/Language...", "Jazyk/Language..."},
          {107, "fm_vcam_main.lgs_sourcesaveerror", "Seznam připojení se nepodařilo uložit",
           "The list of connections could not be saved"},
          {108, "fm_vcam_main.lgs_recordfoldernextstart",
           "Nový adresář záznamů se použije od příštího spuštění programu. Do té doby se záznamy i události "
           "ukládají do dosavadního adresáře:",
           "The new record folder is used from the next start of the program. Until then records and events "
           "go on into the folder in use:"},
      });
  return table;
}

// ---- The strip and the preview -------------------------------------------------------------

// The thumbnail strip: the window's tiles, drawn from their latest thumbnails.
class TThumbStrip : public QWidget {
 public:
  explicit TThumbStrip(Tfm_vcam_main& owner, QWidget* parent) : QWidget(parent), owner_(owner) {
    setObjectName("pb_thumbs");
    // Without tracking, Qt sends move events only while a button is held, and the hand cursor over
    // active cameras would not appear on a plain hover.
    setMouseTracking(true);
    setMinimumWidth(80);
  }

 protected:
  void paintEvent(QPaintEvent*) override {
    QPainter p(this);
    p.fillRect(rect(), palette().color(QPalette::Window));
    // Held for the whole loop because the tiles are walked by reference: an added or removed
    // camera would otherwise move the vector under the painter. The thumbnails are drawn from the
    // same records.
    std::lock_guard<std::recursive_mutex> guard(owner_.lock_);
    for (const TCameraControlsInfo& tile : owner_.tiles_) {
      // Hidden tiles keep their old rectangle, since LayoutTiles skips them. The shown flag is
      // therefore tested first, here and in UixAt, or a stale rectangle would be painted over a
      // neighbour.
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
        // The detecting square moves right only when the recording circle is there: 10 pixels of
        // mark and 3 of gap. With detection alone the square takes the corner place itself.
        x += 13;
      }
      if (tile.detecting) {
        p.setBrush(QColor(240, 170, 20));
        p.drawRect(x, y, 10, 10);
      }
      // The frame of the preview camera is drawn last, over the picture and the marks.
      // SelectPreviewCamera repaints the strip so that the frame moves with the choice.
      if (tile.uix == owner_.previewCamera_) {
        p.setBrush(Qt::NoBrush);
        p.setPen(QPen(palette().color(QPalette::Highlight), 2));
        p.drawRect(box.adjusted(1, 1, -1, -1));
      }
    }
  }
  void mousePressEvent(QMouseEvent* event) override {
    // UixAt releases the lock before it returns, so the click is handled without it. The camera
    // may be gone by then; OnTileClicked looks the tile up again by its number.
    const int32_t uix = UixAt(event->position().toPoint());
    if (uix == 0) return;
    owner_.OnTileClicked(uix, event->button(), event->globalPosition().toPoint());
  }
  void mouseMoveEvent(QMouseEvent* event) override {
    const int32_t uix = UixAt(event->position().toPoint());
    bool active = false;
    {
      // Only the flag is copied out under the lock. A pointer from FindTile must not be kept past
      // it, because it points into the tile vector.
      std::lock_guard<std::recursive_mutex> guard(owner_.lock_);
      if (TCameraControlsInfo* tile = owner_.FindTile(uix)) active = tile->active;
    }
    setCursor(active ? Qt::PointingHandCursor : Qt::ArrowCursor);
  }
  void resizeEvent(QResizeEvent*) override { owner_.LayoutTiles(); }

 private:
  // Gives the camera number of the shown tile under the point, or 0 when the point is on free
  // space. 0 is never a camera here: FindTile refuses it as well.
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
  // Replaces the picture and asks for a repaint. A null image is the way to empty the box: the
  // painter then leaves just the dark background.
  void SetImage(const QImage& image) {
    image_ = image;
    update();
  }
  const QImage& Image() const { return image_; }

 protected:
  void paintEvent(QPaintEvent*) override {
    QPainter p(this);
    p.fillRect(rect(), QColor(32, 32, 32));
    if (image_.isNull()) return;
    p.setRenderHint(QPainter::SmoothPixmapTransform);
    p.drawImage(FitInto(image_.size(), rect().adjusted(kPreviewInset, kPreviewInset, -kPreviewInset, -kPreviewInset)),
                image_);
  }

 private:
  QImage image_;
};

// ---- Pending events ------------------------------------------------------------------------

struct Tfm_vcam_main::TPendingEvent {
  // Key under which the event waits in pending_. The window message carries this number instead of
  // a pointer, so a message whose event was already taken finds nothing and does no harm.
  uintptr_t id = 0;
  bool camera = false;  // TCameraChangeEventInfo, else TVdsChangeEventInfo
  // Serves as an identity. A posted event can be handled after its source has gone, so the
  // handlers compare this pointer or pass it to SharedSource and work with what that returns.
  TVideoSource* source = nullptr;
  int32_t kind = 0;
  int32_t uix = 0;
  bool recording = false;
  bool detectorActive = false;
  std::string name;
  // Snapshot taken when the change was reported. The window shows these values, not those of the
  // moment in which the message is handled.
  TCameraStatusRec status;
};

// ---- Creation and destruction --------------------------------------------------------------

Tfm_vcam_main::Tfm_vcam_main(TVcamMainEnv env) : QMainWindow(nullptr), env_(std::move(env)) {
  setObjectName("fm_vcam_main");
  setWindowTitle("Vistrel");
  // Created before the parts that post to it: until then Handle() returns 0. Messages arrive in
  // HandleMessage through this object for as long as it lives.
  window_ = std::make_unique<MessageTarget>([this](TMessage& m) { return HandleMessage(m); });
  TZoneEnv zoneEnv;
  // The functions given to the zone control ask for the core at each call. At this point there is
  // none yet, since StartCore sets it later, and while the core ends they answer null so that no
  // zone command reaches managers that are shutting down.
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
    // Without a configuration the delay is 0, that is, no waiting time is asked for.
    return config ? config->GetAlarmDelayMs() : 0;
  };
  zoneEnv.log = [this](TCommonCamera* camera, const std::string& text, TCameraLogAdvancedInfo kind) {
    Tdm_vcam_init* core = Core();
    if (TVideoSourceManager* sources = core ? core->SourceManager() : nullptr) sources->LogMessage(text, camera, kind);
  };
  zoneEnv.missingDetectorText = [this] { return Text(MAINTXT_MISSINGDETECTOR); };
  zoneEnv.invalidZoneText = [this] { return Text(MAINTXT_INVALIDZONE); };
  zoneEnv.statesChanged = [this] { UpdateZoneChecks(); };
  zones_ = std::make_unique<TZoneControl>(std::move(zoneEnv));
  alarmSound_ = std::make_unique<TAlarmSound>(
      [this]() -> std::string {
        Tdm_vcam_init* core = Core();
        TVRavUvefig* config = core ? core->Config() : nullptr;
        return config ? config->GetDataDir() : std::string();
      },
      env_.alarmPlayer);
  zoom_ = std::make_unique<TZoomImage>(nullptr);
  // The order matters. CreateControls looks the actions up by name to fill the menus and buttons,
  // so the actions must exist first; the language object comes after both because it works on the
  // finished window.
  CreateActions();
  CreateControls();
  language_ = std::make_unique<TQtFormLanguage>(this, "lg_vcam_main", vcam_fm_main_lgd());
  // Set before the first Translate, so that the zone hints and Qt's own texts are brought into
  // line in the first run too and not just after a later change of language.
  language_->SetOnTranslated([this] {
    UpdateZoneHints();
    // Qt's own windows (calendar, folder browser) follow the interface language.
    UseQtTranslations(TQvLangManager::Instance().CurrentLanguage());
  });
  language_->Translate();
  setMinimumSize(kMinWidth, kMinHeight);
  resize(826, 500);
  // Only prepared here. showEvent starts it and hideEvent stops it, so a hidden window does not
  // poll for preview pictures.
  previewTimer_ = new QTimer(this);
  connect(previewTimer_, &QTimer::timeout, this, [this] { RefreshPreview(); });
  // The session manager may still cancel the end of the session: nothing is stopped
  // here; the signal that ends the program afterwards does that.
  connect(qApp, &QGuiApplication::commitDataRequest, this, [this](QSessionManager&) { OnCommitDataRequest(); });
}

Tfm_vcam_main::~Tfm_vcam_main() {
  {
    // closing_ goes up first, under the lock: OnThumbnail and the message handlers test it and
    // turn back while the rest of the window is taken apart.
    std::lock_guard<std::recursive_mutex> guard(lock_);
    closing_ = true;
  }
  if (banner_) banner_->Stop();
  if (Tdm_vcam_init* core = Core()) {
    if (TVideoSourceManager* sources = core->SourceManager()) {
      // Tiles() returns a copy, so the lock is not held while the manager is called. The handlers
      // were registered with this window as their tag and capture it; they have to be gone before
      // the window is.
      for (const TCameraControlsInfo& tile : Tiles()) sources->RemoveThumbHandler(tile.uix, this);
    }
  }
  zones_.reset();
  tray_.reset();
  // The message target goes after the zones and the tray icon, so it is still there while those
  // two are being freed.
  window_.reset();
}

void Tfm_vcam_main::CreateActions() {
  // Hidden actions are in no menu; their keys work all the same.
  auto action = [this](const char* name, const QKeySequence& key = {}) {
    auto* a = new QAction(QString::fromLatin1(name), this);
    a->setObjectName(name);
    if (!key.isEmpty()) {
      a->setShortcut(key);
      // Application scope lets the key work while another window of the program has the focus, not
      // just this one.
      a->setShortcutContext(Qt::ApplicationShortcut);
    }
    // Attaching the action to the window is what makes its key live without a menu entry. The
    // window is also its parent, which is how ActionByName finds it.
    addAction(a);
    return a;
  };
  // An action that opens another window: disabled while nobody fills its hook.
  auto hooked = [&](const char* name, bool hook, const QKeySequence& key = {}) {
    QAction* a = action(name, key);
    a->setEnabled(hook);
    return a;
  };
  // An error of a command is logged; it must not leave through Qt's event loop.
  auto on = [this](QAction* a, auto handler) {
    // Every command registered through this helper runs inside RunCommand, where an exception is
    // logged and counted.
    connect(a, &QAction::triggered, this, [this, handler] { RunCommand(handler); });
  };
  // The hooks are read here once, for the enabled state. The handlers below ask Hooks() again when
  // they run, so they test for an empty hook themselves before they call it.
  const TVcamMainDialogHooks& hooks = Hooks();

  ac_showmainform = action("ac_showmainform");
  on(ac_showmainform, [this] { ShowMainForm(); });
  ac_hidemainform = action("ac_hidemainform");
  on(ac_hidemainform, [this] { HideMainForm(); });
  ac_shutdown = action("ac_shutdown", QKeySequence(Qt::ALT | Qt::Key_X));
  on(ac_shutdown, [this] { Shutdown(); });
  ac_view_fullscreen = action("ac_view_fullscreen", QKeySequence(Qt::Key_F11));
  on(ac_view_fullscreen, [this] { SetFullView(!fullViewOn_); });
  ac_onlinedoc = action("ac_onlinedoc");
  on(ac_onlinedoc, [this] { OpenOnlineManual(); });
  ac_config = hooked("ac_config", static_cast<bool>(hooks.openConfig), QKeySequence(Qt::CTRL | Qt::Key_O));
  on(ac_config, [this] {
    if (Hooks().openConfig) Hooks().openConfig(*this);
  });
  on(hooked("ac_rlyinfo", static_cast<bool>(hooks.relayAccount)), [this] {
    if (Hooks().relayAccount) Hooks().relayAccount(*this);
  });
  on(hooked("ac_about", static_cast<bool>(hooks.about)), [this] {
    if (Hooks().about) Hooks().about(*this);
  });
  on(hooked("ac_language", static_cast<bool>(hooks.selectLanguage)), [this] { SelectLanguage(); });
  on(action("ac_show_hddgraphs"), [this] { ShowHddGraphs(); });

  // Sources.
  on(hooked("ac_vsource_add", static_cast<bool>(hooks.newVideoSource)), [this] { AddVideoSource(); });
  ac_vsource_newcamwizard = hooked("ac_vsource_newcamwizard", static_cast<bool>(hooks.newCameraWizard),
                                   QKeySequence(Qt::CTRL | Qt::Key_Insert));
  on(ac_vsource_newcamwizard, [this] {
    if (Hooks().newCameraWizard) Hooks().newCameraWizard(*this);
  });
  on(hooked("ac_vsource_edit", static_cast<bool>(hooks.editVideoSource)), [this] { EditVideoSource(); });
  on(action("ac_vsource_delete"), [this] { DeleteVideoSource(); });
  on(action("ac_vsource_startstop"), [this] {
    // The shared pointer keeps the source alive for the length of the command, even if a change
    // message takes it out of the tree meanwhile. Without a selected source nothing happens.
    if (TVideoSourcePtr source = SelectedSource()) {
      if (source->IsActive()) {
        StopSource(*source);
      } else {
        source->Start();
      }
    }
  });
  for (auto [name, code] : {std::pair{"ac_vsource_connect", 16}, std::pair{"ac_vsource_disconnect", 17}}) {
    // The init capture copies the number into the handler; the loop's own variables are gone by
    // the time the operator chooses the command.
    on(action(name), [this, code = code] {
      Tdm_vcam_init* core = Core();
      TVideoSourceManager* sources = core ? core->SourceManager() : nullptr;
      TVideoSourcePtr source = SelectedSource();
      if (sources && source) sources->SourceActionByNumber(source->GetNumberText(), code);
    });
  }
  // Every running source in which no camera records: each of its cameras records.
  auto recordWhereNoneRecords = [this] {
    ForEachSourceCamera([this](TVideoSource& source, const std::vector<TCameraStatusRec>& cameras) {
      if (!source.IsActive()) return;
      // One recording camera is enough to leave the whole source as it is: with three cameras of
      // which one records, the other two are not started. A source without cameras passes the
      // test, and the loop after it sends nothing.
      if (std::any_of(cameras.begin(), cameras.end(), [](const TCameraStatusRec& c) { return c.Recording; })) return;
      for (const TCameraStatusRec& c : cameras) CameraCommand(c.Uix, 3);
    });
  };
  on(action("ac_vsource_visible_recordstart"), recordWhereNoneRecords);
  on(action("ac_vsource_all_start"), [this] {
    ForEachSourceCamera([this](TVideoSource&, const std::vector<TCameraStatusRec>& cameras) {
      for (const TCameraStatusRec& c : cameras) CameraCommand(c.Uix, 3);
    });
  });
  on(action("ac_vsource_all_stop"), [this] {
    ForEachSourceCamera([this](TVideoSource& source, const std::vector<TCameraStatusRec>&) { StopSource(source); });
  });
  on(action("ac_vsource_all_recordstart"), [this, recordWhereNoneRecords] {
    // Two passes. The first starts the sources that are idle, the second reads the active flag and
    // the camera states afresh, so it covers what is active by then and keeps the rule about
    // sources that already record.
    ForEachSourceCamera([](TVideoSource& source, const std::vector<TCameraStatusRec>&) {
      if (!source.IsActive()) source.Start();
    });
    recordWhereNoneRecords();
  });
  on(action("ac_vsource_all_recordstop"), [this] {
    ForEachSourceCamera([this](TVideoSource&, const std::vector<TCameraStatusRec>& cameras) {
      for (const TCameraStatusRec& c : cameras) {
        // Cameras that are not recording get no command. The active state of the source is not
        // asked for here, unlike when detectors are switched on.
        if (c.Recording) CameraCommand(c.Uix, 2);
      }
    });
  });
  on(action("ac_vsource_all_detector_start"), [this] {
    ForEachSourceCamera([this](TVideoSource& source, const std::vector<TCameraStatusRec>& cameras) {
      if (!source.IsActive()) return;
      for (const TCameraStatusRec& c : cameras) {
        // Both flags count: a camera without a detector is passed over, and one whose detector is
        // already on is not sent the command again.
        if (c.HasDetector && !c.DetectorEnabled) CameraCommand(c.Uix, 5);
      }
    });
  });
  on(action("ac_vsource_all_detector_stop"), [this] {
    ForEachSourceCamera([this](TVideoSource&, const std::vector<TCameraStatusRec>& cameras) {
      for (const TCameraStatusRec& c : cameras) {
        if (c.HasDetector && c.DetectorEnabled) CameraCommand(c.Uix, 6);
      }
    });
  });

  // The selected camera's commands and the preview camera's.
  auto selectedCamera = [&](const char* name, int32_t code) {
    QAction* a = action(name);
    // The camera is looked up when the action fires, not when it is created, so one action serves
    // whichever camera is selected at the time. With no camera selected the number is 0 and
    // CameraCommand drops it.
    on(a, [this, code] { CameraCommand(SelectedCamera(), code); });
    return a;
  };
  selectedCamera("ac_camera_start", 1);
  selectedCamera("ac_camera_stop", 14);
  selectedCamera("ac_camera_recordstart", 3);
  selectedCamera("ac_camera_record_startstop", 11);
  selectedCamera("ac_camera_detector_startstop", 12);
  selectedCamera("ac_camera_reboot", 13);
  // The four pan actions are kept because PrepareCameraMenu switches them on and off together, by
  // whether the selected camera can move.
  ac_camera_pan[0] = selectedCamera("ac_camera_panleft", 7);
  ac_camera_pan[1] = selectedCamera("ac_camera_panright", 8);
  ac_camera_pan[2] = selectedCamera("ac_camera_panbottom", 9);
  ac_camera_pan[3] = selectedCamera("ac_camera_pantop", 10);
  auto* modes = new QActionGroup(this);
  modes->setExclusive(true);
  static const char* const modeNames[5] = {"ac_camera_ri_playonly", "ac_camera_ri_detonly", "ac_camera_ri_recondet",
                                           "ac_camera_ri_recpermanent", "ac_camera_ri_recpermanentanddet"};
  // The position in the list does double duty: it gives the command, 18 + i, and it is the value
  // PrepareCameraMenu expects in the camera's StatusIcon. "ac_camera_ri_recondet" at position 2
  // sends 20 and is checked for StatusIcon 2. Reordering the names would break both.
  for (int i = 0; i < 5; ++i) {
    ac_camera_ri[i] = selectedCamera(modeNames[i], 18 + i);
    ac_camera_ri[i]->setCheckable(true);
    modes->addAction(ac_camera_ri[i]);
  }
  ac_camera_ri[0]->setChecked(true);
  on(hooked("ac_camera_edit", static_cast<bool>(hooks.editCameraOptions)), [this] { EditCamera(); });
  ac_camera_motiondetector = hooked("ac_camera_motiondetector", static_cast<bool>(hooks.openMotionSensitivity));
  on(ac_camera_motiondetector, [this] {
    const int32_t uix = SelectedCamera();
    if (Hooks().openMotionSensitivity && uix != 0) Hooks().openMotionSensitivity(*this, uix);
  });
  auto previewCamera = [&](const char* name, int32_t code, const QKeySequence& key = {}) {
    QAction* a = action(name, key);
    // As with the selected camera, the number is fetched at the moment of use; here it is the
    // camera in the large preview, which need not be the selected tree node.
    on(a, [this, code] { CameraCommand(PreviewCamera(), code); });
    return a;
  };
  // Each key belongs to one action: Qt runs neither of a key given twice.
  previewCamera("ac_prevcam_start", 1);
  previewCamera("ac_prevcam_stop", 14, QKeySequence(Qt::CTRL | Qt::Key_S));
  previewCamera("ac_prevcam_startstop", 1);
  previewCamera("ac_prevcam_recordstartstop", 11, QKeySequence(Qt::CTRL | Qt::Key_R));
  previewCamera("ac_prevcam_detectorstartstop", 12, QKeySequence(Qt::CTRL | Qt::Key_D));
  for (auto [name, code, key] :
       {std::tuple{"ac_prevcam_panleft", 7, Qt::Key_Left}, std::tuple{"ac_prevcam_panright", 8, Qt::Key_Right},
        std::tuple{"ac_prevcam_pantop", 10, Qt::Key_Up}, std::tuple{"ac_prevcam_panbottom", 9, Qt::Key_Down}}) {
    previewCamera(name, code, QKeySequence(Qt::SHIFT | key))->setEnabled(false);
  }

  // Without an effect: they exist, disabled, in no menu.
  for (const char* name :
       {"ac_camera_winopen", "ac_camera_textintoimage", "ac_camera_scheduler", "ac_vsource_visible_start"}) {
    action(name)->setEnabled(false);
  }
  for (auto [name, key] :
       {std::pair{"ac_prevcam_next", Qt::CTRL | Qt::Key_N}, std::pair{"ac_prevcam_prev", Qt::CTRL | Qt::Key_P}}) {
    action(name, QKeySequence(key))->setEnabled(false);
  }
  // The preview's digital zoom: the picture shown, not the camera, changes.
  using TZoomStep = void (TZoomImage::*)();
  for (auto [name, key, step] : {std::tuple{"ac_prevcam_zoomorig", Qt::CTRL | Qt::ALT | Qt::Key_X, &TZoomImage::Reset},
                                 std::tuple{"ac_prevcam_zoomleft", Qt::CTRL | Qt::Key_Left, &TZoomImage::MoveLeft},
                                 std::tuple{"ac_prevcam_zoomright", Qt::CTRL | Qt::Key_Right, &TZoomImage::MoveRight},
                                 std::tuple{"ac_prevcam_zoomtop", Qt::CTRL | Qt::Key_Up, &TZoomImage::MoveUp},
                                 std::tuple{"ac_prevcam_zoombottom", Qt::CTRL | Qt::Key_Down, &TZoomImage::MoveDown}}) {
    // TZoomStep(step) turns the table entry into one plain member pointer type, which the handler
    // keeps by value. The step changes the zoom state alone; ShowPreviewImage then redraws from
    // the picture already held, without asking the camera.
    on(action(name, QKeySequence(key)), [this, step = TZoomStep(step)] {
      (zoom_.get()->*step)();
      ShowPreviewImage();
    });
  }
  for (auto [name, key, change] : {std::tuple{"ac_prevcam_zoomin", Qt::CTRL | Qt::ALT | Qt::Key_I, 50},
                                   std::tuple{"ac_prevcam_zoomout", Qt::CTRL | Qt::ALT | Qt::Key_O, -50}}) {
    on(action(name, QKeySequence(key)), [this, change = change] {
      // Steps of 50 from the current value, so the first step in from 100 asks for 150. 100 is the
      // value at which ShowPreviewImage shows the picture untouched.
      zoom_->SetZoom(zoom_->GetZoom() + change);
      ShowPreviewImage();
    });
  }

  // Other windows.
  ac_log_quickview = hooked("ac_log_quickview", static_cast<bool>(hooks.showLog), QKeySequence(Qt::CTRL | Qt::Key_E));
  // Posted, not called: the action returns first, and HandleMessage then checks once more that the
  // window is not closing before it opens the log.
  on(ac_log_quickview, [this] { PostMessage(Handle(), WM_VCAM_SHOWLOG); });
  ac_viewer_open = action("ac_viewer_open", QKeySequence(Qt::CTRL | Qt::Key_W));
  on(ac_viewer_open, [this] { PostMessage(Handle(), WM_VCAM_VIEWER); });
  ac_keyboard1 = hooked("ac_keyboard1", static_cast<bool>(hooks.showKeypad), QKeySequence(Qt::CTRL | Qt::Key_A));
  on(ac_keyboard1, [this] { PostMessage(Handle(), WM_VCAM_KEYPAD, 1); });
  // Ctrl+D is the preview camera's detector: the second keypad keeps only its item.
  ac_keyboard2 = hooked("ac_keyboard2", static_cast<bool>(hooks.showKeypad));
  on(ac_keyboard2, [this] { PostMessage(Handle(), WM_VCAM_KEYPAD, 2); });

  // Zones.
  static const char* const leavingNames[5] = {"ac_zone_leaving_all", "ac_zone_leaving_1", "ac_zone_leaving_2",
                                              "ac_zone_leaving_3", "ac_zone_leaving_4"};
  static const char* const disableNames[5] = {"ac_zone_disable_all", "ac_zone_disable_1", "ac_zone_disable_2",
                                              "ac_zone_disable_3", "ac_zone_disable_4"};
  for (int i = 0; i < 5; ++i) {
    // Zone i is bit i - 1, so zones 1 to 4 give 1, 2, 4 and 8. The "all" actions, at position 0,
    // pass 0 in place of a bit.
    const uint8_t bit = i == 0 ? 0 : static_cast<uint8_t>(1 << (i - 1));
    ac_zone_leaving[i] = action(leavingNames[i]);
    if (i > 0) ac_zone_leaving[i]->setCheckable(true);
    // A click on a checkable action flips its mark by itself. ZoneAction catches its own errors,
    // so the correction after it runs even when the zone could not be activated.
    on(ac_zone_leaving[i], [this, bit, i] {
      ZoneAction(true, bit);
      if (i > 0) UpdateZoneChecks();  // the check mark follows the state, not the click
    });
    ac_zone_disable[i] = action(disableNames[i]);
    on(ac_zone_disable[i], [this, bit] { ZoneAction(false, bit); });
  }
}

// Searches the window's children by object name and returns null for an unknown one. The menu and
// button helpers use the result without a test, so a name listed there must have been created in
// CreateActions, spelt the same.
QAction* Tfm_vcam_main::ActionByName(const char* name) const { return findChild<QAction*>(QString::fromLatin1(name)); }

void Tfm_vcam_main::CreateControls() {
  // Menus.
  auto menu = [this](const char* name) {
    QMenu* m = menuBar()->addMenu(QString::fromLatin1(name));
    m->setObjectName(QString(name) + "_menu");
    m->menuAction()->setObjectName(name);
    return m;
  };
  // Actions by name; nullptr stands for a separator.
  auto fill = [this](QMenu* m, std::initializer_list<const char*> names) {
    for (const char* name : names) {
      if (name) {
        // The same action object goes into several menus. Its enabled state, check mark and text
        // are therefore shared, and one update serves the menu bar, the strip's menu and the tray.
        m->addAction(ActionByName(name));
      } else {
        m->addSeparator();
      }
    }
  };
  QMenu* connection = menu("mi_connection");
  fill(connection, {"ac_vsource_add", "ac_vsource_newcamwizard", nullptr, "ac_vsource_edit", "ac_vsource_delete",
                    nullptr, "ac_vsource_startstop", "ac_vsource_connect", "ac_vsource_disconnect"});
  QMenu* camera = menu("mi_camera");
  fill(camera, {"ac_camera_start", "ac_camera_stop", "ac_camera_recordstart", "ac_camera_record_startstop",
                "ac_camera_detector_startstop", nullptr, "ac_camera_panleft", "ac_camera_panright", "ac_camera_pantop",
                "ac_camera_panbottom", nullptr, "ac_camera_ri_playonly", "ac_camera_ri_detonly",
                "ac_camera_ri_recondet", "ac_camera_ri_recpermanent", "ac_camera_ri_recpermanentanddet", nullptr,
                "ac_camera_edit", "ac_camera_motiondetector"});
  // The check mark and the pan commands belong to the selected camera, so they are brought up to
  // date each time the menu opens. RunCommand keeps an exception of the status query away from Qt.
  connect(camera, &QMenu::aboutToShow, this, [this] { RunCommand([this] { PrepareCameraMenu(); }); });
  QMenu* run = menu("mi_program");
  fill(run, {"ac_vsource_all_start", "ac_vsource_all_stop", nullptr, "ac_vsource_all_recordstart",
             "ac_vsource_visible_recordstart", "ac_vsource_all_recordstop", nullptr, "ac_vsource_all_detector_start",
             "ac_vsource_all_detector_stop"});
  QMenu* zone = menu("mi_zone");
  for (int i = 0; i < 5; ++i) zone->addAction(ac_zone_leaving[i]);
  zone->addSeparator();
  for (int i = 0; i < 5; ++i) zone->addAction(ac_zone_disable[i]);
  QMenu* view = menu("mi_view");
  fill(view, {"ac_view_fullscreen",
              nullptr,
              "ac_prevcam_start",
              "ac_prevcam_stop",
              "ac_prevcam_recordstartstop",
              "ac_prevcam_detectorstartstop",
              nullptr,
              "ac_log_quickview",
              "ac_viewer_open",
              "ac_keyboard1",
              "ac_keyboard2",
              nullptr,
              "ac_config",
              "ac_rlyinfo",
              "ac_language",
              nullptr,
              "ac_onlinedoc",
              "ac_about",
              nullptr,
              "ac_hidemainform",
              "ac_shutdown"});

  QFont bold = font();
  bold.setBold(true);
  // The tray menu: a title, the manual, show and end.
  pm_tray = new QMenu(this);
  pm_tray->setObjectName("pm_tray");
  QAction* title = pm_tray->addAction("Vistrel");
  title->setObjectName("pm_tray_title");
  title->setFont(bold);
  pm_tray->addSeparator();
  fill(pm_tray, {"ac_onlinedoc", "ac_showmainform", "ac_shutdown"});

  // The camera menu of the strip.
  pm_camera = new QMenu(this);
  pm_camera->setObjectName("pm_camera");
  // Has no text yet: PrepareCameraMenu puts the camera's name here when the menu is about to open.
  pm_camera_title = pm_camera->addAction(QString());
  pm_camera_title->setObjectName("pm_camera_title");
  pm_camera_title->setFont(bold);
  pm_camera->addSeparator();
  fill(pm_camera,
       {"ac_camera_start", "ac_camera_stop", "ac_camera_record_startstop", "ac_camera_detector_startstop", nullptr,
        "ac_camera_panleft", "ac_camera_panright", "ac_camera_pantop", "ac_camera_panbottom", nullptr,
        "ac_camera_ri_playonly", "ac_camera_ri_detonly", "ac_camera_ri_recondet", "ac_camera_ri_recpermanent",
        "ac_camera_ri_recpermanentanddet", nullptr, "ac_camera_edit", "ac_camera_motiondetector"});
  connect(pm_camera, &QMenu::aboutToShow, this, [this] { RunCommand([this] { PrepareCameraMenu(); }); });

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
  // The buttons follow their actions (disabled while the window they open is missing).
  auto actionButton = [&](const char* name, const char* actionName, bool firstShow = false) {
    QAction* target = ActionByName(actionName);
    TVTSButton* b = button(pn_left, name, name);
    // With firstShow the click also marks the first show as done, so showEvent does not offer the
    // new-camera wizard again after the operator has opened it by this button.
    b->SetOnClick([this, target, firstShow] {
      if (firstShow) firstShowDone_ = true;
      target->trigger();
    });
    b->SetEnabled(target->isEnabled());
    // Uses the button as the context object, so the connection ends with the button and the
    // handler never touches a freed one.
    connect(target, &QAction::enabledChanged, b, [b](bool on) { b->SetEnabled(on); });
    return b;
  };
  left->addWidget(actionButton("bt_newconnection", "ac_vsource_newcamwizard", true));
  left->addWidget(actionButton("bt_connectionoptions", "ac_vsource_edit"));
  left->addWidget(actionButton("bt_deleteconnection", "ac_vsource_delete"));
  tv_sources = new QTreeWidget(pn_left);
  tv_sources->setObjectName("tv_sources");
  tv_sources->setHeaderHidden(true);
  tv_sources->setIndentation(14);
  left->addWidget(tv_sources, 1);
  connect(tv_sources, &QTreeWidget::itemSelectionChanged, this, [this] { OnTreeSelection(); });
  CreateTreeMenu();
  for (int row = 0; row < 2; ++row) {
    auto* label = new QLabel(row == 0 ? "Aktivovat zónu" : "Deaktivovat zónu", pn_left);
    label->setObjectName(row == 0 ? "lb_zoneon" : "lb_zoneoff");
    left->addWidget(label);
    auto* line = new QHBoxLayout;
    line->setSpacing(3);
    for (int i = 1; i <= 4; ++i) {
      const std::string name = std::string(row == 0 ? "bt_zoneon" : "bt_zoneoff") + std::to_string(i);
      TVTSButton* b = button(pn_left, name.c_str(), std::to_string(i).c_str());
      // The buttons trigger the menu actions instead of calling ZoneAction, so both ways run the
      // same code and the check marks are corrected alike. Index 0, the "all" action, has no
      // button.
      QAction* zoneAction = row == 0 ? ac_zone_leaving[i] : ac_zone_disable[i];
      b->SetOnClick([zoneAction] { zoneAction->trigger(); });
      b->SetTextAlign(taCenter);
      b->setFixedHeight(22);
      line->addWidget(b);
    }
    left->addLayout(line);
  }
  TVTSButton* end = actionButton("bt_shutdown", "ac_shutdown");
  end->SetTextAlign(taCenter);
  left->addWidget(end);

  // The centre: the caption panel over the preview.
  auto* centre = new QWidget(this);
  centre->setObjectName("pn_centre");
  auto* column = new QVBoxLayout(centre);
  column->setContentsMargins(0, 0, 0, 0);
  column->setSpacing(0);
  // The banner strip above the caption: hidden, as it stays in this program.
  banner_ = std::make_unique<TMainBanner>(centre, BannerEnv());
  column->addWidget(banner_->Picture());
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
  pb_preview->hide();    // shown while a preview camera is set
  column->addStretch();  // the room it leaves when hidden

  pb_thumbs = new TThumbStrip(*this, this);

  sp_main = new QSplitter(Qt::Horizontal, this);
  sp_main->setObjectName("sp_main");
  // The order of these three widgets fixes the indices of sizes() and setSizes(): 0 the tree
  // panel, 1 the centre, 2 the strip. BalanceStrip and LoadState count on it.
  sp_main->addWidget(pn_left);
  sp_main->addWidget(centre);
  sp_main->addWidget(pb_thumbs);
  // The centre alone has a stretch factor, so extra width from a larger window goes to the
  // preview.
  sp_main->setStretchFactor(1, 1);
  sp_main->setCollapsible(0, false);
  sp_main->setCollapsible(1, false);
  sp_main->setChildrenCollapsible(false);
  connect(sp_main, &QSplitter::splitterMoved, this, [this] { BalanceStrip(); });
  setCentralWidget(sp_main);

  lb_status = new QLabel(this);
  lb_status->setObjectName("lb_status");
  lb_status->setTextInteractionFlags(Qt::TextSelectableByMouse);
  lb_status->installEventFilter(this);  // a click shows the event log
  statusBar()->addWidget(lb_status, 1);
  statusBar()->setObjectName("sb_status");
}

// ---- The core ------------------------------------------------------------------------------

Tdm_vcam_init* Tfm_vcam_main::Core() const {
  // The lock covers reading the pointer, not the use of the object. Callers take the pointer once,
  // test it for null and go on with their copy; null is the normal state before StartCore and
  // after ForgetCore.
  std::lock_guard<std::recursive_mutex> guard(lock_);
  return core_;
}

TMainBannerEnv Tfm_vcam_main::BannerEnv() {
  TMainBannerEnv env;
  env.language = TQvLangManager::Instance().CurrentLanguage();
  // Each function below finds its way to the configuration at the time of the call. Before the
  // core is attached a read gives an empty string and a write is dropped, while dataDir falls back
  // to the program's general data folder.
  env.readConfig = [this](const std::string& key) {
    Tdm_vcam_init* core = Core();
    TVRavUvefig* config = core ? core->Config() : nullptr;
    return config ? config->ReadString(key, "") : std::string();
  };
  env.writeConfig = [this](const std::string& key, const std::string& value) {
    Tdm_vcam_init* core = Core();
    if (TVRavUvefig* config = core ? core->Config() : nullptr) config->WriteString(key, value);
  };
  env.log = [this](const std::string& text) {
    if (Tdm_vcam_init* core = Core()) core->LogMsg(text, claiMessage);
  };
  env.dataDir = [this] {
    Tdm_vcam_init* core = Core();
    TVRavUvefig* config = core ? core->Config() : nullptr;
    return config ? config->GetDataDir() : DataDir();
  };
  env.host = kDefaultUpdateHost;
  env.introPage = "https://www.vistrel.cz/intro/";
  return env;
}

// To be called while the core still exists, because freeing the graph window has to reach the
// core's timers. From then on Core() returns null and the commands that need it turn back.
void Tfm_vcam_main::ForgetCore() {
  // The disk graphs hold a timer of the core's timer module.
  if (hddGraphs_) FreeWindow(hddGraphs_.data());
  std::lock_guard<std::recursive_mutex> guard(lock_);
  core_ = nullptr;
}

void Tfm_vcam_main::ShowHddGraphs() {
  Tdm_vcam_init* core = Core();
  // The graphs run on the core's timer module, so without it no window is made and the command
  // does nothing.
  if (!core || !core->TimerModule1()) return;
  if (!hddGraphs_) {
    // One window; closing it only hides it (and ends its timer, as the window says).
    hddGraphs_ = new Tfm_vts_hddgraps(*core->TimerModule1(), this);
  }
  // The disks the records go to now, as the other windows name them.
  const TVcamMainDialogHooks& hooks = VcamMainDialogHooks();
  if (hooks.foldersInUse) {
    // Folders are set at every opening, not just when the window is created, so a change made in
    // between shows up. The hook's answer comes first; the configured folders are the fallback
    // when no hook is set.
    const auto [storage, backup] = hooks.foldersInUse();
    hddGraphs_->SetFolders({storage, backup});
  } else if (TVRavUvefig* config = core->Config()) {
    hddGraphs_->SetFolders({config->GetStorageDir(), config->GetBackupDir()});
  }
  hddGraphs_->show();
  hddGraphs_->raise();
}

HWND Tfm_vcam_main::Handle() const { return window_ ? window_->Handle() : 0; }

// Empty until the language object exists. The zone control is made earlier and holds functions
// that call this, so the test is needed.
std::string Tfm_vcam_main::Text(int32_t id) { return language_ ? language_->Text(id) : std::string(); }

void Tfm_vcam_main::StartCore(Tdm_vcam_init& core) {
  {
    std::lock_guard<std::recursive_mutex> guard(lock_);
    // The pointer is set before Start because the callbacks given to Start ask for Core(): a
    // camera reported during the start would otherwise be queued without its status.
    core_ = &core;
  }
  core.Start([this](TVideoSource* source, int32_t code) { OnSourceChanged(source, code); },
             [this](TVideoSource* source, int32_t event, uint32_t uix) { OnCameraChanged(source, event, uix); },
             [this](TVideoSource* source, TCommonCamera* camera) { OnCameraRemoved(source, camera); },
             [this](int32_t v) { OnLongOperationStarted(v); }, [this](int32_t v) { OnLongOperationEnded(v); });
  core.SetStatusCallback(
      [this](const std::string& text, TCameraLogAdvancedInfo kind, TDateTime time) { OnStatusLine(text, kind, time); });
}

// Hands a change from the reporting thread to the window. The event is stored under its new id
// before the message goes out, so the handler finds it however soon it runs. With send the caller
// waits until the window has dealt with it; otherwise it goes on at once. The lock is released
// first, or a waiting sender would block the handler that needs it.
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

// Moves the event with this id out of the queue, so it can be handled once at most. Null means
// that it was already taken or never existed, and HandleMessage then ignores the message.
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
        // Asked on the reporting thread and stored in the event. If the query throws, the event
        // still goes out, with a cleared status instead of half-filled values.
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
  // Whatever the window needs is copied out of the camera now. WMCameraRemoved works from the
  // number alone and does not touch the camera object.
  event->uix = camera->GetUix();
  event->recording = camera->IsRecording();
  std::shared_ptr<TMotionDetector> detector = camera->GetMotionDetector();
  event->detectorActive = detector && camera->IsDetectorActive();
  event->name = camera->GetName();
  Queue(std::move(event), WM_VCAM_CAMERAREMOVED, true);
}

void Tfm_vcam_main::OnLongOperationStarted(int32_t) { ShowProgressDialog(Text(MAINTXT_WAIT)); }

void Tfm_vcam_main::OnLongOperationEnded(int32_t) { CloseProgressDialog(true); }

// Puts the line's own time in front of a log text and cuts the stamp the text may bring along. The
// pattern is anchored to the start: a matching stamp is 24 characters with its dash, and exactly
// those go. A text without a stamp, or with one further inside, is kept whole.
std::string StatusLineText(const std::string& text, TDateTime time) {
  // A log line comes with the text log's own stamp ("dd.mm.yy hh:nn:ss:zzz - "): the
  // status line shows one time only, its own.
  static const std::regex stamp(R"(^\d\d\.\d\d\.\d\d \d\d:\d\d:\d\d:\d\d\d - )");
  std::smatch match;
  const std::string rest = std::regex_search(text, match, stamp) ? match.suffix().str() : text;
  return FormatDateTime("dd.mm.yyyy  hh:nn:ss:zzz", time) + " - " + rest;
}

void Tfm_vcam_main::OnStatusLine(const std::string& text, TCameraLogAdvancedInfo kind, TDateTime time) {
  if (kind == claiDebug) return;
  const std::string line = StatusLineText(text, time);
  // Any thread: the line goes to the label on the main thread.
  QMetaObject::invokeMethod(
      lb_status,
      [label = QPointer<QLabel>(lb_status), line] {
        // The call may be queued and run after the window has gone. The guarded pointer is null in
        // that case and the line is dropped.
        if (label) label->setText(QStr(line));
      },
      Qt::AutoConnection);
  if (kind == claiAlarm || kind == claiAlarmFrameSequence) {
    Tdm_vcam_init* core = Core();
    TVRavUvefig* config = core ? core->Config() : nullptr;
    // The sound is posted and not played here, since a status line can come from any thread. The
    // setting is read for each alarm, so switching it off works at once.
    if (config && config->GetAlarmSoundEnabled()) PostMessage(Handle(), WM_VCAM_ALARMSOUND);
  }
}

QString Tfm_vcam_main::StatusText() const { return lb_status->text(); }

void Tfm_vcam_main::OnShowRequest() {
  QMetaObject::invokeMethod(this, [this] {
    // ShowMainForm is a toggle and would hide a visible window. The test makes this request
    // one-way, and it is made inside the queued call, on the window's own state at that time.
    if (isHidden()) ShowMainForm();
  });
}

// ---- Messages ------------------------------------------------------------------------------

intptr_t Tfm_vcam_main::HandleMessage(TMessage& m) {
  // The outer guard for the messages: an exception in a handler is logged and answered with 0, so
  // it does not travel on into the message loop.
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
        // A guard of its own, so that a failed update is logged as a warning for this one event.
        // The event is already out of the queue and is freed on the way out, with or without an
        // error.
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
        // wParam is the camera number, with 0 ignored; a positive lParam shows the tile and
        // anything else hides it.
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
        // The slot number comes from the sender, so it is checked against the array before it is
        // used. A number out of range is ignored.
        if (m.wParam < std::size(windows_)) windows_[m.wParam] = nullptr;
        return 0;
      case WM_VCAM_SHOWLOG:
        if (Hooks().showLog && !Closing()) Hooks().showLog(*this);
        return 0;
      case WM_VCAM_KEYPAD:
        // The number travels in wParam. Just 1 and 2 are passed on to the hook; other values are
        // dropped.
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
      case WM_VCAM_BANNER:  // starts nothing while the banner is hidden, as it is in this program
        if (banner_ && !Closing()) banner_->StartDownload();
        return 0;
      case WM_VCAM_WRITECONFIG: {
        Tdm_vcam_init* core = Core();
        // Refused once the window is closing, even though the core may still be there: SaveState
        // has its turn then, and late writes are not mixed into it.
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
        // The value itself goes back in the shared slot. The result just says whether there is
        // one: 1 for a value with text, 0 for an empty one.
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
  // Finds the top-level node that carries the source's address as a number. The number is
  // compared, not followed, so it also works for a source that is about to disappear.
  auto nodeOf = [this](TVideoSource* s) -> QTreeWidgetItem* {
    for (int i = 0; i < tv_sources->topLevelItemCount(); ++i) {
      QTreeWidgetItem* node = tv_sources->topLevelItem(i);
      if (node->data(0, Qt::UserRole).value<quintptr>() == reinterpret_cast<quintptr>(s)) return node;
    }
    return nullptr;
  };
  switch (event.kind) {
    case kChangeAdded: {
      // Nothing is added twice: the node may already exist because a camera's message came first
      // and WMCameraChange created it.
      if (!source || nodeOf(event.source)) return;
      auto* node = new QTreeWidgetItem(tv_sources, {QStr(source->GetName())});
      node->setData(0, Qt::UserRole, QVariant::fromValue(reinterpret_cast<quintptr>(event.source)));
      SetSourceIcon(node, *source);
      node->setExpanded(true);
      return;
    }
    case kChangeRemoved: {
      if (Closing()) return;  // the tree goes with the window
      // Takes the camera nodes below it along; deleting null does nothing. The tiles of this
      // source still point to those nodes, which is why they are erased a few lines further down.
      delete nodeOf(event.source);
      std::vector<int32_t> gone;
      bool previewGone = false;
      {
        // Numbers are collected before the tiles are erased, since the thumbnail handlers and the
        // full-screen tiles are removed by number afterwards.
        std::lock_guard<std::recursive_mutex> guard(lock_);
        for (const TCameraControlsInfo& tile : tiles_) {
          if (tile.source == event.source) gone.push_back(tile.uix);
        }
        std::erase_if(tiles_, [&](const TCameraControlsInfo& t) { return t.source == event.source; });
        // Asked after the erasure: if the preview camera has no tile any more, it belonged to this
        // source. The preview is then emptied and set to 0, with no successor chosen here; the
        // next change reported by another camera takes the place in WMCameraChange.
        previewGone = previewCamera_ != 0 && !FindTile(previewCamera_);
        if (previewGone) previewCamera_ = 0;
      }
      // Outside the window's lock: the manager takes its own.
      if (sources) {
        for (int32_t uix : gone) sources->RemoveThumbHandler(uix, this);
      }
      if (previewGone) {
        ClearPreview();
        pn_caption->SetCaption("");
        PostMessage(Handle(), WM_VCAM_PREVIEWCHANGE);
      }
      LayoutTiles();
      if (fullScreen_) {
        for (int32_t uix : gone) fullScreen_->RemoveTile(uix);
      }
      return;
    }
    default: {
      QTreeWidgetItem* node = nodeOf(event.source);
      if (!source || !node) return;
      // A rename arrives as an ordinary change, so the text is set along with the connection dot.
      node->setText(0, QStr(source->GetName()));
      SetSourceIcon(node, *source);
      // The preview follows its source: a stopped source leaves no stale picture.
      bool previewHere = false;
      {
        std::lock_guard<std::recursive_mutex> guard(lock_);
        const TCameraControlsInfo* tile = FindTile(previewCamera_);
        previewHere = tile && tile->source == event.source;
      }
      if (previewHere) {
        if (source->IsActive()) {
          RefreshPreview();
        } else {
          ClearPreview();
        }
      }
      return;
    }
  }
}

// The caller must hold lock_ and drop the pointer before releasing it or changing tiles_, because
// it points into the vector. The mutex is recursive, so a method that already holds it may call
// others that lock again. The number 0 finds nothing, which makes "no preview camera" a valid
// question.
TCameraControlsInfo* Tfm_vcam_main::FindTile(int32_t uix) {
  for (TCameraControlsInfo& tile : tiles_) {
    if (tile.uix == uix && uix != 0) return &tile;
  }
  return nullptr;
}

// A copy under the lock, for callers that want to walk the tiles while they call code that takes
// other locks.
std::vector<TCameraControlsInfo> Tfm_vcam_main::Tiles() const {
  std::lock_guard<std::recursive_mutex> guard(lock_);
  return tiles_;
}

// Never less than 1, whatever the setting holds, because LayoutTiles divides by it. Without a
// setting or a configuration it is 2.
int Tfm_vcam_main::TilesPerRow() {
  Tdm_vcam_init* core = Core();
  TVRavUvefig* config = core ? core->Config() : nullptr;
  return std::max(1, config ? config->ReadInteger("RK_VTS_THC", 2) : 2);
}

void Tfm_vcam_main::SetSourceIcon(QTreeWidgetItem* node, TVideoSource& source) {
  const int icon = source.IsConnected() ? kIconSourceConnected : kIconSourceNotConnected;
  // The node remembers the picture number it shows, and an unchanged one is left alone: this runs
  // for each thumbnail that arrives. A new node has no number, which reads as 0 and matches
  // neither picture, so the first call sets one.
  if (node->data(0, kNodeIconRole).toInt() == icon) return;
  node->setData(0, kNodeIconRole, icon);
  node->setIcon(0, NodeIcon(icon));
}

void Tfm_vcam_main::SetNodePicture(TCameraControlsInfo& tile) {
  if (!tile.node) return;
  int index = 32;
  // The order is the rank of the states. Inactive beats the others, and recording beats detecting:
  // a camera that does both shows the recording dot.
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
  // A unique_lock and not a guard, because some branches must release it early, before they call
  // the source manager or the full-screen view.
  std::unique_lock<std::recursive_mutex> guard(lock_);
  TCameraControlsInfo* tile = FindTile(event.uix);
  switch (event.kind) {
    case kChangeAdded: {
      // A camera that already has a tile is not added again, and a status that could not be read
      // makes none.
      if (tile || !st.Valid) return;
      TVideoSourcePtr source = sources->SharedSource(event.source);
      if (!source) return;
      QTreeWidgetItem* sourceNode = nullptr;
      for (int i = 0; i < tv_sources->topLevelItemCount(); ++i) {
        QTreeWidgetItem* node = tv_sources->topLevelItem(i);
        if (node->data(0, Qt::UserRole).value<quintptr>() == reinterpret_cast<quintptr>(event.source))
          sourceNode = node;
      }
      // The camera's message can be handled before the one for its source. The node is then made
      // here, with the same data and dot that WMSourceChange would give it.
      if (!sourceNode) {
        sourceNode = new QTreeWidgetItem(tv_sources, {QStr(source->GetName())});
        sourceNode->setData(0, Qt::UserRole, QVariant::fromValue(reinterpret_cast<quintptr>(event.source)));
        SetSourceIcon(sourceNode, *source);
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
      // Camera nodes keep their number in this role and source nodes leave it unset.
      // SelectedCamera and OnTreeSelection tell the two kinds apart by it.
      info.node->setData(0, Qt::UserRole + 1, event.uix);
      sourceNode->setExpanded(true);
      SetNodePicture(info);
      tiles_.push_back(info);
      // Released before the manager and the full-screen view are called; LayoutTiles takes the
      // lock again for itself.
      guard.unlock();
      // Registered with this window as the tag, together with the camera number.
      // RemoveThumbHandler needs the same pair, and each path that drops a tile has to see to it.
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
        // The first camera left takes over the preview, or none if the list is empty. The posted
        // message then shows or hides the preview box to match.
        previewCamera_ = tiles_.empty() ? 0 : tiles_.front().uix;
        if (previewCamera_ == 0) ClearPreview();
        PostMessage(Handle(), WM_VCAM_PREVIEWCHANGE);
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
      // The text is set only when it differs, so the many state changes of a running camera do not
      // touch the tree item for nothing.
      if (tile->node && tile->node->text(0) != QStr(st.Name)) tile->node->setText(0, QStr(st.Name));
      if (TVideoSourcePtr source = sources->SharedSource(tile->source)) {
        // A source that connects by itself after its start (a camera server) tells
        // only through its cameras.
        if (tile->sourceNode) SetSourceIcon(tile->sourceNode, *source);
        if (tile->sourceNode && tile->sourceNode->text(0) != QStr(source->GetName())) {
          tile->sourceNode->setText(0, QStr(source->GetName()));
        }
      }
      SetNodePicture(*tile);
      // An inactive camera's tile leaves the strip and an active one comes back. It is done by
      // message, after this handler has released the lock, and ends in a new layout that closes
      // the gap.
      PostMessage(Handle(), WM_VCAM_CAMERASHOWN, static_cast<uintptr_t>(event.uix), st.Active ? 1 : 0);
      // With no preview camera yet, the first one to report a change becomes it. The test below
      // then gives the caption to that camera in the same run.
      if (previewCamera_ == 0) {
        previewCamera_ = event.uix;
        PostMessage(Handle(), WM_VCAM_PREVIEWCHANGE);
      }
      if (previewCamera_ == event.uix) {
        if (st.Active) {
          pn_caption->SetCaption(st.Title);
        } else {
          // A camera that stopped keeps its place as the preview camera but loses caption and
          // picture, so no old frame passes for a live one.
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
    // Comes first: once the handler is gone, no further thumbnail is asked to find a tile that is
    // being erased.
    sources->RemoveThumbHandler(event.uix, this);
  }
  {
    std::lock_guard<std::recursive_mutex> guard(lock_);
    if (TCameraControlsInfo* tile = FindTile(event.uix)) delete tile->node;
    std::erase_if(tiles_, [&](const TCameraControlsInfo& t) { return t.uix == event.uix; });
    if (previewCamera_ == event.uix) {
      // The first remaining camera takes the preview, with its picture at once.
      previewCamera_ = tiles_.empty() ? 0 : tiles_.front().uix;
      // The caption is emptied when no camera is left. Otherwise the title comes from the same
      // first tile that has just been made the preview camera.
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
    // Marks the tile without moving anything. The repaint message posted below lays out the tiles
    // again, which gives a returning one its place in the list's order.
    if (TCameraControlsInfo* tile = FindTile(uix)) tile->shown = shown;
  }
  PostMessage(Handle(), WM_VCAM_THUMBREPAINT, 0);
}

// Computes the strip width from the tiles per row, the room that centre and strip share, and the
// width asked for. The smallest of the three bounds wins, and a negative one becomes 0.
int StripWidthFor(int perRow, int centreAndStrip, int wanted) {
  perRow = std::max(1, perRow);
  // The strip is never wider than its tiles per row at full size, and never so wide
  // that the large preview (drawn 10 pixels inside its box) is narrower than a tile.
  const int limit = perRow * kTileMaxWidth;
  // Solved for the strip: the centre less 20 pixels must be at least one tile, which is the strip
  // divided by perRow. With 400 pixels and 2 per row this gives 380 * 2 / 3 = 253; the centre
  // keeps 147, its picture gets 127 and a tile is 126 wide.
  const int balanced = (centreAndStrip - 2 * kPreviewInset) * perRow / (perRow + 1);
  return std::max(0, std::min({wanted, limit, balanced}));
}

void Tfm_vcam_main::BalanceStrip() {
  QList<int> sizes = sp_main->sizes();
  // Before the first layout the panels report no width, so there is nothing to divide and the
  // sizes are left alone.
  if (sizes.size() == 3 && sizes[1] + sizes[2] > 0) {
    const int strip = StripWidthFor(TilesPerRow(), sizes[1] + sizes[2], sizes[2]);
    if (strip != sizes[2]) {
      // What the strip gives up goes to the centre, so the tree panel does not move. From 178, 228
      // and 420 with 2 tiles per row the strip comes down to 320 and the centre grows to 328.
      sizes[1] += sizes[2] - strip;
      sizes[2] = strip;
      sp_main->setSizes(sizes);
    }
  }
  LayoutTiles();
}

void Tfm_vcam_main::resizeEvent(QResizeEvent* event) {
  QMainWindow::resizeEvent(event);
  // After the splitter took its new width.
  QTimer::singleShot(0, this, [this] { BalanceStrip(); });
}

void Tfm_vcam_main::LayoutTiles() {
  const int perRow = TilesPerRow();
  const int width = std::min(pb_thumbs->width(), perRow * kTileMaxWidth);
  const int tileWidth = std::max(1, width / perRow);
  // Divided first, then multiplied, so the height is always a multiple of 3: a tile 160 wide is
  // 120 high, one 126 wide is 31 * 3 = 93.
  const int tileHeight = tileWidth / 4 * 3;
  {
    std::lock_guard<std::recursive_mutex> guard(lock_);
    int n = 0;
    for (TCameraControlsInfo& tile : tiles_) {
      if (!tile.shown) continue;
      // Counts shown tiles only, row by row, so a hidden camera leaves no hole. With 2 per row and
      // tiles of 160 x 120 the third shown tile, n = 2, starts at 0, 120.
      tile.tile = QRect((n % perRow) * tileWidth, (n / perRow) * tileHeight, tileWidth, tileHeight);
      ++n;
    }
  }
  pb_thumbs->update();
}

// ---- Pictures ------------------------------------------------------------------------------

void Tfm_vcam_main::OnThumbnail(TVideoSource* source, int32_t uix, TStream& thumbnail) {
  // Decoding the picture takes time and is done before the lock is taken. The lock is held just to
  // store the result in the tile.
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
  QTreeWidgetItem* sourceNode = nullptr;
  {
    std::lock_guard<std::recursive_mutex> guard(lock_);
    // The camera may have been removed while its picture was decoded. Then there is no tile, the
    // picture is dropped, and neither the dot nor the preview is touched.
    if (TCameraControlsInfo* tile = FindTile(uix)) {
      tile->thumbnail = image;
      preview = uix == previewCamera_;
      sourceNode = tile->sourceNode;
    }
  }
  // Pictures come: the source is connected, whether or not it said so.
  if (sourceNode && source) SetSourceIcon(sourceNode, *source);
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
  // Nothing to fetch without a manager, without a preview camera or while closing. The picture
  // last shown stays as it is; clearing it is left to ClearPreview.
  if (!sources || uix == 0 || Closing()) return;
  TMemoryStream frame;
  TCameraFrameInfo info;
  bool got = false;
  try {
    got = sources->CameraFrameByUniix(uix, frame, info) && frame.GetSize() > 0;
  } catch (const std::exception&) {
    got = false;
  }
  // A source posts its frames to the window at most every 5 s unless a view asks for
  // the next one: the preview asks each time it looks, so that it follows its camera at
  // the source's own interval (and the source polls at its full rate meanwhile).
  if (TVideoSource* source = sources->FindSourceByUix(uix)) source->SetReloadNow();
  if (!got) return;
  // The frame time counts in days, and 86400000 is the number of milliseconds in one: half a day
  // gives 43200000. Whole milliseconds can be compared exactly, fractions of a day less reliably.
  const int64_t stamp = static_cast<int64_t>(info.FrameTime * 86400000.0);
  // The same frame is not decoded twice. The second test lets it through when the preview is
  // empty.
  if (stamp == previewFrameTime_ && !previewImage_.isNull()) return;
  QImage image;
  // Time and picture are stored only after the frame could be decoded, so a damaged one leaves the
  // last good picture on show and is tried again next time.
  if (!image.loadFromData(frame.Memory(), static_cast<int>(frame.GetSize()))) return;
  previewFrameTime_ = stamp;
  previewImage_ = image;
  ShowPreviewImage();
}

void Tfm_vcam_main::ShowPreviewImage() {
  // At 100 the picture goes to the box as it is, which saves the conversion and the copy. A null
  // picture takes the same way and empties the box.
  if (zoom_->GetZoom() == 100 || previewImage_.isNull()) {
    pb_preview->SetImage(previewImage_);
    return;
  }
  // Works on a converted copy. previewImage_ stays as it was received, so each zoom step starts
  // from the full frame and no loss adds up from one step to the next.
  const QImage source = previewImage_.convertToFormat(QImage::Format_BGR888);
  TPicture picture(source.width(), source.height());
  for (int y = 0; y < source.height(); ++y) {
    // QImage pads its lines to a multiple of four bytes: 101 pixels need 303 bytes but take up
    // 304. The copy therefore goes line by line through both classes' line access and not as one
    // block.
    std::memcpy(picture.ScanLine(y), source.constScanLine(y), static_cast<size_t>(picture.RowBytes()));
  }
  zoom_->Apply(picture);
  pb_preview->SetImage(PictureToImage(picture));
}

QImage Tfm_vcam_main::PreviewShown() const { return pb_preview->Image(); }

void Tfm_vcam_main::ClearPreview() {
  previewImage_ = QImage();
  // Set back together with the picture, so that the next frame counts as new and is shown even if
  // it is the one just cleared.
  previewFrameTime_ = 0;
  pb_preview->SetImage(QImage());
}

void Tfm_vcam_main::SelectPreviewCamera(int32_t uix) {
  std::string title;
  {
    std::lock_guard<std::recursive_mutex> guard(lock_);
    TCameraControlsInfo* tile = FindTile(uix);
    if (!tile) return;
    // Another camera starts with the whole picture; choosing the same one again keeps the zoom the
    // operator has set.
    if (previewCamera_ != uix) zoom_->Reset();
    previewCamera_ = uix;
    title = tile->title;
    if (tile->node) {
      // Selecting the node would otherwise raise the tree's selection signal, and OnTreeSelection
      // would come straight back into this method.
      const QSignalBlocker block(tv_sources);
      tv_sources->setCurrentItem(tile->node);
    }
  }
  pn_caption->SetCaption(title);
  // Emptied before the new picture is asked for. If the camera has no frame yet, the box stays
  // dark and does not show the previous camera under the new title.
  ClearPreview();
  RefreshPreview();
  pb_thumbs->update();
  PostMessage(Handle(), WM_VCAM_PREVIEWCHANGE);
}

void Tfm_vcam_main::OnTileClicked(int32_t uix, Qt::MouseButton button, QPoint global) {
  // A left click with a modifier key held is left without effect; a plain one chooses the preview
  // camera.
  if (button == Qt::LeftButton && QGuiApplication::keyboardModifiers() == Qt::NoModifier) {
    SelectPreviewCamera(uix);
  } else if (button == Qt::RightButton) {
    std::string name;
    {
      std::lock_guard<std::recursive_mutex> guard(lock_);
      if (TCameraControlsInfo* tile = FindTile(uix)) {
        name = tile->name;
        // The entries of the menu act on the selected tree node, so the node has to be current
        // before the menu opens. The selection signal is not blocked here: a change of selection
        // also brings the camera into the preview.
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
  // A source node carries no camera number, so choosing one leaves the preview as it is.
  if (uix.isValid()) SelectPreviewCamera(uix.toInt());
}

// ---- Saved state ---------------------------------------------------------------------------

void Tfm_vcam_main::LoadState() {
  Tdm_vcam_init* core = Core();
  if (!core) return;
  try {
    core->SetRestartCallback([this] { OnShowRequest(); });
    // The sources are loaded before their restarts are planned, as the plan is drawn up for the
    // sources the core knows at that point.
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
    // Two flags from one setting: fullViewOn_ is the state that gets saved again, while
    // fullViewAtStart_ is used up by the first showEvent, when there is a window to change.
    fullViewAtStart_ = fullViewOn_ = config.ReadBool("RK_VTS_FSC", false);
    QSize screen = env_.screenSize;
    if (screen.isEmpty()) {
      if (QScreen* s = QGuiApplication::primaryScreen()) screen = s->availableGeometry().size();
    }
    if (!screen.isEmpty()) {
      // A size saved at another scale (or on a larger screen) fits this one.
      width = std::max(kMinWidth, std::min(width, screen.width()));
      height = std::max(kMinHeight, std::min(height, screen.height()));
      // A window that would reach the lower edge goes back to the top: on a screen 1080 high, 600
      // + 500 is too much and top becomes 0. At the right edge the test is strict, so a window
      // that ends exactly there keeps its place.
      if (top + height >= screen.height()) top = 0;
      if (left + width > screen.width()) left = 0;
    }
    // Size and position are set before the window state, so a window that opens maximised has a
    // normal size to return to.
    resize(width, height);
    move(left, top);
    if (state == 2) {
      setWindowState(Qt::WindowMaximized);
    } else if (state == 1) {
      setWindowState(Qt::WindowMinimized);
    }
    // The splitter: the tree panel, the preview, the strip.
    const int tree = std::max(kLeftPanelWidth, treeWidth);
    // With the defaults of 826 for the window, 178 for the tree and 2 tiles per row, 648 pixels
    // are left to share: the strip gets its 320 and the centre 328.
    const int strip = StripWidthFor(perRow, width - tree, stripWidth);
    sp_main->setSizes({tree, std::max(160, width - tree - strip), strip});
    // Until the window is first laid out its panels have no real widths: a run that
    // stays in the tray saves these.
    loadedStripWidth_ = stripWidth;  // as saved: a later start may have more room
    // The width after the lower bound, unlike the strip's, which is kept as it was saved.
    // SaveState writes both back if the window was never shown.
    loadedTreeWidth_ = tree;
    tv_sources->expandAll();
  } catch (const std::exception& e) {
    core->LogMsg(Text(MAINTXT_LOADERROR) + ": " + e.what(), claiException);
  }
}

void Tfm_vcam_main::ScheduleRestarts() {
  Tdm_vcam_init* core = Core();
  TSourceRestorePlan plan;
  plan.firstDelayMs = env_.firstRestoreDelayMs;
  // Delay and step come from the environment the window was made with. Together with the timer ids
  // they describe the series; the restarts themselves are scheduled by ScheduleSourceRestarts.
  plan.stepMs = env_.restoreStepMs;
  plan.firstTimerId = kDelayedStartTimer;
  plan.timerIdStep = 1;
  plan.line = [this](const std::string& name, int32_t seconds) {
    // The line for the log and the status bar: source name, translated text, then the seconds
    // until that source starts.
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
    config->WriteInteger("RK_VTS_TWNW", laidOut_ ? pb_thumbs->width() : loadedStripWidth_);
    config->WriteInteger("RK_VTS_TRW", laidOut_ ? pn_left->width() : loadedTreeWidth_);
    const Qt::WindowStates states = windowState();
    // Minimised, maximised and full screen all count as not normal, because the size and position
    // read then would not be those the operator has chosen.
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
    // The numbers match those LoadState reads: 1 minimised, 2 maximised, 0 otherwise. A window
    // that is both is saved as minimised, as that is tested first.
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
    // The change to the full view is posted, while the way back runs at once. ShowFullView looks
    // at the flag again, so a quick change of mind before the message arrives leaves the ordinary
    // view.
    PostMessage(Handle(), WM_VCAM_FULLVIEW);
  } else {
    pn_left->show();
    pn_caption->show();
    menuBar()->show();
    // When the translated text is empty the built-in caption is used, so the menu item is not left
    // without a name after the return from the full view.
    ac_view_fullscreen->setText(QStr(Text(MAINTXT_FULLVIEW).empty() ? "Celá plocha" : Text(MAINTXT_FULLVIEW)));
    if (language_) language_->Translate();
  }
}

void Tfm_vcam_main::ShowFullView() {
  // The message may be out of date: if the view was switched back in the meantime, nothing is
  // hidden.
  if (!fullViewOn_) return;
  pn_left->hide();
  pn_caption->hide();
  ac_view_fullscreen->setText(QStr(Text(MAINTXT_DEFAULTVIEW)));
  LayoutTiles();
}

// Attaches the full-screen view, or detaches it with null. Its requests are led back here: leaving
// it toggles the full view, a click on a tile is treated as a right click and opens the camera
// menu, and a keypad request takes the same message as the menu.
void Tfm_vcam_main::SetFullScreenView(Tfm_vts_fullscreen* view) {
  fullScreen_ = view;
  if (!view) return;
  view->onExitFullScreen = [this] { SetFullView(!fullViewOn_); };
  view->onTileClicked = [this](int32_t uix, QPoint where) { OnTileClicked(uix, Qt::RightButton, where); };
  view->onKeypad = [this](int32_t keypad) { PostMessage(Handle(), WM_VCAM_KEYPAD, static_cast<uintptr_t>(keypad)); };
}

void Tfm_vcam_main::showEvent(QShowEvent* event) {
  QMainWindow::showEvent(event);
  // From now on the panels have real widths, and SaveState takes those instead of the loaded ones.
  laidOut_ = true;
  if (fullScreen_) fullScreen_->hide();
  if (fullViewAtStart_) {
    fullViewAtStart_ = false;
    fullViewOn_ = true;
    PostMessage(Handle(), WM_VCAM_FULLVIEW);
  }
  if (!firstShowDone_) {
    // Set before the wizard is called: if the window is shown again while the wizard is open, it
    // is not started a second time. The wizard comes up only when there are no sources at all.
    firstShowDone_ = true;
    Tdm_vcam_init* core = Core();
    TVideoSourceManager* sources = core ? core->SourceManager() : nullptr;
    if (sources && sources->SourceCount() == 0 && Hooks().newCameraWizard) Hooks().newCameraWizard(*this);
  }
  // A refresh interval of 0 or less switches the regular polling off; the preview then changes
  // only on events such as a new thumbnail.
  if (env_.previewRefreshMs > 0) previewTimer_->start(env_.previewRefreshMs);
  LayoutTiles();
}

void Tfm_vcam_main::hideEvent(QHideEvent* event) {
  QMainWindow::hideEvent(event);
  previewTimer_->stop();
  if (fullScreen_) fullScreen_->hide();
  // Hidden (not minimised: that is the system's own hide): the windows opened from it
  // go with it.
  if (!event->spontaneous()) {
    for (const int32_t which : {kVcamWindowLogView, kVcamWindowRecordViewer}) {
      if (QWidget* w = windows_[which].data()) w->hide();
    }
  }
}

// ---- Tray and login ------------------------------------------------------------------------

void Tfm_vcam_main::AddTrayIcon() {
  Tdm_vcam_init* core = Core();
  if (core && core->StartedFromGuardian()) return;  // the guardian's icon stands for us
  if (!tray_) {
    tray_ = std::make_unique<TTrayIcon>(this, pm_tray);
    connect(tray_.get(), &TTrayIcon::doubleClicked, this, [this] { ShowMainForm(); });
  }
  // Runs on repeated calls too, with the icon object already made: creating it and adding it to
  // the tray are separate steps.
  tray_->Add(MakeRoundIcon(QColor(200, 60, 40)), windowTitle().left(63));
}

bool Tfm_vcam_main::TrayAdded() const { return tray_ && tray_->Added(); }

// True when an icon stands for the hidden window: our own, if the tray really took it, or the
// guardian's. closeEvent hides the window only then.
bool Tfm_vcam_main::HasWayBack() const {
  Tdm_vcam_init* core = Core();
  return TrayAdded() || (core && core->StartedFromGuardian());
}

bool Tfm_vcam_main::CheckLogin() {
  // After SetTerminateFlag no login is asked for. A window that is already visible has passed its
  // login, so commands from within it do not ask again either.
  if (noRun_) return true;
  if (isVisible() || (fullScreen_ && fullScreen_->isVisible())) return true;
  Tdm_vcam_init* core = Core();
  TVRavUvefig* config = core ? core->Config() : nullptr;
  // The stored values are only compared, never logged or shown.
  const std::string password = config ? config->ReadScrambled("RK_VTS_URP") : std::string();
  const std::string user = config ? config->ReadScrambled("RK_VTS_URA") : std::string();
  // A login function in the environment takes the place of the dialog; both get the same title and
  // stored values, and their answer is the result.
  if (env_.login) return env_.login("Login", user, password);
  return ExecuteLogin("Login", user, password, nullptr);
}

void Tfm_vcam_main::OnInstanceShowRequest() {
  // Unlike ShowMainForm this does not toggle: a visible window stays and is only brought to the
  // front, a hidden one asks for the login first.
  if (!isVisible() && !(fullScreen_ && fullScreen_->isVisible()) && CheckLogin()) {
    showNormal();
  }
  raise();
  activateWindow();
}

// A toggle: the tray's double click and its menu item show a hidden window and hide a visible one.
// Showing needs the login; if that is refused the window stays hidden.
void Tfm_vcam_main::ShowMainForm() {
  if (isVisible()) {
    hide();
  } else if (CheckLogin()) {
    showNormal();
    raise();
    activateWindow();
    if (QWidget* log = OpenWindow(kVcamWindowLogView)) log->update();
  }
  if (fullScreen_) fullScreen_->hide();
}

void Tfm_vcam_main::HideMainForm() {
  if (isVisible() || (fullScreen_ && fullScreen_->isVisible())) {
    hide();
    if (fullScreen_) fullScreen_->hide();
  }
}

// ---- Commands ------------------------------------------------------------------------------

void Tfm_vcam_main::CreateTreeMenu() {
  pm_tree = new QMenu(this);
  pm_tree->setObjectName("pm_tree");
  pm_tree_title = pm_tree->addAction(QString());
  pm_tree_title->setObjectName("pm_tree_title");
  QFont bold = font();
  bold.setBold(true);
  pm_tree_title->setFont(bold);
  pm_tree->addSeparator();
  auto item = [this](const char* name, std::vector<QAction*>& group) {
    QAction* target = ActionByName(name);
    // The tree's menu has entries of its own that stand for the real actions. PrepareTreeMenu
    // hides them by the kind of node, and hiding the real actions would take them out of the other
    // menus as well.
    QAction* proxy = pm_tree->addAction(target->text());
    proxy->setData(QString::fromLatin1(name));
    connect(proxy, &QAction::triggered, target, [target] { target->trigger(); });
    treeItems_.emplace_back(proxy, target);
    group.push_back(proxy);
  };
  for (const char* name : {"ac_camera_start", "ac_camera_stop", "ac_camera_record_startstop",
                           "ac_camera_detector_startstop", "ac_camera_edit", "ac_camera_motiondetector"}) {
    item(name, treeCameraItems_);
  }
  mi_resolution = new QMenu(QString::fromLatin1("mi_resolution"), pm_tree);
  mi_resolution->setObjectName("mi_resolution_menu");
  mi_resolution->menuAction()->setObjectName("mi_resolution");
  pm_tree->addMenu(mi_resolution);
  connect(mi_resolution, &QMenu::triggered, this, [this](QAction* chosen) {
    RunCommand([this, chosen] {
      const int32_t uix = SelectedCamera();
      Tdm_vcam_init* core = Core();
      TVideoSourceManager* sources = core ? core->SourceManager() : nullptr;
      // The formats listed in the menu are those of the selected camera, so the choice goes to the
      // same one. Without a camera or manager it is ignored.
      if (!sources || uix == 0) return;
      // The caption without the mark of its accelerator key.
      QString format = chosen->text();
      format.remove(QLatin1Char('&'));
      sources->CameraResolutionUpdateByUniix(uix, StdStr(format));
    });
  });
  for (const char* name : {"ac_vsource_startstop", "ac_vsource_edit", "ac_vsource_delete", "ac_vsource_connect",
                           "ac_vsource_disconnect"}) {
    item(name, treeSourceItems_);
  }
  tv_sources->setContextMenuPolicy(Qt::CustomContextMenu);
  connect(tv_sources, &QWidget::customContextMenuRequested, this, [this](const QPoint& at) {
    QTreeWidgetItem* node = tv_sources->itemAt(at);
    // A right click on free space opens no menu, since no node would be meant. On a node, the node
    // becomes current first, because the commands act on the current one.
    if (!node) return;
    tv_sources->setCurrentItem(node);
    pm_tree->popup(tv_sources->viewport()->mapToGlobal(at));
  });
  connect(pm_tree, &QMenu::aboutToShow, this, [this] { RunCommand([this] { PrepareTreeMenu(); }); });
}

std::shared_ptr<TVideoSource> Tfm_vcam_main::SelectedSource() {
  QTreeWidgetItem* node = tv_sources->currentItem();
  // The tree has two levels, so one step up from a camera is its source. A source node is taken as
  // it is.
  if (node && node->parent()) node = node->parent();
  if (!node) return nullptr;
  Tdm_vcam_init* core = Core();
  TVideoSourceManager* sources = core ? core->SourceManager() : nullptr;
  if (!sources) return nullptr;
  // The stored address is passed to the manager, which gives back a shared pointer for a source it
  // still lists. The result can be null, and the callers test it.
  return sources->SharedSource(reinterpret_cast<TVideoSource*>(node->data(0, Qt::UserRole).value<quintptr>()));
}

int32_t Tfm_vcam_main::SelectedCamera() const {
  QTreeWidgetItem* node = tv_sources->currentItem();
  const QVariant uix = node ? node->data(0, Qt::UserRole + 1) : QVariant();
  // 0 for no selection and for a source node alike. Callers take 0 as "no camera".
  return uix.isValid() ? uix.toInt() : 0;
}

void Tfm_vcam_main::SelectCameraNode(int32_t uix) {
  QTreeWidgetItem* node = nullptr;
  {
    std::lock_guard<std::recursive_mutex> guard(lock_);
    if (TCameraControlsInfo* tile = FindTile(uix)) node = tile->node;
  }
  // Done after the lock is released and with signals on, so OnTreeSelection follows and the camera
  // also becomes the preview camera.
  if (node) tv_sources->setCurrentItem(node);
}

void Tfm_vcam_main::SelectSourceNode(TVideoSource* source) {
  for (int i = 0; i < tv_sources->topLevelItemCount(); ++i) {
    QTreeWidgetItem* node = tv_sources->topLevelItem(i);
    if (node->data(0, Qt::UserRole).value<quintptr>() == reinterpret_cast<quintptr>(source)) {
      tv_sources->setCurrentItem(node);
    }
  }
}

void Tfm_vcam_main::PrepareCameraMenu() {
  const int32_t uix = SelectedCamera();
  Tdm_vcam_init* core = Core();
  TVideoSourceManager* sources = core ? core->SourceManager() : nullptr;
  TCameraStatusRec status;
  if (sources && uix != 0) sources->CameraInfoByUniix(uix, status);
  // An invalid status empties the title, so the menu does not show the name of a camera chosen
  // earlier.
  pm_camera_title->setText(status.Valid ? QStr("[" + status.Name + "]") : QString());
  for (QAction* pan : ac_camera_pan) pan->setEnabled(status.Valid && status.HasPtz);
  // Values from 5 up have no entry among the five modes and fall back to the first, as does an
  // invalid status. Setting the check mark does not trigger the action, so no command goes to the
  // camera.
  const int mode = status.Valid && status.StatusIcon < 5 ? status.StatusIcon : 0;
  ac_camera_ri[mode]->setChecked(true);
}

void Tfm_vcam_main::PrepareTreeMenu() {
  // Runs first: the title of a camera node is copied from pm_camera_title, which this call has
  // just filled.
  PrepareCameraMenu();
  const int32_t uix = SelectedCamera();
  TVideoSourcePtr source = SelectedSource();
  for (auto [proxy, target] : treeItems_) {
    // Texts and enabled states are copied at each opening, which picks up a change of language or
    // of a hook's action without any link between the two objects.
    proxy->setText(target->text());
    proxy->setEnabled(target->isEnabled());
  }
  for (QAction* proxy : treeCameraItems_) proxy->setVisible(uix != 0);
  for (QAction* proxy : treeSourceItems_) proxy->setVisible(uix == 0 && source);
  if (uix != 0) {
    pm_tree_title->setText(pm_camera_title->text());
  } else {
    pm_tree_title->setText(source ? QStr("[" + source->GetName() + "]") : QString());
  }
  // The resolutions the camera can capture in, the current one checked.
  mi_resolution->clear();
  Tdm_vcam_init* core = Core();
  TVideoSourceManager* sources = core ? core->SourceManager() : nullptr;
  std::vector<std::string> formats;
  // -1 matches no position in the list, so no format is checked unless the camera names the
  // current one.
  int32_t current = -1;
  TCameraStatusRec status;
  if (sources && uix != 0) {
    sources->CameraInfoByUniix(uix, status);
    if (status.HasFormats) sources->CameraResolutionByUniix(uix, formats, current);
  }
  for (size_t i = 0; i < formats.size(); ++i) {
    QAction* format = mi_resolution->addAction(QStr(formats[i]));
    format->setCheckable(true);
    format->setChecked(static_cast<int32_t>(i) == current);
  }
  // The submenu disappears when there is nothing to choose: for a source node, or for a camera
  // that offers no formats.
  mi_resolution->menuAction()->setVisible(!formats.empty());
}

// The common frame for commands: runs the body and stops an exception here, as Qt's event loop
// must not see one. Without a core there is no log to write to, and the error ends here.
void Tfm_vcam_main::RunCommand(const std::function<void()>& body) {
  try {
    body();
  } catch (const std::exception& e) {
    Tdm_vcam_init* core = Core();
    if (!core) return;
    core->LogMsg(std::string("Vistrel: ") + e.what(), claiException);
    // Errors of the program itself count towards a restart by the guardian; a peer's
    // socket errors do not.
    if (!dynamic_cast<const ESocketError*>(&e)) core->CountException();
  }
}

void Tfm_vcam_main::CameraCommand(int32_t uix, int32_t code) {
  Tdm_vcam_init* core = Core();
  TVideoSourceManager* sources = core && !core->IsTerminating() ? core->SourceManager() : nullptr;
  // The common gate of the camera commands: nothing is sent while the core ends, nor for camera
  // number 0, so the callers need not test for a missing selection.
  if (!sources || uix == 0) return;
  sources->CameraActionByUix(uix, code);
}

void Tfm_vcam_main::ForEachSourceCamera(
    const std::function<void(TVideoSource& source, const std::vector<TCameraStatusRec>& cameras)>& fn) {
  Tdm_vcam_init* core = Core();
  TVideoSourceManager* sources = core && !core->IsTerminating() ? core->SourceManager() : nullptr;
  if (!sources) return;
  // The count is read anew in each round and an empty slot is skipped, so a list that shrinks
  // during the walk does no harm. The shared pointer keeps the current source alive until fn
  // returns.
  for (int i = 0; i < sources->SourceCount(); ++i) {
    TVideoSourcePtr source = sources->GetSource(i);
    if (!source) continue;
    std::vector<TCameraStatusRec> cameras;
    // The states are gathered first and fn is called after the walk over the cameras has ended,
    // since fn may start, stop or command the very source being walked. Cameras without a valid
    // status are left out.
    source->ForEachCamera([&](TCommonCamera* camera) {
      TCameraStatusRec status;
      sources->CameraInfoByUniix(camera->GetUix(), status);
      if (status.Valid) cameras.push_back(status);
    });
    fn(*source, cameras);
  }
}

void Tfm_vcam_main::StopSource(TVideoSource& source) { source.Stop(false, 1, kOperatorStopMs); }

bool Tfm_vcam_main::SaveVideoSources() {
  Tdm_vcam_init* core = Core();
  TVideoSourceManager* sources = core ? core->SourceManager() : nullptr;
  // False when there is no manager or the file could not be written. An error of writing is logged
  // here and not passed on, so a caller may ignore the result.
  if (!sources) return false;
  try {
    sources->SaveToFile(core->VdsFileName());
    return true;
  } catch (const std::exception& e) {
    // The file is written beside the old one and renamed over it: the old one stays.
    core->LogMsg(Text(MAINTXT_SOURCESAVEERROR) + ": " + e.what(), claiException);
    return false;
  }
}

void Tfm_vcam_main::AddVideoSource() {
  Tdm_vcam_init* core = Core();
  TVideoSourceManager* sources = core ? core->SourceManager() : nullptr;
  if (!sources || !Hooks().newVideoSource) return;
  TVideoSourcePtr source = Hooks().newVideoSource(*this);
  if (!source) return;
  // A wizard that listed the source itself does not get it listed twice.
  if (!sources->SharedSource(source.get())) sources->AddSource(source);
  // The new source is listed before its options open, so the dialog works on a source the manager
  // already knows. The list is saved afterwards whatever the dialog answers.
  if (Hooks().editVideoSource) Hooks().editVideoSource(*this, *source);
  SaveVideoSources();
}

void Tfm_vcam_main::EditVideoSource() {
  TVideoSourcePtr source = SelectedSource();
  if (!source || !Hooks().editVideoSource) return;
  // False from the dialog ends the command: nothing is announced and nothing is saved.
  if (!Hooks().editVideoSource(*this, *source)) return;
  // Uses the same path as a change reported by the core, so name and dot in the tree are updated
  // by WMSourceChange.
  OnSourceChanged(source.get(), kChangeChanged);
  SaveVideoSources();
}

void Tfm_vcam_main::EditCamera() {
  const int32_t uix = SelectedCamera();
  TVideoSourcePtr source = SelectedSource();
  if (uix == 0 || !source || !Hooks().editCameraOptions) return;
  // A confirmed dialog is announced as a camera change, which fetches the new status and brings
  // tree, tile and caption up to date.
  if (Hooks().editCameraOptions(*this, uix)) OnCameraChanged(source.get(), kChangeChanged, static_cast<uint32_t>(uix));
}

void Tfm_vcam_main::DeleteVideoSource() {
  Tdm_vcam_init* core = Core();
  TVideoSourceManager* sources = core ? core->SourceManager() : nullptr;
  if (!sources || tv_sources->topLevelItemCount() == 0) return;
  TVideoSourcePtr source = SelectedSource();
  // No deletion while the motion sensitivity window is open, as it may be at work on a camera of
  // this source. The shared pointer taken above keeps the object alive to the end of this method,
  // also after the manager has let it go.
  if (!source || OpenWindow(kVcamWindowMotionSensitivity)) return;
  const std::string question = Text(MAINTXT_DELETEQUESTION) + " \"" + source->GetName() + "\"?";
  if (!(env_.askYesNo ? env_.askYesNo(question) : AskYesNo(question, this))) return;
  StopSource(*source);
  // Lets the window deal with the changes that the stop has posted before the source is taken
  // apart. The second run, after the preview is emptied, does the same for what has come since.
  MessageLoop::Current().PumpMessages();
  bool preview = false;
  {
    std::lock_guard<std::recursive_mutex> guard(lock_);
    // Asked under the lock, while the preview itself is cleared outside it. A source that does not
    // feed the preview leaves the picture alone.
    if (TCameraControlsInfo* tile = FindTile(previewCamera_)) preview = tile->source == source.get();
  }
  if (preview) {
    ClearPreview();
    pn_caption->SetCaption("");
  }
  MessageLoop::Current().PumpMessages();
  // Freeing it stops it for good; the manager's removal then takes its node and tiles.
  source->Free();
  sources->RemoveSource(source.get());
  SaveVideoSources();
}

void Tfm_vcam_main::SelectLanguage() {
  int32_t language = static_cast<int32_t>(TQvLangManager::Instance().CurrentLanguage());
  if (!Hooks().selectLanguage || !Hooks().selectLanguage(*this, language)) return;
  // Only the two languages of the text table are accepted; with any other number the program stays
  // as it is.
  if (language != qvlCzech && language != qvlEnglish) return;
  Tdm_vcam_init* core = Core();
  if (TVRavUvefig* config = core ? core->Config() : nullptr) {
    SwitchProgramLanguage(language, *config);
  } else {
    TQvLangManager::Instance().SetLanguage(static_cast<TQvLangType>(language));
  }
}

void Tfm_vcam_main::OpenOnlineManual() {
  Tdm_vcam_init* core = Core();
  TVRavUvefig* config = core ? core->Config() : nullptr;
  const bool english = TQvLangManager::Instance().CurrentLanguage() == qvlEnglish;
  const char* key = english ? kManualKeyEn : kManualKeyCz;
  const char* fallback = english ? kManualEn : kManualCz;
  // The setting for the current language wins, and the built-in address is used when it is missing
  // or there is no configuration.
  const std::string address = config ? config->ReadString(key, fallback) : std::string(fallback);
  // The address can come from the settings, so it may be something that cannot be opened as a web
  // page. That is logged as a warning and has no other effect.
  if (!OpenWebAddress(address) && core) core->LogMsg("Not a web address: " + address, claiWarning);
}

bool Tfm_vcam_main::eventFilter(QObject* watched, QEvent* event) {
  if (watched == lb_status && event->type() == QEvent::MouseButtonPress) PostMessage(Handle(), WM_VCAM_SHOWLOG);
  // The click is not consumed: the label still gets it, so its text can be selected with the mouse
  // while the log opens.
  return QMainWindow::eventFilter(watched, event);
}

// ---- Other windows and programs -------------------------------------------------------------

void Tfm_vcam_main::RememberWindow(int32_t which, QWidget* window) {
  // Remembers an opened window under its number, so that hideEvent and OpenWindow can find it. The
  // entry is emptied by WM_VCAM_FORGETWINDOW; a number outside the array is ignored.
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
  // Checked before the start so that the log names the missing program; no process is begun in
  // that case.
  if (!FileExists(program)) {
    if (core) core->LogMsg(program + ": " + ErrnoText(ENOENT), claiWarning);
    return;
  }
  // The viewer gets the current language on its command line and so opens in the same one. The
  // first four values are left empty or 0: no particular record is asked for.
  const std::string argument =
      BuildViewerLaunchParam("", "", "", 0, static_cast<int32_t>(TQvLangManager::Instance().CurrentLanguage()));
  ViewerProcesses();
  try {
    const pid_t viewer = StartProcess(program, {argument}).processId;
    viewers_.push_back(viewer);
    ReapWhenEnded(viewer);
  } catch (const std::exception& e) {
    if (core) core->LogMsg(program + ": " + e.what(), claiWarning);
  }
}

void Tfm_vcam_main::ReapWhenEnded(pid_t child) {
  // The viewer may run for hours and end long before the program: it is reaped as it
  // ends, not left a zombie until the next viewer starts or the program ends.
  auto fd = std::make_shared<TUniqueFd>(OpenProcessFd(child));
  // Without a descriptor there is nothing to watch. The process stays in viewers_, where
  // ViewerProcesses looks for ended ones.
  if (fd->Get() < 0) return;  // reaped at the next start of a viewer instead
  auto* ended = new QSocketNotifier(fd->Get(), QSocketNotifier::Read, this);
  // The handler holds a share of the descriptor, which keeps it open for as long as the notifier
  // watches it and closes it when the notifier goes.
  connect(ended, &QSocketNotifier::activated, this, [this, ended, fd, child] {
    // The descriptor stays readable once the process has ended, so the notifier is switched off
    // first or it would fire again and again. It is deleted later because this code runs inside
    // its own signal.
    ended->setEnabled(false);
    ended->deleteLater();
    if (WaitProcess(child, 0)) std::erase(viewers_, child);
  });
}

// The box takes part in the layout only while there is a preview camera; hidden, it leaves its
// room to the stretch below it.
void Tfm_vcam_main::ShowPreviewBox() { pb_preview->setVisible(PreviewCamera() != 0); }

// ---- Zones and the alarm sound ---------------------------------------------------------------

void Tfm_vcam_main::ZoneAction(bool activate, uint8_t bit) {
  // Errors are caught here and not left to RunCommand, so the caller can still correct the check
  // mark afterwards. They are logged but not counted towards a restart.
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

void Tfm_vcam_main::UpdateZoneHints() {
  // The zone buttons name their actions, in the language of the moment.
  for (int i = 1; i <= 4; ++i) {
    for (const bool on : {true, false}) {
      const std::string name = std::string(on ? "bt_zoneon" : "bt_zoneoff") + std::to_string(i);
      if (auto* b = findChild<TVTSButton*>(QString::fromStdString(name)))
        b->SetHint(StdStr((on ? ac_zone_leaving[i] : ac_zone_disable[i])->text()));
    }
  }
}

void Tfm_vcam_main::UpdateZoneChecks() {
  for (int i = 1; i <= 4; ++i) {
    // Just the armed state earns a mark; a zone in any other state shows none. The tests are
    // needed because the zone control calls this through statesChanged and is created before the
    // actions are.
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
  // Ending the program needs the login when the window is hidden, for example from the tray menu.
  // If it is refused, the program goes on.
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
    // The first caller does the work, later ones return here. The flag is tested and set in one
    // locked section, so two requests at the same time cannot both pass.
    if (closing_) return;
    // A noted end of the session changes the reason, unless the operator asked for the end
    // himself.
    if (sessionEnding_ && state != esOperator) state = esSessionEnd;
    // The state only moves up, so a weaker reason cannot replace a stronger one. This relies on
    // the order of the values in TExitState.
    if (state > exitState_) exitState_ = state;
    closing_ = true;
    core = core_;
  }
  previewTimer_->stop();
  hide();
  if (fullScreen_) fullScreen_->hide();
  // Before the core is closed, because the settings are written through the core's configuration.
  SaveState();
  // Shutdown and the stop of the services, once, however the end came (the core may
  // have ended by itself already); it ends the main loop too.
  if (core) {
    core->CloseOnce();
  } else if (MessageLoop* main = MessageLoop::Main()) {
    // Without a core nobody else would end the main loop, so it is told to quit directly.
    main->PostQuit(0);
  }
}

void Tfm_vcam_main::closeEvent(QCloseEvent* event) {
  // Tells a click on the close box from a real end: while no end has been recorded the event is
  // refused, and afterwards the close is let through.
  if (ExitState() == esRunning && !Closing()) {
    // The close box only hides the window: the server goes on. Hidden it is reached
    // again through an icon, ours or the guardian's; where none stands for it the
    // window stays shown.
    event->ignore();
    if (HasWayBack()) hide();
    return;
  }
  event->accept();
}

}  // namespace vistrel

/*
 * Shows recorded camera files from a local folder or a server: it lists records, opens one, picks
 * a camera, plays or steps through the pictures, and exports files or single images. The window
 * asks a player module for work, and the player's callbacks only post messages to a hidden message
 * target; WindowProc takes them on the window's thread and refreshes the list, picture, labels and
 * buttons. A listing leads to SelectFile, OpenCurrentFile and SelectCameraEntry, and the end of
 * each command comes back through WMCommandDone. The flags busy_, updating_ and closing_ keep
 * slider changes, overlapping commands and a closing window apart, while lock_ covers replacing
 * and using the player. One of the open calls must succeed before the window can be closed, and
 * the player has to go before the client it reads through.
 */
#include "ui/RecordViewer.h"

#include <QApplication>
#include <QCloseEvent>
#include <QEventLoop>
#include <QFileDialog>
#include <QGuiApplication>
#include <QHBoxLayout>
#include <QLabel>
#include <QListWidget>
#include <QLocale>
#include <QMenu>
#include <QPainter>
#include <QPointer>
#include <QScreen>
#include <QSlider>
#include <QTimer>
#include <QVBoxLayout>
#include <cmath>
#include <filesystem>

#include "core/base/DateUtils.h"
#include "core/base/Rounding.h"
#include "core/base/StringTools.h"
#include "core/media/Picture.h"
#include "core/platform/Errors.h"
#include "core/server/RwcClient.h"
#include "ui/Banner.h"
#include "ui/BusyCursor.h"
#include "ui/CropImage.h"
#include "ui/DialogLook.h"
#include "ui/FormLanguage.h"
#include "ui/Gdi.h"
#include "ui/InputQuery.h"
#include "ui/OwnerDrawList.h"
#include "ui/ProgramMessage.h"
#include "ui/ProgressDialog.h"
#include "ui/QtMessageBridge.h"
#include "ui/ViewerLaunchParam.h"
#include "ui/VtsControls.h"
#include "ui/VtsFmMotionSensitivity.h"
#include "ui/WindowFree.h"

namespace vistrel {

namespace {

// The window's messages.
constexpr uint32_t WM_CLOSED_TO_OWNER = 0x403;
// wParam 1 makes this a notice of a server load, with lParam telling begin from end; any other
// wParam asks for the current picture to be shown again.
constexpr uint32_t WM_SHOWFRAME = 0x404;
// Both list messages carry the listing as payload; they differ only in what follows, the first
// record being opened or a particular one being looked up.
constexpr uint32_t WM_FILELIST = 0x432;
constexpr uint32_t WM_FILELISTFORRECORD = 0x433;
// wParam is the number of the player command that has ended.
constexpr uint32_t WM_COMMANDDONE = 0x434;
// A message of the player (its thread) shown by the window.
constexpr uint32_t WM_PLAYERMESSAGE = 0x435;

constexpr const char* kRecordFilter = "Vistrel Files (*.jfs)";
constexpr int kSpeedStart = 800;

// Used to find a wanted record in a listing whose names may differ from it in letter case.
bool EqualNoCase(const std::string& a, const std::string& b) { return LowerCaseAscii(a) == LowerCaseAscii(b); }

// An empty folder gives the bare name, and a folder that already ends in a slash gets no second
// one: "/rec" and "/rec/" with "a.jfs" both give "/rec/a.jfs".
std::string Join(const std::string& folder, const std::string& name) {
  if (folder.empty()) return name;
  return folder.back() == '/' ? folder + name : folder + "/" + name;
}

// The picture as the control shows it: scaled into its own rect.
class TViewerImage : public QWidget {
 public:
  // The widget refers to the caller's image and keeps no copy, so the window can assign a new
  // picture_ and just call update(). The image must therefore outlive every paint; a temporary
  // must not be passed.
  explicit TViewerImage(QWidget* parent, const QImage& picture) : QWidget(parent), picture_(picture) {}

 protected:
  void paintEvent(QPaintEvent*) override {
    QPainter p(this);
    // Without a picture nothing is drawn and the dark panel behind stays visible.
    if (picture_.isNull()) return;
    p.setRenderHint(QPainter::SmoothPixmapTransform, true);
    p.drawImage(rect(), picture_);
  }

 private:
  const QImage& picture_;
};

}  // namespace

// ---- rules --------------------------------------------------------------------------------

int ViewerIntervalMs(int speedPosition) { return 1000 - speedPosition; }

// An interval of 200 ms gives 1000 / 200 = 5.00. Intervals below 1 count as 1, which rules out a
// division by zero. The default locale picks the decimal sign, so the same speed reads "5,00" in
// Czech.
std::string ViewerSpeedText(int intervalMs, const std::string& unit) {
  const double speed = 1000.0 / std::max(intervalMs, 1);
  return QLocale().toString(speed, 'f', 2).toStdString() + " " + unit;
}

// Computes the largest rectangle with the picture's proportions that fits the area, centred
// across. A 640x480 picture in 800x500 takes the full height 500, the width 500 * 640 / 480 = 667
// and the left edge (800 - 667) / 2 = 66.
TViewerPictureRect FitViewerPicture(int w, int h, int areaW, int areaH) {
  // Sizes of zero or less become 1, because both are used as divisors below.
  w = std::max(w, 1);
  h = std::max(h, 1);
  auto nearest = [](double x) { return static_cast<int>(RoundHalfEven(x)); };
  const int W = areaW;
  const int H = areaH;
  TViewerPictureRect r;
  if (w < h) {
    // This width is kept only when the height computed next fits. The area is then at least as
    // high as it is wide, so the minimum is W itself: 480x640 in 300x500 gives min(300, 667) = 300
    // with height 400.
    r.Width = std::min(W, nearest(double(H) * h / w));
    r.Height = nearest(double(W) * h / w);
    // Too tall at full width, so the height is the limit: 480x640 in 800x500 would need 1067 rows
    // and becomes 375x500.
    if (r.Height > H) {
      r.Height = H;
      r.Width = nearest(double(H) * w / h);
    }
  } else {
    r.Height = std::min(H, nearest(double(W) * h / w));
    r.Width = nearest(double(H) * w / h);
    // Too wide at full height, so the width is the limit: 640x480 in 400x500 would need 667
    // columns and becomes 400x300.
    if (r.Width > W) {
      r.Height = nearest(double(W) * h / w);
      r.Width = W;
    }
  }
  // One row stays free at the top. FitPicture passes the panel height less one, so the tallest
  // result ends exactly at the panel's lower edge.
  r.Top = 1;
  r.Left = (W - r.Width) / 2;
  return r;
}

// Gives the text a list entry shows, which may be a time in place of the name. Code that needs the
// file must therefore use the name stored with the entry and never read this text back.
std::string ViewerFileEntryText(int mode, const std::string& folder, const TRecordFileItem& item) {
  if (mode == vsmFolderA || mode == vsmFolderB) {
    // The error code form of exists() turns an unreachable folder into "not there", so the entry
    // falls back to its name and the listing isn't broken off by an exception.
    std::error_code ec;
    if (item.Date != 0 && std::filesystem::exists(Join(folder, item.Name), ec)) {
      return FormatDateTime("dd.mm.yyyy hh:nn:ss", item.Date);
    }
    return item.Name;
  }
  if (mode == vsmRemote) {
    std::string s = item.Name;
    // Finding the prefix at position 0 means the name starts with it. Names of any other shape are
    // shown whole.
    if (s.rfind("VTS", 0) != 0) return item.Name;
    s = s.substr(3);
    // Everything from the first dot on is cut; without a dot find() gives npos and the text stays
    // complete.
    s = s.substr(0, s.find('.'));
    // Exactly 17 digits are expected: four for the year, two each for month, day, hour, minute and
    // second, and three more that aren't shown. "VTSyyyymmddhhnnss000.jfs" thus reads "dd.mm.yyyy
    // hh:nn:ss".
    if (s.size() != 17) return item.Name;
    for (char c : s) {
      if (c < '0' || c > '9') return item.Name;
    }
    return s.substr(6, 2) + "." + s.substr(4, 2) + "." + s.substr(0, 4) + " " + s.substr(8, 2) + ":" + s.substr(10, 2) +
           ":" + s.substr(12, 2);
  }
  return item.Name;
}

// Turns the file name of a log entry into the name of its record: folders written with either
// slash are dropped and the last extension is replaced, so "C:\rec\a.b.log" gives "a.b.jfs". A
// name without a dot just gets the extension.
std::string ViewerRecordFileName(const std::string& logFileName) {
  const size_t slash = logFileName.find_last_of("/\\");
  std::string name = slash == std::string::npos ? logFileName : logFileName.substr(slash + 1);
  const size_t dot = name.rfind('.');
  if (dot != std::string::npos) name.resize(dot);
  return name + ".jfs";
}

// The code asks for these texts by number through Text(n), for example 33 for the speed unit and
// 34 to 36 for the state, so a row must keep its number. The table is built on the first call and
// shared afterwards.
const TQvLangTable& vs_vts_lg_viewer() {
  static const TQvLangTable table(
      "vs_vts_lg_viewer", 1, 47,
      {
          {1, "fm_vts_viewer.VTSButton2", "Uložit obrázek", "Save the picture"},
          {2, "fm_vts_viewer.VTSButton13", "Maximalizovat", "Maximalize"},
          {3, "fm_vts_viewer.VTSButton12", "Uzavřít", "Close"},
          {4, "fm_vts_viewer.VTSButton11", "Otevřít záznam", "Open a record"},
          {5, "fm_vts_viewer.VTSButton10", "Uložit záznam", "Save the record"},
          {6, "fm_vts_viewer.VTSButton9", "Připojit k...", "Connect to.."},
          {7, "fm_vts_viewer.Label4", "Záznamy", "Records"},
          {8, "fm_vts_viewer.Label12", "Kamery", "Cameras"},
          {9, "fm_vts_viewer.Label8", "Rychlost", "Speed"},
          {10, "fm_vts_viewer.fm_vts_viewer", "Prohlížeč záznamů", "Record viewer"},
          {11, "fm_tvk_viewer.fm_tvk_viewer", "Sledování záznamu", "Record watching"},
          {12, "fm_tvk_viewer.ToolButton2", "Přehrát", "Play"},
          {13, "fm_tvk_viewer.ToolButton1", "Přehrát dopředu", "Play forward"},
          {14, "fm_tvk_viewer.ToolButton4", "Pozastavit", "Pause"},
          {15, "fm_tvk_viewer.ToolButton10", "Krok dopředu", "Step forward"},
          {16, "fm_tvk_viewer.ToolButton3", "Otevřít soubor", "Open a file"},
          {17, "fm_tvk_viewer.ToolButton9", "Uložit soubor", "Save the file"},
          {18, "fm_tvk_viewer.ToolButton14", "Zpět", "Back"},
          {19, "fm_tvk_viewer.ToolButton15", "Na začátek", "To the start"},
          {20, "fm_tvk_viewer.ToolButton13", "Zavřít", "Close"},
          {21, "fm_tvk_viewer.ToolButton16", "Jdi na obrázek", "Go to an image"},
          {22, "fm_tvk_viewer.ToolButton17", "Uložit obrázek", "Save the picture"},
          {23, "fm_tvk_viewer.ToolButton18", "Vybraný záznam", "Selected record"},
          {24, "fm_tvk_viewer.ToolButton19", "Smazat záznam", "Delete the record"},
          {25, "fm_tvk_viewer.ToolButton20", "Kopírovat záznam", "Copy the record"},
          {26, "fm_tvk_viewer.Label2", "Čas", "Time"},
          {27, "fm_tvk_viewer.Label4", "Rychlost", "Speed"},
          {28, "fm_tvk_viewer.Label8", "Obrázek", "Picture"},
          {29, "fm_tvk_viewer.ToolButton5", "Přehrát dozadu", "Play backward"},
          {30, "fm_tvk_viewer.ToolButton8", "Krok zpět", "Step back"},
          {31, "fm_tvk_viewer.ToolButton7", "Na konec", "To the end"},
          {32, "fm_tvk_viewer.ToolButton6", "Další pohyb", "Next motion"},
          {33, "fm_tvk_viewer.lgs_PictSec", "obr./sec.", "Pict./sec."},
          {34, "fm_tvk_viewer.lgs_Stopped", "Zastaveno", "Stopped"},
          {35, "fm_tvk_viewer.lgs_Running", "Přehrávání", "Playback On"},
          {36, "fm_tvk_viewer.lgs_Paused", "Pozastaveno", "Paused"},
          {37, "fm_tvk_viewer.lgs_GoToFrame", "Jdi na obrázek", "Go to frame"},
          {38, "fm_tvk_viewer.lgs_EnterFrameNumber", "Zadejte číslo obrázku", "Enter frame number"},
          {39, "fm_tvk_viewer.lgs_DeleteRecQuest", "Opravdu chcete smazat záznam",
           "Do you really want to delete the record"},
          {40, "fm_tvk_viewer_ReloadingFiles", "Aktualizace seznamu souborů", "Reloading files"},
          {41, "fm_tvk_viewer_LocatingMotion", "Hledá se další detekce pohybu", "Looking for a motion"},
          {42, "fm_tvk_viewer_GoToImage", "Jdi na obrázek", "Go to an image"},
          {43, "fm_tvk_viewer_ImageNumber", "Zadejte číslo obrázku", "Enter image number"},
          {44, "fm_tvk_viewer_Maximize", "Maximalizovat", "Maximize"},
          {45, "fm_tvk_viewer_OriginalSize", "Původní velikost", "Original size"},
          {46, "fm_tvk_viewer_FindRecording", "Vyhledávání souboru se záznamem", "Find recording"},
          {47, "fm_tvk_viewer_RecordsConnectedTo", "Záznamy obrazu kamery - připojeno k", "Recordings - Connected to"},
      });
  return table;
}

// ---- the window ---------------------------------------------------------------------------

Tfm_vts_viewer::Tfm_vts_viewer(TViewerWindowOptions options, QWidget* parent)
    : QWidget(parent, Qt::Window), options_(std::move(options)) {
  setObjectName("fm_vts_viewer");
  setWindowTitle("Prohlížeč záznamů");
  // Created before any player exists, because its handle is what the player's callbacks post to.
  hidden_ = std::make_unique<MessageTarget>([this](TMessage& m) { return WindowProc(m); });
  CreateControls();
  // The form language comes after the controls it is given to translate and before the first
  // labels below, which take their words from it.
  language_ = std::make_unique<TQtFormLanguage>(this, "lg_viewer", vs_vts_lg_viewer());
  language_->Translate();
  // The size is set before the move, since centring uses rect() of the window as it then is.
  resize(900, 620);
  if (QScreen* screen = QGuiApplication::primaryScreen()) {
    move(screen->availableGeometry().center() - rect().center());
  }
  FitOnScreen(*this);
  // The slider still stands at its minimum 1, so this moves it, and its change handler then sets
  // the timer interval and the speed label.
  SetSpeedPosition(kSpeedStart);
  UpdateStateText();
  // The log callback is optional, like the other hooks in the options; each is tested before it is
  // called.
  if (options_.writeLogLine) {
    options_.writeLogLine(std::string(80, '-'));
    options_.writeLogLine("VTSVIEWER - spuštěno, verze " + (options_.version.empty() ? "unknown" : options_.version));
  }
}

Tfm_vts_viewer::~Tfm_vts_viewer() {
  // The player's stop lets messages run: none of them may reach this window's handlers
  // any more (a handler would ask to free the window a second time).
  hidden_.reset();
  Cleanup();
}

// Returns an empty text as long as the form language doesn't exist.
std::string Tfm_vts_viewer::Text(int n) const { return language_ ? language_->Text(n) : std::string(); }

// Builds the whole window in code: controls first, then timers and menus, and the handlers last.
// Setting ranges and start values while nothing is connected keeps the sliders from calling into a
// half-built window.
void Tfm_vts_viewer::CreateControls() {
  auto button = [](QWidget* parent, const char* name, const char* caption) {
    TVTSButton* b = MakeBarButton(parent, name, caption);
    b->setSizePolicy(QSizePolicy::Fixed, QSizePolicy::Fixed);
    return b;
  };
  auto banner = [this](const char* name) { return MakeBarPanel(this, name); };
  auto label = [](QWidget* parent, const char* name, const char* text = "") {
    auto* l = new QLabel(QString::fromUtf8(text), parent);
    l->setObjectName(name);
    return l;
  };
  auto list = [this](const char* name) {
    auto* l = new QListWidget(this);
    l->setObjectName(name);
    l->setSelectionMode(QAbstractItemView::SingleSelection);
    // The list paints its own rows: font height plus 4 pixels, text indented by 10, and colours
    // read from the list's palette at each paint so that a changed palette is followed.
    TOwnerDrawDelegate* d = MakeOwnerDrawList(l);
    d->SetOnMeasureItem([l](const QModelIndex&, int) { return l->fontMetrics().height() + 4; });
    d->SetOnDrawItem([l](QPainter& canvas, const QRect& rect, const QModelIndex& index, bool selected) {
      const QPalette& pal = l->palette();
      canvas.fillRect(rect, selected ? pal.color(QPalette::Highlight) : pal.color(QPalette::Base));
      canvas.setPen(selected ? pal.color(QPalette::HighlightedText) : pal.color(QPalette::Text));
      canvas.drawText(rect.adjusted(10, 0, 0, 0), Qt::AlignVCenter | Qt::AlignLeft, index.data().toString());
    });
    return l;
  };

  // Top: source, files, export, detector, more, maximise, close.
  auto* top = banner("BannerPanel1");
  auto* topRow = new QHBoxLayout(top);
  topRow->setContentsMargins(8, 6, 8, 6);
  topRow->setSpacing(6);
  VTSButton9 = button(top, "VTSButton9", "Připojit k...");
  VTSButton11 = button(top, "VTSButton11", "Otevřít záznam");
  VTSButton10 = button(top, "VTSButton10", "Uložit záznam");
  VTSButton2 = button(top, "VTSButton2", "Uložit obrázek");
  VTSButton15 = button(top, "VTSButton15", "Detektor");
  VTSButton16 = button(top, "VTSButton16", "Další...");
  VTSButton13 = button(top, "VTSButton13", "Maximalizovat");
  VTSButton12 = button(top, "VTSButton12", "Uzavřít");
  for (TVTSButton* b : {VTSButton9, VTSButton11, VTSButton10, VTSButton2, VTSButton15, VTSButton16})
    topRow->addWidget(b);
  topRow->addStretch(1);
  topRow->addWidget(VTSButton13);
  topRow->addWidget(VTSButton12);
  topRow->addSpacing(7);  // the close button 15 pixels from the edge

  // Left: files and cameras.
  auto* left = new QWidget(this);
  left->setObjectName("Panel3");
  left->setFixedWidth(200);
  auto* leftColumn = new QVBoxLayout(left);
  leftColumn->setContentsMargins(6, 6, 0, 6);
  leftColumn->setSpacing(4);
  leftColumn->addWidget(label(left, "Label4", "Záznamy"));
  ListBox1 = list("ListBox1");
  leftColumn->addWidget(ListBox1, 3);
  leftColumn->addWidget(label(left, "Label12", "Kamery"));
  ListBox2 = list("ListBox2");
  leftColumn->addWidget(ListBox2, 1);

  // Right: the picture, the position bar and the transport bar.
  auto* right = new QWidget(this);
  right->setObjectName("Panel2");
  auto* rightColumn = new QVBoxLayout(right);
  rightColumn->setContentsMargins(6, 6, 6, 6);
  rightColumn->setSpacing(0);
  Panel1 = new QWidget(right);
  Panel1->setObjectName("Panel1");
  // A plain child widget paints its palette's window colour only with this switched on; without it
  // the dark background set below wouldn't show.
  Panel1->setAutoFillBackground(true);
  QPalette dark = Panel1->palette();
  dark.setColor(QPalette::Window, QColor(32, 32, 32));
  Panel1->setPalette(dark);
  Panel1->setMinimumSize(320, 240);
  // The picture is in no layout: FitPicture sets its geometry by hand inside the panel.
  Image1 = new TViewerImage(Panel1, picture_);
  Image1->setObjectName("Image1");
  rightColumn->addWidget(Panel1, 1);
  TrackBar1 = new QSlider(Qt::Horizontal, right);
  TrackBar1->setObjectName("TrackBar1");
  // The position is a percentage. The scale starts at 1, so UpdatePositionBar has to lift a
  // reported 0.
  TrackBar1->setRange(1, 100);
  rightColumn->addWidget(TrackBar1);
  // This bar has no layout either; LayoutButtons places its buttons around the pause button.
  TransportBar = new QWidget(right);
  TransportBar->setObjectName("Panel4");
  TransportBar->setFixedHeight(34);
  VTSButton8 = button(TransportBar, "VTSButton8", "|◀");
  VTSButton7 = button(TransportBar, "VTSButton7", "◀|");
  VTSButton6 = button(TransportBar, "VTSButton6", "◀");
  VTSButton5 = button(TransportBar, "VTSButton5", "❚❚");
  VTSButton1 = button(TransportBar, "VTSButton1", "▶");
  VTSButton3 = button(TransportBar, "VTSButton3", "|▶");
  VTSButton4 = button(TransportBar, "VTSButton4", "▶|");
  VTSButton14 = button(TransportBar, "VTSButton14", "Pohyb ▶");
  // Stays hidden until the player reports a motion mask for the selected camera.
  VTSButton14->hide();
  rightColumn->addWidget(TransportBar);

  // The labels' row.
  auto* info = new QWidget(right);
  info->setObjectName("Panel5");
  auto* infoRow = new QHBoxLayout(info);
  infoRow->setContentsMargins(0, 4, 0, 0);
  infoRow->setSpacing(10);
  Label1 = label(info, "Label1");
  Label1->setMinimumWidth(150);
  Label5 = label(info, "Label5");
  Label5->setCursor(Qt::PointingHandCursor);
  Label5->setMinimumWidth(60);
  Label10 = label(info, "Label10");
  Label10->setMinimumWidth(90);
  Label10->setAlignment(Qt::AlignCenter);
  // Needed for the state colour, which UpdateStateText puts into the palette as the background.
  Label10->setAutoFillBackground(true);
  infoRow->addWidget(Label1);
  infoRow->addWidget(Label5);
  infoRow->addWidget(Label10);
  infoRow->addStretch(1);
  infoRow->addWidget(label(info, "Label8", "Rychlost"));
  TrackBar2 = new QSlider(Qt::Horizontal, info);
  TrackBar2->setObjectName("TrackBar2");
  // Positions 1 to 980 give intervals of 999 down to 20 ms, about 1 to 50 pictures a second, so
  // the timer never gets an interval of zero.
  TrackBar2->setRange(1, 980);
  TrackBar2->setFixedWidth(140);
  infoRow->addWidget(TrackBar2);
  Label3 = label(info, "Label3");
  Label3->setMinimumWidth(100);
  infoRow->addWidget(Label3);
  rightColumn->addWidget(info);
  auto* fileRow = new QHBoxLayout;
  fileRow->setContentsMargins(0, 2, 0, 0);
  Label9 = label(right, "Label9");
  Label2 = label(right, "Label2");
  fileRow->addWidget(Label9, 1);
  fileRow->addWidget(Label2);
  rightColumn->addLayout(fileRow);

  auto* middle = new QHBoxLayout;
  middle->setContentsMargins(0, 0, 0, 0);
  middle->setSpacing(0);
  middle->addWidget(left);
  middle->addWidget(right, 1);
  auto* column = new QVBoxLayout(this);
  column->setContentsMargins(0, 0, 0, 0);
  column->setSpacing(0);
  column->addWidget(top);
  column->addLayout(middle, 1);

  // The playback clock: each timeout is one step of the player. The slider's start position sets
  // the same 200 ms again.
  Timer1 = new QTimer(this);
  Timer1->setObjectName("Timer1");
  Timer1->setInterval(200);
  Timer2 = new QTimer(this);
  Timer2->setObjectName("Timer2");
  // Fires once, a second after StartListTimer, and starts the listing; starting it again while it
  // runs begins the second anew.
  Timer2->setSingleShot(true);
  Timer2->setInterval(1000);
  PopupMenu1 = new QMenu(this);
  PopupMenu1->setObjectName("PopupMenu1");
  PopupMenu2 = new QMenu(this);
  PopupMenu2->setObjectName("PopupMenu2");
  QAction* events = PopupMenu2->addAction(QString::fromUtf8("Prohlížeč událostí"));
  events->setObjectName("Prohlecudlost1");

  // Every handler runs under the window's guard and keeps its errors to itself.
  auto guarded = [this](const char* name, std::function<void()> f) {
    // The name only labels the entry in the error log. Exceptions have to end here because Qt's
    // event loop doesn't support handlers that throw through it.
    return [this, name, f = std::move(f)] {
      // A handler can let messages run, and one of them may close the window. The guard marks the
      // handler as running, so FreeWindow puts off the destruction and the members stay valid
      // until it returns.
      TWindowHandlerGuard guard(this);
      try {
        f();
      } catch (const std::exception& e) {
        LogError(name, e);
      }
    };
  };
  VTSButton1->SetOnClick(guarded("ToolButton1Click", [this] { PlayForward(); }));
  VTSButton6->SetOnClick(guarded("SpeedButton6Click", [this] { PlayBackward(); }));
  VTSButton5->SetOnClick(guarded("ToolButton4Click", [this] { Pause(); }));
  VTSButton3->SetOnClick(guarded("ToolButton10Click", [this] { StepForward(); }));
  VTSButton7->SetOnClick(guarded("SpeedButton5Click", [this] { StepBack(); }));
  VTSButton8->SetOnClick(guarded("ToolButton15Click", [this] { GotoFirst(); }));
  VTSButton4->SetOnClick(guarded("SpeedButton3Click", [this] { GotoLast(); }));
  VTSButton14->SetOnClick(guarded("VTSButton14Click", [this] { MotionStep(); }));
  VTSButton9->SetOnClick(guarded("VTSButton9Click", [this] { ShowSourceMenu(); }));
  VTSButton11->SetOnClick(guarded("VTSButton11Click", [this] { OpenRecordFile(); }));
  VTSButton10->SetOnClick(guarded("VTSButton10Click", [this] { ExportRecord(); }));
  VTSButton2->SetOnClick(guarded("VTSButton2Click", [this] { SavePicture(); }));
  VTSButton15->SetOnClick(guarded("VTSButton15Click", [this] { ShowMotionMask(); }));
  VTSButton16->SetOnClick(guarded("VTSButton16Click", [this] {
    PopupMenu2->popup(VTSButton16->mapToGlobal(QPoint(0, VTSButton16->height() + 7)));
  }));
  VTSButton13->SetOnClick(guarded("VTSButton13Click", [this] { ToggleMaximized(); }));
  VTSButton12->SetOnClick(guarded("VTSButton12Click", [this] { close(); }));
  // valueChanged also fires when the code moves the slider, so SetPositionBar has to tell the
  // operator's moves from its own.
  connect(TrackBar1, &QSlider::valueChanged, this,
          [f = guarded("TrackBar1Change", [this] { SetPositionBar(TrackBar1->value()); })] { f(); });
  connect(TrackBar2, &QSlider::valueChanged, this,
          [f = guarded("TrackBar2Change", [this] { SetSpeedPosition(TrackBar2->value()); })] { f(); });
  // itemClicked comes only from the operator. Code that calls setCurrentRow must call SelectFile
  // or SelectCameraEntry itself, as the list handlers do.
  connect(ListBox1, &QListWidget::itemClicked, this,
          [f = guarded("ListBox1Click", [this] { SelectFile(ListBox1->currentRow()); })] { f(); });
  connect(ListBox2, &QListWidget::itemClicked, this,
          [f = guarded("ListBox2DblClick", [this] { SelectCameraEntry(ListBox2->currentRow()); })] { f(); });
  // TimerTick isn't wrapped, since it takes the guard itself and handles its errors in its own
  // way.
  connect(Timer1, &QTimer::timeout, this, [this] { TimerTick(); });
  connect(Timer2, &QTimer::timeout, this, guarded("Timer2Timer", [this] {
            Timer2->stop();
            SetSourceMode(mode_);
          }));
  // QLabel has no click signal, so the picture number is made clickable through eventFilter.
  Label5->installEventFilter(this);
}

// Opens the picture number query when the mouse button is released over the number label. It runs
// outside the wrapped handlers and so needs its own guard and catch.
bool Tfm_vts_viewer::eventFilter(QObject* watched, QEvent* event) {
  if (watched == Label5 && event->type() == QEvent::MouseButtonRelease) {
    TWindowHandlerGuard guard(this);
    try {
      GotoPictureNumber();
    } catch (const std::exception& e) {
      LogError("ToolButton16Click", e);
    }
    // The release is used up here and the label doesn't get it.
    return true;
  }
  return QWidget::eventFilter(watched, event);
}

// ---- opening --------------------------------------------------------------------------------

std::pair<std::string, std::string> Tfm_vts_viewer::Folders() const {
  // The first folder is the one of mode vsmFolderA, the second of vsmFolderB; both are empty when
  // the program gave no source for them.
  return options_.folders ? options_.folders() : std::pair<std::string, std::string>();
}

// Installs a player and connects it to the window by messages. The callbacks hold only the hidden
// window's handle and touch no member, because they may run on the player's thread.
void Tfm_vts_viewer::NewPlayer(std::unique_ptr<TViewerModule> player, TViewerModule::TMessageCallback onMessage) {
  onMessage_ = std::move(onMessage);
  player_ = std::move(player);
  const HWND window = hidden_->Handle();
  // The player's messages come from its thread: the window shows them on its own.
  player_->SetOnMessage([window](const std::string& text, TCameraLogAdvancedInfo) {
    PostMessage(window, WM_PLAYERMESSAGE, 0, 0, MakePayload(text));
  });
  player_->SetOnCommandDone(
      [window](TViewerModule&, int command) { PostMessage(window, WM_COMMANDDONE, static_cast<uintptr_t>(command)); });
}

// Switches the window to local records. The old player is dropped, a new one made for the current
// file if that still exists on disk, and the listing started unless noListing is set.
void Tfm_vts_viewer::OpenRecords(HWND owner, int sourceMode, const std::string& password,
                                 TViewerModule::TMessageCallback onMessage, bool noListing) {
  {
    std::lock_guard<std::recursive_mutex> g(lock_);
    owner_ = owner;
    mode_ = sourceMode;
    password_ = password;
    // The old player goes before the client, because a remote player reads through it.
    player_.reset();
    client_.reset();
    remoteHost_.clear();
    std::unique_ptr<TViewerModule> player;
    std::error_code ec;
    if (!currentFile_.empty() && std::filesystem::exists(currentFile_, ec)) {
      player = std::make_unique<TViewerModule>(currentFile_, password, nullptr);
    } else {
      player = std::make_unique<TViewerModule>("", password, nullptr);
    }
    NewPlayer(std::move(player), std::move(onMessage));
  }
  // A server source may have switched the export off earlier.
  VTSButton10->SetEnabled(true);
  if (!noListing) SetSourceMode(sourceMode);
  // Set last, so an open that throws the first time leaves the window marked as not opened.
  opened_ = true;
}

// Connects to the server named in the launch argument and installs a remote player on that
// connection. An argument without a host falls back to the local folder A.
void Tfm_vts_viewer::OpenRemoteSource(HWND owner, bool noListing, const std::string& argument,
                                      const std::string& password, TViewerModule::TMessageCallback onMessage) {
  const TViewerLaunchParam p = ParseViewerLaunchParam(argument);
  if (p.Host.empty()) {
    // The main program's argument names no server: its own record folders.
    OpenRecords(owner, vsmFolderA, password, std::move(onMessage), noListing);
    return;
  }
  {
    std::lock_guard<std::recursive_mutex> g(lock_);
    owner_ = owner;
    mode_ = vsmRemote;
    password_ = password;
    // Must come before the new client is assigned, since the assignment destroys the client the
    // old player reads through.
    player_.reset();
    // Every request carries the login: the service answers nothing without it.
    client_ = std::make_unique<TRwcClient>(nullptr, false, p.User, p.Password);
    client_->SetConnection(p.Host, p.User, p.Password, static_cast<uint16_t>(p.Port));
    client_->Connect();
    remoteHost_ = p.Host;
    const HWND window = hidden_->Handle();
    // The load notices may come from the player's thread: the label changes on the window's.
    auto loadBegin = [window](TProtocolClientStream&) { PostMessage(window, WM_SHOWFRAME, 1, 1); };
    // The end notice differs only in lParam 0; WindowProc uses it to clear the label and take back
    // the wait cursor.
    auto loadEnd = [window](TProtocolClientStream&) { PostMessage(window, WM_SHOWFRAME, 1, 0); };
    NewPlayer(
        std::make_unique<TViewerRemoteModule>(*client_, password, nullptr, loadBegin, loadEnd, options_.remoteTimeouts),
        std::move(onMessage));
  }
  VTSButton10->SetEnabled(false);  // records of a server are not exported
  if (!noListing) SetSourceMode(vsmRemote);
  opened_ = true;
}

void Tfm_vts_viewer::StartListTimer() { Timer2->start(); }

// Opens the record belonging to a log entry. It only stores the wanted file, camera and time and
// asks for a listing; WMFileListForRecord picks the record once the list arrives, and
// WMCommandDone starts the walk to the moment.
void Tfm_vts_viewer::OpenRecordAt(int sourceMode, const std::string& recordFile, const std::string& camera,
                                  TDateTime time) {
  mode_ = sourceMode;
  const auto folders = Folders();
  folder_ = sourceMode == vsmFolderB ? folders.second : folders.first;
  ShowProgressDialog(Text(46) + "...", [this](Tfm_vts_progress&) {
    if (player_) player_->Cancel();
  });
  // Also clears a seek left from an earlier entry, which would otherwise act on the new record.
  Pause();
  targetFile_ = ViewerRecordFileName(recordFile);
  targetCamera_ = camera;
  targetTime_ = time;
  if (!player_) return;
  const HWND window = hidden_->Handle();
  // Cleared before the command starts, so that at its end an empty folder, which hands over no
  // list, can be told from a filled one.
  listReceived_ = false;
  // The list callback is set anew for every listing: it decides which message brings the result,
  // and hiding the window removes it.
  player_->SetOnFileList([window](TViewerModule&, std::unique_ptr<TRecordFileList> list) {
    PostMessage(window, WM_FILELISTFORRECORD, 0, 0, MakePayload(std::move(list)));
  });
  ListFolder();
}

// Only the two folder modes change folder_; for a server the previous value stays and the caption
// shows the host.
void Tfm_vts_viewer::SetSourceMode(int mode) {
  const auto folders = Folders();
  if (mode == vsmFolderA) folder_ = folders.first;
  if (mode == vsmFolderB) folder_ = folders.second;
  mode_ = mode;
  ListRecords();
}

// Asks for the ordinary listing, after which the first record is opened. The progress window's
// cancel goes to the player, tested again because it may be gone by then.
void Tfm_vts_viewer::ListRecords() {
  if (!player_) return;
  ShowProgressDialog(Text(40) + "...", [this](Tfm_vts_progress&) {
    if (player_) player_->Cancel();
  });
  const HWND window = hidden_->Handle();
  listReceived_ = false;
  player_->SetOnFileList([window](TViewerModule&, std::unique_ptr<TRecordFileList> list) {
    PostMessage(window, WM_FILELIST, 0, 0, MakePayload(std::move(list)));
  });
  ListFolder();
}

void Tfm_vts_viewer::ListFolder() {
  // The player takes no command while it runs one: a listing asked for meanwhile would
  // be dropped and its notice never closed.
  if (closing_ || !player_ || !player_->WaitIdle(5000)) {
    // Nothing will report an end in this case, so the notice the caller has already shown is
    // closed here.
    CloseProgressDialog(true);
    return;
  }
  // The answer comes back as two messages: the list, if there is one, and then the end of the
  // command.
  player_->ListDirectory(folder_);
}

void Tfm_vts_viewer::ShowErrorText(const std::string& text) { ShowProgramMessage(text, this); }

void Tfm_vts_viewer::RefreshCaption() {
  setWindowTitle(QStr(Text(47) + " " + (mode_ == vsmRemote ? remoteHost_ : folder_)));
}

// ---- messages -------------------------------------------------------------------------------

intptr_t Tfm_vts_viewer::WindowProc(TMessage& m) {
  // Handling a message can open files and run further messages, so the window must not be freed
  // before this returns.
  TWindowHandlerGuard guard(this);
  try {
    switch (m.msg) {
      case WM_SHOWFRAME:
        if (m.wParam == 1) {
          // A load from the server begins (lParam 1) or ends (0).
          Label2->setText(m.lParam ? QString::fromUtf8("Nahrávají se data...") : QString());
          // Qt keeps override cursors on a stack: each beginning puts one on and each end takes
          // one off, so the notices have to come in pairs.
          if (m.lParam)
            QApplication::setOverrideCursor(Qt::WaitCursor);
          else if (QApplication::overrideCursor())
            QApplication::restoreOverrideCursor();
          return 0;
        }
        WMShowFrame();
        return 0;
      case WM_FILELIST:
        // The list is moved out of the payload, so the message can be used only once; without a
        // payload of this type nothing happens.
        if (auto* list = m.PayloadAs<std::unique_ptr<TRecordFileList>>()) WMFileList(std::move(*list));
        return 0;
      case WM_FILELISTFORRECORD:
        if (auto* list = m.PayloadAs<std::unique_ptr<TRecordFileList>>()) WMFileListForRecord(std::move(*list));
        return 0;
      case WM_COMMANDDONE:
        WMCommandDone(static_cast<int>(m.wParam));
        return 0;
      case WM_PLAYERMESSAGE:
        if (auto* text = m.PayloadAs<std::string>()) WMMessage(*text);
        return 0;
      default:
        return 0;
    }
  } catch (const std::exception& e) {
    LogError("Message", e);
  }
  return 0;
}

// Called for a message from the player. It clears busy_, so that the position bar and the motion
// search work again, and passes the text to whoever opened the window.
void Tfm_vts_viewer::WMMessage(const std::string& text) {
  // The command that failed ends no progress by itself.
  busy_ = false;
  CloseProgressDialog(true);
  if (onMessage_) onMessage_(text, claiWarning);
}

// Fetches the player's current picture and time into the window. When the player has none, the
// previous picture and time stay.
void Tfm_vts_viewer::WMShowFrame() {
  if (!player_) return;
  updating_ = true;
  UpdateLabels();
  TPicture picture;
  int w = 0, h = 0;
  if (player_->GetCurrentPicture(picture, w, h)) {
    picture_ = PictureToImage(picture);
    Label1->setText(QStr(FormatDateTime("dd.mm.yy hh:nn:ss:zzz", player_->GetCurrentTime())));
  }
  updating_ = false;
  // Fitted before the repaint, since the new picture may differ in size from the last one.
  if (fitMode_) FitPicture();
  Image1->update();
}

// Fills the list and opens its first record. A null list leaves it empty.
void Tfm_vts_viewer::WMFileList(std::unique_ptr<TRecordFileList> list) {
  listReceived_ = true;
  ListBox1->clear();
  if (list) {
    for (const TRecordFileItem& item : *list) {
      auto* entry = new QListWidgetItem(QStr(ViewerFileEntryText(mode_, folder_, item)));
      // The visible text may be a time, so the real file name is stored with the entry; SelectFile
      // and the search for a target read it from here.
      entry->setData(Qt::UserRole, QStr(item.Name));
      entry->setData(Qt::UserRole + 1, item.Date);
      ListBox1->addItem(entry);
    }
  }
  RefreshCaption();
  if (ListBox1->count() > 0) {
    ListBox1->setCurrentRow(0);
    SelectFile(0);
  }
}

// Runs the ordinary list handling first, which opens the first record, and then looks for the
// wanted one. Without a match the first record stays open; with a matching file but no camera of
// that exact name the file stays at its first camera and no seek is set.
void Tfm_vts_viewer::WMFileListForRecord(std::unique_ptr<TRecordFileList> list) {
  WMFileList(std::move(list));
  for (int i = 0; i < ListBox1->count(); ++i) {
    if (EqualNoCase(ListBox1->item(i)->data(Qt::UserRole).toString().toStdString(), targetFile_)) {
      ListBox1->setCurrentRow(i);
      SelectFile(i);
      for (int c = 0; c < ListBox2->count(); ++c) {
        if (ListBox2->item(c)->text().toStdString() == targetCamera_) {
          ListBox2->setCurrentRow(c);
          // This call pauses, and Pause clears seekTime_, so the moment can be set only after it.
          SelectCameraEntry(c);
          // The record opens at the entry's moment, not at the start of the file.
          seekTime_ = targetTime_;
          break;
        }
      }
      break;
    }
  }
}

// Brings the window up to date after every player command. It frees busy_, shows the new picture,
// sets the buttons that depend on a motion mask, closes the progress window and starts a seek that
// is still waiting.
void Tfm_vts_viewer::WMCommandDone(int command) {
  busy_ = false;
  if (!player_) return;
  if (command == vcListDirectory && !listReceived_) {
    // A folder without records hands no list: it shows none, not the previous one.
    ListBox1->clear();
    RefreshCaption();
  }
  UpdateLabels();
  // After a jump to a given frame the position bar stays where it is, which keeps the slider
  // steady under the operator's hand.
  if (command != vcGotoFrame) UpdatePositionBar();
  WMShowFrame();
  if (command == vcFirst) {
    VTSButton14->setVisible(player_->HasMotionMask());
    // The first picture of a camera may have a new size, so fitting is switched on and done at
    // once.
    fitMode_ = true;
    FitPicture();
  }
  if (command == vcGotoFrame || command == vcGotoTime || command == vcLast)
    VTSButton14->setVisible(player_->HasMotionMask());
  // The mask view has something to show only for a camera with a mask.
  VTSButton15->SetEnabled(player_->HasMotionMask());
  LayoutButtons();
  CloseProgressDialog(true);
  // The end of the listing can arrive when the list has already been handled and seekTime_ set.
  // The seek waits for the end of a later command, by which time the record is open; zero means no
  // seek is pending.
  if (seekTime_ > 0 && command != vcListDirectory) SeekTarget();
}

void Tfm_vts_viewer::SeekTarget() {
  // The player walks to the moment itself; a player still busy takes it at the end of
  // its command (which comes back here).
  if (!player_ || !player_->GotoTime(seekTime_)) return;
  // Cleared once the player has taken the command, otherwise the end of the seek would start the
  // same seek again.
  seekTime_ = 0;
  busy_ = true;
}

// ---- playback -------------------------------------------------------------------------------

bool Tfm_vts_viewer::Playing() const { return Timer1->isActive(); }
int Tfm_vts_viewer::IntervalMs() const { return Timer1->interval(); }

// With a current file that exists, or one on a server, it starts the timer unless noStart is set.
// A file gone from the disk is forgotten. With no current file it works as a switch: a running
// timer stops, a stopped one starts unless noStart is set.
void Tfm_vts_viewer::Play(bool noStart) {
  std::lock_guard<std::recursive_mutex> g(lock_);
  if (closing_) return;
  if (!currentFile_.empty()) {
    std::error_code ec;
    // Names from a server don't exist on the local disk, so only local files are checked.
    if (mode_ == vsmRemote || std::filesystem::exists(currentFile_, ec)) {
      if (!noStart) Timer1->start();
      fitMode_ = true;
    } else {
      currentFile_.clear();
    }
    UpdateLabels();
  } else if (Timer1->isActive()) {
    Timer1->stop();
  } else if (!noStart) {
    Timer1->start();
  }
  UpdateStateText();
}

// The direction is kept in forward_ and read at every tick, so pressing the other button during
// playback turns it round without a stop.
void Tfm_vts_viewer::PlayForward() {
  forward_ = true;
  Play();
}

void Tfm_vts_viewer::PlayBackward() {
  forward_ = false;
  Play();
}

// Most commands call this first, so the picture and position hold still while they work.
void Tfm_vts_viewer::Pause() {
  // Whatever the operator does next, the player no longer steps to a log entry.
  seekTime_ = 0;
  if (player_ && Timer1->isActive()) Timer1->stop();
  UpdateStateText();
}

// Moves the player one step in the current direction and stops the timer at either end of the
// record. The step buttons call it directly while the timer stands.
void Tfm_vts_viewer::TimerTick() {
  TWindowHandlerGuard guard(this);
  std::lock_guard<std::recursive_mutex> g(lock_);
  if (!player_) return;
  try {
    if (!forward_) {
      if (player_->IsAtStart()) {
        Timer1->stop();
      } else {
        player_->Previous();
        UpdatePositionBar();
      }
    } else if (player_->IsAtEnd()) {
      Timer1->stop();
    } else {
      player_->Next();
      UpdatePositionBar();
    }
  } catch (const std::exception& e) {
    // The timer is stopped, as the same error would otherwise come back at every tick. It is only
    // logged, without the program's error handler that LogError also calls.
    Timer1->stop();
    if (options_.logError) options_.logError(std::string("Timer1Timer: ") + e.what());
  }
  UpdateStateText();
}

// Ignored during playback. The direction it sets remains in force for later ticks.
void Tfm_vts_viewer::StepForward() {
  if (!player_ || Timer1->isActive()) return;
  forward_ = true;
  TimerTick();
}

void Tfm_vts_viewer::StepBack() {
  if (!player_ || Timer1->isActive()) return;
  forward_ = false;
  TimerTick();
}

void Tfm_vts_viewer::GotoFirst() {
  if (!player_) return;
  player_->GotoFirst();
  UpdatePositionBar();
}

void Tfm_vts_viewer::GotoLast() {
  if (!player_) return;
  player_->GotoLast();
  UpdatePositionBar();
}

// Starts the search for the next motion. busy_ refuses a second search until WMCommandDone or
// WMMessage clears it, and the same two close the progress window.
void Tfm_vts_viewer::MotionStep() {
  if (!player_ || Timer1->isActive() || busy_) return;
  busy_ = true;
  forward_ = true;
  ShowProgressDialog(Text(41) + "...");
  player_->MotionStep();
}

// The slider holds the value. A different position only moves it, and the change calls back with
// equal values, which ends the recursion and sets the interval. Positions beyond the range are cut
// by the slider, so 990 comes back as 980.
void Tfm_vts_viewer::SetSpeedPosition(int position) {
  if (TrackBar2->value() != position) {
    TrackBar2->setValue(position);  // comes back here through the change
    return;
  }
  Timer1->setInterval(ViewerIntervalMs(position));
  UpdateLabels();
}

// Reached from the operator's drag as well as from the code moving the bar. Only the drag may send
// the player somewhere.
void Tfm_vts_viewer::SetPositionBar(int position) {
  if (TrackBar1->value() != position) {
    TrackBar1->setValue(position);  // comes back here through the change
    return;
  }
  // updating_ marks a move made by UpdatePositionBar; without this test each played picture would
  // trigger a jump to its own rounded percentage. busy_ drops moves made while a command is still
  // running.
  if (updating_ || busy_ || !player_) return;
  busy_ = true;
  player_->GotoPercent(position);
  if (!player_->IsBusy()) busy_ = false;  // not taken: nothing will report its end
}

// Shows the player's position without causing a jump; setValue calls the change handler directly,
// so updating_ is still set when it runs.
void Tfm_vts_viewer::UpdatePositionBar() {
  if (!player_) return;
  updating_ = true;
  TrackBar1->setValue(std::clamp(player_->GetPositionPercent(), 1, 100));
  updating_ = false;
}

void Tfm_vts_viewer::UpdateLabels() {
  Label3->setText(QStr(ViewerSpeedText(Timer1->interval(), Text(33))));
  // A number of zero or less isn't shown, and the last valid one stays.
  if (player_ && player_->GetFrameNumber() > 0) Label5->setText(QString::number(player_->GetFrameNumber()));
  Label9->setText(QStr(currentFile_));
  Label9->setToolTip(QStr(currentFile_));
}

// The state comes from two facts only: no player means stopped, a running timer means playback,
// anything else means paused.
void Tfm_vts_viewer::UpdateStateText() {
  QPalette pal = Label10->palette();
  TColor colour;
  if (!player_) {
    Label10->setText(QStr(Text(34)));
    colour = 253;
  } else if (Timer1->isActive()) {
    Label10->setText(QStr(Text(35)));
    colour = 0x40FF00;
  } else {
    Label10->setText(QStr(Text(36)));
    colour = 0x80FFFF;
  }
  pal.setColor(QPalette::Window, ToQColor(colour));
  pal.setColor(QPalette::WindowText, Qt::black);
  Label10->setPalette(pal);
}

// Opens currentFile_ in the player and lists its cameras. The old cameras and picture are cleared
// first, so a failed opening leaves none of the previous record on show. Selecting a camera is
// left to the caller.
void Tfm_vts_viewer::OpenCurrentFile() {
  if (closing_) return;
  try {
    std::lock_guard<std::recursive_mutex> g(lock_);
    if (!player_) return;
    ListBox2->clear();
    picture_ = QImage();
    Image1->update();
    try {
      player_->OpenFile(currentFile_, password_);
    } catch (const std::exception& e) {
      // A protected record: its password is asked for once and the file opened again.
      if (std::string(e.what()) != "Stream login error") throw;
      std::string password;
      const bool given = options_.inputQuery ? options_.inputQuery("Chráněný záznam", "Heslo záznamu: ", password)
                                             : InputQuery("Chráněný záznam", "Heslo záznamu: ", password, this);
      // Declining the password leaves the record closed without an error message.
      if (!given) return;
      // Kept for the following records, so a set sharing one password asks only once. If the
      // second attempt fails too, the outer catch reports it and doesn't ask again.
      password_ = password;
      player_->OpenFile(currentFile_, password_);
    }
    std::vector<std::string> names;
    player_->GetCameraNames(names);
    for (const std::string& name : names) ListBox2->addItem(QStr(name));
    if (ListBox2->count() > 0) ListBox2->setCurrentRow(0);
  } catch (const std::exception& e) {
    // The message callback shows it: the program's error handler would show it twice.
    if (options_.logError) options_.logError(std::string("OpenCurrentFile: ") + e.what());
    if (onMessage_) onMessage_(e.what(), claiWarning);
  }
  // Runs after a failed opening as well. With noStart set it starts no playback; it switches
  // fitting on or forgets a file that has gone, and updates the labels.
  Play(true);
  forward_ = true;
}

// Opens the record of a list row and selects its first camera. Rows outside the list are ignored.
void Tfm_vts_viewer::SelectFile(int index) {
  ProcessMessages();
  // Tested only after the messages have run, because one of them may have closed the window or
  // refilled the list.
  if (closing_ || index < 0 || index >= ListBox1->count()) return;
  Pause();
  const std::string name = ListBox1->item(index)->data(Qt::UserRole).toString().toStdString();
  // A server gets the name exactly as it listed it; a local name needs its folder in front.
  currentFile_ = mode_ == vsmRemote ? name : Join(folder_, name);
  OpenCurrentFile();
  if (ListBox2->count() > 0) SelectCameraEntry(0);
}

// Waits up to 5 seconds for the player and gives up quietly if it stays busy. closing_ is tested
// again after the wait, during which the window may have been closed.
void Tfm_vts_viewer::SelectCameraEntry(int index) {
  if (closing_ || !player_ || index < 0) return;
  Pause();
  // Selecting clears the player's frames and goes to the first one; while the player
  // still runs a command (the file just opened) that step would be dropped and no
  // picture come.
  if (!player_->WaitIdle(5000) || closing_) return;
  player_->SelectCamera(index);
  UpdateLabels();
}

void Tfm_vts_viewer::FitPicture() {
  if (picture_.isNull()) return;
  const int W = Panel1->width();
  const int H = Panel1->height();
  // The panel height less one matches the free row that FitViewerPicture leaves at the top.
  pictureRect_ = FitViewerPicture(picture_.width(), picture_.height(), W, H - 1);
  Image1->setGeometry(pictureRect_.Left, pictureRect_.Top, pictureRect_.Width, pictureRect_.Height);
}

void Tfm_vts_viewer::LayoutButtons() {
  // The pause button in the middle, the forward ones to its right, the backward ones
  // to its left, each touching its neighbour.
  const int h = TransportBar->height();
  auto place = [h](TVTSButton* b, int x) {
    const QSize s = b->sizeHint();
    b->setGeometry(x, (h - s.height()) / 2, s.width(), s.height());
    return s.width();
  };
  const int w5 = VTSButton5->sizeHint().width();
  // With a bar 600 wide and a pause button of 40, x is 280: the forward buttons start at 320, and
  // a backward button of 30 is placed at 250.
  int x = (TransportBar->width() - w5) / 2;
  place(VTSButton5, x);
  int right = x + w5;
  for (TVTSButton* b : {VTSButton1, VTSButton3, VTSButton4, VTSButton14}) {
    // isHidden() tells whether the button itself was hidden; isVisible() would also be false for
    // every button while the window isn't shown yet.
    if (b->isHidden()) continue;
    right += place(b, right);
  }
  int left = x;
  for (TVTSButton* b : {VTSButton6, VTSButton7, VTSButton8}) {
    // Moved by the button's width before placing, as going left the button's right edge has to
    // meet its neighbour.
    left -= b->sizeHint().width();
    place(b, left);
  }
}

void Tfm_vts_viewer::resizeEvent(QResizeEvent* event) {
  QWidget::resizeEvent(event);
  // Applies the layout at once, so the transport bar and the picture panel have their new sizes
  // when they are read below.
  if (layout()) layout()->activate();
  LayoutButtons();
  if (fitMode_) FitPicture();
}

void Tfm_vts_viewer::hideEvent(QHideEvent* event) {
  QWidget::hideEvent(event);
  // A hidden window lists nothing: a listing still running reports to nobody.
  if (player_) player_->SetOnFileList(nullptr);
}

void Tfm_vts_viewer::OnRecordsChanged(int32_t code) {
  // Code 1: the cleaning of old files is over, the folder may have lost files.
  if (code != 1 || closing_) return;
  Pause();
  // The listing opens its first record again, so the record shown before isn't kept.
  ListRecords();
}

// The layout has given the panels their real sizes by now, so positions worked out earlier are
// renewed.
void Tfm_vts_viewer::showEvent(QShowEvent* event) {
  QWidget::showEvent(event);
  LayoutButtons();
  if (fitMode_) FitPicture();
}

// The button's caption names what the next press will do, so it changes with the window's state.
void Tfm_vts_viewer::ToggleMaximized() {
  if (isMaximized()) {
    showNormal();
    VTSButton13->SetCaption(Text(44));
  } else {
    showMaximized();
    VTSButton13->SetCaption(Text(45));
  }
  FitPicture();
  LayoutButtons();
}

void Tfm_vts_viewer::ShowSourceMenu() {
  // Built anew on each opening, because the host and the folders may have changed since the last
  // time.
  PopupMenu1->clear();
  auto entry = [this](const std::string& text, int tag) {
    QAction* a = PopupMenu1->addAction(QStr(text));
    a->setObjectName(QString("SourceMode%1").arg(tag));
    connect(a, &QAction::triggered, this, [this, tag] { SetSourceMode(tag); });
  };
  if (mode_ == vsmRemote) {
    entry("RWC připojení - " + remoteHost_, vsmRemote);
  } else if (mode_ != vsmNone) {
    const auto folders = Folders();
    entry("Adresář A (" + folders.first + ")", vsmFolderA);
    entry("Adresář B (" + folders.second + ")", vsmFolderB);
  }
  PopupMenu1->popup(VTSButton9->mapToGlobal(QPoint(0, VTSButton9->height() + 7)));
}

// ---- the other commands ---------------------------------------------------------------------

void Tfm_vts_viewer::GotoPictureNumber() {
  Pause();
  if (!player_ || currentFile_.empty()) return;
  // Remembered before the file is opened again, since that refills the camera list and goes back
  // to row 0. With no row selected, -1 becomes 0.
  const int camera = std::max(ListBox2->currentRow(), 0);
  OpenCurrentFile();
  if (!player_->WaitIdle(5000) || closing_) return;
  player_->SelectCamera(camera);
  std::string value = "1";
  const bool ok = options_.inputQuery ? options_.inputQuery(Text(42), Text(43) + ": ", value)
                                      : InputQuery(Text(42), Text(43) + ": ", value, this);
  if (!ok) return;
  const int32_t n = StrToIntDef0(value);
  // Zero means there is no picture to go to, and the record stays at the start of the chosen
  // camera.
  if (n == 0) return;
  TBusyCursor hourglass;
  // Selecting the camera above may still be running, and a busy player would drop the jump.
  player_->WaitIdle(5000);
  player_->GotoFrame(n);
}

// Opens one record chosen from the disk by replacing the list with that single entry and selecting
// it as if it had been listed.
void Tfm_vts_viewer::OpenRecordFile() {
  const std::string name =
      options_.openFileName ? options_.openFileName(kRecordFilter, folder_)
                            : QFileDialog::getOpenFileName(this, QString(), QStr(folder_), kRecordFilter).toStdString();
  if (name.empty()) return;
  Pause();
  if (mode_ == vsmRemote) return;  // a server's records are not opened from the disk
  const std::filesystem::path path(name);
  // SelectFile puts the path together from folder_ and the entry's name, so the folder has to
  // change along with the list.
  folder_ = path.parent_path().string();
  ListBox1->clear();
  // The entry carries the file's time, which it shows as the listed entries do.
  TRecordFileItem item{path.filename().string(), RecordFileDate(name)};
  auto* entry = new QListWidgetItem(QStr(ViewerFileEntryText(mode_, folder_, item)));
  entry->setData(Qt::UserRole, QStr(item.Name));
  entry->setData(Qt::UserRole + 1, item.Date);
  ListBox1->addItem(entry);
  ListBox1->setCurrentRow(0);
  SelectFile(0);
}

// Copies the current local record to a chosen file. It does nothing for server records or for a
// file no longer on the disk.
void Tfm_vts_viewer::ExportRecord() {
  Pause();
  std::error_code ec;
  if (!player_ || mode_ == vsmRemote || currentFile_.empty() || !std::filesystem::exists(currentFile_, ec)) return;
  const std::string suggested = std::filesystem::path(currentFile_).filename().string();
  std::string target =
      options_.saveFileName
          ? options_.saveFileName(kRecordFilter, suggested)
          : QFileDialog::getSaveFileName(this, QString(), QStr(suggested), kRecordFilter).toStdString();
  if (target.empty()) return;
  if (std::filesystem::path(target).extension().empty()) target += ".jfs";
  // Closed by the command's end notice or by a message from the player, as with the other long
  // commands.
  ShowProgressDialog("Kopíruje se soubor...");
  player_->ExportFile(target);
}

// Saves the picture in its own size, not as scaled on the screen. Playback is paused first, so the
// picture doesn't change while the file dialog is open.
void Tfm_vts_viewer::SavePicture() {
  Pause();
  if (picture_.isNull()) return;
  std::string target = options_.saveFileName ? options_.saveFileName("JPEG (*.jpg);;PNG (*.png);;BMP (*.bmp)", "")
                                             : QFileDialog::getSaveFileName(this, QString(), QString(),
                                                                            "JPEG (*.jpg);;PNG (*.png);;BMP (*.bmp)")
                                                   .toStdString();
  if (target.empty()) return;
  // Qt picks the image format from the file extension, so a name without one gets the default.
  if (std::filesystem::path(target).extension().empty()) target += ".jpg";
  // The exception ends in the button's wrapper, which logs it and hands it to the program's error
  // handler.
  if (!picture_.save(QStr(target))) throw Exception("Cannot save the picture to \"" + target + "\"");
}

void Tfm_vts_viewer::ShowMotionMask() {
  if (!player_ || !player_->HasMotionMask()) return;
  Pause();
  // Filled with the camera's mask by the player on the next line. It and the picture are locals,
  // and the loop below keeps them alive as long as the dialog exists.
  TMotionDetector mask(TMotionDetector::kGridMode, nullptr);
  player_->LoadMotionMask(mask);
  TPicture picture;
  int width = 0, height = 0;
  player_->GetCurrentPicture(picture, width, height);
  // The pointer turns null by itself when the dialog is destroyed, which the test before the loop
  // relies on.
  QPointer<Tfm_vts_motionsensitivity> dialog = new Tfm_vts_motionsensitivity(TMotionDialogEnv{}, this);
  dialog->setWindowModality(Qt::ApplicationModal);
  dialog->LoadMask(mask, picture);
  dialog->show();
  // Modal: the viewer goes on once the dialog, which frees itself on closing, is gone.
  QEventLoop loop;
  connect(dialog, &QObject::destroyed, &loop, &QEventLoop::quit);
  // If the dialog were already gone, its destroyed signal would have passed and nothing would end
  // the loop.
  if (dialog) loop.exec();
}

// ---- closing --------------------------------------------------------------------------------

void Tfm_vts_viewer::closeEvent(QCloseEvent* event) {
  if (!opened_) {
    // A window that was never opened stays.
    event->ignore();
    return;
  }
  // Set before the player is stopped: a handler waiting inside the player then finds it on return
  // and leaves without starting new work.
  closing_ = true;
  if (player_) player_->Terminate();
  Pause();
  Timer2->stop();
  event->accept();
  EndLog();
  // Tells the window that opened the viewer; without an owner there is nobody to tell.
  if (owner_) PostMessage(owner_, WM_CLOSED_TO_OWNER, 3, 0);
  // The player and the client go with the window, once no handler of it runs any more
  // (a handler may be waiting inside the player).
  FreeWindow(this);
}

// Both closing and destruction come here, and the flag keeps the closing line in the log to one.
void Tfm_vts_viewer::EndLog() {
  if (endLogged_) return;
  endLogged_ = true;
  if (options_.writeLogLine) options_.writeLogLine("VTSVIEWER - ukončeno");
}

// Releases everything once, whether or not the window was closed before it was destroyed.
void Tfm_vts_viewer::Cleanup() {
  if (cleanedUp_) return;
  cleanedUp_ = true;
  EndLog();
  if (Timer1) Timer1->stop();
  if (Timer2) Timer2->stop();
  // Taken out of the members under the lock but destroyed after it is released. The player's stop
  // lets messages run, and by then player_ is already empty for whatever they reach.
  std::unique_ptr<TViewerModule> player;
  std::unique_ptr<TRwcClient> client;
  {
    std::lock_guard<std::recursive_mutex> g(lock_);
    player = std::move(player_);
    client = std::move(client_);
  }
  player.reset();  // before the client it reads through
  client.reset();
  CloseProgressDialog(true);
}

// Writes the error to the log with the handler's name and gives the bare text to the program's
// error handler. Either hook may be absent.
void Tfm_vts_viewer::LogError(const std::string& where, const std::exception& e) {
  if (options_.logError) options_.logError(where + ": " + e.what());
  if (options_.appException) options_.appException(e.what());
}

// ---- what the tests look at -----------------------------------------------------------------

std::string Tfm_vts_viewer::TimeText() const { return Label1->text().toStdString(); }
std::string Tfm_vts_viewer::SpeedText() const { return Label3->text().toStdString(); }
std::string Tfm_vts_viewer::StateText() const { return Label10->text().toStdString(); }
std::string Tfm_vts_viewer::NumberText() const { return Label5->text().toStdString(); }
std::string Tfm_vts_viewer::LoadingText() const { return Label2->text().toStdString(); }
// Asks for the button's own hidden flag, so the answer is right even when the window isn't on the
// screen.
bool Tfm_vts_viewer::MotionButtonVisible() const { return !VTSButton14->isHidden(); }

}  // namespace vistrel

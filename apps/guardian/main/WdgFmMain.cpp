/*
 * Shows the guardian's log in a small fixed window with a tray menu and turns the user's commands
 * into calls of the core. The core hands its lines to WdgLogToList(); in the other direction
 * ShowMain() asks for the program's window and EndVistrel() stops the guardian. lines_ and
 * ListBox1 hold the same lines in the same order and have to change together. endState_ tells
 * closeEvent() whether a close means hiding or the end, so it is set before close() is called.
 */
#include "apps/guardian/main/WdgFmMain.h"

#include <QAction>
#include <QApplication>
#include <QCloseEvent>
#include <QGuiApplication>
#include <QHBoxLayout>
#include <QListWidget>
#include <QMenu>
#include <QScreen>
#include <QSessionManager>
#include <QVBoxLayout>

#include "apps/guardian/WdgMain.h"
#include "ui/Banner.h"
#include "ui/DialogLook.h"
#include "ui/FormLanguage.h"
#include "ui/QtMessageBridge.h"
#include "ui/TrayIcon.h"
#include "ui/VtsControls.h"
#include "ui/WebLink.h"

namespace vistrel {

// Texts are tied to controls by object name: "fm_wdg_main.VTSButton5" is the form's name and then
// the button's. A control renamed in CreateControls() therefore needs the same change here. The
// table is built at the first call and lives until the process ends.
const TQvLangTable& wdg_fm_main_lgd() {
  static const TQvLangTable table(
      "wdg_fm_main_lgd", 1, 10,
      {
          {1, "fm_wdg_main.fm_wdg_main", "Vistrel Guardian", "Vistrel Guardian"},
          {2, "fm_wdg_main.VTSButton5", "Zobrazit Vistrel", "Show Vistrel"},
          {3, "fm_wdg_main.VTSButton4", "Restartovat Vistrel", "Restart Vistrel"},
          {4, "fm_wdg_main.VTSButton3", "Ukončit Vistrel", "End Vistrel"},
          {5, "fm_wdg_main.VTSButton1", "Uzavřít", "Close"},
          {6, "fm_wdg_main.Vistrel1", "Vistrel (Guardian)", "Vistrel (Guardian)"},
          {7, "fm_wdg_main.Stnkyvrobce1", "WWW stánky programu...", "Program web pages..."},
          {8, "fm_wdg_main.ZobrazitVistrel1", "Zobrazit Vistrel", "Show Vistrel"},
          {9, "fm_wdg_main.ZobrazitGuardian1", "Zobrazit Guardian log", "Show Guardian log"},
          {10, "fm_wdg_main.ZobrazitN2O1", "Ukončit Vistrel", "End Vistrel"},
      });
  return table;
}

Tfm_wdg_main::Tfm_wdg_main(Tdm_wdg_main& core, QWidget* parent) : QWidget(parent, Qt::Dialog), core_(core) {
  setObjectName("fm_wdg_main");
  setWindowTitle("Vistrel Guardian");
  setWindowFlag(Qt::WindowContextHelpButtonHint, false);
  // The controls and their object names have to exist before Translate() can find them; until then
  // they carry the Czech captions.
  CreateControls();
  language_ = std::make_unique<TQtFormLanguage>(this, "lg_wdg_main", wdg_fm_main_lgd());
  language_->Translate();
  // The size is fixed before the window is centred, since rect() enters the sum: its centre is
  // (264, 144), so on a free area of 1920 x 1080 at the origin the window moves to (959 - 264, 539
  // - 144) = (695, 395). Without a screen it is not moved.
  setFixedSize(529, 289);
  if (QScreen* screen = QGuiApplication::primaryScreen()) {
    move(screen->availableGeometry().center() - rect().center());
  }
  // The end of the desktop session ends the guardian and with it the program.
  connect(qApp, &QGuiApplication::commitDataRequest, this, [this](QSessionManager&) { OnSessionEnd(); });
}

// The tray icon was given PopupMenu3, a child of this window, so it is dropped while the menu
// still exists.
Tfm_wdg_main::~Tfm_wdg_main() { tray_.reset(); }

void Tfm_wdg_main::CreateControls() {
  auto button = [](QWidget* parent, const char* name, const char* caption) {
    TVTSButton* b = MakeBarButton(parent, name, caption);
    b->setSizePolicy(QSizePolicy::Fixed, QSizePolicy::Fixed);
    return b;
  };
  auto banner = [this](const char* name) { return MakeBarPanel(this, name); };

  auto* top = banner("BannerPanel1");
  auto* topRow = new QHBoxLayout(top);
  topRow->setContentsMargins(8, 6, 8, 6);
  topRow->setSpacing(6);
  VTSButton5 = button(top, "VTSButton5", "Zobrazit Vistrel");
  VTSButton4 = button(top, "VTSButton4", "Restartovat Vistrel");  // no action: drawn as such
  VTSButton3 = button(top, "VTSButton3", "Ukončit Vistrel");
  topRow->addWidget(VTSButton5);
  topRow->addWidget(VTSButton4);
  topRow->addWidget(VTSButton3);
  topRow->addStretch(1);

  ListBox1 = new QListWidget(this);
  ListBox1->setObjectName("ListBox1");
  ListBox1->setSelectionMode(QAbstractItemView::SingleSelection);
  ListBox1->setHorizontalScrollBarPolicy(Qt::ScrollBarAsNeeded);

  auto* bottom = banner("BannerPanel2");
  auto* bottomRow = new QHBoxLayout(bottom);
  bottomRow->setContentsMargins(8, 6, 8, 6);
  bottomRow->addStretch(1);
  VTSButton1 = button(bottom, "VTSButton1", "Uzavřít");
  bottomRow->addWidget(VTSButton1);

  auto* column = new QVBoxLayout(this);
  column->setContentsMargins(0, 0, 0, 0);
  column->setSpacing(0);
  column->addWidget(top);
  auto* middle = new QVBoxLayout;
  middle->setContentsMargins(6, 6, 6, 6);
  middle->addWidget(ListBox1);
  // The stretch of 1 gives the list all the height that the two bars leave.
  column->addLayout(middle, 1);
  column->addWidget(bottom);

  VTSButton5->SetOnClick([this] { ShowMain(); });
  VTSButton3->SetOnClick([this] { EndVistrel(); });
  VTSButton1->SetOnClick([this] { hide(); });

  PopupMenu3 = new QMenu(this);
  PopupMenu3->setObjectName("PopupMenu3");
  auto action = [this](const char* name, const char* caption) {
    auto* a = new QAction(caption, this);
    a->setObjectName(name);
    PopupMenu3->addAction(a);
    return a;
  };
  // The bold first entry serves as a heading: nothing is connected to it.
  QAction* title = action("Vistrel1", "Vistrel (Guardian)");
  QFont bold = title->font();
  bold.setBold(true);
  title->setFont(bold);
  PopupMenu3->addSeparator();
  connect(action("Stnkyvrobce1", "WWW stánky programu..."), &QAction::triggered, this, [this] { OpenMakerPage(); });
  connect(action("ZobrazitVistrel1", "Zobrazit Vistrel"), &QAction::triggered, this, [this] { ShowMain(); });
  connect(action("ZobrazitGuardian1", "Zobrazit Guardian log"), &QAction::triggered, this, [this] { ShowLog(); });
  PopupMenu3->addSeparator();
  connect(action("ZobrazitN2O1", "Ukončit Vistrel"), &QAction::triggered, this, [this] { EndVistrel(); });
}

// May be called again: the icon and its double-click connection are made once, and a further call
// only repeats Add().
void Tfm_wdg_main::AddTrayIcon() {
  if (!tray_) {
    tray_ = std::make_unique<TTrayIcon>(this, PopupMenu3);
    connect(tray_.get(), &TTrayIcon::doubleClicked, this, [this] { ShowMain(); });
  }
  tray_->Add(MakeRoundIcon(QColor(40, 110, 200)), windowTitle());
}

void Tfm_wdg_main::WdgLogToList(const std::string& line) {
  // After a stop the list stays as it is; the core still writes its closing lines to the log file.
  if (core_.IsStopped()) return;
  // Add() reports that the oldest line went, so the bottom row has to go too; takeItem() gives up
  // ownership, hence the delete. With 101 rows shown, the next line removes row 100 and enters as
  // row 0, which leaves 101.
  if (lines_.Add(line)) delete ListBox1->takeItem(ListBox1->count() - 1);
  const bool first = ListBox1->count() == 0;
  ListBox1->insertItem(0, QStr(line));
  if (first) ListBox1->setCurrentItem(nullptr);  // a list the user has not touched shows no selection
  // The core's loop sleeps between its passes: the list repaints meanwhile.
  ProcessMessages();
}

void Tfm_wdg_main::ShowMain() { core_.RequestShowMain(); }

// A window that is already open may lie behind others, so it is raised and activated even when
// show() is not needed.
void Tfm_wdg_main::ShowLog() {
  if (isHidden()) show();
  raise();
  activateWindow();
  ProcessMessages();
}

void Tfm_wdg_main::EndVistrel() {
  core_.Stop();
  // Without this, closeEvent() would take the close() below for the close box and refuse it.
  endState_ = esMenu;
  close();
}

void Tfm_wdg_main::OpenMakerPage() {
  // The desktop's default browser, started as the desktop starts it (its field codes
  // and quoting are the desktop's business, not ours).
  // Only a web address is handed on: the setting must not start a program.
  const std::string address = core_.MakerAddress();
  // On failure the log line tells the two causes apart: a web address that no browser opened, or a
  // setting that is no web address.
  if (!OpenWebAddress(address))
    core_.Log((IsWebAddress(address) ? "No browser opened " : "Not a web address: ") + address);
}

void Tfm_wdg_main::OnSessionEnd() {
  // Differs from esMenu only in that closeEvent() does not call Stop() again; both let the close
  // go through.
  endState_ = esSessionEnd;
  core_.Stop();
  close();
}

void Tfm_wdg_main::closeEvent(QCloseEvent* event) {
  if (endState_ == esMenu) core_.Stop();
  if (endState_ == esNone) {
    // The close box only hides the window: the guardian goes on watching.
    event->ignore();
    hide();
    return;
  }
  // Reached only when the guardian is ending. Closing the window does not itself end the process:
  // Run() returns once the core has seen the stop and finished waiting for the program.
  event->accept();
  hide();
}

}  // namespace vistrel

/*
 * Runs the camera server's main window and joins the capture devices, the network server and the
 * user's commands. The capture thread delivers frames to DeviceFrame, which hands a copy to the
 * server and asks the window thread for a preview; events and client notices from other threads
 * are queued to the window in the same way. StartStopServing is the one gate for starting and
 * stopping, and it undoes a start that failed halfway. CreateDeviceManager must have succeeded
 * before serving can start, as StartServing refuses to go on without a manager. The ways of ending
 * the program set endState_, and closeEvent reads it to decide whether error reports may be
 * offered before the program quits.
 */
#include "apps/captureserver/TvkFmMain.h"

#include <QAction>
#include <QApplication>
#include <QCloseEvent>
#include <QFrame>
#include <QGridLayout>
#include <QGuiApplication>
#include <QHBoxLayout>
#include <QImage>
#include <QLabel>
#include <QListWidget>
#include <QMenu>
#include <QPixmap>
#include <QScreen>
#include <QSessionManager>
#include <QStyle>
#include <QTimer>
#include <QToolButton>
#include <QVBoxLayout>

#include "apps/captureserver/TvkDialogs.h"
#include "apps/captureserver/TvkTexts.h"
#include "core/base/DateUtils.h"
#include "core/base/MachineInfo.h"
#include "core/base/QvLang.h"
#include "core/net/QvTCPConnection.h"
#include "core/net/VersionManager.h"
#include "core/platform/Folders.h"
#include "ui/BusyCursor.h"
#include "ui/FormLanguage.h"
#include "ui/ProgramMessage.h"
#include "ui/ProgressDialog.h"
#include "ui/QtMessageBridge.h"
#include "ui/TrayIcon.h"
#include "ui/WebLink.h"
#include "ui/YesNoDialog.h"

namespace vistrel {

namespace {

// The maker's pages (settings of this build).
constexpr const char* kDownloadUrl = "https://www.vistrel.cz/tvksrv/download";
constexpr const char* kHomeUrl = "https://www.vistrel.cz/";

// The maker's server could not be asked: the apology says why nothing was looked for.
bool IsConnectionError(const std::exception& e) {
  // The pointer form of dynamic_cast gives null for a different type and does not throw, so the
  // exception can be tried against one type after another.
  return dynamic_cast<const EIdProtocolReplyError*>(&e) || dynamic_cast<const EKelHttpError*>(&e) ||
         dynamic_cast<const EQvTCPError*>(&e) || dynamic_cast<const ESocketError*>(&e) ||
         dynamic_cast<const EQvConnClosedGracefully*>(&e) || dynamic_cast<const EQvClosedSocket*>(&e);
}

}  // namespace

Tfm_tvksrv_main::Tfm_tvksrv_main(TSetup setup, QWidget* parent)
    : QWidget(parent, Qt::Window), setup_(std::move(setup)), options_(setup_.OptionsFile) {
  setObjectName("fm_tvksrv_main");
  setWindowTitle("Tarvik Server");
  server_ = std::make_unique<TTvkServer>(*this, RealClock(), setup_.Limits);
  CreateControls();
  language_ = std::make_unique<TQtFormLanguage>(this, "lg_tvksrv_main", tvksrv_fm_main_lgd());
  // The state texts are the window's own: they follow every change of the language
  // (the choice at the first start included).
  language_->SetOnTranslated([this] { ShowLanguageTexts(); });
  // Called after the callback is set, so the first translation already runs ShowLanguageTexts.
  ApplyLanguage();
  ShowStoppedText();
  lastActivity_ = setup_.ActivityClock->NowMs();
  Timer1 = new QTimer(this);
  Timer1->setObjectName("Timer1");
  Timer1->setInterval(kTvkHideCheckMs);
  // An exception must not leave a slot and pass through Qt's event loop, so it is turned into an
  // entry in the error file here.
  connect(Timer1, &QTimer::timeout, this, [this] {
    try {
      CheckIdleHide();
    } catch (const std::exception& e) {
      HandleException(e);
    }
  });
  if (QScreen* screen = QGuiApplication::primaryScreen()) {
    // The size is already fixed by CreateControls, so the centre can be computed before the window
    // is shown. On a free area of 1920 x 1080 at the origin, (959, 539) minus the window's (259,
    // 209) puts the corner at (700, 330).
    move(screen->availableGeometry().center() - rect().center());
  }
  // The end of the desktop session stops serving quietly and ends the program.
  connect(qApp, &QGuiApplication::commitDataRequest, this, [this](QSessionManager&) {
    // Recorded first, so that closeEvent finds the reason already set and does not ask about error
    // reports while the session ends.
    endState_ = esSessionQuery;
    StartStopServing(true, true);
  });
}

// The tray icon goes first, while its menu and this window still exist. The server is told of the
// closing before it is stopped.
Tfm_tvksrv_main::~Tfm_tvksrv_main() {
  tray_.reset();
  server_->SetClosing(true);
  server_->Stop();
  // The capture thread calls into this window: it ends before the window goes.
  manager_.reset();
}

void Tfm_tvksrv_main::CreateControls() {
  auto tool = [this](const char* name, QStyle::StandardPixmap icon) {
    auto* b = new QToolButton(this);
    b->setObjectName(name);
    b->setIcon(style()->standardIcon(icon));
    b->setIconSize(QSize(24, 24));
    b->setAutoRaise(true);
    b->setFixedSize(34, 34);
    return b;
  };
  ToolButton1 = tool("ToolButton1", QStyle::SP_MediaPlay);
  ToolButton2 = tool("ToolButton2", QStyle::SP_BrowserReload);
  ToolButton3 = tool("ToolButton3", QStyle::SP_FileDialogDetailedView);
  ToolButton4 = tool("ToolButton4", QStyle::SP_FileDialogContentsView);
  ToolButton6 = tool("ToolButton6", QStyle::SP_TitleBarMinButton);
  ToolButton5 = tool("ToolButton5", QStyle::SP_DialogCloseButton);
  auto* toolbar = new QFrame(this);
  toolbar->setObjectName("ToolBar1");
  toolbar->setFrameShape(QFrame::StyledPanel);
  auto* toolRow = new QHBoxLayout(toolbar);
  toolRow->setContentsMargins(4, 2, 4, 2);
  toolRow->setSpacing(2);
  toolRow->addWidget(ToolButton1);
  toolRow->addWidget(ToolButton3);
  toolRow->addWidget(ToolButton4);
  toolRow->addWidget(ToolButton2);
  toolRow->addStretch(1);
  toolRow->addWidget(ToolButton6);
  toolRow->addWidget(ToolButton5);

  auto* previewPanel = new QFrame(this);
  previewPanel->setObjectName("Panel1");
  previewPanel->setFrameShape(QFrame::StyledPanel);
  // The panel is 4 pixels larger than the picture, leaving 2 on each side for its frame.
  // DrawPreview resizes both with the same margin, so the two places must agree.
  previewPanel->setFixedSize(kTvkPreviewWidth + 4, kTvkPreviewHeight + 4);
  Image1 = new QLabel(previewPanel);
  Image1->setObjectName("Image1");
  Image1->setAlignment(Qt::AlignCenter);
  Image1->setGeometry(2, 2, kTvkPreviewWidth, kTvkPreviewHeight);
  Image1->setStyleSheet("background: #202020;");

  LabelState = new QLabel(this);
  LabelState->setObjectName("LabelState");
  QFont bold = LabelState->font();
  bold.setBold(true);
  bold.setPointSizeF(bold.pointSizeF() * 1.2);
  LabelState->setFont(bold);
  LabelRate = new QLabel(this);
  LabelRate->setObjectName("LabelRate");
  LabelConnection = new QLabel(this);
  LabelConnection->setObjectName("LabelConnection");
  LabelAddress = new QLabel(this);
  LabelAddress->setObjectName("LabelAddress");
  Label5 = new QLabel(this);
  Label5->setObjectName("Label5");
  Label5->setProperty("qvKind", static_cast<int>(TQvControlKind::Other));
  // The link target is only a placeholder that makes the text clickable; the handler ignores it
  // and builds the real address in OpenDownloadPage.
  Label5->setText(QStr("<a href=\"download\">Tarvik Server " + GetProgramVersion() + "</a>"));
  Label5->setTextFormat(Qt::RichText);
  connect(Label5, &QLabel::linkActivated, this, [this](const QString&) { OpenDownloadPage(); });

  auto* info = new QVBoxLayout;
  info->setSpacing(6);
  info->addWidget(LabelState);
  info->addWidget(LabelRate);
  info->addSpacing(12);
  info->addWidget(LabelConnection);
  info->addWidget(LabelAddress);
  info->addStretch(1);
  info->addWidget(Label5);

  ListBox1 = new QListWidget(this);
  ListBox1->setObjectName("ListBox1");
  ListBox1->setSelectionMode(QAbstractItemView::SingleSelection);

  auto* middle = new QHBoxLayout;
  middle->setSpacing(10);
  middle->addWidget(previewPanel, 0, Qt::AlignTop);
  middle->addLayout(info, 1);

  auto* column = new QVBoxLayout(this);
  column->setContentsMargins(6, 6, 6, 6);
  column->setSpacing(6);
  column->addWidget(toolbar);
  column->addLayout(middle);
  column->addWidget(ListBox1, 1);
  setFixedSize(520, 420);

  connect(ToolButton1, &QToolButton::clicked, this, [this] {
    // Disabled for the whole start or stop, including the time an error message is open. The
    // exception is caught before the button is enabled again, so a failed start does not leave it
    // dead.
    ToolButton1->setEnabled(false);
    try {
      StartStopServing();
    } catch (const std::exception& e) {
      ShowProgramMessage(e.what(), this);
    }
    ToolButton1->setEnabled(true);
    TouchActivity();
  });
  // What a command raises goes to the error file, as the program's own errors do.
  auto guarded = [this](std::function<void()> command) {
    // The command is moved into the slot, which owns it for as long as the button's connection
    // lasts.
    return [this, command = std::move(command)] {
      try {
        command();
      } catch (const std::exception& e) {
        HandleException(e);
      }
    };
  };
  connect(ToolButton2, &QToolButton::clicked, this, guarded([this] { InstallUpdate(); }));
  connect(ToolButton3, &QToolButton::clicked, this, guarded([this] { ShowOptions(); }));
  connect(ToolButton4, &QToolButton::clicked, this, guarded([this] { ShowEvents(); }));
  connect(ToolButton6, &QToolButton::clicked, this, guarded([this] {
            ToggleVisible();
            TouchActivity();
          }));
  connect(ToolButton5, &QToolButton::clicked, this, guarded([this] { EndProgram(); }));

  PopupMenu1 = new QMenu(this);
  PopupMenu1->setObjectName("PopupMenu1");
  auto action = [this](const char* name, const char* caption) {
    auto* a = new QAction(QString::fromUtf8(caption), this);
    a->setObjectName(name);
    PopupMenu1->addAction(a);
    return a;
  };
  connect(action("Zobrazitskrthlavnformul1", "Zobrazit/skrýt hlavní formulář"), &QAction::triggered, this,
          [this] { ToggleVisible(); });
  connect(action("Stnkyvrobce1", "Stánky výrobce..."), &QAction::triggered, this, [] { OpenWebAddress(kHomeUrl); });
  PopupMenu1->addSeparator();
  connect(action("Ukonitprogram1", "Ukončit program"), &QAction::triggered, this, [this] { EndProgram(); });
}

void Tfm_tvksrv_main::ApplyLanguage() { language_->Translate(); }

// Rebuilds the texts from the window's state: Serving(), the interval kept by StartServing and the
// address kept by ShowClient. The rate is not touched when stopped, because ShowStoppedText has
// cleared it.
void Tfm_tvksrv_main::ShowLanguageTexts() {
  setWindowTitle(QStr(Text(1)));
  if (Serving()) {
    LabelState->setText(QStr(Text(19)));
    LabelRate->setText(QStr(TvkRateText(intervalMs_, Text(21), Text(20), LangManager().CurrentLanguage() == qvlCzech)));
  } else {
    LabelState->setText(QStr(Text(14)));
  }
  LabelConnection->setText(shownClient_.empty() ? QString() : QStr(Text(tvkConnected)));
}

// A failure comes back as text and not as an exception. If the manager could not be built,
// manager_ stays null, which the other methods test for.
bool Tfm_tvksrv_main::CreateDeviceManager(std::string& error) {
  try {
    manager_ = std::make_unique<TVideoDeviceManager>(setup_.Backends);
    // Called on the capture thread, so DeviceFrame must not touch widgets directly.
    manager_->SetOnFrame([this](TVideoDeviceManager&, TVideoDevice* device) { DeviceFrame(device); });
    manager_->SetOnError([this](const std::string& text, TCameraLogAdvancedInfo) { PostEvent(text); });
    // Posted by the manager to its window, which is this thread.
    manager_->SetOnThreadEnd([this](TVideoDeviceManager&) {
      // The notice is posted, so it can arrive after serving was started again. A device name in
      // currentDevice_ shows that, and the serving texts then stay.
      if (currentDevice_.empty()) ShowStoppedText();
    });
    return true;
  } catch (const std::exception& e) {
    error = Text(10) + ": " + e.what();
    return false;
  }
}

// May be called more than once: the icon object and its double-click connection are made the first
// time only, and later calls just add the icon again.
void Tfm_tvksrv_main::AddTrayIcon() {
  if (!tray_) {
    tray_ = std::make_unique<TTrayIcon>(this, PopupMenu1);
    connect(tray_.get(), &TTrayIcon::doubleClicked, this, [this] { ToggleVisible(); });
  }
  tray_->Add(MakeRoundIcon(QColor(200, 70, 40)), QStr("Tarvik Server " + GetProgramVersion()));
}

// Looked up in the current language on each call, so a text fetched after a language change is
// already in the new language.
std::string Tfm_tvksrv_main::Text(int number) {
  return tvksrv_fm_main_lgd().TextByIndex(LangManager().CurrentLanguage(), number);
}

// The text is copied into the queued call, so the caller's string may go at once. Even when called
// on the window's thread, the line is added only after control returns to the event loop.
void Tfm_tvksrv_main::PostEvent(const std::string& text) {
  // From any thread: the line is added on the window's thread.
  QMetaObject::invokeMethod(
      this, [this, text] { AddEventLine(text); }, Qt::QueuedConnection);
}

// An empty address means no client and clears both labels. shownClient_ is written only inside the
// queued call, on the window's thread, so ShowLanguageTexts can read it without a lock.
void Tfm_tvksrv_main::ShowClient(const std::string& address) {
  QMetaObject::invokeMethod(
      this,
      [this, address] {
        shownClient_ = address;
        LabelConnection->setText(address.empty() ? QString() : QStr(Text(tvkConnected)));
        LabelAddress->setText(QStr(address));
      },
      Qt::QueuedConnection);
}

void Tfm_tvksrv_main::AddEventLine(const std::string& text) {
  try {
    events_.Add(text, Now());
    // At the limit the oldest line, at the bottom, goes before the new one is put on top, so the
    // list does not grow past kTvkMaxEventLines. takeItem hands over ownership, hence the delete.
    if (ListBox1->count() >= kTvkMaxEventLines) delete ListBox1->takeItem(ListBox1->count() - 1);
    ListBox1->insertItem(0, QStr(events_.Lines().front()));
  } catch (const std::exception&) {
    // The event list is no reason to fail whoever reported the event.
  }
}

void Tfm_tvksrv_main::ShowStoppedText() {
  LabelState->setText(QStr(Text(14)));
  LabelRate->clear();
  ToolButton1->setIcon(style()->standardIcon(QStyle::SP_MediaPlay));
}

// Toggles serving, unless stopRequest is set: then it stops, even if nothing is being served.
// quiet matters only for a failed start, whose message is then put in the event list but not
// thrown. The calls with (true, true) are therefore plain stops.
void Tfm_tvksrv_main::StartStopServing(bool stopRequest, bool quiet) {
  TBusyCursor busy;
  if (stopRequest || Serving()) {
    StopServing();
    return;
  }
  std::string device;
  try {
    StartServing();
  } catch (const std::exception& e) {
    device = options_.Load().DeviceName;
    const std::string message = TvkStartFailedText(Text(17), device, e.what(), Text(18));
    capturing_ = false;
    // StartServing opens the port before it looks at the device, so after a device error the
    // server may already be running and must be stopped here.
    server_->Stop();
    if (manager_) manager_->Stop();
    currentDevice_.clear();
    ShowStoppedText();
    PostEvent(message);
    if (!quiet) throw Exception(message);
  }
}

// Reports failure by exception and undoes nothing itself. StartStopServing does the clearing up,
// so this should be reached only through it.
void Tfm_tvksrv_main::StartServing() {
  const TTvkOptionValues values = options_.Load();
  // Cleared before the port opens, so a client that connects early cannot receive the last picture
  // of the previous run.
  server_->ClearFrame();
  server_->Start(static_cast<uint16_t>(values.Port), values.Password, values.PasswordUnreadable);
  // The server is started all the same with the flag passed on, and the event line names the
  // options file concerned.
  if (values.PasswordUnreadable) PostEvent(Text(tvkPasswordUnreadable) + " (" + options_.FileName() + ")");
  if (!manager_) throw Exception("Video device not exists");
  const std::string& device = values.DeviceName;
  if (device.empty()) throw Exception("Video device not exists");
  // Stopping clears currentDevice_, so the device is activated anew on each start after a stop.
  if (device != currentDevice_) {
    TVideoDevice* opened = manager_->ActivateDevice(device);
    if (opened && !values.VideoFormat.empty()) {
      const int index = opened->IndexOfFormat(values.VideoFormat);
      // A stored format the device does not know gives a negative index and is left out, so
      // serving starts with the format the device already has.
      if (index >= 0) opened->SetFormatIndex(index);
    }
    currentDevice_ = device;
    PostEvent(Text(16) + " " + device);
  }
  const int interval = TvkIntervalMs(values.IntervalIndex);
  intervalMs_ = interval;
  // Set before the manager starts, because DeviceFrame drops every frame that arrives while this
  // is false, and the first one would be lost.
  capturing_ = true;
  manager_->Start(interval);
  LabelState->setText(QStr(Text(19)));
  LabelRate->setText(QStr(TvkRateText(interval, Text(21), Text(20), LangManager().CurrentLanguage() == qvlCzech)));
  ToolButton1->setIcon(style()->standardIcon(QStyle::SP_MediaStop));
  Image1->show();
}

// Frames are refused first, then the server and the capture stop, and only then is the stored
// picture cleared, so a frame still under way cannot refill it. It also runs when nothing was
// being served and adds its event line then too.
void Tfm_tvksrv_main::StopServing() {
  capturing_ = false;
  server_->Stop();
  if (manager_) manager_->Stop();
  server_->ClearFrame();
  currentDevice_.clear();
  ShowStoppedText();
  PostEvent(Text(15));
  Image1->clear();
}

// Works on its own copy of the frame. Frames that come when not capturing, and empty ones, are
// dropped before they reach the server.
void Tfm_tvksrv_main::DeviceFrame(TVideoDevice* device) {
  if (!device || !capturing_) return;
  TPicture picture;
  device->CopyFrameTo(picture);
  if (picture.Empty()) return;
  server_->SetFrame(picture, Now());
  // Keeps at most one redraw waiting. If five frames arrive while the window is busy, the first
  // queues DrawPreview and the other four only replace the server's picture, so the newest one is
  // drawn.
  if (!previewPending_.exchange(true)) {
    QMetaObject::invokeMethod(
        this, [this] { DrawPreview(); }, Qt::QueuedConnection);
  }
}

void Tfm_tvksrv_main::DrawPreview() {
  // Cleared before the picture is copied, so a frame arriving during the drawing queues another
  // redraw. Cleared at the end, it could leave the last frame undrawn.
  previewPending_ = false;
  if (!isVisible()) return;
  TPicture picture;
  server_->CopyPicture(picture);
  const TTvkSize size = TvkPreviewSize(picture.Width(), picture.Height());
  // No shown size means there is no picture to draw, and the preview stays as it is.
  if (size.Width <= 0) return;
  // The panel around the preview takes the picture's shown size.
  Image1->setGeometry(2, 2, size.Width, size.Height);
  Image1->parentWidget()->setFixedSize(size.Width + 4, size.Height + 4);
  // The QImage only refers to the picture's bytes and copies nothing, so `picture` must live until
  // the pixmap is made. The row length is passed because rows may be longer than width times 3.
  const QImage image(picture.Bits(), picture.Width(), picture.Height(), picture.RowBytes(), QImage::Format_BGR888);
  Image1->setPixmap(
      QPixmap::fromImage(image.scaled(size.Width, size.Height, Qt::IgnoreAspectRatio, Qt::SmoothTransformation)));
}

// True means go on. No password is asked when the window is already visible, when the program is
// on its way out or when none is set. A cancelled or wrong login gives false.
bool Tfm_tvksrv_main::AskPassword() {
  if (isVisible() || exitFlag_) return true;
  const std::string password = options_.Load().Password;
  if (password.empty()) return true;
  return ShowTvkLogin(Text(27), Text(28), password, this);
}

void Tfm_tvksrv_main::ToggleVisible() {
  if (isVisible() && !isMinimized()) {
    // The idle check has no work while the window is out of sight; showing it again restarts the
    // timer.
    Timer1->stop();
    // Without a tray icon a hidden window could not be found again.
    if (HasTray()) {
      hide();
    } else {
      showMinimized();
    }
    return;
  }
  // After a refused login the window stays as it was.
  if (!AskPassword()) return;
  showNormal();
  raise();
  activateWindow();
  Timer1->start();
}

// The password is asked only if the window is hidden; one that is already shown is just brought to
// the front.
void Tfm_tvksrv_main::ShowFromInstanceRequest() {
  if (isHidden() && AskPassword()) {
    showNormal();
    Timer1->start();
  }
  raise();
  activateWindow();
}

// A function given in the setup decides alone when present. Otherwise the icon must exist and have
// been added.
bool Tfm_tvksrv_main::HasTray() const {
  if (setup_.HasTray) return setup_.HasTray();
  return tray_ && tray_->Added();
}

void Tfm_tvksrv_main::ReportReplacedValues(const TTvkOptionValues& values) {
  for (const TTvkReplacedValue& r : values.Replaced) {
    PostEvent(TvkReplacedValueLine(options_.FileName(), r, Text(tvkInvalidSetting), Text(tvkUsedInstead)));
  }
}

// Needs a tray icon, since a hidden window could not be brought back without one. The time must
// exceed kTvkHideAfterMs, and as the check runs every kTvkHideCheckMs, the window may hide up to
// about one such interval later.
void Tfm_tvksrv_main::CheckIdleHide() {
  if (isVisible() && HasTray() && setup_.ActivityClock->NowMs() - lastActivity_ > kTvkHideAfterMs) {
    Timer1->stop();
    hide();
  }
}

// Restarts the idle time. It is called when the window is shown and after toolbar commands, but
// not for mere mouse movement.
void Tfm_tvksrv_main::TouchActivity() { lastActivity_ = setup_.ActivityClock->NowMs(); }

void Tfm_tvksrv_main::ShowOptions() {
  // Serving ends before the window opens, so the options can open and switch devices freely. It is
  // not resumed afterwards; the user starts it again with the values just saved.
  StartStopServing(true, true);
  ShowTvkOptions(*this);
  // The device chosen in the options streamed for its dialogs; not serving, it is let go.
  if (manager_) manager_->ReleaseGraph();
  ShowStoppedText();
  TouchActivity();
}

void Tfm_tvksrv_main::ShowEvents() {
  ShowTvkEvents(events_.Numbered(), this);
  TouchActivity();
}

void Tfm_tvksrv_main::EndProgram() {
  // Hidden first on purpose: AskPassword lets a visible window pass, so hiding it is what makes
  // the password be asked. After a refusal the window stays hidden and the program runs on.
  hide();
  if (ending_ || !AskPassword()) return;
  // Guards against a second request while the first is still ending the program. It is set only
  // after the password was accepted, so a refused attempt can be repeated.
  ending_ = true;
  try {
    StartStopServing(true, true);
  } catch (const std::exception& e) {
    AddEventLine(e.what());
  }
  endState_ = esMenu;
  close();
}

void Tfm_tvksrv_main::OpenDownloadPage() {
  // The language number goes along in the address: language 5 would give "?qvlg=5".
  const std::string query = std::string("?qvlg=") + std::to_string(LangManager().CurrentLanguage());
  OpenWebAddress(kDownloadUrl + query);
}

void Tfm_tvksrv_main::InstallUpdate() {
  // Remembered because serving stops for the update and is started again below when the program is
  // not replaced.
  const bool wasServing = Serving();
  if (wasServing) StartStopServing(true, true);
  ToolButton2->setEnabled(false);
  Tdm_VersionManager manager;
  if (!setup_.ProgramPath.empty()) manager.ProgramFile = setup_.ProgramPath;
  if (setup_.StartUpdater) manager.StartProcessHook = setup_.StartUpdater;
  bool declined = false;
  const TUpdateConfirmEvent confirm = [this, &declined](Tdm_VersionManager&, const std::string& question) {
    // The progress notice is closed before the question, so the two windows do not stand in each
    // other's way.
    CloseProgressDialog(true);
    const bool yes = AskYesNo(question, this);
    if (yes) {
      // Tells closeEvent that an update is taking over, so it does not offer error reports. It is
      // reset below if nothing was installed.
      updateConfirmed_ = true;
    } else {
      declined = true;
    }
    return yes;
  };
  // The progress notice shows the texts as they come; its break button cancels the
  // download. Pending events run meanwhile, so the window and the button stay alive.
  std::string shownText;
  bool shown = false, shownBreak = false;
  const TUpdateProgressEvent progress = [&](Tdm_VersionManager&, const std::string& text,
                                            const std::function<void()>& cancel, int64_t value) {
    // A negative value gives an empty text, and an empty text with a value of 0 or more keeps the
    // one shown. After "Downloading" at 10, a call with "" at 20 still shows "Downloading".
    const std::string next = value < 0 ? std::string() : text.empty() ? shownText : text;
    // With the same text and the same presence of the break button, the dialog is left alone and
    // only pending events are handled. This saves rebuilding it for each block that arrives.
    if (shown && next == shownText && shownBreak == static_cast<bool>(cancel)) {
      ProcessMessages();
      return;
    }
    shown = true;
    shownText = next;
    shownBreak = static_cast<bool>(cancel);
    ShowProgressDialog(next, cancel ? TProgressBreakEvent([cancel](Tfm_vts_progress&) { cancel(); }) : nullptr);
  };
  bool installed = false;
  std::string failure;
  try {
    // The namespace is needed, because inside this method the plain name would find the member
    // function itself. Both callbacks refer to local variables and are valid only during this
    // call.
    installed = vistrel::InstallUpdate(CameraServerUpdateSettings(DataFolder(), Text(1) + " " + GetProgramVersion()),
                                       confirm, progress, &manager);
  } catch (const std::exception& e) {
    WriteErrorLog(e.what());
    failure = IsConnectionError(e) ? Text(22) + "\r\n" + e.what() : e.what();
  }
  // Reached after success and after failure, so the notice never stays behind and the button works
  // again.
  CloseProgressDialog(true);
  ToolButton2->setEnabled(true);
  TouchActivity();
  if (installed) {
    // The updater waits for this program to end before it replaces it.
    endState_ = esMenu;
    close();
    return;
  }
  updateConfirmed_ = false;
  if (!failure.empty()) {
    ShowProgramMessage(failure, this);
  } else if (!declined && !manager.Cancelled()) {
    std::string text;
    Tdm_update_lang(LangManager().CurrentLanguage() == qvlCzech ? 1 : 0)
        .GetText(kUpdateTextGroup, utNoNewVersion, text);
    ShowProgramMessage(text, this);
  }
  // An update that was refused, cancelled, failed or not found puts serving back as it was. A
  // restart that fails is shown and leaves the window stopped.
  if (wasServing) {
    try {
      StartStopServing();
    } catch (const std::exception& e) {
      ShowProgramMessage(e.what(), this);
    }
  }
}

// Asks for no password, and the state it sets keeps closeEvent from opening a question that nobody
// would answer.
void Tfm_tvksrv_main::EndBySignal() {
  endState_ = esTerminating;
  close();
}

// A folder given in the setup takes precedence over the platform's. The update settings and the
// error file both use this result, so they move together.
std::string Tfm_tvksrv_main::DataFolder() const { return setup_.DataFolder.empty() ? DataDir() : setup_.DataFolder; }

std::string Tfm_tvksrv_main::ErrorFileName() const { return TvkErrorFileName(DataFolder(), setup_.ProgramPath); }

void Tfm_tvksrv_main::WriteErrorLog(const std::string& text) {
  try {
    const std::string line = "Exception: " + text;
    // Raised before the file is written, so the question at closing is asked even if writing the
    // line fails.
    errorFlag_ = true;
    PostEvent(line);
    AppendTvkErrorLine(ErrorFileName(), line, Now());
  } catch (const std::exception&) {
    // Reporting an error must not raise another.
  }
}

void Tfm_tvksrv_main::SendErrorReports() {
  TBusyCursor busy;
  try {
    if (SendTvkErrorReports(ErrorFileName(), options_.Load().ReportAddress, Text(1) + " " + GetProgramVersion(),
                            Now())) {
      // Cleared only when the sending reports success; otherwise the errors still count as
      // unreported.
      errorFlag_ = false;
    }
  } catch (const std::exception&) {
    // The reports are a favour to the maker; the program ends all the same.
  }
}

void Tfm_tvksrv_main::showEvent(QShowEvent* event) {
  QWidget::showEvent(event);
  TouchActivity();
  if (exitFlag_) {
    // The close is queued so that the window finishes being shown before it is closed again.
    QMetaObject::invokeMethod(
        this, [this] { close(); }, Qt::QueuedConnection);
    return;
  }
  Timer1->start();
  // DrawPreview skips its work while the window is hidden, so the picture that arrived meanwhile
  // is drawn now.
  DrawPreview();
}

void Tfm_tvksrv_main::closeEvent(QCloseEvent* event) {
  // Closing the window ends the program, as the menu's end does, but without the
  // password: only a visible window (or the session) can be closed.
  if (endState_ == esRunning) endState_ = esClosing;
  if (Serving()) StartStopServing(true, true);
  // Errors were written down: the maker may have them, unless the session or a signal
  // is ending the program (nobody answers then) or an update is taking over.
  try {
    // The options are loaded only when there are errors to report and the way of ending allows a
    // question. Without a report address the user is not asked at all.
    if (errorFlag_ && endState_ != esSessionQuery && endState_ != esTerminating && !updateConfirmed_ &&
        !options_.Load().ReportAddress.empty() && AskYesNo(Text(11) + " " + Text(12), this)) {
      SendErrorReports();
    }
  } catch (const std::exception&) {
    // Unreadable options send nothing; the program ends all the same.
  }
  server_->SetClosing(true);
  Timer1->stop();
  event->accept();
  hide();
  // Ends the event loop explicitly and does not leave that to the closing of the last window, as
  // the window may have been hidden already.
  QCoreApplication::quit();
}

}  // namespace vistrel

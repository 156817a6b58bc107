/*
 * Leads the user from the choice of a camera kind through its data and a connection test to a
 * running source. BitBtn1Click picks the next page from the current page and the kind; GoTo shows
 * it and records the page left, which Back takes off the history again. UpdateNext decides from
 * the visible page's fields, or the test's result, whether Next is enabled. RunConnectionTest and
 * BuildDescription read the same controls separately, so a changed field has to be changed in
 * both. Finish passes the description to the core, offers the follow-up dialogs through callbacks
 * and frees the window.
 */
#include "apps/desktop/VtsFmNewcamwizard.h"

#include <QApplication>
#include <QButtonGroup>
#include <QCheckBox>
#include <QCloseEvent>
#include <QComboBox>
#include <QFormLayout>
#include <QHBoxLayout>
#include <QIntValidator>
#include <QLabel>
#include <QLineEdit>
#include <QListWidget>
#include <QPainter>
#include <QRadioButton>
#include <QSpinBox>
#include <QStackedWidget>
#include <QVBoxLayout>

#include "apps/desktop/VtsFmSelectcamcfg.h"
#include "core/base/Scrambler.h"
#include "core/base/StringTools.h"
#include "core/base/UrlTools.h"
#include "core/base/VRavUvefig.h"
#include "core/capture/CommonCamera.h"
#include "core/capture/VcamLog.h"
#include "core/capture/VideoSourceManager.h"
#include "core/media/MotionDetector.h"
#include "core/net/KelCoreHttp.h"
#include "core/platform/MessageLoop.h"
#include "core/server/RwcServer.h"
#include "core/server/VcamInit.h"
#include "ui/BusyCursor.h"
#include "ui/DialogLook.h"
#include "ui/EnterKeys.h"
#include "ui/FormLanguage.h"
#include "ui/Gdi.h"
#include "ui/ProgramMessage.h"
#include "ui/QtMessageBridge.h"
#include "ui/VtsControls.h"
#include "ui/WindowFree.h"

namespace vistrel {

const TQvLangTable& vts_fm_newcamwizard_lgd() {
  // The entries beginning with lgs and lbModelListError are fetched by number, so their ids must
  // agree with the kText constants below; the constructor also reads id 1 for the caption. Ids 41
  // to 64 are not used.
  static const TQvLangTable table(
      "vts_fm_newcamwizard_lgd", 1, 68,
      {
          {1, "fm_vts_newcamwizard.fm_vts_newcamwizard", "Připojení nové kamery", "The wizard for Tarvik setup"},
          {2, "fm_vts_newcamwizard.BitBtn1", "Další", "Next"},
          {3, "fm_vts_newcamwizard.lgsWaitTest", "Počkejte, prosím, až Vistrel vyzkouší spojení s kamerou...",
           "Wait, please, until Tarvik tests the connection with a camera..."},
          {4, "fm_vts_newcamwizard.lgsTestOk", "Nastavení kamery je v pořádku", "The camera setup is all right"},
          {5, "fm_vts_newcamwizard.lgsTestError", "V nastavení kamery je chyba",
           "An error in the camera setting has occured"},
          {6, "fm_vts_newcamwizard.BitBtn2", "Zpět", "Back"},
          {7, "fm_vts_newcamwizard.VTSButton1", "Uzavřít", "Close"},
          {8, "fm_vts_newcamwizard.CheckBox1", "Spustit nastavení detektoru pohybu", "Run the motion detector setup"},
          {9, "fm_vts_newcamwizard.CheckBox2", "Nastavit vlastnosti kamery", "Set the camera properties"},
          {10, "fm_vts_newcamwizard.Label62", "Vybrat typ kamery ze seznamu...",
           "Choose the camera type from the list..."},
          {11, "fm_vts_newcamwizard.RadioButton4", "Kamera připojená k tomuto počítači (USB, video vstup)",
           "A camera attached to this computer (USB, video input)"},
          {12, "fm_vts_newcamwizard.RadioButton5", "IP kamera v síti", "An IP camera in the network"},
          {13, "fm_vts_newcamwizard.RadioButton6", "Kamerový server Tarvik", "A Tarvik camera server"},
          {14, "fm_vts_newcamwizard.RadioButton7", "Kamery jiné instalace Vistrel (vzdálená konzole)",
           "Cameras of another Vistrel installation (remote console)"},
          {15, "fm_vts_newcamwizard.RadioButton8", "Kamery jiné instalace Vistrel přes přenosový server",
           "Cameras of another Vistrel installation through the relay server"},
          {16, "fm_vts_newcamwizard.lbCameraType",
           "Vyberte druh kamery, kterou chcete připojit:", "Choose the kind of camera you want to connect:"},
          {17, "fm_vts_newcamwizard.lbLocal", "Vyberte zařízení:", "Choose the device:"},
          {18, "fm_vts_newcamwizard.lbModel", "Typ kamery:", "Camera type:"},
          {19, "fm_vts_newcamwizard.lbHost", "Adresa (jméno nebo IP):", "Address (name or IP):"},
          {20, "fm_vts_newcamwizard.lbCommand", "HTTP příkaz:", "HTTP command:"},
          {21, "fm_vts_newcamwizard.lbPort", "Port:", "Port:"},
          {22, "fm_vts_newcamwizard.lbUser", "Uživatel:", "User:"},
          {23, "fm_vts_newcamwizard.lbPassword", "Heslo:", "Password:"},
          {24, "fm_vts_newcamwizard.lbServerHost", "Adresa serveru:", "Server address:"},
          {25, "fm_vts_newcamwizard.lbServerPort", "Port:", "Port:"},
          {26, "fm_vts_newcamwizard.lbServerPassword", "Heslo:", "Password:"},
          {27, "fm_vts_newcamwizard.lbFinish", "Kamera je připravena. Tlačítkem Další ji přidáte a spustíte.",
           "The camera is ready. Next adds and starts it."},
          {28, "fm_vts_newcamwizard.lbRwcHost", "Adresa instalace:", "Installation address:"},
          {29, "fm_vts_newcamwizard.lbRwcPort", "Port:", "Port:"},
          {30, "fm_vts_newcamwizard.lbRwcLogin", "Přihlašovací jméno konzole:", "Console login:"},
          {31, "fm_vts_newcamwizard.lbRwcPassword", "Heslo konzole:", "Console password:"},
          {32, "fm_vts_newcamwizard.lbRlyHost", "Přenosový server:", "Relay server:"},
          {33, "fm_vts_newcamwizard.lbRlyPort", "Port:", "Port:"},
          {34, "fm_vts_newcamwizard.lbRlyAccount", "Účet:", "Account:"},
          {35, "fm_vts_newcamwizard.lbRlyLogin", "Přihlašovací jméno:", "Login:"},
          {36, "fm_vts_newcamwizard.lbRlyPassword", "Heslo:", "Password:"},
          {37, "fm_vts_newcamwizard.lbRlyServer", "Vzdálený účet:", "Remote account:"},
          {38, "fm_vts_newcamwizard.lbRlyConsoleLogin", "Přihlašovací jméno konzole:", "Console login:"},
          {39, "fm_vts_newcamwizard.lbRlyConsolePassword", "Heslo konzole:", "Console password:"},
          {40, "fm_vts_newcamwizard.lbModelListError",
           "Chyba při stahování dat ze serveru Brovik: ", "Error while downloading data from the Brovik server: "},
          {65, "fm_vts_newcamwizard.lgsOk", "OK", "OK"},
          {66, "fm_vts_newcamwizard.lgsError", "ERROR", "ERROR"},
          {67, "fm_vts_newcamwizard.lgsBreak", "BREAK", "BREAK"},
      });
  return table;
}

namespace {

// The camera command "record on motion" (the camera menu's "Nahrávat při pohybu").
constexpr int32_t kCameraRecordOnMotion = 20;

// The wizard that is open now, or null. Its destructor clears the pointer, so the next
// OpenNewCamWizard builds a fresh one.
Tfm_vts_newcamwizard* theWizard = nullptr;

// Ids in the table above, for texts that are chosen at run time: the test page's states and
// results, and the message of a failed download.
constexpr int kTextWait = 3, kTextOk = 4, kTextError = 5, kTextDownloadError = 40;
constexpr int kTextResultOk = 65, kTextResultError = 66, kTextResultBreak = 67;

// The IP camera models of the model box: list text and model byte.
struct TModelItem {
  const char* Text;
  uint8_t ModelByte;
};
// The order here is the order in the box and differs from the model bytes: the row at index 4 has
// byte 5, and the one at index 5 has byte 4. The byte is therefore stored with each row and the
// index is never used in its place.
constexpr TModelItem kModels[] = {
    {"Edimax IC-1000", 0}, {"Edimax IC-1500", 2},  {"DLink DSC-900", 1},       {" IP HTTP/MJPEG Camera", 3},
    {"Edimax IC-7000", 5}, {"Gembrid CAM77IP", 4}, {" IP HTTP/JPG Camera", 6},
};
// Choosing this model fills the command, user and password from the settings. The two constants
// after it are the models that an entry picked from the downloaded list is mapped to.
constexpr uint8_t kFactoryDefaultsModel = 2;
constexpr uint8_t kJpgModel = 6;
constexpr uint8_t kMjpegModel = 3;

// The pages that follow each other once the data are entered; the same for every
// kind (the data pages themselves are chosen by kind).
const std::vector<int>& PageSequence() {
  // The data pages are missing on purpose: BitBtn1Click sends them to the test itself. What is
  // left to this list in practice is the step from the test to the finish page.
  static const std::vector<int> sequence{ncpCameraType, ncpTest, ncpFinish};
  return sequence;
}

// The status pictures of the test page.
// Pictures are drawn at the device pixels of the screen.
qreal ScreenRatio() { return qApp ? qApp->devicePixelRatio() : 1.0; }

// The state is used directly as an index into three colours, so it must be 0, 1 or 2.
QImage StatusPicture(int state) {  // 0 waiting, 1 success, 2 error
  const qreal dpr = ScreenRatio();
  QImage image(QSize(48, 48) * dpr, QImage::Format_ARGB32);
  // Set before the painter starts, so that the drawing below works in a 48 by 48 grid on any
  // screen. At a ratio of 2 the image has 96 by 96 pixels and the same coordinates still fit.
  image.setDevicePixelRatio(dpr);
  // A new QImage holds undefined pixels; without this the corners around the circle would show
  // them.
  image.fill(Qt::transparent);
  QPainter p(&image);
  p.setRenderHint(QPainter::Antialiasing);
  const QColor colors[] = {QColor(120, 140, 170), QColor(20, 150, 40), QColor(200, 30, 30)};
  p.setBrush(colors[state]);
  p.setPen(Qt::NoPen);
  p.drawEllipse(2, 2, 44, 44);
  p.setPen(QPen(Qt::white, 5, Qt::SolidLine, Qt::RoundCap, Qt::RoundJoin));
  if (state == 0) {
    p.drawLine(24, 12, 24, 25);
    p.drawLine(24, 25, 33, 31);
  } else if (state == 1) {
    p.drawPolyline(QPolygon({QPoint(13, 25), QPoint(21, 33), QPoint(35, 15)}));
  } else {
    p.drawLine(15, 15, 33, 33);
    p.drawLine(33, 15, 15, 33);
  }
  return image;
}

// The picture strip on the left of every page.
QImage SidePicture() {
  const qreal dpr = ScreenRatio();
  QImage image(QSize(120, 300) * dpr, QImage::Format_RGB32);
  image.setDevicePixelRatio(dpr);
  QPainter p(&image);
  QLinearGradient g(0, 0, 0, 300);
  g.setColorAt(0, QColor(255, 255, 255));
  g.setColorAt(1, QColor(150, 180, 225));
  // The gradient covers the whole picture, so this image needs no fill beforehand and no
  // transparency.
  p.fillRect(QRect(0, 0, 120, 300), g);
  p.setRenderHint(QPainter::Antialiasing);
  p.setPen(QPen(QColor(60, 90, 150), 3));
  p.setBrush(QColor(230, 236, 246));
  p.drawRoundedRect(22, 40, 62, 40, 6, 6);  // the camera's body
  p.drawEllipse(QPoint(53, 60), 12, 12);    // its lens
  p.drawPolygon(QPolygon({QPoint(84, 50), QPoint(100, 42), QPoint(100, 78), QPoint(84, 70)}));
  p.drawLine(53, 80, 53, 104);
  p.drawLine(36, 104, 70, 104);
  return image;
}

}  // namespace

Tfm_vts_newcamwizard* NewCamWizard() { return theWizard; }

Tfm_vts_newcamwizard* OpenNewCamWizard(Tdm_vcam_init& core, TNewCamWizardEnv env) {
  // While a wizard is open, the core and the callbacks passed in are ignored and the existing
  // window is only brought to the front.
  if (!theWizard) theWizard = new Tfm_vts_newcamwizard(core, std::move(env));
  theWizard->show();
  theWizard->raise();
  theWizard->activateWindow();
  return theWizard;
}

uint8_t Tfm_vts_newcamwizard::DriverCodeOf(uint8_t modelByte) {
  // Several models share one driver, so the model byte must travel beside this code: 2, 3 and 6
  // all give driver 2 and could not be told apart by it. The numbers also shift, as model 4 gives
  // 3 and model 5 gives 4. A byte not listed here falls to 2 as well.
  switch (modelByte) {
    case 0:
      return 0;
    case 1:
      return 1;
    case 4:
      return 3;
    case 5:
      return 4;
    default:
      return 2;  // 2, 3 and 6: the configurable HTTP camera
  }
}

Tfm_vts_newcamwizard::Tfm_vts_newcamwizard(Tdm_vcam_init& core, TNewCamWizardEnv env, QWidget* parent)
    : QWidget(parent, Qt::Window | Qt::WindowStaysOnTopHint | Qt::CustomizeWindowHint | Qt::WindowTitleHint |
                          Qt::WindowMinimizeButtonHint | Qt::WindowMaximizeButtonHint),
      core_(core),
      env_(std::move(env)),
      KelCoreHttp1(std::make_unique<TKelCoreHttp>()) {
  if (!theWizard) theWizard = this;
  setObjectName("fm_vts_newcamwizard");
  CreateControls();
  lang_ = std::make_unique<TQtFormLanguage>(this, "lgd_SetupWizard", vts_fm_newcamwizard_lgd());
  lang_->Translate();
  setWindowTitle(QStr(Text(1)));
  // The first page is never shown: the wizard moves on at once, recording nothing.
  Notebook1->setCurrentIndex(ncpSystemType);
  GoTo(ncpCameraType, false);
  SpinEdit5->setValue(kRwcDefaultPort);
  EditRlyPort->setText("5430");
  HookEnterKeys(this);
  // The download runs on the thread that draws the window, so messages are processed here to let
  // the new status text appear. That also lets clicks through in the middle of a download, which
  // is why Image17Click keeps a flag against a second start.
  KelCoreHttp1->OnStatus = [this](const std::string& text) {
    Label48->setText(QStr(text));
    ProcessMessages();
  };
  resize(620, 420);
}

Tfm_vts_newcamwizard::~Tfm_vts_newcamwizard() {
  // The pointer is cleared before the callback runs, so that code called from there already finds
  // no open wizard and may open another.
  if (theWizard == this) theWizard = nullptr;
  if (env_.onDestroyed) env_.onDestroyed();
}

std::string Tfm_vts_newcamwizard::Text(int id) const { return lang_->Text(id); }

// The number must end up as the page's index in the stack, because Page() is compared with the ncp
// constants. Gaps are filled with empty pages. Pages have to be added in ascending order:
// inserting below an existing page would shift that page's index.
QWidget* Tfm_vts_newcamwizard::AddPage(int number, const char* name, const char* caption) {
  auto* page = new QWidget(Notebook1);
  page->setObjectName(name);
  page->setProperty("caption", QString::fromUtf8(caption));
  while (Notebook1->count() < number) Notebook1->addWidget(new QWidget(Notebook1));
  Notebook1->insertWidget(number, page);
  // Lets eventFilter see clicks on the page's free area.
  page->installEventFilter(this);
  return page;
}

void Tfm_vts_newcamwizard::CreateControls() {
  Notebook1 = new QStackedWidget(this);
  Notebook1->setObjectName("Notebook1");
  // The helpers name each control and connect its change signal to UpdateNext, so a field made
  // through them updates Next without further wiring.
  auto edit = [this](QWidget* parent, const char* name, bool password = false) {
    auto* e = new QLineEdit(parent);
    e->setObjectName(name);
    e->setMaxLength(kCamSetupFieldMaxLength);
    if (password) e->setEchoMode(QLineEdit::Password);
    connect(e, &QLineEdit::textChanged, this, [this] { UpdateNext(); });
    return e;
  };
  auto spin = [this](QWidget* parent, const char* name, int value) {
    auto* s = new QSpinBox(parent);
    s->setObjectName(name);
    s->setRange(0, 99999);
    // Set before the signal is connected, so that building the page raises no change.
    s->setValue(value);
    connect(s, qOverload<int>(&QSpinBox::valueChanged), this, [this] { UpdateNext(); });
    return s;
  };
  auto label = [](QWidget* parent, const char* name, const char* text, bool wrap = false) {
    auto* l = new QLabel(QString::fromUtf8(text), parent);
    l->setObjectName(name);
    l->setWordWrap(wrap);
    return l;
  };
  auto form = [](QWidget* page) {
    auto* f = new QFormLayout(page);
    f->setLabelAlignment(Qt::AlignLeft | Qt::AlignVCenter);
    f->setContentsMargins(8, 8, 8, 8);
    f->setFieldGrowthPolicy(QFormLayout::AllNonFixedFieldsGrow);
    return f;
  };

  // 0: the use of the system (never shown).
  QWidget* system = AddPage(ncpSystemType, "TabSheet0", "System type");
  auto* systemLayout = new QVBoxLayout(system);
  for (const char* name : {"RadioButton1", "RadioButton2", "RadioButton3"}) {
    auto* r = new QRadioButton(system);
    r->setObjectName(name);
    systemLayout->addWidget(r);
  }
  system->findChild<QRadioButton*>("RadioButton1")->setChecked(true);

  // 1: camera kind, none chosen at first.
  QWidget* type = AddPage(ncpCameraType, "TabSheet1", "Camera type");
  auto* typeLayout = new QVBoxLayout(type);
  typeLayout->addWidget(label(type, "lbCameraType", "Vyberte druh kamery, kterou chcete připojit:", true));
  auto* kinds = new QButtonGroup(type);
  // Each pair carries the address of a member, so that the loop can store the new button in it.
  // The names are the ones the text table uses.
  for (auto [button, name] : {std::pair{&RadioButton4, "RadioButton4"}, std::pair{&RadioButton5, "RadioButton5"},
                              std::pair{&RadioButton6, "RadioButton6"}, std::pair{&RadioButton7, "RadioButton7"},
                              std::pair{&RadioButton8, "RadioButton8"}}) {
    *button = new QRadioButton(type);
    (*button)->setObjectName(name);
    kinds->addButton(*button);
    typeLayout->addWidget(*button);
    connect(*button, &QRadioButton::toggled, this, [this] { UpdateNext(); });
  }
  // Another installation's cameras (remote console, relay) are not offered to the
  // user here: the two kinds and their pages stay, hidden.
  RadioButton7->setVisible(false);
  RadioButton8->setVisible(false);
  typeLayout->addStretch(1);

  // 2: local device.
  QWidget* local = AddPage(ncpLocal, "TabSheet2", "Local DirectX");
  auto* localLayout = new QVBoxLayout(local);
  localLayout->addWidget(label(local, "lbLocal", "Vyberte zařízení:"));
  ListBox1 = new QListWidget(local);
  ListBox1->setObjectName("ListBox1");
  localLayout->addWidget(ListBox1, 1);
  connect(ListBox1, &QListWidget::itemSelectionChanged, this, [this] { UpdateNext(); });

  // 3: IP camera.
  QWidget* ip = AddPage(ncpIpCamera, "TabSheet3", "IP Camera");
  QFormLayout* ipForm = form(ip);
  ComboBox1 = new QComboBox(ip);
  ComboBox1->setObjectName("ComboBox1");
  // The model byte goes in as the row's data; ModelByte reads it from there and SelectModelByte
  // searches for it.
  for (const TModelItem& m : kModels) ComboBox1->addItem(m.Text, m.ModelByte);
  // The activated signal comes only from a choice by the user. A row set by SelectModelByte does
  // not raise it, which keeps the command just taken from the downloaded list from being cleared.
  connect(ComboBox1, qOverload<int>(&QComboBox::activated), this, [this] { ModelChanged(true); });
  ipForm->addRow(label(ip, "lbModel", "Typ kamery:"), ComboBox1);
  ipForm->addRow(label(ip, "lbHost", "Adresa (jméno nebo IP):"), Edit1 = edit(ip, "Edit1"));
  ipForm->addRow(label(ip, "lbCommand", "HTTP příkaz:"), Edit2 = edit(ip, "Edit2"));
  ipForm->addRow(label(ip, "lbPort", "Port:"), SpinEdit1 = spin(ip, "SpinEdit1", 80));
  ipForm->addRow(label(ip, "lbUser", "Uživatel:"), Edit3 = edit(ip, "Edit3"));
  ipForm->addRow(label(ip, "lbPassword", "Heslo:"), Edit4 = edit(ip, "Edit4", true));
  auto* listLink = new QWidget(ip);
  auto* linkLayout = new QHBoxLayout(listLink);
  linkLayout->setContentsMargins(0, 6, 0, 0);
  auto* Image17 = new QLabel(listLink);
  Image17->setObjectName("Image17");
  QImage clock = StatusPicture(0);
  clock = clock.scaled(QSize(16, 16) * clock.devicePixelRatio(), Qt::KeepAspectRatio, Qt::SmoothTransformation);
  // The scaled image has 16 times the ratio in pixels, so 32 at a ratio of 2. The ratio has to be
  // on it for the label to show it 16 wide.
  clock.setDevicePixelRatio(StatusPicture(0).devicePixelRatio());
  Image17->setPixmap(QPixmap::fromImage(clock));
  Image17->setCursor(Qt::PointingHandCursor);
  Image17->installEventFilter(this);
  Label62 = label(listLink, "Label62", "Vybrat typ kamery ze seznamu...");
  Label62->setWordWrap(false);
  Label62->setStyleSheet("color: #1a4c9c; text-decoration: underline;");
  Label62->setCursor(Qt::PointingHandCursor);
  Label62->installEventFilter(this);
  linkLayout->addWidget(Image17);
  linkLayout->addWidget(Label62);
  linkLayout->addStretch(1);
  ipForm->addRow(listLink);
  // Empty until a download of the camera list reports its status through OnStatus.
  Label48 = label(ip, "Label48", "");
  ipForm->addRow(Label48);

  // 4: camera server.
  QWidget* server = AddPage(ncpCameraServer, "TabSheet4", "Tarvik Server");
  QFormLayout* serverForm = form(server);
  serverForm->addRow(label(server, "lbServerHost", "Adresa serveru:"), Edit5 = edit(server, "Edit5"));
  serverForm->addRow(label(server, "lbServerPort", "Port:"), SpinEdit2 = spin(server, "SpinEdit2", 5431));
  serverForm->addRow(label(server, "lbServerPassword", "Heslo:"), Edit6 = edit(server, "Edit6", true));

  // 5: connection test.
  QWidget* test = AddPage(ncpTest, "TabSheet5", "Test connection");
  auto* testLayout = new QVBoxLayout(test);
  Image5 = new QLabel(test);
  Image5->setObjectName("Image5");
  Image5->setAlignment(Qt::AlignCenter);
  Label25 = label(test, "Label25", "", true);
  Label25->setAlignment(Qt::AlignCenter);
  Label26 = label(test, "Label26", "", true);
  Label26->setAlignment(Qt::AlignCenter);
  // Selectable, so that the error text of a failed test can be copied.
  Label26->setTextInteractionFlags(Qt::TextSelectableByMouse);
  testLayout->addStretch(1);
  testLayout->addWidget(Image5);
  testLayout->addWidget(Label25);
  testLayout->addWidget(Label26);
  testLayout->addStretch(2);

  // 6: finish.
  QWidget* finish = AddPage(ncpFinish, "TabSheet6", "Congratulation");
  auto* finishLayout = new QVBoxLayout(finish);
  finishLayout->addWidget(
      label(finish, "lbFinish", "Kamera je připravena. Tlačítkem Další ji přidáte a spustíte.", true));
  CheckBox1 = new QCheckBox(finish);
  CheckBox1->setObjectName("CheckBox1");
  CheckBox1->setChecked(true);
  CheckBox2 = new QCheckBox(finish);
  CheckBox2->setObjectName("CheckBox2");
  CheckBox2->setChecked(true);
  finishLayout->addWidget(CheckBox1);
  finishLayout->addWidget(CheckBox2);
  finishLayout->addStretch(1);

  // 7 to 10: e-mail and FTP pages, which the flow never reaches.
  AddPage(7, "TabSheet7", "Email setup");
  AddPage(8, "TabSheet8", "Test email");
  AddPage(9, "TabSheet9", "Ftp setup");
  AddPage(10, "TabSheet10", "Test ftp");

  // 11: remote installation (its remote-console service, which needs a login).
  QWidget* rwc = AddPage(ncpRemote, "TabSheet11", "RWC Server");
  QFormLayout* rwcForm = form(rwc);
  rwcForm->addRow(label(rwc, "lbRwcHost", "Adresa instalace:"), Edit8 = edit(rwc, "Edit8"));
  rwcForm->addRow(label(rwc, "lbRwcPort", "Port:"), SpinEdit5 = spin(rwc, "SpinEdit5", kRwcDefaultPort));
  rwcForm->addRow(label(rwc, "lbRwcLogin", "Přihlašovací jméno konzole:"), Edit11 = edit(rwc, "Edit11"));
  rwcForm->addRow(label(rwc, "lbRwcPassword", "Heslo konzole:"), Edit12 = edit(rwc, "Edit12", true));

  // 12: relay.
  QWidget* rly = AddPage(ncpRelay, "TabSheet12", "RLY Server");
  QFormLayout* rlyForm = form(rly);
  rlyForm->addRow(label(rly, "lbRlyHost", "Přenosový server:"), EditRlyHost = edit(rly, "EditRlyHost"));
  rlyForm->addRow(label(rly, "lbRlyPort", "Port:"), EditRlyPort = edit(rly, "EditRlyPort"));
  EditRlyPort->setValidator(new QIntValidator(0, 65535, EditRlyPort));
  rlyForm->addRow(label(rly, "lbRlyAccount", "Účet:"), EditRlyAccount = edit(rly, "EditRlyAccount"));
  rlyForm->addRow(label(rly, "lbRlyLogin", "Přihlašovací jméno:"), EditRlyLogin = edit(rly, "EditRlyLogin"));
  rlyForm->addRow(label(rly, "lbRlyPassword", "Heslo:"), EditRlyPassword = edit(rly, "EditRlyPassword", true));
  rlyForm->addRow(label(rly, "lbRlyServer", "Vzdálený účet:"), EditRlyServer = edit(rly, "EditRlyServer"));
  rlyForm->addRow(label(rly, "lbRlyConsoleLogin", "Přihlašovací jméno konzole:"),
                  EditRlyConsoleLogin = edit(rly, "EditRlyConsoleLogin"));
  rlyForm->addRow(label(rly, "lbRlyConsolePassword", "Heslo konzole:"),
                  EditRlyConsolePassword = edit(rly, "EditRlyConsolePassword", true));

  auto button = [this](const char* name, const char* caption) {
    TVTSButton* b = MakeBarButton(this, name, caption);
    b->SetAlwaysShowBorder(true);
    b->SetTextAlign(taCenter);
    b->setFixedSize(96, 26);
    return b;
  };
  BitBtn2 = button("BitBtn2", "Zpět");
  BitBtn1 = button("BitBtn1", "Další");
  VTSButton1 = button("VTSButton1", "Uzavřít");
  BitBtn1->SetOnClick([this] { BitBtn1Click(); });
  BitBtn2->SetOnClick([this] { BitBtn2Click(); });
  VTSButton1->SetOnClick([this] { BitBtn3Click(); });

  auto* side = new QLabel(this);
  side->setObjectName("ImageSide");
  side->setPixmap(QPixmap::fromImage(SidePicture()));
  side->setAlignment(Qt::AlignTop);
  side->setFixedWidth(120);
  PageCaption = new QLabel(this);
  PageCaption->setObjectName("PageCaption");
  QFont bold = PageCaption->font();
  bold.setBold(true);
  bold.setPointSizeF(bold.pointSizeF() * 1.2);
  PageCaption->setFont(bold);
  // The page names are the form's own; the pages introduce themselves.
  PageCaption->hide();

  auto* right = new QVBoxLayout;
  right->addWidget(PageCaption);
  right->addWidget(Notebook1, 1);
  auto* body = new QHBoxLayout;
  body->addWidget(side);
  body->addLayout(right, 1);
  auto* buttons = new QHBoxLayout;
  buttons->addStretch(1);
  buttons->addWidget(BitBtn2);
  buttons->addWidget(BitBtn1);
  buttons->addSpacing(12);
  buttons->addWidget(VTSButton1);
  auto* layout = new QVBoxLayout(this);
  layout->addLayout(body, 1);
  layout->addLayout(buttons);
  for (QLineEdit* e : {Edit1, Edit2, Edit3, Edit4, Edit5, Edit6, Edit8, Edit11, Edit12, EditRlyHost, EditRlyAccount,
                       EditRlyLogin, EditRlyPassword, EditRlyServer, EditRlyConsoleLogin, EditRlyConsolePassword})
    e->setMinimumWidth(220);
}

// The index is the page number because AddPage keeps the two equal.
int Tfm_vts_newcamwizard::Page() const { return Notebook1->currentIndex(); }

int32_t Tfm_vts_newcamwizard::CameraKind() const {
  if (RadioButton4->isChecked()) return nckLocal;
  if (RadioButton5->isChecked()) return nckIpCamera;
  if (RadioButton7->isChecked()) return nckRemote;
  if (RadioButton8->isChecked()) return nckRelay;
  // Stands for RadioButton6 and also for no choice at all. The second case does not get past the
  // first page, where UpdateNext keeps Next disabled until one of the buttons is on.
  return nckCameraServer;
}

bool Tfm_vts_newcamwizard::NextEnabled() const { return BitBtn1->Enabled(); }

void Tfm_vts_newcamwizard::SetNext(bool on) { BitBtn1->SetEnabled(on); }

// Next follows the fields of the page shown, whatever changed.
void Tfm_vts_newcamwizard::UpdateNext() {
  if (!BitBtn1) return;  // still being built
  auto filled = [](const QLineEdit* e) { return !e->text().isEmpty(); };
  switch (Page()) {
    case ncpCameraType:
      SetNext(RadioButton4->isChecked() || RadioButton5->isChecked() || RadioButton6->isChecked() ||
              RadioButton7->isChecked() || RadioButton8->isChecked());
      break;
    case ncpLocal:
      // A list may have a current row that is not selected, and has none after it was cleared, so
      // both are asked.
      SetNext(ListBox1->currentItem() && ListBox1->currentItem()->isSelected());
      break;
    case ncpIpCamera:
      // Only the address is demanded here; the command, user and password may stay empty.
      SetNext(filled(Edit1));
      break;
    case ncpCameraServer:
      SetNext(filled(Edit5));
      break;
    case ncpTest:
      // Stays true after a passed test, so going back from the finish page to this one allows Next
      // without another test.
      SetNext(testPassed_);
      break;
    case ncpRemote:
      // The login is required as well as the address, but an empty password does not block Next.
      // The relay page below treats its two passwords the same way.
      SetNext(filled(Edit8) && filled(Edit11));
      break;
    case ncpRelay:
      SetNext(filled(EditRlyHost) && filled(EditRlyLogin) && filled(EditRlyAccount) && filled(EditRlyServer));
      break;
    default:
      SetNext(true);
      break;
  }
}

void Tfm_vts_newcamwizard::GoTo(int page, bool fromUser) {
  // Taken before the switch, as Page() gives the new page afterwards.
  const int left = Page();
  Notebook1->setCurrentIndex(page);
  PageCaption->setText(Notebook1->currentWidget()->property("caption").toString());
  // Only forward steps are recorded. If Back recorded the page it leaves, a second Back would
  // return to it and the user would swing between two pages.
  if (fromUser) history_.Add(left);
  BitBtn2->SetEnabled(history_.GetCount() > 0);
  // Has to follow the switch of the page, because it looks at the fields of the page now shown.
  UpdateNext();
}

// Chooses the target in three groups: the kind page leads to the data page of the chosen kind, a
// data page leads to the test, and the remaining pages follow the fixed sequence. From the finish
// page it creates the camera instead.
void Tfm_vts_newcamwizard::BitBtn1Click() {
  if (testing_) return;  // the test lets clicks through while it waits
  // Spans the whole click, in which Finish may call FreeWindow on this window and the test
  // processes messages.
  TWindowHandlerGuard guard(this);
  TBusyCursor busy;
  const int page = Page();
  if (page == ncpFinish) {
    // Finish gives the window up, so nothing may follow it here.
    Finish();
    return;
  }
  int target;
  if (page == ncpCameraType) {
    switch (CameraKind()) {
      case nckLocal: {
        // The devices are asked for on each pass, so one plugged in meanwhile appears after Back
        // and Next. Clearing also drops the earlier selection, and Next is disabled on the new
        // page until a device is chosen.
        ListBox1->clear();
        std::vector<std::string> names;
        if (env_.listDevices) {
          names = env_.listDevices();
        } else {
          // The address of a local vector goes along, which works because the message is sent and
          // not posted: the names have to be in it when the call returns.
          SendMessage(core_.Handle(), WM_VCAM_LISTDEVICES, reinterpret_cast<uintptr_t>(&names));
        }
        for (const std::string& n : names) ListBox1->addItem(QStr(n));
        target = ncpLocal;
        break;
      }
      case nckIpCamera:
        if (ComboBox1->currentIndex() < 0) ComboBox1->setCurrentIndex(0);
        target = ncpIpCamera;
        break;
      case nckRemote:
        target = ncpRemote;
        break;
      case nckRelay:
        target = ncpRelay;
        break;
      default:
        target = ncpCameraServer;
        break;
    }
    // Drops the pan and tilt commands of an earlier pick from the list. There must be four
    // entries, even if empty, because BuildDescription reads indexes 0 to 3 for an IP camera.
    ptz_.assign(4, "");
  } else if (page == ncpLocal || page == ncpIpCamera || page == ncpCameraServer || page == ncpRemote ||
             page == ncpRelay) {
    target = ncpTest;
  } else {
    const std::vector<int>& sequence = PageSequence();
    const auto it = std::find(sequence.begin(), sequence.end(), page);
    // From the test this gives the finish page. A page outside the sequence, or its last one,
    // would lead back to the kind page.
    target = it != sequence.end() && it + 1 != sequence.end() ? *(it + 1) : sequence.front();
  }
  // Cleared before GoTo, whose UpdateNext reads it: the success of an earlier test would otherwise
  // enable Next for data not yet tested.
  if (target == ncpTest) testPassed_ = false;
  GoTo(target, true);
  if (target == ncpTest) {
    // Runs after GoTo, so that the test page is the one on display while the check waits.
    RunConnectionTest();
  } else if (target == ncpFinish) {
    // The two follow-up dialogs are offered only for the kinds that are not another installation.
    // The boxes are set on every arrival, so a tick removed before going back is there again the
    // next time.
    const bool cameras = CameraKind() != nckRemote && CameraKind() != nckRelay;
    for (QCheckBox* c : {CheckBox1, CheckBox2}) {
      c->setChecked(cameras);
      c->setEnabled(cameras);
    }
  }
}

void Tfm_vts_newcamwizard::BitBtn2Click() {
  if (testing_ || history_.GetCount() == 0) return;
  // Takes the last page off and shows it. After kind, IP camera and test the history holds 1 and
  // 3; Back from the test shows page 3 and leaves 1. Because GoTo is called with false, the test
  // page is not added.
  const int page = history_.GetItem(history_.GetCount() - 1);
  history_.Delete(history_.GetCount() - 1);
  GoTo(page, false);
}

void Tfm_vts_newcamwizard::BitBtn3Click() { FreeWindow(this); }

void Tfm_vts_newcamwizard::closeEvent(QCloseEvent* e) {
  // The title bar offers no close: only Close and the finish step end the wizard.
  e->ignore();
}

bool Tfm_vts_newcamwizard::eventFilter(QObject* watched, QEvent* event) {
  if (event->type() == QEvent::MouseButtonRelease) {
    // The clock picture is a local of CreateControls with no member to compare with, so it is
    // recognised by its name. It and the label beside it act as one link.
    if (watched->objectName() == "Image17" || watched == Label62) {
      Image17Click();
      return true;
    }
    // A click on the free area of a page: Next follows that page's fields.
    if (qobject_cast<QWidget*>(watched) && watched->parent() == Notebook1) UpdateNext();
  }
  return QWidget::eventFilter(watched, event);
}

// With no row chosen the data is empty and the result is 0.
uint8_t Tfm_vts_newcamwizard::ModelByte() const { return static_cast<uint8_t>(ComboBox1->currentData().toInt()); }

void Tfm_vts_newcamwizard::SelectModelByte(uint8_t modelByte) {
  const int index = ComboBox1->findData(modelByte);
  // A byte that no row carries leaves the present choice as it is.
  if (index >= 0) ComboBox1->setCurrentIndex(index);
}

// The flag separates the two callers: a choice by the user replaces the command, user and
// password, while a pick from the downloaded list passes false to keep the command it has just
// filled in. The address and port are not touched in either case.
void Tfm_vts_newcamwizard::ModelChanged(bool fillDefaults) {
  if (fillDefaults) {
    if (ModelByte() == kFactoryDefaultsModel) {
      // The camera's factory defaults, as the settings give them.
      TVRavUvefig& config = *core_.Config();
      Edit2->setText(QStr(config.ReadString(RK_VTS_CFC, kFactoryCommand)));
      Edit3->setText(QStr(config.ReadString(RK_VTS_CFU, kFactoryUser)));
      // Read plainly just to learn whether a password is stored at all. A stored one is scrambled
      // and has to be read with ReadScrambled; with none, the factory password is used.
      const std::string stored = config.ReadString(RK_VTS_CFP, "");
      Edit4->setText(QStr(stored.empty() ? std::string(kFactoryPassword) : config.ReadScrambled(RK_VTS_CFP)));
    } else {
      // Cleared so that the values of the model chosen before do not stay behind for this one.
      Edit2->clear();
      Edit3->clear();
      Edit4->clear();
    }
  }
  UpdateNext();
}

// Replaces what the user typed for the chosen kind, addresses included, by three asterisks, so
// that an error text quoting it can be reported. With the user name "anna", "anna refused" becomes
// "*** refused".
std::string Tfm_vts_newcamwizard::WithoutCredentials(const std::string& text) const {
  std::string out = text;
  std::vector<std::string> secrets;
  switch (CameraKind()) {
    case nckIpCamera:
      secrets = {StdStr(Edit1->text()), StdStr(Edit3->text()), StdStr(Edit4->text())};
      break;
    case nckCameraServer:
      secrets = {StdStr(Edit5->text()), StdStr(Edit6->text())};
      break;
    case nckRemote:
      secrets = {StdStr(Edit8->text()), StdStr(Edit11->text()), StdStr(Edit12->text())};
      break;
    case nckRelay:
      secrets = {StdStr(EditRlyHost->text()),           StdStr(EditRlyLogin->text()),
                 StdStr(EditRlyPassword->text()),       StdStr(EditRlyAccount->text()),
                 StdStr(EditRlyServer->text()),         StdStr(EditRlyConsoleLogin->text()),
                 StdStr(EditRlyConsolePassword->text())};
      break;
    default:
      break;
  }
  // Longest first, so that a secret inside another leaves nothing of the longer one.
  std::sort(secrets.begin(), secrets.end(),
            [](const std::string& a, const std::string& b) { return a.size() > b.size(); });
  for (const std::string& s : secrets) {
    // Needed for the loop to end: an empty string is found at every position, and each replacement
    // would add three characters while the search moves on by three.
    if (s.empty()) continue;
    // The search goes on behind the inserted asterisks, so a value that itself contains an
    // asterisk is not found again in its own replacement.
    for (size_t pos = out.find(s); pos != std::string::npos; pos = out.find(s, pos + 3))
      out.replace(pos, s.size(), "***");
  }
  return out;
}

void Tfm_vts_newcamwizard::ReportToMaker(const std::string& text) {
  // Nothing is sent unless this setting is on. The callback takes precedence over the log module,
  // and with neither of them the text is dropped.
  if (!core_.Config()->ReadBool("RK_VTS_IM")) return;
  if (env_.sendWebMessage) {
    env_.sendWebMessage(text);
  } else if (Tdm_vcam_log* log = core_.LogModule()) {
    log->SendWebMessage(text);
  }
}

// Runs inside the click on Next and returns when the check is over. It ends in one of three
// states, OK, ERROR or BREAK, and only OK sets testPassed_, which opens the way to the finish
// page.
void Tfm_vts_newcamwizard::RunConnectionTest() {
  Image5->setPixmap(QPixmap::fromImage(StatusPicture(0)));
  Label25->setText(QStr(Text(kTextWait)));
  Label26->clear();
  testPassed_ = false;
  SetNext(false);
  // While this is set, Next and Back ignore clicks. It has to be set before messages are processed
  // below, or a click waiting there could leave the page or start a second test.
  testing_ = true;
  BitBtn2->SetEnabled(false);
  // Lets the waiting picture and text be painted before the check begins.
  ProcessMessages();
  const int32_t kind = CameraKind();
  // Shared by a check that reports failure and one that throws, so both look the same to the user.
  auto showFailure = [this](const std::string& text) {
    Label26->setText(QStr(Text(kTextResultError) + ": " + text));
    Image5->setPixmap(QPixmap::fromImage(StatusPicture(2)));
    Label25->setText(QStr(Text(kTextError)));
  };
  try {
    std::string errorText;
    bool errorFlag = false;
    bool success = false;
    {
      // The block ends the checker's life before the result is shown; the three result variables
      // stand outside it for that reason.
      TConnectionChecker checker(env_.onConnectionChecked, this, env_.checkWaitMs);
      switch (kind) {
        case nckLocal:
          checker.SetLocalDevice(ListBox1->currentItem() ? StdStr(ListBox1->currentItem()->text()) : std::string());
          break;
        case nckIpCamera:
          // The order differs from SetKind1 in BuildDescription: here the port, password and user
          // come before the address and command, there the command and address come first and the
          // port last. The texts are all strings, so the compiler does not notice two swapped
          // ones.
          checker.SetIpCamera(DriverCodeOf(ModelByte()), ModelByte(), SpinEdit1->value(), StdStr(Edit4->text()),
                              StdStr(Edit3->text()), StdStr(Edit1->text()), StdStr(Edit2->text()));
          break;
        case nckRemote:
          checker.SetRwcServer(StdStr(Edit8->text()), StdStr(Edit12->text()), SpinEdit5->value());
          // The login is passed by a call of its own and has to be set before Check.
          checker.SetRwcLogin(StdStr(Edit11->text()));
          break;
        case nckRelay:
          // Here too the order is not that of SetKind4: the two console values come before the
          // relay's own password and login.
          checker.SetRelay(StdStr(EditRlyAccount->text()), StdStr(EditRlyHost->text()),
                           StrToIntDef0(StdStr(EditRlyPort->text())), StdStr(EditRlyConsolePassword->text()),
                           StdStr(EditRlyConsoleLogin->text()), StdStr(EditRlyServer->text()),
                           StdStr(EditRlyPassword->text()), StdStr(EditRlyLogin->text()));
          break;
        default:
          checker.SetCameraServer(StdStr(Edit5->text()), StdStr(Edit6->text()), SpinEdit2->value());
          break;
      }
      success = checker.Check(errorText, errorFlag);
    }
    // Asked before success, so a check that sets the flag counts as broken off whatever it
    // returned. Nothing is reported in this case.
    if (errorFlag) {
      Label26->setText(QStr(Text(kTextResultBreak)));
      Image5->setPixmap(QPixmap::fromImage(StatusPicture(2)));
      Label25->setText(QStr(Text(kTextError)));
    } else if (success) {
      Label26->setText(QStr(Text(kTextResultOk)));
      Image5->setPixmap(QPixmap::fromImage(StatusPicture(1)));
      Label25->setText(QStr(Text(kTextOk)));
      testPassed_ = true;
    } else {
      showFailure(errorText);
      // The user sees the full error text, while the report gets it with the entered values
      // masked. The number in brackets is the camera kind.
      ReportToMaker("Camera setup (" + std::to_string(kind) + "): " + WithoutCredentials(errorText));
    }
  } catch (const std::exception& e) {
    // An exception is only logged, and the wizard stays usable: the user can go back and correct
    // the data.
    core_.LogMsg(std::string("Camera setup: ") + e.what(), claiDebug);
    showFailure(e.what());
  }
  // Cleared on the way out of each outcome above. UpdateNext then enables Next only after a passed
  // test, so after a failure Back leads to the fields and Next from there tests again.
  testing_ = false;
  BitBtn2->SetEnabled(history_.GetCount() > 0);
  UpdateNext();
}

// Collects the entered data anew for the core instead of taking them from the finished test. Only
// the part for the chosen kind is filled in.
std::unique_ptr<TVdsCheckConnectionPacket> Tfm_vts_newcamwizard::BuildDescription() const {
  auto d = std::make_unique<TVdsCheckConnectionPacket>();
  d->Kind = CameraKind();
  switch (d->Kind) {
    case nckLocal:
      d->SetKind0(ListBox1->currentItem() ? StdStr(ListBox1->currentItem()->text()) : std::string());
      break;
    case nckIpCamera:
      d->SetKind1(DriverCodeOf(ModelByte()), ModelByte(), StdStr(Edit2->text()), StdStr(Edit1->text()),
                  StdStr(Edit3->text()), StdStr(Edit4->text()), SpinEdit1->value());
      // The order is left, right, down, up, as Image17Click stores them. They are four empty
      // strings when no entry was picked from the list.
      d->SetExtra(ptz_[0], ptz_[1], ptz_[2], ptz_[3]);
      break;
    case nckRemote:
      // The login and password go with the address: the service answers nobody without them.
      d->SetKind3(StdStr(Edit8->text()), StdStr(Edit11->text()), StdStr(Edit12->text()), SpinEdit5->value());
      break;
    case nckRelay:
      d->SetKind4(StdStr(EditRlyAccount->text()), StdStr(EditRlyHost->text()), StdStr(EditRlyLogin->text()),
                  StdStr(EditRlyPassword->text()), StdStr(EditRlyServer->text()), StdStr(EditRlyConsoleLogin->text()),
                  StdStr(EditRlyConsolePassword->text()), StrToIntDef0(StdStr(EditRlyPort->text())));
      break;
    default:
      d->SetKind2(StdStr(Edit5->text()), StdStr(Edit6->text()), SpinEdit2->value());
      break;
  }
  return d;
}

void Tfm_vts_newcamwizard::RecordOnMotionWhenTicked(TCommonCamera& camera) {
  // "Record only on motion" in the options of a new camera is the user asking for its
  // records on motion: the tick alone only says how to record, and a new camera records
  // nothing. Recording on motion needs a detector (without one the camera would record
  // all the time): a new camera gets one with the default settings, which the motion
  // dialog that follows adjusts.
  TVideoSourceManager* sources = core_.SourceManager();
  if (!sources) return;
  const int32_t uix = camera.GetUix();
  TCameraStatusRec status;
  sources->CameraInfoByUniix(uix, status);
  // Leaves the camera alone when it is no longer known, when the option was not ticked, or when it
  // records already.
  if (!status.Valid || !status.RecordOnMotion || status.Recording) return;
  // A detector the camera already has is kept with its settings.
  if (!camera.GetMotionDetector()) camera.CreateMotionDetector(TMotionDetector::kGridMode);
  sources->CameraActionByUix(uix, kCameraRecordOnMotion);
}

void Tfm_vts_newcamwizard::Finish() {
  created_ = core_.CreateSourceFromDescription(BuildDescription());
  // Null when the core made no source; the wizard then ends without any of the steps below.
  if (TVideoSourcePtr source = created_) {
    source->Start();
    // Both dialogs need a first camera: with a count of 0 there would be nothing to ask for its
    // uix. They are callbacks and may be absent, in which case the step is skipped.
    if (CheckBox2->isChecked() && source->GetCameraCount() > 0 && env_.editCameraOptions) {
      const int32_t uix = source->GetCamera(0)->GetUix();
      if (env_.editCameraOptions(uix)) {
        RecordOnMotionWhenTicked(*source->GetCamera(0));
        // Sent only after the options were confirmed and the recording was set up, so whoever is
        // told of the change finds the new state.
        if (env_.onCameraChanged) env_.onCameraChanged(source.get(), 2, static_cast<uint32_t>(uix));
      }
    }
    // Has to stay behind the options, which may have created the detector that is adjusted here.
    if (CheckBox1->isChecked() && source->GetCameraCount() > 0 && env_.openMotionSensitivity) {
      env_.openMotionSensitivity(source->GetCamera(0)->GetUix());
    }
    // Saving is asked for last, after the confirmed options have been applied to the camera.
    if (TVideoSourceManager* sources = core_.SourceManager()) sources->NotifySaveState(source.get(), 0);
  }
  FreeWindow(this);
}

// Downloads the list of known cameras, lets the user pick one and fills the IP page from it. Only
// the command, the model and the pan and tilt commands are taken over; the address and login
// remain for the user to enter.
void Tfm_vts_newcamwizard::Image17Click() {
  {
    TLockGuard guard(downloadLock_);
    // A second click can arrive while the first is still running, because OnStatus processes
    // messages during the download. The lock covers just the flag and is not held during the
    // download.
    if (downloading_) return;
    downloading_ = true;
  }
  struct Done {
    Tfm_vts_newcamwizard* self;
    // Resets the flag on every way out, also after a failed download or an empty reply; otherwise
    // the link would stay dead until the wizard is opened again.
    ~Done() {
      TLockGuard guard(self->downloadLock_);
      self->downloading_ = false;
    }
  } done{this};
  TWindowHandlerGuard handler(this);
  TMemoryStream stream;
  const std::string address = core_.Config()->ReadString(RK_VTS_CSA, kDefaultCamSetupAddress);
  try {
    const std::string url = JoinUrlPath(address, kCamSetupPath);
    // The address comes from the settings and may be written in capitals, so the scheme is
    // compared in lower case. Encryption is attached only for https.
    if (LowerCaseAscii(url).rfind("https:", 0) == 0) KelCoreHttp1->SetIntercept(std::make_shared<TKelSSLIntercept>());
    KelCoreHttp1->Get(url, stream);
    KelCoreHttp1->Disconnect();
  } catch (const std::exception& e) {
    // Disconnected on failure too, before the message box waits for the user, so that the next
    // attempt starts with a new connection.
    KelCoreHttp1->Disconnect();
    ShowProgramMessage(Text(kTextDownloadError) + e.what(), this);
    return;
  }
  if (stream.GetSize() == 0) return;
  // The length is passed because the bytes in the stream have no closing zero.
  const std::string text(reinterpret_cast<const char*>(stream.Memory()), static_cast<size_t>(stream.GetSize()));
  Tfm_vts_selectcamcfg dialog(
      ParseCamSetupList(text, [this](const std::string& line) { core_.LogMsg(line, claiWarning); }), this);
  dialog.exec();
  // Refers into the dialog, which therefore has to live until the last use below.
  const TCamSetupLine& chosen = dialog.Selected();
  // An empty command stands for no choice, and the fields stay as they were.
  if (chosen.Command.empty()) return;
  Edit2->setText(QStr(chosen.Command));
  ptz_ = {chosen.PanLeft, chosen.PanRight, chosen.TiltDown, chosen.TiltUp};
  // Only the exact text "JPG" selects model 6; any other format gives model 3. Both use driver 2,
  // the one that is given its HTTP command.
  SelectModelByte(chosen.Format == "JPG" ? kJpgModel : kMjpegModel);
  // False, or the command filled in above would be cleared again.
  ModelChanged(false);
  // Holds only values from the downloaded list, none that the user typed, so nothing has to be
  // masked here.
  ReportToMaker("Camera command: " + chosen.Command + ", " + chosen.Format + ", " + chosen.Model + ", " + chosen.Maker);
}

}  // namespace vistrel

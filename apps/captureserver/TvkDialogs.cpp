/*
 * Builds the camera server's modal dialogs in code and carries values between them, the stored
 * options and the capture devices. The options window is the centre: a chosen device is opened and
 * made current in the device manager, its formats and inputs are read back into the lists, and
 * confirming writes one full set of option values. Its device buttons take a round trip, through
 * the manager to the presenter that the window installed, which then runs the stream, picture or
 * input dialog. The login window is tracked by one file-level pointer, and the manager holds a
 * callback into the options window, so the destructors of both must undo what their constructors
 * registered.
 */
#include "apps/captureserver/TvkDialogs.h"

#include <QCheckBox>
#include <QComboBox>
#include <QGridLayout>
#include <QHBoxLayout>
#include <QKeyEvent>
#include <QLabel>
#include <QLineEdit>
#include <QListWidget>
#include <QPushButton>
#include <QSlider>
#include <QSpinBox>
#include <QStyle>
#include <QToolButton>
#include <QVBoxLayout>
#include <cmath>
#include <cstdio>
#include <cstring>

#include "apps/captureserver/TvkFmMain.h"
#include "apps/captureserver/TvkTexts.h"
#include "core/base/QvLang.h"
#include "core/capture/VideoDeviceManager.h"
#include "core/platform/Errors.h"
#include "core/platform/Folders.h"
#include "ui/BusyCursor.h"
#include "ui/FormLanguage.h"
#include "ui/ProgramMessage.h"

namespace vistrel {

namespace {

// Set as the last step of the login's constructor and cleared by its destructor. It has no lock,
// so it belongs to the window thread, like the dialog it points to.
Tfm_tvkcon_login* g_login = nullptr;

// The mask has one bit for each dialog kind, the kind's value being the bit number. With kind 2
// the test is against 1 << 2 = 4, so a mask of 5 (bits 0 and 2) offers it and a mask of 2 does
// not. A mask of 0 offers nothing.
bool Offers(uint16_t dialogs, TDeviceDialogKind kind) { return (dialogs & (1u << kind)) != 0; }

// The parent owns the button. The caption is read as UTF-8, and the caller connects the click
// itself.
QToolButton* TextToolButton(QWidget* parent, const char* name, const char* caption, QStyle::StandardPixmap icon) {
  auto* b = new QToolButton(parent);
  b->setObjectName(name);
  b->setText(QString::fromUtf8(caption));
  b->setIcon(parent->style()->standardIcon(icon));
  b->setToolButtonStyle(Qt::ToolButtonTextBesideIcon);
  b->setMinimumWidth(96);
  return b;
}

// A dialog that is a list to choose from: the list, then "&Potvrdit" (BitBtn1) and
// "&Zrušit" (BitBtn2); a double click confirms as the button does.
void LayOutChoiceList(QDialog& dialog, QListWidget* list) {
  auto* ok = new QPushButton("&Potvrdit", &dialog);
  ok->setObjectName("BitBtn1");
  auto* cancel = new QPushButton("&Zrušit", &dialog);
  cancel->setObjectName("BitBtn2");
  auto* row = new QHBoxLayout;
  row->addStretch(1);
  row->addWidget(ok);
  row->addWidget(cancel);
  // Given the dialog as its parent, this layout becomes the dialog's own. A widget takes only one
  // layout, so callers must not set one before calling here.
  auto* column = new QVBoxLayout(&dialog);
  column->addWidget(list);
  column->addLayout(row);
  QObject::connect(ok, &QPushButton::clicked, &dialog, &QDialog::accept);
  QObject::connect(cancel, &QPushButton::clicked, &dialog, &QDialog::reject);
  // The press that begins a double click has already made the row current, so code reading the
  // current item after the dialog closes gets the row that was clicked.
  QObject::connect(list, &QListWidget::itemDoubleClicked, &dialog, &QDialog::accept);
}

}  // namespace

// ---- Login --------------------------------------------------------------------------

Tfm_tvkcon_login::Tfm_tvkcon_login(const std::string& caption, const std::string& prompt, QWidget* parent)
    : QDialog(parent) {
  setObjectName("fm_tvkcon_login");
  setWindowTitle(QStr(caption));
  // The prompt comes without its colon; the colon is added here.
  Label1 = new QLabel(QStr(prompt + ":"), this);
  Label1->setObjectName("Label1");
  Edit1 = new QLineEdit(this);
  Edit1->setObjectName("Edit1");
  Edit1->setEchoMode(QLineEdit::Password);
  Edit1->setMinimumWidth(200);
  ToolButton1 = TextToolButton(this, "ToolButton1", "Potvrdit", QStyle::SP_DialogOkButton);
  ToolButton2 = TextToolButton(this, "ToolButton2", "Zrušit", QStyle::SP_DialogCancelButton);
  auto* row = new QHBoxLayout;
  row->addStretch(1);
  row->addWidget(ToolButton1);
  row->addWidget(ToolButton2);
  auto* column = new QVBoxLayout(this);
  column->setContentsMargins(12, 12, 12, 12);
  column->addWidget(Label1);
  column->addWidget(Edit1);
  column->addSpacing(6);
  column->addLayout(row);
  // Both buttons go through Finish, so confirmed_ follows the dialog's result. Closing the window
  // from its frame skips Finish and leaves confirmed_ false, which counts as a refusal.
  connect(ToolButton1, &QToolButton::clicked, this, [this] { Finish(true); });
  connect(ToolButton2, &QToolButton::clicked, this, [this] { Finish(false); });
  language_ = std::make_unique<TQtFormLanguage>(this, "lg_tvkcon_login", tvkcon_fm_login_lgd());
  language_->Translate();
  setWindowTitle(QStr(caption));  // the caller's caption, not the table's
  // Registered only once nothing more can fail: if construction threw earlier, the destructor
  // would not run and the pointer would be left behind.
  g_login = this;
}

Tfm_tvkcon_login::~Tfm_tvkcon_login() {
  // The comparison keeps the destruction of one login from unregistering another that is
  // registered at the time.
  if (g_login == this) g_login = nullptr;
}

Tfm_tvkcon_login* Tfm_tvkcon_login::Current() { return g_login; }

// The text is taken as typed, without trimming. It can still be read after exec() returns, as long
// as the dialog object exists.
std::string Tfm_tvkcon_login::Typed() const { return StdStr(Edit1->text()); }

// The flag is set before accept() or reject(), because those end exec() and the caller reads
// Confirmed() right after it.
void Tfm_tvkcon_login::Finish(bool confirmed) {
  confirmed_ = confirmed;
  if (confirmed) {
    accept();
  } else {
    reject();
  }
}

void Tfm_tvkcon_login::keyPressEvent(QKeyEvent* event) {
  // Enter on the numeric keypad arrives with KeypadModifier set, so testing for no modifier alone
  // would miss it. Combinations with Ctrl, Alt or Shift are left to QDialog.
  if (event->modifiers() == Qt::NoModifier || event->modifiers() == Qt::KeypadModifier) {
    if (event->key() == Qt::Key_Return || event->key() == Qt::Key_Enter) return Finish(true);
    if (event->key() == Qt::Key_Escape) return Finish(false);
  }
  QDialog::keyPressEvent(event);
}

// False covers three cases the caller cannot tell apart: another login is open, the user
// cancelled, or the text differs. There is one try per call, since a wrong entry also closes the
// dialog, and the comparison is exact, case included. An empty password would match an empty
// confirmed entry; the main window's AskPassword settles that case before it calls here.
bool ShowTvkLogin(const std::string& caption, const std::string& prompt, const std::string& password, QWidget* parent) {
  if (Tfm_tvkcon_login::Current()) return false;
  Tfm_tvkcon_login dialog(caption, prompt, parent);
  dialog.exec();
  return dialog.Confirmed() && dialog.Typed() == password;
}

// ---- Language -----------------------------------------------------------------------

Tfm_tvk_selectlanguage::Tfm_tvk_selectlanguage(int32_t language, QWidget* parent) : QDialog(parent) {
  setObjectName("fm_tvk_selectlanguage");
  setWindowTitle("Jazyk/Language");
  ListBox1 = new QListWidget(this);
  ListBox1->setObjectName("ListBox1");
  ListBox1->setIconSize(QSize(24, 16));
  // The language identifier travels in the item's user data, so Chosen does not depend on the
  // order of the rows or on the names shown.
  for (TQvLangType type : {qvlCzech, qvlEnglish}) {
    auto* item = new QListWidgetItem(QStr(LangTypeDisplayName(type)), ListBox1);
    item->setData(Qt::UserRole, static_cast<int>(type));
    if (type == language) ListBox1->setCurrentItem(item);
  }
  // An identifier that is neither of the two languages leaves no row current. The first row,
  // Czech, is then taken, so that confirming at once still gives a listed language.
  if (!ListBox1->currentItem()) ListBox1->setCurrentRow(0);
  LayOutChoiceList(*this, ListBox1);
  language_ = std::make_unique<TQtFormLanguage>(this, "lg_tvk_selectlanguage", tvk_fm_selectlanguage_lgd());
  language_->Translate();
  resize(260, 180);
}

// Defined here and not in the header, because the header only forward-declares TQtFormLanguage and
// unique_ptr needs the full type to delete it.
Tfm_tvk_selectlanguage::~Tfm_tvk_selectlanguage() = default;

// Returns 0 when no row is current. The constructor makes one current, so a confirmed dialog
// normally returns one of the listed identifiers.
int32_t Tfm_tvk_selectlanguage::Chosen() const {
  const QListWidgetItem* item = ListBox1->currentItem();
  return item ? item->data(Qt::UserRole).toInt() : 0;
}

// The parameter works both ways: on entry it picks the preselected row, and it is written only on
// confirmation. After a cancel the caller's value is unchanged.
bool SelectTvkLanguage(int32_t& language, QWidget* parent) {
  Tfm_tvk_selectlanguage dialog(language, parent);
  if (dialog.exec() != QDialog::Accepted) return false;
  language = dialog.Chosen();
  return true;
}

// ---- Events -------------------------------------------------------------------------

Tfm_tvksrv_events::Tfm_tvksrv_events(const std::vector<std::string>& lines, QWidget* parent) : QDialog(parent) {
  setObjectName("fm_tvksrv_events");
  setWindowTitle(QString::fromUtf8("Výpis událostí"));
  ToolButton1 = TextToolButton(this, "ToolButton1", "Uzavřít", QStyle::SP_DialogCloseButton);
  ToolButton2 = TextToolButton(this, "ToolButton2", "Zobrazit zprávu", QStyle::SP_MessageBoxInformation);
  ToolButton1->setToolButtonStyle(Qt::ToolButtonIconOnly);
  ToolButton2->setToolButtonStyle(Qt::ToolButtonIconOnly);
  ToolButton1->setMinimumWidth(0);
  ToolButton2->setMinimumWidth(0);
  // There is nothing to show until a row is selected; the selection handler below switches the
  // button on and off.
  ToolButton2->setVisible(false);
  ListBox1 = new QListWidget(this);
  ListBox1->setObjectName("ListBox1");
  // The lines are copied into the list when the window is built, so events that arrive while it is
  // open do not appear in it.
  for (const auto& line : lines) ListBox1->addItem(QStr(line));
  auto* bar = new QHBoxLayout;
  bar->addWidget(ToolButton1);
  bar->addWidget(ToolButton2);
  bar->addStretch(1);
  auto* column = new QVBoxLayout(this);
  column->addLayout(bar);
  column->addWidget(ListBox1, 1);
  connect(ToolButton1, &QToolButton::clicked, this, &QDialog::accept);
  connect(ToolButton2, &QToolButton::clicked, this, [this] { ShowSelected(); });
  connect(ListBox1, &QListWidget::itemDoubleClicked, this, [this] { ShowSelected(); });
  connect(ListBox1, &QListWidget::itemSelectionChanged, this, [this] {
    // Both tests are needed, because a list can have a current row that is not selected, for
    // example after the selection was cleared.
    ToolButton2->setVisible(ListBox1->currentItem() != nullptr && ListBox1->currentItem()->isSelected());
  });
  language_ = std::make_unique<TQtFormLanguage>(this, "lg_tvksrv_events", tvksrv_fm_events_lgd());
  language_->Translate();
  resize(560, 360);
}

Tfm_tvksrv_events::~Tfm_tvksrv_events() = default;

void Tfm_tvksrv_events::ShowSelected() {
  // With an empty list there is no current item and nothing happens. On a double click the clicked
  // row is already the current one.
  if (QListWidgetItem* item = ListBox1->currentItem()) ShowProgramMessage(StdStr(item->text()), this);
}

void ShowTvkEvents(const std::vector<std::string>& lines, QWidget* parent) {
  Tfm_tvksrv_events dialog(lines, parent);
  dialog.exec();
}

// ---- Options ------------------------------------------------------------------------

Tfm_tvksrv_options::Tfm_tvksrv_options(TTvkOptions& options, TVideoDeviceManager* manager, std::string programPath,
                                       QWidget* parent)
    : QDialog(parent), options_(options), manager_(manager), programPath_(std::move(programPath)) {
  setObjectName("fm_tvksrv_options");
  setWindowTitle("Tarvik Server");
  auto label = [this](const char* name, const char* text) {
    auto* l = new QLabel(QString::fromUtf8(text), this);
    l->setObjectName(name);
    return l;
  };
  auto button = [this](const char* name, const char* text) {
    auto* b = new QPushButton(QString::fromUtf8(text), this);
    b->setObjectName(name);
    // In a dialog, push buttons are auto-default, so Enter in the port or password field would
    // press one of them. With this off, Enter there neither saves nor closes the window.
    b->setAutoDefault(false);
    return b;
  };
  ListBox1 = new QListWidget(this);
  ListBox1->setObjectName("ListBox1");
  ListBox1->setMinimumHeight(90);
  ComboBox2 = new QComboBox(this);
  ComboBox2->setObjectName("ComboBox2");
  ComboBox3 = new QComboBox(this);
  ComboBox3->setObjectName("ComboBox3");
  ComboBox3->setEnabled(false);  // shown only
  SpeedButton1 = button("SpeedButton1", "Nastavení streamu");
  SpeedButton2 = button("SpeedButton2", "Nastavení obrazu");
  SpeedButton3 = button("SpeedButton3", "Vstupy");
  ComboBox1 = new QComboBox(this);
  ComboBox1->setObjectName("ComboBox1");
  ComboBox1->setProperty("qvKind", static_cast<int>(TQvControlKind::Other));
  // The position in this list is what is stored as IntervalIndex and later turned into
  // milliseconds by TvkIntervalMs. Reordering the items would change the meaning of options
  // already saved.
  for (const auto& item : TvkIntervalItems()) ComboBox1->addItem(QStr(item));
  SpinEdit1 = new QSpinBox(this);
  SpinEdit1->setObjectName("SpinEdit1");
  // The range is that of usable TCP ports and fits the uint16_t the server takes at its start. The
  // box clamps what it is given: 70000 becomes 65535 and 0 becomes 1.
  SpinEdit1->setRange(1, 65535);
  CheckBox1 = new QCheckBox(this);
  CheckBox1->setObjectName("CheckBox1");
  CheckBox2 = new QCheckBox(this);
  CheckBox2->setObjectName("CheckBox2");
  Edit1 = new QLineEdit(this);
  Edit1->setObjectName("Edit1");
  Edit1->setEchoMode(QLineEdit::Password);
  BitBtn1 = button("BitBtn1", "&Potvrdit");
  BitBtn2 = button("BitBtn2", "&Zrušit");
  BitBtn3 = button("BitBtn3", "Jazyk/Language...");

  auto* grid = new QGridLayout(this);
  grid->setContentsMargins(12, 12, 12, 12);
  grid->setHorizontalSpacing(10);
  grid->setVerticalSpacing(6);
  // The row counter is raised by the last cell placed in a row. Label2 takes row 0 and ListBox1
  // row 1; Label4 uses row 2 without raising it, so ComboBox2 lands beside it, and its r++ moves
  // on to row 3.
  int r = 0;
  grid->addWidget(label("Label2", "Seznam dostupných zařízení:"), r++, 0, 1, 3);
  grid->addWidget(ListBox1, r++, 0, 1, 3);
  grid->addWidget(label("Label4", "Velikost obrázku:"), r, 0);
  grid->addWidget(ComboBox2, r++, 1, 1, 2);
  auto* inputs = label("Label6", "Vstup:");
  grid->addWidget(inputs, r, 0);
  grid->addWidget(ComboBox3, r++, 1, 1, 2);
  auto* deviceRow = new QHBoxLayout;
  deviceRow->addWidget(SpeedButton1);
  deviceRow->addWidget(SpeedButton2);
  deviceRow->addWidget(SpeedButton3);
  deviceRow->addStretch(1);
  grid->addLayout(deviceRow, r++, 0, 1, 3);
  grid->addWidget(label("Label1", "Interval pro obnovení obrázku:"), r, 0);
  grid->addWidget(ComboBox1, r++, 1, 1, 2);
  grid->addWidget(label("Label3", "Port:"), r, 0);
  grid->addWidget(SpinEdit1, r++, 1);
  grid->addWidget(label("Label5", "Přihlašovací heslo:"), r, 0);
  grid->addWidget(Edit1, r++, 1, 1, 2);
  LabelPassword = label("LabelPassword", "");
  LabelPassword->setWordWrap(true);
  LabelPassword->setStyleSheet("color: #b00000;");
  grid->addWidget(LabelPassword, r++, 1, 1, 2);
  grid->addWidget(CheckBox1, r++, 0, 1, 3);
  grid->addWidget(CheckBox2, r++, 0, 1, 3);
  auto* buttons = new QHBoxLayout;
  buttons->addWidget(BitBtn3);
  buttons->addStretch(1);
  buttons->addWidget(BitBtn1);
  buttons->addWidget(BitBtn2);
  grid->addLayout(buttons, r++, 0, 1, 3);
  grid->setColumnStretch(1, 1);

  // Setting the current item from code sends no itemClicked. LoadOptions therefore calls
  // DeviceChosen itself, and the stored device is opened once and not twice.
  connect(ListBox1, &QListWidget::itemClicked, this, [this] { DeviceChosen(); });
  // Only the user's choice applies a format, not the list being filled.
  connect(ComboBox2, &QComboBox::activated, this, [this] { FormatChosen(); });
  connect(SpeedButton1, &QPushButton::clicked, this, [this] { ShowDeviceDialog(ddkStream); });
  connect(SpeedButton2, &QPushButton::clicked, this, [this] { ShowDeviceDialog(ddkPicture); });
  connect(SpeedButton3, &QPushButton::clicked, this, [this] { ShowDeviceDialog(ddkCrossbar); });
  // Without a manager the window still edits the remaining options; the device list just stays
  // empty. The presenter captures this window, so it must be taken back before the window goes.
  if (manager_) {
    manager_->SetDialogPresenter([this](TVideoDevice& device, int kind) { PresentDeviceDialog(device, kind); });
  }
  // When SaveOptions throws, accept() is not reached: the message is shown and the window stays
  // open with what the user entered.
  connect(BitBtn1, &QPushButton::clicked, this, [this] {
    try {
      SaveOptions();
      accept();
    } catch (const std::exception& e) {
      ShowProgramMessage(e.what(), this);
    }
  });
  connect(BitBtn2, &QPushButton::clicked, this, [this] {
    // The widgets return to the stored values before closing. If the stored device is listed, this
    // also runs DeviceChosen and makes it current again in place of one that was only tried.
    LoadOptions();
    reject();
  });
  connect(BitBtn3, &QPushButton::clicked, this, [this] { ChooseLanguage(); });

  language_ = std::make_unique<TQtFormLanguage>(this, "lg_tvksrv_options", tvksrv_fm_options_lgd());
  language_->Translate();
  // Comes last because it may open the stored device, which fills the lists, sets the buttons and
  // can show a message, so all the widgets must exist by now.
  LoadOptions();
  setMinimumWidth(440);
}

Tfm_tvksrv_options::~Tfm_tvksrv_options() {
  // The manager outlives this window, and its presenter would otherwise keep calling into a
  // destroyed object.
  if (manager_) manager_->SetDialogPresenter(nullptr);
}

// Gives the selected row's text, which is the device name the manager knows it by. An empty string
// means no device, and the callers test for it before they turn to the manager.
std::string Tfm_tvksrv_options::SelectedDevice() const {
  // Only a row the user selected: the list makes its first row current on its own
  // when it gets the focus.
  const QListWidgetItem* item = ListBox1->currentItem();
  return item && item->isSelected() ? StdStr(item->text()) : std::string();
}

void Tfm_tvksrv_options::LoadOptions() {
  const TTvkOptionValues v = options_.Load();
  ListBox1->clear();
  if (manager_) {
    for (const auto& name : manager_->GetDeviceNames()) ListBox1->addItem(QStr(name));
  }
  ComboBox1->setCurrentIndex(v.IntervalIndex);
  SpinEdit1->setValue(v.Port);
  CheckBox1->setChecked(v.AutoScan);
  // The box shows whether the autostart entry is found for this program path, not the AutoStart
  // value that was just loaded.
  CheckBox2->setChecked(TTvkOptions::IsAutostart(programPath_));
  hasLanguage_ = v.HasLanguage;
  languageChoice_ = v.Language;
  // MatchFixedString compares the whole text but ignores case, so a stored "USB Camera" also finds
  // a device listed as "usb camera".
  const auto found = ListBox1->findItems(QStr(v.DeviceName), Qt::MatchFixedString);
  if (!v.DeviceName.empty() && !found.isEmpty()) {
    ListBox1->setCurrentItem(found.front());
    // Must run before the stored format is looked up, because it refills ComboBox2 with the
    // formats of this device.
    DeviceChosen();
    const int index = ComboBox2->findText(QStr(v.VideoFormat));
    // This only selects the entry. setCurrentIndex does not emit activated, so no format is sent
    // to the device here. A stored format the device does not list leaves the selection as
    // DeviceChosen made it.
    if (index >= 0) ComboBox2->setCurrentIndex(index);
  } else {
    // The stored device is absent or was never chosen: nothing is selected, and the details and
    // buttons that depend on a device are emptied and disabled.
    ListBox1->setCurrentItem(nullptr);
    ComboBox2->clear();
    ComboBox3->clear();
    SpeedButton1->setEnabled(false);
    SpeedButton2->setEnabled(false);
    SpeedButton3->setEnabled(false);
  }
  Edit1->setText(QStr(v.Password));
  // SaveOptions asks this flag whether the user typed a password, so text put in by the program
  // must not count as modified.
  Edit1->setModified(false);
  // A stored password that cannot be read is said so, not shown as none.
  LabelPassword->setVisible(v.PasswordUnreadable);
}

void Tfm_tvksrv_options::SaveOptions() {
  // Starts from the stored values and overwrites only what this window edits. Save writes the
  // whole set, so values with no field here, such as the report address, would otherwise be lost.
  TTvkOptionValues v = options_.Load();
  v.IntervalIndex = ComboBox1->currentIndex();
  v.Port = SpinEdit1->value();
  v.AutoScan = CheckBox1->isChecked();
  v.AutoStart = CheckBox2->isChecked();
  const std::string device = SelectedDevice();
  // With no row selected the stored name is kept, so saving while the camera is unplugged does not
  // forget it.
  if (!device.empty()) v.DeviceName = device;
  v.HasLanguage = hasLanguage_;
  v.Language = languageChoice_;
  v.VideoFormat = StdStr(ComboBox2->currentText());
  // Runs before Save, so an exception from the device leaves the stored options as they were and
  // the window open.
  ApplyFormat();
  // An unreadable password stays stored (and every client refused) until one is typed.
  if (!v.PasswordUnreadable || Edit1->isModified()) {
    // Reached when the old password was readable or the field was edited. Typing something and
    // erasing it counts as an edit, so an unreadable password can also be replaced by an empty
    // one.
    v.Password = StdStr(Edit1->text());
    v.PasswordUnreadable = false;
  }
  options_.Save(v);
  // The autostart entry is written after the options. If this step fails, the options are already
  // stored and the window stays open with the message.
  TTvkOptions::SetAutostart(v.AutoStart, programPath_);
}

// Runs for a clicked row and for the stored device in LoadOptions. Errors are shown here and not
// passed on, so LoadOptions continues with its remaining fields even when the device does not
// open.
void Tfm_tvksrv_options::DeviceChosen() {
  const std::string device = SelectedDevice();
  if (!manager_ || device.empty()) return;
  TBusyCursor busy;
  // Stays 0 if anything below throws before the capabilities are read, and the three buttons are
  // then disabled.
  uint16_t dialogs = 0;
  try {
    // A negative index means the device is not open yet. The others are closed before it is
    // opened; a device that is already open skips both steps.
    if (manager_->FindDevice(device) < 0) {
      manager_->CloseAllDevices();
      manager_->OpenDevice(device);
    }
    // Made current even when it was open already: a stop of serving left no device
    // selected, and a format chosen now must reach this device.
    manager_->ActivateDevice(device);
    manager_->ReopenCurrentDevice();
    dialogs = manager_->GetDialogCaps(device);
    RefreshDeviceDetails();
  } catch (const std::exception& e) {
    ShowProgramMessage(e.what(), this);
  }
  // Placed after the catch so the buttons are set on success and on failure alike, and never keep
  // the state of the device chosen before.
  SpeedButton1->setEnabled(Offers(dialogs, ddkStream));
  SpeedButton2->setEnabled(Offers(dialogs, ddkPicture));
  SpeedButton3->setEnabled(Offers(dialogs, ddkCrossbar));
}

// Expects the selected device to be open in the manager, which DeviceChosen sees to. Both lists
// are cleared before the early return, so no entries of a former device remain.
void Tfm_tvksrv_options::RefreshDeviceDetails() {
  const std::string device = SelectedDevice();
  ComboBox2->clear();
  ComboBox3->clear();
  if (!manager_ || device.empty()) return;
  for (const auto& format : manager_->GetDeviceFormats(device)) ComboBox2->addItem(QStr(format));
  TVideoDevice* opened = manager_->GetDeviceByName(device);
  TCaptureFormat current;
  // The current format is found by its text, so the entries and CaptureFormatText must spell a
  // format the same way. Selecting it from code does not trigger FormatChosen, so there is no
  // loop.
  if (opened->GetCurrentFormat(current)) {
    const int index = ComboBox2->findText(QStr(CaptureFormatText(current)));
    if (index >= 0) ComboBox2->setCurrentIndex(index);
  }
  std::vector<TCaptureInput> inputs;
  manager_->GetCrossbarInputs(device, inputs);
  for (const TCaptureInput& input : inputs) ComboBox3->addItem(QStr(input.Name), input.ConnectorType);
  const int input = opened->Device().GetInput();
  // The inputs are added in the device's order, so the input number is also the row. A number
  // outside the list, such as -1, is ignored and the combo stays on its first entry.
  if (input >= 0 && input < ComboBox3->count()) ComboBox3->setCurrentIndex(input);
}

// The shown text is turned into the device's format index, which the manager then sets on its
// current device. The selected device must therefore also be the current one, as DeviceChosen
// leaves it. False covers no device, no entry, an unknown text and a refusal.
bool Tfm_tvksrv_options::ApplyFormat() {
  const std::string device = SelectedDevice();
  if (!manager_ || device.empty() || ComboBox2->currentIndex() < 0) return false;
  const int index = manager_->GetDeviceByName(device)->IndexOfFormat(StdStr(ComboBox2->currentText()));
  return index >= 0 && manager_->SetFormatIndex(index);
}

void Tfm_tvksrv_options::FormatChosen() {
  TBusyCursor busy;
  try {
    // A refused format goes to the event list; the list shows what the device has now.
    if (!ApplyFormat()) RefreshDeviceDetails();
  } catch (const std::exception& e) {
    ShowProgramMessage(e.what(), this);
  }
}

// The manager answers this call through the presenter set in the constructor, so control comes
// back into PresentDeviceDialog of this same window.
void Tfm_tvksrv_options::ShowDeviceDialog(int kind) {
  const std::string device = SelectedDevice();
  if (!manager_ || device.empty()) return;
  try {
    manager_->ShowDeviceDialog(device, kind);
    // The dialog may have changed the format or the input, so both lists are read from the device
    // again.
    RefreshDeviceDetails();
  } catch (const std::exception& e) {
    ShowProgramMessage(e.what(), this);
  }
}

// The stream and input dialogs only pick a row, so their choice is applied after acceptance, while
// the dialog object still exists. The picture dialog writes each value as it is moved, so its
// result does not matter.
void Tfm_tvksrv_options::PresentDeviceDialog(TVideoDevice& device, int kind) {
  std::string error;
  switch (kind) {
    case ddkStream: {
      Tfm_tvk_stream dialog(device, this);
      if (dialog.exec() == QDialog::Accepted && !dialog.Apply(error)) ShowProgramMessage(error, this);
      return;
    }
    case ddkPicture: {
      Tfm_tvk_picture dialog(device, this);
      dialog.exec();
      return;
    }
    case ddkCrossbar: {
      Tfm_tvk_inputs dialog(device, this);
      if (dialog.exec() == QDialog::Accepted && !dialog.Apply(error)) ShowProgramMessage(error, this);
      return;
    }
    default:
      return;  // the backends offer no other kind
  }
}

void Tfm_tvksrv_options::ChooseLanguage() {
  // Works on a copy, so a cancelled choice leaves the member that SaveOptions stores unchanged.
  int32_t language = languageChoice_;
  if (!SelectTvkLanguage(language, this)) return;
  languageChoice_ = language;
  hasLanguage_ = true;
  // The running program switches language at once, while the stored choice waits for SaveOptions.
  LangManager().SetLanguage(static_cast<TQvLangType>(language));
}

// Returns nothing to the caller: saved values reach the main window when StartServing loads the
// options again.
void ShowTvkOptions(Tfm_tvksrv_main& main) {
  Tfm_tvksrv_options dialog(main.Options(), main.DeviceManager(), ProgramPath(), &main);
  dialog.exec();
}

// ---- Stream -------------------------------------------------------------------------

Tfm_tvk_stream::Tfm_tvk_stream(TVideoDevice& device, QWidget* parent) : QDialog(parent), device_(device) {
  setObjectName("fm_tvk_stream");
  setWindowTitle(QStr(device_.GetName()));
  ListBox1 = new QListWidget(this);
  ListBox1->setObjectName("ListBox1");
  TCaptureFormat current;
  const bool haveCurrent = device_.GetCurrentFormat(current);
  TCaptureFormat entry;
  for (int i = 0; i < device_.GetFormatCount(); ++i) {
    // A format that cannot be read is skipped, so row and format index may differ. If format 1 of
    // 0 to 2 is unreadable, row 1 shows format 2; that is why the index is kept in the item's user
    // data.
    if (!device_.GetFormat(i, entry)) continue;
    std::string text = CaptureFormatText(entry);
    // The rate is rounded for display only: 29.97 is shown as 30 fps. A rate of 0 adds nothing to
    // the text.
    if (entry.FrameRate > 0) text += ", " + std::to_string(std::lround(entry.FrameRate)) + " fps";
    auto* item = new QListWidgetItem(QStr(text), ListBox1);
    item->setData(Qt::UserRole, i);
    if (haveCurrent && entry == current) ListBox1->setCurrentItem(item);
  }
  LayOutChoiceList(*this, ListBox1);
  resize(360, 280);
}

// Call it while the dialog still exists, since it reads the list. With no row current there is
// nothing to change, and that counts as success.
bool Tfm_tvk_stream::Apply(std::string& error) {
  const QListWidgetItem* item = ListBox1->currentItem();
  if (!item) return true;
  int result = 0;
  if (device_.SetFormatByIndex(item->data(Qt::UserRole).toInt(), result)) return true;
  char code[16];
  // The code is printed as eight hexadecimal digits, a negative one in two's complement: -1 gives
  // FFFFFFFF. Eight digits and the terminator fit well within the 16 bytes.
  std::snprintf(code, sizeof code, "%08X", static_cast<unsigned>(result));
  error = std::string("Not possible to change media format - DirectX error ") + code;
  return false;
}

// ---- Picture ------------------------------------------------------------------------

Tfm_tvk_picture::Tfm_tvk_picture(TVideoDevice& device, QWidget* parent) : QDialog(parent), device_(device) {
  setObjectName("fm_tvk_picture");
  setWindowTitle(QStr(device_.GetName()));
  auto* grid = new QGridLayout;
  grid->setHorizontalSpacing(10);
  int row = 0;
  for (const TCaptureControl& c : device_.Device().GetControls()) {
    // The control's identifier is built into the object name, by which Defaults finds the widget
    // again.
    const QString name = QString("Control%1").arg(c.Id);
    auto* label = new QLabel(QStr(c.Name + ":"), this);
    label->setProperty("qvKind", static_cast<int>(TQvControlKind::Other));
    grid->addWidget(label, row, 0);
    if (c.Boolean) {
      auto* box = new QCheckBox(this);
      box->setObjectName(name);
      box->setProperty("qvKind", static_cast<int>(TQvControlKind::Other));
      // Set before the signal is connected, so opening the dialog writes nothing to the device.
      // The slider below follows the same order.
      box->setChecked(c.Value != 0);
      connect(box, &QCheckBox::toggled, this, [this, id = c.Id](bool on) { Apply(id, on ? 1 : 0); });
      grid->addWidget(box, row, 1);
    } else {
      auto* slider = new QSlider(Qt::Horizontal, this);
      slider->setObjectName(name);
      // The range must be set before the value. A new slider runs from 0 to 99 and clamps, so a
      // value of 128 would be cut to 99.
      slider->setRange(c.Minimum, c.Maximum);
      slider->setSingleStep(c.Step);
      slider->setValue(c.Value);
      slider->setMinimumWidth(220);
      auto* value = new QLabel(QString::number(c.Value), this);
      value->setProperty("qvKind", static_cast<int>(TQvControlKind::Other));
      value->setMinimumWidth(36);
      value->setAlignment(Qt::AlignRight | Qt::AlignVCenter);
      // The identifier is captured by copy, because the loop's reference to the control is gone by
      // the time the slider moves.
      connect(slider, &QSlider::valueChanged, this, [this, value, id = c.Id](int v) {
        value->setNum(v);
        Apply(id, v);
      });
      grid->addWidget(slider, row, 1);
      grid->addWidget(value, row, 2);
    }
    ++row;
  }
  LabelError = new QLabel(this);
  LabelError->setObjectName("LabelError");
  LabelError->setWordWrap(true);
  auto* defaults = new QPushButton(QString::fromUtf8("&Výchozí"), this);
  defaults->setObjectName("BitBtn3");
  auto* close = new QPushButton(QString::fromUtf8("&Zavřít"), this);
  close->setObjectName("BitBtn1");
  auto* buttons = new QHBoxLayout;
  buttons->addWidget(defaults);
  buttons->addStretch(1);
  buttons->addWidget(close);
  auto* column = new QVBoxLayout(this);
  column->setContentsMargins(12, 12, 12, 12);
  column->addLayout(grid);
  column->addWidget(LabelError);
  column->addLayout(buttons);
  connect(defaults, &QPushButton::clicked, this, [this] { Defaults(); });
  // Closing accepts and has nothing left to apply, since every move was already sent to the
  // device.
  connect(close, &QPushButton::clicked, this, &QDialog::accept);
}

void Tfm_tvk_picture::Defaults() {
  // Only one of the two lookups finds a widget for a control, as each has either a slider or a
  // box. Moving the widget already calls Apply when its value changes; the explicit Apply covers a
  // widget that stood at the default and so emitted nothing.
  for (const TCaptureControl& c : device_.Device().GetControls()) {
    const QString name = QString("Control%1").arg(c.Id);
    if (auto* slider = findChild<QSlider*>(name)) slider->setValue(c.Default);
    if (auto* box = findChild<QCheckBox*>(name)) box->setChecked(c.Default != 0);
    Apply(c.Id, c.Default);
  }
}

// Reads the controls from the device again and not from the widgets. An unknown identifier gives
// 0, which looks the same as a real value of 0.
int32_t Tfm_tvk_picture::ValueOf(uint32_t id) {
  for (const TCaptureControl& c : device_.Device().GetControls()) {
    if (c.Id == id) return c.Value;
  }
  return 0;
}

void Tfm_tvk_picture::Apply(uint32_t id, int32_t value) {
  // 0 means success and clears an earlier refusal from the label; any other result is turned into
  // text as an errno code.
  const int result = device_.Device().SetControl(id, value);
  LabelError->setText(result == 0 ? QString()
                                  : QStr(std::string("The device refused the value: ") + ErrnoText(result)));
}

// ---- Inputs -------------------------------------------------------------------------

Tfm_tvk_inputs::Tfm_tvk_inputs(TVideoDevice& device, QWidget* parent) : QDialog(parent), device_(device) {
  setObjectName("fm_tvk_inputs");
  setWindowTitle(QStr(device_.GetName()));
  ListBox1 = new QListWidget(this);
  ListBox1->setObjectName("ListBox1");
  TCaptureDevice& opened = device_.Device();
  // No input is skipped, so the row number equals the input number, and Apply relies on this. An
  // input "A" with connector "B" is shown as "A  (B)"; without a connector name only "A" is shown.
  for (const TCaptureInput& input : opened.GetInputs()) {
    const std::string connector = PhysicalConnectorName(input.ConnectorType);
    ListBox1->addItem(QStr(connector.empty() ? input.Name : input.Name + "  (" + connector + ")"));
  }
  const int current = opened.GetInput();
  // An unknown current input leaves no row current, and Apply then changes nothing unless the user
  // picks one.
  if (current >= 0 && current < ListBox1->count()) ListBox1->setCurrentRow(current);
  LayOutChoiceList(*this, ListBox1);
  resize(320, 200);
}

// With no row chosen the device is left alone and the result is true, so the caller shows no
// error.
bool Tfm_tvk_inputs::Apply(std::string& error) {
  const int row = ListBox1->currentRow();
  if (row < 0) return true;
  const int result = device_.Device().SetInput(row);
  if (result == 0) return true;
  error = std::string("The device refused the input: ") + ErrnoText(result);
  return false;
}

}  // namespace vistrel

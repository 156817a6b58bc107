/*
 * Puts the configuration values on screen, takes them back for saving and runs the mail and FTP
 * trials. The constructor builds one sheet per page from the ConfigFields table and names the
 * controls after their fields; later code finds them by those names. Values and SetValues turn the
 * controls into a map of texts and back, and loading, saving, the defaults buttons and the tests
 * go through that pair. A test hands a request to the dispatcher, whose completion posts a result
 * to the dialog's hidden window. A serial number and testRunning_ decide there whether the result
 * is still wanted.
 */
#include "apps/desktop/VcamFmConfig.h"

#include "apps/desktop/VcamFmRly.h"
#include "core/base/StringTools.h"

#include <QCheckBox>
#include <QCloseEvent>
#include <QComboBox>
#include <QFileDialog>
#include <QFormLayout>
#include <QHBoxLayout>
#include <QHeaderView>
#include <QLabel>
#include <QLineEdit>
#include <QListWidget>
#include <QRegularExpressionValidator>
#include <QSpinBox>
#include <QStackedWidget>
#include <QTreeWidget>
#include <QVBoxLayout>

#include "core/platform/Errors.h"
#include "core/server/MainBgdDispatcher.h"
#include "core/server/VcamInit.h"
#include "ui/BrowseDir.h"
#include "ui/DialogLook.h"
#include "ui/EnterKeys.h"
#include "ui/ProgramMessage.h"
#include "ui/ProgressDialog.h"
#include "ui/VtsControls.h"
#include "ui/WindowFree.h"
#include "ui/YesNoDialog.h"

namespace vistrel {

namespace {

// Not an owner: the first dialog enters itself at the end of its constructor, and the same dialog
// clears the pointer in its destructor.
Tfm_vcam_config* g_config = nullptr;

// The identities of the two completion callbacks (compared by address).
const char kSmtpCompletion = 0;
const char kFtpCompletion = 0;

// What a test's completion hands the dialog's window.
struct TConfigTestResult {
  // The value of testSerial_ when the completion was made; OnTestResult compares it with the
  // current one to drop results of tests broken off.
  uint64_t Serial = 0;
  bool Done = false;
  // Shown when Done is false; a successful test shows the dialog's own text instead.
  std::string Text;
};

constexpr int kTextLimit = 255;  // the longest credential the scrambler takes

// The page of a test button and the fields the SMTP test takes from it: server, port,
// login, password, address, sender.
struct TSmtpFields {
  int Page;
  const char* Button;
  const char* Fields[6];
};
// BuildPage gives a test button to the pages that have a row here, and StartTest reads the fields
// by position, so their order matters. The FTP page has no row and is handled separately.
const TSmtpFields kSmtpPages[] = {
    {cpgMotionSmtp,
     "btMotionTest",
     {"edMotionSmtpHost", "edMotionSmtpPort", "edMotionSmtpUser", "edMotionSmtpPassword", "edMotionMailTo",
      "edMotionMailFrom"}},
    {cpgStatusSmtp,
     "btStatusTest",
     {"edStatusHost", "edStatusPort", "edStatusUser", "edStatusPassword", "edStatusTo", "edStatusFrom"}},
    {cpgAlarmMail,
     "btAlarmTest",
     {"edAlarmHost", "edAlarmPort", "edAlarmUser", "edAlarmPassword", "edAlarmTo", "edAlarmFrom"}},
};

// Returns def for an empty text, more than five characters or any non-digit: "2525" gives 2525,
// "25a" gives def. The length limit also keeps std::stoi from overflowing and throwing.
int ToPort(const std::string& text, int def) {
  if (text.empty() || text.size() > 5) return def;
  for (const char c : text)
    if (c < '0' || c > '9') return def;
  return std::stoi(text);
}

// Makes a dialog title of a field's caption: "Folder:" becomes "Folder". A null label gives an
// empty title.
QString LabelTitle(QLabel* label) {
  QString text = label ? label->text() : QString();
  while (text.endsWith(':')) text.chop(1);
  return text.trimmed();
}

}  // namespace

// The cancel function holds core by reference and the dialog's destructor calls it, so core must
// outlive both the returned environment and the dialog using it. ftpClient stays empty here.
TConfigDialogEnv ConfigDialogEnvOf(Tdm_vcam_init& core, const std::string& relayHost) {
  TConfigDialogEnv env;
  env.config = core.Config();
  env.bgd = core.CoreBgd();
  env.cancelRequests = [&core](const TBgdRequestCallback& completion) { core.CancelRequests(completion); };
  env.relayHost = RelayServiceHost(core.Config(), relayHost);
  return env;
}

Tfm_vcam_config::Tfm_vcam_config(TConfigDialogEnv env, QWidget* parent) : QDialog(parent), env_(std::move(env)) {
  // The store is the one required part of the environment: Load and Save dereference it unchecked.
  // Without a dispatcher StartTest simply returns, and an empty cancel function is skipped.
  if (!env_.config) throw Exception("The configuration dialog needs the configuration store");
  setObjectName("fm_vcam_config");
  setModal(true);
  TreeView1 = new QTreeWidget(this);
  TreeView1->setObjectName("TreeView1");
  TreeView1->setHeaderHidden(true);
  TreeView1->setMinimumWidth(300);
  PageControl1 = new QStackedWidget(this);
  PageControl1->setObjectName("PageControl1");
  PageTitle = new QLabel(this);
  PageTitle->setObjectName("PageTitle");
  QFont bold = PageTitle->font();
  bold.setBold(true);
  bold.setPointSizeF(bold.pointSizeF() * 1.2);
  PageTitle->setFont(bold);
  clbStatusOptions = nullptr;
  // Pages are added in the order of their numbers, so the stack's index is the page number;
  // ShowPage and CurrentPage depend on that. The pass over cpgStatusMessages also creates
  // clbStatusOptions, which the code below uses.
  for (int page = 0; page < kConfigPageCount; ++page) PageControl1->addWidget(BuildPage(page));
  VTSButton1 = MakeDialogButton(this, "VTSButton1", "Potvrdit");
  VTSButton2 = MakeDialogButton(this, "VTSButton2", "Zrušit");
  VTSButton1->SetOnClick([this] { Confirm(); });
  VTSButton2->SetOnClick([this] { reject(); });

  auto* right = new QVBoxLayout;
  right->addWidget(PageTitle);
  right->addWidget(PageControl1, 1);
  auto* body = new QHBoxLayout;
  body->addWidget(TreeView1);
  body->addLayout(right, 1);
  LayOutDialog(*this, body, {VTSButton1, VTSButton2});
  resize(880, 480);
  HookEnterKeys(this);

  // Comes after the pages, whose controls must exist to be translated, and before the list items,
  // the tree and ShowPage, which fetch their texts from lang_.
  lang_ = std::make_unique<TQtFormLanguage>(this, "lg_config", vcam_fm_config_lgd());
  lang_->Translate();
  // Filling the list raises itemChanged, which marks the dialog as modified; Load clears that mark
  // afterwards.
  for (int i = 0; i < 4; ++i) {
    auto* item = new QListWidgetItem(QStr(lang_->Text(CFGTXT_STATUSFIRST + i)), clbStatusOptions);
    item->setData(Qt::UserRole, i);  // the option's bit
    item->setFlags(Qt::ItemIsUserCheckable | Qt::ItemIsEnabled | Qt::ItemIsSelectable);
    item->setCheckState(Qt::Unchecked);
  }
  std::map<int, QTreeWidgetItem*> nodes;
  for (const TConfigTreeNode& n : ConfigTree()) {
    // A parent has to stand before its children in ConfigTree, because at() throws for a page not
    // yet entered in nodes.
    auto* item = n.Parent < 0 ? new QTreeWidgetItem(TreeView1) : new QTreeWidgetItem(nodes.at(n.Parent));
    item->setText(0, QStr(lang_->Text(n.Text)));
    item->setData(0, Qt::UserRole, n.Page);
    nodes[n.Page] = item;
  }
  TreeView1->expandAll();
  connect(TreeView1, &QTreeWidget::currentItemChanged, this, [this](QTreeWidgetItem* item) {
    if (item) ShowPage(item->data(0, Qt::UserRole).toInt());
  });
  ShowPage(cpgRecording);

  window_ = std::make_unique<MessageTarget>([this](TMessage& m) -> intptr_t {
    if (m.msg == WM_CONFIG_SMTPRESULT || m.msg == WM_CONFIG_FTPRESULT) OnTestResult(m);
    return 0;
  });
  if (!g_config) g_config = this;
}

Tfm_vcam_config::~Tfm_vcam_config() {
  // Cancelling works with freshly built callbacks, since a callback is identified by the dialog
  // and the code address and not by the serial it captured. It comes before window_ is released,
  // and so before the dialog's members are gone.
  if (env_.cancelRequests) {
    env_.cancelRequests(Completion(WM_CONFIG_SMTPRESULT));
    env_.cancelRequests(Completion(WM_CONFIG_FTPRESULT));
  }
  // A request already running still completes: its result is posted to a window
  // that is gone and is freed unread.
  window_.reset();
  if (testRunning_) CloseProgressDialog(true);
  if (g_config == this) g_config = nullptr;
}

Tfm_vcam_config* Tfm_vcam_config::Current() { return g_config; }

// Builds one sheet from the table rows of that page, then adds the controls that have no row of
// their own: the autostart box, the status options and the buttons. The change signals are
// connected after ranges and items are set, so that setup does not count as an edit.
QWidget* Tfm_vcam_config::BuildPage(int page) {
  auto* sheet = new QWidget;
  sheet->setObjectName(QStringLiteral("TabSheet%1").arg(page));
  auto* outer = new QVBoxLayout(sheet);
  auto* form = new QFormLayout;
  form->setFieldGrowthPolicy(QFormLayout::ExpandingFieldsGrow);
  outer->addLayout(form);
  outer->addStretch(1);  // the rows stay at the top of the page
  // Returns the last button of the row, which lets a caller with a single button adjust it, as the
  // alarm page does below.
  auto addButtonRow = [&](std::initializer_list<std::pair<const char*, std::function<void()>>> list) {
    auto* row = new QHBoxLayout;
    row->addStretch();
    TVTSButton* last = nullptr;
    for (const auto& [name, click] : list) {
      last = MakeDialogButton(sheet, name, "");
      last->SetOnClick(click);
      row->addWidget(last);
    }
    form->addRow(row);
    return last;
  };
  for (const TConfigField& f : ConfigFields()) {
    if (f.Page != page) continue;
    QWidget* control = nullptr;
    QLabel* label = nullptr;
    // A check box carries its own caption, so it gets no label and its row spans the form.
    if (f.Kind != TConfigFieldKind::Check) {
      label = new QLabel(sheet);
      const std::string name = f.Control;
      // The label takes the control's name with the prefix replaced: "edLogDir" gives "lbLogDir",
      // and a name starting with "cmb" loses three characters instead of two. BrowseFolder finds
      // the label by the same rule.
      label->setObjectName(QStr("lb" + name.substr(name.rfind("cmb", 0) == 0 ? 3 : 2)));
    }
    switch (f.Kind) {
      case TConfigFieldKind::Check: {
        auto* box = new QCheckBox(sheet);
        connect(box, &QCheckBox::toggled, this, [this] { Modified(); });
        control = box;
        break;
      }
      case TConfigFieldKind::Spin: {
        auto* spin = new QSpinBox(sheet);
        spin->setRange(f.Min, f.Max);
        connect(spin, &QSpinBox::valueChanged, this, [this] { Modified(); });
        control = spin;
        break;
      }
      case TConfigFieldKind::Combo: {
        auto* combo = new QComboBox(sheet);
        // The index is what Values hands on for saving: "4" is 0, "4A" is 1, "5" is 2. Reordering
        // the items would change the meaning of configurations already stored.
        combo->addItems({"4", "4A", "5"});
        connect(combo, &QComboBox::currentIndexChanged, this, [this] { Modified(); });
        control = combo;
        break;
      }
      default: {
        auto* edit = new QLineEdit(sheet);
        if (f.Kind == TConfigFieldKind::Password) edit->setEchoMode(QLineEdit::Password);
        if (f.Kind == TConfigFieldKind::Password || f.Kind == TConfigFieldKind::Scrambled)
          edit->setMaxLength(kTextLimit);
        // The pattern accepts an empty text too, and ToPort then supplies the default. The
        // validator restrains typing only; setText in SetValues goes past it.
        if (f.Kind == TConfigFieldKind::Port)
          edit->setValidator(new QRegularExpressionValidator(QRegularExpression("[0-9]{0,5}"), edit));
        connect(edit, &QLineEdit::textChanged, this, [this] { Modified(); });
        control = edit;
        break;
      }
    }
    control->setObjectName(f.Control);
    // Folders get their browse button beside the edit.
    const std::string name = f.Control;
    const char* browse = name == "edRecordDirA"       ? "btRecordDirA"
                         : name == "edRecordDirB"     ? "btRecordDirB"
                         : name == "edLogDir"         ? "btLogDir"
                         : name == "edFtpDir"         ? "btFtpDir"
                         : name == "edAlarmSoundFile" ? "btAlarmSoundFile"
                                                      : nullptr;
    QWidget* field = control;
    if (browse) {
      field = new QWidget(sheet);
      // As wide as the page lets it be, like the plain edits: a folder is read whole.
      field->setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Fixed);
      auto* row = new QHBoxLayout(field);
      row->setContentsMargins(0, 0, 0, 0);
      // The edit moves one level deeper, into the row with its button; findChild still reaches it
      // because it searches recursively.
      control->setParent(field);
      row->addWidget(control, 1);
      auto* button = new TVTSButton(field);
      button->setObjectName(browse);
      button->SetAlwaysShowBorder(true);
      button->setFixedWidth(32);
      row->addWidget(button);
      // The click handler outlives this loop pass, so it captures the table's name pointer by
      // value and not the local string.
      const char* edit = f.Control;
      if (name == "edFtpDir")
        button->SetOnClick([this] { BrowseFtp(); });
      else if (name == "edAlarmSoundFile")
        button->SetOnClick([this] { BrowseSoundFile(); });
      else
        button->SetOnClick([this, edit] { BrowseFolder(edit); });
    }
    if (label) {
      label->setBuddy(control);
      form->addRow(label, field);
    } else {
      form->addRow(field);
    }
    // Hides the whole row but keeps the control, so Values and SetValues still carry its value
    // through loading and saving.
    if (f.Hidden) form->setRowVisible(field, false);
  }
  if (page == cpgOther) {
    auto* autostart = new QCheckBox(sheet);
    autostart->setObjectName(kCfgAutostart);
    connect(autostart, &QCheckBox::toggled, this, [this] { Modified(); });
    // Index 1 makes it the second row, after the first field the table gives this page.
    form->insertRow(1, autostart);
  }
  if (page == cpgStatusMessages) {
    auto* label = new QLabel(sheet);
    label->setObjectName("lbStatusOptions");
    clbStatusOptions = new QListWidget(sheet);
    clbStatusOptions->setObjectName(kCfgStatusOptions);
    clbStatusOptions->setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Fixed);
    clbStatusOptions->setFixedHeight(4 * clbStatusOptions->fontMetrics().height() + 16);
    connect(clbStatusOptions, &QListWidget::itemChanged, this, [this] { Modified(); });
    form->addRow(label);
    form->addRow(clbStatusOptions);
  }
  for (const TSmtpFields& s : kSmtpPages) {
    if (s.Page != page) continue;
    if (page == cpgStatusSmtp || page == cpgAlarmMail) {
      const int target = page;
      TVTSButton* defaults = addButtonRow(
          {{page == cpgStatusSmtp ? "btStatusDefaults" : "btAlarmDefaults", [this, target] { Defaults(target); }}});
      // The alarm page's defaults button is kept hidden, as it always was.
      if (page == cpgAlarmMail) defaults->setVisible(false);
    }
    const int target = page;
    addButtonRow({{s.Button, [this, target] { StartTest(target); }}});
  }
  if (page == cpgFtp) addButtonRow({{"btFtpTest", [this] { StartTest(cpgFtp); }}});
  if (page == cpgRelay) addButtonRow({{"btRlyDefaults", [this] { RelayDefaults(); }}});
  return sheet;
}

// Turns to a page and brings the title and the tree into line. It is reached both from code and
// from the tree's own selection; a number outside 0 to 14 is ignored.
void Tfm_vcam_config::ShowPage(int page) {
  if (page < 0 || page >= kConfigPageCount) return;
  PageControl1->setCurrentIndex(page);
  for (const TConfigTreeNode& n : ConfigTree())
    if (n.Page == page) PageTitle->setText(QStr(lang_->Text(n.Text)));
  for (QTreeWidgetItemIterator it(TreeView1); *it; ++it) {
    if ((*it)->data(0, Qt::UserRole).toInt() == page && TreeView1->currentItem() != *it) {
      // This raises currentItemChanged and so calls ShowPage again with the same page. The nested
      // call finds the item already current and changes nothing, which ends the recursion.
      TreeView1->setCurrentItem(*it);
      break;
    }
  }
}

int Tfm_vcam_config::CurrentPage() const { return PageControl1->currentIndex(); }

// Collects what the controls show now, saved or not. qobject_cast gives null for a wrong type, so
// just one of the four branches takes effect for a control.
TConfigValues Tfm_vcam_config::Values() const {
  TConfigValues values;
  for (const TConfigField& f : ConfigFields()) {
    QWidget* w = findChild<QWidget*>(f.Control);
    if (auto* box = qobject_cast<QCheckBox*>(w)) values[f.Control] = box->isChecked() ? "1" : "0";
    if (auto* spin = qobject_cast<QSpinBox*>(w)) values[f.Control] = std::to_string(spin->value());
    if (auto* combo = qobject_cast<QComboBox*>(w)) values[f.Control] = std::to_string(combo->currentIndex());
    if (auto* edit = qobject_cast<QLineEdit*>(w)) values[f.Control] = StdStr(edit->text());
  }
  values[kCfgAutostart] = findChild<QCheckBox*>(kCfgAutostart)->isChecked() ? "1" : "0";
  // One digit per option, placed by the option's bit and not by its row: with options 0 and 2
  // ticked the text is "1010".
  std::string digits(4, '0');
  for (int i = 0; i < clbStatusOptions->count(); ++i) {
    const QListWidgetItem* item = clbStatusOptions->item(i);
    const int bit = item->data(Qt::UserRole).toInt();
    if (bit >= 0 && bit < 4 && item->checkState() == Qt::Checked) digits[bit] = '1';
  }
  values[kCfgStatusOptions] = digits;
  return values;
}

// Takes a partial map as well: a control without an entry keeps its value. Changes made here count
// as edits unless Load has set loading_.
void Tfm_vcam_config::SetValues(const TConfigValues& values) {
  for (const auto& [control, value] : values) {
    QWidget* w = findChild<QWidget*>(QStr(control));
    if (auto* box = qobject_cast<QCheckBox*>(w)) box->setChecked(value == "1");
    if (auto* spin = qobject_cast<QSpinBox*>(w)) spin->setValue(QStr(value).toInt());
    if (auto* combo = qobject_cast<QComboBox*>(w)) combo->setCurrentIndex(QStr(value).toInt());
    if (auto* edit = qobject_cast<QLineEdit*>(w)) {
      edit->setText(QStr(value));
      edit->setCursorPosition(0);  // a long folder shows its beginning
    }
  }
  const auto options = values.find(kCfgStatusOptions);
  if (options != values.end()) {
    for (int i = 0; i < clbStatusOptions->count(); ++i) {
      QListWidgetItem* item = clbStatusOptions->item(i);
      const auto bit = static_cast<size_t>(item->data(Qt::UserRole).toInt());
      // A text that is too short leaves the remaining options unticked: "01" ticks option 1 and
      // clears 0, 2 and 3.
      item->setCheckState(bit < options->second.size() && options->second[bit] == '1' ? Qt::Checked : Qt::Unchecked);
    }
  }
}

void Tfm_vcam_config::Load() {
  // While this is set, Modified ignores the change signals that SetValues causes. The flag must be
  // lowered on the error path too, or later edits would go unnoticed and Cancel would not ask.
  loading_ = true;
  try {
    SetValues(LoadConfigValues(*env_.config, env_.relayHost));
  } catch (...) {
    loading_ = false;
    throw;
  }
  loading_ = false;
  modified_ = false;
}

bool Tfm_vcam_config::Save() {
  try {
    const std::optional<TConfigRefusal> refusal = SaveConfigValues(*env_.config, Values());
    if (!refusal) return true;
    // The page is turned before the focus is set, so that the refused control is on view when it
    // receives it.
    ShowPage(refusal->Page);
    if (QWidget* w = findChild<QWidget*>(QStr(refusal->Control))) w->setFocus();
    ShowProgramMessage(lang_->Text(CFGTXT_NOTSAVED) + ": " + refusal->Message, this);
  } catch (const std::exception& e) {
    ShowProgramMessage(lang_->Text(CFGTXT_NOTSAVED) + ": " + std::string(e.what()), this);
  }
  return false;
}

void Tfm_vcam_config::Confirm() {
  if (!Save()) return;
  // Set before accept closes the dialog: CanClose then asks nothing, and ExecuteConfigDialog
  // reports success from it.
  confirmed_ = true;
  accept();
}

void Tfm_vcam_config::Modified() {
  if (!loading_) modified_ = true;
}

// modified_ records that something changed, not that it differs from the store, so an edit typed
// back to its old value still brings the question.
bool Tfm_vcam_config::CanClose() {
  if (confirmed_ || !modified_) return true;
  return AskYesNo(lang_->Text(CFGTXT_QUITWITHOUTSAVE), this);
}

// The Cancel button, Esc and closeEvent all come through here; if the operator declines, the
// dialog stays open with its edits.
void Tfm_vcam_config::reject() {
  if (CanClose()) QDialog::reject();
}

void Tfm_vcam_config::closeEvent(QCloseEvent* e) {
  // The window manager's close goes the way of Cancel (which asks first).
  e->ignore();
  reject();
}

void Tfm_vcam_config::BrowseFolder(const char* editName) {
  auto* edit = findChild<QLineEdit*>(editName);
  const std::string name = editName;
  // Finds the caption by the naming rule of BuildPage, "edLogDir" to "lbLogDir", and uses it as
  // the title of the folder dialog.
  QLabel* label = findChild<QLabel*>(QStr("lb" + name.substr(2)));
  BrowseForFolderEdit(StdStr(LabelTitle(label)), edit, this);
}

// Browses with the server data on screen, so a new account can be used before it is saved. The
// edit changes only when the browser returns true.
void Tfm_vcam_config::BrowseFtp() {
  const TConfigValues v = Values();
  TFtpServerDesc server;
  server.host = v.at("edFtpHost");
  server.user = v.at("edFtpUser");
  server.password = v.at("edFtpPassword");
  server.port = ToPort(v.at("seFtpPort"), 21);
  server.passive = v.at("cbFtpPassive") == "1";
  TFtpSocksDesc socks;
  std::string folder = v.at("edFtpDir");
  if (BrowseFtpFolder(folder, server, socks, env_.ftpClient, this))
    findChild<QLineEdit*>("edFtpDir")->setText(QStr(folder));
}

void Tfm_vcam_config::BrowseSoundFile() {
  auto* edit = findChild<QLineEdit*>("edAlarmSoundFile");
  const QString file =
      QFileDialog::getOpenFileName(this, QString(), edit->text(), QStr(lang_->Text(CFGTXT_SOUNDFILES)));
  // An empty name means the operator cancelled, and the old file stays.
  if (!file.isEmpty()) edit->setText(file);
}

// Works on the texts on screen, so the motion e-mail's unsaved edits are what gets copied. The
// result goes back into the controls and reaches the store only through Confirm.
void Tfm_vcam_config::Defaults(int page) {
  TConfigValues values = Values();
  FillMailDefaults(values, page);
  SetValues(values);
}

void Tfm_vcam_config::RelayDefaults() {
  TConfigValues values = Values();
  FillRelayDefaults(values, *env_.config, env_.relayHost);
  SetValues(values);
}

// ---- Settings tests ---------------------------------------------------------------------

TBgdRequestCallback Tfm_vcam_config::Completion(uint32_t messageNumber) {
  // The dialog and this address together identify the callback, so a test's completion can be
  // cancelled by building another one of the same kind.
  const void* code = messageNumber == WM_CONFIG_SMTPRESULT ? &kSmtpCompletion : &kFtpCompletion;
  // Runs on the dispatcher's worker: it reaches the dialog only through its hidden
  // window, by handle, so a dialog that is gone receives nothing.
  const HWND target = window_ ? window_->Handle() : 0;
  // Copied now, as the worker must not read the dialog's members later. StartTest therefore raises
  // testSerial_ before it asks for the completion.
  const uint64_t serial = testSerial_;
  return TBgdRequestCallback(this, code, [target, serial, messageNumber](TBgdRequestData*, TBgdRequest* request) {
    TConfigTestResult result;
    result.Serial = serial;
    // Without a request the result stays not done and without text, which OnTestResult turns into
    // the general failure message.
    result.Done = request && request->IsDone();
    if (request) result.Text = request->GetResultText();
    PostMessage(target, messageNumber, 0, 0, MakePayload(std::move(result)));
  });
}

// Tests the values on screen without saving them. One test runs at a time: a second start, or a
// dialog without a dispatcher, returns at once.
void Tfm_vcam_config::StartTest(int page) {
  if (testRunning_ || !env_.bgd) return;
  const TConfigValues v = Values();
  const bool ftp = page == cpgFtp;
  // The trial mail's addresses may sit on another page (the motion server's on the
  // motion mail page): an empty one is asked for there, not reported by a failed test
  // on a page that does not show it.
  for (const TSmtpFields& s : kSmtpPages) {
    if (s.Page != page) continue;
    for (const char* address : {s.Fields[4], s.Fields[5]}) {
      // An address of blanks alone counts as missing.
      if (!Trim(v.at(address)).empty()) continue;
      const TConfigField* field = FindConfigField(address);
      ShowPage(field->Page);
      if (QWidget* edit = findChild<QWidget*>(address)) edit->setFocus();
      ShowProgramMessage(lang_->Text(CFGTXT_ADDRESSMISSING), this);
      return;
    }
  }
  // Sets this test apart from earlier ones. If test 1 is broken off, the serial moves to 2 and the
  // next test gets 3, so a late result carrying 1 matches neither.
  ++testSerial_;
  const uint32_t message = ftp ? WM_CONFIG_FTPRESULT : WM_CONFIG_SMTPRESULT;
  // Marked before the request is queued, because OnTestResult drops a result that arrives while no
  // test is marked as running.
  testRunning_ = true;
  ShowProgressDialog(lang_->Text(ftp ? CFGTXT_FTPTEST : CFGTXT_SMTPTEST), [this, message](Tfm_vts_progress&) {
    // Break: the queued request goes; one already running finishes unheard.
    if (env_.cancelRequests) env_.cancelRequests(Completion(message));
    // A result may already be posted and beyond cancelling; the new serial makes OnTestResult
    // ignore it.
    ++testSerial_;
    testRunning_ = false;
  });
  bool queued = false;
  if (ftp) {
    auto request = std::make_unique<TMbtReqDataCheckFtp>();
    request->Host = v.at("edFtpHost");
    request->RemoteDir = v.at("edFtpDir");
    request->Passive = v.at("cbFtpPassive") == "1";
    // The port falls back to 21, the standard FTP control port; the mail test below falls back to
    // 25, the standard SMTP port.
    request->Port = ToPort(v.at("seFtpPort"), 21);
    request->Password = v.at("edFtpPassword");
    request->User = v.at("edFtpUser");
    queued = QueueFtpCheck(*env_.bgd, std::move(request), Completion(message));
  } else {
    for (const TSmtpFields& s : kSmtpPages) {
      if (s.Page != page) continue;
      auto request = std::make_unique<TMbtReqDataCheckSmtp>();
      request->Host = v.at(s.Fields[0]);
      request->Port = ToPort(v.at(s.Fields[1]), 25);
      request->User = v.at(s.Fields[2]);
      request->Password = v.at(s.Fields[3]);
      request->Recipient = v.at(s.Fields[4]);
      request->Sender = v.at(s.Fields[5]);
      queued = QueueSmtpCheck(*env_.bgd, std::move(request), Completion(message));
    }
  }
  // A request refused at once completes through the callback as well; nothing to do.
  (void)queued;
}

// Ends a test that has delivered its result. With no test running it does nothing, so the progress
// window is not closed twice.
void Tfm_vcam_config::StopTest() {
  if (!testRunning_) return;
  testRunning_ = false;
  CloseProgressDialog(true);
}

void Tfm_vcam_config::OnTestResult(TMessage& message) {
  const TConfigTestResult* result = message.PayloadAs<TConfigTestResult>();
  if (!result || result->Serial != testSerial_ || !testRunning_) return;  // broken off meanwhile
  TWindowHandlerGuard guard(this);
  // Closes the progress window before the outcome is shown and frees the dialog for another test.
  StopTest();
  const bool ftp = message.msg == WM_CONFIG_FTPRESULT;
  // Success takes a text of the dialog by the kind of message; failure takes the request's own
  // text.
  std::string text = result->Done ? lang_->Text(ftp ? CFGTXT_FTPOK : CFGTXT_SMTPOK) : result->Text;
  // A test saves nothing: a failure without a reason of its own says that it failed.
  if (text.empty()) text = lang_->Text(CFGTXT_TESTFAILED);
  ShowProgramMessage(text, this);
}

bool ExecuteConfigDialog(TConfigDialogEnv env, QWidget* parent) {
  // A false return therefore means either that another dialog is open or that this one was not
  // confirmed.
  if (Tfm_vcam_config::Current()) return false;
  Tfm_vcam_config dialog(std::move(env), parent);
  // Loading comes before the dialog is shown; if it throws, the exception leaves with the dialog
  // destroyed and unseen.
  dialog.Load();
  CenterOnScreen(dialog);
  dialog.exec();
  return dialog.IsConfirmed();
}

}  // namespace vistrel

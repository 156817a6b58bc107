/*
 * Builds a two-page dialog for the connection of a video source and carries the values between its
 * widgets and the source. EditVideoSource drives the sequence: LoadSource picks a page by the
 * runtime type of the source and fills the fields, Execute runs the dialog modally, and ApplyTo
 * writes the fields back after a confirm. LoadSource and ApplyTo branch on the source type
 * separately, so a new kind of source with an editable connection needs a branch in both. The
 * widget rows of the language table carry the widgets' object names, so the two have to be changed
 * together.
 */
#include "apps/desktop/VcamFmEditvsource.h"

#include <QGridLayout>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QSpinBox>
#include <QStackedWidget>
#include <QVBoxLayout>

#include "core/capture/VideoSourceKinds.h"
#include "core/capture/VideoSourceManager.h"
#include "ui/DialogLook.h"
#include "ui/FormLanguage.h"
#include "ui/VtsControls.h"

namespace vistrel {

const TQvLangTable& vcam_fm_editvsource_lgd() {
  // Built on the first call and kept until the program ends, so the returned reference stays valid
  // for the dialogs that hold it.
  static const TQvLangTable table(
      "vcam_fm_editvsource_lgd", 1, 15,
      {
          {1, "fm_vcam_editvsource.Label1", "Název nebo IP adresa kamery:", "Camera name or IP address:"},
          {2, "fm_vcam_editvsource.Label2", "Port:", "Port:"},
          {3, "fm_vcam_editvsource.Label3", "Přihlašovací jméno:", "Login name:"},
          {4, "fm_vcam_editvsource.Label4", "Heslo:", "Password:"},
          {5, "fm_vcam_editvsource.Label5", "U tohoto zařízení nelze měnit parametry připojení.",
           "The connection parameters of this device cannot be changed."},
          {6, "fm_vcam_editvsource.Label6", "Parametry připojení", "Connection parameters"},
          {7, "fm_vcam_editvsource.VTSButton1", "Potvrdit", "Confirm"},
          {8, "fm_vcam_editvsource.VTSButton2", "Zrušit", "Cancel"},
          {9, "fm_vcam_editvsource.BitBtn1", "&Potvrdit", "&Confirm"},
          {10, "fm_vcam_editvsource.BitBtn2", "&Zrušit", "&Cancel"},
          {11, "fm_vcam_editvsource.ErrPanel", "ErrPanel", "Error Panel"},
          {12, "fm_vcam_editvsource.TabSheet1", "IP", "IP"},
          {13, "fm_vcam_editvsource.TabSheet2", "Lokální", "Local"},
          {14, "fm_vcam_editvsource.Label7", "Místní zařízení", "Local device"},
          {15, "fm_vcam_editvsource_caption", "Nastavení připojení", "Connection setup -"},
      });
  return table;
}

namespace {

// The row number of the caption in the table above; it has to follow if the rows are renumbered.
constexpr int kTextCaption = 15;

QLabel* MakeLabel(QWidget* parent, const char* name, const char* text) {
  auto* label = new QLabel(QStr(text), parent);
  label->setObjectName(name);
  return label;
}

QLabel* MakeHeading(QWidget* parent, const char* name, const char* text) {
  QLabel* label = MakeLabel(parent, name, text);
  QFont bold = label->font();
  bold.setBold(true);
  label->setFont(bold);
  return label;
}

}  // namespace

Tfm_vcam_editvsource::Tfm_vcam_editvsource(QWidget* parent) : Tfm_vcam_editbase(parent) {
  setObjectName("fm_vcam_editvsource");
  Notebook1 = new QStackedWidget(this);
  Notebook1->setObjectName("Notebook1");

  auto* ip = new QWidget(Notebook1);
  ip->setObjectName("TabSheet1");
  auto* grid = new QGridLayout(ip);
  grid->setContentsMargins(8, 8, 8, 8);
  grid->setColumnStretch(1, 1);
  QLabel* heading = MakeHeading(ip, "Label6", "Parametry připojení");
  Edit1 = new QLineEdit(ip);
  Edit1->setObjectName("Edit1");
  Edit1->setMinimumWidth(220);
  SpinEdit1 = new QSpinBox(ip);
  SpinEdit1->setObjectName("SpinEdit1");
  // The whole range, so that a port stored outside the usual one comes back unchanged.
  SpinEdit1->setRange(0, 65535);
  Edit4 = new QLineEdit(ip);
  Edit4->setObjectName("Edit4");
  Edit5 = new QLineEdit(ip);
  Edit5->setObjectName("Edit5");
  Edit5->setEchoMode(QLineEdit::Password);
  grid->addWidget(heading, 0, 0, 1, 2);
  // Paired by index with the fields array below: entry 0 is the host label beside Edit1, entry 3
  // the password label beside Edit5. Reordering one array without the other puts labels beside the
  // wrong fields.
  const std::pair<const char*, const char*> labels[] = {{"Label1", "Název nebo IP adresa kamery:"},
                                                        {"Label2", "Port:"},
                                                        {"Label3", "Přihlašovací jméno:"},
                                                        {"Label4", "Heslo:"}};
  QWidget* fields[] = {Edit1, SpinEdit1, Edit4, Edit5};
  for (int row = 0; row < 4; ++row) {
    QLabel* label = MakeLabel(ip, labels[row].first, labels[row].second);
    label->setBuddy(fields[row]);
    grid->addWidget(label, row + 1, 0);
    // Grid row 0 holds the heading, so field n goes to row n + 1. The port (row == 1) is
    // left-aligned and keeps its natural width; the empty alignment lets the text fields fill the
    // column.
    grid->addWidget(fields[row], row + 1, 1, row == 1 ? Qt::AlignLeft : Qt::Alignment());
  }
  // The fields end in grid row 4, so the empty row 5 takes the spare height and keeps them
  // together at the top.
  grid->setRowStretch(5, 1);
  // The order of the addWidget calls gives the page numbers: this page becomes 0 (evpConnection)
  // and the local one below 1 (evpLocal).
  Notebook1->addWidget(ip);

  auto* local = new QWidget(Notebook1);
  local->setObjectName("TabSheet2");
  auto* localLayout = new QVBoxLayout(local);
  localLayout->setContentsMargins(8, 8, 8, 8);
  localLayout->addWidget(MakeHeading(local, "Label7", "Místní zařízení"));
  QLabel* note = MakeLabel(local, "Label5", "U tohoto zařízení nelze měnit parametry připojení.");
  note->setWordWrap(true);
  note->setAlignment(Qt::AlignCenter);
  localLayout->addWidget(note, 1);
  Notebook1->addWidget(local);
  Body()->addWidget(Notebook1);

  // This dialog's own buttons stand for the base's.
  BitBtn1->hide();
  BitBtn2->hide();
  VTSButton1 = MakeDialogButton(this, "VTSButton1", "Potvrdit");
  VTSButton2 = MakeDialogButton(this, "VTSButton2", "Zrušit");
  VTSButton1->SetOnClick([this] { OkClick(); });
  VTSButton2->SetOnClick([this] { CancelClick(); });
  // The base has already put a stretch and its own two buttons in this row; with those hidden, the
  // new pair stands at the right end.
  ButtonRow()->addWidget(VTSButton1);
  ButtonRow()->addWidget(VTSButton2);
  setTabOrder(Edit1, SpinEdit1);
  setTabOrder(SpinEdit1, Edit4);
  setTabOrder(Edit4, Edit5);

  // Made last, when the widgets that have rows in the table exist.
  lang_ = std::make_unique<TQtFormLanguage>(this, "lgd_vcam_editvsource", vcam_fm_editvsource_lgd());
  lang_->Translate();
}

Tfm_vcam_editvsource::~Tfm_vcam_editvsource() = default;

int Tfm_vcam_editvsource::Page() const { return Notebook1->currentIndex(); }

void Tfm_vcam_editvsource::LoadSource(TVideoSource& source) {
  // The name follows the caption after one space. The English text ends in a dash, so a source
  // called Gate reads "Connection setup - Gate"; the Czech text has no dash.
  setWindowTitle(QStr(lang_->Text(kTextCaption) + " " + source.GetName()));
  // Shared by the two kinds that have a host. With withUser false the login field is greyed out,
  // because that kind has no login to write back.
  auto fill = [this](const std::string& host, int32_t port, const std::string& user, const std::string& password,
                     bool withUser) {
    Notebook1->setCurrentIndex(evpConnection);
    Edit1->setText(QStr(host));
    SpinEdit1->setValue(port);
    Edit4->setText(QStr(user));
    Edit5->setText(QStr(password));
    Edit4->setEnabled(withUser);
  };
  // An IP source may have no camera object yet; it then shows the connection page with empty
  // fields, and ApplyTo skips it by the same test.
  if (auto* ipSource = dynamic_cast<TIPCameraVideoSource*>(&source)) {
    if (TCommonIPCamera* camera = ipSource->GetIpCamera())
      fill(camera->GetHost(), camera->GetPort(), camera->GetUser(), camera->GetPassword(), true);
    else
      Notebook1->setCurrentIndex(evpConnection);
  } else if (dynamic_cast<TLocalVideoSource*>(&source)) {
    Notebook1->setCurrentIndex(evpLocal);
  } else if (auto* protocol = dynamic_cast<TProtocolVideoSource*>(&source)) {
    // Every protocol source shows what it holds: a confirm writes the fields back, so
    // empty ones would wipe its connection.
    TThreadCommProtocolCamera2* camera = protocol->GetProtocolCamera();
    // The login is passed as empty and disabled: the SetConnection of a protocol source takes only
    // host, password and port.
    fill(camera->GetHost(), camera->GetPort(), "", camera->GetPassword(), false);
  } else {
    // A kind whose connection is not set here: nothing to edit.
    Notebook1->setCurrentIndex(evpConnection);
    // The casts give the braced list one element type, which the loop needs since the fields are
    // of different classes.
    for (QWidget* field : {static_cast<QWidget*>(Edit1), static_cast<QWidget*>(SpinEdit1), static_cast<QWidget*>(Edit4),
                           static_cast<QWidget*>(Edit5)})
      field->setEnabled(false);
  }
}

// Writes in one SetConnection call, so host, login, password and port change together. A source
// that matches neither branch, such as a local one, is left untouched.
void Tfm_vcam_editvsource::ApplyTo(TVideoSource& source) const {
  const std::string host = StdStr(Edit1->text());
  const std::string password = StdStr(Edit5->text());
  const int32_t port = SpinEdit1->value();
  if (auto* ipSource = dynamic_cast<TIPCameraVideoSource*>(&source)) {
    if (TCommonIPCamera* camera = ipSource->GetIpCamera())
      camera->SetConnection(host, StdStr(Edit4->text()), password, port);
  } else if (auto* protocol = dynamic_cast<TProtocolVideoSource*>(&source)) {
    protocol->SetConnection(host, password, port);
  }
}

bool EditVideoSource(TVideoSourceManager& manager, TVideoSource& source, QWidget* parent) {
  Tfm_vcam_editvsource editor(parent);
  editor.LoadSource(source);
  CenterOnScreen(editor);
  // Leaving here on a cancel comes before the first write, so the source keeps its old connection.
  if (!editor.Execute()) return false;
  editor.ApplyTo(source);
  // Comes after ApplyTo, so that the state to be saved already holds the new connection. It is
  // also sent when a source without editable fields was confirmed.
  manager.NotifySaveState(&source, 0);
  return true;
}

}  // namespace vistrel

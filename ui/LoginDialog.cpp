/*
 * Asks for a user name and password and reports whether they match the expected pair.
 * ExecuteLogin() settles the cases that need no dialog, then runs a modal form and compares its
 * two fields after confirmation. The form registers itself in a file-wide pointer while it lives,
 * and that pointer is how a second request notices the first.
 */
#include "ui/LoginDialog.h"

#include <QGridLayout>
#include <QHBoxLayout>
#include <QKeyEvent>
#include <QLabel>
#include <QLineEdit>
#include <QVBoxLayout>

#include "ui/DialogLook.h"
#include "ui/EnterKeys.h"
#include "ui/VtsControls.h"

namespace vistrel {

namespace {

// Does not own the dialog: the constructor sets it and the destructor clears it. It is set from
// construction on, before the dialog is shown.
Tfm_vts_login* g_login = nullptr;

}  // namespace

// One table for all login dialogs, built on the first call. The row keys repeat the object names
// set in the constructor; row 5 is keyed by the form's own name.
const TQvLangTable& vts_fm_login_lgd() {
  static const TQvLangTable table("vts_fm_login_lgd", 1, 5,
                                  {
                                      {1, "fm_vts_login.Label1", "Login:", "Login:"},
                                      {2, "fm_vts_login.Label2", "Heslo:", "Password:"},
                                      {3, "fm_vts_login.VTSButton1", "Potvrdit", "Confirm"},
                                      {4, "fm_vts_login.VTSButton2", "Zrušit", "Cancel"},
                                      {5, "fm_vts_login.fm_vts_login", "Login", "Login"},
                                  });
  return table;
}

bool LoginMatches(const std::string& user, const std::string& password, const std::string& enteredUser,
                  const std::string& enteredPassword) {
  return enteredUser == user && enteredPassword == password;
}

Tfm_vts_login::Tfm_vts_login(QWidget* parent) : QDialog(parent) {
  setObjectName("fm_vts_login");
  setModal(true);
  label1_ = new QLabel(this);
  label1_->setObjectName("Label1");
  label2_ = new QLabel(this);
  label2_->setObjectName("Label2");
  edit1_ = new QLineEdit(this);
  edit1_->setObjectName("Edit1");
  edit2_ = new QLineEdit(this);
  edit2_->setObjectName("Edit2");
  edit2_->setEchoMode(QLineEdit::Password);
  // One "*" per character, whatever the style's own mask character.
  edit2_->setStyleSheet("lineedit-password-character: 42;");
  edit1_->setMinimumWidth(200);
  button1_ = MakeDialogButton(this, "VTSButton1", "Potvrdit");
  button2_ = MakeDialogButton(this, "VTSButton2", "Zrušit");
  button1_->SetOnClick([this] { accept(); });
  button2_->SetOnClick([this] { reject(); });
  auto* fields = new QGridLayout;
  fields->addWidget(label1_, 0, 0);
  fields->addWidget(edit1_, 0, 1);
  fields->addWidget(label2_, 1, 0);
  fields->addWidget(edit2_, 1, 1);
  auto* buttons = new QHBoxLayout;
  buttons->addStretch();
  buttons->addWidget(button1_);
  buttons->addWidget(button2_);
  auto* layout = new QVBoxLayout(this);
  layout->addLayout(fields);
  layout->addLayout(buttons);
  setTabOrder(edit1_, edit2_);
  // Enter in the login moves on to the password; Enter in the password confirms.
  HookEnterKeys(this, edit2_);
  lang_ = std::make_unique<TQtFormLanguage>(this, "lg_login", vts_fm_login_lgd());
  lang_->Translate();
  // The first dialog keeps the place; one constructed while it lives is not registered.
  if (!g_login) g_login = this;
}

Tfm_vts_login::~Tfm_vts_login() {
  // The test keeps an unregistered dialog from clearing the entry of the one still open.
  if (g_login == this) g_login = nullptr;
}

Tfm_vts_login* Tfm_vts_login::Current() { return g_login; }

QString Tfm_vts_login::Login() const { return edit1_->text(); }
void Tfm_vts_login::SetLogin(const QString& login) { edit1_->setText(login); }
QString Tfm_vts_login::Password() const { return edit2_->text(); }
void Tfm_vts_login::SetPassword(const QString& password) { edit2_->setText(password); }

void Tfm_vts_login::keyPressEvent(QKeyEvent* e) {
  // The own buttons are no default buttons: Enter that reaches the form confirms.
  if (IsEnterKey(*e)) {
    accept();
    return;
  }
  // The rest goes to QDialog, so Esc still cancels.
  QDialog::keyPressEvent(e);
}

bool ExecuteLogin(const std::string& caption, const std::string& user, const std::string& password, QWidget* parent) {
  // Only both being empty skips the question; a user with an empty password still has to be
  // entered. This comes before the check for an open dialog, so it returns true even while one is
  // up.
  if (user.empty() && password.empty()) return true;
  // exec() runs its own event loop, so a timer or another window can get here while the first
  // dialog waits. The check must precede the construction below, which would register this dialog
  // itself.
  if (Tfm_vts_login::Current()) return false;
  Tfm_vts_login dialog(parent);
  // The constructor has already translated the form, so the caller's caption is the title set last
  // here.
  dialog.setWindowTitle(QStr(caption));
  CenterOnScreen(dialog);
  const bool confirmed = dialog.exec() == QDialog::Accepted;
  // One attempt per call: a wrong entry gives false just as cancelling does, and the caller cannot
  // tell them apart.
  return confirmed && LoginMatches(user, password, StdStr(dialog.Login()), StdStr(dialog.Password()));
}

}  // namespace vistrel

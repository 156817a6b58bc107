#pragma once
// The login dialog: "Login:" and "Heslo:" (shown as "*"), "Potvrdit" and "Zrušit".
// Enter in the password field confirms, Enter in another field moves to the next one,
// Esc cancels. At most one is open at a time.
#include <QDialog>
#include <memory>
#include <string>

#include "ui/FormLanguage.h"

class QLabel;
class QLineEdit;

namespace vistrel {

class TVTSButton;

const TQvLangTable& vts_fm_login_lgd();

// Whether what was entered opens the login: both compared exactly (letter case counts).
bool LoginMatches(const std::string& user, const std::string& password, const std::string& enteredUser,
                  const std::string& enteredPassword);

class Tfm_vts_login : public QDialog {
  Q_OBJECT
  Q_PROPERTY(QString login READ Login WRITE SetLogin)
  Q_PROPERTY(QString password READ Password WRITE SetPassword)

 public:
  explicit Tfm_vts_login(QWidget* parent = nullptr);
  ~Tfm_vts_login() override;
  QString Login() const;
  void SetLogin(const QString& login);
  QString Password() const;
  void SetPassword(const QString& password);
  // The one open login dialog, or nullptr.
  static Tfm_vts_login* Current();

 protected:
  void keyPressEvent(QKeyEvent* e) override;

 private:
  QLabel* label1_;
  QLabel* label2_;
  QLineEdit* edit1_;     // login
  QLineEdit* edit2_;     // password
  TVTSButton* button1_;  // "Potvrdit"
  TVTSButton* button2_;  // "Zrušit"
  std::unique_ptr<TQtFormLanguage> lang_;
};

// Asks for the login. True at once when both user and password are empty; false
// without asking while another login dialog is open; else true only when the operator
// confirmed with exactly this user and password.
bool ExecuteLogin(const std::string& caption, const std::string& user, const std::string& password,
                  QWidget* parent = nullptr);

}  // namespace vistrel

#pragma once
// The configuration dialog: every setting of the system on fifteen pages chosen
// from a tree, the e-mail and FTP settings tested through the core's "COREBGD"
// dispatcher, and one save of everything when the operator confirms. Its logic
// (keys, defaults, the save) is TConfigValues in VcamConfigModel.h; this is the
// window around it.
#include <QDialog>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "apps/desktop/VcamConfigModel.h"
#include "core/base/BgdRequestsDispatcher.h"
#include "core/platform/MessageLoop.h"
#include "ui/FormLanguage.h"
#include "ui/FtpDirBrowse.h"

class QLabel;
class QListWidget;
class QStackedWidget;
class QTreeWidget;

namespace vistrel {

class TMainBgdDispatcher;
class TVTSButton;
class Tdm_vcam_init;

// What the dialog needs of the server core.
struct TConfigDialogEnv {
  TVRavUvefig* config = nullptr;
  std::shared_ptr<TMainBgdDispatcher> bgd;  // "COREBGD": the settings tests
  // Detaches the queued requests that carry the completion (the core's CancelRequests).
  std::function<void(const TBgdRequestCallback&)> cancelRequests;
  std::string relayHost;        // the relay service's host: the relay page's default
  TFtpClientFactory ftpClient;  // the FTP folder browser's client; the FTP module when empty
};
TConfigDialogEnv ConfigDialogEnvOf(Tdm_vcam_init& core, const std::string& relayHost);

// Messages of the dialog's hidden window: a test's result (payload TConfigTestResult).
constexpr uint32_t WM_CONFIG_SMTPRESULT = WM_USER + 1;  // 0x401
constexpr uint32_t WM_CONFIG_FTPRESULT = WM_USER + 2;   // 0x402

class Tfm_vcam_config : public QDialog {
  Q_OBJECT

 public:
  explicit Tfm_vcam_config(TConfigDialogEnv env, QWidget* parent = nullptr);
  // Detaches its queued tests and closes their progress notice: a result that
  // arrives later goes nowhere.
  ~Tfm_vcam_config() override;
  // The one open configuration dialog, or nullptr.
  static Tfm_vcam_config* Current();

  // The store's values into the controls; afterwards nothing counts as modified.
  void Load();
  // Every value into the store at once. A value the store cannot take shows its page
  // and the reason and saves nothing; false then (also when the write failed).
  bool Save();
  bool IsConfirmed() const { return confirmed_; }
  bool IsModified() const { return modified_; }
  TConfigValues Values() const;
  void SetValues(const TConfigValues& values);
  void ShowPage(int page);
  int CurrentPage() const;
  // The settings test of the page (the motion e-mail's SMTP, status-message SMTP,
  // alarm e-mail or FTP page), as its button starts it.
  void StartTest(int page);
  bool TestRunning() const { return testRunning_; }

  void reject() override;  // Cancel and Esc: asks first when something was edited

 protected:
  void closeEvent(QCloseEvent* e) override;

 private:
  QWidget* BuildPage(int page);
  void Confirm();
  bool CanClose();
  void Modified();
  void BrowseFolder(const char* edit);
  void BrowseFtp();
  void BrowseSoundFile();
  void Defaults(int page);
  void RelayDefaults();
  void OnTestResult(TMessage& message);
  void StopTest();
  TBgdRequestCallback Completion(uint32_t messageNumber);

  TConfigDialogEnv env_;
  QTreeWidget* TreeView1;
  QStackedWidget* PageControl1;
  QLabel* PageTitle;
  QListWidget* clbStatusOptions;
  TVTSButton* VTSButton1;  // "Potvrdit"
  TVTSButton* VTSButton2;  // "Zrušit"
  std::unique_ptr<TQtFormLanguage> lang_;
  std::unique_ptr<MessageTarget> window_;
  bool confirmed_ = false;
  bool modified_ = false;
  bool loading_ = false;
  bool testRunning_ = false;
  uint64_t testSerial_ = 0;
};

// Opens the dialog modally, loaded from the store, unless one is open already;
// true when the operator confirmed (everything was saved and the store reloaded).
bool ExecuteConfigDialog(TConfigDialogEnv env, QWidget* parent = nullptr);

}  // namespace vistrel

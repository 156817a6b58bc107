#pragma once
// The relay account window: what is set in the program and what to set in the remote
// console (both passwords masked), the relay client's state every 200 ms, and buttons
// that connect the program to its free relay account, disconnect it, and open the
// documentation about remote surveillance. It frees itself when closed.
#include <QDialog>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "core/server/RlyClient.h"
#include "ui/FormLanguage.h"

class QLabel;
class QPlainTextEdit;
class QTimer;

namespace vistrel {

class Tdm_vcam_init;
class TVRavUvefig;
class TVTSButton;

const TQvLangTable& vcam_fm_rly_lgd();
enum TRlyAccountText : int32_t {
  RLYTXT_CAPTION = 1,
  RLYTXT_SETINPROGRAM = 2,
  RLYTXT_SERVER = 3,
  RLYTXT_LOGIN = 4,
  RLYTXT_PORT = 5,
  RLYTXT_ACCOUNT = 6,
  RLYTXT_CONNECTQUESTION = 7,
  RLYTXT_PASSWORD = 8,
  RLYTXT_SETINCONSOLE = 9,
  RLYTXT_REMOTEACCOUNT = 10,
  RLYTXT_CONNECTED = 11,
  RLYTXT_DISCONNECTED = 12,
  RLYTXT_EXPLANATION = 13,
};

// The documentation page about remote surveillance: a setting of the common section,
// with these defaults (Czech, English).
constexpr const char* RK_VTS_RLYDOC = "RK_VTS_RLYDOC";
constexpr const char* kDefaultRlyDocCz = "https://www.vistrel.cz/manual/vzdaleny-dohled/";
constexpr const char* kDefaultRlyDocEn = "https://www.vistrel.cz/en/manual/remote-surveillance/";

// The relay service's host that the relay window names and the configuration's relay
// page offers by default: the program's own when it was given one, else the setting
// RK_VTS_RLYSERVICE of the common section, else the maker's service.
constexpr const char* RK_VTS_RLYSERVICE = "RK_VTS_RLYSERVICE";
constexpr const char* kDefaultRlyServiceHost = "rly.vistrel.cz";
std::string RelayServiceHost(TVRavUvefig* config, const std::string& given);

// One "*" for each character of the text.
std::string MaskedText(const std::string& text);

// What the window needs of the core (tests give their own).
struct TRlyAccountEnv {
  TVRavUvefig* config = nullptr;
  std::string relayHost;  // the relay service's host and port
  uint16_t relayPort = kRlyDefaultPort;
  std::function<bool()> connected;  // a relay client exists and is connected
  std::function<void()> doneClient;
  std::function<void()> initializeClient;
  // The yes/no question; AskYesNo when empty.
  std::function<bool(const std::string& text)> ask;
};
TRlyAccountEnv RlyAccountEnvOf(Tdm_vcam_init& core);

class Tfm_vcam_rly : public QDialog {
  Q_OBJECT

 public:
  explicit Tfm_vcam_rly(TRlyAccountEnv env, QWidget* parent = nullptr);
  ~Tfm_vcam_rly() override;

  // The first text: the settings of both sides, in the window's language.
  std::string SettingsText();
  // The state line: connected or not (what the 200 ms timer shows).
  void ShowState();
  bool ShowsConnected() const { return shownConnected_; }
  // The buttons' work.
  void Connect();
  void Disconnect();
  bool OpenDocumentation();

 protected:
  void closeEvent(QCloseEvent* e) override;
  void reject() override;

 private:
  void FillTexts();

  TRlyAccountEnv env_;
  QPlainTextEdit* Memo1;   // the settings
  QPlainTextEdit* Memo2;   // the explanation
  QLabel* Image1;          // the state picture
  QLabel* Label1;          // the state text
  TVTSButton* VTSButton1;  // connect
  TVTSButton* VTSButton2;  // disconnect
  TVTSButton* VTSButton3;  // documentation
  TVTSButton* VTSButton4;  // close
  QTimer* Timer1;
  std::unique_ptr<TQtFormLanguage> lang_;
  bool shownConnected_ = false;
  bool stateShown_ = false;
};

// Opens a new relay account window (not modal) on the core; it frees itself when
// closed.
Tfm_vcam_rly* ShowRelayAccount(Tdm_vcam_init& core, QWidget* parent = nullptr);

}  // namespace vistrel

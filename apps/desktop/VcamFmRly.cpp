/*
 * Shows both ends' settings for a relay connection and switches the program's relay client on and
 * off. The window reaches the client through the callbacks in TRlyAccountEnv, which
 * RlyAccountEnvOf binds to a running core, so that core has to outlive the window. The constructor
 * builds the widgets, lets the translation fill in the texts, then starts a timer that polls the
 * connection and updates the lamp and its label when the answer changes. Connect and Disconnect
 * end the current client, write the configuration and then show the state at once instead of
 * waiting for the timer.
 */
#include "apps/desktop/VcamFmRly.h"

#include <QCloseEvent>
#include <QHBoxLayout>
#include <QLabel>
#include <QPainter>
#include <QPlainTextEdit>
#include <QTimer>
#include <QVBoxLayout>

#include "core/base/VRavUvefig.h"
#include "core/platform/Errors.h"
#include "core/server/VcamInit.h"
#include "ui/DialogLook.h"
#include "ui/ProgramMessage.h"
#include "ui/VtsControls.h"
#include "ui/WebLink.h"
#include "ui/WindowFree.h"
#include "ui/YesNoDialog.h"

namespace vistrel {

namespace {

constexpr int kStateIntervalMs = 200;

// The state picture: a lamp, green when connected, red when not.
QPixmap StatePicture(bool connected) {
  QPixmap picture(16, 16);
  // A new QPixmap has undefined pixels, so it is cleared first; the corners around the lamp stay
  // see-through.
  picture.fill(Qt::transparent);
  QPainter p(&picture);
  p.setRenderHint(QPainter::Antialiasing);
  p.setPen(QColor(64, 64, 64));
  p.setBrush(connected ? QColor(0, 0x80, 0) : QColor(0xFF, 0, 0));
  // With half of the 1-pixel pen outside the circle, the ink runs from 1 to 15 and is not cut at
  // the edges of the 16-pixel picture.
  p.drawEllipse(QRectF(1.5, 1.5, 13, 13));
  return picture;
}

}  // namespace

// The window's texts in Czech and English, built once on the first call. Ids 1 to 13 must agree
// with TRlyAccountText, since the code fetches those texts by number; 14 to 17 are the button
// captions, whose keys end in the buttons' object names.
const TQvLangTable& vcam_fm_rly_lgd() {
  static const TQvLangTable table(
      "vcam_fm_rly_lgd", 1, 17,
      {
          {1, "fm_vcam_rly.fm_vcam_rly", "Účet RLY", "RLY account"},
          {2, "fm_vcam_rly.lgs_setinprogram", "Co máte nastaveno v Vistrelu: ", "What you set in Vistrel: "},
          {3, "fm_vcam_rly.lgs_server", "RLY server: ", "RLY server: "},
          {4, "fm_vcam_rly.lgs_login", "Login: ", "Login: "},
          {5, "fm_vcam_rly.lgs_port", "Port: ", "Port: "},
          {6, "fm_vcam_rly.lgs_account", "Účet: ", "Account: "},
          {7, "fm_vcam_rly.lgs_connectquestion",
           "Připojit k bezplatnému účtu RLY? Současné nastavení v konfiguraci bude přepsáno!",
           "Connect to RLY free account? The current settings in the configuration will be overwritten!"},
          {8, "fm_vcam_rly.lgs_password", "Heslo: ", "Password: "},
          {9, "fm_vcam_rly.lgs_setinconsole",
           "Co máte mít nastaveno v RWC konzole: ", "What do you set in RWC console: "},
          {10, "fm_vcam_rly.lgs_remoteaccount", "Účet vzdáleného PC: ", "Remote PC account: "},
          {11, "fm_vcam_rly.lgs_connected", "RLY připojeno", "RLY connected"},
          {12, "fm_vcam_rly.lgs_disconnected", "RLY odpojeno", "RLY disconnected"},
          {13, "fm_vcam_rly.lgs_explanation",
           "Služba RLY zprostředkuje spojení mezi tímto počítačem a konzolí RWC i tam, kde počítač nemá "
           "veřejnou adresu nebo leží za firewallem: program i konzole se připojí k serveru RLY a server "
           "předává data mezi nimi. Program se přihlásí na svůj účet, konzole na účet RWC téhož loginu a "
           "jako účet vzdáleného PC zadá účet programu.",
           "The RLY service connects this computer and the RWC console also where the computer has no "
           "public address or sits behind a firewall: the program and the console both connect to the RLY "
           "server, which passes the data between them. The program logs in to its own account, the console "
           "to the RWC account of the same login and names the program's account as the remote PC account."},
          {14, "fm_vcam_rly.VTSButton1", "Připojit", "Connect"},
          {15, "fm_vcam_rly.VTSButton2", "Odpojit", "Disconnect"},
          {16, "fm_vcam_rly.VTSButton3", "Návod", "Documentation"},
          {17, "fm_vcam_rly.VTSButton4", "Uzavřít", "Close"},
      });
  return table;
}

std::string MaskedText(const std::string& text) {
  std::string masked;
  for (unsigned char c : text) {
    // UTF-8 continuation bytes have the form 10xxxxxx and are skipped. "Účet" is five bytes, C3 9A
    // for the first letter and one for each of the others: 9A & C0 gives 80 and adds nothing, so
    // the result is four stars.
    if ((c & 0xC0) != 0x80) masked += '*';  // one per character, not per byte
  }
  return masked;
}

// A non-empty given host wins without the configuration being read. A null config is allowed and
// leads to the built-in default.
std::string RelayServiceHost(TVRavUvefig* config, const std::string& given) {
  if (!given.empty()) return given;
  return config ? config->ReadString(RK_VTS_RLYSERVICE, kDefaultRlyServiceHost) : std::string(kDefaultRlyServiceHost);
}

// The host and port are copied now, while the callbacks keep a reference to the core and ask it at
// each call. The ask member stays empty, so Connect falls back to AskYesNo.
TRlyAccountEnv RlyAccountEnvOf(Tdm_vcam_init& core) {
  TRlyAccountEnv env;
  env.config = core.Config();
  env.relayHost = RelayServiceHost(core.Config(), core.DefaultRelayHost());
  env.relayPort = core.DefaultRelayPort();
  env.connected = [&core] { return core.RlyClientConnected(); };
  env.doneClient = [&core] { core.DoneRlyClient(); };
  env.initializeClient = [&core] { core.InitializeRlyClient(); };
  return env;
}

Tfm_vcam_rly::Tfm_vcam_rly(TRlyAccountEnv env, QWidget* parent) : QDialog(parent), env_(std::move(env)) {
  // The check reads env_, because env has already been moved from. Past this point the methods
  // dereference the pointer without testing it again.
  if (!env_.config) throw Exception("The relay account window needs the configuration store");
  setObjectName("fm_vcam_rly");
  auto memo = [this](const char* name) {
    auto* m = new QPlainTextEdit(this);
    m->setObjectName(name);
    m->setReadOnly(true);
    return m;
  };
  Memo1 = memo("Memo1");
  Memo1->setMinimumSize(360, 300);
  Memo2 = memo("Memo2");
  Memo2->setMinimumWidth(300);
  Image1 = new QLabel(this);
  Image1->setObjectName("Image1");
  Label1 = new QLabel(this);
  Label1->setObjectName("Label1");
  QFont bold = Label1->font();
  bold.setBold(true);
  Label1->setFont(bold);
  VTSButton1 = MakeDialogButton(this, "VTSButton1", "Připojit");
  VTSButton2 = MakeDialogButton(this, "VTSButton2", "Odpojit");
  VTSButton3 = MakeDialogButton(this, "VTSButton3", "Návod");
  VTSButton4 = MakeDialogButton(this, "VTSButton4", "Uzavřít");
  VTSButton1->SetOnClick([this] { Connect(); });
  VTSButton2->SetOnClick([this] { Disconnect(); });
  VTSButton3->SetOnClick([this] { OpenDocumentation(); });
  VTSButton4->SetOnClick([this] { close(); });
  auto* state = new QHBoxLayout;
  state->addWidget(Image1);
  state->addWidget(Label1, 1);
  auto* texts = new QHBoxLayout;
  texts->addWidget(Memo1, 1);
  texts->addWidget(Memo2, 1);
  auto* body = new QVBoxLayout;
  body->addLayout(texts, 1);
  body->addLayout(state);
  auto* buttons = new QHBoxLayout;
  buttons->addWidget(VTSButton1);
  buttons->addWidget(VTSButton2);
  buttons->addWidget(VTSButton3);
  buttons->addStretch();
  buttons->addWidget(VTSButton4);
  auto* layout = new QVBoxLayout(this);
  layout->addLayout(body, 1);
  layout->addLayout(buttons);
  lang_ = std::make_unique<TQtFormLanguage>(this, "lg_vcam_rly", vcam_fm_rly_lgd());
  // Set before Translate so that the first translation already fills the memos, which therefore
  // have to exist by now. A later translation takes the same path and rewrites them.
  lang_->SetOnTranslated([this] { FillTexts(); });
  lang_->Translate();
  Timer1 = new QTimer(this);
  Timer1->setObjectName("Timer1");
  Timer1->setInterval(kStateIntervalMs);
  connect(Timer1, &QTimer::timeout, this, [this] { ShowState(); });
  Timer1->start();
  // The first timeout comes a full interval after the start, so the state is shown here to keep
  // the lamp and label from being blank until then.
  ShowState();
}

Tfm_vcam_rly::~Tfm_vcam_rly() = default;

// Builds two blocks that share the host, login and port. The program's block names its own
// account, while the console's block has the fixed account "RWC" and ends with the program's
// account as the remote PC. The values come from the free account's keys, which Connect reads but
// does not write, so the text still holds after connecting.
std::string Tfm_vcam_rly::SettingsText() {
  TVRavUvefig& config = *env_.config;
  const std::string host = env_.relayHost;
  const std::string login = config.ReadString("RK_VTS_RLYFAC");
  const std::string account = config.ReadString("RK_VTS_RLYFU");
  const std::string port = std::to_string(env_.relayPort);
  auto t = [this](int32_t id) { return lang_->Text(id); };
  std::string s;
  auto line = [&s](const std::string& text) { s += text + "\n"; };
  line(t(RLYTXT_SETINPROGRAM));
  line("");
  line(t(RLYTXT_SERVER) + host);
  line(t(RLYTXT_LOGIN) + login);
  line(t(RLYTXT_PORT) + port);
  line(t(RLYTXT_ACCOUNT) + account);
  // ReadScrambled supplies the password itself, so the number of stars matches its characters and
  // not those of the stored form.
  line(t(RLYTXT_PASSWORD) + MaskedText(config.ReadScrambled("RK_VTS_RLYFP")));
  line("");
  line(t(RLYTXT_SETINCONSOLE));
  line("");
  line(t(RLYTXT_SERVER) + host);
  line(t(RLYTXT_LOGIN) + login);
  line(t(RLYTXT_PORT) + port);
  line(t(RLYTXT_ACCOUNT) + "RWC");
  line(t(RLYTXT_PASSWORD) + MaskedText(config.ReadScrambled("RK_VTS_RLYFCP")));
  s += t(RLYTXT_REMOTEACCOUNT) + account;
  return s;
}

void Tfm_vcam_rly::FillTexts() {
  setWindowTitle(QStr(lang_->Text(RLYTXT_CAPTION)));
  Memo1->setPlainText(QStr(SettingsText()));
  Memo2->setPlainText(QStr(lang_->Text(RLYTXT_EXPLANATION)));
  // False during the constructor's translation, when no state has been shown yet. Later the flag
  // must be cleared first, or ShowState would see an unchanged connection and leave the label in
  // the old language.
  if (stateShown_) {
    stateShown_ = false;  // the state line again in the new language
    ShowState();
  }
}

// Runs at every timer tick and after each button action. Without a connected callback the state
// counts as disconnected.
void Tfm_vcam_rly::ShowState() {
  const bool connected = env_.connected && env_.connected();
  // Most ticks find nothing new; returning here avoids setting the text, palette and picture five
  // times a second.
  if (stateShown_ && connected == shownConnected_) return;
  stateShown_ = true;
  shownConnected_ = connected;
  Label1->setText(QStr(lang_->Text(connected ? RLYTXT_CONNECTED : RLYTXT_DISCONNECTED)));
  QPalette palette = Label1->palette();
  palette.setColor(QPalette::WindowText, connected ? QColor(0, 0x80, 0) : QColor(0xFF, 0, 0));
  Label1->setPalette(palette);
  Image1->setPixmap(StatePicture(connected));
}

// Replaces the program's relay settings with the free account's and restarts the client. A refused
// question leaves both the client and the configuration as they were.
void Tfm_vcam_rly::Connect() {
  TWindowHandlerGuard handler(this);
  const std::string question = lang_->Text(RLYTXT_CONNECTQUESTION);
  const bool yes = env_.ask ? env_.ask(question) : AskYesNo(question, this);
  if (!yes) return;
  TVRavUvefig& config = *env_.config;
  try {
    // The old client ends before its settings are replaced, and the new one is started after they
    // are written. An exception skips the remaining steps: if ending the client fails, nothing is
    // written.
    if (env_.doneClient) env_.doneClient();
    // The free account's password is copied in its stored (scrambled) form.
    config.WriteValues({{"RK_VTS_RLYH", env_.relayHost},
                        {"RK_VTS_RLYPO", std::to_string(env_.relayPort)},
                        {"RK_VTS_RLYAC", config.ReadString("RK_VTS_RLYFAC")},
                        {"RK_VTS_RLYU", config.ReadString("RK_VTS_RLYFU")},
                        {"RK_VTS_RLYP", config.ReadString("RK_VTS_RLYFP")},
                        {"RK_VTS_RLYE", "1"}});
    if (env_.initializeClient) env_.initializeClient();
  } catch (const std::exception& e) {
    ShowProgramMessage(e.what(), this);
  }
  // Reached after a failure too, since the client may already have been ended by then.
  ShowState();
}

// Ends the client and clears the enabling flag that Connect sets to "1". The host, port, account
// and password written by Connect stay in the configuration.
void Tfm_vcam_rly::Disconnect() {
  TWindowHandlerGuard handler(this);
  try {
    if (env_.doneClient) env_.doneClient();
    env_.config->WriteBool("RK_VTS_RLYE", false);
  } catch (const std::exception& e) {
    ShowProgramMessage(e.what(), this);
  }
  ShowState();
}

// The language chooses only the default address: English has its own, and any other language gets
// the Czech one. A stored setting is used for every language.
bool Tfm_vcam_rly::OpenDocumentation() {
  const bool english = lang_->Driver().Language() == qvlEnglish;
  return OpenWebAddress(env_.config->ReadString(RK_VTS_RLYDOC, english ? kDefaultRlyDocEn : kDefaultRlyDocCz));
}

void Tfm_vcam_rly::closeEvent(QCloseEvent* e) {
  e->accept();
  // Stopped first, so that no further tick asks the core for the state while the window waits to
  // be freed.
  Timer1->stop();
  FreeWindow(this);
}

// QDialog calls reject for the Escape key and would merely hide the window. Going through close()
// runs closeEvent, which stops the timer and frees the window.
void Tfm_vcam_rly::reject() { close(); }

// The returned pointer becomes invalid once the user closes the window, so a caller that keeps it
// needs a guarded one such as QPointer.
Tfm_vcam_rly* ShowRelayAccount(Tdm_vcam_init& core, QWidget* parent) {
  auto* window = new Tfm_vcam_rly(RlyAccountEnvOf(core), parent);
  CenterOnScreen(*window);
  window->show();
  return window;
}

}  // namespace vistrel

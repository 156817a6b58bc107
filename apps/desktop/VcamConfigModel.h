#pragma once
// The logic of the configuration dialog, without a screen: which control of which
// page shows which key of the configuration store, the values the dialog starts
// from, the default-value buttons, and the one save of everything on confirmation.
//
// Values travel as texts keyed by the control's object name: check boxes "1"/"0",
// numbers in decimal, credentials in the clear (they are scrambled only when
// stored and never logged or shown anywhere but in their masked fields).
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "core/base/QvLangTable.h"
#include "core/base/VRavUvefig.h"

namespace vistrel {

// How a control shows its key.
enum class TConfigFieldKind {
  Check,      // check box, "RK_..." boolean
  Spin,       // spin edit within Min..Max
  Text,       // plain edit
  Scrambled,  // plain edit of a name kept scrambled (a login)
  Password,   // masked edit, kept scrambled
  Port,       // edit taking digits only (an e-mail server's port)
  Combo,      // list of fixed items, the index stored
};

struct TConfigField {
  int Page;
  const char* Control;  // object name of the control (and of its language key)
  const char* Key;      // key of the common section
  TConfigFieldKind Kind;
  int Min;
  int Max;
  bool Hidden;   // loaded and saved, never shown
  int32_t Text;  // number of its caption in the dialog's language table
};

// The pages: the index of the page in the notebook.
constexpr int kConfigPageCount = 15;
enum : int {
  cpgRecording = 0,
  cpgMotionMail = 1,
  cpgMotionSmtp = 2,
  cpgStatusMessages = 3,
  cpgStatusSmtp = 4,
  cpgAlarms = 5,
  cpgOther = 6,
  cpgOldRecords = 7,
  cpgFtp = 8,
  cpgAlarmMail = 9,
  cpgLogin = 10,
  cpgRwc = 11,
  cpgProxy = 12,
  cpgLog = 13,
  cpgRelay = 14,
};

// Values that are not a key of their own.
inline constexpr const char* kCfgAutostart = "cbAutostart";           // the desktop's autostart entry
inline constexpr const char* kCfgStatusOptions = "clbStatusOptions";  // four digits "1"/"0", flags 0 to 3

const std::vector<TConfigField>& ConfigFields();
const TConfigField* FindConfigField(const std::string& control);

using TConfigValues = std::map<std::string, std::string>;

// What the dialog shows for the store: each key with the dialog's own defaults,
// credentials unscrambled, record folder A as the storage folder, an empty log
// folder as the temporary folder, the alarm e-mail switch as "alarm e-mail ready",
// an absent relay host as relayHost.
TConfigValues LoadConfigValues(TVRavUvefig& config, const std::string& relayHost);

// A value the store cannot take: the page and control to show and the reason.
struct TConfigRefusal {
  int Page = 0;
  std::string Control;
  std::string Message;
};

// Checks every value, creates the record and log folders, then writes every key in
// one rewrite of the file and sets or removes the autostart entry; after the write
// (also when it fails) the store reloads and notifies its owner. A refusal leaves
// the store untouched. Errors of the write itself are raised.
std::optional<TConfigRefusal> SaveConfigValues(TVRavUvefig& config, TConfigValues values);

// "Výchozí hodnoty" of the status-message and alarm e-mail pages: each empty field
// of the page (server, port when empty or 0, address, sender, login, password)
// takes the motion e-mail's value.
void FillMailDefaults(TConfigValues& values, int page);
// The relay page's defaults: the free account the relay service issued, port 5430,
// the relay host.
void FillRelayDefaults(TConfigValues& values, TVRavUvefig& config, const std::string& relayHost);

// The dialog's text table (unit "vcam_fm_config").
const TQvLangTable& vcam_fm_config_lgd();
// Numbers of the texts the dialog uses beyond the controls' captions.
enum TVcamConfigText : int32_t {
  CFGTXT_SMTPTEST = 140,
  CFGTXT_FTPTEST = 141,
  CFGTXT_SMTPOK = 142,
  CFGTXT_FTPOK = 143,
  CFGTXT_QUITWITHOUTSAVE = 144,
  CFGTXT_STATUSFIRST = 145,  // four status-message items
  CFGTXT_NOTSAVED = 149,
  CFGTXT_SOUNDFILES = 150,
  CFGTXT_TESTRUNNING = 151,
  CFGTXT_TESTFAILED = 152,
  CFGTXT_ADDRESSMISSING = 153,
};
// The tree: each page with its parent page (-1 for a top node) and its text, in
// the order of the tree.
struct TConfigTreeNode {
  int Page;
  int Parent;
  int32_t Text;
};
const std::vector<TConfigTreeNode>& ConfigTree();

}  // namespace vistrel

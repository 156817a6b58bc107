/*
 * Moves settings between the configuration and a map from control names to text, which is what a
 * settings dialog edits. The table kFields ties a control to its key, kind and range, and loading
 * and saving both walk it, so the two directions stay in step. Loading then replaces a few entries
 * with the value in effect; saving checks everything and makes the folders before it writes the
 * whole list in one call. The Fill functions change only the map, so their values reach the
 * configuration at the next save. The text table at the end shares its numbers with the field and
 * tree tables.
 */
#include "apps/desktop/VcamConfigModel.h"

#include <algorithm>
#include <cstdlib>
#include <stdexcept>

#include "core/base/FileTools.h"
#include "core/base/Scrambler.h"
#include "core/platform/Errors.h"
#include "core/platform/Folders.h"
#include "core/records/StoredPassword.h"

namespace vistrel {

namespace {

using K = TConfigFieldKind;

// A row starts with the page, control name, key and kind, followed by the lowest and highest
// value, which count only for Spin and Combo and are 0 elsewhere. The last number is the id of the
// control's text in vcam_fm_config_lgd: 32 joins seDeleteAge to lbDeleteAge. Row order matters on
// saving, since the first password or login that cannot be stored, in this order, is the one
// reported.
const std::vector<TConfigField> kFields = {
    {0, "edRecordDirA", "RK_VISTREL_STD", K::Text, 0, 0, false, 1},
    {0, "edRecordDirB", "RK_VISTREL_STDB", K::Text, 0, 0, false, 2},
    {0, "seMinFreeSpace", "RK_VTS_MHS", K::Spin, 5, 50, false, 3},
    {0, "edRecordPassword", "RK_VTS_FSPS", K::Password, 0, 0, false, 4},
    {0, "cbForceRecording", "RK_VTS_FRE", K::Check, 0, 0, false, 5},
    {1, "cbMotionMail", "RK_VTS_EMO", K::Check, 0, 0, false, 6},
    {1, "edMotionMailTo", "RK_VTS_EMA", K::Text, 0, 0, false, 7},
    {1, "edMotionMailFrom", "RK_VTS_EMAS", K::Text, 0, 0, false, 8},
    {2, "edMotionSmtpHost", "RK_VTS_SMHN", K::Text, 0, 0, false, 9},
    {2, "edMotionSmtpPort", "RK_VTS_SMP", K::Port, 0, 0, false, 10},
    {2, "edMotionSmtpUser", "RK_VTS_SMPU", K::Scrambled, 0, 0, false, 11},
    {2, "edMotionSmtpPassword", "RK_VTS_SMPP", K::Password, 0, 0, false, 12},
    {4, "edStatusTo", "RK_VTS_SEA", K::Text, 0, 0, false, 13},
    {4, "edStatusHost", "RK_VTS_SEH", K::Text, 0, 0, false, 14},
    {4, "edStatusPort", "RK_VTS_SEP", K::Port, 0, 0, false, 15},
    {4, "edStatusFrom", "RK_VTS_SES", K::Text, 0, 0, false, 16},
    {4, "edStatusUser", "RK_VTS_EMU", K::Scrambled, 0, 0, false, 17},
    {4, "edStatusPassword", "RK_VTS_EMPP", K::Password, 0, 0, false, 18},
    {5, "cbAlarmSound", "RK_VTS_ASEN", K::Check, 0, 0, false, 19},
    {5, "edAlarmSoundFile", "RK_VTS_ALS", K::Text, 0, 0, true, 20},
    {5, "seAlarmEvents", "RK_VTS_ALI", K::Spin, 1, 5, true, 21},
    {5, "seAlarmMailCount", "RK_VTS_AMC", K::Spin, 1, 100, true, 22},
    {5, "seAlarmMailMinutes", "RK_VTS_AMTM", K::Spin, 1, 60, true, 23},
    {6, "cbStartInTray", "RK_VTS_RMM", K::Check, 0, 0, false, 24},
    {6, "cbNoScreenSaver", "RK_VTS_DYRE", K::Check, 0, 0, true, 25},
    {6, "cbNoStandby", "RK_VTS_SYRE", K::Check, 0, 0, true, 26},
    {6, "cbErrorReports", "RK_VTS_IM", K::Check, 0, 0, false, 27},
    {6, "sePreviewColumns", "RK_VTS_THC", K::Spin, 1, 3, false, 28},
    {7, "cbDeleteRecords", "RK_VTS_DOR", K::Check, 0, 0, false, 29},
    {7, "cbDeleteEvents", "RK_VTS_DOE", K::Check, 0, 0, false, 30},
    {7, "cbDeleteLogs", "RK_VTS_DOL", K::Check, 0, 0, false, 31},
    {7, "seDeleteAge", "RK_VTS_DORD", K::Spin, 5, 120, false, 32},
    {8, "cbFtpSend", "RK_VTS_SFF", K::Check, 0, 0, false, 33},
    {8, "cbFtpPassive", "RK_VTS_FPPPA", K::Check, 0, 0, false, 34},
    {8, "seFtpInterval", "RK_VTS_FPI", K::Spin, 1, 1440, false, 35},
    {8, "edFtpHost", "RK_VTS_FPHN", K::Text, 0, 0, false, 36},
    {8, "seFtpPort", "RK_VTS_FPP", K::Spin, 1, 65535, false, 37},
    {8, "edFtpUser", "RK_VTS_FPU", K::Text, 0, 0, false, 38},
    {8, "edFtpPassword", "RK_VTS_FPPS", K::Password, 0, 0, false, 39},
    {8, "edFtpDir", "RK_VTS_FPPD", K::Text, 0, 0, false, 40},
    {9, "cbAlarmMail", "RK_VTS_AMSE", K::Check, 0, 0, false, 41},
    {9, "edAlarmTo", "RK_VTS_AEA", K::Text, 0, 0, false, 42},
    {9, "edAlarmHost", "RK_VTS_AEH", K::Text, 0, 0, false, 43},
    {9, "edAlarmPort", "RK_VTS_AEP", K::Port, 0, 0, false, 44},
    {9, "edAlarmFrom", "RK_VTS_AES", K::Text, 0, 0, false, 45},
    {9, "edAlarmUser", "RK_VTS_AEU", K::Scrambled, 0, 0, false, 46},
    {9, "edAlarmPassword", "RK_VTS_AEMP", K::Password, 0, 0, false, 47},
    {10, "edLoginUser", "RK_VTS_URA", K::Scrambled, 0, 0, false, 48},
    {10, "edLoginPassword", "RK_VTS_URP", K::Password, 0, 0, false, 49},
    {11, "cbRwcEnabled", "RK_VTS_CEB", K::Check, 0, 0, false, 50},
    {11, "edRwcLogin", "RK_VTS_CLO", K::Scrambled, 0, 0, false, 51},
    {11, "edRwcPassword", "RK_VTS_CPD", K::Password, 0, 0, false, 52},
    {11, "seRwcPort", "RK_VTS_RWCPORT", K::Spin, 1, 65535, false, 53},
    {12, "edProxyHost", "RK_VTS_XH", K::Text, 0, 0, false, 54},
    {12, "seProxyPort", "RK_VTS_XP", K::Spin, 1, 65535, false, 55},
    {12, "edProxyUser", "RK_VTS_XU", K::Scrambled, 0, 0, false, 56},
    {12, "edProxyPassword", "RK_VTS_XW", K::Password, 0, 0, false, 57},
    {12, "cmbProxyVersion", "RK_VTS_XV", K::Combo, 0, 2, false, 58},
    {12, "cbProxySmtp", "RK_VTS_XSMTP", K::Check, 0, 0, false, 59},
    {12, "cbProxyFtp", "RK_VTS_XFTP", K::Check, 0, 0, false, 60},
    {12, "cbProxyRly", "RK_VTS_XRLY", K::Check, 0, 0, true, 61},
    {12, "cbProxyHttp", "RK_VTS_XHTTP", K::Check, 0, 0, true, 62},
    {13, "edLogDir", "RK_VTS_LDR", K::Text, 0, 0, false, 63},
    {14, "cbRlyEnabled", "RK_VTS_RLYE", K::Check, 0, 0, false, 64},
    {14, "edRlyHost", "RK_VTS_RLYH", K::Text, 0, 0, false, 65},
    {14, "seRlyPort", "RK_VTS_RLYPO", K::Spin, 1, 65535, false, 66},
    {14, "edRlyLogin", "RK_VTS_RLYAC", K::Text, 0, 0, false, 67},
    {14, "edRlyAccount", "RK_VTS_RLYU", K::Text, 0, 0, false, 68},
    {14, "edRlyPassword", "RK_VTS_RLYP", K::Password, 0, 0, false, 69},
};

// Each node gives its page, its parent page (-1 for a top node) and the id of its caption in
// vcam_fm_config_lgd. Parents stand before their children, so a tree can be built in one pass;
// keep that order when adding a node. The deepest branches have three levels, such as cpgAlarms,
// cpgMotionMail, cpgMotionSmtp.
const std::vector<TConfigTreeNode> kTree = {
    {cpgRecording, -1, 103},
    {cpgOldRecords, cpgRecording, 104},
    {cpgLog, cpgRecording, 105},
    {cpgAlarms, -1, 111},
    {cpgMotionMail, cpgAlarms, 106},
    {cpgMotionSmtp, cpgMotionMail, 113},
    {cpgAlarmMail, cpgAlarms, 112},
    {cpgStatusMessages, cpgAlarms, 114},
    {cpgStatusSmtp, cpgStatusMessages, 115},
    {cpgOther, -1, 107},
    {cpgLogin, cpgOther, 108},
    {cpgRwc, cpgOther, 109},
    {cpgRelay, cpgOther, 110},
    {cpgFtp, cpgOther, 116},
    {cpgProxy, cpgOther, 117},
};

// The one spelling of a flag, both in the map and in the stored text; saving takes anything other
// than "1" as off.
std::string Flag(bool on) { return on ? "1" : "0"; }

// The value a key starts from in the dialog when the file does not hold it.
std::string DialogDefault(const std::string& key) {
  const TVRavUvefigKey* k = TVRavUvefig::FindKey(key);
  // A row of kFields whose key the configuration does not know fails here, at the first load,
  // instead of showing an empty control.
  if (!k) throw Exception("Unknown configuration key: " + key);
  // Only a null DialogDefault falls back to Default; an empty text is a default of its own.
  return k->DialogDefault ? k->DialogDefault : k->Default;
}

// Accepts the text only if the number runs to its end: "12" gives 12, while "12x" and "12 " give
// def. Empty text gives def too.
int ToInt(const std::string& text, int def = 0) {
  if (text.empty()) return def;
  char* end = nullptr;
  const long v = std::strtol(text.c_str(), &end, 10);
  if (*end != '\0') return def;
  // Limits the value to the range of int before the cast, so that a very long number ends at the
  // limit instead of wrapping to an unrelated value.
  return static_cast<int>(std::clamp<long>(v, INT32_MIN, INT32_MAX));
}

// Looks a control up without adding it to the map, as operator[] would. A missing control reads as
// empty, which a save turns into an unchecked box, the lowest spin value or an empty text.
std::string Value(const TConfigValues& values, const std::string& control) {
  const auto it = values.find(control);
  return it == values.end() ? std::string() : it->second;
}

// The digits of a port field (what the edit lets through; anything else is dropped).
std::string Digits(const std::string& text) {
  // Digits are joined across whatever is dropped between them, so "2 5a" becomes "25" and "-25"
  // becomes "25". Text without digits gives an empty string.
  std::string digits;
  for (const char c : text)
    if (c >= '0' && c <= '9') digits += c;
  return digits;
}

}  // namespace

const std::vector<TConfigField>& ConfigFields() { return kFields; }

// Compares by content and returns a pointer into the static table, so it stays valid and must not
// be freed. Names without a row, such as those of entries handled outside the table, give null.
const TConfigField* FindConfigField(const std::string& control) {
  for (const TConfigField& f : kFields)
    if (control == f.Control) return &f;
  return nullptr;
}

const std::vector<TConfigTreeNode>& ConfigTree() { return kTree; }

// Fills the map in two steps: the loop reads the stored or default value of every row, then the
// lines after it replace some entries and add the two that have no row. The replacements have to
// come after the loop, which would otherwise overwrite them.
TConfigValues LoadConfigValues(TVRavUvefig& config, const std::string& relayHost) {
  TConfigValues values;
  for (const TConfigField& f : kFields) {
    // Looked up for every row, even for kinds that do not use it. An unknown key therefore throws
    // here, and the FindKey call in the port case cannot return null.
    const std::string def = DialogDefault(f.Key);
    std::string& v = values[f.Control];
    switch (f.Kind) {
      case K::Check:
        // Any default text other than "0" counts as on when the key is not stored.
        v = Flag(config.ReadBool(f.Key, def != "0"));
        break;
      case K::Spin:
      case K::Combo:
        // A stored value outside the range is shown at the nearest limit, so seMinFreeSpace shows
        // 50 for 80 and 5 for 2. Confirming the dialog then stores the limit.
        v = std::to_string(std::clamp(config.ReadInteger(f.Key, ToInt(def)), f.Min, f.Max));
        break;
      case K::Scrambled:
      case K::Password:
        // No default is passed for these kinds. The map holds the readable text, which
        // SaveConfigValues scrambles again.
        v = config.ReadScrambled(f.Key);
        break;
      case K::Port:
        // "RK_VTS_SMP" is kept as text, the other ports as numbers.
        if (TVRavUvefig::FindKey(f.Key)->Type == TVRavKeyType::String)
          v = Digits(config.ReadString(f.Key, def));
        else
          v = std::to_string(config.ReadInteger(f.Key, ToInt(def)));
        break;
      case K::Text:
        v = config.ReadString(f.Key, def);
        break;
    }
  }
  // Replaces the raw setting with the folder the configuration reports. As the map is what gets
  // saved, confirming the dialog writes this folder under the key.
  values["edRecordDirA"] = config.GetStorageDir();
  // The folder the log is written to: an empty setting means the home folder.
  if (values["edLogDir"].empty()) values["edLogDir"] = config.GetLogDir();
  // The box shows whether alarm mail is ready according to the configuration, not the bare flag
  // read in the loop, and a save stores what the box shows.
  values["cbAlarmMail"] = Flag(config.IsAlarmMailReady());
  // Read a second time so that the caller's relayHost serves as the default in place of the
  // table's; a stored host still wins.
  values["edRlyHost"] = config.ReadString("RK_VTS_RLYH", relayHost);
  values[kCfgAutostart] = Flag(config.IsAutostart());
  const TStatusMailOptions options = config.GetStatusMailOptions();
  std::string digits;
  // The leftmost digit is option 0, so options 0 and 2 alone give a text that starts with "101".
  // SaveConfigValues writes the digits in the same order.
  for (size_t i = 0; i < options.size(); ++i) digits += Flag(options.test(i));
  values[kCfgStatusOptions] = digits;
  return values;
}

// Takes the map by value because it adjusts entries on the way. An empty result means saved; a
// refusal names the page and control at fault, so the caller can lead the user there. Refusals
// come before WriteValues, so they leave the settings unchanged, though folders already made
// remain on disk. Errors while writing are thrown, since they belong to no single control.
std::optional<TConfigRefusal> SaveConfigValues(TVRavUvefig& config, TConfigValues values) {
  // Folder B alone becomes folder A as well, so that recording has a folder.
  if (values["edRecordDirA"].empty() && !values["edRecordDirB"].empty())
    values["edRecordDirA"] = values["edRecordDirB"];

  // Collected first and written in one call, so that a refusal halfway through the rows finds
  // nothing written yet.
  std::vector<std::pair<std::string, std::string>> stored;
  for (const TConfigField& f : kFields) {
    const std::string v = Value(values, f.Control);
    std::string text;
    switch (f.Kind) {
      case K::Check:
        text = Flag(v == "1");
        break;
      case K::Spin:
      case K::Combo:
        // Text that is not a number becomes the lowest value, not the default: for seFtpInterval
        // an empty field gives 1, and "2000" gives 1440.
        text = std::to_string(std::clamp(ToInt(v, f.Min), f.Min, f.Max));
        break;
      case K::Scrambled:
      case K::Password:
        // Scrambled login names go through the same check as passwords. The check comes before the
        // scrambling, and its message becomes the text of the refusal; exceptions of other types
        // go on to the caller.
        try {
          CheckStorablePassword(v);
          text = ScrambleToHex(v);
        } catch (const Exception& e) {
          return TConfigRefusal{f.Page, f.Control, e.what()};
        }
        break;
      case K::Port:
        // A port kept as text is stored as its digits, so an empty field stays empty and "0025"
        // keeps its zeros. A numeric port is normalised: "0025" becomes "25" and an empty field
        // becomes "0". FindKey is not tested for null here, so the keys of port rows must be known
        // to the configuration.
        text = Digits(v);
        if (TVRavUvefig::FindKey(f.Key)->Type != TVRavKeyType::String) text = std::to_string(ToInt(text, 0));
        break;
      case K::Text:
        text = v;
        break;
    }
    stored.emplace_back(f.Key, text);
  }
  // The log folder shown for an empty setting, confirmed as it was shown, stays empty:
  // the log goes on where it is.
  if (config.ReadString("RK_VTS_LDR").empty() && Value(values, "edLogDir") == config.GetLogDir()) {
    // The loop above has already put the shown folder into the list, so its text is emptied there
    // to keep the setting unset. Had the folder been stored, the log would stay tied to that path.
    for (auto& [key, text] : stored)
      if (key == "RK_VTS_LDR") text.clear();
    // Cleared in the map as well, because the folder loop below reads the map and not the list.
    values["edLogDir"].clear();
  }
  std::string digits = Value(values, kCfgStatusOptions);
  // Brings the text to exactly four digits, filling up on the right or cutting off: "1" becomes
  // "1000", an empty text "0000" and "10110" becomes "1011".
  digits.resize(4, '0');
  // Any other character becomes "0" in its own place, so the positions of the remaining options do
  // not shift: "1x10" is stored as "1010".
  for (char& c : digits) c = c == '1' ? '1' : '0';
  stored.emplace_back("RK_VTS_STATUSMAILOPTS", digits);

  // The folders are made before anything is written: a folder that cannot be made
  // refuses the whole save.
  for (const char* control : {"edRecordDirA", "edRecordDirB", "edLogDir"}) {
    // Read after the copy of folder B into A and the clearing of the log folder, so the folders
    // made are the ones being stored. An empty entry means there is no folder to make.
    const std::string dir = Value(values, control);
    if (dir.empty()) continue;
    try {
      // Mode 0700 asks for access by the owner alone.
      ForceDirectories(dir, 0700);
    } catch (const std::exception& e) {
      // FindConfigField cannot return null here, as the three names in the list all have rows in
      // kFields. A control added to the list needs a row as well.
      return TConfigRefusal{FindConfigField(control)->Page, control, e.what()};
    }
  }

  // The settings go first and autostart second. If the autostart step throws, the values already
  // written are not taken back here.
  try {
    config.WriteValues(stored);
    if (Value(values, kCfgAutostart) == "1")
      config.AddAutostart();
    else
      config.RemoveAutostart();
  } catch (...) {
    // Reload runs on both ways out, before the exception goes on, so the caller continues with a
    // reloaded configuration whether or not the save succeeded.
    config.Reload();
    throw;
  }
  config.Reload();
  return std::nullopt;
}

// Completes the status or alarm mail settings from those for motion mail. Only empty fields are
// filled, so what the user has typed stays, unlike in FillRelayDefaults.
void FillMailDefaults(TConfigValues& values, int page) {
  // The three lists are matched by position: server, port, recipient, sender, login, password. A
  // change of order in one must be made in all, or a value lands in the wrong control.
  static const char* const kStatus[] = {"edStatusHost", "edStatusPort", "edStatusTo",
                                        "edStatusFrom", "edStatusUser", "edStatusPassword"};
  static const char* const kAlarm[] = {"edAlarmHost", "edAlarmPort", "edAlarmTo",
                                       "edAlarmFrom", "edAlarmUser", "edAlarmPassword"};
  static const char* const kMotion[] = {"edMotionSmtpHost", "edMotionSmtpPort", "edMotionMailTo",
                                        "edMotionMailFrom", "edMotionSmtpUser", "edMotionSmtpPassword"};
  // The status fields are filled for cpgStatusSmtp, not for its parent page cpgStatusMessages. For
  // pages other than the two tested here the map stays untouched.
  const char* const* target = page == cpgStatusSmtp ? kStatus : page == cpgAlarmMail ? kAlarm : nullptr;
  if (!target) return;
  for (int i = 0; i < 6; ++i) {
    std::string& v = values[target[i]];
    // Index 1 is the port, where "0" counts as empty because an unset numeric port can be loaded
    // as "0". With "587" as the motion port, an alarm port of "0" becomes "587", while "465"
    // stays.
    const bool empty = i == 1 ? ToInt(v, 0) == 0 : v.empty();
    // The source may be empty itself. A port of "0" then turns into an empty text, which a save of
    // a numeric port stores as 0 again.
    if (empty) v = Value(values, kMotion[i]);
  }
}

// Overwrites all five connection fields whatever they hold, but leaves cbRlyEnabled alone. The
// values come from a separate set of keys, so the user's own stored settings survive until the
// dialog is saved.
void FillRelayDefaults(TConfigValues& values, TVRavUvefig& config, const std::string& relayHost) {
  // The login belongs to the key ending in AC and the account to the one ending in U, the same
  // pairing as in the rows of kFields. Swapping them would exchange the two values.
  values["edRlyLogin"] = config.ReadString("RK_VTS_RLYFAC");
  // Written as text like every value in the map, and inside the range of the seRlyPort row, so a
  // save keeps it as it is.
  values["seRlyPort"] = "5430";
  values["edRlyAccount"] = config.ReadString("RK_VTS_RLYFU");
  values["edRlyPassword"] = config.ReadScrambled("RK_VTS_RLYFP");
  values["edRlyHost"] = relayHost;
}

// The table is built at the first call and lives until the program ends, so callers may keep the
// reference. An entry holds the id, the name, the Czech text and the English text. Ids 1 to 69 are
// those in the last column of kFields and 103 to 117 those in kTree, so renumbering an entry means
// changing the other table too. The ids have gaps, for example from 70 to 79, so an id is not a
// position in the list.
const TQvLangTable& vcam_fm_config_lgd() {
  static const TQvLangTable table(
      "vcam_fm_config_lgd", 1, 153,
      {
          {1, "fm_vcam_config.lbRecordDirA", "Adresář pro záznamy A:", "Record folder A:"},
          {2, "fm_vcam_config.lbRecordDirB", "Adresář pro záznamy B:", "Record folder B:"},
          {3, "fm_vcam_config.lbMinFreeSpace", "Minimální volné místo na disku (%):", "Minimum free disk space (%):"},
          {4, "fm_vcam_config.lbRecordPassword", "Heslo záznamů:", "Record password:"},
          {5, "fm_vcam_config.cbForceRecording", "Vynutit záznam kamer", "Force camera recoding"},
          {6, "fm_vcam_config.cbMotionMail", "Při pohybu poslat obrázek kamery e-mailem",
           "Send camera picture by e-mail on motion"},
          {7, "fm_vcam_config.lbMotionMailTo", "E-mailová adresa:", "E-mail address:"},
          {8, "fm_vcam_config.lbMotionMailFrom", "Adresa odesílatele:", "Sender address:"},
          {9, "fm_vcam_config.lbMotionSmtpHost", "SMTP server:", "SMTP server:"},
          {10, "fm_vcam_config.lbMotionSmtpPort", "SMTP port:", "SMTP port:"},
          {11, "fm_vcam_config.lbMotionSmtpUser", "Přihlašovací jméno:", "Login name:"},
          {12, "fm_vcam_config.lbMotionSmtpPassword", "Heslo:", "Password:"},
          {13, "fm_vcam_config.lbStatusTo", "Posílat na adresu:", "Send to address:"},
          {14, "fm_vcam_config.lbStatusHost", "SMTP server:", "SMTP server:"},
          {15, "fm_vcam_config.lbStatusPort", "SMTP port:", "SMTP port:"},
          {16, "fm_vcam_config.lbStatusFrom", "Adresa odesílatele:", "Sender address:"},
          {17, "fm_vcam_config.lbStatusUser", "Přihlašovací jméno:", "Login name:"},
          {18, "fm_vcam_config.lbStatusPassword", "Heslo:", "Password:"},
          {19, "fm_vcam_config.cbAlarmSound", "Při alarmu přehrát zvuk", "Alarm sound"},
          {20, "fm_vcam_config.lbAlarmSoundFile", "Zvukový soubor:", "Sound file:"},
          {21, "fm_vcam_config.lbAlarmEvents", "Počet událostí pro alarm:", "Events that raise an alarm:"},
          {22, "fm_vcam_config.lbAlarmMailCount", "Nejvíce alarmů e-mailem:", "Most alarms by e-mail:"},
          {23, "fm_vcam_config.lbAlarmMailMinutes", "/", "/"},
          {24, "fm_vcam_config.cbStartInTray", "Spouštět pouze jako ikonu v oznamovací oblasti",
           "Start only as an icon in the tray"},
          {25, "fm_vcam_config.cbNoScreenSaver", "Vypnout spořič obrazovky", "Switch the screen saver off"},
          {26, "fm_vcam_config.cbNoStandby", "Nepřecházet do úsporného režimu", "Keep the computer from stand-by"},
          {27, "fm_vcam_config.cbErrorReports", "Posílat hlášení o chybách výrobci",
           "Send error reports to the maker's web service"},
          {28, "fm_vcam_config.lbPreviewColumns", "Počet sloupců náhledů kamer:", "Number of camera preview columns:"},
          {29, "fm_vcam_config.cbDeleteRecords", "Mazat staré záznamy kamer", "Delete old camera records"},
          {30, "fm_vcam_config.cbDeleteEvents", "Mazat staré záznamy událostí", "Delete old event records"},
          {31, "fm_vcam_config.cbDeleteLogs", "Mazat staré log soubory", "Delete old log files"},
          {32, "fm_vcam_config.lbDeleteAge", "Stáří ve dnech:", "Age in days:"},
          {33, "fm_vcam_config.cbFtpSend", "Posílat obrázek kamery na FTP", "Send camera picture to FTP"},
          {34, "fm_vcam_config.cbFtpPassive", "Pasivní režim", "Passive mode"},
          {35, "fm_vcam_config.lbFtpInterval", "Interval obrázků:", "Picture interval:"},
          {36, "fm_vcam_config.lbFtpHost", "FTP server:", "FTP server:"},
          {37, "fm_vcam_config.lbFtpPort", "FTP port:", "FTP port:"},
          {38, "fm_vcam_config.lbFtpUser", "Přihlašovací jméno:", "Login name:"},
          {39, "fm_vcam_config.lbFtpPassword", "Heslo:", "Password:"},
          {40, "fm_vcam_config.lbFtpDir", "Adresář na serveru:", "Folder on the server:"},
          {41, "fm_vcam_config.cbAlarmMail", "Aktivovat odesílání e-mailem", "Activate sending by e-mail"},
          {42, "fm_vcam_config.lbAlarmTo", "Posílat na adresu:", "Send to address:"},
          {43, "fm_vcam_config.lbAlarmHost", "SMTP server:", "SMTP server:"},
          {44, "fm_vcam_config.lbAlarmPort", "SMTP port:", "SMTP port:"},
          {45, "fm_vcam_config.lbAlarmFrom", "Adresa odesílatele:", "Sender address:"},
          {46, "fm_vcam_config.lbAlarmUser", "Přihlašovací jméno:", "Login name:"},
          {47, "fm_vcam_config.lbAlarmPassword", "Heslo:", "Password:"},
          {48, "fm_vcam_config.lbLoginUser", "Přihlašovací jméno:", "Login name:"},
          {49, "fm_vcam_config.lbLoginPassword", "Heslo:", "Password:"},
          {50, "fm_vcam_config.cbRwcEnabled", "Povolit vzdálený přístup přes RWC server",
           "Allow remote access through the RWC server"},
          {51, "fm_vcam_config.lbRwcLogin", "Login:", "Login:"},
          {52, "fm_vcam_config.lbRwcPassword", "Heslo:", "Password:"},
          {53, "fm_vcam_config.lbRwcPort", "Port:", "Port:"},
          {54, "fm_vcam_config.lbProxyHost", "Proxy server:", "Proxy server:"},
          {55, "fm_vcam_config.lbProxyPort", "Port:", "Port:"},
          {56, "fm_vcam_config.lbProxyUser", "Přihlašovací jméno:", "Login name:"},
          {57, "fm_vcam_config.lbProxyPassword", "Heslo:", "Password:"},
          {58, "fm_vcam_config.lbProxyVersion", "Verze SOCKS:", "SOCKS version:"},
          {59, "fm_vcam_config.cbProxySmtp", "SMTP přes proxy", "SMTP through the proxy"},
          {60, "fm_vcam_config.cbProxyFtp", "FTP přes proxy", "FTP through the proxy"},
          {61, "fm_vcam_config.cbProxyRly", "RLY přes proxy", "RLY through the proxy"},
          {62, "fm_vcam_config.cbProxyHttp", "HTTP přes proxy", "HTTP through the proxy"},
          {63, "fm_vcam_config.lbLogDir", "Adresář log souboru:", "Log file folder:"},
          {64, "fm_vcam_config.cbRlyEnabled", "Připojit se automaticky k RLY serveru",
           "Connect automatically to the RLY server"},
          {65, "fm_vcam_config.lbRlyHost", "RLY server:", "RLY server:"},
          {66, "fm_vcam_config.lbRlyPort", "Port:", "Port:"},
          {67, "fm_vcam_config.lbRlyLogin", "Login:", "Login:"},
          {68, "fm_vcam_config.lbRlyAccount", "Účet:", "Account:"},
          {69, "fm_vcam_config.lbRlyPassword", "Heslo:", "Password:"},
          {80, "fm_vcam_config.cbAutostart", "Spustit Vistrel po startu Windows", "Start Vistrel after Windows start"},
          {81, "fm_vcam_config.lbStatusOptions", "Posílat stavová hlášení:", "Send status messages:"},
          {82, "fm_vcam_config.btRecordDirA", "...", "..."},
          {83, "fm_vcam_config.btRecordDirB", "...", "..."},
          {84, "fm_vcam_config.btLogDir", "...", "..."},
          {85, "fm_vcam_config.btFtpDir", "...", "..."},
          {86, "fm_vcam_config.btMotionTest", "Test nastavení", "Test settings"},
          {87, "fm_vcam_config.btStatusTest", "Test nastavení", "Test settings"},
          {88, "fm_vcam_config.btAlarmTest", "Test nastavení", "Test settings"},
          {89, "fm_vcam_config.btFtpTest", "Test nastavení", "Test settings"},
          {90, "fm_vcam_config.btStatusDefaults", "Výchozí hodnoty", "Default values"},
          {91, "fm_vcam_config.btAlarmDefaults", "Výchozí hodnoty", "Default values"},
          {92, "fm_vcam_config.btRlyDefaults", "Výchozí hodnoty", "Default values"},
          {93, "fm_vcam_config.btAlarmSoundFile", "...", "..."},
          {94, "fm_vcam_config.VTSButton1", "Potvrdit", "Confirm"},
          {95, "fm_vcam_config.VTSButton2", "Zrušit", "Cancel"},
          {96, "fm_vcam_config.fm_vcam_config", "Nastavení", "Settings"},
          {103, "fm_vcam_config.lgs_Node0", "Záznam událostí a obrazu kamer", "Event and camera image recording"},
          {104, "fm_vcam_config.lgs_Node7", "Mazání starých záznamů", "Older records clearing"},
          {105, "fm_vcam_config.lgs_Node13", "Záznam událostí", "Event logging"},
          {106, "fm_vcam_config.lgs_Node1", "Odesílání pohybu kamery e-mailem", "Sending camera motion by email"},
          {107, "fm_vcam_config.lgs_Node6", "Ostatní", "Other"},
          {108, "fm_vcam_config.lgs_Node10", "Přihlášení uživatele", "User login"},
          {109, "fm_vcam_config.lgs_Node11", "RWC server", "RWC server"},
          {110, "fm_vcam_config.lgs_Node14", "RLY připojení", "RLY connection"},
          {111, "fm_vcam_config.lgs_Node5", "Alarmový modul", "Alarm module"},
          {112, "fm_vcam_config.lgs_Node9", "Alarmové události e-mailem", "Alarm events by e-mail"},
          {113, "fm_vcam_config.lgs_Node2", "SMTP server pro pohyb", "Motion e-mail SMTP server"},
          {114, "fm_vcam_config.lgs_Node3", "Stavová hlášení", "Status messages"},
          {115, "fm_vcam_config.lgs_Node4", "SMTP server stavových hlášení", "Status messages SMTP server"},
          {116, "fm_vcam_config.lgs_Node8", "FTP", "FTP"},
          {117, "fm_vcam_config.lgs_Node12", "Proxy server", "Proxy server"},
          {140, "fm_vcam_config.lgs_SmtpTest", "Test SMTP nastavení...", "Testing the SMTP settings..."},
          {141, "fm_vcam_config.lgs_FtpTest", "Test FTP nastavení...", "Testing the FTP settings..."},
          {142, "fm_vcam_config.lgs_SmtpOk", "Nastavení SMTP je v pořádku", "The SMTP settings are correct"},
          {143, "fm_vcam_config.lgs_FtpOk", "Nastavení FTP je v pořádku", "The FTP settings are correct"},
          {144, "fm_vcam_config.lgs_QuitWithoutSave", "Ukončit bez uložení?", "Quit without saving?"},
          {145, "fm_vcam_config.lgs_StatusAlarms", "Události alarmu", "Alarm events"},
          {146, "fm_vcam_config.lgs_StatusPower", "Napájení", "Power"},
          {147, "fm_vcam_config.lgs_StatusConnection", "Připojení kamery", "Camera connection"},
          {148, "fm_vcam_config.lgs_StatusErrors", "Chybová hlášení", "Error messages"},
          {149, "fm_vcam_config.lgs_NotSaved", "Nastavení nebylo uloženo", "The settings were not saved"},
          {150, "fm_vcam_config.lgs_SoundFiles", "WAV soubory (*.wav)", "WAV files (*.wav)"},
          {151, "fm_vcam_config.lgs_Busy", "Test nastavení již probíhá", "A settings test is running already"},
          {152, "fm_vcam_config.lgs_TestFailed", "Test nastavení se nezdařil", "The settings test failed"},
          {153, "fm_vcam_config.lgs_AddressMissing",
           "Test odešle zkušební e-mail: vyplňte na této stránce adresu příjemce a odesílatele.",
           "The test sends a trial e-mail: fill in the recipient's and the sender's address on this page."},
      });
  return table;
}

}  // namespace vistrel

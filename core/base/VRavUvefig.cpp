/*
 * Keeps the program's settings in an ini file and hands them out as typed values, with defaults
 * taken from one key table. Generic reads and writes go straight to the ini object, while the mail
 * and alarm settings are also held in a cache, filled at construction and again by Reload. Both
 * are guarded by the same lock, which methods take again while already holding it, so it has to
 * stay re-entrant. Credentials are stored in scrambled form, and clear text for such a key is
 * refused. The end of the code works out folders and manages the desktop autostart entry.
 */
#include "core/base/VRavUvefig.h"

#include <algorithm>
#include <climits>
#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "core/base/DateUtils.h"
#include "core/base/FileTools.h"
#include "core/base/Scrambler.h"
#include "core/base/StringTools.h"
#include "core/platform/Errors.h"
#include "core/platform/Folders.h"
#include "core/platform/Sync.h"

namespace vistrel {

namespace {

using K = TVRavKeyType;

// The single list of known keys: a one-argument read of a key that is not here throws, and
// DamagedValues checks just these. The third column is the text DefaultOf returns. The type
// decides which checks apply, so a credential must be marked Scrambled or clear text would be
// accepted for it.
const std::vector<TVRavUvefigKey> kCommonKeys = {
    // Records and cleaning
    {"RK_VISTREL_STD", K::String, "", nullptr},
    {"RK_VISTREL_STDB", K::String, "", nullptr},
    {"RK_VTS_MHS", K::Integer, "5", nullptr},
    {"RK_VTS_FSPS", K::Scrambled, "", nullptr},
    {"RK_VTS_DOR", K::Bool, "0", "1"},
    {"RK_VTS_DOE", K::Bool, "0", "1"},
    {"RK_VTS_DOL", K::Bool, "1", nullptr},
    {"RK_VTS_DORD", K::Integer, "0", "5"},
    {"RK_VTS_FRE", K::Bool, "0", "1"},
    {"RK_VTS_LDR", K::String, "", nullptr},
    // Motion e-mail
    {"RK_VTS_EMO", K::Bool, "0", nullptr},
    {"RK_VTS_EMA", K::String, "", nullptr},
    {"RK_VTS_EMAS", K::String, "", nullptr},
    {"RK_VTS_SMHN", K::String, "", nullptr},
    {"RK_VTS_SMP", K::String, "25", nullptr},
    {"RK_VTS_SMPU", K::Scrambled, "", nullptr},
    {"RK_VTS_SMPP", K::Scrambled, "", nullptr},
    // Information e-mail
    {"RK_VTS_SEA", K::String, "", nullptr},
    {"RK_VTS_SES", K::String, "", nullptr},
    {"RK_VTS_SEH", K::String, "", nullptr},
    {"RK_VTS_SEP", K::Integer, "25", nullptr},
    {"RK_VTS_EMU", K::Scrambled, "", nullptr},
    {"RK_VTS_EMPP", K::Scrambled, "", nullptr},
    {"RK_VTS_STATUSMAILOPTS", K::String, "", nullptr},
    // Alarm e-mail and sound
    {"RK_VTS_AMSE", K::Bool, "0", nullptr},
    {"RK_VTS_AEA", K::String, "", nullptr},
    {"RK_VTS_AES", K::String, "", nullptr},
    {"RK_VTS_AEH", K::String, "", nullptr},
    {"RK_VTS_AEP", K::Integer, "25", nullptr},
    {"RK_VTS_AEU", K::Scrambled, "", nullptr},
    {"RK_VTS_AEMP", K::Scrambled, "", nullptr},
    {"RK_VTS_ASEN", K::Bool, "0", nullptr},
    {"RK_VTS_ALS", K::String, "", nullptr},
    {"RK_VTS_ADE", K::Integer, "0", nullptr},
    {"RK_VTS_ALI", K::Integer, "0", "1"},
    {"RK_VTS_AMC", K::Integer, "0", "1"},
    {"RK_VTS_AMTM", K::Integer, "0", "1"},
    {"RK_VTS_ASHW", K::Bool, "0", nullptr},
    {"RK_VTS_LTN", K::String, "", nullptr},
    {"RK_VTS_LDN", K::String, "", nullptr},
    // Program
    {"RK_VTS_IM", K::Bool, "1", nullptr},
    {"RK_VTS_RMM", K::Bool, "0", nullptr},
    {"RK_VTS_DYRE", K::Bool, "0", nullptr},
    {"RK_VTS_SYRE", K::Bool, "0", nullptr},
    {"RK_VTS_THC", K::Integer, "2", nullptr},
    {"RK_VTS_URA", K::Scrambled, "", nullptr},
    {"RK_VTS_URP", K::Scrambled, "", nullptr},
    // Remote consoles and the HTTP server
    {"RK_VTS_CEB", K::Bool, "0", nullptr},
    {"RK_VTS_CLO", K::Scrambled, "", nullptr},
    {"RK_VTS_CPD", K::Scrambled, "", nullptr},
    {"RK_VTS_RWCPORT", K::Integer, "5435", nullptr},
    {"RK_VTS_HTTPPORT", K::Integer, "5480", nullptr},
    {"RK_VTS_HLO", K::Scrambled, "", nullptr},
    {"RK_VTS_HPD", K::Scrambled, "", nullptr},
    // Relay service
    {"RK_VTS_RLYE", K::Bool, "0", nullptr},
    {"RK_VTS_RLYH", K::String, "", nullptr},  // the dialog offers the deployment's relay host
    {"RK_VTS_RLYPO", K::Integer, "0", "5430"},
    {"RK_VTS_RLYU", K::String, "", nullptr},
    {"RK_VTS_RLYP", K::Scrambled, "", nullptr},
    {"RK_VTS_RLYAC", K::String, "", nullptr},
    {"RK_VTS_RLYFAC", K::String, "", nullptr},
    {"RK_VTS_RLYFU", K::String, "", nullptr},
    {"RK_VTS_RLYFP", K::Scrambled, "", nullptr},
    {"RK_VTS_RLYFCP", K::Scrambled, "", nullptr},
    // FTP upload
    {"RK_VTS_SFF", K::Bool, "0", nullptr},
    {"RK_VTS_FPHN", K::String, "", nullptr},
    {"RK_VTS_FPP", K::Integer, "21", nullptr},
    {"RK_VTS_FPU", K::String, "", nullptr},
    {"RK_VTS_FPPS", K::Scrambled, "", nullptr},
    {"RK_VTS_FPPD", K::String, "/", nullptr},
    {"RK_VTS_FPI", K::Integer, "1", nullptr},
    {"RK_VTS_FPPPA", K::Bool, "0", nullptr},
    // Proxy
    {"RK_VTS_XSMTP", K::Bool, "0", nullptr},
    {"RK_VTS_XFTP", K::Bool, "0", nullptr},
    {"RK_VTS_XRLY", K::Bool, "0", nullptr},
    {"RK_VTS_XHTTP", K::Bool, "0", nullptr},
    {"RK_VTS_XV", K::Integer, "2", nullptr},
    {"RK_VTS_XH", K::String, "", nullptr},
    {"RK_VTS_XP", K::Integer, "0", "1080"},
    {"RK_VTS_XU", K::Scrambled, "", nullptr},
    {"RK_VTS_XW", K::Scrambled, "", nullptr},
    // Language and the main window
    {"RK_VTS_LG", K::Integer, "0", nullptr},
    {"RK_VTS_MFWD", K::Integer, "826", nullptr},
    {"RK_VTS_MFHG", K::Integer, "500", nullptr},
    {"RK_VTS_MFTP", K::Integer, "0", nullptr},
    {"RK_VTS_MFLF", K::Integer, "0", nullptr},
    {"RK_VTS_MFWST", K::Integer, "0", nullptr},
    {"RK_VTS_TRW", K::Integer, "178", nullptr},
    {"RK_VTS_TWNW", K::Integer, "", nullptr},  // columns x 160
    {"RK_VTS_FSC", K::Bool, "0", nullptr},
    {"BANNER_LASTVERSION", K::String, "", nullptr},
    {"BANNER_LASTVERSION_EN", K::String, "", nullptr},
};

constexpr int32_t kPreviewTileWidth = 160;
constexpr size_t kSocksTextLimit = 255;

// columns x 160, kept within 32 bits whatever the file says.
int32_t PreviewStripLimit(int32_t columns) {
  // The product is formed in 64 bits because it can leave the 32-bit range: 20,000,000 columns
  // give 3,200,000,000, which is cut to 2,147,483,647. The default of 2 columns gives 320.
  const int64_t width = static_cast<int64_t>(columns) * kPreviewTileWidth;
  return static_cast<int32_t>(std::min<int64_t>(std::max<int64_t>(width, INT32_MIN), INT32_MAX));
}

// Compares without regard to ASCII case, independent of the locale. The final test needs both
// texts to end together, so a key that is only the beginning of another does not match it.
bool SameKey(const char* a, const std::string& b) {
  size_t i = 0;
  for (; a[i] && i < b.size(); ++i) {
    const char x = (a[i] >= 'a' && a[i] <= 'z') ? static_cast<char>(a[i] - 32) : a[i];
    const char y = (b[i] >= 'a' && b[i] <= 'z') ? static_cast<char>(b[i] - 32) : b[i];
    if (x != y) return false;
  }
  return a[i] == '\0' && i == b.size();
}

// At most limit characters of a UTF-8 text, never cutting a character in two.
std::string CutCharacters(const std::string& text, size_t limit) {
  size_t chars = 0;
  for (size_t i = 0; i < text.size(); ++i) {
    // Bytes of the form 10xxxxxx continue a character and are not counted. With limit 2, "aéb" is
    // cut at the "b", after three bytes, so both bytes of "é" are kept.
    if ((static_cast<uint8_t>(text[i]) & 0xC0) == 0x80) continue;
    if (chars == limit) return text.substr(0, i);
    ++chars;
  }
  return text;
}

// Lets one damaged credential read as empty instead of making the whole LoadCache fail, and with
// it the constructor.
std::string UnscrambleOrEmpty(const std::string& hex) {
  try {
    return UnscrambleFromHex(hex);
  } catch (const Exception&) {
    // A damaged value is no credential; its text is not repeated anywhere.
    return {};
  }
}

// A damaged value as a log line can show it: printable ASCII, at most 40 bytes.
std::string ShownValue(const std::string& value) {
  std::string shown;
  // Bytes from 0x80 up become "?" whether char is signed or not: they are either negative or above
  // 0x7E. Control characters are replaced as well, so the value cannot break the log line.
  for (const char c : value.substr(0, 40)) shown += c >= 0x20 && c < 0x7F ? c : '?';
  return "\"" + shown + (value.size() > 40 ? "...\"" : "\"");
}

}  // namespace

// Both escaping levels are applied in one pass, so the result goes into the file as it stands. A
// "$" comes out as two backslashes and "$", a backslash as four, and "%" as "%%". Passing the
// result through another escaping step would change the path.
std::string QuoteDesktopExecArgument(const std::string& path) {
  // Inside the quotes '"', '`', '$' and '\' are escaped with '\', '%' is doubled
  // (field codes), and then every '\' is doubled again by the rule of string values.
  std::string quoted = "\"";
  for (const char c : path) {
    // A control character such as a newline would end the Exec line early, so the path is refused
    // instead of being altered.
    if (static_cast<uint8_t>(c) < 0x20 || c == 0x7F) throw Exception("Program path not usable for autostart");
    if (c == '"' || c == '`' || c == '$') quoted += "\\\\";
    if (c == '\\') quoted += "\\\\\\";
    if (c == '%') quoted += '%';
    quoted += c;
  }
  return quoted + "\"";
}

// ---- Construction ---------------------------------------------------------------------

TVRavUvefig::TVRavUvefig(TVRavUvefigReloadEvent onReload, const std::string& iniFileName)
    : onReload_(std::move(onReload)),
      iniFileName_(iniFileName.empty() ? JoinPath(HomeDir(), "vistrel.ini") : iniFileName) {
  // The file object must exist before LoadCache, since every read goes through ini_. The reload
  // callback is not called during construction.
  ini_ = OpenIniFile();
  LoadCache();
}

TVRavUvefig::~TVRavUvefig() = default;

std::unique_ptr<TIniFile> TVRavUvefig::OpenIniFile() { return std::make_unique<TIniFile>(iniFileName_); }

// ---- Keys -------------------------------------------------------------------------------

const std::vector<TVRavUvefigKey>& TVRavUvefig::CommonKeys() { return kCommonKeys; }

// Returns a pointer into the constant table, or null for an unknown key. Callers rely on the null:
// IsScrambledKey takes it as "not scrambled", DefaultOf turns it into an exception.
const TVRavUvefigKey* TVRavUvefig::FindKey(const std::string& key) {
  for (const TVRavUvefigKey& k : kCommonKeys)
    if (SameKey(k.Name, key)) return &k;
  return nullptr;
}

bool TVRavUvefig::IsScrambledKey(const std::string& key) {
  const TVRavUvefigKey* k = FindKey(key);
  return k && k->Type == TVRavKeyType::Scrambled;
}

std::string TVRavUvefig::DefaultOf(const std::string& key) {
  const TVRavUvefigKey* k = FindKey(key);
  if (!k) throw Exception("Unknown configuration key: " + key);
  // This default depends on another setting, so the empty text in the table is never returned for
  // it. With RK_VTS_THC at 2 it is "320". The nested read asks for the default of RK_VTS_THC,
  // which is plain table text, so the recursion ends there.
  if (SameKey("RK_VTS_TWNW", key)) return std::to_string(PreviewStripLimit(ReadInteger("RK_VTS_THC")));
  return k->Default;
}

std::string TVRavUvefig::GetSectionPrefix() { return "\\software\\Brovik-cz\\Vistrel\\"; }

std::string TVRavUvefig::SectionName(const std::string& sectionKey) { return GetSectionPrefix() + sectionKey; }

// Returns one line for each unreadable value, followed by at most one line that sums up the lines
// that are no settings. The lock is taken anew for each key, so the report is not a snapshot of a
// single moment if another thread writes meanwhile. Nothing in the file is changed.
std::vector<std::string> TVRavUvefig::DamagedValues() {
  std::vector<std::string> lines;
  const std::string section = SectionName(SK_VISTREL_CMN);
  const std::string file = ini_->FileName() + ": ";
  for (const TVRavUvefigKey& k : kCommonKeys) {
    // Any text is valid for a String key, so there is nothing to check.
    if (k.Type == TVRavKeyType::String) continue;
    std::string value;
    {
      TLockGuard guard(lock_);
      if (!ini_->ValueExists(section, k.Name)) continue;
      // Fetched under the same lock as the two probing reads below, so the text reported is the
      // one that was tested.
      value = ini_->ReadString(section, k.Name, "");
      // A number reads the same whatever the default; what is no number reads as it.
      if (k.Type != TVRavKeyType::Scrambled &&
          ini_->ReadInteger(section, k.Name, 0) == ini_->ReadInteger(section, k.Name, 1)) {
        continue;
      }
    }
    if (k.Type == TVRavKeyType::Scrambled) {
      // Without its marker a value reads as empty; bad hex digits raise.
      bool readable = value.empty() || value.rfind(kScrambleHexMarker, 0) == 0;
      try {
        // Called only to see whether it throws; the clear text is discarded. The message below
        // names the key but does not show the value, unlike the one for numbers.
        UnscrambleFromHex(value);
      } catch (const Exception&) {
        readable = false;
      }
      if (!readable) lines.push_back(file + k.Name + " is not in its scrambled form; an empty value is used");
      continue;
    }
    // Asks the ordinary accessors, so the line reports the value the program really works with,
    // including a computed default.
    const std::string used =
        k.Type == TVRavKeyType::Bool ? (ReadBool(k.Name) ? "1" : "0") : std::to_string(ReadInteger(k.Name));
    lines.push_back(file + k.Name + " = " + ShownValue(value) + " is not a number; " + used + " is used");
  }
  std::vector<std::string> noSetting;
  {
    TLockGuard guard(lock_);
    noSetting = ini_->LinesThatAreNoSetting();
  }
  if (!noSetting.empty()) {
    lines.push_back(file + std::to_string(noSetting.size()) + " line(s) that are no setting are ignored, the first " +
                    ShownValue(noSetting.front()));
  }
  return lines;
}

// ---- Generic accessors ------------------------------------------------------------------

bool TVRavUvefig::ReadBool(const std::string& key, bool def) {
  // The accessors that take a default do not consult the key table, so they also work for unknown
  // keys. The one-argument forms below look up the default first, even when the file holds a
  // value, and therefore throw for an unknown key.
  TLockGuard guard(lock_);
  return ini_->ReadBool(SectionName(SK_VISTREL_CMN), key, def);
}

int32_t TVRavUvefig::ReadInteger(const std::string& key, int32_t def) {
  TLockGuard guard(lock_);
  return ini_->ReadInteger(SectionName(SK_VISTREL_CMN), key, def);
}

std::string TVRavUvefig::ReadString(const std::string& key, const std::string& def) {
  TLockGuard guard(lock_);
  return ini_->ReadString(SectionName(SK_VISTREL_CMN), key, def);
}

// Any default text other than "0" counts as true, an empty one included.
bool TVRavUvefig::ReadBool(const std::string& key) { return ReadBool(key, DefaultOf(key) != "0"); }

int32_t TVRavUvefig::ReadInteger(const std::string& key) {
  // A text key read as a number ("RK_VTS_SMP" is one) defaults to its text's value,
  // 0 for an empty text, instead of failing outside the system's error type.
  return ReadInteger(key, static_cast<int32_t>(std::strtol(DefaultOf(key).c_str(), nullptr, 10)));
}

std::string TVRavUvefig::ReadString(const std::string& key) { return ReadString(key, DefaultOf(key)); }

void TVRavUvefig::WriteBool(const std::string& key, bool value) {
  TLockGuard guard(lock_);
  ini_->WriteBool(SectionName(SK_VISTREL_CMN), key, value);
}

void TVRavUvefig::WriteInteger(const std::string& key, int32_t value) {
  TLockGuard guard(lock_);
  ini_->WriteInteger(SectionName(SK_VISTREL_CMN), key, value);
}

namespace {

// Guards the text writes. An empty value passes, so a credential can be cleared, and so do keys
// that are not in the table. The comparison covers exactly six characters, so this number has to
// follow the length of the marker if that changes.
void CheckNotClearCredential(const std::string& key, const std::string& value) {
  if (TVRavUvefig::IsScrambledKey(key) && !value.empty() && value.compare(0, 6, kScrambleHexMarker) != 0)
    throw Exception("Credentials are stored only in scrambled form");
}

}  // namespace

void TVRavUvefig::WriteString(const std::string& key, const std::string& value) {
  CheckNotClearCredential(key, value);
  TLockGuard guard(lock_);
  ini_->WriteString(SectionName(SK_VISTREL_CMN), key, value);
}

void TVRavUvefig::WriteValues(const std::vector<std::pair<std::string, std::string>>& values) {
  // All values are checked before the first is written, so one refused credential leaves the file
  // as it was. The cache is not touched; cached settings written this way show up after Reload.
  for (const auto& [key, value] : values) CheckNotClearCredential(key, value);
  TLockGuard guard(lock_);
  ini_->WriteStrings(SectionName(SK_VISTREL_CMN), values);
}

// Passes its own empty default, so an unknown key gives an empty text here instead of an
// exception.
std::string TVRavUvefig::ReadScrambled(const std::string& key) { return UnscrambleOrEmpty(ReadString(key, "")); }

// Goes through WriteString and its check, so the output of ScrambleToHex has to begin with the
// marker.
void TVRavUvefig::WriteScrambled(const std::string& key, const std::string& clearText) {
  WriteString(key, ScrambleToHex(clearText));
}

// ---- Cache --------------------------------------------------------------------------------

void TVRavUvefig::LoadCache() {
  // Held for the whole load so that no write falls between the reads, each of which takes the lock
  // again. The values are collected in a local object and moved into cache_ at the end, so an
  // exception on the way leaves the old cache complete.
  TLockGuard guard(lock_);
  Cache c;
  c.emailOn = ReadBool("RK_VTS_EMO");
  c.alarmSoundFile = ReadString("RK_VTS_ALS");
  c.alarmSoundEnabled = ReadBool("RK_VTS_ASEN");
  c.alarmMailEnabled = ReadBool("RK_VTS_AMSE");
  c.alarmMail.Recipient = ReadString("RK_VTS_AEA");
  c.alarmMail.Sender = ReadString("RK_VTS_AES");
  c.alarmMail.Host = ReadString("RK_VTS_AEH");
  c.alarmMail.Port = ReadInteger("RK_VTS_AEP");
  // The table default covers a missing key; this line covers a port stored as 0.
  if (c.alarmMail.Port == 0) c.alarmMail.Port = 25;
  c.alarmMail.User = ReadScrambled("RK_VTS_AEU");
  c.alarmMail.Password = ReadScrambled("RK_VTS_AEMP");
  c.ashw = ReadBool("RK_VTS_ASHW");
  c.ali = ReadInteger("RK_VTS_ALI");
  c.ade = ReadInteger("RK_VTS_ADE");
  c.amc = ReadInteger("RK_VTS_AMC");
  c.amtm = ReadInteger("RK_VTS_AMTM");
  c.statusMail.Recipient = ReadString("RK_VTS_SEA");
  c.statusMail.Sender = ReadString("RK_VTS_SES");
  c.statusMail.Host = ReadString("RK_VTS_SEH");
  c.statusMail.Port = ReadInteger("RK_VTS_SEP");
  c.ltn = ReadString("RK_VTS_LTN");
  c.ldn = ReadString("RK_VTS_LDN");
  // One digit per flag; a digit above 0 sets it. Anything else (an edited file, a
  // stray character) leaves the flag cleared rather than stopping the start.
  const std::string opts = ReadString("RK_VTS_STATUSMAILOPTS");
  // The position of a digit is the number of its flag: "1020" sets flags 0 and 2. Surplus digits
  // are ignored, and flags without a digit stay cleared.
  for (size_t i = 0; i < opts.size() && i < c.statusOptions.size(); ++i)
    c.statusOptions.set(i, opts[i] >= '1' && opts[i] <= '9');
  cache_ = std::move(c);
}

void TVRavUvefig::Reload() {
  LoadCache();
  TVRavUvefigReloadEvent callback;
  {
    TLockGuard guard(lock_);
    // The callback is copied under the lock but called after its release, so it can wait for
    // another thread that uses this store without a deadlock. By then the cache already holds the
    // new values.
    callback = onReload_;
  }
  if (callback) callback(*this);
}

// A cached value, read under the store's lock.
template <class T>
T TVRavUvefig::Cached(const T& field) {
  // The result is copied before the guard is released, so the caller never holds a reference into
  // the cache.
  TLockGuard guard(lock_);
  return field;
}

// Writes the key and updates its cached value, under the store's lock.
template <class T>
void TVRavUvefig::StoreCached(const char* key, T& field, const T& value) {
  // The file is written first: if that throws, the cache keeps the old value. T comes from both
  // the field and the value, so the two must have the same type.
  TLockGuard guard(lock_);
  WriteValue(key, value);
  field = value;
}

// These overloads let StoreCached choose the right writer from the type of the cached field. Text
// has to arrive as std::string, because a bare character pointer would prefer the bool overload.
void TVRavUvefig::WriteValue(const std::string& key, bool value) { WriteBool(key, value); }
void TVRavUvefig::WriteValue(const std::string& key, int32_t value) { WriteInteger(key, value); }
void TVRavUvefig::WriteValue(const std::string& key, const std::string& value) { WriteString(key, value); }

bool TVRavUvefig::GetEmailOn() { return Cached(cache_.emailOn); }

void TVRavUvefig::SetEmailOn(bool on) {
  // Taken before the comparison, so no other thread can change the flag between the test and the
  // write. An unchanged value causes no write.
  TLockGuard guard(lock_);
  if (cache_.emailOn != on) StoreCached("RK_VTS_EMO", cache_.emailOn, on);
}

std::string TVRavUvefig::GetAlarmSoundFile() { return Cached(cache_.alarmSoundFile); }
void TVRavUvefig::SetAlarmSoundFile(const std::string& fileName) {
  StoreCached("RK_VTS_ALS", cache_.alarmSoundFile, fileName);
}
bool TVRavUvefig::GetAlarmSoundEnabled() { return Cached(cache_.alarmSoundEnabled); }
void TVRavUvefig::SetAlarmSoundEnabled(bool enabled) { StoreCached("RK_VTS_ASEN", cache_.alarmSoundEnabled, enabled); }
bool TVRavUvefig::GetAlarmMailEnabled() { return Cached(cache_.alarmMailEnabled); }
void TVRavUvefig::SetAlarmMailEnabled(bool enabled) { StoreCached("RK_VTS_AMSE", cache_.alarmMailEnabled, enabled); }
// Widened before the multiplication, since a stored 3,000,000 gives 3,000,000,000, more than 32
// signed bits can hold.
int64_t TVRavUvefig::GetAlarmDelayMs() { return static_cast<int64_t>(Cached(cache_.ade)) * 1000; }
int32_t TVRavUvefig::GetAliValue() { return Cached(cache_.ali); }
void TVRavUvefig::SetAliValue(int32_t value) { StoreCached("RK_VTS_ALI", cache_.ali, value); }
int32_t TVRavUvefig::GetAmcValue() { return Cached(cache_.amc); }
void TVRavUvefig::SetAmcValue(int32_t value) { StoreCached("RK_VTS_AMC", cache_.amc, value); }
int32_t TVRavUvefig::GetAmtmValue() { return Cached(cache_.amtm); }
void TVRavUvefig::SetAmtmValue(int32_t value) { StoreCached("RK_VTS_AMTM", cache_.amtm, value); }
TAlarmMailSettings TVRavUvefig::GetAlarmMailSettings() { return Cached(cache_.alarmMail); }
TStatusMailSettings TVRavUvefig::GetStatusMailSettings() { return Cached(cache_.statusMail); }
TStatusMailOptions TVRavUvefig::GetStatusMailOptions() { return Cached(cache_.statusOptions); }

// Recipient, sender, server and port of one e-mail group, in that order; the cache
// follows at the next Reload.
void TVRavUvefig::WriteMailGroup(const char* const (&keys)[4], const std::string& recipient, const std::string& sender,
                                 const std::string& host, int32_t port) {
  // Keeps other threads that use this store from seeing a half-written group. The four writes are
  // still separate: if one throws, the earlier ones remain. User name and password belong to other
  // keys and are left alone.
  TLockGuard guard(lock_);
  WriteString(keys[0], recipient);
  WriteString(keys[1], sender);
  WriteString(keys[2], host);
  WriteInteger(keys[3], port);
}

void TVRavUvefig::SetAlarmMailSettings(const std::string& recipient, const std::string& sender, const std::string& host,
                                       int32_t port) {
  WriteMailGroup({"RK_VTS_AEA", "RK_VTS_AES", "RK_VTS_AEH", "RK_VTS_AEP"}, recipient, sender, host, port);
}

void TVRavUvefig::SetStatusMailSettings(const std::string& recipient, const std::string& sender,
                                        const std::string& host, int32_t port) {
  WriteMailGroup({"RK_VTS_SEA", "RK_VTS_SES", "RK_VTS_SEH", "RK_VTS_SEP"}, recipient, sender, host, port);
}

void TVRavUvefig::SetStatusMailOptions(TStatusMailOptions flags) {
  std::string digits;
  // The counterpart of the parsing in LoadCache: one digit for each flag, lowest index first,
  // cleared flags included so that positions stay fixed. Both sides must change together.
  for (size_t i = 0; i < flags.size(); ++i) digits += flags.test(i) ? '1' : '0';
  TLockGuard guard(lock_);
  WriteString("RK_VTS_STATUSMAILOPTS", digits);
  cache_.statusOptions = flags;
}

// Judges the cached settings, so a recipient or server just stored with SetAlarmMailSettings
// counts only after Reload. User name and password are not required.
bool TVRavUvefig::IsAlarmMailReady() {
  TLockGuard guard(lock_);
  const TAlarmMailSettings& m = cache_.alarmMail;
  return cache_.alarmMailEnabled && !m.Recipient.empty() && !m.Sender.empty() && !m.Host.empty();
}

// ---- Other operations --------------------------------------------------------------------

uint32_t TVRavUvefig::AllocCameraUix() {
  // Covers both the read and the write of the counter; otherwise two threads could be given the
  // same number.
  TLockGuard guard(lock_);
  const std::string section = SectionName(SK_VISTREL_VDM);
  // The file holds the last number given out, so a missing entry reads as 0 and the first camera
  // gets 1. A negative entry becomes at least 2,147,483,648 as unsigned, so the upper limit below
  // applies to it too.
  const auto last = static_cast<uint32_t>(ini_->ReadInteger(section, RK_VISTREL_CUIX, 0));
  if (last >= kMaxPersistentCameraUix) throw Exception("Not possible to alloc a new camera uix");
  // Stored before it is returned: if the write throws, no number is handed out that a later call
  // could give again.
  ini_->WriteInteger(section, RK_VISTREL_CUIX, static_cast<int32_t>(last + 1));
  return last + 1;
}

int32_t TVRavUvefig::GetMinFreeSpacePercent() { return ReadInteger("RK_VTS_MHS"); }

// The range is enforced on reading, as SetLanguage stores what it is given: a stored 5 reads as 1,
// a stored -3 as 0.
int32_t TVRavUvefig::GetLanguage() { return ClampInt(ReadInteger("RK_VTS_LG"), 0, 1); }

void TVRavUvefig::SetLanguage(int32_t language) { WriteInteger("RK_VTS_LG", language); }

// Returns 0 when the protocol is out of range or its flag is off, otherwise 1 to 3. The stored
// value is one lower than the result: the default 2 gives 3, and a stored 7 is first cut to 2 and
// also gives 3.
int32_t TVRavUvefig::GetSocksVersion(int protocol) {
  static const char* const kFlags[] = {"RK_VTS_XSMTP", "RK_VTS_XFTP", "RK_VTS_XRLY"};
  if (protocol < 0 || protocol > 2) return 0;
  TLockGuard guard(lock_);
  if (!ReadBool(kFlags[protocol])) return 0;
  return ClampInt(ReadInteger("RK_VTS_XV"), 0, 2) + 1;
}

void TVRavUvefig::GetSocksInfo(TSocksSettings& info) {
  // Keeps the four values from one state of the store. Damaged credentials arrive here as empty
  // texts, so the call does not fail on them.
  TLockGuard guard(lock_);
  info.Host = CutCharacters(ReadString("RK_VTS_XH"), kSocksTextLimit);
  info.UserName = CutCharacters(ReadScrambled("RK_VTS_XU"), kSocksTextLimit);
  info.Password = CutCharacters(ReadScrambled("RK_VTS_XW"), kSocksTextLimit);
  info.Port = ReadInteger("RK_VTS_XP");
}

int32_t TVRavUvefig::GetPreviewStripWidth() {
  TLockGuard guard(lock_);
  const int32_t widest = PreviewStripLimit(ReadInteger("RK_VTS_THC"));
  // The stored width can only narrow the strip. With 2 columns the limit is 320, so a stored 500
  // gives 320 and a stored 200 stays 200.
  return IMin(ReadInteger("RK_VTS_TWNW", widest), widest);
}

// ---- Folders ----------------------------------------------------------------------------

std::string TVRavUvefig::GetProgramDir() { return ProgramDir(); }

std::string TVRavUvefig::GetLogDir() {
  const std::string dir = ReadString("RK_VTS_LDR");
  return dir.empty() ? HomeDir() : dir;
}

std::string TVRavUvefig::GetLogFileName() {
  const std::string dir = GetLogDir();
  // Mode 0700 limits a newly created folder to its owner. Creating it here means a caller can open
  // the file right away, but also that asking for the name touches the disk.
  ForceDirectories(dir, 0700);
  return JoinPath(dir, std::string("vts") + "_" + FormatDateTime("yyyymmdd", Now()) + ".log");
}

std::string TVRavUvefig::GetLogFileMask() {
  const std::string base = "vts.log";
  // Gives "vts_*.log", which matches the names built by GetLogFileName. A change to one pattern
  // must be made in the other, or a search by mask will miss the log files.
  return base.substr(0, base.find('.')) + "_*" + ".log";
}

std::string TVRavUvefig::GetDataDir() { return DataDir(); }

std::string TVRavUvefig::GetStorageDir() {
  std::string dir = ReadString("RK_VISTREL_STD");
  // Without a configured folder the records go to "frms" below the data folder. In both cases the
  // folder is created before its path is returned.
  if (dir.empty()) dir = JoinPath(GetDataDir(), "frms");
  ForceDirectories(dir, 0700);
  return dir;
}

std::string TVRavUvefig::GetBackupDir() {
  std::string dir = ReadString("RK_VISTREL_STDB");
  // Empty means that no backup folder is configured. It is returned as it is, without a
  // substitute, so callers must test for it.
  if (!dir.empty()) ForceDirectories(dir, 0700);
  return dir;
}

// ---- Autostart --------------------------------------------------------------------------

std::string AutostartEntryPath(const std::string& fileName) {
  return JoinPath(JoinPath(UserConfigDir(), "autostart"), fileName);
}

namespace {

// Shared by the writer and by AutostartEntryRuns, which compares whole lines; both must produce
// the same text for the same path.
std::string AutostartExecLine(const std::string& programPath) {
  return "Exec=" + QuoteDesktopExecArgument(programPath);
}

}  // namespace

void WriteAutostartEntry(const std::string& fileName, const std::string& name, const std::string& programPath) {
  // The text is built first, so a path that cannot be quoted throws before a folder or file is
  // created.
  const std::string entry =
      "[Desktop Entry]\n"
      "Type=Application\n"
      "Name=" +
      name + "\n" + AutostartExecLine(programPath) +
      "\n"
      "Terminal=false\n"
      "X-GNOME-Autostart-enabled=true\n";
  ForceDirectories(JoinPath(UserConfigDir(), "autostart"), 0700);
  SaveFileAtomically(AutostartEntryPath(fileName), entry);
}

// True only if some line equals the expected Exec line exactly, so added arguments or different
// quoting count as another program. A missing file yields no lines and gives false. A path that
// cannot be quoted throws.
bool AutostartEntryRuns(const std::string& fileName, const std::string& programPath) {
  std::ifstream in(AutostartEntryPath(fileName));
  const std::string wanted = AutostartExecLine(programPath);
  for (std::string line; std::getline(in, line);) {
    // Accepts files saved with CR LF line ends, where getline leaves the CR in place.
    if (!line.empty() && line.back() == '\r') line.pop_back();
    if (line == wanted) return true;
  }
  return false;
}

void RemoveAutostartEntry(const std::string& fileName) {
  const std::string file = AutostartEntryPath(fileName);
  std::error_code error;
  // A missing entry is no error: there is nothing to remove.
  if (!std::filesystem::remove(file, error) && error) throw EOSError(error.value(), "Cannot remove " + file);
}

std::string TVRavUvefig::GetAutostartFileName() { return AutostartEntryPath("Vistrel.desktop"); }

bool TVRavUvefig::IsAutostart() {
  std::error_code error;
  // Tests only that the entry exists, not which program it starts. The error_code form does not
  // throw for a file system error; such an error reads as false.
  return std::filesystem::is_regular_file(GetAutostartFileName(), error);
}

void TVRavUvefig::AddAutostart() {
  // An existing entry is left untouched, even if its Exec line names another path.
  if (IsAutostart()) return;
  WriteAutostartEntry("Vistrel.desktop", "Vistrel", ProgramPath());
}

void TVRavUvefig::RemoveAutostart() { RemoveAutostartEntry("Vistrel.desktop"); }

}  // namespace vistrel

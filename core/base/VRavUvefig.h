#pragma once
// The configuration store of the server core: the INI file "vistrel.ini" in the
// home folder, a cache of the alarm and e-mail settings that threads read often,
// the persistent camera identifiers (uix), the data, storage, backup and log
// folders, and the autostart entry.
//
// Every accessor takes the store's one re-entrant lock around one INI call or one
// group of cached fields; callers that need several keys consistently take Lock
// themselves. Each write goes straight to the file and each read sees what another
// process wrote.
//
// Keys of type "H" hold credentials in the scrambler's hex form. Their values are
// read with ReadScrambled and written with WriteScrambled; they are never logged
// or shown in the clear (IsScrambledKey tells callers which keys to mask).
#include <bitset>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "core/base/IniFile.h"
#include "core/platform/Sync.h"

namespace vistrel {

class TVRavUvefig;
using TVRavUvefigReloadEvent = std::function<void(TVRavUvefig&)>;

// The maker's web page: a setting of the common section that the programs' "web
// pages" commands open (the main program's about window, the guardian's menu), with
// this default.
constexpr const char* RK_VTS_WWW = "RK_VTS_WWW";
constexpr const char* kDefaultMakerAddress = "https://www.vistrel.cz/";

// The four option flags of the information e-mail.
using TStatusMailOptions = std::bitset<4>;

enum class TVRavKeyType { Bool, Integer, String, Scrambled };

// A key of the common section: its type, the value a reader uses when it is absent
// and, where the configuration dialog starts from another value, that value.
struct TVRavUvefigKey {
  const char* Name;
  TVRavKeyType Type;
  const char* Default;
  const char* DialogDefault;  // nullptr: the same as Default
};

struct TAlarmMailSettings {
  std::string Recipient;
  std::string Sender;
  std::string Host;
  int32_t Port = 25;
  std::string User;
  std::string Password;
};

struct TStatusMailSettings {
  std::string Recipient;
  std::string Sender;
  std::string Host;
  int32_t Port = 25;
};

// SOCKS proxy settings; the texts are at most 255 characters.
struct TSocksSettings {
  std::string Host;
  std::string UserName;
  std::string Password;
  int32_t Port = 0;
};

// A program path as one quoted argument of a desktop entry's Exec line. Raises
// "Program path not usable for autostart" for control characters.
std::string QuoteDesktopExecArgument(const std::string& path);

// Autostart entries of the desktop session: <fileName> in $XDG_CONFIG_HOME/autostart
// (else ~/.config/autostart) that starts the program at the path.
std::string AutostartEntryPath(const std::string& fileName);
// Writes the entry (folder 0700, file 0600, atomically) over any old one.
void WriteAutostartEntry(const std::string& fileName, const std::string& name, const std::string& programPath);
// The entry exists and starts exactly that program.
bool AutostartEntryRuns(const std::string& fileName, const std::string& programPath);
// A missing entry is no error.
void RemoveAutostartEntry(const std::string& fileName);

class TVRavUvefig {
 public:
  // Section keys; the section names are GetSectionPrefix() followed by them.
  static constexpr const char* SK_VISTREL_CMN = "SK_VISTREL_CMN";
  static constexpr const char* SK_VISTREL_VDM = "SK_VISTREL_VDM";
  static constexpr const char* SK_VISTREL_VDMR = "SK_VISTREL_VDMR";
  static constexpr const char* SK_VISTREL_CW = "SK_VISTREL_CW";
  static constexpr const char* SK_VISTREL_CWM = "SK_VISTREL_CWM";
  static constexpr const char* RK_VISTREL_CUIX = "RK_VISTREL_CUIX";
  // The last persistent camera uix; transient ones start above it.
  static constexpr uint32_t kMaxPersistentCameraUix = 0x5FFFFFFF;

  // Opens "vistrel.ini" in the home folder, or iniFileName when given (the folder
  // must exist), and loads the cache. onReload is called by Reload.
  explicit TVRavUvefig(TVRavUvefigReloadEvent onReload = {}, const std::string& iniFileName = {});
  TVRavUvefig(const TVRavUvefig&) = delete;
  TVRavUvefig& operator=(const TVRavUvefig&) = delete;
  ~TVRavUvefig();

  // ---- Keys ----------------------------------------------------------------------
  // Every key of the common section, in the order of the configuration dialog's
  // groups.
  static const std::vector<TVRavUvefigKey>& CommonKeys();
  // The entry of a key of the common section (case-insensitive), or nullptr.
  static const TVRavUvefigKey* FindKey(const std::string& key);
  static bool IsScrambledKey(const std::string& key);

  // What the file holds that cannot be read, one line each naming the file, the key
  // and the value used instead: a number or flag that is no number, a scrambled value
  // that is not in its form (its text is not repeated), and lines that are no setting
  // at all. Empty for a sound (or missing) file. The program logs them at its start.
  std::vector<std::string> DamagedValues();

  // ---- Generic accessors of the common section --------------------------------------
  bool ReadBool(const std::string& key, bool def);
  int32_t ReadInteger(const std::string& key, int32_t def);
  std::string ReadString(const std::string& key, const std::string& def);
  // The same with the default of the key table (raise "Unknown configuration key"
  // for a key that is not in the table).
  bool ReadBool(const std::string& key);
  int32_t ReadInteger(const std::string& key);
  std::string ReadString(const std::string& key);
  void WriteBool(const std::string& key, bool value);
  void WriteInteger(const std::string& key, int32_t value);
  // Raises "Credentials are stored only in scrambled form" when a value of an "H"
  // key would be written in the clear.
  void WriteString(const std::string& key, const std::string& value);
  // The clear text of an "H" key: a value that is not in the hex form (a plain
  // text, a damaged value) reads as "".
  std::string ReadScrambled(const std::string& key);
  // Several keys of the common section in one rewrite of the file, so that either
  // all of them are stored or, when the file cannot be written, none. Values as the
  // file holds them (booleans "1"/"0"); "H" keys are refused in the clear as by
  // WriteString, before anything is written.
  void WriteValues(const std::vector<std::pair<std::string, std::string>>& values);
  void WriteScrambled(const std::string& key, const std::string& clearText);

  void Lock() { lock_.lock(); }
  void Unlock() { lock_.unlock(); }
  // The INI file itself, for the sections other than the common one. Take Lock
  // around several calls that belong together.
  TIniFile& IniFile() { return *ini_; }
  static std::string GetSectionPrefix();
  // GetSectionPrefix() followed by the section key.
  static std::string SectionName(const std::string& sectionKey);

  // ---- Cached settings ----------------------------------------------------------------
  bool GetEmailOn();
  void SetEmailOn(bool on);  // writes only when the value changes
  std::string GetAlarmSoundFile();
  void SetAlarmSoundFile(const std::string& fileName);
  bool GetAlarmSoundEnabled();
  void SetAlarmSoundEnabled(bool enabled);
  bool GetAlarmMailEnabled();
  void SetAlarmMailEnabled(bool enabled);
  int64_t GetAlarmDelayMs();  // "RK_VTS_ADE" seconds x 1000
  int32_t GetAliValue();
  void SetAliValue(int32_t value);
  int32_t GetAmcValue();
  void SetAmcValue(int32_t value);
  int32_t GetAmtmValue();
  void SetAmtmValue(int32_t value);
  TAlarmMailSettings GetAlarmMailSettings();
  // Write recipient, sender, server and port of their group; the cache follows at
  // the next Reload.
  void SetAlarmMailSettings(const std::string& recipient, const std::string& sender, const std::string& host,
                            int32_t port);
  void SetStatusMailSettings(const std::string& recipient, const std::string& sender, const std::string& host,
                             int32_t port);
  TStatusMailSettings GetStatusMailSettings();
  TStatusMailOptions GetStatusMailOptions();
  void SetStatusMailOptions(TStatusMailOptions flags);
  // Alarm e-mail on and recipient, sender and server all set.
  bool IsAlarmMailReady();
  // Loads the cache again, then calls the on-reload callback.
  void Reload();

  // ---- Other operations -----------------------------------------------------------------
  // The next persistent camera uix (1 to 0x5FFFFFFF); raises "Not possible to alloc
  // a new camera uix" when they are used up.
  uint32_t AllocCameraUix();
  int32_t GetMinFreeSpacePercent();
  int32_t GetLanguage();  // 0 Czech, 1 English; stored values outside are clamped
  void SetLanguage(int32_t language);
  // 0 no proxy, 1 SOCKS 4, 2 SOCKS 4A, 3 SOCKS 5, for protocol 0 SMTP, 1 FTP, 2 relay.
  int32_t GetSocksVersion(int protocol);
  void GetSocksInfo(TSocksSettings& info);
  // Width of the preview strip: "RK_VTS_TWNW", at most (and by default) columns x 160.
  int32_t GetPreviewStripWidth();

  const std::string& GetIniFileName() const { return iniFileName_; }
  std::string GetProgramDir();  // the folder of the program file
  std::string GetLogDir();      // "RK_VTS_LDR", else the home folder
  // The log folder (created when missing) joined with "vts_<yyyymmdd>.log" for
  // today's local date.
  std::string GetLogFileName();
  std::string GetLogFileMask();  // "vts_*.log"
  // These create the folder with its missing parents when asked for.
  std::string GetDataDir();     // <home>/data, private
  std::string GetStorageDir();  // "RK_VISTREL_STD", else <data>/frms
  std::string GetBackupDir();   // "RK_VISTREL_STDB", "" when not set
  std::string GetStorageDir2() { return GetStorageDir(); }
  std::string GetBackupDir2() { return GetBackupDir(); }

  // Autostart: the desktop session's autostart entry "Vistrel.desktop" in
  // $XDG_CONFIG_HOME/autostart (else ~/.config/autostart).
  static std::string GetAutostartFileName();
  bool IsAutostart();
  void AddAutostart();  // starts the running program; only when no entry exists
  void RemoveAutostart();

  int32_t GetRemoteServerPort() const { return 5432; }
  // Event files are written without a password.
  std::string GetEventFilePassword() const { return ""; }

 private:
  struct Cache {
    bool emailOn = false;
    std::string alarmSoundFile;
    bool alarmSoundEnabled = false;
    bool alarmMailEnabled = false;
    TAlarmMailSettings alarmMail;
    bool ashw = false;
    int32_t ali = 0;
    int32_t ade = 0;
    int32_t amc = 0;
    int32_t amtm = 0;
    TStatusMailSettings statusMail;
    std::string ltn;
    std::string ldn;
    TStatusMailOptions statusOptions;
  };

  std::unique_ptr<TIniFile> OpenIniFile();
  void LoadCache();
  template <class T>
  T Cached(const T& field);
  template <class T>
  void StoreCached(const char* key, T& field, const T& value);
  void WriteValue(const std::string& key, bool value);
  void WriteValue(const std::string& key, int32_t value);
  void WriteValue(const std::string& key, const std::string& value);
  void WriteMailGroup(const char* const (&keys)[4], const std::string& recipient, const std::string& sender,
                      const std::string& host, int32_t port);
  std::string DefaultOf(const std::string& key);

  TCriticalSection lock_;
  TVRavUvefigReloadEvent onReload_;
  std::string iniFileName_;
  std::unique_ptr<TIniFile> ini_;
  Cache cache_;
};

}  // namespace vistrel

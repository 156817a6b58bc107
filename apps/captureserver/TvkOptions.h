#pragma once
// The options of the network camera server: an INI file in the user's configuration
// folder (<config>/vistrel/tvksrv.ini, folder 0700, file 0600) with the value names
// and defaults the program always had, in the section "\software\Brovik-cz\Tvksrv\".
// The password is stored only scrambled ("03AD54" + hex). The start with the desktop
// session is the user's autostart entry "tvksrv.desktop".
#include <cstdint>
#include <string>
#include <vector>

namespace vistrel {

constexpr char kTvkSection[] = "\\software\\Brovik-cz\\Tvksrv\\";
constexpr char kTvkAutostartEntry[] = "tvksrv.desktop";

// A stored value that could not be used, and what is used in its place.
struct TTvkReplacedValue {
  std::string Key;
  std::string Stored;
  std::string Used;
};

struct TTvkOptionValues {
  int32_t IntervalIndex = 0;  // RK_TVKSRV_RI
  int32_t Port = 5431;        // RK_TVKSRV_PORT
  bool AutoScan = false;      // RK_TVKSRV_AUTOSCAN: serve after the program's start
  bool AutoStart = false;     // RK_TVKSRV_AUTOSTART: as written (the autostart entry decides what is shown)
  std::string DeviceName;     // RK_TVKSRV_DN
  std::string VideoFormat;    // RK_TVKSRV_LVMO
  bool HasLanguage = false;   // RK_TVKSRV_LG present
  int32_t Language = 0;       // RK_TVKSRV_LG
  std::string Password;       // RK_TVKSRV_UPS, in clear here
  // RK_TVKSRV_UPS holds something that is no scrambled password: every client is
  // refused, and saving keeps the stored value until a new password is given.
  bool PasswordUnreadable = false;
  // Values of the file that were out of range or no number (not written back).
  std::vector<TTvkReplacedValue> Replaced;
  // RK_TVKSRV_MWS: the maker's web address the error reports go to; empty: none are
  // sent. Set by the administrator, never written by the program.
  std::string ReportAddress;
};

// The line that tells the user about a replaced value: "<prefix> <file>: <key> =
// "<stored>", <used text> <used>".
std::string TvkReplacedValueLine(const std::string& fileName, const TTvkReplacedValue& value, const std::string& prefix,
                                 const std::string& usedText);

// The interval table: its items and the interval of an index (0 = every frame; an
// index outside the table, "no selection", gives 1000 ms).
const std::vector<std::string>& TvkIntervalItems();
int TvkIntervalMs(int index);
// The rate label: "120.0 obr./min." style for an interval, with the decimal comma of
// Czech; the continuous text for interval 0.
std::string TvkRateText(int intervalMs, const std::string& perMinute, const std::string& continuous, bool decimalComma);

class TTvkOptions {
 public:
  // The file in the user's configuration folder; its folder is made private.
  static std::string DefaultFileName();
  explicit TTvkOptions(std::string fileName = DefaultFileName());

  const std::string& FileName() const { return fileName_; }
  // Missing values give the defaults; a port outside 1..65535 or an interval outside
  // the table gives the default, and is listed in Replaced. A file that cannot be
  // read raises "Cannot read <file>: <reason>".
  TTvkOptionValues Load();
  // Writes every value; the language only when one is set.
  void Save(const TTvkOptionValues& values);
  void SaveLanguage(int32_t language);

  // Whether the desktop session starts this program (the entry exists and names it).
  static bool IsAutostart(const std::string& programPath);
  static void SetAutostart(bool on, const std::string& programPath);

 private:
  std::string fileName_;
};

}  // namespace vistrel

/*
 * Loads and saves the camera server's settings in one INI file and supplies the capture interval
 * table with its texts. Load turns the file into a plain TTvkOptionValues, with defaults where a
 * value is missing or unusable; Save writes such a struct back. Both open the file anew, so
 * nothing is cached between calls. Give Save a struct that came from Load, because HasLanguage and
 * PasswordUnreadable decide which keys it leaves alone. The autostart functions work on the
 * desktop entry, not on the INI file.
 */
#include "apps/captureserver/TvkOptions.h"

#include <cstdio>
#include <cstring>

#include "core/base/FileTools.h"
#include "core/base/IniFile.h"
#include "core/base/Scrambler.h"
#include "core/base/StringTools.h"
#include "core/base/VRavUvefig.h"
#include "core/platform/Errors.h"
#include "core/platform/Folders.h"

namespace vistrel {

namespace {

// Position ties each interval to its text in TvkIntervalItems: index 4 is 1000 here and "1 sec."
// there. Both lists hold 17 entries and must grow together. The stored setting is the index, so
// inserting in the middle changes the meaning of saved files.
constexpr int kIntervalMs[] = {0,     100,   200,    500,    1000,   2000,   3000,    5000,   10000,
                               30000, 60000, 120000, 180000, 300000, 600000, 1800000, 3600000};

}  // namespace

const std::vector<std::string>& TvkIntervalItems() {
  static const std::vector<std::string> items = {"Průběžně", "100 msec.", "200 msec.", "500 msec.", "1 sec.", "2 sec.",
                                                 "3 sec.",   "5 sec.",    "10 sec.",   "30 sec.",   "1 min.", "2 min.",
                                                 "3 min.",   "5 min.",    "10 min.",   "30 min.",   "60 min."};
  return items;
}

int TvkIntervalMs(int index) {
  if (index < 0 || index >= static_cast<int>(std::size(kIntervalMs))) return 1000;
  return kIntervalMs[index];
}

std::string TvkRateText(int intervalMs, const std::string& perMinute, const std::string& continuous,
                        bool decimalComma) {
  // Zero must leave here, since the division below needs a positive interval; 500 ms gives 60000 /
  // 500 = "120.0".
  if (intervalMs <= 0) return continuous;
  char buf[64];
  std::snprintf(buf, sizeof buf, "%.1f", 60000.0 / intervalMs);
  std::string rate = buf;
  if (decimalComma) {
    for (char& c : rate) {
      if (c == '.') c = ',';
    }
  }
  return rate + " " + perMinute;
}

std::string TvkReplacedValueLine(const std::string& fileName, const TTvkReplacedValue& value, const std::string& prefix,
                                 const std::string& usedText) {
  return prefix + " " + fileName + ": " + value.Key + " = \"" + value.Stored + "\", " + usedText + " " + value.Used;
}

std::string TTvkOptions::DefaultFileName() {
  const std::string folder = JoinPath(UserConfigDir(), "vistrel");
  // The parent is made before the private folder inside it. This also runs when a TTvkOptions is
  // constructed without a file name.
  ForceDirectories(UserConfigDir(), 0700);
  EnsurePrivateDir(folder);
  return JoinPath(folder, "tvksrv.ini");
}

TTvkOptions::TTvkOptions(std::string fileName) : fileName_(std::move(fileName)) {}

TTvkOptionValues TTvkOptions::Load() {
  TIniFile ini(fileName_);
  TTvkOptionValues v;
  // A number in its range, else the default; what was replaced is told.
  auto number = [&](const char* key, int32_t def, int32_t low, int32_t high) {
    if (!ini.ValueExists(kTvkSection, key)) return def;
    const int32_t value = ini.ReadInteger(kTvkSection, key, def);
    // Reading with two different fallbacks exposes text that is no number: "abc" comes back as 0
    // and then as 1, while a stored "0" gives 0 both times.
    const bool isNumber = ini.ReadInteger(kTvkSection, key, 0) == ini.ReadInteger(kTvkSection, key, 1);
    if (isNumber && value >= low && value <= high) return value;
    // A stored port of 70000 is listed with Stored "70000" and Used "5431"; a missing key has
    // returned above and is not listed.
    v.Replaced.push_back({key, ini.ReadString(kTvkSection, key, ""), std::to_string(def)});
    return def;
  };
  v.IntervalIndex = number("RK_TVKSRV_RI", 0, 0, static_cast<int32_t>(TvkIntervalItems().size()) - 1);
  v.Port = number("RK_TVKSRV_PORT", 5431, 1, 65535);
  v.AutoScan = ini.ReadBool(kTvkSection, "RK_TVKSRV_AUTOSCAN", false);
  v.AutoStart = ini.ReadBool(kTvkSection, "RK_TVKSRV_AUTOSTART", false);
  v.DeviceName = ini.ReadString(kTvkSection, "RK_TVKSRV_DN", "");
  v.VideoFormat = ini.ReadString(kTvkSection, "RK_TVKSRV_LVMO", "");
  v.HasLanguage = ini.ValueExists(kTvkSection, "RK_TVKSRV_LG");
  v.Language = v.HasLanguage ? ini.ReadInteger(kTvkSection, "RK_TVKSRV_LG", 0) : 0;
  v.ReportAddress = Trim(ini.ReadString(kTvkSection, "RK_TVKSRV_MWS", ""));
  try {
    const std::string stored = Trim(ini.ReadString(kTvkSection, "RK_TVKSRV_UPS", ""));
    // Anything but the scrambled form (a password typed in by hand, say) is unreadable.
    if (!stored.empty() && stored.compare(0, std::strlen(kScrambleHexMarker), kScrambleHexMarker) != 0) {
      throw Exception("not scrambled");
    }
    v.Password = UnscrambleFromHex(stored);
  } catch (const std::exception&) {
    // A damaged password is not "no password": nobody gets in until a new one is set.
    v.Password.clear();
    v.PasswordUnreadable = true;
  }
  return v;
}

void TTvkOptions::Save(const TTvkOptionValues& v) {
  TIniFile ini(fileName_);
  ini.WriteInteger(kTvkSection, "RK_TVKSRV_RI", v.IntervalIndex);
  ini.WriteInteger(kTvkSection, "RK_TVKSRV_PORT", v.Port);
  ini.WriteBool(kTvkSection, "RK_TVKSRV_AUTOSCAN", v.AutoScan);
  ini.WriteBool(kTvkSection, "RK_TVKSRV_AUTOSTART", v.AutoStart);
  // An empty device name leaves the stored one in place instead of blanking it.
  if (!v.DeviceName.empty()) ini.WriteString(kTvkSection, "RK_TVKSRV_DN", v.DeviceName);
  if (v.HasLanguage) ini.WriteInteger(kTvkSection, "RK_TVKSRV_LG", v.Language);
  ini.WriteString(kTvkSection, "RK_TVKSRV_LVMO", v.VideoFormat);
  // Load left Password empty in the unreadable case; writing it would turn a damaged password into
  // none at all at the next Load.
  if (!v.PasswordUnreadable) ini.WriteString(kTvkSection, "RK_TVKSRV_UPS", ScrambleToHex(v.Password));
}

void TTvkOptions::SaveLanguage(int32_t language) {
  TIniFile ini(fileName_);
  ini.WriteInteger(kTvkSection, "RK_TVKSRV_LG", language);
}

bool TTvkOptions::IsAutostart(const std::string& programPath) {
  return AutostartEntryRuns(kTvkAutostartEntry, programPath);
}

void TTvkOptions::SetAutostart(bool on, const std::string& programPath) {
  if (on) {
    WriteAutostartEntry(kTvkAutostartEntry, "Tarvik Server", programPath);
  } else {
    RemoveAutostartEntry(kTvkAutostartEntry);
  }
}

}  // namespace vistrel

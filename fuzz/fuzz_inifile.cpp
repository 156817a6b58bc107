// The INI engine and the configuration store read from a file anyone may have
// edited, with the credential ("H") keys in the scrambler's hex form.
// Byte 0 holds flags (bit 0: also write), the rest is the file. Reading never
// raises, whatever the file holds; what a section lists reads back key by key; a
// credential read and written again reads as the same text, stored in the hex form,
// and the write leaves every other value as it was.
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <random>
#include <string>
#include <utility>
#include <vector>

#include "core/base/IniFile.h"
#include "core/base/Scrambler.h"
#include "core/base/VRavUvefig.h"
#include "core/platform/Errors.h"

using namespace vistrel;

namespace {

constexpr size_t kMaxInput = 64 * 1024;  // reads of a section are quadratic in its keys
constexpr size_t kMaxSections = 64;
const char* const kAbsent = "\x01(absent)";

// A private folder for the file, removed when the program ends.
class Scratch {
 public:
  Scratch() {
    std::random_device random;
    dir_ = std::filesystem::temp_directory_path() /
           ("vistrel-fuzz-ini-" + std::to_string(random()) + std::to_string(random()));
    std::filesystem::create_directories(dir_);
    std::filesystem::permissions(dir_, std::filesystem::perms::owner_all);
  }
  ~Scratch() {
    std::error_code ignored;
    std::filesystem::remove_all(dir_, ignored);
  }
  std::string File() const { return (dir_ / "vistrel.ini").string(); }

 private:
  std::filesystem::path dir_;
};

char Lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

bool SameName(const std::string& a, const std::string& b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i)
    if (Lower(a[i]) != Lower(b[i])) return false;
  return true;
}

void Check(bool ok) {
  if (!ok) std::abort();
}

using Snapshot = std::vector<std::pair<std::string, std::vector<std::pair<std::string, std::string>>>>;

Snapshot TakeSnapshot(TIniFile& ini) {
  Snapshot all;
  std::vector<std::string> sections = ini.ReadSections();
  if (sections.size() > kMaxSections) sections.resize(kMaxSections);
  for (const std::string& s : sections) all.emplace_back(s, ini.ReadSectionValues(s));
  return all;
}

// Every section and key that is listed reads back, with the value listed.
void CheckListing(TIniFile& ini, const Snapshot& all) {
  for (const auto& [section, values] : all) {
    Check(ini.SectionExists(section));
    const std::vector<std::string> keys = ini.ReadSection(section);
    Check(keys.size() == values.size());
    for (size_t i = 0; i < values.size(); ++i) {
      Check(SameName(keys[i], values[i].first));
      Check(ini.ValueExists(section, values[i].first));
      Check(ini.ReadString(section, values[i].first, kAbsent) == values[i].second);
      // Numbers and flags parse or fall back, and agree with each other.
      const int32_t n = ini.ReadInteger(section, values[i].first, 7);
      const bool b = ini.ReadBool(section, values[i].first, true);
      if (n != 7) Check(b == (n != 0));
    }
  }
}

// The store's own record of the proxy, whatever its name.
template <class Info>
void ReadProxy(TVRavUvefig& config, void (TVRavUvefig::*)(Info&)) {
  Info info;
  config.GetSocksInfo(info);
}

void ReadStore(TVRavUvefig& config) {
  for (const TVRavUvefigKey& key : TVRavUvefig::CommonKeys()) {
    switch (key.Type) {
      case TVRavKeyType::Bool:
        (void)config.ReadBool(key.Name);
        break;
      case TVRavKeyType::Integer:
        (void)config.ReadInteger(key.Name);
        break;
      case TVRavKeyType::String:
        (void)config.ReadString(key.Name);
        break;
      case TVRavKeyType::Scrambled:
        (void)config.ReadScrambled(key.Name);
        break;
    }
  }
  ReadProxy(config, &TVRavUvefig::GetSocksInfo);
  (void)config.GetAlarmMailSettings();
  (void)config.GetStatusMailSettings();
  (void)config.GetStatusMailOptions();
  (void)config.IsAlarmMailReady();
  Check(config.GetLanguage() == 0 || config.GetLanguage() == 1);
  for (int protocol = 0; protocol < 3; ++protocol) {
    const int32_t version = config.GetSocksVersion(protocol);
    Check(version >= 0 && version <= 3);
  }
  Check(config.GetPreviewStripWidth() <= 2147483647);
}

// Writes every credential back as read: it must read as the same text, be stored in
// the hex form, and change no other value.
void WriteCredentialsBack(TVRavUvefig& config) {
  TIniFile& ini = config.IniFile();
  const std::string common = TVRavUvefig::SectionName(TVRavUvefig::SK_VISTREL_CMN);
  const Snapshot before = TakeSnapshot(ini);
  bool absentWritten = false;  // every write costs two flushes: one absent key is enough
  for (const TVRavUvefigKey& key : TVRavUvefig::CommonKeys()) {
    if (key.Type != TVRavKeyType::Scrambled) continue;
    if (!ini.ValueExists(common, key.Name)) {
      if (absentWritten) continue;
      absentWritten = true;
    }
    const std::string clear = config.ReadScrambled(key.Name);
    try {
      config.WriteScrambled(key.Name, clear);
    } catch (const Exception&) {
      // Too long to scramble: refused, and the stored value stays as it was.
      continue;
    }
    Check(config.ReadScrambled(key.Name) == clear);
    Check(config.ReadString(key.Name, "").compare(0, 6, kScrambleHexMarker) == 0);
  }
  const Snapshot after = TakeSnapshot(ini);
  // Sections keep their order; a new common section may have been added at the end.
  Check(after.size() >= before.size());
  for (size_t i = 0; i < before.size(); ++i) {
    Check(SameName(before[i].first, after[i].first));
    if (SameName(before[i].first, common)) continue;
    Check(before[i].second == after[i].second);
  }
  std::map<std::string, std::string> others;
  for (const auto& [section, values] : before) {
    if (!SameName(section, common)) continue;
    for (const auto& [k, v] : values)
      if (!TVRavUvefig::IsScrambledKey(k)) others.emplace(k, v);
    break;
  }
  for (const auto& [k, v] : others) Check(ini.ReadString(common, k, kAbsent) == v);

  // Camera identifiers count up within their range or are refused.
  try {
    const uint32_t first = config.AllocCameraUix();
    Check(first >= 1 && first <= TVRavUvefig::kMaxPersistentCameraUix);
    try {
      Check(config.AllocCameraUix() == first + 1);
    } catch (const Exception&) {
      Check(first == TVRavUvefig::kMaxPersistentCameraUix);
    }
  } catch (const Exception&) {
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1 || size > kMaxInput) return 0;
  static Scratch scratch;
  const std::string file = scratch.File();
  {
    std::ofstream out(file, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(data + 1), static_cast<std::streamsize>(size - 1));
  }
  // An error escaping from here ends the run: none is expected.
  TIniFile ini(file);
  CheckListing(ini, TakeSnapshot(ini));
  TVRavUvefig config({}, file);
  ReadStore(config);
  if (data[0] & 1) {
    WriteCredentialsBack(config);
    // What was written reads back through a fresh engine as well.
    TIniFile again(file);
    CheckListing(again, TakeSnapshot(again));
  }
  return 0;
}

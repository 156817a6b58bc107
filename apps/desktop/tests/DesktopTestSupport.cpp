/*
 * Gives the settings tests a home whose stored values can be laid out and read back without the
 * program's own scrambler. WriteCommon puts lines into the ini file, Config opens a store on that
 * home, and Stored reads the file itself, so a test can compare the two. To freeze a request, call
 * Hold, start the request on another thread, then WaitHeld, and end with Release.
 */
#include "apps/desktop/tests/DesktopTestSupport.h"

#include <chrono>
#include <cstdio>

#include "core/base/IniFile.h"

namespace vistrel::testing {

std::string HandScrambledHex(const std::string& text, uint8_t base, uint8_t filler) {
  auto hex = [](uint8_t b) {
    char digits[3];
    std::snprintf(digits, sizeof digits, "%02X", b);
    return std::string(digits);
  };
  // With base 0x21 and filler 0, "AB" becomes 03AD54 21 6200 6400: 0x41 + 0x21 + 0, then 0x42 +
  // 0x21 + 1, each sum cut to one byte.
  std::string out = "03AD54" + hex(base);
  for (size_t i = 0; i < text.size(); ++i)
    out += hex(static_cast<uint8_t>(static_cast<uint8_t>(text[i]) + base + i)) + hex(filler);
  return out;
}

std::string HandUnscrambleHex(const std::string& hex) {
  if (hex.rfind("03AD54", 0) != 0 || hex.size() < 8) return "<not scrambled: " + hex + ">";
  std::string bytes;
  for (size_t i = 6; i + 1 < hex.size(); i += 2) bytes += static_cast<char>(std::stoi(hex.substr(i, 2), nullptr, 16));
  const auto base = static_cast<uint8_t>(bytes[0]);
  std::string text;
  // Byte 0 is the base, so the characters sit at the odd positions and the fillers are stepped
  // over; n counts characters, not bytes.
  for (size_t i = 1, n = 0; i < bytes.size(); i += 2, ++n)
    text += static_cast<char>(static_cast<uint8_t>(static_cast<uint8_t>(bytes[i]) - base - n));
  return text;
}

std::string FakeBgdCore::GetText(int32_t id) {
  {
    std::unique_lock<std::mutex> lock(mutex_);
    if (hold_) {
      held_ = true;
      // WaitHeld and this wait share one condition variable, so each waits on its own flag and
      // both wakers use notify_all.
      changed_.notify_all();
      changed_.wait(lock, [this] { return !hold_; });
    }
  }
  switch (id) {
    case 1:
      return "Test FTP Setup";
    case 4:
      return "Test of SMTP Setup";
    case 5:
      return "SMTP Setup is OK";
    case 6:
      return "Error in SMTP Setup";
    case 7:
      return "Error in FTP Setup";
    default:
      return "?" + std::to_string(id);
  }
}

void FakeBgdCore::Hold() {
  std::lock_guard<std::mutex> lock(mutex_);
  hold_ = true;
  held_ = false;
}

bool FakeBgdCore::WaitHeld(int timeoutMs) {
  std::unique_lock<std::mutex> lock(mutex_);
  return changed_.wait_for(lock, std::chrono::milliseconds(timeoutMs), [this] { return held_; });
}

void FakeBgdCore::Release() {
  std::lock_guard<std::mutex> lock(mutex_);
  hold_ = false;
  changed_.notify_all();
}

DesktopHome::DesktopHome() = default;
DesktopHome::~DesktopHome() = default;

void DesktopHome::WriteCommon(const std::string& lines) {
  WriteFileBytes(IniPath(), "[\\software\\Brovik-cz\\Vistrel\\SK_VISTREL_CMN]\n" + lines);
}

TVRavUvefig& DesktopHome::Config() {
  if (!config_) config_ = std::make_unique<TVRavUvefig>();
  return *config_;
}

std::string DesktopHome::Stored(const std::string& key) {
  TIniFile ini(IniPath());
  return ini.ReadString(TVRavUvefig::SectionName(TVRavUvefig::SK_VISTREL_CMN), key, "<absent>");
}

}  // namespace vistrel::testing

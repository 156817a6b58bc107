/*
 * Gathers facts about the machine and the running program as text or numbers: host name,
 * processor, kernel, the default web browser and the version stored in an ELF note. The browser
 * search reads the desktop's own configuration files directly, going from the default application
 * for text/html to that application's Exec line. The version functions build on one another, from
 * the note in a file to the dotted text for the running program. Nothing is kept between calls, so
 * each one reads its source again.
 */
#include "core/base/MachineInfo.h"

#include <algorithm>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <optional>
#include <vector>

#include "core/base/StringTools.h"
#include "core/platform/Errors.h"
#include "core/platform/Process.h"
#include "core/platform/SystemInfo.h"

namespace vistrel {

namespace {

std::string FormatStr(const char* format, ...) __attribute__((format(printf, 1, 2)));
std::string FormatStr(const char* format, ...) {
  char buf[512];
  va_list args;
  va_start(args, format);
  const int n = vsnprintf(buf, sizeof buf, format, args);
  va_end(args);
  // vsnprintf returns the length the full text would need, not what it stored, so a 600-character
  // result must be clipped to the 511 that fit.
  return n < 0 ? std::string() : std::string(buf, std::min<size_t>(static_cast<size_t>(n), sizeof buf - 1));
}

std::string EnvOr(const char* name, const std::string& fallback) {
  const char* v = std::getenv(name);
  return v && *v ? std::string(v) : fallback;
}

std::vector<std::string> SplitColon(const std::string& s) {
  std::vector<std::string> out;
  for (int i = 0, n = FieldCount(s, ':'); i < n; ++i) {
    const std::string f = GetField(s, i, ':');
    // An empty field is dropped, as it would later turn into a path at the root such as
    // "/mimeapps.list".
    if (!f.empty()) out.push_back(f);
  }
  return out;
}

// The value of key in [section] of a desktop-style file.
std::optional<std::string> DesktopValue(const std::string& file, const std::string& section, const std::string& key) {
  std::ifstream in(file);
  if (!in) return std::nullopt;
  std::string line;
  bool inSection = false;
  while (std::getline(in, line)) {
    line = Trim(line);
    if (line.empty() || line[0] == '#') continue;
    if (line[0] == '[') {
      // Any other header switches the flag off again, so a key of the same name in a later section
      // is not taken.
      inSection = line == "[" + section + "]";
      continue;
    }
    if (!inSection) continue;
    // Only the first '=' splits the line, so a value may contain more of them. A key with an empty
    // value gives an empty string, while a missing key or file gives nullopt.
    const size_t eq = line.find('=');
    if (eq != std::string::npos && Trim(line.substr(0, eq)) == key) return Trim(line.substr(eq + 1));
  }
  return std::nullopt;
}

}  // namespace

// ---- Machine ---------------------------------------------------------------------------

std::string GetComputerNameStr() {
  const std::string name = HostName();
  return name.empty() ? "Unknown computer name" : name.substr(0, 15);
}

std::string GetProcessorInfoStr() {
  const TProcessorIds ids = ProcessorIds();
  return FormatStr("%8d%5d%5d", ids.Family, ids.Model, ids.Stepping);
}

std::string GetOSVersionStr() {
  const TKernelVersion v = KernelVersion();
  return FormatStr("%d.%d.%d.%d.%s", v.Major, v.Minor, v.Patch, v.Abi, v.SysName.c_str());
}

void GetDefaultBrowser(std::string& program, std::string& arguments) {
  program.clear();
  arguments.clear();
  const std::string home = EnvOr("HOME", "");
  // Without HOME the fallback stays empty and the directory is left out of the lists below, rather
  // than becoming "/.config".
  const std::string configHome = EnvOr("XDG_CONFIG_HOME", home.empty() ? "" : home + "/.config");
  const std::string dataHome = EnvOr("XDG_DATA_HOME", home.empty() ? "" : home + "/.local/share");
  const std::vector<std::string> configDirs = SplitColon(EnvOr("XDG_CONFIG_DIRS", "/etc/xdg"));
  const std::vector<std::string> dataDirs = SplitColon(EnvOr("XDG_DATA_DIRS", "/usr/local/share:/usr/share"));

  // The mimeapps.list files in the order the desktop specification gives them.
  std::vector<std::string> lists;
  if (!configHome.empty()) lists.push_back(configHome + "/mimeapps.list");
  for (const auto& d : configDirs) lists.push_back(d + "/mimeapps.list");
  if (!dataHome.empty()) lists.push_back(dataHome + "/applications/mimeapps.list");
  for (const auto& d : dataDirs) lists.push_back(d + "/applications/mimeapps.list");
  std::vector<std::string> appDirs;
  if (!dataHome.empty()) appDirs.push_back(dataHome + "/applications");
  for (const auto& d : dataDirs) appDirs.push_back(d + "/applications");

  for (const auto& list : lists) {
    const auto value = DesktopValue(list, "Default Applications", "text/html");
    if (!value) continue;
    // The value may name several ids, as in "a.desktop;b.desktop;". They are tried in order, and
    // an id with no usable Exec line gives way to the next one, then to the next list.
    for (int i = 0, n = FieldCount(*value, ';'); i < n; ++i) {
      const std::string desktop = Trim(GetField(*value, i, ';'));
      // A desktop id is a plain file name; anything else is not looked up.
      if (desktop.empty() || desktop.find('/') != std::string::npos || desktop == "." || desktop == "..") continue;
      for (const auto& dir : appDirs) {
        const auto exec = DesktopValue(dir + "/" + desktop, "Desktop Entry", "Exec");
        if (!exec || exec->empty()) continue;
        std::string line = *exec;
        if (line[0] == '"') {
          // For "/opt/My App/run" %u the closing quote is at index 16, so the program is the 15
          // characters between the quotes and the arguments are %u. With no closing quote, the
          // whole rest is the program.
          const size_t close = line.find('"', 1);
          program = line.substr(1, close == std::string::npos ? std::string::npos : close - 1);
          arguments = close == std::string::npos ? std::string() : Trim(line.substr(close + 1));
        } else {
          const size_t blank = line.find(' ');
          program = line.substr(0, blank);
          arguments = blank == std::string::npos ? std::string() : Trim(line.substr(blank + 1));
        }
        program = FindProgramInPath(program);
        return;
      }
    }
  }
}

// ---- Versions ---------------------------------------------------------------------------

bool GetFileVersionNumbers(const std::string& fileName, int& major, int& minor, int& release, int& build) {
  major = minor = release = build = 0;
  uint16_t version[4] = {};
  if (!ReadElfNote(fileName, "Vistrel", kVersionNoteType, version, sizeof version)) return false;
  major = version[0];
  minor = version[1];
  release = version[2];
  build = version[3];
  return true;
}

bool GetProgramVersionNumbers(int& major, int& minor, int& release, int& build) {
  return GetFileVersionNumbers("/proc/self/exe", major, minor, release, build);
}

std::string GetProgramVersion() {
  int major = 0, minor = 0, release = 0, build = 0;
  GetProgramVersionNumbers(major, minor, release, build);
  return FormatStr("%d.%d.%d.%d", major, minor, release, build);
}

// ---- Windows leftovers ------------------------------------------------------------------

void DXCheck(int32_t result) {
  // The cast makes %x print the code's 32 bits: -2147467259 appears as 80004005.
  if (result != 0) throw Exception(FormatStr("DirectX interface error [%x]", static_cast<uint32_t>(result)));
}

uint32_t DynSetThreadExecutionState(uint32_t) { return 0; }

}  // namespace vistrel

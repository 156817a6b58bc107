/*
 * Condenses the attribute files of the power supplies into one status and tells a poll whether it
 * changed. The supply scans its folder afresh at each read and keeps nothing in between. The
 * monitor reads the supply before taking its lock, which guards just the remembered status.
 * GetStatus and Poll both replace that status, so a change already returned by GetStatus is not
 * reported by the next Poll.
 */
#include "core/platform/PowerMonitor.h"

#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <vector>

#include "core/platform/UniqueFd.h"

namespace vistrel {

namespace {

// The first line of a small attribute file, or "" when it cannot be read.
std::string ReadAttribute(const std::string& path) {
  // O_NOFOLLOW concerns the last part of the path alone; a supply folder that is itself a link is
  // still entered.
  TUniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW));
  if (fd.Get() < 0) return {};
  char buffer[128];
  ssize_t n;
  do {
    n = ::read(fd.Get(), buffer, sizeof buffer);
  } while (n < 0 && errno == EINTR);
  if (n <= 0) return {};
  std::string text(buffer, static_cast<size_t>(n));
  const size_t end = text.find_first_of("\r\n");
  if (end != std::string::npos) text.resize(end);
  return text;
}

bool ReadInt(const std::string& path, long& value) {
  const std::string text = ReadAttribute(path);
  if (text.empty()) return false;
  char* end = nullptr;
  errno = 0;
  value = std::strtol(text.c_str(), &end, 10);
  // The whole text must be a number in range: "85" passes, "85%" does not. The value may have been
  // overwritten even when the result is false.
  return errno == 0 && end != text.c_str() && *end == '\0';
}

}  // namespace

TSysfsPowerSupply::TSysfsPowerSupply(std::string folder) : folder_(std::move(folder)) {}

TPowerStatus TSysfsPowerSupply::ReadStatus() {
  std::vector<std::string> names;
  if (DIR* dir = ::opendir(folder_.c_str())) {
    while (dirent* e = ::readdir(dir)) {
      const std::string name = e->d_name;
      if (name != "." && name != "..") names.push_back(name);
    }
    ::closedir(dir);
  }
  std::sort(names.begin(), names.end());

  TPowerStatus status;
  bool haveMains = false;
  bool mainsOnline = false;
  bool discharging = false;
  long percentSum = 0;
  int percentCount = 0;
  for (const std::string& name : names) {
    const std::string base = folder_ + "/" + name + "/";
    if (ReadAttribute(base + "scope") == "Device") continue;  // a peripheral's own battery
    const std::string type = ReadAttribute(base + "type");
    if (type == "Mains" || type == "USB") {
      long online = 0;
      // A supply whose "online" cannot be read leaves the mains question to the others.
      if (ReadInt(base + "online", online)) {
        haveMains = true;
        mainsOnline = mainsOnline || online != 0;
      }
    } else if (type == "Battery") {
      // Starts at 1 so that a battery without a "present" file counts as present.
      long present = 1;
      if (ReadInt(base + "present", present) && present == 0) continue;
      status.HasBattery = true;
      if (ReadAttribute(base + "status") == "Discharging") discharging = true;
      long capacity = 0;
      if (ReadInt(base + "capacity", capacity)) {
        percentSum += std::clamp(capacity, 0L, 100L);
        ++percentCount;
      }
    }
  }
  status.OnMains = haveMains ? mainsOnline : !discharging;
  // An unweighted mean, rounded down: 80 and 45 give 125 / 2 = 62. With no readable capacity the
  // percentage stays -1.
  if (percentCount > 0) status.BatteryPercent = static_cast<int32_t>(percentSum / percentCount);
  return status;
}

TPowerMonitor::TPowerMonitor(std::shared_ptr<TPowerSupply> supply) : supply_(std::move(supply)) {}

TPowerStatus TPowerMonitor::GetStatus() {
  TPowerStatus status = supply_->ReadStatus();
  std::lock_guard<std::mutex> guard(lock_);
  last_ = status;
  haveLast_ = true;
  return status;
}

bool TPowerMonitor::Poll(TPowerStatus& status) {
  status = supply_->ReadStatus();
  std::lock_guard<std::mutex> guard(lock_);
  // The first read counts as a change if there is a battery. A battery that disappears is
  // remembered but not reported.
  const bool changed = status.HasBattery &&
                       (!haveLast_ || status.OnMains != last_.OnMains || status.BatteryPercent != last_.BatteryPercent);
  last_ = status;
  haveLast_ = true;
  return changed;
}

}  // namespace vistrel

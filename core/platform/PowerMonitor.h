#pragma once
// The PC's power state, in place of the power broadcasts of Windows: the state is
// read from /sys/class/power_supply and a monitor that is polled reports when it
// changed. A machine without a battery reports nothing. Tests hand in a fake supply.
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>

namespace vistrel {

// Windows' power broadcast and its events, kept for the handlers that take them.
constexpr uint32_t WM_POWERBROADCAST = 0x0218;
constexpr uintptr_t PBT_APMSUSPEND = 4;
constexpr uintptr_t PBT_APMPOWERSTATUSCHANGE = 10;

struct TPowerStatus {
  bool OnMains = true;          // also true when nothing says otherwise
  bool HasBattery = false;      // a system battery (not a mouse's or a phone's)
  int32_t BatteryPercent = -1;  // 0..100; -1 unknown or no battery
  bool operator==(const TPowerStatus&) const = default;
};

// Where the power state comes from.
class TPowerSupply {
 public:
  virtual ~TPowerSupply() = default;
  virtual TPowerStatus ReadStatus() = 0;
};

// Reads the supplies under the folder. Mains and USB supplies count for the mains
// state ("online"); system batteries ("scope" other than Device, "present" not 0)
// give the percentage ("capacity", their mean). Without a mains supply the machine
// is on mains unless a battery says "Discharging". Files that are missing or cannot
// be read count as absent; nothing raises.
class TSysfsPowerSupply final : public TPowerSupply {
 public:
  explicit TSysfsPowerSupply(std::string folder = "/sys/class/power_supply");
  TPowerStatus ReadStatus() override;

 private:
  std::string folder_;
};

// Remembers the last state read, so that a poll tells a change from no change.
class TPowerMonitor {
 public:
  explicit TPowerMonitor(std::shared_ptr<TPowerSupply> supply);
  // Reads the state now (and remembers it).
  TPowerStatus GetStatus();
  // Reads the state; true when a battery is present and the mains state or the
  // percentage differs from the state read before.
  bool Poll(TPowerStatus& status);

 private:
  std::shared_ptr<TPowerSupply> supply_;
  std::mutex lock_;
  bool haveLast_ = false;
  TPowerStatus last_;
};

}  // namespace vistrel

#pragma once
// The one alarm manager of a running server: hands the camera alarms' motion entries
// and completed alarm sequences to the server core's callbacks, and watches the PC's
// power state (mains lost or restored, low and critical battery, suspend).
//
// The first manager created becomes the global manager that camera alarms find;
// destroying it clears the global reference. Callbacks are read under the manager's
// lock together with the stopped flag and called after it is left; none is called
// after Stop. Power events are handled on the thread that created the manager (its
// hidden window polls the power monitor with a window timer).
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "core/base/DateUtils.h"
#include "core/base/FrameBuffer.h"
#include "core/base/LogKind.h"
#include "core/platform/MessageLoop.h"
#include "core/platform/PowerMonitor.h"
#include "core/platform/Sync.h"
#include "core/records/BaseLogInfo.h"

namespace vistrel {

class TAlarmManager;
class TCameraAlarm;

using TAlarmTextCallback = std::function<void(const std::string& text, TCameraLogAdvancedInfo kind, TDateTime time)>;
// flag: 0 for alarm entries, 1 for power entries.
using TAlarmLogEntryCallback = std::function<void(const TBaseLogInfo& entry, int32_t flag)>;
using TAlarmPowerCallback = std::function<void(TAlarmManager& manager)>;
using TAlarmSequenceCallback = std::function<void(TAlarmManager& manager, const TAlarmLogInfoFrameSequence& sequence)>;
using TAlarmMotionCallback = std::function<void(TAlarmManager& manager, const TMotionLogInfo& entry)>;

class TAlarmManager {
 public:
  static constexpr uint32_t kDefaultPowerPollMs = 5000;

  // The supply defaults to /sys/class/power_supply; the power state is polled every
  // pollMs once the handlers are set.
  explicit TAlarmManager(std::shared_ptr<TPowerSupply> supply = nullptr, uint32_t pollMs = kDefaultPowerPollMs);
  ~TAlarmManager();
  TAlarmManager(const TAlarmManager&) = delete;
  TAlarmManager& operator=(const TAlarmManager&) = delete;

  // Also reads the mains state and starts watching the power state.
  void SetHandlers(TAlarmPowerCallback power, TAlarmLogEntryCallback logEntry, TAlarmTextCallback text);
  void SetOnFrameSequence(TAlarmSequenceCallback callback);
  void SetOnAlarm(TAlarmSequenceCallback callback);
  void SetOnMotionInfo(TAlarmMotionCallback callback);
  // No callback is called any more.
  void Stop();

  void RegisterAlarm(TCameraAlarm* alarm);
  void UnregisterAlarm(TCameraAlarm* alarm);
  int AlarmCount() const;

  // A power broadcast (PBT_APMSUSPEND, PBT_APMPOWERSTATUSCHANGE), as the hidden
  // window handles it; ignored once stopped.
  void HandlePowerBroadcast(uintptr_t event);
  // Reads the power state and handles a change as a power status change.
  void PollPower();

  HWND GetWindowHandle() const;

  // What the camera alarms use: they find the global manager here. Each is a no-op
  // without a global manager. The reports call its callbacks outside every lock.
  static void RegisterWithGlobal(TCameraAlarm* alarm);
  static void UnregisterFromGlobal(TCameraAlarm* alarm);
  static void ReportMotion(const TMotionLogInfo& entry);
  // The motion entry of a camera's frame ("motion detected" with the picture), made
  // only when a manager takes it: without one the picture is not copied at all.
  static void ReportMotion(const TFrameBuffer& jpeg, const std::string& cameraName, int32_t cameraUix);
  // broadcast false: an alarm that came from another installation is logged and
  // mailed here but not passed to the alarm callback, which broadcasts it to the
  // remote consoles and the relay: two installations that show each other's
  // cameras would otherwise hand one alarm back and forth for ever.
  static void ReportSequence(const TAlarmLogInfoFrameSequence& sequence, bool broadcast = true);

 private:
  struct TCallbacks {
    TAlarmTextCallback text;
    TAlarmLogEntryCallback logEntry;
    TAlarmPowerCallback power;
    TAlarmSequenceCallback frameSequence;
    TAlarmSequenceCallback alarm;
    TAlarmMotionCallback motion;
  };
  // The global manager (null when none) with a copy of its callbacks, for a report
  // that calls them outside every lock.
  static TAlarmManager* GlobalWithCallbacks(TCallbacks& callbacks);
  // A copy of the callbacks; all empty once stopped.
  TCallbacks Callbacks() const;
  void LogPower(const TCallbacks& callbacks, const std::string& text, uint8_t powerType, uint8_t value);
  void HandleStatusChange(const TPowerStatus& status);
  intptr_t HandleWindowMessage(TMessage& message);

  mutable TCriticalSection lock_;
  TPowerMonitor monitor_;
  uint32_t pollMs_;
  std::unique_ptr<MessageTarget> window_;
  std::vector<TCameraAlarm*> alarms_;
  bool onMains_ = true;
  int32_t lastPercent_ = 0;
  bool criticalReported_ = false;
  bool stopped_ = false;
  TCallbacks callbacks_;
};

}  // namespace vistrel

/*
 * Passes camera alarms and power changes on to the callbacks of the server core. Reports come in
 * through static methods, which look up the global manager, copy its callbacks and call them with
 * no lock held. Power changes come in through the hidden window, as a timer tick or a power
 * broadcast, and meet in HandleStatusChange, which compares them with the remembered state and
 * logs only what is new. SetHandlers starts the timer, so before it nothing is polled.
 */
#include "core/capture/AlarmManager.h"

#include <algorithm>
#include <mutex>

#include "core/base/DateUtils.h"
#include "core/base/VtsLangResource.h"
#include "core/platform/Errors.h"

namespace vistrel {

namespace {

constexpr uintptr_t kPowerPollTimer = 1;

// Guards the global reference. Taken before a manager's own lock, never after it.
std::mutex& GlobalMutex() {
  static std::mutex mutex;
  return mutex;
}
// Returned by reference so that the constructor and destructor can assign it. Hold GlobalMutex()
// for reading as well as writing.
TAlarmManager*& GlobalManager() {
  static TAlarmManager* manager = nullptr;
  return manager;
}

}  // namespace

TAlarmManager::TAlarmManager(std::shared_ptr<TPowerSupply> supply, uint32_t pollMs)
    : monitor_(supply ? std::move(supply) : std::make_shared<TSysfsPowerSupply>()), pollMs_(pollMs) {
  // The window exists before the manager is published below, so a thread that finds the global
  // manager finds it complete. A later manager does not replace the first.
  window_ = std::make_unique<MessageTarget>([this](TMessage& m) { return HandleWindowMessage(m); });
  std::lock_guard<std::mutex> guard(GlobalMutex());
  if (GlobalManager() == nullptr) GlobalManager() = this;
}

TAlarmManager::~TAlarmManager() {
  {
    std::lock_guard<std::mutex> guard(GlobalMutex());
    if (GlobalManager() == this) GlobalManager() = nullptr;
  }
  // Must be done by hand: callbacks_ and alarms_ are declared after window_, so they would be
  // destroyed before it while its handler can still use them.
  window_.reset();
}

void TAlarmManager::SetHandlers(TAlarmPowerCallback power, TAlarmLogEntryCallback logEntry, TAlarmTextCallback text) {
  // Read before the lock is taken, so a slow power source does not hold up threads that want the
  // callbacks.
  const TPowerStatus status = monitor_.GetStatus();
  {
    TLockGuard guard(lock_);
    callbacks_.power = std::move(power);
    callbacks_.logEntry = std::move(logEntry);
    callbacks_.text = std::move(text);
    // Sets the starting point: a PC already on battery at start logs no "mains lost" line, only
    // later changes.
    onMains_ = status.OnMains;
  }
  // A machine without a battery never reports a change, so the poll costs little.
  SetTimer(window_->Handle(), kPowerPollTimer, pollMs_);
}

void TAlarmManager::SetOnFrameSequence(TAlarmSequenceCallback callback) {
  // The setters replace the earlier callback, and an empty one switches that kind of report off. A
  // report already under way keeps using the copy it took.
  TLockGuard guard(lock_);
  callbacks_.frameSequence = std::move(callback);
}

void TAlarmManager::SetOnAlarm(TAlarmSequenceCallback callback) {
  TLockGuard guard(lock_);
  callbacks_.alarm = std::move(callback);
}

void TAlarmManager::SetOnMotionInfo(TAlarmMotionCallback callback) {
  TLockGuard guard(lock_);
  callbacks_.motion = std::move(callback);
}

void TAlarmManager::Stop() {
  TLockGuard guard(lock_);
  // Nothing clears the flag again, so a stopped manager stays stopped.
  stopped_ = true;
}

TAlarmManager::TCallbacks TAlarmManager::Callbacks() const {
  TLockGuard guard(lock_);
  // Callers test each callback before the call, so an empty set is enough to silence them and they
  // need no check of their own for the stopped state.
  if (stopped_) return {};
  return callbacks_;
}

// Keeps the bare pointer without owning it; the alarm takes itself out in its destructor.
// Registering twice leaves one entry.
void TAlarmManager::RegisterAlarm(TCameraAlarm* alarm) {
  TLockGuard guard(lock_);
  if (std::find(alarms_.begin(), alarms_.end(), alarm) == alarms_.end()) alarms_.push_back(alarm);
}

void TAlarmManager::UnregisterAlarm(TCameraAlarm* alarm) {
  TLockGuard guard(lock_);
  alarms_.erase(std::remove(alarms_.begin(), alarms_.end(), alarm), alarms_.end());
}

// The list serves this count only. Reports do not consult it, so an alarm that was never
// registered still gets its reports through.
int TAlarmManager::AlarmCount() const {
  TLockGuard guard(lock_);
  return static_cast<int>(alarms_.size());
}

HWND TAlarmManager::GetWindowHandle() const { return window_->Handle(); }

// ---- Camera alarms ----------------------------------------------------------------------

void TAlarmManager::RegisterWithGlobal(TCameraAlarm* alarm) {
  // The mutex stays held during the call. The destructor needs it too, so the manager cannot go
  // away halfway through.
  std::lock_guard<std::mutex> guard(GlobalMutex());
  if (TAlarmManager* manager = GlobalManager()) manager->RegisterAlarm(alarm);
}

void TAlarmManager::UnregisterFromGlobal(TCameraAlarm* alarm) {
  // An alarm created before there was a manager is not in the list; removing it then changes
  // nothing.
  std::lock_guard<std::mutex> guard(GlobalMutex());
  if (TAlarmManager* manager = GlobalManager()) manager->UnregisterAlarm(alarm);
}

TAlarmManager* TAlarmManager::GlobalWithCallbacks(TCallbacks& callbacks) {
  std::lock_guard<std::mutex> guard(GlobalMutex());
  TAlarmManager* manager = GlobalManager();
  if (manager != nullptr) callbacks = manager->Callbacks();
  return manager;
}

void TAlarmManager::ReportMotion(const TMotionLogInfo& entry) {
  TCallbacks callbacks;
  TAlarmManager* manager = GlobalWithCallbacks(callbacks);
  if (manager == nullptr) return;
  if (callbacks.logEntry) callbacks.logEntry(entry, 0);
  if (callbacks.motion) callbacks.motion(*manager, entry);
}

void TAlarmManager::ReportMotion(const TFrameBuffer& jpeg, const std::string& cameraName, int32_t cameraUix) {
  TCallbacks callbacks;
  TAlarmManager* manager = GlobalWithCallbacks(callbacks);
  if (manager == nullptr) return;
  // Also the way out after Stop, when all callbacks are empty. It must come before the picture is
  // wrapped and the entry built.
  if (!callbacks.logEntry && !callbacks.motion) return;
  // Reads through jpeg without a check, so the caller must pass a frame; TCameraAlarm calls this
  // only for one with data.
  TReadOnlyMemoryStream picture(jpeg->data(), static_cast<int64_t>(jpeg->size()));
  const TMotionLogInfo entry(GetVtsLangText(VTSLANG_ALARM_MOTIONDETECTED), cameraName, "", 0, cameraUix, &picture);
  if (callbacks.logEntry) callbacks.logEntry(entry, 0);
  if (callbacks.motion) callbacks.motion(*manager, entry);
}

void TAlarmManager::ReportSequence(const TAlarmLogInfoFrameSequence& sequence, bool broadcast) {
  TCallbacks callbacks;
  TAlarmManager* manager = GlobalWithCallbacks(callbacks);
  if (manager == nullptr) return;
  if (callbacks.logEntry) callbacks.logEntry(sequence, 0);
  if (callbacks.frameSequence) callbacks.frameSequence(*manager, sequence);
  // Only this last call depends on broadcast; logging and the frame sequence callback happen
  // either way.
  if (broadcast && callbacks.alarm) callbacks.alarm(*manager, sequence);
}

// ---- Power ------------------------------------------------------------------------------

void TAlarmManager::LogPower(const TCallbacks& callbacks, const std::string& text, uint8_t powerType, uint8_t value) {
  if (!callbacks.logEntry) return;
  TPowerMessageLogInfo entry(text, powerType, value);
  callbacks.logEntry(entry, 1);
}

void TAlarmManager::PollPower() {
  TPowerStatus status;
  if (monitor_.Poll(status)) HandleStatusChange(status);
}

void TAlarmManager::HandlePowerBroadcast(uintptr_t event) {
  const TCallbacks callbacks = Callbacks();
  // A suspend calls the power callback and logs nothing. Events other than these two are ignored.
  if (event == PBT_APMSUSPEND) {
    if (callbacks.power) callbacks.power(*this);
    return;
  }
  if (event == PBT_APMPOWERSTATUSCHANGE) HandleStatusChange(monitor_.GetStatus());
}

// Example: on mains, then 18 % on battery logs "disconnected" and "low (18 %)". Another 18 % logs
// nothing, 5 % logs low and critical, 4 % only low. Mains back logs "connected" and arms
// everything again.
void TAlarmManager::HandleStatusChange(const TPowerStatus& status) {
  const TCallbacks callbacks = Callbacks();
  // The decisions are taken under the lock, the lines logged after it.
  bool mainsLost = false, mainsRestored = false, low = false, critical = false;
  int32_t percent = status.BatteryPercent;
  {
    TLockGuard guard(lock_);
    if (stopped_) return;
    if (!status.OnMains) {
      if (onMains_) {
        mainsLost = true;
        onMains_ = false;
      }
      // A negative percentage means no reading: the loss of mains is still reported, but the
      // battery checks are skipped.
      if (percent >= 0 && percent != lastPercent_) {
        low = percent <= 20;
        lastPercent_ = percent;
      }
      if (percent >= 0 && percent <= 5 && !criticalReported_) {
        criticalReported_ = true;
        critical = true;
      }
    } else if (!onMains_) {
      mainsRestored = true;
      onMains_ = true;
      // Without this, a second outage that begins at the percentage last seen, say 18 %, would log
      // no low battery line.
      lastPercent_ = 100;
      criticalReported_ = false;
    }
  }
  if (mainsLost) LogPower(callbacks, GetVtsLangText(VTSLANG_ALARM_POWERDISCONNECTED), ptMainsLost, 0);
  // low is set only for 0 to 20 percent, so the cast to one byte loses nothing.
  if (low)
    LogPower(callbacks, GetVtsLangText(VTSLANG_ALARM_LOWBATTERY) + " (" + std::to_string(percent) + " %)", ptBatteryLow,
             static_cast<uint8_t>(percent));
  if (critical) {
    LogPower(callbacks, GetVtsLangText(VTSLANG_ALARM_CRITICALBATTERY), ptBatteryCritical, 0);
    // The same callback as for a suspend, here called after the critical line has been logged.
    if (callbacks.power) callbacks.power(*this);
  }
  if (mainsRestored) LogPower(callbacks, GetVtsLangText(VTSLANG_ALARM_POWERCONNECTED), ptMainsRestored, 0);
}

intptr_t TAlarmManager::HandleWindowMessage(TMessage& message) {
  try {
    if (message.msg == WM_TIMER && message.wParam == kPowerPollTimer) {
      PollPower();
    } else if (message.msg == WM_POWERBROADCAST) {
      HandlePowerBroadcast(message.wParam);
      // Tells the sender that the broadcast was handled, whatever the event was. A timer tick or a
      // caught exception ends in 0.
      return 1;
    }
  } catch (...) {
    // An exception from a callback must not leave the window handler. It is passed on as a warning
    // text, and if the text callback throws as well, that second exception is dropped.
    const TCallbacks callbacks = Callbacks();
    if (callbacks.text) {
      try {
        callbacks.text(ExceptionMessage(std::current_exception()), claiWarning, Now());
      } catch (...) {
      }
    }
  }
  return 0;
}

}  // namespace vistrel

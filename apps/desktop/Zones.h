#pragma once
// The four alarm zones of the main window. A camera belongs to zones by its zone mask
// (bits 1, 2, 4, 8) and may carry the entry/exit delay flag. Activating a zone arms its
// cameras (recording on, motion detector enabled); the cameras with the delay flag are
// armed only when the alarm delay has passed, measured by a timer of the core's timer
// module (ids 1, 2, 4, 8, and 0 for all zones), whose end runs on the main thread.
//
// Zone states: 0 off, 1 arming (waiting for the alarm delay), 2 armed.
//
// No zone is ever left arming for ever:
// - an alarm delay of 0 (the default) arms the delayed cameras at once and the zone is
//   armed, without a timer;
// - activating all zones twice replaces the pending all-zones timer (no error);
// - the all-zones timer arms only the zones that are still arming when it ends, so a
//   zone switched off meanwhile stays off.
#include <array>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>

#include "core/base/LogKind.h"

namespace vistrel {

class Tdm_threadtimer;
class TVideoSourceManager;
class TCommonCamera;

enum TZoneState : uint8_t { zsOff = 0, zsArming = 1, zsArmed = 2 };

// What the zones reach; each may give nothing (no core yet, or it is ending).
struct TZoneEnv {
  std::function<TVideoSourceManager*()> sources;
  std::function<Tdm_threadtimer*()> timers;
  std::function<int64_t()> alarmDelayMs;  // "RK_VTS_ADE" x 1000
  // A line for a camera (kind 1 for the missing detector).
  std::function<void(TCommonCamera* camera, const std::string& text, TCameraLogAdvancedInfo kind)> log;
  // "Missing a motion detector setup" in the window's language.
  std::function<std::string()> missingDetectorText;
  // "Invalid zone id" in the window's language.
  std::function<std::string()> invalidZoneText;
  // The states changed (check marks).
  std::function<void()> statesChanged;
};

class TZoneControl {
 public:
  explicit TZoneControl(TZoneEnv env);
  // Removes the zone timers that are still pending.
  ~TZoneControl();
  TZoneControl(const TZoneControl&) = delete;
  TZoneControl& operator=(const TZoneControl&) = delete;

  // 1, 2, 4, 8 -> 1..4; any other bit raises "Invalid zone id".
  static int ZoneIndex(uint8_t bit, const std::string& invalidText = "Invalid zone id");

  // Zone bit, or 0 for every zone.
  void Activate(uint8_t bit);
  void Deactivate(uint8_t bit);
  // The state of zone 1..4.
  TZoneState State(int zone) const;

  // The steps, exposed for the tests.
  void StartZoneActivation(uint8_t bit);
  void SetZoneState(uint8_t bit, TZoneState state);
  void OnZoneTimer(uint8_t bit);

 private:
  // ZoneIndex with the refusal in the window's language.
  int Index(uint8_t bit) const;
  static void Arm(TCommonCamera* camera);
  void ForEachCamera(const std::function<void(TCommonCamera*)>& fn);
  void RemoveTimer(int32_t id);
  void Changed();

  TZoneEnv env_;
  mutable std::recursive_mutex lock_;
  std::array<TZoneState, 4> states_{};
};

}  // namespace vistrel

#include "apps/desktop/Zones.h"

#include <vector>

#include "core/base/ThreadTimer.h"
#include "core/capture/CommonCamera.h"
#include "core/capture/VideoSource.h"
#include "core/capture/VideoSourceManager.h"
#include "core/media/MotionDetector.h"
#include "core/platform/Errors.h"

namespace vistrel {

namespace {

constexpr uint8_t kZoneBits[4] = {1, 2, 4, 8};
constexpr uint32_t kZoneTickMs = 1000;

// The sources as they are listed now: starting one may change the list.
std::vector<TVideoSourcePtr> Sources(TVideoSourceManager& manager) {
  std::vector<TVideoSourcePtr> list;
  for (int i = 0; i < manager.SourceCount(); ++i) {
    if (TVideoSourcePtr source = manager.GetSource(i)) list.push_back(std::move(source));
  }
  return list;
}

bool HasCameraInZone(TVideoSource& source, uint8_t bit) {
  bool found = false;
  source.ForEachCamera([&](TCommonCamera* camera) { found = found || camera->IsInZone(bit); });
  return found;
}

}  // namespace

TZoneControl::TZoneControl(TZoneEnv env) : env_(std::move(env)) {}

TZoneControl::~TZoneControl() {
  try {
    for (uint8_t bit : kZoneBits) RemoveTimer(bit);
    RemoveTimer(0);
  } catch (...) {
    // The timer module is going too; nothing is left to remove.
  }
}

int TZoneControl::ZoneIndex(uint8_t bit, const std::string& invalidText) {
  switch (bit) {
    case 1:
      return 1;
    case 2:
      return 2;
    case 4:
      return 3;
    case 8:
      return 4;
    default:
      throw Exception(invalidText);
  }
}

int TZoneControl::Index(uint8_t bit) const {
  return ZoneIndex(bit, env_.invalidZoneText ? env_.invalidZoneText() : std::string("Invalid zone id"));
}

TZoneState TZoneControl::State(int zone) const {
  std::lock_guard<std::recursive_mutex> guard(lock_);
  return zone >= 1 && zone <= 4 ? states_[static_cast<size_t>(zone - 1)] : zsOff;
}

void TZoneControl::Arm(TCommonCamera* camera) {
  camera->StartRecord();
  if (std::shared_ptr<TMotionDetector> detector = camera->GetMotionDetector()) detector->Enable();
}

void TZoneControl::ForEachCamera(const std::function<void(TCommonCamera*)>& fn) {
  TVideoSourceManager* manager = env_.sources ? env_.sources() : nullptr;
  if (!manager) return;
  for (const TVideoSourcePtr& source : Sources(*manager)) source->ForEachCamera(fn);
}

void TZoneControl::RemoveTimer(int32_t id) {
  if (Tdm_threadtimer* timers = env_.timers ? env_.timers() : nullptr) timers->RemoveTimer(id);
}

void TZoneControl::Changed() {
  if (env_.statesChanged) env_.statesChanged();
}

void TZoneControl::Activate(uint8_t bit) {
  if (bit != 0) Index(bit);
  TVideoSourceManager* manager = env_.sources ? env_.sources() : nullptr;
  if (!manager) return;
  const auto missingDetector = [this](TCommonCamera* camera) {
    if (camera->GetMotionDetector()) return;
    if (env_.log) {
      env_.log(camera, camera->GetFullId() + " - " + (env_.missingDetectorText ? env_.missingDetectorText() : ""),
               claiWarning);
    }
  };
  for (const TVideoSourcePtr& source : Sources(*manager)) {
    if (!source->IsActive() && (bit == 0 || HasCameraInZone(*source, bit))) source->Start();
  }
  ForEachCamera([&](TCommonCamera* camera) {
    if (bit != 0 && !camera->IsInZone(bit)) return;
    // A camera that records on motion without a detector is never armed by a zone.
    const bool noDetector = camera->GetRecordOnMotion() && !camera->GetMotionDetector();
    if (camera->GetEntryExitDelay()) {
      if (bit == 0) missingDetector(camera);
    } else if (noDetector) {
      missingDetector(camera);
    } else {
      Arm(camera);
    }
  });
  StartZoneActivation(bit);
}

void TZoneControl::StartZoneActivation(uint8_t bit) {
  if (bit != 0) Index(bit);
  // A pending timer of the same zones goes first: the delay starts again. For all
  // zones that includes the all-zones timer itself, so a second activation of all
  // zones is no "Timer already exists".
  if (bit == 0) {
    for (uint8_t b : kZoneBits) RemoveTimer(b);
  }
  RemoveTimer(bit);
  {
    std::lock_guard<std::recursive_mutex> guard(lock_);
    if (bit == 0) {
      states_.fill(zsArming);
    } else {
      states_[static_cast<size_t>(Index(bit) - 1)] = zsArming;
    }
  }
  const int64_t delay = env_.alarmDelayMs ? env_.alarmDelayMs() : 0;
  Tdm_threadtimer* timers = env_.timers ? env_.timers() : nullptr;
  // A delay of 0 would be a timer without end: the zone is armed at once instead.
  if (delay <= 0 || !timers) {
    OnZoneTimer(bit);
    return;
  }
  timers->AddTimer(
      kZoneTickMs, delay, bit, nullptr, [this](int32_t id, void*) { OnZoneTimer(static_cast<uint8_t>(id)); }, nullptr);
  Changed();
}

void TZoneControl::OnZoneTimer(uint8_t bit) {
  // For all zones only those still arming are armed now: one switched off while the
  // delay ran stays off.
  uint8_t arming = 0;
  {
    std::lock_guard<std::recursive_mutex> guard(lock_);
    for (int i = 0; i < 4; ++i) {
      const bool wanted = bit == 0 || kZoneBits[i] == bit;
      if (wanted && states_[static_cast<size_t>(i)] == zsArming) arming |= kZoneBits[i];
    }
  }
  if (arming != 0) {
    ForEachCamera([&](TCommonCamera* camera) {
      if (!camera->GetEntryExitDelay() || !camera->GetMotionDetector()) return;
      const uint8_t zones = camera->GetZones();
      // A camera of no zone is armed with all zones (as before), never with one.
      const bool inArmingZone = (zones & arming) != 0 || (bit == 0 && zones == 0);
      if (inArmingZone) Arm(camera);
    });
  }
  {
    std::lock_guard<std::recursive_mutex> guard(lock_);
    for (int i = 0; i < 4; ++i) {
      if (arming & kZoneBits[i]) states_[static_cast<size_t>(i)] = zsArmed;
    }
  }
  Changed();
}

void TZoneControl::SetZoneState(uint8_t bit, TZoneState state) {
  if (bit != 0) Index(bit);
  RemoveTimer(bit);
  {
    std::lock_guard<std::recursive_mutex> guard(lock_);
    if (bit == 0) {
      states_.fill(state);
    } else {
      states_[static_cast<size_t>(Index(bit) - 1)] = state;
    }
  }
  Changed();
}

void TZoneControl::Deactivate(uint8_t bit) {
  if (bit == 0) {
    for (uint8_t b : kZoneBits) RemoveTimer(b);
  }
  SetZoneState(bit, zsOff);
  ForEachCamera([&](TCommonCamera* camera) {
    if (bit != 0 && !camera->IsInZone(bit)) return;
    if (std::shared_ptr<TMotionDetector> detector = camera->GetMotionDetector()) detector->Disable();
  });
}

}  // namespace vistrel

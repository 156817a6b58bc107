#pragma once
// The alarm of one camera. While the camera reports motion it collects alarm
// pictures at a rate that adapts to how often the camera delivers frames, and when
// enough pictures came close enough together it emits one alarm sequence through
// the alarm manager (AlarmManager.h).
//
// Rate step, after every frame (motion or quiet): the mean interval m between frames
// is updated, and m gives the pictures needed and the quiet frames allowed:
//
//   m <= 300 ms: 3 pictures, 3 quiet      500 < m <= 1000: 2 pictures, 0 quiet
//   300 < m <= 500: 3 pictures, 2 quiet   m > 1000: 1 picture, 0 quiet
//
// The collection is dropped when m > 2000 or more quiet frames came than allowed,
// and emitted when enough pictures came.
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "core/base/FrameBuffer.h"
#include "core/base/GlobalMemoryStream.h"
#include "core/platform/Clock.h"
#include "core/platform/Sync.h"
#include "core/records/BaseLogInfo.h"

namespace vistrel {

class TCommonCamera;

class TBaseAlarm {
 public:
  virtual ~TBaseAlarm() = default;
  virtual void OnQuietTick() = 0;
  virtual void OnMotion(TCommonCamera& camera) = 0;
  virtual void TakeSequence(const TAlarmLogInfoFrameSequence& sequence) = 0;
};

class TCameraAlarm : public TBaseAlarm {
 public:
  // Registers with the global alarm manager, if one exists. The clock gives the rate
  // step its time (elapsed milliseconds); tests hand in a ManualClock.
  explicit TCameraAlarm(const Clock& clock = RealClock());
  ~TCameraAlarm() override;
  TCameraAlarm(const TCameraAlarm&) = delete;
  TCameraAlarm& operator=(const TCameraAlarm&) = delete;

  void OnQuietTick() override;
  // Takes the camera's current JPEG frame as an alarm picture and reports motion.
  void OnMotion(TCommonCamera& camera) override;
  // The same with the frame, the camera's name and uix as the frame's path holds them.
  void OnMotion(const TFrameBuffer& jpeg, const std::string& cameraName, int32_t cameraUix);
  // A complete sequence built elsewhere (a remote installation's alarm): logged and
  // mailed as a local one, but not broadcast to consoles and the relay.
  void TakeSequence(const TAlarmLogInfoFrameSequence& sequence) override;
  // The camera's full identity and uix, carried by the sequence.
  void SetCameraName(const std::string& name);
  void SetCameraUix(int32_t uix);

  // For the windows and tests: the state of the collection.
  std::string GetCameraName() const;
  int32_t GetCameraUix() const;
  int32_t GetPictureCount() const;
  int32_t GetQuietTickCount() const;
  int64_t GetMeanInterval() const;

 private:
  void RateStep();
  // RateStep's work under the lock, which the caller holds; the sequence to emit, if any.
  std::unique_ptr<TBaseLogInfo> RateStepLocked();
  // Under the lock.
  void Reset();

  mutable TCriticalSection lock_;
  const Clock& clock_;
  TAlarmLogInfoFrameSequence sequence_;
  // The collection's pictures, shared with the cameras' frames: copied once, into the
  // sequence that is emitted.
  std::vector<TFrameBuffer> pending_;
  int32_t quietTicks_ = 0;
  int32_t pictures_ = 0;
  int64_t meanInterval_ = 0;
  int64_t lastTick_ = 0;
};

}  // namespace vistrel

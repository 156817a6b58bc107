/*
 * Collects the frames of one camera's motion and decides after each frame whether to wait, drop
 * them or emit them as one sequence. OnMotion and OnQuietTick change the counters and run
 * RateStepLocked under lock_, then report through TAlarmManager once the lock is left, so
 * callbacks never run inside it. A finished sequence travels out of the lock as the return value.
 * TakeSequence skips the rate step and reports a sequence that is already complete.
 */
#include "core/capture/CameraAlarm.h"

#include "core/base/DateUtils.h"
#include "core/base/VtsLangResource.h"
#include "core/capture/AlarmManager.h"
#include "core/capture/CommonCamera.h"
#include "core/media/CameraRecords.h"

namespace vistrel {

TCameraAlarm::TCameraAlarm(const Clock& clock) : clock_(clock) { TAlarmManager::RegisterWithGlobal(this); }

TCameraAlarm::~TCameraAlarm() { TAlarmManager::UnregisterFromGlobal(this); }

void TCameraAlarm::SetCameraName(const std::string& name) {
  TLockGuard guard(lock_);
  // The name and uix are kept in sequence_ itself and reach an emitted sequence through Assign.
  // Motion entries do not use them: they carry the name and uix given to OnMotion.
  sequence_.SetCameraName(name);
}

void TCameraAlarm::SetCameraUix(int32_t uix) {
  TLockGuard guard(lock_);
  sequence_.SetAlarmCode(uix);
}

std::string TCameraAlarm::GetCameraName() const {
  TLockGuard guard(lock_);
  return sequence_.GetCameraName();
}

int32_t TCameraAlarm::GetCameraUix() const {
  TLockGuard guard(lock_);
  return sequence_.GetAlarmCode();
}

int32_t TCameraAlarm::GetPictureCount() const {
  TLockGuard guard(lock_);
  return pictures_;
}

int32_t TCameraAlarm::GetQuietTickCount() const {
  TLockGuard guard(lock_);
  return quietTicks_;
}

int64_t TCameraAlarm::GetMeanInterval() const {
  TLockGuard guard(lock_);
  return meanInterval_;
}

void TCameraAlarm::OnMotion(TCommonCamera& camera) {
  TCameraFrameInfo info;
  // The camera's frame is read where it lies (shared), not copied to be read.
  if (const TFrameBuffer jpeg = camera.GetFrameBuffer(info)) {
    OnMotion(jpeg, camera.GetName(), camera.GetUix());
    return;
  }
  // Without a frame there is no picture to count, but the time still enters the mean interval.
  RateStep();
}

void TCameraAlarm::OnMotion(const TFrameBuffer& jpeg, const std::string& cameraName, int32_t cameraUix) {
  const bool picture = FrameBufferSize(jpeg) > 0;
  std::unique_ptr<TBaseLogInfo> emitted;
  {
    TLockGuard guard(lock_);
    if (picture) {
      // pictures_ and pending_ grow together here and are cleared together in Reset, so the count
      // always matches the stored frames.
      ++pictures_;
      pending_.push_back(jpeg);
    }
    emitted = RateStepLocked();
  }
  if (picture) TAlarmManager::ReportMotion(jpeg, cameraName, cameraUix);
  // The cast holds because RateStepLocked creates no other type. The motion entry goes out before
  // the sequence it completes.
  if (emitted) TAlarmManager::ReportSequence(static_cast<const TAlarmLogInfoFrameSequence&>(*emitted));
}

void TCameraAlarm::OnQuietTick() {
  std::unique_ptr<TBaseLogInfo> emitted;
  {
    TLockGuard guard(lock_);
    ++quietTicks_;
    emitted = RateStepLocked();
  }
  if (emitted) TAlarmManager::ReportSequence(static_cast<const TAlarmLogInfoFrameSequence&>(*emitted));
}

void TCameraAlarm::RateStep() {
  std::unique_ptr<TBaseLogInfo> emitted;
  {
    TLockGuard guard(lock_);
    emitted = RateStepLocked();
  }
  if (emitted) TAlarmManager::ReportSequence(static_cast<const TAlarmLogInfoFrameSequence&>(*emitted));
}

std::unique_ptr<TBaseLogInfo> TCameraAlarm::RateStepLocked() {
  std::unique_ptr<TBaseLogInfo> emitted;
  const int64_t now = clock_.NowMs();
  // Zero means no frame has come yet. The mean then stays 0 and falls into the fastest class
  // below, which needs three pictures.
  if (lastTick_ > 0) {
    const int64_t elapsed = now - lastTick_;
    // The newest gap weighs half: gaps of 200, 400 and 1000 ms give 200, 300 and 650. After a
    // reset the next gap becomes the mean by itself.
    meanInterval_ = meanInterval_ == 0 ? elapsed : (meanInterval_ + elapsed) / 2;
  }
  lastTick_ = now;

  const int64_t m = meanInterval_;
  int32_t needed, quietAllowed;
  if (m <= 300) {
    needed = 3;
    quietAllowed = 3;
  } else if (m <= 500) {
    needed = 3;
    quietAllowed = 2;
  } else if (m <= 1000) {
    needed = 2;
    quietAllowed = 0;
  } else {
    needed = 1;
    quietAllowed = 0;
  }
  // Dropping comes before emitting, so it also discards the picture just added. At 300 ms or less
  // the fourth quiet frame drops the collection, above 500 ms the first one does.
  const bool dropped = m > 2000 || quietTicks_ > quietAllowed;
  if (dropped) {
    Reset();
  } else if (pictures_ >= needed) {
    // Example: motion frames every 200 ms from the start give means 0, 200, 200, so the third
    // picture emits a sequence whose text ends in "(200/0/3)".
    auto out = std::make_unique<TAlarmLogInfoFrameSequence>();
    out->Assign(sequence_);
    int64_t bytes = 0;
    for (const TFrameBuffer& p : pending_) bytes += static_cast<int64_t>(p->size());
    out->ReserveFrames(bytes);
    for (const TFrameBuffer& p : pending_) out->AddFrame(p->data(), static_cast<int64_t>(p->size()));
    emitted = std::move(out);
    emitted->SetTime(Now());
    // Set on the copy, so the suffix does not pile up in sequence_. The counters are read here and
    // must not be reset earlier.
    emitted->SetText(sequence_.GetText() + " (" + std::to_string(m) + "/" + std::to_string(quietTicks_) + "/" +
                     std::to_string(pictures_) + ")");
    Reset();
  }
  return emitted;
}

void TCameraAlarm::Reset() {
  // lastTick_ is left alone, so the next step still measures the gap from the latest frame.
  sequence_.ClearFrames();
  pending_.clear();
  quietTicks_ = 0;
  pictures_ = 0;
  meanInterval_ = 0;
}

void TCameraAlarm::TakeSequence(const TAlarmLogInfoFrameSequence& sequence) {
  {
    TLockGuard guard(lock_);
    // A local collection in progress is given up, so its pictures cannot mix with the sequence
    // taken over.
    Reset();
    sequence_.Assign(sequence);
  }
  // Another installation's alarm: handled here, never broadcast back.
  TAlarmManager::ReportSequence(sequence, false);
}

}  // namespace vistrel

/*
 * Joins a configuration, the log-and-record module and an alarm manager so that a test can follow
 * frames and alarms into the record files. Frames go through a sink that passes them to the module
 * and keeps a copy of those it accepts; motion and sequence entries are counted and passed on by
 * handlers. The count of accepted frames also tells the closing step how many writes to wait for.
 */
#include "core/capture/tests/MainRoadRig.h"

#include <mutex>

#include "core/base/DateUtils.h"
#include "core/base/VRavUvefig.h"
#include "core/capture/AlarmManager.h"
#include "core/capture/VcamLog.h"
#include "core/platform/MessageLoop.h"

namespace vistrel::testing {

namespace {

class TNotingSink : public TVideoSourceLogSink {
 public:
  explicit TNotingSink(Tdm_vcam_log& module) : module_(module) {}
  bool RecordFrame(TStream& picture, const std::string& camera, TDateTime time, int32_t uix, bool convert,
                   const TMotionDetector* detector) override {
    // Reading the copy moves the stream, so the position is put back; otherwise the module would
    // find no picture left. The copy is kept only if the module takes the frame, which keeps
    // FrameCount equal to the accepted frames.
    const int64_t at = picture.GetPosition();
    std::string bytes(static_cast<size_t>(picture.Remaining()), '\0');
    picture.ReadBuffer(bytes.data(), static_cast<int64_t>(bytes.size()));
    picture.SetPosition(at);
    const bool taken = module_.RecordFrame(picture, camera, time, uix, convert, detector);
    if (taken) {
      std::lock_guard<std::mutex> guard(mutex);
      frames.push_back({bytes, time, convert});
    }
    // A test waits on the main thread for the count.
    MessageLoop::WakeWaiters();
    return taken;
  }
  void AddLogText(const std::string& text, bool withTime) override { module_.AddLogText(text, withTime); }

  std::mutex mutex;
  std::vector<TRoadFrame> frames;

 private:
  Tdm_vcam_log& module_;
};

}  // namespace

// The machine's own disk may be nearly full: the free-space rule has tests of its own.
TVcamLogEnv PlentyOfSpace() {
  TVcamLogEnv env;
  env.freeSpacePercent = [](TRecordModule&) { return 50; };
  env.server.freeSpacePercent = [](const std::string&) { return 50; };
  return env;
}

// The order of members matters: sink holds a reference to module, so module is built before it and
// destroyed after it.
struct TMainRoadRig::Impl {
  TVRavUvefig config;
  Tdm_vcam_log module{PlentyOfSpace()};
  TAlarmManager alarms;
  TNotingSink sink{module};
  std::atomic<int> motions{0};
  std::atomic<int> sequences{0};
};

TMainRoadRig::TMainRoadRig(const std::string& storage, const std::string& logs) : impl_(std::make_unique<Impl>()) {
  Impl& d = *impl_;
  // The folders are written before Setup is given the configuration.
  d.config.WriteString("RK_VISTREL_STD", storage);
  d.config.WriteString("RK_VISTREL_STDB", storage);
  d.config.WriteString("RK_VTS_LDR", logs);
  d.module.Setup(d.config, [](TCommonCamera*, const std::string&, TCameraLogAdvancedInfo) {});
  d.alarms.SetOnMotionInfo([&d](TAlarmManager&, const TMotionLogInfo& entry) {
    ++d.motions;
    // The entry is only lent to the handler, so the module gets a clone, and release passes on its
    // ownership.
    d.module.AddCameraInfo(entry.Clone().release(), true);
  });
  d.alarms.SetOnFrameSequence([&d](TAlarmManager&, const TAlarmLogInfoFrameSequence& sequence) {
    ++d.sequences;
    d.module.AddCameraInfo(sequence.Clone().release(), true);
  });
}

// Stops the alarm manager while everything its handlers use still exists; the two counters would
// be destroyed before it.
TMainRoadRig::~TMainRoadRig() { impl_->alarms.Stop(); }

TVideoSourceLogSink& TMainRoadRig::Sink() { return impl_->sink; }

void TMainRoadRig::LogMsg(const std::string& text, const std::string& camera, TCameraLogAdvancedInfo kind) {
  impl_->module.AddLogMsg(text, camera, Now(), kind);
}

std::vector<TRoadFrame> TMainRoadRig::Frames() {
  std::lock_guard<std::mutex> guard(impl_->sink.mutex);
  return impl_->sink.frames;
}

size_t TMainRoadRig::FrameCount() {
  std::lock_guard<std::mutex> guard(impl_->sink.mutex);
  return impl_->sink.frames.size();
}

int TMainRoadRig::Motions() { return impl_->motions; }
int TMainRoadRig::Sequences() { return impl_->sequences; }

bool TMainRoadRig::CloseFiles(int timeoutMs) {
  // Frames still queued when the file closes would go into the next file.
  if (!impl_->module.WaitFramesWritten(static_cast<int64_t>(FrameCount()), timeoutMs)) return false;
  // Reached only when the frames were written in time; otherwise the files stay open. The event
  // files are closed even if the second wait fails, and as each wait has the full timeoutMs, the
  // call can take about twice that.
  impl_->module.CloseRecordFiles();
  const bool handled = impl_->module.VrmServer().WaitEventsHandled(timeoutMs);
  impl_->module.VrmServer().CloseEventFiles();
  return handled;
}

std::string TMainRoadRig::Password() { return impl_->config.GetEventFilePassword(); }

}  // namespace vistrel::testing

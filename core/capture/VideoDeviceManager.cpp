/*
 * Streams a capture device and delivers its pictures through three threads that meet in one Shared
 * block. The streaming thread fills the grabber, the window's thread converts the sample in
 * ConvertGrabbedSample, and the capture thread paces and delivers pictures in TDeviceThread::Loop.
 * Devices are opened first, then Start builds the stream and runs the thread, and Stop undoes
 * both. Shared::Lock guards the manager's state and nests on one thread; where the grabber's lock
 * is needed too, Shared::Lock is taken first. Frame, error and notify callbacks are called with
 * Shared::Lock released by the code that calls them.
 */
#include "core/capture/VideoDeviceManager.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>

#include "core/base/LogCallback.h"
#include "core/base/MessageWait.h"
#include "core/base/StringTools.h"
#include "core/capture/CaptureConvert.h"
#include "core/platform/Errors.h"
#include "core/platform/MessageLoop.h"
#include "core/platform/PlatformLog.h"
#include "core/platform/Stream.h"
#include "core/platform/Sync.h"
#include "core/platform/Thread.h"

namespace vistrel {

namespace {

// The capture thread sleeps at most this long per turn.
constexpr int kMaxPauseMs = 500;

bool SameText(const std::string& a, const std::string& b) { return LowerCaseAscii(a) == LowerCaseAscii(b); }

// The cast to unsigned prints a negative code as its bit pattern, so -1 gives FFFFFFFF and 22
// gives 00000016. Eight digits and the terminator fit easily in the 16 characters.
std::string Hex8(int value) {
  char text[16];
  std::snprintf(text, sizeof text, "%08X", static_cast<unsigned>(value));
  return text;
}

bool ListedSubType(uint32_t fourcc) {
  return fourcc == kFourCC_RGB3 || fourcc == kFourCC_BGR3 || fourcc == kFourCC_YUYV;
}

}  // namespace

// Held by shared_ptr from both the manager and the capture thread, so a thread that Stop gave up
// on still finds valid state after the manager is gone.
struct TVideoDeviceManager::Shared {
  TCriticalSection Lock;                   // the manager lock
  TVideoDeviceManager* Manager = nullptr;  // null once the manager is gone
  std::shared_ptr<TSampleGrabberCB> Grabber;
  // Raised by ConvertGrabbedSample once a picture is stored, lowered by Loop after delivery. It is
  // atomic because both sides use it without the manager lock.
  std::atomic<bool> FrameReady{false};
  // Set when a frame became ready or the grabber became idle, and by a stop.
  TEvent Wake{false, false};
  // The least time in milliseconds between the end of one delivery and the next; 0 delivers as
  // fast as frames come.
  std::atomic<int> Interval{0};
  // Set by the destructor and by Shutdown and not reset afterwards; from then on errors,
  // notifications and conversions are suppressed.
  std::atomic<bool> Closing{false};
  // The device given to the last SelectDevice that had a valid index. Releasing the stream leaves
  // it in place, so its last picture stays reachable until the devices are closed.
  std::shared_ptr<TVideoDevice> Active;
  // Non-null means running: Start fills it before the thread runs, and it is emptied by the ending
  // thread, by Stop or by a failed Start.
  std::shared_ptr<TDeviceThread> Thread;
  TDeviceFrameEvent OnFrame;
  TDeviceErrorEvent OnError;
  TDeviceNotifyEvent OnThreadEnd;
  TDeviceNotifyEvent OnStop;
  TDeviceNotifyEvent OnDeviceError;
  HWND Window = 0;
  const Clock* Time = nullptr;

  // Reports through the error callback, outside the lock; without one the error is
  // raised. Nothing is reported while closing.
  void ReportError(const std::string& text, TCameraLogAdvancedInfo kind) {
    if (Closing) return;
    // The callback is copied under the lock and called without it, so it may call back into the
    // manager or block without holding up other threads.
    TDeviceErrorEvent callback = CopyUnderLock(Lock, OnError);
    if (!callback) throw Exception(text);
    callback(text, kind);
  }
};

// ---- TDeviceThread ------------------------------------------------------------------

class TDeviceThread : public TThread {
 public:
  TDeviceThread(std::shared_ptr<TVideoDeviceManager::Shared> shared, bool singleDevice)
      : TThread("Video device"), shared_(std::move(shared)), singleDevice_(singleDevice) {}

 protected:
  void Execute() override;
  // Ends the wait in Loop early, so a stop does not have to sit out up to kMaxPauseMs.
  void WakeUp() override { shared_->Wake.Set(); }

 private:
  void Loop();

  std::shared_ptr<TVideoDeviceManager::Shared> shared_;
  const bool singleDevice_;
};

// Runs Loop and keeps its exception until the loop has unwound, then reports it and only then
// announces the end. The finish step runs on both paths, because a slot left filled would make
// IsRunning report a thread that has ended.
void TDeviceThread::Execute() {
  TVideoDeviceManager::Shared& s = *shared_;
  std::exception_ptr error;
  try {
    Loop();
  } catch (...) {
    error = std::current_exception();
  }
  auto finish = [&] {
    {
      TLockGuard guard(s.Lock);
      // Stop may have given up on this thread and a later Start may have put a new one in the
      // slot; that one must not be cleared.
      if (s.Thread.get() == this) s.Thread.reset();
    }
    if (!s.Closing) PostMessage(s.Window, kMsgThreadEnded);
  };
  try {
    // Without an error callback the error is raised, and the thread logs it.
    if (error) s.ReportError(ExceptionMessage(error), claiWarning);
  } catch (...) {
    finish();
    throw;
  }
  finish();
}

// Each turn does one of three things: waits out the rest of the interval, delivers a ready frame,
// or arms the grabber and waits for a frame. Because arming comes only after the interval has
// passed, the delivered picture is a recent one and not one that aged during the pause.
void TDeviceThread::Loop() {
  TVideoDeviceManager::Shared& s = *shared_;
  s.FrameReady = false;
  s.Grabber->Disarm();
  // The thread serves exactly one opened device; with none or several it ends here at once, and
  // Execute still posts kMsgThreadEnded.
  if (!singleDevice_) return;
  bool delivered = false;
  int64_t lastDelivery = 0;
  while (!Terminated()) {
    // Read afresh each turn, so a SetInterval call takes effect without a restart.
    const int interval = s.Interval;
    const int pause = std::min(interval, kMaxPauseMs);
    const int64_t sinceLast = s.Time->NowMs() - lastDelivery;
    int waitMs;
    // With interval 2000 and 300 ms passed, 1700 remain but the wait is cut to 500 and the turn
    // repeats; with interval 100 and 30 ms passed it waits 70. The delivered flag lets the first
    // frame through without delay, since lastDelivery means nothing before it.
    if (interval != 0 && delivered && sinceLast < interval) {
      waitMs = static_cast<int>(std::min<int64_t>(pause, interval - sinceLast));
    } else if (s.FrameReady) {
      TDeviceFrameEvent callback;
      TVideoDeviceManager* manager;
      std::shared_ptr<TVideoDevice> device;
      {
        // Everything the call needs is copied here, and the shared_ptr keeps the device alive
        // during the callback even if the opened list is cleared meanwhile.
        TLockGuard guard(s.Lock);
        callback = s.OnFrame;
        manager = s.Manager;
        device = s.Active;
      }
      if (!Terminated() && !s.Closing && callback && manager) {
        try {
          callback(*manager, device.get());
        } catch (...) {
          // A callback that throws is removed, so a later run does not call it again until it is
          // set anew. The rethrow leaves the loop, and Execute reports the error.
          TLockGuard guard(s.Lock);
          s.OnFrame = nullptr;
          throw;
        }
      }
      s.FrameReady = false;
      // Taken after the callback returns, so the interval counts from the end of a delivery and a
      // slow callback still gets its full pause.
      lastDelivery = s.Time->NowMs();
      delivered = true;
      continue;
    } else {
      // Arming while a conversion is pending would let BufferCB overwrite a sample that has not
      // been converted yet.
      if (!s.Grabber->IsBusy()) {
        s.Grabber->Arm();
        s.FrameReady = false;
      }
      // With interval 0 the next frame is waited for rather than polled for; the
      // limit only bounds how long a missed wake-up could hold the thread.
      waitMs = interval == 0 ? kMaxPauseMs : pause;
    }
    if (waitMs > 0) s.Wake.Wait(waitMs);
  }
}

// ---- TVideoDevice -------------------------------------------------------------------

TVideoDevice::TVideoDevice(std::string name, TCaptureDeviceEntry moniker, std::unique_ptr<TCaptureDevice> device)
    : name_(std::move(name)), moniker_(std::move(moniker)), device_(std::move(device)) {}

TVideoDevice::~TVideoDevice() = default;

void TVideoDevice::CopyFrameTo(TStream& stream) {
  TLockGuard guard(lock_);
  frame_.SaveBmpToStream(stream);
}

void TVideoDevice::CopyFrameTo(TPicture& picture) {
  TLockGuard guard(lock_);
  picture.Assign(frame_);
}

// Runs on the window's thread while a consumer may be copying the frame elsewhere, hence the lock.
// Clearing first is what makes an empty picture empty the frame, as no Assign follows then.
void TVideoDevice::SetFrame(const TPicture& picture) {
  TLockGuard guard(lock_);
  frame_.Clear();
  if (!picture.Empty()) frame_.Assign(picture);
}

// The list is built anew on each call, so a format index is meaningful only while the device
// reports its formats in the same order.
std::vector<TCaptureFormat> TVideoDevice::Formats() {
  if (!IsInterleaved()) return device_->GetFormats();
  // Interleaved (DV) devices offer fixed sizes of their one format.
  std::vector<TCaptureFormat> formats;
  // Index 1, for example, selects 360 x 288.
  for (auto [w, h] : {std::pair{720, 576}, {360, 288}, {180, 144}, {88, 72}}) {
    TCaptureFormat f;
    f.MajorType = TCaptureMajorType::Interleaved;
    f.Width = w;
    f.Height = h;
    f.BitCount = 24;
    formats.push_back(f);
  }
  return formats;
}

int TVideoDevice::GetFormatCount() { return static_cast<int>(Formats().size()); }

// The entry is left untouched when the index is out of range.
bool TVideoDevice::GetFormat(int index, TCaptureFormat& entry) {
  const std::vector<TCaptureFormat> formats = Formats();
  if (index < 0 || index >= static_cast<int>(formats.size())) return false;
  entry = formats[static_cast<size_t>(index)];
  return true;
}

// Interleaved devices report no current format, so GetCurrentFormatName gives an empty text for
// them.
bool TVideoDevice::GetCurrentFormat(TCaptureFormat& entry) {
  if (IsInterleaved()) return false;
  return device_->GetCurrentFormat(entry);
}

bool TVideoDevice::IsInterleaved() { return device_->IsInterleaved(); }

// The comparison is exact, including letter case.
int TVideoDevice::IndexOfFormat(const std::string& text) {
  const std::vector<TCaptureFormat> formats = Formats();
  for (size_t i = 0; i < formats.size(); ++i)
    if (CaptureFormatText(formats[i]) == text) return static_cast<int>(i);
  return -1;
}

// EINVAL tells a bad index apart from a refusal by the device itself, whose own code is passed
// through; both end up in the error text by way of Hex8.
bool TVideoDevice::SetFormatByIndex(int index, int& result) {
  TCaptureFormat format;
  if (!GetFormat(index, format)) {
    result = EINVAL;
    return false;
  }
  result = device_->SetFormat(format);
  return result == 0;
}

// ---- Crossbar -----------------------------------------------------------------------

int GetCrossbarInputCount(TVideoDevice& device) {
  // One input gives 0 and three inputs give 3, because a single input leaves nothing to switch.
  const size_t inputs = device.Device().GetInputs().size();
  return inputs > 1 ? static_cast<int>(inputs) : 0;
}

// Appends without clearing; GetCrossbarInputs empties the list before calling.
void ListCrossbarInputs(TVideoDevice& device, std::vector<TCaptureInput>& list) {
  const std::vector<TCaptureInput> inputs = device.Device().GetInputs();
  if (inputs.size() < 2) return;
  for (const TCaptureInput& input : inputs)
    list.push_back({PhysicalConnectorName(input.ConnectorType), input.ConnectorType});
}

// ---- TSampleGrabberCB ---------------------------------------------------------------

bool TSampleGrabberCB::BufferCB(const TCaptureSampleFormat& format, const uint8_t* data, size_t size) {
  TLockGuard guard(lock_);
  if (!armed_) return false;
  // Both flags change under one lock, so IsBusy cannot see a gap between armed and pending and arm
  // a second time. Later samples are dropped until Loop arms again.
  armed_ = false;
  pending_ = true;
  format_ = format;
  buffer_.assign(data, data + size);
  PostMessage(window_, kMsgSampleGrabbed);
  return true;
}

bool TSampleGrabberCB::IsBusy() {
  TLockGuard guard(lock_);
  return armed_ || pending_;
}

bool TSampleGrabberCB::IsArmed() {
  TLockGuard guard(lock_);
  return armed_;
}

void TSampleGrabberCB::Arm() {
  TLockGuard guard(lock_);
  armed_ = true;
}

// A sample already taken stays pending and can still be converted; FreeBuffer drops that as well.
void TSampleGrabberCB::Disarm() {
  TLockGuard guard(lock_);
  armed_ = false;
}

// With pending_ cleared, a kMsgSampleGrabbed still in the queue does nothing when it arrives. The
// swap gives the memory back, whereas clear() would keep the capacity.
void TSampleGrabberCB::FreeBuffer() {
  TLockGuard guard(lock_);
  armed_ = false;
  pending_ = false;
  std::vector<uint8_t>().swap(buffer_);
}

int TSampleGrabberCB::ErrorCount() {
  TLockGuard guard(lock_);
  return errorCount_;
}

// ---- TVideoDeviceManager ------------------------------------------------------------

TVideoDeviceManager::TVideoDeviceManager(std::vector<std::shared_ptr<TCaptureBackend>> backends, const Clock& clock)
    : shared_(std::make_shared<Shared>()), backends_(std::move(backends)) {
  // The window comes first because its handle goes into both the shared state and the grabber,
  // which post messages to it.
  window_ = std::make_unique<MessageTarget>([this](TMessage& message) { return HandleMessage(message); });
  shared_->Manager = this;
  shared_->Window = window_->Handle();
  shared_->Time = &clock;
  shared_->Grabber = std::make_shared<TSampleGrabberCB>(window_->Handle());
  Enumerate();
}

TVideoDeviceManager::~TVideoDeviceManager() {
  // Set before Stop, so that neither Stop nor the messages dispatched while it waits make a
  // callback.
  shared_->Closing = true;
  try {
    Stop();
    ReleaseGraph();
  } catch (const std::exception& e) {
    // An exception must not leave a destructor, so it is logged and the clean-up below still runs.
    PlatformLog(std::string("TVideoDeviceManager: ") + e.what());
  }
  {
    TLockGuard guard(shared_->Lock);
    shared_->Manager = nullptr;
    shared_->Active.reset();
    opened_.clear();
  }
  // Destroyed after Stop, whose wait may have to dispatch messages to this window.
  window_.reset();
}

void TVideoDeviceManager::Enumerate() {
  devices_.clear();
  for (const auto& backend : backends_) {
    for (const TCaptureDeviceEntry& entry : backend->EnumerateDevices()) {
      const std::string raw = Trim(entry.FriendlyName);
      if (raw.empty()) continue;
      // Counts equal raw names across all backends, so three devices called "Camera" become
      // "Camera", "Camera (2)" and "Camera (3)". Nameless entries are skipped above and cannot be
      // opened.
      const auto n = 1 + std::count_if(devices_.begin(), devices_.end(),
                                       [&](const TCapDeviceInfo& d) { return d.RawName == raw; });
      TCapDeviceInfo info;
      info.RawName = raw;
      info.Name = n > 1 ? raw + " (" + std::to_string(n) + ")" : raw;
      info.Moniker = entry;
      info.Backend = backend;
      devices_.push_back(std::move(info));
    }
  }
}

std::vector<std::string> TVideoDeviceManager::GetDeviceNames() {
  std::vector<std::string> names;
  for (const TCapDeviceInfo& d : devices_) names.push_back(d.Name);
  return names;
}

// A device that is already open is returned again instead of being opened twice. Any stream is
// released first, so afterwards no device is selected. The pointer stays owned by opened_ and is
// valid until CloseAllDevices or the destructor.
TVideoDevice* TVideoDeviceManager::OpenDevice(const std::string& name) {
  TLockGuard guard(shared_->Lock);
  if (shared_->Thread) return nullptr;
  ReleaseGraphLocked();
  for (const auto& d : opened_)
    if (SameText(d->GetName(), name)) return d.get();
  const auto info =
      std::find_if(devices_.begin(), devices_.end(), [&](const TCapDeviceInfo& d) { return SameText(d.Name, name); });
  if (info == devices_.end()) throw Exception("Video device not exists");
  // Nothing is added to opened_ when the backend raises an error here.
  auto device = std::make_shared<TVideoDevice>(info->Name, info->Moniker, info->Backend->OpenDevice(info->Moniker));
  opened_.push_back(device);
  device->dialogSet_ = device->Device().GetDialogSet();
  return device.get();
}

// A device that is already open is only marked as selected here, without starting its stream; one
// that is not goes through OpenDevice, which takes the manager lock a second time.
TVideoDevice* TVideoDeviceManager::ActivateDevice(const std::string& name) {
  TLockGuard guard(shared_->Lock);
  if (shared_->Thread) throw Exception("Video engine is running - cannot activate device");
  const int index = FindDevice(name);
  selected_ = index;
  if (index < 0) return OpenDevice(name);
  return opened_[static_cast<size_t>(index)].get();
}

TVideoDevice* TVideoDeviceManager::GetDeviceByName(const std::string& name) {
  TLockGuard guard(shared_->Lock);
  const int index = FindDevice(name);
  if (index < 0) throw Exception("Video device not exists");
  return opened_[static_cast<size_t>(index)].get();
}

// The index refers to the opened list, not to the enumerated one, and becomes stale when the
// devices are closed.
int TVideoDeviceManager::FindDevice(const std::string& name) {
  TLockGuard guard(shared_->Lock);
  for (size_t i = 0; i < opened_.size(); ++i)
    if (SameText(opened_[i]->GetName(), name)) return static_cast<int>(i);
  return -1;
}

TVideoDevice* TVideoDeviceManager::GetDevice(int index) {
  TLockGuard guard(shared_->Lock);
  if (index < 0 || index >= static_cast<int>(opened_.size())) return nullptr;
  return opened_[static_cast<size_t>(index)].get();
}

int TVideoDeviceManager::GetOpenedCount() {
  TLockGuard guard(shared_->Lock);
  return static_cast<int>(opened_.size());
}

// Because entries are filtered out, a position in this list is not a capability index;
// IndexOfFormat turns a text back into one. A format of 1280 x 720 is left out, and one of 800 x
// 600 in YUYV is kept.
std::vector<std::string> TVideoDeviceManager::GetDeviceFormats(const std::string& name) {
  TVideoDevice* device = GetDeviceByName(name);
  std::vector<std::string> texts;
  for (const TCaptureFormat& f : device->Formats())
    if (f.Width <= 800 && f.Height <= 800 && ListedSubType(f.SubType)) texts.push_back(CaptureFormatText(f));
  return texts;
}

std::string TVideoDeviceManager::GetCurrentFormatName() {
  TLockGuard guard(shared_->Lock);
  if (selected_ < 0 || selected_ >= static_cast<int>(opened_.size())) return "";
  TCaptureFormat format;
  if (!opened_[static_cast<size_t>(selected_)]->GetCurrentFormat(format)) return "";
  return CaptureFormatText(format);
}

// Replaces the running stream with that of the given opened device. A refused format does not
// prevent the capture: the refusal is remembered, the stream starts anyway, and the error is
// reported once the lock is released.
void TVideoDeviceManager::SelectDevice(int index, bool force) {
  std::string refusal;
  {
    TLockGuard guard(shared_->Lock);
    if (!force && index == selected_ && graphBuilt_) return;
    // Released before the index is checked, so a bad index leaves nothing streaming and nothing
    // selected.
    ReleaseGraphLocked();
    if (index < 0 || index >= static_cast<int>(opened_.size())) throw Exception("Cannot prepare local video device");
    const std::shared_ptr<TVideoDevice> device = opened_[static_cast<size_t>(index)];
    shared_->Active = device;
    const int formatIndex = device->GetFormatIndex();
    int result = 0;
    if (formatIndex >= 0 && !device->SetFormatByIndex(formatIndex, result))
      refusal = "Not possible to change media format - DirectX error " + Hex8(result);
    const std::shared_ptr<TSampleGrabberCB> grabber = shared_->Grabber;
    // The streaming thread holds the grabber itself and not the manager, so a sample arriving late
    // does not touch the manager object.
    device->Device().StartStreaming([grabber](const TCaptureSampleFormat& format, const uint8_t* data, size_t size) {
      return grabber->BufferCB(format, data, size);
    });
    // Recorded only after streaming has started; if StartStreaming raises, no device counts as
    // selected and no stream as built.
    selected_ = index;
    graphBuilt_ = true;
  }
  if (!refusal.empty()) shared_->ReportError(refusal, claiMessage);
}

void TVideoDeviceManager::ReleaseGraph() {
  TLockGuard guard(shared_->Lock);
  ReleaseGraphLocked();
}

// The caller must hold the manager lock. It stops the active device rather than the selected one,
// because ActivateDevice can change selected_ without touching the stream.
void TVideoDeviceManager::ReleaseGraphLocked() {
  if (graphBuilt_ && shared_->Active) shared_->Active->Device().StopStreaming();
  graphBuilt_ = false;
  selected_ = -1;
}

void TVideoDeviceManager::ShowDeviceDialog(const std::string& name, int kind) {
  std::shared_ptr<TVideoDevice> device;
  TDeviceDialogPresenter presenter;
  int reselect = -1;
  {
    TLockGuard guard(shared_->Lock);
    if (shared_->Thread) return;
    const int index = FindDevice(name);
    if (index < 0) throw Exception("Video device not exists");
    // The shared_ptr keeps the device alive while its dialog is open, since the lock is not held
    // then.
    device = opened_[static_cast<size_t>(index)];
    if (index != selected_) {
      // Another device's dialog: the selected one stops streaming meanwhile.
      reselect = selected_;
      ReleaseGraphLocked();
    }
    // The range check keeps the shift within the 16 bits of the dialog set; kind 4 tests bit 0x10.
    // A kind that is not offered leaves the presenter empty, and no dialog is shown.
    if (kind >= 0 && kind <= 15 && (device->GetDialogSet() & (1u << kind)) != 0) presenter = presenter_;
  }
  if (presenter) presenter(*device, kind);
  // The release above cleared graphBuilt_, so the stream is rebuilt even without force.
  if (reselect >= 0) SelectDevice(reselect, false);
}

void TVideoDeviceManager::SetDialogPresenter(TDeviceDialogPresenter presenter) {
  TLockGuard guard(shared_->Lock);
  presenter_ = std::move(presenter);
}

uint16_t TVideoDeviceManager::GetDialogCaps(const std::string& name) { return GetDeviceByName(name)->GetDialogSet(); }

void TVideoDeviceManager::GetCrossbarInputs(const std::string& name, std::vector<TCaptureInput>& list) {
  TLockGuard guard(shared_->Lock);
  // Cleared before the lookup, so the list is empty when an unknown name raises.
  list.clear();
  ListCrossbarInputs(*GetDeviceByName(name), list);
}

bool TVideoDeviceManager::SetFormatIndex(int index) {
  int result = 0;
  {
    TLockGuard guard(shared_->Lock);
    if (selected_ < 0 || selected_ >= static_cast<int>(opened_.size())) return false;
    TVideoDevice& device = *opened_[static_cast<size_t>(selected_)];
    // Stored before it is tried, so a refused index is kept and tried again by the next
    // SelectDevice that builds the stream.
    device.SetFormatIndex(index);
    if (device.SetFormatByIndex(index, result)) return true;
  }
  shared_->ReportError("Not possible to change media format - DirectX error " + Hex8(result), claiMessage);
  return false;
}

void TVideoDeviceManager::ReopenCurrentDevice() {
  int index;
  bool preview;
  {
    TLockGuard guard(shared_->Lock);
    index = selected_;
    preview = previewEnabled_;
  }
  if (index >= 0) SelectDevice(index, preview);
}

// Does nothing while a thread is running. Otherwise it claims the thread slot, builds the stream
// and then starts the thread; an error on the way empties the slot again and is passed on.
void TVideoDeviceManager::Start(int intervalMs) {
  {
    TLockGuard guard(shared_->Lock);
    if (shared_->Thread) return;
    {
      TLockGuard grabberGuard(shared_->Grabber->lock_);
      shared_->Grabber->errorCount_ = 0;
    }
    shared_->Interval = intervalMs;
    // Set under the same lock as the check above; a Stop on another thread waits until it is
    // cleared, so it does not terminate a thread that has yet to be started.
    starting_ = true;
  }
  try {
    std::shared_ptr<TDeviceThread> thread;
    bool single, preview;
    {
      TLockGuard guard(shared_->Lock);
      single = opened_.size() == 1;
      preview = previewEnabled_;
      thread = std::make_shared<TDeviceThread>(shared_, single);
      // Filling the slot before the stream is built makes a second Start return and OpenDevice
      // refuse during the build.
      shared_->Thread = thread;
    }
    // The stream is built on the caller's thread before the capture thread runs.
    if (single) SelectDevice(0, preview);
    thread->Start();
  } catch (...) {
    {
      TLockGuard guard(shared_->Lock);
      // Otherwise IsRunning would stay true and every later Start would return at once.
      shared_->Thread.reset();
    }
    starting_ = false;
    MessageLoop::WakeWaiters();
    throw;
  }
  starting_ = false;
  // A stop from another thread waits for the start to finish.
  MessageLoop::WakeWaiters();
}

// Ends the thread, then releases the stream, then calls OnStop, and last frees the sample. The
// waits are made without the manager lock, because the ending thread needs that lock in Execute.
void TVideoDeviceManager::Stop() {
  std::shared_ptr<TDeviceThread> thread;
  {
    TLockGuard guard(shared_->Lock);
    thread = shared_->Thread;
  }
  if (!thread) return;
  // Stopped from its own frame callback: the thread ends when the callback returns.
  if (thread->IsCurrent()) {
    // A thread cannot wait for its own end, so this only asks it to finish; Execute empties the
    // slot.
    thread->Terminate();
    return;
  }
  const Clock& clock = *shared_->Time;
  WaitDispatching(
      clock, [this] { return !starting_; }, -1);
  thread->Terminate();
  // On the main thread the wait dispatches messages, so that a conversion posted
  // meanwhile completes.
  if (WaitDispatching(
          clock, [&] { return thread->Finished(); }, kThreadStopTimeoutMs))
    thread->WaitFor(0);  // joins it
  else
    thread->GiveUp(kThreadStopTimeoutMs);
  {
    TLockGuard guard(shared_->Lock);
    // The thread has usually emptied the slot itself, and a newer thread may occupy it by now;
    // only the stopped one is removed.
    if (shared_->Thread == thread) shared_->Thread.reset();
    // The stream goes too: a device left streaming stays busy for other programs.
    ReleaseGraphLocked();
  }
  if (!shared_->Closing) CallOutsideLock(shared_->Lock, shared_->OnStop, *this);
  // Done once the thread has been dealt with, so that a sample still pending is dropped
  // unconverted.
  shared_->Grabber->FreeBuffer();
  shared_->FrameReady = false;
}

bool TVideoDeviceManager::IsRunning() {
  TLockGuard guard(shared_->Lock);
  return shared_->Thread != nullptr;
}

int TVideoDeviceManager::GetInterval() { return shared_->Interval; }

void TVideoDeviceManager::SetInterval(int ms) {
  shared_->Interval = ms;
  // Wakes Loop to compute its wait again; without this, a change from 2000 to 100 ms could go
  // unnoticed for up to 500 ms.
  shared_->Wake.Set();
}

void TVideoDeviceManager::CloseAllDevices() {
  // Called before the lock is taken, since it waits for a thread that needs this lock to end.
  // Device pointers handed out earlier are invalid after this method.
  Stop();
  TLockGuard guard(shared_->Lock);
  ReleaseGraphLocked();
  shared_->Active.reset();
  opened_.clear();
}

// Only silences the manager: the thread and the stream keep going until Stop or the destructor.
void TVideoDeviceManager::Shutdown() {
  shared_->Closing = true;
  shared_->Grabber->Disarm();
}

void TVideoDeviceManager::SetPreviewEnabled(bool enabled) {
  TLockGuard guard(shared_->Lock);
  previewEnabled_ = enabled;
}

void TVideoDeviceManager::SetPreviewOwner(uintptr_t window) {
  TLockGuard guard(shared_->Lock);
  previewOwner_ = window;
}

void TVideoDeviceManager::SetPreviewWindow(uintptr_t, int, int, int, int) {}

// The lock pairs with the copy made in Loop. A delivery that has already copied the old callback
// still completes with it after this returns.
void TVideoDeviceManager::SetOnFrame(TDeviceFrameEvent callback) {
  TLockGuard guard(shared_->Lock);
  shared_->OnFrame = std::move(callback);
}

void TVideoDeviceManager::SetOnError(TDeviceErrorEvent callback) {
  TLockGuard guard(shared_->Lock);
  shared_->OnError = std::move(callback);
}

void TVideoDeviceManager::SetOnThreadEnd(TDeviceNotifyEvent callback) {
  TLockGuard guard(shared_->Lock);
  shared_->OnThreadEnd = std::move(callback);
}

void TVideoDeviceManager::SetOnStop(TDeviceNotifyEvent callback) {
  TLockGuard guard(shared_->Lock);
  shared_->OnStop = std::move(callback);
}

// Called when too many failures have stopped the capture, not for each failed conversion.
void TVideoDeviceManager::SetOnDeviceError(TDeviceNotifyEvent callback) {
  TLockGuard guard(shared_->Lock);
  shared_->OnDeviceError = std::move(callback);
}

int TVideoDeviceManager::GetGrabErrorCount() { return shared_->Grabber->ErrorCount(); }

TVideoDevice* TVideoDeviceManager::GetActiveDevice() {
  TLockGuard guard(shared_->Lock);
  return shared_->Active.get();
}

// Called for messages to the hidden window, and thus on the thread that made the manager;
// conversions and the notifications sent from here run there.
intptr_t TVideoDeviceManager::HandleMessage(TMessage& message) {
  switch (message.msg) {
    case kMsgSampleGrabbed:
      ConvertGrabbedSample();
      return 0;
    case kMsgThreadEnded:
      if (!shared_->Closing) CallOutsideLock(shared_->Lock, shared_->OnThreadEnd, *this);
      return 0;
    case kMsgTooManyErrors:
      TooManyErrors();
      return 0;
    default:
      return 0;
  }
}

// Holds the grabber's lock during the whole conversion, so BufferCB waits and cannot replace the
// buffer while it is read. The manager lock is taken and released before that: Start nests the two
// the other way round, and taking it inside could deadlock.
void TVideoDeviceManager::ConvertGrabbedSample() {
  Shared& s = *shared_;
  if (s.Closing) return;
  std::shared_ptr<TVideoDevice> device;
  bool running;
  {
    TLockGuard guard(s.Lock);
    device = s.Active;
    running = s.Thread != nullptr;
  }
  TSampleGrabberCB& grabber = *s.Grabber;
  std::string error;
  int errorCount = 0;
  {
    TLockGuard guard(grabber.lock_);
    // FreeBuffer may have dropped the sample after its message was posted.
    if (!grabber.pending_) return;
    // A sample that arrives after the capture stopped is dropped unconverted, so a
    // stop does not count errors nor report any.
    if (running) {
      try {
        ConvertSample(grabber.format_, grabber.buffer_.data(), grabber.buffer_.size(), conversion_, decoder_);
        // A good conversion restarts the count, so only failures in a row add up.
        grabber.errorCount_ = 0;
        if (!conversion_.Empty() && device) {
          try {
            device->SetFrame(conversion_);
          } catch (const std::exception& e) {
            throw Exception("CapturedImage: (" + std::to_string(conversion_.Width()) + "x" +
                            std::to_string(conversion_.Height()) + ") " + e.what());
          }
          s.FrameReady = true;
        }
      } catch (const std::exception& e) {
        error = e.what();
        errorCount = ++grabber.errorCount_;
      }
    }
    // Cleared after a failure too; otherwise IsBusy would stay true and Loop would not arm the
    // grabber again.
    grabber.pending_ = false;
  }
  s.Wake.Set();
  if (error.empty()) return;
  // Once per run: the stop that follows ends the run.
  if (errorCount == kMaxGrabErrors + 1) PostMessage(s.Window, kMsgTooManyErrors);
  try {
    s.ReportError("BitmapCB: " + error, claiWarning);
  } catch (const std::exception& e) {
    // Without an error callback ReportError raises; the text is logged here so that the exception
    // does not escape through the message handler.
    PlatformLog(e.what());
  }
}

// Stops first, so the error callback and OnDeviceError find the capture already ended and may
// start it again.
void TVideoDeviceManager::TooManyErrors() {
  Stop();
  shared_->ReportError("Too many errors - device stopped!", claiMessage);
  if (!shared_->Closing) CallOutsideLock(shared_->Lock, shared_->OnDeviceError, *this);
}

}  // namespace vistrel

/*
 * Implements the kinds of video source that read an IP camera, a local capture device, a
 * multi-input local device or a packet-protocol camera, plus the base for sources that hold a list
 * of cameras. The IP and protocol kinds fetch pictures in DoTimer, while the local kinds are
 * driven by callbacks from a device manager that exists only between Start and Stop. A failed poll
 * posts a stop request with a connect state, and PeriodicCheck restarts the source once the delay
 * has passed. Each kind hooks its cameras in with AttachCamera and must detach them before they
 * are freed. LoadFromStream and SaveToStream mirror each other field by field, so a change to one
 * needs the same change in the other.
 */
#include "core/capture/VideoSourceKinds.h"

#include <cxxabi.h>

#include <cstdlib>
#include <mutex>
#include <typeinfo>

#include "core/base/DateUtils.h"
#include "core/base/Rounding.h"
#include "core/base/StreamEncoding.h"
#include "core/base/StreamParts.h"
#include "core/base/VtsLangResource.h"
#include "core/capture/IpCameraModels.h"
#include "core/net/QvTCPConnection.h"
#include "core/platform/Errors.h"

namespace vistrel {

namespace {

constexpr int32_t kStopDelayMs = 10000;
// The restart delay after camera request 0, three times that of request 1, which uses
// kStopDelayMs.
constexpr int32_t kRebootWaitMs = 30000;
constexpr uint32_t kStartSuspendMs = 5000;
// The count of reserved zeros in each kind's record. Both reading and writing use it, so changing
// it makes stored records unreadable.
constexpr int kKindReserved = 4;

// The class name of an error for the poll's log line ("Exception" when unknown).
std::string ErrorClassName(const std::exception& e) {
  // The demangler returns a malloc'd buffer, or null with a non-zero status, in which case the raw
  // type name is used. The buffer goes back through free, which accepts null.
  int status = 0;
  char* name = abi::__cxa_demangle(typeid(e).name(), nullptr, nullptr, &status);
  std::string text = status == 0 && name != nullptr ? name : typeid(e).name();
  std::free(name);
  // Only the part after the last scope mark is kept, so "vistrel::ESocketError" becomes
  // "ESocketError".
  const size_t colon = text.rfind("::");
  return colon == std::string::npos ? text : text.substr(colon + 2);
}

// Splits poll failures in two: for these three connection errors DoTimer logs the plain message
// and leaves the fatal callback alone, while any other error is logged with its class name and may
// call it.
bool IsSocketError(const std::exception& e) {
  return dynamic_cast<const ESocketError*>(&e) != nullptr || dynamic_cast<const EQvClosedSocket*>(&e) != nullptr ||
         dynamic_cast<const EQvConnClosedGracefully*>(&e) != nullptr;
}

// Codes of CameraAction that start an inactive IP, local or protocol source first,
// and the stops they post.
void KindCameraAction(TVideoSource& source, int32_t code) {
  // Runs before the base CameraAction in each kind, so the source has been started by the time the
  // base handles the code.
  if ((code == 1 || code == 3 || code == 11 || code == 15) && !source.IsActive()) source.Start();
  // Stops are posted to the source's window instead of being made here, so the base CameraAction
  // that follows still runs first on the window's thread. Code 2 stops with a later restart; code
  // 14 stops as the user's wish, whether or not the source is active.
  if (code == 2 && source.IsActive()) source.PostStopRequest(vsmRestart);
  if (code == 14) source.PostStopRequest(vsmUser);
}

// An empty host leaves the base alone; "IP camera" with host "cam1" gives "IP camera - cam1".
std::string WithHost(const std::string& base, const std::string& host) {
  return host.empty() ? base : base + " - " + host;
}

}  // namespace

// ---- kind 1 ------------------------------------------------------------------------

TIPCameraVideoSource::TIPCameraVideoSource(TVideoSourceManager* manager, uint8_t model, const Clock& clock)
    : TVideoSource(manager, clock), clock_(clock), model_(model) {
  CreateCamera(model);
}

TIPCameraVideoSource::~TIPCameraVideoSource() { FreeCamera(); }

// Detaches first, so the camera holds no callback into this source while it is being destroyed.
// Does nothing when there is no camera.
void TIPCameraVideoSource::FreeCamera() {
  if (!camera_) return;
  DetachCamera(camera_.get());
  camera_.reset();
}

std::shared_ptr<TIPCameraVideoSource> TIPCameraVideoSource::CreateFromStream(TVideoSourceManager* manager,
                                                                             TStream& stream, const Clock& clock) {
  // The model given here is a placeholder: LoadFromStream reads the stored model byte and creates
  // the camera anew.
  auto source = std::make_shared<TIPCameraVideoSource>(manager, kIpMaxModel + 1, clock);
  source->LoadFromStream(stream);
  return source;
}

// Replaces the camera with one of the given model. Pointers from GetIpCamera to the old camera are
// dead afterwards, so call it only while no poll is using one.
void TIPCameraVideoSource::CreateCamera(uint8_t model) {
  FreeCamera();
  {
    TLockGuard guard(GetLock());
    // Kept even when the model has no camera class, so that SaveToStream writes the same model
    // byte back.
    model_ = model;
  }
  std::unique_ptr<TCommonIPCamera> camera = CreateIpCamera(model, clock_);
  if (!camera) return;
  // The callbacks are hooked in before the camera is published in camera_, so nobody can fetch a
  // camera that does not yet report to the source.
  AttachCamera(camera.get());
  TLockGuard guard(GetLock());
  camera_ = std::move(camera);
}

uint8_t TIPCameraVideoSource::GetModel() {
  TLockGuard guard(GetLock());
  return model_;
}

TCommonIPCamera* TIPCameraVideoSource::GetIpCamera() {
  TLockGuard guard(GetLock());
  return camera_.get();
}

// A camera in mode 0 is connected once here and stays connected between polls; one in mode 1 is
// connected by DoTimer for each picture. A failed connect is logged and returns false without
// reaching the base Open.
bool TIPCameraVideoSource::Open() {
  TCommonIPCamera* camera = GetIpCamera();
  if (camera != nullptr && camera->GetMode() == 0) {
    try {
      camera->Connect();
    } catch (const std::exception& e) {
      LogMsg(e.what(), camera, claiConnectionWarning);
      return false;
    }
  }
  return TVideoSource::Open();
}

// An error while closing the camera is only logged, so the base Close runs in either case.
void TIPCameraVideoSource::Close() {
  if (TCommonIPCamera* camera = GetIpCamera()) {
    try {
      camera->Close();
    } catch (const std::exception& e) {
      LogMsg(e.what(), camera, claiWarning);
    }
  }
  TVideoSource::Close();
}

void TIPCameraVideoSource::BeforeStop() {
  // Wakes a read that blocks on the camera's socket.
  if (TCommonIPCamera* camera = GetIpCamera()) camera->Disconnect();
}

// Stretches the poll interval when frames come more slowly than the set interval; LeaveDoTimer
// calls it as its rule. With an interval of 300 ms and 1000 ms since the last frame event, 1000 /
// 300 x 1.2 gives 4, so the next polls are 1200 ms apart. At 400 ms it is 1.6, rounded to 2.
double TIPCameraVideoSource::PollingFactor(bool reloadNow, bool everyFrameWanted, int64_t sinceFrameEventMs,
                                           int32_t intervalMs) {
  // The factor stays 1 when a reload is asked for, when a recorder or detector needs each frame,
  // or when frames keep up. The test for intervalMs <= 0 also protects the division below.
  if (reloadNow || everyFrameWanted || intervalMs <= 0 || sinceFrameEventMs <= intervalMs) return 1.0;
  return static_cast<double>(RoundHalfEven(static_cast<long double>(sinceFrameEventMs) / intervalMs * 1.2L));
}

bool TIPCameraVideoSource::WantsEveryFrame(TCommonCamera& camera) {
  TCameraFrameState state;
  camera.GetFrameState(state);
  return WantsEveryFrame(state);
}

bool TIPCameraVideoSource::WantsEveryFrame(const TCameraFrameState& state) {
  // The recorder and the detector read every frame, whether or not a view asks.
  return state.Recording() || state.Detecting();
}

bool TIPCameraVideoSource::WaitBetweenPolls(int32_t ms) {
  // Only HTTP cameras can use the wait to take in streamed data; for others, or without a camera,
  // false lets the polling thread sleep.
  auto* http = dynamic_cast<TCommonHttpIpCamera*>(GetIpCamera());
  return http != nullptr && http->WaitBetweenPolls(ms);
}

// One poll: marks it running, fetches a picture, passes it to the manager, then sets the next poll
// factor in LeaveDoTimer. EnterDoTimer returns false while another poll runs, and this one is then
// dropped. Each path after that must reach LeaveDoTimer, or the mark stays and blocks later polls.
void TIPCameraVideoSource::DoTimer() {
  double pollFactor = 1;
  if (!EnterDoTimer(pollFactor)) return;
  TCommonIPCamera* camera = GetIpCamera();
  bool succeeded = false;
  // The camera's state as the frame's path took it, read once (null when no frame came).
  const TCameraFrameState* state = nullptr;
  if (camera != nullptr) {
    // Mode 1 means a connection per picture: connect, load, close.
    const bool single = camera->GetMode() == 1;
    try {
      if (single) camera->Connect();
      // A false result means no new picture and is not an error: the poll still counts as
      // succeeded and clears the error count.
      if (camera->ReloadImage()) {
        state = camera->TakenFrameState();
        if (TVideoSourceManager* manager = GetManager()) {
          if (state != nullptr)
            manager->RecordFrame(this, camera, *state);
          else
            manager->RecordFrame(this, camera);
        }
      }
      if (single) camera->Close();
      // Set last, so a throw from connecting, loading, recording or closing leaves the poll marked
      // as failed.
      succeeded = true;
    } catch (const std::exception& e) {
      // Both calls restart the source while no more than 9 errors stand counted and stop it for
      // good above that; with 10 counted the stop mode is 3. Only the second also calls the fatal
      // callback at that point.
      if (IsSocketError(e))
        PollFailed(camera, e.what(), false, false);
      else
        PollFailed(camera, "IPCam/DoTimer/ReloadImage: " + ErrorClassName(e) + " " + e.what(), false, true);
    }
  }
  // Uses the state taken with the frame when there is one, otherwise asks the camera. It must come
  // before ReleaseTakenFrame, because state points at what the camera handed out with the taken
  // frame.
  const bool everyFrame = camera != nullptr && (state != nullptr ? WantsEveryFrame(*state) : WantsEveryFrame(*camera));
  if (camera != nullptr) camera->ReleaseTakenFrame();
  // True means Stop gave up waiting and detached the source during this poll. The camera is then
  // closed here, at the end of the poll that was still using it.
  if (LeaveDoTimer(&PollingFactor, everyFrame, succeeded)) Close();
}

void TIPCameraVideoSource::LogMsg(const std::string& text, TCommonCamera*, TCameraLogAdvancedInfo kind) {
  // The camera passed in is ignored: a source of this kind has one camera, so each line is logged
  // for that one.
  TVideoSource::LogMsg(text, GetIpCamera(), kind);
}

void TIPCameraVideoSource::CameraAction(TCommonCamera* camera, int32_t code) {
  KindCameraAction(*this, code);
  TVideoSource::CameraAction(camera, code);
}

void TIPCameraVideoSource::SendCameraRequest(int32_t code) {
  // The source is stopped before codes 0 and 1 are sent, so no poll is talking to the camera at
  // that moment, and PeriodicCheck starts it again after 30 or 10 seconds. Other codes are sent
  // while the source goes on running.
  if (code == 0) Stop(false, vsmRestart, kRebootWaitMs);
  if (code == 1) Stop(false, vsmRestart, kStopDelayMs);
  if (TCommonIPCamera* camera = GetIpCamera()) camera->SendRequest(code);
}

void TIPCameraVideoSource::PeriodicCheck() { RestartWhenDue(GetIpCamera()); }

std::string TIPCameraVideoSource::GetName() {
  std::string name = GetStoredName();
  if (!name.empty()) return name;
  TCommonIPCamera* camera = GetIpCamera();
  return WithHost("IP camera", camera != nullptr ? camera->GetHost() : "");
}

TCommonCamera* TIPCameraVideoSource::GetCamera(int) { return GetIpCamera(); }

int TIPCameraVideoSource::GetCameraCount() { return GetIpCamera() != nullptr ? 1 : 0; }

void TIPCameraVideoSource::LoadFromStream(TStream& stream) {
  TVideoSource::LoadFromStream(stream);
  // In this kind the reserved zeros stand before the model byte; in the others they end the
  // record.
  SkipZeros(stream, kKindReserved);
  uint8_t model = 0;
  stream.ReadBuffer(&model, 1);
  CreateCamera(model);
  // A model without a camera class has no camera record, so nothing is read after the model byte.
  // SaveToStream writes none in that case either.
  if (TCommonIPCamera* camera = GetIpCamera()) camera->LoadFromStream(stream);
}

void TIPCameraVideoSource::SaveToStream(TStream& stream) {
  TVideoSource::SaveToStream(stream);
  WriteZeros(stream, kKindReserved);
  const uint8_t model = GetModel();
  stream.WriteBuffer(&model, 1);
  if (TCommonIPCamera* camera = GetIpCamera()) camera->SaveToStream(stream);
}

// ---- kind 2 ------------------------------------------------------------------------

TLocalVideoSource::TLocalVideoSource(TVideoSourceManager* manager, const Clock& clock)
    : TVideoSource(manager, clock), clock_(clock) {
  // The camera calls back into this source to choose and list formats. The captured pointer holds
  // because the source owns the camera.
  camera_ = std::make_unique<TLocalDirectXCamera>(
      [this](const std::string& format) { ChooseFormat(format); },
      [this](std::vector<std::string>& list, int32_t& current) { DeviceFormats(list, current); }, clock);
  AttachCamera(camera_.get());
}

TLocalVideoSource::~TLocalVideoSource() {
  std::shared_ptr<TVideoDeviceManager> manager;
  {
    TLockGuard guard(GetLock());
    // The manager is taken out under the lock but shut down outside it, because its frame callback
    // takes the same lock. The camera is detached only after that, once the manager has been let
    // go.
    manager.swap(deviceManager_);
  }
  if (manager) manager->Shutdown();
  manager.reset();
  if (camera_) DetachCamera(camera_.get());
}

std::shared_ptr<TLocalVideoSource> TLocalVideoSource::CreateFromStream(TVideoSourceManager* manager, TStream& stream,
                                                                       const Clock& clock) {
  auto source = std::make_shared<TLocalVideoSource>(manager, clock);
  source->LoadFromStream(stream);
  return source;
}

TLocalDirectXCamera* TLocalVideoSource::GetLocalCamera(int) { return camera_.get(); }

std::string TLocalVideoSource::GetFormatName() {
  TLockGuard guard(GetLock());
  return formatName_;
}

void TLocalVideoSource::SetFormatName(const std::string& name) {
  TLockGuard guard(GetLock());
  formatName_ = name;
}

void TLocalVideoSource::SetBackends(std::vector<std::shared_ptr<TCaptureBackend>> backends) {
  TLockGuard guard(GetLock());
  backends_ = std::move(backends);
  // Tells a list that was set, even an empty one, from none set at all; only the latter makes
  // Start use the default backends. A new list takes effect at the next Start.
  backendsSet_ = true;
}

TVideoDeviceManager* TLocalVideoSource::GetDeviceManager() {
  TLockGuard guard(GetLock());
  return deviceManager_.get();
}

bool TLocalVideoSource::IsActive() {
  TLockGuard guard(GetLock());
  // A local source counts as active for as long as it holds a device manager, even one whose
  // capture has ended by itself.
  return deviceManager_ != nullptr;
}

// Builds a device manager, hooks in its callbacks, opens the device, sets the stored format and
// starts the capture. Does nothing when the source is active or terminating. Errors do not leave
// the method: they are logged and the source stays inactive.
void TLocalVideoSource::Start() {
  if (IsActive() || IsTerminating()) return;
  const bool wasActive = false;
  TLocalDirectXCamera* camera = camera_.get();
  try {
    // Holds motion detection off for the first 5 seconds of a new capture.
    if (auto detector = camera->GetMotionDetector()) detector->Suspend(kStartSuspendMs);
    std::shared_ptr<TVideoDeviceManager> manager;
    {
      std::vector<std::shared_ptr<TCaptureBackend>> backends;
      bool set;
      {
        TLockGuard guard(GetLock());
        backends = backends_;
        set = backendsSet_;
      }
      manager = set ? std::make_shared<TVideoDeviceManager>(backends, clock_)
                    : std::make_shared<TVideoDeviceManager>(DefaultCaptureBackends(), clock_);
    }
    if (camera->GetPreview()) {
      manager->SetPreviewEnabled(true);
      if (TVideoSourceManager* owner = GetManager()) manager->SetPreviewOwner(owner->GetDisplayWindow());
    }
    // The source owns the manager, and the manager owns these callbacks: a shared pointer in them
    // would form a cycle and neither would be freed. Locking the weak pointer also keeps the
    // source alive while a callback works.
    std::weak_ptr<TVideoSource> weak = weak_from_this();
    manager->SetOnFrame([this](TVideoDeviceManager& m, TVideoDevice* device) { OnDeviceFrame(m, device); });
    manager->SetOnError(
        [this](const std::string& text, TCameraLogAdvancedInfo kind) { OnDeviceError(text, kind != claiMessage); });
    // When the capture thread ends by itself the source is closed and its watchdog halted, but the
    // manager stays in place until Stop takes it out.
    manager->SetOnThreadEnd([weak](TVideoDeviceManager&) {
      if (auto self = weak.lock()) {
        self->Close();
        static_cast<TLocalVideoSource*>(self.get())->StopWatchdog();
      }
    });
    manager->SetOnStop([weak](TVideoDeviceManager&) {
      if (auto self = weak.lock()) static_cast<TLocalVideoSource*>(self.get())->StopWatchdog();
    });
    // The stop is posted through the window, since calling Stop here would close the manager from
    // inside its own callback.
    manager->SetOnDeviceError([weak](TVideoDeviceManager&) {
      if (auto self = weak.lock()) {
        self->NotifyFatal();
        // Without a guardian the fatal callback restarts nothing, and a source that
        // keeps its stopped device manager counts as active for ever: it stops and
        // starts again after the delay, as the other kinds do after a failure.
        self->PostStopRequest(vsmRestart);
      }
    });
    const std::string deviceName = camera->GetDeviceName();
    manager->OpenDevice(deviceName);
    TVideoDevice* device = manager->ActivateDevice(deviceName);
    // The stored capture format is looked up among the device's formats and set.
    const std::string format = GetFormatName();
    // Without a stored name, or when no device was activated, no format is set. The match is on
    // the whole format text, and the first equal entry wins.
    if (device != nullptr && !format.empty()) {
      bool found = false;
      TCaptureFormat entry;
      for (int i = 0; i < device->GetFormatCount(); ++i)
        if (device->GetFormat(i, entry) && CaptureFormatText(entry) == format) {
          device->SetFormatIndex(i);
          found = true;
          break;
        }
      // A stored format the device does not offer only gives a warning; the capture starts with
      // the format the device has.
      if (!found) LogMsg("Capture format " + format + " not found", camera, claiWarning);
    }
    camera->ResetFrame();
    {
      TLockGuard guard(GetLock());
      // Published before the manager starts, so that a throw from Start or later is cleaned up
      // below through the field. An earlier throw leaves the field null, and the local pointer
      // frees the manager.
      deviceManager_ = manager;
    }
    manager->Start(GetInterval());
    Open();
    // Set before the watchdog starts, so that it does not measure from the heartbeat of an earlier
    // run.
    SetHeartbeat(GetClock().NowMs());
    StartWatchdog();
  } catch (const std::exception& e) {
    std::shared_ptr<TVideoDeviceManager> manager;
    {
      TLockGuard guard(GetLock());
      manager.swap(deviceManager_);
    }
    if (manager) manager->Shutdown();
    LogMsg(e.what(), camera, claiException);
  }
  // Runs after a failed start as well; the change of drive state is reported only if the source
  // did become active.
  EnsureRecording(camera);
  if (IsActive() != wasActive) NotifyDriveChanged();
}

// Takes the device manager out, stops it and closes its devices. The detach flag plays no part in
// this kind.
void TLocalVideoSource::Stop(bool, int32_t mode, int32_t delayMs) {
  StopWatchdog();
  std::shared_ptr<TVideoDeviceManager> manager;
  {
    TLockGuard guard(GetLock());
    // From here IsActive is false. A second Stop finds no manager and skips the teardown, but
    // still sets the connect state. The format cache goes too, since it was read through this
    // manager.
    manager.swap(deviceManager_);
    formatCache_.clear();
    formatsCached_ = false;
  }
  if (manager) {
    manager->Stop();
    manager->CloseAllDevices();
    LogMsg("VDM " + GetName() + " stopped", camera_.get(), claiDebug);
    manager.reset();
    Close();
    NotifyDriveChanged();
    camera_->ResetFrame();
  }
  if (mode == vsmUser) NotifySaveState(camera_->GetUix());
  // Set even when nothing was running, because PeriodicCheck decides on a restart from this state
  // and its delay.
  SetCameraConnectState(mode, delayMs);
}

int32_t TLocalVideoSource::GetErrorCount() {
  const int32_t own = TVideoSource::GetErrorCount();
  TVideoDeviceManager* manager = GetDeviceManager();
  // The larger of the two counts, not their sum: 2 own errors and 5 grab errors give 5.
  return manager != nullptr ? std::max(own, manager->GetGrabErrorCount()) : own;
}

void TLocalVideoSource::SetInterval(int32_t ms) {
  const int32_t before = GetInterval();
  TVideoSource::SetInterval(ms);
  // Compares what the base stored, not what was asked for, so an unchanged interval does not
  // interrupt the capture. A running capture is restarted to take on the new one.
  if (before != GetInterval() && IsActive()) {
    Stop(false, 0, kStopDelayMs);
    Start();
  }
}

void TLocalVideoSource::SetPreviewWindow(HWND parent, const TRect& rect) {
  TVideoDeviceManager* manager = GetDeviceManager();
  if (manager != nullptr && camera_->GetPreview())
    manager->SetPreviewWindow(parent, rect.Left, rect.Top, rect.Right - rect.Left, rect.Bottom - rect.Top);
}

void TLocalVideoSource::RemoveCamera(TCommonCamera*) {
  if (IsActive()) Stop(false, 0, kStopDelayMs);
}

void TLocalVideoSource::SetTerminating() {
  // The base goes first, so that Start already refuses. The manager is copied here, not taken out,
  // so that the Stop below still finds it and does the full teardown.
  TVideoSource::SetTerminating();
  std::shared_ptr<TVideoDeviceManager> manager;
  {
    TLockGuard guard(GetLock());
    manager = deviceManager_;
  }
  if (manager) manager->Shutdown();
  Stop(false, 0, kStopDelayMs);
}

void TLocalVideoSource::CameraAction(TCommonCamera* camera, int32_t code) {
  KindCameraAction(*this, code);
  TVideoSource::CameraAction(camera, code);
}

void TLocalVideoSource::PeriodicCheck() { RestartWhenDue(camera_.get()); }

std::string TLocalVideoSource::GetName() {
  const std::string name = GetStoredName();
  return name.empty() ? "Local DirectX API" : name;
}

TCommonCamera* TLocalVideoSource::GetCamera(int) { return camera_.get(); }
int TLocalVideoSource::GetCameraCount() { return 1; }

void TLocalVideoSource::OnDeviceFrame(TVideoDeviceManager& manager, TVideoDevice* device) {
  // A fault of one frame is that frame's: the capture goes on.
  try {
    HandleFrame(manager, device);
  } catch (const std::exception& e) {
    LogMsg(std::string("Local frame: ") + e.what(), camera_.get(), claiWarning);
  }
}

// Handles one captured frame: copies it, passes it to the manager for recording, tests it and
// reports it. OnDeviceFrame catches what it throws.
void TLocalVideoSource::HandleFrame(TVideoDeviceManager& manager, TVideoDevice* device) {
  TLocalDirectXCamera* camera = camera_.get();
  int width, height;
  TDateTime time;
  {
    // The copy, its size and its time are taken under one lock, so they belong to the same frame.
    // Recording and logging come after the lock is released.
    TLockGuard guard(GetLock());
    device->CopyFrameTo(frame_);
    width = frame_.Width();
    height = frame_.Height();
    time = Now();
    camera->SetFrameBitmap(frame_, time);
  }
  if (width <= kLocalMaxFrameSide && height <= kLocalMaxFrameSide) {
    if (TVideoSourceManager* owner = GetManager()) owner->RecordFrame(this, camera);
    TPicture picture;
    // A picture of a single line is taken as invalid, as is one that cannot be read or is empty.
    bool valid = camera->GetImage(picture) && !picture.Empty() && picture.Height() > 1;
    if (valid) {
      auto white = [&](int x, int y) {
        const uint8_t* p = picture.ScanLine(y) + 3 * x;
        // The division drops the remainder, so only 255, 255, 255 passes; a pixel of 255, 255, 254
        // gives 254.
        return (p[0] + p[1] + p[2]) / 3 == 255;
      };
      const int w = picture.Width() - 1, h = picture.Height() - 1;
      // A picture whose four corners are all pure white counts as invalid. A white area that
      // leaves one corner free does not.
      if (white(0, 0) && white(w, 0) && white(0, h) && white(w, h)) valid = false;
    }
    if (valid) {
      // Only valid frames renew the heartbeat and raise a frame event, so a device that delivers
      // nothing but invalid ones looks silent to the watchdog.
      SetHeartbeat(GetClock().NowMs());
      FrameTimeEvent(camera, 0, time);
    } else {
      LogMsg("Invalid frame", camera, claiWarning);
    }
  } else {
    LogMsg(GetVtsLangText(VTSLANG_VS_IMAGERESOLUTION) + " " + std::to_string(width) + "x" + std::to_string(height) +
               " " + GetVtsLangText(VTSLANG_VS_NOTSUPPORTED),
           camera, claiWarning);
    camera->ResetFrame();
  }
  // Carries a changed poll factor over to the running capture: an interval of 300 ms with factor 2
  // sets the manager to 600 ms.
  if (GetPollInterval() != manager.GetInterval()) manager.SetInterval(GetPollInterval());
}

void TLocalVideoSource::OnDeviceError(const std::string& text, bool isError) {
  LogMsg(text, camera_.get(), isError ? claiWarning : claiMessage);
}

// Lists the capture formats of the running device and the index of the current one. The index
// stays -1 when the source is stopped or no name matches; among equal names the last one counts.
void TLocalVideoSource::DeviceFormats(std::vector<std::string>& list, int32_t& current) {
  list.clear();
  current = -1;
  std::shared_ptr<TVideoDeviceManager> manager;
  {
    TLockGuard guard(GetLock());
    // Holding a reference keeps the manager alive for the queries below, even if Stop takes it out
    // meanwhile.
    manager = deviceManager_;
    if (formatsCached_) list = formatCache_;
  }
  if (!manager) return;
  // The device is asked once per capture and the answer cached until Stop; an empty answer is
  // asked for again at the next call.
  if (list.empty()) {
    list = manager->GetDeviceFormats(camera_->GetDeviceName());
    TLockGuard guard(GetLock());
    formatCache_ = list;
    formatsCached_ = true;
  }
  const std::string name = manager->GetCurrentFormatName();
  for (size_t i = 0; i < list.size(); ++i)
    if (list[i] == name) current = static_cast<int32_t>(i);
}

void TLocalVideoSource::ChooseFormat(const std::string& format) {
  // The new format takes effect through a restart: Stop leaves the camera waiting, and the Start
  // that follows after the delay looks up the name stored here.
  Stop(false, vsmRestart, kLocalFormatRestartMs);
  SetFormatName(format);
}

// The part shared by the two local kinds: the format name, then the camera record. SaveLocalPart
// writes the same order.
void TLocalVideoSource::LoadLocalPart(TStream& stream) {
  SetFormatName(ReadStr(stream));
  camera_->LoadFromStream(stream);
}

void TLocalVideoSource::SaveLocalPart(TStream& stream) {
  WriteStr(stream, GetFormatName());
  camera_->SaveToStream(stream);
}

void TLocalVideoSource::LoadFromStream(TStream& stream) {
  TVideoSource::LoadFromStream(stream);
  LoadLocalPart(stream);
  SkipZeros(stream, kKindReserved);
}

void TLocalVideoSource::SaveToStream(TStream& stream) {
  TVideoSource::SaveToStream(stream);
  SaveLocalPart(stream);
  WriteZeros(stream, kKindReserved);
}

// ---- kind 5 ------------------------------------------------------------------------

TMultiInputLocalVideoSource::~TMultiInputLocalVideoSource() {
  // The inputs hold a pointer to the camera in main_, so they are detached while it still exists.
  for (auto& input : inputs_) DetachCamera(input.get());
  if (main_) DetachCamera(main_.get());
}

std::shared_ptr<TMultiInputLocalVideoSource> TMultiInputLocalVideoSource::CreateFromStream(TVideoSourceManager* manager,
                                                                                           TStream& stream,
                                                                                           const Clock& clock) {
  auto source = std::make_shared<TMultiInputLocalVideoSource>(manager, clock);
  source->LoadFromStream(stream);
  return source;
}

// Index 0 is the source's own camera and the inputs follow from 1. With two inputs, index 2 gives
// the second one and index 3 throws.
TCommonCamera* TMultiInputLocalVideoSource::GetCamera(int index) {
  if (index == 0) return camera_.get();
  if (index - 1 < static_cast<int>(inputs_.size()) && index > 0) return inputs_[static_cast<size_t>(index - 1)].get();
  throw Exception(GetVtsLangText(VTSLANG_VS_INVALIDCAMERAINDEX));
}

int TMultiInputLocalVideoSource::GetCameraCount() { return 1 + static_cast<int>(inputs_.size()); }

void TMultiInputLocalVideoSource::LoadFromStream(TStream& stream) {
  // Its record has a layout of its own after the common part.
  TVideoSource::LoadFromStream(stream);  // NOLINT(bugprone-parent-virtual-call)
  LoadLocalPart(stream);
  // Created before the inputs, which are built on a pointer to it. It has no format callbacks.
  main_ = std::make_unique<TLocalDirectXCamera>(nullptr, nullptr, clock_);
  main_->LoadFromStream(stream);
  const int32_t count = ReadInt32(stream);
  // A camera record is far longer than 4 bytes: a count the bytes cannot hold is refused.
  if (count < 0 || count > stream.Remaining() / 4) throw Exception("Stream I/O error");
  for (int32_t i = 0; i < count; ++i) {
    auto input = std::make_unique<TLocalDXMultiChannelCamera>(main_.get(), clock_);
    input->LoadFromStream(stream);
    AttachCamera(input.get());
    inputs_.push_back(std::move(input));
  }
  SkipZeros(stream, kKindReserved);
}

void TMultiInputLocalVideoSource::SaveToStream(TStream& stream) {
  TVideoSource::SaveToStream(stream);  // NOLINT(bugprone-parent-virtual-call): as LoadFromStream
  SaveLocalPart(stream);
  if (main_)
    main_->SaveToStream(stream);
  else
    TLocalDirectXCamera(nullptr, nullptr, clock_).SaveToStream(stream);
  WriteInt32(stream, static_cast<int32_t>(inputs_.size()));
  for (auto& input : inputs_) input->SaveToStream(stream);
  WriteZeros(stream, kKindReserved);
}

// ---- kinds 3 and 4 -----------------------------------------------------------------

TProtocolVideoSource::TProtocolVideoSource(TVideoSourceManager* manager, const Clock& clock)
    : TVideoSource(manager, clock) {
  camera_ = std::make_unique<TThreadCommProtocolCamera2>(GetWindowHandle(), clock);
  AttachCamera(camera_.get());
}

TProtocolVideoSource::~TProtocolVideoSource() {
  if (camera_) DetachCamera(camera_.get());
}

std::shared_ptr<TProtocolVideoSource> TProtocolVideoSource::CreateFromStream(TVideoSourceManager* manager,
                                                                             TStream& stream, const Clock& clock) {
  auto source = std::make_shared<TProtocolVideoSource>(manager, clock);
  source->LoadFromStream(stream);
  return source;
}

std::shared_ptr<TKesmarVideoSource> TKesmarVideoSource::CreateFromStream(TVideoSourceManager* manager, TStream& stream,
                                                                         const Clock& clock) {
  auto source = std::make_shared<TKesmarVideoSource>(manager, clock);
  source->LoadFromStream(stream);
  return source;
}

// Connects the camera if needed. A failed connect is logged and returns false, leaving the base
// Open uncalled.
bool TProtocolVideoSource::Open() {
  if (!camera_->IsConnected()) {
    try {
      camera_->Connect();
    } catch (const std::exception& e) {
      LogMsg(e.what(), camera_.get(), claiConnectionWarning);
      return false;
    }
  }
  SetInDoTimer(false);
  return TVideoSource::Open();
}

void TProtocolVideoSource::Close() {
  if (camera_->IsConnected()) camera_->DisconnectSocket();
  TVideoSource::Close();
}

// Reports the camera's socket, not the drive, so a stopped source can still be connected.
bool TProtocolVideoSource::IsConnected() { return camera_->IsConnected(); }

void TProtocolVideoSource::DoTimer() {
  // The window handler keeps this from being re-entered.
  try {
    // ReloadImage can return without a new picture, so the counter before and after shows whether
    // one arrived. Only then is a frame recorded, but the poll counts as succeeded either way.
    const int64_t before = camera_->PicturesTaken();
    camera_->ReloadImage();
    // A picture that arrived goes to the recorders as an IP camera's does.
    if (camera_->PicturesTaken() != before) {
      if (TVideoSourceManager* manager = GetManager()) manager->RecordFrame(this, camera_.get());
    }
    PollSucceeded();
  } catch (const std::exception& e) {
    // Always asks for a restart, however many errors stand counted, and does not call the fatal
    // callback.
    PollFailed(camera_.get(), std::string("DoTimer/") + e.what(), true, false);
  }
  // A source that Stop detached during this poll is closed here, when the poll is done with the
  // camera.
  if (IsDetached()) Close();
}

void TProtocolVideoSource::BeforeStop() { camera_->Disconnect(); }

void TProtocolVideoSource::SetConnection(const std::string& host, const std::string& password, int32_t port) {
  // Unchanged settings return at once, so saving a dialog without edits does not break a running
  // connection.
  if (camera_->GetHost() == host && camera_->GetPassword() == password && camera_->GetPort() == port) return;
  const bool active = IsActive();
  // The old connection is ended before the settings change. Only a source that was active is
  // started again; one that was merely connected stays closed.
  if (active)
    Stop(false, 0, kStopDelayMs);
  else if (IsConnected())
    Close();
  camera_->SetConnection(host, "", password, port);
  if (active) Start();
}

void TProtocolVideoSource::CameraAction(TCommonCamera* camera, int32_t code) {
  KindCameraAction(*this, code);
  TVideoSource::CameraAction(camera, code);
}

void TProtocolVideoSource::PeriodicCheck() { RestartWhenDue(camera_.get()); }

std::string TProtocolVideoSource::DefaultName() { return "TProtocolVideoSource"; }
std::string TKesmarVideoSource::DefaultName() { return WithHost("TVK Server", GetProtocolCamera()->GetHost()); }

std::string TProtocolVideoSource::GetName() {
  const std::string name = GetStoredName();
  return name.empty() ? DefaultName() : name;
}

TCommonCamera* TProtocolVideoSource::GetCamera(int) { return camera_.get(); }
int TProtocolVideoSource::GetCameraCount() { return 1; }

void TProtocolVideoSource::LoadFromStream(TStream& stream) {
  TVideoSource::LoadFromStream(stream);
  camera_->LoadFromStream(stream);
  SkipZeros(stream, kKindReserved);
}

void TProtocolVideoSource::SaveToStream(TStream& stream) {
  TVideoSource::SaveToStream(stream);
  camera_->SaveToStream(stream);
  WriteZeros(stream, kKindReserved);
}

// ---- list sources ------------------------------------------------------------------

TVideoListSource::~TVideoListSource() {
  for (auto& camera : cameras_) DetachCamera(camera.get());
}

// Takes ownership of the camera and hooks in the source's callbacks before listing it. With
// loading set the manager is not told; LoadFromStream does that for the whole list at its end.
TCommonCamera* TVideoListSource::AddCamera(std::unique_ptr<TCommonCamera> camera, bool loading) {
  TCommonCamera* raw = camera.get();
  {
    TLockGuard guard(GetLock());
    for (auto& listed : cameras_)
      if (listed.get() == raw) return raw;
  }
  AttachCamera(raw);
  {
    TLockGuard guard(GetLock());
    cameras_.push_back(std::move(camera));
  }
  if (!loading)
    if (TVideoSourceManager* manager = GetManager()) manager->RegisterCamera(this, raw, vseAdded);
  return raw;
}

// Takes a camera out and frees it; a camera that is not in the list is ignored. Call it on the
// main thread, because PumpMessages may run only there.
void TVideoListSource::RemoveCamera(TCommonCamera* camera) {
  {
    TLockGuard guard(GetLock());
    bool listed = false;
    for (auto& c : cameras_) listed = listed || c.get() == camera;
    if (!listed) return;
  }
  TVideoSourceManager* manager = GetManager();
  if (manager != nullptr) manager->CameraRemovedFromList(this, camera);
  // Log lines and frame events already queued are handled now, while the camera is still listed
  // and alive. The second pump does the same for what the removal notice brought.
  PumpMessages();
  if (manager != nullptr) manager->RegisterCamera(this, camera, vseRemoved);
  PumpMessages();
  DetachCamera(camera);
  // Declared outside the locked block, so the camera is destroyed when the method returns, after
  // the lock is released.
  std::unique_ptr<TCommonCamera> gone;
  {
    TLockGuard guard(GetLock());
    for (auto it = cameras_.begin(); it != cameras_.end(); ++it)
      if (it->get() == camera) {
        gone = std::move(*it);
        cameras_.erase(it);
        break;
      }
  }
}

TCommonCamera* TVideoListSource::GetCamera(int index) {
  TLockGuard guard(GetLock());
  if (index < 0 || index >= static_cast<int>(cameras_.size()))
    throw Exception(GetVtsLangText(VTSLANG_VS_INVALIDCAMERAINDEX));
  return cameras_[static_cast<size_t>(index)].get();
}

int TVideoListSource::GetCameraCount() {
  TLockGuard guard(GetLock());
  return static_cast<int>(cameras_.size());
}

void TVideoListSource::LoadFromStream(TStream& stream) {
  TVideoSource::LoadFromStream(stream);
  // Kinds that do not store their cameras have neither a count nor camera records, only the common
  // part and the reserved zeros.
  if (StoresCameras()) {
    const int32_t count = ReadInt32(stream);
    // Refuses a negative count and one the rest of the stream cannot hold at 4 bytes per camera:
    // with 40 bytes left, 10 passes and 11 throws.
    if (count < 0 || count > stream.Remaining() / 4) throw Exception("Stream I/O error");
    for (int32_t i = 0; i < count; ++i) {
      std::unique_ptr<TCommonCamera> camera = CreateListCamera();
      camera->LoadFromStream(stream);  // a camera that fails is freed with its pointer
      AddCamera(std::move(camera), true);
    }
  }
  SkipZeros(stream, kKindReserved);
  // The cameras are registered only after the whole record has been read, so the manager hears of
  // none from a record that breaks off.
  if (TVideoSourceManager* manager = GetManager())
    for (int i = 0; i < GetCameraCount(); ++i) manager->RegisterCamera(this, GetCamera(i), vseAdded);
}

void TVideoListSource::SaveToStream(TStream& stream) {
  TVideoSource::SaveToStream(stream);
  if (StoresCameras()) {
    std::vector<TCommonCamera*> cameras;
    {
      TLockGuard guard(GetLock());
      // The list is copied under the lock and written outside it. The count and the records come
      // from the same copy, so they agree.
      for (auto& c : cameras_) cameras.push_back(c.get());
    }
    WriteInt32(stream, static_cast<int32_t>(cameras.size()));
    for (TCommonCamera* camera : cameras) camera->SaveToStream(stream);
  }
  WriteZeros(stream, kKindReserved);
}

// ---- registration ------------------------------------------------------------------

void RegisterVideoSourceKinds(TVideoSourceKinds& kinds, const Clock& clock) {
  // The creators keep this pointer for later calls, so the clock must outlive the registry.
  const Clock* c = &clock;
  kinds.Register(vskIpCamera, [c](TVideoSourceManager& m, TStream& s) -> TVideoSourcePtr {
    return TIPCameraVideoSource::CreateFromStream(&m, s, *c);
  });
  kinds.Register(vskLocal, [c](TVideoSourceManager& m, TStream& s) -> TVideoSourcePtr {
    return TLocalVideoSource::CreateFromStream(&m, s, *c);
  });
  kinds.Register(vskProtocol, [c](TVideoSourceManager& m, TStream& s) -> TVideoSourcePtr {
    return TProtocolVideoSource::CreateFromStream(&m, s, *c);
  });
  kinds.Register(vskKesmar, [c](TVideoSourceManager& m, TStream& s) -> TVideoSourcePtr {
    return TKesmarVideoSource::CreateFromStream(&m, s, *c);
  });
  kinds.Register(vskMultiInputLocal, [c](TVideoSourceManager& m, TStream& s) -> TVideoSourcePtr {
    return TMultiInputLocalVideoSource::CreateFromStream(&m, s, *c);
  });
}

void EnsureVideoSourceKinds() {
  static std::once_flag once;
  // Registers the kinds in the shared registry with the default clock. Further calls do nothing,
  // and callers on other threads wait until the first has finished.
  std::call_once(once, [] { RegisterVideoSourceKinds(VideoSourceKinds()); });
}

// Builds a source from a connection description without starting it or adding it to the manager;
// both are left to the caller. A kind not handled here gives null.
TVideoSourcePtr CreateSourceOfDescription(TVideoSourceManager& manager, const TVdsCheckConnectionPacket& description,
                                          const Clock& clock) {
  switch (description.Kind) {
    case ckLocalDevice: {
      auto source = std::make_shared<TLocalVideoSource>(&manager, clock);
      if (TLocalDirectXCamera* camera = source->GetLocalCamera(0)) camera->SetDeviceName(description.DeviceName);
      return source;
    }
    case ckIpCamera: {
      auto source = std::make_shared<TIPCameraVideoSource>(&manager, description.ModelCode, clock);
      TCommonIPCamera* camera = source->GetIpCamera();
      if (!camera) return source;  // a model without a camera class
      camera->SetConnection(description.Host, description.User, description.Password, description.Port);
      // Only cameras with configurable commands take the command texts; others use just the
      // connection set above.
      if (auto* configured = dynamic_cast<TConfigHttpIpCamera*>(camera)) {
        configured->SetCommand(description.CommandText);
        configured->SetPtzLeftCommand(description.PtzLeft);
        configured->SetPtzRightCommand(description.PtzRight);
        configured->SetPtzDownCommand(description.PtzDown);
        configured->SetPtzUpCommand(description.PtzUp);
        // Mode 1 makes DoTimer connect and close around each picture instead of keeping one
        // connection open.
        if (description.ModelCode == 6) configured->SetMode(1);
      }
      return source;
    }
    case ckCameraServer: {
      auto source = std::make_shared<TKesmarVideoSource>(&manager, clock);
      source->SetConnection(description.Host, description.Password, description.Port);
      return source;
    }
    default:
      return nullptr;
  }
}

}  // namespace vistrel

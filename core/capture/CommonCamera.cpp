/*
 * Keeps the shared state of a camera and moves it between callers, the settings stream, the frame
 * path and a hidden window. Setters change fields under the camera's lock and, where a change is
 * announced, call back only after leaving it. That lock has to be re-entrant, because several
 * methods call IsRecording or IsDetecting while holding it. The window's handler shares just a
 * small link object with the camera, so queued messages can outlive it. The alarm takes its own
 * lock before the camera's, so it must be called with the camera's lock free. A settings load
 * applies values in stream order and starts recording last, once the values that decide recording
 * are in place.
 */
#include "core/capture/CommonCamera.h"

#include <atomic>
#include <mutex>

#include "core/base/DateUtils.h"
#include "core/base/MachineInfo.h"
#include "core/base/StreamEncoding.h"
#include "core/base/StringTools.h"
#include "core/media/ThumbnailData.h"
#include "core/platform/Cp1250.h"
#include "core/platform/Errors.h"
#include "core/platform/RegisteredMessage.h"

namespace vistrel {

namespace {

constexpr int kThumbnailWidth = 160;
constexpr int kThumbnailHeight = 120;
// Length of the zero tail that closes the base settings. Descendants append their own data after
// it, so a different length would shift their fields in streams already saved.
constexpr int kSettingsReservedBytes = 247;

// Function-local statics are built on first use, so the identifier can be asked for during the
// start-up of other units, before this unit's globals would exist.
std::mutex& InstallationIdMutex() {
  static std::mutex mutex;
  return mutex;
}
std::string& InstallationIdValue() {
  static std::string value;
  return value;
}

// Field primitives of the settings stream. Fixed fields fail with the stream's own
// texts ("Stream read error", "Stream write error").
void WriteU8(TStream& s, uint8_t value) { s.WriteBuffer(&value, 1); }
uint8_t ReadU8(TStream& s) {
  uint8_t value = 0;
  s.ReadBuffer(&value, 1);
  return value;
}
// bool16: 0 false, -1 true; any value other than 0 reads as true.
void WriteBool16(TStream& s, bool value) {
  const uint8_t bytes[2] = {static_cast<uint8_t>(value ? 0xFF : 0), static_cast<uint8_t>(value ? 0xFF : 0)};
  s.WriteBuffer(bytes, 2);
}
// Both bytes are tested, so 00 01 reads as true just like the FF FF that WriteBool16 produces.
bool ReadBool16(TStream& s) {
  uint8_t bytes[2] = {};
  s.ReadBuffer(bytes, 2);
  return bytes[0] != 0 || bytes[1] != 0;
}
// Low byte first whatever the host's byte order: 258 is written as 02 01 00 00, and -2 as FE FF FF
// FF. The shifts work on the unsigned value, so negative numbers keep their two's complement bits.
void WriteI32(TStream& s, int32_t value) {
  const auto u = static_cast<uint32_t>(value);
  const uint8_t bytes[4] = {static_cast<uint8_t>(u), static_cast<uint8_t>(u >> 8), static_cast<uint8_t>(u >> 16),
                            static_cast<uint8_t>(u >> 24)};
  s.WriteBuffer(bytes, 4);
}
int32_t ReadI32(TStream& s) {
  uint8_t b[4] = {};
  s.ReadBuffer(b, 4);
  // Each byte is widened to unsigned before shifting; as a plain int, a top byte of 0x80 or more
  // would be shifted into the sign bit.
  return static_cast<int32_t>(static_cast<uint32_t>(b[0]) | static_cast<uint32_t>(b[1]) << 8 |
                              static_cast<uint32_t>(b[2]) << 16 | static_cast<uint32_t>(b[3]) << 24);
}

}  // namespace

// Windows gives the same number for the same text throughout the session, so one registration,
// kept in the static, serves senders and handler alike.
uint32_t WM_ADDCAMERALOGMESSAGE() {
  static const uint32_t message = RegisterWindowMessage("WM_ADDCAMERALOGMESSAGE");
  return message;
}

// An empty value counts as not set: the computer name is filled in on the first call and kept from
// then on. Returns a copy, so the caller never holds a reference to text another thread may
// replace.
std::string GetInstallationId() {
  std::lock_guard<std::mutex> guard(InstallationIdMutex());
  std::string& value = InstallationIdValue();
  if (value.empty()) value = GetComputerNameStr();
  return value;
}

// The slash separates the parts of GetFullId, so "a/b" is kept as "a_b". Setting an empty id
// brings back the computer name at the next read. Cameras that already exist do not pass the new
// id to their alarm until their name or uix is next set or loaded.
void SetInstallationId(const std::string& id) {
  std::lock_guard<std::mutex> guard(InstallationIdMutex());
  InstallationIdValue() = ReplaceAll(id, "/", "_");
}

// ---- Command scheduler and class registry ----------------------------------------------

TCameraCommandSchedulerItem* TCameraCommandScheduler::GetItem(int index) const {
  // An index out of range gives null instead of an error. The scheduler keeps ownership, so the
  // pointer is good only until Clear or the scheduler's end.
  if (index < 0 || index >= Count()) return nullptr;
  return items_[static_cast<size_t>(index)].get();
}

TCameraClassManager::TCameraClassManager()
    : itemClasses_("Duplicate camera scheduler class registration", "Camera scheduler class not found") {
  // The numbers are the ids by which FindItemClass and CreateItem look a class up. Item classes
  // are registered only here, which is why the lookups take no lock.
  itemClasses_.Register(1, typeid(TCCSItemTimeAction), [] { return std::make_unique<TCCSItemTimeAction>(); });
  itemClasses_.Register(2, typeid(TCCSItemIntervalAction), [] { return std::make_unique<TCCSItemIntervalAction>(); });
}

void TCameraClassManager::RegisterCameraClass(const std::type_info& cameraClass) {
  TLockGuard guard(lock_);
  // Compares the type_info objects, not their addresses, since one type may have more than one
  // such object. Keeping the pointers is fine because type_info objects live until the program
  // ends.
  for (const std::type_info* known : cameraClasses_)
    if (*known == cameraClass) return;
  cameraClasses_.push_back(&cameraClass);
}

int TCameraClassManager::ClassCount() const {
  TLockGuard guard(lock_);
  return static_cast<int>(cameraClasses_.size());
}

bool TCameraClassManager::IsCameraClassRegistered(const std::type_info& cameraClass) const {
  TLockGuard guard(lock_);
  for (const std::type_info* known : cameraClasses_)
    if (*known == cameraClass) return true;
  return false;
}

const TCCSItemFactory& TCameraClassManager::FindItemClass(int32_t id) const {
  // The registry's own error is replaced by one that names the id, as in "Camera scheduler class
  // not found (7)".
  try {
    return itemClasses_.Find(id);
  } catch (const Exception&) {
    throw Exception("Camera scheduler class not found (" + std::to_string(id) + ")");
  }
}

std::unique_ptr<TCameraCommandSchedulerItem> TCameraClassManager::CreateItem(int32_t id) const {
  return FindItemClass(id)();
}

TCameraClassManager& CameraClassManager() {
  static TCameraClassManager manager;
  return manager;
}

// ---- The camera ------------------------------------------------------------------------

struct TCommonCamera::TWindowLink {
  // Guards log and camera. The stop flag is atomic and is read and written without it.
  std::mutex mutex;
  TCameraLogCallback log;
  TCommonCamera* camera = nullptr;  // null once the camera is gone
  std::atomic<bool> stopRequested{false};
};

TCommonCamera::TCommonCamera(const Clock& clock)
    : clock_(clock), link_(std::make_shared<TWindowLink>()), alarm_(std::make_unique<TCameraAlarm>(clock)) {
  link_->camera = this;
  // The handler holds only the link: messages still queued when the camera is
  // destroyed find it without a camera and do nothing.
  window_ = std::make_unique<MessageTarget>([link = link_](TMessage& m) -> intptr_t {
    try {
      if (m.msg == WM_TIMER) {
        link->stopRequested = true;
      } else if (m.msg == WM_ADDCAMERALOGMESSAGE()) {
        TCameraLogCallback log;
        TCommonCamera* camera;
        {
          // The callback is copied and the mutex left before the call. This mutex is not
          // re-entrant, so a callback that logged again or replaced the log callback would
          // otherwise lock up.
          std::lock_guard<std::mutex> guard(link->mutex);
          log = link->log;
          camera = link->camera;
        }
        const std::string* text = m.PayloadAs<std::string>();
        if (camera != nullptr && log && text != nullptr) log(camera, *text, LogKindFromInt(m.lParam));
      }
    } catch (...) {
      // A failing log line must not take the window's thread down.
    }
    return 0;
  });
  // Virtual calls made in a constructor reach the base versions, so the alarm starts with the
  // installation id followed by "/TCommonCamera/0", even for a descendant with its own default
  // name. SetName, SetUix and LoadFromStream pass on the full id again later.
  alarm_->SetCameraName(GetFullId());
}

TCommonCamera::~TCommonCamera() {
  {
    // The link is emptied before the window goes, so a handler that reads it from here on sees no
    // camera and no callback.
    std::lock_guard<std::mutex> guard(link_->mutex);
    link_->camera = nullptr;
    link_->log = nullptr;
  }
  window_.reset();
  // The detector and overlay may be held a little longer by a frame in progress;
  // they must not call back into a camera that is gone.
  if (detector_) detector_->SetOnNotify(nullptr);
}

HWND TCommonCamera::GetWindowHandle() const { return window_->Handle(); }

bool TCommonCamera::GetActive() {
  TLockGuard guard(lock_);
  return active_;
}

std::string TCommonCamera::GetName() {
  TLockGuard guard(lock_);
  return name_.empty() ? "TCommonCamera" : name_;
}

bool TCommonCamera::IsPaused() {
  TLockGuard guard(lock_);
  return paused_;
}

void TCommonCamera::SetPaused(bool paused) {
  {
    // Setting the value already held returns without a notification, so a state callback that sets
    // the same value again does not loop.
    TLockGuard guard(lock_);
    if (paused_ == paused) return;
    paused_ = paused;
  }
  NotifyStateChanged();
}

bool TCommonCamera::GetUseHelper() { return false; }

void TCommonCamera::SetUseHelper(bool useHelper) {
  TLockGuard guard(lock_);
  useHelper_ = useHelper;
}

// Builds the thumbnail once and serves it from the cache until InvalidateThumbnail clears the
// flag. The lock is held throughout, so callers arriving together do not build it twice and none
// sees a half-written one.
bool TCommonCamera::GetThumbnail(TStream& stream, TCameraFrameInfo& info) {
  info.Clear();
  TLockGuard guard(lock_);
  if (!thumbnailCached_) {
    // A missing picture is not cached; the next call asks GetImage again.
    if (!GetImage(thumbnailPicture_) || thumbnailPicture_.Empty()) return false;
    TSize fitted;
    // The picture is fitted into 160 x 120 with its aspect kept: 1280 x 720 becomes 160 x 90.
    FitImageSize(TSize{thumbnailPicture_.Width(), thumbnailPicture_.Height()}, fitted, kThumbnailWidth, true,
                 kThumbnailHeight);
    WriteThumbnailData(thumbnailPicture_, fitted.Width, fitted.Height, 0, thumbnailStream_);
    TCameraFrameInfo cached;
    cached.FrameTime = GetFrameTime();
    cached.DataSize = static_cast<int32_t>(thumbnailStream_.Size());
    cached.Width = fitted.Width;
    cached.Height = fitted.Height;
    cached.Format = 0;
    // These flags are frozen with the thumbnail. A change in recording or detection shows in the
    // info only after the cache is invalidated.
    cached.Recording = IsRecording();
    cached.DetectorOn = IsDetecting();
    cached.HasPtz = HasPtz();
    cachedFrameInfo_ = cached;
    // Set even when no thumbnail data came out, so a picture that is too small is not converted
    // again on each call. The info is then filled in although the result is false.
    thumbnailCached_ = true;
  }
  info = cachedFrameInfo_;
  if (thumbnailStream_.Size() == 0) return false;  // too small a picture for a thumbnail
  WriteBuf(stream, thumbnailStream_.Memory(), thumbnailStream_.Size());
  return true;
}

void TCommonCamera::InvalidateThumbnail() {
  TLockGuard guard(lock_);
  thumbnailCached_ = false;
}

bool TCommonCamera::GetImage(TPicture&) { return false; }

bool TCommonCamera::GetFrame(TStream& stream, TCameraFrameInfo& info) {
  stream.SetSize(0);
  stream.SetPosition(0);
  info.Clear();
  return false;
}

TFrameBuffer TCommonCamera::GetFrameBuffer(TCameraFrameInfo& info) {
  TMemoryStream stream;
  if (!GetFrame(stream, info) || stream.GetSize() <= 0) return nullptr;
  // The stream is local and no longer needed, so its bytes are moved into the buffer rather than
  // copied.
  return FrameBufferOf(std::move(stream.Bytes()));
}

bool TCommonCamera::GetFrameRect(TRect&) { return false; }

bool TCommonCamera::ReloadImage() { return false; }

// ---- Settings stream ---------------------------------------------------------------------
//
//   i32 + bytes  name (Windows-1250); a count of 0 or less leaves the name on reading
//   i32          uix
//   u8           has detector (0 or 1), then the detector's stream (type byte 1 first)
//   u8           has text overlay (0 or 1), then the overlay's stream
//   bool16       record on motion
//   bool16       kept flag
//   bool16       recording
//   u8           zone mask
//   bool16       entry/exit delay
//   bool16       use helper (GetUseHelper)
//   u8           preview
//   247 bytes    zero

void TCommonCamera::SaveToStream(TStream& stream) {
  // Takes a snapshot under the lock and writes after leaving it, so a slow stream does not hold up
  // the camera. The shared pointers keep the detector and overlay alive even if a load replaces
  // them meanwhile.
  std::string name;
  int32_t uix;
  std::shared_ptr<TMotionDetector> detector;
  std::shared_ptr<TCameraTextIntoImage> overlay;
  bool recordOnMotion, kept, recording, entryExitDelay, preview;
  uint8_t zones;
  {
    TLockGuard guard(lock_);
    name = name_;
    uix = uix_;
    detector = detector_;
    overlay = textOverlay_;
    recordOnMotion = recordOnMotion_;
    kept = kept_;
    // Without the detector's suspension: every source start suspends the detector
    // for a moment and saves, and a camera that records on motion must not be
    // stored as not recording because of that.
    recording = RecordingWithoutSuspension();
    zones = zoneMask_;
    entryExitDelay = entryExitDelay_;
    preview = preview_;
  }
  // The stored name, not GetName, so a default name is not turned into a real one by saving.
  WriteStr(stream, name);
  WriteI32(stream, uix);
  WriteU8(stream, detector ? 1 : 0);
  if (detector) detector->SaveToStream(stream);
  WriteU8(stream, overlay ? 1 : 0);
  if (overlay) overlay->SaveToStream(stream);
  WriteBool16(stream, recordOnMotion);
  WriteBool16(stream, kept);
  WriteBool16(stream, recording);
  WriteU8(stream, zones);
  WriteBool16(stream, entryExitDelay);
  // A virtual call, so what is saved is the descendant's answer; the base answers false.
  WriteBool16(stream, GetUseHelper());
  WriteU8(stream, preview ? 1 : 0);
  const uint8_t reserved[kSettingsReservedBytes] = {};
  stream.WriteBuffer(reserved, kSettingsReservedBytes);
}

void TCommonCamera::LoadFromStream(TStream& stream) {
  // The count is checked against the bytes present before the text is allocated.
  const int32_t nameCount = ReadI32(stream);
  if (nameCount > 0) {
    if (nameCount > stream.Remaining()) throw Exception("Stream I/O error");
    std::string ansi(static_cast<size_t>(nameCount), '\0');
    stream.ReadBuffer(ansi.data(), nameCount);
    TLockGuard guard(lock_);
    name_ = Cp1250ToUtf8(ansi);
  }
  // Replaces the uix outright, unlike SetUix, which keeps one already set.
  const int32_t uix = ReadI32(stream);
  {
    TLockGuard guard(lock_);
    uix_ = uix;
  }
  alarm_->SetCameraUix(uix);
  alarm_->SetCameraName(GetFullId());

  // A 0 here leaves the detector the camera already has in place; the same holds for the overlay
  // below.
  if (ReadU8(stream) != 0) {
    if (ReadU8(stream) != 1) throw Exception("Unknown motion detector type");
    // The new detector is read in full before it takes the old one's place. If its stream fails,
    // the exception leaves the camera with the old detector.
    auto detector = std::make_shared<TMotionDetector>(0, this, clock_);
    detector->LoadFromStream(stream);
    TCameraNotify state = StateCallback();
    detector->SetOnNotify(state);
    std::shared_ptr<TMotionDetector> old;
    {
      TLockGuard guard(lock_);
      old = std::move(detector_);
      detector_ = std::move(detector);
    }
    // A frame in progress may still hold the old detector, so it is cut off from the callback.
    // This happens outside the camera's lock.
    if (old) old->SetOnNotify(nullptr);
  }
  if (ReadU8(stream) != 0) {
    std::shared_ptr<TCameraTextIntoImage> overlay = TCameraTextIntoImage::Create(stream, this);
    TLockGuard guard(lock_);
    textOverlay_ = std::move(overlay);
  }
  // The remaining values are first read into locals: a stream that ends here raises before any of
  // them is applied, and the lock is not held during reads.
  const bool recordOnMotion = ReadBool16(stream);
  const bool kept = ReadBool16(stream);
  const bool recording = ReadBool16(stream);
  const uint8_t zones = ReadU8(stream);
  const bool entryExitDelay = ReadBool16(stream);
  const bool useHelper = ReadBool16(stream);
  const bool preview = ReadU8(stream) != 0;
  {
    TLockGuard guard(lock_);
    // Assigned directly, so loading the preview flag neither asks SupportsPreview nor calls the
    // preview callback.
    recordOnMotion_ = recordOnMotion;
    kept_ = kept;
    zoneMask_ = zones;
    entryExitDelay_ = entryExitDelay;
    preview_ = preview;
  }
  SetUseHelper(useHelper);
  // Comes after recordOnMotion_ and the detector are set, because StartRecord consults
  // IsRecording, which depends on both. A false value leaves a recording already running as it is.
  if (recording) StartRecord();
  // Read and ignored without a count check.
  uint8_t reserved[kSettingsReservedBytes];
  stream.Read(reserved, kSettingsReservedBytes);
}

void TCommonCamera::CreateMotionDetector(uint8_t mode) {
  {
    // An existing detector is kept and its mode is not changed. A new one gets its defaults and
    // callback before it is stored, so other threads never see it half set up.
    TLockGuard guard(lock_);
    if (detector_) return;
    auto detector = std::make_shared<TMotionDetector>(mode, this, clock_);
    detector->SetDefaults();
    detector->SetOnNotify(stateCallback_);
    detector_ = std::move(detector);
  }
  NotifyStateChanged();
}

void TCommonCamera::CreateTextOverlay() {
  TLockGuard guard(lock_);
  if (textOverlay_) return;
  auto overlay = std::make_shared<TCameraTextIntoImage>(this);
  overlay->SetDefaultItems();
  textOverlay_ = std::move(overlay);
}

bool TCommonCamera::HasPtz() { return false; }
bool TCommonCamera::SupportsRequest(int32_t) { return false; }
void TCommonCamera::PtzMove(int32_t) {}

void TCommonCamera::SendRequest(int32_t code) { LogMsg("Odeslán požadavek " + std::to_string(code), claiMessage); }

// Tells whether recording is armed, not whether there is motion now. With record on motion and a
// detector, it needs the detector enabled and not suspended; with record on motion but no
// detector, the flag alone decides. TCameraFrameState::Recording repeats this rule and
// RecordingWithoutSuspension most of it, so the three must change together.
bool TCommonCamera::IsRecording() {
  TLockGuard guard(lock_);
  if (!recording_) return false;
  if (recordOnMotion_ && detector_) return detector_->IsEnabled() && !detector_->IsSuspended();
  return true;
}

bool TCommonCamera::RecordingWithoutSuspension() {
  TLockGuard guard(lock_);
  if (!recording_) return false;
  if (recordOnMotion_ && detector_) return detector_->IsEnabled();
  return true;
}

bool TCommonCamera::IsDetecting() {
  TLockGuard guard(lock_);
  return detector_ && detector_->IsEnabled() && !detector_->IsSuspended();
}

// In the base this equals IsDetecting. As that call is virtual, a descendant's stricter
// IsDetecting narrows this answer too.
bool TCommonCamera::IsDetectorActive() {
  TLockGuard guard(lock_);
  return detector_ && detector_->IsEnabled() && IsDetecting();
}

void TCommonCamera::StartRecord() {
  {
    TLockGuard guard(lock_);
    // Asks IsRecording rather than the flag, so a start while the detector is suspended passes
    // this test and notifies and logs even if the flag was already set.
    if (IsRecording()) return;
    recording_ = true;
  }
  NotifyStateChanged();
  LogMsg("Záznam obrazu spuštěn", claiMessage);
}

void TCommonCamera::StopRecord() {
  {
    TLockGuard guard(lock_);
    // The flag, not IsRecording: a stop while the detector is suspended or disabled
    // must still switch recording off, or it would resume once the detector does.
    if (!recording_) return;
    recording_ = false;
  }
  NotifyStateChanged();
  LogMsg("Záznam obrazu zastaven", claiMessage);
}

bool TCommonCamera::GetExtraInfo(uint8_t (&extra)[4]) {
  for (uint8_t& b : extra) b = 0;
  return false;
}

std::unique_ptr<TCommonCameraState> TCommonCamera::CreateState() {
  auto state = std::make_unique<TCommonCameraState>();
  state->Recording = IsRecording();
  state->Uix = GetUix();
  return state;
}

// Applies only the recording state; the snapshot's Uix is not used. Stopping a camera whose
// recording flag is off does nothing, so no notification or log line follows.
void TCommonCamera::ApplyState(const TCommonCameraState& state) {
  if (state.Recording)
    StartRecord();
  else
    StopRecord();
}

bool TCommonCamera::SupportsPreview() { return false; }

bool TCommonCamera::IsInZone(uint8_t mask) {
  TLockGuard guard(lock_);
  // One shared bit is enough: zones 0x06 and mask 0x03 share 0x02 and give true. A mask of 0
  // matches no camera, and a camera without zones matches no mask.
  return (zoneMask_ & mask) != 0;
}

uint8_t TCommonCamera::GetZones() {
  TLockGuard guard(lock_);
  return zoneMask_;
}

void TCommonCamera::SetZones(uint8_t mask) {
  TLockGuard guard(lock_);
  zoneMask_ = mask;
}

void TCommonCamera::Disconnect() {}
TCommonCamera* TCommonCamera::GetMainCamera() { return this; }
bool TCommonCamera::HasFormats() { return false; }
void TCommonCamera::GetFormats(std::vector<std::string>&, int32_t&) {}

void TCommonCamera::SetFormat(const std::string&) {
  // The base ignores the format itself. The local shared pointer keeps the detector alive during
  // the call even if a load replaces it.
  if (auto detector = GetMotionDetector()) detector->ClearReference();
}

int32_t TCommonCamera::GetOriginKind() { return 0; }

// Joins the three parts with slashes, for example "PC1/Gate/7". GetName is virtual, so an unnamed
// camera appears under its default name.
std::string TCommonCamera::GetFullId() {
  return GetInstallationId() + "/" + GetName() + "/" + std::to_string(GetUix());
}

std::string TCommonCamera::GetTitle() { return GetName(); }

std::string TCommonCamera::GetStoredName() {
  TLockGuard guard(lock_);
  return name_;
}

// An enabled detector decides the group of codes. With record on motion and a suspended detector,
// IsRecording is false, so the icon is csiDetectingNotRecording. Without an enabled detector,
// record on motion gives csiIdle even when the recording flag is set.
uint8_t TCommonCamera::GetStatus() {
  TLockGuard guard(lock_);
  const bool recording = IsRecording();
  if (detector_ && detector_->IsEnabled()) {
    if (!recording) return csiDetectingNotRecording;
    return recordOnMotion_ ? csiRecordingOnMotion : csiDetectingRecordingContinuously;
  }
  return recording && !recordOnMotion_ ? csiRecordingContinuously : csiIdle;
}

// ---- Other operations ---------------------------------------------------------------------

void TCommonCamera::SetName(const std::string& name) {
  {
    TLockGuard guard(lock_);
    if (name_ == name) return;
    name_ = name;
  }
  // The alarm is told outside the camera's lock: the alarm asks the camera for its
  // frame under its own lock, so the two locks are only ever taken in that order.
  alarm_->SetCameraName(GetFullId());
  NotifyStateChanged();
}

int32_t TCommonCamera::GetUix() {
  TLockGuard guard(lock_);
  return uix_;
}

void TCommonCamera::SetUix(int32_t uix) {
  int32_t actual;
  {
    TLockGuard guard(lock_);
    // The first nonzero uix wins: after SetUix(5), SetUix(9) leaves 5, and the alarm is told 5
    // again.
    if (uix_ == 0) uix_ = uix;
    actual = uix_;
  }
  // The alarm names the camera by the uix it keeps, not by the one offered.
  alarm_->SetCameraUix(actual);
  alarm_->SetCameraName(GetFullId());
}

int32_t TCommonCamera::GetSequence() {
  TLockGuard guard(lock_);
  return sequence_;
}

void TCommonCamera::SetSequence(int32_t sequence) {
  TLockGuard guard(lock_);
  sequence_ = sequence;
}

// Uses the stored name without GetName's default, so an unnamed camera with uix 7 gives "-7".
std::string TCommonCamera::GetLogName() {
  TLockGuard guard(lock_);
  return name_ + "-" + std::to_string(uix_);
}

void TCommonCamera::GetFrameState(TCameraFrameState& state) {
  TLockGuard guard(lock_);
  FillFrameStateLocked(state);
}

// Fills a state the caller may reuse from frame to frame. The detector's state is reset when there
// is no detector, so nothing from an earlier frame lingers there. Frame and FrameInfo are left
// untouched and belong to the caller's frame path.
void TCommonCamera::FillFrameStateLocked(TCameraFrameState& state) {
  state.Detector = detector_;
  state.DetectorState = detector_ ? detector_->GetState() : TMotionDetectorState{};
  state.Paused = paused_;
  state.RecordingSet = recording_;
  state.RecordOnMotion = recordOnMotion_;
  state.PictureWanted = false;
  state.Uix = uix_;
  state.Name = name_;
  state.FrameTimeCallback = frameTimeCallback_;
}

std::string TCommonCamera::FrameName(const TCameraFrameState& state) {
  return state.Name.empty() ? GetName() : state.Name;
}

// Calls the callback captured with the state. If SetFrameTimeCallback replaced it meanwhile, this
// frame still reports to the earlier one.
void TCommonCamera::FireFrameTime(const TCameraFrameState& state, int32_t code, TDateTime frameTime) {
  if (state.FrameTimeCallback) state.FrameTimeCallback(this, code, frameTime);
}

std::shared_ptr<TMotionDetector> TCommonCamera::GetMotionDetector() {
  TLockGuard guard(lock_);
  return detector_;
}

std::shared_ptr<TCameraTextIntoImage> TCommonCamera::GetTextOverlay() {
  TLockGuard guard(lock_);
  return textOverlay_;
}

bool TCommonCamera::GetRecordOnMotion() {
  TLockGuard guard(lock_);
  return recordOnMotion_;
}

void TCommonCamera::SetRecordOnMotion(bool recordOnMotion) {
  TLockGuard guard(lock_);
  recordOnMotion_ = recordOnMotion;
}

bool TCommonCamera::GetKeptFlag() {
  TLockGuard guard(lock_);
  return kept_;
}

void TCommonCamera::SetKeptFlag(bool kept) {
  TLockGuard guard(lock_);
  kept_ = kept;
}

bool TCommonCamera::GetEntryExitDelay() {
  TLockGuard guard(lock_);
  return entryExitDelay_;
}

void TCommonCamera::SetEntryExitDelay(bool delay) {
  TLockGuard guard(lock_);
  entryExitDelay_ = delay;
}

bool TCommonCamera::GetPreview() {
  TLockGuard guard(lock_);
  return preview_;
}

void TCommonCamera::SetPreview(bool preview) {
  if (!SupportsPreview()) {
    TLockGuard guard(lock_);
    preview_ = false;
    return;
  }
  // Copied in the same locked section that changes the flag and called after it, so the callback
  // can read GetPreview or take the lock itself.
  TCameraNotify callback;
  {
    TLockGuard guard(lock_);
    if (preview_ == preview) return;
    preview_ = preview;
    callback = previewCallback_;
  }
  if (callback) callback(this);
}

void TCommonCamera::SetPreviewCallback(TCameraNotify callback) {
  TLockGuard guard(lock_);
  previewCallback_ = std::move(callback);
}

void TCommonCamera::SetFrameTimeCallback(TCameraFrameTimeCallback callback) {
  TLockGuard guard(lock_);
  frameTimeCallback_ = std::move(callback);
}

void TCommonCamera::SetLogCallback(TCameraLogCallback callback) {
  // The callback lives in the link under the link's mutex, not the camera's lock, because the
  // window's handler must be able to read it without touching the camera.
  std::lock_guard<std::mutex> guard(link_->mutex);
  link_->log = std::move(callback);
}

void TCommonCamera::SetStateCallback(TCameraNotify callback) {
  std::shared_ptr<TMotionDetector> detector;
  {
    TLockGuard guard(lock_);
    // A copy, since the original is moved to the detector below. The detector is told outside the
    // camera's lock and kept alive by the local pointer.
    stateCallback_ = callback;
    detector = detector_;
  }
  if (detector) detector->SetOnNotify(std::move(callback));
}

TCameraNotify TCommonCamera::StateCallback() {
  TLockGuard guard(lock_);
  return stateCallback_;
}

void TCommonCamera::LogMsg(const std::string& text, TCameraLogAdvancedInfo kind) {
  CallOutsideLock(link_->mutex, link_->log, this, text, kind);
}

// Adds to a running total that is never reset and to a count since the last line. For example, 2
// skipped at first logs "2"; 3 more after 10 s and 4 after 30 s are only added up; 1 more after 60
// s logs "8". Counts still waiting when skipping stops stay unlogged until the next skip.
void TCommonCamera::CountSkippedPictures(int64_t count) {
  if (count <= 0) return;
  skippedPictures_ += count;
  skippedUnlogged_ += count;
  const int64_t now = clock_.NowMs();
  // A camera sending faster than it is polled skips pictures all the time: said once
  // when it starts, then once a minute with the count since.
  if (skippedLogged_ && now - skippedLoggedMs_ < kSkippedPicturesLogIntervalMs) return;
  skippedLogged_ = true;
  skippedLoggedMs_ = now;
  const int64_t n = skippedUnlogged_;
  skippedUnlogged_ = 0;
  LogMsg(std::to_string(n) + " older pictures skipped for the newest", claiMessage);
}

void TCommonCamera::FireFrameTime(int32_t code, TDateTime frameTime) {
  CallOutsideLock(lock_, frameTimeCallback_, this, code, frameTime);
}

void TCommonCamera::NotifyStateChanged() { CallOutsideLock(lock_, stateCallback_, this); }

// The flag stays set once a WM_TIMER or SetStopRequested(true) has raised it; only
// SetStopRequested(false) clears it.
bool TCommonCamera::IsStopRequested() { return link_->stopRequested; }

void TCommonCamera::SetStopRequested(bool stop) { link_->stopRequested = stop; }

// The argument is a kind, not quite the state: 1 becomes kConnectNormal. Only kinds 1 and 2 touch
// the time, so going from waiting to kind 3 keeps the moment the waiting began.
void TCommonCamera::SetConnectState(uint8_t kind) {
  TLockGuard guard(lock_);
  if (kind == 1) {
    connectState_ = kConnectNormal;
    connectStateTime_ = 0;
  } else if (kind == 2) {
    connectState_ = kConnectWaiting;
    connectStateTime_ = clock_.NowMs();
  } else {
    connectState_ = kind;
  }
}

uint8_t TCommonCamera::GetConnectState() {
  TLockGuard guard(lock_);
  return connectState_;
}

int64_t TCommonCamera::GetConnectStateTime() {
  TLockGuard guard(lock_);
  return connectStateTime_;
}

intptr_t TCommonCamera::GetConnectStateData() {
  TLockGuard guard(lock_);
  return connectStateData_;
}

void TCommonCamera::SetConnectStateData(intptr_t data) {
  TLockGuard guard(lock_);
  connectStateData_ = data;
}

}  // namespace vistrel

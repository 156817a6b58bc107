/*
 * Each captured picture is stored under the camera lock together with a higher generation number;
 * GetFrame compares that number with the one kept for the JPEG and compresses only when they
 * differ. Compression and motion detection run outside the lock, so neither holds up threads that
 * need the camera's fields. ResetFrame moves both numbers together, so the empty JPEG counts as
 * current. The multi-channel class holds no picture, just a channel number in its settings. Both
 * classes store their settings behind those of TCommonCamera, and loading has to read the same
 * fields in the same order.
 */
#include "core/capture/LocalDirectXCamera.h"

#include "core/base/DateUtils.h"
#include "core/base/StreamEncoding.h"
#include "core/media/Jpeg.h"
#include "core/platform/Errors.h"
#include "core/platform/Stream.h"
#include "core/platform/Sync.h"

namespace vistrel {

namespace {

// Registered with the camera classes when the unit is linked in.
const bool kRegistered = [] {
  CameraClassManager().RegisterCameraClass(typeid(TLocalDirectXCamera));
  CameraClassManager().RegisterCameraClass(typeid(TLocalDXMultiChannelCamera));
  return true;
}();

// ReadReservedInts must consume exactly as many values as are written here, or whatever follows in
// the stream is read from the wrong place.
void WriteReservedInts(TStream& stream) {
  for (int i = 0; i < 4; ++i) WriteInt32(stream, 0);
}
void ReadReservedInts(TStream& stream) {
  for (int i = 0; i < 4; ++i) ReadInt32(stream);
}

}  // namespace

// ---- TLocalDirectXCamera -----------------------------------------------------------

TLocalDirectXCamera::TLocalDirectXCamera(TLocalFormatCallback formatCallback, TLocalFormatsCallback formatsCallback,
                                         const Clock& clock)
    : TCommonCamera(clock), formatCallback_(std::move(formatCallback)), formatsCallback_(std::move(formatsCallback)) {
  (void)kRegistered;
}

TLocalDirectXCamera::~TLocalDirectXCamera() = default;

std::string TLocalDirectXCamera::GetName() {
  const std::string name = GetStoredName();
  return name.empty() ? GetDeviceName() : name;
}

std::string TLocalDirectXCamera::GetDeviceName() {
  TLockGuard guard(GetLock());
  return deviceName_;
}

void TLocalDirectXCamera::SetDeviceName(const std::string& name) {
  TLockGuard guard(GetLock());
  if (deviceName_ != name) deviceName_ = name;
}

bool TLocalDirectXCamera::GetLocalKeptFlag() {
  TLockGuard guard(GetLock());
  return kept_;
}

void TLocalDirectXCamera::SetLocalKeptFlag(bool kept) {
  TLockGuard guard(GetLock());
  kept_ = kept;
}

// The caller holds the camera lock, so that time and size belong to the same picture. For an empty
// picture the result is a default info without even the time; ResetFrame fills in its own instead.
TCameraFrameInfo TLocalDirectXCamera::FrameInfoLocked(bool empty) {
  TCameraFrameInfo info;
  if (empty) return info;
  const std::shared_ptr<TMotionDetector> detector = GetMotionDetector();
  info.FrameTime = frameTime_;
  info.Width = picture_.Width();
  info.Height = picture_.Height();
  info.Format = 0;
  info.Recording = IsRecording();
  info.DetectorOn = detector && detector->IsEnabled();
  info.HasPtz = HasPtz();
  return info;
}

void TLocalDirectXCamera::SetFrameBitmap(const TPicture& picture) { SetFrame(picture, nullptr); }

void TLocalDirectXCamera::SetFrameBitmap(const TPicture& picture, TDateTime time) { SetFrame(picture, &time); }

void TLocalDirectXCamera::SetFrame(const TPicture& picture, const TDateTime* time) {
  {
    TLockGuard guard(GetLock());
    // The time has to be set before FrameInfoLocked copies it. With a null time the info carries
    // whatever frameTime_ already held, for instance from SetLastFrameTime.
    if (time != nullptr) frameTime_ = *time;
    // This alone puts the stored JPEG out of date: with both numbers at 6, the picture becomes 7
    // against 6, and HasJpegFrame returns false until a JPEG of generation 7 is stored.
    ++frameGeneration_;
    picture_.Assign(picture);
    frameInfo_ = FrameInfoLocked(picture_.Empty());
  }
  InvalidateThumbnail();
  // The detector runs outside the camera lock: its notification reaches the source,
  // which may take locks of its own.
  const std::shared_ptr<TMotionDetector> detector = GetMotionDetector();
  // The detector gets the caller's picture and not picture_, which another thread may replace once
  // the lock is released.
  if (detector && detector->IsEnabled()) detector->WriteFrame(picture);
}

// Changes only the time: a frameInfo_ already built keeps its old time until the next SetFrame or
// ResetFrame.
void TLocalDirectXCamera::SetLastFrameTime(TDateTime time) {
  TLockGuard guard(GetLock());
  frameTime_ = time;
}

TDateTime TLocalDirectXCamera::GetFrameTime() {
  TLockGuard guard(GetLock());
  return frameTime_;
}

TCameraFrameInfo TLocalDirectXCamera::GetFrameInfo() {
  TLockGuard guard(GetLock());
  return frameInfo_;
}

void TLocalDirectXCamera::ResetFrame() {
  {
    TLockGuard guard(GetLock());
    const std::shared_ptr<TMotionDetector> detector = GetMotionDetector();
    jpeg_.Reset();
    picture_.Clear();
    frameInfo_.Clear();
    frameInfo_.FrameTime = frameTime_;
    frameInfo_.Format = 1;
    frameInfo_.Recording = IsRecording();
    frameInfo_.DetectorOn = detector && detector->IsEnabled();
    frameInfo_.HasPtz = HasPtz();
    // The empty JPEG is the JPEG of the empty picture.
    jpegGeneration_ = ++frameGeneration_;
    // GetFrame does not call EncodeJpeg after a reset and hands out jpegInfo_ as it stands, so it
    // must be brought up to date here.
    jpegInfo_ = frameInfo_;
  }
  InvalidateThumbnail();
}

bool TLocalDirectXCamera::GetImage(TPicture& picture) {
  TLockGuard guard(GetLock());
  if (picture_.Empty()) return false;
  picture.Assign(picture_);
  return true;
}

bool TLocalDirectXCamera::GetFrameRect(TRect& rect) {
  TLockGuard guard(GetLock());
  if (picture_.Empty()) return false;
  rect = {0, 0, picture_.Width(), picture_.Height()};
  return true;
}

// True does not mean that there is data: before the first picture both numbers are 0, and after
// ResetFrame they are equal with an empty JPEG.
bool TLocalDirectXCamera::HasJpegFrame() {
  TLockGuard guard(GetLock());
  return jpegGeneration_ == frameGeneration_;
}

void TLocalDirectXCamera::CompressPicture(const TPicture& picture, TStream& jpeg) {
  vistrel::EncodeJpeg(picture, jpeg, kDefaultJpegQuality);
}

void TLocalDirectXCamera::EncodeJpeg() {
  TPicture copy;
  TCameraFrameInfo info;
  uint64_t generation;
  {
    // Picture, info and generation are taken under one lock, so the finished JPEG can be stored
    // with the info of exactly the picture it shows.
    TLockGuard guard(GetLock());
    generation = frameGeneration_;
    info = frameInfo_;
    if (picture_.Empty()) {
      jpeg_.Reset();
      jpegGeneration_ = generation;
      jpegInfo_ = info;
      return;
    }
    copy.Assign(picture_);
  }
  // Compressed outside the lock, on a private copy.
  TGlobalMemoryStream compressed;
  CompressPicture(copy, compressed);
  // The JPEG may have moved on during compression: a thread that took generation 5 drops its
  // result when 6 is stored, and also when another caller has already stored 5.
  TLockGuard guard(GetLock());
  // A JPEG of an older picture never replaces one of a newer picture.
  if (generation <= jpegGeneration_) return;
  jpeg_.Reset();
  jpeg_.WriteBuffer(compressed.Memory(), compressed.Size());
  jpegGeneration_ = generation;
  jpegInfo_ = info;
}

bool TLocalDirectXCamera::GetFrame(TStream& stream, TCameraFrameInfo& info) {
  // Declared outside the try block so that the error text can report it; 0 there can mean that the
  // failure came before the JPEG was reached.
  int64_t size = 0;
  try {
    bool encode;
    {
      TLockGuard guard(GetLock());
      encode = jpegGeneration_ != frameGeneration_ && !picture_.Empty();
    }
    if (encode) EncodeJpeg();
    // A newer picture may have arrived since the encoding. The JPEG returned is then one picture
    // behind or more, but jpegInfo_ still describes it, because both are changed under the same
    // lock.
    TLockGuard guard(GetLock());
    size = jpeg_.Size();
    stream.SetSize(0);
    stream.SetPosition(0);
    stream.WriteBuffer(jpeg_.Memory(), size);
    info = jpegInfo_;
    return size > 0;
  } catch (const std::exception& e) {
    throw Exception("InternalGetFrameDxCamera (data size - " + std::to_string(size) + "): " + e.what());
  }
}

bool TLocalDirectXCamera::SupportsRequest(int32_t code) { return code == 2 || code == 3 || code == 4; }

void TLocalDirectXCamera::GetFormats(std::vector<std::string>& list, int32_t& current) {
  if (formatsCallback_) formatsCallback_(list, current);
}

// The handler is called without the camera lock held here, after the base class has processed the
// format.
void TLocalDirectXCamera::SetFormat(const std::string& format) {
  TCommonCamera::SetFormat(format);
  if (formatCallback_) formatCallback_(format);
}

// Settings part after the base part:
//   i32 + bytes  device name (kept when the count is 0 or less)
//   i32          kept flag: written 0 or 1, read as value > 0
//   4 × i32      zero
void TLocalDirectXCamera::SaveToStream(TStream& stream) {
  TCommonCamera::SaveToStream(stream);
  std::string name;
  bool kept;
  {
    // Copied first and written after the lock is released, so a slow stream does not block the
    // capture thread.
    TLockGuard guard(GetLock());
    name = deviceName_;
    kept = kept_;
  }
  WriteStr(stream, name);
  WriteInt32(stream, kept ? 1 : 0);
  WriteReservedInts(stream);
}

void TLocalDirectXCamera::LoadFromStream(TStream& stream) {
  TCommonCamera::LoadFromStream(stream);
  // The local fields are all read before any is assigned; if one of these reads throws, the device
  // name and the kept flag stay as they were.
  const std::string name = ReadStr(stream);
  const bool kept = ReadInt32(stream) > 0;
  ReadReservedInts(stream);
  TLockGuard guard(GetLock());
  if (!name.empty()) deviceName_ = name;
  kept_ = kept;
}

// ---- TLocalDXMultiChannelCamera ----------------------------------------------------

TLocalDXMultiChannelCamera::TLocalDXMultiChannelCamera(TLocalDirectXCamera* mainCamera, const Clock& clock)
    : TCommonCamera(clock), mainCamera_(mainCamera) {
  (void)kRegistered;
}

void TLocalDXMultiChannelCamera::ResetFrame() { InvalidateThumbnail(); }

// There is nothing to fetch, so this just drops the thumbnail and reports that no picture was
// loaded.
bool TLocalDXMultiChannelCamera::ReloadImage() {
  ResetFrame();
  return false;
}

bool TLocalDXMultiChannelCamera::SupportsRequest(int32_t code) { return code == 2 || code == 3 || code == 4; }

int32_t TLocalDXMultiChannelCamera::GetChannel() {
  TLockGuard guard(GetLock());
  return channel_;
}

void TLocalDXMultiChannelCamera::SetChannel(int32_t channel) {
  TLockGuard guard(GetLock());
  channel_ = channel;
}

// Settings part after the base part: i32 channel number, 4 × i32 zero.
void TLocalDXMultiChannelCamera::SaveToStream(TStream& stream) {
  TCommonCamera::SaveToStream(stream);
  WriteInt32(stream, GetChannel());
  WriteReservedInts(stream);
}

// The channel is set after the reserved values are consumed, so a read that throws leaves the old
// channel in place.
void TLocalDXMultiChannelCamera::LoadFromStream(TStream& stream) {
  TCommonCamera::LoadFromStream(stream);
  const int32_t channel = ReadInt32(stream);
  ReadReservedInts(stream);
  SetChannel(channel);
}

}  // namespace vistrel

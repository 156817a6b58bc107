/*
 * Presents the cameras of another installation as local ones. A source asks the far side for its
 * camera list and thumbnails on a timer and for a frame whenever a camera is read, and keeps its
 * local cameras in step with the last list. Requests leave through the SendRequest of the console
 * source or the relay source; replies come back through HandleVideoPacket, which stores them in
 * the source or in the camera concerned, so readers get what has arrived and do not wait. Sending
 * and receiving also run an answer clock under remoteLock_: when replies are overdue, a message to
 * the source's own window drops the connection.
 */
#include "core/server/RemoteVideoSource.h"

#include <algorithm>
#include <mutex>

#include "core/base/DateUtils.h"
#include "core/base/Scrambler.h"
#include "core/base/StreamEncoding.h"
#include "core/base/StreamParts.h"
#include "core/base/VRavUvefig.h"
#include "core/base/VtsLangResource.h"
#include "core/platform/Errors.h"
#include "core/server/RwcServer.h"

namespace vistrel {

namespace {

constexpr int32_t kStopDelayMs = 10000;
// Loading and saving of both kinds pass this same count, so that whatever follows a source in the
// stream is found at the right place.
constexpr int kKindReserved = 4;
// Posted to the source's own window: drop the connection when the answers are overdue.
constexpr uint32_t WM_REMOTE_ANSWERCHECK = WM_USER + 1;

// A camera of this installation that the far one shows as one of its remote cameras
// (its uix there is a transient one, its full id names us). Showing it here again
// would make two installations that show each other's cameras mirror their own
// mirrors, one layer more with every camera list.
bool MirrorsOwnCamera(const TCameraStatusRec& record) {
  // The "/" ends the id, so with our id "A1" the far id "A1/7" is ours and "A12/7" is not; rfind
  // from position 0 accepts a match at the start only. The cast makes a negative uix count as
  // transient: -1 becomes 4294967295.
  return static_cast<uint32_t>(record.Uix) > TVRavUvefig::kMaxPersistentCameraUix &&
         record.FullId.rfind(GetInstallationId() + "/", 0) == 0;
}

}  // namespace

// ---- The camera ---------------------------------------------------------------------------

TRemoteCamera::TRemoteCamera(TRemoteVideoSource* source, const Clock& clock) : TCommonCamera(clock), source_(source) {}

int32_t TRemoteCamera::GetRemoteUix() {
  TLockGuard guard(GetLock());
  return remoteUix_;
}

void TRemoteCamera::SetRemoteUix(int32_t uix) {
  TLockGuard guard(GetLock());
  remoteUix_ = uix;
}

// Compares before overwriting and stores the record whole even when the result is false. The
// result covers the name and the four compared fields only; the caller uses it to decide whether
// to announce a state change.
bool TRemoteCamera::TakeRecord(const std::string& name, const TCameraStatusRec& record) {
  bool changed, idChanged;
  {
    TLockGuard guard(GetLock());
    changed = name_ != name || record_.PollInterval != record.PollInterval || record_.Recording != record.Recording ||
              record_.IsDetecting != record.IsDetecting || record_.Active != record.Active;
    idChanged = record_.FullId != record.FullId;
    record_ = record;
    name_ = name;
  }
  // Told outside the camera's lock (the alarm's lock comes first).
  if (idChanged) GetAlarm().SetCameraName(GetFullId());
  return changed;
}

TCameraStatusRec TRemoteCamera::GetRemoteRecord() {
  TLockGuard guard(GetLock());
  return record_;
}

// Keeps the picture compressed. Clearing bitmapValid_ leaves the decoding to the next GetImage, so
// frames that are only passed on through GetFrame, or replaced before anyone looks, cost no
// decoding.
void TRemoteCamera::TakeFrame(TVdsFramePacket& packet) {
  TLockGuard guard(GetLock());
  packet.TakeFrame(jpeg_);
  // An empty picture counts as no frame: GetImage and GetFrame then return false instead of
  // showing the one before it.
  hasFrame_ = jpeg_.GetSize() > 0;
  bitmapValid_ = false;
  frameInfo_.Clear();
  frameInfo_.FrameTime = packet.FrameTime;
  frameInfo_.DataSize = static_cast<int32_t>(jpeg_.GetSize());
  frameInfo_.Width = packet.Width;
  frameInfo_.Height = packet.Height;
  frameInfo_.Format = 1;
  frameInfo_.Recording = packet.Recording;
  frameInfo_.DetectorOn = packet.DetectorOn;
  frameInfo_.HasPtz = packet.HasPtz;
}

bool TRemoteCamera::GetRemoteActive() {
  TLockGuard guard(GetLock());
  return record_.Active;
}

int32_t TRemoteCamera::GetRemoteInterval() {
  TLockGuard guard(GetLock());
  return record_.PollInterval;
}

std::string TRemoteCamera::GetName() {
  TLockGuard guard(GetLock());
  return name_;
}

// The camera's lock is let go before the source is asked, so it is not held while remoteLock_ is
// taken. An inactive camera returns false with the info cleared and the stream untouched.
bool TRemoteCamera::GetThumbnail(TStream& stream, TCameraFrameInfo& info) {
  info.Clear();
  int32_t uix;
  {
    TLockGuard guard(GetLock());
    if (!record_.Active) return false;
    uix = remoteUix_;
  }
  // Collected in memory first, so a failed lookup writes nothing to the caller's stream.
  TMemoryStream image;
  if (!source_->GetRemoteThumbnail(uix, image, info)) return false;
  if (image.GetSize() > 0) WriteBuf(stream, image.Memory(), image.GetSize());
  return true;
}

// Asks for a new frame but does not wait for it: the picture returned is the last one that
// arrived, and false until there is one. The request goes out before the lock is taken, because
// RequestFrame locks the camera itself and may start a connection.
bool TRemoteCamera::GetImage(TPicture& picture) {
  source_->RequestFrame(*this);
  TLockGuard guard(GetLock());
  if (!hasFrame_) return false;
  // One decode serves repeated calls until TakeFrame brings the next frame. A decode that leaves
  // the bitmap empty is not repeated either; one that throws leaves the flag unset, so the next
  // call tries again.
  if (!bitmapValid_) {
    source_->DecodeJpeg(jpeg_, bitmap_);
    bitmapValid_ = true;
  }
  if (bitmap_.Empty()) return false;
  picture = bitmap_;
  return true;
}

// Works like GetImage but hands out the JPEG as received. The stream is emptied before the check,
// so on false the caller does not find an older picture in it.
bool TRemoteCamera::GetFrame(TStream& stream, TCameraFrameInfo& info) {
  source_->RequestFrame(*this);
  TLockGuard guard(GetLock());
  stream.SetSize(0);
  stream.SetPosition(0);
  if (!hasFrame_) {
    info.Clear();
    return false;
  }
  WriteBuf(stream, jpeg_.Memory(), jpeg_.GetSize());
  info = frameInfo_;
  return true;
}

// The moment of the call; the time the far side gave the frame is in the info filled by GetFrame.
TDateTime TRemoteCamera::GetFrameTime() { return Now(); }

bool TRemoteCamera::IsRecording() {
  TLockGuard guard(GetLock());
  return record_.Recording;
}

bool TRemoteCamera::IsDetecting() {
  TLockGuard guard(GetLock());
  return record_.IsDetecting;
}

bool TRemoteCamera::IsDetectorActive() { return IsDetecting(); }

std::string TRemoteCamera::GetFullId() {
  TLockGuard guard(GetLock());
  return record_.FullId;
}

std::string TRemoteCamera::GetTitle() { return source_->GetName() + "/" + GetName(); }

// Recording on motion shows as such only while the detector runs. Recording and RecordOnMotion set
// with IsDetecting off gives csiIdle, while Recording alone gives csiRecordingContinuously.
uint8_t TRemoteCamera::GetStatus() {
  TLockGuard guard(GetLock());
  if (record_.IsDetecting) {
    if (!record_.Recording) return csiDetectingNotRecording;
    return record_.RecordOnMotion ? csiRecordingOnMotion : csiDetectingRecordingContinuously;
  }
  return record_.Recording && !record_.RecordOnMotion ? csiRecordingContinuously : csiIdle;
}

// ---- The source ---------------------------------------------------------------------------

// What the source's window shares with it: a message left for a source that is gone
// finds no source and does nothing.
struct TRemoteVideoSource::TWindowLink {
  std::mutex mutex;
  // Read and cleared under the mutex; null once the source's destructor has begun its work.
  TRemoteVideoSource* source = nullptr;
};

TRemoteVideoSource::TRemoteVideoSource(TVideoSourceManager* manager, const Clock& clock)
    : TVideoListSource(manager, clock), clock_(clock), link_(std::make_shared<TWindowLink>()) {
  link_->source = this;
  // Captures the link rather than this, since the handler must be able to find out that the source
  // has gone without touching it.
  window_ = std::make_unique<MessageTarget>([link = link_](TMessage& m) -> intptr_t {
    if (m.msg != WM_REMOTE_ANSWERCHECK) return 0;
    std::shared_ptr<TVideoSource> held;
    TRemoteVideoSource* source;
    {
      std::lock_guard<std::mutex> guard(link->mutex);
      source = link->source;
      // Done under the mutex, which the destructor needs to clear the pointer, so the object still
      // exists during this call. If its last owner has already let go, the lock yields null;
      // otherwise held keeps the source alive through DropWhenOverdue.
      if (source != nullptr) held = source->weak_from_this().lock();
    }
    if (held) source->DropWhenOverdue();
    return 0;
  });
}

// The link is cleared before the window goes, so a handler that runs in between finds no source.
TRemoteVideoSource::~TRemoteVideoSource() {
  {
    std::lock_guard<std::mutex> guard(link_->mutex);
    link_->source = nullptr;
  }
  window_.reset();
}

// Both periods start again at the connect, so the timer does not repeat at once the list request
// that the connect itself sends.
void TRemoteVideoSource::ResetRequestTimes() {
  const int64_t now = clock_.NowMs();
  TLockGuard guard(remoteLock_);
  lastListRequest_ = now;
  lastThumbsRequest_ = now;
}

void TRemoteVideoSource::NotifyManager() {
  if (TVideoSourceManager* manager = GetManager()) manager->SourceChanged(this, vseChanged);
}

void TRemoteVideoSource::Watchdog() {
  TVideoListSource::Watchdog();
  // While disconnected, SendRequest sends nothing and only starts a connection, so this call is
  // the reconnect attempt. It stops once Stop has cleared keepConnected_.
  if (GetKeepConnected() && !IsConnected()) SendRequest(SCMD_VDS_GETCAMERALIST, nullptr);
}

// The due times are stamped under the lock and the requests sent after it, because SendRequest
// takes remoteLock_ again. A period that ends while disconnected is stamped too and sends nothing.
// Exceptions are logged and go no further than the timer.
void TRemoteVideoSource::DoTimer() {
  try {
    CheckAnswers();
    const int64_t now = clock_.NowMs();
    bool list = false, thumbs = false;
    {
      TLockGuard guard(remoteLock_);
      if (now - lastListRequest_ >= kRemoteCameraListPeriodMs) {
        list = true;
        lastListRequest_ = now;
      }
      if (now - lastThumbsRequest_ >= kRemoteThumbsPeriodMs) {
        thumbs = true;
        lastThumbsRequest_ = now;
      }
    }
    if (list && IsConnected()) SendRequest(SCMD_VDS_GETCAMERALIST, nullptr);
    if (thumbs && IsConnected()) SendRequest(SCMD_VDS_GETTHUMBS, std::make_unique<TVdsPacket>());
  } catch (const std::exception& e) {
    LogMsg(std::string("DoTimer: ") + e.what(), nullptr, claiWarning);
  }
}

// Codes 16 and 17 are left to the base class; the others go to the far installation and are lost
// when there is no connection. The list request that follows brings back the state the action led
// to.
void TRemoteVideoSource::CameraAction(TCommonCamera* camera, int32_t code) {
  if (code == 16 || code == 17) {
    TVideoListSource::CameraAction(camera, code);
    return;
  }
  auto* remote = dynamic_cast<TRemoteCamera*>(camera);
  if (remote == nullptr || !IsConnected()) return;
  auto packet = std::make_unique<TVdsCameraPacket>(remote->GetName(), remote->GetRemoteUix());
  packet->ActionCode = code;
  SendRequest(SCMD_VDS_CAMERAACTION, std::move(packet));
  SendRequest(SCMD_VDS_GETCAMERALIST, nullptr);
}

// Also cancels a restart left waiting by an earlier Stop, so PeriodicCheck does not start the
// source a second time.
void TRemoteVideoSource::Start() {
  TVideoListSource::Start();
  TLockGuard guard(remoteLock_);
  keepConnected_ = true;
  restartAt_ = 0;
}

// Only vsmRestart leaves a restart behind and lets Watchdog go on reconnecting. Stopped at clock
// 1000 with a delay of 5000, the source is due at 6000.
void TRemoteVideoSource::Stop(bool detach, int32_t mode, int32_t delayMs) {
  TVideoListSource::Stop(detach, mode, delayMs);
  TLockGuard guard(remoteLock_);
  keepConnected_ = mode == vsmRestart;
  // Zero means that no restart is waiting, so a due time that works out as 0 or less is raised to
  // 1.
  restartAt_ = mode == vsmRestart ? std::max<int64_t>(clock_.NowMs() + delayMs, 1) : 0;
}

// A due restart is used up before anything else happens: if the source is active again or
// terminating by then, it is given up rather than put off. Start is called without the lock
// because it takes remoteLock_ itself.
void TRemoteVideoSource::PeriodicCheck() {
  {
    TLockGuard guard(remoteLock_);
    if (restartAt_ == 0 || clock_.NowMs() < restartAt_) return;
    restartAt_ = 0;
  }
  if (IsActive() || IsTerminating()) return;
  LogMsg(GetVtsLangText(VTSLANG_VS_TRYINGRECONNECTCAMERA) + " \"" + GetName() + "\"...", nullptr, claiMessage);
  Start();
}

bool TRemoteVideoSource::GetKeepConnected() {
  TLockGuard guard(remoteLock_);
  return keepConnected_;
}

bool TRemoteVideoSource::IsCameraActive(int32_t uix) {
  auto* camera = dynamic_cast<TRemoteCamera*>(FindCameraByUix(uix));
  return camera != nullptr && camera->GetRemoteActive();
}

int32_t TRemoteVideoSource::GetCameraInterval(int32_t uix) {
  auto* camera = dynamic_cast<TRemoteCamera*>(FindCameraByUix(uix));
  return camera != nullptr ? camera->GetRemoteInterval() : 0;
}

// Takes the local uix and puts the far one into the packet, as the far side does not know ours.
// Without a connection the call only starts one; the options are neither sent nor kept for later.
void TRemoteVideoSource::SetCameraOptions(int32_t uix, const TCameraSettingsRec& record) {
  auto* camera = dynamic_cast<TRemoteCamera*>(FindCameraByUix(uix));
  if (camera == nullptr) return;
  TCameraStatusRec target;
  target.Valid = true;
  target.Uix = camera->GetRemoteUix();
  auto packet = std::make_unique<TVdsCameraOptsPacket>();
  {
    TLockGuard guard(remoteLock_);
    packet->SetCameraRecord(target.ToBytes());
    packet->SetOptions(record.ToBytes());
  }
  SendRequest(SCMD_VDS_SETCAMERAOPTS, std::move(packet));
}

// The base class fills the record first; what the far installation last reported then replaces its
// values, so the order matters.
void TRemoteVideoSource::GetCameraOptions(int32_t uix, TCameraStatusRec& record) {
  TVideoListSource::GetCameraOptions(uix, record);
  auto* camera = dynamic_cast<TRemoteCamera*>(FindCameraByUix(uix));
  if (camera == nullptr) return;
  const TCameraStatusRec remote = camera->GetRemoteRecord();
  record.ZoneMask = remote.ZoneMask;
  record.RecordOnMotion = remote.RecordOnMotion;
  record.EntryExitDelay = remote.EntryExitDelay;
  record.Title = camera->GetTitle();
}

// Looks by the far installation's uix, which is a different number from GetUix, the one
// FindCameraByUix takes. Null when no camera here stands for it.
TRemoteCamera* TRemoteVideoSource::FindRemoteCamera(int32_t remoteUix) {
  return dynamic_cast<TRemoteCamera*>(FirstThatCamera([remoteUix](TCommonCamera* c) {
    auto* remote = dynamic_cast<TRemoteCamera*>(c);
    return remote != nullptr && remote->GetRemoteUix() == remoteUix;
  }));
}

// Whatever arrives proves that the far side is alive, so a packet of any type ends the current
// wait, even one that answers another request or cannot be read.
void TRemoteVideoSource::HandleVideoPacket(TVrmPacket* packet, int32_t type) {
  {
    TLockGuard guard(remoteLock_);
    lastAnswer_ = clock_.NowMs();
    waitingSince_ = 0;
  }
  switch (type) {
    case SCMD_VDS_CAMERALIST: {
      // A reply that could not be read says nothing about the cameras.
      auto* list = dynamic_cast<TVdsPacketCameraList*>(packet);
      if (list == nullptr) break;
      // Filtered into a new list that is swapped in whole and not changed afterwards, so
      // SynchroniseCameras can go on reading the one it holds while a newer list arrives.
      auto shown = std::make_shared<TVdsPacketCameraList>();
      for (int i = 0; i < list->Count(); ++i) {
        TCameraStatusBytes bytes;
        list->GetRecord(i, bytes);
        if (!MirrorsOwnCamera(TCameraStatusRec::Read(bytes.data()))) shown->Add(list->GetName(i), bytes);
      }
      {
        TLockGuard guard(remoteLock_);
        list_ = std::move(shown);
      }
      SynchroniseCameras();
      break;
    }
    case SCMD_VDS_FRAME: {
      auto* frame = dynamic_cast<TVdsFramePacket*>(packet);
      if (frame == nullptr) break;
      TRemoteCamera* camera = FindRemoteCamera(frame->CameraUix);
      if (camera == nullptr) break;
      camera->TakeFrame(*frame);
      FrameTimeEvent(camera, 0, Now());
      break;
    }
    // The payload is not looked at; the packet only causes the camera list to be fetched again.
    case 293:
      SendRequest(SCMD_VDS_GETCAMERALIST, nullptr);
      break;
    case SCMD_VDS_ALARM:
      HandleAlarm(packet);
      break;
    case SCMD_VDS_GETTHUMBS: {
      auto* thumbs = dynamic_cast<TVdsPacketThumbs*>(packet);
      if (thumbs == nullptr) break;
      {
        TLockGuard guard(remoteLock_);
        // Copies the thumbnails by writing them out and reading them back, as the packet keeps its
        // own. The rewind is needed because writing leaves the position at the end. The lock
        // covers clearing and refilling, so GetRemoteThumbnail does not meet a half-filled list.
        TMemoryStream s;
        thumbs->List().WriteToStream(s);
        s.SetPosition(0);
        thumbs_.Clear();
        thumbs_.ReadFromStream(s);
      }
      FrameTimeEvent(nullptr, 0, Now());
      break;
    }
    default:
      break;
  }
}

// The alarm code carries the camera's far uix. If far camera 3 is shown here as 120, the entry
// arrives with code 3 and is handed on with 120. Codes of 0 or less and cameras not shown here are
// ignored. The entry is copied, so the packet's own stays as it came.
void TRemoteVideoSource::HandleAlarm(TVrmPacket* packet) {
  auto* alarmPacket = dynamic_cast<TVdsAlarmPacket*>(packet);
  TAlarmLogInfo* entry = alarmPacket != nullptr ? alarmPacket->GetAlarm() : nullptr;
  if (entry == nullptr || entry->GetAlarmCode() <= 0) return;
  TRemoteCamera* camera = FindRemoteCamera(entry->GetAlarmCode());
  if (camera == nullptr) return;
  TAlarmLogInfoFrameSequence sequence;
  sequence.Assign(*entry);
  sequence.SetCameraName(GetName() + "/" + camera->GetName());
  // Handed on as an alarm of the local camera: the local uix, not the far one.
  sequence.SetAlarmCode(camera->GetUix());
  camera->GetAlarm().TakeSequence(sequence);
}

// Brings the cameras in line with the last list in three steps. With cameras 1 and 2 here and 2
// and 3 listed, 1 is noted as gone, 2 is updated, 3 is created, and only then is 1 removed.
void TRemoteVideoSource::SynchroniseCameras() {
  // A list handled after the connection ended would bring back the cameras that ClientDisconnected
  // has removed.
  if (!IsConnected()) return;
  std::shared_ptr<const TVdsPacketCameraList> listed;
  {
    TLockGuard guard(remoteLock_);
    listed = list_;
  }
  if (!listed) return;
  const TVdsPacketCameraList& list = *listed;
  // Collected here and removed at the end, so that the camera list does not change while
  // ForEachCamera walks it.
  std::vector<TCommonCamera*> gone;
  ForEachCamera([&](TCommonCamera* c) {
    auto* remote = dynamic_cast<TRemoteCamera*>(c);
    TCameraStatusBytes record;
    if (remote == nullptr || !list.FindByIndex(remote->GetRemoteUix(), record)) gone.push_back(c);
  });
  for (int i = 0; i < list.Count(); ++i) {
    TCameraStatusBytes bytes;
    list.GetRecord(i, bytes);
    const TCameraStatusRec record = TCameraStatusRec::Read(bytes.data());
    TRemoteCamera* camera = FindRemoteCamera(record.Uix);
    if (camera != nullptr && std::find(gone.begin(), gone.end(), camera) == gone.end()) {
      if (camera->TakeRecord(list.GetName(i), record)) camera->NotifyStateChanged();
      continue;
    }
    std::unique_ptr<TCommonCamera> created = CreateListCamera();
    auto* remote = dynamic_cast<TRemoteCamera*>(created.get());
    if (remote == nullptr) continue;
    // The far uix and the record are set before AddCamera, so nobody meets a camera without its
    // name or state. TakeRecord's result does not matter for a new camera.
    remote->SetRemoteUix(record.Uix);
    remote->TakeRecord(list.GetName(i), record);
    AddCamera(std::move(created), false);
  }
  for (TCommonCamera* camera : gone) RemoveCamera(camera);
}

// Goes from the end and reads the count afresh in each pass; the loop ends only because
// RemoveCamera shortens the list.
void TRemoteVideoSource::RemoveAllCameras() {
  while (GetCameraCount() > 0) RemoveCamera(GetCamera(GetCameraCount() - 1));
}

// Runs on each GetImage and GetFrame, so the local readers set the pace of the requests. The reply
// comes back as a frame packet and reaches the camera through TakeFrame.
void TRemoteVideoSource::RequestFrame(TRemoteCamera& camera) {
  const int32_t uix = camera.GetRemoteUix();
  auto packet = std::make_unique<TVdsGetFramePacket>(std::to_string(uix), uix);
  packet->RequestedQuality = GetRequestQuality();
  packet->SetCreationTime(Now());
  SendRequest(SCMD_VDS_GETFRAME, std::move(packet));
}

bool TRemoteVideoSource::GetRemoteThumbnail(int32_t remoteUix, TStream& stream, TCameraFrameInfo& info) {
  TLockGuard guard(remoteLock_);
  return thumbs_.GetByCamera(remoteUix, stream, info);
}

// One decoder serves the cameras of this source, so decodes take turns. It has a lock of its own,
// which keeps a slow decode from holding up replies under remoteLock_. GetImage calls this with
// the camera's lock held, so no camera lock may be waited for here.
void TRemoteVideoSource::DecodeJpeg(TMemoryStream& jpeg, TPicture& picture) {
  TLockGuard guard(decoderLock_);
  decoder_.Decode(jpeg.Memory(), static_cast<size_t>(jpeg.GetSize()), picture);
}

void TRemoteVideoSource::SetAnswerLimit(int32_t ms) {
  TLockGuard guard(remoteLock_);
  answerLimitMs_ = ms;
}

// Must run before the first request on the new connection; called later, it would wipe out the
// wait that this request had started.
void TRemoteVideoSource::ClientConnected() {
  NotifyManager();
  ResetRequestTimes();
  TLockGuard guard(remoteLock_);
  // The answer clock starts now: what went out before belonged to no connection.
  lastRequest_ = 0;
  waitingSince_ = 0;
  lastAnswer_ = clock_.NowMs();
}

// A lost connection takes its cameras away until the next list. While terminating, the cameras and
// the manager are left alone, as the source is being taken apart.
void TRemoteVideoSource::ClientDisconnected() {
  {
    TLockGuard guard(remoteLock_);
    waitingSince_ = 0;
  }
  if (IsTerminating()) return;
  RemoveAllCameras();
  NotifyManager();
}

// Looks for overdue answers before each request too, so a silent connection is noticed by the
// traffic itself and not only by the timer.
void TRemoteVideoSource::RequestSending() {
  {
    TLockGuard guard(remoteLock_);
    if (lastRequest_ == 0) lastRequest_ = clock_.NowMs();
  }
  CheckAnswers();
}

// The wait counts from the first request since the last answer. With requests at 1000, 3000 and
// 5000 and no reply it stays at 1000; if each request moved it, steady polling would put off the
// limit for ever.
void TRemoteVideoSource::RequestSent() {
  const int64_t now = clock_.NowMs();
  TLockGuard guard(remoteLock_);
  lastRequest_ = now;
  if (waitingSince_ == 0) waitingSince_ = now;
}

// Only posts the decision. This runs inside SendRequest, just before the client is used, so the
// connection is not dropped on the spot. dropPosted_ keeps a single message under way. With a
// limit of 5000, a wait of 5000 ms passes and 5001 does not.
void TRemoteVideoSource::CheckAnswers() {
  if (!IsConnected()) return;
  {
    TLockGuard guard(remoteLock_);
    if (dropPosted_ || waitingSince_ == 0 || clock_.NowMs() - waitingSince_ <= answerLimitMs_) return;
    dropPosted_ = true;
  }
  PostMessage(window_->Handle(), WM_REMOTE_ANSWERCHECK);
}

// Measures again, since an answer may have come between the posting and this call. The flag is
// cleared first so that a later check can post anew. The disconnect happens outside remoteLock_,
// which ClientDisconnected takes.
void TRemoteVideoSource::DropWhenOverdue() {
  int64_t waited;
  int32_t limit;
  {
    TLockGuard guard(remoteLock_);
    dropPosted_ = false;
    waited = waitingSince_ == 0 ? 0 : clock_.NowMs() - waitingSince_;
    limit = answerLimitMs_;
  }
  if (waited <= limit || !IsConnected()) return;
  LogMsg(GetName() + ": no answer for " + std::to_string(waited) + " ms, disconnecting", nullptr, claiWarning);
  if (TBaseProtocolClient* client = GetClient()) client->Disconnect();
}

TRemoteVideoSource::TConnection TRemoteVideoSource::GetConnection() {
  TLockGuard guard(GetLock());
  return connection_;
}

// Whether the source was active is read before Stop changes it, and decides whether it is started
// again. ApplyConnection reads the stored settings, so it has to follow the assignment.
void TRemoteVideoSource::SetConnection(const std::string& host, const std::string& user, int32_t port,
                                       const std::string& password) {
  const bool wasActive = IsActive();
  Stop(false, 0, kStopDelayMs);
  {
    TLockGuard guard(GetLock());
    connection_ = TConnection{host, user, password, port};
  }
  // A connection to the old server must not carry on under the new settings.
  if (TBaseProtocolClient* client = GetClient(); client && client->IsConnected()) client->Disconnect();
  ApplyConnection();
  if (wasActive) Start();
}

// Reads into a local first, so a stream that fails half-way leaves the old settings in place and
// the lock is not held while reading. The field order must match WriteConnection, with user and
// password scrambled and the host plain.
void TRemoteVideoSource::ReadConnection(TStream& stream) {
  TConnection c;
  c.Host = ReadStr(stream);
  c.User = UnscrambleFromHex(ReadStr(stream));
  c.Password = UnscrambleFromHex(ReadStr(stream));
  c.Port = ReadInt32(stream);
  TLockGuard guard(GetLock());
  connection_ = c;
}

void TRemoteVideoSource::WriteConnection(TStream& stream) {
  const TConnection c = GetConnection();
  WriteStr(stream, c.Host);
  WriteStr(stream, ScrambleToHex(c.User));
  WriteStr(stream, ScrambleToHex(c.Password));
  WriteInt32(stream, c.Port);
}

// ---- Kind 6 -------------------------------------------------------------------------------

TRwcVideoSource::TRwcVideoSource(TVideoSourceManager* manager, const Clock& clock)
    : TRemoteVideoSource(manager, clock) {
  // Built without an address or login; ApplyConnection supplies them. The handlers hold a bare
  // this, so the client must be shut down before the source is gone.
  client_ = std::make_unique<TRwcClient>(nullptr, false, "", "");
  client_->SetOnConnect([this](TBaseProtocolClient&) {
    // Comes first because it resets the answer clock that the request below then starts.
    ClientConnected();
    SendRequest(SCMD_VDS_GETCAMERALIST, nullptr);
  });
  client_->SetOnDisconnect([this](TBaseProtocolClient&) { ClientDisconnected(); });
  client_->SetOnLog(
      [this](TCommonCamera*, const std::string& text, TCameraLogAdvancedInfo kind) { LogMsg(text, nullptr, kind); });
  client_->SetOnVideoPacket([this](TRwcClient&, TVrmPacket* payload, int32_t type) {
    if (!IsTerminating()) HandleVideoPacket(payload, type);
  });
  client_->SetOnLogInfo([this](TRwcClient&, TVrmPacketLogInfo& packet) {
    if (TBaseLogInfo* entry = packet.GetEntry()) LogMsg(entry->GetDisplayText(), nullptr, entry->GetKind());
  });
}

// Terminating is set first, so that packets and the disconnect arriving during Shutdown are
// ignored. This has to happen in this destructor: the handlers reach virtual methods of this
// class, which no longer exist in the base destructor.
TRwcVideoSource::~TRwcVideoSource() {
  SetTerminating();
  client_->Shutdown();
  client_.reset();
}

// The source belongs to a shared_ptr from the start, which weak_from_this in the window's handler
// depends on. If loading throws, the half-read source is released.
std::shared_ptr<TRwcVideoSource> TRwcVideoSource::CreateFromStream(TVideoSourceManager* manager, TStream& stream,
                                                                   const Clock& clock) {
  auto source = std::make_shared<TRwcVideoSource>(manager, clock);
  source->LoadFromStream(stream);
  return source;
}

void TRwcVideoSource::SendRequest(int32_t type, std::unique_ptr<TVrmPacket> packet) {
  RequestSending();
  if (!client_->IsConnected()) {
    // Nothing can go before the connection is up; the connect asks for the list.
    client_->Connect();
    return;
  }
  client_->SendVideoPacket(type, std::move(packet));
  // Reached only when something really went out; a request that merely started a connection must
  // not begin a wait for an answer.
  RequestSent();
}

void TRwcVideoSource::ApplyConnection() {
  const TConnection c = GetConnection();
  client_->SetConnection(c.Host, c.User, c.Password, static_cast<uint16_t>(c.Port));
  client_->SetLogin(c.User, c.Password);
}

std::string TRwcVideoSource::GetLogin() { return GetConnection().User; }

bool TRwcVideoSource::IsConnected() { return client_ && client_->IsConnected(); }

std::string TRwcVideoSource::GetName() {
  std::string name = GetStoredName();
  if (!name.empty()) return name;
  return "RWC - " + GetConnection().Host;
}

std::unique_ptr<TCommonCamera> TRwcVideoSource::CreateListCamera() {
  return std::make_unique<TRwcCamera>(this, GetClock());
}

// Reads in the order SaveToStream writes: base part, connection, reserved zeros. The client
// already exists by then, so the settings are passed to it at the end.
void TRwcVideoSource::LoadFromStream(TStream& stream) {
  TRemoteVideoSource::LoadFromStream(stream);
  ReadConnection(stream);
  SkipZeros(stream, kKindReserved);
  ApplyConnection();
}

void TRwcVideoSource::SaveToStream(TStream& stream) {
  TRemoteVideoSource::SaveToStream(stream);
  WriteConnection(stream);
  WriteZeros(stream, kKindReserved);
}

// ---- Kind 7 -------------------------------------------------------------------------------

TRlyVideoSource::TRlyVideoSource(TVideoSourceManager* manager, const Clock& clock)
    : TRemoteVideoSource(manager, clock) {
  // Gives the source a client even before any settings are known, as GetName and SetConsoleLogin
  // use it without a check.
  CreateClient();
}

TRlyVideoSource::~TRlyVideoSource() {
  SetTerminating();
  if (client_) client_->Shutdown();
  client_.reset();
}

std::shared_ptr<TRlyVideoSource> TRlyVideoSource::CreateFromStream(TVideoSourceManager* manager, TStream& stream,
                                                                   const Clock& clock) {
  auto source = std::make_shared<TRlyVideoSource>(manager, clock);
  source->LoadFromStream(stream);
  return source;
}

// Replaces the client, which also ends a running connection. Account and server name are given to
// the client when it is built, so changing them takes a new one; address and console login can be
// set on the existing one.
void TRlyVideoSource::CreateClient() {
  if (client_) {
    client_->Shutdown();
    client_.reset();
  }
  // Copied under the lock, which is released before GetConnection takes it again and before the
  // client is built.
  std::string account, server, login, consolePassword;
  {
    TLockGuard guard(GetLock());
    account = accountCode_;
    server = serverName_;
    login = consoleLogin_;
    consolePassword = consolePassword_;
  }
  auto client = std::make_unique<TRlyClient>(nullptr, false, server, account);
  const TConnection c = GetConnection();
  client->SetConnection(c.Host, c.User, c.Password, static_cast<uint16_t>(c.Port));
  client->SetConsoleLogin(login, consolePassword);
  client->SetOnConnect([this](TBaseProtocolClient&) { OnConnect(); });
  client->SetOnDisconnect([this](TBaseProtocolClient&) { ClientDisconnected(); });
  client->SetOnLog(
      [this](TCommonCamera*, const std::string& text, TCameraLogAdvancedInfo kind) { LogMsg(text, nullptr, kind); });
  client->SetOnTransport([this](TRlyClient&, int32_t type, const std::string&, TRwcPacket& envelope) {
    return OnTransport(type, envelope);
  });
  // Stored last, so client_ does not point to a client that still lacks its settings or handlers.
  client_ = std::move(client);
}

// The relay needs a login of its own after the connection. If that fails, the connection stays up
// but no list is asked for, and SendRequest drops what comes until a login succeeds.
void TRlyVideoSource::OnConnect() {
  ClientConnected();
  if (!client_->EnsureLogin()) return;
  LogMsg(GetName() + " successfuly logged in RLY server", nullptr, claiMessage);
  SendRequest(SCMD_VDS_GETCAMERALIST, nullptr);
}

// False means the envelope was not taken here: it is no video packet, or the source is
// terminating. An error while handling it is logged and still returns true, as the packet was
// meant for this source.
bool TRlyVideoSource::OnTransport(int32_t type, TRwcPacket& envelope) {
  if (IsTerminating() || envelope.GetKind() != kRwcKindVideo) return false;
  try {
    HandleVideoPacket(envelope.GetInner(), type);
  } catch (const std::exception& e) {
    LogMsg(e.what(), nullptr, claiWarning);
  }
  return true;
}

void TRlyVideoSource::SendRequest(int32_t type, std::unique_ptr<TVrmPacket> packet) {
  RequestSending();
  if (!client_) return;
  if (!client_->IsConnected()) {
    client_->Connect();
    return;
  }
  // Without a relay login nothing reaches the far installation (the login is tried
  // again when the connection comes up again).
  if (!client_->IsLoggedIn()) return;
  client_->SendTransport(GetServerName(), type, std::move(packet), kRwcKindVideo);
  // Requests dropped for want of a login do not get here, so they start no wait and cannot cause a
  // disconnect for missing answers.
  RequestSent();
}

void TRlyVideoSource::ApplyConnection() {
  const TConnection c = GetConnection();
  if (client_) client_->SetConnection(c.Host, c.User, c.Password, static_cast<uint16_t>(c.Port));
}

// CreateClient runs after the lock is released because it reads the same fields under it. The new
// client is not connected here; the next SendRequest does that.
void TRlyVideoSource::SetRelay(const std::string& accountCode, const std::string& serverName) {
  {
    TLockGuard guard(GetLock());
    accountCode_ = accountCode;
    serverName_ = serverName;
  }
  CreateClient();
}

// Stored for clients built later and also handed to the present one, so its connection need not be
// given up.
void TRlyVideoSource::SetConsoleLogin(const std::string& login, const std::string& password) {
  {
    TLockGuard guard(GetLock());
    consoleLogin_ = login;
    consolePassword_ = password;
  }
  client_->SetConsoleLogin(login, password);
}

std::string TRlyVideoSource::GetServerName() {
  TLockGuard guard(GetLock());
  return serverName_;
}

bool TRlyVideoSource::IsConnected() { return client_ && client_->IsConnected(); }

std::string TRlyVideoSource::GetName() {
  std::string name = GetStoredName();
  if (!name.empty()) return name;
  return "RLY - " + client_->GetDisplayName();
}

std::unique_ptr<TCommonCamera> TRlyVideoSource::CreateListCamera() {
  return std::make_unique<TRlyCamera>(this, GetClock());
}

// The relay fields are read into locals and stored together, so a failed read does not leave them
// mixed. CreateClient then picks up these fields and the connection read above, so no
// ApplyConnection is needed.
void TRlyVideoSource::LoadFromStream(TStream& stream) {
  TRemoteVideoSource::LoadFromStream(stream);
  ReadConnection(stream);
  const std::string account = ReadStr(stream);
  const std::string server = ReadStr(stream);
  const std::string login = UnscrambleFromHex(ReadStr(stream));
  const std::string consolePassword = UnscrambleFromHex(ReadStr(stream));
  SkipZeros(stream, kKindReserved);
  {
    TLockGuard guard(GetLock());
    accountCode_ = account;
    serverName_ = server;
    consoleLogin_ = login;
    consolePassword_ = consolePassword;
  }
  CreateClient();
}

void TRlyVideoSource::SaveToStream(TStream& stream) {
  TRemoteVideoSource::SaveToStream(stream);
  WriteConnection(stream);
  // Taken only after WriteConnection, which locks for itself while it copies the connection. The
  // order of the fields below must stay that of LoadFromStream.
  TLockGuard guard(GetLock());
  WriteStr(stream, accountCode_);
  WriteStr(stream, serverName_);
  WriteStr(stream, ScrambleToHex(consoleLogin_));
  WriteStr(stream, ScrambleToHex(consolePassword_));
  WriteZeros(stream, kKindReserved);
}

// ---- Registration and descriptions --------------------------------------------------------

void RegisterRemoteVideoSourceKinds(TVideoSourceKinds& kinds, const Clock& clock) {
  // The loaders keep a pointer to the clock, so it must outlive the registered kinds and the
  // sources made through them.
  const Clock* c = &clock;
  kinds.Register(vskRemoteConsole, [c](TVideoSourceManager& m, TStream& s) -> TVideoSourcePtr {
    return TRwcVideoSource::CreateFromStream(&m, s, *c);
  });
  kinds.Register(vskRelay, [c](TVideoSourceManager& m, TStream& s) -> TVideoSourcePtr {
    return TRlyVideoSource::CreateFromStream(&m, s, *c);
  });
}

void EnsureRemoteVideoSourceKinds() {
  EnsureVideoSourceKinds();
  static std::once_flag once;
  // Repeated or simultaneous calls register once, and a caller that comes during the registration
  // waits until it is complete.
  std::call_once(once, [] { RegisterRemoteVideoSourceKinds(VideoSourceKinds()); });
}

TVideoSourcePtr CreateRemoteSourceOfDescription(TVideoSourceManager& manager,
                                                const TVdsCheckConnectionPacket& description, const Clock& clock) {
  switch (description.Kind) {
    case ckRemoteConsole: {
      auto source = std::make_shared<TRwcVideoSource>(&manager, clock);
      source->SetConnection(description.Host, description.User, description.Port, description.Password);
      return source;
    }
    case ckRelay: {
      auto source = std::make_shared<TRlyVideoSource>(&manager, clock);
      // Comes first because it builds a new client; the login and the address below then go to the
      // client that stays.
      source->SetRelay(description.AccountCode, description.ServerName);
      source->SetConsoleLogin(description.ConsoleLogin, description.ConsolePassword);
      source->SetConnection(description.Host, description.User, description.Port, description.Password);
      return source;
    }
    // Kinds that are not remote are left to the general function.
    default:
      return CreateSourceOfDescription(manager, description, clock);
  }
}

}  // namespace vistrel

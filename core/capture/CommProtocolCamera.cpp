#include "core/capture/CommProtocolCamera.h"

#include <algorithm>

#include "core/base/DateUtils.h"
#include "core/base/Scrambler.h"
#include "core/base/StreamEncoding.h"
#include "core/net/TcpPort.h"
#include "core/platform/Errors.h"
#include "core/platform/Stream.h"
#include "core/platform/Sync.h"

namespace vistrel {

namespace {

// Registered with the camera classes when the unit is linked in.
const bool kRegistered = [] {
  CameraClassManager().RegisterCameraClass(typeid(TCommProtocolCamera));
  return true;
}();

// The stop message to the source: WM_USER+1 with the parameters 1 and 2.
constexpr uint32_t kStopMessage = WM_USER + 1;

}  // namespace

// ---- TCommProtocolCamera ---------------------------------------------------------------

TCommProtocolCamera::TCommProtocolCamera(const Clock& clock) : TCommonCamera(clock) { (void)kRegistered; }

TCommProtocolCamera::~TCommProtocolCamera() = default;

std::string TCommProtocolCamera::GetName() {
  std::string name = GetStoredName();
  if (!name.empty()) return name;
  const std::string description = GetDescription();
  return description.empty() ? "Remote USB camera" : description;
}

std::string TCommProtocolCamera::GetDescription() {
  TLockGuard guard(GetLock());
  return description_;
}

void TCommProtocolCamera::SetDescription(const std::string& description) {
  TLockGuard guard(GetLock());
  description_ = description;
}

TCameraFrameInfo TCommProtocolCamera::GetFrameInfo() {
  TLockGuard guard(GetLock());
  return frameInfo_;
}

TDateTime TCommProtocolCamera::GetFrameTime() {
  TLockGuard guard(GetLock());
  return frameTime_;
}

bool TCommProtocolCamera::GetImage(TPicture& picture) {
  TLockGuard guard(GetLock());
  if (bitmap_.Empty()) return false;
  picture.Assign(bitmap_);
  return true;
}

bool TCommProtocolCamera::GetFrameRect(TRect& rect) {
  TLockGuard guard(GetLock());
  if (jpeg_.empty() || bitmap_.Empty()) return false;
  rect = {0, 0, bitmap_.Width(), bitmap_.Height()};
  return true;
}

bool TCommProtocolCamera::HasJpegFrame() {
  TLockGuard guard(GetLock());
  return !jpeg_.empty();
}

bool TCommProtocolCamera::GetFrame(TStream& stream, TCameraFrameInfo& info) {
  TLockGuard guard(GetLock());
  const int64_t size = static_cast<int64_t>(jpeg_.size());
  try {
    stream.SetSize(0);
    stream.SetPosition(0);
    if (size == 0) {
      info.Clear();
      return false;
    }
    stream.WriteBuffer(jpeg_.data(), size);
    info = frameInfo_;
    return true;
  } catch (const std::exception& e) {
    throw Exception("InternalGetFrameProtoCamera (data size - " + std::to_string(size) + "): " + e.what());
  }
}

void TCommProtocolCamera::ResetFrame() {
  {
    TLockGuard guard(GetLock());
    jpeg_.clear();
    // The picture goes with its JPEG: a reset camera shows nothing stale.
    bitmap_.Clear();
    frameInfo_.Clear();
    frameInfo_.Format = 1;
  }
  InvalidateThumbnail();
}

void TCommProtocolCamera::SetFrameData(const void* payload, int64_t size, TDateTime frameTime) {
  if (size > 0) {
    // Decoded outside the camera lock, into a picture only this path uses: readers of
    // the current frame are not held up by the decoder.
    decoder_.Decode(payload, static_cast<size_t>(size), decoded_, TJpegDecodeSpeed::Fastest);
  } else {
    decoded_.Clear();
  }
  {
    TLockGuard guard(GetLock());
    frameTime_ = frameTime;
    const auto* bytes = static_cast<const uint8_t*>(payload);
    jpeg_.assign(bytes, bytes + (size > 0 ? size : 0));
    bitmap_.Assign(decoded_);
    frameInfo_.Clear();
    if (!decoded_.Empty()) {
      ++picturesTaken_;
      const std::shared_ptr<TMotionDetector> detector = GetMotionDetector();
      frameInfo_.FrameTime = frameTime;
      frameInfo_.Width = decoded_.Width();
      frameInfo_.Height = decoded_.Height();
      frameInfo_.Format = 1;
      frameInfo_.Recording = IsRecording();
      frameInfo_.DetectorOn = detector && detector->IsEnabled();
      frameInfo_.HasPtz = HasPtz();
    }
  }
  InvalidateThumbnail();
}

int64_t TCommProtocolCamera::PicturesTaken() {
  TLockGuard guard(GetLock());
  return picturesTaken_;
}

void TCommProtocolCamera::ProcessFrame() {
  if (decoded_.Empty()) return;
  const std::shared_ptr<TMotionDetector> detector = GetMotionDetector();
  if (detector && detector->IsEnabled()) detector->WriteFrame(decoded_);
}

// Settings part after the base part:
//   i32 + bytes  description (Windows-1250; kept when the count is 0 or less)
void TCommProtocolCamera::SaveToStream(TStream& stream) {
  TCommonCamera::SaveToStream(stream);
  WriteStr(stream, GetDescription());
}

void TCommProtocolCamera::LoadFromStream(TStream& stream) {
  TCommonCamera::LoadFromStream(stream);
  const std::string description = ReadStr(stream);
  if (!description.empty()) SetDescription(description);
}

// ---- TThreadCommProtocolCamera2 ----------------------------------------------------------

TThreadCommProtocolCamera2::TThreadCommProtocolCamera2(HWND sourceWindow, const Clock& clock)
    : TCommProtocolCamera(clock),
      sourceWindow_(sourceWindow),
      socket_(std::make_shared<TClientSocket>()),
      scrambledPassword_(ScrambleString("")) {
  socket_->SetOnConnect([this] { SocketConnected(); });
  socket_->SetOnRead([this] { SocketRead(); });
  socket_->SetOnDisconnect([this] { SocketDisconnected(); });
  socket_->SetOnError([this](TErrorEvent event, int& code) { SocketError(event, code); });
}

TThreadCommProtocolCamera2::~TThreadCommProtocolCamera2() {
  socket_->SetOnConnect(nullptr);
  socket_->SetOnRead(nullptr);
  socket_->SetOnDisconnect(nullptr);
  socket_->SetOnError(nullptr);
  socket_->Close();
}

void TThreadCommProtocolCamera2::SetConnection(const std::string& host, const std::string& /*user*/,
                                               const std::string& password, int32_t port) {
  const std::string scrambled = ScrambleString(password);
  TLockGuard guard(GetLock());
  host_ = host;
  port_ = port;
  scrambledPassword_ = scrambled;
}

std::string TThreadCommProtocolCamera2::GetHost() {
  TLockGuard guard(GetLock());
  return host_;
}

std::string TThreadCommProtocolCamera2::GetPassword() {
  std::string scrambled;
  {
    TLockGuard guard(GetLock());
    scrambled = scrambledPassword_;
  }
  return UnscrambleString(scrambled);
}

int32_t TThreadCommProtocolCamera2::GetPort() {
  TLockGuard guard(GetLock());
  return port_;
}

bool TThreadCommProtocolCamera2::IsConnected() {
  TLockGuard guard(GetLock());
  return connected_;
}

void TThreadCommProtocolCamera2::Connect() {
  if (socket_->Active()) return;
  std::string host;
  int32_t port;
  {
    TLockGuard guard(GetLock());
    host = host_;
    port = port_;
  }
  socket_->SetPort(CheckedTcpPort(port));
  socket_->SetHost(host);
  socket_->Open();
}

void TThreadCommProtocolCamera2::DisconnectSocket() {
  if (socket_->Active()) {
    LogMsg("Disconnected from " + socket_->RemoteAddress(), claiMessage);
    {
      // Cleared first, so that the disconnect event of this close is ours, not a loss.
      TLockGuard guard(GetLock());
      connected_ = false;
    }
    socket_->Close();
  }
  TLockGuard guard(GetLock());
  connected_ = false;
}

// ---- Socket events (on the thread that created the camera) ---------------------------

void TThreadCommProtocolCamera2::SocketConnected() {
  try {
    LogMsg("Connected to " + socket_->RemoteAddress(), claiMessage);
    auto protocol = std::make_shared<TCommunicationProtocol>(kSyncIdCaptureServer, socket_);
    protocol->SetMaxPayload(kProtocolCameraMaxPicture);
    // A picture whose time is no date would be refused once whole: refused at its
    // header, before its bytes are held.
    protocol->SetHeaderCheck([](const TPacketHeader& header) {
      return header.Command != PCMD_JPEG_FRAME || IsValidDateTime(MSecsToDateTime(header.TimeStamp));
    });
    protocol->SetOnPacket([this](TBaseCommunicationProtocol&, const TPacketHeader& header, TMemoryStream& payload) {
      PacketReceived(header, payload);
    });
    {
      TLockGuard guard(GetLock());
      connected_ = true;
      protocol_ = protocol;
      receive_.clear();
    }
    protocol->SendPacket(nullptr, 0, PCMD_HELLO, kHelloDateTime, false, -1);
  } catch (const std::exception& e) {
    LogMsg(e.what(), claiConnectionWarning);
  }
}

void TThreadCommProtocolCamera2::SocketRead() {
  try {
    TLockGuard guard(GetLock());
    TakeReceivedLocked(receive_);
  } catch (const std::exception& e) {
    LogMsg(e.what(), claiWarning);
  }
}

void TThreadCommProtocolCamera2::TakeReceivedLocked(std::vector<uint8_t>& into) {
  for (int64_t size;
       (size = std::min(socket_->ReceiveLength(), receiveLimit_ - static_cast<int64_t>(into.size()))) > 0;) {
    const size_t old = into.size();
    into.resize(old + static_cast<size_t>(size));
    const int64_t got = socket_->ReceiveBuf(into.data() + old, size);
    into.resize(old + static_cast<size_t>(got > 0 ? got : 0));
    if (got <= 0) break;
  }
}

void TThreadCommProtocolCamera2::SetReceiveLimit(int64_t bytes) {
  TLockGuard guard(GetLock());
  receiveLimit_ = std::max<int64_t>(1, bytes);
}

int64_t TThreadCommProtocolCamera2::ReceivedBytes() {
  TLockGuard guard(GetLock());
  return static_cast<int64_t>(receive_.size());
}

void TThreadCommProtocolCamera2::SocketDisconnected() {
  try {
    bool lost;
    {
      TLockGuard guard(GetLock());
      lost = connected_;
      connected_ = false;
    }
    // Only a connection that ended by itself (the server closed it) is reported: a
    // close of ours is logged by DisconnectSocket, a failure by the error event.
    if (!lost) return;
    LogMsg("Disconnected from " + socket_->RemoteAddress(), claiMessage);
    StopMessage();
  } catch (const std::exception& e) {
    LogMsg(e.what(), claiWarning);
  }
}

void TThreadCommProtocolCamera2::SocketError(TErrorEvent event, int& code) {
  try {
    if (event == TErrorEvent::eeConnect) {
      LogMsg("Connection failed - error: " + std::to_string(code), claiConnectionWarning);
    } else {
      LogMsg("Network error: " + std::to_string(code) + ".", claiMessage);
      code = 0;
      // The connection is lost: its disconnect event must not stop the camera again.
      TLockGuard guard(GetLock());
      connected_ = false;
    }
    StopMessage();
  } catch (const std::exception& e) {
    try {
      LogMsg(e.what(), claiWarning);
    } catch (...) {
    }
  }
}

void TThreadCommProtocolCamera2::StopMessage() {
  PostMessage(sourceWindow_, kStopMessage, 1, 2);
  LogMsg("TThreadCommProtocolCamera2.StopMessage", claiDebug);
}

// ---- Polling (on the source's thread) -----------------------------------------------------

bool TThreadCommProtocolCamera2::ReloadImage() {
  TLockGuard reload(reloadLock_);
  try {
    bool connected;
    std::shared_ptr<TCommunicationProtocol> protocol;
    std::string password;
    {
      TLockGuard guard(GetLock());
      parse_.clear();
      parse_.swap(receive_);
      // What waits in the socket beyond the limit follows in order; taking it lets
      // the socket read on.
      TakeReceivedLocked(parse_);
      connected = connected_;
      protocol = protocol_;
      password = scrambledPassword_;
    }
    if (connected && protocol) {
      // Every packet that has arrived is parsed (in turns of the receive limit, so
      // that no more than that is held at once besides the frame being completed);
      // the picture packets are held back and only the newest is taken.
      haveNewest_ = false;
      skippedInPoll_ = 0;
      for (int turn = 0; !parse_.empty(); ++turn) {
        protocol->AddReceivedData(parse_.data(), static_cast<int64_t>(parse_.size()));
        parse_.clear();
        if (protocol->HeaderRefused() || protocol->RefusedPayload() != 0 || turn >= kMaxReceiveTurns) break;
        TLockGuard guard(GetLock());
        TakeReceivedLocked(parse_);
      }
      parse_.clear();
      if (protocol->HeaderRefused() || protocol->RefusedPayload() != 0) {
        haveNewest_ = false;
        {
          TLockGuard guard(GetLock());
          connected_ = false;
        }
        LogMsg(protocol->HeaderRefused()
                   ? "OnPacketReceived: Invalid date-time value"
                   : "OnPacketReceived: Picture of " + std::to_string(protocol->RefusedPayload()) + " bytes refused",
               claiWarning);
        StopMessage();
        return true;
      }
      CountSkippedPictures(skippedInPoll_);
      if (haveNewest_) TakePicture(newest_, newestTime_);
      haveNewest_ = false;
      protocol->SendPacket(password.data(), static_cast<int64_t>(password.size()), PCMD_JPEG_FRAME_REQUEST, Now(),
                           false, -1);
    }
    return true;
  } catch (const std::exception& e) {
    throw Exception(std::string("ReloadImage: ") + e.what());
  }
}

void TThreadCommProtocolCamera2::TakePicture(const std::vector<uint8_t>& payload, TDateTime frameTime) {
  try {
    {
      TLockGuard guard(GetLock());
      if (!connected_) return;
    }
    SetFrameData(payload.data(), static_cast<int64_t>(payload.size()), frameTime);
    ProcessFrame();
    FireFrameTime(0, frameTime);
  } catch (const std::exception& e) {
    LogMsg(std::string("OnPacketReceived: ") + e.what(), claiWarning);
    StopMessage();
  }
}

bool TThreadCommProtocolCamera2::HasJpegFrame() {
  TLockGuard guard(GetLock());
  return !receive_.empty() || socket_->ReceiveLength() > 0;
}

void TThreadCommProtocolCamera2::PacketReceived(const TPacketHeader& header, TMemoryStream& payload) {
  // Only pictures mean something here; the server's end (5) and anything else
  // change nothing. A picture is held until the poll has seen every packet that
  // arrived: a newer one replaces it unseen.
  if (header.Command != PCMD_JPEG_FRAME) return;
  if (haveNewest_) ++skippedInPoll_;
  newest_.swap(payload.Bytes());
  newestTime_ = MSecsToDateTime(header.TimeStamp);
  haveNewest_ = true;
}

// Settings part after the TCommProtocolCamera part:
//   i32 + bytes  host (Windows-1250; a count of 0 or less clears it)
//   i32 + bytes  the scrambled password as raw bytes (a count of 0 or less: the
//                scrambled empty password)
//   i32          port
void TThreadCommProtocolCamera2::SaveToStream(TStream& stream) {
  TCommProtocolCamera::SaveToStream(stream);
  std::string host, password;
  int32_t port;
  {
    TLockGuard guard(GetLock());
    host = host_;
    password = scrambledPassword_;
    port = port_;
  }
  WriteStr(stream, host);
  WriteRawStr(stream, password);
  WriteInt32(stream, port);
}

void TThreadCommProtocolCamera2::LoadFromStream(TStream& stream) {
  TCommProtocolCamera::LoadFromStream(stream);
  const std::string host = ReadStr(stream);
  std::string password = ReadRawStr(stream);
  const int32_t port = ReadInt32(stream);
  if (password.empty()) password = ScrambleString("");
  TLockGuard guard(GetLock());
  host_ = host;
  scrambledPassword_ = password;
  port_ = port;
}

}  // namespace vistrel

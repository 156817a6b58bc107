#include "core/capture/IpCamera.h"

#include <algorithm>
#include <cstdint>
#include <cstring>

#include "core/base/DateUtils.h"
#include "core/base/Scrambler.h"
#include "core/base/StreamEncoding.h"
#include "core/base/StreamParts.h"
#include "core/base/StringTools.h"
#include "core/base/UrlTools.h"
#include "core/net/TcpPort.h"
#include "core/platform/Stream.h"
#include "core/platform/Sync.h"

namespace vistrel {

namespace {

const char kInvalidStream[] = "IPC HTTP: Invalid MJPEG stream data";
const char kInvalidSingle[] = "IPC HTTP: Invalid data received from IP camera";

// The IP cameras are one class in the registry, whatever their model.
const bool kRegistered = [] {
  CameraClassManager().RegisterCameraClass(typeid(TCommonIPCamera));
  return true;
}();

uint32_t LittleEndian32(const uint8_t* p) {
  return static_cast<uint32_t>(p[0]) | static_cast<uint32_t>(p[1]) << 8 | static_cast<uint32_t>(p[2]) << 16 |
         static_cast<uint32_t>(p[3]) << 24;
}

// The value of a header ("Name: value", name without regard to case), trimmed and
// cut at the first ";"; found tells whether the header is there.
std::string HeaderValue(const std::vector<std::string>& headers, const std::string& name, bool& found) {
  found = false;
  const std::string wanted = LowerCaseAscii(name);
  for (const std::string& line : headers) {
    const size_t colon = line.find(':');
    if (colon == std::string::npos) continue;
    if (LowerCaseAscii(Trim(line.substr(0, colon))) != wanted) continue;
    found = true;
    std::string value = line.substr(colon + 1);
    const size_t semicolon = value.find(';');
    if (semicolon != std::string::npos) value.resize(semicolon);
    return Trim(value);
  }
  return {};
}

// Header lines parsed from a reply head: the lines after the status line that hold a ":".
std::vector<std::string> ParseHeaderList(const std::vector<std::string>& lines) {
  std::vector<std::string> headers;
  for (size_t i = 1; i < lines.size(); ++i)
    if (lines[i].find(':') != std::string::npos) headers.push_back(lines[i]);
  return headers;
}

}  // namespace

std::string BasicAuthorizationLine(const std::string& user, const std::string& password) {
  return "Authorization: Basic " + Base64Encode(user + ":" + password);
}

std::string MaskRequestLine(const std::string& line) {
  const size_t query = line.find('?');
  if (query == std::string::npos) return line;
  std::string out = line.substr(0, query + 1);
  size_t i = query + 1;
  while (i < line.size()) {
    const char c = line[i];
    out += c;
    ++i;
    if (c == ' ') {  // the target ended: the protocol follows unchanged
      out += line.substr(i);
      break;
    }
    if (c != '=') continue;
    size_t end = i;
    while (end < line.size() && line[end] != '?' && line[end] != '&' && line[end] != ';' && line[end] != ' ') ++end;
    if (end > i) out += "***";
    i = end;
  }
  return out;
}

// ---- TCommonIPCamera ------------------------------------------------------------------------

TCommonIPCamera::TCommonIPCamera(const Clock& clock) : TCommonCamera(clock) {
  (void)kRegistered;
  ApplyReadLimits();
}

TCommonIPCamera::~TCommonIPCamera() {
  try {
    client_.Disconnect();
  } catch (...) {
    // A socket that fails to close is gone with the camera anyway.
  }
}

std::string TCommonIPCamera::GetHost() {
  TLockGuard guard(GetLock());
  return host_;
}

std::string TCommonIPCamera::GetUser() {
  TLockGuard guard(GetLock());
  return user_;
}

std::string TCommonIPCamera::GetPassword() {
  TLockGuard guard(GetLock());
  return password_;
}

int32_t TCommonIPCamera::GetPort() {
  TLockGuard guard(GetLock());
  return port_;
}

std::string TCommonIPCamera::GetModelName() { return "TCommonIPCamera"; }

void TCommonIPCamera::SetConnection(const std::string& host, const std::string& user, const std::string& password,
                                    int32_t port) {
  TLockGuard guard(GetLock());
  host_ = host;
  user_ = user;
  password_ = password;
  port_ = port;
}

uint8_t TCommonIPCamera::GetMode() { return mode_.load(); }

void TCommonIPCamera::SetMode(uint8_t mode) { mode_ = mode; }

int32_t TCommonIPCamera::GetVersion() {
  TLockGuard guard(GetLock());
  return version_;
}

void TCommonIPCamera::SetStallLimit(int ms) {
  stallLimit_ = ms > 0 ? ms : kIpCameraDefaultStallLimit;
  ApplyReadLimits();
}

void TCommonIPCamera::ApplyReadLimits() {
  // Each socket read of an exact count waits at most the stall limit.
  client_.SetReadTimeout(stallLimit_.load());
  client_.SetConnectTimeout(std::min(stallLimit_.load(), kQvDefaultConnectTimeout));
}

void TCommonIPCamera::Connect() {
  if (client_.Connected()) return;
  client_.SetHost(GetHost());
  client_.SetPort(CheckedTcpPort(GetPort()));
  SetStopRequested(false);
  client_.Connect();
}

void TCommonIPCamera::Close() {
  if (client_.Connected()) client_.Disconnect();
}

void TCommonIPCamera::Disconnect() {
  if (IsStopRequested()) return;
  try {
    if (client_.Connected()) {
      SetStopRequested(true);
      client_.Disconnect();
    }
  } catch (const std::exception& e) {
    LogMsg(e.what(), claiMessage);
  }
}

std::string TCommonIPCamera::GetName() {
  const std::string name = GetStoredName();
  return name.empty() ? GetModelName() : name;
}

const std::type_info& TCommonIPCamera::GetCameraClass() const { return typeid(TCommonIPCamera); }

bool TCommonIPCamera::GetImage(TPicture& picture) {
  try {
    TLockGuard guard(GetLock());
    pictureWanted_ = true;  // the next frame is decoded whole at once, for the detector too
    if (pictureDeferred_) {
      // The first caller that wants the picture of this frame pays for its decoding.
      pictureDeferred_ = false;
      if (jpeg_) decoder_.Decode(jpeg_->data(), jpeg_->size(), picture_);
    }
    picture = picture_;
    return !picture_.Empty();
  } catch (const std::exception& e) {
    throw Exception(std::string("InternalGetImageIpCamera: ") + e.what());
  }
}

bool TCommonIPCamera::GetFrame(TStream& stream, TCameraFrameInfo& info) {
  TLockGuard guard(GetLock());
  try {
    stream.SetSize(0);
    stream.SetPosition(0);
    const size_t size = FrameBufferSize(jpeg_);
    if (size > 0) WriteBuf(stream, jpeg_->data(), static_cast<int64_t>(size));
    info = frameInfo_;
    return size > 0;
  } catch (const std::exception& e) {
    throw Exception("InternalGetFrameIpCamera (data size - " + std::to_string(FrameBufferSize(jpeg_)) +
                    "): " + e.what());
  }
}

TFrameBuffer TCommonIPCamera::GetFrameBuffer(TCameraFrameInfo& info) {
  TLockGuard guard(GetLock());
  info = frameInfo_;
  return FrameBufferSize(jpeg_) > 0 ? jpeg_ : nullptr;
}

bool TCommonIPCamera::GetFrameRect(TRect& rect) {
  TLockGuard guard(GetLock());
  if (FrameBufferSize(jpeg_) == 0) return false;
  rect = TRect{0, 0, frameInfo_.Width, frameInfo_.Height};
  return true;
}

TCameraFrameInfo TCommonIPCamera::EmptyFrameInfo(TDateTime time, bool recording, bool detectorOn) {
  TCameraFrameInfo info;
  info.FrameTime = time;
  info.Format = 1;
  info.Recording = recording;
  info.DetectorOn = detectorOn;
  info.HasPtz = HasPtz();
  return info;
}

void TCommonIPCamera::ResetFrame() {
  {
    TLockGuard guard(GetLock());
    jpeg_.reset();
    const auto detector = GetMotionDetector();
    frameInfo_ = EmptyFrameInfo(GetFrameTime(), IsRecording(), detector && detector->IsEnabled());
    picture_.Clear();
    pictureDeferred_ = false;
  }
  InvalidateThumbnail();
}

void TCommonIPCamera::TakeFrameState(TCameraFrameState& state) {
  TLockGuard guard(GetLock());
  FillFrameStateLocked(state);
  state.PictureWanted = pictureWanted_;
  pictureWanted_ = false;
  state.Frame.reset();
}

void TCommonIPCamera::ProcessJpegBuffer(const uint8_t* data, size_t size) {
  if (data == nullptr || size == 0) return;
  ProcessJpegFrame(CopyToFrameBuffer(data, size));
}

void TCommonIPCamera::ProcessJpegFrame(TFrameBuffer frame) {
  if (FrameBufferSize(frame) == 0) return;
  TakeFrameState(frameState_);
  TakeFrame(std::move(frame), nullptr, frameState_);
}

void TCommonIPCamera::TakeJpegFrame(TFrameBuffer frame, TDateTime frameTime, TCameraFrameState& state) {
  if (FrameBufferSize(frame) == 0) {
    {
      TLockGuard guard(GetLock());
      StoreFrameTimeLocked(frameTime);
    }
    ResetFrame();
    return;
  }
  TakeFrame(std::move(frame), &frameTime, state);
}

void TCommonIPCamera::TakeFrame(TFrameBuffer frame, const TDateTime* frameTime, TCameraFrameState& state) {
  const uint8_t* data = frame->data();
  const size_t size = frame->size();
  const std::shared_ptr<TMotionDetector>& detector = state.Detector;
  const bool detecting = state.Detecting();
  const bool wanted = state.PictureWanted;
  // The previous frame goes whatever becomes of this one: a picture that cannot be
  // decoded is no frame, and nothing is left to record or show.
  auto drop = [&] {
    TLockGuard guard(GetLock());
    if (frameTime) StoreFrameTimeLocked(*frameTime);
    jpeg_.reset();
    picture_.Clear();
    pictureDeferred_ = false;
    frameInfo_ = EmptyFrameInfo(frameTime ? *frameTime : GetFrameTime(), state.Recording(), detecting);
    InvalidateThumbnailLocked();
  };
  // Nobody asked for the last frame's picture: the detector reads the JPEG itself and
  // decodes only the pixels its grid samples, before the frame is taken (a picture
  // it cannot decode is no frame). It runs with the camera lock left: its notify
  // callback reaches the video source.
  // The detector's decode read the picture's size: the header is not read again.
  int decodedWidth = 0, decodedHeight = 0;
  if (detecting && !wanted) {
    try {
      detector->WriteJpegFrame(data, size, &decodedWidth, &decodedHeight);
    } catch (const std::exception& e) {
      drop();
      throw Exception(std::string("IPCam/ProcessJpegBuffer: ") + e.what());
    }
    // The analysis may have ended a suspension: what recording and motion read.
    state.DetectorState = detector->GetState();
  }
  bool analyse = false;
  try {
    TLockGuard guard(GetLock());
    if (frameTime) StoreFrameTimeLocked(*frameTime);
    InvalidateThumbnailLocked();
    jpeg_ = std::move(frame);
    int width = 0, height = 0;
    try {
      if (detecting && wanted) {
        // Someone takes the pictures (a view): decoded once, for both.
        decoder_.Decode(data, size, picture_);
        pictureDeferred_ = false;
        width = picture_.Width();
        height = picture_.Height();
      } else {
        // Nobody may want the picture: only the header is read now, and GetImage
        // decodes the frame when someone asks for it.
        picture_.Clear();
        width = decodedWidth;
        height = decodedHeight;
        const bool sizeOk = (width > 0 || decoder_.ReadSize(data, size, width, height)) && width > 0 && height > 0 &&
                            width <= kMaxPictureSide && height <= kMaxPictureSide &&
                            static_cast<int64_t>(width) * height <= kMaxPicturePixels;
        pictureDeferred_ = sizeOk;
        if (!sizeOk) {
          // Decoding gives the library's own reason (or the size refusal).
          decoder_.Decode(data, size, picture_);
          width = picture_.Width();
          height = picture_.Height();
        }
      }
    } catch (...) {
      jpeg_.reset();
      picture_.Clear();
      pictureDeferred_ = false;
      frameInfo_ = EmptyFrameInfo(frameTime ? *frameTime : GetFrameTime(), state.Recording(), detecting);
      throw;
    }
    analyse = detecting && wanted && !picture_.Empty();
    TCameraFrameInfo info = EmptyFrameInfo(frameTime ? *frameTime : GetFrameTime(), state.Recording(), detecting);
    info.Width = width;
    info.Height = height;
    frameInfo_ = info;
    state.Frame = jpeg_;
    state.FrameInfo = info;
  } catch (const std::exception& e) {
    state.Frame.reset();
    throw Exception(std::string("IPCam/ProcessJpegBuffer: ") + e.what());
  }
  // Only this thread writes a picture that the detector gets (a deferred one is
  // never analysed), so others may read it meanwhile.
  if (!analyse) return;
  try {
    detector->WriteFrame(picture_);
  } catch (const std::exception& e) {
    state.Frame.reset();
    throw Exception(std::string("IPCam/ProcessJpegBuffer: ") + e.what());
  }
  state.DetectorState = detector->GetState();
}

void TCommonIPCamera::PrepareSideClient(TQvTCPClient& side) {
  side.SetHost(GetHost());
  side.SetPort(CheckedTcpPort(GetPort()));
  side.SetSocksInfo(client_.SocksInfo());
  side.SetConnectTimeout(client_.ConnectTimeout());
  side.SetReadTimeout(client_.ReadTimeout());
}

std::string TCommonIPCamera::AuthorizationPart() {
  const std::string user = GetUser();
  if (user.empty()) return {};
  return BasicAuthorizationLine(user, GetPassword()) + "\r\n";
}

void TCommonIPCamera::SendLogged(const std::string& text, const std::string& failurePrefix) {
  try {
    client_.Write(text);
  } catch (const std::exception& e) {
    LogMsg(failurePrefix + e.what(), claiDebug);
  }
}

// ---- Settings stream --------------------------------------------------------------------------
//
//   (base part)
//   i32 + bytes  host
//   i32 + bytes  user
//   i32 + bytes  password: scrambled, hex form with the marker
//   i32          port
//   i32          mode
//   i32          version, written as 1
//   3 × i32      zero
// A text of length 0 or less leaves the value unchanged on reading.

void TCommonIPCamera::SaveToStream(TStream& stream) {
  TCommonCamera::SaveToStream(stream);
  std::string host, user, password;
  int32_t port;
  uint8_t mode;
  {
    TLockGuard guard(GetLock());
    host = host_;
    user = user_;
    password = password_;
    port = port_;
    mode = mode_.load();
  }
  WriteStr(stream, host);
  WriteStr(stream, user);
  WriteStr(stream, ScrambleToHex(password));
  WriteInt32(stream, port);
  WriteInt32(stream, mode);
  WriteInt32(stream, 1);
  WriteZeros(stream, 3);
}

void TCommonIPCamera::LoadFromStream(TStream& stream) {
  TCommonCamera::LoadFromStream(stream);
  const std::string host = ReadStr(stream);
  const std::string user = ReadStr(stream);
  const std::string password = ReadStr(stream);
  const int32_t port = ReadInt32(stream);
  const int32_t mode = ReadInt32(stream);
  const int32_t version = ReadInt32(stream);
  SkipZeros(stream, 3);
  const std::string plain = password.empty() ? std::string() : UnscrambleFromHex(password);
  TLockGuard guard(GetLock());
  if (!host.empty()) host_ = host;
  if (!user.empty()) user_ = user;
  if (!password.empty()) password_ = plain;
  port_ = port;
  mode_ = static_cast<uint8_t>(mode);
  version_ = version;
}

// ---- TCommonHttpIpCamera -----------------------------------------------------------------------

std::string TCommonHttpIpCamera::GetPreRequest() { return {}; }

bool TCommonHttpIpCamera::HasJpegFrame() { return received_.load() > 0; }

TDateTime TCommonHttpIpCamera::GetFrameTime() {
  TLockGuard guard(GetLock());
  return frameTime_;
}

void TCommonHttpIpCamera::SetFrameTime(TDateTime time) {
  TLockGuard guard(GetLock());
  frameTime_ = time;
}

bool TCommonHttpIpCamera::IsBinaryStream() { return binary_.load(); }

void TCommonHttpIpCamera::SetBinaryStream(bool binary) { binary_ = binary; }

void TCommonHttpIpCamera::SetReceived(int64_t size) { received_ = size; }

bool TCommonHttpIpCamera::MarkBusy() { return !busy_.exchange(true); }

void TCommonHttpIpCamera::ClearBusy() { busy_ = false; }

void TCommonHttpIpCamera::Close() {
  Disconnect();
  TCommonIPCamera::Close();
}

void TCommonHttpIpCamera::Disconnect() {
  TCommonIPCamera::Disconnect();
  ClearBusy();
}

void TCommonHttpIpCamera::Connect() {
  if (GetMode() == 0) {
    ConnectStream();
  } else {
    ConnectSingle();
  }
}

void TCommonHttpIpCamera::DumpHeader(const std::string& received, bool headerEmpty) {
  if (headerEmpty) LogMsg("IP HTTP: Empty header", claiDebug);
  LogMsg("Dump header: " + received, claiDebugBrovik);
}

uint32_t TCommonHttpIpCamera::ReceiveBinaryPicture() {
  uint8_t header[40];
  client_.ReadBuffer(header, sizeof header);
  const uint32_t length = LittleEndian32(header + 22);
  // Skipping an oversized picture unread would take its data for the next header.
  if (length > kIpCameraMaxBinaryPicture) throw Exception(kInvalidStream);
  SetReceived(0);
  receive_.SetSize(length);
  client_.ReadBuffer(receive_.Memory(), length);
  SetReceived(length);
  return length;
}

void TCommonHttpIpCamera::ConnectStream() {
  TCommonIPCamera::Connect();
  const std::string request = GetStreamRequest();
  LogMsg("IP HTTP command: " + MaskRequestLine(request), claiDebug);
  SendLogged(request + "\r\nHost: " + GetHost() + "\r\n" + AuthorizationPart() + "\r\n", "IPC Connection: ");

  // The first 40 bytes tell a camera's binary stream from an HTTP reply. A camera
  // that stays silent ends the read after the stall limit instead of holding the
  // source's thread.
  TMemoryStream start;
  client_.ReceiveToStream(start, 40, GetStallLimit());
  const std::string head(start.Bytes().begin(), start.Bytes().end());
  if (head.size() < 40) {
    if (IsStopRequested()) throw Exception(kInvalidStream);
    if (head.empty()) throw EQvTCPError("Read Timeout");
    DumpHeader(head, true);
    throw Exception(kInvalidStream);
  }
  bool binary = false;
  for (char c : head) {
    const auto b = static_cast<uint8_t>(c);
    if (b < 32 && b != 13 && b != 10) binary = true;
  }
  if (!binary) binary = LowerCaseAscii(head).find("http") == std::string::npos;

  if (binary) {
    const uint32_t length = LittleEndian32(reinterpret_cast<const uint8_t*>(head.data()) + 22);
    if (length > kIpCameraMaxBinaryPicture) throw Exception(kInvalidStream);
    SetReceived(0);
    receive_.SetSize(length);
    client_.ReadBuffer(receive_.Memory(), length);
    SetReceived(length);
  } else {
    std::string text = head;
    for (;;) {
      const std::string line = client_.ReadLn("", kIpCameraLineTimeout);
      if (line.empty()) break;
      text += line + "\r\n";
      if (static_cast<int64_t>(text.size()) > kIpCameraMaxPartHeader) throw Exception(kInvalidStream);
    }
    // The 40 bytes may end inside a header line; split the whole text again.
    std::vector<std::string> lines;
    size_t from = 0;
    while (from < text.size()) {
      size_t end = text.find('\n', from);
      if (end == std::string::npos) end = text.size();
      std::string line = text.substr(from, end - from);
      if (!line.empty() && line.back() == '\r') line.pop_back();
      if (line.empty()) break;  // the head ended inside the first 40 bytes
      lines.push_back(line);
      from = end + 1;
    }
    const std::vector<std::string> headers = ParseHeaderList(lines);
    bool found = false;
    const std::string type = HeaderValue(headers, "Content-Type", found);
    if (LowerCaseAscii(type) != "multipart/x-mixed-replace") {
      const std::string status = lines.empty() ? std::string() : LowerCaseAscii(lines[0]);
      if (status.find("ok") == std::string::npos || status.find("200") == std::string::npos) {
        DumpHeader(text, headers.empty());
        throw Exception(kInvalidStream);
      }
    }
  }
  SetBinaryStream(binary);
}

void TCommonHttpIpCamera::ConnectSingle() {
  TCommonIPCamera::Connect();
  const std::string host = GetHost();
  const std::string pre = GetPreRequest();
  if (!pre.empty()) {
    try {
      client_.Write(pre + "\r\nHost: " + host + "\r\n" + AuthorizationPart() + "\r\n");
      client_.Disconnect();
    } catch (const std::exception& e) {
      LogMsg(std::string("IP HTTP precmd: ") + e.what(), claiDebug);
    }
  }
  if (!client_.Connected()) TCommonIPCamera::Connect();
  SendLogged(GetStreamRequest() + "\r\nHost: " + host + "\r\n" + AuthorizationPart() + "\r\n", "IPC Connection: ");

  // Everything until the camera closes, within the overall limit and the size cap.
  TMemoryStream all;
  const int64_t oldCap = client_.MaxReceiveSize();
  client_.SetMaxReceiveSize(kIpCameraMaxPictureBody + kIpCameraMaxPartHeader);
  try {
    client_.ReceiveToStream(all, -1, kIpCameraSingleReadTimeout, true);
  } catch (...) {
    client_.SetMaxReceiveSize(oldCap);
    throw;
  }
  client_.SetMaxReceiveSize(oldCap);
  if (all.GetSize() == 0) return;  // the previous picture is taken again

  const auto* bytes = reinterpret_cast<const char*>(all.Memory());
  const size_t size = static_cast<size_t>(all.GetSize());
  std::vector<std::string> lines;
  size_t pos = 0;
  for (;;) {
    size_t end = pos;
    while (end < size && bytes[end] != '\n') ++end;
    std::string line;
    for (size_t i = pos; i < end; ++i)
      if (bytes[i] != '\r') line += bytes[i];
    pos = end < size ? end + 1 : size;
    LogMsg("IPC HTTP: " + line, claiDebug);
    if (line.empty()) break;
    lines.push_back(line);
    if (pos >= size) break;
  }
  const size_t body = size - pos;
  LogMsg("IPC HTTP:  data size: " + std::to_string(body), claiDebug);
  if (static_cast<int64_t>(body) > kIpCameraMaxPictureBody) throw Exception(kInvalidSingle);
  SetReceived(0);
  receive_.SetSize(static_cast<int64_t>(body));
  if (body > 0) std::memcpy(receive_.Memory(), bytes + pos, body);
  SetReceived(static_cast<int64_t>(body));

  std::vector<std::string> headers;
  for (const std::string& line : lines)
    if (line.find(':') != std::string::npos) headers.push_back(line);
  bool found = false;
  const std::string type = HeaderValue(headers, "Content-Type", found);
  if (found && LowerCaseAscii(type) != "image/jpeg") {
    DumpHeader(std::string(bytes, pos), headers.empty());
    throw Exception(kInvalidSingle);
  }
}

int TCommonHttpIpCamera::SkipOlderBinaryPictures() {
  // A picture is dropped only when a whole newer one follows it in what has arrived.
  TakeWaitingBytes();
  int skipped = 0;
  TQvBuffer& input = client_.InputBuffer();
  while (skipped < kIpCameraMaxSkippedParts && input.Size() >= 40) {
    const int64_t first = 40 + int64_t{LittleEndian32(input.Data() + 22)};
    if (first - 40 > kIpCameraMaxBinaryPicture || input.Size() < first + 40) break;
    const int64_t second = 40 + int64_t{LittleEndian32(input.Data() + first + 22)};
    if (second - 40 > kIpCameraMaxBinaryPicture || input.Size() < first + second) break;
    input.Remove(first);
    ++skipped;
    TakeWaitingBytes();
  }
  return skipped;
}

bool TCommonHttpIpCamera::ReadBinaryPicture() {
  const int skipped = StoppingOrPaused() ? 0 : SkipOlderBinaryPictures();
  ReceiveBinaryPicture();
  CountSkippedPictures(skipped);
  const TDateTime arrived = Now();
  if (!StoppingOrPaused()) {
    // The frame carries its own time, not the previous frame's.
    SetFrameTime(arrived);
    ResetFrame();
    ProcessJpegBuffer(receive_.Memory(), static_cast<size_t>(receive_.Size()));
  }
  const bool result = !StoppingOrPaused();
  FireFrameTime(StoppingOrPaused() ? 1 : 0, arrived);
  return result;
}

bool TCommonHttpIpCamera::ReadStreamLine(std::string& line, int timeoutMs) {
  // The line is taken straight from the connection's input buffer into a string that
  // keeps its capacity, so a running stream allocates nothing per picture.
  TQvBuffer& input = client_.InputBuffer();
  const int64_t deadline = MonotonicMs() + timeoutMs;
  int64_t searched = 0;
  for (;;) {
    const uint8_t* data = input.Data();
    const int64_t size = input.Size();
    const void* hit =
        size > searched ? std::memchr(data + searched, '\n', static_cast<size_t>(size - searched)) : nullptr;
    if (hit != nullptr) {
      int64_t length = static_cast<const uint8_t*>(hit) - data;
      if (length > client_.MaxLineLength()) {
        client_.Disconnect();
        throw EQvReadLimitExceeded("Max line length exceeded.");
      }
      const int64_t consumed = length + 1;
      if (length > 0 && data[length - 1] == '\r') --length;
      line.assign(reinterpret_cast<const char*>(data), static_cast<size_t>(length));
      input.Remove(consumed);
      return true;
    }
    searched = size;
    if (size > client_.MaxLineLength()) {
      client_.Disconnect();
      throw EQvReadLimitExceeded("Max line length exceeded.");
    }
    const int wait = static_cast<int>(std::max<int64_t>(deadline - MonotonicMs(), 0));
    if (client_.ReadFromStack(true, wait) == 0) {
      // A camera that closed in the middle of a line ends the read with an error.
      client_.CheckForDisconnect(true, true);
      if (MonotonicMs() >= deadline) {
        line.clear();
        return false;
      }
    }
  }
}

namespace {

bool IsBlank(char c) { return c == ' ' || c == '\t'; }

// When the line is "content-length:" (any case, blanks around) and a number: true
// and the number (0 when it is not a valid 64-bit number). Reads in place.
bool ParseContentLength(const std::string& line, int64_t& length) {
  static const char kName[] = "content-length:";
  size_t i = 0;
  while (i < line.size() && IsBlank(line[i])) ++i;
  for (size_t k = 0; k < sizeof kName - 1; ++k, ++i) {
    if (i >= line.size()) return false;
    char c = line[i];
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    if (c != kName[k]) return false;
  }
  while (i < line.size() && IsBlank(line[i])) ++i;
  size_t end = line.size();
  while (end > i && IsBlank(line[end - 1])) --end;
  length = 0;
  bool negative = false;
  if (i < end && (line[i] == '+' || line[i] == '-')) negative = line[i++] == '-';
  if (i == end) return true;
  int64_t value = 0;
  for (; i < end; ++i) {
    if (line[i] < '0' || line[i] > '9' || value > (INT64_MAX - 9) / 10) return true;  // not a number: 0
    value = value * 10 + (line[i] - '0');
  }
  length = negative ? -value : value;
  return true;
}

}  // namespace

namespace {

// When the bytes buffered from offset on hold the head and the whole body of a next
// part: where that body ends; else -1.
int64_t WholePartEnd(const TQvBuffer& buffer, int64_t offset) {
  const char* data = reinterpret_cast<const char*>(buffer.Data());
  const int64_t size = buffer.Size();
  int64_t length = 0;
  bool haveLength = false;
  for (int64_t at = offset; at < size && at - offset <= kIpCameraMaxPartHeader;) {
    const void* lf = std::memchr(data + at, '\n', static_cast<size_t>(size - at));
    if (lf == nullptr) return -1;
    const int64_t end = static_cast<const char*>(lf) - data;
    std::string line(data + at, static_cast<size_t>(end - at));
    if (!line.empty() && line.back() == '\r') line.pop_back();
    at = end + 1;
    if (!haveLength) {
      haveLength = ParseContentLength(line, length) && length > 0 && length <= kIpCameraMaxPictureBody;
    } else if (line.empty()) {
      return size - at >= length ? at + length : -1;
    }
  }
  return -1;
}

bool WholePartWaiting(const TQvBuffer& buffer, int64_t offset) { return WholePartEnd(buffer, offset) >= 0; }

}  // namespace

int TCommonHttpIpCamera::SkipOlderParts() {
  TakeWaitingBytes();
  int skipped = 0;
  TQvBuffer& input = client_.InputBuffer();
  while (skipped < kIpCameraMaxSkippedParts) {
    const int64_t first = WholePartEnd(input, 0);
    if (first < 0 || WholePartEnd(input, first) < 0) break;
    input.Remove(first);
    ++skipped;
    TakeWaitingBytes();
  }
  return skipped;
}

bool TCommonHttpIpCamera::WaitBetweenPolls(int timeoutMs) {
  if (GetMode() != 0 || IsStopRequested() || !client_.Connected()) return false;
  // What arrives meanwhile is taken from the socket at once and only the newest whole
  // picture of it kept, so that neither the socket nor the camera holds a backlog.
  try {
    client_.ReadFromStack(false, timeoutMs);
    if (!IsStopRequested()) CountSkippedPictures(IsBinaryStream() ? SkipOlderBinaryPictures() : SkipOlderParts());
  } catch (const std::exception&) {
    // The next read meets the same fault and reports it.
  }
  return true;
}

void TCommonHttpIpCamera::TakeWaitingBytes() {
  while (client_.InputBufferSize() < kIpCameraMaxPictureBody && client_.ReadFromStack(false, 0) > 0) {
  }
}

bool TCommonHttpIpCamera::ReadMultipartPicture() {
  const int stallLimit = GetStallLimit();
  int64_t lastData = MonotonicMs();
  int64_t headerBytes = 0;
  // Everything the camera has sent so far is taken in, so that the newest whole part
  // is found; the older whole parts are dropped unread (a poll that lags behind the
  // camera never shows the past). A picture still arriving is read to its end. Skipping
  // is bounded, so that a stream arriving faster than it is parsed still ends the read.
  TakeWaitingBytes();
  int skipped = 0;
  while (!IsStopRequested()) {
    if (!ReadStreamLine(line_, kIpCameraLineTimeout)) {
      if (MonotonicMs() - lastData >= stallLimit) throw EQvTCPError("Read Timeout");
      continue;
    }
    lastData = MonotonicMs();
    headerBytes += static_cast<int64_t>(line_.size()) + 2;
    if (headerBytes > kIpCameraMaxPartHeader) throw Exception(kInvalidStream);
    int64_t length = 0;
    if (!ParseContentLength(line_, length)) continue;
    if (length > kIpCameraMaxPictureBody) throw Exception(kInvalidStream);
    bool result = false;
    if (length > 0) {
      // The rest of the part's head; a time-out counts as its end.
      while (ReadStreamLine(line_, kIpCameraLineTimeout) && !line_.empty()) {
        headerBytes += static_cast<int64_t>(line_.size()) + 2;
        if (headerBytes > kIpCameraMaxPartHeader) throw Exception(kInvalidStream);
      }
      if (skipped < kIpCameraMaxSkippedParts && !StoppingOrPaused()) {
        TQvBuffer& input = client_.InputBuffer();
        if (input.Size() > length && WholePartWaiting(input, length)) {
          // A newer whole part is already waiting: this one is dropped from the input
          // as it lies there, its body never copied nor decoded.
          input.Remove(length);
          ++skipped;
          headerBytes = 0;
          TakeWaitingBytes();
          continue;
        }
      }
      CountSkippedPictures(skipped);
      SetReceived(0);
      // The body goes straight into the frame's own buffer, which the recorder and
      // the consoles then share.
      auto body = NewFrameBuffer(static_cast<size_t>(length));
      client_.ReadBuffer(body->data(), length);
      SetReceived(length);
      // The picture's time is when its last byte came in, not when the poll began:
      // the frame event, the detector's event and the record all carry that time.
      const TDateTime arrived = Now();
      // The camera's state is taken once for the frame and handed down.
      TCameraFrameState& state = FramePathState();
      TakeFrameState(state);
      if (!IsStopRequested() && !state.Paused) TakeJpegFrame(std::move(body), arrived, state);
      result = !IsStopRequested() && !state.Paused;
      FireFrameTime(state, result ? 0 : 1, arrived);
      return result;
    }
    FireFrameTime(StoppingOrPaused() ? 1 : 0, Now());
  }
  CountSkippedPictures(skipped);
  return false;
}

bool TCommonHttpIpCamera::TakeSinglePicture(TDateTime readTime) {
  const bool held = receive_.Size() > 0;
  if (held) {
    SetFrameTime(readTime);
    ResetFrame();
    ProcessJpegBuffer(receive_.Memory(), static_cast<size_t>(receive_.Size()));
  }
  FireFrameTime(held ? 0 : 1, readTime);
  return held;
}

bool TCommonHttpIpCamera::ReloadImage() {
  SetStopRequested(false);
  return ReadMarkedBusy([this] {
    if (GetMode() != 0) return TakeSinglePicture(Now());
    return IsBinaryStream() ? ReadBinaryPicture() : ReadMultipartPicture();
  });
}

bool TCommonHttpIpCamera::ReadMarkedBusy(const std::function<bool()>& read) {
  if (!MarkBusy()) return false;
  bool result = false;
  try {
    result = read();
  } catch (...) {
    ClearBusy();
    try {
      FireFrameTime(StoppingOrPaused() ? 1 : 0, Now());
    } catch (...) {
      // The read's own error is the one to report.
    }
    throw;
  }
  ClearBusy();
  return result;
}

}  // namespace vistrel

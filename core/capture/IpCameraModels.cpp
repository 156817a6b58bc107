/*
 * Builds the request texts and runs the exchanges of the concrete network cameras, which
 * CreateIpCamera picks by model number. The HTTP models supply request lines and leave connecting
 * and reading to their base class; the binary-stream models send one request in Connect and then
 * read picture after picture from that connection; the Edimax IC-1000 makes a connection for each
 * picture and judges it by the size of the last good one. Pan/tilt and reboot requests use short
 * side connections, so the picture connection is not disturbed. Camera settings are copied under
 * the camera's lock and used after it is released, while the webcam password is shared by the
 * whole process under a mutex of its own.
 */
#include "core/capture/IpCameraModels.h"

#include <mutex>

#include "core/base/DateUtils.h"
#include "core/base/StreamEncoding.h"
#include "core/base/StreamParts.h"
#include "core/base/StringTools.h"
#include "core/platform/Stream.h"
#include "core/platform/Sync.h"

namespace vistrel {

namespace {

// A function-local static is built on first use, so the mutex and the value below are ready even
// for a call made during static initialization elsewhere.
std::mutex& WebcamPasswordMutex() {
  static std::mutex mutex;
  return mutex;
}
std::string& WebcamPasswordValue() {
  static std::string value = kDefaultWebcamPassword;
  return value;
}

bool ContainsCaseless(const std::string& text, const std::string& part) {
  return LowerCaseAscii(text).find(LowerCaseAscii(part)) != std::string::npos;
}

// Adds only what is missing: "video.cgi" with "GET" becomes "GET /video.cgi HTTP/1.1", and an
// empty text becomes "GET / HTTP/1.1". A text that already holds the method keeps its path as
// written, and one that already holds "HTTP/" keeps its version. Both searches are case-sensitive.
std::string Completed(const std::string& text, const char* method) {
  std::string line = text;
  if (line.find(method) == std::string::npos) {
    if (line.empty() || line[0] != '/') line = "/" + line;
    line = std::string(method) + " " + line;
  }
  if (line.find("HTTP/") == std::string::npos) line += " HTTP/1.1";
  return line;
}

// The first and second pan/tilt text of a direction: 0 left, 1 right, 2 down, 3 up,
// 4 left+down, 5 right+down, 6 left+up, 7 right+up. -1: none.
int FirstPtzIndex(int32_t direction) {
  // A diagonal is split into its horizontal part here and its vertical part in SecondPtzIndex:
  // direction 6 gives 0 (left) and then 3 (up). Callers treat -1 as an unknown direction and send
  // nothing.
  switch (direction) {
    case 0:
    case 4:
    case 6:
      return 0;
    case 1:
    case 5:
    case 7:
      return 1;
    case 2:
      return 2;
    case 3:
      return 3;
    default:
      return -1;
  }
}
int SecondPtzIndex(int32_t direction) {
  if (direction == 4 || direction == 5) return 2;
  if (direction == 6 || direction == 7) return 3;
  return -1;
}

// The order must match the indexes of FirstPtzIndex and SecondPtzIndex: left, right, down, up.
const char* const kMotorTexts[4] = {"Motor-left", "Motor-right", "Motor-down", "Motor-up"};

// Called before a move is sent, because the turning view changes the whole picture and would look
// like motion. A camera without a detector is left alone.
void SuspendDetector(TCommonCamera& camera) {
  if (const auto detector = camera.GetMotionDetector()) detector->Suspend(5000);
}

}  // namespace

std::string GetWebcamPassword() {
  std::lock_guard<std::mutex> guard(WebcamPasswordMutex());
  return WebcamPasswordValue();
}

// The value goes unescaped into a request line, where a blank or a line end would cut the line
// short, so such characters are refused. The cast keeps bytes above 127 valid where char is
// signed. The check comes before the assignment, so a refused value leaves the old one in force;
// an empty value is accepted.
void SetWebcamPassword(const std::string& value) {
  for (char c : value)
    if (static_cast<uint8_t>(c) <= 32 || c == 127) throw Exception("Invalid camera access code");
  std::lock_guard<std::mutex> guard(WebcamPasswordMutex());
  WebcamPasswordValue() = value;
}

std::string CompleteGetRequest(const std::string& text) { return Completed(text, "GET"); }

std::string CompletePtzRequest(const std::string& text) {
  return ContainsCaseless(text, "POST") ? Completed(text, "POST") : Completed(text, "GET");
}

std::unique_ptr<TCommonIPCamera> CreateIpCamera(uint8_t model, const Clock& clock) {
  switch (model) {
    case 0:
      return std::make_unique<TEdimaxIC1000>(clock);
    case 1:
      return std::make_unique<TDLinkDCS900Camera>(clock);
    case 2:
      return std::make_unique<TEdimaxIC1500>(clock);
    case 3:
    // Both numbers give the same class and differ only in the mode, which also selects the model
    // name: 3 sets mode 0 (MJPEG), 6 sets mode 1 (JPEG).
    case 6: {
      auto camera = std::make_unique<TConfigHttpIpCamera>(clock);
      camera->SetMode(model == 3 ? 0 : 1);
      return camera;
    }
    case 4:
      return std::make_unique<TGembridCAM77Camera>(clock);
    case 5:
      return std::make_unique<TEdimaxIC7000>(clock);
    // An unknown model number gives null, so the caller must test the result.
    default:
      return nullptr;
  }
}

// ---- DLink DCS900 -------------------------------------------------------------------------------

std::string TDLinkDCS900Camera::GetModelName() { return "DLink DCS900"; }
std::string TDLinkDCS900Camera::GetStreamRequest() {
  return GetMode() == 0 ? "GET /video.cgi HTTP/1.1" : "GET / HTTP/1.1";
}
std::string TDLinkDCS900Camera::GetSnapshotRequest() { return "GET /IMAGE.JPG HTTP/1.1"; }
bool TDLinkDCS900Camera::SupportsRequest(int32_t code) { return code == 1; }

// ---- Edimax IC-1500 -----------------------------------------------------------------------------

std::string TEdimaxIC1500::GetModelName() { return "Edimax IC-1500"; }
std::string TEdimaxIC1500::GetStreamRequest() { return "GET /snapshot.cgi"; }
std::string TEdimaxIC1500::GetSnapshotRequest() { return {}; }
bool TEdimaxIC1500::SupportsRequest(int32_t code) { return code < 2; }

// The reboot travels on its own connection and leaves client_ alone. Code 0 is the only one that
// writes a request; another code just opens and closes the side connection.
void TEdimaxIC1500::SendRequest(int32_t code) {
  TCommonHttpIpCamera::SendRequest(code);
  TQvTCPClient side;
  PrepareSideClient(side);
  side.Connect();
  if (code == 0) side.Write("GET /form/reboot\r\n" + AuthorizationPart() + "\r\n");
  side.Disconnect();
}

// ---- Configured camera ---------------------------------------------------------------------------

std::string TConfigHttpIpCamera::GetModelName() { return GetMode() == 0 ? "HTTP/MJPEG Camera" : "HTTP/JPEG Camera"; }

// The command may hold two requests separated by ";": "/login;/video" gives "GET /login HTTP/1.1"
// as the pre-request and "GET /video HTTP/1.1" here. Without a ";" the whole command is the stream
// request and GetPreRequest returns an empty text.
std::string TConfigHttpIpCamera::GetStreamRequest() {
  const std::string command = GetCommand();
  return CompleteGetRequest(FieldCount(command, ';') > 1 ? GetField(command, 1, ';') : command);
}

std::string TConfigHttpIpCamera::GetPreRequest() {
  const std::string command = GetCommand();
  if (FieldCount(command, ';') <= 1) return {};
  return CompleteGetRequest(GetField(command, 0, ';'));
}

std::string TConfigHttpIpCamera::GetSnapshotRequest() { return {}; }

bool TConfigHttpIpCamera::HasPtz() {
  TLockGuard guard(GetLock());
  for (const std::string& text : ptz_)
    if (!text.empty()) return true;
  return false;
}

void TConfigHttpIpCamera::PtzMove(int32_t direction) {
  const int first = FirstPtzIndex(direction);
  if (first < 0) return;
  const int second = SecondPtzIndex(direction);
  std::string texts[4];
  {
    // The texts are copied so that the lock is not held during the network calls below, which may
    // block.
    TLockGuard guard(GetLock());
    for (int i = 0; i < 4; ++i) texts[i] = ptz_[i];
  }
  const std::string authorization = AuthorizationPart();
  TQvTCPClient side;
  PrepareSideClient(side);
  SuspendDetector(*this);
  side.Connect();
  const std::string firstLine = CompletePtzRequest(texts[first]);
  side.Write(firstLine + "\r\n");
  LogMsg(MaskRequestLine(firstLine), claiDebug);
  side.Write(authorization + "\r\n");
  // A diagonal needs a second request, and it gets a fresh connection: direction 5 sends the right
  // text, reconnects, then sends the down text.
  if (second >= 0) {
    side.Disconnect();
    side.Connect();
    const std::string secondLine = CompletePtzRequest(texts[second]);
    side.Write(secondLine + "\r\n");
    LogMsg(MaskRequestLine(secondLine), claiDebug);
    side.Write(authorization);
  }
  side.Write("\r\n");
  side.Disconnect();
}

void TConfigHttpIpCamera::SetCommand(const std::string& command) {
  TLockGuard guard(GetLock());
  command_ = command;
}
std::string TConfigHttpIpCamera::GetCommand() {
  TLockGuard guard(GetLock());
  return command_;
}

// The index given to each pair is the one PtzMove takes from FirstPtzIndex and SecondPtzIndex, and
// also the position in the saved stream. Changing one would turn the camera the wrong way and
// misread stored settings.
#define VISTREL_PTZ_ACCESSORS(Name, index)                                   \
  void TConfigHttpIpCamera::SetPtz##Name##Command(const std::string& text) { \
    TLockGuard guard(GetLock());                                             \
    ptz_[index] = text;                                                      \
  }                                                                          \
  std::string TConfigHttpIpCamera::GetPtz##Name##Command() {                 \
    TLockGuard guard(GetLock());                                             \
    return ptz_[index];                                                      \
  }
VISTREL_PTZ_ACCESSORS(Left, 0)
VISTREL_PTZ_ACCESSORS(Right, 1)
VISTREL_PTZ_ACCESSORS(Down, 2)
VISTREL_PTZ_ACCESSORS(Up, 3)
#undef VISTREL_PTZ_ACCESSORS

// After the IP part:
//   i32 + bytes      command (cleared before reading, read when the length is above 0)
//   4 × i32 + bytes  pan/tilt texts left, right, down, up  } only when the IP part's
//   3 × i32          zero                                   } version is above 0
void TConfigHttpIpCamera::SaveToStream(TStream& stream) {
  TCommonHttpIpCamera::SaveToStream(stream);
  std::string command, texts[4];
  {
    TLockGuard guard(GetLock());
    command = command_;
    for (int i = 0; i < 4; ++i) texts[i] = ptz_[i];
  }
  // The write order is the read order of LoadFromStream; change both together.
  WriteStr(stream, command);
  for (const std::string& text : texts) WriteStr(stream, text);
  WriteZeros(stream, 3);
}

void TConfigHttpIpCamera::LoadFromStream(TStream& stream) {
  TCommonHttpIpCamera::LoadFromStream(stream);
  SetCommand({});
  SetCommand(ReadStr(stream));
  if (GetVersion() <= 0) return;
  // All texts are read into locals first, so a read that raises halfway leaves the current
  // pan/tilt texts untouched.
  std::string texts[4];
  for (std::string& text : texts) text = ReadStr(stream);
  SkipZeros(stream, 3);
  TLockGuard guard(GetLock());
  // An empty stored text does not clear the one already set.
  for (int i = 0; i < 4; ++i)
    if (!texts[i].empty()) ptz_[i] = texts[i];
}

// ---- Binary-stream cameras ------------------------------------------------------------------------

std::string TBinaryStreamIpCamera::GetSnapshotRequest() { return {}; }

void TBinaryStreamIpCamera::Connect() {
  // Not the HTTP connect: this camera speaks its own binary stream.
  TCommonIPCamera::Connect();  // NOLINT(bugprone-parent-virtual-call)
  SetBinaryStream(true);
  // In another mode the camera is connected but nothing is requested, and ReloadImage returns
  // false without reading.
  if (GetMode() != 0) return;
  const std::string request = GetStreamRequest();
  if (LogsStreamRequest()) LogMsg("IP HTTP command: " + MaskRequestLine(request), claiDebug);
  SendLogged(request + "\r\n" + AuthorizationPart() + "\r\n", "IPC Connection: ");
}

bool TBinaryStreamIpCamera::ReloadImage() {
  if (GetMode() != 0) return false;
  // A stop left over from an earlier disconnect must be cleared first, since the read looks at the
  // stop flag to tell a requested end from a fault.
  SetStopRequested(false);
  return ReadMarkedBusy([this] { return ReadBinaryPicture(); });
}

std::string TGembridCAM77Camera::GetModelName() { return "Gembrid CAM77IP"; }
std::string TGembridCAM77Camera::GetStreamRequest() {
  return "GET /cgi-bin/Stream1?Video?Acc=?Pwd=?webcamPWD=" + GetWebcamPassword();
}

std::string TEdimaxIC7000::GetModelName() { return "Edimax IC-7000"; }
std::string TEdimaxIC7000::GetStreamRequest() {
  return "GET /cgi-bin/Stream?Video?Acc=?Pwd=?webcamPWD=" + GetWebcamPassword();
}
bool TEdimaxIC7000::HasPtz() { return true; }
bool TEdimaxIC7000::SupportsRequest(int32_t code) { return code == 1; }

bool TEdimaxIC7000::ReloadImage() {
  InvalidateThumbnail();
  return TBinaryStreamIpCamera::ReloadImage();
}

void TEdimaxIC7000::PtzMove(int32_t direction) {
  const int first = FirstPtzIndex(direction);
  if (first < 0) return;
  const int second = SecondPtzIndex(direction);
  TQvTCPClient side;
  PrepareSideClient(side);
  SuspendDetector(*this);
  side.Connect();
  side.Write(std::string("GET /cgi-bin/") + kMotorTexts[first] + "\r\n");
  // Two motor lines go out on the one connection. A diagonal sends both parts, so direction 7
  // gives Motor-right and then Motor-up; a straight move repeats its line, so direction 0 sends
  // Motor-left twice.
  side.Write(std::string("GET /cgi-bin/") + kMotorTexts[second >= 0 ? second : first] + "\r\n");
  side.Write(AuthorizationPart() + "\r\n");
  side.Disconnect();
}

// ---- Edimax IC-1000 ---------------------------------------------------------------------------------

std::string TEdimaxIC1000::GetModelName() { return "Edimax IC-1000"; }

// Forgets the reference size, so the first picture after an explicit connect is accepted whatever
// its length. ReloadImage therefore calls the base Connect directly for its connection per
// picture; going through this override would wipe the reference each time.
void TEdimaxIC1000::Connect() {
  TCommonIPCamera::Connect();
  TLockGuard guard(GetLock());
  referenceSize_ = 0;
  dropsInARow_ = 0;
}

void TEdimaxIC1000::Disconnect() {
  TCommonIPCamera::Disconnect();
  TLockGuard guard(GetLock());
  busy_ = false;
}

bool TEdimaxIC1000::HasJpegFrame() { return received_.load() > 0; }

TDateTime TEdimaxIC1000::GetFrameTime() {
  TLockGuard guard(GetLock());
  return frameTime_;
}

int32_t TEdimaxIC1000::GetReferenceSize() {
  TLockGuard guard(GetLock());
  return referenceSize_;
}

bool TEdimaxIC1000::ReloadImage() {
  {
    TLockGuard guard(GetLock());
    // Test and set happen under one lock, so a second caller returns false instead of mixing its
    // read into the running one. Each way out below has to clear the flag again.
    if (busy_) return false;
    busy_ = true;
  }
  const TDateTime readTime = Now();
  bool failed = false;
  int32_t length = 0;
  try {
    // Each picture has its own connection; the reference size lives across them.
    if (!client_.Connected()) TCommonIPCamera::Connect();
    client_.Write("0110\r\n");
    uint8_t head[4];
    client_.ReadBuffer(head, sizeof head);
    // The length is two bytes, high byte first: 0x12 0x34 gives 18 * 256 + 52 = 4660. It cannot
    // exceed 65535, which bounds the buffer without a further check.
    length = head[0] * 256 + head[1];
    if (length == 0) {
      failed = true;
    } else {
      // Cleared before the buffer is overwritten, so HasJpegFrame stays false during the read and
      // after one that raises.
      received_ = 0;
      receive_.SetSize(length);
      client_.ReadBuffer(receive_.Memory(), length);
      received_ = length;
      int32_t reference;
      {
        TLockGuard guard(GetLock());
        reference = referenceSize_;
      }
      // A picture of at most half the last good size counts as cut off. With a reference of 30000,
      // 15000 bytes are dropped and 15001 are taken and become the new reference. A reference of 0
      // lets any picture through.
      const bool damaged = length <= reference / 2;
      if (damaged) {
        failed = true;
        TLockGuard guard(GetLock());
        // A scene can really become simpler and its pictures smaller for good. After
        // kDropsBeforeReset drops in a row the reference is forgotten, so the next picture is
        // taken and sets a new one.
        if (++dropsInARow_ >= kDropsBeforeReset) {
          referenceSize_ = 0;
          dropsInARow_ = 0;
        }
      } else {
        {
          TLockGuard guard(GetLock());
          referenceSize_ = length;
          dropsInARow_ = 0;
        }
        // While paused, the picture still updates the reference size but does not become the
        // current frame.
        if (!IsPaused()) {
          {
            TLockGuard guard(GetLock());
            frameTime_ = readTime;
          }
          ResetFrame();
          ProcessJpegBuffer(receive_.Memory(), static_cast<size_t>(length));
        }
      }
    }
    client_.Disconnect();
  } catch (...) {
    try {
      client_.Disconnect();
    } catch (...) {
      // The read's own error is the one to report.
    }
    TLockGuard guard(GetLock());
    busy_ = false;
    throw;
  }
  // A stop or pause that arrived during the read makes the result false and keeps the frame time
  // from being fired, even when the picture came in whole.
  if (StoppingOrPaused()) failed = true;
  if (!failed && length != 0) FireFrameTime(0, readTime);
  TLockGuard guard(GetLock());
  busy_ = false;
  frameTime_ = readTime;
  return !failed;
}

}  // namespace vistrel

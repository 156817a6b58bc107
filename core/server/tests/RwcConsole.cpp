/*
 * Plays both sides around the remote-console service under test. The free functions build frames,
 * envelopes and scrambled texts byte by byte, so the service's own encoder is not what checks its
 * decoder. TScriptedConsole sends such frames over a loopback socket and cuts the replies back
 * into raw frames, keeping surplus bytes in buffer_ between reads. TFakeRwcCore stands behind the
 * service with fixed answers for cameras 7 and 8 and records calls and log lines under a mutex, as
 * the service may call it from connection threads while the test reads.
 */
#include "RwcConsole.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>

#include "core/media/Picture.h"
#include "core/media/ThumbnailData.h"
#include "core/platform/Clock.h"
#include "core/platform/Stream.h"

namespace vistrel::testing {

// Shifts an unsigned copy, so the result does not depend on the machine's byte order and negative
// values keep their two's complement bits: -1 becomes four FF bytes, 80 becomes 50 00 00 00.
std::string I32(int32_t v) {
  std::string s(4, '\0');
  for (int i = 0; i < 4; ++i) s[i] = static_cast<char>((static_cast<uint32_t>(v) >> (8 * i)) & 0xFF);
  return s;
}

std::string I64(int64_t v) {
  std::string s(8, '\0');
  for (int i = 0; i < 8; ++i) s[i] = static_cast<char>((static_cast<uint64_t>(v) >> (8 * i)) & 0xFF);
  return s;
}

// The length counts bytes, not characters: "ab" becomes 02 00 00 00 61 62.
std::string Str(const std::string& s) { return I32(static_cast<int32_t>(s.size())) + s; }
std::string Zeros(size_t n) { return std::string(n, '\0'); }

std::string RwcSyncBytes() {
  const uint8_t b[] = {0xff, 0x06, 0x0b, 0x02, 0x93, 0xf1, 0xf0, 0xef, 0x43, 0x2d,
                       0xc7, 0x63, 0x15, 0x07, 0x18, 0x0c, 0xc4, 0xc6, 0x53, 0x1a};
  return std::string(reinterpret_cast<const char*>(b), sizeof b);
}

// The header is 62 bytes long, with the checksum at offset 20, the command at 26, the payload
// length at 30 and the answer id at 46. Receive reads the same offsets, so a change here must be
// made there too.
std::string RwcFrame(uint32_t command, const std::string& payload, int32_t answerId) {
  uint32_t sum = 0;
  // The bytes are taken as unsigned, since a signed char above 7F would give a negative remainder.
  // For "ab" the sum is 97 % 11 + 98 % 11 = 9 + 10 = 19, stored as 13 00. An empty payload gives
  // 0.
  for (unsigned char c : payload) sum += c % 11;
  const uint16_t check = static_cast<uint16_t>(sum % 65535);
  std::string s = RwcSyncBytes();
  s += static_cast<char>(check & 0xFF);
  s += static_cast<char>(check >> 8);
  s += I32(2) + I32(static_cast<int32_t>(command)) + I32(static_cast<int32_t>(payload.size())) + I32(1) + I64(0) +
       I32(answerId) + Zeros(12) + payload;
  return s;
}

// Both credentials must already be scrambled; here they only get their length prefix. The inner
// bytes go in without a length of their own, so innerType has to tell the reader how to parse
// them.
std::string Envelope(const std::string& scrambledPassword, int32_t innerType, const std::string& inner, int32_t code,
                     const std::string& scrambledLogin, int32_t kind) {
  return Str(scrambledPassword) + I32(innerType) + inner + I32(code) + Str(scrambledLogin) + I32(kind) + Zeros(12);
}

// Writes the base byte, then for each byte of the text its value plus base plus index, followed by
// a zero filler. "ab" gives 40, 97+40+0 = 137, 0, 98+40+1 = 139, 0, so n bytes become 2n+1. Sums
// above 255 wrap. An empty text stays empty, without a base byte.
std::string ScrambledByHand(const std::string& text) {
  if (text.empty()) return {};
  const unsigned base = 40;
  std::string out(1, static_cast<char>(base));
  for (size_t i = 0; i < text.size(); ++i) {
    out += static_cast<char>((static_cast<unsigned char>(text[i]) + base + i) & 0xFF);
    out += '\0';
  }
  return out;
}

// Byte 0 is 1, bytes 1 to 4 hold the uix, and the rest follows a pattern of offset and uix, so
// that shifted or mixed-up records show in a comparison. At offset 5, camera 7 has 5*7+7 = 42 and
// camera 8 has 43.
std::string StatusRecordBytes(int32_t uix) {
  std::string r(866, '\0');
  r[0] = 1;
  const std::string u = I32(uix);
  r.replace(1, 4, u);
  for (size_t i = 5; i < r.size(); ++i) r[i] = static_cast<char>((i * 7 + static_cast<size_t>(uix)) & 0x7F);
  return r;
}

// ---- Console ------------------------------------------------------------------------------

TScriptedConsole::~TScriptedConsole() { Close(); }

// Closes first, so that bytes left over from an earlier connection cannot be read as replies of
// the new one. Only the TCP connection is made here; the login travels in each request.
bool TScriptedConsole::Connect(uint16_t port) {
  Close();
  fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  return ::connect(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
}

void TScriptedConsole::Close() {
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
  buffer_.clear();
}

// send may take only part of the bytes, so it is repeated from where it stopped. MSG_NOSIGNAL
// turns a closed peer into a false result instead of a SIGPIPE that would end the test process.
bool TScriptedConsole::Send(const std::string& bytes) {
  size_t done = 0;
  while (done < bytes.size()) {
    const ssize_t n = ::send(fd_, bytes.data() + done, bytes.size() - done, MSG_NOSIGNAL);
    if (n <= 0) return false;
    done += static_cast<size_t>(n);
  }
  return true;
}

// One recv may bring less than n bytes or parts of several frames, so everything goes through
// buffer_ and only n bytes are taken off its front. The deadline covers the whole loop, not each
// poll. On failure, out stays untouched and the bytes read so far remain buffered.
bool TScriptedConsole::ReadExact(std::string& out, size_t n, int timeoutMs) {
  const int64_t deadline = MonotonicMs() + timeoutMs;
  while (buffer_.size() < n) {
    const int64_t left = deadline - MonotonicMs();
    if (left <= 0) return false;
    pollfd p{fd_, POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(left)) <= 0) return false;
    char buf[65536];
    const ssize_t got = ::recv(fd_, buf, sizeof buf, 0);
    if (got <= 0) return false;
    buffer_.append(buf, static_cast<size_t>(got));
  }
  out = buffer_.substr(0, n);
  buffer_.erase(0, n);
  return true;
}

// The checksum is passed on as received and not verified, which leaves that to the test.
std::optional<TRawFrame> TScriptedConsole::Receive(int timeoutMs) {
  std::string header;
  if (!ReadExact(header, 62, timeoutMs)) return std::nullopt;
  TRawFrame f;
  f.SyncId = header.substr(0, 20);
  auto u32 = [&](size_t at) {
    uint32_t v;
    // Copied with memcpy because offsets such as 26 and 30 are not aligned for a 32-bit read.
    std::memcpy(&v, header.data() + at, 4);
    return v;
  };
  std::memcpy(&f.Checksum, header.data() + 20, 2);
  f.Command = u32(26);
  const uint32_t length = u32(30);
  f.AnswerId = static_cast<int32_t>(u32(46));
  // A zero length needs no further bytes and gives an empty payload at once.
  if (!ReadExact(f.Payload, length, timeoutMs)) return std::nullopt;
  return f;
}

// Reads from the socket and discards what comes, so replies that arrive meanwhile cannot be
// fetched with Receive afterwards. A recv error, such as a reset, counts as closed too.
bool TScriptedConsole::WaitClosed(int timeoutMs) {
  const int64_t deadline = MonotonicMs() + timeoutMs;
  for (;;) {
    const int64_t left = deadline - MonotonicMs();
    if (left <= 0) return false;
    pollfd p{fd_, POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(left)) <= 0) return false;
    char buf[65536];
    const ssize_t got = ::recv(fd_, buf, sizeof buf, 0);
    if (got <= 0) return true;
  }
}

// Login and Password are read at each call, so a test can change them between requests to try a
// wrong login on the same connection.
bool TScriptedConsole::Request(int32_t kind, int32_t code, int32_t innerType, const std::string& inner,
                               int32_t answerId) {
  return Send(RwcFrame(80, Envelope(ScrambledByHand(Password), innerType, inner, code, ScrambledByHand(Login), kind),
                       answerId));
}

// ---- Fake core ---------------------------------------------------------------------------

TFakeRwcCore::TFakeRwcCore() {
  // Has the JPEG start and end markers around plain text: enough to compare bytes, but not a
  // picture that decodes.
  jpeg = std::string("\xFF\xD8\xFF\xE0", 4) + "frame of camera 7" + std::string("\xFF\xD9", 2);
  frameInfo.FrameTime = 45000.25;
  frameInfo.Width = 640;
  frameInfo.Height = 480;
  frameInfo.Format = 1;
  frameInfo.Recording = true;
  frameInfo.DetectorOn = false;
  frameInfo.HasPtz = true;
}

// The prefix "msg" or "txt" tells which of the two log methods was called; the number after it is
// the kind.
void TFakeRwcCore::LogMsg(const std::string& text, TCameraLogAdvancedInfo kind) {
  std::lock_guard<std::mutex> g(mutex_);
  lines_.push_back("msg " + std::to_string(static_cast<int>(kind)) + " " + text);
}

void TFakeRwcCore::LogText(const std::string& text, TCameraLogAdvancedInfo kind) {
  std::lock_guard<std::mutex> g(mutex_);
  lines_.push_back("txt " + std::to_string(static_cast<int>(kind)) + " " + text);
}

std::vector<std::string> TFakeRwcCore::Lines() {
  std::lock_guard<std::mutex> g(mutex_);
  return lines_;
}

// Counts the lines that contain the part, not how often it occurs within one line.
int TFakeRwcCore::CountLines(const std::string& part) {
  int n = 0;
  for (auto& l : Lines()) n += l.find(part) != std::string::npos;
  return n;
}

std::vector<std::string> TFakeRwcCore::Calls() {
  std::lock_guard<std::mutex> g(mutex_);
  return calls_;
}

// Plays the query on the caller's thread, so the completions have run before it returns. By
// default that is a step at 50 with "Reading", then the final one at 100 with Done set.
bool TFakeRwcCore::QueueLogQuery(const TEventCond& cond, TBaseCommunicationProtocol*,
                                 TRwcLogQueryCompletion completion) {
  {
    // Released before the completions run: mutex_ is not recursive, so a completion that reached
    // LogMsg or Calls() would otherwise deadlock.
    std::lock_guard<std::mutex> g(mutex_);
    lastCond.Assign(cond);
    calls_.push_back("query");
  }
  for (auto& [progress, text] : querySteps) {
    TRwcLogQueryStep step;
    step.Progress = progress;
    step.Text = text;
    completion(step);
  }
  TRwcLogQueryStep last;
  last.Progress = 100;
  last.Done = true;
  last.ResultText = "Done";
  completion(last);
  return true;
}

void TFakeRwcCore::GetCameraList(TVdsPacketCameraList& list) {
  for (int32_t uix : {7, 8}) {
    const std::string r = StatusRecordBytes(uix);
    TCameraStatusBytes rec;
    std::memcpy(rec.data(), r.data(), rec.size());
    list.Add(uix == 7 ? "Gate" : "Yard", rec);
  }
}

// Only camera 7 has a frame; for others, out and info stay untouched.
bool TFakeRwcCore::CameraFrameByUniix(int32_t uix, TStream& out, TCameraFrameInfo& info) {
  if (uix != 7) return false;
  out.WriteBuffer(jpeg.data(), static_cast<int64_t>(jpeg.size()));
  info = frameInfo;
  return true;
}

// Returns the shared buffer itself when the test has set one; otherwise the base's version serves
// the request.
TFrameBuffer TFakeRwcCore::CameraFrameBufferByUniix(int32_t uix, TCameraFrameInfo& info) {
  if (!sharedFrame || uix != 7) return IRwcVideoOps::CameraFrameBufferByUniix(uix, info);
  info = frameInfo;
  return sharedFrame;
}

bool TFakeRwcCore::CameraThumbByUniix(int32_t uix, TStream& out, TCameraFrameInfo& info) {
  if (uix != 7) return false;
  TPicture picture;
  // The source picture is four times the thumbnail's size each way, 128 x 96 for the default 32 x
  // 24, so that WriteThumbnailData has something to scale down.
  picture.SetSize(thumbWidth * 4, thumbHeight * 4);
  TGlobalMemoryStream data;
  WriteThumbnailData(picture, thumbWidth, thumbHeight, 0, data);
  // Writing left the position at the end; the copy has to start at the first byte.
  data.SetPosition(0);
  out.CopyFrom(data, data.GetSize());
  info = frameInfo;
  info.Width = thumbWidth;
  info.Height = thumbHeight;
  return true;
}

void TFakeRwcCore::CameraAction(int32_t uix, int32_t action) {
  {
    std::lock_guard<std::mutex> g(mutex_);
    calls_.push_back("action " + std::to_string(uix) + " " + std::to_string(action));
  }
  // Runs outside the lock, so the callback may itself look at Calls() and will find this action
  // there.
  if (onAction) onAction();
}

// Notes the attempt and refuses it with a fixed text, so a test can check that the error reaches
// the console without any network access.
bool TFakeRwcCore::CheckConnection(const TVdsCheckConnectionPacket& d, std::string& errorText) {
  std::lock_guard<std::mutex> g(mutex_);
  calls_.push_back("check " + std::to_string(d.Kind) + " " + d.Host);
  errorText = "Host unreachable";
  return false;
}

void TFakeRwcCore::AddSourceFromDescription(const TVdsCheckConnectionPacket& d) {
  std::lock_guard<std::mutex> g(mutex_);
  calls_.push_back("add " + std::to_string(d.Kind) + " " + d.Host);
}

// Gives the same bytes as GetCameraList for that uix, and answers for unknown cameras too.
void TFakeRwcCore::CameraInfoByUniix(int32_t uix, TCameraStatusBytes& record) {
  const std::string r = StatusRecordBytes(uix);
  std::memcpy(record.data(), r.data(), record.size());
}

// Notes byte 0 and byte 335 of the settings as numbers, which lets a test see that data far into
// the block arrived in its place.
void TFakeRwcCore::CameraUpdateByUniix(int32_t uix, const TCameraSettingsBytes& settings) {
  std::lock_guard<std::mutex> g(mutex_);
  calls_.push_back("update " + std::to_string(uix) + " " + std::to_string(settings[0]) + " " +
                   std::to_string(settings[335]));
}

// Leaves the list empty; TFarCore overrides this with a thumbnail.
void TFakeRwcCore::GetThumbnails(TThumbList&) {}

}  // namespace vistrel::testing

/*
 * Builds and reads the 62-byte packet header and its payload by hand, and runs test scripts
 * against a camera that connects. The peer's thread wraps each socket in a connection and calls
 * the script, which reads through the server so that packets are also kept, under a mutex, for the
 * test. The ready-made script answers picture requests in a loop until the camera closes or the
 * server stops.
 */
#include "ScriptedCameraServer.h"

#include <cstring>

#include "testsupport/TestSupport.h"

namespace vistrel::testing {

namespace {

template <class T>
T Field(const std::string& bytes, size_t offset) {
  // Copied rather than cast, because header fields such as the one at offset 22 are not aligned.
  // The caller must make sure the bytes reach past the field.
  T v{};
  std::memcpy(&v, bytes.data() + offset, sizeof v);  // little-endian on the wire and here
  return v;
}

}  // namespace

const std::string& CameraServerSyncBytes() {
  static const std::string bytes = Bytes()
                                       .raw({0xff, 0x06, 0x0b, 0x02, 0x93, 0xf1, 0xf0, 0xef, 0x43, 0x2d,
                                             0xc7, 0x63, 0x15, 0x07, 0x18, 0x0c, 0xc4, 0xc6, 0x53, 0x16})
                                       .data();
  return bytes;
}

uint16_t CameraServerSum11(const std::string& payload) {
  uint32_t sum = 0;
  // The char must be unsigned: 0xff adds 255 % 11 = 2, where a signed one would add -1. "AB" gives
  // 10 + 0 = 10.
  for (unsigned char c : payload) sum += c % 11;
  return static_cast<uint16_t>(sum % 65535);
}

std::string CameraServerFrame(uint32_t command, const std::string& payload, int64_t stamp, int32_t answerId) {
  return Bytes()
      .raw(CameraServerSyncBytes())
      .i16(static_cast<int16_t>(CameraServerSum11(payload)))
      .i32(2)
      .u32(command)
      .u32(static_cast<uint32_t>(payload.size()))
      .i32(1)
      .i64(stamp)
      .i32(answerId)
      .zeros(12)
      .raw(payload)
      .data();
}

std::string UnscrambleByHand(const std::string& scrambled) {
  std::string text;
  if (scrambled.empty()) return text;
  const auto base = static_cast<unsigned char>(scrambled[0]);
  // Every second byte from index 2 on is skipped. For the bytes 5, 70, x, 72 the base is 5, and 70
  // - 5 - 0 = 65 and 72 - 5 - 1 = 66 give "AB".
  for (size_t i = 0; 1 + 2 * i < scrambled.size(); ++i) {
    const auto c = static_cast<unsigned char>(scrambled[1 + 2 * i]);
    text += static_cast<char>((c - base - i) & 0xFF);
  }
  return text;
}

// ---- Connection ----------------------------------------------------------------------

std::optional<WirePacket> CameraServerConnection::ReadPacket(int timeoutMs) {
  // The limit is for the start of a frame; once it has begun, the rest is waited for
  // (a frame is never half consumed by a short limit).
  if (!socket_.WaitReadable(timeoutMs)) return std::nullopt;
  // 62 is the sum of the fields: 20 + 2 + 4 + 4 + 4 + 4 + 8 + 4 + 12.
  const std::string header = socket_.Read(62, 5000);
  if (header.size() != 62) return std::nullopt;
  WirePacket p;
  p.sync = header.substr(0, 20);
  p.checksum = Field<uint16_t>(header, 20);
  p.const2 = Field<int32_t>(header, 22);
  p.command = Field<uint32_t>(header, 26);
  p.length = Field<uint32_t>(header, 30);
  p.const1 = Field<int32_t>(header, 34);
  p.stamp = Field<int64_t>(header, 38);
  p.answerId = Field<int32_t>(header, 46);
  p.reserved = header.substr(50, 12);
  if (p.length > 1024 * 1024) return std::nullopt;  // no camera request is this large
  if (p.length > 0) {
    p.payload = socket_.Read(p.length, 5000);
    if (p.payload.size() != p.length) return std::nullopt;
  }
  return p;
}

// ---- Gate --------------------------------------------------------------------------------

void Gate::Open() {
  {
    std::lock_guard<std::mutex> g(mutex_);
    // Nothing lowers the flag again, so a Wait that begins after Open returns true at once.
    open_ = true;
  }
  cv_.notify_all();
}

bool Gate::Wait(int timeoutMs) {
  std::unique_lock<std::mutex> lk(mutex_);
  return cv_.wait_for(lk, std::chrono::milliseconds(timeoutMs), [&] { return open_; });
}

// ---- Server ------------------------------------------------------------------------------

ScriptedCameraServer::ScriptedCameraServer(Script script, int connections) {
  peer_ = std::make_unique<ScriptedPeer>(
      [this, script = std::move(script)](PeerSocket& socket) {
        CameraServerConnection connection(socket);
        script(*this, connection);
      },
      connections);
}

ScriptedCameraServer::~ScriptedCameraServer() {
  // Set before the peer is torn down, which joins its thread: a script looping on Stopping() would
  // otherwise not end. The join also comes while mutex_ and received_ still exist.
  stop_ = true;
  peer_.reset();
}

bool ScriptedCameraServer::WaitDone(int timeoutMs) { return peer_->WaitDone(timeoutMs); }

std::optional<WirePacket> ScriptedCameraServer::Receive(CameraServerConnection& connection, int timeoutMs) {
  std::optional<WirePacket> p = connection.ReadPacket(timeoutMs);
  if (p) {
    // Locked only after the read, so the test can call Received() while a script waits for a
    // packet.
    std::lock_guard<std::mutex> g(mutex_);
    received_.push_back(*p);
  }
  return p;
}

std::vector<WirePacket> ScriptedCameraServer::Received() {
  std::lock_guard<std::mutex> g(mutex_);
  return received_;
}

int ScriptedCameraServer::RequestCount() {
  std::lock_guard<std::mutex> g(mutex_);
  int n = 0;
  // Requests with a wrong password count too.
  for (const WirePacket& p : received_) n += p.command == 3 ? 1 : 0;
  return n;
}

ScriptedCameraServer::Script ServeCamera(std::string password, std::vector<std::string> pictures, int64_t stamp) {
  return [password = std::move(password), pictures = std::move(pictures), stamp](ScriptedCameraServer& server,
                                                                                 CameraServerConnection& c) {
    // Local to one connection, so each new one starts with the first picture. With two pictures,
    // three answered requests get pictures 0, 1 and 1.
    size_t next = 0;
    while (!server.Stopping()) {
      // Short reads, so that a stopping server is not held up by a quiet camera.
      std::optional<WirePacket> p = server.Receive(c, 100);
      if (!p) {
        if (c.Closed()) return;
        continue;
      }
      // Packets passed over here do not advance next. The check for empty pictures also keeps
      // size() - 1 below from wrapping round.
      if (p->command != 3 || UnscrambleByHand(p->payload) != password || pictures.empty()) continue;
      c.Send(CameraServerFrame(4, pictures[std::min(next, pictures.size() - 1)], stamp));
      ++next;
    }
  };
}

}  // namespace vistrel::testing

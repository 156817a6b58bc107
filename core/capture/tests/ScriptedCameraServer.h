#pragma once
// A network camera server on loopback, scripted by the test, that speaks the packet
// frames laid out here by hand (not by the protocol code under test): it reads the
// camera's hello and picture requests and answers with picture packets.
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "testsupport/ScriptedPeer.h"

namespace vistrel::testing {

// The 20 sync bytes of the network camera server.
const std::string& CameraServerSyncBytes();
// The payload checksum worked out independently: sum of (byte mod 11), mod 65535.
uint16_t CameraServerSum11(const std::string& payload);
// A frame field by field: sync id, checksum, 2, command, payload length, 1, time
// stamp, answer id, 12 zero bytes, payload.
std::string CameraServerFrame(uint32_t command, const std::string& payload, int64_t stamp, int32_t answerId = -1);
// The text (Windows-1250 bytes) inside scrambled bytes, worked out by hand: byte 0 is
// the base b, text byte i is (byte 1 + 2i) - b - i modulo 256. Empty for no bytes.
std::string UnscrambleByHand(const std::string& scrambled);

// One frame as it arrived, every header field as sent.
struct WirePacket {
  std::string sync;
  uint16_t checksum = 0;
  int32_t const2 = 0;
  uint32_t command = 0;
  uint32_t length = 0;
  int32_t const1 = 0;
  int64_t stamp = 0;
  int32_t answerId = 0;
  std::string reserved;
  std::string payload;
};

// One accepted connection as the script sees it, read frame by frame. Every wait is
// limited.
class CameraServerConnection {
 public:
  explicit CameraServerConnection(PeerSocket& socket) : socket_(socket) {}
  CameraServerConnection(const CameraServerConnection&) = delete;
  CameraServerConnection& operator=(const CameraServerConnection&) = delete;
  // The next whole frame, or nothing when the camera closed or timeoutMs passed.
  std::optional<WirePacket> ReadPacket(int timeoutMs = 5000);
  void Send(const std::string& bytes) { socket_.Send(bytes); }
  // Waits until the camera closes; true when it did within timeoutMs.
  bool WaitClosed(int timeoutMs = 5000) { return socket_.WaitClosed(timeoutMs); }
  // The camera closed the connection (seen by a read).
  bool Closed() const { return socket_.Closed(); }
  // Closes with a reset instead of an orderly close.
  void Reset() { socket_.Reset(); }
  void Close() { socket_.Close(); }

 private:
  PeerSocket& socket_;
};

// A flag that one side raises and the other waits for (limited).
class Gate {
 public:
  void Open();
  bool Wait(int timeoutMs = 10000);

 private:
  std::mutex mutex_;
  std::condition_variable cv_;
  bool open_ = false;
};

// A scripted peer (127.0.0.1, a free port, one connection after another on its own
// thread) whose scripts read frames; every packet a script read through Receive is
// kept for the test. Stops and joins in the destructor.
class ScriptedCameraServer {
 public:
  using Script = std::function<void(ScriptedCameraServer& server, CameraServerConnection& connection)>;
  explicit ScriptedCameraServer(Script script, int connections = 1);
  ~ScriptedCameraServer();
  uint16_t Port() const { return peer_->Port(); }
  // Waits until every script has returned (true) or timeoutMs passed.
  bool WaitDone(int timeoutMs = 10000);
  // Reads the next packet of the connection and keeps a copy.
  std::optional<WirePacket> Receive(CameraServerConnection& connection, int timeoutMs = 5000);
  // Copies of the packets received so far, and how many requests (command 3) there were.
  std::vector<WirePacket> Received();
  int RequestCount();
  bool Stopping() const { return stop_; }

 private:
  std::atomic<bool> stop_{false};
  std::mutex mutex_;
  std::vector<WirePacket> received_;
  std::unique_ptr<ScriptedPeer> peer_;
};

// The usual server: reads the hello, then answers every request (command 3) whose
// password (unscrambled by hand) equals `password` with a picture packet (command 4)
// carrying the next of `pictures` (the last one again when they run out) and the
// time stamp `stamp`; a request with another password gets no answer. Ends when the
// camera closes the connection or the server stops.
ScriptedCameraServer::Script ServeCamera(std::string password, std::vector<std::string> pictures, int64_t stamp);
// A picture's time stamp that is a date (2023-03-15 12:00 in ms since 0001-01-01): a
// camera refuses a picture whose time is none.
constexpr int64_t kCameraServerTestStamp = int64_t{45000 + 693594} * 86400000 + 43200000;

}  // namespace vistrel::testing

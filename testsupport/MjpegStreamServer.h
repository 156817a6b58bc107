#pragma once
// Loopback network cameras that stream MJPEG over HTTP (multipart/x-mixed-replace) at
// a steady rate, for the tests and benchmarks that follow a picture from a camera to
// a record file. Each camera listens on a port of its own and serves every connection
// it accepts (a reconnect counts); every picture sent carries a stamp in a JPEG
// comment segment: the camera's index, the picture's sequence number and the time it
// was sent, so that whoever finds the picture later (in a record file) knows how old
// it was.
//
// One thread serves every camera. Sends never block it: what a connection cannot take
// waits in that connection's own queue, as it would in a camera, and goes out as the
// socket drains. All times are the caller's clock (stampTime), so that they compare
// with what the program under test writes.
#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace vistrel::testing {

struct MjpegStreamOptions {
  int cameras = 1;
  int fps = 10;
  // The JPEG pictures each camera sends in turn (at least one).
  std::vector<std::string> pictures;
  // The time written into each stamp (e.g. the program's own date-time as days).
  std::function<double()> stampTime;
  // Camera i starts its first picture i * staggerUs after the start, so that N
  // cameras do not all send in the same instant.
  int staggerUs = 0;
};

struct MjpegStamp {
  int camera = -1;
  int64_t sequence = -1;
  double sentTime = 0;
};

// The stamp of a picture sent by the server; false when the JPEG carries none.
bool ReadMjpegStamp(const void* jpeg, size_t size, MjpegStamp& stamp);

class MjpegStreamServer {
 public:
  explicit MjpegStreamServer(MjpegStreamOptions options);
  ~MjpegStreamServer();
  MjpegStreamServer(const MjpegStreamServer&) = delete;
  MjpegStreamServer& operator=(const MjpegStreamServer&) = delete;

  uint16_t Port(int camera) const;
  // Pictures sent (queued to a connection) so far, all cameras / one camera.
  int64_t Sent() const;
  int64_t Sent(int camera) const;
  // The sequence number of the newest picture queued to the camera's connection (it
  // counts every tick of the camera's clock, sent or not); -1 before the first.
  int64_t LastSentSequence(int camera) const;
  // Connections accepted so far (a camera that is read without a break has one).
  int64_t Accepted(int camera) const;
  // Bytes of a camera's current connection not yet taken by the socket (waiting
  // "at the camera"), and the bytes the peer has received and not read yet (its
  // socket's receive queue, from /proc/net/tcp; -1 when it is not found).
  int64_t QueuedAtCamera(int camera) const;
  int64_t UnreadAtPeer(int camera) const;
  // The size in bytes of one stream part as sent (the largest picture's).
  size_t LargestPart() const;
  // No more pictures are sent; the connections stay open.
  void StopSending() { sending_ = false; }

 private:
  struct Camera;
  void Run();
  void Tick(int camera, int64_t sequence);
  void Flush(Camera& c);
  std::string Part(int camera, int64_t sequence);

  MjpegStreamOptions options_;
  std::vector<std::unique_ptr<Camera>> cameras_;
  int wakeFd_[2] = {-1, -1};
  mutable std::mutex lock_;
  std::atomic<bool> stop_{false};
  std::atomic<bool> sending_{true};
  std::thread thread_;
};

}  // namespace vistrel::testing

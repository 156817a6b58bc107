#pragma once
// A scripted network camera on loopback: each accepted connection runs the next
// script (the last one repeats), which reads what the camera class sent and answers
// with bytes laid out by the test, or injects a fault (stall, close mid-frame,
// oversize lengths, garbage). Every wait ends when the fake is destroyed, so a test
// that fails cannot hang on it.
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace vistrel::testing {

class FakeIpCamera {
 public:
  class Conn {
   public:
    Conn(int fd, int stopFd) : fd_(fd), stopFd_(stopFd) {}
    // Reads until an empty line ends a request head (or the peer closes); the head.
    std::string ReadHead(int timeoutMs = 5000);
    // Exactly n bytes (fewer when the peer closes or the time runs out).
    std::string ReadBytes(size_t n, int timeoutMs = 5000);
    // Everything until the peer closes.
    std::string ReadUntilClosed(int timeoutMs = 5000);
    // Sends everything; false once the peer is gone.
    bool Send(const std::string& bytes);
    // Holds the connection open, sending nothing, until the peer closes it.
    void Stall(int timeoutMs = 20000);
    // Everything this connection received.
    const std::string& Received() const { return received_; }

   private:
    // One receive into received_; 0 on close, time-out or stop.
    size_t ReceiveSome(int timeoutMs);
    int fd_;
    int stopFd_;
    std::string received_;
    size_t consumed_ = 0;
  };
  using Script = std::function<void(Conn&)>;

  explicit FakeIpCamera(std::vector<Script> scripts);
  ~FakeIpCamera();
  FakeIpCamera(const FakeIpCamera&) = delete;
  FakeIpCamera& operator=(const FakeIpCamera&) = delete;

  uint16_t Port() const { return port_; }
  // Waits until n connections have run their scripts (false after timeoutMs).
  bool WaitConnections(size_t n, int timeoutMs = 10000);
  // What each finished connection received, in order.
  std::vector<std::string> Received();

 private:
  void Serve();

  std::vector<Script> scripts_;
  int listenFd_ = -1;
  int stopPipe_[2] = {-1, -1};
  uint16_t port_ = 0;
  std::mutex mutex_;
  std::condition_variable done_;
  std::vector<std::string> received_;
  std::thread thread_;
};

// A multipart part as cameras send it: boundary, content type, length, empty line, picture.
std::string MultipartPart(const std::string& jpeg, const std::string& boundary = "--myboundary");
// A binary-stream frame: 40-byte header with the length at offset 22, then the picture.
std::string BinaryFrame(const std::string& jpeg);
std::string BinaryHeader(uint32_t length, uint8_t filler = 0);
// A small JPEG of the size with a pattern depending on seed; with block, a white
// square over the upper left quarter (a local change for the detector).
std::string TestJpeg(int width, int height, int seed, int quality = 85, bool block = false);
// The arguments of ffmpeg serving a 10-frame-a-second test picture (with a square moving
// across it) as an MJPEG stream
// (boundary "ffmpeg") on http://127.0.0.1:<port>/cam.mjpg for one client, for a minute
// (or the seconds given).
// Its HTTP server sends the stream chunked; each picture goes out in one chunk, so the
// chunk lines fall between the parts, where the reader skips lines.
std::vector<std::string> FfmpegMjpegServerArgs(uint16_t port, int seconds = 60);

}  // namespace vistrel::testing

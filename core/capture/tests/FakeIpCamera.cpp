/*
 * Plays a network camera on a loopback port, serving one connection at a time on its own thread. A
 * connection's bytes gather in one buffer with a read mark, so a script's reads consume them in
 * turn while the whole is kept for the test. Finished buffers are stored under a mutex, where the
 * test waits for and copies them. A pipe written at destruction ends the waits in poll. The free
 * functions build pictures, stream frames and ffmpeg arguments.
 */
#include "core/capture/tests/FakeIpCamera.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>

#include "core/media/Jpeg.h"
#include "core/media/Picture.h"
#include "core/platform/Stream.h"

namespace vistrel::testing {

namespace {

int64_t NowMs() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

}  // namespace

// The stop pipe is polled beside the socket and wins even when data is waiting. Close, error,
// time-out and stop all give 0, so callers end their read with what they have.
size_t FakeIpCamera::Conn::ReceiveSome(int timeoutMs) {
  pollfd fds[2] = {{fd_, POLLIN, 0}, {stopFd_, POLLIN, 0}};
  if (::poll(fds, 2, timeoutMs) <= 0) return 0;
  if (fds[1].revents != 0) return 0;
  char buf[65536];
  const ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
  if (n <= 0) return 0;
  received_.append(buf, static_cast<size_t>(n));
  return static_cast<size_t>(n);
}

// Bytes after the empty line stay for the next read: 10 body bytes arriving with the head are left
// for ReadBytes. When the wait fails, whatever has come is returned and consumed, so a result
// without the empty line is an incomplete head.
std::string FakeIpCamera::Conn::ReadHead(int timeoutMs) {
  const int64_t deadline = NowMs() + timeoutMs;
  for (;;) {
    const size_t end = received_.find("\r\n\r\n", consumed_);
    if (end != std::string::npos) {
      std::string head = received_.substr(consumed_, end + 4 - consumed_);
      consumed_ = end + 4;
      return head;
    }
    const int64_t left = deadline - NowMs();
    if (left <= 0 || ReceiveSome(static_cast<int>(left)) == 0) {
      std::string head = received_.substr(consumed_);
      consumed_ = received_.size();
      return head;
    }
  }
}

std::string FakeIpCamera::Conn::ReadBytes(size_t n, int timeoutMs) {
  const int64_t deadline = NowMs() + timeoutMs;
  while (received_.size() - consumed_ < n) {
    const int64_t left = deadline - NowMs();
    if (left <= 0 || ReceiveSome(static_cast<int>(left)) == 0) break;
  }
  const size_t take = std::min(n, received_.size() - consumed_);
  std::string out = received_.substr(consumed_, take);
  consumed_ += take;
  return out;
}

std::string FakeIpCamera::Conn::ReadUntilClosed(int timeoutMs) {
  const int64_t deadline = NowMs() + timeoutMs;
  for (;;) {
    const int64_t left = deadline - NowMs();
    if (left <= 0 || ReceiveSome(static_cast<int>(left)) == 0) break;
  }
  std::string out = received_.substr(consumed_);
  consumed_ = received_.size();
  return out;
}

bool FakeIpCamera::Conn::Send(const std::string& bytes) {
  size_t done = 0;
  while (done < bytes.size()) {
    pollfd fds[2] = {{fd_, POLLOUT, 0}, {stopFd_, POLLIN, 0}};
    if (::poll(fds, 2, 10000) <= 0 || fds[1].revents != 0) return false;
    // Without MSG_NOSIGNAL, writing to a closed peer would raise SIGPIPE and could end the test
    // process. A partial send continues from done.
    const ssize_t n = ::send(fd_, bytes.data() + done, bytes.size() - done, MSG_NOSIGNAL);
    if (n <= 0) return false;
    done += static_cast<size_t>(n);
  }
  return true;
}

void FakeIpCamera::Conn::Stall(int timeoutMs) { ReadUntilClosed(timeoutMs); }

FakeIpCamera::FakeIpCamera(std::vector<Script> scripts) : scripts_(std::move(scripts)) {
  if (::pipe2(stopPipe_, O_CLOEXEC) != 0) std::abort();
  listenFd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (listenFd_ < 0 || ::bind(listenFd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 ||
      ::listen(listenFd_, 8) != 0) {
    std::abort();
  }
  // The bind asked for port 0, so the kernel chose a free one; this reads it back.
  socklen_t len = sizeof a;
  ::getsockname(listenFd_, reinterpret_cast<sockaddr*>(&a), &len);
  port_ = ntohs(a.sin_port);
  // Started last, because Serve needs the listening socket and the pipe.
  thread_ = std::thread([this] { Serve(); });
}

FakeIpCamera::~FakeIpCamera() {
  // Nobody reads this byte, so the pipe stays readable and ends both the poll in Serve and those
  // of a running script. The join precedes the closes because the thread still uses these
  // descriptors.
  const char one = 1;
  [[maybe_unused]] ssize_t w = ::write(stopPipe_[1], &one, 1);
  thread_.join();
  ::close(listenFd_);
  ::close(stopPipe_[0]);
  ::close(stopPipe_[1]);
}

void FakeIpCamera::Serve() {
  for (size_t index = 0;; ++index) {
    pollfd fds[2] = {{listenFd_, POLLIN, 0}, {stopPipe_[0], POLLIN, 0}};
    if (::poll(fds, 2, -1) <= 0 || fds[1].revents != 0) return;
    const int fd = ::accept4(listenFd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) continue;
    Conn conn(fd, stopPipe_[0]);
    // With two scripts, connections 0, 1, 2 and 3 run scripts 0, 1, 1 and 1; with none, the
    // connection is closed at once.
    if (!scripts_.empty()) scripts_[std::min(index, scripts_.size() - 1)](conn);
    ::shutdown(fd, SHUT_WR);
    ::close(fd);
    {
      // Stored after the close, so a connection that WaitConnections counts is already closed on
      // this side.
      std::lock_guard<std::mutex> guard(mutex_);
      received_.push_back(conn.Received());
    }
    done_.notify_all();
  }
}

bool FakeIpCamera::WaitConnections(size_t n, int timeoutMs) {
  std::unique_lock<std::mutex> lock(mutex_);
  return done_.wait_for(lock, std::chrono::milliseconds(timeoutMs), [&] { return received_.size() >= n; });
}

std::vector<std::string> FakeIpCamera::Received() {
  std::lock_guard<std::mutex> guard(mutex_);
  return received_;
}

std::string MultipartPart(const std::string& jpeg, const std::string& boundary) {
  return boundary + "\r\nContent-Type: image/jpeg\r\nContent-Length: " + std::to_string(jpeg.size()) + "\r\n\r\n" +
         jpeg + "\r\n";
}

std::string BinaryHeader(uint32_t length, uint8_t filler) {
  std::string header(40, static_cast<char>(filler));
  header[0] = 0x01;  // a control byte: what marks the stream as binary
  // Least significant byte first: length 0x1234 gives 0x34, 0x12, 0, 0 at offsets 22 to 25.
  for (int i = 0; i < 4; ++i) header[22 + i] = static_cast<char>((length >> (8 * i)) & 0xFF);
  return header;
}

std::string BinaryFrame(const std::string& jpeg) { return BinaryHeader(static_cast<uint32_t>(jpeg.size())) + jpeg; }

std::string TestJpeg(int width, int height, int seed, int quality, bool block) {
  TPicture picture(width, height);
  for (int y = 0; y < height; ++y) {
    uint8_t* row = picture.ScanLine(y);
    for (int x = 0; x < width; ++x) {
      // Each channel wraps modulo 256 and is shifted by seed: with seed 1 the pixel at 0, 0 holds
      // 31, 17, 13.
      row[3 * x] = static_cast<uint8_t>((x * 7 + seed * 31) & 0xFF);
      row[3 * x + 1] = static_cast<uint8_t>((y * 5 + seed * 17) & 0xFF);
      row[3 * x + 2] = static_cast<uint8_t>(((x ^ y) + seed * 13) & 0xFF);
      if (block && x < width / 2 && y < height / 2) row[3 * x] = row[3 * x + 1] = row[3 * x + 2] = 255;
    }
  }
  TMemoryStream stream;
  EncodeJpeg(picture, stream, quality);
  return std::string(stream.Bytes().begin(), stream.Bytes().end());
}

std::vector<std::string> FfmpegMjpegServerArgs(uint16_t port, int seconds) {
  // A white square crosses the picture: the detector at its default sensitivity sees
  // motion between any two of its frames, however many a poll passes over (the test
  // pattern alone moves only in a few spots).
  const std::string picture =
      "testsrc2=size=320x240:rate=10[bg];color=c=white:s=64x64:r=10[box];"
      "[bg][box]overlay=x=mod(t*120\\,384)-64:y=88";
  // The -re option paces the source in real time, and -listen 1 makes ffmpeg the server. The
  // square moves 12 pixels a frame and starts again from the left after 384 pixels, or 3.2 s.
  return {"-nostdin",
          "-hide_banner",
          "-loglevel",
          "error",
          "-re",
          "-f",
          "lavfi",
          "-i",
          picture,
          "-t",
          std::to_string(seconds),
          "-f",
          "mpjpeg",
          "-content_type",
          "multipart/x-mixed-replace;boundary=ffmpeg",
          "-listen",
          "1",
          "http://127.0.0.1:" + std::to_string(port) + "/cam.mjpg"};
}

}  // namespace vistrel::testing

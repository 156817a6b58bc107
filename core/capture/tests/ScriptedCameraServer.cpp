#include "ScriptedCameraServer.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <stdexcept>

#include "testsupport/TestSupport.h"

namespace vistrel::testing {

namespace {

int64_t NowMs() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

bool WaitReadable(int fd, int64_t deadline) {
  for (;;) {
    const int64_t left = deadline - NowMs();
    if (left <= 0) return false;
    pollfd p{fd, POLLIN, 0};
    const int r = poll(&p, 1, static_cast<int>(left));
    if (r > 0) return true;
    if (r == 0) return false;
    if (errno != EINTR) return false;
  }
}

template <class T>
T Field(const std::string& bytes, size_t offset) {
  T v{};
  std::memcpy(&v, bytes.data() + offset, sizeof v);  // little-endian on the wire and here
  return v;
}

}  // namespace

const std::string& CameraServerSyncBytes() {
  static const std::string bytes = Bytes()
                                       .raw({0xff, 0x06, 0x0b, 0x02, 0x93, 0xf1, 0xf0, 0xef, 0x43, 0x2d, 0xc7, 0x63,
                                             0x15, 0x07, 0x18, 0x0c, 0xc4, 0xc6, 0x53, 0x16})
                                       .data();
  return bytes;
}

uint16_t CameraServerSum11(const std::string& payload) {
  uint32_t sum = 0;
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
  for (size_t i = 0; 1 + 2 * i < scrambled.size(); ++i) {
    const auto c = static_cast<unsigned char>(scrambled[1 + 2 * i]);
    text += static_cast<char>((c - base - i) & 0xFF);
  }
  return text;
}

// ---- Connection ----------------------------------------------------------------------

CameraServerConnection::~CameraServerConnection() { Close(); }

void CameraServerConnection::Close() {
  if (fd_ >= 0) close(fd_);
  fd_ = -1;
}

void CameraServerConnection::Reset() {
  if (fd_ < 0) return;
  linger l{1, 0};
  setsockopt(fd_, SOL_SOCKET, SO_LINGER, &l, sizeof l);
  Close();
}

bool CameraServerConnection::ReadExactly(std::string& out, size_t n, int64_t deadline) {
  out.clear();
  while (out.size() < n && fd_ >= 0) {
    if (!WaitReadable(fd_, deadline)) return false;
    char buf[65536];
    const ssize_t r = recv(fd_, buf, std::min(sizeof buf, n - out.size()), 0);
    if (r <= 0) {
      closed_ = true;
      return false;
    }
    out.append(buf, static_cast<size_t>(r));
  }
  return out.size() == n;
}

std::optional<WirePacket> CameraServerConnection::ReadPacket(int timeoutMs) {
  // The limit is for the start of a frame; once it has begun, the rest is waited for
  // (a frame is never half consumed by a short limit).
  if (fd_ < 0 || !WaitReadable(fd_, NowMs() + timeoutMs)) return std::nullopt;
  const int64_t deadline = NowMs() + 5000;
  std::string header;
  if (!ReadExactly(header, 62, deadline)) return std::nullopt;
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
  if (p.length > 0 && !ReadExactly(p.payload, p.length, deadline)) return std::nullopt;
  return p;
}

void CameraServerConnection::Send(const std::string& bytes) {
  size_t done = 0;
  while (done < bytes.size() && fd_ >= 0) {
    const ssize_t r = send(fd_, bytes.data() + done, bytes.size() - done, MSG_NOSIGNAL);
    if (r <= 0) return;
    done += static_cast<size_t>(r);
  }
}

bool CameraServerConnection::WaitClosed(int timeoutMs) {
  const int64_t deadline = NowMs() + timeoutMs;
  while (fd_ >= 0) {
    if (!WaitReadable(fd_, deadline)) return false;
    char buf[4096];
    if (recv(fd_, buf, sizeof buf, 0) <= 0) return true;
  }
  return true;
}

// ---- Gate --------------------------------------------------------------------------------

void Gate::Open() {
  {
    std::lock_guard<std::mutex> g(mutex_);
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
  listenFd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (listenFd_ < 0 || bind(listenFd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || listen(listenFd_, 8) != 0) {
    if (listenFd_ >= 0) close(listenFd_);
    throw std::runtime_error("scripted camera server: cannot listen");
  }
  socklen_t len = sizeof a;
  getsockname(listenFd_, reinterpret_cast<sockaddr*>(&a), &len);
  port_ = ntohs(a.sin_port);
  thread_ = std::thread([this, script = std::move(script), connections] {
    for (int i = 0; i < connections && !stop_; ++i) {
      const int64_t deadline = NowMs() + 20000;
      bool ready = false;
      while (!stop_ && !ready && NowMs() < deadline) ready = WaitReadable(listenFd_, std::min(deadline, NowMs() + 50));
      if (!ready) break;
      const int fd = accept4(listenFd_, nullptr, nullptr, SOCK_CLOEXEC);
      if (fd < 0) break;
      CameraServerConnection connection(fd);
      try {
        script(*this, connection);
      } catch (...) {
      }
    }
    done_ = true;
  });
}

ScriptedCameraServer::~ScriptedCameraServer() {
  stop_ = true;
  if (thread_.joinable()) thread_.join();
  if (listenFd_ >= 0) close(listenFd_);
}

bool ScriptedCameraServer::WaitDone(int timeoutMs) {
  const int64_t deadline = NowMs() + timeoutMs;
  while (!done_ && NowMs() < deadline) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  return done_;
}

std::optional<WirePacket> ScriptedCameraServer::Receive(CameraServerConnection& connection, int timeoutMs) {
  std::optional<WirePacket> p = connection.ReadPacket(timeoutMs);
  if (p) {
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
  for (const WirePacket& p : received_) n += p.command == 3 ? 1 : 0;
  return n;
}

ScriptedCameraServer::Script ServeCamera(std::string password, std::vector<std::string> pictures, int64_t stamp) {
  return [password = std::move(password), pictures = std::move(pictures), stamp](ScriptedCameraServer& server,
                                                                                  CameraServerConnection& c) {
    size_t next = 0;
    while (!server.Stopping()) {
      // Short reads, so that a stopping server is not held up by a quiet camera.
      std::optional<WirePacket> p = server.Receive(c, 100);
      if (!p) {
        if (c.Closed()) return;
        continue;
      }
      if (p->command != 3 || UnscrambleByHand(p->payload) != password || pictures.empty()) continue;
      c.Send(CameraServerFrame(4, pictures[std::min(next, pictures.size() - 1)], stamp));
      ++next;
    }
  };
}

}  // namespace vistrel::testing

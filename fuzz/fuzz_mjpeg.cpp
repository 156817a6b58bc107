// Feeds arbitrary bytes to an IP camera as what the camera sends after the request
// (the first input byte chooses stream or single-picture mode; the rest is sent,
// then the connection closes) and reads pictures until the camera raises. Every
// input must end with a frame or one of the camera's errors, within the caps: the
// multipart and binary stream parsers and the single-picture split are all reached.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <mutex>
#include <string>
#include <thread>

#include "core/capture/IpCameraModels.h"

namespace {

// Answers every connection with the current input after the request head, then
// closes it. Lives as long as the process.
class ReplyServer {
 public:
  ReplyServer() {
    fd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (fd_ < 0 || bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || listen(fd_, 4) != 0) std::abort();
    socklen_t len = sizeof a;
    getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
    std::thread([this] { Serve(); }).detach();
  }
  uint16_t Port() const { return port_; }
  void SetReply(const uint8_t* data, size_t size) {
    std::lock_guard<std::mutex> g(m_);
    if (size > 0) reply_.assign(reinterpret_cast<const char*>(data), size);
    else reply_.clear();
  }

 private:
  void Serve() {
    for (;;) {
      const int c = accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
      if (c < 0) continue;
      timeval tv{2, 0};
      setsockopt(c, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
      setsockopt(c, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
      std::string head;
      char buf[1024];
      while (head.find("\r\n\r\n") == std::string::npos) {
        const ssize_t n = recv(c, buf, sizeof buf, 0);
        if (n <= 0) break;
        head.append(buf, static_cast<size_t>(n));
      }
      std::string reply;
      {
        std::lock_guard<std::mutex> g(m_);
        reply = reply_;
      }
      for (size_t done = 0; done < reply.size();) {
        const ssize_t n = send(c, reply.data() + done, reply.size() - done, MSG_NOSIGNAL);
        if (n <= 0) break;
        done += static_cast<size_t>(n);
      }
      close(c);
    }
  }

  int fd_ = -1;
  uint16_t port_ = 0;
  std::mutex m_;
  std::string reply_;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static ReplyServer* server = new ReplyServer();
  if (size == 0) return 0;
  server->SetReply(data + 1, size - 1);
  vistrel::TDLinkDCS900Camera camera;
  camera.SetConnection("127.0.0.1", "user", "pass", server->Port());
  camera.SetMode(data[0] & 1);
  camera.SetStallLimit(500);
  try {
    camera.Connect();
    for (int i = 0; i < 16; ++i) camera.ReloadImage();
  } catch (const vistrel::Exception&) {
  }
  vistrel::TMemoryStream frame;
  vistrel::TCameraFrameInfo info;
  if (camera.GetFrame(frame, info)) {
    // A frame is a picture the input held.
    if (frame.GetSize() > static_cast<int64_t>(size) || info.Width <= 0 || info.Height <= 0) std::abort();
  }
  camera.Close();
  return 0;
}

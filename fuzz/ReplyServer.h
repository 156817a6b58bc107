/*
 * Binds a loopback port chosen by the system and serves one connection at a time on a background
 * thread. A target stores its input with SetReply, then lets the client under test connect to
 * Port. The bytes go out raw, with no header added, and the mutex guards them between the two
 * threads.
 */
#pragma once
// A loopback server for the fuzz targets that play a network peer: it answers every
// connection with the current input after the request head, then closes it. Lives
// as long as the process.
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

namespace vistrel::fuzzing {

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
    // Detached and holding this, so the object must never be destroyed.
    std::thread([this] { Serve(); }).detach();
  }
  uint16_t Port() const { return port_; }
  void SetReply(const uint8_t* data, size_t size) {
    std::lock_guard<std::mutex> g(m_);
    // An empty input may come with a null pointer, which assign must not be given.
    if (size > 0)
      reply_.assign(reinterpret_cast<const char*>(data), size);
    else
      reply_.clear();
  }

 private:
  void Serve() {
    for (;;) {
      const int c = accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
      if (c < 0) continue;
      // Two seconds per receive or send, so a stalled client cannot block later connections for
      // good.
      timeval tv{2, 0};
      setsockopt(c, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
      setsockopt(c, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
      std::string head;
      char buf[1024];
      // Searches everything received so far, as the blank line may arrive split.
      while (head.find("\r\n\r\n") == std::string::npos) {
        const ssize_t n = recv(c, buf, sizeof buf, 0);
        if (n <= 0) break;
        head.append(buf, static_cast<size_t>(n));
      }
      std::string reply;
      {
        std::lock_guard<std::mutex> g(m_);
        // Copied, so a slow send does not hold up SetReply.
        reply = reply_;
      }
      for (size_t done = 0; done < reply.size();) {
        // MSG_NOSIGNAL makes a client that has hung up an error here instead of a SIGPIPE that
        // ends the process.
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

}  // namespace vistrel::fuzzing

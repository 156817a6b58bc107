#include "core/platform/InstanceRequest.h"

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "core/platform/Clock.h"
#include "core/platform/Errors.h"
#include "core/platform/Folders.h"
#include "core/platform/NamedMutex.h"
#include "core/platform/Thread.h"
#include "core/platform/UniqueFd.h"
#include "core/platform/internal/UnixSeqPacket.h"

namespace vistrel {

namespace {

constexpr char kShow[] = "show";
constexpr char kCaption[] = "caption";
constexpr char kShown[] = "ok";
// A peer that connects and says nothing holds the next start no longer than this.
constexpr int kRequestReadMs = 1000;
// A caption longer than this is cut (a window title never comes near it).
constexpr size_t kMaxCaptionBytes = 65536;

bool ParseRequest(const char* data, size_t size, TInstanceRequest& request) {
  const std::string word(data, size);
  if (word == kShow) {
    request = TInstanceRequest::Show;
  } else if (word == kCaption) {
    request = TInstanceRequest::Caption;
  } else {
    return false;
  }
  return true;
}

// What a request's handler gets through lParam.
struct TRequestCall {
  TInstanceRequest request;
  std::string reply;
};

}  // namespace

std::string InstanceSocketPath(const std::string& name) {
  if (!IsValidRunName(name)) throw Exception("Invalid instance name: " + name);
  return RunDir() + "/" + name + ".sock";
}

struct TInstanceRequestServer::State : TUnixServeState {};

namespace {

class TInstanceRequestThread : public TThread {
 public:
  explicit TInstanceRequestThread(std::shared_ptr<TInstanceRequestServer::State> state)
      : TThread("InstanceRequest"), state_(std::move(state)) {}

 protected:
  void Execute() override {
    while (!Terminated()) {
      pollfd fds[2] = {{state_->wakeFd, POLLIN, 0}, {state_->listenFd, POLLIN, 0}};
      if (poll(fds, 2, -1) < 0) {
        if (errno == EINTR) continue;
        EOSError::RaiseLast("poll");
      }
      if (fds[0].revents) break;
      if (fds[1].revents & POLLIN) Serve();
    }
  }

  void WakeUp() override {
    uint64_t one = 1;
    if (write(state_->wakeFd, &one, sizeof one) < 0) {
      // The eventfd counter cannot overflow from stops; nothing else can fail here.
    }
  }

 private:
  // One connection, one request; returning closes it.
  void Serve() {
    TUniqueFd fd(accept4(state_->listenFd, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK));
    if (fd.Get() < 0) return;
    // Same user only: another user's program has no business with our windows.
    ucred cred{};
    if (!UnixPeerCredentials(fd.Get(), cred) || cred.uid != geteuid()) return;
    pollfd p{fd.Get(), POLLIN, 0};
    if (poll(&p, 1, kRequestReadMs) != 1) return;
    char buffer[16];
    const ssize_t n = recv(fd.Get(), buffer, sizeof buffer, MSG_DONTWAIT);
    TRequestCall call{};
    if (n <= 0 || !ParseRequest(buffer, static_cast<size_t>(n), call.request)) return;
    // 0 means the target is gone (the server is being destroyed): no answer.
    if (SendMessage(state_->target, WM_USER, 0, reinterpret_cast<intptr_t>(&call)) == 0) return;
    std::string reply;
    if (call.request == TInstanceRequest::Show) {
      reply = kShown;
    } else {
      reply = call.reply.substr(0, kMaxCaptionBytes);
      reply.push_back('\0');
    }
    send(fd.Get(), reply.data(), reply.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
  }

  std::shared_ptr<TInstanceRequestServer::State> state_;
};

}  // namespace

TInstanceRequestServer::TInstanceRequestServer(const std::string& name, Handler handler)
    : path_(InstanceSocketPath(name)), state_(std::make_shared<State>()) {
  target_ = std::make_unique<MessageTarget>([handler = std::move(handler)](TMessage& m) -> intptr_t {
    if (m.msg != WM_USER) return 0;
    auto* call = reinterpret_cast<TRequestCall*>(m.lParam);
    call->reply = handler(call->request);
    return 1;
  });
  state_->target = target_->Handle();
  // The caller holds the instance lock, so a socket at this path was left by an
  // instance that has ended; the run folder is private, so nobody else put it there.
  state_->Listen(path_, 8);
  thread_ = std::make_shared<TInstanceRequestThread>(state_);
  thread_->Start();
}

TInstanceRequestServer::~TInstanceRequestServer() {
  unlink(path_.c_str());  // no new start finds us
  // The thread may be waiting for our thread to handle a request: Stop serves it.
  thread_->Stop();
}

bool SendInstanceRequest(const std::string& name, TInstanceRequest request, std::string* caption, int timeoutMs) {
  if (caption) caption->clear();
  if (!IsValidRunName(name)) return false;
  const int64_t deadline = timeoutMs < 0 ? -1 : MonotonicMs() + timeoutMs;
  sockaddr_un addr{};
  try {
    addr = UnixAddressOf(InstanceSocketPath(name));
  } catch (const std::exception&) {
    return false;
  }
  TUniqueFd fd(socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
  if (fd.Get() < 0) return false;
  for (;;) {
    if (connect(fd.Get(), reinterpret_cast<const sockaddr*>(&addr), sizeof addr) == 0) break;
    if (errno == EINTR) continue;
    // A full backlog: the instance is busy with other starts; try again until the time is up.
    if (errno != EAGAIN || (deadline >= 0 && MonotonicMs() >= deadline)) return false;
    poll(nullptr, 0, 5);
  }
  // A socket of another user is no instance of ours.
  ucred cred{};
  if (!UnixPeerCredentials(fd.Get(), cred) || cred.uid != geteuid()) return false;
  const std::string word = request == TInstanceRequest::Show ? kShow : kCaption;
  if (send(fd.Get(), word.data(), word.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(word.size())) return false;
  std::string reply(kMaxCaptionBytes + 2, '\0');
  for (;;) {
    if (!UnixWaitFd(fd.Get(), POLLIN, deadline)) return false;
    const ssize_t n = recv(fd.Get(), reply.data(), reply.size(), MSG_DONTWAIT);
    if (n < 0 && (errno == EAGAIN || errno == EINTR)) continue;
    if (n <= 0) return false;  // closed unanswered
    reply.resize(static_cast<size_t>(n));
    break;
  }
  if (request == TInstanceRequest::Show) return reply == kShown;
  if (reply.empty() || reply.back() != '\0' || reply.size() > kMaxCaptionBytes + 1) return false;
  reply.pop_back();
  if (caption) *caption = std::move(reply);
  return true;
}

}  // namespace vistrel

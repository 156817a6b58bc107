#pragma once
// Single-instance requests. The running instance (the holder of the program's instance
// lock) listens on the SOCK_SEQPACKET Unix socket <rundir>/<NAME>.sock; a second start
// connects and sends one request: "show" (show yourself; answered "ok" once handled)
// or "caption" (answered with the main window's caption, UTF-8, with a terminating
// zero as the Windows caption reply has). One request per connection; only a peer of
// the same user is served (SO_PEERCRED); anything else is closed unanswered.
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "core/platform/MessageLoop.h"

namespace vistrel {

class TThread;

enum class TInstanceRequest { Show, Caption };

// How long a sender waits for the answer unless told otherwise.
constexpr int kInstanceRequestTimeoutMs = 10000;

// The socket of an instance name (the name rules of the lock files hold).
std::string InstanceSocketPath(const std::string& name);

class TInstanceRequestServer {
 public:
  // Runs on the thread that created the server, while it pumps messages; for Caption
  // it returns the caption, for Show its result is not used.
  using Handler = std::function<std::string(TInstanceRequest)>;
  // Call it while holding the instance lock: a socket left at the path then belongs to
  // an instance that has ended and is replaced. Raises Exception for an invalid name,
  // EOSError when the socket cannot be set up.
  TInstanceRequestServer(const std::string& name, Handler handler);
  // Destroy it on the creating thread.
  ~TInstanceRequestServer();
  TInstanceRequestServer(const TInstanceRequestServer&) = delete;
  TInstanceRequestServer& operator=(const TInstanceRequestServer&) = delete;
  const std::string& Path() const { return path_; }

  struct State;

 private:
  std::string path_;
  std::shared_ptr<State> state_;
  std::unique_ptr<MessageTarget> target_;
  std::shared_ptr<TThread> thread_;
};

// Asks the running instance `name` and waits up to timeoutMs for its answer; a thread
// with a message loop serves sends addressed to it meanwhile. False when nobody
// answered: no instance, one of another user, no answer in time, a malformed answer
// (or an invalid name). `caption` receives the caption of a Caption request.
bool SendInstanceRequest(const std::string& name, TInstanceRequest request, std::string* caption = nullptr,
                         int timeoutMs = kInstanceRequestTimeoutMs);

}  // namespace vistrel

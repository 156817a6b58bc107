#pragma once
// The e-mail sender module: sends text e-mails through an SMTP server, at most 10
// waiting, either at once on the caller's thread (the settings test) or from a
// send thread of its own. Every line it logs is "[e-mail] - " + text, without a
// camera.
#include <atomic>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <utility>

#include "core/base/LogCallback.h"
#include "core/base/VRavUvefig.h"
#include "core/platform/Clock.h"
#include "core/server/SmtpClient.h"

namespace vistrel {

using TSmtpNotifyCallback = std::function<void()>;

class Tdm_vs_smtp {
 public:
  static constexpr size_t kMaxQueuedMails = 10;
  static constexpr int64_t kStopWaitMs = 10000;
  static constexpr int64_t kHangingThreadMs = 300000;
  static constexpr int kSendPassMs = 500;

  explicit Tdm_vs_smtp(const Clock& clock = RealClock());
  ~Tdm_vs_smtp();  // stops the send thread, waiting
  Tdm_vs_smtp(const Tdm_vs_smtp&) = delete;
  Tdm_vs_smtp& operator=(const Tdm_vs_smtp&) = delete;

  // Stops a running send thread (waiting) and takes the settings. A user makes the
  // client log in (AUTH LOGIN); an empty user sends without authentication. The
  // SOCKS version is 0 (none), 1 (SOCKS 4), 2 (SOCKS 4A) or 3 (SOCKS 5).
  void Setup(const std::string& host, int32_t port, const std::string& password, const std::string& user,
             bool statusLogging, int32_t socksVersion, const TSocksSettings& socks, TSmtpNotifyCallback afterStop,
             TSmtpNotifyCallback stopNotify, TCameraLogCallback log, bool synchronous, const std::string& sender,
             const std::string& attachmentFolder, const std::string& recipient);
  // Queues the mail (an eleventh while ten wait is dropped) and sends it: at once
  // when synchronous (errors pass to the caller, the mail stays first in the queue),
  // else through the send thread (errors are logged).
  void SendText(const std::string& subject, const std::string& body);
  // Asks the send thread to stop; unless forced, waits up to 10000 ms for it.
  void StopThread(bool force);

  size_t QueuedMails() const;
  // Time-outs of the SMTP session (tests shorten them).
  void SetTimeouts(int64_t connectMs, int64_t responseMs);
  // A certificate authority for STARTTLS besides the system's trust store.
  void SetCaFile(const std::string& caFile);

 private:
  class TSmtpThread;
  // What the module and its send thread share; the thread keeps it alive when it
  // is given up after a stop that ran out.
  struct TState {
    mutable std::recursive_mutex lock;
    std::deque<std::pair<std::string, std::string>> texts;  // subject, body
    TSmtpSettings smtp;
    std::string sender;
    std::string recipient;
    std::string folder;
    bool synchronous = true;
    bool statusLogging = false;
    TCameraLogCallback log;
    std::atomic<int64_t> lastPassMs{0};
  };

  static void Log(TState& state, const std::string& text, TCameraLogAdvancedInfo kind);
  // Sends the first queued mail; false when the queue was empty.
  static bool SendFirst(TState& state, std::string* sentLine);
  void EnsureThread();

  const Clock& clock_;
  std::shared_ptr<TState> state_;
  std::shared_ptr<TSmtpThread> thread_;
  TSmtpNotifyCallback afterStop_;
  TSmtpNotifyCallback stopNotify_;
};

}  // namespace vistrel

/*
 * Keeps text mails in a state block shared by the module and its send thread, and hands them to an
 * SMTP client one at a time, oldest first. SendText queues a mail and then either runs SendFirst
 * itself or has EnsureThread provide a thread that does. One lock guards the shared state; it is
 * released during the SMTP session, so queueing doesn't wait for the server. Setup must come
 * before SendText, which refuses to queue without a host and a recipient.
 */
#include "core/server/VsSmtp.h"

#include "core/base/MessageWait.h"
#include "core/platform/Errors.h"
#include "core/platform/Thread.h"

namespace vistrel {

// The asynchronous variant: sends the queued mails in passes 500 ms apart and ends
// when the queue is empty, a send fails (the mail stays queued for the next call)
// or it is asked to stop.
class Tdm_vs_smtp::TSmtpThread : public TThread {
 public:
  // Shares ownership of the state but only refers to the clock, so the clock must outlive even a
  // thread that was given up.
  TSmtpThread(std::shared_ptr<TState> state, const Clock& clock)
      : TThread("SmtpThread"), state_(std::move(state)), clock_(clock) {}

 protected:
  void Execute() override {
    Log(*state_, "SmtpThread started", claiMessage);
    while (!Terminated()) {
      // Stamped before the send, so EnsureThread can measure how long the current pass has been
      // taking.
      state_->lastPassMs = clock_.NowMs();
      std::string sent;
      try {
        if (!SendFirst(*state_, &sent)) break;
      } catch (const std::exception& e) {
        Log(*state_, e.what(), claiStatusException);
        break;
      }
      Log(*state_, sent, claiMessage);
      {
        std::lock_guard<std::recursive_mutex> guard(state_->lock);
        // Ends right after the last mail instead of sleeping another 500 ms first; a later
        // SendText starts a new thread.
        if (state_->texts.empty()) break;
      }
      if (SleepUnlessTerminated(kSendPassMs)) break;
    }
    Log(*state_, "SmtpThread done", claiMessage);
  }

 private:
  std::shared_ptr<TState> state_;
  const Clock& clock_;
};

Tdm_vs_smtp::Tdm_vs_smtp(const Clock& clock) : clock_(clock), state_(std::make_shared<TState>()) {}

Tdm_vs_smtp::~Tdm_vs_smtp() {
  try {
    StopThread(false);
  } catch (...) {
    // A callback of the owner failed while the module goes away: nothing to tell.
  }
}

// Static and working on the state alone, so the send thread can log without touching the module
// object.
void Tdm_vs_smtp::Log(TState& state, const std::string& text, TCameraLogAdvancedInfo kind) {
  CallOutsideLock(state.lock, state.log, nullptr, "[e-mail] - " + text, kind);
}

void Tdm_vs_smtp::Setup(const std::string& host, int32_t port, const std::string& password, const std::string& user,
                        bool statusLogging, int32_t socksVersion, const TSocksSettings& socks,
                        TSmtpNotifyCallback afterStop, TSmtpNotifyCallback stopNotify, TCameraLogCallback log,
                        bool synchronous, const std::string& sender, const std::string& attachmentFolder,
                        const std::string& recipient) {
  // Waiting for the thread under the lock would keep it from its last pass.
  StopThread(false);
  // Taken only after the stop, which ran the callbacks of the previous setup; from here on the new
  // ones apply.
  std::lock_guard<std::recursive_mutex> guard(state_->lock);
  afterStop_ = std::move(afterStop);
  stopNotify_ = std::move(stopNotify);
  TSmtpSettings& smtp = state_->smtp;
  smtp.Host = host;
  smtp.Port = port;
  smtp.User = user;
  smtp.Password = password;
  smtp.SocksVersion = socksVersion;
  smtp.Socks = socks;
  state_->sender = sender;
  state_->recipient = recipient;
  state_->folder = attachmentFolder;
  state_->synchronous = synchronous;
  state_->log = std::move(log);
  state_->statusLogging = statusLogging;
}

// SendFirst copies the settings before it connects, so new time-outs count from the next mail, not
// for a session already running.
void Tdm_vs_smtp::SetTimeouts(int64_t connectMs, int64_t responseMs) {
  std::lock_guard<std::recursive_mutex> guard(state_->lock);
  state_->smtp.ConnectTimeoutMs = connectMs;
  state_->smtp.ResponseTimeoutMs = responseMs;
}

void Tdm_vs_smtp::SetCaFile(const std::string& caFile) {
  std::lock_guard<std::recursive_mutex> guard(state_->lock);
  state_->smtp.CaFile = caFile;
}

size_t Tdm_vs_smtp::QueuedMails() const {
  std::lock_guard<std::recursive_mutex> guard(state_->lock);
  return state_->texts.size();
}

void Tdm_vs_smtp::SendText(const std::string& subject, const std::string& body) {
  bool synchronous = true;
  try {
    {
      std::lock_guard<std::recursive_mutex> guard(state_->lock);
      // Read before the checks below, because the handler needs it to decide whether their errors
      // are thrown on or logged.
      synchronous = state_->synchronous;
      if (state_->smtp.Host.empty()) throw Exception("Chybí nastavení SMTP serveru v konfiguraci!");
      if (state_->recipient.empty()) throw Exception("Chybí nastavení e-mailové adresy v konfiguraci!");
      // With 9 waiting the mail becomes the tenth; with 10 it is dropped without an error, and the
      // call still goes on to send the front one.
      if (state_->texts.size() < kMaxQueuedMails) state_->texts.emplace_back(subject, body);
    }
    if (synchronous)
      SendFirst(*state_, nullptr);
    else
      EnsureThread();
  } catch (const std::exception& e) {
    if (synchronous) throw;
    Log(*state_, e.what(), claiStatusException);
  }
}

// Works on copies taken under the lock. An exception from the client leaves before the removal
// below, which is what keeps a failed mail first in the queue.
bool Tdm_vs_smtp::SendFirst(TState& state, std::string* sentLine) {
  TMailMessage message;
  TSmtpSettings smtp;
  bool statusLogging = false;
  {
    std::lock_guard<std::recursive_mutex> guard(state.lock);
    if (state.texts.empty()) return false;
    message.Subject = state.texts.front().first;
    message.Body = state.texts.front().second;
    message.Sender = state.sender;
    if (!state.recipient.empty()) message.Recipients.push_back(state.recipient);
    smtp = state.smtp;
    statusLogging = state.statusLogging;
  }
  TSmtpClient client(smtp);
  if (statusLogging) client.SetStatusCallback([&state](const std::string& text) { Log(state, text, claiDebug); });
  client.Send(message);
  {
    std::lock_guard<std::recursive_mutex> guard(state.lock);
    if (!state.texts.empty()) state.texts.pop_front();
  }
  // Built from the local copy, since the queue entry is gone by now. Synchronous calls pass null
  // and get no line.
  if (sentLine) *sentLine = "Sent text \"" + message.Subject + "\" to " + RecipientListText(message);
  return true;
}

void Tdm_vs_smtp::EnsureThread() {
  std::lock_guard<std::recursive_mutex> guard(state_->lock);
  if (thread_ && !thread_->Finished()) {
    // With a last pass at 1,000,000 ms the thread is kept up to 1,300,000 and replaced from
    // 1,300,001.
    if (clock_.NowMs() - state_->lastPassMs.load() <= kHangingThreadMs) return;
    // Hanging in a pass: let it go (it keeps what it uses alive) and start afresh.
    thread_->Terminate();
  }
  thread_ = std::make_shared<TSmtpThread>(state_, clock_);
  // Stamped before the start, so a thread that has not reached its first pass is not judged by an
  // old time.
  state_->lastPassMs = clock_.NowMs();
  thread_->SetNice(5);  // below normal: mail must not slow the cameras down
  thread_->Start();
}

void Tdm_vs_smtp::StopThread(bool force) {
  std::shared_ptr<TSmtpThread> thread;
  TSmtpNotifyCallback stopNotify;
  TSmtpNotifyCallback afterStop;
  {
    std::lock_guard<std::recursive_mutex> guard(state_->lock);
    // Taking the thread out of the member under the lock lets a later EnsureThread start a new one
    // while this one is still ending.
    thread = std::move(thread_);
    thread_.reset();
    if (thread) thread->Terminate();
    stopNotify = stopNotify_;
    afterStop = afterStop_;
  }
  try {
    if (thread && stopNotify) stopNotify();
  } catch (...) {
    // afterStop runs even when stopNotify throws, and also when no thread was running; only the
    // wait below is skipped on an error.
    if (afterStop) afterStop();
    throw;
  }
  if (afterStop) afterStop();
  if (!thread) return;
  if (!force)
    WaitDispatching(
        clock_, [&thread] { return thread->Finished(); }, kStopWaitMs);
  // Finished: joins at once. Still running: logged and given up (it keeps its state).
  if (!thread->WaitFor(0)) thread->GiveUp(force ? 0 : static_cast<int>(kStopWaitMs));
}

}  // namespace vistrel

/*
 * Turns four termination signals into handler calls on an ordinary thread. The constructor blocks
 * them, opens a signalfd to read them and an eventfd to end the wait, then starts the thread,
 * which owns both descriptors from then on. The thread polls the two, passes each signal it reads
 * to the handler as an event code, and ends the process by that signal when the handler does not
 * return true. The destructor stops the thread before it unblocks the signals.
 */
#include "core/platform/ConsoleControl.h"

#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <sys/signalfd.h>
#include <unistd.h>

#include <cerrno>

#include "core/platform/Errors.h"
#include "core/platform/PlatformLog.h"
#include "core/platform/Thread.h"

namespace vistrel {

namespace {

sigset_t ControlSignals() {
  sigset_t set;
  sigemptyset(&set);
  for (int s : {SIGINT, SIGQUIT, SIGHUP, SIGTERM}) sigaddset(&set, s);
  return set;
}

class TSignalThread : public TThread {
 public:
  TSignalThread(TConsoleCtrlHandler handler, int signalFd, int wakeFd)
      : TThread("ConsoleControl"), handler_(std::move(handler)), signalFd_(signalFd), wakeFd_(wakeFd) {}
  ~TSignalThread() override {
    close(signalFd_);
    close(wakeFd_);
  }

 protected:
  void Execute() override {
    while (!Terminated()) {
      pollfd fds[2] = {{wakeFd_, POLLIN, 0}, {signalFd_, POLLIN, 0}};
      if (poll(fds, 2, -1) < 0) {
        if (errno == EINTR) continue;
        EOSError::RaiseLast("poll");
      }
      // The wake descriptor is looked at first, so a stop wins over a signal that arrived at the
      // same time.
      if (fds[0].revents) break;
      signalfd_siginfo info{};
      if (read(signalFd_, &info, sizeof info) != static_cast<ssize_t>(sizeof info)) continue;
      const int signal = static_cast<int>(info.ssi_signo);
      // Stays false unless the handler returns true, so a handler that throws leaves the signal
      // unhandled.
      bool handled = false;
      RunLoggingErrors("Console control handler", [&] { handled = handler_(TConsoleControl::EventOfSignal(signal)); });
      if (!handled) EndBySignal(signal);
    }
  }

  void WakeUp() override {
    uint64_t one = 1;
    if (write(wakeFd_, &one, sizeof one) < 0) {
      // Cannot fail for a stop: the counter is far from full.
    }
  }

 private:
  // What the signal would have done without a handler: end the process.
  static void EndBySignal(int signal) {
    struct sigaction dfl {};
    dfl.sa_handler = SIG_DFL;
    sigaction(signal, &dfl, nullptr);
    sigset_t one;
    sigemptyset(&one);
    sigaddset(&one, signal);
    pthread_sigmask(SIG_UNBLOCK, &one, nullptr);
    raise(signal);
    _exit(128 + signal);  // a signal whose default is not to end (cannot happen for these four)
  }

  TConsoleCtrlHandler handler_;
  int signalFd_;
  int wakeFd_;
};

}  // namespace

int TConsoleControl::EventOfSignal(int signal) {
  switch (signal) {
    case SIGINT:
      return CTRL_C_EVENT;
    case SIGQUIT:
      return CTRL_BREAK_EVENT;
    case SIGHUP:
      return CTRL_CLOSE_EVENT;
    case SIGTERM:
      return CTRL_SHUTDOWN_EVENT;
    default:
      return -1;
  }
}

TConsoleControl::TConsoleControl(TConsoleCtrlHandler handler) {
  const sigset_t set = ControlSignals();
  sigset_t old;
  // Blocking comes before signalfd, because a signal that is not blocked takes its normal action
  // instead of waiting to be read.
  if (pthread_sigmask(SIG_BLOCK, &set, &old) != 0) throw EOSError(errno, "pthread_sigmask");
  restoreMask_ = true;
  const int signalFd = signalfd(-1, &set, SFD_CLOEXEC | SFD_NONBLOCK);
  if (signalFd < 0) EOSError::RaiseLast("signalfd");
  const int wakeFd = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (wakeFd < 0) {
    // Kept because close may overwrite errno before the exception is built.
    const int e = errno;
    close(signalFd);
    throw EOSError(e, "eventfd");
  }
  thread_ = std::make_shared<TSignalThread>(std::move(handler), signalFd, wakeFd);
  thread_->Start();
}

TConsoleControl::~TConsoleControl() {
  thread_->Stop();
  if (restoreMask_) {
    const sigset_t set = ControlSignals();
    pthread_sigmask(SIG_UNBLOCK, &set, nullptr);
  }
}

}  // namespace vistrel

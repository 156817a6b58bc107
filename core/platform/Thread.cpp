#include "core/platform/Thread.h"

#include <pthread.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <unistd.h>

#include "core/platform/Errors.h"
#include "core/platform/MessageLoop.h"
#include "core/platform/PlatformLog.h"

namespace vistrel {

TThread::TThread(std::string name) : name_(std::move(name)) {}

TThread::~TThread() {
  std::lock_guard<std::mutex> lock(joinMutex_);
  if (!thread_.joinable()) return;
  // The running body holds a reference, so the last one can be dropped on the
  // thread itself as its body returns: it cannot join itself.
  if (thread_.get_id() == std::this_thread::get_id())
    thread_.detach();
  else
    thread_.join();  // the body has already released its reference; only the exit is left
}

void TThread::Start() {
  std::shared_ptr<TThread> self = shared_from_this();  // throws when not owned by a shared_ptr
  if (started_.exchange(true)) throw Exception("Thread " + name_ + " already started");
  running_ = true;
  std::lock_guard<std::mutex> lock(joinMutex_);
  try {
    thread_ = std::thread(&TThread::Run, this, std::move(self));
  } catch (const std::system_error& e) {
    running_ = false;
    finished_ = true;
    finishedEvent_.Set();
    throw EOSError(e.code().value(), "Thread " + name_);
  }
}

// The reference held by the argument keeps the object alive until the body returns.
// NOLINTNEXTLINE(performance-unnecessary-value-param): that copy is the point
void TThread::Run(std::shared_ptr<TThread> /*self*/) {
  tid_ = static_cast<int>(syscall(SYS_gettid));
  // Thread names are limited to 15 bytes; they show in ps and debuggers.
  pthread_setname_np(pthread_self(), name_.substr(0, 15).c_str());
  if (niceSet_) setpriority(PRIO_PROCESS, static_cast<id_t>(tid_.load()), nice_.load());
  RunLoggingErrors(name_, [this] { Execute(); });
  running_ = false;
  finished_ = true;
  finishedEvent_.Set();
  // `self` goes last: when it is the final reference the object dies here.
}

void TThread::Terminate() {
  terminated_ = true;
  stopEvent_.Set();
  RunLoggingErrors(name_ + ".WakeUp", [this] { WakeUp(); });
}

bool TThread::WaitFor(int timeoutMs) {
  if (!started_) return true;
  if (IsCurrent()) return false;  // a thread cannot wait for its own end
  bool ended;
  if (MessageLoop* loop = MessageLoop::CurrentIfAny()) {
    // The body may be sending to this thread's windows right now: serve those sends.
    ended = loop->WaitServingSends([this] { return finished_.load(); }, timeoutMs) == WAIT_OBJECT_0;
  } else {
    ended = finishedEvent_.Wait(timeoutMs);
  }
  if (!ended) return false;
  std::lock_guard<std::mutex> lock(joinMutex_);
  if (thread_.joinable()) thread_.join();
  return true;
}

bool TThread::Stop(int timeoutMs) {
  Terminate();
  if (!started_) return true;
  if (IsCurrent()) return false;
  if (WaitFor(timeoutMs)) return true;
  GiveUp(timeoutMs);
  return false;
}

void TThread::GiveUp(int limitMs) {
  PlatformLog("Thread " + name_ + " did not stop within " + std::to_string(limitMs) + " ms");
  std::lock_guard<std::mutex> lock(joinMutex_);
  // Left running on its own; its body keeps this object alive until it returns.
  if (thread_.joinable()) thread_.detach();
}

bool TThread::SleepUnlessTerminated(int ms) {
  if (terminated_) return true;
  return stopEvent_.Wait(ms);
}

void TThread::SetNice(int nice) {
  nice_ = nice;
  niceSet_ = true;
  int tid = tid_.load();
  if (tid != 0 && !finished_) setpriority(PRIO_PROCESS, static_cast<id_t>(tid), nice);  // best effort
}

bool TThread::IsCurrent() const {
  int tid = tid_.load();
  return tid != 0 && tid == static_cast<int>(syscall(SYS_gettid));
}

void TThread::SetLogger(std::function<void(const std::string&)> logger) { SetPlatformLogger(std::move(logger)); }

std::shared_ptr<TFunctionThread> TFunctionThread::StartNew(std::string name, std::function<void(TThread&)> body) {
  auto thread = std::make_shared<TFunctionThread>(std::move(name), std::move(body));
  thread->Start();
  return thread;
}

}  // namespace vistrel

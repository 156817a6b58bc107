#pragma once
// Worker threads with a cooperative stop. Linux cannot terminate a thread safely,
// so a stop that passes its limit logs, detaches and leaves the thread running on
// its own: the thread object is always owned through shared_ptr and the running
// body holds a reference, so nothing it touches is freed under it.
#include <atomic>
#include <functional>
#include <memory>
#include <string>
#include <thread>

#include "core/platform/Sync.h"

namespace vistrel {

// The limit of every thread stop.
constexpr int kThreadStopTimeoutMs = 10000;

class TThread : public std::enable_shared_from_this<TThread> {
 public:
  explicit TThread(std::string name);
  virtual ~TThread();
  TThread(const TThread&) = delete;
  TThread& operator=(const TThread&) = delete;

  const std::string& Name() const { return name_; }
  // Starts Execute on a new thread. The object must be owned by a shared_ptr.
  void Start();
  // Sets the stop flag and calls WakeUp so that a blocked Execute notices.
  void Terminate();
  bool Terminated() const { return terminated_.load(); }
  // Terminate, then wait up to timeoutMs for Execute to return. A caller that has a
  // message loop serves sends addressed to it meanwhile (never posted messages or
  // timers), so a body that sends to the caller's windows cannot deadlock the stop;
  // call sites that must pump everything wait with WaitWithMessages first. On time-out the
  // thread is detached (it keeps this object alive) and false is returned; the
  // message "Thread <name> did not stop within <n> ms" goes to the stop logger.
  bool Stop(int timeoutMs = kThreadStopTimeoutMs);
  // Gives up a thread that has not ended although it was waited for limitMs: logs
  // "Thread <name> did not stop within <limitMs> ms" and detaches it. For callers that
  // wait themselves (pumping messages) and must name the limit they really waited.
  void GiveUp(int limitMs);
  // Waits for Execute to end without asking it to stop (serving sends as Stop does).
  bool WaitFor(int timeoutMs);
  bool Running() const { return running_.load(); }
  bool Finished() const { return finished_.load(); }
  // Sleeps up to ms, returns early (true) when a stop is requested.
  bool SleepUnlessTerminated(int ms);
  // Best effort: nice value of the thread (negative = higher priority); failures are ignored.
  void SetNice(int nice);
  // Is the caller this thread?
  bool IsCurrent() const;

  // Where stop time-outs and uncaught errors of Execute are reported (default: stderr).
  // This is the platform layer's one sink (SetPlatformLogger in PlatformLog.h).
  static void SetLogger(std::function<void(const std::string&)> logger);

 protected:
  virtual void Execute() = 0;
  // Called by Terminate from another thread: unblock whatever Execute waits on.
  virtual void WakeUp() {}

 private:
  void Run(std::shared_ptr<TThread> self);

  std::string name_;
  std::thread thread_;
  std::atomic<bool> terminated_{false};
  std::atomic<bool> running_{false};
  std::atomic<bool> finished_{false};
  TEvent stopEvent_{true, false};
  TEvent finishedEvent_{true, false};
  std::atomic<int> tid_{0};
  std::atomic<bool> started_{false};
  std::atomic<bool> niceSet_{false};
  std::atomic<int> nice_{0};
  std::mutex joinMutex_;  // guards thread_ (join and detach may come from several threads)
};

// A thread whose body is a function; the function gets the thread to poll Terminated().
class TFunctionThread : public TThread {
 public:
  TFunctionThread(std::string name, std::function<void(TThread&)> body)
      : TThread(std::move(name)), body_(std::move(body)) {}
  static std::shared_ptr<TFunctionThread> StartNew(std::string name, std::function<void(TThread&)> body);

 protected:
  void Execute() override { body_(*this); }

 private:
  std::function<void(TThread&)> body_;
};

}  // namespace vistrel

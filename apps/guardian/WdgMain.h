#pragma once
// The guardian core that both guardian programs host: it starts the watched program
// with its link id, takes the program's keep-alive records and restarts the program
// when they stop, when it reports a fatal error or when it uses too much memory.
#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <set>
#include <string>

#include "core/base/BgdRequestsDispatcher.h"
#include "core/base/VtsLangResource.h"
#include "core/base/WdgStatusRecord.h"
#include "core/platform/Clock.h"
#include "core/platform/CopyData.h"
#include "core/platform/MessageLoop.h"
#include "core/platform/NamedMutex.h"
#include "core/platform/Process.h"  // pid_t
#include "core/platform/Stream.h"
#include "core/platform/Sync.h"

namespace vistrel {

// A working set above this many bytes condemns the program, unless the setting
// "RK_WDG_WSLIMIT" (common section of "vistrel.ini", bytes, 1..4294967295) names
// another limit: a larger installation raises it.
constexpr uint32_t kWdgWorkingSetLimit = 214748364;
constexpr const char* RK_WDG_WSLIMIT = "RK_WDG_WSLIMIT";

// Receives every log line (without its line end).
using TWdgLineCallback = std::function<void(const std::string& line)>;

// Where the guardian finds things and how long it waits. The defaults are the real
// values; tests shorten them and drive the keep-alive ages by a manual clock.
struct TWdgOptions {
  std::string programDir;                    // folder of the watched program; empty: this program's folder
  std::string logFileName;                   // empty: <home>/<this program's name>.log
  std::string iniFileName;                   // the settings; empty: <home>/vistrel.ini
  std::string instanceMutex = "VTSINSTMTX";  // held by the watched program while it runs
  std::string guardianMutex = "WDGINSTMTX";
  Clock* clock = nullptr;     // measures the keep-alive ages; null: the monotonic clock
  int passMs = 100;           // sleep between two passes of the loop
  int startSleepMs = 5000;    // after a start: the program takes its mutex meanwhile
  int condemnSleepMs = 3000;  // after a silent program was condemned
  int64_t silenceLimitMs = 60000;
  int64_t showLimitMs = 20000;
  int stopWaitMs = 10000;    // how long the end of the guardian waits for the program
  int fatalGraceMs = 30000;  // how long a program that reported a fatal error may take to end
  int sendTimeoutMs = 5000;  // how long a request waits for the program's answer (below the
                             // dispatcher's stop limit, so that a stop never abandons it)
};

class Tdm_wdg_main;

// Request kinds of the guardian's dispatcher.
constexpr int32_t kWdgRequestAskEnd = 1;     // send the program code 2: it ends itself
constexpr int32_t kWdgRequestTerminate = 2;  // end the process
constexpr int32_t kWdgRequestShow = 4;       // send the program code 4: it shows its window

// What a request knows of the program, copied from the guardian when it is queued.
class TWdgRequestData : public TBgdRequestData {
 public:
  Tdm_wdg_main* Owner = nullptr;
  uint32_t ProgramWindow = 0;
  pid_t ProgramPid = 0;
  uint32_t ProgramHandle = 0;
};

// The dispatcher "WDGS": its one worker sends the requests to the program and ends it.
class TWdgServer : public TBgdRequestsDispatcher {
 public:
  TWdgServer(const std::string& name, TCameraLogCallback log, Tdm_wdg_main* owner);

 protected:
  void Execute(TBgdRequest& request) override;

 private:
  void SendToMain(const TWdgRequestData& data, int32_t code);
  void TerminateMain(const TWdgRequestData& data, bool grace);
  Tdm_wdg_main* owner_;
};

class Tdm_wdg_main {
 public:
  explicit Tdm_wdg_main(TWdgOptions options = {});
  ~Tdm_wdg_main();
  Tdm_wdg_main(const Tdm_wdg_main&) = delete;
  Tdm_wdg_main& operator=(const Tdm_wdg_main&) = delete;

  // The whole life of the guardian on the calling thread (which must have a message
  // loop to pump); returns when it ends. False when it ended on an error, whose
  // message went to the line callback.
  bool Run(const std::string& programFileName, TWdgLineCallback lineCallback);
  // From any thread.
  void Stop();
  bool IsStopped() const;
  // The watched program shows its main window when it answered within the last 20 s.
  void RequestShowMain();
  // Writes one line to the log file and the line callback; never raises.
  void Log(const std::string& text);
  // Does an instance of the watched program (or of its sibling that shares the
  // mutex) run? A probe of its mutex that creates nothing.
  bool IsMainRunning() const;
  // The maker's web page that the window's "web pages" command opens: the setting
  // "RK_VTS_WWW" of the common section, read when asked (as the main program reads
  // it), else the built-in address.
  std::string MakerAddress() const;

  // The guardian's link id: the handle of its link socket, given to the program.
  uint32_t WID() const { return wid_; }
  pid_t ProgramPid() const;
  // Passes of the loop so far (tests wait on it).
  uint64_t PassCount() const { return passes_.load(); }

 private:
  friend class TWdgServer;

  void Start();
  void Tick();
  void StartMain();
  intptr_t WindowProc(TMessage& message);
  // False when the record is refused.
  bool HandleCopyData(const TCopyDataStruct& cds);
  void HandleHeartbeat(const TWdgStatusRecord& record);
  void ReadWorkingSetLimit();
  std::string IniFileName() const;
  void Queue(int32_t kind, bool grace = false);
  // Pumps messages for ms or until the guardian is stopped; false on a quit message.
  bool SleepPumping(int ms);
  void WaitForProgramEnd();
  void Cleanup();
  // Did this guardian start the process, and has it not been reaped yet?
  bool IsOwnChild(pid_t pid);
  void ReapChildren();
  int64_t NowMs() const { return clock_->NowMs(); }

  TWdgOptions options_;
  Clock* clock_;
  const uint32_t wid_;
  mutable TCriticalSection lock_;  // the module lock
  bool stopped_ = false;
  bool normalEnd_ = false;
  std::string programPath_;
  uint32_t programWindow_ = 0;
  pid_t pid_ = 0;
  uint32_t programHandle_ = 0;
  int64_t lastKeepAlive_ = 0;
  std::set<pid_t> children_;  // the processes this guardian started, until reaped
  bool rejectedLogged_ = false;
  uint32_t workingSetLimit_ = kWdgWorkingSetLimit;  // read at the start

  std::mutex logMutex_;
  std::unique_ptr<TFileStream> logFile_;
  TWdgLineCallback lineCallback_;

  std::unique_ptr<TNamedMutex> guardianMutex_;
  // The shared texts of the program's modules (the dispatcher's start and end lines).
  std::unique_ptr<Tdm_vts_langresource> langResource_;
  std::unique_ptr<MessageTarget> window_;
  std::unique_ptr<TCopyDataReceiver> receiver_;
  std::shared_ptr<TWdgServer> dispatcher_;
  std::atomic<MessageLoop*> loop_{nullptr};
  std::atomic<uint64_t> passes_{0};
};

}  // namespace vistrel

/*
 * Keeps one program running and brings it down with the guardian. Run() sets up the log, the link
 * and the dispatcher in Start(), repeats Tick() until a stop or a quit message, waits in
 * WaitForProgramEnd() and releases everything in Cleanup(). While the loop pumps messages, the
 * program's records pass through WindowProc() and HandleCopyData() to HandleHeartbeat(), which
 * updates the state that Tick() judges. Requests to the program go through Queue() to the
 * dispatcher's worker with a copy of that state. lock_ guards the program's state and logMutex_
 * the log file and callback; neither is held while the line callback runs.
 */
#include "apps/guardian/WdgMain.h"

#include <cerrno>
#include <charconv>
#include <chrono>
#include <thread>
#include <utility>
#include <vector>

#include "core/base/DateUtils.h"
#include "core/base/FileTools.h"
#include "core/base/IniFile.h"
#include "core/base/ProcessTools.h"
#include "core/base/StringTools.h"
#include "core/base/VRavUvefig.h"
#include "core/platform/ChildProcess.h"
#include "core/platform/Errors.h"
#include "core/platform/Folders.h"
#include "core/platform/PlatformLog.h"
#include "core/platform/Process.h"
#include "core/platform/Stream.h"
#include "core/platform/Sync.h"

namespace vistrel {

namespace {

constexpr uint32_t WM_DESTROY = 0x0002;
constexpr uint32_t WM_CLOSE = 0x0010;
// How long the worker waits for a killed program to be reaped (it is gone at once).
constexpr int kReapWaitMs = 5000;

// The folder is made before the name is built, so that a first run can create its log there. A
// program at /usr/bin/vtsguard gets <home>/vtsguard.log; a path without a slash is used whole.
std::string DefaultLogFileName() {
  const std::string home = HomeDir();
  ForceDirectories(home, 0700);
  const std::string self = ProgramPath();
  const size_t slash = self.rfind('/');
  return JoinPath(home, (slash == std::string::npos ? self : self.substr(slash + 1)) + ".log");
}

}  // namespace

// ---- TWdgServer -----------------------------------------------------------------------

TWdgServer::TWdgServer(const std::string& name, TCameraLogCallback log, Tdm_wdg_main* owner)
    : TBgdRequestsDispatcher(name, std::move(log), owner), owner_(owner) {}

// Data of another type and unknown kinds are passed over without an error. The request's flag
// becomes the grace of TerminateMain().
void TWdgServer::Execute(TBgdRequest& request) {
  auto* data = dynamic_cast<TWdgRequestData*>(request.GetData());
  if (!data) return;
  switch (request.GetKind()) {
    case kWdgRequestAskEnd:
      SendToMain(*data, kWdgRequestEnd);
      break;
    case kWdgRequestTerminate:
      TerminateMain(*data, request.GetFlag());
      break;
    case kWdgRequestShow:
      SendToMain(*data, kWdgRequestShowMain);
      break;
    default:
      break;
  }
}

void TWdgServer::SendToMain(const TWdgRequestData& data, int32_t code) {
  // The id stays 0 until an accepted record brings one, so a program that has not reported yet is
  // sent nothing.
  if (data.ProgramWindow == 0) return;
  TWdgStatusRecord record;
  record.Window = owner_->WID();
  record.Code = code;
  record.TimeStamp = DateTimeToMSecs(Now());
  const TWdgStatusBytes bytes = EncodeWdgStatusRecord(record);
  int32_t result = 0;
  // Like a message to a window that is gone, a program that does not answer is no error.
  SendCopyData(data.ProgramWindow, static_cast<uint32_t>(code), bytes.data(), bytes.size(), result,
               owner_->options_.sendTimeoutMs);
}

// Works on the pid copied when the request was queued, not on the current one, so a program
// started since then is not hit by an old request.
void TWdgServer::TerminateMain(const TWdgRequestData& data, bool grace) {
  const pid_t pid = data.ProgramPid;
  if (grace) {
    // A program that reported a fatal error shuts down by itself: give it the time to.
    const int64_t deadline = MonotonicMs() + owner_->options_.fatalGraceMs;
    // A shutdown of the dispatcher cuts the grace short: the loop ends and, if the program still
    // runs, the kill follows at once instead of after fatalGraceMs.
    while (MonotonicMs() < deadline && !IsShutDown()) {
      if (!owner_->IsMainRunning() || (pid > 0 && !ProcessExists(pid))) return;
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    // The program may have ended during the last sleep. Without this second look the ownership
    // test below would raise an error for a program that went as it should.
    if (!owner_->IsMainRunning() || (pid > 0 && !ProcessExists(pid))) return;
  }
  // Only a process that this guardian started and that has not been reaped is ended:
  // any other id may by now belong to anyone.
  if (!owner_->IsOwnChild(pid)) throw EOSError(pid > 0 && ProcessExists(pid) ? EPERM : ESRCH);
  if (!KillChildProcess(pid)) throw EOSError(ESRCH);
  WaitProcess(pid, kReapWaitMs);  // reaped: its mutex is gone with it
  owner_->Log("Běh programu Vistrel s PID " + std::to_string(pid) + " byl přerušen");
}

// ---- Tdm_wdg_main -----------------------------------------------------------------------

Tdm_wdg_main::Tdm_wdg_main(TWdgOptions options)
    : options_(std::move(options)),
      clock_(options_.clock ? options_.clock : &RealClock()),
      wid_(static_cast<uint32_t>(CurrentProcessId())) {}

// After Run() this is a second pass: the pointers are empty and loop_ is null, so nothing is
// released or logged twice.
Tdm_wdg_main::~Tdm_wdg_main() { Cleanup(); }

bool Tdm_wdg_main::Run(const std::string& programFileName, TWdgLineCallback lineCallback) {
  {
    std::lock_guard<std::mutex> guard(logMutex_);
    lineCallback_ = std::move(lineCallback);
  }
  // Set before Start(), so that a Stop() from another thread can wake the loop from the beginning;
  // Cleanup() also reads it to tell whether the platform logger has to be removed.
  loop_ = &MessageLoop::Current();
  programPath_ = JoinPath(options_.programDir.empty() ? ProgramDir() : options_.programDir, programFileName);
  std::string error;
  try {
    Start();
    if (IsMainRunning()) {
      // An instance that this guardian did not start: it has no link to us.
      Log("Vistrel guradian je již spuštěný, nelze převzít kontrolu nad procesem");
    } else {
      // Start() writes log lines, and a line callback may pump messages, so a stop can already
      // have come in; the program is then not started at all.
      if (!IsStopped()) {
        Log("Guardin started");
        for (;;) {
          Tick();
          ++passes_;
          // Both tests are needed: SleepPumping() is false only for a quit message, and a stop
          // merely cuts the sleep short and still gives true.
          if (!SleepPumping(options_.passMs) || IsStopped()) break;
        }
      }
      WaitForProgramEnd();
    }
    dispatcher_->Shutdown();
  } catch (...) {
    error = ExceptionMessage(std::current_exception());
  }
  // Runs on both paths, before the error is passed on. The log file is closed by then, so the
  // message goes straight to the callback, called outside the mutex as in Log().
  Cleanup();
  if (!error.empty()) {
    TWdgLineCallback callback;
    {
      std::lock_guard<std::mutex> guard(logMutex_);
      callback = lineCallback_;
    }
    try {
      if (callback) callback(error);
    } catch (...) {
    }
  }
  return error.empty();
}

void Tdm_wdg_main::Start() {
  {
    TLockGuard guard(lock_);
    stopped_ = false;
  }
  bool exists = false;
  // One guardian at a time: if the name is already taken, Start() raises here, before it touches
  // the log file or replaces the platform logger.
  guardianMutex_ = TNamedMutex::Create(options_.guardianMutex, exists);
  if (exists) throw EOSError(EEXIST, options_.guardianMutex);

  // The receiver is given the window's handle, so the window has to exist first; Cleanup() drops
  // the two in the opposite order.
  window_ = std::make_unique<MessageTarget>([this](TMessage& m) { return WindowProc(m); });
  receiver_ = std::make_unique<TCopyDataReceiver>(wid_, window_->Handle());
  // Errors that nothing else catches (message handlers, threads) land in our log.
  SetPlatformLogger([this](const std::string& line) {
    Log("VTSCON: Chyba programu");
    Log(line);
  });

  try {
    const std::string path = options_.logFileName.empty() ? DefaultLogFileName() : options_.logFileName;
    std::unique_ptr<TFileStream> file;
    try {
      // An existing log is kept and continued from its end. Only a missing file (ENOENT) is
      // created, readable and writable by its owner alone; any other error goes to the outer
      // handler and the guardian runs without a file.
      file = std::make_unique<TFileStream>(path, fmOpenReadWrite);
    } catch (const EOSError& e) {
      if (e.Code() != ENOENT) throw;
      file = std::make_unique<TFileStream>(path, fmCreateNew, 0600);
    }
    file->Seek(0, SeekOrigin::End);
    std::lock_guard<std::mutex> guard(logMutex_);
    logFile_ = std::move(file);
  } catch (...) {
    // Without a file the lines still reach the line callback.
  }

  Log(RepeatChar(80, '-'));
  Log("Vistrel Guardian CON - spuštěno " + FormatDateTime("dd.mm.yyyy hh:nn:ss", Now()));
  Log("WID: " + std::to_string(wid_));
  Log("*********");
  ReadWorkingSetLimit();

  // Has to exist before the dispatcher, whose start and end lines take their texts from it.
  if (!langResource_) langResource_ = std::make_unique<Tdm_vts_langresource>();
  dispatcher_ = std::make_shared<TWdgServer>(
      "WDGS", [this](TCommonCamera*, const std::string& text, TCameraLogAdvancedInfo) { Log(text); }, this);
}

std::string Tdm_wdg_main::IniFileName() const {
  return options_.iniFileName.empty() ? JoinPath(HomeDir(), "vistrel.ini") : options_.iniFileName;
}

std::string Tdm_wdg_main::MakerAddress() const {
  std::string address;
  try {
    TIniFile ini(IniFileName());
    address = Trim(ini.ReadString(TVRavUvefig::SectionName(TVRavUvefig::SK_VISTREL_CMN), RK_VTS_WWW, ""));
  } catch (const std::exception&) {
    address.clear();  // an unreadable file leaves the built-in address
  }
  return address.empty() ? kDefaultMakerAddress : address;
}

void Tdm_wdg_main::ReadWorkingSetLimit() {
  std::string text;
  try {
    TIniFile ini(IniFileName());
    text = Trim(ini.ReadString(TVRavUvefig::SectionName(TVRavUvefig::SK_VISTREL_CMN), RK_WDG_WSLIMIT, ""));
  } catch (const std::exception& e) {
    Log(std::string(RK_WDG_WSLIMIT) + ": " + e.what());
  }
  // Covers a missing setting, a blank one and a file that could not be read: the built-in limit
  // stays.
  if (text.empty()) return;
  uint64_t value = 0;
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  // The whole text has to be one decimal number: "300MB" yields 300 but stops before the end and
  // is refused, and so is a sign. The 64-bit value lets 4294967296 be parsed and then fail the
  // upper bound instead of being cut to 0 by the cast.
  if (error != std::errc() || end != text.data() + text.size() || value < 1 || value > UINT32_MAX) {
    Log(std::string(RK_WDG_WSLIMIT) + ": invalid value \"" + text + "\", the working-set limit stays " +
        std::to_string(kWdgWorkingSetLimit) + " bytes");
    return;
  }
  {
    TLockGuard guard(lock_);
    workingSetLimit_ = static_cast<uint32_t>(value);
  }
  Log("Working-set limit: " + std::to_string(value) + " bytes");
}

// The flag is set before the wake, so that the woken wait finds IsStopped() true. Outside Run()
// loop_ is null and only the flag changes.
void Tdm_wdg_main::Stop() {
  {
    TLockGuard guard(lock_);
    stopped_ = true;
  }
  if (MessageLoop* loop = loop_.load()) loop->Wake();
}

bool Tdm_wdg_main::IsStopped() const {
  TLockGuard guard(lock_);
  return stopped_;
}

bool Tdm_wdg_main::IsMainRunning() const { return TNamedMutex::Exists(options_.instanceMutex); }

pid_t Tdm_wdg_main::ProgramPid() const {
  TLockGuard guard(lock_);
  return pid_;
}

void Tdm_wdg_main::RequestShowMain() {
  int64_t last;
  {
    TLockGuard guard(lock_);
    if (stopped_) return;
    last = lastKeepAlive_;
  }
  // With the default limit an age of 19999 ms queues the request and 20000 ms does not.
  // StartMain() also renews lastKeepAlive_, so a program just started counts as answering.
  if (NowMs() - last < options_.showLimitMs) Queue(kWdgRequestShow);
}

void Tdm_wdg_main::Log(const std::string& text) {
  try {
    std::string line = text;
    TWdgLineCallback callback;
    {
      std::lock_guard<std::mutex> guard(logMutex_);
      // The time stamp and the joining of line breaks belong to the file branch: with no file open
      // the callback gets the text as it came.
      if (logFile_) {
        line = FormatDateTime("dd.mm.yy hh:nn:ss:zzz", Now()) + " - " + LineBreaksToSpaces(text);
        const std::string out = line + "\n";
        logFile_->WriteBuffer(out.data(), static_cast<int64_t>(out.size()));
        logFile_->FlushData();
      }
      callback = lineCallback_;
    }
    // Called on a copy after the mutex is left. The callback may pump messages, and a record
    // handled there logs again; the same thread locking logMutex_ twice would hang.
    if (callback) callback(line);
  } catch (...) {
    // Logging never stops the guardian.
  }
}

bool Tdm_wdg_main::SleepPumping(int ms) {
  MessageLoop& loop = MessageLoop::Current();
  return loop.WaitWithMessages([this] { return IsStopped(); }, ms) != WAIT_ABANDONED;
}

void Tdm_wdg_main::Tick() {
  // Comes first, so that the id of an ended program leaves children_ before anything below relies
  // on it.
  ReapChildren();
  if (dispatcher_->GetQueueCount() > 0) return;  // condemned: wait until the request is done
  if (IsMainRunning()) {
    int64_t last;
    {
      TLockGuard guard(lock_);
      last = lastKeepAlive_;
    }
    // The limit itself still passes: at the default an age of 60000 ms is accepted and 60001 ms
    // condemns. The sleep after it gives the worker time to end the process; once the instance
    // mutex is free, a later pass starts the program again.
    if (NowMs() - last > options_.silenceLimitMs) {
      Queue(kWdgRequestTerminate);
      SleepPumping(options_.condemnSleepMs);
    }
  } else {
    StartMain();
  }
}

void Tdm_wdg_main::StartMain() {
  if (IsMainRunning()) return;
  // The program learns where to send its records from its command line: for a wid_ of 1234 it gets
  // "/wg /1234".
  const std::string wid = std::to_string(wid_);
  TProcessInformation info;
  RunProcess(programPath_, {"/wg", "/" + wid}, false, true, info);
  {
    TLockGuard guard(lock_);
    pid_ = info.processId;
    children_.insert(info.processId);
    // The start counts as a sign of life. Otherwise the age would run on from the previous
    // program's last record, and the new one could be condemned before it had sent its first.
    lastKeepAlive_ = NowMs();
  }
  Log("Vistrel spuštěn s PID " + std::to_string(info.processId) + ": /wg /" + wid);
  SleepPumping(options_.startSleepMs);
}

bool Tdm_wdg_main::IsOwnChild(pid_t pid) {
  {
    TLockGuard guard(lock_);
    // Ids of 0 and below are refused before anything else, since to a kill call they mean groups
    // of processes, not one.
    if (pid <= 0 || children_.count(pid) == 0) return false;
  }
  return ProcessExists(pid);  // for a child of ours: reaps it when it has ended
}

// Walks over a copy of the ids, so that lock_ is not held during the probes; erasing an id that
// has gone meanwhile does nothing.
void Tdm_wdg_main::ReapChildren() {
  std::vector<pid_t> started;
  {
    TLockGuard guard(lock_);
    started.assign(children_.begin(), children_.end());
  }
  for (pid_t pid : started) {
    if (ProcessExists(pid)) continue;
    TLockGuard guard(lock_);
    children_.erase(pid);
  }
}

// The worker gets the program's window, pid and handle as they stand now, taken together under one
// lock, so they belong to the same moment. Before Start() has made the dispatcher and after
// Cleanup() a request is dropped.
void Tdm_wdg_main::Queue(int32_t kind, bool grace) {
  if (!dispatcher_) return;
  auto* data = new TWdgRequestData;
  data->Owner = this;
  {
    TLockGuard guard(lock_);
    data->ProgramWindow = programWindow_;
    data->ProgramPid = pid_;
    data->ProgramHandle = programHandle_;
  }
  TBgdRequest::Create(*dispatcher_, kind, data, 0, 0, {}, true, grace);
}

intptr_t Tdm_wdg_main::WindowProc(TMessage& message) {
  switch (message.msg) {
    case WM_COPYDATA: {
      const auto* cds = reinterpret_cast<const TCopyDataStruct*>(message.lParam);
      // Once stopped, records no longer change the state: WaitForProgramEnd() relies on the pid
      // and keep-alive age it has read.
      if (cds == nullptr || IsStopped()) return 0;
      return HandleCopyData(*cds) ? 1 : 0;
    }
    case WM_CLOSE:
    case WM_DESTROY:
    case WM_QUIT:
      Stop();
      return 0;
    default:
      return 0;
  }
}

bool Tdm_wdg_main::HandleCopyData(const TCopyDataStruct& cds) {
  TWdgStatusRecord record;
  std::string refused;
  // The length and content are checked before the sender. The sender is judged by the pid that
  // came with the message, not by the ProcessId inside the record; besides a child of this
  // guardian, a process that runs the same program file is accepted.
  if (!DecodeWdgStatusRecord(cds.lpData, cds.cbData, record)) {
    refused = std::to_string(cds.cbData) + " bytes";
  } else if (!IsOwnChild(cds.senderPid) && !ProcessRunsProgram(cds.senderPid, programPath_)) {
    // Only the watched program may keep itself alive or condemn itself.
    refused = "not the watched program";
  }
  if (!refused.empty()) {
    Log("Keep-alive record refused (PID " + std::to_string(cds.senderPid) + "): " + refused);
    return false;
  }
  HandleHeartbeat(record);
  return true;
}

void Tdm_wdg_main::HandleHeartbeat(const TWdgStatusRecord& record) {
  // What the record calls for, in order; logged and queued after the lock is left, so
  // that the line callback (which pumps messages) never runs under it.
  struct Step {
    std::string line;
    int32_t request = 0;
    bool grace = false;
  };
  std::vector<Step> steps;
  bool stop = false;
  {
    TLockGuard guard(lock_);
    if (record.Window != programWindow_) {
      programWindow_ = record.Window;
      steps.push_back({"Vistrel WID: " + std::to_string(record.Window)});
    }
    // The sender may be an instance that this guardian did not start. Its pid is then followed for
    // messages and log lines, but TerminateMain() refuses to kill it because it is not in
    // children_.
    if (record.ProcessId != pid_) {
      pid_ = record.ProcessId;
      steps.push_back({"Vistrel používá jiný PID: " + std::to_string(record.ProcessId)});
    }
    if (record.ProcessHandle != programHandle_) programHandle_ = record.ProcessHandle;
    lastKeepAlive_ = NowMs();  // our clock: the record's time stamp is the program's
    // A normal end also ends the guardian; normalEnd_ makes WaitForProgramEnd() return at once
    // instead of asking a program that is leaving anyway.
    if (record.Code == kWdgStateNormalEnd) {
      normalEnd_ = true;
      steps.push_back({"Vistrel byl standardně ukončen - PID " + std::to_string(record.ProcessId)});
      stop = true;
    } else if (record.Code == kWdgStateFatalError) {
      steps.push_back({"Neočekávaná chyba v programu Vistrel PID " + std::to_string(pid_), kWdgRequestTerminate, true});
    }
    // Tested whatever the record's code is, and queued without grace. At the built-in limit
    // 214748364 bytes still pass and 214748365 condemn.
    if (record.WorkingSet > workingSetLimit_) {
      steps.push_back({"Not enough memory: " + std::to_string(record.WorkingSet), kWdgRequestTerminate});
    }
  }
  for (const Step& step : steps) {
    Log(step.line);
    if (step.request != 0) Queue(step.request, step.grace);
  }
  // Last on purpose: the log window drops lines once IsStopped() is true, so stopping earlier
  // would hide the line about the normal end.
  if (stop) Stop();
}

void Tdm_wdg_main::WaitForProgramEnd() {
  bool normalEnd;
  pid_t pid;
  int64_t last;
  {
    TLockGuard guard(lock_);
    normalEnd = normalEnd_;
    pid = pid_;
    last = lastKeepAlive_;
  }
  if (normalEnd || pid == 0) return;  // ended by itself, or never started
  Log("Guardin is waiting for Vistrelr " + std::to_string(pid) + "...");
  // Mirrors the test in Tick(): a program within the silence limit is asked to end itself, a
  // silent one is ended by the worker.
  Queue(NowMs() - last <= options_.silenceLimitMs ? kWdgRequestAskEnd : kWdgRequestTerminate);

  // The wait is bounded: a program that neither answers nor can be reached must not
  // keep the guardian from ending.
  MessageLoop& loop = MessageLoop::Current();
  // A program just started may not hold its instance mutex yet: it has not ended until
  // the process this guardian started has ended too, or it would run on unwatched.
  auto ended = [this, pid] { return !IsMainRunning() && !IsOwnChild(pid); };
  // True when the program has ended, false when the time is up. Waiting in slices of at most 100
  // ms has ended() asked again and again: 250 ms become about 100, 100 and 50. Once a quit message
  // is seen, quit stays set for the rest of that wait.
  auto waitEnd = [&](int ms) {
    const int64_t deadline = MonotonicMs() + ms;
    bool quit = false;
    while (!ended()) {
      const int64_t left = deadline - MonotonicMs();
      if (left <= 0) return false;
      const int slice = static_cast<int>(std::min<int64_t>(left, 100));
      // After a quit message only the sends of other processes' records are served.
      if (quit) {
        loop.WaitServingSends(ended, slice);
      } else if (loop.WaitWithMessages(ended, slice) == WAIT_ABANDONED) {
        quit = true;
      }
    }
    return true;
  };
  if (!waitEnd(options_.stopWaitMs)) {
    // Time is up: a child of this guardian is killed here directly, while a program started by
    // someone else is left running. Either way one short wait of passMs follows before the outcome
    // is logged.
    if (IsOwnChild(pid) && KillChildProcess(pid)) {
      WaitProcess(pid, kReapWaitMs);
      Log("Běh programu Vistrel s PID " + std::to_string(pid) + " byl přerušen");
    }
    if (!waitEnd(options_.passMs)) {
      Log("Vistrelr " + std::to_string(pid) + " did not end within " + std::to_string(options_.stopWaitMs) + " ms");
      return;
    }
  }
  Log("Vistrelr " + std::to_string(pid) + " successfuly done");
}

// Each release has its own handler, so that an exception in one does not keep the others from
// running. The dispatcher goes before the receiver and the window, so its worker has finished
// while the link still exists.
void Tdm_wdg_main::Cleanup() {
  auto step = [](const std::function<void()>& f) {
    try {
      f();
    } catch (...) {
    }
  };
  step([&] { guardianMutex_.reset(); });
  step([&] {
    if (dispatcher_) dispatcher_->Shutdown();
    dispatcher_.reset();
  });
  step([&] { receiver_.reset(); });
  step([&] { window_.reset(); });
  bool open;
  {
    std::lock_guard<std::mutex> guard(logMutex_);
    open = logFile_ != nullptr;
  }
  // The closing line depends on an open file, which also keeps a second Cleanup() from repeating
  // it. The mutex is taken again only after Log(), which locks it itself.
  if (open) {
    Log("Vistrel guardian standardně ukončen");
    std::lock_guard<std::mutex> guard(logMutex_);
    logFile_.reset();
  }
  // The logger holds a pointer to this object and has to be gone before the object is.
  if (loop_.load()) SetPlatformLogger(nullptr);
  loop_ = nullptr;
}

}  // namespace vistrel

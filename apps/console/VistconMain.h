#pragma once
// The console server host: runs the whole server core without windows or an
// operator. One instance per machine and user, shared with the main program through
// the instance lock "VTSINSTMTX"; started without arguments it hands over to the
// console guardian when one lies beside it, which starts it again as "/wg" "/<pid>".
//
// Lines of the core go to standard output as "dd.mm.yyyy hh:nn:ss:zzz - text" (debug
// lines dropped). The console control signals (SIGINT, SIGQUIT, SIGHUP, SIGTERM) ask
// the core to close once; the program ends when the core reports its shutdown done.
#include <cstdint>
#include <exception>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "core/base/DateUtils.h"
#include "core/base/LogKind.h"
#include "core/capture/VcamLog.h"
#include "core/platform/PlatformLog.h"
#include "core/server/VcamInit.h"

namespace vistrel {

constexpr const char* kVistconInstanceMutex = "VTSINSTMTX";
constexpr const char* kConsoleGuardianMutex = "WDGINSTMTX";
constexpr const char* kConsoleGuardianProgram = "vtsconguard";
constexpr const char* kVistconAlreadyRunning = "Vistrel je již spuštěný";
// What the global exception hook writes, by the sender of the error.
constexpr const char* kVistconDataModuleError = "VTSCON: Chyba datového modulu";
constexpr const char* kVistconSocketError = "VTSCON: Chyba socketu";
constexpr const char* kVistconProgramError = "VTSCON: Chyba programu";
// Delayed starts of the sources that ran at the last end: the first after 5000 ms,
// each next one 2000 ms later.
constexpr int32_t kVistconFirstRestoreDelayMs = 5000;
constexpr int32_t kVistconRestoreStepMs = 2000;
constexpr int32_t kVistconRestoreTimerStep = 1000;

// What tests replace.
struct TVistconEnv {
  // One whole line (without its end) to standard output; stdout when empty.
  std::function<void(const std::string& line)> output;
  std::function<TDateTime()> now;  // local time; the system's when empty
  std::string programPath;         // the header's program file; /proc/self/exe when empty
  std::string programDir;          // where the console guardian is looked for
  int32_t firstRestoreDelayMs = kVistconFirstRestoreDelayMs;
  int32_t restoreStepMs = kVistconRestoreStepMs;
  // Handed to the core (tests give their clock, kinds and stand-ins).
  TVcamInitEnv coreEnv;
};

// "dd.mm.yyyy hh:nn:ss:zzz - text" with line breaks of the text turned into blanks.
std::string VistconLogLine(const std::string& text, TDateTime time);

// Whether the console guardian runs (a probe of its lock, which takes nothing).
bool IsGuardianRunning();
// The hand-over rule: only with an empty command line, no guardian running and the
// guardian program beside this one.
bool ShouldHandOver(const std::vector<std::string>& params, bool guardianRunning, bool guardianFileExists);
// Starts <programDir>/vtsconguard "/c"; raises the system's error when it cannot.
pid_t StartConsoleGuardian(const std::string& programDir);

class TVistconMain {
 public:
  explicit TVistconMain(TVistconEnv env = {});
  TVistconMain(const TVistconMain&) = delete;
  TVistconMain& operator=(const TVistconMain&) = delete;

  // The core's log-line callback; any thread.
  void WriteLogLine(const std::string& text, TCameraLogAdvancedInfo kind, TDateTime time);
  // Errors of message handlers met by the main loop's pump.
  void HandlePumpException(const std::exception& e);
  // The global exception hook: an error that escaped a handler, a thread body or a
  // socket event is shown as one of the fixed VTSCON texts (kind 1); its own text
  // goes only to the text log, beside that one.
  void HandleClassesException(TErrorSender sender, const std::string& detail);
  // Loads the video sources and schedules the delayed start of those that ran at the
  // last end (one-shot timers of the core's timer module 1).
  void RestoreDesktop(Tdm_vcam_init& core);
  // A restore timer's end: starts the source with that number, looked up now (it may
  // have been removed meanwhile).
  void StartSourceCallback(Tdm_vcam_init& core, const std::string& number);
  // The text log's opening: the day's file gets the header once per file.
  void OpenTextLog(Tdm_vcam_log& module, TVRavUvefig& config);
  // The header's two lines.
  std::vector<std::string> TextLogHeader();

  TDateTime NowTime() const;
  const TVistconEnv& Env() const { return env_; }

 private:
  TVistconEnv env_;
  std::mutex outputLock_;
  std::mutex textLogLock_;
  std::string textLogPath_;
};

// The console control handler: events 0, 1, 2 and 6 ask the running core to close
// (once; on the main thread); a request before the core exists is kept for it.
bool VistconCtrlHandler(int event);

// The program body; the exit code.
int RunVistcon(const std::vector<std::string>& params, TVistconEnv env = {});

}  // namespace vistrel

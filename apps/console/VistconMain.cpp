#include "apps/console/VistconMain.h"

#include <cstdio>
#include <filesystem>

#include "core/base/DateUtils.h"
#include "core/base/FileTools.h"
#include "core/base/StringTools.h"
#include "core/platform/AppendFile.h"
#include "core/platform/ConsoleControl.h"
#include "core/platform/Errors.h"
#include "core/platform/File.h"
#include "core/platform/Folders.h"
#include "core/platform/LocalTime.h"
#include "core/platform/MessageLoop.h"
#include "core/platform/NamedMutex.h"
#include "core/platform/PlatformLog.h"
#include "core/platform/Process.h"
#include "core/platform/Stream.h"
#include "core/server/SourceRestore.h"

namespace vistrel {

namespace {

constexpr uint32_t WM_CLOSE = 0x0010;

// The running core's window for the control handler; 0 before it exists and after it
// is freed. A close asked for while there is none is kept for the core to come.
std::mutex g_ctrlLock;
HWND g_coreWindow = 0;
bool g_closeRequested = false;

void SetCoreWindow(HWND window) {
  std::lock_guard<std::mutex> guard(g_ctrlLock);
  g_coreWindow = window;
  if (window != 0 && g_closeRequested) {
    g_closeRequested = false;
    PostMessage(window, WM_CLOSE);
  }
}

// The modification time of a file as local time with milliseconds; 0 when unknown.
TDateTime FileModified(const std::string& path) {
  TFileInfo info;
  if (!StatFile(path, info)) return 0;
  TLocalTime tm;
  if (!LocalTimeOf(info.MtimeNs / 1'000'000'000, tm)) return 0;
  TDateTime date = 0;
  TDateTime time = 0;
  if (!TryEncodeDate(tm.Year, tm.Month, tm.Day, date)) return 0;
  TryEncodeTime(tm.Hour, tm.Minute, tm.Second, static_cast<int>(info.MtimeNs / 1'000'000 % 1000), time);
  return date + time;
}

}  // namespace

std::string VistconLogLine(const std::string& text, TDateTime time) {
  return FormatDateTime("dd.mm.yyyy hh:nn:ss:zzz", time) + " - " + LineBreaksToSpaces(text);
}

bool IsGuardianRunning() { return TNamedMutex::Exists(kConsoleGuardianMutex); }

bool ShouldHandOver(const std::vector<std::string>& params, bool guardianRunning, bool guardianFileExists) {
  return params.empty() && !guardianRunning && guardianFileExists;
}

pid_t StartConsoleGuardian(const std::string& programDir) {
  return StartProcess(JoinPath(programDir, kConsoleGuardianProgram), {"/c"}).processId;
}

// ---- TVistconMain --------------------------------------------------------------------------

TVistconMain::TVistconMain(TVistconEnv env) : env_(std::move(env)) {
  if (env_.programPath.empty()) env_.programPath = ProgramPath();
  if (env_.programDir.empty()) env_.programDir = ProgramDir();
}

TDateTime TVistconMain::NowTime() const { return env_.now ? env_.now() : Now(); }

void TVistconMain::WriteLogLine(const std::string& text, TCameraLogAdvancedInfo kind, TDateTime time) {
  if (kind == claiDebug) return;
  const std::string line = VistconLogLine(text, time);
  std::lock_guard<std::mutex> guard(outputLock_);
  if (env_.output) {
    env_.output(line);
    return;
  }
  // One call per line, so that lines of several threads never interleave.
  const std::string out = line + "\n";
  std::fwrite(out.data(), 1, out.size(), stdout);
  std::fflush(stdout);
}

void TVistconMain::HandlePumpException(const std::exception& e) { WriteLogLine(e.what(), claiWarning, NowTime()); }

void TVistconMain::HandleClassesException(TErrorSender sender, const std::string& detail) {
  const char* text = sender == TErrorSender::DataModule     ? kVistconDataModuleError
                     : sender == TErrorSender::ClientSocket ? kVistconSocketError
                                                            : kVistconProgramError;
  const TDateTime now = NowTime();
  WriteLogLine(text, claiWarning, now);
  std::string path;
  {
    std::lock_guard<std::mutex> guard(textLogLock_);
    path = textLogPath_;
  }
  if (path.empty()) return;
  try {
    AppendToFile(
        path, LineBreaksToSpaces(FormatDateTime("dd.mm.yy hh:nn:ss:zzz", now) + " - " + text + ": " + detail) + "\r\n");
  } catch (...) {
    // The text log is the last resort: its own errors have nowhere to go.
  }
}

void TVistconMain::RestoreDesktop(Tdm_vcam_init& core) {
  try {
    LoadCoreVideoSources(core);
    TSourceRestorePlan plan;
    plan.firstDelayMs = env_.firstRestoreDelayMs;
    plan.stepMs = env_.restoreStepMs;
    plan.firstTimerId = kVcamFirstDelayedStartTimer;
    plan.timerIdStep = kVistconRestoreTimerStep;
    plan.line = [](const std::string& name, int32_t seconds) {
      return "VDS " + name + " bude spuštěn za " + std::to_string(seconds) + " sec.";
    };
    ScheduleSourceRestarts(core, plan);
  } catch (const std::exception& e) {
    core.LogMsg(std::string("Chyba při obnovení desktopu: ") + e.what(), claiException);
  }
}

void TVistconMain::StartSourceCallback(Tdm_vcam_init& core, const std::string& number) {
  StartSourceByNumber(core, number);
}

std::vector<std::string> TVistconMain::TextLogHeader() {
  return {std::string(80, '-'),
          "Vistrel - spuštěno " + FormatDateTime("dd.mm.yyyy hh:nn:ss", NowTime()) +
              ", vtscon: " + FormatDateTime("dd.mm.yyyy hh:nn:ss.zzz", FileModified(env_.programPath))};
}

void TVistconMain::OpenTextLog(Tdm_vcam_log& module, TVRavUvefig& config) {
  std::lock_guard<std::mutex> guard(textLogLock_);
  std::string path = config.GetLogFileName();
  if (path.empty()) path = JoinPath(HomeDir(), "vts.log");
  if (path == textLogPath_) return;
  textLogPath_.clear();
  // The lines are appended by the log module, each with a write of its own; here the
  // file is only created (or found) so that an unusable log shows at once.
  AppendToFile(path, std::string());
  textLogPath_ = path;
  for (const std::string& line : TextLogHeader()) module.AddLogText(line, false);
}

// ---- The control handler and the program body -----------------------------------------------

bool VistconCtrlHandler(int event) {
  switch (event) {
    case CTRL_C_EVENT:
    case CTRL_BREAK_EVENT:
    case CTRL_CLOSE_EVENT:
    case CTRL_SHUTDOWN_EVENT: {
      // The close runs on the main thread, where the sources' timers and windows live;
      // the core closes once however many requests arrive.
      std::lock_guard<std::mutex> guard(g_ctrlLock);
      if (g_coreWindow != 0) {
        PostMessage(g_coreWindow, WM_CLOSE);
      } else {
        g_closeRequested = true;
      }
      return true;
    }
    default:
      return false;
  }
}

namespace {

void RunServer(const std::vector<std::string>& params, TVistconMain& host) {
  TVcamInitEnv coreEnv = host.Env().coreEnv;
  coreEnv.params = params;
  coreEnv.logEnv.openTextLog = [&host](Tdm_vcam_log& module) {
    Tdm_vcam_init* core = VcamInit();
    TVRavUvefig* config = core ? core->Config() : nullptr;
    if (config) host.OpenTextLog(module, *config);
  };
  SetPlatformLogger([&host](const std::string& line) { host.WriteLogLine(line, claiWarning, host.NowTime()); });
  SetPlatformErrorHook(
      [&host](TErrorSender sender, const std::string& line) { host.HandleClassesException(sender, line); });
  try {
    auto core = std::make_unique<Tdm_vcam_init>(std::move(coreEnv));
    core->SetStatusCallback([&host](const std::string& text, TCameraLogAdvancedInfo kind, TDateTime time) {
      host.WriteLogLine(text, kind, time);
    });
    core->Start({}, {}, {}, {}, {});
    SetCoreWindow(core->Handle());
    host.RestoreDesktop(*core);
    MessageLoop& loop = MessageLoop::Current();
    const auto done = [&core] { return core->IsShutdownDone(); };
    // Sleeps until a message, a timer or the core's wake-up when its services have
    // stopped; leaves then or on a quit. An error escaping a handler goes to the error
    // hook (the program's fixed text), as the class library's handler would take it;
    // only what escapes the wait itself is the pump's own.
    for (;;) {
      try {
        if (loop.WaitWithMessages(done, INFINITE) != WAIT_ABANDONED && !done()) continue;
        break;
      } catch (const std::exception& e) {
        host.HandlePumpException(e);
      }
    }
    // The log module is closed by now; the last line reaches the console only.
    host.WriteLogLine("VISTCON succesfully done.", claiMessage, host.NowTime());
    SetCoreWindow(0);
    core.reset();
  } catch (...) {
    SetCoreWindow(0);
    SetPlatformErrorHook({});
    SetPlatformLogger({});
    throw;
  }
  SetPlatformErrorHook({});
  SetPlatformLogger({});
}

}  // namespace

int RunVistcon(const std::vector<std::string>& params, TVistconEnv env) {
  TVistconMain host(std::move(env));
  const auto print = [&host](const std::string& line) {
    if (host.Env().output) {
      host.Env().output(line);
    } else {
      std::fputs((line + "\n").c_str(), stdout);
      std::fflush(stdout);
    }
  };
  bool exists = false;
  std::unique_ptr<TNamedMutex> instance = TNamedMutex::Create(kVistconInstanceMutex, exists);
  if (exists) {
    print(kVistconAlreadyRunning);
    return 1;
  }
  std::error_code error;
  const bool handOver =
      ShouldHandOver(params, IsGuardianRunning(),
                     std::filesystem::exists(JoinPath(host.Env().programDir, kConsoleGuardianProgram), error));
  if (!handOver) RunServer(params, host);
  // The guardian tests the instance lock itself: it must be gone before it starts.
  instance.reset();
  if (handOver) {
    try {
      StartConsoleGuardian(host.Env().programDir);
    } catch (const std::exception& e) {
      print(e.what());
      return 1;
    }
  }
  return 0;
}

}  // namespace vistrel

/*
 * Builds the server core's modules, applies the configuration to them and takes them down again in
 * a fixed order. The constructor makes the hidden window and the console service; Start adds the
 * log, alarms, sources, dispatchers and timers, then RestartServers configures the services.
 * Modules report through callbacks set in Start, which pass events on to the log, the listeners or
 * a background queue. Work for the main thread arrives as window messages in WndProc. lock_ guards
 * module pointers and flags, listLock_ the console service and relay link. CloseOnce runs the two
 * stages of the end, Shutdown and then StopServices.
 */
#include "core/server/VcamInit.h"

#include <algorithm>
#include <atomic>
#include <exception>
#include <filesystem>
#include <mutex>

#include "core/base/DateUtils.h"
#include "core/base/FileTools.h"
#include "core/base/IniFile.h"
#include "core/base/MachineInfo.h"
#include "core/base/MessageWait.h"
#include "core/base/ProcessTools.h"
#include "core/base/StringTools.h"
#include "core/capture/CommonCamera.h"
#include "core/capture/VideoDeviceManager.h"
#include "core/capture/VideoSourceKinds.h"
#include "core/platform/Errors.h"
#include "core/platform/Folders.h"
#include "core/platform/Process.h"
#include "core/server/ConnectionChecker.h"
#include "core/server/RemoteVideoSource.h"
#include "core/server/RwcServer.h"

namespace vistrel {

namespace {

// FatalRestart posts this message to the hidden window, and WndProc answers it, like the
// session-end message below, with CloseOnce.
constexpr uint32_t WM_CLOSE = 0x0010;
constexpr uint32_t WM_QUERYENDSESSION = 0x0011;
constexpr uint32_t ES_CONTINUOUS = 0x80000000u;

// Null before a core is constructed and after it is destroyed, so callers of VcamInit have to test
// the result. Atomic because it is read without any lock.
std::atomic<Tdm_vcam_init*> g_core{nullptr};

using Guard = std::lock_guard<TCriticalSection>;

std::string ErrorText(const std::exception& e) { return e.what(); }

}  // namespace

// Callback entries and timer handlers log what escapes them (kind 1).
void Tdm_vcam_init::Guarded(const char* name, const std::function<void()>& fn) {
  try {
    fn();
  } catch (const std::exception& e) {
    LogMsg(std::string(name) + ": " + ErrorText(e), claiWarning);
  }
}

namespace {}  // namespace

const TQvLangTable& vcam_dm_vcam_init_lgd() {
  // The table is built once, at the first call, and C++ makes that initialisation thread-safe. The
  // row numbers run from 1 to 30 without gaps, and the two numbers passed before the rows are the
  // first and the last of them.
  static const TQvLangTable table(
      "vcam_dm_vcam_init_lgd", 1, 30,
      {
          {1, "dm_vcam_init.lgs_testftpsetup", "Test FTP nastavení", "Test FTP Setup"},
          {2, "dm_vcam_init.lgs_startoldrecordcleaning", "Začíná mazání starých záznamů",
           "Old record cleaning was started"},
          {3, "dm_vcam_init.lgs_doneoldrecordcleaning", "Mazání starých záznamů úspěšně dokončeno",
           "Old record cleaning successfully finished"},
          {4, "dm_vcam_init.lgs_smtpsetuptest", "test nastavení SMTP", "Test of SMTP Setup"},
          {5, "dm_vcam_init.lgs_smtpsetupok", "Nastavení SMTP je v pořádku", "SMTP Setup is OK"},
          {6, "dm_vcam_init.lgs_smtpsetuperr", "V SMTP nastavení je chyba", "Error in SMTP Setup"},
          {7, "dm_vcam_init.lgs_testftpsetuperr", "V FTP nastavení je chyba", "Error in FTP Setup"},
          {8, "dm_vcam_init.lgs_motiondetected", "Detekce pohybu", "Motion detection"},
          {9, "dm_vcam_init.lgs_sentframe", "Odeslán obrázek", "Picture was sent"},
          {10, "dm_vcam_init.lgs_to", "na", "to"},
          {11, "dm_vcam_init.lgs_rlyclientstartedonport", "Klient spuštěn na portu", "Client started on port"},
          {12, "dm_vcam_init.lgs_rlyclientconnectingto", "připojuji se k", "Connecting to"},
          {13, "dm_vcam_init.lgs_notpossiblesetthread", "Nelze nastavit vlastnosti threadu",
           "Thread Setup is not possible"},
          {14, "dm_vcam_init.lgs_repairingrecords", "Opravuje se záznam", "Record repairing"},
          {15, "dm_vcam_init.lgs_recordrepaired", "Opraven záznam", "Record repaired"},
          {16, "dm_vcam_init.lgs_recordrenameerror", "Chyba při přejmenování záznamu", "Record Renaming Error"},
          {17, "dm_vcam_init.lgs_notpossibletofinishrecordrepair", "Nelze dokončit opravu",
           "Completion of Record Repair is not possible"},
          {18, "dm_vcam_init.lgs_invalidloginfrom", "Chyba přihlášení", "Invalid login from"},
          {19, "dm_vcam_init.lgs_serverdisabled", "Běh serveru ukončen", "Server disabled"},
          {20, "dm_vcam_init.lgs_rwcconnectionerror", "Chyba RWC připojení", "RWC connection error"},
          {21, "dm_vcam_init.lgs_serverstartedonport", "Server spuštěn na portu", "Server started on port"},
          {22, "dm_vcam_init.lgs_rwcthreadterminated", "Běh RWC vlákna byl přerušen", "RWC thread terminated"},
          {23, "dm_vcam_init.lgs_computerpowerdisconnected", "Počítač odpojen od napájení ze sítě",
           "Computer power disconnected"},
          {24, "dm_vcam_init.lgs_lowbattery", "Nízký stav baterie", "Low battery"},
          {25, "dm_vcam_init.lgs_criticalbatterystate", "Kritický stav baterie! Snímání obrazu kamer bylo zastaveno",
           "Critical battery state! Taking camera pictures was stopped"},
          {26, "dm_vcam_init.lgs_computerpowerconnected", "Počítač připojen k napájení ze sítě",
           "Computer power connected"},
          {27, "dm_vcam_init.lgs_vistrelfatalerrorrestarting", "Vistrel se restartuje po neočekávané chybě",
           "Vistrel is restarting after fatal error attack"},
          {28, "dm_vcam_init.lgs_connectedto", "Připojeno k", "Connected to"},
          {29, "dm_vcam_init.lgs_disconnectedfrom", "Odpojeno od", "Disconnected from"},
          {30, "dm_vcam_init.lgs_alarmframesequence", "Pohybový alarm", "Motion alarm"},
      });
  return table;
}

// ---- The remote-console service's view of the core ---------------------------------------

// A checker's test as message 1047 runs it.
class TCheckerRun : public TCoreConnectionCheck {
 public:
  explicit TCheckerRun(TConnectionChecker& checker) : checker_(checker) {}
  // Runs inside WndProc while the connection thread waits in SendMessage. That wait is what keeps
  // the referenced checker, a local of CheckConnection, alive during the test.
  void Execute() override { Success = checker_.Check(ErrorText, ErrorFlag); }

 private:
  TConnectionChecker& checker_;
};

// The service's host and video operations over the core. Runs on the connection
// threads: what must run on the main thread goes to the hidden window.
class TVcamRwcHost : public IRwcServerHost, public IRwcVideoOps {
 public:
  // One object serves both interfaces, which is why Video returns the object itself. It keeps only
  // a reference to the core, so the core has to end the connection threads before it goes away;
  // its destructor does that by deactivating the service.
  explicit TVcamRwcHost(Tdm_vcam_init& core) : core_(core) {}

  IRwcVideoOps& Video() override { return *this; }
  bool IsTerminating() override { return core_.IsTerminating(); }
  void LogMsg(const std::string& text, TCameraLogAdvancedInfo kind) override { core_.LogMsg(text, kind); }
  void LogText(const std::string& text, TCameraLogAdvancedInfo) override {
    // Goes straight to the text log and ignores the kind, unlike LogMsg, which adds a timed entry
    // through the core.
    if (Tdm_vcam_log* log = core_.LogModule()) log->AddLogText(text, true);
  }
  std::string Text(int number) override { return core_.GetText(number); }
  std::string GetStorageDir() override {
    TVRavUvefig* config = core_.Config();
    return config ? config->GetStorageDir() : std::string();
  }
  TDateTime Now() override { return core_.NowTime(); }
  void CloseEventFiles() override {
    if (Tdm_vcam_log* log = core_.LogModule()) log->VrmServer().CloseEventFiles();
  }
  void CloseRecordFiles() override {
    if (Tdm_vcam_log* log = core_.LogModule()) log->CloseRecordFiles();
  }
  bool QueueLogQuery(const TEventCond& cond, TBaseCommunicationProtocol* protocol,
                     TRwcLogQueryCompletion completion) override {
    Tdm_vcam_log* log = core_.LogModule();
    // Without a log module the result is false and the completion is neither moved nor called, so
    // the caller has to answer the query itself.
    return log && QueueRwcLogQuery(log->VrmServer(), cond, protocol, std::move(completion));
  }

  void GetCameraList(TVdsPacketCameraList& list) override { Sources().FillCameraList(list); }
  bool CameraFrameByUniix(int32_t uix, TStream& jpeg, TCameraFrameInfo& info) override {
    return Sources().CameraFrameByUniix(uix, jpeg, info);
  }
  TFrameBuffer CameraFrameBufferByUniix(int32_t uix, TCameraFrameInfo& info) override {
    return Sources().CameraFrameBufferByUniix(uix, info);
  }
  bool CameraThumbByUniix(int32_t uix, TStream& thumbnail, TCameraFrameInfo& info) override {
    return Sources().CameraThumbByUniix(uix, thumbnail, info);
  }
  void CameraAction(int32_t uix, int32_t action) override { Sources().CameraActionByUix(uix, action); }
  std::vector<std::string> ListCaptureDevices() override {
    std::vector<std::string> names;
    // The address of a local vector travels in the message. This works only because SendMessage
    // returns after WndProc has filled it; a posted message would write to a vector that is gone.
    // Without a window the list stays empty.
    if (HWND window = core_.Handle()) SendMessage(window, WM_VCAM_LISTDEVICES, reinterpret_cast<uintptr_t>(&names));
    return names;
  }
  // 296. The local-device test runs on the main thread, where the device manager's
  // conversions run (message 1047); the others run here and pump this thread's
  // messages, where the events of the sockets and clients they create arrive.
  bool CheckConnection(const TVdsCheckConnectionPacket& description, std::string& errorText) override {
    TConnectionChecker checker;
    checker.SetDescription(description);
    if (description.Kind != ckLocalDevice) {
      bool errorFlag = false;
      return checker.Check(errorText, errorFlag);
    }
    TCheckerRun check(checker);
    bool ok = false;
    if (HWND window = core_.Handle()) {
      // WndProc writes the verdict through the second pointer, and the error text comes back
      // inside check. Without a window nothing runs, and the caller gets false with whatever text
      // check holds from its construction.
      SendMessage(window, WM_VCAM_CHECKCONNECTION, reinterpret_cast<uintptr_t>(&check),
                  reinterpret_cast<intptr_t>(&ok));
    }
    errorText = check.ErrorText;
    return ok;
  }
  // The sources take plain credentials; the console sent them scrambled.
  void AddSourceFromDescription(const TVdsCheckConnectionPacket& description) override {
    if (HWND window = core_.Handle()) {
      // The plain copy must outlive the message, since WndProc reads it through the raw pointer.
      // It is freed when this block ends, after SendMessage has returned.
      const std::unique_ptr<TVdsCheckConnectionPacket> plain = description.PlainCopy();
      SendMessage(window, WM_VCAM_ADDSOURCE, reinterpret_cast<uintptr_t>(plain.get()));
    }
  }
  void CameraInfoByUniix(int32_t uix, TCameraStatusBytes& record) override {
    TCameraStatusRec status;
    Sources().CameraInfoByUniix(uix, status);
    record = status.ToBytes();
  }
  void CameraUpdateByUniix(int32_t uix, const TCameraSettingsBytes& settings) override {
    TCameraSettingsRec record = TCameraSettingsRec::Read(settings.data());
    Sources().CameraUpdateByUniix(uix, record);
  }
  void GetThumbnails(TThumbList& list) override { Sources().FillThumbList(list); }

 private:
  // Gives the video operations a manager they can use without a test of their own. Before Start
  // has created it, the exception ends the request on the connection thread.
  TVideoSourceManager& Sources() {
    TVideoSourceManager* sources = core_.SourceManager();
    if (!sources) throw Exception("The server core is not started");
    return *sources;
  }
  Tdm_vcam_init& core_;
};

Tdm_vcam_init* VcamInit() { return g_core.load(); }

// ---- Creation and destruction ----------------------------------------------------------

Tdm_vcam_init::Tdm_vcam_init(TVcamInitEnv env) : env_(std::move(env)), clock_(env_.clock ? *env_.clock : RealClock()) {
  // env_ is already filled here, and clock_ was initialised from env_ because the parameter had
  // been moved from. For that to work env_ has to be declared before clock_ in the class.
  vdsFileName_ = env_.vdsFileName.empty() ? JoinPath(HomeDir(), "vistrel.vds") : env_.vdsFileName;
  // A link handle of 0 is replaced by the process id. The same value names the receiver created in
  // Start and is reported to the guardian in each status record, so the guardian knows where to
  // send its requests.
  linkHandle_ = env_.linkHandle ? env_.linkHandle : static_cast<uint32_t>(CurrentProcessId());
  langResource_ = std::make_unique<Tdm_vts_langresource>();
  DynSetThreadExecutionState(ES_CONTINUOUS);
  // Messages can be handled from here on, long before Start has made the other modules. The
  // handlers therefore get them through accessors that may return null and test the result.
  window_ = std::make_unique<MessageTarget>([this](TMessage& m) { return WndProc(m); });
  httpServer_ = std::make_unique<Tdm_qv_httpserver>();
  httpServer_->SetLog([this](const std::string& text, TCameraLogAdvancedInfo kind) { LogMsg(text, kind); });
  // The core is the first entry in its own listener list. WMBroadcast walks the list from the
  // front, so the services already run with the new configuration when later listeners hear of a
  // change.
  AddBroadcastListener([](void*, Tdm_vcam_init& core, int32_t code) { core.OnBroadcast(code); }, this);
  lg_ = std::make_unique<TQvPasFileLangDriver>("lg_dm_vcam_init");
  lg_->SetUnitOwner("vcam_dm_vcam_init");
  lg_->SetFormOwner("dm_vcam_init");
  lg_->SetDirectInit(false);
  InstallLangTable(*lg_, vcam_dm_vcam_init_lgd());
  // The host has to exist before the service, which takes a reference to it.
  rwcHost_ = std::make_unique<TVcamRwcHost>(*this);
  rwc_ = std::make_shared<TRwcServer>(*rwcHost_, env_.rwcLimits);
  // Published last, so that other threads which get the pointer from VcamInit find the members
  // above in place.
  g_core.store(this);
}

Tdm_vcam_init::~Tdm_vcam_init() {
  // The services stop first, while every module still exists. A destructor must not let an
  // exception out, so a failure is written to the text log and the release goes on.
  try {
    StopServices();
  } catch (const std::exception& e) {
    WriteTextLog("Tdm_vcam_init.Destroy: " + ErrorText(e));
  }
  // The receiver delivers to the hidden window's handle, so it goes before the window.
  linkReceiver_.reset();
  {
    std::lock_guard<TCriticalSection> guard(listLock_);
    // The relay link was given plain pointers to the first timer module and the configuration, so
    // it is released before both.
    rly_.reset();
  }
  timer1_.reset();
  timer2_.reset();
  // No timer can start the service any more; its connection threads end here.
  {
    std::shared_ptr<TRwcServer> rwc;
    {
      Guard guard(listLock_);
      // The pointer is taken out under the lock, but Deactivate runs outside it. A connection
      // thread that calls RwcServer meanwhile needs listLock_ to finish, and waiting for that
      // thread with the lock held would block both.
      rwc = std::move(rwc_);
    }
    if (rwc) rwc->Deactivate();
  }
  // By now no connection thread is left that could send a message to this window.
  window_.reset();
  {
    Guard guard(lock_);
    broadcastListeners_.clear();
    logInfoListeners_.clear();
  }
  langResource_.reset();
  httpServer_.reset();
  // Dispatchers are stopped before they are let go (their workers may outlive them).
  for (auto* d : {&coreBgd_, &coreRepBgd_}) {
    if (*d) (*d)->Shutdown();
    d->reset();
  }
  // The rest goes in the reverse of the order in which Start built it: the sources hold a plain
  // pointer to the log sink, the sink refers to the log, and the log was set up with the
  // configuration.
  sources_.reset();
  alarms_.reset();
  logSink_.reset();
  log_.reset();
  config_.reset();
  Tdm_vcam_init* self = this;
  // Clears the global pointer only if it still names this object; a core constructed later keeps
  // its own entry.
  g_core.compare_exchange_strong(self, nullptr);
}

// ---- Start and configuration -----------------------------------------------------------

void Tdm_vcam_init::Start(TVtsSourceChangedEvent sourceChanged, TVtsCameraChangedEvent cameraChanged,
                          TVtsCameraRemovedEvent cameraRemoved, TVtsLongOperationEvent longOperationStarted,
                          TVtsLongOperationEvent longOperationEnded) {
  {
    // Held while all modules are built. LogMsg is called below and takes the same lock again
    // through LogModule, so TCriticalSection has to be re-entrant. Each module is made only if its
    // pointer is still null: a second Start exchanges the callbacks and applies the configuration
    // again, but rebuilds nothing.
    Guard guard(lock_);
    longOperationStarted_ = std::move(longOperationStarted);
    longOperationEnded_ = std::move(longOperationEnded);
    sourceChanged_ = std::move(sourceChanged);
    cameraChanged_ = std::move(cameraChanged);
    cameraRemoved_ = std::move(cameraRemoved);

    // A damaged setting is used as its default, and said so once the log is there.
    std::vector<std::string> damagedSettings;
    if (!config_) {
      config_ = std::make_unique<TVRavUvefig>([this](TVRavUvefig&) { OnConfigChanged(); }, env_.iniFileName);
      // Collected only when the configuration is created, so a second Start does not report the
      // same settings again.
      damagedSettings = config_->DamagedValues();
    }
    // What a killed run of this home left open is taken over before anything of this
    // run is written: its event files are closed now, before this run's event server
    // opens files of its own; its record files are repaired in the background.
    std::vector<std::string> takeOverLines;
    std::vector<std::string> leftRecords;
    int staleSockets = 0;
    if (!log_) {
      // Killed instances left their message sockets in the run folder. They go with the
      // rest of the take-over, so that a closed left file means its run is fully cleared.
      staleSockets = RemoveStaleCopyDataSockets();
      const std::vector<std::string> folders = {config_->GetStorageDir(), config_->GetBackupDir()};
      // A failure in the take-over becomes a log line and does not stop the start. The paths found
      // up to then are still handed to the repair queue.
      try {
        takeOverLines = CloseLeftEventFiles(folders);
        leftRecords = LeftRecordFiles(folders);
      } catch (const std::exception& e) {
        takeOverLines.push_back("Files left open by an earlier run: " + ErrorText(e));
      }
    }
    if (!log_) {
      TVcamLogEnv logEnv = env_.logEnv;
      // The replacement time source of the environment is passed on unless the log's own
      // environment already brings one. The dispatchers' environment below follows the same rule.
      if (!logEnv.now && env_.now) logEnv.now = env_.now;
      log_ = std::make_unique<Tdm_vcam_log>(std::move(logEnv));
      // Log output leaves the module on two ways: finished text lines go to OnLogLine and from
      // there to the status callback, while entry objects go to OnLogInfo and the registered
      // listeners.
      log_->Setup(*config_, [this](TCommonCamera*, const std::string& text, TCameraLogAdvancedInfo kind) {
        OnLogLine(text, kind);
      });
      log_->SetOnLogInfo([this](void*, Tdm_vcam_log&, TBaseLogInfo& entry) { OnLogInfo(entry); }, this);
      logSink_ = std::make_unique<TVideoSourceLogSinkOf<Tdm_vcam_log>>(*log_);
    }
    // These lines had to wait until now, because LogMsg silently drops its text as long as log_ is
    // null.
    for (const std::string& line : takeOverLines) LogMsg(line, claiMessage);
    if (staleSockets > 0) {
      LogMsg("Removed " + std::to_string(staleSockets) + " message sockets of ended instances", claiDebug);
    }
    for (const std::string& line : damagedSettings) LogMsg(line, claiWarning);
    if (!alarms_) {
      alarms_ = std::make_unique<TAlarmManager>(env_.powerSupply);
      // What the alarm manager reports is split up here: a power alarm stops the sources, camera
      // entries go to the log, and motions and frame sequences are queued as mails or broadcasts.
      // The queueing handlers are wrapped in Guarded, so a failed mail does not disturb the
      // manager.
      alarms_->SetHandlers(
          [this](TAlarmManager&) { OnAlarmPower(); },
          [this](const TBaseLogInfo& entry, int32_t) { OnCameraInfo(entry); },
          [this](const std::string& text, TCameraLogAdvancedInfo kind, TDateTime) { LogMsg(text, kind); });
      alarms_->SetOnMotionInfo([this](TAlarmManager&, const TMotionLogInfo& entry) {
        Guarded("OnMotionMail", [&] { OnMotionMail(entry); });
      });
      alarms_->SetOnAlarm([this](TAlarmManager&, const TAlarmLogInfoFrameSequence& sequence) {
        Guarded("OnAlarmBroadcast", [&] { OnAlarmBroadcast(sequence); });
      });
      alarms_->SetOnFrameSequence([this](TAlarmManager&, const TAlarmLogInfoFrameSequence& sequence) {
        Guarded("OnSequenceMail", [&] { OnSequenceMail(sequence); });
      });
    }
    if (!sources_) {
      // The remote kinds live in this layer: they join the capture kinds here.
      if (env_.kinds == nullptr) EnsureRemoteVideoSourceKinds();
      sources_ = std::make_unique<TVideoSourceManager>(env_.kinds);
      // The sink is passed as a plain pointer. It has to exist before the sources and outlive
      // them, which the order here and in the destructor ensures.
      sources_->SetLogSink(logSink_.get());
      sources_->SetOnSourceEvent(
          [this](TVideoSourceManager&, TVideoSource* s, int32_t code) { OnSourceEvent(s, code); });
      sources_->SetOnCameraRegistration([this](TVideoSourceManager&, TVideoSource* s, int32_t event, int32_t uix) {
        OnSourceChanged(s, event, uix);
      });
      sources_->SetOnCameraRemoved([this](TVideoSourceManager&, TVideoSource* s, TCommonCamera* c) {
        Guarded("OnCameraRemoved", [this, s, c] { CallOutsideLock(lock_, cameraRemoved_, s, c); });
      });
      sources_->SetOnLogMessage([this](TVideoSource* s, TCommonCamera* c, TCameraLogAdvancedInfo k,
                                       const std::string& t) { OnSourceLog(s, c, k, t); });
      sources_->SetOnNewCameraUix(
          [this](TVideoSource* s, TCommonCamera* c) { return static_cast<int32_t>(DoVdsNewCameraUix(s, c)); });
      // Saves only the flag of the source that asks, while Shutdown saves those of all sources
      // with a null argument. Both write the source file as a whole.
      sources_->SetOnSaveState(
          [this](TVideoSource* s, intptr_t) { Guarded("OnSaveSourceState", [this, s] { SaveSourceStates(s); }); });
      sources_->SetOnFatalError([this](TVideoSource* s) { Guarded("OnSourceFatal", [this, s] { OnSourceFatal(s); }); });
    }
    TCameraLogCallback dispatcherLog = [this](TCommonCamera* camera, const std::string& text,
                                              TCameraLogAdvancedInfo kind) { OnTimerLog(camera, text, kind); };
    TMainBgdEnv bgdEnv = env_.bgdEnv;
    if (!bgdEnv.now && env_.now) bgdEnv.now = env_.now;
    // The two dispatchers take different work: this one the mails and alarm broadcasts, the second
    // one the cleaning and the repair of left records. A long repair therefore does not sit in
    // front of an alarm mail in the same queue.
    if (!coreBgd_) {
      coreBgd_ = std::make_shared<TMainBgdDispatcher>(kCoreBgdName, this, dispatcherLog, this, clock_,
                                                      env_.stopTimeoutMs, bgdEnv);
    }
    if (!coreRepBgd_) {
      coreRepBgd_ = std::make_shared<TMainBgdDispatcher>(kCoreRepBgdName, this, dispatcherLog, this, clock_,
                                                         env_.stopTimeoutMs, bgdEnv);
    }
    // Recording does not wait for them.
    QueueRecordTakeOver(*coreRepBgd_, std::move(leftRecords));
    TCameraLogCallback timerLog = [this](TCommonCamera* camera, const std::string& text, TCameraLogAdvancedInfo kind) {
      OnTimerLog(camera, text, kind);
    };
    if (!timer1_) {
      timer1_ = std::make_unique<Tdm_threadtimer>(clock_, env_.timerPassMs, env_.stopTimeoutMs);
      timer1_->SetOnMessage(1000, timerLog, this);
      // The timer's handler only queues the cleaning; the work itself is left to the second
      // dispatcher and does not hold up the other timers of this module.
      timer1_->AddTimer(
          kVcamCleaningIntervalMs, 0, kVcamTimerCleaning,
          [this](void*, int64_t, int64_t) { Guarded("OnCleaningTimer", [this] { OnCleaningTimer(); }); }, nullptr,
          this);
      timer1_->AddTimer(
          kVcamSourceCheckIntervalMs, 0, kVcamTimerSourceCheck,
          [this](void*, int64_t, int64_t) { Guarded("OnSourceCheckTimer", [this] { OnSourceCheckTimer(); }); }, nullptr,
          this);
    }
    if (!timer2_) {
      timer2_ = std::make_unique<Tdm_threadtimer>(clock_, env_.timerPassMs, env_.stopTimeoutMs);
      timer2_->SetOnMessage(20000, timerLog, this);
    }

    // "/wg" "/<guardian handle>": started and watched by a guardian.
    if (env_.params.size() > 1 && LowerCaseAscii(env_.params[0]) == "/wg") {
      // The handle follows a leading character that is cut off: "/1234" gives "1234" and so handle
      // 1234. Text that is no integer, a negative value or one beyond 32 bits ends as 0, which
      // means that there is no guardian.
      const std::string text = env_.params[1].empty() ? std::string() : env_.params[1].substr(1);
      int64_t handle = IsIntegerStr(text) ? StrToInt64Def0(text) : 0;
      if (handle < 0 || handle > UINT32_MAX) handle = 0;
      // The flag lets this block run once, so a second Start adds neither a second link nor a
      // second timer.
      if (handle != 0 && !startedFromGuardian_) {
        guardianWindow_ = static_cast<uint32_t>(handle);
        guardianLink_ = std::make_unique<TCopyDataLink>(guardianWindow_);
        guardianLink_->Connect(env_.guardianSendTimeoutMs);
        timer2_->AddTimer(
            kVcamGuardianIntervalMs, 0, kVcamTimerGuardian,
            [this](void*, int64_t, int64_t) { Guarded("OnGuardianTimer", [this] { OnGuardianTimer(); }); }, nullptr,
            this);
        LogMsg("Vistrel spuštěn z guardianu s WID " + std::to_string(handle), claiMessage);
        startedFromGuardian_ = true;
        try {
          // Requests from the guardian reach the hidden window through this receiver and are
          // decoded in WMCopyData. If it cannot be created the server runs on and still sends its
          // own messages.
          linkReceiver_ = std::make_unique<TCopyDataReceiver>(linkHandle_, window_->Handle());
        } catch (const std::exception& e) {
          LogMsg("WDG link: " + ErrorText(e), claiWarning);
        }
      }
    }
    processId_ = CurrentProcessId();
    processHandle_ = kVcamCurrentProcessHandle;
    LogMsg("Vistrel PID: " + std::to_string(processId_), claiMessage);
  }
  // Called after lock_ is released: it disconnects clients and waits for the relay exchange, and
  // threads that log or read a module pointer meanwhile need that lock.
  RestartServers();
  InitProcessMemoryInfo();
}

// Applies the present configuration to the services, at the end of Start and after each
// configuration broadcast. Console connections are closed first, so that none of them runs on
// across the change of login, port and files.
void Tdm_vcam_init::RestartServers() {
  CloseRwcConnections();
  TVRavUvefig* config = Config();
  if (!config) return;
  const bool rwcEnabled = config->ReadBool("RK_VTS_CEB", false);
  // Set before the first GetText below, so that the line about the stopped service already appears
  // in the new language.
  LangManager().SetLanguage(static_cast<TQvLangType>(config->GetLanguage()));
  // DeactivateRwcServer tells whether the service was active, so the line is logged only when
  // something really stopped. With the service enabled the call is skipped altogether.
  if (!rwcEnabled && DeactivateRwcServer()) LogRwc(GetText(VCAMTXT_SERVERDISABLED), claiMessage);
  // The embedded HTTP server has no switch in this system: it stays stopped.
  if (httpServer_->IsActive()) httpServer_->Stop();
  // The relay path checks the console login too, whether or not the service is on.
  {
    const std::string login = config->ReadScrambled("RK_VTS_CLO");
    const std::string password = config->ReadScrambled("RK_VTS_CPD");
    // Both values are read before the lock is taken and then stored together. A reader that copies
    // them under the same lock cannot get a new login with an old password.
    Guard guard(lock_);
    rwcLogin_ = login;
    rwcPassword_ = password;
  }
  // Has to follow the store above, because SetupRwcServer takes login and password from the
  // members and not from the configuration.
  if (rwcEnabled) SetupRwcServer(config->ReadInteger("RK_VTS_RWCPORT", 5435));
  InitializeRlyClient();
  Tdm_vcam_log* log = LogModule();
  if (log) {
    // The password is set before the event files are closed, so the files opened afterwards use
    // the new one.
    log->VrmServer().SetEventFilePassword(config->ReadScrambled("RK_VTS_FSPS"));
    // New files are opened with the new settings.
    log->CloseRecordFiles();
    log->VrmServer().CloseEventFiles();
    log->OpenTextLog();
  }
  if (TVideoSourceManager* sources = SourceManager())
    sources->SetForcedRecording(config->ReadBool("RK_VTS_FRE", false));
}

void Tdm_vcam_init::OnConfigChanged() {
  HWND window = Handle();
  // Only posts, so the restart of the services runs later from the window's message handling and
  // not inside the configuration's own callback. Without a window the notice is dropped.
  if (window) PostMessage(window, WM_VCAM_BROADCAST, kVcamBroadcastConfigChanged);
}

void Tdm_vcam_init::OnBroadcast(int32_t code) {
  if (code != kVcamBroadcastConfigChanged) return;
  {
    Guard guard(lock_);
    // RestartServers pumps messages while the relay exchange waits, so another configuration
    // broadcast can arrive in the middle of it. The flag makes that nested call return instead of
    // restarting the services inside their own restart.
    if (inConfigChange_) return;
    inConfigChange_ = true;
  }
  try {
    if (Tdm_vcam_log* log = LogModule()) {
      if (TVRavUvefig* config = Config()) log->VrmServer().SetMinFreeSpace(config->GetMinFreeSpacePercent());
    }
    RestartServers();
  } catch (...) {
    // The flag must fall on this path too, or every later configuration change would be ignored.
    // The exception goes on to WMBroadcast, which logs it.
    Guard guard(lock_);
    inConfigChange_ = false;
    throw;
  }
  Guard guard(lock_);
  inConfigChange_ = false;
}

// ---- The end ------------------------------------------------------------------------------

void Tdm_vcam_init::Shutdown() {
  // Has to come before anything stops. The running flags are read from the live sources; after
  // StopAll they would be saved as not running, and the next start would schedule none of them.
  SaveSourceStates(nullptr);
  uint32_t guardian;
  bool suppress;
  {
    Guard guard(lock_);
    // From here on broadcasts, log listeners and the status callback fall silent, restart timers
    // start nothing and the console service is not scheduled again. The second flag is reset
    // because StopServices sets it when the end is complete.
    terminating_ = true;
    servicesStopped_ = false;
    guardian = guardianWindow_;
    suppress = suppressEndMessage_;
  }
  if (Tdm_vcam_log* log = LogModule()) {
    if (suppress) {
      log->AddLogText("Guardian fatal error shutdown - message suppressed", true);
    } else if (guardian != 0) {
      log->AddLogText("Started from guardian - message will send", true);
    }
  }
  DeactivateRwcServer();
  CloseRwcConnections();
  DoneRlyClient();
  // What the lock guards is read under it; the waits run outside it, so that a worker
  // that logs meanwhile is not held up.
  std::shared_ptr<TMainBgdDispatcher> bgd = CoreBgd();
  std::shared_ptr<TMainBgdDispatcher> repBgd = CoreRepBgd();
  // The dispatchers end while the sources, the log and the configuration still exist, since a
  // running request may use them.
  if (bgd) bgd->Shutdown();
  if (repBgd) repBgd->Shutdown();
  if (TVideoSourceManager* sources = SourceManager()) sources->StopAll();
  if (TAlarmManager* alarms = AlarmManager()) alarms->Stop();
  if (Tdm_threadtimer* t = TimerModule1()) t->Clear();
  if (Tdm_threadtimer* t = TimerModule2()) t->Clear();
  // The log module comes after the other workers, because their last messages are still written
  // through it.
  if (Tdm_vcam_log* log = LogModule()) {
    log->StopRecording();
    log->VrmServer().StartDestroy();
  }
  // Left out after FatalRestart: the guardian has already been told of a fatal error, and a normal
  // end would contradict it.
  if (!suppress) SendGuardianMessage(kWdgStateNormalEnd);
  // Handles what was posted to this thread during the steps above while the modules are still
  // there. Other threads skip it.
  if (MessageLoop::IsMainThread()) MessageLoop::Current().PumpMessages();
}

void Tdm_vcam_init::StopServices() {
  // The second stage of the end, run by CloseOnce and once more by the destructor. Each step
  // therefore has to bear a repeated call, and modules that Start never created are passed over.
  CloseRwcConnections();
  if (httpServer_ && httpServer_->IsActive()) httpServer_->Stop();
  std::shared_ptr<TMainBgdDispatcher> bgd = CoreBgd();
  std::shared_ptr<TMainBgdDispatcher> repBgd = CoreRepBgd();
  if (bgd) bgd->StopThread();
  if (repBgd) repBgd->StopThread();
  if (Tdm_threadtimer* t = TimerModule1()) t->Clear();
  if (Tdm_threadtimer* t = TimerModule2()) t->Clear();
  StopActiveSources(0);
  if (Tdm_vcam_log* log = LogModule()) {
    log->VrmServer().DisconnectClients();
    // Stops both of its workers (the query worker among them); a second call does nothing.
    log->VrmServer().StartDestroy();
    log->CloseRecordFiles();
    log->VrmServer().CloseEventFiles();
    // The text log is closed last, so that the steps before it can still leave their lines there.
    log->DisableTextLog();
  }
  {
    Guard guard(lock_);
    servicesStopped_ = true;
  }
  // The console host's loop waits for this flag without looking at it in slices.
  MessageLoop::WakeWaiters();
}

// The window's close and quit messages and the guardian's end request all lead here. The flag is
// tested and set under one lock, so the first caller does the work and a later one returns at
// once, without waiting for the end to finish.
void Tdm_vcam_init::CloseOnce() {
  {
    Guard guard(lock_);
    if (closeOnce_) return;
    closeOnce_ = true;
  }
  // Posted before the work starts. If the quit message comes back here while Shutdown pumps
  // messages, closeOnce_ is already set and the nested call does nothing.
  if (MessageLoop* main = MessageLoop::Main()) main->PostQuit(0);
  Shutdown();
  StopServices();
}

void Tdm_vcam_init::CountException() {
  bool restart = false;
  {
    Guard guard(lock_);
    // The limit itself is still tolerated; the next exception after it resets the count and asks
    // for a restart. Without a guardian only the count starts again, since nobody would start the
    // server anew.
    if (++exceptionCount_ > kVcamExceptionLimit) {
      exceptionCount_ = 0;
      restart = guardianWindow_ != 0;
    }
  }
  // Outside the lock, because FatalRestart sends a message that can wait for the guardian.
  if (restart) FatalRestart();
}

int32_t Tdm_vcam_init::ExceptionCount() {
  Guard guard(lock_);
  return exceptionCount_;
}

// ---- Guardian link ------------------------------------------------------------------------

void Tdm_vcam_init::SendGuardianMessage(int32_t code) {
  TCopyDataLink* link;
  TWdgStatusBytes bytes;
  {
    Guard guard(lock_);
    // The record is filled under the lock, but the sending below waits outside it. The plain
    // pointer stays valid because Start sets the link once and nothing replaces it before
    // destruction.
    link = guardianLink_.get();
    if (guardianWindow_ == 0 || link == nullptr) return;
    TWdgStatusRecord record;
    record.Window = linkHandle_;
    record.ProcessId = static_cast<int32_t>(processId_);
    record.ProcessHandle = processHandle_;
    record.Code = code;
    const uint64_t workingSet = env_.workingSet ? env_.workingSet() : GetProcessWorkingSet();
    // The record has only 32 bits for the size, so larger values are capped: 5368709120 bytes (5
    // GiB) are reported as 4294967295 and do not wrap round to 1 GiB.
    record.WorkingSet = workingSet > UINT32_MAX ? UINT32_MAX : static_cast<uint32_t>(workingSet);
    record.TimeStamp = DateTimeToMSecs(NowTime());
    bytes = EncodeWdgStatusRecord(record);
  }
  // A guardian that is gone is not an error: the server goes on. A run of failed
  // messages is logged once (the guardian will restart a server it does not hear), and
  // the first message that arrives again says so.
  int32_t result = 0;
  const bool sent =
      link->Send(static_cast<uint32_t>(code), bytes.data(), bytes.size(), result, env_.guardianSendTimeoutMs);
  bool report;
  {
    Guard guard(lock_);
    // True only when the state changes. The first failure finds guardianUnreached_ false and is
    // reported; further failures find it true and stay quiet; the next success finds it true and
    // is reported as well.
    report = sent == guardianUnreached_;
    guardianUnreached_ = !sent;
  }
  if (report && !sent) {
    LogMsg("WDG message " + std::to_string(code) + " not delivered: " + link->LastError(), claiWarning);
  } else if (report) {
    LogMsg("WDG messages are delivered again", claiMessage);
  }
}

void Tdm_vcam_init::OnGuardianTimer() {
  TVideoSourceManager* sources = SourceManager();
  // The alive message is held back as soon as this value reaches the limit, so the guardian hears
  // nothing more. Before the source manager exists the value counts as 0 and the message is sent.
  const int32_t errors = sources ? sources->MinActiveErrorCount() : 0;
  if (errors < kVcamGuardianErrorLimit) SendGuardianMessage(kWdgStateAlive);
}

void Tdm_vcam_init::FatalRestart() {
  // Sent before the flag below is set, and does nothing without a guardian. Nothing is closed
  // here: the end follows from the message posted at the bottom.
  SendGuardianMessage(kWdgStateFatalError);
  bool fromGuardian;
  {
    Guard guard(lock_);
    suppressEndMessage_ = true;
    fromGuardian = startedFromGuardian_;
  }
  // A server that no guardian started keeps running, because nobody would bring it up again after
  // the end.
  if (!fromGuardian) return;
  LogMsg(GetText(VCAMTXT_FATALERRORRESTARTING) + "...", claiWarning);
  // The end runs on the main thread, whatever thread failed; CloseOnce runs it once.
  HWND window = Handle();
  if (window) PostMessage(window, WM_CLOSE);
}

void Tdm_vcam_init::OnSourceFatal(TVideoSource*) { FatalRestart(); }

intptr_t Tdm_vcam_init::WMCopyData(TMessage& message) {
  // The result tells the sender whether its record was taken: 0 for missing or undecodable data, 1
  // otherwise, also for codes that trigger nothing here.
  auto* cds = reinterpret_cast<const TCopyDataStruct*>(message.lParam);
  if (cds == nullptr) return 0;
  TWdgStatusRecord record;
  // The link socket serves only processes of our own user; a record is taken only whole.
  if (!DecodeWdgStatusRecord(cds->lpData, cds->cbData, record)) {
    LogMsg(
        "WDG request refused: " + std::to_string(cds->cbData) + " bytes from process " + std::to_string(cds->senderPid),
        claiWarning);
    return 0;
  }
  LogMsg("WDG request: " + std::to_string(record.Code), claiDebug);
  if (record.Code == kWdgRequestEnd) {
    // The whole end runs inside this message, so the result 1 is returned only after the services
    // have stopped.
    CloseOnce();
  } else if (record.Code == kWdgRequestShowMain) {
    CallOutsideLock(lock_, restartCallback_);
  }
  return 1;
}

// ---- Hidden window -----------------------------------------------------------------------

intptr_t Tdm_vcam_init::WndProc(TMessage& message) {
  // Exceptions from any handler end here as a log line and a result of 0, so they do not travel
  // into the message loop.
  try {
    switch (message.msg) {
      case WM_COPYDATA:
        return WMCopyData(message);
      case WM_VCAM_BROADCAST:
        WMBroadcast(static_cast<int32_t>(message.wParam));
        return 0;
      case WM_VCAM_LISTDEVICES: {
        // In this message and the next two, wParam is the address of an object owned by the
        // sender. They have to be sent and never posted, as the object lives only until the sender
        // returns.
        auto* names = reinterpret_cast<std::vector<std::string>*>(message.wParam);
        if (names) {
          if (env_.listDevices) {
            *names = env_.listDevices();
          } else {
            TVideoDeviceManager devices;
            *names = devices.GetDeviceNames();
          }
        }
        return 0;
      }
      case WM_VCAM_CHECKCONNECTION: {
        auto* check = reinterpret_cast<TCoreConnectionCheck*>(message.wParam);
        auto* ok = reinterpret_cast<bool*>(message.lParam);
        if (check) {
          check->Execute();
          // Success alone is not enough: a check that reports success but leaves an error text or
          // sets the flag counts as failed.
          if (ok) *ok = check->Success && !check->ErrorFlag && check->ErrorText.empty();
          if (!check->ErrorText.empty()) LogMsg(check->ErrorText, claiConnectionWarning);
        }
        return 0;
      }
      case WM_VCAM_ADDSOURCE: {
        auto* description = reinterpret_cast<const TVdsCheckConnectionPacket*>(message.wParam);
        if (description) {
          TVideoSourcePtr source = CreateSourceFromDescription(*description);
          if (source) {
            // The source is already in the manager at this point. It is started before the save,
            // so the stored flag shows its state after the start and it can be started again next
            // time.
            source->Start();
            SaveSourceStates(source.get());
          }
        }
        return 0;
      }
      case WM_VCAM_STOPSOURCES:
        // Arrives from StopActiveSources when that was called on another thread, and runs the same
        // method again on this one.
        StopActiveSources(static_cast<int32_t>(message.wParam));
        return 0;
      case WM_CLOSE:
      case WM_QUERYENDSESSION:
      case WM_QUIT:
        CloseOnce();
        return 0;
      default:
        return 0;
    }
  } catch (const std::exception& e) {
    LogMsg(ErrorText(e), claiWarning);
  }
  return 0;
}

void Tdm_vcam_init::WMBroadcast(int32_t code) {
  for (size_t i = 0;; ++i) {
    TVtsBroadcastCallback callback;
    void* owner;
    {
      Guard guard(lock_);
      // The list is looked at afresh by index in each round, with the lock released during the
      // call. A listener may therefore add or remove entries, itself included, without leaving a
      // broken iterator behind, and a shutdown begun meanwhile ends the walk.
      if (terminating_ || i >= broadcastListeners_.size()) return;
      callback = broadcastListeners_[i].broadcast;
      owner = broadcastListeners_[i].owner;
    }
    try {
      callback(owner, *this, code);
    } catch (const std::exception& e) {
      LogMsg("Broadcast: " + ErrorText(e), claiWarning);
    }
  }
}

// ---- Listeners and callbacks -------------------------------------------------------------

bool Tdm_vcam_init::IsTerminating() {
  Guard guard(lock_);
  return terminating_;
}

bool Tdm_vcam_init::StartedFromGuardian() {
  Guard guard(lock_);
  return startedFromGuardian_;
}

bool Tdm_vcam_init::IsShutdownDone() {
  Guard guard(lock_);
  return servicesStopped_;
}

void Tdm_vcam_init::SetStatusCallback(TVtsStatusCallback callback) {
  Guard guard(lock_);
  statusCallback_ = std::move(callback);
}

void Tdm_vcam_init::SetRestartCallback(TVtsRestartCallback callback) {
  Guard guard(lock_);
  restartCallback_ = std::move(callback);
}

void Tdm_vcam_init::AddBroadcastListener(TVtsBroadcastCallback callback, void* owner) {
  if (!callback) return;
  Guard guard(lock_);
  // Both listener lists use the same record type: here the last callback stays empty, in the log
  // list the middle one. Empty callbacks are refused above, because calling one would throw on
  // each broadcast.
  broadcastListeners_.push_back({owner, std::move(callback), {}});
}

void Tdm_vcam_init::RemoveBroadcastListener(void* owner) {
  Guard guard(lock_);
  for (auto it = broadcastListeners_.begin(); it != broadcastListeners_.end(); ++it) {
    // Removes the first entry of this owner and stops, so an owner registered twice has to be
    // removed twice. WMBroadcast calls a copy made earlier, so a call already under way can still
    // reach the owner after this returns.
    if (it->owner == owner) {
      broadcastListeners_.erase(it);
      return;
    }
  }
}

void Tdm_vcam_init::AddLogInfoListener(TVrmLogInfoReceived callback, void* owner) {
  if (!callback) return;
  Guard guard(lock_);
  logInfoListeners_.push_back({owner, {}, std::move(callback)});
}

void Tdm_vcam_init::RemoveLogInfoListener(void* owner) {
  Guard guard(lock_);
  for (auto it = logInfoListeners_.begin(); it != logInfoListeners_.end(); ++it) {
    if (it->owner == owner) {
      logInfoListeners_.erase(it);
      return;
    }
  }
}

void Tdm_vcam_init::CancelRequests(const TBgdRequestCallback& completion) {
  std::shared_ptr<TMainBgdDispatcher> bgd;
  {
    Guard guard(lock_);
    // Shutdown ends the dispatcher with all its requests, so there is nothing to cancel one by one
    // any more.
    if (terminating_) return;
    bgd = coreBgd_;
  }
  // The copied shared pointer keeps the dispatcher alive although the lock is already released.
  if (bgd) bgd->CancelByCallback(completion);
}

void Tdm_vcam_init::LogMsg(const std::string& text, TCameraLogAdvancedInfo kind) {
  Tdm_vcam_log* log = LogModule();
  if (!log) return;
  try {
    log->AddLogMsg(text, "", NowTime(), kind);
  } catch (const std::exception& e) {
    // A failed log entry is not reported through LogMsg again, which could fail the same way
    // without end, but only written to the text log.
    WriteTextLog("LogMsg: " + ErrorText(e));
  }
}

void Tdm_vcam_init::WriteTextLog(const std::string& text) {
  Tdm_vcam_log* log = LogModule();
  if (!log) return;
  try {
    log->AddLogText(text, true);
  } catch (...) {
    // Nowhere left to report it.
  }
}

void Tdm_vcam_init::OnTimerLog(TCommonCamera* camera, const std::string& text, TCameraLogAdvancedInfo kind) {
  Tdm_vcam_log* log = LogModule();
  if (!log) return;
  try {
    // Same path as LogMsg, with the camera's name as the origin of the entry; a null camera is
    // logged as "SYS".
    log->AddLogMsg(text, CameraName(camera), NowTime(), kind);
  } catch (const std::exception& e) {
    WriteTextLog("LogMsg: " + ErrorText(e));
  }
}

void Tdm_vcam_init::OnSourceLog(TVideoSource*, TCommonCamera* camera, TCameraLogAdvancedInfo kind,
                                const std::string& text) {
  OnTimerLog(camera, text, kind);
}

void Tdm_vcam_init::OnCameraInfo(const TBaseLogInfo& entry) {
  Tdm_vcam_log* log = LogModule();
  if (!log) return;
  try {
    // The entry belongs to the caller and is const, so the file names are added to a copy.
    std::unique_ptr<TBaseLogInfo> copy = entry.Clone();
    if (auto* motion = dynamic_cast<TMotionLogInfo*>(copy.get())) NoteMotionRecord(*log, *motion);
    // Ownership passes to the log module with release. Until then the unique pointer frees the
    // copy if an exception is thrown.
    log->AddCameraInfo(copy.release(), true);
  } catch (const std::exception& e) {
    WriteTextLog("LogMsg: " + ErrorText(e));
  }
}

// The picture of a motion of a recording camera was just queued to the record files
// being written: the entry names them (each folder's own), so that the event log can
// open the record at that moment.
void Tdm_vcam_init::NoteMotionRecord(Tdm_vcam_log& log, TMotionLogInfo& motion) {
  // An entry that already names a picture in either folder is left as it came.
  if (!motion.GetPrimaryPictureRef().empty() || !motion.GetBackupPictureRef().empty()) return;
  TVideoSourceManager* sources = SourceManager();
  if (!sources) return;
  TCameraStatusRec camera;
  sources->CameraInfoByUniix(motion.GetCameraIndex(), camera);
  // Without a recording there is no file that holds this moment, so both references stay empty.
  if (!camera.Valid || !camera.Recording) return;
  // Only the last part of the path is kept: "/data/main/x.rec" becomes "x.rec". With no file open,
  // an empty path gives an empty reference.
  auto name = [](const std::string& path) { return std::filesystem::path(path).filename().string(); };
  motion.SetPrimaryPictureRef(name(log.GetRecordFileName()));
  motion.SetBackupPictureRef(name(log.GetSecondRecordFileName()));
}

void Tdm_vcam_init::OnLogLine(const std::string& text, TCameraLogAdvancedInfo kind) {
  TVtsStatusCallback callback;
  {
    Guard guard(lock_);
    if (terminating_) return;
    callback = statusCallback_;
  }
  if (!callback) return;
  try {
    callback(text, kind, NowTime());
  } catch (const std::exception& e) {
    // Must not use LogMsg: its line would come back through this method, call the failing callback
    // again and so go round in a circle.
    WriteTextLog("OnLogLine: " + ErrorText(e));
  }
}

void Tdm_vcam_init::OnLogInfo(TBaseLogInfo& entry) {
  for (size_t i = 0;; ++i) {
    TVrmLogInfoReceived callback;
    void* owner;
    {
      Guard guard(lock_);
      if (terminating_ || i >= logInfoListeners_.size()) return;
      callback = logInfoListeners_[i].logInfo;
      owner = logInfoListeners_[i].owner;
    }
    try {
      callback(owner, *this, entry);
    } catch (const std::exception& e) {
      // Text log only, as in OnLogLine, since this method is itself called from the log module.
      // The remaining listeners are still served.
      WriteTextLog("OnLogInfo: " + ErrorText(e));
    }
  }
}

void Tdm_vcam_init::OnAlarmPower() {
  try {
    StopActiveSources(0);
  } catch (const std::exception& e) {
    LogMsg(ErrorText(e), claiWarning);
  }
}

void Tdm_vcam_init::StopActiveSources(int32_t mode) {
  TVideoSourceManager* sources = SourceManager();
  if (!sources) return;
  // A source stops its drive on the main thread (its window timers live there); the
  // event workers and other threads hand the stop over.
  if (!MessageLoop::IsMainThread()) {
    // The caller goes on at once, so on other threads the sources may still be running when this
    // method returns.
    PostMessage(Handle(), WM_VCAM_STOPSOURCES, static_cast<uintptr_t>(mode));
    return;
  }
  for (int i = 0; i < sources->SourceCount(); ++i) {
    TVideoSourcePtr source = sources->GetSource(i);
    if (source && source->IsActive()) source->Stop(false, mode, kThreadStopTimeoutMs);
  }
}

void Tdm_vcam_init::OnSourceCheckTimer() {
  if (TVideoSourceManager* sources = SourceManager()) sources->PeriodicCheck();
}

void Tdm_vcam_init::OnSourceChanged(TVideoSource* source, int32_t event, int32_t uix) {
  try {
    // The host's callback runs without lock_, so it may call back into the core from another
    // thread's wait without a deadlock. What it throws is logged and does not reach the source.
    CallOutsideLock(lock_, cameraChanged_, source, event, static_cast<uint32_t>(uix));
  } catch (const std::exception& e) {
    LogMsg("OnSourceChanged: " + ErrorText(e), claiWarning);
  }
}

void Tdm_vcam_init::OnSourceEvent(TVideoSource* source, int32_t code) {
  try {
    CallOutsideLock(lock_, sourceChanged_, source, code);
  } catch (const std::exception& e) {
    LogMsg("OnSourceEvent: " + ErrorText(e), claiWarning);
  }
}

uint32_t Tdm_vcam_init::DoVdsNewCameraUix(TVideoSource*, TCommonCamera* camera) {
  // Cameras of origin kind 1 get their number from a counter in memory, and the configuration is
  // not touched. All others draw theirs from the configuration.
  if (camera && camera->GetOriginKind() == 1) {
    Guard guard(lock_);
    // Returns the value before the increase, so two calls that find N give N and N + 1. The lock
    // keeps two threads from getting the same number.
    return cameraUix_++;
  }
  TVRavUvefig* config = Config();
  // There is no fallback to the counter: without the configuration the camera gets no number and
  // the exception goes to the caller.
  if (!config) throw Exception("Not possible to alloc a new camera uix");
  return config->AllocCameraUix();
}

// ---- Sources -------------------------------------------------------------------------------

void Tdm_vcam_init::LoadVideoSourceFile(TMemoryStream& stream) {
  stream.SetPosition(0);
  std::error_code error;
  // A missing file leaves the stream as it was given, without an error. LoadCoreVideoSources
  // therefore also asks whether the file exists, to tell a missing file from an empty one, and it
  // sets the position back before reading.
  if (!std::filesystem::exists(vdsFileName_, error)) return;
  TFileStream file(vdsFileName_, fmOpenRead);
  stream.CopyFrom(file, 0);
}

void Tdm_vcam_init::SaveSourceStates(TVideoSource* source) {
  TVideoSourceManager* sources = SourceManager();
  TVRavUvefig* config = Config();
  if (!sources || !config) return;
  // Written whole to a temporary file and renamed over the old one; after a load
  // that stopped early the manager writes beside the file instead.
  sources->SaveToFile(vdsFileName_);
  const std::string section = TVRavUvefig::SectionName(TVRavUvefig::SK_VISTREL_VDMR);
  std::vector<std::pair<std::string, bool>> states;
  sources->ForEachSource([&](TVideoSource* s) {
    // A null argument takes all sources. The flags are gathered before the configuration is
    // locked, so its lock is never requested from inside the manager's walk. The number text
    // becomes the key that ScheduleSourceRestarts later looks up.
    if (!source || s == source) states.emplace_back(s->GetNumberText(), s->IsActive());
  });
  config->Lock();
  try {
    for (const auto& [number, active] : states) config->IniFile().WriteBool(section, number, active);
  } catch (...) {
    // The lock is taken by hand and not by a guard, so it has to be given back on the error path
    // too.
    config->Unlock();
    throw;
  }
  config->Unlock();
}

TVideoSourcePtr Tdm_vcam_init::CreateSourceFromDescription(std::unique_ptr<TVdsCheckConnectionPacket> description) {
  if (!description) return nullptr;
  return CreateSourceFromDescription(*description);
}

TVideoSourcePtr Tdm_vcam_init::CreateSourceFromDescription(const TVdsCheckConnectionPacket& description) {
  // Kinds 0 to 4 describe a source; for anything else, as for a core that is not started, the
  // result is null and nothing is added.
  if (description.Kind < 0 || description.Kind > 4) return nullptr;
  TVideoSourceManager* sources = SourceManager();
  if (!sources) return nullptr;
  TVideoSourcePtr source = env_.createSource ? env_.createSource(*sources, description)
                                             : CreateRemoteSourceOfDescription(*sources, description, clock_);
  // The source joins the manager but is not started; that is up to the caller, as the handler of
  // WM_VCAM_ADDSOURCE shows.
  if (source) sources->AddSource(source);
  return source;
}

// ---- Background requests --------------------------------------------------------------

void Tdm_vcam_init::OnCleaningTimer() {
  // Held during the queueing, so that the dispatcher and the configuration are tested and used in
  // the same state.
  Guard guard(lock_);
  if (coreRepBgd_ && config_) QueueCleaning(*coreRepBgd_, *config_);
}

void Tdm_vcam_init::OnMotionMail(const TMotionLogInfo& entry) {
  std::shared_ptr<TMainBgdDispatcher> bgd = CoreBgd();
  // Only queues the mail; sending it is the dispatcher's work, so a slow mail server does not hold
  // up the alarm manager. Before both modules exist the motion passes without a mail.
  if (TVRavUvefig* config = Config(); bgd && config) QueueMotionMail(*bgd, *config, entry);
}

void Tdm_vcam_init::OnSequenceMail(const TAlarmLogInfoFrameSequence& sequence) {
  std::shared_ptr<TMainBgdDispatcher> bgd = CoreBgd();
  if (TVRavUvefig* config = Config(); bgd && config) QueueSequenceMail(*bgd, *config, sequence);
}

void Tdm_vcam_init::OnAlarmBroadcast(const TAlarmLogInfoFrameSequence& sequence) {
  if (std::shared_ptr<TMainBgdDispatcher> bgd = CoreBgd()) QueueAlarmBroadcast(*bgd, sequence);
}

TVRavUvefig& Tdm_vcam_init::ConfigStore() {
  TVRavUvefig* config = Config();
  // For callers that need a reference: they get an exception where Config would hand out null.
  if (!config) throw Exception("The server core is not started");
  return *config;
}

void Tdm_vcam_init::CloseCurrentFiles() {
  if (Tdm_vcam_log* log = LogModule()) {
    log->CloseRecordFiles();
    log->VrmServer().CloseEventFiles();
  }
}

std::vector<std::string> Tdm_vcam_init::OpenRecordFileNames() {
  Tdm_vcam_log* log = LogModule();
  if (!log) return {};
  return {log->GetRecordFileName(), log->GetSecondRecordFileName()};
}

void Tdm_vcam_init::PostBroadcast(int32_t code) {
  if (HWND window = Handle()) PostMessage(window, WM_VCAM_BROADCAST, static_cast<uintptr_t>(code));
}

// ---- The remote-console service -------------------------------------------------------------

IRwcVideoOps* Tdm_vcam_init::RwcVideoOps() { return rwcHost_.get(); }

std::shared_ptr<TRwcServer> Tdm_vcam_init::RwcServer() {
  // Returns a shared copy. A caller in the middle of a call keeps the service alive even if the
  // destructor takes rwc_ away at that moment.
  Guard guard(listLock_);
  return rwc_;
}

void Tdm_vcam_init::CloseRwcConnections() {
  if (std::shared_ptr<TRwcServer> rwc = RwcServer()) rwc->DisconnectClients();
}

bool Tdm_vcam_init::DeactivateRwcServer() {
  std::shared_ptr<TRwcServer> rwc = RwcServer();
  if (!rwc) return false;
  // A start still pending from an earlier configuration must not bring it back.
  if (Tdm_threadtimer* t = TimerModule1()) t->RemoveTimer(kVcamTimerRwcActivation);
  // Read before the stop, since afterwards the answer would no longer tell RestartServers whether
  // a running service was ended.
  const bool was = rwc->Active();
  rwc->Deactivate();
  return was;
}

void Tdm_vcam_init::SetupRwcServer(int32_t port) {
  std::shared_ptr<TRwcServer> rwc = RwcServer();
  if (!rwc) return;
  std::string login, password;
  {
    Guard guard(lock_);
    login = rwcLogin_;
    password = rwcPassword_;
  }
  // Tested before the cast to 16 bits, which would silently turn 70000 into 4464. Such a value is
  // replaced by the default port and logged.
  if (port <= 0 || port > 65535) {
    LogRwc("Invalid port " + std::to_string(port) + ", using " + std::to_string(kRwcDefaultPort), claiWarning);
    port = kRwcDefaultPort;
  }
  if (!rwc->Setup(static_cast<uint16_t>(port), true, login, password)) return;
  // The service starts through a timer, not in this call. That is why DeactivateRwcServer removes
  // this timer first, and why nothing is scheduled once the end has begun.
  if (Tdm_threadtimer* t = TimerModule1(); t && !IsTerminating()) ScheduleRwcStart(*t, *rwc);
}

void Tdm_vcam_init::QueueRwcReplies(const uint8_t* bytes, int64_t size) {
  if (std::shared_ptr<TRwcServer> rwc = RwcServer()) rwc->QueueRwcReplies(bytes, size);
}

void Tdm_vcam_init::SendRlyTransport(int32_t type, std::unique_ptr<TVrmPacket> payload, int32_t kind) {
  std::lock_guard<TCriticalSection> guard(listLock_);
  // Without a relay link the payload is dropped and freed with the parameter.
  if (rly_) rly_->SendRlyTransport(type, std::move(payload), kind);
}

void Tdm_vcam_init::InitializeRlyClient() {
  TRlyCoreLink* link;
  {
    std::lock_guard<TCriticalSection> guard(listLock_);
    // The link is built once and kept; later configuration changes only initialise its client
    // again.
    if (!rly_) {
      TRlyCoreLinkEnv e;
      // Config takes lock_ while listLock_ is already held, which fixes the order of the two: code
      // that holds lock_ must not ask for listLock_, or two threads could wait for each other.
      e.config = Config();
      e.timer = TimerModule1();
      e.owner = this;
      e.listLock = &listLock_;
      e.text = [this](int32_t id) { return GetText(id); };
      e.logRly = [this](const std::string& text, TCameraLogAdvancedInfo kind) { LogRly(text, kind); };
      e.logRwc = [this](const std::string& text, TCameraLogAdvancedInfo kind) { LogRwc(text, kind); };
      // The relay asks for these values when it needs them. Copying all three under one lock gives
      // it a login and a password that belong together.
      e.state = [this] {
        Guard g(lock_);
        return TRlyCoreState{terminating_, rwcLogin_, rwcPassword_};
      };
      e.execVdsCommand = [this](int32_t type, TVrmPacket* payload) {
        TVdsCommandReply reply;
        // Commands from the relay run on the same video operations as those of the console
        // service. The reply's type is filled through the last argument; without video operations
        // the reply stays empty.
        if (IRwcVideoOps* video = RwcVideoOps()) reply.Packet = ExecVdsCommand(*video, type, payload, reply.Type);
        return reply;
      };
      e.defaultRelayHost = env_.defaultRelayHost;
      e.defaultRelayPort = env_.defaultRelayPort;
      e.clientStopTimeoutMs = env_.stopTimeoutMs;
      e.clock = &clock_;
      rly_ = std::make_unique<TRlyCoreLink>(std::move(e));
    }
    // The plain pointer is used after the lock is released, which holds because nothing but the
    // destructor takes the link away.
    link = rly_.get();
  }
  // Without the list lock: the free-account exchange waits, pumping messages.
  link->InitializeRlyClient();
}

void Tdm_vcam_init::DoneRlyClient() {
  std::lock_guard<TCriticalSection> guard(listLock_);
  if (rly_) rly_->DoneRlyClient();
}

bool Tdm_vcam_init::RlyClientConnected() {
  std::shared_ptr<TRlyClient> client;
  {
    std::lock_guard<TCriticalSection> guard(listLock_);
    // Only the pointer is copied under the lock; the client is asked outside it, so a slow answer
    // does not block the relay's other users.
    if (rly_) client = rly_->Client();
  }
  return client && client->IsConnected();
}

// ---- Accessors ----------------------------------------------------------------------------

HWND Tdm_vcam_init::Handle() const { return window_ ? window_->Handle() : 0; }

TVRavUvefig* Tdm_vcam_init::Config() {
  // In this and the next accessors the lock covers only the reading of the pointer. The object
  // stays valid afterwards because Start creates each module once and the destructor alone
  // releases it.
  Guard guard(lock_);
  return config_.get();
}

Tdm_vcam_log* Tdm_vcam_init::LogModule() {
  Guard guard(lock_);
  return log_.get();
}

TVideoSourceManager* Tdm_vcam_init::SourceManager() {
  Guard guard(lock_);
  return sources_.get();
}

TAlarmManager* Tdm_vcam_init::AlarmManager() {
  Guard guard(lock_);
  return alarms_.get();
}

Tdm_threadtimer* Tdm_vcam_init::TimerModule1() {
  Guard guard(lock_);
  return timer1_.get();
}

Tdm_threadtimer* Tdm_vcam_init::TimerModule2() {
  Guard guard(lock_);
  return timer2_.get();
}

std::shared_ptr<TMainBgdDispatcher> Tdm_vcam_init::CoreBgd() {
  // The dispatchers are handed out as shared pointers, so a caller can go on using one after the
  // core has let it go.
  Guard guard(lock_);
  return coreBgd_;
}

std::shared_ptr<TMainBgdDispatcher> Tdm_vcam_init::CoreRepBgd() {
  Guard guard(lock_);
  return coreRepBgd_;
}

std::string Tdm_vcam_init::GetText(int32_t id) { return lg_->GetStringByIndex(id); }

// A time source from the environment takes the place of the system clock for the entries and
// records stamped in this class.
TDateTime Tdm_vcam_init::NowTime() const { return env_.now ? env_.now() : Now(); }

std::string Tdm_vcam_init::CameraName(TCommonCamera* camera) { return camera ? camera->GetName() : "SYS"; }

}  // namespace vistrel

#pragma once
// The server core: one per running server, reached through VcamInit(). The main
// program and the console program create it on the main thread, call Start with the
// windows' callbacks and end it through CloseOnce (or Shutdown and StopServices).
// It owns and wires the configuration store, the log-and-record module, the alarm
// manager, the video-source manager, the dispatchers "COREBGD" and "COREREPBGD", two
// timer modules and the guardian link, routes every log line of its services into
// the log module and forwards source and log events to the windows.
//
// Its hidden window takes the work that must run on the main thread: 1041 (posted
// broadcasts: 1 cleaning finished, 2 configuration changed), 1046 (list the local
// capture devices), 1047 (run a connection check), 1049 (add a source from a
// description), WM_COPYDATA (guardian requests) and the close requests.
//
// Locks: the general lock guards flags, callbacks, counters and the service
// references; the list lock guards the remote-console connections and the relay
// client. The general lock is never held while a service is waited for or a callback
// runs.
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "core/base/BgdRequestsDispatcher.h"
#include "core/base/DateUtils.h"
#include "core/base/QvLang.h"
#include "core/base/QvLangTable.h"
#include "core/base/ThreadTimer.h"
#include "core/base/VRavUvefig.h"
#include "core/base/VtsLangResource.h"
#include "core/base/WdgStatusRecord.h"
#include "core/capture/AlarmManager.h"
#include "core/capture/VcamLog.h"
#include "core/capture/VideoSource.h"
#include "core/capture/VideoSourceManager.h"
#include "core/platform/Clock.h"
#include "core/platform/CopyData.h"
#include "core/platform/MessageLoop.h"
#include "core/platform/PowerMonitor.h"
#include "core/platform/Process.h"
#include "core/platform/Stream.h"
#include "core/platform/Sync.h"
#include "core/records/VrmPacket.h"
#include "core/server/MainBgdDispatcher.h"
#include "core/server/QvHttpServer.h"
#include "core/server/RlyCoreLink.h"
#include "core/server/RwcServer.h"

namespace vistrel {

class Tdm_vcam_init;
class IRwcVideoOps;
class TVcamRwcHost;

// Messages of the core's hidden window.
constexpr uint32_t WM_VCAM_BROADCAST = WM_USER + 17;  // 1041, posted; wParam = code
constexpr uint32_t WM_VCAM_LISTDEVICES = 1046;        // wParam = std::vector<std::string>*
constexpr uint32_t WM_VCAM_CHECKCONNECTION = 1047;    // wParam = TCoreConnectionCheck*, lParam = bool*
constexpr uint32_t WM_VCAM_ADDSOURCE = 1049;          // wParam = TVdsCheckConnectionPacket*
// Stops every active source on the main thread; wParam = stop mode.
constexpr uint32_t WM_VCAM_STOPSOURCES = 1050;

// Broadcast codes.
constexpr int32_t kVcamBroadcastCleaningDone = 1;
constexpr int32_t kVcamBroadcastConfigChanged = 2;

// Timers: module 1 carries cleaning and the source check, module 2 the guardian
// keep-alive.
constexpr int32_t kVcamTimerCleaning = 256;
constexpr int32_t kVcamTimerSourceCheck = 260;
constexpr int32_t kVcamTimerRelayKeepAlive = 265;
constexpr int32_t kVcamTimerGuardian = 262;
constexpr int32_t kVcamTimerRwcActivation = 267;
constexpr uint32_t kVcamCleaningIntervalMs = 3600000;
constexpr uint32_t kVcamSourceCheckIntervalMs = 5000;
constexpr uint32_t kVcamGuardianIntervalMs = 20000;
// The first delayed start of a previously running source; later ones count up.
constexpr int32_t kVcamFirstDelayedStartTimer = 4096;

// Cameras of remote sources get uixes counted up from here at each start.
constexpr uint32_t kVcamFirstTransientUix = 0x60000000;
// The sixth counted exception restarts a server that a guardian watches.
constexpr int32_t kVcamExceptionLimit = 5;
// The keep-alive is held back while every active source has this many errors in a row.
constexpr int32_t kVcamGuardianErrorLimit = 10;
// The process handle a record carries: the pseudo handle of the current process.
constexpr uint32_t kVcamCurrentProcessHandle = 0xFFFFFFFF;

// The text table of the core (dm_vcam_init.lgs_*).
const TQvLangTable& vcam_dm_vcam_init_lgd();
enum TVcamInitText : int32_t {
  VCAMTXT_SERVERDISABLED = 19,
  VCAMTXT_FATALERRORRESTARTING = 27,
};

// The windows' callbacks given to Start.
using TVtsSourceChangedEvent = std::function<void(TVideoSource* source, int32_t code)>;
using TVtsCameraChangedEvent = std::function<void(TVideoSource* source, int32_t event, uint32_t uix)>;
using TVtsCameraRemovedEvent = std::function<void(TVideoSource* source, TCommonCamera* camera)>;
using TVtsLongOperationEvent = std::function<void(int32_t value)>;
// The log line of the windows: (text, kind, time).
using TVtsStatusCallback = std::function<void(const std::string& text, TCameraLogAdvancedInfo kind, TDateTime time)>;
using TVtsRestartCallback = std::function<void()>;
using TVtsBroadcastCallback = std::function<void(void* owner, Tdm_vcam_init& core, int32_t code)>;
using TVrmLogInfoReceived = std::function<void(void* owner, Tdm_vcam_init& core, TBaseLogInfo& entry)>;

// A connection check that message 1047 runs on the main thread.
class TCoreConnectionCheck {
 public:
  virtual ~TCoreConnectionCheck() = default;
  virtual void Execute() = 0;
  bool Success = false;
  bool ErrorFlag = false;
  std::string ErrorText;
};

// Builds a source of the description's kind (0 local device, 1 IP camera, 2 camera
// server, 3 remote console, 4 relay) for the manager, or none.
using TVcamSourceFactory =
    std::function<TVideoSourcePtr(TVideoSourceManager& manager, const TVdsCheckConnectionPacket& description)>;

// What the core creates its services from. The defaults are the real ones; tests
// pass their own clock, command line, stand-ins and limits.
struct TVcamInitEnv {
  Clock* clock = nullptr;  // timers and stop limits; the monotonic clock when null
  int timerPassMs = 100;
  int stopTimeoutMs = kThreadStopTimeoutMs;
  // The command-line parameters after the program name.
  std::vector<std::string> params;
  std::string iniFileName;  // empty: "vistrel.ini" in the home folder
  std::string vdsFileName;  // empty: "vistrel.vds" in the home folder
  // The handle the core's guardian link listens on; 0: the process id.
  uint32_t linkHandle = 0;
  int guardianSendTimeoutMs = kCopyDataTimeoutMs;
  TMainBgdEnv bgdEnv;                    // the background requests' clock of "now" and limits
  std::function<uint64_t()> workingSet;  // bytes; the resident set when empty
  std::function<TDateTime()> now;        // local time; the clock of the system when empty
  std::shared_ptr<TPowerSupply> powerSupply;
  TVcamLogEnv logEnv;                  // the log-and-record module's clocks and hooks
  TVideoSourceKinds* kinds = nullptr;  // the source kinds of the file; the registered ones when null
  TVcamSourceFactory createSource;     // the kinds' builders from a description
  // The names of the local capture devices; the machine's devices when empty.
  std::function<std::vector<std::string>()> listDevices;
  // Where a first start asks the relay service for a free account (empty: nobody is
  // asked) and on which port.
  std::string defaultRelayHost;
  uint16_t defaultRelayPort = kRlyDefaultPort;
  TRwcServerLimits rwcLimits;  // the remote-console service's address and limits
};

class Tdm_vcam_init : public IMainBgdCore {
 public:
  // On the main thread. Becomes the one core that VcamInit() gives.
  explicit Tdm_vcam_init(TVcamInitEnv env = {});
  // Runs StopServices again, then frees everything and clears VcamInit().
  ~Tdm_vcam_init() override;
  Tdm_vcam_init(const Tdm_vcam_init&) = delete;
  Tdm_vcam_init& operator=(const Tdm_vcam_init&) = delete;

  void Start(TVtsSourceChangedEvent sourceChanged, TVtsCameraChangedEvent cameraChanged,
             TVtsCameraRemovedEvent cameraRemoved, TVtsLongOperationEvent longOperationStarted,
             TVtsLongOperationEvent longOperationEnded);
  // Re-reads the network settings and reconfigures the services.
  void RestartServers();
  void Shutdown();
  void StopServices();
  // Shutdown and StopServices, once; later calls do nothing.
  void CloseOnce();

  bool IsTerminating();
  bool StartedFromGuardian();
  bool IsShutdownDone();
  void LogMsg(const std::string& text, TCameraLogAdvancedInfo kind);
  void SetStatusCallback(TVtsStatusCallback callback);
  void SetRestartCallback(TVtsRestartCallback callback);
  // Listeners are told apart by their owner: Remove takes the first of that owner.
  void AddBroadcastListener(TVtsBroadcastCallback callback, void* owner);
  void RemoveBroadcastListener(void* owner);
  void AddLogInfoListener(TVrmLogInfoReceived callback, void* owner);
  void RemoveLogInfoListener(void* owner);
  // Unless terminating, the requests queued on "COREBGD" with this completion go.
  void CancelRequests(const TBgdRequestCallback& completion);
  // An unexpected error that is not a socket error.
  void CountException();
  // The errors counted since the last restart request.
  int32_t ExceptionCount();
  // The video-source file into the stream (empty when there is none).
  void LoadVideoSourceFile(TMemoryStream& stream);
  // Writes the video-source file and the running state of the source (or of every
  // source when none is given).
  void SaveSourceStates(TVideoSource* source);
  // A source of the description's kind, added to the manager but not started.
  TVideoSourcePtr CreateSourceFromDescription(std::unique_ptr<TVdsCheckConnectionPacket> description);
  TVideoSourcePtr CreateSourceFromDescription(const TVdsCheckConnectionPacket& description);

  // The guardian link.
  void SendGuardianMessage(int32_t code);
  void FatalRestart();

  HWND Handle() const;
  uint32_t LinkHandle() const { return linkHandle_; }
  TVRavUvefig* Config();
  Tdm_vcam_log* LogModule();
  TVideoSourceManager* SourceManager();
  TAlarmManager* AlarmManager();
  Tdm_threadtimer* TimerModule1();
  Tdm_threadtimer* TimerModule2();
  std::shared_ptr<TMainBgdDispatcher> CoreBgd();
  std::shared_ptr<TMainBgdDispatcher> CoreRepBgd();
  Tdm_qv_httpserver& HttpServer() { return *httpServer_; }
  TQvPasFileLangDriver& lg_dm_vcam_init() { return *lg_; }
  // What the background requests ask of the core.
  std::string GetText(int32_t id) override;
  TVRavUvefig& ConfigStore() override;
  void CloseCurrentFiles() override;
  std::vector<std::string> OpenRecordFileNames() override;
  void PostBroadcast(int32_t code) override;
  void QueueRwcReplies(const uint8_t* bytes, int64_t size) override;
  void SendRlyTransport(int32_t type, std::unique_ptr<TVrmPacket> payload, int32_t kind) override;
  const std::string& VdsFileName() const { return vdsFileName_; }
  TCriticalSection& ListLock() { return listLock_; }
  // The remote-console service (for the windows and tests); never null.
  std::shared_ptr<TRwcServer> RwcServer();
  // The relay client (TRlyCoreLink): rebuilt at each configuration, ended by Shutdown;
  // the relay account window also ends and rebuilds it.
  virtual void InitializeRlyClient();
  virtual void DoneRlyClient();
  // Whether a relay client exists and is connected to the relay service.
  bool RlyClientConnected();
  // The relay service this deployment uses (empty: none).
  const std::string& DefaultRelayHost() const { return env_.defaultRelayHost; }
  uint16_t DefaultRelayPort() const { return env_.defaultRelayPort; }

 protected:
  // Where the network services plug in.
  virtual void CloseRwcConnections();
  // Deactivates the remote-console server; whether it was active.
  virtual bool DeactivateRwcServer();
  // Sets the server up on the port and schedules its activation (timer 267).
  virtual void SetupRwcServer(int32_t port);
  // The video commands that remote consoles send through the relay: the same video
  // operations the remote-console service runs.
  virtual IRwcVideoOps* RwcVideoOps();
  // Timer 256: the hourly cleaning, when switched on, on "COREREPBGD".
  void OnCleaningTimer();
  // The alarm manager's motion entry and finished alarm sequence (mails on
  // "COREBGD") and alarm (to the remote consoles and the relay service).
  void OnMotionMail(const TMotionLogInfo& entry);
  void OnSequenceMail(const TAlarmLogInfoFrameSequence& sequence);
  void OnAlarmBroadcast(const TAlarmLogInfoFrameSequence& sequence);
  void LogRwc(const std::string& text, TCameraLogAdvancedInfo kind) { LogMsg("[RWC] - " + text, kind); }
  // An event-log worker refused work: every active source stops.
  void OnEventStoreFailed();
  void LogRly(const std::string& text, TCameraLogAdvancedInfo kind) { LogMsg("[RLY] - " + text, kind); }

  // Under the general lock.
  std::string rwcLogin_;
  std::string rwcPassword_;

 private:
  struct TListener {
    void* owner;
    TVtsBroadcastCallback broadcast;
    TVrmLogInfoReceived logInfo;
  };

  void Guarded(const char* name, const std::function<void()>& fn);
  intptr_t WndProc(TMessage& message);
  void HandleMessage(TMessage& message);
  void WMBroadcast(int32_t code);
  intptr_t WMCopyData(TMessage& message);
  void OnBroadcast(int32_t code);
  void OnConfigChanged();
  void OnLogLine(const std::string& text, TCameraLogAdvancedInfo kind);
  void OnLogInfo(TBaseLogInfo& entry);
  void OnSourceEvent(TVideoSource* source, int32_t code);
  void OnTimerLog(TCommonCamera* camera, const std::string& text, TCameraLogAdvancedInfo kind);
  void OnSourceLog(TVideoSource* source, TCommonCamera* camera, TCameraLogAdvancedInfo kind, const std::string& text);
  void OnCameraInfo(const TBaseLogInfo& entry);
  void NoteMotionRecord(Tdm_vcam_log& log, TMotionLogInfo& motion);
  void OnAlarmPower();
  void OnSourceCheckTimer();
  void OnGuardianTimer();
  void OnSourceChanged(TVideoSource* source, int32_t event, int32_t uix);
  uint32_t DoVdsNewCameraUix(TVideoSource* source, TCommonCamera* camera);
  void OnSourceFatal(TVideoSource* source);
  // Stops every active source (on the main thread: from elsewhere it is posted).
  void StopActiveSources(int32_t mode);
  void WriteTextLog(const std::string& text);
  TDateTime NowTime() const;
  std::string CameraName(TCommonCamera* camera);

  TVcamInitEnv env_;
  Clock& clock_;
  // Fields in their order of declaration.
  std::unique_ptr<Tdm_vcam_log> log_;
  std::unique_ptr<TVideoSourceManager> sources_;
  std::unique_ptr<TVideoSourceLogSinkOf<Tdm_vcam_log>> logSink_;
  std::unique_ptr<TAlarmManager> alarms_;
  std::unique_ptr<TVRavUvefig> config_;
  std::unique_ptr<Tdm_threadtimer> timer1_;
  std::unique_ptr<Tdm_threadtimer> timer2_;
  std::unique_ptr<Tdm_vts_langresource> langResource_;
  std::unique_ptr<MessageTarget> window_;
  TCriticalSection lock_;
  TCriticalSection listLock_;
  bool terminating_ = false;
  std::shared_ptr<TMainBgdDispatcher> coreBgd_;
  std::shared_ptr<TMainBgdDispatcher> coreRepBgd_;
  std::vector<TListener> broadcastListeners_;
  std::vector<TListener> logInfoListeners_;
  bool inConfigChange_ = false;
  std::string vdsFileName_;
  uint32_t cameraUix_ = kVcamFirstTransientUix;
  TVtsStatusCallback statusCallback_;
  uint32_t guardianWindow_ = 0;
  pid_t processId_ = 0;
  uint32_t processHandle_ = kVcamCurrentProcessHandle;
  int32_t exceptionCount_ = 0;
  bool suppressEndMessage_ = false;
  bool closeOnce_ = false;
  TVtsRestartCallback restartCallback_;
  bool startedFromGuardian_ = false;
  TVtsSourceChangedEvent sourceChanged_;
  TVtsCameraChangedEvent cameraChanged_;
  TVtsCameraRemovedEvent cameraRemoved_;
  TVtsLongOperationEvent longOperationStarted_;
  TVtsLongOperationEvent longOperationEnded_;
  bool servicesStopped_ = false;

  uint32_t linkHandle_ = 0;
  std::unique_ptr<TCopyDataReceiver> linkReceiver_;
  // The connection to the guardian, made at the start and kept: a server short of
  // descriptors still sends its keep-alive.
  std::unique_ptr<TCopyDataLink> guardianLink_;
  bool guardianUnreached_ = false;  // a failure was logged and no message has arrived since
  std::unique_ptr<Tdm_qv_httpserver> httpServer_;
  std::unique_ptr<TQvPasFileLangDriver> lg_;
  std::unique_ptr<TRlyCoreLink> rly_;  // under the list lock; freed only by the destructor
  // The remote-console service and what it reaches the core through. Its connection
  // threads keep a plain pointer to it: it is deactivated before it is let go.
  friend class TVcamRwcHost;
  std::unique_ptr<TVcamRwcHost> rwcHost_;
  std::shared_ptr<TRwcServer> rwc_;
};

// The running core, or nullptr.
Tdm_vcam_init* VcamInit();

}  // namespace vistrel

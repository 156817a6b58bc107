#pragma once
// The log-and-record module: every log line of the server core and every recorded
// frame pass through it. It writes the daily text log, hands lines and log entries
// to the core's callbacks, to the event-log server and to the maker's event report,
// and feeds frames to the recorders of the storage and the backup folder, refusing
// frames while a folder's disk is too full.
//
// Called from the main thread, the video-source threads, the capture thread and the
// recorder threads. The module's lock guards the recorders, folders and callbacks;
// callbacks are copied under it and called after it is left.
#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "core/base/DateUtils.h"
#include "core/base/LogCallback.h"
#include "core/base/QvLang.h"
#include "core/base/QvLangTable.h"
#include "core/base/VRavUvefig.h"
#include "core/media/MotionDetector.h"
#include "core/platform/Clock.h"
#include "core/platform/Stream.h"
#include "core/platform/Sync.h"
#include "core/records/BaseLogInfo.h"
#include "core/records/RecordModule.h"
#include "core/records/VrmServer.h"

namespace vistrel {

// The address of the maker's web services (the event report goes to its report
// script). Empty: nothing is sent.
constexpr const char* RK_VTS_MWS = "RK_VTS_MWS";

// A folder short of space is reported when it becomes short, then at most this often.
constexpr int64_t kVcamLowSpaceLogIntervalMs = 60000;

const TQvLangTable& vcam_dm_vcam_log_lgd();
constexpr int32_t VCAMLOGTXT_NOTENOUGHHDDSPACE = 1;

class Tdm_vcam_log;
// (owner, module, entry): the entry belongs to the module; a listener that keeps it
// clones it.
using TVcamLogInfoCallback = std::function<void(void* owner, Tdm_vcam_log& module, TBaseLogInfo& entry)>;
// The program's text-log opening (the console program writes its header there).
using TVcamOpenTextLog = std::function<void(Tdm_vcam_log& module)>;

// What tests replace: the clock of the pacing, the local time, a recorder's free
// space in percent, and the event-log server's own hooks.
struct TVcamLogEnv {
  Clock* clock = nullptr;
  std::function<TDateTime()> now;
  std::function<int(TRecordModule& recorder)> freeSpacePercent;
  TVrmServerEnv server;
  // The program's text-log opening, in place before the set-up opens the log.
  TVcamOpenTextLog openTextLog;
};

class Tdm_vcam_log {
 public:
  explicit Tdm_vcam_log(TVcamLogEnv env = {});
  // Frees both recorders (their queued frames are written and their files closed),
  // then the event-log server.
  ~Tdm_vcam_log();
  Tdm_vcam_log(const Tdm_vcam_log&) = delete;
  Tdm_vcam_log& operator=(const Tdm_vcam_log&) = delete;

  // Reads the folders, the minimum free space, the password and the maker's address
  // from the configuration (not owned; it must outlive the module), sets up the
  // event-log server, opens the text log and, with "RK_VTS_IM" on, reports "1". The
  // event log never stops capture: events it cannot take are dropped and counted.
  void Setup(TVRavUvefig& config, TCameraLogCallback coreLog);
  // Runs the program's text-log opening, when it set one.
  void OpenTextLog();
  void SetOnOpenTextLog(TVcamOpenTextLog handler);

  // One line of the daily text log ("dd.mm.yy hh:nn:ss:zzz - " + text with time).
  // Errors are swallowed.
  void AddLogText(const std::string& text, bool withTime);
  // One log line: text log, core callback, and unless stopped the event files, the
  // log-entry callback and (kinds 3, 5, 11 with "RK_VTS_IM" on) the event report.
  void AddLogMsg(const std::string& text, const std::string& camera, TDateTime time, TCameraLogAdvancedInfo kind);
  // One log entry; freed afterwards when freeIt is set (also after an error).
  void AddCameraInfo(TBaseLogInfo* entry, bool freeIt);
  void SetOnLogInfo(TVcamLogInfoCallback callback, void* owner);

  // Queues the frame on the recorder of each record folder that has space; whether
  // one took it.
  bool RecordFrame(TStream& picture, const std::string& camera, TDateTime time, int32_t uix, bool convert,
                   const TMotionDetector* detector);
  // The same for a JPEG frame that the camera shares: the recorders keep references.
  bool RecordJpegFrame(const TFrameBuffer& jpeg, const std::string& camera, TDateTime time, int32_t uix,
                       const TMotionDetector* detector);
  void CloseRecordFiles();
  std::string GetRecordFileName();
  std::string GetSecondRecordFileName();
  void StopRecording();
  void DisableTextLog();
  // The text without camera, with the current time and kind 0, to the event report.
  void SendWebMessage(const std::string& text);

  Tdm_vrm_server& VrmServer() { return *vrm_; }
  TQvPasFileLangDriver& lg_dm_vcam_log() { return lg_; }
  // Whether a recorder exists for the backup folder (tests).
  bool HasSecondRecorder();
  // Waits up to timeoutMs until the recorder of the storage folder has written at
  // least count frames, so that closing the files leaves none queued for a new file.
  bool WaitFramesWritten(int64_t count, int timeoutMs);

 private:
  // A folder short of space refuses every frame: one line when it runs short, a count
  // once a minute, and one line with the number refused when it has space again.
  struct TFolderSpace {
    bool low = false;
    int64_t lastLog = 0;
    int64_t refused = 0;     // in the whole run
    int64_t unreported = 0;  // since the last line
  };

  bool ImOn();
  void LogLine(const std::string& text, TCameraLogAdvancedInfo kind);
  // Under the lock: the recorder of the folder, created and its file opened.
  TRecordModule& Recorder(std::unique_ptr<TRecordModule>& recorder, const std::string& folder);
  // Whether the folder's recorder took the frame; the low-space line to log, if any.
  // The picture is the stream, or the shared JPEG when the stream is null.
  struct TRecordPicture {
    TStream* stream = nullptr;
    const TFrameBuffer* jpeg = nullptr;
    bool convert = false;
  };
  bool Record(std::unique_ptr<TRecordModule>& recorder, const std::string& folder, TFolderSpace& space,
              const TRecordPicture& picture, TStream* mask, const std::string& camera, int64_t timeMs,
              std::string& lowSpaceLine, std::string& resumedLine);
  bool RecordPicture(const TRecordPicture& picture, const std::string& camera, TDateTime time, int32_t uix,
                     const TMotionDetector* detector);
  int FreeSpaceOf(TRecordModule& recorder);

  TVcamLogEnv env_;
  TCriticalSection lock_;
  TQvPasFileLangDriver lg_;
  // Read without the lock: the text log must never wait for the recording path,
  // which holds the lock while a recorder opens a file on a slow or full disk.
  std::atomic<TVRavUvefig*> config_{nullptr};
  std::string primaryFolder_;
  std::string secondaryFolder_;
  int32_t minFree_ = 5;
  std::string password_;
  std::unique_ptr<TRecordModule> primary_;
  std::unique_ptr<TRecordModule> secondary_;
  TFolderSpace primarySpace_;
  TFolderSpace secondarySpace_;
  std::unique_ptr<Tdm_vrm_server> vrm_;
  TCameraLogCallback coreLog_;
  TVcamLogInfoCallback onLogInfo_;
  void* onLogInfoOwner_ = nullptr;
  TVcamOpenTextLog onOpenTextLog_;
  bool stopped_ = false;
  std::atomic<bool> textLogDisabled_{false};
};

}  // namespace vistrel

#pragma once
// The class of the server core's two dispatchers: "COREBGD" carries the alarm
// e-mails, the alarm broadcasts to remote consoles and to the relay service and the
// settings tests of the configuration window; "COREREPBGD" carries the hourly
// cleaning of old files with the repair of record files left open. Each request
// owns its data object. The dispatchers reach the core only through IMainBgdCore.
#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "core/base/BgdRequestsDispatcher.h"
#include "core/base/DateUtils.h"
#include "core/base/GlobalMemoryStream.h"
#include "core/base/VRavUvefig.h"
#include "core/platform/Stream.h"
#include "core/records/BaseLogInfo.h"
#include "core/records/CustomJpegStream.h"
#include "core/records/VrmPacket.h"

namespace vistrel {

constexpr const char* kCoreBgdName = "COREBGD";
constexpr const char* kCoreRepBgdName = "COREREPBGD";

// Request codes.
constexpr int32_t kMbtReqCleaning = 256;      // "COREREPBGD": old files and record repair
constexpr int32_t kMbtReqCheckSmtp = 257;     // settings test of the mail server
constexpr int32_t kMbtReqCheckFtp = 258;      // settings test of the FTP server
constexpr int32_t kMbtReqMotionMail = 259;    // motion e-mail with one picture
constexpr int32_t kMbtReqRwcBroadcast = 260;  // packet to every logged-in remote console
constexpr int32_t kMbtReqRlyBroadcast = 261;  // packet to the relay service
constexpr int32_t kMbtReqSequenceMail = 263;  // alarm e-mail with the pictures of a sequence
// "COREREPBGD": the record files a killed run left open, repaired at start.
constexpr int32_t kMbtReqTakeOverRecords = 264;

// The alarm packet's type and kind in both broadcasts.
constexpr int32_t kMbtAlarmPacketType = 307;
constexpr int32_t kMbtAlarmPacketKind = 3;
// Broadcast code of the core's message 1041: cleaning finished.
constexpr int32_t kMbtBroadcastCleaningDone = 1;

// Numbers of the core's text table that the requests use.
enum TMbtText : int32_t {
  MBTTXT_TESTFTPSETUP = 1,
  MBTTXT_STARTOLDRECORDCLEANING = 2,
  MBTTXT_DONEOLDRECORDCLEANING = 3,
  MBTTXT_SMTPSETUPTEST = 4,
  MBTTXT_SMTPSETUPOK = 5,
  MBTTXT_SMTPSETUPERR = 6,
  MBTTXT_TESTFTPSETUPERR = 7,
  MBTTXT_MOTIONDETECTED = 8,
  MBTTXT_SENTFRAME = 9,
  MBTTXT_TO = 10,
  MBTTXT_REPAIRINGRECORDS = 14,
  MBTTXT_RECORDREPAIRED = 15,
  MBTTXT_RECORDRENAMEERROR = 16,
  MBTTXT_NOTPOSSIBLETOFINISHRECORDREPAIR = 17,
  MBTTXT_ALARMFRAMESEQUENCE = 30,
};

// What the requests need of the server core. Called on the dispatcher's worker.
class IMainBgdCore {
 public:
  virtual ~IMainBgdCore() = default;
  // Text `id` of the core's table in the current language.
  virtual std::string GetText(int32_t id) = 0;
  // The configuration store (folders, cleaning and e-mail settings).
  virtual TVRavUvefig& ConfigStore() = 0;
  // Closes the current record files (log module) and event files (event-log server).
  virtual void CloseCurrentFiles() = 0;
  // The record files the log module has open now (primary and backup; "" for none).
  virtual std::vector<std::string> OpenRecordFileNames() = 0;
  // Posts message 1041 with the code to the core's hidden window.
  virtual void PostBroadcast(int32_t code) = 0;
  // Under the list lock: queues the bytes (a serialised envelope) as a reply with
  // answer id -1 on every remote-console connection that is logged in and not
  // terminated.
  virtual void QueueRwcReplies(const uint8_t* bytes, int64_t size) = 0;
  // Under the list lock: when a relay client exists, sends a transport with an empty
  // target, the type, the payload and the kind.
  virtual void SendRlyTransport(int32_t type, std::unique_ptr<TVrmPacket> payload, int32_t kind) = 0;
};

class TMbtReqDataCheckSmtp : public TBgdRequestData {
 public:
  std::string Host;
  std::string Sender;
  std::string Recipient;
  std::string User;
  std::string Password;
  int32_t Port = 25;
};

class TMbtReqDataCheckFtp : public TBgdRequestData {
 public:
  std::string Host;
  std::string User;
  std::string Password;
  std::string RemoteDir;
  int32_t Port = 21;
  bool Passive = false;
};

class TMbtReqDataEmailAlarm : public TBgdRequestData {
 public:
  std::string Host;
  std::string User;
  std::string Password;
  std::string Sender;
  std::string Recipient;
  int32_t Port = 25;
  TMemoryStream Data;  // its own copy: the motion picture, or a serialised sequence
  // Travel with the data; the requests do not read them.
  int32_t Value = 0;
  TDateTime Time = 0;
};

class TMbtReqDataRecordFiles : public TBgdRequestData {
 public:
  std::vector<std::string> Files;
};

class TMbtReqDataBroadcastRwc : public TBgdRequestData {
 public:
  int32_t PacketType = 0;
  int32_t Kind = 0;
  std::unique_ptr<TVrmPacket> Packet;
  TGlobalMemoryStream Buffer;
};

// What tests replace: the local time of the cleaning and the record repair's pause.
struct TMainBgdEnv {
  std::function<TDateTime()> now;  // local time; the wall clock when empty
  int repairPauseMs = kDefaultRepairPauseMs;
  int64_t smtpConnectTimeoutMs = 5000;
  int64_t smtpResponseTimeoutMs = 60000;
};

class TMainBgdDispatcher : public TBgdRequestsDispatcher {
 public:
  // The core must outlive the dispatcher's worker (the core stops it first).
  TMainBgdDispatcher(const std::string& name, IMainBgdCore* core, TCameraLogCallback log, void* owner,
                     Clock& clock = RealClock(), int stopTimeoutMs = kThreadStopTimeoutMs, TMainBgdEnv env = {});
  // Without a core until SetCore: requests complete without being done.
  TMainBgdDispatcher(const std::string& name, TCameraLogCallback log, void* owner, Clock& clock = RealClock(),
                     int stopTimeoutMs = kThreadStopTimeoutMs)
      : TMainBgdDispatcher(name, nullptr, std::move(log), owner, clock, stopTimeoutMs) {}
  // Before the first request is queued.
  void SetCore(IMainBgdCore* core, TMainBgdEnv env = {});

 protected:
  // Any code outside the table does nothing.
  void Execute(TBgdRequest& request) override;

 private:
  void Cleaning();
  // Deletes the files of the folder matching the mask older than the limit.
  void DeleteOldFiles(const std::string& folder, const std::string& mask, int32_t days, double today);
  void DeleteOldLogs(const std::string& folder, const std::string& mask, int32_t days, double today);
  void RepairRecords(const std::string& folder, const std::vector<std::string>& openFiles);
  // Repairs one ".jfw" and renames it to ".jfs"; the line "repairing" only when asked.
  void RepairRecord(const std::string& path, bool announce);
  void CheckSmtp(TBgdRequest& request, TMbtReqDataCheckSmtp& data);
  void CheckFtp(TBgdRequest& request, TMbtReqDataCheckFtp& data);
  void MotionMail(TMbtReqDataEmailAlarm& data);
  void SequenceMail(TMbtReqDataEmailAlarm& data);
  void BroadcastRwc(TMbtReqDataBroadcastRwc& data);
  void BroadcastRly(TMbtReqDataBroadcastRwc& data);
  // Logs a file the cleaning cannot handle; the cleaning goes on with the next one.
  void LogSkipped(const std::string& path, const std::string& message);
  TDateTime NowTime() const;
  IMainBgdCore& Core() const { return *core_.load(); }

  std::atomic<IMainBgdCore*> core_;
  TMainBgdEnv env_;
};

// ---- What the core's callbacks queue ----------------------------------------------
// Each returns whether a request was queued (false: not wanted, or refused by an
// overloaded dispatcher). The entries stay the caller's.

// Timer 256: request 256 when "RK_VTS_DOR" or "RK_VTS_DOE" is on.
bool QueueCleaning(TMainBgdDispatcher& repDispatcher, TVRavUvefig& config);
// A motion entry (kind 4) with e-mail on motion ("RK_VTS_EMO") on: request 259.
bool QueueMotionMail(TMainBgdDispatcher& dispatcher, TVRavUvefig& config, const TBaseLogInfo& entry);
// An alarm frame sequence (kind 13) with the alarm e-mail ready: request 263.
bool QueueSequenceMail(TMainBgdDispatcher& dispatcher, TVRavUvefig& config, const TBaseLogInfo& entry);
// Requests 260 and 261 with the payload.
bool QueueRwcBroadcast(TMainBgdDispatcher& dispatcher, int32_t type, std::unique_ptr<TVrmPacket> packet, int32_t kind);
bool QueueRlyBroadcast(TMainBgdDispatcher& dispatcher, int32_t type, std::unique_ptr<TVrmPacket> packet, int32_t kind);
// An alarm entry: an alarm packet of its own to the remote consoles and another to
// the relay service (type 307, kind 3).
void QueueAlarmBroadcast(TMainBgdDispatcher& dispatcher, const TBaseLogInfo& entry);

// The record files of the folders that a run which was killed left open (".jfw"
// that no open file holds); what was left open by a run of this home, since a
// running recorder holds its file.
std::vector<std::string> LeftRecordFiles(const std::vector<std::string>& folders);
// The event files of the folders left open the same way, closed at once (their torn
// record cut off): one line per file for the log.
std::vector<std::string> CloseLeftEventFiles(const std::vector<std::string>& folders);
// Request 264: the files are repaired and renamed in the background, one line each.
bool QueueRecordTakeOver(TMainBgdDispatcher& repDispatcher, std::vector<std::string> files);
// The settings tests of the configuration window; the completion callback reads
// IsDone and the result text.
bool QueueSmtpCheck(TMainBgdDispatcher& dispatcher, std::unique_ptr<TMbtReqDataCheckSmtp> data,
                    TBgdRequestCallback completion);
bool QueueFtpCheck(TMainBgdDispatcher& dispatcher, std::unique_ptr<TMbtReqDataCheckFtp> data,
                   TBgdRequestCallback completion);

}  // namespace vistrel

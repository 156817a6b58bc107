#pragma once
// The event-log server: every log entry of the installation is appended to daily
// event files in the storage folder and, when one is set, the backup folder; queries
// over the closed files serve the event-log view and remote consoles; selected log
// texts go to the maker's web report script. Two background dispatchers do the
// work: "VRM" runs queries (its worker ends when idle), "VRME" writes events and
// sends reports. Every line the server reports starts with "[VRM server] - ".
//
// Events wait in a queue of their own, bounded in bytes; the "VRME" worker wakes
// when one is queued, writes every event waiting and flushes each file once for the
// batch. Beyond the bound events are dropped and counted (a line a minute): the
// event log never stops or holds up capture. Queries and reports beyond the request
// bound are refused.
#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "core/base/BgdRequestsDispatcher.h"
#include "core/base/DateUtils.h"
#include "core/base/LogKind.h"
#include "core/base/QvLang.h"
#include "core/base/QvLangTable.h"
#include "core/platform/Clock.h"
#include "core/records/BaseLogInfo.h"
#include "core/records/VrmPacket.h"

namespace vistrel {

class TBaseCommunicationProtocol;

constexpr int32_t BGD_REQUEST_VRM_ADDLOGINFO = 336;
constexpr int32_t BGD_REQUEST_VRM_EXECLOGQUERY = 337;
constexpr int32_t BGD_REQUEST_VRM_BROVIKMESSAGE = 338;

// Motion entries of a remote query that keep their pictures.
constexpr int kVrmRemotePictureLimit = 50;
// Web reports stop for the rest of the process after this many failures.
constexpr int kVrmWebReportFailureLimit = 5;
// A folder short of space is reported when it becomes short, then at most this often.
constexpr int64_t kVrmLowSpaceLogIntervalMs = 60000;
// Events dropped at the full queue are told at most this often, with their count.
constexpr int64_t kVrmDropLogIntervalMs = 60000;
// The bytes of events that may wait for the writer: 128 cameras in motion make about
// 13 events a second each, each with its picture, so this holds a whole second of
// them with pictures of 30 KB while the writer stands still (it writes meanwhile), and
// a start of 128 sources (a few lines each) many times over. With the record queues it
// stays below the guardian's working-set limit.
constexpr int64_t kVrmEventQueueBytes = 64 * 1024 * 1024;
// Requests of "VRME" kept free of reports: the write request and waits.
constexpr int kVrmReservedEventRequests = 10;

// The report script on the maker's web server, joined to the configured address.
constexpr const char* kVrmWebReportScript = "galvora.php";

// The texts of the server (driver lg_dm_vrm_server).
const TQvLangTable& vcam_dm_vrm_server_lgd();
enum TVrmServerText : int32_t {
  VRMTXT_CONNECTEDTO = 1,
  VRMTXT_REQUEST = 2,
  VRMTXT_FROM = 3,
  VRMTXT_DISCONNECTEDFROM = 4,
  VRMTXT_LOGFILEERROR = 5,
  VRMTXT_NUMBEROFPICTURESREDUCED = 6,
  VRMTXT_FROM2 = 7,
  VRMTXT_TRANSFERRINGDATA = 8,
  VRMTXT_NOTENOUGHDRIVESPACE = 9,
};

// Request 336: one entry to append (owned).
class TVrmBgdRequestDataAddLi : public TBgdRequestData {
 public:
  explicit TVrmBgdRequestDataAddLi(std::unique_ptr<TBaseLogInfo> entry) : Entry(std::move(entry)) {}
  std::unique_ptr<TBaseLogInfo> Entry;
};

// Request 337: a query. The result list is created by the query; the completion at
// progress 100 may take it (TakeResultList). Protocol is the remote console that
// asked, or none for the local view.
class TVrmBgdRequestDataExecLogQuery : public TBgdRequestData {
 public:
  TVrmBgdRequestDataExecLogQuery(const TEventCond& cond, TBaseCommunicationProtocol* protocol) : Protocol(protocol) {
    Cond.Assign(cond);
  }
  std::unique_ptr<TLogInfoList> TakeResultList() { return std::move(ResultList); }

  TEventCond Cond;
  TBaseCommunicationProtocol* Protocol;
  std::unique_ptr<TLogInfoList> ResultList;
  bool Stopped = false;  // cancelled or stopped by the server's end
};

// (text, kind): the message, error and text-log sinks of the server.
using TVrmLogCallback = std::function<void(const std::string& text, TCameraLogAdvancedInfo kind)>;
// The local view's query handler: progress below 100 without a list, then one call at
// 100 that hands over the result list. A query that failed, was dropped or refused
// ends with a call at 100 without a list; a cancelled query ends without a call.
using TVrmQueryResultHandler = std::function<void(void* owner, int progress, std::unique_ptr<TLogInfoList> list)>;

// What tests replace: the clock of the pacing and the stop limit, the local time of
// file names, days and reports, the free space of a file's folder (percent) and the
// bound of the event queue.
struct TVrmServerEnv {
  Clock* clock = nullptr;  // the real clock when null
  std::function<TDateTime()> now;
  std::function<int(const std::string& fileName)> freeSpacePercent;
  int stopTimeoutMs = kThreadStopTimeoutMs;
  int64_t eventQueueBytes = kVrmEventQueueBytes;
};

class Tdm_vrm_server {
 public:
  explicit Tdm_vrm_server(TVrmServerEnv env = {});
  // Stops both workers and closes the event files.
  ~Tdm_vrm_server();
  Tdm_vrm_server(const Tdm_vrm_server&) = delete;
  Tdm_vrm_server& operator=(const Tdm_vrm_server&) = delete;

  // Keeps the settings (the secondary folder only when it differs from the primary)
  // and creates the database folder ("InitDatabase: " + message on failure). Mode 1,
  // the listening mode, is not built: no program of the system selects it.
  void Setup(const std::string& databaseFolder, const std::string& primaryFolder, int32_t value,
             const std::string& queryLogin, int32_t mode, int32_t port, int32_t minFreePercent,
             const std::string& secondaryFolder, TVrmLogCallback message, TVrmLogCallback error);
  // The address of the maker's web services (a setting); reports go to it joined with
  // kVrmWebReportScript. Empty: no reports are sent.
  void SetWebReportAddress(const std::string& address);

  // Kind 6 is not stored.
  void AddDatabaseLogMsg(const std::string& text, const std::string& camera, TDateTime time,
                         TCameraLogAdvancedInfo kind);
  // Queues a copy of the entry; beyond the queue's bound it is dropped and counted.
  void AddDatabaseLogInfo(const TBaseLogInfo& entry);
  void AddBrovikLogMsg(const std::string& text, const std::string& camera, TDateTime time, TCameraLogAdvancedInfo kind);
  // A query for the local view (today when no condition is given); its progress and
  // result go to the query result handler. False when it was refused (the handler
  // has then had its call at 100 without a list).
  bool ExecLogQueryGetList(const TEventCond* cond);
  // A query for a remote console: the completion gets (data, request) for each
  // progress below 100, at 99 with the text "Transferring data..." and at 100 with
  // the request done and the result list in the data, or not done and without a
  // list (stopped, failed; IsDropped when dropped). False when it was refused.
  bool QueueRemoteLogQuery(const TEventCond& cond, TBaseCommunicationProtocol* protocol,
                           TBgdRequestCallback completion);
  void SetQueryResultHandler(TVrmQueryResultHandler handler, void* owner);
  void CancelQuery();
  void SetMinFreeSpace(int32_t percent);
  void SetEventFilePassword(const std::string& password);

  // Opens today's event files when none are open (closing those of another day).
  void PrepareEventFile();
  // Closes the event files and gives them the extension ".efs".
  void CloseEventFiles();
  // The listening mode is not built: there are no clients.
  void DisconnectClients() {}
  // No more events, reports or queries; both workers stop.
  void StartDestroy();

  // Waits until every event and report queued before has been handled; false when
  // that did not happen within timeoutMs.
  bool WaitEventsHandled(int timeoutMs);
  std::string GetPrimaryEventFileName() const;
  std::string GetSecondaryEventFileName() const;
  int GetFailedWebReports() const;
  // Events dropped at the full queue since the start.
  int64_t GetDroppedEvents() const;
  // Flushes of event files so far (one per file and batch).
  int64_t GetEventFlushes() const;
  // Times the event worker woke from its sleep (none while nothing is queued).
  int64_t GetWriterWakeUps() const;
  TQvPasFileLangDriver& lg_dm_vrm_server();

  struct TCore;

 private:
  std::shared_ptr<TCore> core_;
};

}  // namespace vistrel

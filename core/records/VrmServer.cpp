#include "core/records/VrmServer.h"

#include <climits>
#include <cmath>
#include <condition_variable>
#include <deque>
#include <filesystem>
#include <mutex>
#include <vector>

#include "core/base/DateUtils.h"
#include "core/base/FileTools.h"
#include "core/base/MachineInfo.h"
#include "core/base/StringTools.h"
#include "core/base/UrlTools.h"
#include "core/net/KelCoreHttp.h"
#include "core/platform/Errors.h"
#include "core/platform/Folders.h"
#include "core/records/FileEventStream.h"
#include "core/records/WriteFailureRun.h"

namespace vistrel {

const TQvLangTable& vcam_dm_vrm_server_lgd() {
  static const TQvLangTable table(
      "vcam_dm_vrm_server_lgd", 1, 9,
      {
          {1, "dm_vrm_server.lgs_connectedto", "Připojeno k", "Connected to"},
          {2, "dm_vrm_server.lgs_request", "Požadavek", "Request"},
          {3, "dm_vrm_server.lgs_from", "od", "from"},
          {4, "dm_vrm_server.lgs_disconnectedfrom", "Odpojeno od", "Disconnected from"},
          {5, "dm_vrm_server.lgs_logfileerror", "Chyba souboru událostí", "Log file error"},
          {6, "dm_vrm_server.lgs_numberofpicturesreduced",
           "Počet přiložených obrázků ve výpisu byl pro přenos omezen na",
           "Počet přiložených obrázků ve výpisu byl pro přenos omezen na"},
          {7, "dm_vrm_server.lgs_from2", "z", "from"},
          {8, "dm_vrm_server.lgs_transferringdata", "Přenáším data", "Transferring data"},
          {9, "dm_vrm_server.lgs_notenoughdrivespace", "Nedostatek místa na disku", "Not enough drive space"},
      });
  return table;
}

namespace {

constexpr const char* kPrefix = "[VRM server] - ";
// A request of the event worker that only marks a point in its queue.
constexpr int32_t kRequestSyncPoint = 339;

int32_t DayOf(TDateTime dt) { return static_cast<int32_t>(std::trunc(dt)); }

// The time of day in whole milliseconds, so that bounds given as times compare
// exactly with record times.
int64_t MsOfDay(TDateTime dt) {
  const double fraction = std::fabs(dt - std::trunc(dt));
  return std::llround(fraction * kMSecsPerDay);
}

class TVrmBgdDispatcherBase : public TBgdRequestsDispatcher {
 public:
  TVrmBgdDispatcherBase(const std::string& name, std::weak_ptr<Tdm_vrm_server::TCore> core, Clock& clock,
                        int stopTimeoutMs);

 protected:
  std::weak_ptr<Tdm_vrm_server::TCore> core_;
};

// "VRM": queries.
class TVrmBgdDispatcher : public TVrmBgdDispatcherBase {
 public:
  using TVrmBgdDispatcherBase::TVrmBgdDispatcherBase;

 protected:
  void Execute(TBgdRequest& request) override;
  void OnOverload() override;
};

// "VRME": event writes (a request writes every event waiting) and web reports.
class TVrmBgdEventDispatcher : public TVrmBgdDispatcherBase {
 public:
  using TVrmBgdDispatcherBase::TVrmBgdDispatcherBase;

 protected:
  void Execute(TBgdRequest& request) override;
  void OnOverload() override;
};

// An event waiting for the writer, with the bytes it counts against the bound.
struct TQueuedEvent {
  std::unique_ptr<TBaseLogInfo> entry;
  int64_t bytes = 0;
};

// The state of a folder that runs short of space.
struct TLowSpace {
  bool low = false;
  int64_t lastLog = 0;
};

}  // namespace

struct Tdm_vrm_server::TCore : std::enable_shared_from_this<Tdm_vrm_server::TCore> {
  explicit TCore(TVrmServerEnv e) : env(std::move(e)), lg("lg_dm_vrm_server") {
    if (!env.clock) env.clock = &RealClock();
    if (!env.now) env.now = [] { return Now(); };
    lg.SetUnitOwner("vcam_dm_vrm_server");
    lg.SetFormOwner("dm_vrm_server");
    lg.SetDirectInit(false);
    InstallLangTable(lg, vcam_dm_vrm_server_lgd());
  }

  TVrmServerEnv env;
  TQvPasFileLangDriver lg;
  // Files, settings and flags. Held while an event is written (with its flush), so
  // the callbacks have a lock of their own: a log line never waits for the disk.
  mutable TCriticalSection lock;
  mutable TCriticalSection callbackLock;
  // Serialises the check of the query bound with the queueing.
  std::mutex submitLock;

  // Settings.
  std::string databaseFolder;
  std::string primaryFolder;
  std::string secondaryFolder;
  std::string queryLogin;
  int32_t mode = 0;
  int32_t port = 0;
  int32_t value = 0;
  int32_t minFree = 0;
  std::string password;
  std::string webAddress;
  TVrmLogCallback message;
  TVrmLogCallback error;
  TVrmQueryResultHandler handler;
  void* handlerOwner = nullptr;

  // Event files.
  int32_t openDay = 0;
  std::unique_ptr<TFileEventStream> primary;
  std::unique_ptr<TFileEventStream> secondary;
  TLowSpace primaryLow;
  TLowSpace secondaryLow;
  TWriteFailureRun primaryFailures{kVrmLowSpaceLogIntervalMs, "events"};
  TWriteFailureRun secondaryFailures{kVrmLowSpaceLogIntervalMs, "events"};

  std::atomic<bool> cancel{false};
  std::atomic<bool> stopping{false};
  std::atomic<int> failedReports{0};
  std::atomic<int64_t> droppedEvents{0};
  std::atomic<int64_t> flushes{0};

  // The events waiting for the writer. Producers (capture threads among them) take
  // this lock only to queue: never while a file is written.
  std::mutex eventLock;
  std::deque<TQueuedEvent> events;
  int64_t eventBytes = 0;      // waiting and being written
  bool writeQueued = false;    // a write request waits on "VRME" or runs
  int64_t shedUnreported = 0;  // dropped since the last line
  int64_t lastShedLine = INT64_MIN;

  std::shared_ptr<TVrmBgdDispatcher> vrm;
  std::shared_ptr<TVrmBgdEventDispatcher> vrme;

  std::string Text(int32_t id) { return lg.GetStringByIndex(id); }

  void Error(const std::string& text) {
    const TVrmLogCallback cb = CopyUnderLock(callbackLock, error);
    if (cb) cb(kPrefix + text, claiWarning);
  }
  void Message(const std::string& text, TCameraLogAdvancedInfo kind) {
    const TVrmLogCallback cb = CopyUnderLock(callbackLock, message);
    if (cb) cb(kPrefix + text, kind);
  }

  // ---- Event files ------------------------------------------------------------------

  // Each folder's file is opened on its own: a backup folder that cannot take a file
  // does not stop the events of the storage folder. The first error is raised after
  // both were tried.
  void PrepareEventFile() {
    TLockGuard guard(lock);
    std::string failed;
    const TDateTime now = env.now();
    const int32_t today = DayOf(now);
    if (today != openDay && (primary || secondary)) {
      try {
        CloseEventFiles();
      } catch (const std::exception& e) {
        failed = e.what();  // closed all the same; only the rename failed
      }
    }
    const std::string name = "VTS" + FormatDateTime("yyyymmddhhnnsszzz", now) + ".efw";
    auto open = [&](std::unique_ptr<TFileEventStream>& file, const std::string& folder) {
      if (file || folder.empty()) return;
      try {
        file = std::make_unique<TFileEventStream>(JoinPath(folder, name), password, today, esmCreate);
      } catch (const std::exception& e) {
        if (failed.empty()) failed = e.what();
      }
    };
    if (!primary) openDay = today;
    open(primary, primaryFolder);
    open(secondary, secondaryFolder);
    if (!failed.empty()) throw Exception("PrepareEventFile: " + failed);
  }

  void CloseOne(std::unique_ptr<TFileEventStream>& file) {
    if (!file) return;
    const std::string name = file->GetFileName();
    file.reset();  // a file without a record is removed here
    std::error_code ec;
    if (!std::filesystem::exists(name, ec)) return;
    const std::string closed = std::filesystem::path(name).replace_extension(".efs").string();
    std::filesystem::rename(name, closed, ec);
    if (ec) throw EOSError(ec.value(), name);
  }

  void CloseEventFiles() {
    TLockGuard guard(lock);
    // Both are closed even when the first rename fails.
    std::exception_ptr failed;
    for (auto* file : {&primary, &secondary}) {
      try {
        CloseOne(*file);
      } catch (...) {
        if (!failed) failed = std::current_exception();
      }
    }
    if (failed) std::rethrow_exception(failed);
  }

  int FreeSpaceOf(TFileEventStream& file) {
    if (env.freeSpacePercent) return env.freeSpacePercent(file.GetFileName());
    return file.GetFreeSpacePercent();
  }

  // Under the lock. Appends to one folder's file unless the folder is short of space.
  void AppendTo(TFileEventStream& file, TBaseLogInfo& entry, bool primaryFile, TLowSpace& low) {
    const int free = FreeSpaceOf(file);
    if (free > minFree) {
      low.low = false;
      if (entry.GetClassType() == TLogInfoClass::MotionLogInfo) {
        auto& motion = static_cast<TMotionLogInfo&>(entry);
        motion.SetPictureName(primaryFile ? motion.GetPrimaryPictureRef() : motion.GetBackupPictureRef());
      }
      file.AppendLogInfo(entry);
      return;
    }
    // A full disk refuses every event: one line when it starts, then one a minute.
    const int64_t nowMs = env.clock->NowMs();
    if (low.low && nowMs - low.lastLog < kVrmLowSpaceLogIntervalMs) return;
    low.low = true;
    low.lastLog = nowMs;
    Error(Text(VRMTXT_NOTENOUGHDRIVESPACE) + " " + std::filesystem::path(file.GetFileName()).parent_path().string());
  }

  // A folder whose file cannot be opened or written loses every event: told when it
  // starts, counted once a minute and told again when events are written again.
  void Failure(const std::string& line) {
    if (!line.empty()) Error("BGD_REQUEST_VRM_ADDLOGINFO: " + line);
  }

  void AppendOne(std::unique_ptr<TFileEventStream>& file, const std::string& folder, TBaseLogInfo& entry,
                 bool primaryFile, TLowSpace& low, TWriteFailureRun& run, const std::string& prepareError) {
    if (folder.empty()) return;
    if (!file) {
      Failure(
          run.Failed(Exception(prepareError.empty() ? "PrepareEventFile: no file" : prepareError), env.clock->NowMs()));
      return;
    }
    try {
      AppendTo(*file, entry, primaryFile, low);
      Failure(run.Succeeded());
    } catch (const std::exception& e) {
      Failure(run.Failed(e, env.clock->NowMs()));
    }
  }

  // Flushes a file that took records in this batch: one flush for the whole batch.
  void FlushOne(std::unique_ptr<TFileEventStream>& file, int appendedBefore, TWriteFailureRun& run) {
    if (!file || file->GetRecordsAppended() == appendedBefore) return;
    try {
      file->Flush();
      ++flushes;
    } catch (const std::exception& e) {
      Failure(run.Failed(e, env.clock->NowMs(), 0));
    }
  }

  // Request 336: writes every event waiting, in the order queued, then flushes each
  // file once.
  void ExecWriteEvents() {
    std::deque<TQueuedEvent> batch;
    {
      std::lock_guard<std::mutex> g(eventLock);
      batch.swap(events);
    }
    int64_t bytes = 0;
    for (const TQueuedEvent& e : batch) bytes += e.bytes;
    if (!batch.empty()) WriteBatch(batch);
    batch.clear();
    bool more = false;
    {
      std::lock_guard<std::mutex> g(eventLock);
      eventBytes -= bytes;
      // Events queued meanwhile get a request of their own, behind the reports and
      // waits queued since: a steady stream of events does not hold those up.
      more = !events.empty();
      writeQueued = more;
    }
    if (more) QueueWrite();
  }

  void WriteBatch(std::deque<TQueuedEvent>& batch) {
    try {
      std::string prepareError;
      try {
        PrepareEventFile();
      } catch (const std::exception& e) {
        prepareError = e.what();
      }
      TLockGuard guard(lock);
      const int primaryBefore = primary ? primary->GetRecordsAppended() : 0;
      const int secondaryBefore = secondary ? secondary->GetRecordsAppended() : 0;
      for (TQueuedEvent& e : batch) {
        AppendOne(primary, primaryFolder, *e.entry, true, primaryLow, primaryFailures, prepareError);
        AppendOne(secondary, secondaryFolder, *e.entry, false, secondaryLow, secondaryFailures, prepareError);
      }
      FlushOne(primary, primaryBefore, primaryFailures);
      FlushOne(secondary, secondaryBefore, secondaryFailures);
    } catch (const std::exception& e) {
      Error(std::string("BGD_REQUEST_VRM_ADDLOGINFO: ") + e.what());
    }
  }

  void QueueWrite() {
    std::weak_ptr<TCore> weak = weak_from_this();
    static const char kCode = 0;
    TBgdRequestCallback done(this, &kCode, [weak](TBgdRequestData*, TBgdRequest* request) {
      // Dropped on an overload: the events stay queued for the next request or wait.
      if (!request->IsDropped()) return;
      if (auto core = weak.lock()) {
        std::lock_guard<std::mutex> g(core->eventLock);
        core->writeQueued = false;
      }
    });
    TBgdRequest::Create(*vrme, BGD_REQUEST_VRM_ADDLOGINFO, nullptr, 0, 0, std::move(done), false, false);
  }

  // ---- Web report -------------------------------------------------------------------

  void ExecWebReport(TBgdRequest& request) {
    try {
      auto* data = static_cast<TVrmBgdRequestDataAddLi*>(request.GetData());
      const std::string text = data->Entry->GetDisplayText();
      std::string address;
      {
        TLockGuard guard(lock);
        address = webAddress;
      }
      if (address.empty() || failedReports.load() >= kVrmWebReportFailureLimit) return;
      try {
        const std::string url =
            JoinUrlPath(address, kVrmWebReportScript) +
            BuildUrlQuery({UrlParam("gvsw", "11", true), UrlParam("gvpstid", GetComputerNameStr(), true),
                           UrlParam("gvptdt", FormatDateTime("yyyymmddhhnnsszzz", env.now()), true),
                           UrlParam("gvpemg", text, true), UrlParam("gvver", "Vistrel " + GetProgramVersion(), true),
                           UrlParam("gvcdesc", GetProcessorInfoStr() + "," + GetOSVersionStr(), true)});
        TKelCoreHttp http;
        if (LowerCaseAscii(url).rfind("https:", 0) == 0) http.SetIntercept(std::make_shared<TKelSSLIntercept>());
        TMemoryStream reply;  // read and dropped
        http.Get(url, reply);
      } catch (...) {
        ++failedReports;
      }
    } catch (const std::exception& e) {
      Error(std::string("BGD_REQUEST_VRM_BROVIKMESSAGE: ") + e.what());
    }
  }

  // ---- Queries ----------------------------------------------------------------------

  struct QueryState {
    uint16_t kindMask = 0;
    int32_t firstDay = 0;
    int32_t lastDay = 0;
    int64_t fromMs = 0;
    int64_t toMs = 0;
    bool useTimeOfDay = false;
    int64_t total = 0;
    int64_t done = 0;
    int64_t lastPosition = 0;
    int lastProgress = -1;
  };

  bool Passes(const QueryState& q, const TCustomEventStream& stream, const TEventRecordHeader& header) {
    try {
      if (q.kindMask != 0 && (header.kind > 15 || (q.kindMask & (1u << header.kind)) == 0)) return false;
      const TDateTime time =
          stream.GetFileVersion() == 1 ? static_cast<TDateTime>(header.time) : MSecsToDateTime(header.time);
      if (q.firstDay > 0) {
        const int32_t day = DayOf(time);
        if (q.lastDay < 1) {
          if (day != q.firstDay) return false;
        } else if (day < q.firstDay || day > q.lastDay) {
          return false;
        }
      }
      if (q.useTimeOfDay) {
        const int64_t ms = MsOfDay(time);
        if (ms < q.fromMs || ms > q.toMs) return false;
      }
      return true;
    } catch (const std::exception& e) {
      Error(std::string("TVrmBgdDispatcher.doOnValidateEventHeader: ") + e.what());
      return false;
    }
  }

  void Progress(QueryState& q, TBgdRequest& request, int64_t position) {
    try {
      q.done += position - q.lastPosition;
      q.lastPosition = position;
      if (q.total <= 0) return;
      const int progress = static_cast<int>(std::min<int64_t>(99, q.done * 100 / q.total));
      if (progress == q.lastProgress) return;
      q.lastProgress = progress;
      request.SetProgress(progress);
      const TBgdRequestCallback callback = request.GetCallback();
      if (callback) callback(request.GetData(), &request);
    } catch (const std::exception& e) {
      Error(std::string("TVrmBgdDispatcher.doOnEventProgress: ") + e.what());
    }
  }

  void ExecQuery(TBgdRequest& request) {
    auto* data = static_cast<TVrmBgdRequestDataExecLogQuery*>(request.GetData());
    try {
      cancel = false;
      data->ResultList = std::make_unique<TLogInfoList>();
      TLogInfoList& list = *data->ResultList;
      QueryState q;
      std::string folder;
      std::string pass;
      {
        TLockGuard guard(lock);
        folder = data->Cond.GetFolderSelector() == 1 ? secondaryFolder : primaryFolder;
        pass = password;
      }
      const TEventCond& cond = data->Cond;
      q.kindMask = cond.GetKindMask();
      q.firstDay = cond.DayCount() > 0 ? cond.GetDay(0) : 0;
      q.lastDay = cond.DayCount() > 1 ? cond.GetDay(1) : 0;
      q.fromMs = MsOfDay(cond.GetTimeFrom());
      q.toMs = MsOfDay(cond.GetTimeTo());
      q.useTimeOfDay = cond.UseTimeOfDay();
      // One day's files carry its date in their names; a range (or no day at all)
      // needs every file, filtered by the record times.
      std::string mask = "*";
      if (q.firstDay > 0 && !(q.lastDay > 0 && q.lastDay != q.firstDay)) {
        mask = "VTS" + FormatDateTime("yyyymmdd", q.firstDay) + "*";
      }
      mask += ".efs";
      std::vector<std::string> files;
      if (!folder.empty()) {
        TFileList found;
        ListFiles(JoinPath(folder, mask), faAnyFile & ~faDirectory, found);
        for (const auto& item : found) files.push_back(JoinPath(folder, item.Name));
      }
      for (const auto& name : files) {
        try {
          TFileEventStream file(name, pass, 0, esmRead);
          q.total += file.GetSize();
        } catch (...) {
          // Not readable: skipped here, reported by the second pass.
        }
      }

      const bool remote = data->Protocol != nullptr;
      int motions = 0;
      bool stopped = false;
      for (const auto& name : files) {
        if (stopped) break;
        try {
          q.lastPosition = 0;
          TFileEventStream file(name, pass, 0, esmRead);
          file.SetFilter([&](TCustomEventStream& s, const TEventRecordHeader& h) { return Passes(q, s, h); });
          file.SetProgress([&](TCustomEventStream&, int64_t position) { Progress(q, request, position); });
          while (file.ReadNext()) {
            std::unique_ptr<TBaseLogInfo> entry = file.GetLogInfo();
            if (!entry) throw Exception("Invalid event");
            if (entry->GetClassType() == TLogInfoClass::MotionLogInfo) {
              if (cond.OmitPictures() || (remote && motions >= kVrmRemotePictureLimit)) {
                static_cast<TMotionLogInfo&>(*entry).ClearPicture();
              }
              ++motions;
            }
            list.Add(std::move(entry));
            if (cancel.load() || stopping.load()) {
              stopped = true;
              break;
            }
          }
        } catch (const std::exception& e) {
          // A damaged file ends its own scan only; the other files still count.
          auto entry =
              std::make_unique<TBaseLogInfo>(Text(VRMTXT_LOGFILEERROR) + " " + name + ": " + e.what(), claiWarning);
          entry->SetTime(env.now());
          list.Add(std::move(entry));
          Error(Text(VRMTXT_LOGFILEERROR) + " " + name + ": " + e.what());
        }
      }
      if (!stopped) {
        if (remote && !cond.OmitPictures() && motions >= kVrmRemotePictureLimit) {
          auto note = std::make_unique<TBaseLogInfo>(Text(VRMTXT_NUMBEROFPICTURESREDUCED) + " " +
                                                         std::to_string(kVrmRemotePictureLimit) + " " +
                                                         Text(VRMTXT_FROM2) + " " + std::to_string(motions),
                                                     claiWarning);
          note->SetTime(env.now());
          list.Add(std::move(note));
        }
        SortLogInfoList(list, false);
        request.SetDone(true);
        if (remote) {
          request.SetProgress(99);
          request.SetText(Text(VRMTXT_TRANSFERRINGDATA) + "...");
          const TBgdRequestCallback callback = request.GetCallback();
          if (callback) callback(data, &request);
        }
      } else {
        data->Stopped = true;
        data->ResultList.reset();
      }
    } catch (const std::exception& e) {
      // The caller still hears of the end (not done, no list), so that nobody waits
      // for a result that will not come.
      request.SetDone(false);
      data->ResultList.reset();
      Error(std::string("DispatchRequest: ") + e.what());
    }
  }

  // The completion of a local query.
  void LocalQueryDone(TBgdRequestData* d, TBgdRequest* request) {
    TVrmQueryResultHandler h;
    void* owner = nullptr;
    {
      TLockGuard guard(callbackLock);
      h = handler;
      owner = handlerOwner;
    }
    auto* data = static_cast<TVrmBgdRequestDataExecLogQuery*>(d);
    const int progress = request->GetProgress();
    if (request->IsDropped()) {
      if (h) h(owner, 100, nullptr);
      return;
    }
    if (progress < 100) {
      if (h) h(owner, progress, nullptr);
      return;
    }
    if (request->IsDone()) {
      if (h) h(owner, 100, data->TakeResultList());
      return;
    }
    // A cancelled query is not reported: its view closed its progress already and may
    // be waiting for the next query by now.
    if (data->Stopped) return;
    if (h) h(owner, 100, nullptr);
  }

  bool QueueQuery(const TEventCond& cond, TBaseCommunicationProtocol* protocol, TBgdRequestCallback completion) {
    if (stopping.load()) return false;
    std::unique_lock<std::mutex> submit(submitLock);
    if (vrm->GetQueueCount() >= kBgdMaxQueuedRequests) {
      submit.unlock();
      Error("ExecLogQueryGetList: query refused, " + std::to_string(kBgdMaxQueuedRequests) + " queries are waiting");
      return false;
    }
    auto* data = new TVrmBgdRequestDataExecLogQuery(cond, protocol);
    TBgdRequest::Create(*vrm, BGD_REQUEST_VRM_EXECLOGQUERY, data, 0, 0, std::move(completion), true, false);
    return true;
  }

  // Queues a copy of the entry for the event files. Beyond the bound the event is
  // dropped, counted and told once a minute: the event log never holds up capture.
  void QueueEvent(const TBaseLogInfo& entry) {
    const int64_t bytes = entry.GetMemorySize();
    std::string line;
    bool taken = false;
    {
      std::lock_guard<std::mutex> g(eventLock);
      if (eventBytes > 0 && eventBytes + bytes > env.eventQueueBytes) {
        ++droppedEvents;
        ++shedUnreported;
        const int64_t nowMs = env.clock->NowMs();
        if (lastShedLine == INT64_MIN || nowMs - lastShedLine >= kVrmDropLogIntervalMs) {
          line = "VRME: event queue full, events dropped: " + std::to_string(shedUnreported);
          shedUnreported = 0;
          lastShedLine = nowMs;
        }
      } else {
        eventBytes += bytes;  // held while the copy is made outside the lock
        taken = true;
      }
    }
    if (!line.empty()) Error(line);
    if (!taken) return;
    std::unique_ptr<TBaseLogInfo> copy;
    try {
      copy = entry.Clone();
    } catch (...) {
      std::lock_guard<std::mutex> g(eventLock);
      eventBytes -= bytes;
      throw;
    }
    bool queue = false;
    {
      std::lock_guard<std::mutex> g(eventLock);
      events.push_back({std::move(copy), bytes});
      queue = !writeQueued;
      writeQueued = true;
    }
    if (queue) QueueWrite();
  }

  // Request 338. Reports beyond the request bound are refused, so that the event
  // worker's queue never overflows: a report is a courtesy to the maker.
  void QueueReport(std::unique_ptr<TBaseLogInfo> entry) {
    std::unique_lock<std::mutex> submit(submitLock);
    if (vrme->GetQueueCount() >= kBgdMaxQueuedRequests - kVrmReservedEventRequests) return;
    auto* data = new TVrmBgdRequestDataAddLi(std::move(entry));
    TBgdRequest::Create(*vrme, BGD_REQUEST_VRM_BROVIKMESSAGE, data, 0, 0, {}, true, false);
  }
};

// ---- Dispatchers ------------------------------------------------------------------------

namespace {

TVrmBgdDispatcherBase::TVrmBgdDispatcherBase(const std::string& name, std::weak_ptr<Tdm_vrm_server::TCore> core,
                                             Clock& clock, int stopTimeoutMs)
    : TBgdRequestsDispatcher(
          name,
          [core](TCommonCamera*, const std::string& text, TCameraLogAdvancedInfo kind) {
            auto c = core.lock();
            if (!c) return;
            const TVrmLogCallback cb = CopyUnderLock(c->callbackLock, c->error);
            if (cb) cb(kPrefix + text, kind);
          },
          nullptr, clock, stopTimeoutMs),
      core_(std::move(core)) {}

void TVrmBgdDispatcher::Execute(TBgdRequest& request) {
  auto core = core_.lock();
  if (!core) return;
  if (request.GetKind() == BGD_REQUEST_VRM_EXECLOGQUERY) core->ExecQuery(request);
}

void TVrmBgdDispatcher::OnOverload() {
  // Not reached: queries beyond the bound are refused before they are queued. Queries
  // never stop recording.
}

void TVrmBgdEventDispatcher::Execute(TBgdRequest& request) {
  auto core = core_.lock();
  if (!core) return;
  switch (request.GetKind()) {
    case BGD_REQUEST_VRM_ADDLOGINFO:
      core->ExecWriteEvents();
      break;
    case BGD_REQUEST_VRM_BROVIKMESSAGE:
      core->ExecWebReport(request);
      break;
    case kRequestSyncPoint:
      // Events queued before the wait may still be waiting behind it for a write
      // request: they are written here, so the wait ends after them.
      core->ExecWriteEvents();
      break;
    default:
      break;
  }
}

void TVrmBgdEventDispatcher::OnOverload() {
  auto core = core_.lock();
  if (!core) return;
  // Reports are refused before the bound and events have a queue of their own, so
  // only waits of tests get here. Capture goes on whatever the event log does.
  core->Error("VRME: overload, the waiting requests were dropped");
}

}  // namespace

// ---- Tdm_vrm_server ---------------------------------------------------------------------

Tdm_vrm_server::Tdm_vrm_server(TVrmServerEnv env) : core_(std::make_shared<TCore>(std::move(env))) {
  Clock& clock = *core_->env.clock;
  core_->vrm = std::make_shared<TVrmBgdDispatcher>("VRM", core_, clock, core_->env.stopTimeoutMs);
  core_->vrm->SetExitWhenIdle(true);
  core_->vrme = std::make_shared<TVrmBgdEventDispatcher>("VRME", core_, clock, core_->env.stopTimeoutMs);
}

Tdm_vrm_server::~Tdm_vrm_server() {
  StartDestroy();
  try {
    core_->CloseEventFiles();
  } catch (const std::exception& e) {
    core_->Error(std::string("CloseEventFiles: ") + e.what());
  }
  // A worker given up after the stop limit keeps its dispatcher and reaches the core
  // only through a weak link, so the core goes with whoever lets go of it last.
  {
    // A worker given up after the stop limit must not call into an owner that is gone.
    TLockGuard guard(core_->callbackLock);
    core_->message = nullptr;
    core_->error = nullptr;
    core_->handler = nullptr;
  }
  core_->vrm.reset();
  core_->vrme.reset();
}

void Tdm_vrm_server::Setup(const std::string& databaseFolder, const std::string& primaryFolder, int32_t value,
                           const std::string& queryLogin, int32_t mode, int32_t port, int32_t minFreePercent,
                           const std::string& secondaryFolder, TVrmLogCallback message, TVrmLogCallback error) {
  std::string folder;
  {
    TLockGuard guard(core_->lock);
    core_->databaseFolder = databaseFolder;
    core_->primaryFolder = primaryFolder;
    core_->secondaryFolder = secondaryFolder == primaryFolder ? std::string() : secondaryFolder;
    core_->queryLogin = queryLogin;
    core_->mode = mode;
    core_->port = port;
    if (mode == 2) core_->value = value;
    core_->minFree = minFreePercent;
    folder = databaseFolder;
  }
  {
    TLockGuard guard(core_->callbackLock);
    core_->message = std::move(message);
    core_->error = std::move(error);
  }
  if (mode == 1) core_->Error("Setup: the listening mode is not available");
  try {
    if (!folder.empty()) ForceDirectories(folder);
  } catch (const std::exception& e) {
    core_->Error(std::string("InitDatabase: ") + e.what());
  }
}

void Tdm_vrm_server::SetWebReportAddress(const std::string& address) {
  TLockGuard guard(core_->lock);
  core_->webAddress = address;
}

void Tdm_vrm_server::AddDatabaseLogMsg(const std::string& text, const std::string& camera, TDateTime time,
                                       TCameraLogAdvancedInfo kind) {
  if (kind == claiDebug) return;
  try {
    if (core_->stopping.load()) return;
    TBaseLogInfo entry(text, kind);
    entry.SetTime(time);
    entry.SetSource(camera);
    AddDatabaseLogInfo(entry);
  } catch (const std::exception& e) {
    core_->Error(std::string("AddDatabaseLogMsg: ") + e.what());
  }
}

void Tdm_vrm_server::AddDatabaseLogInfo(const TBaseLogInfo& entry) {
  try {
    if (core_->stopping.load()) return;
    core_->QueueEvent(entry);
  } catch (const std::exception& e) {
    core_->Error(std::string("AddDatabaseLogInfo: ") + e.what());
  }
}

void Tdm_vrm_server::AddBrovikLogMsg(const std::string& text, const std::string& camera, TDateTime time,
                                     TCameraLogAdvancedInfo kind) {
  try {
    if (core_->stopping.load()) return;
    auto entry = std::make_unique<TBaseLogInfo>(text, kind);
    entry->SetTime(time);
    entry->SetSource(camera);
    core_->QueueReport(std::move(entry));
  } catch (const std::exception& e) {
    core_->Error(std::string("Tdm_vrm_server.AddBrovikLogMsg: ") + e.what());
  }
}

bool Tdm_vrm_server::ExecLogQueryGetList(const TEventCond* cond) {
  try {
    if (core_->stopping.load()) return false;
    TEventCond query;
    if (cond) {
      query.Assign(*cond);
    } else {
      query.AddDay(DayOf(core_->env.now()));
    }
    std::weak_ptr<TCore> weak = core_;
    static const char kCode = 0;
    TBgdRequestCallback done(core_.get(), &kCode, [weak](TBgdRequestData* data, TBgdRequest* request) {
      if (auto core = weak.lock()) core->LocalQueryDone(data, request);
    });
    if (core_->QueueQuery(query, nullptr, std::move(done))) return true;
  } catch (const std::exception& e) {
    core_->Error(std::string("ExecLogQueryGetList: ") + e.what());
  }
  TVrmQueryResultHandler h;
  void* owner = nullptr;
  {
    TLockGuard guard(core_->callbackLock);
    h = core_->handler;
    owner = core_->handlerOwner;
  }
  if (h && !core_->stopping.load()) h(owner, 100, nullptr);
  return false;
}

bool Tdm_vrm_server::QueueRemoteLogQuery(const TEventCond& cond, TBaseCommunicationProtocol* protocol,
                                         TBgdRequestCallback completion) {
  try {
    return core_->QueueQuery(cond, protocol, std::move(completion));
  } catch (const std::exception& e) {
    core_->Error(std::string("ExecLogQueryGetList: ") + e.what());
    return false;
  }
}

void Tdm_vrm_server::SetQueryResultHandler(TVrmQueryResultHandler handler, void* owner) {
  TLockGuard guard(core_->callbackLock);
  core_->handler = std::move(handler);
  core_->handlerOwner = owner;
}

void Tdm_vrm_server::CancelQuery() { core_->cancel = true; }

void Tdm_vrm_server::SetMinFreeSpace(int32_t percent) {
  TLockGuard guard(core_->lock);
  core_->minFree = percent;
}

void Tdm_vrm_server::SetEventFilePassword(const std::string& password) {
  TLockGuard guard(core_->lock);
  core_->password = password;
}

void Tdm_vrm_server::PrepareEventFile() { core_->PrepareEventFile(); }

void Tdm_vrm_server::CloseEventFiles() { core_->CloseEventFiles(); }

void Tdm_vrm_server::StartDestroy() {
  if (core_->stopping.exchange(true)) return;
  core_->Message("Tdm_vrm_server.StartDestroy", claiDebug);
  DisconnectClients();
  core_->cancel = true;
  core_->vrm->Shutdown();
  core_->vrme->Shutdown();
}

bool Tdm_vrm_server::WaitEventsHandled(int timeoutMs) {
  struct Point {
    std::mutex m;
    std::condition_variable cv;
    bool reached = false;
    bool dropped = false;
  };
  auto point = std::make_shared<Point>();
  static const char kCode = 0;
  TBgdRequestCallback reached(point.get(), &kCode, [point](TBgdRequestData*, TBgdRequest* request) {
    std::lock_guard<std::mutex> g(point->m);
    point->reached = true;
    point->dropped = request->IsDropped();  // dropped on an overload: the events before it were not all handled
    point->cv.notify_all();
  });
  if (core_->stopping.load()) return false;
  TBgdRequest::Create(*core_->vrme, kRequestSyncPoint, nullptr, 0, 0, std::move(reached), false, false);
  std::unique_lock<std::mutex> lock(point->m);
  return point->cv.wait_for(lock, std::chrono::milliseconds(timeoutMs), [&] { return point->reached; }) &&
         !point->dropped;
}

std::string Tdm_vrm_server::GetPrimaryEventFileName() const {
  TLockGuard guard(core_->lock);
  return core_->primary ? core_->primary->GetFileName() : std::string();
}

std::string Tdm_vrm_server::GetSecondaryEventFileName() const {
  TLockGuard guard(core_->lock);
  return core_->secondary ? core_->secondary->GetFileName() : std::string();
}

int Tdm_vrm_server::GetFailedWebReports() const { return core_->failedReports.load(); }

int64_t Tdm_vrm_server::GetDroppedEvents() const { return core_->droppedEvents.load(); }

int64_t Tdm_vrm_server::GetEventFlushes() const { return core_->flushes.load(); }

int64_t Tdm_vrm_server::GetWriterWakeUps() const { return core_->vrme->WakeUps(); }

TQvPasFileLangDriver& Tdm_vrm_server::lg_dm_vrm_server() { return core_->lg; }

}  // namespace vistrel

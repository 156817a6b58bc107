/*
 * Sends each log line to several receivers and feeds camera frames to a recorder for the storage
 * folder and, if there is one, for the backup folder. Setup must come first: until then there is
 * no configuration for the text log, no event-log server and no folder to record to. Recorders are
 * made when the first frame arrives for their folder. Recording runs under the module's lock and
 * only collects the lines it wants logged; they go through the normal log path once the lock is
 * left. The text log itself works without that lock, so a recorder can write to it at any point.
 */
#include "core/capture/VcamLog.h"

#include "core/base/DateUtils.h"
#include "core/base/StringTools.h"
#include "core/platform/AppendFile.h"
#include "core/platform/Errors.h"
#include "core/platform/Folders.h"

namespace vistrel {

// Built once, on the first call. Entry number 1 must stay equal to VCAMLOGTXT_NOTENOUGHHDDSPACE,
// by which Record looks up the text.
const TQvLangTable& vcam_dm_vcam_log_lgd() {
  static const TQvLangTable table(
      "vcam_dm_vcam_log_lgd", 1, 1,
      {
          {1, "dm_vcam_log.lgs_notenoughhddspace", "Nedostatek místa na disku", "Not enough hdd space"},
      });
  return table;
}

namespace {

// Kinds that go to the maker's event report.
bool ReportedKind(TCameraLogAdvancedInfo kind) {
  return kind == claiException || kind == claiStopException || kind == claiDebugBrovik;
}

}  // namespace

// Fills the hooks left empty with the real clock and local time.
Tdm_vcam_log::Tdm_vcam_log(TVcamLogEnv env) : env_(std::move(env)), lg_("lg_dm_vcam_log") {
  if (!env_.clock) env_.clock = &RealClock();
  if (!env_.now) env_.now = [] { return Now(); };
  // Runs after the module's own hooks are filled, so the server shares them: a test that replaces
  // only the module's clock moves the server's as well.
  if (!env_.server.clock) env_.server.clock = env_.clock;
  if (!env_.server.now) env_.server.now = env_.now;
  onOpenTextLog_ = env_.openTextLog;
  lg_.SetUnitOwner("vcam_dm_vcam_log");
  lg_.SetFormOwner("dm_vcam_log");
  lg_.SetDirectInit(false);
  InstallLangTable(lg_, vcam_dm_vcam_log_lgd());
}

Tdm_vcam_log::~Tdm_vcam_log() {
  std::unique_ptr<TRecordModule> primary;
  std::unique_ptr<TRecordModule> secondary;
  std::unique_ptr<Tdm_vrm_server> vrm;
  {
    // The lock covers only the moves. Freed under it, the recorders could block on their own last
    // log lines, whose receivers may call back into this module.
    TLockGuard guard(lock_);
    primary = std::move(primary_);
    secondary = std::move(secondary_);
    vrm = std::move(vrm_);
  }
  // The recorders write what is queued and close their files as they go.
  primary.reset();
  secondary.reset();
  vrm.reset();
}

void Tdm_vcam_log::Setup(TVRavUvefig& config, TCameraLogCallback coreLog) {
  std::string primary;
  std::string secondary;
  std::string password;
  std::string address;
  int32_t minFree = 5;
  primary = config.GetStorageDir();
  secondary = config.GetBackupDir();
  // With both settings naming the same folder, each frame would be recorded there twice, so the
  // backup is dropped.
  if (secondary == primary) secondary.clear();
  minFree = config.GetMinFreeSpacePercent();
  password = config.GetEventFilePassword();
  address = config.ReadString(RK_VTS_MWS, "");
  {
    TLockGuard guard(lock_);
    config_ = &config;
    primaryFolder_ = primary;
    secondaryFolder_ = secondary;
    minFree_ = minFree;
    password_ = password;
    coreLog_ = std::move(coreLog);
  }
  // Set up completely before it is stored in vrm_, so other threads see either no server or a
  // finished one.
  auto vrm = std::make_unique<Tdm_vrm_server>(env_.server);
  vrm->SetWebReportAddress(address);
  vrm->SetEventFilePassword(password);
  // Read back from the member, because the parameter was moved from above.
  TCameraLogCallback core = CopyUnderLock(lock_, coreLog_);
  // The server's own lines go straight to the core and the text log. Through AddLogMsg they would
  // come back to the server as new events.
  vrm->Setup(
      config.GetProgramDir(), primary, 0, password, 0, config.GetRemoteServerPort(), minFree, secondary,
      [core](const std::string& text, TCameraLogAdvancedInfo kind) {
        if (core) core(nullptr, text, kind);
      },
      [this](const std::string& text, TCameraLogAdvancedInfo) { AddLogText(text, true); });
  {
    TLockGuard guard(lock_);
    vrm_ = std::move(vrm);
  }
  // A text log that cannot be opened costs one line, not the rest of the set-up.
  try {
    OpenTextLog();
  } catch (const std::exception& e) {
    AddLogText(std::string("OpenTextLog: ") + e.what(), false);
  }
  if (ImOn()) vrm_->AddBrovikLogMsg("1", "", env_.now(), claiMessage);
}

void Tdm_vcam_log::OpenTextLog() {
  const TVcamOpenTextLog handler = CopyUnderLock(lock_, onOpenTextLog_);
  if (handler) handler(*this);
}

void Tdm_vcam_log::SetOnOpenTextLog(TVcamOpenTextLog handler) {
  TLockGuard guard(lock_);
  onOpenTextLog_ = std::move(handler);
}

// False before Setup. The setting is read at each call, so a change applies from the next log
// line.
bool Tdm_vcam_log::ImOn() {
  TVRavUvefig* config = config_.load();
  return config && config->ReadBool("RK_VTS_IM");
}

void Tdm_vcam_log::AddLogText(const std::string& text, bool withTime) {
  if (textLogDisabled_.load()) return;
  try {
    TVRavUvefig* config = config_.load();
    if (!config) return;
    // Asked for at each line, so a file name that changes with the day is followed without
    // reopening anything.
    const std::string fileName = config->GetLogFileName();
    std::string line = withTime ? FormatDateTime("dd.mm.yy hh:nn:ss:zzz", env_.now()) + " - " + text : text;
    // Line breaks inside the text become spaces first, so one message stays one line; the closing
    // break is added afterwards or it would be replaced too.
    line = LineBreaksToSpaces(line) + "\r\n";
    AppendToFile(fileName, line);
  } catch (...) {
    // The text log is the last resort: its own errors have nowhere to go.
  }
}

void Tdm_vcam_log::LogLine(const std::string& text, TCameraLogAdvancedInfo kind) {
  const TCameraLogCallback core = CopyUnderLock(lock_, coreLog_);
  if (core) core(nullptr, text, kind);
}

// The text "Lost" from camera "Gate-3" reaches the text log and the core as "[Gate-3] - Lost",
// while the event files and the listener get text and camera separately. Exceptions from the
// receivers end here as a text-log line, so logging does not break the caller.
void Tdm_vcam_log::AddLogMsg(const std::string& text, const std::string& camera, TDateTime time,
                             TCameraLogAdvancedInfo kind) {
  try {
    const std::string line = camera.empty() ? text : "[" + camera + "] - " + text;
    AddLogText(line, true);
    LogLine(line, kind);
    TVcamLogInfoCallback onLogInfo;
    void* owner = nullptr;
    bool stopped;
    Tdm_vrm_server* vrm;
    {
      TLockGuard guard(lock_);
      onLogInfo = onLogInfo_;
      owner = onLogInfoOwner_;
      stopped = stopped_;
      // A plain pointer used after the lock is left: no thread may still be logging when the
      // module is destroyed or set up again.
      vrm = vrm_.get();
    }
    const bool im = ImOn();
    // The text log and the core have had the line by now, so they still get lines after
    // StopRecording; the other receivers do not.
    if (stopped) return;
    if (vrm) vrm->AddDatabaseLogMsg(text, camera, time, kind);
    if (onLogInfo) {
      TBaseLogInfo entry(text, kind);
      entry.SetTime(time);
      entry.SetSource(camera);
      onLogInfo(owner, *this, entry);
    }
    if (vrm && im && ReportedKind(kind)) vrm->AddBrovikLogMsg(text, camera, time, kind);
  } catch (const std::exception& e) {
    AddLogText(std::string("AddLogMsg: ") + e.what(), false);
  }
}

void Tdm_vcam_log::AddCameraInfo(TBaseLogInfo* entry, bool freeIt) {
  // Takes ownership before anything else, so each way out frees the entry, the early return and
  // exceptions included. With freeIt false it holds null and the entry stays the caller's.
  std::unique_ptr<TBaseLogInfo> owned(freeIt ? entry : nullptr);
  if (!entry) return;
  try {
    const std::string text = entry->GetDisplayText();
    AddLogText(text, false);
    LogLine(text, entry->GetKind());
    TVcamLogInfoCallback onLogInfo;
    void* owner = nullptr;
    bool stopped;
    Tdm_vrm_server* vrm;
    {
      TLockGuard guard(lock_);
      onLogInfo = onLogInfo_;
      owner = onLogInfoOwner_;
      stopped = stopped_;
      vrm = vrm_.get();
    }
    const bool im = ImOn();
    if (stopped) return;
    // The listener runs before the event files here, unlike in AddLogMsg. It gets the entry
    // itself, so what it changes is what the server receives, while text was taken beforehand.
    if (onLogInfo) onLogInfo(owner, *this, *entry);
    if (vrm) vrm->AddDatabaseLogInfo(*entry);
    if (vrm && im && ReportedKind(entry->GetKind())) {
      vrm->AddBrovikLogMsg(text, entry->GetSource(), entry->GetTime(), entry->GetKind());
    }
  } catch (const std::exception& e) {
    AddLogText(std::string("AddCameraInfo: ") + e.what(), false);
  }
}

// Both are set under one lock so that a reader copies a matching pair. A call already under way
// may still use the former pair, so the former owner must stay valid until it ends.
void Tdm_vcam_log::SetOnLogInfo(TVcamLogInfoCallback callback, void* owner) {
  TLockGuard guard(lock_);
  onLogInfo_ = std::move(callback);
  onLogInfoOwner_ = owner;
}

// The recorder keeps the folder, password and core callback of the moment it was made; a later
// Setup does not change an existing one.
TRecordModule& Tdm_vcam_log::Recorder(std::unique_ptr<TRecordModule>& recorder, const std::string& folder) {
  if (!recorder) {
    // A recorder's lines (a full disk among them) go to the text log too, and without
    // this module's lock: its writer logs while it holds its own lock, which the
    // recording path takes under this module's lock.
    TCameraLogCallback core = coreLog_;
    TCameraLogCallback lines = [this, core](TCommonCamera* camera, const std::string& text,
                                            TCameraLogAdvancedInfo kind) {
      AddLogText(text, true);
      if (core) core(camera, text, kind);
    };
    recorder = std::make_unique<TRecordModule>(folder, password_, std::move(lines), *env_.clock, env_.now);
    recorder->PrepareFile();
  }
  return *recorder;
}

int Tdm_vcam_log::FreeSpaceOf(TRecordModule& recorder) {
  if (env_.freeSpacePercent) return env_.freeSpacePercent(recorder);
  return recorder.GetFreeSpacePercent();
}

// Needs the lock held. It returns its messages as text because logging them here would call
// listeners under the lock. At most one of the two lines is filled per call.
bool Tdm_vcam_log::Record(std::unique_ptr<TRecordModule>& recorder, const std::string& folder, TFolderSpace& space,
                          const TRecordPicture& picture, TStream* mask, const std::string& camera, int64_t timeMs,
                          std::string& lowSpaceLine, std::string& resumedLine) {
  TRecordModule& r = Recorder(recorder, folder);
  const int free = FreeSpaceOf(r);
  // With a minimum of 5, 4 percent free refuses the frame and 5 accepts it.
  if (free < minFree_) {
    // A full disk refuses every frame of every camera: one line when the folder runs
    // short, then a count at most once a minute, not one line per frame.
    const int64_t nowMs = env_.clock->NowMs();
    const std::string text = lg_.GetStringByIndex(VCAMLOGTXT_NOTENOUGHHDDSPACE) + " - " + r.GetFileName();
    ++space.refused;
    ++space.unreported;
    // The first refusal starts the count at 1 and is reported at once, so it is not part of the
    // "more frames". At 25 frames a second the next line comes a minute later and says 1500;
    // resuming right then would report 1501.
    if (!space.low) {
      space.low = true;
      space.lastLog = nowMs;
      space.refused = 1;
      space.unreported = 0;
      lowSpaceLine = text + (free <= 0 ? " (the disk is full)" : "");
    } else if (nowMs - space.lastLog >= kVcamLowSpaceLogIntervalMs) {
      space.lastLog = nowMs;
      lowSpaceLine = text + ": " + std::to_string(space.unreported) + " more frames not recorded" +
                     (free <= 0 ? ", the disk is full" : "");
      space.unreported = 0;
    }
    return false;
  }
  if (space.low) {
    resumedLine = "Recording again in " + folder + "; " + std::to_string(space.refused) +
                  " frames were not recorded while its disk was short of space";
    // Clears the counts and the low mark, so the next shortage is reported at once again.
    space = TFolderSpace{};
  }
  if (picture.stream != nullptr)
    r.AddFrame(*picture.stream, mask, picture.convert, camera, timeMs);
  else
    r.AddFrame(*picture.jpeg, mask, camera, timeMs);
  return true;
}

bool Tdm_vcam_log::RecordFrame(TStream& picture, const std::string& camera, TDateTime time, int32_t uix, bool convert,
                               const TMotionDetector* detector) {
  return RecordPicture({&picture, nullptr, convert}, camera, time, uix, detector);
}

bool Tdm_vcam_log::RecordJpegFrame(const TFrameBuffer& jpeg, const std::string& camera, TDateTime time, int32_t uix,
                                   const TMotionDetector* detector) {
  // An empty JPEG stops here and so does not enter the counts of refused frames.
  if (FrameBufferSize(jpeg) == 0) return false;
  return RecordPicture({nullptr, &jpeg, false}, camera, time, uix, detector);
}

namespace {
constexpr size_t kMaskReserve = 256;
}  // namespace

// The detector's settings are written to memory before the lock is taken, and the same copy serves
// both folders.
bool Tdm_vcam_log::RecordPicture(const TRecordPicture& picture, const std::string& camera, TDateTime time, int32_t uix,
                                 const TMotionDetector* detector) {
  TMemoryStream mask;
  if (detector) {
    // The settings are written field by field: room for them at once, not a growth per field.
    mask.Bytes().reserve(kMaskReserve);
    detector->SaveToStream(mask);
  }
  // Camera "Gate" with uix 3 is recorded and logged as "Gate-3".
  const std::string cameraText = camera + "-" + std::to_string(uix);
  const int64_t timeMs = DateTimeToMSecs(time);
  bool taken = false;
  std::string lines[4];
  {
    TLockGuard guard(lock_);
    // Without a storage folder nothing is recorded, even if a backup folder is set.
    if (primaryFolder_.empty()) return false;
    taken = Record(primary_, primaryFolder_, primarySpace_, picture, detector ? &mask : nullptr, cameraText, timeMs,
                   lines[0], lines[1]);
    if (!secondaryFolder_.empty()) {
      // Record stands left of the || on purpose: with taken first, a frame accepted by the storage
      // folder would skip the backup.
      taken = Record(secondary_, secondaryFolder_, secondarySpace_, picture, detector ? &mask : nullptr, cameraText,
                     timeMs, lines[2], lines[3]) ||
              taken;
    }
  }
  // The lock is free again, which AddLogMsg needs as it takes it itself. Even places hold the
  // low-space lines, logged as warnings; odd ones the lines about recording again.
  for (int i = 0; i < 4; ++i) {
    if (!lines[i].empty()) AddLogMsg(lines[i], cameraText, env_.now(), i % 2 == 0 ? claiWarning : claiMessage);
  }
  return taken;
}

// Waits without the lock, so frames can still be queued meanwhile. The pointer stays good because
// a recorder, once made, is freed only with the module. Without a recorder the answer comes at
// once: true only for a count of zero or less.
bool Tdm_vcam_log::WaitFramesWritten(int64_t count, int timeoutMs) {
  TRecordModule* recorder = nullptr;
  {
    TLockGuard guard(lock_);
    recorder = primary_.get();
  }
  return recorder ? recorder->WaitFramesWritten(count, timeoutMs) : count <= 0;
}

void Tdm_vcam_log::CloseRecordFiles() {
  TLockGuard guard(lock_);
  if (primary_) primary_->CloseFile();
  if (secondary_) secondary_->CloseFile();
}

// Empty until the first frame has created the recorder.
std::string Tdm_vcam_log::GetRecordFileName() {
  TLockGuard guard(lock_);
  return primary_ ? primary_->GetFileName() : std::string();
}

std::string Tdm_vcam_log::GetSecondRecordFileName() {
  TLockGuard guard(lock_);
  return secondary_ ? secondary_->GetFileName() : std::string();
}

// Nothing clears stopped_ again, so from here on log lines reach only the text log and the core
// callback.
void Tdm_vcam_log::StopRecording() {
  TLockGuard guard(lock_);
  stopped_ = true;
  if (primary_) primary_->StopRequest();
  if (secondary_) secondary_->StopRequest();
}

// Lasts for the life of the module; no method turns the text log on again.
void Tdm_vcam_log::DisableTextLog() { textLogDisabled_ = true; }

// Checks neither stopped_ nor ImOn, unlike the reports sent from AddLogMsg. Before Setup the text
// is dropped.
void Tdm_vcam_log::SendWebMessage(const std::string& text) {
  Tdm_vrm_server* vrm;
  {
    TLockGuard guard(lock_);
    vrm = vrm_.get();
  }
  if (vrm) vrm->AddBrovikLogMsg(text, "", env_.now(), claiMessage);
}

bool Tdm_vcam_log::HasSecondRecorder() {
  TLockGuard guard(lock_);
  return secondary_ != nullptr;
}

}  // namespace vistrel

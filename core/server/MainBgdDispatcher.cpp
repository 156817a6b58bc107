/*
 * Runs the server's background jobs: cleaning out old files, repairing unfinished records, testing
 * SMTP and FTP settings, sending alarm e-mails and broadcasting packets. The queueing functions at
 * the end pack a job's input into a data object and pass it with a kind to Queue; Execute later
 * picks the handler by that kind and casts the data to the type the handler needs. Handlers reach
 * the configuration, the texts and the broadcasts through the core. Broadcast errors are logged,
 * the settings tests put theirs into the request's result text, and the two mail handlers let
 * theirs leave Execute.
 */
#include "core/server/MainBgdDispatcher.h"

#include <chrono>
#include <cmath>
#include <ctime>
#include <filesystem>
#include <system_error>

#include "core/base/DateUtils.h"
#include "core/base/FileTools.h"
#include "core/base/StringTools.h"
#include "core/platform/Errors.h"
#include "core/platform/File.h"
#include "core/platform/LocalTime.h"
#include "core/records/FileEventStream.h"
#include "core/server/FtpMod.h"
#include "core/server/SmtpClient.h"
#include "core/server/VsSmtp.h"

namespace vistrel {

namespace fs = std::filesystem;

namespace {

// The day number of a date-time (whole days, time of day cut off).
int64_t DayNumber(TDateTime dt) { return static_cast<int64_t>(std::floor(dt)); }

// The local date-time of the file's last write.
TDateTime FileLastWriteTime(const std::string& path) {
  std::error_code ec;
  const auto ft = fs::last_write_time(path, ec);
  // The callers work file by file and catch this, so an unreadable time skips one file and the run
  // goes on.
  if (ec) throw EOSError(ec.value(), "Cannot read the file time");
  // The file clock may count from another epoch than the system clock, so the stamp is converted
  // before it becomes a time_t. The result is in whole seconds, with milliseconds given as 0.
  const auto sys = std::chrono::file_clock::to_sys(ft);
  const time_t secs =
      std::chrono::system_clock::to_time_t(std::chrono::time_point_cast<std::chrono::system_clock::duration>(sys));
  TLocalTime local;
  LocalTimeOf(secs, local);
  return EncodeDateTime(local.Year, local.Month, local.Day, local.Hour, local.Minute, local.Second, 0);
}

// "yyyymmdd" as a date; anything else raises "'<text>' is not a valid date".
TDateTime ParseLogDate(const std::string& text) {
  // The digit check comes first because std::stoi throws its own error on letters. "20240131"
  // splits into 2024, 1 and 31; "20240231" passes this check but is refused by TryEncodeDate, as
  // there is no such day.
  bool digits = text.size() == 8;
  for (char c : text) digits = digits && c >= '0' && c <= '9';
  TDateTime date = 0;
  if (!digits ||
      !TryEncodeDate(std::stoi(text.substr(0, 4)), std::stoi(text.substr(4, 2)), std::stoi(text.substr(6, 2)), date)) {
    throw Exception("'" + text + "' is not a valid date");
  }
  return date;
}

void DeleteFileChecked(const std::string& path) {
  std::error_code ec;
  // fs::remove returns false without setting an error when the file does not exist; that case is
  // reported as ENOENT.
  if (!fs::remove(path, ec) || ec) throw EOSError(ec ? ec.value() : ENOENT, "Cannot delete the file");
}

bool SameNameNoCase(const std::string& a, const std::string& b) { return LowerCaseAscii(a) == LowerCaseAscii(b); }

// The SMTP session of an alarm e-mail: the request's server and account (log-in
// only when a user is set), one recipient, the request's sender.
TSmtpClient AlarmMailClient(const TMbtReqDataEmailAlarm& data, const TMainBgdEnv& env) {
  TSmtpSettings s;
  s.Host = data.Host;
  s.Port = data.Port;
  s.User = data.User;
  s.Password = data.Password;
  s.ConnectTimeoutMs = env.smtpConnectTimeoutMs;
  s.ResponseTimeoutMs = env.smtpResponseTimeoutMs;
  return TSmtpClient(s);
}

TMailMessage AlarmMailMessage(const TMbtReqDataEmailAlarm& data) {
  TMailMessage m;
  m.Sender = data.Sender;
  m.Recipients = {data.Recipient};
  return m;
}

bool Queue(TMainBgdDispatcher& dispatcher, int32_t code, std::unique_ptr<TBgdRequestData> data,
           TBgdRequestCallback completion = {}) {
  // release() gives up ownership before Create runs, so this function no longer frees the data,
  // whatever Create returns.
  return TBgdRequest::Create(dispatcher, code, data.release(), 0, 0, std::move(completion), true, false);
}

}  // namespace

TMainBgdDispatcher::TMainBgdDispatcher(const std::string& name, IMainBgdCore* core, TCameraLogCallback log, void* owner,
                                       Clock& clock, int stopTimeoutMs, TMainBgdEnv env)
    : TBgdRequestsDispatcher(name, std::move(log), owner, clock, stopTimeoutMs), core_(core), env_(std::move(env)) {}

void TMainBgdDispatcher::SetCore(IMainBgdCore* core, TMainBgdEnv env) {
  // A dispatcher built with a null core ignores its requests until a core is set here; the
  // environment is replaced along with it.
  env_ = std::move(env);
  core_ = core;
}

// The environment can supply its own clock; Cleaning takes the day it counts back from here.
TDateTime TMainBgdDispatcher::NowTime() const { return env_.now ? env_.now() : Now(); }

void TMainBgdDispatcher::Execute(TBgdRequest& request) {
  // Without a core the request is dropped: neither the done flag nor a result text is set.
  if (!core_) return;
  // The data may be null, as it is for cleaning. The casts below turn null or a wrong type into
  // null, and such a request passes without work or a log line.
  TBgdRequestData* data = request.GetData();
  switch (request.GetKind()) {
    case kMbtReqCleaning:
      Cleaning();
      break;
    case kMbtReqCheckSmtp:
      if (auto* d = dynamic_cast<TMbtReqDataCheckSmtp*>(data)) CheckSmtp(request, *d);
      break;
    case kMbtReqCheckFtp:
      if (auto* d = dynamic_cast<TMbtReqDataCheckFtp*>(data)) CheckFtp(request, *d);
      break;
    case kMbtReqMotionMail:
      if (auto* d = dynamic_cast<TMbtReqDataEmailAlarm*>(data)) MotionMail(*d);
      break;
    case kMbtReqRwcBroadcast:
      if (auto* d = dynamic_cast<TMbtReqDataBroadcastRwc*>(data)) BroadcastRwc(*d);
      break;
    case kMbtReqRlyBroadcast:
      if (auto* d = dynamic_cast<TMbtReqDataBroadcastRwc*>(data)) BroadcastRly(*d);
      break;
    case kMbtReqSequenceMail:
      if (auto* d = dynamic_cast<TMbtReqDataEmailAlarm*>(data)) SequenceMail(*d);
      break;
    case kMbtReqTakeOverRecords:
      if (auto* d = dynamic_cast<TMbtReqDataRecordFiles*>(data)) {
        // RepairRecord catches its own errors, so one damaged file does not keep the rest of the
        // list from being taken over.
        for (const std::string& path : d->Files) RepairRecord(path, false);
      }
      break;
    default:
      break;
  }
}

// ---- Cleaning and repair ------------------------------------------------------------

void TMainBgdDispatcher::LogSkipped(const std::string& path, const std::string& message) {
  Log("OldFileCleaning: \"" + path + "\": " + message, claiWarning);
}

void TMainBgdDispatcher::Cleaning() {
  Log(Core().GetText(MBTTXT_STARTOLDRECORDCLEANING) + "...", claiMessage);
  TVRavUvefig& config = Core().ConfigStore();
  const bool records = config.ReadBool("RK_VTS_DOR", false);
  const bool events = config.ReadBool("RK_VTS_DOE", false);
  const std::string storage = config.GetStorageDir();
  const std::string backup = config.GetBackupDir();
  if (records || events) {
    // The current files are closed as soon as one of the two switches is on, even if the day count
    // then turns out to be 0.
    Core().CloseCurrentFiles();
    // A missing, zero or negative day count deletes nothing and sends no broadcast, but the repair
    // below still runs.
    const int32_t days = config.ReadInteger("RK_VTS_DORD", 0);
    if (days > 0) {
      // Taken once for the whole run, so files handled before and after midnight are measured
      // against the same day.
      const double today = NowTime();
      for (const std::string& folder : {storage, backup}) {
        // An empty setting would mean the working folder.
        if (RemoveBlanks(folder).empty()) continue;
        if (records) {
          // Unfinished records (.jfw) age out like closed ones (.jfs), so one past the limit is
          // deleted here and never reaches the repair below.
          DeleteOldFiles(folder, "*.jfs", days, today);
          DeleteOldFiles(folder, "*.jfw", days, today);
        }
        if (events) {
          DeleteOldFiles(folder, "*.efs", days, today);
          DeleteOldFiles(folder, "*.efw", days, today);
        }
      }
      // Logs have their own switch, on by default, but they are only reached when records or
      // events are being cleaned and a day count is set.
      if (config.ReadBool("RK_VTS_DOL", true)) {
        const std::string logDir = config.GetLogDir();
        if (!RemoveBlanks(logDir).empty()) {
          DeleteOldLogs(logDir, config.GetLogFileMask(), days, today);
        }
      }
      // Sent once, after both folders and the logs, and also when no file was old enough to
      // delete.
      Core().PostBroadcast(kMbtBroadcastCleaningDone);
    }
  }
  // Repair depends on none of the switches above. The open names are fetched after the deletions
  // and serve for both folders.
  const std::vector<std::string> openFiles = Core().OpenRecordFileNames();
  for (const std::string& folder : {storage, backup}) {
    if (!RemoveBlanks(folder).empty()) RepairRecords(folder, openFiles);
  }
  Log(Core().GetText(MBTTXT_DONEOLDRECORDCLEANING), claiMessage);
}

void TMainBgdDispatcher::DeleteOldFiles(const std::string& folder, const std::string& mask, int32_t days,
                                        double today) {
  TFileList list;
  ListFiles(JoinPath(folder, mask), faArchive | faReadOnly, list);
  for (const TFileListItem& item : list) {
    const std::string path = JoinPath(folder, item.Name);
    try {
      // Whole days are compared, so the time of day has no effect. With days = 30, a file written
      // on day 45000 is kept on day 45030 (30 > 30 is false) and deleted on day 45031. A write
      // time in the future gives a negative age and keeps the file.
      if (DayNumber(today) - DayNumber(FileLastWriteTime(path)) > days) DeleteFileChecked(path);
    } catch (const std::exception& e) {
      LogSkipped(path, e.what());
    }
  }
}

void TMainBgdDispatcher::DeleteOldLogs(const std::string& folder, const std::string& mask, int32_t days, double today) {
  TFileList list;
  ListFiles(JoinPath(folder, mask), faArchive | faReadOnly, list);
  for (const TFileListItem& item : list) {
    const std::string path = JoinPath(folder, item.Name);
    try {
      // A log's age comes from the date in its name, not from its write time:
      // "server_20240131.log" gives the stem "server_20240131" and from it "20240131". A name
      // without a date in that place raises, so the file is logged as skipped and kept.
      const std::string stem = GetField(item.Name, 0, '.');
      if (DayNumber(today) - DayNumber(ParseLogDate(GetField(stem, 1, '_'))) > days) DeleteFileChecked(path);
    } catch (const std::exception& e) {
      LogSkipped(path, e.what());
    }
  }
}

void TMainBgdDispatcher::RepairRecords(const std::string& folder, const std::vector<std::string>& openFiles) {
  TFileList list;
  ListFiles(JoinPath(folder, "*.jfw"), faArchive | faReadOnly, list);
  for (const TFileListItem& item : list) {
    const std::string path = JoinPath(folder, item.Name);
    bool open = false;
    // Whole paths are compared, so openFiles must hold them in the form JoinPath builds. A match
    // keeps a record still being written from being repaired and renamed; empty names match
    // nothing.
    for (const std::string& name : openFiles) open = open || (!name.empty() && SameNameNoCase(name, path));
    if (!open) RepairRecord(path, true);
  }
}

void TMainBgdDispatcher::RepairRecord(const std::string& path, bool announce) {
  try {
    // With announce set the path is logged up front; the error branch at the end relies on that.
    if (announce) Log(Core().GetText(MBTTXT_REPAIRINGRECORDS) + " " + path, claiMessage);
    {
      // The inner block destroys the stream before the rename, so the file is no longer held open
      // by it when its name changes.
      TIndexedFileJpegMultiFrameStream stream;
      stream.SetRepairPauseMs(env_.repairPauseMs);
      stream.Open(path, jsmRepair, {}, Core().ConfigStore().GetEventFilePassword());
      stream.Close();
    }
    // Swaps the last four characters, so the path must end in an extension of that length:
    // "cam1.jfw" becomes "cam1.jfs".
    const std::string target = path.substr(0, path.size() - 4) + ".jfs";
    std::error_code ec;
    // A closed record of the same name is never replaced.
    bool renamed = !fs::exists(target, ec);
    // A rename can overwrite an existing target, hence the check before it. If the rename is not
    // done, the repaired file keeps its .jfw name and a later cleaning finds it again.
    if (renamed) {
      fs::rename(path, target, ec);
      renamed = !ec;
    }
    if (renamed) {
      Log(Core().GetText(MBTTXT_RECORDREPAIRED) + " " + target, claiMessage);
    } else {
      Log(Core().GetText(MBTTXT_RECORDRENAMEERROR) + " " + path + ". " +
              Core().GetText(MBTTXT_NOTPOSSIBLETOFINISHRECORDREPAIR) + "!",
          claiWarning);
    }
  } catch (const std::exception& e) {
    // Without the opening log line the message would not say which file it concerns, so the path
    // is put in front.
    Log(announce ? std::string(e.what()) : path + ": " + e.what(), claiWarning);
  }
}

// ---- Settings tests --------------------------------------------------------------------

void TMainBgdDispatcher::CheckSmtp(TBgdRequest& request, TMbtReqDataCheckSmtp& data) {
  try {
    TVRavUvefig& config = Core().ConfigStore();
    TSocksSettings socks;
    config.GetSocksInfo(socks);
    Tdm_vs_smtp smtp;
    smtp.SetTimeouts(env_.smtpConnectTimeoutMs, env_.smtpResponseTimeoutMs);
    // Server, account and addresses under test come from the request; the SOCKS settings and the
    // data folder come from the stored configuration.
    smtp.Setup(data.Host, data.Port, data.Password, data.User, false, config.GetSocksVersion(0), socks, {}, {}, {},
               true, data.Sender, config.GetDataDir(), data.Recipient);
    smtp.SendText("Vistrel - " + Core().GetText(MBTTXT_SMTPSETUPTEST), Core().GetText(MBTTXT_SMTPSETUPOK) + ".");
    request.SetDone(true);
  } catch (const std::exception& e) {
    // The error ends here: the done flag stays untouched and the requester learns the reason from
    // the result text.
    request.SetResultText(Core().GetText(MBTTXT_SMTPSETUPERR) + ": " + e.what());
  }
}

void TMainBgdDispatcher::CheckFtp(TBgdRequest& request, TMbtReqDataCheckFtp& data) {
  try {
    Tdm_ftp ftp;
    // A new module starts with the older engine, which refuses to work, so the engine must be
    // chosen first. This and the connection settings only take effect before Connect.
    ftp.SetEngine(Tdm_ftp::kEngineCurl);
    ftp.SetConnection(data.Host, data.User, data.Passive, data.Port, data.Password);
    TMemoryStream stream;
    const std::string text = Core().GetText(MBTTXT_TESTFTPSETUP);
    stream.Write(text.data(), static_cast<int64_t>(text.size()));
    // Writing leaves the position at the end of the text; it goes back so that the upload starts
    // at the first byte.
    stream.SetPosition(0);
    ftp.Connect();
    ftp.ChangeDir(data.RemoteDir);
    // Sent as binary and read back for comparison, so the test covers writing and reading in the
    // target folder; the next line covers deleting and leaves the folder as it was.
    ftp.Upload(stream, "ftpsetup.tmp", false, true);
    ftp.Delete("ftpsetup.tmp");
    ftp.Disconnect();
    // Reached only when each step from login to disconnect has passed, since any of them leaves by
    // exception.
    request.SetDone(true);
  } catch (const std::exception& e) {
    request.SetResultText(Core().GetText(MBTTXT_TESTFTPSETUPERR) + ": " + e.what());
  }
}

// ---- Alarm e-mails ------------------------------------------------------------------------

void TMainBgdDispatcher::MotionMail(TMbtReqDataEmailAlarm& data) {
  TMailMessage m = AlarmMailMessage(data);
  m.Subject = "Vistrel - " + Core().GetText(MBTTXT_MOTIONDETECTED);
  const std::string picture = JoinPath(Core().ConfigStore().GetDataDir(), "vistrel.jpg");
  {
    // The block closes the file before the mail is sent, so the attachment is complete on disk.
    // The name is fixed: each motion mail overwrites the picture of the one before. Mode 0600
    // limits the file to its owner.
    TFileStream file(picture, fmCreate, 0600);
    file.Write(data.Data.Memory(), data.Data.GetSize());
  }
  m.Attachments.push_back(picture);
  // A failed send leaves by exception, so the line below is logged only for mail that went out.
  AlarmMailClient(data, env_).Send(m);
  Log(Core().GetText(MBTTXT_SENTFRAME) + " \"" + m.Subject + "\" " + Core().GetText(MBTTXT_TO) + " " +
          RecipientListText(m),
      claiMessage);
}

void TMainBgdDispatcher::SequenceMail(TMbtReqDataEmailAlarm& data) {
  TAlarmLogInfoFrameSequence sequence;
  // The stream was filled by QueueSequenceMail and may still stand at its end; reading has to
  // start at the beginning.
  data.Data.SetPosition(0);
  sequence.ReadFromStream(data.Data);
  TMailMessage m = AlarmMailMessage(data);
  // Camera names may come from another installation: they must stay on their line.
  m.Subject = "Vistrel - " + RemoveLineBreaks(sequence.GetSource()) + " - " + Core().GetText(MBTTXT_ALARMFRAMESEQUENCE);
  // The text is UTF-8. The literal is split after \x8C because a hex escape swallows every hex
  // digit that follows, and the "a" of "as" would become part of it.
  m.Body = "Kamera: " + RemoveLineBreaks(sequence.GetCameraName()) + "\r\n" +
           "Zpr\xC3\xA1va: " + RemoveLineBreaks(sequence.GetDisplayText()) + "\r\n" +
           "\xC4\x8C"
           "as ud\xC3\xA1losti: " +
           FormatDateTime("dd.mm.yyyy hh:nn:ss:zzz", sequence.GetTime());
  const std::string folder = Core().ConfigStore().GetDataDir();
  for (int i = 0; i < sequence.FrameCount(); ++i) {
    // Numbered by frame, so the pictures of one mail do not overwrite each other; the next
    // sequence reuses the names.
    const std::string name = JoinPath(folder, "vistrel" + std::to_string(i) + ".jpg");
    bool saved = false;
    try {
      // A frame that cannot be saved is left out and the mail still goes: if frame 1 of three
      // fails, vistrel0.jpg and vistrel2.jpg are attached.
      saved = sequence.SaveFrame(i, name);
    } catch (const std::exception&) {
      saved = false;
    }
    if (saved) m.Attachments.push_back(name);
  }
  AlarmMailClient(data, env_).Send(m);
  Log(Core().GetText(MBTTXT_SENTFRAME) + " \"" + m.Subject + "\" " + Core().GetText(MBTTXT_TO) + " " +
          RecipientListText(m),
      claiMessage);
}

// ---- Broadcasts ------------------------------------------------------------------------------

void TMainBgdDispatcher::BroadcastRwc(TMbtReqDataBroadcastRwc& data) {
  try {
    // The packet is moved into the envelope, so a request can be broadcast only once.
    TRwcPacket envelope("", std::move(data.Packet), data.PacketType, data.Kind, "");
    // Emptied first, so that the size passed on below covers this envelope and nothing from
    // before.
    data.Buffer.SetSize(0);
    envelope.WriteToStream(data.Buffer);
    Core().QueueRwcReplies(static_cast<const uint8_t*>(data.Buffer.Memory()), data.Buffer.GetSize());
  } catch (const std::exception& e) {
    Log(std::string("BroadcastRwcPacket: ") + e.what(), claiWarning);
  }
}

void TMainBgdDispatcher::BroadcastRly(TMbtReqDataBroadcastRwc& data) {
  try {
    // No envelope is built on this path: the core receives the packet itself with its type and
    // kind.
    Core().SendRlyTransport(data.PacketType, std::move(data.Packet), data.Kind);
  } catch (const std::exception& e) {
    Log(std::string("BroadcastRlyPacket: ") + e.what(), claiWarning);
  }
}

// ---- Queueing --------------------------------------------------------------------------------

bool QueueCleaning(TMainBgdDispatcher& repDispatcher, TVRavUvefig& config) {
  // With both switches off nothing is queued, so the repair that Cleaning would do does not run
  // from here either.
  if (!config.ReadBool("RK_VTS_DOR", false) && !config.ReadBool("RK_VTS_DOE", false)) return false;
  return Queue(repDispatcher, kMbtReqCleaning, nullptr);
}

namespace {

// Whether a file may be taken over: no other open file holds a lock on it.
bool LeftOpen(const std::string& path) {
  TFile file = TFile::TryOpen(path, kFileRead | kFileNoFollow);
  // A file that cannot be opened counts as not left open, so it is passed over without an error.
  return file.Valid() && !file.IsLockedElsewhere(TFileLockKind::Exclusive);
}

std::vector<std::string> LeftFiles(const std::vector<std::string>& folders, const char* mask) {
  std::vector<std::string> found;
  for (const std::string& folder : folders) {
    // A blank folder setting is skipped, because the mask alone would search the working folder.
    if (RemoveBlanks(folder).empty()) continue;
    TFileList list;
    ListFiles(JoinPath(folder, mask), faArchive | faReadOnly, list);
    for (const TFileListItem& item : list) {
      const std::string path = JoinPath(folder, item.Name);
      if (LeftOpen(path)) found.push_back(path);
    }
  }
  return found;
}

}  // namespace

std::vector<std::string> LeftRecordFiles(const std::vector<std::string>& folders) {
  // Only collects the paths; the repair itself is done by the dispatcher once they are passed to
  // QueueRecordTakeOver.
  return LeftFiles(folders, "*.jfw");
}

std::vector<std::string> CloseLeftEventFiles(const std::vector<std::string>& folders) {
  std::vector<std::string> lines;
  // Unlike records, event files are closed right here in the caller's thread; the returned lines
  // tell what happened to each.
  for (const std::string& path : LeftFiles(folders, "*.efw")) {
    try {
      const TLeftEventFile left = CloseLeftEventFile(path);
      // The file can come into use after LeftFiles has looked at it; it is then left alone and
      // gets no line.
      if (left.InUse) continue;
      // With 12 events and 40 bytes cut, the line ends in "(12 events, a torn event of 40 bytes
      // cut off)"; with nothing cut, in "(12 events)".
      lines.push_back(
          "Event file " + path + " left open by an earlier run closed as " + left.Target + " (" +
          std::to_string(left.Records) + " events" +
          (left.CutBytes > 0 ? ", a torn event of " + std::to_string(left.CutBytes) + " bytes cut off" : "") + ")");
    } catch (const std::exception& e) {
      // One file that cannot be closed gets its own line and the loop goes on with the next.
      lines.push_back("Event file " + path + " left open by an earlier run cannot be closed: " + e.what());
    }
  }
  return lines;
}

bool QueueRecordTakeOver(TMainBgdDispatcher& repDispatcher, std::vector<std::string> files) {
  // False here means there was nothing to do, and no request is made.
  if (files.empty()) return false;
  auto data = std::make_unique<TMbtReqDataRecordFiles>();
  data->Files = std::move(files);
  return Queue(repDispatcher, kMbtReqTakeOverRecords, std::move(data));
}

bool QueueMotionMail(TMainBgdDispatcher& dispatcher, TVRavUvefig& config, const TBaseLogInfo& entry) {
  if (entry.GetKind() != claiMotion || !config.ReadBool("RK_VTS_EMO", false)) return false;
  // The mail settings are copied into the request now, so a change made before the mail is sent
  // does not affect it.
  auto data = std::make_unique<TMbtReqDataEmailAlarm>();
  data->Host = config.ReadString("RK_VTS_SMHN", "");
  // The port is kept as text, with "25" standing in when the setting is missing.
  data->Port = StrToIntDef0(config.ReadString("RK_VTS_SMP", "25"));
  data->User = config.ReadScrambled("RK_VTS_SMPU");
  data->Password = config.ReadScrambled("RK_VTS_SMPP");
  data->Sender = config.ReadString("RK_VTS_EMAS", "");
  data->Recipient = config.ReadString("RK_VTS_EMA", "");
  if (const auto* motion = dynamic_cast<const TMotionLogInfo*>(&entry)) {
    if (TMemoryStream* picture = motion->GetPicture()) {
      // The picture's bytes are copied, so sending does not depend on the log entry still
      // existing.
      data->Data.Write(picture->Memory(), picture->GetSize());
    }
    data->Value = motion->GetValue();
  }
  data->Time = entry.GetTime();
  return Queue(dispatcher, kMbtReqMotionMail, std::move(data));
}

bool QueueSequenceMail(TMainBgdDispatcher& dispatcher, TVRavUvefig& config, const TBaseLogInfo& entry) {
  const auto* sequence = dynamic_cast<const TAlarmLogInfoFrameSequence*>(&entry);
  // Kind and class must both fit: the cast gives access to the frames, and the kind keeps out
  // other entries of the same class.
  if (entry.GetKind() != claiAlarmFrameSequence || !sequence || !config.IsAlarmMailReady()) return false;
  const TAlarmMailSettings mail = config.GetAlarmMailSettings();
  auto data = std::make_unique<TMbtReqDataEmailAlarm>();
  data->Host = mail.Host;
  data->Port = mail.Port;
  data->User = mail.User;
  data->Password = mail.Password;
  data->Sender = mail.Sender;
  data->Recipient = mail.Recipient;
  // The whole sequence is serialized into the request; SequenceMail rebuilds it from these bytes
  // and needs no access to the entry.
  sequence->WriteToStream(data->Data);
  data->Value = sequence->GetAlarmCode();
  data->Time = sequence->GetTime();
  return Queue(dispatcher, kMbtReqSequenceMail, std::move(data));
}

namespace {

bool QueueBroadcast(TMainBgdDispatcher& dispatcher, int32_t code, int32_t type, std::unique_ptr<TVrmPacket> packet,
                    int32_t kind) {
  auto data = std::make_unique<TMbtReqDataBroadcastRwc>();
  data->PacketType = type;
  data->Kind = kind;
  data->Packet = std::move(packet);
  // Both kinds of broadcast carry the same data type, so only the code decides which handler sends
  // the packet.
  return Queue(dispatcher, code, std::move(data));
}

}  // namespace

bool QueueRwcBroadcast(TMainBgdDispatcher& dispatcher, int32_t type, std::unique_ptr<TVrmPacket> packet, int32_t kind) {
  return QueueBroadcast(dispatcher, kMbtReqRwcBroadcast, type, std::move(packet), kind);
}

bool QueueRlyBroadcast(TMainBgdDispatcher& dispatcher, int32_t type, std::unique_ptr<TVrmPacket> packet, int32_t kind) {
  return QueueBroadcast(dispatcher, kMbtReqRlyBroadcast, type, std::move(packet), kind);
}

void QueueAlarmBroadcast(TMainBgdDispatcher& dispatcher, const TBaseLogInfo& entry) {
  const auto* alarm = dynamic_cast<const TAlarmLogInfo*>(&entry);
  // Entries that are not alarms are ignored, so any log entry may be passed in.
  if (!alarm) return;
  // Each request owns its packet and gives it away when sent, so the alarm is packed twice. The
  // results are not checked: if one request is refused, the other is still queued.
  QueueRwcBroadcast(dispatcher, kMbtAlarmPacketType, std::make_unique<TVdsAlarmPacket>(*alarm), kMbtAlarmPacketKind);
  QueueRlyBroadcast(dispatcher, kMbtAlarmPacketType, std::make_unique<TVdsAlarmPacket>(*alarm), kMbtAlarmPacketKind);
}

bool QueueSmtpCheck(TMainBgdDispatcher& dispatcher, std::unique_ptr<TMbtReqDataCheckSmtp> data,
                    TBgdRequestCallback completion) {
  // The data is given up even when false comes back; a caller that wants to try again has to build
  // it anew.
  return Queue(dispatcher, kMbtReqCheckSmtp, std::move(data), std::move(completion));
}

bool QueueFtpCheck(TMainBgdDispatcher& dispatcher, std::unique_ptr<TMbtReqDataCheckFtp> data,
                   TBgdRequestCallback completion) {
  return Queue(dispatcher, kMbtReqCheckFtp, std::move(data), std::move(completion));
}

}  // namespace vistrel

/*
 * Finds banner packages on a web server that are newer than the last known version, downloads them
 * on a worker thread, and reads package files into pictures that are shown in turn.
 * CheckForUpdates gets the last version from a callback and starts the worker, which filters the
 * server's listing, saves the new files and posts its notices to the downloader's window, where
 * OnNotice passes them to the callbacks. Downloader and worker share one State guarded by its
 * lock; its worker slot is filled by StartThread and emptied by Done, which is what StopThread
 * waits for. Callbacks are copied under the lock and called without it.
 */
#include "core/net/BannerUpdate.h"

#include <atomic>

#include "core/base/FileTools.h"
#include "core/base/MachineInfo.h"
#include "core/base/MessageWait.h"
#include "core/base/StreamEncoding.h"
#include "core/base/StringTools.h"
#include "core/base/UrlTools.h"
#include "core/net/KelCoreHttp.h"
#include "core/platform/Clock.h"
#include "core/platform/Cp1250.h"
#include "core/platform/File.h"
#include "core/platform/Folders.h"
#include "core/platform/Sync.h"
#include "core/platform/Thread.h"

namespace vistrel {

// ---- Versions ----------------------------------------------------------------------------

TBannerVersion ParseBannerVersion(const std::string& name) {
  std::string base = name;
  const size_t slash = base.rfind('/');
  const size_t dot = base.rfind('.');
  // A dot counts as the start of an extension only after the last slash, so a dot in a folder name
  // cuts nothing off.
  if (dot != std::string::npos && (slash == std::string::npos || dot > slash)) base.resize(dot);
  TBannerVersion v;
  for (int i = 0; i < 4; ++i) v.v[i] = uint16_t(StrToIntDef0(GetField(base, i, '_')));
  return v;
}

int CompareBannerVersion(const TBannerVersion& a, const TBannerVersion& b) {
  // The first differing field decides, compared as a number: 1_10_0_0 is newer than 1_9_5_0,
  // though it sorts lower as text.
  for (int i = 0; i < 4; ++i) {
    if (a.v[i] != b.v[i]) return a.v[i] < b.v[i] ? -1 : 1;
  }
  return 0;
}

bool IsBannerPackageName(const std::string& name, const std::string& prefix) {
  // At least one character has to stand between prefix and extension: with prefix "ban", "ban.rbn"
  // has 7 characters and is refused. The length test also keeps the later size() - 4 from going
  // below zero.
  if (name.size() <= prefix.size() + 4 || name.compare(0, prefix.size(), prefix) != 0) return false;
  if (name.compare(name.size() - 4, 4, ".rbn") != 0) return false;
  for (size_t i = prefix.size(); i < name.size() - 4; ++i) {
    const char c = name[i];
    // Digits and underscores alone leave no room for a slash or a further dot, so an accepted name
    // adds no folder of its own to the path built from it.
    if (!(c == '_' || (c >= '0' && c <= '9'))) return false;
  }
  return true;
}

bool IsOpenableBannerLink(const std::string& link) {
  const std::string lower = LowerCaseAscii(link);
  if (lower.rfind("http://", 0) != 0 && lower.rfind("https://", 0) != 0) return false;
  // The unsigned type matters: as a signed char, a UTF-8 byte such as 0xC5 would be negative, fall
  // below 0x20 and refuse the link.
  for (unsigned char c : link) {
    if (c < 0x20 || c == 0x7F) return false;
  }
  return true;
}

// ---- Package -----------------------------------------------------------------------------

TStream& TBannerPackageRuntimeImage::GetStream() {
  // Opened on first use, so reading a package's list of pictures opens no file for each of them.
  if (!stream_) stream_ = std::make_unique<TFileStream>(FileName, fmOpenRead);
  return *stream_;
}

// Reads nothing, just moves to the picture's first byte; ShowNext reads DataLength bytes from
// there straight afterwards.
void TBannerPackageRuntimeImage::Load() { GetStream().SetPosition(DataOffset); }

// Everything is read into locals and the members are replaced at the end, so an exception midway
// leaves the package as it was. A count of zero or less gives a package without pictures.
void TBannerPackage::LoadFromStream(const std::string& fileName, TStream& s) {
  const auto invalid = [&] { return Exception("Invalid banner file " + fileName); };
  if (ReadInt32B(s) != kBannerMagic1 || ReadInt32B(s) != kBannerMagic2) throw invalid();
  const int32_t count = ReadInt32(s);
  if (count > kMaxBannerPictures) throw invalid();
  int32_t kept[4];
  for (auto& k : kept) k = ReadInt32(s);
  const int32_t interval = ReadInt32(s);
  for (int i = 0; i < 8; ++i) ReadInt32(s);
  std::vector<std::unique_ptr<TBannerPackageImage>> images;
  for (int32_t i = 0; i < count; ++i) {
    const int32_t linkLength = ReadInt32(s);
    if (linkLength > kMaxBannerLink) throw invalid();
    std::string link;
    // A length of zero or less means no link, and no link bytes are read.
    if (linkLength > 0) {
      std::string raw(size_t(linkLength), '\0');
      ReadBuf(s, raw.data(), linkLength);
      link = Cp1250ToUtf8(raw);
    }
    const uint32_t type = ReadInt32B(s);
    const int32_t length = ReadInt32(s);
    // Checked here because the data is only skipped now; a length beyond the end of the stream
    // would otherwise show up when the picture is read.
    if (length < 0 || length > kMaxBannerPictureSize || length > s.Remaining()) throw invalid();
    // The position is kept for a later read from fileName, so s has to hold that file's contents
    // from its first byte.
    auto image = std::make_unique<TBannerPackageRuntimeImage>(fileName, s.GetPosition());
    // A link that may not be opened is dropped, while its picture is still shown.
    image->Link = IsOpenableBannerLink(link) ? link : std::string();
    image->Type = type;
    image->DataLength = length;
    s.Seek(length, SeekOrigin::Current);
    // These eight numbers stand after the picture data, so they can be read only once the data has
    // been skipped.
    for (int k = 0; k < 8; ++k) ReadInt32(s);
    images.push_back(std::move(image));
  }
  images_ = std::move(images);
  std::copy(std::begin(kept), std::end(kept), Kept);
  Interval = interval;
  // The old index may lie beyond the end of the new list.
  NextIndex = 0;
}

void TBannerPackage::UnloadImages() {
  for (auto& i : images_) i->Unload();
}

// Returns false with the outputs untouched when there are no pictures. Otherwise it reads one
// picture from disk and moves on: three pictures come as 0, 1, 2, 0.
bool TBannerPackage::ShowNext(uint32_t& type, std::string& data, std::string& link) {
  if (images_.empty()) return false;
  UnloadImages();
  if (NextIndex >= int(images_.size())) NextIndex = 0;
  TBannerPackageImage& image = *images_[size_t(NextIndex)];
  image.Load();
  data.assign(size_t(image.DataLength), '\0');
  ReadBuf(image.GetStream(), data.data(), image.DataLength);
  type = image.Type;
  link = image.Link;
  // Advanced after the read, so a picture whose read throws is tried again by the next call.
  NextIndex = (NextIndex + 1) % int(images_.size());
  return true;
}

// ---- Downloader --------------------------------------------------------------------------

namespace {
// The three numbers must stay consecutive, because OnNotice accepts the range from the first to
// the last.
constexpr uint32_t kNoticeMessage = WM_USER + 1;
constexpr uint32_t kNoticeProgress = WM_USER + 2;
constexpr uint32_t kNoticeDownloaded = WM_USER + 3;
// A banner package is a few pictures; a larger body is refused.
constexpr int64_t kMaxBannerDownload = 64LL << 20;
}  // namespace

// Held through shared_ptr by the downloader and by each worker, so a worker left behind after a
// timed-out stop still has a valid lock when the downloader is gone. State and worker point at
// each other until the slot is emptied.
struct TBannerUpdateDownloader::State {
  TCriticalSection lock;
  std::string host;
  uint16_t port = 80;
  std::string serverFolder, localFolder, page;
  GetConfigEvent getConfig;
  SetConfigEvent setConfig;
  MessageEvent message;
  ProgressEvent progress;
  PackageEvent downloaded;
  std::shared_ptr<TBannerUpdateThread> worker;
  int64_t workerStart = 0;
  HWND window = 0;
};

class TBannerUpdateThread : public TThread {
 public:
  TBannerUpdateThread(std::shared_ptr<TBannerUpdateDownloader::State> state, std::string prefix, std::string mask,
                      TBannerVersion last)
      : TThread("BannerUpdate"),
        state_(std::move(state)),
        prefix_(std::move(prefix)),
        mask_(std::move(mask)),
        last_(last) {
    // StartThread constructs the worker while holding this same lock, so the lock must allow
    // re-entry. The settings are copied here, and a later SetServer or SetSource reaches the next
    // worker only.
    TLockGuard guard(state_->lock);
    http_.SetHost(state_->host);
    http_.SetPort(state_->port);
    host_ = state_->host;
    port_ = state_->port;
    serverFolder_ = state_->serverFolder;
    localFolder_ = state_->localFolder;
    window_ = state_->window;
    http_.MaxBodySize = kMaxBannerDownload;
    // A stop that comes while the connection is being made: the disconnect of WakeUp
    // finds no socket yet, so the next step of the client ends the request.
    // Only on the worker: WakeUp's own disconnect reports its status too.
    http_.OnStatus = [this](const std::string&) {
      if (Aborted && IsCurrent()) throw Exception("Aborted");
    };
  }
  std::atomic<bool> Aborted{false};

 protected:
  void WakeUp() override {
    // Set before the connection is broken, so that when the request fails the worker already sees
    // a stop and not a network error.
    Aborted = true;
    http_.Abort();
    http_.Disconnect();
  }
  void Execute() override;

 private:
  // The worker calls no callback itself: the text travels as a message payload and the kind in
  // wParam, to be unpacked by OnNotice.
  void Message(const std::string& text, uint8_t kind) {
    PostMessage(window_, kNoticeMessage, kind, 0, MakePayload(text));
  }
  void Progress(const std::string& text, int number) {
    PostMessage(window_, kNoticeProgress, uintptr_t(number), 0, MakePayload(text));
  }
  void Done() {
    {
      TLockGuard guard(state_->lock);
      // After a timed-out stop the slot may already belong to a newer worker, which this one must
      // not remove.
      if (state_->worker.get() == this) state_->worker.reset();
    }
    MessageLoop::WakeWaiters();  // a stop waiting for this
  }

  std::shared_ptr<TBannerUpdateDownloader::State> state_;
  TKelCoreHttp http_;
  std::string prefix_, mask_, host_, serverFolder_, localFolder_;
  uint16_t port_ = 80;
  TBannerVersion last_;
  HWND window_ = 0;
};

void TBannerUpdateThread::Execute() {
  try {
    const std::string base = "http://" + host_ + ":" + std::to_string(port_);
    const std::string page = LowerCaseAscii(http_.GetText(base + JoinUrlPath(serverFolder_, "dircont.php")));
    std::vector<std::string> names;
    // Each search runs only if the one before found something; otherwise npos is passed along and
    // the listing counts as empty.
    const size_t open = page.find("<body");
    const size_t openEnd = open == std::string::npos ? open : page.find('>', open);
    const size_t close = openEnd == std::string::npos ? openEnd : page.find("</body>", openEnd);
    if (close != std::string::npos) {
      std::string body = page.substr(openEnd + 1, close - openEnd - 1);
      body = ReplaceAll(body, "\r\n", "\n");
      size_t start = 0;
      // The last line has no line break, so end becomes body.size() and start one more, which ends
      // the loop. When start equals the size, substr gives an empty line and it is skipped.
      while (start <= body.size()) {
        size_t end = body.find('\n', start);
        if (end == std::string::npos) end = body.size();
        std::string line = ReplaceAll(TrimLeftBlanks(body.substr(start, end - start)), "<br>", "");
        start = end + 1;
        const size_t slash = line.rfind('/');
        if (slash != std::string::npos) line = line.substr(slash + 1);
        // Only names of the expected form become files here: no folders, no surprises.
        if (line.empty() || !MatchesFileMask(line, mask_) || !IsBannerPackageName(line, prefix_)) continue;
        // The prefix goes first so that the version fields start at index 0: with prefix "ban",
        // "ban1_2_0_0.rbn" leaves "1_2_0_0.rbn".
        const std::string rest = line.compare(0, prefix_.size(), prefix_) == 0 ? line.substr(prefix_.size()) : "";
        if (CompareBannerVersion(ParseBannerVersion(rest), last_) > 0) names.push_back(line);
      }
    }
    if (!names.empty()) Progress("Stahování aktualizací...", 0);
    for (const auto& name : names) {
      if (Aborted) break;
      const std::string local = JoinPath(localFolder_, name);
      // A file already on disk is not fetched again but is still announced below.
      if (!FileExists(local)) {
        TMemoryStream body;
        try {
          http_.Get(base + JoinUrlPath(serverFolder_, name), body);
        } catch (...) {
          // A stop makes the request throw as well; that ends the loop quietly, while a real error
          // goes to the outer handler and the remaining names are not tried.
          if (Aborted) break;
          throw;
        }
        ForceDirectories(localFolder_, 0700);
        if (!Aborted) {
          // Written atomically because the existence test above takes any file with this name for
          // a complete package.
          SaveFileAtomically(local, std::string(body.Bytes().begin(), body.Bytes().end()), 0600);
          Message("Aktualizační balík " + name, 1);
        }
      }
      if (Aborted) {
        // With the file gone, a later run does not take the package for one already downloaded.
        RemoveFile(local);
      } else {
        PostMessage(window_, kNoticeDownloaded, 0, 0, MakePayload(local));
      }
    }
    Message("Dokončeno stahování aktualizací " + mask_, 1);
    Progress("", 0);
    http_.Disconnect();
    Done();
    Progress("", 0);
  } catch (const std::exception& e) {
    Message(std::string("Chyba aktualizačního threadu: ") + e.what(), 1);
    // Needed on the error path too: a slot left filled would make StartThread refuse new workers
    // until this one counts as stale.
    Done();
  }
}

TBannerUpdateDownloader::TBannerUpdateDownloader(const std::string& filePrefix, const std::string& versionKey)
    : state_(std::make_shared<State>()), prefix_(filePrefix), versionKey_(versionKey) {
  window_ = std::make_unique<MessageTarget>([this](TMessage& m) { return OnNotice(m); });
  // Has to be set before a worker is created, since the constructor of the worker copies the
  // handle.
  state_->window = window_->Handle();
}

TBannerUpdateDownloader::~TBannerUpdateDownloader() {
  // The window must outlive this call, which dispatches messages while it waits; callbacks can
  // therefore still run during destruction.
  StopThread();
  window_.reset();
}

intptr_t TBannerUpdateDownloader::OnNotice(TMessage& m) {
  const std::string* text = m.PayloadAs<std::string>();
  if (!text || m.msg < kNoticeMessage || m.msg > kNoticeDownloaded) return 0;
  MessageEvent message;
  ProgressEvent progress;
  PackageEvent downloaded;
  {
    TLockGuard guard(state_->lock);
    message = state_->message;
    progress = state_->progress;
    downloaded = state_->downloaded;
  }
  if (m.msg == kNoticeMessage && message) message(*text, uint8_t(m.wParam));
  if (m.msg == kNoticeProgress && progress) progress(*text, int(m.wParam));
  if (m.msg == kNoticeDownloaded && downloaded) downloaded(*text);
  return 1;
}

void TBannerUpdateDownloader::SetServer(const std::string& host, uint16_t port) {
  TLockGuard guard(state_->lock);
  state_->host = host;
  state_->port = port;
}

void TBannerUpdateDownloader::SetSource(const std::string& serverFolder, const std::string& localFolder,
                                        const std::string& page) {
  TLockGuard guard(state_->lock);
  state_->serverFolder = serverFolder;
  state_->localFolder = localFolder;
  state_->page = page;
}

namespace {
// Stores a callback under the downloader's lock; the worker and the notices read them there.
template <class T>
void StoreUnderLock(TCriticalSection& lock, T& field, T value) {
  TLockGuard guard(lock);
  field = std::move(value);
}
}  // namespace

void TBannerUpdateDownloader::SetOnGetConfig(GetConfigEvent e) {
  StoreUnderLock(state_->lock, state_->getConfig, std::move(e));
}
void TBannerUpdateDownloader::SetOnSetConfig(SetConfigEvent e) {
  StoreUnderLock(state_->lock, state_->setConfig, std::move(e));
}
void TBannerUpdateDownloader::SetOnMessage(MessageEvent e) {
  StoreUnderLock(state_->lock, state_->message, std::move(e));
}
void TBannerUpdateDownloader::SetOnProgress(ProgressEvent e) {
  StoreUnderLock(state_->lock, state_->progress, std::move(e));
}
void TBannerUpdateDownloader::SetOnPackageDownloaded(PackageEvent e) {
  StoreUnderLock(state_->lock, state_->downloaded, std::move(e));
}

bool TBannerUpdateDownloader::GetLastVersion(const std::string& key, std::string& name) {
  GetConfigEvent get;
  {
    TLockGuard guard(state_->lock);
    get = state_->getConfig;
  }
  // False when no callback is set or it knows no version; CheckForUpdates then compares against a
  // default TBannerVersion.
  return get && get(key, name);
}

bool TBannerUpdateDownloader::WorkerRunning() const {
  TLockGuard guard(state_->lock);
  return state_->worker != nullptr;
}

// True only if a new worker was started. A missing program version, an exception or a worker that
// is still running gives false.
bool TBannerUpdateDownloader::CheckForUpdates() {
  MessageEvent message;
  {
    TLockGuard guard(state_->lock);
    message = state_->message;
  }
  try {
    int v[4];
    const bool hasVersion = HasProgramVersion ? HasProgramVersion() : GetProgramVersionNumbers(v[0], v[1], v[2], v[3]);
    if (!hasVersion) {
      if (message) message("Nelze najít informaci o verzi aplikace", 1);
      return false;
    }
    // Posted, not called directly, so it is queued ahead of the worker's own notices.
    PostMessage(window_->Handle(), kNoticeProgress, 0, 0, MakePayload(std::string("Hledají se nové aktualizace")));
    std::string name;
    const TBannerVersion last = GetLastVersion(versionKey_, name) ? ParseBannerVersion(name) : TBannerVersion{};
    return StartThread(prefix_ + "*" + ".rbn", last);
  } catch (const std::exception& e) {
    if (message) message(e.what(), 1);
    return false;
  }
}

bool TBannerUpdateDownloader::StartThread(const std::string& mask, const TBannerVersion& lastVersion) {
  bool stale;
  {
    TLockGuard guard(state_->lock);
    stale = state_->worker && RealClock().NowMs() - state_->workerStart >= WorkerMaxAgeMs;
  }
  // Called without the lock, because it waits for the worker's Done, which takes it.
  if (stale) StopThread();
  TLockGuard guard(state_->lock);
  // Looked at again because the lock was free in between, and a callback run by StopThread may
  // have started another worker.
  if (state_->worker) return false;
  auto worker = std::make_shared<TBannerUpdateThread>(state_, prefix_, mask, lastVersion);
  // Slot, start time and Start share one lock, so even a very quick worker cannot run Done before
  // all three are in place.
  state_->worker = worker;
  state_->workerStart = RealClock().NowMs();
  worker->Start();
  return true;
}

void TBannerUpdateDownloader::StopThread() {
  ProcessMessagesSafe();
  std::shared_ptr<TBannerUpdateThread> worker;
  {
    TLockGuard guard(state_->lock);
    // This reference keeps the thread object alive for WaitFor after Done has emptied the slot.
    worker = state_->worker;
  }
  if (!worker) return;
  worker->Terminate();
  if (!WaitDispatching(
          RealClock(), [this] { return !WorkerRunning(); }, StopWaitMs)) {
    // The worker did not finish in time. Its slot is freed so that a new one can start, unless a
    // callback run during the wait has already put another worker there.
    worker->GiveUp(StopWaitMs);
    TLockGuard guard(state_->lock);
    if (state_->worker == worker) state_->worker.reset();
    return;
  }
  // An empty slot does not yet mean the thread has ended: Execute still posts a notice after Done.
  worker->WaitFor(StopWaitMs);
}

}  // namespace vistrel

#include "core/records/ViewerModule.h"

#include <sys/stat.h>
#include <time.h>

#include <algorithm>
#include <filesystem>

#include "core/base/DateUtils.h"
#include "core/media/Jpeg.h"
#include "core/media/Rounding.h"
#include "core/platform/Errors.h"
#include "core/platform/MessageLoop.h"

namespace vistrel {

namespace {

bool EndsWithJfs(const std::string& name) {
  if (name.size() < 4) return false;
  std::string ext = name.substr(name.size() - 4);
  for (auto& c : ext) c = static_cast<char>(c >= 'A' && c <= 'Z' ? c + 32 : c);
  return ext == ".jfs";
}

TDateTime FileDate(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return 0;
  struct tm tm {};
  const time_t t = st.st_mtime;
  localtime_r(&t, &tm);
  TDateTime dt = 0;
  if (!TryEncodeDate(tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday, dt)) return 0;
  TDateTime tod = 0;
  TryEncodeTime(tm.tm_hour, tm.tm_min, std::min(tm.tm_sec, 59), 0, tod);
  return dt + tod;
}

}  // namespace

class TViewerModule::TViewerThread : public TThread {
 public:
  explicit TViewerThread(TViewerModule* module) : TThread("ViewerThread"), module_(module) {}

 protected:
  void Execute() override { module_->ThreadBody(*this); }
  void WakeUp() override { module_->wake_.Set(); }

 private:
  TViewerModule* module_;
};

TViewerModule::TViewerModule(const std::string& fileName, const std::string& password, TMessageCallback onMessage)
    : fileName_(fileName), password_(password), onMessage_(std::move(onMessage)) {
  if (!fileName.empty()) stream_ = TViewerModule::OpenStream(fileName, password);
}

TViewerModule::~TViewerModule() {
  {
    TLockGuard g(lock_);
    terminating_ = true;
  }
  std::shared_ptr<TThread> t;
  {
    TLockGuard g(lock_);
    t = thread_;
  }
  if (t && !t->Stop(kThreadStopTimeoutMs)) {
    // The thread works on this object: it must be gone before the object is.
    Message("Thread terminated", claiDebug);
    t->WaitFor(INFINITE);
  }
}

// ---- virtual operations ----------------------------------------------------------------

std::unique_ptr<TIndexedFileJpegMultiFrameStream> TViewerModule::OpenStream(const std::string& fileName,
                                                                            const std::string& password) {
  auto s = std::make_unique<TIndexedFileJpegMultiFrameStream>();
  s->Open(fileName, jsmRead, {}, password);
  return s;
}

bool TViewerModule::ListRecordFiles(const std::string& folder, TRecordFileList& list, bool& cancelled) {
  list.clear();
  cancelled = false;
  std::error_code ec;
  std::filesystem::directory_iterator it(folder, ec), end;
  for (; !ec && it != end; it.increment(ec)) {
    if (cancel_) {
      cancelled = true;
      break;
    }
    const std::string name = it->path().filename().string();
    std::error_code fec;
    if (!EndsWithJfs(name) || !it->is_regular_file(fec)) continue;
    list.push_back({name, FileDate(it->path().string())});
  }
  std::sort(list.begin(), list.end(), [](const TRecordFileItem& a, const TRecordFileItem& b) { return a.Name < b.Name; });
  return !list.empty();
}

void TViewerModule::CopyFile(const std::string& source, const std::string& target) {
  TFileStream in(source, fmOpenRead);
  TFileStream out(target, fmCreate);
  const int64_t size = in.GetSize();
  if (size > 0) out.CopyFrom(in, size);
}

void TViewerModule::OpenFile(const std::string& fileName, const std::string& password) {
  if (!WaitIdle(5000)) return;
  StopThread(false);
  auto s = OpenStream(fileName, password);
  {
    std::lock_guard<std::mutex> g(streamLock_);
    stream_ = std::move(s);
  }
  {
    TLockGuard g(lock_);
    fileName_ = fileName;
    password_ = password;
    ClearBuffer();
  }
  PostCommand(vcFirst);
}

void TViewerModule::ListDirectory(const std::string& folder) {
  TLockGuard g(lock_);
  if (busy_) return;
  folder_ = folder;
  PostCommand(vcListDirectory);
}

// ---- commands --------------------------------------------------------------------------

bool TViewerModule::PostCommand(int command) {
  {
    TLockGuard g(lock_);
    if (terminating_ || pending_ != vcNone) return false;
    pending_ = command;
    busy_ = true;
  }
  EnsureThread();
  wake_.Set();
  return true;
}

void TViewerModule::EnsureThread() {
  std::shared_ptr<TThread> start;
  {
    TLockGuard g(lock_);
    if (thread_ || terminating_) return;
    thread_ = std::make_shared<TViewerThread>(this);
    start = thread_;
  }
  start->Start();
}

void TViewerModule::GotoFirst() { PostCommand(vcFirst); }

void TViewerModule::Next() {
  {
    TLockGuard g(lock_);
    if (!busy_ && current_ >= 0 && current_ + 1 < static_cast<int>(buffer_.size())) {
      ++current_;
      atEnd_ = atStart_ = false;
    }
  }
  PostCommand(vcForward);
}

void TViewerModule::Previous() {
  {
    TLockGuard g(lock_);
    if (!busy_ && current_ > 0) {
      --current_;
      atEnd_ = atStart_ = false;
    }
  }
  PostCommand(vcBack);
}

bool TViewerModule::GotoFrame(int32_t frameNumber) {
  TLockGuard g(lock_);
  if (busy_) return false;
  targetFrame_ = frameNumber;
  return PostCommand(vcGotoFrame);
}

void TViewerModule::GotoLast() { PostCommand(vcLast); }

void TViewerModule::ExportFile(const std::string& target) {
  TLockGuard g(lock_);
  if (busy_) return;
  exportTarget_ = target;
  PostCommand(vcExport);
}

void TViewerModule::MotionStep() {
  {
    TLockGuard g(lock_);
    if (!busy_ && current_ >= 0 && current_ + 1 < static_cast<int>(buffer_.size())) atEnd_ = atStart_ = false;
  }
  PostCommand(vcMotionStep);
}

void TViewerModule::GotoPercent(int percent) {
  int32_t last;
  {
    TLockGuard g(lock_);
    last = lastNumber_;
  }
  int32_t frame = 0;
  if (percent == 100) {
    frame = last;
  } else if (percent > 1) {
    frame = static_cast<int32_t>(std::max<int64_t>(0, RoundRatio((int64_t{last} + 1) * percent, 100) - 1));
  }
  GotoFrame(frame);
}

void TViewerModule::SelectCamera(int index) {
  {
    TLockGuard g(lock_);
    camera_ = index;
    ClearBuffer();
  }
  GotoFirst();
}

// ---- queries ---------------------------------------------------------------------------

bool TViewerModule::IsAtEnd() {
  TLockGuard g(lock_);
  return atEnd_;
}

bool TViewerModule::IsAtStart() {
  TLockGuard g(lock_);
  return atStart_;
}

void TViewerModule::GetCameraNames(std::vector<std::string>& names) {
  std::lock_guard<std::mutex> g(streamLock_);
  names.clear();
  if (stream_) stream_->GetCameraNames(names);
}

bool TViewerModule::GetCurrentPicture(TPicture& picture, int& width, int& height) {
  std::string jpeg;
  TDateTime time;
  {
    TLockGuard g(lock_);
    if (current_ < 0 || current_ >= static_cast<int>(buffer_.size())) return false;
    jpeg = buffer_[static_cast<size_t>(current_)].Jpeg;
    time = buffer_[static_cast<size_t>(current_)].Time;
  }
  DecodeJpeg(jpeg.data(), jpeg.size(), picture);
  width = picture.Width();
  height = picture.Height();
  TLockGuard g(lock_);
  lastPictureTime_ = time;
  return true;
}

int TViewerModule::GetPositionPercent() {
  TLockGuard g(lock_);
  if (current_ < 0 || current_ >= static_cast<int>(buffer_.size())) return 0;
  if (lastNumber_ == 0) return 100;
  return static_cast<int>(RoundRatio(int64_t{buffer_[static_cast<size_t>(current_)].FrameNumber} * 100, lastNumber_));
}

TDateTime TViewerModule::GetCurrentTime() {
  TLockGuard g(lock_);
  return lastPictureTime_;
}

int32_t TViewerModule::GetFrameNumber() {
  TLockGuard g(lock_);
  if (current_ < 0 || current_ >= static_cast<int>(buffer_.size())) return 0;
  return buffer_[static_cast<size_t>(current_)].FrameNumber + 1;
}

bool TViewerModule::HasMotionMask() {
  std::lock_guard<std::mutex> g(streamLock_);
  return stream_ && stream_->HasMask();
}

void TViewerModule::LoadMotionMask(TMotionDetector& detector) {
  std::lock_guard<std::mutex> g(streamLock_);
  if (stream_) stream_->LoadMotionMask(detector);
}

int32_t TViewerModule::GetLastFrameNumber() {
  TLockGuard g(lock_);
  return lastNumber_;
}

bool TViewerModule::IsBusy() {
  TLockGuard g(lock_);
  return busy_;
}

size_t TViewerModule::BufferedFrames() {
  TLockGuard g(lock_);
  return buffer_.size();
}

bool TViewerModule::WaitIdle(int ms) {
  return MessageLoop::Current().WaitWithMessages([this] { return !IsBusy(); }, ms) == WAIT_OBJECT_0;
}

void TViewerModule::Cancel() { cancel_ = true; }

void TViewerModule::Terminate() {
  std::shared_ptr<TThread> t;
  {
    TLockGuard g(lock_);
    terminating_ = true;
    t = thread_;
  }
  if (t) t->Terminate();
}

void TViewerModule::StopThread(bool immediate) {
  std::shared_ptr<TThread> t;
  {
    TLockGuard g(lock_);
    t = thread_;
  }
  if (!t) return;
  bool stopped = false;
  if (!immediate) {
    stopped = t->Stop(kThreadStopTimeoutMs);
  } else {
    t->Terminate();
  }
  TLockGuard g(lock_);
  if (!stopped) {
    pending_ = vcNone;
    busy_ = false;
  }
  if (thread_ == t) thread_.reset();
}

void TViewerModule::SetOnMessage(TMessageCallback cb) {
  TLockGuard g(lock_);
  onMessage_ = std::move(cb);
}

void TViewerModule::SetOnCommandDone(TCommandDoneCallback cb) {
  TLockGuard g(lock_);
  onCommandDone_ = std::move(cb);
}

void TViewerModule::SetOnFileList(TFileListCallback cb) {
  TLockGuard g(lock_);
  onFileList_ = std::move(cb);
}

void TViewerModule::Message(const std::string& text, TCameraLogAdvancedInfo kind) {
  TMessageCallback cb;
  {
    TLockGuard g(lock_);
    cb = onMessage_;
  }
  if (!cb) return;
  try {
    cb(text, kind);
  } catch (...) {
  }
}

void TViewerModule::ClearBuffer() {
  buffer_.clear();
  current_ = -1;
}

// ---- the player thread -------------------------------------------------------------------

void TViewerModule::ThreadBody(TThread& self) {
  self.SetNice(5);
  try {
    while (!self.Terminated()) {
      int command;
      {
        TLockGuard g(lock_);
        command = pending_;
        cancel_ = false;
      }
      if (command != vcNone) RunCommand(command, self);
      TCommandDoneCallback done;
      bool wasPending = false;
      {
        TLockGuard g(lock_);
        // Only the command this pass ran is finished: one posted while the pass was
        // idle stays pending (and busy) for the next pass.
        if (command != vcNone && pending_ == command) {
          pending_ = vcNone;
          done = onCommandDone_;
          wasPending = true;
        }
        if (pending_ == vcNone) busy_ = false;
      }
      if (wasPending && done && !self.Terminated()) done(*this, command);
      // Waits for the next command (a posted command wakes it at once).
      wake_.Wait(kViewerIdleWaitMs);
    }
  } catch (const std::exception& e) {
    // The failed command is over: left pending it would keep the player busy, so
    // that no later command (nor opening another file) were ever taken, and every
    // new thread would run the failing command again.
    Message(e.what(), claiWarning);
    // Idle and without a thread in one step: a command posted from here on starts a
    // new thread.
    TLockGuard g(lock_);
    pending_ = vcNone;
    busy_ = false;
    if (thread_.get() == &self) thread_.reset();
    return;
  }
  TLockGuard g(lock_);
  if (thread_.get() == &self) thread_.reset();
}

void TViewerModule::RunCommand(int command, TThread& self) {
  {
    std::lock_guard<std::mutex> g(streamLock_);
    if (!stream_ && command != vcListDirectory && command != vcExport) return;
  }
  switch (command) {
    case vcFirst: DoFirst(self, false); break;
    case vcForward: DoForward(self); break;
    case vcBack: DoBack(self); break;
    case vcGotoFrame: {
      int32_t n;
      {
        TLockGuard g(lock_);
        n = targetFrame_;
      }
      DoGotoFrame(n);
      break;
    }
    case vcLast: DoFirst(self, true); break;
    case vcListDirectory: DoListDirectory(self); break;
    case vcExport: DoExport(); break;
    case vcMotionStep: DoMotionStep(self); break;
    default: break;
  }
}

TViewerBufItem TViewerModule::ReadItem(int64_t offset) {
  std::lock_guard<std::mutex> g(streamLock_);
  TViewerBufItem item;
  TMemoryStream jpeg;
  stream_->SetFramePosition(offset);
  stream_->ReadFrameData(item.Prev, item.Next, &jpeg);
  item.Jpeg.assign(jpeg.Bytes().begin(), jpeg.Bytes().end());
  item.Time = MSecsToDateTime(stream_->FrameTimeMs());
  item.FrameNumber = stream_->FrameNumber();
  item.Offset = offset;
  return item;
}

// Selects the thread's camera and loads its mask into the thread's detector.
void TViewerModule::SelectStreamCamera(int camera, bool& hasMask) {
  std::lock_guard<std::mutex> g(streamLock_);
  stream_->SelectCamera(camera);
  hasMask = stream_->HasMask();
  if (hasMask) stream_->LoadMotionMask(detector_);
}

void TViewerModule::FeedDetector(const TViewerBufItem& item) {
  detector_.WriteJpegFrame(item.Jpeg.data(), item.Jpeg.size());
}

void TViewerModule::ReadAhead(TThread& self) {
  while (!self.Terminated()) {
    int64_t next, at;
    {
      TLockGuard g(lock_);
      if (buffer_.empty() || buffer_.size() >= kViewerBufferFrames) return;
      next = buffer_.back().Next;
      at = buffer_.back().Offset;
    }
    if (next < 0) return;
    if (next <= at) throw Exception("Stream consistency error");
    TViewerBufItem item = ReadItem(next);
    TLockGuard g(lock_);
    buffer_.push_back(std::move(item));
  }
}

void TViewerModule::ReadBehind(TThread& self) {
  while (!self.Terminated()) {
    int64_t prev, at;
    {
      TLockGuard g(lock_);
      if (buffer_.empty() || buffer_.size() >= kViewerBufferFrames) return;
      prev = buffer_.front().Prev;
      at = buffer_.front().Offset;
    }
    if (prev < 0) return;
    if (prev >= at) throw Exception("Stream consistency error");
    TViewerBufItem item = ReadItem(prev);
    TLockGuard g(lock_);
    buffer_.push_front(std::move(item));
    ++current_;
  }
}

void TViewerModule::DoFirst(TThread& self, bool fromEnd) {
  int camera;
  {
    TLockGuard g(lock_);
    ClearBuffer();
    atStart_ = atEnd_ = true;
    camera = camera_;
  }
  bool hasMask = false;
  SelectStreamCamera(camera, hasMask);
  int64_t first = -1, last = -1;
  int32_t firstNumber = 0, lastNumber = 0;
  {
    std::lock_guard<std::mutex> g(streamLock_);
    int64_t prev, next;
    if (stream_->ReadLastFrame(prev, next, nullptr)) {
      last = stream_->GetFramePosition();
      first = stream_->GetFirstFrameOffset();
      firstNumber = stream_->FirstFrameNumber();
      lastNumber = stream_->LastFrameNumber();
    }
  }
  {
    TLockGuard g(lock_);
    cameraHasMask_ = hasMask;
    firstNumber_ = firstNumber;
    lastNumber_ = lastNumber;
  }
  if (first < 0) return;
  TViewerBufItem item = ReadItem(fromEnd ? last : first);
  if (hasMask) FeedDetector(item);
  {
    TLockGuard g(lock_);
    buffer_.push_back(std::move(item));
    current_ = 0;
    if (fromEnd) {
      atStart_ = false;
    } else {
      atEnd_ = false;
    }
  }
  if (fromEnd) {
    ReadBehind(self);
  } else {
    ReadAhead(self);
  }
}

void TViewerModule::DoForward(TThread& self) {
  TViewerBufItem current;
  bool feed;
  {
    TLockGuard g(lock_);
    if (buffer_.empty() || current_ < 0) return;
    // Keep at most 10 frames behind once the frames ahead run short.
    if (static_cast<int>(buffer_.size()) - current_ < static_cast<int>(kViewerKeepFrames)) {
      while (current_ > static_cast<int>(kViewerKeepFrames)) {
        buffer_.pop_front();
        --current_;
      }
    }
    atEnd_ = current_ == static_cast<int>(buffer_.size()) - 1 &&
             buffer_[static_cast<size_t>(current_)].FrameNumber == lastNumber_;
    feed = cameraHasMask_;
    if (feed) current = buffer_[static_cast<size_t>(current_)];
  }
  if (feed) FeedDetector(current);
  ReadAhead(self);
}

void TViewerModule::DoBack(TThread& self) {
  TViewerBufItem current;
  bool feed;
  {
    TLockGuard g(lock_);
    if (buffer_.empty() || current_ < 0) return;
    if (current_ < static_cast<int>(kViewerKeepFrames)) {
      while (buffer_.size() > kViewerKeepFrames) buffer_.pop_back();
    }
    atStart_ = current_ == 0 && buffer_.front().FrameNumber == firstNumber_;
    feed = cameraHasMask_;
    if (feed) current = buffer_[static_cast<size_t>(current_)];
  }
  if (feed) FeedDetector(current);
  ReadBehind(self);
}

void TViewerModule::BufferAround(const TViewerBufItem& item) {
  TViewerBufItem prev, next;
  const bool hasPrev = item.Prev >= 0;
  const bool hasNext = item.Next >= 0;
  if (hasPrev) {
    if (item.Prev >= item.Offset) throw Exception("Stream consistency error");
    prev = ReadItem(item.Prev);
  }
  if (hasNext) {
    if (item.Next <= item.Offset) throw Exception("Stream consistency error");
    next = ReadItem(item.Next);
  }
  TLockGuard g(lock_);
  ClearBuffer();
  if (hasPrev) buffer_.push_back(std::move(prev));
  buffer_.push_back(item);
  current_ = hasPrev ? 1 : 0;
  if (hasNext) buffer_.push_back(std::move(next));
  atStart_ = item.FrameNumber == firstNumber_ || !hasPrev;
  atEnd_ = !hasNext;
}

void TViewerModule::DoGotoFrame(int32_t frameNumber) {
  int camera;
  {
    TLockGuard g(lock_);
    ClearBuffer();
    camera = camera_;
  }
  bool hasMask = false;
  SelectStreamCamera(camera, hasMask);
  TViewerBufItem item;
  bool found = false;
  {
    std::lock_guard<std::mutex> g(streamLock_);
    int64_t prev, next;
    if (stream_->ReadLastFrame(prev, next, nullptr)) {
      TLockGuard l(lock_);
      cameraHasMask_ = hasMask;
      firstNumber_ = stream_->FirstFrameNumber();
      lastNumber_ = stream_->LastFrameNumber();
    }
    // From the index entry at or below the number, then along the chain.
    if (stream_->GetFirstFrameOffset() >= 0 && stream_->LocateFrame(frameNumber)) {
      found = true;
      item.Jpeg = stream_->FrameJpeg();
      item.Time = stream_->FrameDateTime();
      item.Prev = stream_->FramePrevOffset();
      item.Next = stream_->FrameNextOffset();
      item.FrameNumber = stream_->FrameNumber();
      item.Offset = stream_->FrameOffset();
    }
  }
  if (!found) return;
  if (hasMask) FeedDetector(item);
  BufferAround(item);
}

void TViewerModule::DoListDirectory(TThread& self) {
  std::string folder;
  {
    TLockGuard g(lock_);
    folder = folder_;
  }
  auto list = std::make_unique<TRecordFileList>();
  bool cancelled = false;
  const bool any = ListRecordFiles(folder, *list, cancelled);
  TFileListCallback cb;
  {
    TLockGuard g(lock_);
    cb = onFileList_;
  }
  if (!cb || !any || cancelled || self.Terminated()) return;
  cb(*this, std::move(list));
}

void TViewerModule::DoExport() {
  std::string source, target;
  {
    TLockGuard g(lock_);
    source = fileName_;
    target = exportTarget_;
  }
  if (source.empty() || !std::filesystem::exists(source)) return;
  CopyFile(source, target);
}

void TViewerModule::DoMotionStep(TThread& self) {
  TViewerBufItem last;
  {
    TLockGuard g(lock_);
    if (atEnd_ || !cameraHasMask_ || current_ < 0 || current_ >= static_cast<int>(buffer_.size())) return;
    last = buffer_[static_cast<size_t>(current_)];
  }
  const int64_t start = last.Offset;
  int64_t offset = last.Next;
  while (offset >= 0 && !self.Terminated() && !cancel_) {
    if (offset <= last.Offset) throw Exception("Stream consistency error");
    last = ReadItem(offset);
    FeedDetector(last);
    if (detector_.IsMotion()) break;
    offset = last.Next;
  }
  if (last.Offset == start) return;
  BufferAround(last);
}

}  // namespace vistrel

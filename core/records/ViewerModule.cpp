/*
 * Plays back a record file for a window: commands are posted into a single pending slot, and a
 * player thread runs them against the indexed JPEG stream. The thread keeps a window of frames
 * around the current one, so that most steps of the window only move an index while the thread
 * refills the buffer behind them. Both sides share one State, kept alive by shared pointers, in
 * which one lock guards the buffer and command fields and another the stream. The thread reaches
 * the module itself only while it is registered as owner, so a module can go away before its
 * thread does.
 */
#include "core/records/ViewerModule.h"

#include <algorithm>
#include <condition_variable>
#include <filesystem>

#include "core/base/DateUtils.h"
#include "core/base/MessageWait.h"
#include "core/base/Rounding.h"
#include "core/media/Jpeg.h"
#include "core/platform/Errors.h"
#include "core/platform/File.h"
#include "core/platform/LocalTime.h"
#include "core/platform/MessageLoop.h"

namespace vistrel {

namespace {

// Compares the last four characters in lower case, so "A.JFS" passes; a name shorter than four
// characters is refused before substr could run out of range. A file still being recorded ends in
// ".jfw" and therefore stays out of the list.
bool EndsWithJfs(const std::string& name) {
  if (name.size() < 4) return false;
  std::string ext = name.substr(name.size() - 4);
  for (auto& c : ext) c = static_cast<char>(c >= 'A' && c <= 'Z' ? c + 32 : c);
  return ext == ".jfs";
}

}  // namespace

// Takes the date from the file's modification time in local time, cut to whole seconds, not from
// its name. 0 stands for an unknown date: the file cannot be queried or its time cannot be
// converted.
TDateTime RecordFileDate(const std::string& path) {
  TFileInfo info;
  if (!StatFile(path, info)) return 0;
  TLocalTime tm;
  if (!LocalTimeOf(info.MtimeNs / 1'000'000'000, tm)) return 0;
  TDateTime dt = 0;
  if (!TryEncodeDate(tm.Year, tm.Month, tm.Day, dt)) return 0;
  TDateTime tod = 0;
  TryEncodeTime(tm.Hour, tm.Minute, tm.Second, 0, tod);
  return dt + tod;
}

// ---- shared state ------------------------------------------------------------------------

struct TViewerModule::State {
  // Guards the plain fields that the window and the player thread share. It must be re-entrant,
  // because GotoFrame and others call PostCommand while holding it. Where both locks are needed,
  // streamLock is taken first (PrepareCamera); taking them the other way round could deadlock.
  TCriticalSection lock;
  // Held for single stream operations rather than for whole commands, so that queries such as
  // GetCameraNames wait for one read and not for a long walk.
  std::mutex streamLock;
  std::string fileName;
  std::string password;
  std::unique_ptr<TIndexedFileJpegMultiFrameStream> stream;  // under streamLock
  std::deque<TViewerBufItem> buffer;
  // Index of the shown frame in buffer, or -1 when nothing is shown. Whoever adds or removes
  // frames at the front must shift it by the same number.
  int current = -1;
  // The one command slot. It keeps its value while the command runs and is emptied only
  // afterwards, which is why PostCommand refuses a second command until then.
  int pending = vcNone;
  bool busy = false;
  // Set while the player thread tells the end of a command it has already marked
  // idle, so that a wait for idle on another thread returns only once it was told.
  std::atomic<bool> telling{false};
  // Set when the module stops for good; nothing sets it back, so from then on no command is taken
  // and no thread is started.
  bool terminating = false;
  // Ends a directory listing, a time search or a motion search early. The thread clears it at the
  // start of each pass, so it affects only the work already under way.
  std::atomic<bool> cancel{false};
  // Set by a stop: the default export gives up between blocks.
  std::atomic<bool> abandon{false};
  bool atEnd = true;
  bool atStart = true;
  int32_t targetFrame = 0;
  int64_t targetTimeMs = 0;
  std::string folder;
  std::string exportTarget;
  int camera = 0;
  bool cameraHasMask = false;
  // Frame numbers at both ends of the selected camera's chain, read when the camera is prepared.
  // They decide atStart and atEnd and scale the percent position.
  int32_t firstNumber = 0;
  int32_t lastNumber = 0;
  // Time of the picture last handed out by GetCurrentPicture, which can lag behind the current
  // frame.
  TDateTime lastPictureTime = 0;
  TMessageCallback onMessage;
  TCommandDoneCallback onCommandDone;
  TFileListCallback onFileList;
  std::shared_ptr<TThread> thread;
  TEvent wake{false, false};
  // The thread's own detector for motion stepping.
  TMotionDetector detector{TMotionDetector::kGridMode, nullptr};

  // The module, while it exists. The thread reaches it (virtual operations, the
  // callbacks that receive it) only through WithOwner, which the detach waits for.
  std::mutex ownerLock;
  std::condition_variable ownerCond;
  TViewerModule* owner = nullptr;
  // Number of WithOwner calls now running. The module may be destroyed only when no other thread
  // is inside one.
  int ownerUses = 0;

  // Runs f with the module; false (f not run) when the module is gone.
  template <class F>
  bool WithOwner(F&& f) {
    // The use is counted under ownerLock, but f runs without it, so a callback may itself enter
    // WithOwner or detach the module without locking the same mutex twice.
    TViewerModule* o;
    {
      std::lock_guard<std::mutex> g(ownerLock);
      if (!owner) return false;
      o = owner;
      ++ownerUses;
    }
    // Gives the use back in a destructor, so that it is also released when f throws; a lost
    // release would make DetachPlayer wait for ever.
    struct Release {
      State& s;
      ~Release() {
        std::lock_guard<std::mutex> g(s.ownerLock);
        --s.ownerUses;
        s.ownerCond.notify_all();
      }
    } release{*this};
    f(*o);
    return true;
  }

  void Message(const std::string& text, TCameraLogAdvancedInfo kind);
  void ClearBuffer() {
    buffer.clear();
    current = -1;
  }

  void ThreadBody(TThread& self);
  void RunCommand(int command, TThread& self);
  // Reading frames on the thread; the stream lock is held only for each read.
  TViewerBufItem ReadItem(int64_t offset);
  void SelectStreamCamera(int cameraIndex, bool& hasMask);
  void FeedDetector(TViewerBufItem& item);
  void ReadAhead(TThread& self);
  void ReadBehind(TThread& self);
  void DoFirst(TThread& self, bool fromEnd);
  void DoForward(TThread& self);
  void DoBack(TThread& self);
  void DoGotoFrame(int32_t frameNumber);
  void DoGotoTime(TThread& self, int64_t timeMs);
  // Selects the thread's camera and learns the ends of its chain; false when the
  // camera has no frame.
  bool PrepareCamera(bool& hasMask);
  void DoListDirectory(TThread& self);
  void DoExport();
  void DoMotionStep(TThread& self);
  void BufferAround(TViewerBufItem item);
};

class TViewerModule::TViewerThread : public TThread {
 public:
  explicit TViewerThread(std::shared_ptr<State> state) : TThread("ViewerThread"), state_(std::move(state)) {}

 protected:
  void Execute() override { state_->ThreadBody(*this); }
  void WakeUp() override { state_->wake.Set(); }

 private:
  // Shared ownership lets a thread that outlives its stop limit go on working with valid state
  // after the module is gone.
  std::shared_ptr<State> state_;
};

namespace {

constexpr int64_t kCopyBlock = 1 << 20;

}  // namespace

TViewerModule::TViewerModule(const std::string& fileName, const std::string& password, TMessageCallback onMessage)
    : state_(std::make_shared<State>()) {
  state_->fileName = fileName;
  state_->password = password;
  state_->onMessage = std::move(onMessage);
  state_->owner = this;
  // An empty name makes a module without a stream, which can still list directories. The qualified
  // call states what holds in a constructor anyway: an override of a derived class is not reached
  // yet. A failed open leaves the constructor as an exception.
  if (!fileName.empty()) state_->stream = TViewerModule::OpenStream(fileName, password);
}

TViewerModule::~TViewerModule() {
  State& s = *state_;
  std::shared_ptr<TThread> t;
  {
    TLockGuard g(s.lock);
    // Set before the thread is stopped, so that a command posted meanwhile cannot start a new one.
    s.terminating = true;
    t = s.thread;
  }
  // Lets a running default export give up at its next block instead of using up the stop limit.
  s.abandon = true;
  if (t && !StopThreadPumping(*t, kThreadStopTimeoutMs) && !t->IsCurrent()) {
    // Linux cannot end the thread: it goes on with the shared state and no longer
    // reaches this module (DetachPlayer).
    s.Message("Thread terminated", claiDebug);
  }
  DetachPlayer();
}

// Cuts the link between thread and module: after it returns, no other thread is inside a WithOwner
// call and later ones do nothing. It can be called more than once. Virtual calls made once the
// base destructor runs no longer reach a derived class's overrides, so the order of detaching and
// destruction matters to subclasses.
void TViewerModule::DetachPlayer() {
  State& s = *state_;
  s.abandon = true;
  std::shared_ptr<TThread> t;
  {
    TLockGuard g(s.lock);
    s.terminating = true;
    t = s.thread;
  }
  if (t) t->Terminate();
  std::unique_lock<std::mutex> g(s.ownerLock);
  s.owner = nullptr;
  // The player thread itself (a callback that destroys the module) holds one use.
  const int own = t && t->IsCurrent() ? 1 : 0;
  // Waits without a time limit for calls already inside the module. On the player thread one use
  // is its own and can end only after this returns, so waiting for 0 there would never finish.
  s.ownerCond.wait(g, [&] { return s.ownerUses <= own; });
}

std::string TViewerModule::FileName() const {
  TLockGuard g(state_->lock);
  return state_->fileName;
}

// ---- virtual operations ----------------------------------------------------------------

std::unique_ptr<TIndexedFileJpegMultiFrameStream> TViewerModule::OpenStream(const std::string& fileName,
                                                                            const std::string& password) {
  auto s = std::make_unique<TIndexedFileJpegMultiFrameStream>();
  s->Open(fileName, jsmRead, {}, password);
  return s;
}

// Runs on the player thread through DoListDirectory. Cancel and stop are looked at once per entry;
// a folder that cannot be read gives an empty list rather than an exception. The result tells
// whether a file was found, even when the listing was cut short.
bool TViewerModule::ListRecordFiles(const std::string& folder, TRecordFileList& list, bool& cancelled) {
  list.clear();
  cancelled = false;
  std::error_code ec;
  std::filesystem::directory_iterator it(folder, ec), end;
  for (; !ec && it != end; it.increment(ec)) {
    if (state_->cancel || state_->abandon) {
      cancelled = true;
      break;
    }
    const std::string name = it->path().filename().string();
    std::error_code fec;
    if (!EndsWithJfs(name) || !it->is_regular_file(fec)) continue;
    list.push_back({name, RecordFileDate(it->path().string())});
  }
  // The directory gives its entries in no fixed order. Recorder names hold year to millisecond in
  // fixed width, so sorting by name also sorts them by creation time.
  std::sort(list.begin(), list.end(),
            [](const TRecordFileItem& a, const TRecordFileItem& b) { return a.Name < b.Name; });
  return !list.empty();
}

void TViewerModule::CopyFile(const std::string& source, const std::string& target) {
  TFileStream in(source, fmOpenRead);
  TFileStream out(target, fmCreate);
  // The size is taken once, so the copy ends at the length the source had at the start. A source
  // of 2.5 MiB is copied as blocks of 1 MiB, 1 MiB and 0.5 MiB, with the stop flag tested before
  // each.
  const int64_t size = in.GetSize();
  // In blocks, so that a stop does not wait for a large file.
  for (int64_t done = 0; done < size; done += kCopyBlock) {
    if (state_->abandon) throw Exception("Export of \"" + source + "\" cancelled");
    out.CopyFrom(in, std::min(kCopyBlock, size - done));
  }
}

void TViewerModule::OpenFile(const std::string& fileName, const std::string& password) {
  // A player still busy after 5 s keeps its present file, and the call returns without a message.
  if (!WaitIdle(5000)) return;
  // The old thread has to be gone before the stream is replaced, since its commands use the stream
  // in several separately locked steps.
  StopThread(false);
  // Opened before anything is replaced: if this throws, the previous stream, name and password all
  // stay in place.
  auto s = OpenStream(fileName, password);
  {
    std::lock_guard<std::mutex> g(state_->streamLock);
    state_->stream = std::move(s);
  }
  {
    TLockGuard g(state_->lock);
    state_->fileName = fileName;
    state_->password = password;
    // Offsets in the old buffer mean nothing in the new file. The camera index is kept and applied
    // to the new stream by vcFirst.
    state_->ClearBuffer();
  }
  PostCommand(vcFirst);
}

void TViewerModule::ListDirectory(const std::string& folder) {
  TLockGuard g(state_->lock);
  // The lock is held from this test until the command is posted, so the folder cannot change under
  // a command that is about to read it.
  if (state_->busy) return;
  state_->folder = folder;
  PostCommand(vcListDirectory);
}

// ---- commands --------------------------------------------------------------------------

bool TViewerModule::PostCommand(int command) {
  {
    TLockGuard g(state_->lock);
    // False means that the command was not taken: the module is stopping, or another command is
    // waiting or running.
    if (state_->terminating || state_->pending != vcNone) return false;
    state_->pending = command;
    // Set together with pending under one lock, so that WaitIdle called right after a post cannot
    // find the player idle.
    state_->busy = true;
  }
  EnsureThread();
  state_->wake.Set();
  return true;
}

void TViewerModule::EnsureThread() {
  std::shared_ptr<TThread> start;
  {
    TLockGuard g(state_->lock);
    if (state_->thread || state_->terminating) return;
    // The thread is stored under the lock before it starts: a second caller sees it and starts
    // none, and ThreadBody finds itself registered when it compares the pointer.
    state_->thread = std::make_shared<TViewerThread>(state_);
    // Takes back what an earlier stop set; otherwise the new thread's first export or listing
    // would give up at once.
    state_->abandon = false;
    start = state_->thread;
  }
  start->Start();
}

void TViewerModule::GotoFirst() { PostCommand(vcFirst); }

void TViewerModule::Next() {
  State& s = *state_;
  {
    TLockGuard g(s.lock);
    // Moves to a frame already in the buffer at once, without waiting for the thread. The command
    // posted below then trims the buffer, works out atEnd and reads further frames.
    if (!s.busy && s.current >= 0 && s.current + 1 < static_cast<int>(s.buffer.size())) {
      ++s.current;
      s.atEnd = s.atStart = false;
    }
  }
  PostCommand(vcForward);
}

void TViewerModule::Previous() {
  State& s = *state_;
  {
    TLockGuard g(s.lock);
    if (!s.busy && s.current > 0) {
      --s.current;
      s.atEnd = s.atStart = false;
    }
  }
  PostCommand(vcBack);
}

bool TViewerModule::GotoFrame(int32_t frameNumber) {
  TLockGuard g(state_->lock);
  if (state_->busy) return false;
  state_->targetFrame = frameNumber;
  return PostCommand(vcGotoFrame);
}

bool TViewerModule::GotoTime(TDateTime time) {
  TLockGuard g(state_->lock);
  if (state_->busy) return false;
  // Goes to the thread as whole milliseconds, the unit in which the stream gives its frame times.
  state_->targetTimeMs = DateTimeToMSecs(time);
  return PostCommand(vcGotoTime);
}

void TViewerModule::GotoLast() { PostCommand(vcLast); }

void TViewerModule::ExportFile(const std::string& target) {
  TLockGuard g(state_->lock);
  if (state_->busy) return;
  state_->exportTarget = target;
  PostCommand(vcExport);
}

void TViewerModule::MotionStep() {
  State& s = *state_;
  {
    TLockGuard g(s.lock);
    // Only the end flags are cleared; the position stays. With atEnd still set, DoMotionStep would
    // return without searching, although a following frame is in the buffer.
    if (!s.busy && s.current >= 0 && s.current + 1 < static_cast<int>(s.buffer.size())) s.atEnd = s.atStart = false;
  }
  PostCommand(vcMotionStep);
}

void TViewerModule::GotoPercent(int percent) {
  int32_t last;
  {
    TLockGuard g(state_->lock);
    last = state_->lastNumber;
  }
  int32_t frame = 0;
  if (percent == 100) {
    frame = last;
  } else if (percent > 1) {
    // Frame numbers count from 0, hence the +1 and -1. With last = 199, 50 percent gives 200 * 50
    // / 100 - 1 = 99, the hundredth frame. The product is formed in 64 bits so that large frame
    // numbers do not overflow; 1 percent or less goes to frame 0.
    frame = static_cast<int32_t>(std::max<int64_t>(0, RoundRatio((int64_t{last} + 1) * percent, 100) - 1));
  }
  GotoFrame(frame);
}

void TViewerModule::SelectCamera(int index) {
  {
    TLockGuard g(state_->lock);
    state_->camera = index;
    // Emptied at once, so that no picture of the previous camera is shown. The stream itself
    // changes camera later, on the player thread.
    state_->ClearBuffer();
  }
  GotoFirst();
}

// ---- queries ---------------------------------------------------------------------------

bool TViewerModule::IsAtEnd() {
  TLockGuard g(state_->lock);
  return state_->atEnd;
}

bool TViewerModule::IsAtStart() {
  TLockGuard g(state_->lock);
  return state_->atStart;
}

void TViewerModule::GetCameraNames(std::vector<std::string>& names) {
  std::lock_guard<std::mutex> g(state_->streamLock);
  names.clear();
  if (state_->stream) state_->stream->GetCameraNames(names);
}

bool TViewerModule::GetCurrentPicture(TPicture& picture, int& width, int& height) {
  State& s = *state_;
  std::shared_ptr<const std::string> jpeg;
  std::shared_ptr<const TPicture> decoded;
  TDateTime time;
  {
    TLockGuard g(s.lock);
    // Only the shared pointers are copied under the lock. The bytes stay alive even if the thread
    // drops the frame meanwhile, and the slow decoding below does not hold up the player.
    if (s.current < 0 || s.current >= static_cast<int>(s.buffer.size())) return false;
    const TViewerBufItem& item = s.buffer[static_cast<size_t>(s.current)];
    jpeg = item.Jpeg;
    decoded = item.Picture;
    time = item.Time;
  }
  // A frame that the detector has seen is already decoded.
  if (decoded) {
    picture.Assign(*decoded);
  } else {
    DecodeJpeg(jpeg->data(), jpeg->size(), picture);
  }
  width = picture.Width();
  height = picture.Height();
  TLockGuard g(s.lock);
  // Reached only when the picture was delivered: if decoding throws, GetCurrentTime keeps the time
  // of the previous picture.
  s.lastPictureTime = time;
  return true;
}

int TViewerModule::GetPositionPercent() {
  State& s = *state_;
  TLockGuard g(s.lock);
  if (s.current < 0 || s.current >= static_cast<int>(s.buffer.size())) return 0;
  // A chain whose last number is 0 would divide by zero; its frame counts as the end. Otherwise
  // frame 50 with last number 200 gives 25 percent.
  if (s.lastNumber == 0) return 100;
  return static_cast<int>(
      RoundRatio(int64_t{s.buffer[static_cast<size_t>(s.current)].FrameNumber} * 100, s.lastNumber));
}

TDateTime TViewerModule::GetCurrentTime() {
  TLockGuard g(state_->lock);
  return state_->lastPictureTime;
}

TDateTime TViewerModule::GetCurrentFrameTime() {
  State& s = *state_;
  TLockGuard g(s.lock);
  if (s.current < 0 || s.current >= static_cast<int>(s.buffer.size())) return 0;
  return s.buffer[static_cast<size_t>(s.current)].Time;
}

int32_t TViewerModule::GetFrameNumber() {
  State& s = *state_;
  TLockGuard g(s.lock);
  if (s.current < 0 || s.current >= static_cast<int>(s.buffer.size())) return 0;
  // Counted from 1 for display, so that 0 is free to mean that no frame is shown.
  return s.buffer[static_cast<size_t>(s.current)].FrameNumber + 1;
}

bool TViewerModule::HasMotionMask() {
  std::lock_guard<std::mutex> g(state_->streamLock);
  return state_->stream && state_->stream->HasMask();
}

void TViewerModule::LoadMotionMask(TMotionDetector& detector) {
  std::lock_guard<std::mutex> g(state_->streamLock);
  if (state_->stream) state_->stream->LoadMotionMask(detector);
}

int32_t TViewerModule::GetLastFrameNumber() {
  TLockGuard g(state_->lock);
  return state_->lastNumber;
}

bool TViewerModule::IsBusy() {
  TLockGuard g(state_->lock);
  return state_->busy;
}

size_t TViewerModule::BufferedFrames() {
  TLockGuard g(state_->lock);
  return state_->buffer.size();
}

// Handles window messages while waiting, so the window stays alive and callbacks that need its
// message loop can run. True only when the player became idle within ms.
bool TViewerModule::WaitIdle(int ms) {
  // The player thread itself (a command-done callback) does not wait for its own telling.
  const bool player = [this] {
    TLockGuard g(state_->lock);
    return state_->thread && state_->thread->IsCurrent();
  }();
  return MessageLoop::Current().WaitWithMessages([this, player] { return !IsBusy() && (player || !state_->telling); },
                                                 ms) == WAIT_OBJECT_0;
}

void TViewerModule::Cancel() { state_->cancel = true; }

void TViewerModule::Terminate() {
  std::shared_ptr<TThread> t;
  {
    TLockGuard g(state_->lock);
    state_->terminating = true;
    t = state_->thread;
  }
  if (t) t->Terminate();
}

void TViewerModule::StopThread(bool immediate) {
  State& s = *state_;
  std::shared_ptr<TThread> t;
  {
    TLockGuard g(s.lock);
    t = s.thread;
  }
  if (!t) return;
  bool stopped = false;
  if (!immediate) {
    stopped = StopThreadPumping(*t, kThreadStopTimeoutMs);
  } else {
    // An immediate stop does not wait: the thread is only asked to end and is given up below.
    s.abandon = true;
    t->Terminate();
  }
  if (!stopped && !immediate && !t->IsCurrent()) s.Message("Thread terminated", claiDebug);
  TLockGuard g(s.lock);
  // The thread may still be inside a command. The slot is emptied here on its behalf, so that
  // waiters go on and a new thread does not run the same command again.
  if (!stopped) {
    s.pending = vcNone;
    s.busy = false;
  }
  // A thread left running keeps the state alive itself; the next command starts a
  // new one.
  if (s.thread == t) s.thread.reset();
}

void TViewerModule::SetOnMessage(TMessageCallback cb) {
  TLockGuard g(state_->lock);
  state_->onMessage = std::move(cb);
}

void TViewerModule::SetOnCommandDone(TCommandDoneCallback cb) {
  TLockGuard g(state_->lock);
  state_->onCommandDone = std::move(cb);
}

void TViewerModule::SetOnFileList(TFileListCallback cb) {
  TLockGuard g(state_->lock);
  state_->onFileList = std::move(cb);
}

void TViewerModule::State::Message(const std::string& text, TCameraLogAdvancedInfo kind) {
  TMessageCallback cb;
  {
    TLockGuard g(lock);
    // Copied under the lock and called without it, so the callback may use the module or replace
    // itself.
    cb = onMessage;
  }
  if (!cb) return;
  // The callback belongs to the module's owner: not called once the module is gone.
  WithOwner([&](TViewerModule&) {
    // Also called from the error path of ThreadBody, where an exception from the callback would
    // leave the thread function.
    try {
      cb(text, kind);
    } catch (...) {
    }
  });
}

// ---- the player thread -------------------------------------------------------------------

void TViewerModule::State::ThreadBody(TThread& self) {
  self.SetNice(5);
  try {
    while (!self.Terminated()) {
      int command;
      {
        TLockGuard g(lock);
        command = pending;
        // Cleared in the same step that picks up the command, so a cancel meant for an earlier
        // command does not stop this one.
        cancel = false;
      }
      if (command != vcNone) RunCommand(command, self);
      TCommandDoneCallback done;
      bool wasPending = false;
      {
        TLockGuard g(lock);
        // A thread given up by an immediate stop leaves the commands to its successor.
        if (thread.get() != &self) return;
        // Only the command this pass ran is finished: one posted while the pass was
        // idle stays pending (and busy) for the next pass.
        if (command != vcNone && pending == command) {
          pending = vcNone;
          done = onCommandDone;
          wasPending = true;
        }
        if (pending == vcNone) busy = false;
        // Set in the same locked step that clears busy. WaitIdle would otherwise find a gap in
        // which the player looks idle although the callback has not run.
        if (wasPending && done) telling = true;
      }
      if (telling) {
        // Idle already, so the callback may post the next command.
        if (!self.Terminated()) WithOwner([&](TViewerModule& m) { done(m, command); });
        telling = false;
      }
      // WaitIdle on the main thread waits for the busy flag and the told end.
      MessageLoop::WakeWaiters();
      // Waits for the next command (a posted command wakes it at once).
      wake.Wait(kViewerIdleWaitMs);
    }
  } catch (const std::exception& e) {
    // The failed command is over: left pending it would keep the player busy, so
    // that no later command (nor opening another file) were ever taken, and every
    // new thread would run the failing command again.
    Message(e.what(), claiWarning);
    // Idle and without a thread in one step: a command posted from here on starts a
    // new thread.
    TLockGuard g(lock);
    if (thread.get() != &self) return;
    pending = vcNone;
    busy = false;
    if (thread.get() == &self) thread.reset();
    MessageLoop::WakeWaiters();
    return;
  }
  TLockGuard g(lock);
  if (thread.get() == &self) thread.reset();
}

void TViewerModule::State::RunCommand(int command, TThread& self) {
  {
    std::lock_guard<std::mutex> g(streamLock);
    // Without an open file the commands that read frames end here without an error, and their end
    // is still told. Listing works on a folder and exporting on the file name.
    if (!stream && command != vcListDirectory && command != vcExport) return;
  }
  switch (command) {
    case vcFirst:
      DoFirst(self, false);
      break;
    case vcForward:
      DoForward(self);
      break;
    case vcBack:
      DoBack(self);
      break;
    case vcGotoFrame: {
      int32_t n;
      {
        TLockGuard g(lock);
        n = targetFrame;
      }
      DoGotoFrame(n);
      break;
    }
    case vcGotoTime: {
      int64_t ms;
      {
        TLockGuard g(lock);
        ms = targetTimeMs;
      }
      DoGotoTime(self, ms);
      break;
    }
    case vcLast:
      DoFirst(self, true);
      break;
    case vcListDirectory:
      DoListDirectory(self);
      break;
    case vcExport:
      DoExport();
      break;
    case vcMotionStep:
      DoMotionStep(self);
      break;
    default:
      break;
  }
}

TViewerBufItem TViewerModule::State::ReadItem(int64_t offset) {
  TViewerBufItem item;
  auto jpeg = std::make_shared<std::string>();
  {
    std::lock_guard<std::mutex> g(streamLock);
    // Positioning and reading must stay under one lock: another user of the stream in between
    // could move the position or replace the frame whose time and number are read next.
    stream->SetFramePosition(offset);
    stream->ReadFrameData(item.Prev, item.Next, *jpeg);
    item.Time = MSecsToDateTime(stream->FrameTimeMs());
    item.FrameNumber = stream->FrameNumber();
  }
  item.Jpeg = std::move(jpeg);
  item.Offset = offset;
  return item;
}

// Selects the thread's camera and loads its mask into the thread's detector.
void TViewerModule::State::SelectStreamCamera(int cameraIndex, bool& hasMask) {
  std::lock_guard<std::mutex> g(streamLock);
  stream->SelectCamera(cameraIndex);
  hasMask = stream->HasMask();
  if (hasMask) stream->LoadMotionMask(detector);
}

// Decodes the frame once: the detector analyses the picture and the frame keeps it
// for showing.
void TViewerModule::State::FeedDetector(TViewerBufItem& item) {
  if (!item.Picture) {
    auto picture = std::make_shared<TPicture>();
    DecodeJpeg(item.Jpeg->data(), item.Jpeg->size(), *picture);
    item.Picture = std::move(picture);
  }
  // The detector also gets a picture that was decoded earlier, since its result depends on the
  // frames it is fed and not only on the one shown.
  detector.WriteFrame(*item.Picture);
}

void TViewerModule::State::ReadAhead(TThread& self) {
  while (!self.Terminated()) {
    int64_t next, at;
    {
      TLockGuard g(lock);
      if (buffer.empty() || buffer.size() >= kViewerBufferFrames) return;
      next = buffer.back().Next;
      at = buffer.back().Offset;
    }
    if (next < 0) return;
    // Following frames must lie further on in the file. A damaged link pointing back would
    // otherwise make the reading go round in a circle.
    if (next <= at) throw Exception("Stream consistency error");
    TViewerBufItem item = ReadItem(next);
    // The lock was free during the read, so the window could show frames meanwhile; only the
    // append needs it.
    TLockGuard g(lock);
    buffer.push_back(std::move(item));
  }
}

void TViewerModule::State::ReadBehind(TThread& self) {
  while (!self.Terminated()) {
    int64_t prev, at;
    {
      TLockGuard g(lock);
      if (buffer.empty() || buffer.size() >= kViewerBufferFrames) return;
      prev = buffer.front().Prev;
      at = buffer.front().Offset;
    }
    if (prev < 0) return;
    if (prev >= at) throw Exception("Stream consistency error");
    TViewerBufItem item = ReadItem(prev);
    TLockGuard g(lock);
    buffer.push_front(std::move(item));
    // The new front frame moves the others up by one. Shifting current with them keeps the same
    // frame shown.
    ++current;
  }
}

void TViewerModule::State::DoFirst(TThread& self, bool fromEnd) {
  int cameraIndex;
  {
    TLockGuard g(lock);
    ClearBuffer();
    // Both stay set when the camera has no frames, so that the window can offer no step in either
    // direction.
    atStart = atEnd = true;
    cameraIndex = camera;
  }
  bool hasMask = false;
  SelectStreamCamera(cameraIndex, hasMask);
  int64_t first = -1, last = -1;
  int32_t firstN = 0, lastN = 0;
  {
    std::lock_guard<std::mutex> g(streamLock);
    int64_t prev, next;
    if (stream->ReadLastFrame(prev, next, nullptr)) {
      // ReadLastFrame leaves the stream at the last frame, so its offset has to be taken before
      // anything else moves the position.
      last = stream->GetFramePosition();
      first = stream->GetFirstFrameOffset();
      firstN = stream->FirstFrameNumber();
      lastN = stream->LastFrameNumber();
    }
  }
  {
    TLockGuard g(lock);
    cameraHasMask = hasMask;
    firstNumber = firstN;
    lastNumber = lastN;
  }
  if (first < 0) return;
  TViewerBufItem item = ReadItem(fromEnd ? last : first);
  if (hasMask) FeedDetector(item);
  {
    TLockGuard g(lock);
    buffer.push_back(std::move(item));
    current = 0;
    if (fromEnd) {
      atStart = false;
    } else {
      atEnd = false;
    }
  }
  if (fromEnd) {
    ReadBehind(self);
  } else {
    ReadAhead(self);
  }
}

void TViewerModule::State::DoForward(TThread& self) {
  TViewerBufItem item;
  {
    TLockGuard g(lock);
    if (buffer.empty() || current < 0) return;
    // Keep at most 10 frames behind once the frames ahead run short.
    if (static_cast<int>(buffer.size()) - current < static_cast<int>(kViewerKeepFrames)) {
      // With 40 frames, current 35 and a keep of 10, only 5 frames are left from current on, so 25
      // are dropped in front. Current becomes 10 of 15 frames, the same picture, and ReadAhead has
      // room to fill.
      while (current > static_cast<int>(kViewerKeepFrames)) {
        buffer.pop_front();
        --current;
      }
    }
    // Being last in the buffer is not enough, because more frames may follow in the file; the
    // number must also be the camera's last.
    atEnd = current == static_cast<int>(buffer.size()) - 1 &&
            buffer[static_cast<size_t>(current)].FrameNumber == lastNumber;
    if (cameraHasMask) item = buffer[static_cast<size_t>(current)];  // shares the bytes
  }
  if (item.Jpeg) {
    FeedDetector(item);
    TLockGuard g(lock);
    // The decoding ran without the lock, and SelectCamera may have emptied the buffer meanwhile.
    // The frame is therefore looked up again by its offset and not by index.
    for (auto& b : buffer)
      if (b.Offset == item.Offset && !b.Picture) b.Picture = item.Picture;
  }
  ReadAhead(self);
}

void TViewerModule::State::DoBack(TThread& self) {
  TViewerBufItem item;
  {
    TLockGuard g(lock);
    if (buffer.empty() || current < 0) return;
    // Drops frames at the far end to make room in front. Since current is below the keep count,
    // the shown frame is never among them.
    if (current < static_cast<int>(kViewerKeepFrames)) {
      while (buffer.size() > kViewerKeepFrames) buffer.pop_back();
    }
    atStart = current == 0 && buffer.front().FrameNumber == firstNumber;
    if (cameraHasMask) item = buffer[static_cast<size_t>(current)];
  }
  if (item.Jpeg) {
    FeedDetector(item);
    TLockGuard g(lock);
    for (auto& b : buffer)
      if (b.Offset == item.Offset && !b.Picture) b.Picture = item.Picture;
  }
  ReadBehind(self);
}

// Replaces the buffer with the frame and its direct neighbours, at most three frames; the next
// step command fills up the rest. Both neighbours are read before the buffer is emptied, so a read
// error in a motion step leaves the old frames in place.
void TViewerModule::State::BufferAround(TViewerBufItem item) {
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
  TLockGuard g(lock);
  ClearBuffer();
  if (hasPrev) buffer.push_back(std::move(prev));
  atStart = item.FrameNumber == firstNumber || !hasPrev;
  atEnd = !hasNext;
  buffer.push_back(std::move(item));
  // The frame comes second when it has a predecessor and first when it has none.
  current = hasPrev ? 1 : 0;
  if (hasNext) buffer.push_back(std::move(next));
}

bool TViewerModule::State::PrepareCamera(bool& hasMask) {
  int cameraIndex;
  {
    TLockGuard g(lock);
    ClearBuffer();
    cameraIndex = camera;
  }
  hasMask = false;
  SelectStreamCamera(cameraIndex, hasMask);
  std::lock_guard<std::mutex> g(streamLock);
  int64_t prev, next;
  if (!stream->ReadLastFrame(prev, next, nullptr)) return false;
  TLockGuard l(lock);
  cameraHasMask = hasMask;
  firstNumber = stream->FirstFrameNumber();
  lastNumber = stream->LastFrameNumber();
  return true;
}

void TViewerModule::State::DoGotoFrame(int32_t frameNumber) {
  bool hasMask = false;
  PrepareCamera(hasMask);
  TViewerBufItem item;
  bool found = false;
  {
    std::lock_guard<std::mutex> g(streamLock);
    // From the index entry at or below the number, then along the chain.
    if (stream->GetFirstFrameOffset() >= 0 && stream->LocateFrame(frameNumber)) {
      found = true;
      item.Jpeg = std::make_shared<const std::string>(stream->FrameJpeg());
      item.Time = stream->FrameDateTime();
      item.Prev = stream->FramePrevOffset();
      item.Next = stream->FrameNextOffset();
      item.FrameNumber = stream->FrameNumber();
      item.Offset = stream->FrameOffset();
    }
  }
  if (!found) return;
  if (hasMask) FeedDetector(item);
  BufferAround(std::move(item));
}

void TViewerModule::State::DoGotoTime(TThread& self, int64_t timeMs) {
  bool hasMask = false;
  if (!PrepareCamera(hasMask)) return;
  // Along the chain, one frame header at a time; the stream lock is left between
  // headers so that the window's queries are not held up by a long walk.
  int64_t offset;
  {
    std::lock_guard<std::mutex> g(streamLock);
    offset = stream->GetFirstFrameOffset();
  }
  while (offset >= 0 && !self.Terminated() && !cancel) {
    int64_t prev = -1, next = -1, frameTime;
    {
      std::lock_guard<std::mutex> g(streamLock);
      stream->SetFramePosition(offset);
      stream->ReadFrameData(prev, next, nullptr);
      frameTime = stream->FrameTimeMs();
    }
    // Stops at the first frame not earlier than the time, or at the last one. For frames at 1000,
    // 1200 and 1400 ms, a target of 1250 gives 1400, and so does a target of 9000. A cancelled
    // search shows the frame it had reached.
    if (frameTime >= timeMs || next < 0) break;
    if (next <= offset) throw Exception("Stream consistency error");
    offset = next;
  }
  if (offset < 0) return;
  TViewerBufItem item = ReadItem(offset);
  if (hasMask) FeedDetector(item);
  BufferAround(std::move(item));
}

void TViewerModule::State::DoListDirectory(TThread& self) {
  std::string dir;
  {
    TLockGuard g(lock);
    dir = folder;
  }
  auto list = std::make_unique<TRecordFileList>();
  bool cancelled = false;
  bool any = false;
  // If the module is already gone, the listing does not run and any stays false, so the list is
  // not delivered.
  WithOwner([&](TViewerModule& m) { any = m.ListRecordFiles(dir, *list, cancelled); });
  TFileListCallback cb;
  {
    TLockGuard g(lock);
    cb = onFileList;
  }
  // An empty or cancelled listing is not handed over; the owner then learns only that the command
  // has ended.
  if (!cb || !any || cancelled || self.Terminated()) return;
  WithOwner([&](TViewerModule& m) { cb(m, std::move(list)); });
}

void TViewerModule::State::DoExport() {
  std::string source, target;
  {
    TLockGuard g(lock);
    source = fileName;
    target = exportTarget;
  }
  if (source.empty() || !std::filesystem::exists(source)) return;
  // Copies by file name without the stream lock, so the window's queries on the open stream go on
  // during a long export.
  WithOwner([&](TViewerModule& m) { m.CopyFile(source, target); });
}

void TViewerModule::State::DoMotionStep(TThread& self) {
  TViewerBufItem last;
  {
    TLockGuard g(lock);
    if (atEnd || !cameraHasMask || current < 0 || current >= static_cast<int>(buffer.size())) return;
    last = buffer[static_cast<size_t>(current)];
  }
  const int64_t start = last.Offset;
  int64_t offset = last.Next;
  // Feeds each following frame to the detector until it reports motion. When none does, the search
  // ends on the last frame read, which is then shown.
  while (offset >= 0 && !self.Terminated() && !cancel) {
    if (offset <= last.Offset) throw Exception("Stream consistency error");
    last = ReadItem(offset);
    FeedDetector(last);
    if (detector.IsMotion()) break;
    offset = last.Next;
  }
  // No frame was read, because there is no next one or the search was stopped at once; buffer and
  // position stay as they are.
  if (last.Offset == start) return;
  BufferAround(std::move(last));
}

}  // namespace vistrel

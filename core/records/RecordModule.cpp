#include "core/records/RecordModule.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <climits>
#include <cstdio>
#include <exception>

#include "core/base/DateUtils.h"
#include "core/base/GlobalMemoryStream.h"
#include "core/base/MessageWait.h"
#include "core/base/StreamEncoding.h"
#include "core/media/Jpeg.h"
#include "core/media/Picture.h"
#include "core/platform/DiskSpace.h"
#include "core/platform/Errors.h"
#include "core/platform/File.h"
#include "core/records/StoredPassword.h"

namespace vistrel {

namespace {

std::string WithExtension(const std::string& path, const std::string& extension) {
  const size_t dot = path.rfind('.');
  const size_t slash = path.rfind('/');
  if (dot == std::string::npos || (slash != std::string::npos && dot < slash)) return path + extension;
  return path.substr(0, dot) + extension;
}

}  // namespace

void TFrameBytes::Assign(TStream& stream, int64_t size) {
  if (size > capacity_) {
    // Uninitialised on purpose: every byte is overwritten at once.
    data_.reset(new uint8_t[static_cast<size_t>(size)]);
    capacity_ = size;
  }
  size_ = size;
  stream.SetPosition(0);
  ReadBuf(stream, data_.get(), size);
}

struct TRecordModule::State::Writer {
  TJpegEncoder encoder;
  TPicture bitmap;
  TGlobalMemoryStream converted;
};

std::string RecordFileNameFor(TDateTime localTime, const std::string& extension) {
  return "VTS" + FormatDateTime("yyyymmddhhnnsszzz", localTime) + extension;
}

class TRecordModule::TRecordThread : public TThread {
 public:
  explicit TRecordThread(std::shared_ptr<State> state) : TThread("RecordThread"), state_(std::move(state)) {}

 protected:
  void Execute() override { state_->Run(*this); }
  void WakeUp() override {
    std::lock_guard<std::mutex> g(state_->queueLock);
    state_->queueCond.notify_all();
  }

 private:
  std::shared_ptr<State> state_;
};

void TRecordModule::State::Log(const std::string& text, TCameraLogAdvancedInfo kind) {
  TCameraLogCallback cb;
  {
    std::lock_guard<std::mutex> q(queueLock);
    cb = log;
  }
  if (!cb) return;
  try {
    cb(nullptr, "[recorder] - " + text, kind);
  } catch (...) {
  }
}

TRecordModule::TRecordModule(const std::string& folder, const std::string& password, TCameraLogCallback log,
                             const Clock& clock, std::function<TDateTime()> now)
    : state_(std::make_shared<State>()) {
  CheckStorablePassword(password);
  state_->folder = folder;
  state_->password = password;
  state_->log = std::move(log);
  state_->clock = &clock;
  state_->now = now ? std::move(now) : std::function<TDateTime()>([] { return Now(); });
}

TRecordModule::~TRecordModule() {
  State& s = *state_;
  // Stopping writes what is queued; only what a stuck or failing writer leaves is lost.
  try {
    StopThread(false);
  } catch (...) {
  }
  size_t lost = 0;
  {
    std::lock_guard<std::mutex> g(s.queueLock);
    lost = s.queue.size();
    s.queue.clear();
    s.queueBytes = 0;
    s.queuedPerCamera.clear();
  }
  if (lost > 0)
    s.Log("Record queue (" + s.folder + "): " + std::to_string(lost) + " frames not written at stop", claiWarning);
  try {
    TLockGuard g(s.lock);
    // A writer left running after a stop time-out must not open a file nobody closes.
    s.closed = true;
    s.CloseFile();
  } catch (const std::exception& e) {
    s.Log(std::string("CloseFile: ") + e.what(), claiException);
  }
  // A writer left running by a stop time-out outlives the recorder and must not
  // call into its owner any more.
  std::lock_guard<std::mutex> g(s.queueLock);
  s.log = nullptr;
}

void TRecordModule::AddFrame(TStream& picture, TStream* mask, bool convert, const std::string& camera, int64_t timeMs) {
  Queue(picture.GetSize(), mask, convert, camera, timeMs, true,
        [&picture](TRecordFrame& f) { f.Picture.Assign(picture, picture.GetSize()); });
}

void TRecordModule::AddFrame(const TFrameBuffer& jpeg, TStream* mask, const std::string& camera, int64_t timeMs) {
  Queue(static_cast<int64_t>(FrameBufferSize(jpeg)), mask, false, camera, timeMs, false, [&jpeg](TRecordFrame& f) {
    f.Picture.Clear();
    f.Shared = jpeg;
  });
}

void TRecordModule::Queue(int64_t size, TStream* mask, bool convert, const std::string& camera, int64_t timeMs,
                          bool copiesPicture, const std::function<void(TRecordFrame&)>& fill) {
  State& s = *state_;
  try {
    if (size <= 0) return;
    TRecordFrame f;
    const int64_t m = mask ? mask->GetSize() : 0;
    auto prepare = [&] {
      f.Camera = camera;
      f.Time = timeMs;
      f.Convert = convert;
      fill(f);
      if (m > 0) {
        f.Mask.Assign(*mask, m);
      } else {
        f.Mask.Clear();
      }
    };
    std::string report;
    bool queuedIt = false;
    bool startThread = false;
    {
      std::unique_lock<std::mutex> g(s.queueLock);
      if (!s.spare.empty()) {
        f = std::move(s.spare.back());
        s.spare.pop_back();
        s.spareBytes -= f.Picture.Capacity() + f.Mask.Capacity();
      }
      if (copiesPicture) {
        // The copy is made outside the lock: other cameras queue meanwhile.
        g.unlock();
        prepare();
        g.lock();
      } else {
        // A shared picture is only referenced: the frame is queued under the same lock.
        prepare();
      }
      const int64_t bytes = size + f.Mask.Size();
      size_t& queued = s.queuedPerCamera[camera];
      if (queued < s.limitFramesPerCamera && (s.queue.empty() || s.queueBytes + bytes <= s.limitBytes)) {
        ++queued;
        s.queue.push_back(std::move(f));
        s.queueBytes += bytes;
        s.queueCond.notify_all();
        queuedIt = true;
      } else {
        if (queued == 0) s.queuedPerCamera.erase(camera);
        // A full queue means the disk does not keep up; the frame goes, and the loss
        // is reported at most once a minute instead of silently. While writing fails
        // the loss belongs to that run and is told with it.
        ++s.droppedTotal;
        const int64_t nowMs = s.clock->NowMs();
        if (s.failingRun) {
          ++s.droppedInRun;
        } else if (++s.dropped; s.lastDropLog == INT64_MIN || nowMs - s.lastDropLog >= kRecordDropLogIntervalMs) {
          report = "Record queue full (" + s.folder + "): " + std::to_string(s.dropped) + " frames dropped";
          s.dropped = 0;
          s.lastDropLog = nowMs;
        }
      }
      startThread = !s.thread && !s.stopRequested && !s.stopping;
    }
    // NOLINTNEXTLINE(bugprone-use-after-move): `f` was moved only when it was queued
    if (!queuedIt) s.GiveBack(std::move(f));  // a dropped frame's block is kept too
    if (!report.empty()) s.Log(report, claiWarning);
    if (startThread) EnsureThread();
  } catch (const std::exception& e) {
    s.Log(std::string("AddFrame: ") + e.what(), claiException);
  }
}

void TRecordModule::EnsureThread() {
  std::shared_ptr<TThread> start;
  {
    std::lock_guard<std::mutex> g(state_->queueLock);
    if (state_->thread || state_->stopRequested || state_->stopping) return;
    state_->thread = std::make_shared<TRecordThread>(state_);
    start = state_->thread;
  }
  start->Start();
}

bool TRecordModule::State::PrepareFile() {
  TLockGuard g(lock);
  if (stream) return true;
  if (closed) return false;
  try {
    // Two files begun within one millisecond would share a name, and closing the
    // second would replace the first: the name moves on to a free millisecond.
    TDateTime t = now();
    std::string name = folder + "/" + RecordFileNameFor(t);
    for (int i = 0; i < 1000 && (FileExists(name) || FileExists(WithExtension(name, ".jfs"))); ++i) {
      t += 1.0 / kMSecsPerDay;
      name = folder + "/" + RecordFileNameFor(t);
    }
    auto s = std::make_unique<TIndexedFileJpegMultiFrameStream>();
    s->Open(name, jsmCreate, {}, password);
    s->SetFlushEachFrame(false);  // the writer flushes each batch
    stream = std::move(s);
    std::lock_guard<std::mutex> q(queueLock);
    fileName = name;
  } catch (const std::exception& e) {
    stream.reset();
    // Tried for every frame while the disk is full: told with the run, not each time.
    RunFailed("RecordModule.PrepareFile", e, 0);
    return false;
  }
  return true;
}

void TRecordModule::State::FoldDropsIntoRun() {
  int64_t drops;
  {
    std::lock_guard<std::mutex> q(queueLock);
    drops = droppedInRun;
    droppedInRun = 0;
  }
  if (drops > 0) failures.AddLost(drops);
}

void TRecordModule::State::RunFailed(const std::string& operation, const std::exception& error, int64_t lost) {
  failingRun = true;
  FoldDropsIntoRun();
  const std::string line = failures.Failed(error, clock->NowMs(), lost);
  if (!line.empty()) Log(operation + ": " + line, lost > 0 ? claiMessage : claiWarning);
}

void TRecordModule::State::RunSucceeded() {
  if (!failures.Failing()) return;
  FoldDropsIntoRun();
  failingRun = false;
  FoldDropsIntoRun();  // a drop counted while the flag was still set
  const std::string end = failures.Succeeded();
  if (!end.empty()) Log("DoWriteFrame (" + folder + "): " + end, claiMessage);
}

void TRecordModule::State::CloseFile() {
  TLockGuard g(lock);
  if (!stream) return;
  const std::string name = stream->FileName();
  std::exception_ptr error;
  try {
    stream->Close();
  } catch (...) {
    error = std::current_exception();
  }
  stream.reset();
  {
    std::lock_guard<std::mutex> q(queueLock);
    fileName.clear();
  }
  // A file whose camera list did not reach the disk keeps ".jfw", so that it is
  // repaired rather than taken for a complete one. A file without frames was
  // deleted by the stream.
  if (error) std::rethrow_exception(error);
  if (FileExists(name)) {
    const std::string target = WithExtension(name, ".jfs");
    RenameFile(name, target, "Cannot rename \"" + name + "\"");
  }
}

bool TRecordModule::State::TakeFrame(TRecordFrame& frame) {
  std::lock_guard<std::mutex> q(queueLock);
  if (queue.empty()) return false;
  frame = std::move(queue.front());
  queue.pop_front();
  queueBytes -= frame.PictureSize() + frame.Mask.Size();
  // A camera's count stays at 0 when its queue empties: its next frame, a moment
  // later, would otherwise make the entry again (one entry per camera name).
  auto it = queuedPerCamera.find(frame.Camera);
  if (it != queuedPerCamera.end() && it->second > 0) --it->second;
  return true;
}

void TRecordModule::State::GiveBack(TRecordFrame&& frame) {
  frame.Shared.reset();  // the camera's frame is not kept with the spare blocks
  std::lock_guard<std::mutex> q(queueLock);
  const int64_t bytes = frame.Picture.Capacity() + frame.Mask.Capacity();
  if (spareBytes + bytes > kRecordSpareBytes) return;
  spareBytes += bytes;
  spare.push_back(std::move(frame));
}

void TRecordModule::State::WriteFrame(TRecordFrame& frame, Writer& writer) {
  if (frame.Time <= 0) return;
  try {
    const uint8_t* data = frame.PictureData();
    int64_t size = frame.PictureSize();
    if (frame.Convert) {
      // Encoding runs outside the lock.
      writer.bitmap.LoadBmpFromBytes(data, static_cast<size_t>(size));
      writer.converted.Reset();
      writer.encoder.Encode(writer.bitmap, writer.converted);
      data = writer.converted.Memory();
      size = writer.converted.Size();
    }
    // The stream writes straight from these bytes.
    TReadOnlyMemoryStream jpeg(data, size);
    TReadOnlyMemoryStream mask(frame.Mask.Data(), frame.Mask.Size());
    TLockGuard g(lock);
    if (errors > kRecordErrorLimit) {
      // After a run of failures the file is given up and the frame goes into a new
      // one, so that a broken file does not swallow every later frame.
      try {
        CloseFile();
      } catch (const std::exception& e) {
        RunFailed("DoWriteFrame (" + folder + ")", e, 0);
      }
      errors = 0;
      if (!PrepareFile()) throw Exception("No record file in \"" + folder + "\"");
    }
    // A caller may have closed the file since this pass opened it (CloseFile from
    // another thread): the frame goes into a new one instead of being lost.
    if (!stream && !PrepareFile()) throw Exception("No record file in \"" + folder + "\"");
    stream->WriteCameraFrame(jpeg, frame.Camera, &mask, frame.Time);
    errors = 0;
    RunSucceeded();
    {
      std::lock_guard<std::mutex> q(queueLock);
      ++written;
      writtenCond.notify_all();
    }
  } catch (const std::exception& e) {
    TLockGuard g(lock);
    ++errors;
    RunFailed("DoWriteFrame (" + folder + ")", e, 1);
  }
}

int TRecordModule::State::WriteQueued(Writer& writer) {
  int taken = 0;
  for (;;) {
    {
      std::lock_guard<std::mutex> q(queueLock);
      if (queue.empty()) return taken;
      if (writeUntil != INT64_MAX && clock->NowMs() >= writeUntil) return taken;
    }
    // Frames stay queued while no file can be opened; the next pass tries again.
    if (!PrepareFile()) return taken > 0 ? taken : -1;
    TRecordFrame frame;
    if (!TakeFrame(frame)) return taken;
    ++taken;
    WriteFrame(frame, writer);
    GiveBack(std::move(frame));
  }
}

void TRecordModule::State::FlushFile() {
  TLockGuard g(lock);
  if (!stream) return;
  try {
    const int64_t before = stream->FlushCount();
    stream->Flush();
    if (stream->FlushCount() != before) {
      std::lock_guard<std::mutex> q(queueLock);
      ++flushes;
    }
  } catch (const std::exception& e) {
    // The frames are in the file; only a power loss could still take them.
    RunFailed("Flush (" + folder + ")", e, 0);
  }
}

int64_t TRecordModule::State::FlushPaced(int64_t& lastFlush) {
  const int64_t nowMs = clock->NowMs();
  if (lastFlush != INT64_MIN && nowMs - lastFlush < kRecordFlushMs) return lastFlush + kRecordFlushMs;
  FlushFile();
  lastFlush = nowMs;
  return INT64_MAX;
}

void TRecordModule::State::Run(TThread& self) {
  Log("RecordThread - started", claiDebug);
  self.SetNice(5);
  auto writer = std::make_unique<Writer>();
  try {
    // One flush for what a drain wrote, for every camera at once, and at most one
    // every kRecordFlushMs: a frame is in the file once written (a killed process
    // loses none); a power loss takes at most the frames since the last flush.
    int64_t lastFlush = INT64_MIN;
    int64_t flushDue = INT64_MAX;
    while (!self.Terminated()) {
      const int taken = WriteQueued(*writer);
      if (taken < 0) {
        self.SleepUnlessTerminated(kRecordWaitMs);
        continue;
      }
      if (taken > 0 || flushDue != INT64_MAX) flushDue = FlushPaced(lastFlush);
      std::unique_lock<std::mutex> q(queueLock);
      auto woken = [&] { return self.Terminated() || !queue.empty(); };
      if (flushDue == INT64_MAX) {
        // Idle: asleep until a frame comes or the writer is stopped.
        queueCond.wait(q, woken);
      } else {
        const int64_t ms = std::max<int64_t>(1, flushDue - clock->NowMs());
        queueCond.wait_for(q, std::chrono::milliseconds(ms), woken);
      }
      ++wakeUps;
    }
    // A stop writes what was accepted before it (an immediate one takes nothing more).
    WriteQueued(*writer);
    FlushFile();
  } catch (const std::exception& e) {
    Log(std::string("RecordThread: ") + e.what(), claiException);
  }
  Log("RecordThread - done", claiDebug);
  std::lock_guard<std::mutex> q(queueLock);
  if (thread.get() == &self) thread.reset();
}

bool TRecordModule::PrepareFile() { return state_->PrepareFile(); }

int TRecordModule::GetFreeSpacePercent() {
  std::string name;
  {
    std::lock_guard<std::mutex> q(state_->queueLock);
    name = state_->fileName;
  }
  if (name.empty()) {
    if (!state_->PrepareFile()) return 0;
    std::lock_guard<std::mutex> q(state_->queueLock);
    name = state_->fileName;
  }
  uint64_t available = 0, total = 0;
  if (!GetDiskSpace(name, available, total) || total == 0) return 100;
  return static_cast<int>(available * 100 / total);
}

std::string TRecordModule::GetFileName() {
  std::lock_guard<std::mutex> q(state_->queueLock);
  return state_->fileName;
}

void TRecordModule::CloseFile() { state_->CloseFile(); }

void TRecordModule::StopRequest() {
  std::lock_guard<std::mutex> q(state_->queueLock);
  state_->stopRequested = true;
}

void TRecordModule::StopThread(bool immediate) {
  State& s = *state_;
  std::shared_ptr<TThread> t;
  {
    std::lock_guard<std::mutex> q(s.queueLock);
    t = s.thread;
    s.stopping = true;
    s.writeUntil = immediate ? INT64_MIN : s.clock->NowMs() + kRecordDrainMs;
  }
  bool stopped = !t;
  if (t) {
    if (!immediate) {
      stopped = StopThreadPumping(*t, kThreadStopTimeoutMs, *s.clock);
    } else {
      t->Terminate();
    }
    if (!stopped) s.Log("Thread terminated", claiDebug);
  }
  if (!immediate && stopped) {
    // Frames queued while no writer ran (after a stop request) are written here,
    // within the same limit.
    try {
      auto writer = std::make_unique<State::Writer>();
      s.WriteQueued(*writer);
      s.FlushFile();
    } catch (const std::exception& e) {
      s.Log(std::string("StopThread: ") + e.what(), claiException);
    }
  }
  std::lock_guard<std::mutex> q(s.queueLock);
  s.stopping = false;
  s.writeUntil = INT64_MAX;
}

int TRecordModule::WriteQueuedFrames() {
  // The writer tools of the calls stay, as a writer thread keeps its own.
  if (!tools_) tools_ = std::make_unique<State::Writer>();
  const int taken = state_->WriteQueued(*tools_);
  if (taken > 0) state_->FlushFile();
  return taken;
}

int64_t TRecordModule::Flushes() {
  std::lock_guard<std::mutex> q(state_->queueLock);
  return state_->flushes;
}

int64_t TRecordModule::WriterWakeUps() {
  std::lock_guard<std::mutex> q(state_->queueLock);
  return state_->wakeUps;
}

int64_t TRecordModule::FramesWritten() {
  std::lock_guard<std::mutex> q(state_->queueLock);
  return state_->written;
}

bool TRecordModule::WaitFramesWritten(int64_t count, int timeoutMs) {
  std::unique_lock<std::mutex> q(state_->queueLock);
  return state_->writtenCond.wait_for(q, std::chrono::milliseconds(timeoutMs),
                                      [&] { return state_->written >= count; });
}

void TRecordModule::SetQueueLimits(size_t framesPerCamera, int64_t bytes) {
  std::lock_guard<std::mutex> q(state_->queueLock);
  state_->limitFramesPerCamera = framesPerCamera;
  state_->limitBytes = bytes;
}

size_t TRecordModule::QueueCount() {
  std::lock_guard<std::mutex> q(state_->queueLock);
  return state_->queue.size();
}

int64_t TRecordModule::DroppedFrames() {
  std::lock_guard<std::mutex> q(state_->queueLock);
  return state_->droppedTotal;
}

int TRecordModule::ErrorCount() {
  TLockGuard g(state_->lock);
  return state_->errors;
}

}  // namespace vistrel

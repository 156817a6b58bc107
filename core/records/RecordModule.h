#pragma once
// The recorder of one record folder: frames handed in by the log-and-record module
// are queued (copies, so the caller's buffers are free at once) and written by the
// recorder's own thread into the folder's open record file, which is named after the
// local time of its creation, "VTSyyyymmddhhnnsszzz.jfw", and renamed to ".jfs" when
// it is closed.
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>
#include <vector>

#include "core/base/DateUtils.h"
#include "core/base/FrameBuffer.h"
#include "core/base/LogCallback.h"
#include "core/platform/Clock.h"
#include "core/platform/Stream.h"
#include "core/platform/Sync.h"
#include "core/platform/Thread.h"
#include "core/records/CustomJpegStream.h"
#include "core/records/WriteFailureRun.h"

namespace vistrel {

class TJpegEncoder;

// Bytes that keep their block from frame to frame and are never zero-filled: a
// recorder copies every frame of every camera, and a fresh block per frame costs
// more than the copy (the allocator hands large blocks back and faults them in again).
class TFrameBytes {
 public:
  // Copies size bytes of the stream from its start.
  void Assign(TStream& stream, int64_t size);
  const uint8_t* Data() const { return data_.get(); }
  int64_t Size() const { return size_; }
  int64_t Capacity() const { return capacity_; }
  void Clear() { size_ = 0; }

 private:
  std::unique_ptr<uint8_t[]> data_;
  int64_t size_ = 0;
  int64_t capacity_ = 0;
};

// One queued frame.
struct TRecordFrame {
  std::string Camera;
  int64_t Time = 0;
  TFrameBytes Picture;
  TFrameBuffer Shared;  // a JPEG queued as the camera shares it (then Picture is empty)
  TFrameBytes Mask;
  bool Convert = false;  // the picture is a bitmap that is encoded to JPEG before writing

  const uint8_t* PictureData() const { return Shared ? Shared->data() : Picture.Data(); }
  int64_t PictureSize() const { return Shared ? static_cast<int64_t>(Shared->size()) : Picture.Size(); }
};

// The queue is bounded per camera and in bytes, not in frames of the whole folder:
// many cameras whose frames arrive together must not push each other out while
// the disk keeps up, and one camera whose frames wait 5 s shows a disk that does not.
// The bytes stay well below the guardian's working-set limit (about 205 MiB) with
// both record folders full: a slow disk must cost frames, not the whole server.
constexpr size_t kRecordQueueFrames = 50;  // per camera
constexpr int64_t kRecordQueueBytes = 48 * 1024 * 1024;
// Frames whose blocks are kept for the next frames, at most this many bytes.
constexpr int64_t kRecordSpareBytes = 8 * 1024 * 1024;
constexpr int kRecordWaitMs = 100;
// The writer flushes the file after each drain of its queue, at most this often.
constexpr int64_t kRecordFlushMs = 100;
constexpr int kRecordErrorLimit = 9;
constexpr int64_t kRecordDropLogIntervalMs = 60000;
// A stop writes what is queued for at most this long, inside the thread stop limit,
// so that the file is still completed when the writer is slow.
constexpr int64_t kRecordDrainMs = kThreadStopTimeoutMs * 9 / 10;

// "VTS" + the time as "yyyymmddhhnnsszzz" + extension.
std::string RecordFileNameFor(TDateTime localTime, const std::string& extension = ".jfw");

class TRecordModule {
 public:
  // Log lines go to the callback as "[recorder] - " + text with their kind. The clock
  // paces the drop report; now gives the local time that names the files.
  TRecordModule(const std::string& folder, const std::string& password, TCameraLogCallback log,
                const Clock& clock = RealClock(), std::function<TDateTime()> now = {});
  ~TRecordModule();
  TRecordModule(const TRecordModule&) = delete;
  TRecordModule& operator=(const TRecordModule&) = delete;

  // Queues a copy of the frame and makes sure the writer thread runs. A picture of
  // size 0 is ignored; a full queue drops the frame (counted, reported at most once
  // a minute).
  void AddFrame(TStream& picture, TStream* mask, bool convert, const std::string& camera, int64_t timeMs);
  // The same for a JPEG frame that the camera shares: the queue keeps a reference,
  // never a copy. A null or empty frame is ignored.
  void AddFrame(const TFrameBuffer& jpeg, TStream* mask, const std::string& camera, int64_t timeMs);
  // Opens a new record file when none is open; whether one is open.
  bool PrepareFile();
  // Free space of the record file's file system in whole percent (a file is opened
  // first when none is); 0 without a file, 100 when the file system cannot be asked.
  int GetFreeSpacePercent();
  std::string GetFileName();
  // Completes and closes the open file and renames it to ".jfs".
  void CloseFile();
  // No writer thread is started any more.
  void StopRequest();
  // Stops the writer. Unless immediate, the frames still queued are written first
  // (for at most kRecordDrainMs), then the thread is awaited up to the stop limit.
  void StopThread(bool immediate);

  // Writes the frames waiting in the queue and flushes the file once (what one pass
  // of the writer does); returns the number of frames taken. Tests call it with no
  // thread running.
  int WriteQueuedFrames();
  // Flushes of the record files so far, and times the writer thread woke (tests
  // count them: one flush per batch, no wake-up while idle).
  int64_t Flushes();
  int64_t WriterWakeUps();
  size_t QueueCount();
  int64_t DroppedFrames();
  int ErrorCount();
  // Frames written to a file so far (failed writes not counted).
  int64_t FramesWritten();
  // Waits up to timeoutMs until at least count frames are written; whether they are.
  bool WaitFramesWritten(int64_t count, int timeoutMs);
  // The queue bounds (tests use small ones).
  void SetQueueLimits(size_t framesPerCamera, int64_t bytes);
  const std::string& Folder() const { return state_->folder; }

 private:
  struct State {
    std::string folder;
    std::string password;
    TCameraLogCallback log;  // read and cleared under queueLock
    const Clock* clock;
    std::function<TDateTime()> now;

    // The queue and the writer's wake-up.
    std::mutex queueLock;
    std::condition_variable queueCond;
    std::deque<TRecordFrame> queue;
    int64_t queueBytes = 0;
    std::unordered_map<std::string, size_t> queuedPerCamera;
    size_t limitFramesPerCamera = kRecordQueueFrames;
    int64_t limitBytes = kRecordQueueBytes;
    std::vector<TRecordFrame> spare;  // written frames whose blocks are reused
    int64_t spareBytes = 0;
    int64_t written = 0;
    std::condition_variable writtenCond;
    int64_t flushes = 0;
    int64_t wakeUps = 0;
    int64_t dropped = 0;  // frames dropped since the last report
    int64_t droppedTotal = 0;
    int64_t lastDropLog = INT64_MIN;
    int64_t droppedInRun = 0;  // dropped while writing fails: told with the run
    std::atomic<bool> failingRun{false};
    bool stopRequested = false;
    bool stopping = false;
    int64_t writeUntil = INT64_MAX;  // clock time after which a pass takes no more frames (a stop)
    std::shared_ptr<TThread> thread;
    std::string fileName;  // the open file's name, for the free-space query

    // The record stream and what the writer works with.
    TCriticalSection lock;
    std::unique_ptr<TIndexedFileJpegMultiFrameStream> stream;
    int errors = 0;
    TWriteFailureRun failures{kRecordDropLogIntervalMs};  // told once per run, not per frame
    bool closed = false;                                  // the recorder is being destroyed: no new file

    void Log(const std::string& text, TCameraLogAdvancedInfo kind);
    // Under lock: a failed write or open (`lost` frames lost by it) and a write that
    // worked, told as one run of failures; the frames a full queue dropped meanwhile
    // are counted in it.
    void RunFailed(const std::string& operation, const std::exception& error, int64_t lost);
    void RunSucceeded();
    void FoldDropsIntoRun();
    bool PrepareFile();
    void CloseFile();
    // What a writer keeps from frame to frame.
    struct Writer;
    bool TakeFrame(TRecordFrame& frame);
    void GiveBack(TRecordFrame&& frame);
    void WriteFrame(TRecordFrame& frame, Writer& writer);
    int WriteQueued(Writer& writer);
    // Flushes the open file when frames were written since the last flush.
    void FlushFile();
    // After a drain: flushes unless the last flush is less than kRecordFlushMs ago;
    // returns when the flush left for later is due (INT64_MAX: none is).
    int64_t FlushPaced(int64_t& lastFlush);
    void Run(TThread& self);
  };
  class TRecordThread;

  void EnsureThread();
  // The frame's picture (a copy from the stream, or the shared frame) is put in by fill,
  // outside the queue's lock when it copies the picture, else under it (one lock).
  void Queue(int64_t pictureSize, TStream* mask, bool convert, const std::string& camera, int64_t timeMs,
             bool copiesPicture, const std::function<void(TRecordFrame&)>& fill);

  std::shared_ptr<State> state_;
  std::unique_ptr<State::Writer> tools_;  // of WriteQueuedFrames
};

}  // namespace vistrel

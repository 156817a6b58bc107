#pragma once
// The recorder of one record folder: frames handed in by the log-and-record module
// are queued (copies, so the caller's buffers are free at once) and written by the
// recorder's own thread into the folder's open record file, which is named after the
// local time of its creation, "VTSyyyymmddhhnnsszzz.jfw", and renamed to ".jfs" when
// it is closed.
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "core/base/LogCallback.h"
#include "core/base/Tools.h"
#include "core/records/CustomJpegStream.h"
#include "core/records/WriteFailureRun.h"
#include "core/platform/Clock.h"
#include "core/platform/Stream.h"
#include "core/platform/Sync.h"
#include "core/platform/Thread.h"

namespace vistrel {

class TJpegEncoder;

// One queued frame.
struct TRecordFrame {
  std::string Camera;
  int64_t Time = 0;
  std::vector<uint8_t> Picture;
  std::vector<uint8_t> Mask;
  bool Convert = false;  // the picture is a bitmap that is encoded to JPEG before writing
};

constexpr size_t kRecordQueueFrames = 50;
// A bound in bytes as well, so that a queue of large bitmaps cannot take the memory.
constexpr int64_t kRecordQueueBytes = 64 * 1024 * 1024;
constexpr int kRecordWaitMs = 100;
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

  // Writes the frames waiting in the queue (what one pass of the writer does);
  // returns the number of frames taken. Tests call it with no thread running.
  int WriteQueuedFrames();
  size_t QueueCount();
  int64_t DroppedFrames();
  int ErrorCount();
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
    int64_t dropped = 0;          // frames dropped since the last report
    int64_t droppedTotal = 0;
    int64_t lastDropLog = INT64_MIN;
    bool stopRequested = false;
    bool stopping = false;
    int64_t writeUntil = INT64_MAX;  // clock time after which a pass takes no more frames (a stop)
    std::shared_ptr<TThread> thread;
    std::string fileName;         // the open file's name, for the free-space query

    // The record stream and what the writer works with.
    TCriticalSection lock;
    std::unique_ptr<TIndexedFileJpegMultiFrameStream> stream;
    int errors = 0;
    TWriteFailureRun failures{kRecordDropLogIntervalMs};  // told once per run, not per frame
    bool closed = false;          // the recorder is being destroyed: no new file

    void Log(const std::string& text, TCameraLogAdvancedInfo kind);
    bool PrepareFile();
    void CloseFile();
    bool TakeFrame(TRecordFrame& frame);
    void WriteFrame(TRecordFrame& frame, TJpegEncoder& encoder, TPicture& bitmap);
    int WriteQueued(TJpegEncoder& encoder, TPicture& bitmap);
    void Run(TThread& self);
  };
  class TRecordThread;

  void EnsureThread();

  std::shared_ptr<State> state_;
};

}  // namespace vistrel

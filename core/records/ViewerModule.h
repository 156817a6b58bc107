#pragma once
// The player of a record file: it opens one file, selects a camera and keeps a window
// of frames (their JPEG bytes) around the current one, filled by its own thread on
// commands from the record viewer, the viewer program and the remote record access.
// Every public operation is safe from any thread; a command posted while another is
// pending or running is ignored.
#include <atomic>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "core/base/DateUtils.h"
#include "core/base/LogCallback.h"
#include "core/media/MotionDetector.h"
#include "core/media/Picture.h"
#include "core/platform/Sync.h"
#include "core/platform/Thread.h"
#include "core/records/CustomJpegStream.h"

namespace vistrel {

// One buffered frame. The bytes and the decoded picture are shared, so that moving
// a frame between the window and the thread copies neither.
struct TViewerBufItem {
  std::shared_ptr<const std::string> Jpeg;
  // The picture, once the frame was decoded (for the detector): shown without a
  // second decode.
  std::shared_ptr<const TPicture> Picture;
  TDateTime Time = 0;
  int64_t Prev = -1;
  int64_t Next = -1;
  int32_t FrameNumber = 0;
  int64_t Offset = -1;  // where the frame lies, so that chains are only followed forwards
};

// A record file of a listing: its name and its file date.
struct TRecordFileItem {
  std::string Name;
  TDateTime Date = 0;
};
using TRecordFileList = std::vector<TRecordFileItem>;

// The file's modification time (local); 0 when it cannot be read.
TDateTime RecordFileDate(const std::string& path);

// Command codes.
enum TViewerCommand : int {
  vcNone = 0,
  vcFirst = 1,
  vcForward = 2,
  vcBack = 3,
  vcGotoFrame = 4,
  vcLast = 5,
  vcListDirectory = 6,
  vcExport = 7,
  vcMotionStep = 8,
  vcGotoTime = 9,
};

constexpr size_t kViewerBufferFrames = 40;
constexpr size_t kViewerKeepFrames = 10;
constexpr int kViewerIdleWaitMs = 100;

class TViewerModule {
 public:
  using TMessageCallback = std::function<void(const std::string& text, TCameraLogAdvancedInfo kind)>;
  using TCommandDoneCallback = std::function<void(TViewerModule& module, int command)>;
  // The callback owns the list it receives.
  using TFileListCallback = std::function<void(TViewerModule& module, std::unique_ptr<TRecordFileList> list)>;

  // Opens the file (with the local OpenStream) when a name is given; a subclass for
  // remote files passes none and calls OpenFile.
  TViewerModule(const std::string& fileName, const std::string& password, TMessageCallback onMessage);
  virtual ~TViewerModule();
  TViewerModule(const TViewerModule&) = delete;
  TViewerModule& operator=(const TViewerModule&) = delete;

  // ---- virtual operations (a viewer of remote files overrides them) ----
  // A stream opened for reading on the file.
  virtual std::unique_ptr<TIndexedFileJpegMultiFrameStream> OpenStream(const std::string& fileName,
                                                                       const std::string& password);
  // The "*.jfs" files of the folder with their dates, sorted by name; whether any was
  // found. cancelled tells whether Cancel stopped the listing.
  virtual bool ListRecordFiles(const std::string& folder, TRecordFileList& list, bool& cancelled);
  virtual void CopyFile(const std::string& source, const std::string& target);
  // Waits up to 5000 ms for the player to be idle (does nothing when it stays busy),
  // stops the thread, opens the file and goes to the first frame.
  virtual void OpenFile(const std::string& fileName, const std::string& password);
  virtual void ListDirectory(const std::string& folder);

  // ---- commands ----
  void GotoFirst();
  void Next();
  void Previous();
  bool GotoFrame(int32_t frameNumber);
  // The first frame of the selected camera at or after the moment (in the order the
  // frames were recorded), or the last one when none is that late. The player reads
  // the frame headers up to it in one pass (only the chosen frame and its neighbours
  // whole); Cancel stops the pass where it is. False when the player was busy.
  bool GotoTime(TDateTime time);
  void GotoLast();
  void ExportFile(const std::string& target);
  void MotionStep();
  void GotoPercent(int percent);
  void SelectCamera(int index);

  // ---- queries ----
  bool IsAtEnd();
  bool IsAtStart();
  void GetCameraNames(std::vector<std::string>& names);
  // Decodes the current frame into the picture; false (picture untouched) when there
  // is no current frame.
  bool GetCurrentPicture(TPicture& picture, int& width, int& height);
  int GetPositionPercent();
  // The time of the last picture handed out.
  TDateTime GetCurrentTime();
  // The time of the current frame, without decoding it; 0 when there is none.
  TDateTime GetCurrentFrameTime();
  // 1-based; 0 when there is no current frame.
  int32_t GetFrameNumber();
  bool HasMotionMask();
  void LoadMotionMask(TMotionDetector& detector);
  int32_t GetLastFrameNumber();
  bool IsBusy();
  size_t BufferedFrames();

  // Waits up to ms for the player to be idle; true when it is.
  bool WaitIdle(int ms);
  void Cancel();
  // No command is taken any more.
  void Terminate();
  void StopThread(bool immediate);

  void SetOnMessage(TMessageCallback cb);
  void SetOnCommandDone(TCommandDoneCallback cb);
  void SetOnFileList(TFileListCallback cb);

 protected:
  std::string FileName() const;
  // The player thread calls the virtual operations and the callbacks through the
  // module. A subclass that overrides an operation calls this first in its
  // destructor: it waits for an operation in progress to return (the default
  // export gives up at once) and calls none afterwards. The destructor of this
  // class does it too.
  void DetachPlayer();

 private:
  struct State;
  class TViewerThread;
  friend struct State;

  bool PostCommand(int command);
  void EnsureThread();

  // Everything the player thread uses; the thread holds it, so a thread given up
  // after a stop (or left by an immediate one) never uses freed memory.
  std::shared_ptr<State> state_;
};

}  // namespace vistrel

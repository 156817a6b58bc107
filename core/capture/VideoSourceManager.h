#pragma once
// The one manager of all video sources of a running server. It reads and writes the
// video-source file "vistrel.vds", registers every camera (its uix and sequence
// number), answers per-camera queries by uix, carries out camera actions by uix,
// delivers frame events to subscribers, and records each polled frame through the
// log-and-record module before feeding the camera's alarm.
//
// The video-source file (little-endian, strings as a 32-bit count and the bytes):
//
//   u32  magic 0x3AF6925A
//   i32  count of sources
//   ...  count source records: kind byte, name, interval (0 reads as 500), three
//        zero integers, then the kind's part
//   4 x i32 zero
//
// The kinds register a reader for their byte in a TVideoSourceKinds registry. A load
// stops at a bad magic, an unknown kind or a short read, keeps what it had read and
// is marked incomplete; a manager whose load was incomplete never saves over the
// file it loaded (SaveToFile writes beside it and logs where).
//
// The lock guards the lists, the counter and the callbacks; walks take it per step
// and call sources, cameras and callbacks outside it, so that a source may remove
// itself during a walk.
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "core/base/DateUtils.h"
#include "core/base/LogKind.h"
#include "core/capture/VideoSource.h"
#include "core/media/CameraRecords.h"
#include "core/media/MotionDetector.h"
#include "core/platform/Stream.h"
#include "core/platform/Sync.h"
#include "core/records/VrmPacket.h"

namespace vistrel {

constexpr uint32_t kVdsFileMagic = 0x3AF6925A;
constexpr const char* kVdsFileName = "vistrel.vds";

// What the manager needs of the log-and-record module (Tdm_vcam_log has both, so
// TVideoSourceLogSinkOf<Tdm_vcam_log> plugs it in).
class TVideoSourceLogSink {
 public:
  virtual ~TVideoSourceLogSink() = default;
  // Queues the picture (JPEG as received, or a BMP image when convert is set) on the
  // recorders; whether one took it.
  virtual bool RecordFrame(TStream& picture, const std::string& camera, TDateTime time, int32_t uix, bool convert,
                           const TMotionDetector* detector) = 0;
  // Queues a JPEG frame that the camera shares. Base: through RecordFrame, reading
  // the shared bytes in place.
  virtual bool RecordJpegFrame(const TFrameBuffer& jpeg, const std::string& camera, TDateTime time, int32_t uix,
                               const TMotionDetector* detector) {
    TReadOnlyMemoryStream picture(jpeg->data(), static_cast<int64_t>(jpeg->size()));
    return RecordFrame(picture, camera, time, uix, false, detector);
  }
  // One line of the text log.
  virtual void AddLogText(const std::string& text, bool withTime) = 0;
};

template <class Module>
class TVideoSourceLogSinkOf : public TVideoSourceLogSink {
 public:
  explicit TVideoSourceLogSinkOf(Module& module) : module_(module) {}
  bool RecordFrame(TStream& picture, const std::string& camera, TDateTime time, int32_t uix, bool convert,
                   const TMotionDetector* detector) override {
    return module_.RecordFrame(picture, camera, time, uix, convert, detector);
  }
  bool RecordJpegFrame(const TFrameBuffer& jpeg, const std::string& camera, TDateTime time, int32_t uix,
                       const TMotionDetector* detector) override {
    return module_.RecordJpegFrame(jpeg, camera, time, uix, detector);
  }
  void AddLogText(const std::string& text, bool withTime) override { module_.AddLogText(text, withTime); }

 private:
  Module& module_;
};

// Reads the rest of a source record (after the kind byte) into a new source.
using TVideoSourceReader = std::function<TVideoSourcePtr(TVideoSourceManager& manager, TStream& stream)>;

// The source kinds by kind byte. The kinds register themselves in the global
// registry; tests may hand a manager a registry of their own.
class TVideoSourceKinds {
 public:
  // A byte registered twice raises "Duplicate video source kind <n>".
  void Register(uint8_t kind, TVideoSourceReader reader);
  // Null when the byte has no kind.
  TVideoSourceReader Find(uint8_t kind) const;

 private:
  mutable TCriticalSection lock_;
  std::map<uint8_t, TVideoSourceReader> readers_;
};
TVideoSourceKinds& VideoSourceKinds();

// (owner, source, uix, thumbnail stream)
using TThumbChangeCallback = std::function<void(void* owner, TVideoSource* source, int32_t uix, TStream& thumbnail)>;

// A frame subscriber: receives the thumbnails of the camera with its uix.
struct TThumbChangeHandler {
  int32_t Uix = 0;
  TThumbChangeCallback Callback;
  void* Owner = nullptr;
};

// Source event codes and camera registration events.
constexpr int32_t vseAdded = 0;
constexpr int32_t vseRemoved = 1;
constexpr int32_t vseChanged = 2;

using TVdsSourceEvent = std::function<void(TVideoSourceManager& manager, TVideoSource* source, int32_t code)>;
using TVdsCameraRegistration =
    std::function<void(TVideoSourceManager& manager, TVideoSource* source, int32_t event, int32_t uix)>;
using TVdsCameraRemoved =
    std::function<void(TVideoSourceManager& manager, TVideoSource* source, TCommonCamera* camera)>;
using TVdsLogMessage = std::function<void(TVideoSource* source, TCommonCamera* camera, TCameraLogAdvancedInfo kind,
                                          const std::string& text)>;
using TVdsNewCameraUix = std::function<int32_t(TVideoSource* source, TCommonCamera* camera)>;
using TVdsSaveState = std::function<void(TVideoSource* source, intptr_t uix)>;

class TVideoSourceManager {
 public:
  // kinds: the registry of source kinds the file is read with (the global one when null).
  explicit TVideoSourceManager(TVideoSourceKinds* kinds = nullptr);
  // StopAll; every active source is stopped detached and let go, every inactive one
  // is freed.
  ~TVideoSourceManager();
  TVideoSourceManager(const TVideoSourceManager&) = delete;
  TVideoSourceManager& operator=(const TVideoSourceManager&) = delete;

  // ---- The video-source file ----
  // Raises text 23, "Stream I/O error" or a camera record's error on a short read;
  // what was read before stays loaded. A bad magic logs text 25 with kind 1. With
  // the name of the file the bytes come from, every fault (an empty file too) is
  // told in one text that names the file and what was wrong, and that file is never
  // written over afterwards (SaveToFile writes beside it).
  void LoadFromStream(TStream& stream, const std::string& fileName = {});
  void SaveToStream(TStream& stream);
  // A missing file loads nothing (a first start); other failures as LoadFromStream.
  void LoadFromFile(const std::string& fileName);
  // Written to a temporary file, flushed and renamed over the old one (mode 0600).
  // After an incomplete load the sources go beside the loaded file
  // (<file>.new) and the path is logged; returns the path written.
  std::string SaveToFile(const std::string& fileName);
  // The last load stopped early (bad magic, unknown kind, short read).
  bool IsLoadIncomplete();

  // ---- Sources ----
  void AddSource(const TVideoSourcePtr& source);
  void RemoveSource(TVideoSource* source);
  int SourceCount();
  TVideoSourcePtr GetSource(int index);
  void ForEachSource(const std::function<void(TVideoSource*)>& fn);
  TVideoSource* FirstThatSource(const std::function<bool(TVideoSource*)>& fn);
  TVideoSource* FindSourceByNumber(const std::string& number);
  TVideoSource* FindSourceByUix(int32_t uix);
  void SourceActionByNumber(const std::string& number, int32_t code);
  void SetSourcePreviewWindow(const std::string& number, HWND parent, const TRect& rect);
  // The source (a weak reference) as it is listed.
  TVideoSourcePtr SharedSource(TVideoSource* source);

  // ---- Cameras ----
  void RegisterCamera(TVideoSource* source, TCommonCamera* camera, int32_t event);
  int32_t GetCameraSequence();

  // ---- Frame subscribers ----
  std::shared_ptr<TThumbChangeHandler> AddThumbHandler(int32_t uix, TThumbChangeCallback callback, void* owner);
  // Removes the handlers of the owner for the uix.
  void RemoveThumbHandler(int32_t uix, void* owner);
  void DispatchFrameEvent(TVideoSource* source, int32_t uix);

  // After each successful poll of a camera, on the polling thread: records the frame
  // when the camera records (continuously, or on motion while its detector reports
  // motion), then feeds the camera's alarm with every frame. Errors are raised as
  // "VDS/RecordFrame: " + message.
  void RecordFrame(TVideoSource* source, TCommonCamera* camera);
  // The same with the camera's state as the frame's path took it (its frame, when it
  // holds one, is the one recorded).
  void RecordFrame(TVideoSource* source, TCommonCamera* camera, const TCameraFrameState& state);

  // ---- Per-camera queries (errors carry the operation name) ----
  void CameraInfoByUniix(int32_t uix, TCameraStatusRec& record);
  bool CameraFrameByUniix(int32_t uix, TStream& stream, TCameraFrameInfo& info);
  // The same frame as the camera shares it, by reference (null when none).
  TFrameBuffer CameraFrameBufferByUniix(int32_t uix, TCameraFrameInfo& info);
  bool CameraBitmapByUniix(int32_t uix, TStream& stream, int32_t& flag);
  bool CameraThumbByUniix(int32_t uix, TStream& stream, TCameraFrameInfo& info);
  void CameraUpdateByUniix(int32_t uix, TCameraSettingsRec& record);
  void CameraResolutionByUniix(int32_t uix, std::vector<std::string>& list, int32_t& current);
  void CameraResolutionUpdateByUniix(int32_t uix, const std::string& format);
  void CameraActionByUix(int32_t uix, int32_t code);
  // The status record of no camera: the entry for all cameras (text 26).
  static TCameraStatusRec AllCamerasRecord();

  void FillCameraList(TVdsPacketCameraList& packet);
  void FillThumbList(TThumbList& list);
  void PeriodicCheck();
  // No more callbacks from the manager; every source is marked terminating.
  void StopAll();
  // The smallest of 10 and the error counts of the active sources; 0 when none is active.
  int32_t MinActiveErrorCount();
  void LogMessage(const std::string& text, TCommonCamera* camera, TCameraLogAdvancedInfo kind);
  void LogForcedRecording(TCommonCamera* camera);
  void NotifySaveState(TVideoSource* source, intptr_t uix);
  // A source's log line that reached the main thread.
  void SourceLog(TVideoSource* source, TCommonCamera* camera, TCameraLogAdvancedInfo kind, const std::string& text);
  void SourceChanged(TVideoSource* source, int32_t code);
  // Before a list source removes one of its cameras.
  void CameraRemovedFromList(TVideoSource* source, TCommonCamera* camera);
  // The fatal-error callback handed to every source.
  TVideoSourceFatalCallback GetFatalCallback();
  // The text log of the log-and-record module (" [name] VDS/WndProc: ..." lines).
  void AddLogText(const std::string& text, bool withTime);

  // ---- Options and callbacks ----
  bool GetForcedRecording();
  void SetForcedRecording(bool on);
  HWND GetDisplayWindow();
  void SetDisplayWindow(HWND window);
  bool IsTerminating();
  // Not owned; must outlive the manager. Without one nothing is recorded.
  void SetLogSink(TVideoSourceLogSink* sink);
  void SetOnSourceEvent(TVdsSourceEvent callback);
  void SetOnCameraRegistration(TVdsCameraRegistration callback);
  void SetOnCameraRemoved(TVdsCameraRemoved callback);
  void SetOnLogMessage(TVdsLogMessage callback);
  void SetOnNewCameraUix(TVdsNewCameraUix callback);
  void SetOnSaveState(TVdsSaveState callback);
  void SetOnFatalError(TVideoSourceFatalCallback callback);

 private:
  // The camera with the uix in the first source that has it (only active sources
  // when activeOnly), with its source held.
  TCommonCamera* FindCamera(int32_t uix, bool activeOnly, TVideoSourcePtr& source);
  std::vector<TVideoSourcePtr> Snapshot();

  TCriticalSection lock_;
  TVideoSourceKinds* kinds_;
  std::vector<TVideoSourcePtr> sources_;
  std::vector<std::shared_ptr<TThumbChangeHandler>> thumbHandlers_;
  int32_t cameraSequence_ = 0;
  bool forcedRecording_ = false;
  HWND displayWindow_ = 0;
  bool terminating_ = false;
  bool loadIncomplete_ = false;
  std::string loadedFile_;
  TVideoSourceLogSink* logSink_ = nullptr;
  TVdsSourceEvent onSourceEvent_;
  TVdsCameraRegistration onCameraRegistration_;
  TVdsCameraRemoved onCameraRemoved_;
  TVdsLogMessage onLogMessage_;
  TVdsNewCameraUix onNewCameraUix_;
  TVdsSaveState onSaveState_;
  TVideoSourceFatalCallback onFatal_;
};

}  // namespace vistrel

#pragma once
// What the server core asks of the log-and-record module (with its event-log server)
// and of the video-source manager. The core reaches both only through these small
// interfaces: every call it makes is listed here, and tests stand in for them.
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "core/base/LogCallback.h"
#include "core/base/Tools.h"
#include "core/base/VRavUvefig.h"
#include "core/platform/Stream.h"
#include "core/records/BaseLogInfo.h"

namespace vistrel {

class TVideoSource;
class TCommonCamera;

// Every log entry the module hands on (the entry stays the module's).
using TCoreLogInfoCallback = std::function<void(TBaseLogInfo& entry)>;

class ICoreLogModule {
 public:
  virtual ~ICoreLogModule() = default;
  // Reads its folders and settings from the configuration (which outlives it), sets up
  // the event-log server and opens the text log. Every finished line goes to
  // `lineCallback`; `eventStoreFailed` is called when the event store refused work.
  virtual void Setup(TVRavUvefig& config, TCameraLogCallback lineCallback, std::function<void()> eventStoreFailed) = 0;
  virtual void SetOnLogInfo(TCoreLogInfoCallback callback) = 0;
  // Opens the day's text log with the program's header.
  virtual void OpenTextLog() = 0;
  // A line of the text log only.
  virtual void AddLogText(const std::string& text, bool withTime) = 0;
  // A log line: text log, event files and the windows.
  virtual void AddLogMsg(const std::string& text, const std::string& camera, TDateTime time,
                         TCameraLogAdvancedInfo kind) = 0;
  // A log entry (camera information, alarms, power); the module takes a copy.
  virtual void AddCameraInfo(const TBaseLogInfo& entry) = 0;
  virtual void CloseRecordFiles() = 0;
  virtual void StopRecording() = 0;
  virtual void StopTextLog() = 0;
  // Forgets the texts it remembers to keep repeated lines out.
  virtual void ResetRememberedTexts() = 0;

  // The event-log server.
  virtual void SetMinFreeSpace(int32_t percent) = 0;
  virtual void SetEventFilePassword(const std::string& password) = 0;
  virtual void CloseEventFiles() = 0;
  virtual void DisconnectClients() = 0;
  virtual void StopQueryThread() = 0;
  // No more events or queries: both workers stop.
  virtual void StartDestroy() = 0;
};

// The callbacks the core gives the video-source manager.
struct TCoreSourceManagerCallbacks {
  // (source, 0 added / 1 removed / 2 changed)
  std::function<void(TVideoSource* source, int32_t code)> sourceEvent;
  // (source, 0 added / 1 removed / 2 changed, camera uix, value) -> value, or true once terminating
  std::function<bool(TVideoSource* source, int32_t event, uint32_t uix, bool value)> cameraChanged;
  std::function<void(TVideoSource* source, TCommonCamera* camera)> cameraRemoved;
  std::function<void(TVideoSource* source, TCommonCamera* camera, TCameraLogAdvancedInfo kind, const std::string& text)>
      log;
  std::function<uint32_t(TVideoSource* source, TCommonCamera* camera)> newCameraUix;
  std::function<void(TVideoSource* source, uint32_t uix)> saveState;
  std::function<void(TVideoSource* source)> fatal;
};

class ICoreSourceManager {
 public:
  virtual ~ICoreSourceManager() = default;
  virtual void SetCallbacks(const TCoreSourceManagerCallbacks& callbacks) = 0;
  virtual void SaveToStream(TStream& stream) = 0;
  // The sources in list order (a snapshot).
  virtual std::vector<TVideoSource*> Sources() = 0;
  virtual bool IsSourceActive(TVideoSource* source) = 0;
  // The source's number: 8 decimal digits.
  virtual std::string SourceNumberText(TVideoSource* source) = 0;
  virtual void StartSource(TVideoSource* source) = 0;
  virtual void StopSource(TVideoSource* source, bool detach, int32_t mode, int32_t delayMs) = 0;
  // The manager takes the source.
  virtual void AddSource(TVideoSource* source) = 0;
  virtual void PeriodicCheck() = 0;
  // No more callbacks; every source is told that the server ends.
  virtual void StopAll() = 0;
  // The smallest of 10 and the error counts of the active sources; 0 with none active.
  virtual int32_t MinActiveErrorCount() = 0;
  virtual void SetForcedRecording(bool on) = 0;
};

}  // namespace vistrel

#pragma once
// What the server core wires together for the main-road test: the configuration, the
// log-and-record module and the alarm manager, behind a small face, so that the test
// itself needs none of their headers. (The configuration store's header and the TCP
// client's header each declare a TSocksInfo of their own and cannot meet in one unit.)
#include <atomic>
#include <memory>
#include <string>
#include <vector>

#include "core/base/DateUtils.h"
#include "core/base/LogKind.h"
#include "core/capture/VideoSourceManager.h"

namespace vistrel::testing {

// One frame as the manager handed it to the log-and-record module.
struct TRoadFrame {
  std::string picture;  // JPEG, or a BMP file image when convert is set
  TDateTime time = 0;
  bool convert = false;
};

class TMainRoadRig {
 public:
  // Records into storage (both record folders), text log into logs.
  TMainRoadRig(const std::string& storage, const std::string& logs);
  ~TMainRoadRig();

  // The log-and-record module as the manager sees it; notes every frame a recorder took.
  TVideoSourceLogSink& Sink();
  // A source's log line, as the core routes it into the module.
  void LogMsg(const std::string& text, const std::string& camera, TCameraLogAdvancedInfo kind);
  std::vector<TRoadFrame> Frames();
  size_t FrameCount();
  int Motions();
  int Sequences();
  // Closes the record files and, once every event is written, the event files.
  bool CloseFiles(int timeoutMs);
  std::string Password();

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace vistrel::testing

/*
 * Gives the tests both ends of a remote video source. TFarCore plays the distant installation: it
 * answers from a camera list the test can change and notes list, frame and action requests for
 * later checks. TRemoteSourceHarness owns a source manager whose callbacks count events and
 * collect log lines. Each class guards its notes with its own mutex and hands out copies or plain
 * values, so a test can ask while other threads still work, typically inside Pump.
 */
#include "RemoteSourceHarness.h"

#include <algorithm>

#include "core/capture/VideoSourceKinds.h"
#include "core/platform/MessageLoop.h"
#include "core/server/RemoteVideoSource.h"
#include "testsupport/TestSupport.h"

namespace vistrel::testing {

// ---- The far core ----------------------------------------------------------------------------

TFarCore::TFarCore() : cameras_{{7, "Gate", true, false}, {8, "Yard", true, true}} {}

// Swaps the whole list under the lock, so a request sees either the old cameras or the new ones;
// the next GetCameraList shows the change.
void TFarCore::SetCameras(std::vector<TFarCamera> cameras) {
  std::lock_guard<std::mutex> g(mutex_);
  cameras_ = std::move(cameras);
}

// The fields a TFarCamera does not carry get fixed values, so a test can compute the expected
// record itself. With an empty FullId, camera 7 "Gate" gets "far/Gate/7".
TCameraStatusRec TFarCore::RecordOf(const TFarCamera& camera) {
  TCameraStatusRec r;
  r.Valid = true;
  r.Uix = camera.Uix;
  r.Active = camera.Active;
  r.Recording = camera.Recording;
  r.RecordOnMotion = true;
  r.ZoneMask = 5;
  r.Name = camera.Name;
  r.PollInterval = 500;
  r.FullId = camera.FullId.empty() ? "far/" + camera.Name + "/" + std::to_string(camera.Uix) : camera.FullId;
  return r;
}

void TFarCore::GetCameraList(TVdsPacketCameraList& list) {
  std::lock_guard<std::mutex> g(mutex_);
  served_.push_back("list");
  for (const TFarCamera& camera : cameras_) list.Add(camera.Name, RecordOf(camera).ToBytes());
}

// Does not call the base, so the action shows up in Served() but not in Calls(), and onAction is
// not run.
void TFarCore::CameraAction(int32_t uix, int32_t action) {
  std::lock_guard<std::mutex> g(mutex_);
  served_.push_back("action " + std::to_string(uix) + " " + std::to_string(action));
}

// The request is noted even when the base then refuses it, as it does for cameras other than 7.
// The inner block releases the lock before the base does its work.
bool TFarCore::CameraFrameByUniix(int32_t uix, TStream& jpeg, TCameraFrameInfo& info) {
  {
    std::lock_guard<std::mutex> g(mutex_);
    served_.push_back("frame " + std::to_string(uix));
  }
  return TFakeRwcCore::CameraFrameByUniix(uix, jpeg, info);
}

// Offers a thumbnail for camera 7 whatever SetCameras was given, and leaves no entry in Served().
void TFarCore::GetThumbnails(TThumbList& list) {
  TMemoryStream thumbnail;
  TCameraFrameInfo info;
  if (CameraThumbByUniix(7, thumbnail, info)) list.AddThumbnail(7, thumbnail, info);
}

std::vector<std::string> TFarCore::Served() {
  std::lock_guard<std::mutex> g(mutex_);
  return served_;
}

// Compares whole entries: "frame 7" does not count "frame 70".
int TFarCore::CountServed(const std::string& entry) {
  const auto served = Served();
  return static_cast<int>(std::count(served.begin(), served.end(), entry));
}

// ---- The manager ----------------------------------------------------------------------------

TRemoteSourceHarness::TRemoteSourceHarness() : manager_(&kinds_) {
  // The thread that builds the harness becomes the main thread, so Pump belongs on that same
  // thread.
  MessageLoop::SetMainThread();
  RegisterVideoSourceKinds(kinds_);
  RegisterRemoteVideoSourceKinds(kinds_);
  // Uixes count up from 0x60000000, so the first camera gets that value and the next 0x60000001.
  manager_.SetOnNewCameraUix([this](TVideoSource*, TCommonCamera*) {
    std::lock_guard<std::mutex> g(mutex_);
    return nextUix_++;
  });
  manager_.SetOnCameraRegistration([this](TVideoSourceManager&, TVideoSource*, int32_t event, int32_t uix) {
    std::lock_guard<std::mutex> g(mutex_);
    ++events_[{uix, event}];
  });
  manager_.SetOnLogMessage([this](TVideoSource*, TCommonCamera*, TCameraLogAdvancedInfo kind, const std::string& text) {
    std::lock_guard<std::mutex> g(mutex_);
    lines_.push_back(std::to_string(kind) + " " + text);
  });
}

TRemoteSourceHarness::~TRemoteSourceHarness() {
  // The sources must go here, in the body: the callbacks use mutex_, events_ and lines_, which are
  // destroyed before manager_. Index 0 is taken each time because removal shortens the list.
  while (manager_.SourceCount() > 0) {
    TVideoSourcePtr source = manager_.GetSource(0);
    source->Free();
    manager_.RemoveSource(source.get());
  }
  // Delivers messages that are still queued while the members they may reach exist.
  MessageLoop::Current().PumpMessages();
}

// Uses find so that asking about an unseen pair gives 0 without adding an entry.
int TRemoteSourceHarness::Events(int32_t uix, int32_t event) {
  std::lock_guard<std::mutex> g(mutex_);
  auto it = events_.find({uix, event});
  return it == events_.end() ? 0 : it->second;
}

// Searches the stored form, which is the kind's number, a space and the text.
bool TRemoteSourceHarness::Logged(const std::string& part) {
  std::lock_guard<std::mutex> g(mutex_);
  for (const auto& line : lines_)
    if (line.find(part) != std::string::npos) return true;
  return false;
}

std::string TRemoteSourceHarness::Log() {
  std::lock_guard<std::mutex> g(mutex_);
  std::string all;
  for (const auto& line : lines_) all += line + "\n";
  return all;
}

bool TRemoteSourceHarness::Pump(const std::function<bool()>& until, int timeoutMs) {
  return vistrel::testing::PumpUntil(until, timeoutMs) == WAIT_OBJECT_0;
}

}  // namespace vistrel::testing

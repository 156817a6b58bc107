/*
 * Keeps the list of video sources, loads it from and saves it to the video-source file, and
 * answers requests for one camera or for all of them. Loading reads a kind byte per record, finds
 * the reader registered for that kind and hands each source it builds to AddSource, which
 * announces the source and then registers its cameras. Camera requests walk a snapshot of the
 * list, find the camera by its uix and call the camera or its source. One lock guards the list,
 * the options, the frame subscribers and the callbacks; callbacks are copied under it and called
 * after it is released. Once StopAll has set the terminating flag, the event, log and save
 * callbacks are no longer called.
 */
#include "core/capture/VideoSourceManager.h"

#include <cerrno>

#include <algorithm>
#include <cstdio>

#include "core/base/DateUtils.h"
#include "core/base/IniFile.h"
#include "core/base/StreamEncoding.h"
#include "core/base/StreamParts.h"
#include "core/base/VtsLangResource.h"
#include "core/capture/VideoSourceKinds.h"
#include "core/media/Picture.h"
#include "core/platform/Errors.h"
#include "core/platform/File.h"

namespace vistrel {

namespace {

// Ten seconds, passed as the delay in milliseconds whenever the manager itself stops a source.
constexpr int32_t kStopDelayMs = 10000;

// The precision pads with zeros to at least eight digits and cuts nothing off: 7 gives "00000007"
// and 123456789 stays as it is. The longest 64-bit value needs 20 characters, so the buffer cannot
// overflow.
std::string Digits8(int64_t value) {
  char buffer[32];
  std::snprintf(buffer, sizeof buffer, "%.8lld", static_cast<long long>(value));
  return buffer;
}

// Runs body; an error is raised again with the prefix in front of its message.
template <class F>
auto Prefixed(const std::string& prefix, F&& body) -> decltype(body()) {
  // Nested calls build a path in front of the message, outermost first, as in "CameraFrameByUniix:
  // FirstThatFrameByUniIx: " and then the camera's own text. The original exception type is lost,
  // and anything not derived from std::exception passes through unchanged.
  try {
    return body();
  } catch (const std::exception& e) {
    throw Exception(prefix + e.what());
  }
}

}  // namespace

// ---- Kinds -----------------------------------------------------------------------------------

void TVideoSourceKinds::Register(uint8_t kind, TVideoSourceReader reader) {
  // Check and insert happen under one lock, so two threads cannot both register the same kind. A
  // duplicate raises an error and leaves the first reader in place.
  TLockGuard guard(lock_);
  if (readers_.count(kind) != 0) throw Exception("Duplicate video source kind " + std::to_string(kind));
  readers_.emplace(kind, std::move(reader));
}

// Returns a copy, so the reader can run without the registry's lock. An unknown kind gives an
// empty function, which the caller has to test before calling.
TVideoSourceReader TVideoSourceKinds::Find(uint8_t kind) const {
  TLockGuard guard(lock_);
  auto it = readers_.find(kind);
  return it == readers_.end() ? TVideoSourceReader() : it->second;
}

TVideoSourceKinds& VideoSourceKinds() {
  // Built on the first call, so code that registers kinds does not depend on the order in which
  // globals are initialised.
  static TVideoSourceKinds kinds;
  return kinds;
}

// ---- The manager -------------------------------------------------------------------------------

TVideoSourceManager::TVideoSourceManager(TVideoSourceKinds* kinds)
    : kinds_(kinds != nullptr ? kinds : &VideoSourceKinds()) {
  // The global registry holds the program's kinds from the first manager on.
  if (kinds == nullptr) EnsureVideoSourceKinds();
}

// StopAll comes first so that the callbacks are already silent when the sources stop. The list is
// then swapped out under the lock and the sources are stopped without it, because a source that is
// stopping may need the manager's lock.
TVideoSourceManager::~TVideoSourceManager() {
  StopAll();
  std::vector<TVideoSourcePtr> sources;
  {
    TLockGuard guard(lock_);
    sources.swap(sources_);
    thumbHandlers_.clear();
  }
  for (auto& source : sources) {
    // One source that fails to stop must not keep the others from being stopped, and no exception
    // may leave a destructor.
    try {
      // An active source is stopped detached: a poll still running frees it when it ends.
      if (source->IsActive()) source->Stop(true, 0, kStopDelayMs);
    } catch (...) {
    }
    // Other owners can keep a source alive beyond this point, so its pointer back to the manager
    // is cleared before this reference is dropped.
    source->SetManager(nullptr);
    source.reset();
  }
}

// The copied shared pointers keep each source alive while a caller loops, and the loop runs
// without the lock. A source added meanwhile is not visited; one removed meanwhile still is.
std::vector<TVideoSourcePtr> TVideoSourceManager::Snapshot() {
  TLockGuard guard(lock_);
  return sources_;
}

// ---- The video-source file -------------------------------------------------------------------

void TVideoSourceManager::LoadFromStream(TStream& stream, const std::string& fileName) {
  {
    // The flag is cleared only near the end of this method. Each early exit, whether by exception
    // or by bad magic, therefore leaves it set, and SaveToFile then spares the file.
    TLockGuard guard(lock_);
    loadIncomplete_ = true;  // until the end marks are read
    if (!fileName.empty()) loadedFile_ = fileName;
  }
  // With the file named, what was wrong is told once, with the file: the user must
  // learn which file was kept and why.
  auto problem = [&](const std::string& what) {
    return GetVtsLangText(VTSLANG_VS_READCAMERASETUPERROR) + ": \"" + fileName + "\": " + what +
           "; the file is kept as it is";
  };
  // Applies to named files only. An empty stream without a name goes on to the magic read below.
  if (!fileName.empty() && stream.GetSize() == 0) throw Exception(problem("the file is empty"));
  std::vector<TVideoSourcePtr> loaded;
  bool complete = true;
  // Called on success and on failure alike, so sources read before an error are still reported as
  // changed.
  auto report = [&] {
    for (const auto& source : loaded) SourceChanged(source.get(), vseChanged);
  };
  try {
    const uint32_t magic = ReadInt32B(stream);
    if (magic != kVdsFileMagic) {
      LogMessage(fileName.empty() ? GetVtsLangText(VTSLANG_VS_READCAMERASETUPERROR)
                                  : problem("not a video-source file (bad magic)"),
                 nullptr, claiWarning);
      return;
    }
    // Same order as SaveToStream writes: magic, count, records, end marks. A count of zero or less
    // reads no records.
    const int32_t count = ReadInt32(stream);
    for (int32_t i = 0; i < count; ++i) {
      uint8_t kind = 0;
      if (stream.Read(&kind, 1) != 1) throw Exception(GetVtsLangText(VTSLANG_VS_STREAMREADERROR));
      TVideoSourceReader reader = kinds_->Find(kind);
      if (!reader) {
        // Its record has no length to skip it by: what follows cannot be read.
        const std::string what =
            "Unknown video source kind " + std::to_string(kind) + "; the sources after it were not loaded";
        LogMessage(fileName.empty() ? what : problem(what), nullptr, claiWarning);
        complete = false;
        break;
      }
      // The kind byte is already consumed, so the reader starts at the rest of the record and must
      // stop exactly at its end; the next kind byte is read from there.
      TVideoSourcePtr source = reader(*this, stream);
      if (!source) throw Exception(GetVtsLangText(VTSLANG_VS_STREAMREADERROR));
      // Added at once rather than after the loop: if record 3 of 5 fails, the first two sources
      // stay in the manager.
      AddSource(source);
      loaded.push_back(source);
    }
    // After an unknown kind the position is in the middle of a record, so the end marks can only
    // be looked for when all records were read.
    if (complete) SkipZeros(stream, 4);
  } catch (const std::exception& e) {
    // The incomplete flag stays set on this path. With a file name the message also gets the byte
    // position reached and the total size.
    report();
    if (fileName.empty()) throw;
    throw Exception(problem(std::string(e.what()) + " at byte " + std::to_string(stream.GetPosition()) + " of " +
                            std::to_string(stream.GetSize())));
  }
  {
    TLockGuard guard(lock_);
    loadIncomplete_ = !complete;
  }
  report();
}

// Count and records come from the same snapshot, so they agree even when sources are added or
// removed during the save.
void TVideoSourceManager::SaveToStream(TStream& stream) {
  std::vector<TVideoSourcePtr> sources = Snapshot();
  WriteInt32B(stream, kVdsFileMagic);
  WriteInt32(stream, static_cast<int32_t>(sources.size()));
  for (const auto& source : sources) source->SaveToStream(stream);
  WriteZeros(stream, 4);
}

void TVideoSourceManager::LoadFromFile(const std::string& fileName) {
  {
    // The flag starts out cleared so that a missing file counts as a complete, empty load, and the
    // next save may create it under its own name.
    TLockGuard guard(lock_);
    loadedFile_ = fileName;
    loadIncomplete_ = false;
  }
  TFileInfo info;
  // Only "does not exist" ends the load quietly. Other errors, such as denied access, go on to the
  // open below.
  if (!StatFile(fileName, info) && errno == ENOENT) return;  // a first start
  {
    // A file that exists but cannot be read must not be replaced by an empty one.
    TLockGuard guard(lock_);
    // Set before the file is opened, because a failing open raises an exception and never reaches
    // LoadFromStream.
    loadIncomplete_ = true;
  }
  TFileStream file(fileName, fmOpenRead);
  LoadFromStream(file, fileName);
}

// Everything is first written to memory, so a source that raises an error while saving leaves the
// file on disk untouched. The returned name is the file actually written, which can differ from
// the one asked for.
std::string TVideoSourceManager::SaveToFile(const std::string& fileName) {
  TMemoryStream content;
  SaveToStream(content);
  std::string target = fileName;
  bool beside;
  {
    TLockGuard guard(lock_);
    // Only the file that was loaded incompletely is protected. Saving under another name writes
    // straight to that name. The names are compared as text, so another spelling of the same path
    // does not match.
    beside = loadIncomplete_ && fileName == loadedFile_;
  }
  // For example "cams.dat" is left alone and the sources go to "cams.dat.new".
  if (beside) target = fileName + ".new";
  SaveFileAtomically(target, std::string(content.Bytes().begin(), content.Bytes().end()));
  if (beside)
    LogMessage("The video-source file " + fileName +
                   " was not loaded completely and is kept as it is; sources saved to " + target,
               nullptr, claiWarning);
  return target;
}

bool TVideoSourceManager::IsLoadIncomplete() {
  TLockGuard guard(lock_);
  return loadIncomplete_;
}

// ---- Sources ----------------------------------------------------------------------------------

void TVideoSourceManager::AddSource(const TVideoSourcePtr& source) {
  // A null source or one already listed is ignored, so adding twice neither renumbers the source
  // nor announces it again.
  if (!source) return;
  int64_t number = 0;
  {
    TLockGuard guard(lock_);
    if (std::find(sources_.begin(), sources_.end(), source) != sources_.end()) return;
    sources_.push_back(source);
    // The number is the position at the time of adding: the third source gets 2, shown as
    // "00000002".
    number = static_cast<int64_t>(sources_.size()) - 1;
  }
  // The source's lock is taken after the manager's is left: a source that reports a
  // camera change holds its own lock and then takes the manager's.
  source->SetNumberText(Digits8(number));
  source->SetFatalCallback(GetFatalCallback());
  // The source is announced before its cameras, so a listener knows the source by the time the
  // camera registrations arrive.
  SourceChanged(source.get(), vseAdded);
  source->ForEachCamera([this, &source](TCommonCamera* c) { RegisterCamera(source.get(), c, vseAdded); });
}

// The shared pointer keeps the source alive to the end of the method, even when the list held the
// last other reference. The order matters: the source is stopped first, the removal event goes out
// while it is still listed and still has its manager, and only then is it taken out and detached.
// An unlisted source is ignored.
void TVideoSourceManager::RemoveSource(TVideoSource* source) {
  TVideoSourcePtr held = SharedSource(source);
  if (!held) return;
  held->Stop(false, 0, kStopDelayMs);
  SourceChanged(source, vseRemoved);
  {
    TLockGuard guard(lock_);
    sources_.erase(std::remove(sources_.begin(), sources_.end(), held), sources_.end());
  }
  held->SetManager(nullptr);
}

// Turns a raw pointer into an owning one by comparing addresses only, so null or an unknown
// pointer just gives null.
TVideoSourcePtr TVideoSourceManager::SharedSource(TVideoSource* source) {
  TLockGuard guard(lock_);
  for (const auto& s : sources_)
    if (s.get() == source) return s;
  return nullptr;
}

int TVideoSourceManager::SourceCount() {
  TLockGuard guard(lock_);
  return static_cast<int>(sources_.size());
}

TVideoSourcePtr TVideoSourceManager::GetSource(int index) {
  TLockGuard guard(lock_);
  if (index < 0 || index >= static_cast<int>(sources_.size())) return nullptr;
  return sources_[static_cast<size_t>(index)];
}

void TVideoSourceManager::ForEachSource(const std::function<void(TVideoSource*)>& fn) {
  for (const auto& source : Snapshot()) fn(source.get());
}

// Returns a raw pointer. The snapshot ends with the call, so from then on the source lives only as
// long as the list or another owner holds it.
TVideoSource* TVideoSourceManager::FirstThatSource(const std::function<bool(TVideoSource*)>& fn) {
  for (const auto& source : Snapshot())
    if (fn(source.get())) return source.get();
  return nullptr;
}

TVideoSource* TVideoSourceManager::FindSourceByNumber(const std::string& number) {
  return FirstThatSource([&number](TVideoSource* s) { return s->GetNumberText() == number; });
}

TVideoSource* TVideoSourceManager::FindSourceByUix(int32_t uix) {
  return FirstThatSource([uix](TVideoSource* s) { return s->FindCameraByUix(uix) != nullptr; });
}

void TVideoSourceManager::SourceActionByNumber(const std::string& number, int32_t code) {
  // A null camera addresses the action to the source as a whole rather than to one of its cameras.
  if (TVideoSource* source = FindSourceByNumber(number)) source->CameraAction(nullptr, code);
}

void TVideoSourceManager::SetSourcePreviewWindow(const std::string& number, HWND parent, const TRect& rect) {
  if (TVideoSource* source = FindSourceByNumber(number)) source->SetPreviewWindow(parent, rect);
}

// ---- Cameras ----------------------------------------------------------------------------------

void TVideoSourceManager::RegisterCamera(TVideoSource* source, TCommonCamera* camera, int32_t event) {
  // Adding gives the camera an id if it has none, then a sequence number. Removing only lowers the
  // counter. This bookkeeping runs even while terminating; just the callback at the end is held
  // back.
  if (event == vseAdded) {
    // Zero means no id yet. A camera that already carries one, for instance from the file, keeps
    // it.
    if (camera->GetUix() == 0) {
      TVdsNewCameraUix allocate;
      {
        TLockGuard guard(lock_);
        allocate = onNewCameraUix_;
      }
      // The allocator must be installed before a camera without an id is added or loaded,
      // otherwise the registration stops here.
      if (!allocate) throw Exception("OnVdsNewCameraUix not implemented");
      camera->SetUix(allocate(source, camera));
    }
    // Number and counter change under one lock, so two cameras registered at the same time cannot
    // get the same sequence number. Starting from 0, the first two cameras get 0 and 1.
    TLockGuard guard(lock_);
    camera->SetSequence(cameraSequence_);
    ++cameraSequence_;
  } else if (event == vseRemoved) {
    TLockGuard guard(lock_);
    --cameraSequence_;
  }
  TVdsCameraRegistration callback;
  {
    TLockGuard guard(lock_);
    if (terminating_) return;
    callback = onCameraRegistration_;
  }
  if (callback) callback(*this, source, event, camera->GetUix());
}

int32_t TVideoSourceManager::GetCameraSequence() {
  TLockGuard guard(lock_);
  return cameraSequence_;
}

// ---- Frame subscribers --------------------------------------------------------------------------

std::shared_ptr<TThumbChangeHandler> TVideoSourceManager::AddThumbHandler(int32_t uix, TThumbChangeCallback callback,
                                                                          void* owner) {
  // The uix and owner together identify the subscription, and RemoveThumbHandler needs the same
  // pair to end it.
  auto handler = std::make_shared<TThumbChangeHandler>();
  handler->Uix = uix;
  handler->Callback = std::move(callback);
  handler->Owner = owner;
  TLockGuard guard(lock_);
  thumbHandlers_.push_back(handler);
  return handler;
}

// Removes all subscriptions of this owner for this uix. A dispatch that has already picked up a
// handler still holds it and can call it once more.
void TVideoSourceManager::RemoveThumbHandler(int32_t uix, void* owner) {
  TLockGuard guard(lock_);
  thumbHandlers_.erase(std::remove_if(thumbHandlers_.begin(), thumbHandlers_.end(),
                                      [uix, owner](const auto& h) { return h->Uix == uix && h->Owner == owner; }),
                       thumbHandlers_.end());
}

void TVideoSourceManager::DispatchFrameEvent(TVideoSource* source, int32_t uix) {
  TMemoryStream thumbnail;
  // The lock is taken anew for each handler and released before the callback, so a callback may
  // add or remove subscribers. The shared pointer keeps the current handler alive even if it is
  // removed meanwhile, and the size is checked again each time.
  for (size_t i = 0;; ++i) {
    std::shared_ptr<TThumbChangeHandler> handler;
    {
      TLockGuard guard(lock_);
      if (terminating_ || i >= thumbHandlers_.size()) return;
      handler = thumbHandlers_[i];
    }
    // A uix of 0 serves the subscribers of all cameras; any other value serves only those of that
    // camera.
    if (uix != 0 && uix != handler->Uix) continue;
    TCameraFrameInfo info;
    // The one stream is reused, as CameraThumbByUniix empties it first. Subscribers whose camera
    // is unknown, inactive or without a thumbnail are passed over.
    if (!CameraThumbByUniix(handler->Uix, thumbnail, info) || thumbnail.GetSize() == 0) continue;
    // Writing leaves the position at the end, so the stream is rewound for the callback to read it
    // from the start.
    thumbnail.SetPosition(0);
    if (handler->Callback) handler->Callback(handler->Owner, source, handler->Uix, thumbnail);
  }
}

// ---- Recording -------------------------------------------------------------------------------

void TVideoSourceManager::RecordFrame(TVideoSource* source, TCommonCamera* camera) {
  TCameraFrameState state;
  camera->GetFrameState(state);
  RecordFrame(source, camera, state);
}

void TVideoSourceManager::RecordFrame(TVideoSource*, TCommonCamera* camera, const TCameraFrameState& state) {
  // Recording and alarm both work from the one state passed in, so they judge the same motion
  // result and, where the state holds a frame, share that picture. An error from either is raised
  // with this prefix.
  Prefixed("VDS/RecordFrame: ", [&] {
    const bool motion = state.Motion();
    // The stored name, or the kind's default for a camera without one.
    std::string defaultName;
    // Returns a reference to the state's name or to the local default, both of which outlive the
    // calls below. The camera is asked only when its stored name is empty.
    auto name = [&]() -> const std::string& {
      if (!state.Name.empty()) return state.Name;
      if (defaultName.empty()) defaultName = camera->GetName();
      return defaultName;
    };
    TCameraFrameInfo info;
    TFrameBuffer jpeg;
    bool asked = false;
    // Fetches the JPEG at most once, and only when recording or the alarm needs it. The frame
    // already in the state wins over asking the camera, which could by then have a newer one. If
    // neither has one, the buffer stays empty and the callers fall back to a decoded picture.
    auto frame = [&] {
      if (asked) return;
      asked = true;
      if (state.Frame) {
        jpeg = state.Frame;
        info = state.FrameInfo;
      } else if (camera->HasJpegFrame()) {
        jpeg = camera->GetFrameBuffer(info);
      }
    };
    // With record-on-motion set, a frame without motion is not recorded; without that option each
    // frame passed in is recorded while recording is on.
    if (state.Recording() && (!state.RecordOnMotion || motion)) {
      TVideoSourceLogSink* sink;
      {
        TLockGuard guard(lock_);
        sink = logSink_;
      }
      // The camera's JPEG as it came, never decoded and encoded again, and shared
      // with the recorders rather than copied.
      frame();
      TMotionDetector* detector = state.Detector.get();
      if (jpeg) {
        if (sink != nullptr) sink->RecordJpegFrame(jpeg, name(), info.FrameTime, state.Uix, detector);
      } else {
        // No JPEG is at hand, so the decoded picture is recorded as a bitmap instead. A camera
        // that has no picture either records nothing for this frame.
        TPicture image;
        if (camera->GetImage(image) && !image.Empty()) {
          TMemoryStream picture;
          image.SaveBmpToStream(picture);
          const TDateTime time = camera->GetFrameTime();
          picture.SetPosition(0);
          if (sink != nullptr) sink->RecordFrame(picture, name(), time, state.Uix, true, detector);
        }
      }
    }
    if (motion) {
      // Does nothing if recording has already fetched the frame, so the alarm gets the same buffer
      // as the recorder.
      frame();
      if (jpeg)
        camera->GetAlarm().OnMotion(jpeg, name(), state.Uix);
      else
        camera->GetAlarm().OnMotion(*camera);
    } else {
      // The alarm hears about frames without motion too, whether or not the camera records.
      camera->GetAlarm().OnQuietTick();
    }
  });
}

// ---- Per-camera queries --------------------------------------------------------------------------

TCommonCamera* TVideoSourceManager::FindCamera(int32_t uix, bool activeOnly, TVideoSourcePtr& found) {
  // The caller must keep the returned source for as long as it uses the camera, since the camera
  // pointer is raw and belongs to that source. On a miss that pointer is left unchanged.
  for (const auto& source : Snapshot()) {
    if (activeOnly && !source->IsActive()) continue;
    if (TCommonCamera* camera = source->FindCameraByUix(uix)) {
      found = source;
      return camera;
    }
  }
  return nullptr;
}

void TVideoSourceManager::CameraInfoByUniix(int32_t uix, TCameraStatusRec& record) {
  Prefixed("CameraInfoByUniix: ", [&] {
    // Cleared before the search, so an unknown uix leaves an empty record instead of old values.
    // Sources that are not running are searched too.
    record.Clear();
    for (const auto& source : Snapshot()) {
      if (source->FindCameraByUix(uix) == nullptr) continue;
      Prefixed("FirstThatCameraInfoByUniIx: ", [&] { source->GetCameraOptions(uix, record); });
      return;
    }
  });
}

bool TVideoSourceManager::CameraFrameByUniix(int32_t uix, TStream& stream, TCameraFrameInfo& info) {
  return Prefixed("CameraFrameByUniix: ", [&] {
    TVideoSourcePtr source;
    // The frame information is reset first, so a miss does not leave data from an earlier call.
    // Only active sources are searched here.
    info.Clear();
    TCommonCamera* camera = FindCamera(uix, true, source);
    if (camera == nullptr) return false;
    return Prefixed("FirstThatFrameByUniIx: ", [&] { return camera->GetFrame(stream, info); });
  });
}

TFrameBuffer TVideoSourceManager::CameraFrameBufferByUniix(int32_t uix, TCameraFrameInfo& info) {
  return Prefixed("CameraFrameByUniix: ", [&]() -> TFrameBuffer {
    TVideoSourcePtr source;
    info.Clear();
    TCommonCamera* camera = FindCamera(uix, true, source);
    if (camera == nullptr) return nullptr;
    return Prefixed("FirstThatFrameByUniIx: ", [&] { return camera->GetFrameBuffer(info); });
  });
}

bool TVideoSourceManager::CameraBitmapByUniix(int32_t uix, TStream& stream, int32_t& flag) {
  return Prefixed("CameraBitmapByUniix: ", [&] {
    TVideoSourcePtr source;
    flag = 0;
    TCommonCamera* camera = FindCamera(uix, true, source);
    if (camera == nullptr) return false;
    return Prefixed("FirstThatBitmapByUniIx: ", [&] {
      TPicture image;
      // The bitmap is appended, and success means the stream has grown: a stream of 100 bytes that
      // still has 100 afterwards gives false. The recording flag is set even when there was no
      // picture.
      const int64_t start = stream.GetSize();
      if (camera->GetImage(image) && !image.Empty()) image.SaveBmpToStream(stream);
      flag = camera->IsRecording() ? 1 : 0;
      return stream.GetSize() > start;
    });
  });
}

bool TVideoSourceManager::CameraThumbByUniix(int32_t uix, TStream& stream, TCameraFrameInfo& info) {
  return Prefixed("CameraThumbByUniix: ", [&] {
    // Unlike the bitmap query this one empties the stream, so it can be reused from camera to
    // camera.
    stream.SetSize(0);
    stream.SetPosition(0);
    info.Clear();
    TVideoSourcePtr source;
    TCommonCamera* camera = FindCamera(uix, true, source);
    if (camera == nullptr) return false;
    return camera->GetThumbnail(stream, info);
  });
}

void TVideoSourceManager::CameraUpdateByUniix(int32_t uix, TCameraSettingsRec& record) {
  Prefixed("CameraUpdateByUniix: ", [&] {
    TVideoSourcePtr source;
    // Inactive sources are searched as well, because settings must be changeable, and a camera
    // startable, while its source is stopped.
    TCommonCamera* camera = FindCamera(uix, false, source);
    if (camera == nullptr) return;
    record.Found = true;
    // The settings go in before the recording, active and detector actions, so these act on the
    // new values. The save notice comes last and covers both.
    source->SetCameraOptions(uix, record);
    if (record.ApplyState) {
      source->CameraAction(camera, record.Recording ? 3 : 4);
      source->CameraAction(camera, record.Active ? 1 : 14);
      // "Detector off" disables it; a toggle would switch on a detector that is off.
      source->CameraAction(camera, record.DetectorOn ? 5 : 6);
    }
    source->NotifySaveState(uix);
  });
}

void TVideoSourceManager::CameraResolutionByUniix(int32_t uix, std::vector<std::string>& list, int32_t& current) {
  // Unlike the other queries this one logs a failure as a warning and returns normally, so the
  // caller cannot tell it from a camera without formats.
  try {
    Prefixed("CameraResolutionByUniix: ", [&] {
      TVideoSourcePtr source;
      TCommonCamera* camera = FindCamera(uix, true, source);
      if (camera != nullptr) camera->GetFormats(list, current);
    });
  } catch (const std::exception& e) {
    LogMessage(e.what(), nullptr, claiWarning);
  }
}

void TVideoSourceManager::CameraResolutionUpdateByUniix(int32_t uix, const std::string& format) {
  Prefixed("CameraResolutionUpdateByUniix: ", [&] {
    TVideoSourcePtr source;
    TCommonCamera* camera = FindCamera(uix, false, source);
    if (camera == nullptr) return;
    camera->SetFormat(format);
    NotifySaveState(source.get(), uix);
  });
}

void TVideoSourceManager::CameraActionByUix(int32_t uix, int32_t code) {
  for (const auto& source : Snapshot()) {
    // A uix of 0 sends the action to each camera of each source; otherwise the first match gets it
    // and the search ends.
    if (uix != 0) {
      if (TCommonCamera* camera = source->FindCameraByUix(uix)) {
        source->CameraAction(camera, code);
        return;
      }
    } else {
      source->ForEachCamera([&source, code](TCommonCamera* c) { source->CameraAction(c, code); });
    }
  }
}

TCameraStatusRec TVideoSourceManager::AllCamerasRecord() {
  // Belongs to no real camera: a record marked valid that carries only the language-dependent text
  // for "all cameras".
  TCameraStatusRec record;
  record.Valid = true;
  record.Name = GetVtsLangText(VTSLANG_VS_ALLCAMERAS);
  return record;
}

void TVideoSourceManager::FillCameraList(TVdsPacketCameraList& packet) {
  for (const auto& source : Snapshot()) {
    source->ForEachCamera([&](TCommonCamera* c) {
      TCameraStatusRec record;
      source->GetCameraOptions(c->GetUix(), record);
      packet.Add(c->GetLogName(), record.ToBytes());
    });
  }
}

void TVideoSourceManager::FillThumbList(TThumbList& list) {
  TMemoryStream thumbnail;
  for (const auto& source : Snapshot()) {
    source->ForEachCamera([&](TCommonCamera* c) {
      TCameraFrameInfo info;
      // The stream is shared by all cameras, so the previous thumbnail has to be removed; a
      // shorter one would otherwise keep the tail of a longer one.
      thumbnail.SetSize(0);
      thumbnail.SetPosition(0);
      if (!c->GetThumbnail(thumbnail, info)) return;
      thumbnail.SetPosition(0);
      list.AddThumbnail(c->GetUix(), thumbnail, info);
    });
  }
}

void TVideoSourceManager::PeriodicCheck() {
  for (const auto& source : Snapshot()) source->PeriodicCheck();
}

// Sets the flag before telling the sources, so callbacks that their shutdown triggers are already
// dropped. The sources stay in the list; the destructor takes them out.
void TVideoSourceManager::StopAll() {
  {
    TLockGuard guard(lock_);
    terminating_ = true;
  }
  for (const auto& source : Snapshot()) source->SetTerminating();
}

int32_t TVideoSourceManager::MinActiveErrorCount() {
  // Starts at 10, which also caps the result: active sources with 12 and 3 errors give 3, with 12
  // and 15 they give 10. Without an active source the answer is 0.
  int32_t result = 10;
  bool any = false;
  for (const auto& source : Snapshot()) {
    if (!source->IsActive()) continue;
    any = true;
    result = std::min(result, source->GetErrorCount());
  }
  return any ? result : 0;
}

void TVideoSourceManager::LogMessage(const std::string& text, TCommonCamera* camera, TCameraLogAdvancedInfo kind) {
  SourceLog(nullptr, camera, kind, text);
}

void TVideoSourceManager::LogForcedRecording(TCommonCamera* camera) {
  LogMessage(GetVtsLangText(VTSLANG_VS_FORCERECORDING), camera, claiCameraInfo);
}

// The callback is copied under the lock and called after it is released, so it may call back into
// the manager or replace itself. The same pattern is used by the other notifications below.
void TVideoSourceManager::NotifySaveState(TVideoSource* source, intptr_t uix) {
  TVdsSaveState callback;
  {
    TLockGuard guard(lock_);
    if (terminating_) return;
    callback = onSaveState_;
  }
  if (callback) callback(source, uix);
}

void TVideoSourceManager::SourceLog(TVideoSource* source, TCommonCamera* camera, TCameraLogAdvancedInfo kind,
                                    const std::string& text) {
  TVdsLogMessage callback;
  {
    TLockGuard guard(lock_);
    if (terminating_) return;
    callback = onLogMessage_;
  }
  if (callback) callback(source, camera, kind, text);
}

void TVideoSourceManager::SourceChanged(TVideoSource* source, int32_t code) {
  TVdsSourceEvent callback;
  {
    TLockGuard guard(lock_);
    if (terminating_) return;
    callback = onSourceEvent_;
  }
  if (callback) callback(*this, source, code);
}

void TVideoSourceManager::CameraRemovedFromList(TVideoSource* source, TCommonCamera* camera) {
  TVdsCameraRemoved callback;
  {
    TLockGuard guard(lock_);
    if (terminating_) return;
    callback = onCameraRemoved_;
  }
  if (callback) callback(*this, source, camera);
}

TVideoSourceFatalCallback TVideoSourceManager::GetFatalCallback() {
  // The callback is looked up when the error occurs, so one installed after the source was added
  // still takes effect. The function captures the manager's address and must not be called after
  // the manager is gone.
  return [this](TVideoSource* source) {
    TVideoSourceFatalCallback callback;
    {
      TLockGuard guard(lock_);
      if (terminating_) return;
      callback = onFatal_;
    }
    if (callback) callback(source);
  };
}

// Goes straight to the sink and, unlike SourceLog, still writes after termination has begun.
void TVideoSourceManager::AddLogText(const std::string& text, bool withTime) {
  TVideoSourceLogSink* sink;
  {
    TLockGuard guard(lock_);
    sink = logSink_;
  }
  if (sink != nullptr) sink->AddLogText(text, withTime);
}

// ---- Options and callbacks -----------------------------------------------------------------------

bool TVideoSourceManager::GetForcedRecording() {
  TLockGuard guard(lock_);
  return forcedRecording_;
}

void TVideoSourceManager::SetForcedRecording(bool on) {
  TLockGuard guard(lock_);
  forcedRecording_ = on;
}

HWND TVideoSourceManager::GetDisplayWindow() {
  TLockGuard guard(lock_);
  return displayWindow_;
}

void TVideoSourceManager::SetDisplayWindow(HWND window) {
  TLockGuard guard(lock_);
  displayWindow_ = window;
}

bool TVideoSourceManager::IsTerminating() {
  TLockGuard guard(lock_);
  return terminating_;
}

// The manager does not own the sink. It must stay valid until it has been replaced and calls
// already using it have returned.
void TVideoSourceManager::SetLogSink(TVideoSourceLogSink* sink) {
  TLockGuard guard(lock_);
  logSink_ = sink;
}

// Holds for all callback setters: a notification that has already copied the old callback still
// calls it after the change.
void TVideoSourceManager::SetOnSourceEvent(TVdsSourceEvent callback) {
  TLockGuard guard(lock_);
  onSourceEvent_ = std::move(callback);
}

void TVideoSourceManager::SetOnCameraRegistration(TVdsCameraRegistration callback) {
  TLockGuard guard(lock_);
  onCameraRegistration_ = std::move(callback);
}

void TVideoSourceManager::SetOnCameraRemoved(TVdsCameraRemoved callback) {
  TLockGuard guard(lock_);
  onCameraRemoved_ = std::move(callback);
}

void TVideoSourceManager::SetOnLogMessage(TVdsLogMessage callback) {
  TLockGuard guard(lock_);
  onLogMessage_ = std::move(callback);
}

void TVideoSourceManager::SetOnNewCameraUix(TVdsNewCameraUix callback) {
  TLockGuard guard(lock_);
  onNewCameraUix_ = std::move(callback);
}

void TVideoSourceManager::SetOnSaveState(TVdsSaveState callback) {
  TLockGuard guard(lock_);
  onSaveState_ = std::move(callback);
}

void TVideoSourceManager::SetOnFatalError(TVideoSourceFatalCallback callback) {
  TLockGuard guard(lock_);
  onFatal_ = std::move(callback);
}

}  // namespace vistrel

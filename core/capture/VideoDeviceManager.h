#pragma once
// Capture of local video devices. The manager lists the devices of its backends,
// opens them, streams the first opened one into a sample grabber and runs a
// capture thread that hands one picture at a time to its owner.
//
// A frame travels: the backend's streaming thread gives a raw sample to the
// grabber, which copies it when armed and posts WM_USER+1 to the manager's hidden
// window; the window's thread (the one that made the manager) converts the sample
// into a picture and stores it in the active device; the capture thread sees the
// frame ready and calls the frame callback with it. The grabber is armed again only
// after that picture was delivered, so exactly one sample is in flight and a slow
// consumer drops samples instead of queueing them.
#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "core/base/LogKind.h"
#include "core/capture/CaptureBackend.h"
#include "core/media/Jpeg.h"
#include "core/media/Picture.h"
#include "core/platform/Clock.h"
#include "core/platform/MessageLoop.h"
#include "core/platform/Stream.h"
#include "core/platform/Sync.h"

namespace vistrel {

class TVideoDeviceManager;
class TDeviceThread;

// Messages of the manager's hidden window.
constexpr uint32_t kMsgSampleGrabbed = WM_USER + 1;  // convert the grabbed sample
constexpr uint32_t kMsgThreadEnded = WM_USER + 2;    // the capture thread has ended
constexpr uint32_t kMsgTooManyErrors = WM_USER + 3;  // stop after too many failed conversions

// Failed conversions in a row after which the capture stops.
constexpr int kMaxGrabErrors = 9;

// The kinds of a device's own dialogs; a device offers kind k when bit 2^k of its
// dialog set is set. The backends offer the picture controls (3), the inputs (4) and
// the stream's formats (9); the three of the old capture drivers (0..2) are never set.
enum TDeviceDialogKind : int {
  ddkCaptureFormat = 0,
  ddkCaptureSource = 1,
  ddkCaptureDisplay = 2,
  ddkPicture = 3,
  ddkCrossbar = 4,
  ddkStream = 9,
};

// One enumerated device.
struct TCapDeviceInfo {
  std::string RawName;  // the backend's friendly name
  std::string Name;     // unique display name: the raw name, " (n)" added for the n-th of a name
  TCaptureDeviceEntry Moniker;
  std::shared_ptr<TCaptureBackend> Backend;
};

// An opened device, owned by the manager's opened list.
class TVideoDevice {
 public:
  TVideoDevice(std::string name, TCaptureDeviceEntry moniker, std::unique_ptr<TCaptureDevice> device);
  ~TVideoDevice();

  const std::string& GetName() const { return name_; }
  // The last picture as a BMP file image (nothing when there is none), under the device lock.
  void CopyFrameTo(TStream& stream);
  // The last picture (empty when there is none), under the device lock.
  void CopyFrameTo(TPicture& picture);
  // Stores the picture as the last one; an empty picture empties the frame.
  void SetFrame(const TPicture& picture);

  int GetFormatCount();
  // False when the index is out of range.
  bool GetFormat(int index, TCaptureFormat& entry);
  bool GetCurrentFormat(TCaptureFormat& entry);
  bool IsInterleaved();
  // Selects capability `index`; true when the device took it. `result` is 0 then,
  // else the code of the refusal (the errno of the refused call; EINVAL for an
  // index out of range).
  bool SetFormatByIndex(int index, int& result);
  // The capability to select when capture starts; -1 keeps the device's format.
  int GetFormatIndex() const { return formatIndex_; }
  void SetFormatIndex(int index) { formatIndex_ = index; }
  // The index of the first capability whose format text is `text`; -1 when none is.
  int IndexOfFormat(const std::string& text);
  // The dialog set found when the device was opened.
  uint16_t GetDialogSet() const { return dialogSet_; }
  TCaptureDevice& Device() { return *device_; }
  const TCaptureDeviceEntry& GetMoniker() const { return moniker_; }

 private:
  friend class TVideoDeviceManager;
  std::vector<TCaptureFormat> Formats();

  const std::string name_;
  const TCaptureDeviceEntry moniker_;
  std::unique_ptr<TCaptureDevice> device_;
  TCriticalSection lock_;  // guards frame_
  TPicture frame_;
  std::atomic<int> formatIndex_{-1};
  uint16_t dialogSet_ = 0;
};

// The grabber: holds one sample when armed, and the count of failed conversions.
class TSampleGrabberCB {
 public:
  explicit TSampleGrabberCB(HWND window) : window_(window) {}
  // On the backend's streaming thread: copies the sample when armed and posts
  // kMsgSampleGrabbed; samples that arrive otherwise are dropped (false).
  bool BufferCB(const TCaptureSampleFormat& format, const uint8_t* data, size_t size);
  // Armed, or holding a sample whose conversion is pending.
  bool IsBusy();
  bool IsArmed();
  void Arm();
  void Disarm();
  // Drops the sample and the pending conversion and frees the buffer.
  void FreeBuffer();
  int ErrorCount();

 private:
  friend class TVideoDeviceManager;
  TCriticalSection lock_;
  bool armed_ = false;
  bool pending_ = false;
  TCaptureSampleFormat format_;
  std::vector<uint8_t> buffer_;
  int errorCount_ = 0;
  const HWND window_;
};

using TDeviceFrameEvent = std::function<void(TVideoDeviceManager& manager, TVideoDevice* device)>;
using TDeviceErrorEvent = std::function<void(const std::string& text, TCameraLogAdvancedInfo kind)>;
using TDeviceNotifyEvent = std::function<void(TVideoDeviceManager& manager)>;
// Shows a device's dialog of a kind the device offers; the window that installs it
// provides the dialogs and owns them (the core has no windows).
using TDeviceDialogPresenter = std::function<void(TVideoDevice& device, int kind)>;

// The inputs of a device's crossbar: on this platform the video inputs a device
// switches among, so a device with one input or none has no crossbar.
int GetCrossbarInputCount(TVideoDevice& device);
// Adds each crossbar input to the list as its connector's name (PhysicalConnectorName)
// with the connector code.
void ListCrossbarInputs(TVideoDevice& device, std::vector<TCaptureInput>& list);

class TVideoDeviceManager {
 public:
  // Lists the devices of the backends (by default those of this machine). Made and
  // destroyed on a thread with a message loop (the main thread): conversions run there.
  explicit TVideoDeviceManager(std::vector<std::shared_ptr<TCaptureBackend>> backends = DefaultCaptureBackends(),
                               const Clock& clock = RealClock());
  // Stops the capture thread, stops the stream and frees everything; no callbacks
  // are made from here on.
  ~TVideoDeviceManager();
  TVideoDeviceManager(const TVideoDeviceManager&) = delete;
  TVideoDeviceManager& operator=(const TVideoDeviceManager&) = delete;

  std::vector<std::string> GetDeviceNames();
  const std::vector<TCapDeviceInfo>& GetDeviceInfos() const { return devices_; }
  // Null while the capture thread runs. Raises "Video device not exists" for a name
  // that is not enumerated (letter case ignored).
  TVideoDevice* OpenDevice(const std::string& name);
  // Raises "Video engine is running - cannot activate device" while the thread runs.
  TVideoDevice* ActivateDevice(const std::string& name);
  // Raises "Video device not exists" when the device is not opened.
  TVideoDevice* GetDeviceByName(const std::string& name);
  // The index of the opened device of that name (letter case ignored), -1 when absent.
  int FindDevice(const std::string& name);
  TVideoDevice* GetDevice(int index);
  int GetOpenedCount();
  // The format texts of the device's capabilities of at most 800 × 800 in RGB24 or YUY2.
  std::vector<std::string> GetDeviceFormats(const std::string& name);
  // The format text of the selected device's current format; empty when none is selected.
  std::string GetCurrentFormatName();

  void Start(int intervalMs);
  void Stop();
  bool IsRunning();
  int GetInterval();
  void SetInterval(int ms);
  void CloseAllDevices();
  // Marks the manager as closing and disarms the grabber (the owner goes away).
  void Shutdown();
  // Builds the stream of opened device `index` (done by Start): only when forced or
  // when another device is selected. Raises "Cannot prepare local video device".
  void SelectDevice(int index, bool force);
  // Stops the stream of the selected device; none is selected afterwards.
  void ReleaseGraph();

  // The device dialogs and the current device's format (the camera server's options).
  // Only while the capture thread does not run (otherwise nothing happens): shows the
  // opened device's dialog of that kind through the presenter when the device offers
  // it. For a device other than the selected one the stream is released meanwhile and
  // the selected device selected again afterwards. Raises "Video device not exists".
  // The presenter is called without the manager's lock (a modal window pumps messages).
  void ShowDeviceDialog(const std::string& name, int kind);
  void SetDialogPresenter(TDeviceDialogPresenter presenter);
  // The dialog set of the opened device; raises "Video device not exists".
  uint16_t GetDialogCaps(const std::string& name);
  // Replaces the list with the crossbar inputs of the opened device (empty without a
  // crossbar); raises "Video device not exists".
  void GetCrossbarInputs(const std::string& name, std::vector<TCaptureInput>& list);
  // With a device selected: stores capability `index` as its format and applies it at
  // once. A refusal goes to the error callback (outside the lock) as "Not possible to
  // change media format - DirectX error " and the code in 8 hex digits, kind 0. True
  // when a selected device took it.
  bool SetFormatIndex(int index);
  // Selects the selected device again, forced when preview is enabled (so its stream
  // is rebuilt only then, or when it has none).
  void ReopenCurrentDevice();

  // Preview goes through the windows' own picture views: the backends have no
  // renderer, so these only keep the values.
  void SetPreviewEnabled(bool enabled);
  void SetPreviewOwner(uintptr_t window);
  void SetPreviewWindow(uintptr_t owner, int left, int top, int width, int height);

  void SetOnFrame(TDeviceFrameEvent callback);
  void SetOnError(TDeviceErrorEvent callback);
  void SetOnThreadEnd(TDeviceNotifyEvent callback);
  void SetOnStop(TDeviceNotifyEvent callback);
  void SetOnDeviceError(TDeviceNotifyEvent callback);
  int GetGrabErrorCount();
  TVideoDevice* GetActiveDevice();

  // The state the capture thread shares with the manager (public for the thread).
  struct Shared;

 private:
  void Enumerate();
  void ReleaseGraphLocked();
  intptr_t HandleMessage(TMessage& message);
  void ConvertGrabbedSample();
  void TooManyErrors();

  std::shared_ptr<Shared> shared_;
  std::vector<std::shared_ptr<TCaptureBackend>> backends_;
  std::vector<TCapDeviceInfo> devices_;
  std::vector<std::shared_ptr<TVideoDevice>> opened_;
  std::shared_ptr<TDeviceThread> thread_;
  int selected_ = -1;
  bool graphBuilt_ = false;
  std::atomic<bool> starting_{false};
  bool previewEnabled_ = false;
  uintptr_t previewOwner_ = 0;
  TDeviceDialogPresenter presenter_;
  TPicture conversion_;  // the conversion bitmap, used on the window's thread only
  TJpegDecoder decoder_;
  std::unique_ptr<MessageTarget> window_;
};

}  // namespace vistrel

#pragma once
// Record files: the JPEG frames of any number of cameras in arrival order, each
// camera's frames chained forwards and backwards, a sparse per-camera index and a
// camera list at the end. The recorder appends to one open file per record folder;
// the player, the remote record access and the viewer read closed files; the repair
// rebuilds the camera list of a file that was left open by a crash.
//
// Layout (little-endian; offsets from the start of the file):
//   header (261 bytes): magic 0xDA5B7810, version 2 (16 bit), camera-list offset
//     (64 bit, 0 while written), password flag (8 bit), 246 zero bytes;
//   password block when the flag is 1: 32-bit length and the scrambled bytes;
//   frames: 34-byte header (magic 0xF471BC93, time, checksum, JPEG length, 16 zero
//     bytes), 32-bit extension length and the extension (previous and next offset of
//     the same camera, frame number, camera key), the JPEG bytes;
//   camera list: magic 0xDA5EF811 (0xDA5EF810: older, without masks), checksum,
//     payload length, payload (cameras with first/last offsets, name, index, mask).
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "core/base/GlobalMemoryStream.h"
#include "core/media/Picture.h"
#include "core/platform/Stream.h"

namespace vistrel {

class TMotionDetector;

constexpr uint32_t kJpegStreamMagic = 0xDA5B7810;
constexpr uint32_t kJpegFrameMagic = 0xF471BC93;
constexpr uint32_t kCameraListMagic = 0xDA5EF811;
constexpr uint32_t kCameraListMagicOld = 0xDA5EF810;  // a list without masks
constexpr int kJpegStreamHeaderSize = 261;
constexpr int kJpegStreamHeaderSizeV1 = 262;
constexpr int kJpegFrameHeaderSize = 34;
constexpr int kCameraIndexStep = 50;  // an index entry for every 50th frame of a camera
constexpr int kDefaultRepairPauseMs = 200;
// A repair pauses after each this many bytes read, not after each frame: a pause per
// frame made a file of a million small frames take days.
constexpr int64_t kDefaultRepairPauseBytes = 4 * 1024 * 1024;

// Open modes.
constexpr int jsmRead = 0;
constexpr int jsmCreate = 1;
constexpr int jsmRepair = 2;  // repair when needed, then read

struct TIndexListItem {
  int32_t FrameNumber = 0;
  int64_t Offset = -1;
};

struct TCameraListItem {
  std::string Name;
  int64_t FirstFrame = -1;
  int64_t LastFrame = -1;
  int32_t FrameCount = 0;
  std::vector<TIndexListItem> Index;
  bool IndexSorted = true;  // by frame number, so that it is searched by halves
  std::string Mask;         // the motion-detector settings: a type byte, then the settings
};

class TCustomJpegStream {
 public:
  // Receives the stream and the number of frames scanned so far during a repair.
  using TProgressCallback = std::function<void(TCustomJpegStream&, const std::string&)>;
  // Receives the stream after each frame that First/Next made current.
  using TFrameCallback = std::function<void(TCustomJpegStream&)>;

  TCustomJpegStream();
  virtual ~TCustomJpegStream();
  TCustomJpegStream(const TCustomJpegStream&) = delete;
  TCustomJpegStream& operator=(const TCustomJpegStream&) = delete;

  // Mode jsmRead opens for reading, jsmCreate creates a new file, jsmRepair repairs
  // the file when it was left open and then opens it for reading.
  void Open(const std::string& fileName, int mode, TProgressCallback progress = {}, const std::string& password = {});
  // Completes a created file (camera list, header) and closes it; a created file
  // without frames is deleted. Destroying an open stream does the same.
  void Close();
  bool Active() const { return stream_ != nullptr; }
  int Mode() const { return mode_; }
  const std::string& FileName() const { return fileName_; }
  int FramesWritten() const { return framesWritten_; }

  void SetFrameCallback(TFrameCallback cb) { onFrame_ = std::move(cb); }
  // The pause of a repair after each `everyBytes` read, so that it runs gently in the
  // background; sleep replaces the real sleep (tests count the pauses).
  void SetRepairPauseMs(int ms) { repairPauseMs_ = ms; }
  void SetRepairPauseBytes(int64_t everyBytes) { repairPauseBytes_ = everyBytes; }
  void SetRepairSleep(std::function<void(int ms)> sleep) { repairSleep_ = std::move(sleep); }

  // Navigation over the frames that AcceptFrame takes.
  virtual void First();
  virtual void Next();
  // Behaves as First.
  virtual void Seek(int frameNumber);
  virtual bool Eof();
  // Appends one picture as a frame (create mode). Once this returns the frame is in
  // the file (a killed process loses nothing); it is flushed to the disk at once
  // unless the writer flushes its batches itself (SetFlushEachFrame(false), Flush).
  virtual void WriteFrame(TStream& jpeg, int64_t timeMs);
  void SetFlushEachFrame(bool on) { flushEachFrame_ = on; }
  // Flushes the frames written since the last flush to the disk (fdatasync); nothing
  // when none were. Counted in FlushCount.
  void Flush();
  int64_t FlushCount() const { return flushes_; }

  // The current frame.
  int64_t FrameTimeMs() const { return frameTime_; }
  double FrameDateTime() const;
  uint16_t FrameChecksum() const { return frameChecksum_; }
  int32_t FrameLength() const { return frameLength_; }
  int64_t FramePrevOffset() const { return framePrev_; }
  int64_t FrameNextOffset() const { return frameNext_; }
  int32_t FrameNumber() const { return frameNumber_; }
  int32_t FrameCameraKey() const { return frameKey_; }
  int64_t FrameOffset() const { return frameOffset_; }
  // The JPEG bytes of the current frame.
  const uint8_t* FrameData() const { return buffer_.Memory(); }
  std::string FrameJpeg() const;
  // Decodes the current frame's JPEG into the picture. Navigation does not decode:
  // the player shows one frame of many it steps over, and a repair needs none.
  void DecodeFrame(TPicture& picture) const;

  // Frame headers read since the stream was opened (header and extension reads).
  int64_t FrameHeadersRead() const { return headersRead_; }

 protected:
  virtual std::unique_ptr<TStream> CreateStream(int mode) = 0;
  virtual void ReadHeader();
  virtual void ReadFrameHeader();
  virtual void WriteHeader();
  virtual void WriteFrameHeader(TStream& out, int64_t timeMs, uint16_t checksum, int32_t length);
  virtual int GetVersion();
  virtual void WriteFrameExtension(TStream& out);
  virtual void ReadFrameExtension();
  // The end of the frame data.
  virtual int64_t GetDataEnd();
  virtual bool AcceptFrame();
  // Completes a created file before it is closed.
  virtual void Complete();
  virtual void ReadCameraListFromFile() {}
  virtual void Repair(TProgressCallback& /*progress*/) {}

  // Reads the header and extension of the frame at offset (checked against the frame
  // data); then ReadFrameBody reads its JPEG bytes and checks the checksum.
  void ReadFrameHead(int64_t offset);
  void ReadFrameBody();
  // Positioned reads (pread on a file): exactly count bytes or "Stream I/O error";
  // up to count bytes.
  void ReadAt(int64_t offset, void* buffer, int64_t count);
  int64_t ReadUpTo(int64_t offset, void* buffer, int64_t count);
  // While a frame head is parsed, ReadFrameHeader and ReadFrameExtension read from
  // in_, a view of the head read in one call; InPosition is where in the file the
  // view stands and NeedHead makes sure that count more bytes are in it.
  int64_t InPosition();
  void NeedHead(int64_t count);
  // Writes the frame header, extension and JPEG bytes at the end of the data in one
  // call, without flushing; the caller commits its state once everything succeeded.
  void AppendFrame(TStream& jpeg, int64_t timeMs);
  virtual void FlushFrames() {}
  // After a frame: flushed now, or left for the writer's Flush.
  void FrameWritten();
  // Reads and checks the password block when the flag is set; then the position is
  // the start of the frame data.
  void ReadPasswordBlock(const std::string* password);
  void WriteHeaderAt0(int64_t cameraListOffset);
  void CallFrameCallback();
  // Reads frames from the position on until one is accepted, or to the end of the data.
  void ReadFrom(int64_t position);
  int64_t FileSize();
  virtual void CloseStream();

  std::unique_ptr<TStream> stream_;
  std::string fileName_;
  int mode_ = jsmRead;
  std::string password_;
  bool hasPassword_ = false;
  int framesWritten_ = 0;
  bool flushEachFrame_ = true;
  bool unflushed_ = false;
  int64_t flushes_ = 0;
  int64_t dataStart_ = 0;  // the first frame's offset
  int64_t writeEnd_ = 0;   // create mode: where the next frame goes
  int64_t cameraListOffset_ = 0;
  int64_t position_ = 0;  // the current frame's offset (navigation cursor)
  int repairPauseMs_ = kDefaultRepairPauseMs;
  int64_t repairPauseBytes_ = kDefaultRepairPauseBytes;
  std::function<void(int ms)> repairSleep_;
  bool inRepair_ = false;
  TFrameCallback onFrame_;
  TGlobalMemoryStream buffer_;       // JPEG bytes of the current frame
  TGlobalMemoryStream outBuffer_;    // the header and extension of an appended frame
  TGlobalMemoryStream pictureCopy_;  // the picture of a stream that is not in memory
  int64_t appendedSize_ = 0;         // bytes of the frame AppendFrame wrote last
  std::vector<uint8_t> head_;
  size_t headBytes_ = 0;
  TReadOnlyMemoryStream headView_{nullptr, 0};
  TStream* in_ = nullptr;
  int64_t inBase_ = 0;
  int64_t frameBody_ = 0;
  int64_t headersRead_ = 0;

  int64_t frameTime_ = 0;
  uint16_t frameChecksum_ = 0;
  int32_t frameLength_ = 0;
  int64_t framePrev_ = -1;
  int64_t frameNext_ = -1;
  int32_t frameNumber_ = 0;
  int32_t frameKey_ = -1;
  int64_t frameOffset_ = -1;
  int64_t frameEnd_ = -1;  // the offset after the current frame
  int32_t extensionLength_ = 0;
  std::string frameKeyText_;
};

// A record file on disk (or in memory when no file name is set). The file is locked
// against other writers (an open-file-description lock) while it is created or
// repaired, and readers hold a shared lock so that no repair runs under them.
class TFileJpegStream : public TCustomJpegStream {
 public:
  ~TFileJpegStream() override;
  void WriteFrame(TStream& jpeg, int64_t timeMs) override;
  // A stream without a file name works on these bytes in memory (tools, fuzzing);
  // after Close the written bytes are there again.
  void SetMemoryImage(std::vector<uint8_t> bytes) { memoryImage_ = std::move(bytes); }
  const std::vector<uint8_t>& MemoryImage() const { return memoryImage_; }

 protected:
  std::unique_ptr<TStream> CreateStream(int mode) override;
  void FlushFrames() override;
  void CloseStream() override;

 private:
  std::vector<uint8_t> memoryImage_;
};

// Frames of several cameras in one file, selected by camera.
class TFileJpegMultiFrameStream : public TFileJpegStream {
 public:
  ~TFileJpegMultiFrameStream() override;
  // Selects the camera by list position (-1 none); also learns whether it has a mask.
  virtual void SelectCamera(int index);
  virtual void WriteCameraFrame(TStream& jpeg, const std::string& cameraName, TStream* mask, int64_t timeMs);
  virtual void GetCameraNames(std::vector<std::string>& names);
  int SelectedCamera() const { return selected_; }
  bool HasMask() const { return hasMask_; }
  // The selected camera's mask without its type byte (empty when none).
  std::string MaskSettings() const;
  // The detector loads the selected camera's settings (its defaults when the camera
  // has no mask) and is enabled.
  void LoadMotionMask(TMotionDetector& detector) const;
  const std::vector<TCameraListItem>& Cameras() const { return cameras_; }
  int CameraCount() const { return static_cast<int>(cameras_.size()); }

 protected:
  void ReadHeader() override;
  void WriteHeader() override;
  int GetVersion() override { return 2; }
  void WriteFrameExtension(TStream& out) override;
  void ReadFrameExtension() override;
  int64_t GetDataEnd() override { return cameraListOffset_; }
  bool AcceptFrame() override;
  void Complete() override;
  void ReadCameraListFromFile() override { ReadCameraList(); }
  virtual void WriteCameraList();
  virtual void ReadCameraList();
  // Finds or adds the camera of a frame to append; returns its key.
  int CameraKeyFor(const std::string& cameraName);

  std::vector<std::string> names_;
  std::vector<TCameraListItem> cameras_;
  int selected_ = -1;
  bool hasMask_ = false;
  int32_t pendingKey_ = -1;  // the key of the frame being written
};

// The record file the system writes and reads: chained frames and an index.
class TIndexedFileJpegMultiFrameStream : public TFileJpegMultiFrameStream {
 public:
  ~TIndexedFileJpegMultiFrameStream() override;

  void First() override;
  void Next() override;
  void Seek(int frameNumber) override;
  bool Eof() override;
  virtual bool Bof();
  void SelectCamera(int index) override;
  void WriteCameraFrame(TStream& jpeg, const std::string& cameraName, TStream* mask, int64_t timeMs) override;

  // Offset access of the player and the remote record access.
  void SetFramePosition(int64_t offset) { position_ = offset; }
  int64_t GetFramePosition() const { return position_; }
  // Reads the frame at the position: its offsets and, when jpeg is given, its bytes
  // appended there.
  void ReadFrameData(int64_t& prevOffset, int64_t& nextOffset, TStream* jpeg);
  // The same with the bytes put into jpeg (one copy, for the player's window).
  void ReadFrameData(int64_t& prevOffset, int64_t& nextOffset, std::string& jpeg);
  // Re-read the header and the camera list, learn the other end of the selected
  // camera, then read its first (last) frame with its offsets and bytes; false (and
  // nothing read) when no camera is selected or it has no frame.
  bool ReadFirstFrame(int64_t& prevOffset, int64_t& nextOffset, TStream* jpeg);
  bool ReadLastFrame(int64_t& prevOffset, int64_t& nextOffset, TStream* jpeg);
  int64_t GetFirstFrameOffset() const;
  // The offset of the index entry with the largest frame number at or below the
  // given one (-1 when none).
  int64_t FindIndexOffset(int32_t frameNumber) const;
  // Makes the selected camera's frame numbered frameNumber current, starting from the
  // index; false when the camera ends before it.
  bool LocateFrame(int32_t frameNumber);

  int64_t FirstFrameTime() const { return firstTime_; }
  int64_t LastFrameTime() const { return lastTime_; }
  int32_t FirstFrameNumber() const { return firstNumber_; }
  int32_t LastFrameNumber() const { return lastNumber_; }

 protected:
  void WriteFrameExtension(TStream& out) override;
  void ReadFrameExtension() override;
  void WriteCameraList() override;
  void ReadCameraList() override;
  void Repair(TProgressCallback& progress) override;

 private:
  void Reload();
  void LearnEnds();
  void WriteNextLink(int64_t frameOffset, int64_t next);
  // Repair: whether a whole frame reads at the offset; where the next whole frame
  // after a damaged one starts (-1 when none follows).
  bool ReadWholeFrame(int64_t offset);
  int64_t FindFrameAfter(int64_t damaged, int64_t size);

  int64_t pendingPrev_ = -1;
  int64_t pendingNext_ = -1;
  int32_t pendingNumber_ = 0;
  int64_t firstTime_ = 0;
  int64_t lastTime_ = 0;
  int32_t firstNumber_ = 0;
  int32_t lastNumber_ = 0;
  bool reachedEnd_ = false;
  int64_t listLoadedAt_ = -1;  // the list offset the camera list was read from (-1: none)
  int64_t endsListAt_ = -1;    // the list and camera whose ends LearnEnds knows
  int endsCamera_ = -1;
};

}  // namespace vistrel

#pragma once
// Log entries: one event of the system's log (a text with a kind, a time and a
// source; for some kinds a camera, a picture, a power-state change or an alarm with
// its pictures). The same objects are shown in the log views, written into event
// files, returned by event-log queries and carried inside protocol payloads, so
// their stream form is a stored and transmitted format: change nothing in it.
//
// Entries are plain objects without locks. An entry belongs to one owner at a time;
// entries that cross threads are handed over or cloned.
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "core/base/DateUtils.h"
#include "core/base/LogKind.h"
#include "core/platform/Stream.h"

namespace vistrel {

// The class of an entry, for callers that must tell the classes apart.
enum class TLogInfoClass {
  BaseLogInfo,
  CameraInfo,
  MotionLogInfo,
  AlarmLogInfo,
  AlarmLogInfoFrameSequence,
};

// Images of the log-kind image list with which the windows draw the entries; an
// entry gives the index of its image (GetIcon), liNone when it has none.
enum TLogIcon : int {
  liNone = -1,
  liMotion = 0,
  liBatteryCritical = 1,
  liBatteryLow = 2,
  liInfo = 3,
  liWarning = 5,  // warnings, exceptions and stop exceptions
  liMainsRestored = 6,
  liMainsLost = 7,
  liPowerOther = 8,
  liConnectionWarning = 9,
  liAlarm = 14,
};

// Power types of a power entry.
enum TPowerType : uint8_t {
  ptBatteryLow = 0,  // value: remaining battery percentage
  ptMainsLost = 1,
  ptMainsRestored = 2,
  ptBatteryCritical = 3,
  ptOther = 4,  // has an image but is never created
};

class TBaseLogInfo {
 public:
  // Create(text, kind); the time is the current local time.
  explicit TBaseLogInfo(const std::string& text = {}, TCameraLogAdvancedInfo kind = claiMessage);
  virtual ~TBaseLogInfo();
  TBaseLogInfo(const TBaseLogInfo&) = delete;
  TBaseLogInfo& operator=(const TBaseLogInfo&) = delete;

  // The full stream form: each class writes its base class's part first.
  void WriteToStream(TStream& s) const;
  void ReadFromStream(TStream& s);
  // The compact form: the base part is 48 zero bytes and a motion entry omits its
  // picture name. Nothing of the system uses it; it is kept for completeness.
  void WriteToStreamEx(TStream& s) const;
  void ReadFromStreamEx(TStream& s);

  virtual std::string GetText() const { return text_; }
  // "dd.mm.yy hh:nn:ss:zzz - [source - ]text".
  virtual std::string GetDisplayText() const;
  virtual TCameraLogAdvancedInfo GetKind() const { return kind_; }
  // Index into the log-kind image list (TLogIcon), liNone for none.
  virtual int GetIcon() const;
  virtual TLogInfoClass GetClassType() const { return TLogInfoClass::BaseLogInfo; }
  virtual std::string GetSource() const { return source_; }
  // The kind's name from the shared texts; empty for kinds without a name.
  virtual std::string GetKindName() const;
  // Copies what the two classes share; each class adds its own fields when the
  // other entry is of its class.
  virtual void Assign(const TBaseLogInfo& other);

  // A new entry of the same kind made by CreateLogInfo, then Assign.
  std::unique_ptr<TBaseLogInfo> Clone() const;
  // About the bytes the entry holds (queues are bounded by it): its texts and
  // pictures and a share for the object itself.
  virtual int64_t GetMemorySize() const;

  TDateTime GetTime() const { return time_; }
  void SetTime(TDateTime time) { time_ = time; }
  void SetText(const std::string& text) { text_ = text; }
  void SetSource(const std::string& source) { source_ = source; }

 protected:
  // Write and read this class's part after the base classes' parts.
  virtual void WriteParts(TStream& s, bool compact) const;
  virtual void ReadParts(TStream& s, bool compact);

 private:
  std::string text_;
  TCameraLogAdvancedInfo kind_;
  TDateTime time_;
  std::string source_;
};

// An entry about a camera (kind 8); the camera name is also the entry's source.
class TCameraInfo : public TBaseLogInfo {
 public:
  TCameraInfo();
  TCameraInfo(const std::string& text, const std::string& cameraName, int32_t value, int32_t cameraUix);

  int GetIcon() const override;
  TLogInfoClass GetClassType() const override { return TLogInfoClass::CameraInfo; }
  void Assign(const TBaseLogInfo& other) override;

  int32_t GetCameraIndex() const { return cameraUix_; }
  const std::string& GetCameraName() const { return cameraName_; }
  int32_t GetValue() const { return value_; }

 protected:
  TCameraInfo(TCameraLogAdvancedInfo kind, const std::string& text, const std::string& cameraName, int32_t value,
              int32_t cameraUix);
  void WriteParts(TStream& s, bool compact) const override;
  void ReadParts(TStream& s, bool compact) override;
  void SetValue(int32_t value) { value_ = value; }

 private:
  int32_t cameraUix_ = 0;
  int32_t value_ = 0;
  std::string cameraName_;
};

// A motion entry (kind 4) with the JPEG picture of the moment, when there is one.
class TMotionLogInfo : public TCameraInfo {
 public:
  TMotionLogInfo();
  // Copies the whole content of picture (none: no picture).
  TMotionLogInfo(const std::string& text, const std::string& cameraName, const std::string& pictureName, int32_t value,
                 int32_t cameraUix, TStream* picture);

  TCameraLogAdvancedInfo GetKind() const override { return claiMotion; }
  TLogInfoClass GetClassType() const override { return TLogInfoClass::MotionLogInfo; }
  void Assign(const TBaseLogInfo& other) override;

  // The picture, or null when the entry has none.
  TMemoryStream* GetPicture() const { return picture_.get(); }
  int64_t GetMemorySize() const override;
  const std::string& GetPictureName() const { return pictureName_; }
  void SetPictureName(const std::string& name) { pictureName_ = name; }
  void ClearPicture() { picture_.reset(); }

  // Where the picture lies in the primary and in the backup folder. Not part of the
  // stream form; the event-log server copies one into the picture name before it
  // appends the entry to that folder's event file.
  const std::string& GetPrimaryPictureRef() const { return primaryRef_; }
  const std::string& GetBackupPictureRef() const { return backupRef_; }
  void SetPrimaryPictureRef(const std::string& ref) { primaryRef_ = ref; }
  void SetBackupPictureRef(const std::string& ref) { backupRef_ = ref; }

 protected:
  void WriteParts(TStream& s, bool compact) const override;
  void ReadParts(TStream& s, bool compact) override;

 private:
  std::unique_ptr<TMemoryStream> picture_;
  std::string pictureName_;
  std::string primaryRef_;
  std::string backupRef_;
};

// A power-state change (kind 7), made by the power watch.
class TPowerMessageLogInfo : public TBaseLogInfo {
 public:
  TPowerMessageLogInfo();
  TPowerMessageLogInfo(const std::string& text, uint8_t powerType, uint8_t value);

  TCameraLogAdvancedInfo GetKind() const override { return claiPowerMessage; }
  int GetIcon() const override;
  void Assign(const TBaseLogInfo& other) override;

  uint8_t GetPowerType() const { return powerType_; }
  int32_t GetValue() const { return value_; }

 protected:
  void WriteParts(TStream& s, bool compact) const override;
  void ReadParts(TStream& s, bool compact) override;

 private:
  uint8_t powerType_ = 0;
  int32_t value_ = 0;
};

// An alarm (kind 12); the alarm code is the uix of the camera the alarm belongs to.
class TAlarmLogInfo : public TBaseLogInfo {
 public:
  TAlarmLogInfo();

  TCameraLogAdvancedInfo GetKind() const override { return claiAlarm; }
  int GetIcon() const override { return liAlarm; }
  TLogInfoClass GetClassType() const override { return TLogInfoClass::AlarmLogInfo; }
  void Assign(const TBaseLogInfo& other) override;

  int32_t GetAlarmCode() const { return alarmCode_; }
  void SetAlarmCode(int32_t code) { alarmCode_ = code; }

 protected:
  explicit TAlarmLogInfo(TCameraLogAdvancedInfo kind);
  void WriteParts(TStream& s, bool compact) const override;
  void ReadParts(TStream& s, bool compact) override;

 private:
  int32_t alarmCode_ = 0;
};

// An alarm with its pictures (kind 13): JPEG frames back to back in one block, with
// the offset of each; frame i runs to the offset of frame i+1 (the last one to the
// end of the block).
class TAlarmLogInfoFrameSequence : public TAlarmLogInfo {
 public:
  TAlarmLogInfoFrameSequence();

  TCameraLogAdvancedInfo GetKind() const override { return claiAlarmFrameSequence; }
  TLogInfoClass GetClassType() const override { return TLogInfoClass::AlarmLogInfoFrameSequence; }
  // "[" + camera name + "]".
  std::string GetSource() const override;
  void Assign(const TBaseLogInfo& other) override;

  // Appends the whole content of the JPEG stream as the next frame.
  void AddFrame(TStream& jpeg);
  void AddFrame(const void* data, int64_t size);
  // Room for frames of this many bytes more, so that adding them moves nothing.
  void ReserveFrames(int64_t bytes);
  void ClearFrames();
  int FrameCount() const { return frameCount_; }
  // Replaces the content of jpeg with frame i (0-based) and rewinds it; false when
  // there is no frame i.
  bool GetFrameImage(int index, TStream& jpeg) const;
  // Creates or replaces the file with frame i; false when there is no frame i.
  bool SaveFrame(int index, const std::string& fileName) const;
  const std::string& GetCameraName() const { return cameraName_; }
  void SetCameraName(const std::string& name) { cameraName_ = name; }

  const TMemoryStream& FrameData() const { return frames_; }
  const std::vector<int32_t>& FrameOffsets() const { return offsets_; }
  int64_t GetMemorySize() const override;

 protected:
  void WriteParts(TStream& s, bool compact) const override;
  void ReadParts(TStream& s, bool compact) override;

 private:
  bool FrameSpan(int index, int64_t& begin, int64_t& end) const;

  int32_t frameCount_ = 0;
  std::vector<int32_t> offsets_;
  TMemoryStream frames_;
  std::string cameraName_;
};

// The entry class of a kind: 4 motion, 7 power, 8 camera, 12 alarm, 13 frame
// sequence; any other kind a base entry of that kind with an empty text.
std::unique_ptr<TBaseLogInfo> CreateLogInfo(int kind);

// A list that owns its entries. On the wire: a 32-bit count, then for each entry
// its kind byte and the entry. The writer goes from the last entry to the first and
// the reader appends in stream order, so a list read back is in reverse order
// (peers rely on this).
class TLogInfoList {
 public:
  int Count() const { return static_cast<int>(items_.size()); }
  // The entry at index, or null outside the range.
  TBaseLogInfo* GetItem(int index) const;
  void Add(std::unique_ptr<TBaseLogInfo> entry);
  // Takes the entry out of the list and hands it to the caller.
  std::unique_ptr<TBaseLogInfo> Extract(int index);
  void Delete(int index);
  void Clear() { items_.clear(); }

  void WriteToStream(TStream& s) const;
  // Clears first. An entry that fails to read is dropped and the error propagates;
  // the entries read before it stay.
  void ReadFromStream(TStream& s);

  std::vector<std::unique_ptr<TBaseLogInfo>>& Items() { return items_; }

 private:
  std::vector<std::unique_ptr<TBaseLogInfo>> items_;
};

// Sorts by time, oldest first or (descending) newest first; entries of the same
// time keep their order.
void SortLogInfoList(TLogInfoList& list, bool descending);

}  // namespace vistrel

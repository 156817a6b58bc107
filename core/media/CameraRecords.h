#pragma once
// The three fixed-size records that carry camera data between the core, the
// windows and remote consoles:
//
//   TCameraFrameInfo    72 bytes, travels with every frame and thumbnail
//   TCameraStatusRec   866 bytes, the state of one camera as a source reports it
//   TCameraSettingsRec 336 bytes, settings sent to a camera by a dialog or a console
//
// They cross into packets, so their byte layout is fixed: little-endian, no
// alignment. Each record is written and read field by field at its offset (the
// offsets are listed in the .cpp); unused bytes are written as zeros and ignored
// when read; a flag byte reads as true when it is not 0.
//
// They live here rather than with the cameras because the protocol payloads
// carry them and must not depend on the capture layer.
#include <array>
#include <cstddef>
#include <cstdint>
#include <string>

#include "core/base/DateUtils.h"
#include "core/media/Picture.h"
#include "core/platform/Stream.h"

namespace vistrel {

// A short string: one length byte, then 255 bytes of Windows-1250 text (the
// bytes past the length are zero). Longer text is cut to its first 255 bytes.
constexpr size_t kShortStringSize = 256;
void WriteShortString(uint8_t* dest, const std::string& utf8);
std::string ReadShortString(const uint8_t* src);

struct TCameraFrameInfo {
  static constexpr size_t kSize = 72;

  TDateTime FrameTime = 0;  // days since 1899-12-30
  int32_t DataSize = 0;     // thumbnails: size of the thumbnail data; 0 in camera frames
  int32_t Width = 0;
  int32_t Height = 0;
  uint8_t Format = 0;  // 1 JPEG frames of IP and protocol cameras, 0 thumbnails and bitmaps
  bool Recording = false;
  bool DetectorOn = false;
  bool HasPtz = false;

  void Clear() { *this = TCameraFrameInfo(); }
  void Write(uint8_t* dest) const;
  static TCameraFrameInfo Read(const uint8_t* src);
  std::array<uint8_t, kSize> ToBytes() const;
  // Exactly kSize bytes, else "Stream I/O error".
  void SaveToStream(TStream& stream) const;
  static TCameraFrameInfo LoadFromStream(TStream& stream);

  bool operator==(const TCameraFrameInfo&) const = default;
};

struct TCameraStatusRec {
  static constexpr size_t kSize = 866;

  bool Valid = false;  // a camera was found; a record of zeros otherwise
  int32_t Uix = 0;
  bool Active = false;  // camera active in its source
  bool Recording = false;
  bool RecordOnMotion = false;
  bool HasDetector = false;
  bool DetectorEnabled = false;
  bool DetectorDetecting = false;  // detector enabled and detecting
  bool SupportsRequest2 = false;
  bool SupportsRequest3 = false;
  bool SupportsRequest4 = false;
  bool SupportsReboot = false;  // request 0
  bool EntryExitDelay = false;
  bool HasPtz = false;
  uint8_t ZoneMask = 0;
  std::string Name;
  bool HasFormats = false;
  bool UseHelper = false;
  int32_t PollInterval = 0;  // ms
  bool Preview = false;
  int32_t Threshold = 0;
  int32_t Tolerance = 0;
  int32_t MinBrightness = 0;
  bool AreaEnabled = false;
  TRect Area;
  int32_t AreaReferenceWidth = 0;
  int32_t AreaReferenceHeight = 0;
  bool SupportsPreview = false;
  bool IsDetecting = false;
  std::string FullId;
  std::string Title;
  uint8_t StatusIcon = 0;  // GetStatus of the camera

  void Clear() { *this = TCameraStatusRec(); }
  void Write(uint8_t* dest) const;
  static TCameraStatusRec Read(const uint8_t* src);
  std::array<uint8_t, kSize> ToBytes() const;
  void SaveToStream(TStream& stream) const;
  static TCameraStatusRec LoadFromStream(TStream& stream);

  bool operator==(const TCameraStatusRec&) const = default;
};

struct TCameraSettingsRec {
  static constexpr size_t kSize = 336;

  bool Found = false;       // a camera with the uix took the record (set by the manager)
  bool ApplyState = false;  // apply Active, Recording and DetectorOn as camera actions
  bool Active = false;
  bool Recording = false;
  bool RecordOnMotion = false;
  bool DetectorOn = false;
  bool ApplyCamera = false;  // apply RecordOnMotion and the fields from EntryExitDelay to Preview
  bool EntryExitDelay = false;
  uint8_t ZoneMask = 0;
  std::string Name;
  bool UseHelper = false;
  int32_t PollInterval = 0;  // ms, applied to the source
  bool Preview = false;
  bool ApplyDetector = false;  // apply Threshold to AreaReferenceHeight
  int32_t Threshold = 0;
  int32_t Tolerance = 0;
  int32_t MinBrightness = 0;
  bool AreaEnabled = false;
  TRect Area;
  int32_t AreaReferenceWidth = 0;
  int32_t AreaReferenceHeight = 0;
  bool PreviewOffered = false;  // written by the options dialog, not applied

  void Clear() { *this = TCameraSettingsRec(); }
  void Write(uint8_t* dest) const;
  static TCameraSettingsRec Read(const uint8_t* src);
  std::array<uint8_t, kSize> ToBytes() const;
  void SaveToStream(TStream& stream) const;
  static TCameraSettingsRec LoadFromStream(TStream& stream);

  bool operator==(const TCameraSettingsRec&) const = default;
};

}  // namespace vistrel

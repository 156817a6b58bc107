/*
 * Converts three camera records to and from fixed-size byte images, little-endian and addressed by
 * explicit byte offsets, so the layout does not depend on struct padding or host byte order. The
 * Write and Read methods hold the layouts. ToBytes goes through BytesOf to Write, SaveToStream
 * adds a WriteBuf call through Save, and LoadFromStream fills a buffer with ReadBuf and hands it
 * to Read. Text is UTF-8 in memory and length-prefixed CP1250 in the image. Nothing is kept
 * between calls, but the Write and Read of a record must agree on offsets, so change them
 * together.
 */
#include "core/media/CameraRecords.h"

#include <algorithm>
#include <cstring>

#include "core/base/StreamEncoding.h"
#include "core/platform/Cp1250.h"

namespace vistrel {

namespace {

void PutU8(uint8_t* p, size_t offset, uint8_t v) { p[offset] = v; }
void PutBool(uint8_t* p, size_t offset, bool v) { p[offset] = v ? 1 : 0; }
// Stores the low byte first, whatever the host order. Going through unsigned makes the shifts well
// defined for negatives: -2 becomes FE FF FF FF.
void PutI32(uint8_t* p, size_t offset, int32_t v) {
  const auto u = static_cast<uint32_t>(v);
  for (int i = 0; i < 4; ++i) p[offset + i] = static_cast<uint8_t>(u >> (8 * i));
}
void PutF64(uint8_t* p, size_t offset, double v) {
  uint64_t u;
  // Copies the bit pattern rather than converting the value, so fractions, infinities and NaNs
  // keep their bits. A cast to an integer would truncate 1.5 to 1.
  std::memcpy(&u, &v, sizeof u);
  for (int i = 0; i < 8; ++i) p[offset + i] = static_cast<uint8_t>(u >> (8 * i));
}
// Takes 16 bytes: four consecutive 32-bit values in the order GetRect expects.
void PutRect(uint8_t* p, size_t offset, const TRect& r) {
  PutI32(p, offset, r.Left);
  PutI32(p, offset + 4, r.Top);
  PutI32(p, offset + 8, r.Right);
  PutI32(p, offset + 12, r.Bottom);
}

uint8_t GetU8(const uint8_t* p, size_t offset) { return p[offset]; }
// Any nonzero byte counts as true. A byte of 2 therefore reads as true and is written back as 1,
// so such an image does not survive a round trip unchanged.
bool GetBool(const uint8_t* p, size_t offset) { return p[offset] != 0; }
int32_t GetI32(const uint8_t* p, size_t offset) {
  uint32_t u = 0;
  // The cast must come before the shift: a plain byte promotes to signed int, and shifting 0x80 or
  // more by 24 would reach the sign bit.
  for (int i = 0; i < 4; ++i) u |= static_cast<uint32_t>(p[offset + i]) << (8 * i);
  return static_cast<int32_t>(u);
}
double GetF64(const uint8_t* p, size_t offset) {
  uint64_t u = 0;
  for (int i = 0; i < 8; ++i) u |= static_cast<uint64_t>(p[offset + i]) << (8 * i);
  double v;
  std::memcpy(&v, &u, sizeof v);
  return v;
}
TRect GetRect(const uint8_t* p, size_t offset) {
  // The values are passed by position, so this relies on TRect taking left, top, right, bottom in
  // that order.
  return TRect{GetI32(p, offset), GetI32(p, offset + 4), GetI32(p, offset + 8), GetI32(p, offset + 12)};
}

// Rec must supply a compile-time kSize and a Write that stays within that many bytes.
template <class Rec>
std::array<uint8_t, Rec::kSize> BytesOf(const Rec& rec) {
  std::array<uint8_t, Rec::kSize> bytes{};
  rec.Write(bytes.data());
  return bytes;
}

// Writes the bare image with no type tag or length in front, so a reader has to know which record
// comes next.
template <class Rec>
void Save(const Rec& rec, TStream& stream) {
  const auto bytes = BytesOf(rec);
  WriteBuf(stream, bytes.data(), static_cast<int64_t>(bytes.size()));
}

// Counterpart of Save: it requests exactly one image of Rec::kSize bytes, then decodes it. Loading
// a different record type than was saved would misplace the fields and the stream position.
template <class Rec>
Rec Load(TStream& stream) {
  std::array<uint8_t, Rec::kSize> bytes{};
  ReadBuf(stream, bytes.data(), static_cast<int64_t>(bytes.size()));
  return Rec::Read(bytes.data());
}

}  // namespace

// Fills a whole field of kShortStringSize bytes: one count byte, the text, then zeros. The caller
// must have that much room at dest.
void WriteShortString(uint8_t* dest, const std::string& utf8) {
  const std::string ansi = Utf8ToCp1250(utf8);
  // The limit applies after conversion, when each character is one byte, so cutting cannot split a
  // character. With a 256-byte field, 300 converted bytes are cut to 255, which is also the
  // largest count one byte can hold.
  const size_t n = std::min<size_t>(ansi.size(), kShortStringSize - 1);
  // Clears the tail too, so a short text leaves no old bytes behind and equal texts give equal
  // fields.
  std::memset(dest, 0, kShortStringSize);
  dest[0] = static_cast<uint8_t>(n);
  std::memcpy(dest + 1, ansi.data(), n);  // NOLINT(bugprone-not-null-terminated-result): counted, not terminated
}

std::string ReadShortString(const uint8_t* src) {
  // The length comes from the count byte alone, so a count of 0 gives an empty view and bytes past
  // the count are ignored. At most 255 text bytes are read after the count, and no terminator is
  // needed.
  return Cp1250ToUtf8(std::string_view(reinterpret_cast<const char*>(src + 1), src[0]));
}

// ---- TCameraFrameInfo -------------------------------------------------------------
//   0 f64 frame time, 8 i32 data size, 12 i32 width, 16 i32 height, 20 u8 format,
//   21 u8 recording, 22 u8 detector on, 23 u8 pan/tilt, 24..71 zero

void TCameraFrameInfo::Write(uint8_t* p) const {
  // Must come before the field writes, as it would erase them afterwards. It also gives the unused
  // tail a defined value. The caller supplies at least kSize writable bytes.
  std::memset(p, 0, kSize);
  PutF64(p, 0, FrameTime);
  PutI32(p, 8, DataSize);
  PutI32(p, 12, Width);
  PutI32(p, 16, Height);
  PutU8(p, 20, Format);
  PutBool(p, 21, Recording);
  PutBool(p, 22, DetectorOn);
  PutBool(p, 23, HasPtz);
}

TCameraFrameInfo TCameraFrameInfo::Read(const uint8_t* p) {
  // Bytes 24 onwards are not examined, so anything stored there is lost when the record is written
  // again.
  TCameraFrameInfo r;
  r.FrameTime = GetF64(p, 0);
  r.DataSize = GetI32(p, 8);
  r.Width = GetI32(p, 12);
  r.Height = GetI32(p, 16);
  r.Format = GetU8(p, 20);
  r.Recording = GetBool(p, 21);
  r.DetectorOn = GetBool(p, 22);
  r.HasPtz = GetBool(p, 23);
  return r;
}

// The size is part of the return type, so callers get a self-contained copy with no buffer to
// manage.
std::array<uint8_t, TCameraFrameInfo::kSize> TCameraFrameInfo::ToBytes() const { return BytesOf(*this); }
void TCameraFrameInfo::SaveToStream(TStream& stream) const { Save(*this, stream); }
TCameraFrameInfo TCameraFrameInfo::LoadFromStream(TStream& stream) { return Load<TCameraFrameInfo>(stream); }

// ---- TCameraStatusRec ---------------------------------------------------------------
//   0 valid, 1 i32 uix, 5 active, 6 recording, 7 record on motion, 8 has detector,
//   9 detector enabled, 10 enabled and detecting, 11..13 requests 2..4, 14 request 0,
//   15 entry/exit delay, 16 pan/tilt, 17 zone mask, 18..21 zero, 22 name,
//   278 has formats, 279 use helper, 280 i32 poll interval, 284 preview,
//   285 i32 threshold, 289 i32 tolerance, 293 i32 minimum brightness, 297 area enabled,
//   298 4 x i32 area, 314 i32 reference width, 318 i32 reference height,
//   322 supports preview, 323 detecting, 324 full identity, 580 title,
//   836 status icon, 837..865 zero

void TCameraStatusRec::Write(uint8_t* p) const {
  std::memset(p, 0, kSize);
  PutBool(p, 0, Valid);
  // Fields are packed without alignment, so this integer starts at odd offset 1. PutI32 stores
  // single bytes, which makes that legal; a direct int32_t store through a cast pointer would not
  // be.
  PutI32(p, 1, Uix);
  PutBool(p, 5, Active);
  PutBool(p, 6, Recording);
  PutBool(p, 7, RecordOnMotion);
  PutBool(p, 8, HasDetector);
  PutBool(p, 9, DetectorEnabled);
  PutBool(p, 10, DetectorDetecting);
  PutBool(p, 11, SupportsRequest2);
  PutBool(p, 12, SupportsRequest3);
  PutBool(p, 13, SupportsRequest4);
  PutBool(p, 14, SupportsReboot);
  PutBool(p, 15, EntryExitDelay);
  PutBool(p, 16, HasPtz);
  // Stored as a raw byte so all eight mask bits survive; PutBool would reduce any nonzero mask to
  // 1.
  PutU8(p, 17, ZoneMask);
  // The field runs from 22 to 277, which is 256 bytes, and the next flag sits right behind it. A
  // larger kShortStringSize would overlap the following fields.
  WriteShortString(p + 22, Name);
  PutBool(p, 278, HasFormats);
  PutBool(p, 279, UseHelper);
  PutI32(p, 280, PollInterval);
  PutBool(p, 284, Preview);
  PutI32(p, 285, Threshold);
  PutI32(p, 289, Tolerance);
  PutI32(p, 293, MinBrightness);
  PutBool(p, 297, AreaEnabled);
  PutRect(p, 298, Area);
  PutI32(p, 314, AreaReferenceWidth);
  PutI32(p, 318, AreaReferenceHeight);
  PutBool(p, 322, SupportsPreview);
  PutBool(p, 323, IsDetecting);
  // Two strings sit back to back: 324 + 256 = 580 for the title, and 580 + 256 = 836 for the icon
  // byte.
  WriteShortString(p + 324, FullId);
  WriteShortString(p + 580, Title);
  PutU8(p, 836, StatusIcon);
}

TCameraStatusRec TCameraStatusRec::Read(const uint8_t* p) {
  // Values are taken as stored, with no range checks on numbers such as the poll interval or the
  // area, so callers must validate them if they need limits.
  TCameraStatusRec r;
  r.Valid = GetBool(p, 0);
  r.Uix = GetI32(p, 1);
  r.Active = GetBool(p, 5);
  r.Recording = GetBool(p, 6);
  r.RecordOnMotion = GetBool(p, 7);
  r.HasDetector = GetBool(p, 8);
  r.DetectorEnabled = GetBool(p, 9);
  r.DetectorDetecting = GetBool(p, 10);
  r.SupportsRequest2 = GetBool(p, 11);
  r.SupportsRequest3 = GetBool(p, 12);
  r.SupportsRequest4 = GetBool(p, 13);
  r.SupportsReboot = GetBool(p, 14);
  r.EntryExitDelay = GetBool(p, 15);
  r.HasPtz = GetBool(p, 16);
  r.ZoneMask = GetU8(p, 17);
  r.Name = ReadShortString(p + 22);
  r.HasFormats = GetBool(p, 278);
  r.UseHelper = GetBool(p, 279);
  r.PollInterval = GetI32(p, 280);
  r.Preview = GetBool(p, 284);
  r.Threshold = GetI32(p, 285);
  r.Tolerance = GetI32(p, 289);
  r.MinBrightness = GetI32(p, 293);
  r.AreaEnabled = GetBool(p, 297);
  r.Area = GetRect(p, 298);
  r.AreaReferenceWidth = GetI32(p, 314);
  r.AreaReferenceHeight = GetI32(p, 318);
  r.SupportsPreview = GetBool(p, 322);
  r.IsDetecting = GetBool(p, 323);
  r.FullId = ReadShortString(p + 324);
  r.Title = ReadShortString(p + 580);
  r.StatusIcon = GetU8(p, 836);
  return r;
}

std::array<uint8_t, TCameraStatusRec::kSize> TCameraStatusRec::ToBytes() const { return BytesOf(*this); }
void TCameraStatusRec::SaveToStream(TStream& stream) const { Save(*this, stream); }
TCameraStatusRec TCameraStatusRec::LoadFromStream(TStream& stream) { return Load<TCameraStatusRec>(stream); }

// ---- TCameraSettingsRec -------------------------------------------------------------
//   0 found, 1 apply state, 2 active, 3 recording, 4 record on motion, 5 detector on,
//   6..11 unused, 12 apply camera part, 13 entry/exit delay, 14 zone mask, 15 name,
//   271 use helper, 272 i32 poll interval, 276 preview, 277 apply detector part,
//   278..279 unused, 280 i32 threshold, 284 i32 tolerance, 288 i32 minimum brightness,
//   292 area enabled, 293..295 unused, 296 4 x i32 area, 312 i32 reference width,
//   316 i32 reference height, 320 preview offered, 321..335 unused

void TCameraSettingsRec::Write(uint8_t* p) const {
  // Clears the unused gaps, such as 6..11 and 278..279, which no later line writes.
  std::memset(p, 0, kSize);
  PutBool(p, 0, Found);
  PutBool(p, 1, ApplyState);
  PutBool(p, 2, Active);
  PutBool(p, 3, Recording);
  PutBool(p, 4, RecordOnMotion);
  PutBool(p, 5, DetectorOn);
  PutBool(p, 12, ApplyCamera);
  PutBool(p, 13, EntryExitDelay);
  PutU8(p, 14, ZoneMask);
  // The offsets differ from those of TCameraStatusRec even for fields with the same name: the name
  // is at 15 here and 22 there, the threshold at 280 rather than 285. The two images are not
  // interchangeable.
  WriteShortString(p + 15, Name);
  PutBool(p, 271, UseHelper);
  PutI32(p, 272, PollInterval);
  PutBool(p, 276, Preview);
  PutBool(p, 277, ApplyDetector);
  PutI32(p, 280, Threshold);
  PutI32(p, 284, Tolerance);
  PutI32(p, 288, MinBrightness);
  PutBool(p, 292, AreaEnabled);
  // Covers 296..311, four values of 4 bytes, so the reference width follows directly at 312.
  PutRect(p, 296, Area);
  PutI32(p, 312, AreaReferenceWidth);
  PutI32(p, 316, AreaReferenceHeight);
  PutBool(p, 320, PreviewOffered);
}

TCameraSettingsRec TCameraSettingsRec::Read(const uint8_t* p) {
  // Gap bytes are skipped, and the Apply flags are only decoded here; no field is left out because
  // its flag is false.
  TCameraSettingsRec r;
  r.Found = GetBool(p, 0);
  r.ApplyState = GetBool(p, 1);
  r.Active = GetBool(p, 2);
  r.Recording = GetBool(p, 3);
  r.RecordOnMotion = GetBool(p, 4);
  r.DetectorOn = GetBool(p, 5);
  r.ApplyCamera = GetBool(p, 12);
  r.EntryExitDelay = GetBool(p, 13);
  r.ZoneMask = GetU8(p, 14);
  r.Name = ReadShortString(p + 15);
  r.UseHelper = GetBool(p, 271);
  r.PollInterval = GetI32(p, 272);
  r.Preview = GetBool(p, 276);
  r.ApplyDetector = GetBool(p, 277);
  r.Threshold = GetI32(p, 280);
  r.Tolerance = GetI32(p, 284);
  r.MinBrightness = GetI32(p, 288);
  r.AreaEnabled = GetBool(p, 292);
  r.Area = GetRect(p, 296);
  r.AreaReferenceWidth = GetI32(p, 312);
  r.AreaReferenceHeight = GetI32(p, 316);
  r.PreviewOffered = GetBool(p, 320);
  return r;
}

std::array<uint8_t, TCameraSettingsRec::kSize> TCameraSettingsRec::ToBytes() const { return BytesOf(*this); }
void TCameraSettingsRec::SaveToStream(TStream& stream) const { Save(*this, stream); }
TCameraSettingsRec TCameraSettingsRec::LoadFromStream(TStream& stream) { return Load<TCameraSettingsRec>(stream); }

}  // namespace vistrel

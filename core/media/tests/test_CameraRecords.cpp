// The camera records against bytes laid out by hand, field after field.
#include "core/media/CameraRecords.h"

#include <gtest/gtest.h>

#include <string>

#include "testsupport/TestSupport.h"

using namespace vistrel;
using vistrel::testing::Bytes;

namespace {

// One length byte and 255 bytes of text, zero filled (text already Windows-1250).
Bytes& Short(Bytes& b, const std::string& ansi) {
  // The field takes 256 bytes whatever the text. The text must not be longer than 255 bytes, or
  // the unsigned count of fill bytes wraps around.
  b.u8(static_cast<uint8_t>(ansi.size())).raw(ansi).zeros(255 - ansi.size());
  return b;
}

// The record's bytes as a string, so that they compare directly with the data of the hand-made
// layout.
template <class Rec>
std::string Written(const Rec& rec) {
  const auto bytes = rec.ToBytes();
  return std::string(reinterpret_cast<const char*>(bytes.data()), bytes.size());
}

// Also checks the sizes on the way: the layout must have kSize bytes, and loading must use up
// exactly that many, so a field read too wide or left out shows even when the values happen to
// agree.
template <class Rec>
Rec ReadBack(const Bytes& b) {
  EXPECT_EQ(b.size(), Rec::kSize);
  TReadOnlyMemoryStream s(b.data().data(), static_cast<int64_t>(b.size()));
  Rec rec = Rec::LoadFromStream(s);
  EXPECT_EQ(s.GetPosition(), static_cast<int64_t>(Rec::kSize));
  return rec;
}

}  // namespace

// The parts add up to 72 bytes: 8 for the time, three integers of 4, four single bytes and 48
// reserved.
TEST(CameraRecords, FrameInfoLayout) {
  TCameraFrameInfo info;
  info.FrameTime = 45000.5;
  // Four different bytes, so a wrong byte order cannot pass unnoticed.
  info.DataSize = 0x01020304;
  info.Width = 640;
  // A negative height must keep its sign through the record.
  info.Height = -480;
  info.Format = 1;
  info.Recording = true;
  info.DetectorOn = false;
  info.HasPtz = true;

  Bytes b;
  b.f64(45000.5).i32(0x01020304).i32(640).i32(-480).u8(1).u8(1).u8(0).u8(1).zeros(48);
  ASSERT_EQ(b.size(), 72u);
  EXPECT_EQ(Written(info), b.data());
  EXPECT_EQ(ReadBack<TCameraFrameInfo>(b), info);

  // Writing to a stream must give the same bytes as ToBytes.
  TMemoryStream out;
  info.SaveToStream(out);
  EXPECT_EQ(std::string(out.Bytes().begin(), out.Bytes().end()), b.data());
}

// Only the flags are normalised. Format is a number in a single byte, so its 7 must come back as 7
// while the flag bytes 0xFF and 2 become true.
TEST(CameraRecords, FlagBytesReadAnyNonZeroAsTrueAndReservedBytesAreIgnored) {
  Bytes b;
  b.f64(0).i32(0).i32(0).i32(0).u8(7).u8(0xFF).u8(2).u8(0).raw(std::string(48, '\x5A'));
  const TCameraFrameInfo info = ReadBack<TCameraFrameInfo>(b);
  EXPECT_EQ(info.Format, 7);
  EXPECT_TRUE(info.Recording);
  EXPECT_TRUE(info.DetectorOn);
  EXPECT_FALSE(info.HasPtz);
  // Written again, the flags are 1 and the reserved bytes zero.
  Bytes again;
  again.f64(0).i32(0).i32(0).i32(0).u8(7).u8(1).u8(1).u8(0).zeros(48);
  EXPECT_EQ(Written(info), again.data());
}

// Each input is one byte shorter than its record: 71 of 72, 865 of 866 and 335 of 336. Zeros would
// be acceptable values, so it is the length alone that makes the reading fail.
TEST(CameraRecords, ShortReadsRaiseStreamIoError) {
  const std::string bytes(71, '\0');
  TReadOnlyMemoryStream s(bytes.data(), static_cast<int64_t>(bytes.size()));
  EXPECT_EQ(vistrel::testing::ErrorMessageOf([&] { TCameraFrameInfo::LoadFromStream(s); }), "Stream I/O error");
  const std::string status(865, '\0');
  TReadOnlyMemoryStream s2(status.data(), static_cast<int64_t>(status.size()));
  EXPECT_EQ(vistrel::testing::ErrorMessageOf([&] { TCameraStatusRec::LoadFromStream(s2); }), "Stream I/O error");
  const std::string settings(335, '\0');
  TReadOnlyMemoryStream s3(settings.data(), static_cast<int64_t>(settings.size()));
  EXPECT_EQ(vistrel::testing::ErrorMessageOf([&] { TCameraSettingsRec::LoadFromStream(s3); }), "Stream I/O error");
}

// The numbers beside the expected bytes are offsets in the record. A name field takes 256 bytes,
// which is why the one at 22 is followed by 278 and the one at 324 by 580. Neighbouring flags
// differ in places, so that exchanged fields are noticed.
TEST(CameraRecords, StatusRecLayout) {
  TCameraStatusRec r;
  r.Valid = true;
  r.Uix = 0x60000001;
  r.Active = true;
  r.Recording = false;
  r.RecordOnMotion = true;
  r.HasDetector = true;
  r.DetectorEnabled = true;
  r.DetectorDetecting = false;
  r.SupportsRequest2 = true;
  r.SupportsRequest3 = false;
  r.SupportsRequest4 = true;
  r.SupportsReboot = true;
  r.EntryExitDelay = false;
  r.HasPtz = true;
  r.ZoneMask = 0x0A;
  // The program's text is UTF-8 and the record's is Windows-1250: "á" is two bytes here and the
  // single byte E1 in the layout, so the length byte is 8.
  r.Name = "Vrátnice";
  r.HasFormats = true;
  r.UseHelper = false;
  r.PollInterval = 250;
  r.Preview = true;
  r.Threshold = 8;
  r.Tolerance = 20;
  r.MinBrightness = 255;
  r.AreaEnabled = true;
  r.Area = TRect{10, 20, 300, 200};
  r.AreaReferenceWidth = 320;
  r.AreaReferenceHeight = 240;
  r.SupportsPreview = false;
  r.IsDetecting = true;
  r.FullId = "inst/Vrátnice/1610612737";
  r.Title = "Title";
  r.StatusIcon = 2;

  Bytes b;
  b.u8(1).i32(0x60000001);                                // 0, 1
  b.u8(1).u8(0).u8(1).u8(1).u8(1).u8(0);                  // 5..10
  b.u8(1).u8(0).u8(1).u8(1);                              // 11..14
  b.u8(0).u8(1).u8(0x0A).zeros(4);                        // 15..21
  Short(b, "Vr\xE1tnice");                                // 22
  b.u8(1).u8(0).i32(250).u8(1);                           // 278, 279, 280, 284
  b.i32(8).i32(20).i32(255).u8(1);                        // 285, 289, 293, 297
  b.i32(10).i32(20).i32(300).i32(200).i32(320).i32(240);  // 298, 314, 318
  b.u8(0).u8(1);                                          // 322, 323
  Short(b, "inst/Vr\xE1tnice/1610612737");                // 324
  Short(b, "Title");                                      // 580
  // The icon is one byte at 836, and 29 zero bytes fill the record up to 866.
  b.u8(2).zeros(29);                                      // 836, 837
  ASSERT_EQ(b.size(), 866u);
  EXPECT_EQ(Written(r), b.data());
  EXPECT_EQ(ReadBack<TCameraStatusRec>(b), r);

  // A camera that is not found gives a record of zeros.
  EXPECT_EQ(Written(TCameraStatusRec()), std::string(866, '\0'));
}

// Unlike the status record, this one has gaps between its fields, at 6, 278 and 293, and a tail
// from 321. They must be written as zeros, and the fields after them depend on their exact widths.
TEST(CameraRecords, SettingsRecLayout) {
  TCameraSettingsRec r;
  r.Found = true;
  r.ApplyState = true;
  r.Active = false;
  r.Recording = true;
  r.RecordOnMotion = false;
  r.DetectorOn = true;
  r.ApplyCamera = true;
  r.EntryExitDelay = true;
  r.ZoneMask = 5;
  r.Name = "Garáž";
  r.UseHelper = true;
  // The -1 here and in the area's left edge show that these fields are signed.
  r.PollInterval = -1;
  r.Preview = false;
  r.ApplyDetector = true;
  r.Threshold = 50;
  r.Tolerance = 100;
  r.MinBrightness = 0;
  r.AreaEnabled = true;
  r.Area = TRect{-1, 2, 3, 4};
  r.AreaReferenceWidth = 640;
  r.AreaReferenceHeight = 480;
  r.PreviewOffered = true;

  Bytes b;
  b.u8(1).u8(1).u8(0).u8(1).u8(0).u8(1).zeros(6);    // 0..11
  b.u8(1).u8(1).u8(5);                               // 12, 13, 14
  Short(b, "Gar\xE1\x9E");                           // 15
  b.u8(1).i32(-1).u8(0).u8(1).zeros(2);              // 271, 272, 276, 277, 278
  b.i32(50).i32(100).i32(0).u8(1).zeros(3);          // 280, 284, 288, 292, 293
  b.i32(-1).i32(2).i32(3).i32(4).i32(640).i32(480);  // 296, 312, 316
  b.u8(1).zeros(15);                                 // 320, 321
  ASSERT_EQ(b.size(), 336u);
  EXPECT_EQ(Written(r), b.data());
  EXPECT_EQ(ReadBack<TCameraSettingsRec>(b), r);
}

TEST(CameraRecords, ShortStringsAreCutAt255BytesAndReadToTheirLength) {
  // 300 times "ř": 600 bytes of UTF-8, 300 of Windows-1250, cut to 255.
  std::string longName;
  for (int i = 0; i < 300; ++i) longName += "ř";
  TCameraSettingsRec r;
  r.Name = longName;
  const auto bytes = r.ToBytes();
  // The name field starts at 15 with its length byte, so the text runs from 16 through 270. F8 is
  // "ř" in Windows-1250, and the last byte must still be text, not a closing zero.
  EXPECT_EQ(bytes[15], 255);
  EXPECT_EQ(bytes[16], 0xF8);
  EXPECT_EQ(bytes[15 + 255], 0xF8);
  std::string expected;
  // The cut counts Windows-1250 bytes, so 255 whole letters come back, which are 510 bytes of
  // UTF-8.
  for (int i = 0; i < 255; ++i) expected += "ř";
  EXPECT_EQ(TCameraSettingsRec::Read(bytes.data()).Name, expected);

  // Bytes past the length are not part of the text.
  uint8_t shortString[256] = {2, 'a', 'b', 'c', 'd'};
  EXPECT_EQ(ReadShortString(shortString), "ab");
}

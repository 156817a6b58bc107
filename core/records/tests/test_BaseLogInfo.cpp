/*
 * Holds the stored layout of log entries and entry lists to bytes written out by hand. A typical
 * test fills an entry, compares its stream form with those bytes, then reads the same bytes back
 * into a fresh object, so writer and reader cannot drift together unnoticed. Times are set
 * explicitly wherever bytes are compared, because a new entry takes the current time. Further
 * tests cover damaged input, the class made for each kind, copying, sorting and the display texts,
 * some of which need the shared text table to be loaded first.
 */
#include "core/records/BaseLogInfo.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "core/base/DateUtils.h"
#include "core/base/VtsLangResource.h"
#include "core/platform/Errors.h"
#include "core/records/tests/EnglishTexts.h"
#include "testsupport/TestSupport.h"

namespace vistrel {
namespace {

using testing::Bytes;
using testing::EnglishTexts;
using testing::ErrorMessageOf;

constexpr double kTime = 46000.25;  // 2025-12-09 06:00

// The full form, base part included, as a string that compares directly with Bytes::data().
std::string Written(const TBaseLogInfo& e) {
  TMemoryStream s;
  e.WriteToStream(s);
  return {s.Bytes().begin(), s.Bytes().end()};
}

// The compact form. It carries neither text, time, source nor kind, so a test that reads it back
// has to know the class beforehand.
std::string WrittenEx(const TBaseLogInfo& e) {
  TMemoryStream s;
  e.WriteToStreamEx(s);
  return {s.Bytes().begin(), s.Bytes().end()};
}

// Reads the entry of the kind from the bytes and checks that they were consumed.
std::unique_ptr<TBaseLogInfo> ReadBack(int kind, const Bytes& b) {
  TMemoryStream s(b.vec());
  auto e = CreateLogInfo(kind);
  e->ReadFromStream(s);
  // Entries follow each other in a list without a length of their own, so a reader that stops
  // early or late would spoil the next entry. Checking the fields alone would not show that.
  EXPECT_EQ(s.GetPosition(), static_cast<int64_t>(b.size()));
  return e;
}

// The base part as the stream form lays it out.
Bytes Base(const std::string& text, int32_t kind, double time, const std::string& source) {
  // Texts are a 32-bit length and then their bytes; the part ends with 16 zero bytes.
  return Bytes().str(text).i32(kind).f64(time).str(source).zeros(16);
}

TEST(LogInfo, EmptyEntryIs36Bytes) {
  TBaseLogInfo e("", claiWarning);
  e.SetTime(kTime);
  // Spelled out without Base, so that the helper's layout has a check of its own: 4 bytes of text
  // length, 4 of kind, 8 of time, 4 of source length and 16 zeros make 36.
  const auto expected = Bytes().i32(0).i32(1).f64(kTime).i32(0).zeros(16);
  ASSERT_EQ(expected.size(), 36u);
  EXPECT_EQ(Written(e), expected.data());
}

TEST(LogInfo, BaseEntryTextsAreWindows1250) {
  TBaseLogInfo e("Kamera \xC5\x99\xC3\xADk\xC3\xA1", claiInfo);  // "Kamera říká"
  e.SetTime(kTime);
  e.SetSource("SYS");
  // Texts are UTF-8 in memory and one byte per character in the stream. This one shrinks from 14
  // bytes to 11, and the stored length has to be the 11, counted after the conversion.
  const auto bytes = Base("Kamera \xF8\xEDk\xE1", 9, kTime, "SYS");
  EXPECT_EQ(Written(e), bytes.data());
  auto back = ReadBack(9, bytes);
  EXPECT_EQ(back->GetText(), "Kamera \xC5\x99\xC3\xADk\xC3\xA1");
  EXPECT_EQ(back->GetSource(), "SYS");
  EXPECT_EQ(back->GetKind(), claiInfo);
  EXPECT_DOUBLE_EQ(back->GetTime(), kTime);
}

// The object is made as kind 0, so what GetKind returns comes from the stored number. 13 is the
// highest kind kept; 14, 20 and -1 fall back to message instead of failing the read.
TEST(LogInfo, KindsOutsideTheRangeReadAsMessage) {
  const struct {
    int32_t stored;
    TCameraLogAdvancedInfo read;
  } cases[] = {{20, claiMessage}, {14, claiMessage}, {-1, claiMessage}, {13, claiAlarmFrameSequence}, {6, claiDebug}};
  for (const auto& c : cases) {
    auto back = ReadBack(0, Base("x", c.stored, kTime, ""));
    EXPECT_EQ(back->GetKind(), c.read) << c.stored;
  }
}

TEST(LogInfo, CameraEntryRoundTrips) {
  TCameraInfo e("connected", "Gate", 7, 0x60000001);
  e.SetTime(kTime);
  // The stream has the camera index before the value, the reverse of the constructor's order. The
  // name is stored twice, as the source in the base part and again in the camera part, and both
  // are checked after reading.
  const auto bytes = Base("connected", 8, kTime, "Gate").i32(0x60000001).i32(7).str("Gate").zeros(8);
  EXPECT_EQ(Written(e), bytes.data());
  auto back = ReadBack(8, bytes);
  auto* cam = dynamic_cast<TCameraInfo*>(back.get());
  ASSERT_NE(cam, nullptr);
  EXPECT_EQ(cam->GetCameraIndex(), 0x60000001);
  EXPECT_EQ(cam->GetValue(), 7);
  EXPECT_EQ(cam->GetCameraName(), "Gate");
  EXPECT_EQ(cam->GetSource(), "Gate");
  EXPECT_EQ(cam->GetText(), "connected");
}

TEST(LogInfo, MotionEntryRoundTripsWithAndWithoutPicture) {
  TMemoryStream jpeg(std::vector<uint8_t>{0xFF, 0xD8, 0x01, 0xFF, 0xD9});
  TMotionLogInfo withPicture("motion", "Yard", "VTS1.jpg", 42, 5, &jpeg);
  withPicture.SetTime(kTime);
  // After the camera part (index 5, value 42, name, 8 zeros) come the picture's size, its 5 bytes,
  // the picture's name and 12 zeros. The first 5 is the camera index and the second the picture
  // size; they are equal by chance.
  const auto bytes = Base("motion", 4, kTime, "Yard")
                         .i32(5)
                         .i32(42)
                         .str("Yard")
                         .zeros(8)
                         .i32(5)
                         .raw({0xFF, 0xD8, 0x01, 0xFF, 0xD9})
                         .str("VTS1.jpg")
                         .zeros(12);
  EXPECT_EQ(Written(withPicture), bytes.data());
  auto back = ReadBack(4, bytes);
  auto* m = dynamic_cast<TMotionLogInfo*>(back.get());
  ASSERT_NE(m, nullptr);
  ASSERT_NE(m->GetPicture(), nullptr);
  EXPECT_EQ(m->GetPicture()->Bytes(), jpeg.Bytes());
  EXPECT_EQ(m->GetPictureName(), "VTS1.jpg");
  EXPECT_EQ(m->GetCameraName(), "Yard");
  EXPECT_EQ(m->GetKind(), claiMotion);

  TMotionLogInfo noPicture("motion", "Yard", "", 0, 5, nullptr);
  noPicture.SetTime(kTime);
  // Without a picture the size is 0 and the picture name follows at once. Reading gives a null
  // picture, not an empty stream, so callers have to test the pointer.
  const auto bare = Base("motion", 4, kTime, "Yard").i32(5).i32(0).str("Yard").zeros(8).i32(0).i32(0).zeros(12);
  EXPECT_EQ(Written(noPicture), bare.data());
  auto bareBack = ReadBack(4, bare);
  EXPECT_EQ(dynamic_cast<TMotionLogInfo&>(*bareBack).GetPicture(), nullptr);

  // A negative size also drops the picture.
  auto negative = ReadBack(4, Base("m", 4, kTime, "").i32(0).i32(0).i32(0).zeros(8).i32(-3).i32(0).zeros(12));
  // ReadBack has also checked that the size -3 consumed no picture bytes: the field behind it was
  // read as the empty picture name and the entry ended where it should.
  EXPECT_EQ(dynamic_cast<TMotionLogInfo&>(*negative).GetPicture(), nullptr);
}

TEST(LogInfo, PowerEntryRoundTrips) {
  TPowerMessageLogInfo e("battery low", ptBatteryLow, 15);
  e.SetTime(kTime);
  // The power type comes first, stored as 0 for ptBatteryLow, then the value 15.
  const auto bytes = Base("battery low", 7, kTime, "").i32(0).i32(15).zeros(12);
  EXPECT_EQ(Written(e), bytes.data());
  auto back = ReadBack(7, bytes);
  auto& p = dynamic_cast<TPowerMessageLogInfo&>(*back);
  EXPECT_EQ(p.GetPowerType(), ptBatteryLow);
  EXPECT_EQ(p.GetValue(), 15);
  EXPECT_EQ(p.GetText(), "battery low");
}

TEST(LogInfo, AlarmEntryRoundTrips) {
  TAlarmLogInfo e;
  e.SetTime(kTime);
  e.SetAlarmCode(0x1234);
  // The text "Alarm" is not set here; the constructor supplies it, and it is stored like any other
  // text.
  const auto bytes = Base("Alarm", 12, kTime, "").i32(0x1234).zeros(16);
  EXPECT_EQ(Written(e), bytes.data());
  auto back = ReadBack(12, bytes);
  EXPECT_EQ(dynamic_cast<TAlarmLogInfo&>(*back).GetAlarmCode(), 0x1234);
}

TEST(LogInfo, FrameSequenceRoundTrips) {
  TAlarmLogInfoFrameSequence e;
  e.SetTime(kTime);
  e.SetAlarmCode(9);
  e.SetCameraName("Door");
  TMemoryStream a(std::vector<uint8_t>{1, 2, 3});
  e.AddFrame(a);
  e.AddFrame("\x04\x05", 2);
  // The alarm part is followed by the frame count 2, one start offset per frame (0 and 3), the
  // total size 5 and the joined data. A frame ends where the next one starts, the last one at the
  // total size, so frame 1 is bytes 3 and 4 of the data. The camera name and 16 zeros close the
  // entry.
  const auto bytes = Base("Alarm", 13, kTime, "")
                         .i32(9)
                         .zeros(16)
                         .i32(2)
                         .i32(0)
                         .i32(3)
                         .i32(5)
                         .raw({1, 2, 3, 4, 5})
                         .str("Door")
                         .zeros(16);
  EXPECT_EQ(Written(e), bytes.data());
  auto back = ReadBack(13, bytes);
  auto& f = dynamic_cast<TAlarmLogInfoFrameSequence&>(*back);
  EXPECT_EQ(f.FrameCount(), 2);
  EXPECT_EQ(f.GetAlarmCode(), 9);
  EXPECT_EQ(f.GetCameraName(), "Door");
  // The stored source is empty; the getter builds this one from the camera name in brackets.
  EXPECT_EQ(f.GetSource(), "[Door]");
  TMemoryStream frame;
  ASSERT_TRUE(f.GetFrameImage(1, frame));
  EXPECT_EQ(frame.Bytes(), (std::vector<uint8_t>{4, 5}));
  // The same stream is used again on purpose: it still holds the two bytes of frame 1, and the
  // result must be frame 0 alone, not both joined.
  ASSERT_TRUE(f.GetFrameImage(0, frame));
  EXPECT_EQ(frame.Bytes(), (std::vector<uint8_t>{1, 2, 3}));
  EXPECT_FALSE(f.GetFrameImage(2, frame));
  EXPECT_FALSE(f.GetFrameImage(-1, frame));

  // Without frames: the count 0, no offsets and no data size, then the camera name.
  TAlarmLogInfoFrameSequence empty;
  empty.SetTime(kTime);
  empty.SetCameraName("Door");
  const auto bare = Base("Alarm", 13, kTime, "").i32(0).zeros(16).i32(0).str("Door").zeros(16);
  EXPECT_EQ(Written(empty), bare.data());
  EXPECT_EQ(dynamic_cast<TAlarmLogInfoFrameSequence&>(*ReadBack(13, bare)).FrameCount(), 0);
}

TEST(LogInfo, SaveFrameWritesOneFrame) {
  testing::TempDir dir;
  TAlarmLogInfoFrameSequence e;
  e.AddFrame("abc", 3);
  e.AddFrame("defg", 4);
  // The old content has 26 bytes and the frame 4, so a save that overwrote the file without
  // truncating it would leave a tail behind the picture.
  testing::WriteFileBytes(dir.File("f.jpg"), "old content that is longer");
  EXPECT_TRUE(e.SaveFrame(1, dir.File("f.jpg")));
  EXPECT_EQ(testing::ReadFileBytes(dir.File("f.jpg")), "defg");
  EXPECT_FALSE(e.SaveFrame(2, dir.File("g.jpg")));
  e.ClearFrames();
  EXPECT_EQ(e.FrameCount(), 0);
  // After ClearFrames even index 0 is out of range; SaveFrame answers false, as it does for index
  // 2 above, and does not throw.
  EXPECT_FALSE(e.SaveFrame(0, dir.File("g.jpg")));
}

TEST(LogInfo, CompactFormHasNoBasePartAndNoPictureName) {
  TMemoryStream jpeg(std::vector<uint8_t>{9, 8});
  TMotionLogInfo e("motion", "Yard", "p.jpg", 3, 5, &jpeg);
  // The base part gives way to 48 zeros and the picture bytes are followed directly by the closing
  // 12 zeros. "motion", the time and "p.jpg" leave no trace, so they cannot be restored from this
  // form.
  const auto bytes = Bytes().zeros(48).i32(5).i32(3).str("Yard").zeros(8).i32(2).raw({9, 8}).zeros(12);
  EXPECT_EQ(WrittenEx(e), bytes.data());
  TMemoryStream s(bytes.vec());
  TMotionLogInfo back;
  back.ReadFromStreamEx(s);
  EXPECT_EQ(s.GetPosition(), static_cast<int64_t>(bytes.size()));
  EXPECT_EQ(back.GetCameraName(), "Yard");
  ASSERT_NE(back.GetPicture(), nullptr);
  EXPECT_EQ(back.GetPicture()->Bytes(), jpeg.Bytes());
}

TEST(LogInfo, CompactFormOfEveryClassIsTheOwnPartsBehind48Zeros) {
  TBaseLogInfo base("text", claiWarning);
  TCameraInfo camera("c", "Gate", 7, 3);
  TPowerMessageLogInfo power("p", ptMainsLost, 0);
  TAlarmLogInfo alarm;
  alarm.SetAlarmCode(5);
  TAlarmLogInfoFrameSequence frames;
  frames.SetAlarmCode(6);
  frames.SetCameraName("Door");
  frames.AddFrame("ab", 2);
  // One row per class. The base row is 48 zeros and nothing more, although its entry has a text
  // and a kind; the other rows add the same own parts as the full form.
  const struct {
    const TBaseLogInfo* entry;
    Bytes bytes;
  } cases[] = {
      {&base, Bytes().zeros(48)},
      {&camera, Bytes().zeros(48).i32(3).i32(7).str("Gate").zeros(8)},
      {&power, Bytes().zeros(48).i32(1).i32(0).zeros(12)},
      {&alarm, Bytes().zeros(48).i32(5).zeros(16)},
      {&frames, Bytes().zeros(48).i32(6).zeros(16).i32(1).i32(0).i32(2).raw("ab").str("Door").zeros(16)},
  };
  for (const auto& c : cases) {
    // The compact bytes hold no kind, so the class for reading back is taken from the entry that
    // was written.
    const int kind = c.entry->GetKind();
    EXPECT_EQ(WrittenEx(*c.entry), c.bytes.data()) << kind;
    TMemoryStream s(c.bytes.vec());
    auto back = CreateLogInfo(kind);
    back->ReadFromStreamEx(s);
    EXPECT_EQ(s.GetPosition(), static_cast<int64_t>(c.bytes.size())) << kind;
    // Writing the entry again compares all fields that this form carries at once, without a getter
    // check for each class.
    EXPECT_EQ(WrittenEx(*back), c.bytes.data()) << kind;
  }
}

TEST(LogInfo, ShortReadsRaiseThePartsErrors) {
  // The expected error text below is the English one. The guard sets that language for this test
  // and its destructor puts Czech back for the tests that follow.
  EnglishTexts texts;
  // Base, camera, motion and power parts carry the entry's own error text; the alarm
  // parts the plain stream error.
  const std::string logInfoError = "LogInfo - stream read/write error";
  // Each row ends inside a different part: the base entry before its source, the camera before its
  // name, the motion entry after 2 of 5 picture bytes and the power entry before its value. The
  // alarm has 3 of its 16 closing zeros and the frame sequence 15 of 16, so even the zeros must be
  // present in full.
  const struct {
    int kind;
    Bytes bytes;
    bool plain;
  } cases[] = {
      {0, Bytes().str("abc").i32(0).f64(kTime), false},
      {8, Base("", 8, kTime, "").i32(1).i32(2), false},
      {4, Base("", 4, kTime, "").i32(1).i32(2).i32(0).zeros(8).i32(5).raw("ab"), false},
      {7, Base("", 7, kTime, "").i32(1), false},
      {12, Base("", 12, kTime, "").i32(1).zeros(3), true},
      {13, Base("", 13, kTime, "").i32(1).zeros(16).i32(0).str("cam").zeros(15), true},
  };
  for (const auto& c : cases) {
    TMemoryStream s(c.bytes.vec());
    auto e = CreateLogInfo(c.kind);
    EXPECT_EQ(ErrorMessageOf([&] { e->ReadFromStream(s); }), c.plain ? "Stream I/O error" : logInfoError) << c.kind;
  }
}

TEST(LogInfo, SizesCountsAndOffsetsAreCheckedAgainstTheBytesPresent) {
  // Everything up to the frame count, so that the rows below differ only in count, offsets, data
  // size and data.
  const auto frameHead = [] { return Base("", 13, kTime, "").i32(1).zeros(16); };
  // Offsets have to lie within the data and must not descend. With offsets 2 and 1, frame 0 would
  // have the length -1; with offset 4 in 3 bytes of data, frame 1 would start outside. A negative
  // data size is an error here, whereas a negative picture size in a motion entry just means no
  // picture.
  const struct {
    const char* what;
    int kind;
    Bytes bytes;
  } cases[] = {
      {"huge picture", 4, Base("", 4, kTime, "").i32(0).i32(0).i32(0).zeros(8).i32(0x7FFFFFFF).raw("ab")},
      {"huge frame count", 13, frameHead().i32(0x7FFFFFFF).i32(0)},
      {"huge data size", 13, frameHead().i32(1).i32(0).i32(0x7FFFFFFF).raw("ab")},
      {"negative data size", 13, frameHead().i32(1).i32(0).i32(-1).str("").zeros(16)},
      {"offset past the data", 13, frameHead().i32(2).i32(0).i32(4).i32(3).raw("abc").str("").zeros(16)},
      {"offsets descending", 13, frameHead().i32(2).i32(2).i32(1).i32(3).raw("abc").str("").zeros(16)},
      {"negative offset", 13, frameHead().i32(1).i32(-1).i32(3).raw("abc").str("").zeros(16)},
  };
  for (const auto& c : cases) {
    TMemoryStream s(c.bytes.vec());
    auto e = CreateLogInfo(c.kind);
    // The type matters: a huge size has to end in the library's own Exception. If the reader tried
    // to allocate it first, std::bad_alloc would fail this check.
    EXPECT_THROW(e->ReadFromStream(s), Exception) << c.what;
  }
  // Equal offsets (an empty frame) and a frame at the very end are inside the data.
  auto ok = ReadBack(13, frameHead().i32(3).i32(0).i32(0).i32(3).i32(3).raw("abc").str("").zeros(16));
  // Offsets 0, 0 and 3 over 3 bytes give frame 0 the range 0 to 0, frame 1 the range 0 to 3 and
  // frame 2 the range 3 to 3. An empty frame is still a frame: GetFrameImage returns true and
  // leaves the stream empty.
  auto& f = dynamic_cast<TAlarmLogInfoFrameSequence&>(*ok);
  TMemoryStream frame;
  ASSERT_TRUE(f.GetFrameImage(0, frame));
  EXPECT_EQ(frame.GetSize(), 0);
  ASSERT_TRUE(f.GetFrameImage(1, frame));
  EXPECT_EQ(frame.Bytes(), (std::vector<uint8_t>{'a', 'b', 'c'}));
  ASSERT_TRUE(f.GetFrameImage(2, frame));
  EXPECT_EQ(frame.GetSize(), 0);
}

TEST(LogInfo, FactoryMakesTheClassOfTheKind) {
  // Kinds without a class of their own, such as 0, 3 and 11, give a plain base entry that still
  // reports the kind asked for. Only the alarm kinds start with a text.
  const struct {
    int kind;
    TLogInfoClass cls;
    TCameraLogAdvancedInfo reported;
    const char* text;
  } cases[] = {
      {4, TLogInfoClass::MotionLogInfo, claiMotion, ""},
      {7, TLogInfoClass::BaseLogInfo, claiPowerMessage, ""},
      {8, TLogInfoClass::CameraInfo, claiCameraInfo, ""},
      {12, TLogInfoClass::AlarmLogInfo, claiAlarm, "Alarm"},
      {13, TLogInfoClass::AlarmLogInfoFrameSequence, claiAlarmFrameSequence, "Alarm"},
      {0, TLogInfoClass::BaseLogInfo, claiMessage, ""},
      {3, TLogInfoClass::BaseLogInfo, claiException, ""},
      {11, TLogInfoClass::BaseLogInfo, claiDebugBrovik, ""},
  };
  for (const auto& c : cases) {
    auto e = CreateLogInfo(c.kind);
    EXPECT_EQ(e->GetClassType(), c.cls) << c.kind;
    EXPECT_EQ(e->GetKind(), c.reported) << c.kind;
    EXPECT_EQ(e->GetText(), c.text) << c.kind;
  }
  // A power entry reports BaseLogInfo as its class type, so the table above cannot tell it from a
  // plain entry. The cast proves that the factory made the derived class; code that needs the
  // power fields has to cast as well.
  EXPECT_NE(dynamic_cast<TPowerMessageLogInfo*>(CreateLogInfo(7).get()), nullptr);
}

TEST(LogInfo, IconsIndexTheLogKindImages) {
  // A plain entry's icon follows from its kind, and the warning and both exception kinds share
  // one. A power entry's icon follows from its power type: 0 to 4 have one each, 5 has none.
  const struct {
    std::function<std::unique_ptr<TBaseLogInfo>()> make;
    int icon;
  } cases[] = {
      {[] { return std::make_unique<TBaseLogInfo>("", claiWarning); }, 5},
      {[] { return std::make_unique<TBaseLogInfo>("", claiException); }, 5},
      {[] { return std::make_unique<TBaseLogInfo>("", claiStopException); }, 5},
      {[] { return std::make_unique<TBaseLogInfo>("", claiConnectionWarning); }, 9},
      {[] { return std::make_unique<TBaseLogInfo>("", claiInfo); }, 3},
      {[] { return std::make_unique<TBaseLogInfo>("", claiMessage); }, liNone},
      {[] { return std::make_unique<TBaseLogInfo>("", claiDebug); }, liNone},
      {[] { return std::make_unique<TCameraInfo>("", "c", 0, 1); }, 3},
      {[] { return std::make_unique<TMotionLogInfo>("", "c", "", 0, 1, nullptr); }, 0},
      {[] { return std::make_unique<TPowerMessageLogInfo>("", 0, 10); }, 2},
      {[] { return std::make_unique<TPowerMessageLogInfo>("", 1, 0); }, 7},
      {[] { return std::make_unique<TPowerMessageLogInfo>("", 2, 0); }, 6},
      {[] { return std::make_unique<TPowerMessageLogInfo>("", 3, 0); }, 1},
      {[] { return std::make_unique<TPowerMessageLogInfo>("", 4, 0); }, 8},
      {[] { return std::make_unique<TPowerMessageLogInfo>("", 5, 0); }, liNone},
      {[] { return std::make_unique<TAlarmLogInfo>(); }, 14},
      {[] { return std::make_unique<TAlarmLogInfoFrameSequence>(); }, 14},
  };
  int row = 0;
  for (const auto& c : cases) EXPECT_EQ(c.make()->GetIcon(), c.icon) << "row " << row++;
}

TEST(LogInfo, DisplayTextIsTimeSourceAndText) {
  const TDateTime t = EncodeDateTime(2025, 12, 9, 6, 5, 4, 321);
  TBaseLogInfo plain("started", claiInfo);
  plain.SetTime(t);
  // Milliseconds follow a third colon, and the year has two digits. An empty source is left out
  // together with its separator, so no double dash appears.
  EXPECT_EQ(plain.GetDisplayText(), "09.12.25 06:05:04:321 - started");
  plain.SetSource("SYS");
  EXPECT_EQ(plain.GetDisplayText(), "09.12.25 06:05:04:321 - SYS - started");
  TAlarmLogInfoFrameSequence f;
  f.SetTime(t);
  f.SetCameraName("Door");
  // The camera name stands in the source's place, in brackets, though SetSource was not called.
  EXPECT_EQ(f.GetDisplayText(), "09.12.25 06:05:04:321 - [Door] - Alarm");
}

TEST(LogInfo, KindNamesComeFromTheSharedTexts) {
  EXPECT_EQ(TBaseLogInfo("", claiWarning).GetKindName(), "");  // no text module yet
  EnglishTexts texts;
  const struct {
    int kind;
    int textId;
  } named[] = {{1, 1}, {3, 2}, {4, 3}, {5, 4}, {7, 5}, {8, 6}, {12, 7}, {13, 7}};
  for (const auto& c : named) {
    EXPECT_EQ(CreateLogInfo(c.kind)->GetKindName(), GetVtsLangText(c.textId)) << c.kind;
    // An unloaded text table would give empty strings on both sides and let the comparison above
    // pass, so the expected text itself must not be empty.
    EXPECT_NE(GetVtsLangText(c.textId), "");
  }
  // These kinds have no name even with the texts loaded; callers must cope with an empty one.
  for (int kind : {0, 2, 6, 9, 10, 11}) EXPECT_EQ(CreateLogInfo(kind)->GetKindName(), "") << kind;
}

TEST(LogInfo, NewEntriesCarryTheCurrentTime) {
  // Reading the clock on both sides bounds the entry's time without a tolerance, however slow the
  // machine is.
  const TDateTime before = Now();
  TBaseLogInfo e("x", claiMessage);
  const TDateTime after = Now();
  EXPECT_GE(e.GetTime(), before);
  EXPECT_LE(e.GetTime(), after);
}

TEST(LogInfo, CloneCopiesTheClassFields) {
  TMemoryStream jpeg(std::vector<uint8_t>{1, 2});
  TMotionLogInfo m("motion", "Yard", "p.jpg", 3, 5, &jpeg);
  m.SetTime(kTime);
  m.SetPrimaryPictureRef("a/p.jpg");
  auto c = m.Clone();
  auto& mc = dynamic_cast<TMotionLogInfo&>(*c);
  // Equal bytes cover the stored fields in one comparison. The picture reference is not part of
  // the stream, so it needs the separate check that follows.
  EXPECT_EQ(Written(mc), Written(m));
  EXPECT_EQ(mc.GetPrimaryPictureRef(), "a/p.jpg");
  // The copy must own a picture of its own; equal bytes alone would not show a shared one.
  EXPECT_NE(mc.GetPicture(), m.GetPicture());

  TAlarmLogInfoFrameSequence f;
  f.SetCameraName("Door");
  f.AddFrame("xyz", 3);
  f.SetTime(kTime);
  EXPECT_EQ(Written(*f.Clone()), Written(f));

  // Copying a motion entry without a picture drops the copy's own picture.
  TMotionLogInfo bare("b", "Yard", "", 0, 5, nullptr);
  // The copy held a picture until now. Assign has to carry over its absence too, or the entry
  // would show the picture of an earlier event.
  mc.Assign(bare);
  EXPECT_EQ(mc.GetPicture(), nullptr);

  // An entry of another class gives the common part only.
  TAlarmLogInfo alarm;
  alarm.SetAlarmCode(77);
  TBaseLogInfo plain("text", claiWarning);
  plain.SetSource("SYS");
  // The plain entry has no alarm code to give, so text and source are replaced while the code 77
  // stays as it was.
  alarm.Assign(plain);
  EXPECT_EQ(alarm.GetText(), "text");
  EXPECT_EQ(alarm.GetSource(), "SYS");
  EXPECT_EQ(alarm.GetAlarmCode(), 77);
}

std::unique_ptr<TBaseLogInfo> Entry(const std::string& text, double time) {
  auto e = std::make_unique<TBaseLogInfo>(text, claiInfo);
  e->SetTime(time);
  return e;
}

TEST(LogInfoList, IsWrittenLastEntryFirstAndReadsBackReversed) {
  TLogInfoList list;
  list.Add(Entry("A", 1.0));
  auto b = std::make_unique<TAlarmLogInfo>();
  b->SetTime(2.0);
  b->SetAlarmCode(3);
  list.Add(std::move(b));
  list.Add(Entry("C", 3.0));
  // The count comes first, then for each entry a kind byte, from which the reader picks the class,
  // and the full form. The last entry added is written first, so a list filled in time order is
  // stored newest first.
  const auto bytes = Bytes()
                         .i32(3)
                         .u8(9)
                         .raw(Base("C", 9, 3.0, "").data())
                         .u8(12)
                         .raw(Base("Alarm", 12, 2.0, "").i32(3).zeros(16).data())
                         .u8(9)
                         .raw(Base("A", 9, 1.0, "").data());
  TMemoryStream s;
  list.WriteToStream(s);
  EXPECT_EQ(std::string(s.Bytes().begin(), s.Bytes().end()), bytes.data());

  TMemoryStream in(bytes.vec());
  TLogInfoList back;
  back.Add(Entry("stale", 0));
  // The stale entry must be gone afterwards: reading replaces the list's content. Entries are kept
  // in stream order, so the list comes back as C, alarm, A, the reverse of the one written.
  back.ReadFromStream(in);
  ASSERT_EQ(back.Count(), 3);
  EXPECT_EQ(back.GetItem(0)->GetText(), "C");
  EXPECT_EQ(back.GetItem(1)->GetClassType(), TLogInfoClass::AlarmLogInfo);
  EXPECT_EQ(back.GetItem(2)->GetText(), "A");
  // An index outside the list gives null instead of an exception.
  EXPECT_EQ(back.GetItem(3), nullptr);
  EXPECT_EQ(back.GetItem(-1), nullptr);
}

TEST(LogInfoList, AnEntryThatFailsStopsTheReadAndKeepsTheEntriesBefore) {
  EnglishTexts texts;
  // Three entries are announced, but the second breaks off after its kind, before the time. The
  // half-read entry must not reach the list.
  const auto bytes = Bytes().i32(3).u8(9).raw(Base("A", 9, 1.0, "").data()).u8(9).str("B").i32(9);
  TMemoryStream in(bytes.vec());
  TLogInfoList list;
  EXPECT_EQ(ErrorMessageOf([&] { list.ReadFromStream(in); }), "LogInfo - stream read/write error");
  ASSERT_EQ(list.Count(), 1);
  EXPECT_EQ(list.GetItem(0)->GetText(), "A");

  // The count and the kind bytes carry the list's own error text.
  TMemoryStream noKind(Bytes().i32(1).vec());
  EXPECT_EQ(ErrorMessageOf([&] { list.ReadFromStream(noKind); }), "LogInfoList - stream read/write error");
  // Two of the count's four bytes are present.
  TMemoryStream noCount(Bytes().raw({1, 0}).vec());
  EXPECT_EQ(ErrorMessageOf([&] { list.ReadFromStream(noCount); }), "LogInfoList - stream read/write error");
}

TEST(LogInfoList, SortsByTime) {
  TLogInfoList list;
  list.Add(Entry("b", 2.0));
  list.Add(Entry("c", 3.0));
  list.Add(Entry("a", 1.0));
  // The times 2, 3, 1 are in neither order at the start, so an ascending sort has to move entries.
  // The flag true asks for the newest first.
  SortLogInfoList(list, false);
  EXPECT_EQ(list.GetItem(0)->GetText() + list.GetItem(1)->GetText() + list.GetItem(2)->GetText(), "abc");
  SortLogInfoList(list, true);
  EXPECT_EQ(list.GetItem(0)->GetText() + list.GetItem(1)->GetText() + list.GetItem(2)->GetText(), "cba");
}

}  // namespace
}  // namespace vistrel

/*
 * Pins the byte layout of the record packets: a test fills an object, writes it to a memory stream
 * and compares the result with bytes spelled out field by field. Most of those bytes are then read
 * into a fresh object, whose fields, rewritten form or final stream position show whether reader
 * and writer agree. Small builders supply the parts that several packets have in common, and a
 * fixed time keeps the expected bytes the same from run to run. Other tests feed short, oversized
 * or mismatched data and compare the error text. The tests share constants and helpers but no
 * changing state, so they can run in any order.
 */
#include "core/records/VrmPacket.h"

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <string>

#include "core/base/GatheredStream.h"
#include "core/base/VtsLangResource.h"
#include "core/platform/Errors.h"
#include "core/records/tests/EnglishTexts.h"
#include "testsupport/TestSupport.h"

namespace vistrel {
namespace {

using testing::Bytes;
using testing::EnglishTexts;
using testing::ErrorMessageOf;

// The whole part counts days from 1899-12-30 and the fraction is the time of day, so .25 is 6
// hours. Camera packets carry this time as int64 milliseconds, while log entries carry the double
// itself.
constexpr double kTime = 46000.25;               // 2025-12-09 06:00
// The sum of the zero date-time below and 46000.25 days: 59926521600000 + 46000.25 * 86400000 =
// 63900943200000. Changing kTime means recomputing this value.
constexpr int64_t kTimeMs = 63900943200000;      // the same as milliseconds from 0001-01-01 as day 1
// A date-time left unset in a frame packet goes out as this number and not as 0, because the
// conversion adds the 693594 days that lie before 1899-12-30.
constexpr int64_t kZeroTimeMs = 59926521600000;  // the date-time 0 (1899-12-30)

// Returning a std::string lets the result be compared directly with Bytes::data(). Zero bytes
// inside the packet survive, since the string is built from a range and not from a C string.
std::string Written(const TVrmPacket& p) {
  TMemoryStream s;
  p.WriteToStream(s);
  return {s.Bytes().begin(), s.Bytes().end()};
}

// Reads the bytes into a packet of the type and checks that every byte was used.
std::unique_ptr<TVrmPacket> ReadBack(int32_t type, const Bytes& b) {
  // The stream holds exactly the expected bytes, so a reader that asks for too much runs into the
  // end, and one that asks for too little fails the position check below.
  TMemoryStream s(b.vec());
  auto p = CreateVrmPacket(type);
  EXPECT_NE(p, nullptr) << type;
  p->ReadFromStream(s);
  EXPECT_EQ(s.GetPosition(), static_cast<int64_t>(b.size())) << type;
  return p;
}

// Each packet starts with its header text as an int32 byte count followed by the bytes. An empty
// text is therefore four zero bytes, not nothing.
Bytes Header(const std::string& text = "") { return Bytes().str(text); }

// The camera part of types 7, 8 and 9.
Bytes CameraPart(const std::string& name, int32_t uix, int32_t action = 0) {
  // The time is fixed at kTimeMs, so a packet compared with this part must go through Stamped
  // first. The 12 zeros close the camera part; the fields of a derived packet follow them.
  return Header().str(name).i32(uix).i64(kTimeMs).i32(action).zeros(12);
}

// An alarm entry in its full stream form with an empty text and source.
Bytes AlarmEntry(int32_t kind, int32_t code) {
  // The kind stands inside the entry as well as in front of it: packets that carry an entry write
  // the kind once more before these bytes, so callers add that int32 themselves.
  return Bytes().str("Alarm").i32(kind).f64(kTime).str("").zeros(16).i32(code).zeros(16);
}

// Keeps the concrete packet type in the returned pointer, so that the caller can go on setting
// fields of the derived class before handing the packet over.
template <class T>
std::unique_ptr<T> Stamped(std::unique_ptr<T> p) {
  p->SetCreationTime(kTime);
  return p;
}

TEST(VrmPacket, EveryTypeIsWrittenAsLaidOutAndReadsBackToTheSameBytes) {
  // Marks are set at the start and far into both records, so a record that is cut short or shifted
  // changes the compared bytes.
  TCameraStatusBytes status{};
  status[0] = 1;
  status[1] = 0x2A;  // uix 42
  status[865] = 0x77;
  TCameraSettingsBytes settings{};
  settings[0] = 1;
  settings[335] = 0x55;
  const std::string jpeg("\xFF\xD8\x01\x02\xFF\xD9", 6);

  // Some factories capture status, settings and jpeg by reference, so these locals have to stay
  // declared ahead of the table and outlive the loop that calls the factories.
  const struct {
    const char* what;
    std::function<std::unique_ptr<TVrmPacket>()> make;
    Bytes bytes;
  } cases[] = {
      {"base with password bytes",
       [] {
         auto p = std::make_unique<TVrmPacket>();
         p->SetHeaderText(std::string("\x05\x81\x98", 3));  // raw bytes pass unconverted
         return p;
       },
       Bytes().i32(3).raw({0x05, 0x81, 0x98})},
      {"log query",
       [] {
         // Days and kinds each go out as a count followed by the values: 2, 46000, 46001, then 1,
         // 4. The next int32 is the omit-pictures flag. Without a time range both times are 0 and
         // the flag after them is 0.
         auto p = std::make_unique<TVrmPacketGetLogInfoList>();
         p->Cond().AddDay(46000);
         p->Cond().AddDay(46001);
         p->Cond().AddKind(4);
         p->Cond().SetOmitPictures(true);
         return std::unique_ptr<TVrmPacket>(std::move(p));
       },
       Header().i32(2).i32(46000).i32(46001).i32(1).i32(4).i32(1).f64(0).f64(0).i32(0).zeros(12)},
      {"result", [] { return std::unique_ptr<TVrmPacket>(new TVrmResult(true, "done", 7, "t")); },
       Header().i32(1).str("done").i32(7).str("t").zeros(12)},
      {"result list without a list",
       [] {
         // The result fields come first, here with success left at 0, and the closing int32 0 says
         // that no list follows.
         auto p = std::make_unique<TVrmPacketGetLogInfoListRes>();
         p->Message = "m";
         return std::unique_ptr<TVrmPacket>(std::move(p));
       },
       Header().i32(0).str("m").i32(0).str("").zeros(12).i32(0)},
      {"vds", [] { return std::unique_ptr<TVrmPacket>(new TVdsPacket()); }, Header()},
      {"camera list",
       [&] {
         // Each camera is a name and an int32 flag, and the record bytes follow only when the flag
         // is 1. "Yard" has flag 0, so the closing zeros come right after it.
         auto p = std::make_unique<TVdsPacketCameraList>();
         p->Add("Gate", status);
         p->AddWithoutRecord("Yard");
         return std::unique_ptr<TVrmPacket>(std::move(p));
       },
       Header().i32(2).str("Gate").i32(1).raw(std::string(status.begin(), status.end())).str("Yard").i32(0).zeros(8)},
      {"camera", [] { return std::unique_ptr<TVrmPacket>(Stamped(std::make_unique<TVdsCameraPacket>("Gate", 42))); },
       CameraPart("Gate", 42)},
      {"frame",
       [&] {
         // The stream ends with this factory, while the packet is written later, so the packet has
         // to hold the picture bytes itself.
         TMemoryStream s(std::vector<uint8_t>(jpeg.begin(), jpeg.end()));
         auto p = Stamped(std::make_unique<TVdsFramePacket>(42, s));
         p->CameraName = "Gate";
         // The detector flag is the first int32 after the picture and the recording flag the
         // second. Only one of them is set here, and the envelope test sets only the other, so
         // swapping the two would show.
         p->DetectorOn = true;
         p->FrameTime = kTime;
         p->Width = 640;
         p->Height = 480;
         p->JpegQuality = 90;
         p->HasPtz = true;
         return std::unique_ptr<TVrmPacket>(std::move(p));
       },
       CameraPart("Gate", 42)
           .i32(6)
           .raw(jpeg)
           .i32(1)
           .i32(0)
           .i64(kZeroTimeMs)
           .i64(kTimeMs)
           .i32(640)
           .i32(480)
           .i32(0)
           .i32(90)
           .i32(1)
           .i32(0)
           .zeros(12)},
      {"frame request",
       [] {
         // The request has the same camera part as a frame, but no picture. Its quality is the
         // fourth int32 after that part, behind three zeros.
         auto p = Stamped(std::make_unique<TVdsGetFramePacket>("42", 42));
         p->RequestedQuality = 90;
         return std::unique_ptr<TVrmPacket>(std::move(p));
       },
       CameraPart("42", 42).i32(0).i32(0).i32(0).i32(90).i32(0).i32(0).i32(0).zeros(12)},
      {"log entry",
       [] {
         // The entry moves into the packet, which owns it from then on. On the wire an int32 1
         // announces it, then come its kind 12 and the entry; a packet without an entry writes a
         // single 0 and ends.
         auto alarm = std::make_unique<TAlarmLogInfo>();
         alarm->SetTime(kTime);
         alarm->SetAlarmCode(5);
         return std::unique_ptr<TVrmPacket>(new TVrmPacketLogInfo(std::move(alarm)));
       },
       Header().i32(1).i32(12).raw(AlarmEntry(12, 5).data())},
      {"log entry packet without an entry", [] { return std::unique_ptr<TVrmPacket>(new TVrmPacketLogInfo()); },
       Header().i32(0)},
      {"connection description of an IP camera",
       [] {
         auto p = std::make_unique<TVdsCheckConnectionPacket>(9);
         // The password bytes 0x01 0x90 must come out unconverted. The expected bytes spell its
         // length prefix by hand: 2, 0, 0, 0 is the int32 2 in little-endian order.
         p->SetKind1(2, 3, "/video.cgi", "10.0.0.5", "admin", std::string("\x01\x90", 2), 8080);
         // These four texts come after the version number 2 and 12 zeros. The four empty texts
         // behind them are the relay fields, which are written for this kind too.
         p->SetExtra("l", "r", "d", "u");
         return std::unique_ptr<TVrmPacket>(std::move(p));
       },
       Header()
           .i32(1)
           .str("")
           .i32(2)
           .i32(3)
           .str("/video.cgi")
           .str("10.0.0.5")
           .str("admin")
           .raw({2, 0, 0, 0, 0x01, 0x90})
           .i32(8080)
           .i32(9)
           .i32(2)
           .zeros(12)
           .str("l")
           .str("r")
           .str("d")
           .str("u")
           .str("")
           .str("")
           .str("")
           .str("")},
      {"connection result",
       [] { return std::unique_ptr<TVrmPacket>(new TVdsCheckConnectionResultPacket(9, true, "")); },
       Header().i32(9).str("").i32(1).zeros(16)},
      {"camera options",
       [&] {
         auto p = std::make_unique<TVdsCameraOptsPacket>();
         p->SetCameraRecord(status);
         p->SetOptions(settings);
         return std::unique_ptr<TVrmPacket>(std::move(p));
       },
       Header()
           .raw(std::string(status.begin(), status.end()))
           .raw(std::string(settings.begin(), settings.end()))
           .zeros(16)},
      {"thumbnails without images", [] { return std::unique_ptr<TVrmPacket>(new TVdsPacketThumbs()); },
       Header().u32(0xEA3391DD).i32(0).i32(0).zeros(16)},
      {"alarm",
       [] {
         // The alarm is a local of the factory and gone by the time the packet is written, so the
         // packet must keep a copy of its own. Unlike the log entry packet, this one writes no
         // presence flag before the kind.
         TAlarmLogInfo alarm;
         alarm.SetTime(kTime);
         alarm.SetAlarmCode(3);
         return std::unique_ptr<TVrmPacket>(new TVdsAlarmPacket(alarm));
       },
       Header().i32(12).raw(AlarmEntry(12, 3).data()).zeros(16)},
      {"file names",
       [] {
         auto p = std::make_unique<TVrmJpgsFileList>();
         p->Names = {"a.jfs", "b.jfw"};
         return std::unique_ptr<TVrmPacket>(std::move(p));
       },
       Header().i32(2).str("a.jfs").str("b.jfw").zeros(16)},
      {"stream data",
       [] {
         auto p = std::make_unique<TProtoStreamData>();
         // The first 3 in the bytes is the size of the data buffer and the second is the Length
         // field, which is set separately. Position 13 is the offset 10 plus the 3 bytes carried.
         p->Data.WriteBuffer("xyz", 3);
         p->Length = 3;
         p->FileSize = 100;
         p->Offset = 10;
         p->Position = 13;
         p->FileName = "a.jfs";
         return std::unique_ptr<TVrmPacket>(std::move(p));
       },
       Header().i32(3).raw("xyz").i32(3).i32(100).i32(10).i32(13).str("").str("a.jfs").zeros(16)},
  };
  // The second write is what proves the reader: a field that was consumed but not stored would
  // pass the position check in ReadBack and still differ here, unless its value is the default.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto packet = c.make();
    EXPECT_EQ(Written(*packet), c.bytes.data());
    auto back = ReadBack(packet->GetPacketType(), c.bytes);
    EXPECT_EQ(Written(*back), c.bytes.data());
  }
}

TEST(VrmPacket, TypeIdsAreOneToFifteenThenSeventeenAndEighteen) {
  // The range runs past both ends and over the gap at 16, so a newly added type id makes this test
  // fail until the condition below is changed with it.
  for (int32_t type = -1; type <= 20; ++type) {
    auto p = CreateVrmPacket(type);
    if (type < 1 || type == 16 || type > 18) {
      EXPECT_EQ(p, nullptr) << type;
    } else {
      ASSERT_NE(p, nullptr) << type;
      EXPECT_EQ(p->GetPacketType(), type);
    }
  }
}

TEST(VrmPacket, EnvelopeAroundAFrameReadsBackTheSameFrame) {
  const std::string jpeg("\xFF\xD8jpegdata\xFF\xD9", 12);
  TMemoryStream js(std::vector<uint8_t>(jpeg.begin(), jpeg.end()));
  auto frame = Stamped(std::make_unique<TVdsFramePacket>(7, js));
  frame->Width = 320;
  frame->Height = 240;
  frame->Recording = true;
  frame->FrameTime = kTime;
  const std::string password("\x10\x20\x81", 3);
  const std::string sender("\x33\x98", 2);
  // The envelope takes the frame over, so the frame pointer is empty after this line and its
  // fields must be set before. The last argument, the password, is written first, as the
  // envelope's header text.
  TRwcPacket envelope(sender, std::move(frame), 291, kRwcKindVideo, password);

  // An envelope is its header text, the type id of the inner packet, the inner packet in full,
  // then code, sender, kind and 12 zeros. The trailing fields have no length to locate them, so
  // they are found only if the inner packet reads exactly its own bytes.
  const auto bytes = Bytes()
                         .str(password)
                         .i32(8)
                         .raw(CameraPart("", 7).data())
                         .i32(12)
                         .raw(jpeg)
                         .i32(0)
                         .i32(1)
                         .i64(kZeroTimeMs)
                         .i64(kTimeMs)
                         .i32(320)
                         .i32(240)
                         .i32(0)
                         .i32(0)
                         .i32(0)
                         .i32(0)
                         .zeros(12)
                         .i32(291)
                         .str(sender)
                         .i32(3)
                         .zeros(12);
  EXPECT_EQ(Written(envelope), bytes.data());

  TMemoryStream s(bytes.vec());
  TRwcPacket back;
  back.ReadFromStream(s);
  EXPECT_EQ(s.GetPosition(), static_cast<int64_t>(bytes.size()));
  // Password and sender hold bytes above 0x7F, which shows that both pass through reading and
  // writing without a character conversion.
  EXPECT_EQ(back.GetHeaderText(), password);
  EXPECT_EQ(back.GetSender(), sender);
  EXPECT_EQ(back.GetCode(), 291);
  EXPECT_EQ(back.GetKind(), 3);
  auto* inner = dynamic_cast<TVdsFramePacket*>(back.GetInner());
  ASSERT_NE(inner, nullptr);
  EXPECT_EQ(inner->CameraUix, 7);
  EXPECT_EQ(inner->Width, 320);
  EXPECT_EQ(inner->Height, 240);
  EXPECT_TRUE(inner->Recording);
  EXPECT_FALSE(inner->DetectorOn);
  TMemoryStream out;
  inner->GetFrame(out);
  EXPECT_EQ(std::string(out.Bytes().begin(), out.Bytes().end()), jpeg);

  // Taken over, the JPEG is the receiver's and the packet has none left.
  TMemoryStream taken(std::vector<uint8_t>{1, 2, 3});
  // This has to come after GetFrame, because it empties the packet. The target starts with three
  // other bytes to show that its old content is replaced and not added to.
  inner->TakeFrame(taken);
  EXPECT_EQ(std::string(taken.Bytes().begin(), taken.Bytes().end()), jpeg);
  EXPECT_EQ(taken.GetPosition(), 0);
  EXPECT_EQ(inner->Frame().Bytes().size(), 0u);
}

// A frame packet made from a camera's shared frame writes the bytes a copied frame
// writes; into a gathered stream its picture goes by reference, as one piece that
// lies in the camera's own buffer.
TEST(VrmPacket, EnvelopeAroundASharedFrameWritesTheSameBytesWithThePictureByReference) {
  const std::string jpeg("\xFF\xD8shared frame\xFF\xD9", 16);
  // The test keeps this handle after the packet is built, so that the address of the buffer can be
  // compared with the slice further down.
  const TFrameBuffer shared = CopyToFrameBuffer(reinterpret_cast<const uint8_t*>(jpeg.data()), jpeg.size());
  auto frame = Stamped(std::make_unique<TVdsFramePacket>(7, shared));
  frame->Width = 320;
  frame->Height = 240;
  frame->FrameTime = kTime;
  EXPECT_EQ(frame->FrameSize(), 16);
  TRwcPacket envelope("", std::move(frame), 291, kRwcKindVideo, "");
  const auto bytes = Bytes()
                         .str("")
                         .i32(8)
                         .raw(CameraPart("", 7).data())
                         .i32(16)
                         .raw(jpeg)
                         .i32(0)
                         .i32(0)
                         .i64(kZeroTimeMs)
                         .i64(kTimeMs)
                         .i32(320)
                         .i32(240)
                         .i32(0)
                         .i32(0)
                         .i32(0)
                         .i32(0)
                         .zeros(12)
                         .i32(291)
                         .str("")
                         .i32(3)
                         .zeros(12);
  EXPECT_EQ(Written(envelope), bytes.data());

  TGatheredStream gathered;
  envelope.WriteToStream(gathered);
  EXPECT_EQ(gathered.Joined(), bytes.data());
  const std::vector<TByteSlice> slices = gathered.Slices();
  ASSERT_EQ(slices.size(), 3u);  // the fields before, the picture, the fields after
  // The address is compared, not the content: a writer that copied the picture would still satisfy
  // the comparison of the joined bytes above, but would fail here.
  EXPECT_EQ(slices[1].Data, shared->data());
  EXPECT_EQ(slices[1].Size, shared->size());

  // A packet read back holds its own copy, handed out as a stream form.
  TMemoryStream s(bytes.vec());
  TRwcPacket back;
  back.ReadFromStream(s);
  auto* inner = dynamic_cast<TVdsFramePacket*>(back.GetInner());
  ASSERT_NE(inner, nullptr);
  TMemoryStream out;
  inner->GetFrame(out);
  EXPECT_EQ(std::string(out.Bytes().begin(), out.Bytes().end()), jpeg);
}

TEST(VrmPacket, EnvelopeWithoutInnerPacketCarriesAnEmptyBasePacketAndUnknownTypesReadNothing) {
  // A null inner packet is not left out. It is written as type 1 with an empty header text, so a
  // reader finds a valid type id and an inner packet in the usual place.
  TRwcPacket envelope("", nullptr, 5, kRwcKindLog, "");
  EXPECT_EQ(Written(envelope), Bytes().str("").i32(1).str("").i32(5).str("").i32(1).zeros(12).data());

  // No inner bytes stand between the type id and the code. A reader that consumed anything for an
  // id without a packet class would take the wrong bytes for the code and miss 5.
  for (int32_t type : {0, 16, 99}) {
    const auto bytes = Bytes().str("").i32(type).i32(5).str("").i32(1).zeros(12);
    TMemoryStream s(bytes.vec());
    TRwcPacket back;
    back.ReadFromStream(s);
    EXPECT_EQ(back.GetInner(), nullptr) << type;
    EXPECT_EQ(back.GetCode(), 5) << type;
    EXPECT_EQ(s.GetPosition(), static_cast<int64_t>(bytes.size())) << type;
  }
}

TEST(VrmPacket, EmptyThumbnailListInsideAnEnvelopeKeepsTheFieldsAfterIt) {
  TRwcPacket envelope("s", std::make_unique<TVdsPacketThumbs>(), 301, kRwcKindVideo, "");
  // The list header is 28 bytes even with no images: the magic, the data size, the count and 16
  // zeros. Reading more or less than that would shift the code 301, the sender and the kind.
  const auto bytes =
      Bytes().str("").i32(14).str("").u32(0xEA3391DD).i32(0).i32(0).zeros(16).i32(301).str("s").i32(3).zeros(12);
  EXPECT_EQ(Written(envelope), bytes.data());
  TMemoryStream s(bytes.vec());
  TRwcPacket back;
  back.ReadFromStream(s);
  EXPECT_EQ(back.GetCode(), 301);
  EXPECT_EQ(back.GetSender(), "s");
  EXPECT_EQ(back.GetKind(), 3);
  EXPECT_EQ(dynamic_cast<TVdsPacketThumbs*>(back.GetInner())->List().Count(), 0);
}

TEST(VrmPacket, ThumbnailListWithImagesIsLaidOutAndFoundByCamera) {
  TThumbList list;
  TMemoryStream a(std::vector<uint8_t>{1, 2, 3});
  TMemoryStream b(std::vector<uint8_t>{9, 8});
  TMemoryStream empty;
  TCameraFrameInfo ia;
  ia.Width = 32;
  TCameraFrameInfo ib;
  ib.Height = 24;
  EXPECT_TRUE(list.AddThumbnail(11, a, ia));
  // An empty image is refused and leaves no entry, so the count written below is 2 and camera 12
  // does not appear.
  EXPECT_FALSE(list.AddThumbnail(12, empty, ib));
  EXPECT_TRUE(list.AddThumbnail(13, b, ib));

  const auto ra = ia.ToBytes();
  const auto rb = ib.ToBytes();
  // The entries are stored by column: both offsets, both camera numbers, both sizes, then the
  // joined pictures and the frame infos. The second picture starts at offset 3, where the first
  // one ends, and 3 + 2 gives the data size 5.
  const auto bytes = Bytes()
                         .u32(0xEA3391DD)
                         .i32(5)
                         .i32(2)
                         .zeros(16)
                         .i32(0)
                         .i32(3)
                         .i32(11)
                         .i32(13)
                         .i32(3)
                         .i32(2)
                         .raw({1, 2, 3, 9, 8})
                         .raw(std::string(ra.begin(), ra.end()))
                         .raw(std::string(rb.begin(), rb.end()));
  TMemoryStream s;
  list.WriteToStream(s);
  EXPECT_EQ(std::string(s.Bytes().begin(), s.Bytes().end()), bytes.data());

  TMemoryStream in(bytes.vec());
  TThumbList back;
  back.ReadFromStream(in);
  TMemoryStream image;
  TCameraFrameInfo info;
  ASSERT_TRUE(back.GetByCamera(13, image, info));
  EXPECT_EQ(image.Bytes(), (std::vector<uint8_t>{9, 8}));
  EXPECT_EQ(info.Height, 24);
  // The same image and info are passed again while they still hold the result for camera 13. A
  // failed search must reset both, so that a caller does not go on with the picture of another
  // camera.
  EXPECT_FALSE(back.GetByCamera(12, image, info));
  EXPECT_EQ(image.GetSize(), 0);
  EXPECT_EQ(info, TCameraFrameInfo());
}

TEST(VrmPacket, ThumbnailListThatItsBytesCannotHoldIsRefusedBeforeAllocating) {
  const auto head = [] { return Bytes().u32(0xEA3391DD); };
  // Each row breaks one rule. A count of 0x10000000 would need 12 bytes per entry for the three
  // int32 columns alone, 3221225472 in total, which exceeds a signed 32-bit integer. With offset 1
  // and size 2 the image ends at 3 in 2 bytes of data. Offset -1 with size 1 ends at 0, so a test
  // of the end alone would accept it.
  const struct {
    const char* what;
    Bytes bytes;
  } cases[] = {
      {"wrong magic", Bytes().u32(0xEA3391DE).i32(0).i32(0).zeros(16)},
      {"huge data size", head().i32(0x7FFFFFFF).i32(0).zeros(16)},
      {"huge count", head().i32(0).i32(0x10000000).zeros(16)},
      {"negative count", head().i32(0).i32(-1).zeros(16)},
      {"negative size", head().i32(-5).i32(0).zeros(16)},
      {"image beyond the data", head().i32(2).i32(1).zeros(16).i32(1).i32(7).i32(2).raw({1, 2}).zeros(72)},
      {"negative offset", head().i32(2).i32(1).zeros(16).i32(-1).i32(7).i32(1).raw({1, 2}).zeros(72)},
  };
  for (const auto& c : cases) {
    TMemoryStream s(c.bytes.vec());
    TThumbList list;
    EXPECT_EQ(ErrorMessageOf([&] { list.ReadFromStream(s); }), "Invalid TH list data") << c.what;
    // A refused list must stay empty, so that a caller that catches the error does not meet
    // entries without data.
    EXPECT_EQ(list.Count(), 0) << c.what;
  }
}

TEST(VrmPacket, EventConditionKeepsDaysKindsFlagsAndTimesButNotTheFolderSelector) {
  TEventCond cond;
  // The first argument adds the day 46000, and only the fractions of the other two are kept: 0.75
  // and 0.25, where the second is then raised to 0.75.
  cond.SetTimeRange(46000, 46000.75, 46001.25);  // to earlier in the day than from: raised to from
  cond.AddDay(46003);
  cond.AddKind(4);
  cond.AddKind(12);
  cond.AddKind(40);
  cond.SetOmitPictures(true);
  cond.SetFolderSelector(1);
  EXPECT_DOUBLE_EQ(cond.GetTimeFrom(), 0.75);
  EXPECT_DOUBLE_EQ(cond.GetTimeTo(), 0.75);
  // Kind 40 has no bit in the mask, which is 16 + 4096 = 4112, yet it stays in the list and is
  // written as the third kind. The mask alone therefore cannot stand in for the list.
  EXPECT_EQ(cond.GetKindMask(), (1 << 4) | (1 << 12));

  const auto bytes =
      Bytes().i32(2).i32(46000).i32(46003).i32(3).i32(4).i32(12).i32(40).i32(1).f64(0.75).f64(0.75).i32(1).zeros(12);
  TMemoryStream s;
  cond.WriteToStream(s);
  EXPECT_EQ(std::string(s.Bytes().begin(), s.Bytes().end()), bytes.data());

  TMemoryStream in(bytes.vec());
  TEventCond back;
  back.ReadFromStream(in);
  EXPECT_EQ(back.DayCount(), 2);
  EXPECT_EQ(back.GetDay(1), 46003);
  EXPECT_EQ(back.KindCount(), 3);
  EXPECT_TRUE(back.OmitPictures());
  EXPECT_TRUE(back.UseTimeOfDay());
  // The selector was 1 when the condition was written, but no field carries it, so the reader ends
  // up with 0. Assign, checked below, does copy it.
  EXPECT_EQ(back.GetFolderSelector(), 0);

  TEventCond copy;
  copy.Assign(cond);
  EXPECT_EQ(copy.GetFolderSelector(), 1);
  EXPECT_EQ(copy.DayCount(), 2);
}

TEST(VrmPacket, EventConditionCountsBeyondTheBytesPresentAreRefused) {
  // A count is compared with the bytes that remain. 0x40000000 days of 4 bytes are 2^32 bytes,
  // which becomes 0 in 32-bit arithmetic. The second row has no days and 1000 kinds with none
  // present, and the third has a negative count.
  for (const auto& bytes : {Bytes().i32(0x40000000), Bytes().i32(0).i32(1000), Bytes().i32(-3)}) {
    TMemoryStream s(bytes.vec());
    TEventCond cond;
    EXPECT_EQ(ErrorMessageOf([&] { cond.ReadFromStream(s); }), "Stream I/O error");
  }
}

TEST(VrmPacket, ConnectionDescriptionOfVersionZeroHasNeitherExtraBlock) {
  // The last int32 before the 12 zeros is the version. With version 0 the data ends there, and the
  // reader must leave the extra texts empty instead of reading on; ReadBack checks the position.
  const auto bytes =
      Header().i32(3).str("").i32(0).i32(0).str("").str("host").str("user").str("pw").i32(5435).i32(4).i32(0).zeros(12);
  auto p = ReadBack(11, bytes);
  auto* d = static_cast<TVdsCheckConnectionPacket*>(p.get());
  EXPECT_EQ(d->Version, 0);
  EXPECT_EQ(d->Host, "host");
  EXPECT_EQ(d->Identifier, 4);
  EXPECT_EQ(d->PtzLeft, "");
  EXPECT_EQ(d->AccountCode, "");
  // Written again it is a version 2 description with both blocks.
  EXPECT_EQ(Written(*d), Header()
                             .i32(3)
                             .str("")
                             .i32(0)
                             .i32(0)
                             .str("")
                             .str("host")
                             .str("user")
                             .str("pw")
                             .i32(5435)
                             .i32(4)
                             .i32(2)
                             .zeros(12)
                             .zeros(32)
                             .data());
}

TEST(VrmPacket, RelayDescriptionCarriesTheRelayFieldsInVersionTwo) {
  TVdsCheckConnectionPacket p(1);
  p.SetKind4("ACC1", "relay.example", "u", "p", "Home", "cl", "cp", 5430);
  TMemoryStream s;
  p.WriteToStream(s);
  // Writing leaves the position at the end, so the stream has to be rewound before the same object
  // can be read from.
  s.SetPosition(0);
  TVdsCheckConnectionPacket back;
  back.ReadFromStream(s);
  EXPECT_EQ(back.Kind, ckRelay);
  EXPECT_EQ(back.AccountCode, "ACC1");
  EXPECT_EQ(back.ServerName, "Home");
  EXPECT_EQ(back.ConsoleLogin, "cl");
  EXPECT_EQ(back.ConsolePassword, "cp");
  EXPECT_EQ(back.Port, 5430);
}

TEST(VrmPacket, CameraListGivesAZeroRecordForAnEntryWithoutOneAndFindsByUix) {
  TCameraStatusBytes rec{};
  rec[1] = 0x2A;
  rec[10] = 0x99;
  TVdsPacketCameraList list;
  list.Add("Gate", rec);
  list.AddWithoutRecord("Yard");
  TMemoryStream s;
  list.WriteToStream(s);
  s.SetPosition(0);
  TVdsPacketCameraList back;
  back.ReadFromStream(s);
  ASSERT_EQ(back.Count(), 2);
  TCameraStatusBytes out{};
  // The buffer is filled with 0xEE so that the zeros compared below must come from the call. An
  // entry without a record still counts as found and returns true.
  out.fill(0xEE);
  EXPECT_TRUE(back.GetRecord(1, out));
  EXPECT_EQ(out, TCameraStatusBytes{});
  ASSERT_TRUE(back.FindByIndex(42, out));
  // Byte 0 was 0 in the record that was added and is 1 after the round trip. The search matches
  // the camera number held in the record from byte 1 on, here 0x2A = 42.
  EXPECT_EQ(out[0], 1);
  EXPECT_EQ(out[10], 0x99);
  out.fill(0xEE);
  EXPECT_FALSE(back.FindByIndex(43, out));
  // A failed search also clears the output, so the record found just before is not left in it.
  EXPECT_EQ(out, TCameraStatusBytes{});
  // Names are compared without regard to case: "yard" finds "Yard" at position 1.
  EXPECT_EQ(back.IndexOfName("yard"), 1);
}

TEST(VrmPacket, AlarmPacketTakesAnUnknownKindAsAnAlarmAndRefusesAnEntryThatIsNone) {
  // The 200 is the kind in front of the entry, and the entry itself says 12. The unknown outer
  // value does not stop the read, and the kind reported afterwards is that of an alarm.
  auto p = ReadBack(15, Header().i32(200).raw(AlarmEntry(12, 8).data()).zeros(16));
  auto* alarm = static_cast<TVdsAlarmPacket*>(p.get())->GetAlarm();
  ASSERT_NE(alarm, nullptr);
  EXPECT_EQ(alarm->GetKind(), claiAlarm);
  EXPECT_EQ(alarm->GetAlarmCode(), 8);

  // This is a well-formed entry of kind 0, complete with its closing zeros, so the error comes
  // from its class and not from a lack of bytes.
  const auto motion = Header().i32(0).str("").i32(0).f64(kTime).str("").zeros(16).zeros(16);
  TMemoryStream s(motion.vec());
  TVdsAlarmPacket packet;
  EXPECT_EQ(ErrorMessageOf([&] { packet.ReadFromStream(s); }), "Invalid class typecast");
}

TEST(VrmPacket, RequestedQualityIsReadAsSent) {
  // The reply's quality is derived from the request (thumbnails: request + 60), so a
  // clamp here would shift it: 0 must stay 0.
  const struct {
    int32_t sent;
    int32_t read;
  } cases[] = {{90, 90}, {29, 29}, {-100, -100}, {0, 0}, {101, 101}, {1 << 30, 1 << 30}};
  // The values include negative numbers, numbers beyond 100 and 2^30, so limiting the quality at
  // either end would change at least one of them.
  for (const auto& c : cases) {
    auto p = ReadBack(9, CameraPart("x", 1).i32(0).i32(0).i32(0).i32(c.sent).i32(0).i32(0).i32(0).zeros(12));
    EXPECT_EQ(static_cast<TVdsGetFramePacket*>(p.get())->RequestedQuality, c.read) << c.sent;
  }
}

TEST(VrmPacket, ShortReadsRaiseThePacketErrorOrThePlainOneAsEachPartDoes) {
  EnglishTexts texts;
  const struct {
    int32_t type;
    Bytes bytes;
    const char* error;
  } cases[] = {
      {1, Bytes().i32(10).raw("abc"), "VrmPacket - stream read/write error"},
      {4, Header().i32(1), "VrmPacket - stream read/write error"},
      {8, CameraPart("x", 1).i32(1000).raw("ab"), "VrmPacket - stream read/write error"},
      {12, Header().i32(9), "Stream I/O error"},
      {17, Header().i32(3).str("a"), "Stream I/O error"},
      {6, Header().i32(100000), "VrmPacket - stream read/write error"},
  };
  for (const auto& c : cases) {
    TMemoryStream s(c.bytes.vec());
    auto p = CreateVrmPacket(c.type);
    EXPECT_EQ(ErrorMessageOf([&] { p->ReadFromStream(s); }), c.error) << c.type;
  }
}

TEST(VrmPacket, RelayTransportAroundAnEnvelopeIsLaidOutAsThePeersExpect) {
  auto envelope = std::make_unique<TRwcPacket>("L", std::make_unique<TVdsPacket>(), 288, kRwcKindVideo, "P");
  TRlyTransportPacket t(std::move(envelope));
  t.SetHeaderText("R");
  t.AccountCode = "ACC";
  t.User = "u";
  t.InnerType = 5;
  t.PeerName = "peer";
  // The base classes write first, from the relay fields through the result fields to those of the
  // transport, and each closes with its own zeros. The 5 after the result is InnerType, set by the
  // test; the 5 after "P" is the type id that the envelope writes for its TVdsPacket.
  const auto bytes = Bytes()
                         .str("R")
                         .str("ACC")
                         .str("u")
                         .i32(-1)
                         .zeros(12)  // relay packet
                         .i32(0)
                         .str("")
                         .zeros(12)  // result
                         .i32(5)
                         .i32(0)
                         .i32(-1)
                         .zeros(8)
                         .str("peer")
                         .i32(0)
                         .i32(1)
                         .str("P")
                         .i32(5)
                         .str("")
                         .i32(288)
                         .str("L")
                         .i32(3)
                         .zeros(12)  // envelope
                         .zeros(12);
  EXPECT_EQ(Written(t), bytes.data());
  TMemoryStream s(bytes.vec());
  TRlyTransportPacket back;
  back.ReadFromStream(s);
  // The 12 zeros after the envelope belong to the transport packet, so the end is reached only if
  // the envelope stops at its own zeros and the transport then reads the rest.
  EXPECT_EQ(s.GetPosition(), static_cast<int64_t>(bytes.size()));
  ASSERT_NE(back.GetEnvelope(), nullptr);
  EXPECT_EQ(back.GetEnvelope()->GetCode(), 288);
  EXPECT_EQ(back.PeerName, "peer");

  // This packet is checked in the writing direction only. It starts with the same relay fields as
  // the transport packet, here three empty texts, -1 and 12 zeros, and its own fields follow.
  TRlyClientAccountGen gen;
  gen.AccountAccountCode = "A";
  gen.AccountPassword = "HEX";
  gen.ConsolePassword = "CP";
  const auto genBytes =
      Bytes().str("").str("").str("").i32(-1).zeros(12).str("A").str("").str("HEX").i32(0).zeros(12).str("CP").zeros(
          16);
  EXPECT_EQ(Written(gen), genBytes.data());
}

}  // namespace
}  // namespace vistrel

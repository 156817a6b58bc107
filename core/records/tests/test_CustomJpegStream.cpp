/*
 * Checks the recording file streams in both directions: files assembled byte by byte here are read
 * back, and files the streams write are compared with the same bytes. Header, Frame and List build
 * those files from offsets the caller types in, so the expected layout does not come from the code
 * under test. A stream is opened to read, create or repair; then frames are appended, or a camera
 * is selected and walked from First to Eof. Closing or destroying a created stream completes its
 * file. Damage is made by overwriting single fields, so a change of layout or picture size shifts
 * the offsets used throughout.
 */
#include "core/records/CustomJpegStream.h"
#include "core/records/StoredPassword.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>

#include "core/media/Jpeg.h"
#include "core/media/MotionDetector.h"
#include "core/platform/Errors.h"
#include "core/records/tests/RecordFileWalk.h"
#include "testsupport/TestSupport.h"

using namespace vistrel;
using vistrel::testing::Bytes;
using vistrel::testing::ErrorMessageOf;
using vistrel::testing::ReadFileBytes;
using vistrel::testing::TempDir;
using vistrel::testing::WalkCamera;
using vistrel::testing::WriteFileBytes;

namespace {

// The frame checksum worked out here independently: sum of (byte mod 11), mod 65535.
int16_t Sum11(const std::string& s) {
  uint32_t t = 0;
  for (unsigned char c : s) t += c % 11;
  // A remainder above 32767 turns negative here but keeps its 16 bits: 40000 becomes -25536. Frame
  // stores the bits as they are, while List goes through uint16_t so that the sign does not spread
  // into the upper half of its 32-bit field.
  return static_cast<int16_t>(t % 65535);
}

// The header takes 4 + 2 + 8 + 1 + 246 = 261 bytes, so the first frame lies at 261 unless a
// password block comes between. The list offset is at byte 6 and the password flag at byte 14. A
// list offset of 0 marks a file whose list has not been written yet.
std::string Header(int64_t listOffset, uint8_t passwordFlag = 0) {
  return Bytes().u32(0xDA5B7810).i16(2).i64(listOffset).u8(passwordFlag).zeros(246).data();
}

// prev and next are the file offsets of the same camera's neighbouring frames, -1 at the ends of
// the chain. Offsets within a frame that the damage tests rely on: checksum 12, picture length 14,
// extension length 34, previous link 38, next link 46, number 54, key length 58 and, with a
// one-character key, picture 63.
std::string Frame(int64_t time, const std::string& jpeg, int64_t prev, int64_t next, int32_t number,
                  const std::string& key) {
  // The extension length covers both links, the number and the key with its own length field: 8 +
  // 8 + 4 + 4 = 24 plus the characters, so 25 for the key "0".
  return Bytes()
      .u32(0xF471BC93)
      .i64(time)
      .i16(Sum11(jpeg))
      .i32(static_cast<int32_t>(jpeg.size()))
      .zeros(16)
      .i32(static_cast<int32_t>(24 + key.size()))
      .i64(prev)
      .i64(next)
      .i32(number)
      .str(key)
      .raw(jpeg)
      .data();
}

// One entry of the camera list. first and last are the offsets of the chain's end frames: equal
// for a single frame, -1 for a camera without frames. index pairs a frame number with the offset
// of that frame.
struct Cam {
  int64_t first, last;
  std::string name;
  std::vector<std::pair<int32_t, int64_t>> index;
  std::string mask;
};

// The payload is built first because its checksum and length stand in front of it. Those 12 bytes
// put the payload at 492 when the list starts at 480. withMasks and magic belong together: the
// older magic goes with entries that have no mask field.
std::string List(const std::vector<Cam>& cams, bool withMasks = true, uint32_t magic = 0xDA5EF811) {
  Bytes p;
  p.i32(static_cast<int32_t>(cams.size()));
  for (const auto& c : cams) {
    p.i64(c.first).i64(c.last).str(c.name).i32(static_cast<int32_t>(c.index.size()));
    for (const auto& [n, off] : c.index) p.i32(n).i64(off);
    if (withMasks) p.str(c.mask);
  }
  return Bytes()
      .u32(magic)
      .u32(static_cast<uint16_t>(Sum11(p.data())))
      .i32(static_cast<int32_t>(p.size()))
      .raw(p.data())
      .data();
}

// Ten bytes between the JPEG start and end markers; it is no real picture, so it must not go to
// DecodeFrame. The letter repeats after 26 pictures, so Jpeg(0) equals Jpeg(26) and a long test
// needs the frame number or offset to tell frames apart.
std::string Jpeg(int i) {
  return std::string("\xFF\xD8", 2) + "pict" + char('A' + i % 26) + "x" + std::string("\xFF\xD9", 2);
}

// T0 / 86400000 gives 738916 whole days, and 738916 - 693594 = 45322 is the same day as a
// date-time, the value the first test expects.
const int64_t T0 = 63842342400000LL;  // 2024-01-31 00:00:00.000 as a time stamp

// One camera, three frames; each frame of a ten-byte picture takes 34 + 4 + 24 + 1 + 10 = 73 bytes.
std::string GoldenOneCamera() {
  // 480 = 261 + 3 * 73, directly behind the last frame.
  std::string f = Header(480);
  f += Frame(T0, Jpeg(0), -1, 334, 0, "0");
  f += Frame(T0 + 100, Jpeg(1), 261, 407, 1, "0");
  f += Frame(T0 + 200, Jpeg(2), 334, -1, 2, "0");
  // The index is empty because entries are made at frame numbers 50, 100 and so on, which these
  // three frames do not reach.
  f += List({{261, 407, "Cam-1", {}, std::string("\x03mask", 5)}});
  return f;
}

// Two cameras interleaved: A0 B0 A1 B1 A2, 73 bytes per frame.
std::string GoldenTwoCameras() {
  // 626 = 261 + 5 * 73. Keys follow the order in which the cameras first appear, and frame numbers
  // count per camera: B1 is the fourth frame in the file but has number 1.
  std::string f = Header(626);
  f += Frame(T0, Jpeg(0), -1, 407, 0, "0");       // 261
  f += Frame(T0 + 1, Jpeg(1), -1, 480, 0, "1");   // 334
  f += Frame(T0 + 2, Jpeg(2), 261, 553, 1, "0");  // 407
  f += Frame(T0 + 3, Jpeg(3), 334, -1, 1, "1");   // 480
  f += Frame(T0 + 4, Jpeg(4), 407, -1, 2, "0");   // 553
  // This name is in Windows-1250. The literal is split after \xE8 because the e of "ern" is a hex
  // digit and would otherwise be taken into the escape.
  f += List({{261, 553, "Hall-1610612737", {}, ""},
             {334,
              480,
              "Gate \xE8"
              "ern\xFD-7",
              {},
              std::string("\x01\x05\x06", 3)}});
  return f;
}

std::unique_ptr<TIndexedFileJpegMultiFrameStream> OpenRead(const std::string& path, const std::string& password = {}) {
  auto s = std::make_unique<TIndexedFileJpegMultiFrameStream>();
  s->Open(path, jsmRead, {}, password);
  return s;
}

// Without a mask argument the stream gets an empty mask stream rather than a null pointer; the
// golden files show that this is stored as an empty mask.
void Append(TIndexedFileJpegMultiFrameStream& s, const std::string& jpeg, const std::string& camera, int64_t time,
            const std::string& mask = {}) {
  TMemoryStream j(std::vector<uint8_t>(jpeg.begin(), jpeg.end()));
  TMemoryStream m(std::vector<uint8_t>(mask.begin(), mask.end()));
  s.WriteCameraFrame(j, camera, &m, time);
}

}  // namespace

TEST(RecordFile, GoldenOneCameraReads) {
  TempDir d;
  WriteFileBytes(d.File("a.jfs"), GoldenOneCamera());
  auto s = OpenRead(d.File("a.jfs"));
  std::vector<std::string> names;
  s->GetCameraNames(names);
  EXPECT_EQ(names, std::vector<std::string>{"Cam-1"});
  s->SelectCamera(0);
  EXPECT_TRUE(s->HasMask());
  // The stored mask is five bytes long; its first byte, 3, is not part of the settings returned
  // here.
  EXPECT_EQ(s->MaskSettings(), "mask");
  s->First();
  EXPECT_EQ(s->FirstFrameNumber(), 0);
  EXPECT_EQ(s->LastFrameNumber(), 2);
  EXPECT_EQ(s->FirstFrameTime(), T0);
  EXPECT_EQ(s->LastFrameTime(), T0 + 200);
  EXPECT_TRUE(s->Bof());
  EXPECT_EQ(s->FrameJpeg(), Jpeg(0));
  EXPECT_EQ(s->FramePrevOffset(), -1);
  EXPECT_EQ(s->FrameNextOffset(), 334);
  EXPECT_DOUBLE_EQ(s->FrameDateTime(), 45322.0);  // 2024-01-31 as a date-time
  s->Next();
  EXPECT_FALSE(s->Bof());
  EXPECT_EQ(s->FrameNumber(), 1);
  EXPECT_EQ(s->FrameTimeMs(), T0 + 100);
  s->Next();
  EXPECT_EQ(s->FrameJpeg(), Jpeg(2));
  // Eof stays false on the last frame and turns true only when Next steps past it, so a loop on
  // !Eof still handles that frame.
  EXPECT_FALSE(s->Eof());
  s->Next();
  EXPECT_TRUE(s->Eof());
}

TEST(RecordFile, WrittenFilesEqualTheGoldenFilesByteForByte) {
  TempDir d;
  {
    // There is no Close here: leaving the scope has to write the list and put its offset into the
    // header. The second file is closed explicitly and has to come out just as complete.
    TIndexedFileJpegMultiFrameStream s;
    s.Open(d.File("one.jfw"), jsmCreate);
    for (int i = 0; i < 3; ++i) Append(s, Jpeg(i), "Cam-1", T0 + 100 * i, std::string("\x03mask", 5));
  }
  EXPECT_EQ(ReadFileBytes(d.File("one.jfw")), GoldenOneCamera());
  {
    TIndexedFileJpegMultiFrameStream s;
    s.Open(d.File("two.jfw"), jsmCreate);
    const std::string gate =
        "Gate \xC4\x8D"
        "ern\xC3\xBD-7";  // UTF-8; the file holds Windows-1250
    Append(s, Jpeg(0), "Hall-1610612737", T0);
    // The mask is passed along with each frame of the camera but appears once in the file, in the
    // camera's list entry.
    Append(s, Jpeg(1), gate, T0 + 1, std::string("\x01\x05\x06", 3));
    Append(s, Jpeg(2), "Hall-1610612737", T0 + 2);
    Append(s, Jpeg(3), gate, T0 + 3, std::string("\x01\x05\x06", 3));
    Append(s, Jpeg(4), "Hall-1610612737", T0 + 4);
    s.Close();
  }
  EXPECT_EQ(ReadFileBytes(d.File("two.jfw")), GoldenTwoCameras());
}

TEST(RecordFile, TwoCamerasKeepSeparateChains) {
  TempDir d;
  WriteFileBytes(d.File("b.jfs"), GoldenTwoCameras());
  auto s = OpenRead(d.File("b.jfs"));
  std::vector<std::string> names;
  s->GetCameraNames(names);
  EXPECT_EQ(names, (std::vector<std::string>{"Hall-1610612737",
                                             "Gate \xC4\x8D"
                                             "ern\xC3\xBD-7"}));
  // Camera 1 is walked before camera 0, so a mask or position left over from the earlier selection
  // would show. The HasMask checks count on WalkCamera leaving its camera selected.
  EXPECT_EQ(WalkCamera(*s, 1), (std::vector<std::string>{Jpeg(1), Jpeg(3)}));
  EXPECT_TRUE(s->HasMask());
  EXPECT_EQ(WalkCamera(*s, 0), (std::vector<std::string>{Jpeg(0), Jpeg(2), Jpeg(4)}));
  EXPECT_FALSE(s->HasMask());
  // Every frame visited from camera 1 carries camera 1's key.
  s->SelectCamera(1);
  s->First();
  while (!s->Eof()) {
    EXPECT_EQ(s->FrameCameraKey(), 1);
    s->Next();
  }
}

TEST(RecordFile, OlderListMagicReadsWithoutMasks) {
  TempDir d;
  // The second entry has no name and offsets of -1. That is a legal camera without frames: it must
  // open, get the substitute name and walk as empty.
  std::string f = Header(334) + Frame(T0, Jpeg(0), -1, -1, 0, "0") +
                  List({{261, 261, "Old", {}, ""}, {-1, -1, "", {}, ""}}, false, 0xDA5EF810);
  WriteFileBytes(d.File("old.jfs"), f);
  auto s = OpenRead(d.File("old.jfs"));
  std::vector<std::string> names;
  s->GetCameraNames(names);
  EXPECT_EQ(names, (std::vector<std::string>{"Old", "[Unknown]"}));
  EXPECT_EQ(WalkCamera(*s, 0), std::vector<std::string>{Jpeg(0)});
  EXPECT_FALSE(s->HasMask());
  EXPECT_TRUE(WalkCamera(*s, 1).empty());
}

TEST(RecordFile, PasswordBlock) {
  TempDir d;
  // "pw" scrambled with base 200: 'p' + 200 = 56, 'w' + 200 + 1 = 64; fillers arbitrary.
  const std::string block = Bytes().i32(5).raw({200, 56, 0xAA, 64, 0x55}).data();
  // The block is a 4-byte length and 5 bytes of data: the base, then a scrambled byte and a filler
  // for each of the two characters. Sums wrap at 256, so 112 + 200 = 312 is stored as 56 and 119 +
  // 201 = 320 as 64. The first frame moves from 261 to 270.
  const int64_t first = 261 + 9;
  std::string f =
      Header(first + 73, 1) + block + Frame(T0, Jpeg(0), -1, -1, 0, "0") + List({{first, first, "C", {}, ""}});
  WriteFileBytes(d.File("p.jfs"), f);
  EXPECT_EQ(WalkCamera(*OpenRead(d.File("p.jfs"), "pw"), 0), std::vector<std::string>{Jpeg(0)});
  EXPECT_EQ(ErrorMessageOf([&] { OpenRead(d.File("p.jfs"), "px"); }), "Stream login error");
  EXPECT_EQ(ErrorMessageOf([&] { OpenRead(d.File("p.jfs"), ""); }), "Stream login error");

  // Written with a password: the same layout around the (randomly based) scrambled bytes.
  {
    TIndexedFileJpegMultiFrameStream s;
    s.Open(d.File("w.jfw"), jsmCreate, {}, "pw");
    Append(s, Jpeg(0), "C", T0);
  }
  const std::string w = ReadFileBytes(d.File("w.jfw"));
  ASSERT_EQ(w.size(), f.size());
  // The first 265 bytes are the header and the block length. The base at 265 is random, so the
  // characters at 266 and 268 are checked by subtracting it, and the second also by its position
  // 1; the cast back to uint8_t undoes the wrap. The fillers at 267 and 269 are not compared, and
  // from 270 on both files must agree.
  EXPECT_EQ(w.substr(0, 265), f.substr(0, 265));
  EXPECT_EQ(static_cast<uint8_t>(static_cast<uint8_t>(w[266]) - static_cast<uint8_t>(w[265])), 'p');
  EXPECT_EQ(static_cast<uint8_t>(static_cast<uint8_t>(w[268]) - static_cast<uint8_t>(w[265]) - 1), 'w');
  EXPECT_EQ(w.substr(270), f.substr(270));
  EXPECT_EQ(WalkCamera(*OpenRead(d.File("w.jfw"), "pw"), 0), std::vector<std::string>{Jpeg(0)});
}

TEST(RecordFile, CreatedFileWithoutFramesIsDeleted) {
  TempDir d;
  {
    TIndexedFileJpegMultiFrameStream s;
    // The file is made by Open, not by the first frame, so a recording that never gets a frame has
    // to be removed again when the stream goes away.
    s.Open(d.File("e.jfw"), jsmCreate);
    EXPECT_TRUE(std::filesystem::exists(d.File("e.jfw")));
  }
  EXPECT_FALSE(std::filesystem::exists(d.File("e.jfw")));
}

TEST(RecordFile, IndexEveryFiftyFrames) {
  TempDir d;
  std::vector<int64_t> offsets;
  {
    TIndexedFileJpegMultiFrameStream s;
    s.Open(d.File("i.jfw"), jsmCreate);
    // Numbers 0 to 130 for each camera pass the index marks at 50 and 100 and stop short of the
    // next one.
    for (int i = 0; i <= 130; ++i) {
      Append(s, Jpeg(i), "X", T0 + i);
      Append(s, Jpeg(i), "Y", T0 + i);
    }
  }
  // Every frame takes 73 bytes; X's frame n is at 261 + 146 n.
  auto at = [](int n) { return int64_t{261} + 146 * n; };
  const std::string f = ReadFileBytes(d.File("i.jfw"));
  const int64_t listAt = at(131);
  // Frame 0 gets no index entry, since the first offset already leads there. Y's frames each
  // follow X's by one frame, hence the 73 added to its offsets.
  EXPECT_EQ(f.substr(static_cast<size_t>(listAt)),
            List({{at(0), at(130), "X", {{50, at(50)}, {100, at(100)}}, ""},
                  {at(0) + 73, at(130) + 73, "Y", {{50, at(50) + 73}, {100, at(100) + 73}}, ""}}));
  auto s = OpenRead(d.File("i.jfw"));
  s->SelectCamera(0);
  EXPECT_EQ(s->FindIndexOffset(120), at(100));
  EXPECT_EQ(s->FindIndexOffset(100), at(100));
  EXPECT_EQ(s->FindIndexOffset(99), at(50));
  // No entry lies at or below 30, so the answer is -1 and a search has to begin at the camera's
  // first frame.
  EXPECT_EQ(s->FindIndexOffset(30), -1);
  EXPECT_EQ(s->FindIndexOffset(0), -1);
  s->SelectCamera(1);
  for (int n : {0, 1, 49, 50, 51, 99, 100, 129, 130}) {
    // The count of headers read shows whether the index is used. Walking forward from the nearest
    // entry costs most just before the next mark: 50 to 99 is 50 headers, and so is 0 to 49.
    // Walking to frame 130 from the start would take 131.
    const int64_t before = s->FrameHeadersRead();
    ASSERT_TRUE(s->LocateFrame(n)) << n;
    EXPECT_EQ(s->FrameNumber(), n);
    EXPECT_EQ(s->FrameOffset(), at(n) + 73);
    EXPECT_EQ(s->FrameJpeg(), Jpeg(n));
    EXPECT_LE(s->FrameHeadersRead() - before, 50) << n;
  }
  EXPECT_FALSE(s->LocateFrame(131));
}

TEST(RecordFile, OffsetAccess) {
  TempDir d;
  WriteFileBytes(d.File("b.jfs"), GoldenTwoCameras());
  auto s = OpenRead(d.File("b.jfs"));
  s->SelectCamera(0);
  TMemoryStream jpeg;
  int64_t prev = 0, next = 0;
  // Reading the last frame also has to make the first frame's time known, although only the last
  // one was asked for.
  ASSERT_TRUE(s->ReadLastFrame(prev, next, &jpeg));
  EXPECT_EQ(prev, 407);
  EXPECT_EQ(next, -1);
  EXPECT_EQ(s->FirstFrameTime(), T0);
  EXPECT_EQ(s->FrameNumber(), 2);
  EXPECT_EQ(std::string(jpeg.Bytes().begin(), jpeg.Bytes().end()), Jpeg(4));
  s->SetFramePosition(prev);
  // The null picture stream asks for the links and the frame's fields alone. prev is the position
  // just set and is then replaced by the link one frame further back.
  s->ReadFrameData(prev, next, nullptr);
  EXPECT_EQ(prev, 261);
  EXPECT_EQ(next, 553);
  EXPECT_EQ(s->FrameNumber(), 1);
  jpeg.Clear();
  ASSERT_TRUE(s->ReadFirstFrame(prev, next, &jpeg));
  EXPECT_EQ(prev, -1);
  EXPECT_EQ(next, 407);
  EXPECT_EQ(s->LastFrameNumber(), 2);
  EXPECT_EQ(s->GetFirstFrameOffset(), 261);
  // The file has cameras 0 and 1. A number outside the list is no error: it selects nothing,
  // offsets read as -1, reads return false, and Bof and Eof are true together.
  s->SelectCamera(5);
  EXPECT_EQ(s->GetFirstFrameOffset(), -1);
  EXPECT_FALSE(s->ReadFirstFrame(prev, next, &jpeg));
  EXPECT_TRUE(s->Eof());
  EXPECT_TRUE(s->Bof());
}

TEST(RecordFile, FrameCallbackGetsEachFrame) {
  TempDir d;
  WriteFileBytes(d.File("a.jfs"), GoldenOneCamera());
  auto s = OpenRead(d.File("a.jfs"));
  std::vector<int32_t> seen;
  // The frame's fields must already be set when the callback runs, because it asks the stream for
  // the frame number. A walk has to report a frame once only.
  s->SetFrameCallback([&](TCustomJpegStream& st) { seen.push_back(st.FrameNumber()); });
  WalkCamera(*s, 0);
  EXPECT_EQ(seen, (std::vector<int32_t>{0, 1, 2}));
}

// Damaged and hostile files: each gives its message and nothing is allocated for
// counts or lengths that the file cannot hold.
TEST(RecordFile, DamagedFilesGiveTheirErrors) {
  const std::string good = GoldenOneCamera();
  // Replaces bytes without changing the file's length, so the other offsets stay valid and a case
  // differs from the good file in just one field.
  auto with = [&](size_t at, const std::string& bytes) {
    std::string f = good;
    f.replace(at, bytes.size(), bytes);
    return f;
  };
  // The list's checksum is at list + 4, the payload length at list + 8 and the payload at list +
  // 12.
  const size_t list = 480, payload = 492;
  struct Case {
    const char* what;
    std::string file;
    const char* error;
  };
  // Offsets 0 and 100 lie before 261, where frames begin, and count as inconsistent, while an
  // offset past the end counts as a failed read. The Q lands in the index count, and the checksum
  // has to catch it before that count is used. The upper half of the checksum field must be zero
  // even when the lower half matches. In the password case the list offset 300 lies inside the
  // 365-byte file, so it is the length that fails.
  const std::vector<Case> cases = {
      {"empty file", "", "Stream I/O error"},
      {"short header", good.substr(0, 100), "Stream I/O error"},
      {"header magic", with(0, Bytes().u32(0xDA5B7811).data()), "Invalid stream header"},
      {"version 1", with(4, Bytes().i16(1).data()), "Invalid stream header"},
      {"still being written", with(6, Bytes().i64(0).data()), "Stream consistency error"},
      {"list offset inside header", with(6, Bytes().i64(100).data()), "Stream consistency error"},
      {"list offset beyond the file", with(6, Bytes().i64(100000).data()), "Stream I/O error"},
      {"list magic", with(list, Bytes().u32(0xDA5EF812).data()), "Invalid camera list header"},
      {"payload byte changed", with(payload + 30, "Q"), "Camera list checksum error"},
      {"payload checksum high bits", with(list + 6, Bytes().i16(1).data()), "Camera list checksum error"},
      {"payload length beyond the file", with(list + 8, Bytes().i32(0x7FFFFFF0).data()), "Stream I/O error"},
      {"payload length negative", with(list + 8, Bytes().i32(-4).data()), "Stream I/O error"},
      {"password length beyond the file", Header(300, 1) + Bytes().i32(0x7FFFFFFF).zeros(100).data(),
       "Stream I/O error"},
  };
  TempDir d;
  for (const auto& c : cases) {
    WriteFileBytes(d.File("x.jfs"), c.file);
    EXPECT_EQ(ErrorMessageOf([&] { OpenRead(d.File("x.jfs")); }), c.error) << c.what;
  }
}

// Lists whose checksum is right but whose counts and offsets do not fit the file.
TEST(RecordFile, ListContentsAreCheckedAgainstTheFile) {
  const std::string frames = Header(0) + Frame(T0, Jpeg(0), -1, -1, 0, "0");
  struct Case {
    const char* what;
    std::string payload;
    const char* error;
  };
  // The only frame lies at 261 and the list begins at 334, so 10 is in the header and 334 is
  // already the list's first byte. An index offset of -1 is refused, although first and last may
  // be -1 for a camera without frames. The counts and lengths claim more than the payload holds,
  // such as a million cameras in 4 bytes.
  const std::vector<Case> cases = {
      {"camera count too large", Bytes().i32(1000000).data(), "Stream I/O error"},
      {"camera count negative", Bytes().i32(-1).data(), "Stream I/O error"},
      {"first offset in the header", Bytes().i32(1).i64(10).i64(261).str("C").i32(0).i32(0).data(),
       "Stream consistency error"},
      {"last offset in the list", Bytes().i32(1).i64(261).i64(334).str("C").i32(0).i32(0).data(),
       "Stream consistency error"},
      {"index count too large", Bytes().i32(1).i64(261).i64(261).str("C").i32(500000000).i32(0).data(),
       "Stream I/O error"},
      {"index offset outside", Bytes().i32(1).i64(261).i64(261).str("C").i32(1).i32(50).i64(-1).i32(0).data(),
       "Stream consistency error"},
      {"name longer than the list", Bytes().i32(1).i64(261).i64(261).i32(90000).raw("C").i32(0).i32(0).data(),
       "Stream I/O error"},
      {"mask longer than the list", Bytes().i32(1).i64(261).i64(261).str("C").i32(0).i32(70000).data(),
       "Stream I/O error"},
  };
  TempDir d;
  for (const auto& c : cases) {
    std::string f = frames;
    // Bytes 6 to 13 hold the list offset; 334 = 261 + 73.
    f.replace(6, 8, Bytes().i64(334).data());
    // The checksum is worked out for each payload, since a wrong one would be reported first and
    // hide the checks meant here.
    f += Bytes()
             .u32(0xDA5EF811)
             .u32(static_cast<uint16_t>(Sum11(c.payload)))
             .i32(static_cast<int32_t>(c.payload.size()))
             .raw(c.payload)
             .data();
    WriteFileBytes(d.File("x.jfs"), f);
    EXPECT_EQ(ErrorMessageOf([&] { OpenRead(d.File("x.jfs")); }), c.error) << c.what;
  }
}

TEST(RecordFile, DamagedFramesAndLinks) {
  TempDir d;
  struct Case {
    const char* what;
    size_t at;
    std::string bytes;
    int steps;  // Next calls before the error
    const char* error;
  };
  // Frame 0 lies at 261 and frame 1 at 334. A next link must lead further into the file: 261
  // written into frame 0 points at itself, and following it would never end. 470 is only 10 bytes
  // before the list at 480, too little for a frame. INT32_MAX is refused as a number because the
  // next frame's number would overflow.
  const std::vector<Case> cases = {
      {"frame magic", 334, Bytes().u32(0xF471BC94).data(), 1, "Invalid frame"},
      {"picture byte changed", 334 + 63 + 3, "Z", 1, "Invalid frame"},
      {"stored checksum changed", 334 + 12, Bytes().i16(7).data(), 1, "Invalid frame"},
      {"picture length beyond the data", 334 + 14, Bytes().i32(1000).data(), 1, "Invalid frame"},
      {"picture length negative", 334 + 14, Bytes().i32(-5).data(), 1, "Invalid frame"},
      {"extension length beyond the data", 334 + 34, Bytes().i32(5000).data(), 1, "Invalid frame"},
      {"extension shorter than its fields", 334 + 34, Bytes().i32(10).data(), 1, "Invalid frame"},
      {"key longer than the extension", 334 + 34 + 24, Bytes().i32(50).data(), 1, "Invalid frame"},
      {"frame number negative", 334 + 34 + 20, Bytes().i32(-1).data(), 1, "Invalid frame"},
      {"frame number that cannot be counted on", 334 + 34 + 20, Bytes().i32(INT32_MAX).data(), 1, "Invalid frame"},
      {"next link backwards", 261 + 46, Bytes().i64(261).data(), 1, "Stream consistency error"},
      {"next link into the list", 334 + 46, Bytes().i64(470).data(), 2, "Stream consistency error"},
  };
  for (const auto& c : cases) {
    std::string f = GoldenOneCamera();
    f.replace(c.at, c.bytes.size(), c.bytes);
    WriteFileBytes(d.File("x.jfs"), f);
    // Opening has to succeed: Open checks the header and the list, and a damaged frame is reported
    // only when a walk reaches it.
    auto s = OpenRead(d.File("x.jfs"));
    s->SelectCamera(0);
    std::string err = ErrorMessageOf([&] {
      s->First();
      for (int i = 0; i < c.steps; ++i) s->Next();
    });
    EXPECT_EQ(err, c.error) << c.what;
  }
}

TEST(RecordFile, FileBeingWrittenIsLockedAndRepairedCopyReads) {
  TempDir d;
  TIndexedFileJpegMultiFrameStream w;
  w.Open(d.File("VTS20240131235959123.jfw"), jsmCreate);
  Append(w, Jpeg(0), "A", T0);
  Append(w, Jpeg(1), "B", T0 + 1);
  Append(w, Jpeg(2), "A", T0 + 2);
  // A reader sees that the file is not complete.
  EXPECT_EQ(ErrorMessageOf([&] { OpenRead(d.File("VTS20240131235959123.jfw")); }), "Stream consistency error");
  // No second writer and no repair while the file is written.
  const std::string inUse = "Cannot open file \"" + d.File("VTS20240131235959123.jfw") +
                            "\". The process cannot access the file because it is being used by another process";
  TIndexedFileJpegMultiFrameStream other;
  // The lock keeps out writers and repairs, while the reader above got as far as the header and
  // found the list missing, hence the different message.
  EXPECT_EQ(ErrorMessageOf([&] { other.Open(d.File("VTS20240131235959123.jfw"), jsmCreate); }), inUse);
  EXPECT_EQ(ErrorMessageOf([&] { other.Open(d.File("VTS20240131235959123.jfw"), jsmRepair); }), inUse);
  // A copy of the file as a crash would leave it repairs and reads.
  WriteFileBytes(d.File("copy.jfw"), ReadFileBytes(d.File("VTS20240131235959123.jfw")));
  // The copy was taken while w still had the file open, so each frame must have reached the file
  // when it was written, without waiting for Close. A pause of 0 keeps the repair from sleeping.
  TIndexedFileJpegMultiFrameStream r;
  r.SetRepairPauseMs(0);
  std::vector<std::string> progress;
  r.Open(d.File("copy.jfw"), jsmRepair, [&](TCustomJpegStream&, const std::string& n) { progress.push_back(n); });
  EXPECT_EQ(r.Mode(), jsmRepair);
  // The callback gets the running count of readable frames as text, not a camera name.
  EXPECT_EQ(progress, (std::vector<std::string>{"1", "2", "3"}));
  std::vector<std::string> names;
  r.GetCameraNames(names);
  // Frames carry only the camera's key; the names A and B are written with the list at Close. A
  // repair without that list can name cameras only by their keys.
  EXPECT_EQ(names, (std::vector<std::string>{"0", "1"}));
  EXPECT_EQ(WalkCamera(r, 0), (std::vector<std::string>{Jpeg(0), Jpeg(2)}));
  EXPECT_EQ(WalkCamera(r, 1), std::vector<std::string>{Jpeg(1)});
  // The writer still completes its own file.
  w.Close();
  EXPECT_EQ(WalkCamera(*OpenRead(d.File("VTS20240131235959123.jfw")), 1), std::vector<std::string>{Jpeg(1)});
}

TEST(RecordFile, RepairWritesTheListByHand) {
  TempDir d;
  // Frames A0 B0 A1 as a crash left them: no list, A0 not yet linked to A1, and
  // half a frame at the end.
  std::string f = Header(0);
  f += Frame(T0, Jpeg(0), -1, -1, 0, "0");
  f += Frame(T0 + 1, Jpeg(1), -1, -1, 0, "1");
  f += Frame(T0 + 2, Jpeg(2), 261, -1, 1, "0");
  // The 50 bytes kept end inside the next link, which takes bytes 46 to 53, so neither the number
  // nor the picture is there.
  const std::string torn = Frame(T0 + 3, Jpeg(3), 334, -1, 1, "1");
  WriteFileBytes(d.File("r.jfw"), f + torn.substr(0, 50));
  {
    TIndexedFileJpegMultiFrameStream r;
    r.SetRepairPauseMs(0);
    r.Open(d.File("r.jfw"), jsmRepair);
  }
  // The repair puts the list at 480, where the torn frame began, and derives A0's next link 407
  // from the position of A1.
  std::string expected = Header(480);
  expected += Frame(T0, Jpeg(0), -1, 407, 0, "0");
  expected += Frame(T0 + 1, Jpeg(1), -1, -1, 0, "1");
  expected += Frame(T0 + 2, Jpeg(2), 261, -1, 1, "0");
  expected += List({{261, 407, "0", {}, ""}, {334, 334, "1", {}, ""}});
  EXPECT_EQ(ReadFileBytes(d.File("r.jfw")), expected);
  // A complete file is left as it is.
  {
    TIndexedFileJpegMultiFrameStream r;
    r.SetRepairPauseMs(0);
    int calls = 0;
    // Zero calls mean that no frame was scanned: a file with a valid list is recognised before the
    // scan starts.
    r.Open(d.File("r.jfw"), jsmRepair, [&](TCustomJpegStream&, const std::string&) { ++calls; });
    EXPECT_EQ(calls, 0);
  }
  EXPECT_EQ(ReadFileBytes(d.File("r.jfw")), expected);
}

TEST(RecordFile, RepairStopsAtTheFirstUnreadableFrame) {
  TempDir d;
  struct Case {
    const char* what;
    std::string tail;
  };
  const std::string third = Frame(T0 + 2, Jpeg(2), 261, -1, 1, "0");
  std::string badSum = third;
  // Byte 70 is the x in the picture, 63 + 7. Flipping its lowest bit turns 120 into 121, whose
  // remainder by 11 is 0 instead of 10, so the checksum no longer matches.
  badSum[70] ^= 1;
  const std::vector<Case> cases = {
      {"nothing after", ""},
      {"torn header", third.substr(0, 20)},
      {"torn picture", third.substr(0, third.size() - 1)},
      {"checksum", badSum},
      {"an older list", List({{261, 261, "zz", {}, ""}})},
      {"zeros", std::string(500, '\0')},
  };
  for (const auto& c : cases) {
    const std::string f =
        Header(0) + Frame(T0, Jpeg(0), -1, -1, 0, "0") + Frame(T0 + 1, Jpeg(1), -1, -1, 0, "1") + c.tail;
    WriteFileBytes(d.File("r.jfw"), f);
    TIndexedFileJpegMultiFrameStream r;
    r.SetRepairPauseMs(0);
    ASSERT_EQ(ErrorMessageOf([&] { r.Open(d.File("r.jfw"), jsmRepair); }), "(no error)") << c.what;
    EXPECT_EQ(WalkCamera(r, 0), std::vector<std::string>{Jpeg(0)}) << c.what;
    EXPECT_EQ(WalkCamera(r, 1), std::vector<std::string>{Jpeg(1)}) << c.what;
    r.Close();
    // 407 = 261 + 2 * 73 is the end of the second frame. The list takes 12 + 4 + 2 * 29 = 74
    // bytes, so the file ends at 481 whatever followed the frames. The 500 zeros would leave it
    // longer if the repair did not cut it off.
    EXPECT_EQ(ReadFileBytes(d.File("r.jfw")).size(),
              407u + List({{261, 261, "0", {}, ""}, {334, 334, "1", {}, ""}}).size())
        << c.what;
  }
  // A file whose header is damaged is not touched.
  WriteFileBytes(d.File("h.jfw"), std::string(300, 'x'));
  TIndexedFileJpegMultiFrameStream r;
  EXPECT_EQ(ErrorMessageOf([&] { r.Open(d.File("h.jfw"), jsmRepair); }), "Invalid stream header");
  EXPECT_EQ(ReadFileBytes(d.File("h.jfw")), std::string(300, 'x'));
}

// The pause is paced by the bytes read, not by the frames: a file of a million small
// frames must not take a pause per frame.
TEST(RecordFile, RepairPausesAfterEachFewMegabytesNotAfterEachFrame) {
  TempDir d;
  std::string f = Header(0);
  int64_t prev = -1;
  for (int i = 0; i < 100; ++i) {
    const int64_t at = static_cast<int64_t>(f.size());
    // Each next link is -1, so finding all 100 frames at the end shows that the repair has joined
    // them itself.
    f += Frame(T0 + i, Jpeg(i), prev, -1, i, "0");
    prev = at;
  }
  const int64_t frameBytes = static_cast<int64_t>(Frame(T0, Jpeg(0), -1, -1, 0, "0").size());
  struct Case {
    int64_t everyBytes;
    int pauses;
  };
  // By default 100 small frames are far below one pause; every 10 frames' bytes give a
  // pause after frames 10, 20, ..., 90 (none after the last).
  for (const Case c : {Case{0, 0}, Case{10 * frameBytes, 9}}) {
    WriteFileBytes(d.File("r.jfw"), f);
    TIndexedFileJpegMultiFrameStream r;
    // A table value of 0 leaves the built-in byte count in force.
    if (c.everyBytes > 0) r.SetRepairPauseBytes(c.everyBytes);
    std::vector<int> pauses;
    // The real sleep is replaced by a recorder, so the test does not wait and the length of each
    // pause can be checked along with their number.
    r.SetRepairSleep([&](int ms) { pauses.push_back(ms); });
    r.Open(d.File("r.jfw"), jsmRepair);
    EXPECT_EQ(pauses, std::vector<int>(static_cast<size_t>(c.pauses), kDefaultRepairPauseMs)) << c.everyBytes;
    EXPECT_EQ(WalkCamera(r, 0).size(), 100u);
  }
}

TEST(RecordFile, RepairPausesForRealByDefault) {
  TempDir d;
  WriteFileBytes(d.File("r.jfw"), Header(0) + Frame(T0, Jpeg(0), -1, -1, 0, "0") +
                                      Frame(T0 + 1, Jpeg(1), 261, -1, 1, "0") +
                                      Frame(T0 + 2, Jpeg(2), 334, -1, 2, "0"));
  TIndexedFileJpegMultiFrameStream r;
  r.SetRepairPauseBytes(1);  // a pause after each frame here
  const auto start = std::chrono::steady_clock::now();
  r.Open(d.File("r.jfw"), jsmRepair);
  // Three frames give two pauses, as none follows the last frame. Only the lower bound is checked,
  // because a sleep may last longer than asked.
  EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(2 * kDefaultRepairPauseMs));
  EXPECT_EQ(WalkCamera(r, 0).size(), 3u);
}

TEST(RecordFile, NamelessStreamWorksInMemory) {
  TIndexedFileJpegMultiFrameStream s;
  s.Open("", jsmCreate);
  for (int i = 0; i < 3; ++i) Append(s, Jpeg(i), "Cam-1", T0 + 100 * i, std::string("\x03mask", 5));
  s.Close();
  const auto bytes = s.MemoryImage();
  EXPECT_EQ(std::string(bytes.begin(), bytes.end()), GoldenOneCamera());
  // The image outlives Close, and opening the same object again without a name reads it back;
  // another stream object would not have these bytes.
  s.Open("", jsmRead);
  EXPECT_EQ(WalkCamera(s, 0).size(), 3u);
}

TEST(RecordFile, MotionMaskAndDecodedFrame) {
  TempDir d;
  TMotionDetector saved(TMotionDetector::kGridMode, nullptr);
  saved.SetThreshold(17);
  saved.SetTolerance(33);
  TMemoryStream mask;
  saved.SaveToStream(mask);
  TPicture red(32, 24);
  // The third argument is red, matching byte 2 of a pixel in a scan line. JPEG is lossy, so the
  // check at the end asks for more than 200 and not for exactly 255.
  red.Fill(0, 0, 255);
  TMemoryStream jpeg;
  EncodeJpeg(red, jpeg);
  {
    TIndexedFileJpegMultiFrameStream s;
    s.Open(d.File("m.jfw"), jsmCreate);
    s.WriteCameraFrame(jpeg, "Masked", &mask, T0);
    // The same picture stream is written a second time, and this second frame is the one decoded
    // below, so a write must store the whole picture wherever the first write left the stream.
    s.WriteCameraFrame(jpeg, "Plain", nullptr, T0 + 1);
  }
  auto s = OpenRead(d.File("m.jfw"));
  TMotionDetector loaded(TMotionDetector::kGridMode, nullptr);
  // Switched off before loading, so that IsEnabled can be true afterwards only through
  // LoadMotionMask.
  loaded.Disable();
  s->SelectCamera(0);
  ASSERT_TRUE(s->HasMask());
  s->LoadMotionMask(loaded);
  EXPECT_EQ(loaded.GetThreshold(), 17);
  EXPECT_EQ(loaded.GetTolerance(), 33);
  EXPECT_TRUE(loaded.IsEnabled());
  s->SelectCamera(1);
  EXPECT_FALSE(s->HasMask());
  loaded.Disable();
  // Loading for a camera without a mask must not keep the previous camera's settings: the
  // threshold goes from 17 to 49, and the detector is enabled here too.
  s->LoadMotionMask(loaded);
  EXPECT_EQ(loaded.GetThreshold(), 49);
  EXPECT_TRUE(loaded.IsEnabled());
  s->First();
  TPicture p;
  s->DecodeFrame(p);
  ASSERT_EQ(p.Width(), 32);
  ASSERT_EQ(p.Height(), 24);
  EXPECT_GT(p.ScanLine(10)[2], 200);
}

// The building blocks on their own: a version-1 file of frames without extension, and
// a multi-camera file whose frames carry only the key and whose list is text lines.
TEST(RecordFile, PlainAndMultiFrameBuildingBlocks) {
  TempDir d;
  // Such a frame has neither an extension length nor links, so it is 34 + 10 = 44 bytes long and
  // the next frame is simply the one that follows in the file.
  auto frameV1 = [](int64_t time, const std::string& jpeg) {
    return Bytes()
        .u32(0xF471BC93)
        .i64(time)
        .i16(Sum11(jpeg))
        .i32(static_cast<int32_t>(jpeg.size()))
        .zeros(16)
        .raw(jpeg)
        .data();
  };
  // The version-1 header is 4 + 2 + 256 = 262 bytes, one more than the 261 of version 2, so
  // offsets cannot be carried over from the other tests.
  const std::string v1 =
      Bytes().u32(0xDA5B7810).i16(1).zeros(256).data() + frameV1(T0, Jpeg(0)) + frameV1(T0 + 1, Jpeg(1));
  {
    TFileJpegStream s;
    s.Open(d.File("v1.jfs"), jsmCreate);
    for (int i = 0; i < 2; ++i) {
      const std::string j = Jpeg(i);
      TMemoryStream js(std::vector<uint8_t>(j.begin(), j.end()));
      s.WriteFrame(js, T0 + i);
    }
  }
  EXPECT_EQ(ReadFileBytes(d.File("v1.jfs")), v1);
  {
    TFileJpegStream s;
    s.Open(d.File("v1.jfs"), jsmRead);
    std::vector<std::string> seen;
    for (s.First(); !s.Eof(); s.Next()) seen.push_back(s.FrameJpeg());
    EXPECT_EQ(seen, (std::vector<std::string>{Jpeg(0), Jpeg(1)}));
  }

  // The extension is just the key with its length field, 4 + 1 = 5 bytes; there are no links and
  // no frame number.
  auto frameKey = [](int64_t time, const std::string& jpeg, const std::string& key) {
    return Bytes()
        .u32(0xF471BC93)
        .i64(time)
        .i16(Sum11(jpeg))
        .i32(static_cast<int32_t>(jpeg.size()))
        .zeros(16)
        .i32(static_cast<int32_t>(4 + key.size()))
        .str(key)
        .raw(jpeg)
        .data();
  };
  // Frames of 34 + 4 + 5 + 10 = 53 bytes.
  const std::string multi = Header(261 + 3 * 53) + frameKey(T0, Jpeg(0), "0") + frameKey(T0 + 1, Jpeg(1), "1") +
                            frameKey(T0 + 2, Jpeg(2), "0") + "Hall\r\nGate\r\n";
  {
    TFileJpegMultiFrameStream s;
    s.Open(d.File("m.jfs"), jsmCreate);
    // The position of a name in the closing text lines is the key in the frames: Hall is 0 and
    // Gate is 1, and the second Hall frame uses key 0 again.
    const char* cams[] = {"Hall", "Gate", "Hall"};
    for (int i = 0; i < 3; ++i) {
      const std::string j = Jpeg(i);
      TMemoryStream js(std::vector<uint8_t>(j.begin(), j.end()));
      s.WriteCameraFrame(js, cams[i], nullptr, T0 + i);
    }
  }
  EXPECT_EQ(ReadFileBytes(d.File("m.jfs")), multi);
  TFileJpegMultiFrameStream s;
  s.Open(d.File("m.jfs"), jsmRead);
  std::vector<std::string> names;
  s.GetCameraNames(names);
  EXPECT_EQ(names, (std::vector<std::string>{"Hall", "Gate"}));
  s.SelectCamera(0);
  std::vector<std::string> seen;
  // Without links the walk has to go through the frames in file order and pass over Gate's frame
  // by its key.
  for (s.First(); !s.Eof(); s.Next()) seen.push_back(s.FrameJpeg());
  EXPECT_EQ(seen, (std::vector<std::string>{Jpeg(0), Jpeg(2)}));
}

TEST(RecordFile, RepairEndsEachChainAtTheLastWholeFrame) {
  TempDir d;
  // A0 already links to A1, but A1 never reached the disk whole.
  const std::string a1 = Frame(T0 + 1, Jpeg(1), 261, -1, 1, "0");
  // A1 is cut at 60 of its 73 bytes, before the picture at 63. A0's link to 334 has to become -1,
  // because the repair puts the list at that very offset.
  WriteFileBytes(d.File("r.jfw"), Header(0) + Frame(T0, Jpeg(0), -1, 334, 0, "0") + a1.substr(0, 60));
  {
    TIndexedFileJpegMultiFrameStream r;
    r.SetRepairPauseMs(0);
    r.Open(d.File("r.jfw"), jsmRepair);
    EXPECT_EQ(WalkCamera(r, 0), std::vector<std::string>{Jpeg(0)});
  }
  EXPECT_EQ(ReadFileBytes(d.File("r.jfw")),
            Header(334) + Frame(T0, Jpeg(0), -1, -1, 0, "0") + List({{261, 261, "0", {}, ""}}));
}

namespace {
// A disk that fails to flush on demand.
class FlushFailingStream : public TIndexedFileJpegMultiFrameStream {
 public:
  bool failFlush = false;

 protected:
  // Throws ahead of the base class, so the new frame is not flushed. The flag lets one stream fail
  // and then carry on.
  void FlushFrames() override {
    if (failFlush) throw Exception("Stream I/O error");
    TIndexedFileJpegMultiFrameStream::FlushFrames();
  }
};
}  // namespace

TEST(RecordFile, FrameThatFailsToReachTheDiskLeavesItsPredecessorUnlinked) {
  TempDir d;
  {
    FlushFailingStream s;
    s.Open(d.File("f.jfw"), jsmCreate);
    Append(s, Jpeg(0), "A", T0);
    s.failFlush = true;
    // The failed frame was to lie at 334. A0 may be linked to it only once the flush has
    // succeeded; otherwise A0 would point at 334, where B's frame goes next, and A's chain would
    // run into another camera.
    EXPECT_EQ(ErrorMessageOf([&] { Append(s, Jpeg(1), "A", T0 + 1); }), "Stream I/O error");
    s.failFlush = false;
    // Another camera's frame takes the place of the failed one.
    Append(s, Jpeg(2), "B", T0 + 2);
  }
  const std::string f = ReadFileBytes(d.File("f.jfw"));
  // A's last offset is still 261 and B's frame sits at 334, so the failed write has left no trace
  // in the links, the list or the write position.
  EXPECT_EQ(f, Header(407) + Frame(T0, Jpeg(0), -1, -1, 0, "0") + Frame(T0 + 2, Jpeg(2), -1, -1, 0, "1") +
                   List({{261, 261, "A", {}, ""}, {334, 334, "B", {}, ""}}));
}

namespace {
// The pictures of a camera from its last frame back to its first, along the previous links.
std::vector<std::string> WalkCameraBackwards(TIndexedFileJpegMultiFrameStream& s, int camera) {
  std::vector<std::string> out;
  s.SelectCamera(camera);
  int64_t prev, next;
  TMemoryStream jpeg;
  if (!s.ReadLastFrame(prev, next, &jpeg)) return out;
  for (;;) {
    out.emplace_back(jpeg.Bytes().begin(), jpeg.Bytes().end());
    if (prev < 0) break;
    // Emptied before the next read, so that bytes of one picture cannot end up in the entry of
    // another.
    jpeg.SetSize(0);
    s.SetFramePosition(prev);
    s.ReadFrameData(prev, next, &jpeg);
  }
  return out;
}
}  // namespace

// A damaged frame in the middle of a file left open by a crash: the frames after it
// are kept and the damaged one is left out of its camera's chain.
TEST(RecordFile, RepairKeepsTheReadableFramesAfterADamagedOne) {
  TempDir d;
  // 240 frames of two cameras in turn (A even, B odd), each 73 bytes: frame k lies
  // at 261 + 73 k; frame 108 is A's frame 54.
  std::string f = Header(0);
  for (int k = 0; k < 240; ++k) {
    const int64_t at = 261 + 73 * k;
    const bool last = k >= 238;
    // Frames of one camera lie 2 * 73 = 146 bytes apart. The first two and the last two frames are
    // the chain ends, k / 2 is the number within the camera, and the links are complete; only the
    // list is missing.
    f += Frame(T0 + k, Jpeg(k), k < 2 ? -1 : at - 146, last ? -1 : at + 146, k / 2, k % 2 ? "1" : "0");
  }
  ASSERT_EQ(f.size(), 261u + 240 * 73);
  const size_t at108 = 261 + 73 * 108;
  // A picture length of 300 would make the frame 63 + 300 = 363 bytes long, ending inside frame
  // 112. The repair therefore cannot use a damaged frame's own lengths to find the next good one,
  // or frames 109 to 112 would be lost.
  struct Case {
    const char* what;
    size_t at;
    std::string bytes;
  } cases[] = {
      {"picture byte", at108 + 63 + 3, "Z"},
      {"frame magic", at108, Bytes().u32(0xF471BC94).data()},
      {"picture length reaching into later frames", at108 + 14, Bytes().i32(300).data()},
      {"extension length", at108 + 34, Bytes().i32(-7).data()},
  };
  std::vector<std::string> a, b;
  for (int k = 0; k < 240; ++k) (k % 2 ? b : a).push_back(Jpeg(k));
  std::vector<std::string> aWithout = a;
  aWithout.erase(aWithout.begin() + 54);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    std::string damaged = f;
    damaged.replace(c.at, c.bytes.size(), c.bytes);
    WriteFileBytes(d.File("r.jfw"), damaged);
    TIndexedFileJpegMultiFrameStream r;
    r.SetRepairPauseMs(0);
    int scanned = 0;
    ASSERT_EQ(ErrorMessageOf([&] {
                r.Open(d.File("r.jfw"), jsmRepair, [&](TCustomJpegStream&, const std::string&) { ++scanned; });
              }),
              "(no error)");
    // Only the damaged frame is missing from the count, and nothing in the damaged stretch was
    // taken for an extra frame.
    EXPECT_EQ(scanned, 239);
    EXPECT_EQ(WalkCamera(r, 0), aWithout);
    EXPECT_EQ(WalkCamera(r, 1), b);
    // In the damaged file A's frame 55 still names frame 54 as its predecessor, so a repair has to
    // correct that previous link as well as the next link of frame 53. Walking backwards checks
    // the first of these.
    std::vector<std::string> back = WalkCameraBackwards(r, 0);
    std::reverse(back.begin(), back.end());
    EXPECT_EQ(back, aWithout);
    // The frame found through the index still lies where it did.
    r.SelectCamera(0);
    // Numbers are not closed up over the gap: A's frame 100 is still frame 200 of the file, hence
    // Jpeg(200).
    ASSERT_TRUE(r.LocateFrame(100));
    EXPECT_EQ(r.FrameJpeg(), Jpeg(200));
    r.Close();
    // Every readable frame is still in the file, byte for byte (only links changed).
    const std::string after = ReadFileBytes(d.File("r.jfw"));
    ASSERT_GE(after.size(), f.size());
    for (int k = 109; k < 240; ++k) {
      const size_t o = 261 + 73 * k;
      EXPECT_EQ(after.substr(o + 63, 10), f.substr(o + 63, 10)) << k;
    }
  }
}

// The index is searched by halves when it is in order and entry by entry when a list
// holds it in any other order; both give the entry with the largest number at or
// below the one asked for (the first of equal numbers).
TEST(RecordFile, IndexLookupInAnyOrder) {
  TempDir d;
  const std::string frames = Frame(T0, Jpeg(0), -1, 334, 0, "0") + Frame(T0 + 100, Jpeg(1), 261, 407, 1, "0") +
                             Frame(T0 + 200, Jpeg(2), 334, -1, 2, "0");
  // The numbers need not fit the three frames, since the lookup answers from the list alone, but
  // the offsets must point among the frames or Open refuses the list. The two entries for 100 have
  // different offsets to show which one is taken.
  const std::vector<std::pair<int32_t, int64_t>> sorted = {{50, 261}, {100, 334}, {100, 407}, {150, 407}};
  const std::vector<std::pair<int32_t, int64_t>> shuffled = {{150, 407}, {100, 334}, {50, 261}, {100, 407}};
  // Below the smallest number, 50, there is nothing to find and the result is -1. For 149 the
  // largest number not above it is 100, and the first entry with that number gives 334.
  const std::vector<std::pair<int32_t, int64_t>> lookups = {{0, -1},    {49, -1},   {50, 261},  {99, 261},
                                                            {100, 334}, {149, 334}, {150, 407}, {INT32_MAX, 407}};
  for (const auto& index : {sorted, shuffled}) {
    WriteFileBytes(d.File("i.jfs"), Header(480) + frames + List({{261, 407, "Cam", index, ""}}));
    auto s = OpenRead(d.File("i.jfs"));
    s->SelectCamera(0);
    for (const auto& [number, offset] : lookups) EXPECT_EQ(s->FindIndexOffset(number), offset) << number;
  }
}

// A password that Windows-1250 cannot hold would be stored as "?" and the file would
// refuse it afterwards: it is refused when the file is created, and nothing is made.
TEST(RecordFile, PasswordOutsideWindows1250IsRefusedWhenSet) {
  TempDir d;
  // A question mark that was really typed must be accepted, so finding one in the converted
  // password is not reason enough to refuse it.
  struct Case {
    const char* what;
    std::string password;
    bool refused;
  } cases[] = {
      {"Czech letters", "\xC5\xBDlu\xC5\xA5ou\xC4\x8Dk\xC3\xBD k\xC5\xAF\xC5\x88", false},  // Žluťoučký kůň
      {"question mark as typed", "who?", false},
      {"Cyrillic", "\xD0\xBF\xD0\xB0\xD1\x80\xD0\xBE\xD0\xBB\xD1\x8C", true},  // пароль
      {"invalid UTF-8", std::string("a\xFF", 2), true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string path = d.File("p.jfw");
    TIndexedFileJpegMultiFrameStream s;
    const std::string error = ErrorMessageOf([&] { s.Open(path, jsmCreate, {}, c.password); });
    if (c.refused) {
      EXPECT_EQ(error, kPasswordNotStorable);
      EXPECT_FALSE(std::filesystem::exists(path));
      continue;
    }
    ASSERT_EQ(error, "(no error)");
    Append(s, Jpeg(0), "A", T0);
    s.Close();
    EXPECT_EQ(WalkCamera(*OpenRead(path, c.password), 0), std::vector<std::string>{Jpeg(0)});
    // The cases share one path. If the file stayed, the check that a refused password creates
    // nothing would find the one from an earlier case.
    std::filesystem::remove(path);
  }
}

// A repair that fails half-way (here the progress callback gives up, as a cancelled
// request does) leaves the file exactly as it was: links are rewritten only once
// the whole scan has succeeded.
TEST(RecordFile, RepairThatFailsLeavesTheFileUnchanged) {
  TempDir d;
  // A0 is not linked to A1 yet (the crash came between), so a finished repair
  // would rewrite A0's next link; B0's frame is damaged and left out.
  std::string f = Header(0);
  f += Frame(T0, Jpeg(0), -1, -1, 0, "0");
  std::string b0 = Frame(T0 + 1, Jpeg(1), -1, -1, 0, "1");
  b0[70] ^= 1;
  f += b0;
  f += Frame(T0 + 2, Jpeg(2), 261, -1, 1, "0");
  f += Frame(T0 + 3, Jpeg(3), -1, -1, 0, "2");
  WriteFileBytes(d.File("r.jfw"), f);
  TIndexedFileJpegMultiFrameStream r;
  r.SetRepairPauseMs(0);
  EXPECT_EQ(ErrorMessageOf([&] {
              // The count covers readable frames only: A0 is 1, A1 is 2 and the frame with key 2
              // is 3, as the damaged B0 is passed over. The exception thus comes after A1 was
              // seen, when a repair writing links during the scan would already have changed A0.
              r.Open(d.File("r.jfw"), jsmRepair, [](TCustomJpegStream&, const std::string& n) {
                if (n == "3") throw Exception("Repair cancelled");
              });
            }),
            "Repair cancelled");
  EXPECT_EQ(ReadFileBytes(d.File("r.jfw")), f);
  // Repaired for real, A keeps both frames and B's damaged frame is in no chain.
  r.Open(d.File("r.jfw"), jsmRepair);
  // The same object could open the file again, so the failed repair must have given up its lock.
  EXPECT_EQ(WalkCamera(r, 0), (std::vector<std::string>{Jpeg(0), Jpeg(2)}));
  std::vector<std::string> names;
  r.GetCameraNames(names);
  // Key 1 has no readable frame left and gets no entry, so list position and key differ from here
  // on: camera 1 is now the one whose frames carry key 2.
  EXPECT_EQ(names, (std::vector<std::string>{"0", "2"}));
  EXPECT_EQ(WalkCamera(r, 1), std::vector<std::string>{Jpeg(3)});
}

/*
 * Pins down the byte layout of event files and the behaviour of the streams that write and read
 * them. Small builders assemble the expected file header, record headers and entries by hand, so
 * the stream's output is compared with bytes it did not produce itself, and hand-made files can be
 * fed to the reader. Most tests work in a temporary folder: a stream in create mode appends
 * entries or a file is written raw, then a read-mode stream goes through it with ReadNext or
 * ReadCount. The remaining parts cover passwords, filters, damaged and torn records, failed writes
 * and the closing of files that were left open. A writer usually sits in its own block, so that
 * its destructor has run before the file is examined.
 */
#include "core/records/FileEventStream.h"
#include "core/records/StoredPassword.h"

#include <gtest/gtest.h>
#include <sys/resource.h>

#include <algorithm>
#include <cmath>
#include <csignal>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "core/base/DateUtils.h"
#include "core/platform/Errors.h"
#include "testsupport/TestSupport.h"

namespace vistrel {
namespace {

using testing::Bytes;
using testing::ErrorMessageOf;
using testing::ReadFileBytes;
using testing::TempDir;
using testing::WriteFileBytes;

// The whole part counts days and the fraction is the time of day, so .25 is 06:00. A quarter is
// exact in binary, which keeps the conversion to milliseconds free of rounding.
constexpr double kTime = 46000.25;  // 2025-12-09 06:00
// The same time as a millisecond stamp: (46000 + 693594) days and a quarter day.
constexpr int64_t kTimeMs = 739594LL * 86400000LL + 21600000LL;

// Truncation drops the time of day and leaves the day number that the file header stores.
int32_t Today() { return static_cast<int32_t>(std::trunc(Now())); }

// The 265-byte file header.
Bytes FileHeader(int32_t day, uint8_t passwordFlag = 0, uint16_t version = 2) {
  // The fields add up to 4 + 2 + 8 + 4 + 1 + 246 = 265 bytes, which puts the password flag at
  // offset 18. Tests pass another flag or version to build headers that the reader must treat
  // differently.
  return Bytes().u32(0xEA5EA880).i16(static_cast<int16_t>(version)).zeros(8).i32(day).u8(passwordFlag).zeros(246);
}

// A base entry of the kind with an empty source.
Bytes Entry(const std::string& text, int32_t kind, double time = kTime) {
  // The i32(0) is the length of the empty source string. The entry carries its own kind and time
  // besides those in the record header, so callers have to pass matching values to both.
  return Bytes().str(text).i32(kind).f64(time).i32(0).zeros(16);
}

// Each byte adds its remainder modulo 11, so bytes that differ by a multiple of 11 count the same.
// The cast target is unsigned char because a signed char would give negative remainders for bytes
// above 127.
uint16_t SumMod11(const std::string& bytes) {
  uint32_t sum = 0;
  for (unsigned char c : bytes) sum += c % 11;
  return static_cast<uint16_t>(sum % 65535);
}

// A record header and the entry bytes behind it.
Bytes Record(int64_t timeMs, uint8_t kind, const Bytes& entry) {
  // The part before the entry takes 4 + 8 + 1 + 2 + 4 + 16 = 35 bytes, a number the tests below
  // use as an offset. Checksum and length cover the entry bytes alone, not the time or kind in
  // this header.
  return Bytes()
      .u32(0xE25ED880)
      .i64(timeMs)
      .u8(kind)
      .i16(static_cast<int16_t>(SumMod11(entry.data())))
      .u32(static_cast<uint32_t>(entry.size()))
      .zeros(16)
      .raw(entry.data());
}

// Five records: kinds 9, 1, 9, 3, 9 with texts r0 to r4 one millisecond apart.
Bytes FiveRecords() {
  Bytes b = FileHeader(46000);
  const int kinds[] = {9, 1, 9, 3, 9};
  // The text tells which record was read, while the kinds let a filter pick some: rejecting kind 9
  // leaves r1 and r3.
  for (int i = 0; i < 5; ++i)
    b.raw(Record(kTimeMs + i, static_cast<uint8_t>(kinds[i]), Entry("r" + std::to_string(i), kinds[i])).data());
  return b;
}

// Reads on from the current position without rewinding, and stops when ReadNext returns false. A
// damaged record ends it with an exception instead.
std::vector<std::string> ReadAllTexts(TCustomEventStream& s) {
  std::vector<std::string> texts;
  while (s.ReadNext()) texts.push_back(s.GetLogInfo()->GetText());
  return texts;
}

// The static vector owns the entries until the program ends, so the returned reference can be
// handed straight to AppendLogInfo. Growing the vector moves only the pointers, and earlier
// references stay valid.
const TBaseLogInfo& MakeEntry(const std::string& text, TCameraLogAdvancedInfo kind) {
  static std::vector<std::unique_ptr<TBaseLogInfo>> made;
  made.push_back(std::make_unique<TBaseLogInfo>(text, kind));
  made.back()->SetTime(kTime);
  return *made.back();
}

TEST(EventFile, NewFileIsTheBareHeaderAndIsDeletedWithoutRecords) {
  TempDir dir;
  const std::string name = dir.File("VTS1.efw");
  {
    // The day is taken before the stream is created and compared again afterwards, so a run that
    // crosses midnight still passes with either day.
    const int32_t before = Today();
    TFileEventStream s(name, "", 46000, esmCreate);
    const int32_t day = s.GetCreationDay();
    EXPECT_TRUE(day == before || day == Today());
    // The file is read while the stream is still open, which shows that the constructor has
    // already written the header out.
    EXPECT_EQ(ReadFileBytes(name), FileHeader(day).data());
    EXPECT_EQ(s.GetNumber(), 46000);
    EXPECT_EQ(s.GetName(), name);
    EXPECT_EQ(std::filesystem::status(name).permissions() & std::filesystem::perms::all,
              std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
  }
  // The destructor removed the file because nothing was appended. The other tests that reopen a
  // created file therefore append at least one entry first.
  EXPECT_FALSE(std::filesystem::exists(name));
}

TEST(EventFile, AppendedRecordsAreLaidOutAndFlushed) {
  TempDir dir;
  const std::string name = dir.File("VTS2.efw");
  int32_t day = 0;
  {
    TFileEventStream s(name, "", 46000, esmCreate);
    day = s.GetCreationDay();
    TCameraInfo camera("a long text for the first entry", "Gate", 1, 2);
    camera.SetTime(kTime);
    // The long entry goes first on purpose: if a buffer were reused without being cut back, its
    // tail would show up in the length, the checksum or the bytes of the short one.
    s.AppendLogInfo(camera);
    // The second record covers only the short entry, not what the first left behind.
    s.AppendLogInfo(MakeEntry("ok", claiWarning));
    EXPECT_EQ(s.GetRecordsAppended(), 2);
    // The header of the record just written stays available after an append, and its length counts
    // the entry without the 35 header bytes.
    EXPECT_EQ(s.GetRecordHeader().length, Entry("ok", 1).size());
  }
  // The constructor arguments 1 and 2 appear in the opposite order here, 2 before 1, and the name
  // "Gate" is stored twice. Both are part of the layout that readers depend on.
  const auto cameraEntry = Bytes()
                               .str("a long text for the first entry")
                               .i32(8)
                               .f64(kTime)
                               .str("Gate")
                               .zeros(16)
                               .i32(2)
                               .i32(1)
                               .str("Gate")
                               .zeros(8);
  const auto expected =
      FileHeader(day).raw(Record(kTimeMs, 8, cameraEntry).data()).raw(Record(kTimeMs, 1, Entry("ok", 1)).data());
  EXPECT_EQ(ReadFileBytes(name), expected.data());
}

TEST(EventFile, PasswordBlockAndLogin) {
  TempDir dir;
  const std::string name = dir.File("p.efw");
  {
    TFileEventStream s(name, "tajne", 1, esmCreate);
    s.AppendLogInfo(MakeEntry("x", claiMessage));
  }
  const std::string bytes = ReadFileBytes(name);
  // After the header come a 4-byte block length and the block itself: one base byte plus two bytes
  // for each of the five characters, 1 + 2 * 5 = 11. Then follow the 35-byte record header and the
  // entry. The ASSERT guards the fixed offsets used below.
  ASSERT_EQ(bytes.size(), 265u + 4 + 11 + 35 + Entry("x", 0).size());
  EXPECT_EQ(bytes[18], 1);
  EXPECT_EQ(bytes.substr(265, 4), Bytes().i32(11).data());
  // The block is the scrambled password: a base byte, then per character its code
  // plus its index plus the base, and a filler byte.
  const std::string block = bytes.substr(269, 11);
  // The base is read from the block instead of being expected, so the test holds for whatever base
  // the writer picked. The unsigned cast keeps values above 127 from turning negative.
  const auto base = static_cast<uint8_t>(block[0]);
  std::string plain;
  // Character i sits at offset 1 + 2 * i, with its filler behind it. Masking with 0xFF undoes the
  // wrap-around of sums that went past 255 when they were stored in one byte.
  for (int i = 0; i < 5; ++i) plain += static_cast<char>((static_cast<uint8_t>(block[1 + 2 * i]) - i - base) & 0xFF);
  EXPECT_EQ(plain, "tajne");
  EXPECT_EQ(bytes.substr(280, 4), Bytes().u32(0xE25ED880).data()) << "the first record follows the block";
  {
    TFileEventStream s(name, "tajne", 1, esmRead);
    EXPECT_EQ(ReadAllTexts(s), std::vector<std::string>{"x"});
  }
  // The comparison is case-sensitive, and an empty password does not open a protected file either.
  // Both failures carry the same message with the file name.
  EXPECT_EQ(ErrorMessageOf([&] { TFileEventStream(name, "Tajne", 1, esmRead); }), "Event login error - " + name);
  EXPECT_EQ(ErrorMessageOf([&] { TFileEventStream(name, "", 1, esmRead); }), "Event login error - " + name);

  // A block laid out by hand: "ab" scrambled with base 100 and filler 0.
  const std::string handMade = dir.File("h.efs");
  // With base 100, 'a' (97) at index 0 gives 197 and 'b' (98) at index 1 gives 98 + 1 + 100 = 199.
  // The length is 1 + 2 * 2 = 5.
  WriteFileBytes(
      handMade,
      FileHeader(46000, 1).i32(5).raw({100, 197, 0, 199, 0}).raw(Record(kTimeMs, 9, Entry("in", 9)).data()).data());
  TFileEventStream ok(handMade, "ab", 1, esmRead);
  EXPECT_EQ(ReadAllTexts(ok), std::vector<std::string>{"in"});
  EXPECT_EQ(ErrorMessageOf([&] { TFileEventStream(handMade, "ac", 1, esmRead); }), "Event login error - " + handMade);

  // Without a password every reader gets in; a flagged block of length 0 as well.
  const std::string open = dir.File("o.efs");
  WriteFileBytes(open, FileHeader(46000).raw(Record(kTimeMs, 9, Entry("o", 9)).data()).data());
  EXPECT_EQ(ErrorMessageOf([&] { TFileEventStream(open, "anything", 1, esmRead); }), "(no error)");
  const std::string empty = dir.File("e.efs");
  WriteFileBytes(empty, FileHeader(46000, 1).i32(0).data());
  EXPECT_EQ(ErrorMessageOf([&] { TFileEventStream(empty, "anything", 1, esmRead); }), "(no error)");
}

TEST(EventFile, HeaderChecks) {
  TempDir dir;
  // Versions 0 to 2 are accepted and 3 is refused. The wrong-magic case is padded to the full 265
  // bytes, so it fails on its content, whereas the short header has only 206 bytes and fails as a
  // read error. The cut password block announces 11 bytes but holds 3.
  const struct {
    const char* what;
    Bytes bytes;
    const char* message;
  } cases[] = {
      {"version 3", FileHeader(1, 0, 3), "Invalid event stream header"},
      {"wrong magic", Bytes().u32(0xEA5EA881).i16(2).zeros(259), "Invalid event stream header"},
      {"short header", Bytes().u32(0xEA5EA880).i16(2).zeros(200), "Stream I/O error"},
      {"password block cut", FileHeader(1, 1).i32(11).raw("abc"), "Stream I/O error"},
      {"version 0", FileHeader(1, 0, 0), "(no error)"},
      {"version 1", FileHeader(1, 0, 1), "(no error)"},
  };
  for (const auto& c : cases) {
    const std::string name = dir.File("h.efs");
    WriteFileBytes(name, c.bytes.data());
    EXPECT_EQ(ErrorMessageOf([&] { TFileEventStream(name, "", 1, esmRead); }), c.message) << c.what;
  }
  WriteFileBytes(dir.File("v1.efs"), FileHeader(45999, 0, 1).data());
  TFileEventStream v1(dir.File("v1.efs"), "", 1, esmRead);
  // GetFileVersion gives the version found in the file, while GetVersion stays at 2 even for an
  // older file.
  EXPECT_EQ(v1.GetFileVersion(), 1);
  EXPECT_EQ(v1.GetVersion(), 2);
  EXPECT_EQ(v1.GetCreationDay(), 45999);
  EXPECT_FALSE(v1.ReadNext());

  // A version 1 record's time field is whatever the writer put there; it is handed on as read.
  WriteFileBytes(dir.File("v1r.efs"), FileHeader(45999, 0, 1).raw(Record(45999, 9, Entry("old", 9)).data()).data());
  TFileEventStream v1r(dir.File("v1r.efs"), "", 1, esmRead);
  ASSERT_TRUE(v1r.ReadNext());
  // 45999 looks like a day number, yet it comes back unchanged: reading does not convert the time
  // of old records into milliseconds.
  EXPECT_EQ(v1r.GetRecordHeader().time, 45999);
  EXPECT_EQ(v1r.GetLogInfo()->GetText(), "old");
}

// Writes one entry of each kind from 0 to 13 and checks that reading gives back the same class
// with the same content. A new kind needs the loop bound raised to be covered here.
TEST(EventFile, ReadsEveryKindBack) {
  TempDir dir;
  const std::string name = dir.File("k.efw");
  std::vector<std::unique_ptr<TBaseLogInfo>> entries;
  for (int kind = 0; kind <= 13; ++kind) {
    auto e = CreateLogInfo(kind);
    e->SetTime(kTime + kind);
    e->SetText("entry " + std::to_string(kind));
    entries.push_back(std::move(e));
  }
  TMemoryStream jpeg(std::vector<uint8_t>{0xFF, 0xD8, 0xFF, 0xD9});
  // Kinds 4 and 13 get image data so that their binary parts make the round trip too. The
  // replacement for kind 4 has no time set by this test, which is why the check below compares
  // with the entry's own time. The reference cast throws if entry 13 is of another class.
  entries[4] = std::make_unique<TMotionLogInfo>("motion", "Yard", "p.jpg", 1, 2, &jpeg);
  dynamic_cast<TAlarmLogInfoFrameSequence&>(*entries[13]).AddFrame(jpeg);
  {
    TFileEventStream out(name, "", 1, esmCreate);
    for (const auto& e : entries) out.AppendLogInfo(*e);
  }
  TFileEventStream in(name, "", 1, esmRead);
  // There is no current entry before the first successful read, and none again after ReadNext has
  // returned false.
  EXPECT_EQ(in.GetLogInfo(), nullptr);
  for (const auto& e : entries) {
    ASSERT_TRUE(in.ReadNext());
    EXPECT_EQ(in.GetRecordHeader().kind, e->GetKind());
    EXPECT_EQ(in.GetRecordHeader().time, DateTimeToMSecs(e->GetTime()));
    auto back = in.GetLogInfo();
    ASSERT_NE(back, nullptr);
    EXPECT_EQ(back->GetClassType(), e->GetClassType());
    // Both entries are serialised again and their bytes compared, which covers everything a class
    // writes without needing a comparison operator for each class.
    TMemoryStream a, b;
    e->WriteToStream(a);
    back->WriteToStream(b);
    EXPECT_EQ(a.Bytes(), b.Bytes()) << int(e->GetKind());
  }
  EXPECT_FALSE(in.ReadNext());
  EXPECT_EQ(in.GetLogInfo(), nullptr);
}

TEST(EventFile, FilterSkipsRecordsAndProgressReportsPositions) {
  TempDir dir;
  const std::string name = dir.File("f.efs");
  const auto bytes = FiveRecords();
  WriteFileBytes(name, bytes.data());
  TFileEventStream s(name, "", 1, esmRead);
  std::vector<int> kindsSeen;
  // The filter sees only the record header, and it is asked about the rejected records as well, as
  // kindsSeen shows. Returning false makes ReadNext move on to the next record.
  s.SetFilter([&](TCustomEventStream& stream, const TEventRecordHeader& h) {
    EXPECT_EQ(&stream, &s);
    kindsSeen.push_back(h.kind);
    return h.kind != 9;
  });
  std::vector<int64_t> positions;
  s.SetProgress([&](TCustomEventStream&, int64_t position) { positions.push_back(position); });
  EXPECT_EQ(ReadAllTexts(s), (std::vector<std::string>{"r1", "r3"}));
  EXPECT_EQ(kindsSeen, (std::vector<int>{9, 1, 9, 3, 9}));
  ASSERT_FALSE(positions.empty());
  // The last record, r4, is rejected by the filter, yet the final position reported is the end of
  // the file, so skipped records count as progress.
  EXPECT_EQ(positions.back(), static_cast<int64_t>(bytes.size()));
  EXPECT_TRUE(std::is_sorted(positions.begin(), positions.end()));

  // A null filter lets all records through again. The stream stood at its end, so a result of 5
  // also shows that ReadCount goes back to the first record.
  s.SetFilter(nullptr);
  EXPECT_EQ(s.ReadCount(100), 5);
}

TEST(EventFile, ReadCountStopsAtN) {
  TempDir dir;
  const std::string five = dir.File("5.efs");
  WriteFileBytes(five, FiveRecords().data());
  TFileEventStream s(five, "", 1, esmRead);
  // The result is the number of records read, at most n, and the last one read stays current:
  // after three reads that is r2. HasAny rewinds as well and leaves the first matching record, r0,
  // as the current one.
  EXPECT_EQ(s.ReadCount(3), 3);
  EXPECT_EQ(s.GetLogInfo()->GetText(), "r2");
  EXPECT_TRUE(s.HasAny());
  EXPECT_EQ(s.GetLogInfo()->GetText(), "r0");
  // Counting starts over from the header every time, after reads as well.
  ASSERT_TRUE(s.ReadNext());
  // The ReadNext above moved from r0 to r1. Continuing from there, two more reads would end at r3;
  // ending at r1 proves the restart.
  EXPECT_EQ(s.ReadCount(2), 2);
  EXPECT_EQ(s.GetLogInfo()->GetText(), "r1");

  s.SetFilter([](TCustomEventStream&, const TEventRecordHeader& h) { return h.kind == 1 || h.kind == 3; });
  // Only accepted records count towards n. Of the five, r1 and r3 pass, so asking for 3 returns 2.
  EXPECT_EQ(s.ReadCount(3), 2);
  EXPECT_EQ(s.ReadCount(1), 1);
  EXPECT_EQ(s.GetLogInfo()->GetText(), "r1");
  s.SetFilter([](TCustomEventStream&, const TEventRecordHeader&) { return false; });
  EXPECT_FALSE(s.HasAny());

  WriteFileBytes(dir.File("0.efs"), FileHeader(1).data());
  TFileEventStream none(dir.File("0.efs"), "", 1, esmRead);
  EXPECT_FALSE(none.HasAny());
  EXPECT_EQ(none.GetLogInfo(), nullptr);
}

// Damage in the middle of a file raises an exception and is not taken for the end of the data,
// unlike a file that merely stops early. The records in front of the damage can still be read.
TEST(EventFile, DamagedRecordsRaiseInvalidEventAfterTheGoodOnes) {
  TempDir dir;
  const auto good = Record(kTimeMs, 9, Entry("good", 9));
  auto tampered = Record(kTimeMs, 9, Entry("evil", 9)).data();
  // Offset 35 + 4 skips the record header and the length prefix of the text. 'e' (101) leaves 2
  // modulo 11 and 'E' (69) leaves 3, so the sum changes by one while the length stays right.
  tampered[35 + 4] = 'E';  // "Evil": same length, another checksum
  auto badMagic = Record(kTimeMs, 9, Entry("m", 9)).data();
  badMagic[0] = 0x00;
  for (const std::string& bad : {tampered, badMagic}) {
    const std::string name = dir.File("d.efs");
    WriteFileBytes(name, FileHeader(1).raw(good.data()).raw(bad).raw(good.data()).data());
    TFileEventStream s(name, "", 1, esmRead);
    ASSERT_TRUE(s.ReadNext());
    EXPECT_EQ(s.GetLogInfo()->GetText(), "good");
    EXPECT_EQ(ErrorMessageOf([&] { s.ReadNext(); }), "Invalid event");
    // ReadCount starts over, passes the good record and then raises the same error; it does not
    // return the one record it had read.
    EXPECT_EQ(ErrorMessageOf([&] { s.ReadCount(5); }), "Invalid event");
  }
  // A filter that rejects the tampered record skips it unread.
  const std::string name = dir.File("d.efs");
  WriteFileBytes(name, FileHeader(1).raw(tampered).raw(good.data()).data());
  TFileEventStream s(name, "", 1, esmRead);
  int calls = 0;
  // The first call compares 0 > 0 and rejects, the second compares 1 > 0 and accepts. The checksum
  // of a rejected record is not checked, so the tampered one causes no error.
  s.SetFilter([&](TCustomEventStream&, const TEventRecordHeader&) { return calls++ > 0; });
  ASSERT_TRUE(s.ReadNext());
  EXPECT_EQ(s.GetLogInfo()->GetText(), "good");
}

TEST(EventFile, AFileThatEndsInsideARecordReadsUpToItsLastWholeRecord) {
  TempDir dir;
  const auto whole =
      FileHeader(1).raw(Record(kTimeMs, 9, Entry("one", 9)).data()).raw(Record(kTimeMs, 9, Entry("two", 9)).data());
  const std::string next = Record(kTimeMs, 9, Entry("three", 9)).data();
  // The cuts fall inside the magic number (1), inside the record header (20), right behind the
  // header with no entry byte (35), five bytes into the entry (40) and one byte before its end.
  for (size_t cut : {size_t{1}, size_t{20}, size_t{35}, size_t{40}, next.size() - 1}) {
    const std::string name = dir.File("VTS.efw");
    WriteFileBytes(name, whole.data() + next.substr(0, cut));
    TFileEventStream s(name, "", 1, esmRead);
    EXPECT_EQ(ReadAllTexts(s), (std::vector<std::string>{"one", "two"})) << cut;
    EXPECT_EQ(s.ReadCount(5), 2) << cut;
    // ReadCount ran into the torn record while looking for a third one, but the last whole record
    // stays current.
    EXPECT_EQ(s.GetLogInfo()->GetText(), "two");
  }
}

// A file that a killed writer left open is closed with its whole records, byte for
// byte, and its torn record cut off; a file that a writer holds is left alone.
TEST(EventFile, AFileLeftOpenIsClosedWithItsTornRecordCut) {
  TempDir dir;
  const std::string whole = FileHeader(1)
                                .raw(Record(kTimeMs, 9, Entry("one", 9)).data())
                                .raw(Record(kTimeMs, 9, Entry("two", 9)).data())
                                .data();
  const std::string next = Record(kTimeMs, 9, Entry("three", 9)).data();
  // Cut 0 is a file without a torn record: nothing is removed, and it is still renamed from .efw
  // to .efs.
  for (size_t cut : {size_t{0}, size_t{1}, size_t{35}, next.size() - 1}) {
    const std::string name = dir.File("VTS20250101000000000.efw");
    WriteFileBytes(name, whole + next.substr(0, cut));
    const TLeftEventFile left = CloseLeftEventFile(name);
    EXPECT_FALSE(left.InUse);
    EXPECT_EQ(left.Records, 2) << cut;
    EXPECT_EQ(left.CutBytes, static_cast<int64_t>(cut));
    EXPECT_EQ(left.Target, dir.File("VTS20250101000000000.efs"));
    EXPECT_FALSE(std::filesystem::exists(name));
    EXPECT_EQ(ReadFileBytes(left.Target), whole) << cut;
    // The next round uses the same name, and closing fails when the target already exists, so the
    // result has to go first.
    std::filesystem::remove(left.Target);
  }
  // Held by a writer: nothing happens to it.
  {
    const std::string name = dir.File("VTS2.efw");
    TFileEventStream writer(name, "", 1, esmCreate);
    writer.AppendLogInfo(MakeEntry("held", claiInfo));
    const std::string before = ReadFileBytes(name);
    // The check works even though the writer lives in the same process. The appended record is
    // already in the file at this point, so the comparison covers header and record.
    EXPECT_TRUE(CloseLeftEventFile(name).InUse);
    EXPECT_EQ(ReadFileBytes(name), before);
  }
  // Not an event file, or a closed file of the same name: an error, nothing touched.
  WriteFileBytes(dir.File("VTS3.efw"), std::string(300, 'x'));
  EXPECT_EQ(ErrorMessageOf([&] { CloseLeftEventFile(dir.File("VTS3.efw")); }), "Invalid event stream header");
  WriteFileBytes(dir.File("VTS4.efw"), whole);
  WriteFileBytes(dir.File("VTS4.efs"), "closed");
  // Only the presence of an error is checked, not its text. What matters is that neither the
  // closed file nor the left one is lost.
  EXPECT_NE(ErrorMessageOf([&] { CloseLeftEventFile(dir.File("VTS4.efw")); }), "(no error)");
  EXPECT_EQ(ReadFileBytes(dir.File("VTS4.efs")), "closed");
  EXPECT_EQ(ReadFileBytes(dir.File("VTS4.efw")), whole);
}

TEST(EventFile, CreatingNeverReplacesAnExistingFile) {
  TempDir dir;
  const std::string name = dir.File("VTS3.efw");
  const std::string events = FiveRecords().data();
  WriteFileBytes(name, events);
  // The existing file must survive both the failed opening and any clean-up after it, including
  // the rule that deletes files without appended records.
  EXPECT_THROW(TFileEventStream(name, "", 1, esmCreate), Exception);
  EXPECT_EQ(ReadFileBytes(name), events);
}

// A stream in memory that refuses writes beyond a limit.
class LimitedStream : public TMemoryStream {
 public:
  int64_t limit = INT64_MAX;
  int64_t Write(const void* buffer, int64_t count) override {
    // The limit is an absolute position in the stream. A write that crosses it is shortened and
    // returns the smaller count, and beyond the limit the room is 0, just as a full disk gives
    // short writes.
    const int64_t room = std::max<int64_t>(0, limit - GetPosition());
    return TMemoryStream::Write(buffer, std::min(count, room));
  }
};

class LimitedEventStream : public TCustomEventStream {
 public:
  // Open is called here and not in the base constructor, because during base construction a
  // virtual call would not reach the CreateStream override below and out_ would not be set yet.
  explicit LimitedEventStream(LimitedStream** out) : TCustomEventStream("", esmCreate), out_(out) { Open(); }
  std::string GetName() const override { return "limited"; }

 protected:
  std::unique_ptr<TStream> CreateStream() override {
    auto s = std::make_unique<LimitedStream>();
    *out_ = s.get();
    // Ownership passes to the event stream; the raw pointer stored through out_ is only for
    // looking in from the test and is valid as long as that stream lives.
    return s;
  }

 private:
  LimitedStream** out_;
};

TEST(EventFile, ARecordThatCannotBeWrittenWholeIsTakenBack) {
  LimitedStream* stream = nullptr;
  LimitedEventStream s(&stream);
  s.AppendLogInfo(MakeEntry("first", claiInfo));
  const int64_t afterFirst = stream->GetSize();
  // The 35-byte record header is written in full and five bytes of the entry follow before the
  // stream refuses more, so there is a partial record to take back.
  stream->limit = afterFirst + 40;  // the header fits, the entry does not
  EXPECT_EQ(ErrorMessageOf([&] { s.AppendLogInfo(MakeEntry("second", claiInfo)); }), "Stream I/O error");
  EXPECT_EQ(stream->GetSize(), afterFirst);
  EXPECT_EQ(s.GetRecordsAppended(), 1);
  stream->limit = INT64_MAX;
  // The third record must land directly behind the first. Any remains of the second would show in
  // the byte comparison below.
  s.AppendLogInfo(MakeEntry("third", claiInfo));
  const auto expected = FileHeader(s.GetCreationDay())
                            .raw(Record(kTimeMs, 9, Entry("first", 9)).data())
                            .raw(Record(kTimeMs, 9, Entry("third", 9)).data());
  EXPECT_EQ(std::string(stream->Bytes().begin(), stream->Bytes().end()), expected.data());
}

TEST(EventFile, AFailedAppendToAFileNamesTheFile) {
  TempDir dir;
  const std::string name = dir.File("full.efw");
  TFileEventStream s(name, "", 1, esmCreate);
  s.AppendLogInfo(MakeEntry("first", claiInfo));
  const auto sizeBefore = std::filesystem::file_size(name);
  // A file-size limit stands in for a full disk.
  struct rlimit old {};
  ASSERT_EQ(getrlimit(RLIMIT_FSIZE, &old), 0);
  // Exceeding the limit raises SIGXFSZ, which ends the process by default. With the signal
  // ignored, the write fails with an error that the stream can report.
  auto* oldHandler = std::signal(SIGXFSZ, SIG_IGN);
  struct rlimit small = old;
  // Only the soft limit is lowered. The hard limit keeps its old value, so the process may raise
  // the soft one again afterwards.
  small.rlim_cur = sizeBefore + 40;
  ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &small), 0);
  const std::string message = ErrorMessageOf([&] { s.AppendLogInfo(MakeEntry("second", claiInfo)); });
  // The limit applies to the whole process, so it is restored before the checks, whose output
  // might itself go to a file.
  setrlimit(RLIMIT_FSIZE, &old);
  std::signal(SIGXFSZ, oldHandler);
  EXPECT_EQ(message, "TFileEventStream (" + name + "): Stream I/O error");
  EXPECT_EQ(std::filesystem::file_size(name), sizeBefore);
}

TEST(EventFile, WithoutAFileNameTheStreamLivesInMemory) {
  // An empty name selects memory instead of a file. ReadCount then works on a stream opened for
  // creation, going back over the password block to the record just appended.
  TFileEventStream s("", "pw", 7, esmCreate);
  s.AppendLogInfo(MakeEntry("mem", claiInfo));
  EXPECT_EQ(s.GetName(), "");
  EXPECT_EQ(s.GetNumber(), 7);
  EXPECT_EQ(s.ReadCount(1), 1);
  EXPECT_EQ(s.GetLogInfo()->GetText(), "mem");
}

TEST(EventFile, FreeSpacePercent) {
  TempDir dir;
  std::filesystem::create_directory(dir.File("sub"));
  TFileEventStream s(dir.File("sub/f.efw"), "", 1, esmCreate);
  const int percent = s.GetFreeSpacePercent();
  EXPECT_GE(percent, 0);
  EXPECT_LE(percent, 100);
  // A folder that is gone cannot be asked.
  std::filesystem::remove_all(dir.File("sub"));
  // The stream is still open, but its folder no longer exists. The answer is then 100, so a failed
  // query looks like plenty of space and not like a full disk.
  EXPECT_EQ(s.GetFreeSpacePercent(), 100);
}

// A password that Windows-1250 cannot hold is refused when an event file is created
// with it (it would be stored as "?" and refused afterwards); no file is left.
TEST(EventFile, PasswordOutsideWindows1250IsRefusedWhenSet) {
  TempDir dir;
  const std::string name = dir.File("c.efw");
  EXPECT_EQ(
      ErrorMessageOf([&] { TFileEventStream(name, "\xD0\xBF\xD0\xB0\xD1\x80\xD0\xBE\xD0\xBB\xD1\x8C", 1, esmCreate); }),
      kPasswordNotStorable);
  EXPECT_FALSE(std::filesystem::exists(name));
  {
    // These accented letters exist in Windows-1250, so the UTF-8 password can be stored, and the
    // same UTF-8 text opens the file again below.
    TFileEventStream s(name, "\xC5\xBElu\xC5\xA5ou\xC4\x8Dk\xC3\xBD", 1, esmCreate);  // žluťoučký
    s.AppendLogInfo(MakeEntry("x", claiMessage));
  }
  TFileEventStream s(name, "\xC5\xBElu\xC5\xA5ou\xC4\x8Dk\xC3\xBD", 1, esmRead);
  EXPECT_EQ(ReadAllTexts(s), std::vector<std::string>{"x"});
}

}  // namespace
}  // namespace vistrel

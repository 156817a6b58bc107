/*
 * Checks the fixed 28-byte form of the watchdog status record in both directions: five 4-byte
 * fields, then an 8-byte time stamp, all little-endian. Expected bytes are built by hand with
 * Bytes, not by the encoder, so an error shared by encoder and decoder would still show.
 */
#include "core/base/WdgStatusRecord.h"

#include <gtest/gtest.h>

#include "testsupport/TestSupport.h"

namespace vistrel {
namespace {

using testing::Bytes;

TEST(WdgStatusRecord, EncodesTheTwentyEightBytesLittleEndian) {
  TWdgStatusRecord r;
  r.Window = 0x01020304;
  // In two's complement -2 is 0xFFFFFFFE, hence FE FF FF FF in the expected bytes.
  r.ProcessId = -2;
  r.ProcessHandle = 0xFFFFFFFF;
  r.Code = 3;
  r.WorkingSet = 0x80000001u;
  // Eight different bytes, so a swapped or dropped half of the time stamp shows up.
  r.TimeStamp = 0x0102030405060708LL;
  const std::string expected = Bytes()
                                   .raw({0x04, 0x03, 0x02, 0x01})
                                   .raw({0xFE, 0xFF, 0xFF, 0xFF})
                                   .raw({0xFF, 0xFF, 0xFF, 0xFF})
                                   .raw({0x03, 0x00, 0x00, 0x00})
                                   .raw({0x01, 0x00, 0x00, 0x80})
                                   .raw({0x08, 0x07, 0x06, 0x05, 0x04, 0x03, 0x02, 0x01})
                                   .data();
  const TWdgStatusBytes b = EncodeWdgStatusRecord(r);
  EXPECT_EQ(std::string(b.begin(), b.end()), expected);
}

TEST(WdgStatusRecord, DecodesAWholeRecord) {
  // A request of the guardian: its window, PID 0, code 4, a time stamp.
  const std::string bytes = Bytes().u32(4711).i32(0).i32(0).i32(4).u32(0).i64(63870000000000LL).data();
  TWdgStatusRecord r;
  ASSERT_TRUE(DecodeWdgStatusRecord(bytes.data(), bytes.size(), r));
  EXPECT_EQ(r.Window, 4711u);
  EXPECT_EQ(r.ProcessId, 0);
  EXPECT_EQ(r.Code, 4);
  EXPECT_EQ(r.WorkingSet, 0u);
  // The value needs more than 32 bits, so a time stamp cut to its low half would fail here.
  EXPECT_EQ(r.TimeStamp, 63870000000000LL);

  const std::string big = Bytes().u32(1).i32(77).i32(-1).i32(1).u32(0xFFFFFFFFu).i64(-1).data();
  // Decodes into the record used above, so fields left over from the first call would be noticed:
  // ProcessId must go from 0 to 77.
  ASSERT_TRUE(DecodeWdgStatusRecord(big.data(), big.size(), r));
  EXPECT_EQ(r.ProcessId, 77);
  EXPECT_EQ(r.ProcessHandle, 0xFFFFFFFFu);
  EXPECT_EQ(r.WorkingSet, 0xFFFFFFFFu);  // unsigned: above 2^31 stays large
  EXPECT_EQ(r.TimeStamp, -1);
}

TEST(WdgStatusRecord, TakesOnlyWholeRecords) {
  const std::string whole = Bytes().u32(1).i32(2).i32(3).i32(1).u32(5).i64(6).data();
  // Nothing, one field, one byte short, one byte over, and the length of two records: the size
  // must be exactly 28.
  for (size_t size : {size_t{0}, size_t{4}, size_t{27}, size_t{29}, size_t{56}}) {
    std::string data = whole;
    data.resize(size, '\x7F');
    TWdgStatusRecord r;
    // The encoded code is 1, so 99 survives only if the decoder checks the size before it writes.
    r.Code = 99;
    EXPECT_FALSE(DecodeWdgStatusRecord(data.data(), data.size(), r)) << size;
    EXPECT_EQ(r.Code, 99) << "a refused record leaves the fields alone";
  }
  TWdgStatusRecord r;
  // A null pointer is refused even with the right size.
  EXPECT_FALSE(DecodeWdgStatusRecord(nullptr, 28, r));
}

}  // namespace
}  // namespace vistrel

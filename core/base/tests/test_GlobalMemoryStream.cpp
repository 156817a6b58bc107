/*
 * Checks a memory stream that holds its bytes in one block and grows it in steps of 4096. The
 * tests follow capacity apart from size: growth raises it, shrinking and Reset leave it alone, and
 * Release brings it back to zero. Others pin down how seeks are held inside the content and how
 * refused sizes leave the stream as it was. The last one writes and reads encoded values through
 * the same position.
 */
#include "core/base/GlobalMemoryStream.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <string>

#include "core/base/StreamEncoding.h"
#include "core/platform/Errors.h"
#include "core/platform/Stream.h"

namespace vistrel {
namespace {

TEST(GlobalMemoryStream, StartsEmptyWithoutABlock) {
  TGlobalMemoryStream s;
  EXPECT_EQ(s.Memory(), nullptr);
  EXPECT_EQ(s.Size(), 0);
  EXPECT_EQ(s.Capacity(), 0);
  char b = 0;
  EXPECT_EQ(s.Read(&b, 1), 0);
}

TEST(GlobalMemoryStream, GrowsInStepsStrictlyAboveTheSize) {
  TGlobalMemoryStream s;
  s.Write("x", 1);
  EXPECT_EQ(s.Capacity(), 4096);
  s.SetSize(4095);
  EXPECT_EQ(s.Capacity(), 4096);
  s.SetSize(4096);
  // The capacity is the next multiple of 4096 above the size, so 4095 still fits the first step
  // while exactly 4096 already takes a second.
  EXPECT_EQ(s.Capacity(), 8192);
  EXPECT_EQ(s.Size(), 4096);
  EXPECT_EQ(s.Memory()[0], 'x');  // growth keeps the content
  // Shrinking keeps the capacity.
  s.SetSize(10);
  EXPECT_EQ(s.Capacity(), 8192);
  // A write across the end grows to the next step above position + count.
  s.SetPosition(10);
  const std::string big(9000, 'b');
  EXPECT_EQ(s.Write(big.data(), 9000), 9000);
  EXPECT_EQ(s.Size(), 9010);
  // 9010 bytes fill two whole steps, 8192, and the third ends at 12288.
  EXPECT_EQ(s.Capacity(), 12288);
}

TEST(GlobalMemoryStream, ResetKeepsTheBlock) {
  TGlobalMemoryStream s;
  const std::string data(5000, 'a');
  s.Write(data.data(), 5000);
  // Kept to compare addresses later; 5000 bytes gave a block of 8192, so the one-byte write after
  // Reset needs no growth.
  const uint8_t* block = s.Memory();
  s.Reset();
  EXPECT_EQ(s.Size(), 0);
  EXPECT_EQ(s.GetPosition(), 0);
  EXPECT_EQ(s.Capacity(), 8192);
  EXPECT_EQ(s.Memory(), block);
  s.Write("z", 1);
  EXPECT_EQ(s.Memory(), block);  // reused, not reallocated
}

TEST(GlobalMemoryStream, ReleaseFreesTheBlockAndTheStreamGrowsAgain) {
  TGlobalMemoryStream s;
  const std::string data(5000, 'a');
  s.Write(data.data(), 5000);
  s.Release();
  EXPECT_EQ(s.Size(), 0);
  EXPECT_EQ(s.GetPosition(), 0);
  EXPECT_EQ(s.Capacity(), 0);
  EXPECT_EQ(s.Memory(), nullptr);
  s.Write("zz", 2);
  EXPECT_EQ(s.Capacity(), 4096);
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(s.Memory()), 2), "zz");
}

TEST(GlobalMemoryStream, SeekRules) {
  TGlobalMemoryStream s;
  s.Write("abcdef", 6);
  // From the end the offset is ignored, whatever its sign: the position lands on the size.
  for (int64_t offset : {-100, -1, 0, 3, 100}) EXPECT_EQ(s.Seek(offset, SeekOrigin::End), 6) << offset;
  EXPECT_EQ(s.Seek(2, SeekOrigin::Begin), 2);
  EXPECT_EQ(s.Seek(3, SeekOrigin::Current), 5);
  EXPECT_EQ(s.Seek(10, SeekOrigin::Current), 6);   // never beyond the size
  EXPECT_EQ(s.Seek(-10, SeekOrigin::Current), 0);  // never negative
  EXPECT_EQ(s.Seek(-1, SeekOrigin::Begin), 0);
  s.SetPosition(4);
  char buf[8] = {};
  // Only two bytes remain after position 4, so a read of 8 returns a short count and does not
  // raise.
  EXPECT_EQ(s.Read(buf, 8), 2);
  EXPECT_EQ(std::string(buf, 2), "ef");
  s.SetPosition(5);
  s.SetSize(3);  // a position past the new size moves back to it
  EXPECT_EQ(s.GetPosition(), 3);
}

TEST(GlobalMemoryStream, MaxSizeIsCheckedOnlyBySetSize) {
  TGlobalMemoryStream s;
  s.SetMaxSize(100);
  // The limit itself is still allowed; 101 is the first size refused, and the message carries the
  // requested size.
  s.SetSize(100);
  try {
    s.SetSize(101);
    ADD_FAILURE() << "no exception";
  } catch (const Exception& e) {
    EXPECT_EQ(e.Message(), "Global memory stream exceeds allowed range (101)");
  }
  EXPECT_EQ(s.Size(), 100);
  s.SetPosition(100);
  // Written at position 100, these bytes take the size to 103, past the limit of 100.
  EXPECT_EQ(s.Write("abc", 3), 3);
  EXPECT_EQ(s.Size(), 103);
}

TEST(GlobalMemoryStream, SizesBeyondAnyBlockAreRefusedAndChangeNothing) {
  TGlobalMemoryStream s;
  s.Write("abc", 3);
  // The next step above INT64_MAX is 2^63, which int64_t cannot hold. For the other two it is 2^63
  // - 4096, which fits the type, so there the allocation itself has to fail.
  for (int64_t huge : {INT64_MAX, INT64_MAX - 4096, INT64_MAX - 8000}) {
    try {
      s.SetSize(huge);
      ADD_FAILURE() << "no exception for " << huge;
    } catch (const Exception& e) {
      EXPECT_EQ(e.Message(), "GlobalMemoryStream - not enough memory!");
    }
    // The size never runs ahead of the block.
    EXPECT_EQ(s.Size(), 3);
    EXPECT_EQ(s.Capacity(), 4096);
  }
  s.SetPosition(3);
  // Position 3 plus INT64_MAX would overflow, so the offset must be limited before or instead of a
  // plain addition.
  EXPECT_EQ(s.Seek(INT64_MAX, SeekOrigin::Current), 3);
  EXPECT_EQ(s.Seek(INT64_MIN, SeekOrigin::Current), 0);
  char b = 0;
  // The source is a single byte, so the refusal has to come before any copying.
  EXPECT_THROW(s.Write(&b, INT64_MAX), Exception);
  EXPECT_EQ(s.Size(), 3);
}

TEST(GlobalMemoryStream, CarriesTheStreamEncoding) {
  TGlobalMemoryStream s;
  WriteInt32(s, 7);
  WriteStr(s, "ab");
  // Both the number and the string length take four bytes, low byte first, and the text has no
  // terminator: 4 + 4 + 2 = 10. The expected string needs its explicit length because of the zero
  // bytes.
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(s.Memory()), static_cast<size_t>(s.Size())),
            std::string("\x07\0\0\0\x02\0\0\0ab", 10));
  s.SetPosition(0);
  EXPECT_EQ(ReadInt32(s), 7);
  EXPECT_EQ(ReadStr(s), "ab");
  // All ten bytes are consumed, so a value that cannot be read in full raises.
  EXPECT_THROW(ReadInt32(s), Exception);
}

}  // namespace
}  // namespace vistrel

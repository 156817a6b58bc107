#include "core/base/GatheredStream.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/platform/Errors.h"
#include "testsupport/TestSupport.h"

using namespace vistrel;
using vistrel::testing::ErrorMessageOf;

// Fields written one after another join into one piece; a shared frame between them
// is its own piece, lying in the frame's buffer; the pieces give the bytes in order.
TEST(GatheredStream, WritesJoinAndASharedFrameIsAPieceOfItsOwn) {
  const std::string picture = "picture bytes";
  const TFrameBuffer frame = CopyToFrameBuffer(reinterpret_cast<const uint8_t*>(picture.data()), picture.size());
  TGatheredStream s;
  s.WriteBuffer("ab", 2);
  s.WriteBuffer("cd", 2);
  s.AppendShared(frame);
  s.AppendShared(nullptr);  // nothing to append
  s.WriteBuffer("ef", 2);
  EXPECT_EQ(s.GetSize(), 19);
  EXPECT_EQ(s.GetPosition(), 19);
  const std::vector<TByteSlice> slices = s.Slices();
  ASSERT_EQ(slices.size(), 3u);
  EXPECT_EQ(std::string(static_cast<const char*>(slices[0].Data), slices[0].Size), "abcd");
  EXPECT_EQ(slices[1].Data, frame->data());
  EXPECT_EQ(std::string(static_cast<const char*>(slices[2].Data), slices[2].Size), "ef");
  EXPECT_EQ(s.Joined(), "abcdpicture bytesef");
}

// Write-only and always at its end: nothing reads back, a move elsewhere is refused.
TEST(GatheredStream, ReadsNothingAndRefusesToMove) {
  TGatheredStream s;
  s.WriteBuffer("xyz", 3);
  char c = 0;
  EXPECT_EQ(s.Read(&c, 1), 0);
  s.SetPosition(3);
  s.SetSize(3);
  EXPECT_EQ(ErrorMessageOf([&] { s.SetPosition(0); }), "Stream seek error");
  EXPECT_EQ(ErrorMessageOf([&] { s.SetSize(1); }), "Stream write error");
  EXPECT_EQ(s.Joined(), "xyz");
}

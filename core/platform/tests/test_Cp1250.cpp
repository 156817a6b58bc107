/*
 * Checks conversion between UTF-8 and the Windows-1250 code page in both directions, including
 * input that has no counterpart. The strings under test are written as byte escapes, so they do
 * not depend on this source's encoding.
 */
#include "core/platform/Cp1250.h"

#include <gtest/gtest.h>

namespace vistrel {
namespace {

struct Case {
  const char* utf8;
  const char* ansi;
};

TEST(Cp1250, ConvertsBothWays) {
  const Case cases[] = {
      {"", ""},
      {"abc 123", "abc 123"},
      {"P\xC5\x99\xC3\xAD\x6C\x69\xC5\xA1", "P\xF8\xEDli\x9A"},                           // Příliš
      {"\xC5\xBE\x6C\x75\xC5\xA5\x6F\x75\xC4\x8D\x6B\xC3\xBD", "\x9Elu\x9Dou\xE8k\xFD"},  // žluťoučký
      {"\xE2\x82\xAC", "\x80"},                                                           // euro sign
      {"\xC4\x9A\xC5\xA0\xC4\x8C\xC5\x98\xC5\xBD\xC3\x9D\xC3\x81\xC3\x8D\xC3\x89\xC3\x9A\xC5\xAE",
       "\xCC\x8A\xC8\xD8\x8E\xDD\xC1\xCD\xC9\xDA\xD9"},  // ĚŠČŘŽÝÁÍÉÚŮ
  };
  for (const auto& c : cases) {
    EXPECT_EQ(Utf8ToCp1250(c.utf8), c.ansi) << c.utf8;
    EXPECT_EQ(Cp1250ToUtf8(c.ansi), c.utf8) << c.utf8;
  }
}

TEST(Cp1250, UnmappableAndInvalidBecomeQuestionMarks) {
  EXPECT_EQ(Utf8ToCp1250("\xE6\x97\xA5"), "?");  // a CJK character
  // The literal is split because a hex escape takes in all hex digits after it, and b is one.
  EXPECT_EQ(Utf8ToCp1250("a\xFF"
                         "b"),
            "a?b");                                    // not UTF-8 at all
  EXPECT_EQ(Utf8ToCp1250("\xC5"), "?");                // cut sequence
  // Four UTF-8 bytes give a single question mark.
  EXPECT_EQ(Utf8ToCp1250("\xF0\x9F\x98\x80x"), "?x");  // outside the BMP
}

TEST(Cp1250, EveryByteRoundTrips) {
  std::string all;
  // Includes bytes to which Windows-1250 assigns no character, such as 0x81; these must survive
  // the round trip too.
  for (int b = 1; b < 256; ++b) all += static_cast<char>(b);
  EXPECT_EQ(Utf8ToCp1250(Cp1250ToUtf8(all)), all);
}

}  // namespace
}  // namespace vistrel

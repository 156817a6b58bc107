/*
 * Checks a reversible text scrambler and its hexadecimal form. The scrambled bytes begin with a
 * base, followed by a shifted Windows-1250 character and a filler for each position; reading
 * undoes the shift and ignores the fillers. Tests with a fixed base and filler compare exact
 * bytes, while those with a random base check ranges, lengths and round trips. The hex form puts a
 * marker in front, by which scrambled values are told from other text.
 */
#include "core/base/Scrambler.h"

#include <gtest/gtest.h>

#include <functional>
#include <set>
#include <string>

#include "core/platform/Errors.h"
#include "testsupport/TestSupport.h"

namespace vistrel {
namespace {

using testing::Bytes;
using testing::ErrorMessageOf;

// A stored byte is (character + position + base) mod 256: 65 + 0 + 200 = 265 gives 9, and 98 + 1 +
// 200 = 299 gives 43.
TEST(Scrambler, LaysOutBaseCharactersAndFillers) {
  // Base 200: "A" (65) at 0 -> 9, "b" (98) at 1 -> 43, each followed by the filler.
  EXPECT_EQ(ScrambleStringWithBase("Ab", 200, 0x5A), Bytes().raw({200, 9, 0x5A, 43, 0x5A}).data());
  // "A" at position 3 becomes 12.
  EXPECT_EQ(static_cast<uint8_t>(ScrambleStringWithBase("AAAA", 200, 0)[1 + 2 * 3]), 12);
  // The marker 03AD54 comes first, then the five bytes as upper-case hex digits, with 200 as C8
  // and 43 as 2B.
  EXPECT_EQ(HexEncodeMarked(ScrambleStringWithBase("Ab", 200, 0x5A)), "03AD54C8095A2B5A");
}

TEST(Scrambler, ScramblesWindows1250Bytes) {
  // "ž" is 0x9E in Windows-1250 (two bytes in UTF-8); base 32 gives 0xBE.
  EXPECT_EQ(ScrambleStringWithBase("\xC5\xBE", 32, 0), Bytes().raw({32, 0xBE, 0}).data());
  EXPECT_EQ(UnscrambleString(Bytes().raw({32, 0xBE, 0x77}).data()), "\xC5\xBE");
  // A character Windows-1250 cannot hold becomes "?".
  EXPECT_EQ(UnscrambleString(ScrambleString("\xE2\x82\xAC\xE4\xB8\xAD")), "\xE2\x82\xAC?");
}

TEST(Scrambler, UnscramblesHandMadeBytesWithAnyFiller) {
  struct Case {
    std::string bytes;
    std::string text;
  };
  const Case cases[] = {
      {"", ""},
      {Bytes().raw({77}).data(), ""},
      {Bytes().raw({200, 9, 0x00, 43, 0x00}).data(), "Ab"},
      {Bytes().raw({200, 9, 0xFF, 43, 0x13}).data(), "Ab"},
      {Bytes().raw({200, 9, 0x80, 43}).data(), "Ab"},  // the last filler missing
      {Bytes().raw({254, 0x3F, 0x01}).data(), "A"},    // (0x3F - 0 - 254) mod 256 = 65
  };
  for (const Case& c : cases) EXPECT_EQ(UnscrambleString(c.bytes), c.text) << ::testing::PrintToString(c.bytes);
}

TEST(Scrambler, EmptyText) {
  const std::string raw = ScrambleString("");
  ASSERT_EQ(raw.size(), 1u);
  EXPECT_GE(static_cast<uint8_t>(raw[0]), 32);
  EXPECT_LE(static_cast<uint8_t>(raw[0]), 254);
  EXPECT_EQ(UnscrambleString(raw), "");
  const std::string hex = ScrambleToHex("");
  // Six marker digits and two for the base, which is written even when there is no text.
  EXPECT_EQ(hex.size(), 8u);
  EXPECT_EQ(hex.substr(0, 6), "03AD54");
  EXPECT_EQ(UnscrambleFromHex(hex), "");
}

TEST(Scrambler, LimitCountsWindows1250Bytes) {
  // One base byte and two bytes for each of the 255 characters make 511.
  EXPECT_EQ(ScrambleString(std::string(255, 'x')).size(), 511u);
  EXPECT_EQ(ErrorMessageOf([] { ScrambleString(std::string(256, 'x')); }), "String is too long, scrambling aborted");
  EXPECT_EQ(ErrorMessageOf([] { ScrambleToHex(std::string(256, 'x')); }), "String is too long, scrambling aborted");
  // 255 times "č": 510 bytes of UTF-8, 255 bytes of Windows-1250.
  std::string czech;
  for (int i = 0; i < 255; ++i) czech += "\xC4\x8D";
  const std::string raw = ScrambleString(czech);
  EXPECT_EQ(raw.size(), 511u);
  EXPECT_EQ(UnscrambleString(raw), czech);
  // The marker takes 6 digits, each character with its filler 4 and the base 2, so 1028 in all.
  EXPECT_EQ(ScrambleToHex(czech).size(), 6u + 4 * 255 + 2);
  EXPECT_EQ(ErrorMessageOf([&czech] { ScrambleString(czech + "\xC4\x8D"); }), "String is too long, scrambling aborted");
}

TEST(Scrambler, BaseIsRandomAndRoundTrips) {
  const std::string text = "heslo \xC5\x99\xC3\xAD\x7E";  // "heslo ří~"
  // There are 223 possible bases, from 32 to 254, so 64 random draws all but surely give more than
  // 8 different ones.
  std::set<uint8_t> bases;
  for (int i = 0; i < 64; ++i) {
    const std::string raw = ScrambleString(text);
    const auto base = static_cast<uint8_t>(raw[0]);
    EXPECT_GE(base, 32);
    EXPECT_LE(base, 254);
    bases.insert(base);
    EXPECT_EQ(UnscrambleString(raw), text);
    EXPECT_EQ(UnscrambleFromHex(ScrambleToHex(text)), text);
  }
  // Two calls in the same instant must not share the base as a clock seed would.
  EXPECT_GT(bases.size(), 8u);
}

TEST(Scrambler, HexDecode) {
  struct Case {
    std::string text;
    std::string bytes;
  };
  // Without the exact upper-case marker at the very start the result is empty, whereas the digits
  // behind it may be in either case.
  const Case cases[] = {
      {"03AD54", ""},
      {"03AD54C8095A2B5A", Bytes().raw({0xC8, 0x09, 0x5A, 0x2B, 0x5A}).data()},
      {"03AD54c8095a2b5a", Bytes().raw({0xC8, 0x09, 0x5A, 0x2B, 0x5A}).data()},  // lower-case digits
      {"03AD54C8F", Bytes().raw({0xC8, 0x0F}).data()},                           // a single digit left over
      {"03ad54C8095A2B5A", ""},                                                  // marker in lower case
      {"secret", ""},                                                            // stored in the clear
      {"03AD5", ""},
      {"", ""},
      {"x03AD54C8", ""},
  };
  for (const Case& c : cases) EXPECT_EQ(HexDecodeMarked(c.text), c.bytes) << c.text;
  // Once the marker has matched, a bad digit raises instead of giving an empty result; a space or
  // a single leftover digit is checked too.
  EXPECT_EQ(ErrorMessageOf([] { HexDecodeMarked("03AD54C8ZZ"); }), "Invalid format of hexadecimal value");
  EXPECT_EQ(ErrorMessageOf([] { HexDecodeMarked("03AD54C8 0"); }), "Invalid format of hexadecimal value");
  EXPECT_EQ(ErrorMessageOf([] { HexDecodeMarked("03AD54G"); }), "Invalid format of hexadecimal value");
}

// Callers cannot tell unmarked text from a scrambled empty string, since both read as empty
// without an error.
TEST(Scrambler, HexFormOfPlainOrForeignTextReadsEmpty) {
  EXPECT_EQ(UnscrambleFromHex("password"), "");
  EXPECT_EQ(UnscrambleFromHex("03ad54c8095a2b5a"), "");
  EXPECT_EQ(UnscrambleFromHex("03AD54C8095A2B5A"), "Ab");
  EXPECT_EQ(UnscrambleFromHex("03AD54c8095a2b5a"), "Ab");
}

}  // namespace
}  // namespace vistrel

#pragma once
// The reversible scrambler for the credentials the system stores (configuration,
// camera settings, record and event files, packets, the viewer's launch argument).
// It keeps passwords from standing in the clear; it is an obfuscation, not encryption.
//
// Scrambled bytes of a text of n bytes (n <= 255, counted in Windows-1250):
//   byte 0        base b, drawn at random from 32 to 254
//   byte 1 + 2i   (byte i of the text + b + i) mod 256
//   byte 2 + 2i   filler, any value; readers ignore it
// The hex form is "03AD54" followed by every scrambled byte as two upper-case
// hex digits.
#include <cstdint>
#include <string>

namespace vistrel {

// The six characters in front of every hex-form value.
inline constexpr const char* kScrambleHexMarker = "03AD54";
// The longest text (in Windows-1250 bytes) that can be scrambled.
inline constexpr size_t kScrambleMaxLength = 255;

// Scrambles the Windows-1250 bytes of a UTF-8 text. The result is raw bytes
// (2n + 1 of them) that pass unconverted through streams and packets.
// Raises "String is too long, scrambling aborted" for more than 255 bytes.
std::string ScrambleString(const std::string& text);
// The same with the base and filler bytes given, for reproducible values.
std::string ScrambleStringWithBase(const std::string& text, uint8_t base, uint8_t filler);
// The text (UTF-8) back from scrambled bytes; the empty input gives "".
std::string UnscrambleString(const std::string& bytes);

// "03AD54" followed by the bytes as upper-case hex digits.
std::string HexEncodeMarked(const std::string& bytes);
// The bytes back. A text whose first six characters are not exactly "03AD54"
// (plain texts and a lower-case marker included) gives "". Digits may be of either
// case; a single digit left at the end becomes one byte of that value; any other
// character raises "Invalid format of hexadecimal value".
std::string HexDecodeMarked(const std::string& text);

std::string ScrambleToHex(const std::string& text);
std::string UnscrambleFromHex(const std::string& text);

}  // namespace vistrel

/*
 * Converts text between Windows-1250 and UTF-8, with one table of the upper 128 bytes serving both
 * directions. Bytes below 0x80 are the same in both encodings and are copied as they are. Decoding
 * indexes the table directly, while encoding looks the code point up in a map built from it.
 * Neither direction reports an error: what cannot be encoded becomes '?'.
 */
#include "core/platform/Cp1250.h"

#include <array>
#include <cstdint>
#include <unordered_map>

namespace vistrel {

namespace {

// Code points of bytes 0x80..0xFF. The five bytes Windows leaves unassigned map to
// the C1 control of the same number, as the system's own conversion does.
constexpr std::array<uint16_t, 128> kHigh = {
    0x20AC, 0x0081, 0x201A, 0x0083, 0x201E, 0x2026, 0x2020, 0x2021, 0x0088, 0x2030, 0x0160, 0x2039, 0x015A,
    0x0164, 0x017D, 0x0179, 0x0090, 0x2018, 0x2019, 0x201C, 0x201D, 0x2022, 0x2013, 0x2014, 0x0098, 0x2122,
    0x0161, 0x203A, 0x015B, 0x0165, 0x017E, 0x017A, 0x00A0, 0x02C7, 0x02D8, 0x0141, 0x00A4, 0x0104, 0x00A6,
    0x00A7, 0x00A8, 0x00A9, 0x015E, 0x00AB, 0x00AC, 0x00AD, 0x00AE, 0x017B, 0x00B0, 0x00B1, 0x02DB, 0x0142,
    0x00B4, 0x00B5, 0x00B6, 0x00B7, 0x00B8, 0x0105, 0x015F, 0x00BB, 0x013D, 0x02DD, 0x013E, 0x017C, 0x0154,
    0x00C1, 0x00C2, 0x0102, 0x00C4, 0x0139, 0x0106, 0x00C7, 0x010C, 0x00C9, 0x0118, 0x00CB, 0x011A, 0x00CD,
    0x00CE, 0x010E, 0x0110, 0x0143, 0x0147, 0x00D3, 0x00D4, 0x0150, 0x00D6, 0x00D7, 0x0158, 0x016E, 0x00DA,
    0x0170, 0x00DC, 0x00DD, 0x0162, 0x00DF, 0x0155, 0x00E1, 0x00E2, 0x0103, 0x00E4, 0x013A, 0x0107, 0x00E7,
    0x010D, 0x00E9, 0x0119, 0x00EB, 0x011B, 0x00ED, 0x00EE, 0x010F, 0x0111, 0x0144, 0x0148, 0x00F3, 0x00F4,
    0x0151, 0x00F6, 0x00F7, 0x0159, 0x016F, 0x00FA, 0x0171, 0x00FC, 0x00FD, 0x0163, 0x02D9,
};

const std::unordered_map<uint32_t, char>& ReverseTable() {
  // Built on the first call; the language makes initialisation of a local static thread-safe, and
  // the map is only read afterwards.
  static const std::unordered_map<uint32_t, char> table = [] {
    std::unordered_map<uint32_t, char> t;
    for (size_t i = 0; i < kHigh.size(); ++i) t.emplace(kHigh[i], static_cast<char>(0x80 + i));
    return t;
  }();
  return table;
}

// Three bytes are enough because the highest code point in kHigh is 0x2122. Example: 0x0160 gives
// C5 A0.
void AppendUtf8(std::string& out, uint32_t cp) {
  if (cp < 0x80) {
    out += static_cast<char>(cp);
  } else if (cp < 0x800) {
    out += static_cast<char>(0xC0 | (cp >> 6));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else {
    out += static_cast<char>(0xE0 | (cp >> 12));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  }
}

}  // namespace

std::string Cp1250ToUtf8(std::string_view ansi) {
  std::string out;
  out.reserve(ansi.size());
  // Unsigned matters: as a negative char, a byte from 0x80 up would pass the ASCII test.
  for (unsigned char c : ansi) {
    if (c < 0x80) {
      out += static_cast<char>(c);
    } else {
      AppendUtf8(out, kHigh[c - 0x80]);
    }
  }
  return out;
}

std::string Utf8ToCp1250(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  const auto& rev = ReverseTable();
  size_t i = 0;
  while (i < s.size()) {
    const unsigned char c = static_cast<unsigned char>(s[i]);
    if (c < 0x80) {
      out += static_cast<char>(c);
      ++i;
      continue;
    }
    int len = 0;
    uint32_t cp = 0;
    if ((c & 0xE0) == 0xC0) {
      len = 2;
      cp = c & 0x1F;
    } else if ((c & 0xF0) == 0xE0) {
      len = 3;
      cp = c & 0x0F;
    } else if ((c & 0xF8) == 0xF0) {
      len = 4;
      cp = c & 0x07;
    }
    // A stray continuation byte leaves len at 0, and a sequence cut off by the end fails here,
    // before s[i + k] is read.
    bool ok = len > 0 && i + len <= s.size();
    for (int k = 1; ok && k < len; ++k) {
      const unsigned char cc = static_cast<unsigned char>(s[i + k]);
      if ((cc & 0xC0) != 0x80)
        ok = false;
      else
        cp = (cp << 6) | (cc & 0x3F);
    }
    // Only the lead byte is skipped, so decoding resumes at the very next byte.
    if (!ok) {
      out += '?';
      ++i;
      continue;
    }
    // Example: E2 82 AC gives 0x20AC, stored as byte 0x80. A character outside the page costs one
    // '?', however many bytes it had.
    const auto it = rev.find(cp);
    out += it != rev.end() ? it->second : '?';
    i += len;
  }
  return out;
}

}  // namespace vistrel

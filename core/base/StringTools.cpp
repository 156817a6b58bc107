/*
 * Trims, pads, splits, converts and matches UTF-8 strings, keeping no state between calls. Most of
 * the work is done on bytes, which suits ASCII separators and blanks because every byte of a
 * multi-byte character is above 127; padding counts characters instead, through CharCount and
 * CharOffset. Bad number texts are handled in two ways: the Def0 functions answer 0, while the
 * hexadecimal and binary readers raise an exception. File masks are built on top of upper-casing,
 * field splitting and the wildcard scan.
 */
#include "core/base/StringTools.h"

#include <limits>
#include <vector>

#include "core/platform/Errors.h"

namespace vistrel {

// ---- Text helpers -----------------------------------------------------------------

namespace {
// Bytes of the form 10xxxxxx continue a character, so counting the others counts characters: "čas"
// has 4 bytes but 3 characters, and its character 1 starts at byte 2.
bool IsContinuationByte(char c) { return (static_cast<unsigned char>(c) & 0xC0) == 0x80; }

size_t CharCount(const std::string& s) {
  size_t n = 0;
  for (char c : s) n += !IsContinuationByte(c);
  return n;
}

// Byte offset of the character with the 0-based index (s.size() when past the end).
size_t CharOffset(const std::string& s, size_t index) {
  size_t n = 0;
  for (size_t i = 0; i < s.size(); ++i) {
    if (!IsContinuationByte(s[i])) {
      if (n == index) return i;
      ++n;
    }
  }
  return s.size();
}

char UpperAscii(char c) { return (c >= 'a' && c <= 'z') ? static_cast<char>(c - 'a' + 'A') : c; }
char LowerAscii(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

// Accepts blanks, one sign and then digits up to the end of the text. A lone sign, a trailing
// blank or any other character makes the whole result 0, not the part read so far.
template <class T>
T ParseDecimalDef0(const std::string& text) {
  size_t i = 0;
  while (i < text.size() && text[i] == ' ') ++i;
  bool negative = false;
  if (i < text.size() && (text[i] == '-' || text[i] == '+')) negative = text[i++] == '-';
  if (i == text.size()) return 0;
  // Accumulate negatively so that the type's minimum is reachable.
  T value = 0;
  for (; i < text.size(); ++i) {
    const char c = text[i];
    if (c < '0' || c > '9') return 0;
    const T digit = static_cast<T>(c - '0');
    // The test comes before the multiplication because signed overflow is undefined. For 32 bits
    // and a value of -214748364, a next digit 8 passes and reaches the minimum, while for 9 the
    // bound is -214748363 and the result is 0.
    if (value < (std::numeric_limits<T>::min() + digit) / 10) return 0;
    value = static_cast<T>(value * 10 - digit);
  }
  if (!negative) {
    // The minimum has no positive counterpart, so "2147483648" gives 0 as a 32-bit number while
    // "-2147483648" is returned as it stands.
    if (value == std::numeric_limits<T>::min()) return 0;
    value = static_cast<T>(-value);
  }
  return value;
}
}  // namespace

std::string ReplaceAll(const std::string& text, const std::string& oldText, const std::string& newText) {
  // An empty search text would be found at the same position again and again, and the loop would
  // not end.
  if (oldText.empty()) return text;
  std::string out;
  size_t from = 0;
  for (size_t p = text.find(oldText); p != std::string::npos; p = text.find(oldText, from)) {
    out.append(text, from, p - from);
    out += newText;
    from = p + oldText.size();
  }
  out.append(text, from, std::string::npos);
  return out;
}

std::string LineBreaksToSpaces(const std::string& text) {
  std::string out = text;
  for (char& c : out) {
    if (c == '\r' || c == '\n') c = ' ';
  }
  return out;
}

std::string RemoveBlanks(const std::string& text) {
  std::string out;
  for (char c : text) {
    if (c != ' ') out += c;
  }
  return out;
}

std::string TrimLeftBlanks(const std::string& text) {
  const size_t p = text.find_first_not_of(' ');
  return p == std::string::npos ? std::string() : text.substr(p);
}

std::string TrimRightBlanks(const std::string& text) {
  const size_t p = text.find_last_not_of(' ');
  return p == std::string::npos ? std::string() : text.substr(0, p + 1);
}

std::string Trim(const std::string& text) {
  // Where char is signed, bytes above 127 are negative; without the cast, letters such as "č"
  // would be trimmed away as control characters.
  size_t first = 0;
  while (first < text.size() && static_cast<unsigned char>(text[first]) <= ' ') ++first;
  size_t last = text.size();
  while (last > first && static_cast<unsigned char>(text[last - 1]) <= ' ') --last;
  return text.substr(first, last - first);
}

std::string RepeatChar(int count, char c) {
  return count > 0 ? std::string(static_cast<size_t>(count), c) : std::string();
}

std::string PadRight(const std::string& text, int width, char fill) {
  if (width <= 0) return text;
  const size_t w = static_cast<size_t>(width);
  const size_t n = CharCount(text);
  if (n < w) return text + std::string(w - n, fill);
  // Cutting at a character's start keeps multi-byte characters whole: "čaje" cut to width 3 keeps
  // 4 bytes, "čaj".
  return text.substr(0, CharOffset(text, w));
}

std::string PadRightBlanks(const std::string& text, int width) { return PadRight(text, width, ' '); }

std::string PadLeft(const std::string& text, int width, char fill) {
  if (width <= 0) return text;
  const size_t w = static_cast<size_t>(width);
  const size_t n = CharCount(text);
  if (n < w) return std::string(w - n, fill) + text;
  // Skips the first n - w characters; when the text has exactly the width, that is none and it
  // comes back whole.
  return text.substr(CharOffset(text, n - w));
}

std::string QuoteStr(const std::string& text) {
  if (text.empty()) return "\"\"";
  std::string out = text;
  if (out.front() != '"') out.insert(out.begin(), '"');
  if (out.back() != '"') out += '"';
  return out;
}

std::string UpperCaseAscii(const std::string& text) {
  std::string out = text;
  for (char& c : out) c = UpperAscii(c);
  return out;
}

std::string LowerCaseAscii(const std::string& text) {
  std::string out = text;
  for (char& c : out) c = LowerAscii(c);
  return out;
}

// ---- Fields -------------------------------------------------------------------------

std::string GetField(const std::string& text, int index, char separator) {
  if (index < 0) return {};
  size_t start = 0;
  for (int i = 0; i < index; ++i) {
    const size_t p = text.find(separator, start);
    if (p == std::string::npos) return {};
    start = p + 1;
  }
  const size_t end = text.find(separator, start);
  // After a trailing separator start equals the text's size, which substr accepts, so "a;" has an
  // empty field 1.
  return text.substr(start, end == std::string::npos ? std::string::npos : end - start);
}

int FieldCount(const std::string& text, char separator) {
  if (text.empty()) return 0;
  int n = 1;
  for (char c : text) n += c == separator;
  return n;
}

// Fields are parsed from the left up to the wanted one, since a separator inside quotes can't be
// told from a real one without reading what precedes it. For the line "a;b";c with separator ;
// field 0 is a;b and field 1 is c.
std::string GetQuotedField(const std::string& text, int index, char separator, char quote) {
  if (index < 0) return {};
  size_t pos = 0;  // start of the rest of the line
  std::string field;
  for (int k = 0; k <= index; ++k) {
    field.clear();
    if (pos >= text.size()) return {};
    if (text[pos] == quote) {
      size_t i = pos + 1;
      while (i < text.size()) {
        if (text[i] == quote) {
          // A doubled quote adds one quote and reading goes on; a single one closes the field.
          // Without a closing quote the field runs to the end of the text.
          if (i + 1 < text.size() && text[i + 1] == quote) {
            field += quote;
            i += 2;
            continue;
          }
          ++i;
          break;
        }
        field += text[i++];
      }
      // The search starts behind the closing quote, so separators inside the field are not seen
      // again.
      const size_t sep = text.find(separator, i);
      pos = sep == std::string::npos ? text.size() : sep + 1;
    } else {
      const size_t sep = text.find(separator, pos);
      field = text.substr(pos, sep == std::string::npos ? std::string::npos : sep - pos);
      pos = sep == std::string::npos ? text.size() : sep + 1;
    }
  }
  return field;
}

// ---- Numbers --------------------------------------------------------------------------

int HexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return -1;
}

bool IsAsciiAlnum(char c) { return (c >= '0' && c <= '9') || (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z'); }

int32_t StrToIntDef0(const std::string& text) { return ParseDecimalDef0<int32_t>(text); }
int64_t StrToInt64Def0(const std::string& text) { return ParseDecimalDef0<int64_t>(text); }

bool IsIntegerStr(const std::string& text) {
  if (text.empty()) return false;
  for (char c : text) {
    if (!((c >= '0' && c <= '9') || c == '-')) return false;
  }
  return true;
}

int32_t HexToInt(const std::string& text) {
  if (text.size() > 8) throw Exception("Hexadecimal value is too long");
  uint32_t value = 0;
  for (char c : text) {
    const int d = HexDigit(c);
    if (d < 0) throw Exception("Invalid format of hexadecimal value");
    value = (value << 4) | static_cast<uint32_t>(d);
  }
  // Eight digits can set the top bit, so "FFFFFFFF" comes back as -1.
  return static_cast<int32_t>(value);
}

std::string IntToHexNoPad(int32_t value) {
  static const char kDigits[] = "0123456789ABCDEF";
  uint32_t v = static_cast<uint32_t>(value);
  std::string out;
  // The unsigned copy shifts in zeros, so the loop also ends for negative values: -1 gives
  // "FFFFFFFF". Testing at the end lets 0 produce its one digit.
  do {
    out.insert(out.begin(), kDigits[v & 0xF]);
    v >>= 4;
  } while (v != 0);
  return out;
}

std::string IntToBinStr(int32_t value) {
  std::string out;
  // The length is a multiple of four: 5 gives "0101" and 16 gives "00010000".
  for (char h : IntToHexNoPad(value)) {
    const int d = HexDigit(h);
    for (int bit = 3; bit >= 0; --bit) out += (d >> bit) & 1 ? '1' : '0';
  }
  return out;
}

int32_t BinStrToInt(const std::string& text) {
  uint32_t value = 0;
  const size_t n = text.size();
  for (size_t i = 0; i < n; ++i) {
    // Reading from the right makes i the bit number: "101" sets bits 0 and 2, which is 5.
    const char c = text[n - 1 - i];
    if (c < '0' || c > '9') throw Exception("'" + std::string(1, c) + "' is not a valid integer value");
    // Bits beyond the 32nd wrap away, as in 32-bit arithmetic.
    if (c > '0' && i < 32) value |= 1u << i;
  }
  return static_cast<int32_t>(value);
}

// ---- File names -------------------------------------------------------------------------

bool MatchesWildcard(const std::string& text, const std::string& mask) {
  if (text.empty()) return mask.empty();
  // Greedy scan that backtracks to the last "*": each "*" retries with one more
  // character swallowed until the rest matches.
  size_t t = 0, m = 0;
  // The place of the latest "*" in the mask, and the text position from which the mask behind it
  // is being tried.
  size_t starMask = std::string::npos, starText = 0;
  while (t < text.size()) {
    // A "*" in the mask is kept out of the literal comparison, so a "*" in the text can't use it
    // up as a plain character.
    if (m < mask.size() && (mask[m] == '?' || (mask[m] != '*' && mask[m] == text[t]))) {
      ++t;
      ++m;
    } else if (m < mask.size() && mask[m] == '*') {
      starMask = m++;
      starText = t;
    } else if (starMask != std::string::npos) {
      // On a mismatch the star takes one more character and the mask behind it starts over. For
      // "aXbXc" and "a*Xc" the first "X" fits but "b" is not "c"; the star then grows to "Xb" and
      // the rest matches.
      m = starMask + 1;
      t = ++starText;
    } else {
      return false;
    }
  }
  while (m < mask.size() && mask[m] == '*') ++m;
  return m == mask.size();
}

bool MatchesFileMask(const std::string& fileName, const std::string& mask) {
  const std::string name = UpperCaseAscii(fileName);
  const std::string m = UpperCaseAscii(mask);
  // A missing part is empty and needs an empty mask part, so "*" matches "readme" but not
  // "readme.txt". Parts behind a second dot are not compared: "a.b.c" is tested as "a" and "b".
  return MatchesWildcard(GetField(name, 0, '.'), GetField(m, 0, '.')) &&
         MatchesWildcard(GetField(name, 1, '.'), GetField(m, 1, '.'));
}

}  // namespace vistrel

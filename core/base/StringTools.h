#pragma once
// Text helpers on UTF-8 strings: trimming, padding, case, separated fields, numbers in
// text and wildcard masks.
#include <cstdint>
#include <string>

namespace vistrel {

// ---- Text helpers -----------------------------------------------------------------
// Texts are UTF-8. Widths and counts of the padding helpers count characters (code
// points), so a Czech letter is one character as it was in the ANSI code page. Case
// folding is ASCII-only.

// Replaces every occurrence of oldText, left to right, without overlaps and without
// rescanning inserted text; case-sensitive. An empty oldText changes nothing.
std::string ReplaceAll(const std::string& text, const std::string& oldText, const std::string& newText);
// Each CR and each LF becomes one blank.
std::string LineBreaksToSpaces(const std::string& text);
// Only the blank character, not tabs.
std::string RemoveBlanks(const std::string& text);
std::string TrimLeftBlanks(const std::string& text);
std::string TrimRightBlanks(const std::string& text);
// Removes leading and trailing characters up to the blank (control characters, line
// breaks and tabs included), as the class library's Trim does.
std::string Trim(const std::string& text);
std::string RepeatChar(int count, char c);
// Width 0 returns the text unchanged; a shorter text is filled on the right (left)
// to the width; a text of the width or longer is cut to its first (PadLeft: last)
// width characters.
std::string PadRight(const std::string& text, int width, char fill);
std::string PadRightBlanks(const std::string& text, int width);
std::string PadLeft(const std::string& text, int width, char fill);
// The text in double quotes; no quote is added where the text already begins (ends)
// with one; "" for the empty text.
std::string QuoteStr(const std::string& text);
std::string UpperCaseAscii(const std::string& text);
std::string LowerCaseAscii(const std::string& text);

// ---- Fields of separated lines ------------------------------------------------------

// The field with the 0-based index of the text split at every separator; consecutive
// separators give empty fields; an index past the last field gives "".
std::string GetField(const std::string& text, int index, char separator);
// 0 for the empty text, else the number of separators + 1.
int FieldCount(const std::string& text, char separator);
// A field of a line whose fields may be enclosed in the quote character: inside such
// a field a doubled quote stands for one quote and separators are kept; after the
// closing quote the rest up to and including the next separator is skipped.
std::string GetQuotedField(const std::string& text, int index, char separator, char quote);

// ---- Numbers --------------------------------------------------------------------------

inline int IMax(int a, int b) { return a > b ? a : b; }
inline int IMin(int a, int b) { return a < b ? a : b; }
// The minimum of high and the maximum of low and value.
inline int ClampInt(int value, int low, int high) { return IMin(high, IMax(low, value)); }
// The decimal value (leading blanks and one sign allowed), 0 when the text is not a
// valid number of the type's range.
int32_t StrToIntDef0(const std::string& text);
int64_t StrToInt64Def0(const std::string& text);
// Non-empty and only digits and "-" signs (anywhere).
bool IsIntegerStr(const std::string& text);

// 0 to 15 for a hexadecimal digit of either case, else -1.
int HexDigit(char c);
// An ASCII letter or digit.
bool IsAsciiAlnum(char c);

// Digits 0-9 and A-F in either case; "" gives 0; more than 8 digits raise
// "Hexadecimal value is too long", any other character "Invalid format of hexadecimal value".
int32_t HexToInt(const std::string& text);
// Upper-case digits of the 32-bit value without leading zeros; 0 gives "0".
std::string IntToHexNoPad(int32_t value);
// Each hexadecimal digit of the value as four binary digits, most significant first.
std::string IntToBinStr(int32_t value);
// Sum of 2^position (from the right, from 0) of every digit greater than 0; a
// non-digit raises "'<text>' is not a valid integer value".
int32_t BinStrToInt(const std::string& text);

// ---- Wildcards and file masks -------------------------------------------------------------

// "*" matches any run of characters, "?" exactly one, every other character itself
// (case-sensitive). The empty text matches only the empty mask, not even "*".
bool MatchesWildcard(const std::string& text, const std::string& mask);
// Both are names without folders. After both are upper-cased, true when the part before
// the first "." and the part between the first and the second "." each match the mask's
// corresponding part; so a name without an extension does not match "*.*".
bool MatchesFileMask(const std::string& fileName, const std::string& mask);

}  // namespace vistrel
